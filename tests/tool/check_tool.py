#!/usr/bin/env python3
"""kestrom-catalog as a release engineer runs it, and as an attacker would:
output, messages and exit status for each way of calling it, on Linux or
under Wine.
Usage: check_tool.py TOOL LIBRARY PARTIAL_LIBRARY [--broken FAULT=LIBRARY]...
         [--no-self-path PRELOAD] [--readelf READELF | --objdump OBJDUMP] [--wine WINE]"""
import argparse
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import ROWS, VERSION, Checks

ap = argparse.ArgumentParser()
ap.add_argument("tool")
ap.add_argument("library")
ap.add_argument("partial")
ap.add_argument("--broken", action="append", default=[], help="FAULT=LIBRARY")
ap.add_argument("--no-self-path", help="a preload that makes /proc/self/exe unreadable")
ap.add_argument("--fixtures", help="the PE fixtures' directory, for --check")
ap.add_argument("--readelf")
ap.add_argument("--objdump")
ap.add_argument("--wine", help="run the tool under this Wine; paths become Z: paths")
args = ap.parse_args()
check = Checks("check_tool")
scratch = tempfile.mkdtemp(prefix="check_tool.")


def native(path):
    return "Z:" + path.replace("/", "\\") if args.wine else path


def run(*argv, cwd=None, env=None, tool=None, shell_tail=None):
    """(status, stdout, stderr) of one run; a hang is a failure, not a wait."""
    cmd = ([args.wine] if args.wine else []) + [tool or args.tool, *argv]
    if shell_tail:  # e.g. ">/dev/full": a redirection only a shell can make
        cmd = ["sh", "-c", '"$@" ' + shell_tail, "sh", *cmd]
    # Files, not pipes: Wine's own processes may hold a pipe open for
    # seconds after the tool has exited.
    with tempfile.TemporaryFile() as o, tempfile.TemporaryFile() as e:
        try:
            p = subprocess.run(cmd, stdout=o, stderr=e, cwd=cwd, env=env, timeout=120)
        except subprocess.TimeoutExpired:
            return None, "", "timed out"
        fix = lambda f: (f.seek(0), f.read())[1].replace(b"\r\n", b"\n").decode("utf-8", "replace")
        return p.returncode, fix(o), fix(e)


def expect(what, result, status, out=None, err=None):
    code, o, e = result
    ok = code == status and (out is None or o == out) and (err is None or re.fullmatch(err, e))
    check(ok, what, f"status {code}, stdout {o!r}, stderr {e!r}")
    return o


def one_line(what, result, *parts):
    """Exit 2 with nothing on stdout and one line on stderr holding parts."""
    code, o, e = result
    check(code == 2 and o == "" and e.count("\n") == 1 and all(p in e for p in parts)
          and "%1" not in e,
          f"{what}: one line, status 2", f"status {code}, stdout {o!r}, stderr {e!r}")


width = max(len(n) for n, _ in ROWS)
table = "".join(f"{n:<{width}}  {v}\n" for n, v in [("FILE", "VERSION"), *ROWS])
quote = lambda s: re.escape(f'kestrom-catalog: "{s}": ')

# The main paths.
expect("no FILE: the aligned table of all rows", run(), 0, table, "")
expect("--library PATH loads that file", run("--library", native(args.library)), 0, table, "")
expect("--library=PATH", run("--library=" + native(args.library)), 0, table, "")
expect("FILEs: one line each, in the order given",
       run("kxgim.dll", "delkdo.dll", "molveydownloader.exe"), 0,
       "kxgim.dll 1.1.0.17\ndelkdo.dll 1.0.0.4\nmolveydownloader.exe 1.0.0.1\n", "")
expect("a FILE not listed: a quoted message, the others answered, status 1",
       run("kxgim.dll", "KXGIM.DLL", "delkdo.dll"), 1,
       "kxgim.dll 1.1.0.17\ndelkdo.dll 1.0.0.4\n", quote("KXGIM.DLL") + "not in the catalogue\n")
expect("-- ends the options", run("--", "--json"), 1, "", quote("--json") + "not in the catalogue\n")

out = expect("--json: every row", run("--json"), 0, err="")
check(json.loads(out or "null") == [{"file": n, "version": v} for n, v in ROWS],
      "--json: the rows as objects", out)
