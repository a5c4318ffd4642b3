#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kestrom-catalog --check --signatures against sha256sum over the same
files, whole processes timed in one run: the fixture product as it is
(unsigned) and signed (every file, SHA-256, by make_signed.py at build
time), with --check alone beside them.  Prints the table as Markdown and
exits 1 when the goal is missed: --signatures on the signed product takes
at most twice the time of sha256sum.
Usage: bench_signatures.py BUILD_DIR"""
import os
import statistics
import subprocess
import sys
import time

build = sys.argv[1]
tool = os.path.join(build, "bin", "kestrom-catalog")
unsigned = os.path.join(build, "pe_fixtures", "catalogue")
signed_dir = os.path.join(build, "bench", "signed")
signed, trust = os.path.join(signed_dir, "product"), os.path.join(signed_dir, "trust.pem")
GOAL = 2.0
ROUNDS = 101

if not os.path.isdir(signed):
    print(f"bench_signatures: {signed} is missing (openssl or osslsigncode not found?)",
          file=sys.stderr)
    sys.exit(1)


def files(d):
    return [os.path.join(d, n) for n in sorted(os.listdir(d))]


commands = {
    ("unsigned", "sha256sum"): ["sha256sum", *files(unsigned)],
    ("unsigned", "--check"): [tool, "--check", unsigned, "-q"],
    ("unsigned", "--signatures"): [tool, "--check", unsigned, "--signatures", "--trust", trust, "-q"],
    ("signed", "sha256sum"): ["sha256sum", *files(signed)],
    ("signed", "--check"): [tool, "--check", signed, "-q"],
    ("signed", "--signatures"): [tool, "--check", signed, "--signatures", "--trust", trust, "-q"],
}
times = {k: [] for k in commands}
for _ in range(ROUNDS):  # interleaved, so that no command gains from running early or late
    for k, cmd in commands.items():
        start = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[k].append(time.perf_counter() - start)
ms = {k: statistics.median(v) * 1e3 for k, v in times.items()}

print("| product | sha256sum | --check | --check --signatures | ratio to sha256sum |")
print("|---|---:|---:|---:|---:|")
for p in ("unsigned", "signed"):
    print(f"| {p} | {ms[p, 'sha256sum']:.2f} ms | {ms[p, '--check']:.2f} ms "
          f"| {ms[p, '--signatures']:.2f} ms | {ms[p, '--signatures'] / ms[p, 'sha256sum']:.2f}x |")
ratio = ms["signed", "--signatures"] / ms["signed", "sha256sum"]
ok = ratio <= GOAL
print()
print("| goal | measured | at most | |")
print("|---|---:|---:|---|")
print(f"| --signatures on the signed product / sha256sum | {ratio:.2f}x | {GOAL:.2f}x "
      f"| {'met' if ok else 'MISSED'} |")
sys.exit(0 if ok else 1)
