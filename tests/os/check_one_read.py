#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""--check reads a file once, in one state: a signed file whose FILEVERSION
a writer flips after the tool's first read of it, its second, and so on to
its last, is "unreadable: changed while it was read" each time, with
neither a version nor a signature; once the writer comes after the last
read (it never writes), the file is ok and signed.  The writer is
flip_on_read.c, preloaded: each moment is chosen, not raced for.  With
--signatures, and without.

Usage: check_one_read.py TOOL SIGNED_FILE TRUST_PEM SHIM SCRATCH_DIR"""
import json
import os
import shutil
import subprocess
import sys

tool, signed, trust, shim, scratch = sys.argv[1:6]
name = os.path.basename(signed)
product = os.path.join(scratch, "product")
target = os.path.join(product, name)
good = open(signed, "rb").read()
fixed = good.find(b"\xbd\x04\xef\xfe")  # VS_FIXEDFILEINFO's dwSignature
assert fixed > 0, "no VS_FIXEDFILEINFO in " + signed
flip_at = fixed + 12  # dwFileVersionLS, its low part first
failures = []


def run(after, signatures):
    """The tool's row for the file, a fresh copy of it flipped after the
    after-th read; and whether the writer wrote."""
    shutil.rmtree(product, ignore_errors=True)
    os.makedirs(product)
    shutil.copyfile(signed, target)
    # A modification time long past: the writer's, whatever the clock's
    # granularity, is another.
    os.utime(target, (1000000000, 1000000000))
    env = dict(os.environ, LD_PRELOAD=shim, KESTROM_FLIP_FILE=target, KESTROM_FLIP_AT=str(flip_at),
               KESTROM_FLIP_AFTER=str(after), ASAN_OPTIONS="verify_asan_link_order=0")
    cmd = [tool, "--check", product, "--json"]
    if signatures:
        cmd += ["--signatures", "--trust", trust]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
    rows = [r for r in json.loads(out.stdout)["files"] if r["file"] == name]
    return rows[0], open(target, "rb").read() != good


for signatures in (True, False):
    what = "--signatures" if signatures else "--check alone"
    flipped = 0
    for after in range(1, 65):
        row, wrote = run(after, signatures)
        if not wrote:
            break
        flipped += 1
        got = (row["status"], row["reason"], row["found"], row["machine"], row.get("signature"))
        if got != ("unreadable", "changed while it was read", None, None, None):
            failures.append(f"{what}, flipped after read {after}: {got}")
    else:
        failures.append(f"{what}: the writer still wrote after read 64")
    want = ("ok", "signed" if signatures else None)
    got = (row["status"], row.get("signature") and row["signature"]["status"])
    if got != want:
        failures.append(f"{what}, never flipped: {got}, want {want}")
    if flipped < 2:
        failures.append(f"{what}: read {flipped} times, not the version and the rest apart")
    print(f"{what}: flipped after each of {flipped} reads")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