out = expect("--json with a miss: status 1", run("--json", "kxgim.dll", "nothere.dll"), 1)
check(json.loads(out or "null") == [{"file": "kxgim.dll", "version": "1.1.0.17"},
                                    {"file": "nothere.dll", "version": None}],
      "--json: null for a name not in the catalogue", out)
odd = ['say "hi"\\.dll', "tab\there.dll", "caf\u00e9.dll", "\u76ee\u5f55.dll"]
out = expect("--json with quotes, backslashes, control bytes and UTF-8", run("--json", *odd), 1)
try:
    back = [o["file"] for o in json.loads(out)]
except ValueError:
    back = None
check(back == odd, "--json: names come back unchanged", out)
if not args.wine:
    # Bytes that are not UTF-8 cannot be JSON text: U+FFFD stands in for
    # each, and file_bytes keeps the exact bytes.
    p = subprocess.run([args.tool, "--json", b"\xff\xfe", b"\xc0\xaf"], capture_output=True)
    check(json.loads(p.stdout) == [
        {"file": "\ufffd\ufffd", "file_bytes": "fffe", "version": None},
        {"file": "\ufffd\ufffd", "file_bytes": "c0af", "version": None}],
        "--json: names that are not UTF-8 stay apart in file_bytes", p.stdout)

# What comes from outside is quoted and escaped in messages.
for name, shown in [("", '""'), ("a\x1bb", r'"a\eb"'), ("two\nlines", r'"two\nlines"'),
                    ('q"\\', r'"q\"\\"'), ("del\x7f", r'"del\x7f"'),
                    ("\u009b31m", r'"\u009b31m"'), ("\u202eevil", r'"\u202eevil"')]:
    expect(f"message names {shown} escaped, on one line", run(name), 1, "",
           re.escape(f"kestrom-catalog: {shown}: not in the catalogue\n"))

# The command line.
code, o, e = run("--help")
check(code == 0 and o.startswith("Usage: kestrom-catalog") and e == "", "--help", o + e)
check(run("-h") == (code, o, e), "-h is --help")
for opt in ("--library PATH", "--library=PATH", "--check DIR", "--json", "-q", "-h", "--help",
            "--version"):
    check(opt in o, f"--help names {opt}")
expect("--version", run("--version"), 0, f"kestrom-catalog {VERSION}\n", "")
for argv, message in [(["--bogus"], 'unknown option: "--bogus"'), (["-x"], 'unknown option: "-x"'),
                      (["--library"], "option needs an argument: --library"),
                      (["--library="], "--library: the path is empty"),
                      (["--library", ""], "--library: the path is empty"),
                      (["--check", ""], "--check: the path is empty"),
                      (["-q"], "-q goes with --check"),
                      (["--check", ".", "--json", "-q"], "--json and -q cannot go together")]:
    code, o, e = run(*argv)
    check(code == 2 and o == "" and e.startswith(f"kestrom-catalog: {message}\nUsage: "),
          f"{' '.join(argv) or '(empty)'}: {message!r}, usage, status 2", e)

