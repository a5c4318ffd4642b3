#!/usr/bin/env python3
"""kestrom-catalog as a release engineer runs it: output, messages and exit
status for each way of calling it.
Usage: check_tool.py TOOL LIBRARY PARTIAL_LIBRARY [--wine WINE]"""
import argparse
import json
import os
import shutil
import subprocess
import tempfile

from expected import ROWS, VERSION, Checks

ap = argparse.ArgumentParser()
ap.add_argument("tool")
ap.add_argument("library")
ap.add_argument("partial")
ap.add_argument("--wine", help="run the tool under this Wine; paths become Z: paths")
args = ap.parse_args()
check = Checks("check_tool")


def native(path):
    return "Z:" + path.replace("/", "\\") if args.wine else path


def run(*argv, cwd=None, env=None):
    cmd = ([args.wine] if args.wine else []) + [args.tool, *argv]
    p = subprocess.run(cmd, capture_output=True, cwd=cwd, env=env, timeout=120)
    fix = lambda b: b.replace(b"\r\n", b"\n").decode("utf-8", "replace")
    return p.returncode, fix(p.stdout), fix(p.stderr)


def expect(what, result, status, out=None, err=None):
    code, o, e = result
    ok = code == status and (out is None or o == out) and (err is None or e == err)
    check(ok, what, f"status {code}, stdout {o!r}, stderr {e!r}")
    return o


width = max(len(n) for n, _ in ROWS)
table = "".join(f"{n:<{width}}  {v}\n" for n, v in [("FILE", "VERSION"), *ROWS])
expect("no FILE: the aligned table of all rows", run(), 0, table, "")
expect("--library PATH loads that file",
       run("--library", native(args.library)), 0, table, "")
expect("--library=PATH", run("--library=" + native(args.library)), 0, table, "")
expect("FILEs: one line each, in the order given",
       run("kxgim.dll", "delkdo.dll", "molveydownloader.exe"), 0,
       "kxgim.dll 1.1.0.17\ndelkdo.dll 1.0.0.4\nmolveydownloader.exe 1.0.0.1\n", "")
expect("a FILE not listed: a message, the others answered, status 1",
       run("kxgim.dll", "KXGIM.DLL", "delkdo.dll"), 1,
       "kxgim.dll 1.1.0.17\ndelkdo.dll 1.0.0.4\n",
       "kestrom-catalog: KXGIM.DLL: not in the catalogue\n")
expect("-- ends the options", run("--", "--json"), 1, "",
       "kestrom-catalog: --json: not in the catalogue\n")

out = expect("--json: every row", run("--json"), 0, err="")
check(json.loads(out or "null") == [{"file": n, "version": v} for n, v in ROWS],
      "--json: the rows as objects", out)
out = expect("--json with a miss: status 1", run("--json", "kxgim.dll", "nothere.dll"), 1)
check(json.loads(out or "null") == [{"file": "kxgim.dll", "version": "1.1.0.17"},
                                    {"file": "nothere.dll", "version": None}],
      "--json: null for a name not in the catalogue", out)
odd = ['say "hi"\\.dll', "tab\there.dll"] + ([] if args.wine else ["caf\u00e9.dll"])
out = expect("--json with quotes, backslashes and control bytes", run("--json", *odd), 1)
try:
    back = [o["file"] for o in json.loads(out)]
except ValueError:
    back = None
check(back == odd, "--json: names come back unchanged", out)
if not args.wine:
    code = subprocess.run([args.tool, "--json", b"\xff.dll"], capture_output=True)
    check(json.loads(code.stdout) == [{"file": "\ufffd.dll", "version": None}],
          "--json: a byte that is not UTF-8 becomes U+FFFD", code.stdout)

for what, argv in [("a missing file", ["--library", native("/nonexistent/libkestrom.so.1")]),
                   ("a file without the exports", ["--library", native(args.partial)])]:
    code, o, e = run(*argv)
    check(code == 2 and o == "" and e.count("\n") == 1 and argv[1] in e,
          f"{what}: one line naming the path, status 2", e)
code, o, e = run("--library", native(args.partial))
check("missing export getCertFiles" in e, "the missing export is named", e)

for argv in (["--bogus"], ["-x"], ["--library"], ["--library="], ["--library", ""]):
    code, o, e = run(*argv)
    check(code == 2 and o == "" and "usage: kestrom-catalog" in e,
          f"{' '.join(argv)}: usage on stderr, status 2", e)
code, o, e = run("--help")
check(code == 0 and o.startswith("usage: kestrom-catalog") and e == "", "--help", o + e)
expect("--version", run("--version"), 0, f"kestrom-catalog {VERSION}\n", "")

if not args.wine:
    # A stray library of the same name in the current directory or on the
    # search path must not be picked up by default.
    with tempfile.TemporaryDirectory() as d:
        shutil.copy(args.partial, os.path.join(d, "libkestrom.so.1"))
        env = dict(os.environ, LD_LIBRARY_PATH=d)
        expect("default: the library beside the tool, not one in . or on the search path",
               run(cwd=d, env=env), 0, table, "")
        code, o, e = run("--library", "libkestrom.so.1", cwd=d)
        check(code == 2 and "missing export" in e,
              "--library NAME without a slash is the file in the current directory", e)

check.finish()
