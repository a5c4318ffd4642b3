#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The PE reader against Windows' version API under Wine, on every PE module
that Wine itself installs for one architecture: files that nobody here
wrote.  Each is linked under another name first, so that the API reads the
file rather than the built-in module Wine keeps under that name.  Every file
where the API reads a version must get that version from the reader, and
the reader may read a version only where the API does.
Usage: wine_modules.py WINE PROGRAM MODULES"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import Checks, run

wine, program, modules = sys.argv[1:4]
check = Checks("wine_modules")
with tempfile.TemporaryDirectory(prefix="wine_modules.") as d:
    names = sorted(n for n in os.listdir(modules) if os.path.isfile(os.path.join(modules, n)))
    for n in names:
        os.symlink(os.path.join(modules, n), os.path.join(d, "copy-" + n))
    p = run(wine, program, "Z:" + d.replace("/", "\\"), timeout=600)
rows = [line.rstrip("\r").split("\t") for line in p.stdout.splitlines() if line.count("\t") == 2]
check(p.returncode == 0 and len(rows) == len(names) and len(rows) > 100,
      f"every one of the {len(names)} modules read", p.stderr[-2000:])
api_reads = [r for r in rows if r[2].startswith("ok")]
disagree = [r for r in rows if (r[1].startswith("ok") or r[2].startswith("ok")) and r[1] != r[2]]
check(not disagree, f"the reader and the API agree on all {len(api_reads)} versions the API reads",
      "\n".join("\t".join(r) for r in disagree[:40]))
print(f"{len(rows)} modules: {len(api_reads)} with a version; reader: " + ", ".join(
    f"{sum(r[1].split(':')[0].split()[0] == s for r in rows)} {s}"
    for s in ("ok", "noVersion", "notPe", "malformed", "unreadable")))
check.finish()
