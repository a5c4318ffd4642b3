#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The examples' own command lines, run as written from their folder of the
source tree: each indented command in the opening comment of
examples/*.c and examples/*.py (but those that need the installed package,
pkg-config's, which check_package runs) runs in examples/ of a copy of the
tree whose build/default/lib holds the library under test; what lists the
catalogue lists it.  The Python host, given what is no kestrom library, says
so in one line and exits 2, where a traceback would tell a user nothing.
Usage: check_examples.py LIBRARY"""
import glob
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import Checks, ROWS, SOURCE, run

library, = sys.argv[1:]
check = Checks("check_examples")
listing = [f"{name} {version}" for name, version in ROWS]

with tempfile.TemporaryDirectory() as d:
    for part in ("include", "examples"):
        shutil.copytree(SOURCE / part, os.path.join(d, part))
    os.makedirs(os.path.join(d, "build", "default", "lib"))
    os.symlink(os.path.abspath(library), os.path.join(d, "build", "default", "lib",
                                                      "libkestrom.so.1"))
    here = os.path.join(d, "examples")
    for path in sorted(glob.glob(os.path.join(here, "*.c")) + glob.glob(os.path.join(here, "*.py"))):
        text = open(path).read()
        # What comes before the code: a C file's comments, a script's docstring.
        opening = text[:text.find("\n#")] if path.endswith(".c") else text.split('"""')[1]
        commands = [c for c in re.findall(r"^(?: \*)? {3,}(\S.*)$", opening, re.M)
                    if "pkg-config" not in c]
        check(commands or path.endswith("link_catalogue.c"),
              f"{os.path.basename(path)} says how to build or run it")
        for command in commands:
            p = run("sh", "-c", command, cwd=here)
            # A build prints nothing; a run, the catalogue.
            printed = [" ".join(line.split()) for line in p.stdout.splitlines()]
            check(p.returncode == 0 and printed in ([], listing),
                  f"{os.path.basename(path)}: $ {command}", p.stdout + p.stderr)

    for what, target in (("a missing library", os.path.join(d, "nothere.so")),
                         ("no kestrom library", "libc.so.6")):
        p = run(sys.executable, "catalogue.py", target, cwd=here, quiet=True)
        check(p.returncode == 2 and len(p.stderr.splitlines()) == 1 and not p.stdout
              and "Traceback" not in p.stderr, f"catalogue.py, given {what}: one line, exit 2",
              p.stderr)
check.finish()
