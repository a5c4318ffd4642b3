#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the benchmarks and the instruction counts, prints the table of
results as Markdown, and checks the goals (exit status 1 when one is missed).
Usage: report.py BUILD_DIR"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

build = sys.argv[1]
bench = os.path.join(build, "bench", "bench_catalogue")
cold_load = os.path.join(build, "bench", "cold_load")
# The build tree mirrors the installed one: the library is in LIBDIR.
libdir = re.search(r"^CMAKE_INSTALL_LIBDIR:\w+=(.*)$",
                   open(os.path.join(build, "CMakeCache.txt")).read(), re.M).group(1)
libraries = {"kestrom": os.path.join(build, libdir, "libkestrom.so.1"),
             "floor": os.path.join(build, "bench", "libkestrom_floor.so")}
lookups = ["first", "last", "miss", "case"]
cases = lookups + ["list", "count"]
function = {"list": "getCertFiles", "count": "getCertFileCount"}

# Times: the median of repeated runs, interleaved at random so that no case
# gains from running early or late.
out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_repetitions=7",
                      "--benchmark_min_time=0.2", "--benchmark_min_warmup_time=0.05",
                      "--benchmark_enable_random_interleaving=true",
                      "--benchmark_report_aggregates_only=true"],
                     check=True, capture_output=True, text=True).stdout
ns = {}
for b in json.loads(out)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        name = b["run_name"].replace("/real_time", "")
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        ns[name] = b["real_time"] * scale
        for lib in ("kestrom", "floor"):
            if f"{lib}_ns" in b:
                ns[f"{name}/{lib}"] = b[f"{lib}_ns"]


def callgrind(cmd, toggle=None):
    """Instructions executed, counted by callgrind: within toggle, or all."""
    with tempfile.TemporaryDirectory() as d:
        f = os.path.join(d, "out")
        opts = [f"--toggle-collect={toggle}"] if toggle else []
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={f}", *opts, *cmd],
                       check=True, capture_output=True)
        return int(re.search(r"^(?:summary|totals): (\d+)", open(f).read(), re.M).group(1))


calls = 1000
ir = {}
for lib in ("kestrom", "plain"):
    for c in cases:
        ir[f"{lib}/{c}"] = callgrind([bench, "--calls", lib, c, str(calls)],
                                     function.get(c, "getFileVersion")) / calls
for lib, path in libraries.items():
    ir[f"coldLoad/{lib}"] = callgrind([cold_load, path])

print("| case | kestrom | plain | ratio | kestrom instr. | plain instr. | ratio |")
print("|---|---:|---:|---:|---:|---:|---:|")
for c in cases:
    k, p = ns[f"kestrom/{c}"], ns[f"plain/{c}"]
    ki, pi = ir[f"kestrom/{c}"], ir[f"plain/{c}"]
    print(f"| {c} | {k:.2f} ns | {p:.2f} ns | {k / p:.2f}x | {ki:.0f} | {pi:.0f} | {ki / pi:.2f}x |")
k, f = ns["coldLoad/kestrom"], ns["coldLoad/floor"]
ki, fi = ir["coldLoad/kestrom"], ir["coldLoad/floor"]
print(f"| cold load (vs floor) | {k / 1e3:.0f} us | {f / 1e3:.0f} us | {k / f:.2f}x "
      f"| {ki:.0f} | {fi:.0f} | {ki / fi:.3f}x |")



# The PE reader: a plain DLL and one crafted with 65,535 sections and
# 65,535 directory entries, from bytes in memory and from the file.
pe = {}
reader = os.path.join(build, "bench", "bench_pe_version")
if os.path.exists(reader):
    out = subprocess.run([reader, "--benchmark_format=json", "--benchmark_repetitions=7",
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            pe[b["run_name"]] = b["real_time"] * scale
    print()
    print("| PE file | from bytes | from the file |")
    print("|---|---:|---:|")
    for i, name in enumerate(["delkdo.dll", "65,535 sections"]):
        print(f"| {name} | {pe[f'bytes/{i}'] / 1e3:.1f} us | {pe[f'file/{i}'] / 1e3:.1f} us |")

goals = [
    ("worst look-up", max(ns[f"kestrom/{c}"] for c in lookups)
     / max(ns[f"plain/{c}"] for c in lookups), 0.6),
    ("mean look-up", statistics.mean(ns[f"kestrom/{c}"] for c in lookups)
     / statistics.mean(ns[f"plain/{c}"] for c in lookups), 0.8),
    ("listing", ns["kestrom/list"] / ns["plain/list"], 1.0),
    ("cold load", ns["coldLoad/kestrom"] / ns["coldLoad/floor"], 1.05),
]
if pe:
    goals.append(("65,535 sections, from the file", pe["file/1"] / 1e6, 10.0, " ms"))
print()
print("| goal | measured | at most | |")
print("|---|---:|---:|---|")
missed = 0
for name, got, limit, *unit in goals:
    ok = got <= limit
    missed += not ok
    u = unit[0] if unit else "x"
    print(f"| {name} | {got:.2f}{u} | {limit:.2f}{u} | {'met' if ok else 'MISSED'} |")
sys.exit(1 if missed else 0)
