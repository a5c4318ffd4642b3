#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kestrom-catalog --check --signatures against sha256sum over the same
files, whole processes timed in one run, interleaved: the fixture product
as it is (unsigned) and signed (every file, SHA-256, by make_signed.py at
build time), and a product of real size (the same files padded to 200 KiB
to 8 MiB, 30 MiB in all, then signed), each with the system's roots and
with --trust, and --check alone beside them; and a hostile product (each
file's signature grown to nearly 16 MiB past a cap on what a signature
holds), whose time and peak memory are bounded.  The instructions that each
signed file beyond the first costs are counted under callgrind, which the
machine's load does not change.  Prints the tables as Markdown and exits 1
when a goal is missed.
Usage: bench_signatures.py BUILD_DIR"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

build = sys.argv[1]
tool = os.path.join(build, "bin", "kestrom-catalog")
unsigned = os.path.join(build, "pe_fixtures", "catalogue")
signed_dir = os.path.join(build, "bench", "signed")
signed, large = os.path.join(signed_dir, "product"), os.path.join(signed_dir, "large")
hostile = os.path.join(signed_dir, "hostile")
# Within every cap: 16 MiB of signatures a file, of certificates of
# millions of extensions, a CRL and 8 entries; a CRL of 760,000 entries
# alone; and the product of real size with 8 entries of 8 digest
# algorithms, and with 2.
worst, crl = os.path.join(signed_dir, "worst"), os.path.join(signed_dir, "crl")
digests, two = os.path.join(signed_dir, "digests"), os.path.join(signed_dir, "two")
trust = os.path.join(signed_dir, "trust.pem")

if not os.path.isdir(hostile):
    print(f"bench_signatures: {hostile} is missing (openssl or osslsigncode not found?)",
          file=sys.stderr)
    sys.exit(1)


def files(d):
    return [os.path.join(d, n) for n in sorted(os.listdir(d))]


def commands(d):
    return {"sha256sum": ["sha256sum", *files(d)],
            "--check": [tool, "--check", d, "-q"],
            "system roots": [tool, "--check", d, "--signatures", "-q"],
            "--trust": [tool, "--check", d, "--signatures", "--trust", trust, "-q"]}


def medians(products, rounds):
    """Median milliseconds of each product's commands, interleaved so that
    none gains from running early or late."""
    times = {(p, k): [] for p, d in products.items() for k in commands(d)}
    for _ in range(rounds):
        for p, d in products.items():
            for k, cmd in commands(d).items():
                start = time.perf_counter()
                subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                times[p, k].append(time.perf_counter() - start)
    return {k: statistics.median(v) * 1e3 for k, v in times.items()}


def instructions(*names):
    """The instructions of --check --signatures --trust on the signed
    product's files named (all with none), under callgrind."""
    p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", tool,
                        "--check", signed, "--signatures", "--trust", trust, "-q", *names],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    m = re.search(r"Collected : (\d+)", p.stderr)
    return int(m.group(1)) if m else None


def bounded(d, rounds):
    """The median seconds and the largest peak RSS (MiB) of --check
    --signatures over d."""
    seconds, peak = [], 0
    for _ in range(rounds):
        start = time.perf_counter()
        child = subprocess.Popen([tool, "--check", d, "--signatures", "-q"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(child.pid, 0)
        seconds.append(time.perf_counter() - start)
        peak = max(peak, usage.ru_maxrss / 1024)
    return statistics.median(seconds), peak


ms = medians({"unsigned": unsigned, "signed": signed}, 101)
ms.update(medians({"large": large, "8 digest algorithms": digests, "2 digest algorithms": two}, 21))
print("| product | sha256sum | --check | --signatures, system roots | --signatures --trust |")
print("|---|---:|---:|---:|---:|")
for p in ("unsigned", "signed", "large", "8 digest algorithms", "2 digest algorithms"):
    print(f"| {p} | {ms[p, 'sha256sum']:.2f} ms | {ms[p, '--check']:.2f} ms "
          f"| {ms[p, 'system roots']:.2f} ms | {ms[p, '--trust']:.2f} ms |")

goals = []


def ratio(p, k):
    return ms[p, k] / ms[p, "sha256sum"]


goals.append(("signed product, system roots / sha256sum", ratio("signed", "system roots"), 3.0, "x"))
goals.append(("signed product, --trust / sha256sum", ratio("signed", "--trust"), 2.5, "x"))
goals.append(("product of 30 MiB, system roots / sha256sum", ratio("large", "system roots"), 0.5, "x"))
goals.append(("product of 30 MiB, --trust / sha256sum", ratio("large", "--trust"), 0.5, "x"))
hostile_seconds, hostile_peak = bounded(hostile, 5)
goals.append(("hostile product (11 files of 16 MiB), time", hostile_seconds, 2.0, " s"))
goals.append(("hostile product (11 files of 16 MiB), peak RSS", hostile_peak, 100.0, " MiB"))
for name, d in (("within the caps", worst), ("of a CRL of 760,000 entries", crl)):
    seconds, peak = bounded(d, 5)
    goals.append((f"hostile product {name}, time", seconds, 2.0, " s"))
    goals.append((f"hostile product {name}, peak RSS", peak, 100.0, " MiB"))
goals.append(("product of 30 MiB, 8 digest algorithms / 1", ms["8 digest algorithms", "--trust"] / ms["large", "--trust"],
              2.0, "x"))
goals.append(("--check alone, signed / unsigned product", ms["signed", "--check"] / ms["unsigned", "--check"],
              1.25, "x"))
if shutil.which("valgrind"):
    one, every = instructions("delkdo.dll"), instructions()
    count = len(os.listdir(signed))
    if one and every:
        goals.append(("instructions per signed file beyond the first", (every - one) / (count - 1) / 1e6,
                      1.0, " M"))
else:
    print("\nbench_signatures: valgrind not found: the instructions are not counted", file=sys.stderr)

ok = True
print()
print("| goal | measured | at most | |")
print("|---|---:|---:|---|")
for what, measured, most, unit in goals:
    met = measured <= most
    ok = ok and met
    print(f"| {what} | {measured:.2f}{unit} | {most:.2f}{unit} | {'met' if met else 'MISSED'} |")
sys.exit(0 if ok else 1)
