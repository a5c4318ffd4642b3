#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""scripts/mutants on a scratch tree of one small C file, whose "build"
refuses one mutant and whose "test" reads one line: the mutants it makes
(none in comments, strings or code under a macro left out), which it
counts caught, survived, listed as equivalent or not built, the key it
prints for a survivor, the list entry that matches nothing, its exit
status, and the tree left as it was.
Usage: check_mutants.py"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import Checks, SOURCE, run

check = Checks("check_mutants")
CODE = """\
int lt(int a) { return a < 2; }  /* a < b */
int seven(void) { return 7; }
int zero = 0;
const char *s = "x < y";
#ifdef _WIN32
int w(int a) { return a < 1; }
#endif
"""
listed = [{"file": "f.c", "line": "int seven(void) { return 7; }",
           "mutant": "int seven(void) { return 8; }", "why": "no test reads it"},
          {"file": "f.c", "line": "gone", "mutant": "went", "why": "a line since changed"}]

with tempfile.TemporaryDirectory() as d:
    with open(os.path.join(d, "f.c"), "w") as f:
        f.write(CODE)
    with open(os.path.join(d, "equivalent.jsonl"), "w") as f:
        f.writelines(json.dumps(e) + "\n" for e in listed)
    mutants = [str(SOURCE / "scripts" / "mutants"), "--jobs", "2", "--skip-ifdef", "_WIN32",
               "--build", "! grep -q 'return 6' f.c", "--test", "grep -q 'return a < 2; }  /' f.c",
               "--equivalent", "equivalent.jsonl", "f.c"]
    p = run(sys.executable, *mutants[:1], "--list", *mutants[1:], cwd=d)
    made = sorted(p.stdout.splitlines())
    check(made == sorted(["f.c:1: int lt(int a) { return a <= 2; }  /* a < b */",
                          "f.c:1: int lt(int a) { return a < 3; }  /* a < b */",
                          "f.c:1: int lt(int a) { return a < 1; }  /* a < b */",
                          "f.c:2: int seven(void) { return 6; }",
                          "f.c:3: int zero = 1;"]),
          "--list: one token a mutant, none in a comment, a string or code under _WIN32", p.stdout)
    p = run(sys.executable, *mutants, cwd=d, quiet=True)
    out = p.stdout
    check(p.returncode == 1 and "mutants: 4 counted, 3 caught, 1 survived; 1 listed as equivalent, "
          "1 do not build" in out, "the counts, and exit status 1 for a survivor", out + p.stderr)
    check('key: {"file": "f.c", "line": "int zero = 0;", "mutant": "int zero = 1;", "why": ""}'
          in out, "the survivor's key, ready for the list", out)
    check("matches no mutant: f.c: went" in out, "an entry that matches nothing is reported", out)
    check(open(os.path.join(d, "f.c")).read() == CODE, "the tree is left as it was")
    p = run(sys.executable, *mutants[:1], "--test", "false", "--build", "true", "f.c", cwd=d,
            quiet=True)
    check(p.returncode == 0 and "0 survived" in p.stdout, "every mutant caught: exit status 0",
          p.stdout + p.stderr)
check.finish()