# Files that are not a loadable library: one line naming the path once, at
# once, without waiting on a FIFO or a device.
def q(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


fifo, folder, empty, text = (os.path.join(scratch, n) for n in ("fifo", "folder", "empty", "text"))
os.mkfifo(fifo)
os.mkdir(folder)
open(empty, "w").close()
open(text, "w").write("not a library\n" * 100)
for what, path, reason in [
        ("a missing file", native("/nonexistent/libkestrom.so.1"), ""),
        ("a FIFO", native(fifo), ""), ("a directory", native(folder), ""),
        ("a device", "NUL" if args.wine else "/dev/null", ""),
        ("an empty file", native(empty), ""), ("a text file", native(text), ""),
        ("a file without the exports", native(args.partial), "missing export getCertFiles")]:
    code, o, e = r = run("--library", path)
    one_line(what, r, q(path), reason)
    check(e.count(re.split(r"[\\/]", path)[-1]) == 1, f"{what}: the path is said once", e)

# Libraries that answer wrongly: one line, status 2, in every mode that
# asks the wrong answer.
listing, lookup, checking = [], ["delkdo.dll"], ["--check", native(scratch)]
faults = {"NULL_VERSION": ("getFileVersion returned NULL", [listing, ["--json"], lookup, checking]),
          "UNTERMINATED_VERSION": ("not terminated within 64 bytes", [listing, lookup, checking]),
          "HUGE_COUNT": ("getCertFileCount returned 1000000", [listing, ["--json"], checking]),
          "SHORT_LISTING": ("getCertFiles returned 0 for 1 files", [listing, checking]),
          "UNTERMINATED_NAME": ("not terminated within 259 bytes", [listing, checking]),
          "BAD_VERSION": ("is not four numbers of at most 65535", [checking])}
for entry in args.broken:
    fault, path = entry.split("=", 1)
    if fault == "EMPTY_CATALOGUE":
        expect("a library with an empty catalogue: an empty table",
               run("--library", native(path)), 0, "FILE  VERSION\n", "")
        continue
    message, modes = faults[fault]
    for mode in modes:
        one_line(f"{fault} library, {' '.join(mode[:1]) or 'listing'}",
                 run("--library", native(path), *mode), message)

# The loader's own message names what the file names (here a dependency,
# derived from a good library by renaming its libc): escaped too.
needs_libc = [e.split("=", 1)[1] for e in args.broken if e.startswith("BAD_VERSION=")]
if not args.wine and needs_libc:
    data = open(needs_libc[0], "rb").read()
    check(b"libc.so.6\0" in data, "the library to derive from names libc.so.6")
    evil = os.path.join(scratch, "evil.so")
    open(evil, "wb").write(data.replace(b"libc.so.6\0", b"li\x1b\nc.so.\0"))
    code, o, e = r = run("--library", evil)
    one_line("a loader message with control bytes: escaped", r, r"li\e\nc.so.")
    check("\x1b" not in e, "no raw ESC reaches the terminal", e)

# Every output path reports a failed write with its cause, and exits 2.
for argv in (["--help"], ["--version"], [], ["--json"], ["kxgim.dll"]):
    for where, cause in [(">/dev/full", "No space left on device"),
                         (">&-", "Bad file descriptor")]:
        code, o, e = run(*argv, shell_tail=where)
        check(code == 2 and e == f"kestrom-catalog: cannot write the output: {cause}\n",
              f"{' '.join(argv) or 'listing'} {where}: the cause, status 2", e)

# The default library is the one installed with the tool, found from the
# tool's own path; never one in the current directory or on a search path.
lib_name = "kestrom.dll" if args.wine else "libkestrom.so.1"
lib_from_tool = os.path.relpath(os.path.dirname(args.library), os.path.dirname(args.tool))
with tempfile.TemporaryDirectory() as d:
    alone, cwd = os.path.join(d, "bin"), os.path.join(d, "work", "bin")
    os.makedirs(alone)
    os.makedirs(os.path.join(d, "work", "lib"))
    os.makedirs(cwd)
    tool = shutil.copy(args.tool, alone)
    for planted in (cwd, os.path.join(d, "work", "lib")):
        shutil.copy(args.library, os.path.join(planted, lib_name))
    env = dict(os.environ, LD_LIBRARY_PATH=cwd, PATH=cwd + os.pathsep + os.environ["PATH"])
    one_line("the tool alone, the library in . and on the search path: refused",
             run(tool=tool, cwd=cwd, env=env), "installed with this tool", "--library PATH")
    if not args.wine:
        os.symlink(args.partial, os.path.join(cwd, "stray.so"))
        one_line("--library NAME without a slash is the file in the current directory",
                 run("--library", "stray.so", cwd=cwd), "missing export")
    interp = subprocess.run(["readelf", "-l", args.tool], capture_output=True,
                            text=True).stdout if not args.wine else ""
    loader = re.search(r"interpreter: (\S+)\]", interp)
    if loader:
        one_line("run through the dynamic loader by hand: refused, naming --library",
                 run(tool=loader.group(1), *[args.tool]), "own path", "--library PATH")
    if args.no_self_path:
        env = dict(os.environ, LD_PRELOAD=args.no_self_path,
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        one_line("no /proc/self/exe: refused, naming --library",
                 run(cwd=cwd, env=env), "own path", "--library PATH")
        expect("no /proc/self/exe: --library still works",
               run("--library", args.library, "kxgim.dll", cwd=cwd, env=env), 0,
               "kxgim.dll 1.1.0.17\n")

# A tree relocated under a directory whose name is outside any ANSI code page.
with tempfile.TemporaryDirectory() as d:
    bin_dir = os.path.join(d, "\u76ee\u5f55", "bin")
    lib_dir = os.path.normpath(os.path.join(bin_dir, lib_from_tool))
    os.makedirs(bin_dir)
    os.makedirs(lib_dir, exist_ok=True)
    tool = shutil.copy(args.tool, bin_dir)
    lib = shutil.copy(args.library, os.path.join(lib_dir, lib_name))
    expect("a tree under a non-ANSI directory finds its library", run("kxgim.dll", tool=tool), 0,
           "kxgim.dll 1.1.0.17\n", "")
    expect("--library under a non-ANSI directory",
           run("--library", native(lib), "kxgim.dll", cwd=d), 0, "kxgim.dll 1.1.0.17\n", "")

# --check DIR: each catalogue file found in DIR by name, its version read
# from its own version resource and compared as four numbers.
def version_key(v):
    return tuple(int(x) for x in v.split("."))


def compare(found, expected):
    a, b = version_key(found), version_key(expected)
    return "ok" if a == b else "older" if a < b else "newer"


if args.fixtures:
    fixtures = json.load(open(os.path.join(args.fixtures, "fixtures.json")))
    version_of = {f["file"]: f["version"] for f in fixtures}
    good = os.path.join(args.fixtures, "catalogue")
    broken = next(f["file"] for f in fixtures if f["status"] == "malformed")
    expected = dict(ROWS)

    # A product as its installer left it: every file there, some versions off.
    want_a = []
    for name, v in ROWS:
        found = version_of[f"catalogue/{name}"]
        want_a.append((name, v, found, compare(found, v) if found else "noversion", name))

    # A product gone wrong in every other way.
    b = os.path.join(scratch, "product")
    os.makedirs(b)
    put = lambda src, name: shutil.copy(os.path.join(args.fixtures, src), os.path.join(b, name))
    open(os.path.join(b, "npdelkdo.dll"), "w").write("not a PE image\n")
    put(broken, "delksrv.exe")
    os.mkfifo(os.path.join(b, "delkbiz.dll"))
    os.mkdir(os.path.join(b, "delkcsp.dll"))
    put("catalogue/delkupsrv.exe", "DELKUPSRV.EXE")
    put("catalogue/delkupsrv.exe", "Delkupsrv.exe")
    put("catalogue/delkcom.exe", "DELKCOM.EXE")
    os.symlink(os.path.join(good, "delkdo.dll"), os.path.join(b, "delknotify.exe"))
    open(os.path.join(b, "tobgim.dll"), "w").close()
    put("catalogue/kxgim.dll", "kxgim.dll")
    put("catalogue/delkdo.dll", "KXGIM.DLL")
    put("other/no-resource.dll", "molveydownloader.exe")
    want_b = [("delkdo.dll", None, "missing", None), ("npdelkdo.dll", None, "notpe", "npdelkdo.dll"),
              ("delksrv.exe", None, "malformed", "delksrv.exe"),
              ("delkbiz.dll", None, "unreadable", "delkbiz.dll"),
              ("delkcsp.dll", None, "unreadable", "delkcsp.dll"),
              ("delkupsrv.exe", None, "ambiguous", None),
              ("delkcom.exe", "1.0.0.1", "ok", "DELKCOM.EXE"),
              ("delknotify.exe", "1.0.0.4", "ok", "delknotify.exe"),
              ("tobgim.dll", None, "notpe", "tobgim.dll"),
              ("kxgim.dll", "1.1.0.9", "older", "kxgim.dll"),
              ("molveydownloader.exe", None, "noversion", "molveydownloader.exe")]
    want_b = [(n, expected[n], f, st, p) for n, f, st, p in want_b]

    def table(rows, quiet=False):
        cells = [] if quiet else [("FILE", "EXPECTED", "FOUND", "STATUS")]
        cells += [(n, v, f or "-", st) for n, v, f, st, _ in rows if not quiet or st != "ok"]
        w = [max(len(c[k]) for c in cells) + 2 for k in range(3)]
        lines = ["".join(c[k].ljust(w[k]) for k in range(3)) + c[3] for c in cells]
        if not quiet:
            counts = {}
            for r in rows:
                counts[r[3]] = counts.get(r[3], 0) + 1
            order = ["ok", "older", "newer", "missing", "noversion", "notpe", "malformed",
                     "unreadable", "ambiguous"]
            lines.append(f"{len(rows)} files: " + ", ".join(
                f"{counts[s]} {s}" for s in order if s in counts))
        return "".join(re.escape(l) + "\n" for l in lines)

    for what, d, rows in [("an installed product", good, want_a), ("a broken product", b, want_b)]:
        code, o, e = run("--check", native(d))
        check(code == 1 and re.fullmatch(table(rows), o) and e == "",
              f"--check on {what}: the table and summary, status 1", o + e)
        code, o, e = run("--check", native(d), "-q")
        check(code == 1 and re.fullmatch(table(rows, quiet=True), o) and e == "",
              f"--check -q on {what}: the rows that are not ok alone", o + e)
        code, o, e = run("--check", native(d), "--json")
        try:
            doc = json.loads(o)
        except ValueError:
            doc = {}
        got = [(f["file"], f["expected"], f["found"], f["status"],
                f["path"] and re.split(r"[\\/]", f["path"])[-1]) for f in doc.get("files", [])]
        ok = len(got) == len(rows) and all(
            g == r for g, r in zip(got, rows))
        summary = doc.get("summary", {})
        check(code == 1 and doc.get("directory") == native(d) and ok and
              sum(summary.values()) == len(rows) and summary.get("ok") ==
              sum(r[3] == "ok" for r in rows), f"--check --json on {what}", o + e)

    code, o, e = run("--check", native(good), "--json", "kxgim.dll", "delkdo.dll", "delkcsp.dll")
    got = [(f["file"], f["status"]) for f in json.loads(o or "{}").get("files", [])]
    check(code == 1 and got == [("kxgim.dll", "older"), ("delkdo.dll", "ok"),
                                ("delkcsp.dll", "newer")],
          "--check with FILEs: those rows, in the order given", o + e)
    code, o, e = run("--check", native(good), "--json", "delkdo.dll", "nothere.dll")
    doc = json.loads(o or "{}")
    check(code == 1 and [f["file"] for f in doc.get("files", [])] == ["delkdo.dll"]
          and doc.get("not_in_catalogue") == ["nothere.dll"]
          and e == 'kestrom-catalog: "nothere.dll": not in the catalogue\n',
          "--check: a FILE not in the catalogue is reported, listed and makes status 1", o + e)
    code, o, e = run("--check", native(good), "nothere.dll")
    check(code == 1 and o.endswith("\n0 files: 1 not in the catalogue\n"),
          "--check: the summary counts a FILE not in the catalogue", o)
    if args.wine:
        # "Z:" alone is the current directory of drive Z, not its root.
        expect("--check Z: is the current directory", run("--check", "Z:", "-q", cwd=good), 1,
               run("--check", native(good), "-q")[1])
    expect("--check: all ok gives status 0 and -q prints nothing",
           run("--check", native(good), "-q", "delkdo.dll", "tobgim.dll"), 0, "", "")
    for what, d in [("a missing DIR", native(os.path.join(scratch, "nothere"))),
                    ("a DIR that is a file", native(os.path.join(good, "delkdo.dll"))),
                    ("a DIR that is a FIFO", native(fifo))]:
        one_line(f"--check on {what}", run("--check", d), q(d))
    if not args.wine:
        code, o, e = run("--check", good, shell_tail=">/dev/full")
        check(code == 2 and "cannot write the output" in e, "--check >/dev/full: status 2", e)

# Built hardened: the tool reads what it is given from outside.
if args.readelf:
    dyn = subprocess.run([args.readelf, "-W", "-d", "-l", "--dyn-syms", args.tool],
                         capture_output=True, text=True).stdout
    check(re.search(r"\(FLAGS_1\).*\bNOW\b.*\bPIE\b", dyn) is not None, "PIE with BIND_NOW", dyn)
    check("GNU_RELRO" in dyn, "full RELRO")
    check("RUNPATH" not in dyn and "RPATH" not in dyn, "no RUNPATH or RPATH")
    check("__stack_chk_fail" in dyn, "stack protector")
    check(re.search(r"__\w+_chk\b", dyn.replace("__stack_chk_fail", "")) is not None,
          "fortified calls")
if args.objdump:
    hdr = subprocess.run([args.objdump, "-p", args.tool], capture_output=True, text=True).stdout
    m = re.search(r"^DllCharacteristics\s+([0-9a-f]+)", hdr, re.M)
    flags = int(m.group(1), 16) if m else 0
    wide = re.search(r"^Magic\s+020b", hdr, re.M) is not None
    check(flags & 0x40 and flags & 0x100 and (not wide or flags & 0x20),
          "ASLR and DEP (high-entropy VA on 64-bit)", hex(flags))

shutil.rmtree(scratch, ignore_errors=True)
check.finish()
