#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kestrom-catalog as a release engineer runs it, and as an attacker would:
output, messages and exit status for each way of calling it, on Linux or
under Wine.  Each area is a test of its own (--area; every area when none
is named):
  lookups    the table, FILEs, --json, names escaped in messages
  options    --help, --version, options that are wrong
  hostile    files that are no library, libraries that answer wrongly, the
             loader's messages, planted libraries, the tool's own path, a
             tree under a directory named outside any ANSI code page
  output     write failures: a full device, a closed standard output
  check      --check DIR on the fixture products: the tables, -q, --json,
             FILEs, and DIRs that are none
  hardening  how the tool is built: PIE, RELRO and the rest; ASLR and DEP
  fixed      without /proc: a build for fixed paths takes its library and
             signature checker there, a relocatable build refuses
  prompt     under Wine, what an administrator at a prompt sees: standard
             output and error a console in code page 437, written as
             characters, not as bytes in it; /? as help; paths shown as typed
The tables printed are compared byte for byte with the files in golden/
(under Wine, once "\\r\\n" is read as "\\n").  --update-golden writes those
files from the tool's output instead; read them before committing them.
Every JSON text the tool prints is held to its schema (schema_check.py).
Usage: check_tool.py TOOL LIBRARY PARTIAL_LIBRARY [--area AREA] [--update-golden]
         [--broken FAULT=LIBRARY]... [--no-self-path PRELOAD] [--fixtures DIR]
         [--readelf READELF | --objdump OBJDUMP] [--wine WINE] [--fixed-tool TOOL]
         [--fixed-paths LIBRARY SIGNATURES]"""
import argparse
import atexit
import codecs
import collections
import difflib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import ROWS, VERSION, Checks, broken_product, run
from schema_check import JsonOutputs

areas = {}


def area(name):
    def register(f):
        areas[name] = f
        return f
    return register


ap = argparse.ArgumentParser()
ap.add_argument("tool")
ap.add_argument("library")
ap.add_argument("partial")
ap.add_argument("--area", choices=["lookups", "options", "hostile", "output", "check", "windows",
                                     "hardening", "fixed", "prompt"])
ap.add_argument("--update-golden", action="store_true", help="write golden/ from the output")
ap.add_argument("--broken", action="append", default=[], help="FAULT=LIBRARY")
ap.add_argument("--no-self-path", help="a preload that makes /proc/self/exe unreadable")
ap.add_argument("--replace-after-load", help="a preload that renames KESTROM_REPLACE_WITH over the library once it is loaded")
ap.add_argument("--versioned", help="a library whose version resource's four parts all differ (Windows)")
ap.add_argument("--fixtures", help="the PE fixtures' directory, for --check")
ap.add_argument("--readelf")
ap.add_argument("--objdump")
ap.add_argument("--wine", help="run the tool under this Wine; paths become Z: paths")
ap.add_argument("--fixed-tool", help="the tool as a build for fixed paths makes it")
ap.add_argument("--fixed-paths", nargs=2, metavar=("LIBRARY", "SIGNATURES"),
                help="TOOL itself is built for fixed paths, these")
args = ap.parse_args()
codecs.register_error("bytewise", lambda e: ("\ufffd", e.start + 1))
check = Checks(f"tool_{args.area}" if args.area else "check_tool")
golden_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
json_outputs = JsonOutputs()

# Paths that are no library, and no directory to check.
scratch = tempfile.mkdtemp(prefix="check_tool.")
atexit.register(shutil.rmtree, scratch, True)  # a check that raises leaves nothing either
fifo, folder, empty, text = (os.path.join(scratch, n) for n in ("fifo", "folder", "empty", "text"))
os.mkfifo(fifo)
os.mkdir(folder)
open(empty, "w").close()
open(text, "w").write("not a library\n" * 100)


def native(path):
    return "Z:" + path.replace("/", "\\") if args.wine else path


def call(*argv, cwd=None, env=None, tool=None, shell_tail=None):
    """(status, stdout, stderr) of one run of the tool; a hang is a failure,
    not a wait."""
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

        def read(f):
            f.seek(0)
            data = f.read()
            return (data.replace(b"\r\n", b"\n") if args.wine else data).decode("utf-8", "replace")
        result = p.returncode, read(o), read(e)
    if "--json" in argv[:argv.index("--") if "--" in argv else len(argv)] and not shell_tail:
        json_outputs(result[1], " ".join(map(str, argv)))
    return result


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


def json_error(what, result, form, *parts):
    """Exit 2, one line on stderr holding parts, and on stdout the error
    object of form, whose error is that line's message."""
    code, o, e = result
    try:
        doc = json.loads(o)
    except ValueError:
        doc = None
    want = {"format": form, "version": 1, "tool": {"name": "kestrom-catalog", "version": VERSION},
            "error": e.removeprefix("kestrom-catalog: ").removesuffix("\n")}
    check(code == 2 and doc == want and e.count("\n") == 1 and all(p in e for p in parts),
          f"{what}: one line, status 2, and the JSON error", f"status {code}, stdout {o!r}, stderr {e!r}")


def golden(name):
    with open(os.path.join(golden_dir, name), "rb") as f:
        return f.read().decode("utf-8")


def expect_golden(what, result, status, name):
    """The run printed the table of golden/NAME, nothing on stderr, and
    gave status."""
    code, o, e = result
    if args.update_golden:
        with open(os.path.join(golden_dir, name), "wb") as f:
            f.write(o.encode("utf-8"))
        print(f"wrote golden/{name}")
    want = golden(name)
    if args.wine:
        # Why a file cannot be opened is the system's own message, and Wine
        # words a FIFO otherwise; the last column, so no width depends on it.
        system = lambda t: re.sub(r"(unreadable): .*", r"\1: (the system's reason)", t)
        want, o = system(want), system(o)
    diff = "".join(difflib.unified_diff(want.splitlines(True), o.splitlines(True),
                                        f"golden/{name}", "output"))
    check(code == status and o == want and e == "", f"{what} (golden/{name})",
          f"status {code}, stderr {e!r}\n{diff}")


def version_text(fixed_paths):
    """What --version prints, in a build for fixed_paths (library, signature
    checker) or, for None, a relocatable one."""
    text = f"kestrom-catalog {VERSION}\n"
    if fixed_paths:
        text += ("Built for fixed paths; when this tool's own path cannot be read, it takes\n"
                 f"  the library {fixed_paths[0]}\n  the signature checker {fixed_paths[1]}\n")
    return text


def q(s):
    if args.wine:
        return '"' + windows_form(s) + '"'
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def windows_form(s):
    """s as the tool shows it between quotes on Windows: backslashes as they
    are, and what acts on a terminal, '<', '>' and '"' as <U+XXXX>."""
    acts = lambda c: (ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or 0x202A <= ord(c) <= 0x202E
                      or 0x2066 <= ord(c) <= 0x2069 or c in '<>"')
    return "".join(f"<U+{ord(c):04X}>" if acts(c) else c for c in s)


quote = lambda s: re.escape(f'kestrom-catalog: "{s}": ')


@area("lookups")
def lookups():
    for what, argv in [("no FILE: the aligned table of all rows", []),
                       ("--library PATH loads that file", ["--library", native(args.library)]),
                       ("--library=PATH", ["--library=" + native(args.library)])]:
        expect_golden(what, call(*argv), 0, "catalogue.txt")
    expect("FILEs: one line each, in the order given",
           call("kxgim.dll", "delkdo.dll", "molveydownloader.exe"), 0,
           "kxgim.dll 1.1.0.17\ndelkdo.dll 1.0.0.4\nmolveydownloader.exe 1.0.0.1\n", "")
    expect("a FILE not listed: a quoted message, the others answered, status 1",
           call("kxgim.dll", "KXGIM.DLL", "delkdo.dll"), 1,
           "kxgim.dll 1.1.0.17\ndelkdo.dll 1.0.0.4\n", quote("KXGIM.DLL") + "not in the catalogue\n")
    expect("-- ends the options", call("--", "--json"), 1, "",
           quote("--json") + "not in the catalogue\n")

    out = expect("--json: every row", call("--json"), 0, err="")
    doc = json.loads(out or "{}")
    check(doc.get("files") == [{"file": n, "version": v} for n, v in ROWS] and doc["pass"] is True,
          "--json: the rows as objects, and a pass", out)
    # The envelope: the form and its version, the tool, and the library
    # that answered with the version its resource or (its links followed)
    # its file name carries.
    lib = doc.get("library") or {}
    from_name = "resource" if args.wine else "filename"
    check({k: doc.get(k) for k in ("format", "version", "tool")} ==
          {"format": "kestrom-catalog", "version": 1,
           "tool": {"name": "kestrom-catalog", "version": VERSION}}
          and (lib.get("version"), lib.get("version_from")) == (VERSION, from_name)
          and re.split(r"[\\/]", lib.get("path", ""))[-1] ==
          ("kestrom.dll" if args.wine else "libkestrom.so.1"),
          "--json: the format, the tool, and the library installed with it by its soname", out)
    out = expect("--json with a miss: status 1", call("--json", "kxgim.dll", "nothere.dll"), 1)
    doc = json.loads(out or "{}")
    check(doc.get("files") == [{"file": "kxgim.dll", "version": "1.1.0.17"},
                               {"file": "nothere.dll", "version": None}] and doc["pass"] is False,
          "--json: null for a name not in the catalogue, and no pass", out)
    libraries = [(native(args.library), VERSION, from_name)]
    if not args.wine:
        # The numbers after the last .so. of the name that links lead to, or
        # none when what follows is not numbers joined by single dots.
        names = os.path.join(scratch, "names")
        os.makedirs(names)
        for name, version in [("libplain.so", None), ("libk.so.7", "7"), ("libk.so.1..2", None),
                              ("libk.so.1.", None), ("libk.so.x1", None), ("libk.so.", None),
                              ("libk.so.1.so.3.0", "3.0"), ("libk.so.65536.0", "65536.0"),
                              ("libk.so.0.9", "0.9"), ("libk.so.1:2", None)]:
            libraries.append((shutil.copy(args.library, os.path.join(names, name)), version,
                              version and "filename"))
        for link, target in [("libk.so", "libk.so.7"), ("libk.so.9", "libk.so"),
                             ("libk.so.8", "libplain.so")]:
            os.symlink(target, os.path.join(names, link))
        libraries += [(os.path.join(names, "libk.so.9"), "7", "filename"),
                      (os.path.join(names, "libk.so.8"), None, None)]
    if args.versioned:
        # Each of the four parts in its place: they all differ.
        libraries.append((native(args.versioned), "4.3.2.1", "resource"))
    for path, version, source in libraries:
        _, out, _ = call("--library", path, "--json", "kxgim.dll")
        check((json.loads(out or "{}").get("library")) ==
              {"path": path, "version": version, "version_from": source},
              f"--library {os.path.basename(path)} --json: the library's version is {version}", out)
    if args.replace_after_load and args.fixtures:
        # A library that an upgrade replaces by a PE image once it is
        # loaded: its version is read from the file then at its path, from
        # the resource, whose four parts all differ, each in its place.
        wide = next(f["version"] for f in json.load(open(os.path.join(args.fixtures, "fixtures.json")))
                    if f["file"] == "other/wide.dll")
        replaced = shutil.copy(args.library, os.path.join(scratch, "libreplaced.so.3"))
        env = dict(os.environ, LD_PRELOAD=args.replace_after_load,
                   KESTROM_REPLACE_WITH=shutil.copy(os.path.join(args.fixtures, "other", "wide.dll"),
                                                    os.path.join(scratch, "wide.dll")),
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        _, out, _ = call("--library", replaced, "--json", "kxgim.dll", env=env)
        check(len(set(wide.split("."))) == 4 and json.loads(out or "{}").get("library") ==
              {"path": replaced, "version": wide, "version_from": "resource"},
              f"a library replaced by a PE image once loaded --json: the version {wide} of its resource", out)
    odd = ['say "hi"\\.dll', "tab\there.dll", "caf\u00e9.dll", "\u76ee\u5f55.dll"]
    out = expect("--json with quotes, backslashes, control bytes and UTF-8", call("--json", *odd), 1)
    try:
        back = [o["file"] for o in json.loads(out)["files"]]
    except ValueError:
        back = None
    check(back == odd, "--json: names come back unchanged", out)
    if not args.wine:
        # Bytes that are not UTF-8 cannot be JSON text: U+FFFD stands in for
        # each, and file_bytes keeps the exact bytes.
        p = subprocess.run([args.tool, "--json", b"\xff\xfe", b"\xc0\xaf"], capture_output=True)
        json_outputs(p.stdout.decode("utf-8", "replace"), "--json, names not UTF-8")
        check(json.loads(p.stdout)["files"] == [
            {"file": "\ufffd\ufffd", "file_bytes": "fffe", "version": None},
            {"file": "\ufffd\ufffd", "file_bytes": "c0af", "version": None}],
            "--json: names that are not UTF-8 stay apart in file_bytes", p.stdout)

    # What comes from outside is quoted and escaped in messages, and is valid
    # JSON however it is made: each UTF-8 rule at its edge, the first byte it
    # refuses beside the last it takes.
    edges = [("", '""'), ("a\x1bb", r'"a\eb"'), ("a\\eb", r'"a\\eb"'),
             ("two\nlines", r'"two\nlines"'), ("tab\t", r'"tab\t"'), ("cr\r", r'"cr\r"'),
             ("us\x1f", r'"us\x1f"'), ("sp ", '"sp "'), ('q"\\', r'"q\"\\"'),
             ("del\x7f", r'"del\x7f"'), ("\u009b31m", r'"\u009b31m"'), ("\u009f", r'"\u009f"'),
             ("\u00a0", '"\u00a0"'), ("\u202a", r'"\u202a"'), ("\u202eevil", r'"\u202eevil"'),
             ("\u202f", '"\u202f"'), ("\u2065", '"\u2065"'), ("\u2066", r'"\u2066"'),
             ("\u2069", r'"\u2069"'), ("\u206a", '"\u206a"'), ("\u0800", '"\u0800"'),
             ("\ud7ff", '"\ud7ff"'), ("\U00010000", '"\U00010000"'), ("\U0010ffff", '"\U0010ffff"')]
    if not args.wine:  # bytes that are not UTF-8 cannot be a Windows argument
        edges += [(b"\xc1\xbf", r'"\xc1\xbf"'), (b"\xc2\x80", r'"\u0080"'),
                  (b"\xe0\x9f\xbf", r'"\xe0\x9f\xbf"'), (b"\xed\xa0\x80", r'"\xed\xa0\x80"'),
                  (b"\xf0\x8f\xbf\xbf", r'"\xf0\x8f\xbf\xbf"'),
                  (b"\xf4\x90\x80\x80", r'"\xf4\x90\x80\x80"'),
                  (b"\xf5\x80\x80\x80", r'"\xf5\x80\x80\x80"'), (b"\xe2\x82", r'"\xe2\x82"'),
                  (b"\xe2\x28\xa1", r'"\xe2(\xa1"'), (b"\x80", r'"\x80"')]
    for name, shown in edges:
        if args.wine:
            shown = '"' + windows_form(name) + '"'
        raw = name if isinstance(name, bytes) else name.encode()
        p = subprocess.run(([args.wine] if args.wine else []) + [args.tool, raw],
                           capture_output=True, timeout=120)
        err = p.stderr.replace(b"\r\n", b"\n").decode("utf-8", "replace")
        check(p.returncode == 1 and err == f"kestrom-catalog: {shown}: not in the catalogue\n",
              f"message names {shown} escaped, on one line", repr(p.stderr))
        # JSON: the text, and its bytes where it is not UTF-8.
        p = subprocess.run(([args.wine] if args.wine else []) + [args.tool, "--json", raw, raw],
                           capture_output=True, timeout=120)
        json_outputs(p.stdout.replace(b"\r\n", b"\n").decode("utf-8", "replace"), f"--json {shown}")
        try:
            doc = json.loads(p.stdout)["files"]
        except ValueError:
            doc = None
        try:
            raw.decode("utf-8")
            want = {"file": raw.decode(), "version": None}
        except UnicodeDecodeError:
            # U+FFFD for each byte that is not part of valid UTF-8.
            want = {"file": raw.decode("utf-8", "bytewise"), "file_bytes": raw.hex(),
                    "version": None}
        check(doc == [want, want], f"--json of {shown}: valid JSON, the exact name", p.stdout)


@area("options")
def options():
    code, o, e = call("--help")
    check(code == 0 and o.startswith("Usage: kestrom-catalog") and e == "", "--help", o + e)
    check(call("-h") == (code, o, e), "-h is --help")
    for opt in ("--library PATH", "--library=PATH", "--check DIR", "--json", "-q", "-h", "--help",
                "--version", "--signer SIGNER"):
        check(opt in o, f"--help names {opt}")
    expect("--version", call("--version"), 0, version_text(args.fixed_paths), "")
    # Either ends the line: options before it that go only with others are
    # not held against it, and a wrong one still is.
    check(call("-q", "--help") == (code, o, e), "-q --help is --help")
    expect("--signatures --version is --version", call("--signatures", "--version"), 0,
           version_text(args.fixed_paths), "")
    expect("--bogus --help: the wrong option, status 2", call("--bogus", "--help"), 2, "",
           re.escape('kestrom-catalog: unknown option: "--bogus"; see kestrom-catalog --help\n'))
    for argv, message in [(["--bogus"], 'unknown option: "--bogus"'),
                          (["-x"], 'unknown option: "-x"'),
                          (["--library"], "option needs an argument: --library"),
                          (["--library="], "--library: the path is empty"),
                          (["--library", ""], "--library: the path is empty"),
                          (["--check", ""], "--check: the path is empty"),
                          (["-q"], "-q goes with --check"),
                          (["--bogus", "--library"], 'unknown option: "--bogus"'),
                          (["--checkX"], 'unknown option: "--checkX"'),
                          (["--library" + "x", "y"], 'unknown option: "--libraryx"'),
                          # --signer: a subject, or sha256: and 64 hex digits.
                          (["--check", ".", "--signatures", "--signer"], "option needs an argument: --signer"),
                          (["--check", ".", "--signatures", "--signer="], "--signer: the subject is empty"),
                          (["--check", ".", "--signatures", "--signer", ""], "--signer: the subject is empty"),
                          *((["--check", ".", "--signatures", "--signer", key],
                            f'--signer: "{key}" is not sha256: and 64 hex digits')
                            for key in ("sha256:", "sha256:" + "a" * 63, "sha256:" + "A" * 65,
                                        "sha256:" + "0" * 63 + "g", "sha256: " + "0" * 64)),
                          (["--check", ".", "--signer", "CN=X"], "--signer goes with --check --signatures")]:
        # One line and a pointer to --help; the usage itself is for --help.
        expect(f"{' '.join(argv) or '(empty)'}: {message!r} and a hint, status 2", call(*argv), 2,
               "", re.escape(f"kestrom-catalog: {message}; see kestrom-catalog --help\n"))
    # With --json anywhere on a wrong line, the error as JSON too, in the form
    # the line asks for.
    for argv, message, form in [
            (["--bogus", "--json"], 'unknown option: "--bogus"', "kestrom-catalog"),
            (["--json", "--library"], "option needs an argument: --library", "kestrom-catalog"),
            (["--check", ".", "--json", "-q"], "--json and -q cannot go together", "kestrom-check"),
            (["--json", "--check=", "--bogus"], "--check: the path is empty", "kestrom-check"),
            # Before any file is read: the library and DIR named are missing.
            (["--library", native("/nonexistent/libkestrom.so.1"), "--check", native("/nonexistent"),
              "--signatures", "--signer", "CN=Kestrom Test Signer", "--signer=sha256:0", "--json"],
             '--signer: "sha256:0" is not sha256: and 64 hex digits', "kestrom-check")]:
        json_error(f"{' '.join(argv)}: {message!r}", call(*argv), form, message, "--help")
    expect("- is a FILE, not an option", call("-"), 1, "",
           re.escape('kestrom-catalog: "-": not in the catalogue\n'))


@area("hostile")
def hostile():
    # Files that are not a loadable library: one line naming the path once,
    # at once, without waiting on a FIFO or a device.
    for what, path, reason in [
            ("a missing file", native("/nonexistent/libkestrom.so.1"), ""),
            ("a FIFO", native(fifo), ""), ("a directory", native(folder), ""),
            ("a device", "NUL" if args.wine else "/dev/null", ""),
            ("an empty file", native(empty), ""), ("a text file", native(text), ""),
            ("a file without the exports", native(args.partial), "missing export getCertFiles")]:
        code, o, e = r = call("--library", path)
        one_line(what, r, q(path), reason)
        shown = windows_form(path) if args.wine else path  # the whole path, which no other text holds
        check(e.count(shown) == 1, f"{what}: the path is said once", e)
    json_error("--json, a FIFO for the library", call("--library", native(fifo), "--json"),
               "kestrom-catalog", q(native(fifo)))

    # Libraries that answer wrongly: one line, status 2, in every mode that
    # asks the wrong answer.
    listing, lookup, checking = [], ["delkdo.dll"], ["--check", native(scratch)]
    faults = {"NULL_VERSION": ("getFileVersion returned NULL", [listing, ["--json"], lookup, checking]),
              "UNTERMINATED_VERSION": ("not terminated within 64 bytes", [listing, lookup, checking]),
              "HUGE_COUNT": ("getCertFileCount returned 1000000", [listing, ["--json"], checking]),
              "SHORT_LISTING": ("getCertFiles returned 0 for 1 file\n", [listing, checking]),
              "TOO_LARGE_COUNT": ("getCertFileCount returned 65537", [listing]),
              "UNTERMINATED_NAME": ("not terminated within 259 bytes", [listing, checking]),
              "BAD_VERSION": ("is not four numbers of at most 65535", [checking]),
              "SUFFIXED_VERSION": ('"1.0.0.4x", is not four numbers', [checking]),
              "THREE_PARTS": ('"1.0.0", is not four numbers', [checking]),
              "TOO_LARGE_PART": ('"1.0.0.65536", is not four numbers', [checking]),
              "EMPTY_PART": ('"1..0.4", is not four numbers', [checking]),
              "NEGATIVE_COUNT": ("getCertFileCount returned -1", [listing, ["--json"], checking])}
    for entry in args.broken:
        fault, path = entry.split("=", 1)
        if fault == "EMPTY_CATALOGUE":
            expect("a library with an empty catalogue: an empty table",
                   call("--library", native(path)), 0, "FILE  VERSION\n", "")
            continue
        if fault == "SHORT_NAME":
            expect("a name shorter than the heading FILE: the heading sets the width",
                   call("--library", native(path)), 0, "FILE  VERSION\na     1.0.0.4\n", "")
            continue
        if fault == "LEADING_ZEROS" and args.fixtures:
            # Only the value counts, as for the catalogue's own rules.
            expect("a version with leading zeros is the number it writes",
                   call("--library", native(path), "--check",
                        native(os.path.join(args.fixtures, "catalogue")), "-q"), 0, "", "")
            continue
        if fault == "NINES" and args.fixtures:
            code, o, e = call("--library", native(path), "--check",
                              native(os.path.join(args.fixtures, "catalogue")), "-q")
            check(code == 1 and o.split() == ["delkdo.dll", "1.0.0.9", "1.0.0.4", "x86", "fail:",
                                              "older"],
                  "a version with a 9 in it is read: the file is older", o + e)
            continue
        if fault in ("LEADING_ZEROS", "NINES"):
            continue
        if fault == "LARGEST_COUNT":
            code, o, e = call("--library", native(path))
            check(code == 0 and o.count("\ndelkdo.dll ") == 65536 and e == "",
                  "a library of 65,536 names, the most there may be: listed", e)
            continue
        if fault == "ODD_NAMES":
            # What a library answers reaches standard output escaped too.
            expect("names and versions a library answers, escaped in the table",
                   call("--library", native(path)), 0,
                   'FILE                VERSION\n"a<U+001B>b.dll"    1.0.0.4\n'
                   '"<U+202E>evil.dll"  "1.0<U+001B>.4"\n"<U+0022>q.dll"     1.0.0.4\n'
                   if args.wine else
                   'FILE              VERSION\n"a\\eb.dll"        1.0.0.4\n'
                   '"\\u202eevil.dll"  "1.0\\e.4"\n"\\"q.dll"         1.0.0.4\n', "")
            code, o, e = call("--library", native(path), "--json")
            check(code == 0 and json.loads(o or "{}").get("files") == [
                {"file": "a\x1bb.dll", "version": "1.0.0.4"},
                {"file": "\u202eevil.dll", "version": "1.0\x1b.4"},
                {"file": '"q.dll', "version": "1.0.0.4"}] and "\x1b" not in o,
                "names and versions a library answers, as JSON", o + e)
            continue
        message, modes = faults[fault]
        for mode in modes:
            what, result = (f"{fault} library, {' '.join(mode[:1]) or 'listing'}",
                            call("--library", native(path), *mode))
            if "--json" in mode:
                json_error(what, result, "kestrom-catalog", message)
            else:
                one_line(what, result, message)

    # The loader's own message names what the file names (here a dependency,
    # derived from a good library by renaming its libc): escaped too.
    needs_libc = [e.split("=", 1)[1] for e in args.broken if e.startswith("BAD_VERSION=")]
    if not args.wine and needs_libc:
        data = open(needs_libc[0], "rb").read()
        check(b"libc.so.6\0" in data, "the library to derive from names libc.so.6")
        evil = os.path.join(scratch, "evil.so")
        open(evil, "wb").write(data.replace(b"libc.so.6\0", b"li\x1b\nc.so.\0"))
        code, o, e = r = call("--library", evil)
        one_line("a loader message with control bytes: escaped", r, r"li\e\nc.so.")
        check("\x1b" not in e, "no raw ESC reaches the terminal", e)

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
                 call(tool=tool, cwd=cwd, env=env), "installed with this tool", "--library PATH")
        if not args.wine:
            os.symlink(args.partial, os.path.join(cwd, "stray.so"))
            one_line("--library NAME without a slash is the file in the current directory",
                     call("--library", "stray.so", cwd=cwd), "missing export")
        interp = run("readelf", "-l", args.tool).stdout if not args.wine else ""
        loader = re.search(r"interpreter: (\S+)\]", interp)
        if loader:
            one_line("run through the dynamic loader by hand: refused, naming --library",
                     call(args.tool, tool=loader.group(1)), "own path", "--library PATH")
        if not args.wine:
            # Run from a descriptor closed on exec, the program that was run
            # has no path left to compare with /proc/self/exe.
            fexecve = ("import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CLOEXEC); "
                       "os.execve(fd, [sys.argv[1]], os.environ)")
            one_line("run from a descriptor closed on exec: refused, naming --library",
                     call("-c", fexecve, args.tool, tool=sys.executable),
                     "not the program that was run", "--library PATH")
        if args.no_self_path:
            env = dict(os.environ, LD_PRELOAD=args.no_self_path,
                       ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
            one_line("no /proc/self/exe: refused, naming --library",
                     call(cwd=cwd, env=env), *(
                         [q(args.fixed_paths[0]), "installed with this tool"] if args.fixed_paths
                         else ["own path"]), "--library PATH")
            expect("no /proc/self/exe: --library still works",
                   call("--library", args.library, "kxgim.dll", cwd=cwd, env=env), 0,
                   "kxgim.dll 1.1.0.17\n")
            if args.fixtures:
                expect("no /proc/self/fd: --check opens each file by its name in DIR",
                       call("--library", args.library, "--check",
                            os.path.join(args.fixtures, "catalogue"), "-q", "delkdo.dll",
                            cwd=cwd, env=env), 0, "", "")
    if args.fixtures and not args.wine:
        # With standard input closed, the first file the tool opens is
        # descriptor 0, and reads as any other.
        code, o, e = call("--check", os.path.join(args.fixtures, "catalogue"), "-q", "delkdo.dll",
                          "tobgim.dll", shell_tail="<&-")
        expect("standard input closed: files opened as descriptor 0 read as others",
               (code, o, e), 0, "", "")

    # A tree relocated under a directory whose name is outside any ANSI code
    # page.
    with tempfile.TemporaryDirectory() as d:
        bin_dir = os.path.join(d, "\u76ee\u5f55", "bin")
        lib_dir = os.path.normpath(os.path.join(bin_dir, lib_from_tool))
        os.makedirs(bin_dir)
        os.makedirs(lib_dir, exist_ok=True)
        tool = shutil.copy(args.tool, bin_dir)
        lib = shutil.copy(args.library, os.path.join(lib_dir, lib_name))
        expect("a tree under a non-ANSI directory finds its library",
               call("kxgim.dll", tool=tool), 0, "kxgim.dll 1.1.0.17\n", "")
        expect("--library under a non-ANSI directory",
               call("--library", native(lib), "kxgim.dll", cwd=d), 0, "kxgim.dll 1.1.0.17\n", "")
        if not args.wine and args.fixtures:
            # The tree holds no signature checker: --signatures says so.
            one_line("--signatures with no signature checker installed",
                     call("--check", os.path.join(args.fixtures, "catalogue"), "--signatures",
                          tool=tool), "the signature checker", "kestrom-signatures.so")

    # A tree installed under a path longer than the first buffer the tool
    # reads its own path into (Wine starts no program from a path longer
    # than MAX_PATH, the first buffer on Windows).
    with tempfile.TemporaryDirectory() as d:
        if args.wine:
            return
        bin_dir = os.path.join(d, *(c * 100 for c in "xyz"), "bin")
        lib_dir = os.path.normpath(os.path.join(bin_dir, lib_from_tool))
        os.makedirs(bin_dir)
        os.makedirs(lib_dir, exist_ok=True)
        tool = shutil.copy(args.tool, bin_dir)
        shutil.copy(args.library, os.path.join(lib_dir, lib_name))
        check(len(native(tool)) > 300, "the tool's path is longer than 300 characters")
        expect("a tree under a long path finds its library", call("kxgim.dll", tool=tool), 0,
               "kxgim.dll 1.1.0.17\n", "")


@area("output")
def output():
    # Every output path reports a failed write with its cause, and exits 2.
    for argv in (["--help"], ["--version"], [], ["--json"], ["kxgim.dll"]):
        for where, cause in [(">/dev/full", "No space left on device"),
                             (">&-", "Bad file descriptor")]:
            code, o, e = call(*argv, shell_tail=where)
            check(code == 2 and e == f"kestrom-catalog: cannot write the output: {cause}\n",
                  f"{' '.join(argv) or 'listing'} {where}: the cause, status 2", e)
    # A pipe that its reader has closed ends the tool as it ends any Unix
    # tool, by SIGPIPE and without a word; Windows has no such signal, and
    # the message names the cause.
    r, w = os.pipe()
    os.close(r)
    with tempfile.TemporaryFile() as e:
        p = subprocess.run(([args.wine] if args.wine else []) + [args.tool], stdout=w, stderr=e,
                           timeout=120)
        os.close(w)
        e.seek(0)
        err = e.read().decode("utf-8", "replace").replace("\r\n", "\n")
    if args.wine:
        check(p.returncode == 2 and err == "kestrom-catalog: cannot write the output: Broken pipe\n",
              "a closed pipe: the cause, status 2", f"status {p.returncode}, stderr {err!r}")
    else:
        check(p.returncode == -signal.SIGPIPE and err == "", "a closed pipe: SIGPIPE, no message",
              f"status {p.returncode}, stderr {err!r}")
    if args.fixtures and not args.wine:
        code, o, e = call("--check", os.path.join(args.fixtures, "catalogue"),
                          shell_tail=">/dev/full")
        check(code == 2 and "cannot write the output" in e, "--check >/dev/full: status 2", e)


def table_rows(name):
    """(file, expected, found, status, machine; None for "-") of each row of a golden
    --check table, each cell read under its heading (whatever other columns
    there are); the status is ok for a row that passes, else the first word
    of its verdict's reason."""
    heading, *lines, _summary = golden(name).splitlines()
    starts = [m.start() for m in re.finditer(r"\S+", heading)]
    columns = dict(zip(heading.split(), zip(starts, starts[1:] + [None])))
    cell = lambda line, column: line[slice(*columns[column])].strip()
    dash = lambda v: None if v == "-" else v
    return [(cell(l, "FILE"), cell(l, "EXPECTED"), dash(cell(l, "FOUND")),
             re.fullmatch(r"pass|fail: (\w+).*", cell(l, "RESULT")).group(1) or "ok",
             dash(cell(l, "MACHINE"))) for l in lines]


@area("check")
def check_dir():
    # --check DIR: each catalogue file found in DIR by name, its version read
    # from its own version resource and compared as four numbers.
    fixtures = json.load(open(os.path.join(args.fixtures, "fixtures.json")))
    good = os.path.join(args.fixtures, "catalogue")

    # A product gone wrong in every other way than the fixture product, which
    # is as its installer left it: every file there, some versions off.
    b = os.path.join(scratch, "product")
    found_as = broken_product(args.fixtures, b)

    for what, d, name, paths in [("an installed product", good, "check_product", {}),
                                 ("a broken product", b, "check_broken", found_as)]:
        expect_golden(f"--check on {what}: the table and summary, status 1",
                      call("--check", native(d)), 1, f"{name}.txt")
        expect_golden(f"--check -q on {what}: the rows that are not ok alone",
                      call("--check", native(d), "-q"), 1, f"{name}_q.txt")
        rows = table_rows(f"{name}.txt")
        code, o, e = call("--check", native(d), "--json")
        try:
            doc = json.loads(o)
        except ValueError:
            doc = {}
        got = [(f["file"], f["expected"], f["found"], f["status"], f["machine"], f["languages"],
                f["path"] and re.split(r"[\\/]", f["path"])[-1]) for f in doc.get("files", [])]
        # One language in each fixture that has a version.
        want = [(*r[:4], r[4], 1 if r[2] else None, paths.get(r[0], r[0])) for r in rows]
        summary = doc.get("summary", {})
        counts = collections.Counter(r[3] for r in rows)
        check(code == 1 and doc.get("directory") == native(d) and got == want and
              {s: n for s, n in summary.items() if n and isinstance(n, int)} ==
              {**counts, "files": len(rows), "pass": counts["ok"], "fail": len(rows) - counts["ok"]}
              and {s: n for s, n in summary.get("versions", {}).items() if n} == counts,
              f"--check --json on {what}: the rows and counts of its table", o + e)
        files = doc.get("files", [])
        check(doc.get("format") == "kestrom-check" and doc.get("version") == 1
              and doc.get("pass") is False and doc.get("signatures") is False
              and [f["pass"] for f in files] == [f["status"] == "ok" for f in files],
              f"--check --json on {what}: the format, and a verdict per row and for all", o)
    clash = [(f["reason"], f["path"]) for f in files if f["status"] == "ambiguous"]
    check(clash == [('several files match ignoring case: "DELKUPSRV.EXE", "Delkupsrv.exe"', None)],
          "--check --json: an ambiguous row names the files that clash, and no one path", o)

    if not args.wine:
        # With --signatures, a signature for each file whose bytes are a PE
        # image, however broken, and none where there are no such bytes.
        code, o, e = call("--check", b, "--signatures", "--json")
        rows = [(f["status"], f["signature"] is not None) for f in json.loads(o or "{}").get("files", [])]
        check(code == 1 and len({s for s, _ in rows}) == 8 and all(
            signed == (s not in ("notpe", "unreadable", "missing", "ambiguous")) for s, signed in rows),
            "--check --signatures on a broken product: a signature for PE images alone", o + e)

    code, o, e = call("--check", native(good), "--json", "kxgim.dll", "delkdo.dll", "delkcsp.dll")
    got = [(f["file"], f["status"]) for f in json.loads(o or "{}").get("files", [])]
    check(code == 1 and got == [("kxgim.dll", "older"), ("delkdo.dll", "ok"),
                                ("delkcsp.dll", "newer")],
          "--check with FILEs: those rows, in the order given", o + e)
    code, o, e = call("--check", native(good), "--json", "delkdo.dll", "nothere.dll")
    doc = json.loads(o or "{}")
    check(code == 1 and [f["file"] for f in doc.get("files", [])] == ["delkdo.dll"]
          and doc.get("not_in_catalogue") == ["nothere.dll"]
          and e == 'kestrom-catalog: "nothere.dll": not in the catalogue\n',
          "--check: a FILE not in the catalogue is reported, listed and makes status 1", o + e)
    code, o, e = call("--check", native(good), "nothere.dll")
    check(code == 1 and o.endswith("\n0 files: 0 pass, 0 fail; 1 not in the catalogue\n"),
          "--check: the summary counts a FILE not in the catalogue", o)
    code, o, e = call("--check", native(good), "delkdo.dll")
    check(code == 0 and o.endswith("\n1 file: 1 pass, 0 fail; versions: 1 ok\n"),
          "--check: one file is \"1 file\"", o)
    code, o, e = call("--check", native(good), "--json", "delkdo.dll")
    check(code == 0 and json.loads(o or "{}").get("pass") is True, "--check --json: a pass", o + e)
    # A resource in two languages says so in FOUND, and in JSON.
    d = os.path.join(scratch, "languages")
    os.makedirs(d)
    shutil.copy(os.path.join(args.fixtures, "other", "several.dll"), os.path.join(d, "delkdo.dll"))
    code, o, e = call("--check", native(d), "delkdo.dll")
    _, ljson, _ = call("--check", native(d), "--json", "delkdo.dll")
    check(code == 0 and o.splitlines()[1].split()[:5] == ["delkdo.dll", "1.0.0.4", "1.0.0.4",
                                                          "(2", "languages)"]
          and [f["languages"] for f in json.loads(ljson or "{}").get("files", [])] == [2],
          "--check: a version in two languages is \"(2 languages)\"", o + ljson)
    if args.wine:
        # "Z:" alone is the current directory of drive Z, not its root.
        expect("--check Z: is the current directory", call("--check", "Z:", "-q", cwd=good), 1,
               golden("check_product_q.txt"))
    expect("--check: all ok gives status 0 and -q prints nothing",
           call("--check", native(good), "-q", "delkdo.dll", "tobgim.dll"), 0, "", "")
    # The look-up by name: an exact name wins over its case variants,
    # whichever the directory lists first; a lone variant is taken, with
    # letters from both ends of the alphabet; the first character counts
    # like the others.  And a version equal to the catalogue's in its
    # multi-digit part is ok.
    for i, names in enumerate([["kxgim.dll", "KXGIM.DLL", "Kxgim.dll", "kxGIM.dll"],
                               ["KXGIM.DLL", "Kxgim.dll", "kxGIM.dll", "kxgim.dll"]]):
        d = os.path.join(scratch, f"cases{i}")
        os.makedirs(d)
        for n in names:
            shutil.copy(os.path.join(args.fixtures, "other", "kxgim-17.dll" if n == "kxgim.dll"
                                     else "wide.dll"), os.path.join(d, n))
        expect(f"the exact name beside three variants, listed {i + 1}: ok",
               call("--check", native(d), "-q", "kxgim.dll"), 0, "", "")
    d = os.path.join(scratch, "upper")
    os.makedirs(d)
    shutil.copy(os.path.join(good, "delkbiz.dll"), os.path.join(d, "DELKBIZ.DLL"))
    shutil.copy(os.path.join(good, "molveydownloader.exe"), os.path.join(d, "MOLVEYDOWNLOADER.EXE"))
    shutil.copy(os.path.join(args.fixtures, "other", "kxgim-17.dll"), os.path.join(d, "Xxgim.dll"))
    code, o, e = call("--check", native(d), "--json", "delkbiz.dll", "molveydownloader.exe",
                      "kxgim.dll")
    got = [(f["status"], f["path"] and re.split(r"[\\/]", f["path"])[-1])
           for f in json.loads(o or "{}").get("files", [])]
    check(got == [("newer", "DELKBIZ.DLL"), ("noversion", "MOLVEYDOWNLOADER.EXE"), ("missing", None)],
          "DELKBIZ.DLL and MOLVEYDOWNLOADER.EXE found in upper case; Xxgim.dll not taken for "
          "kxgim.dll", o + e)
    if not args.wine:
        # Names the catalogue does not list, apart in JSON even when they
        # differ only in bytes that are not UTF-8.
        p = subprocess.run([args.tool, "--check", good, "--json", b"bad\xff", b"bad\xfe"],
                           capture_output=True)
        doc = json.loads(p.stdout or "{}")
        check(p.returncode == 1 and doc.get("not_in_catalogue") == ["bad\ufffd", "bad\ufffd"] and
              doc.get("not_in_catalogue_bytes") == ["626164ff", "626164fe"],
              "--check --json: names not in the catalogue keep their bytes", p.stdout)
        json_outputs(p.stdout.decode("utf-8", "replace"), "--json, names not in the catalogue not UTF-8")
        # So do the --signer values, as given.
        p = subprocess.run([args.tool, "--check", good, "--signatures", "--signer", "CN=A",
                            "--signer", b"CN=\xff\x1b", "--json"], capture_output=True)
        doc = json.loads(p.stdout or "{}")
        check(p.returncode == 1 and doc.get("signers") == ["CN=A", "CN=\ufffd\x1b"] and
              doc.get("signers_bytes") == ["434e3d41", "434e3dff1b"],
              "--check --json: --signer values not UTF-8 keep their bytes", p.stdout[:600])
        json_outputs(p.stdout.decode("utf-8", "replace"), "--json, a --signer not UTF-8")
        # A DIR whose path leaves no room for its files' names: each file is
        # opened through the directory, never by its whole path.
        fd = os.open(scratch, os.O_RDONLY)
        try:
            names = []
            while len(os.path.join(scratch, *names)) < 4088:
                names.append("d" * min(255, 4088 - len(os.path.join(scratch, *names)) - 1))
                os.mkdir(names[-1], dir_fd=fd)
                fd, old_fd = os.open(names[-1], os.O_RDONLY, dir_fd=fd), fd
                os.close(old_fd)
            with open(os.path.join(good, "delkdo.dll"), "rb") as src:
                data = src.read()
            out = os.open("delkdo.dll", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(out, data)
            os.close(out)
        finally:
            os.close(fd)
        deep = os.path.join(scratch, *names)
        check(len(deep) + len("/delkdo.dll") > 4096, "the DIR leaves no room in PATH_MAX")
        code, o, e = call("--check", deep, "--json", "delkdo.dll")
        rows = json.loads(o or "{}").get("files") or [{}]
        check(code == 0 and rows[0].get("status") == "ok",
              "--check on a DIR near PATH_MAX reads its files", o + e)
    empty_catalogue = [b.split("=", 1)[1] for b in args.broken if b.startswith("EMPTY_CATALOGUE=")]
    for lib in empty_catalogue:
        expect("--check with nothing to check is no pass: one line, status 1",
               call("--library", native(lib), "--check", native(good)), 1, "",
               re.escape("kestrom-catalog: nothing to check: the catalogue lists no file\n"))
        code, o, e = call("--library", native(lib), "--check", native(good), "--json")
        doc = json.loads(o or "{}")
        check(code == 1 and (doc.get("pass"), doc.get("files"), doc.get("summary", {}).get("files"))
              == (False, [], 0), "--check --json with nothing to check: a report of no file, no pass",
              o + e)
    for what, d in [("a missing DIR", native(os.path.join(scratch, "nothere"))),
                    ("a DIR that is a file", native(os.path.join(good, "delkdo.dll"))),
                    ("a DIR that is a FIFO", native(fifo))]:
        one_line(f"--check on {what}", call("--check", d), q(d))
        json_error(f"--check --json on {what}", call("--check", d, "--json"), "kestrom-check", q(d))


@area("windows")
def windows():
    """What only Windows does to a path: redirection for a 32-bit tool,
    ".dll" added to a name, MAX_PATH."""
    # A 32-bit tool on 64-bit Windows sees SysWOW64 where System32 is named;
    # both tools must read the file named.  The prefix is this test's own.
    system = os.path.join(os.environ.get("WINEPREFIX", ""), "drive_c", "windows")
    if os.path.isdir(os.path.join(system, "syswow64")):
        shutil.copy(os.path.join(args.fixtures, "catalogue", "delkbiz.dll"),  # x64, 1.0.1.0
                    os.path.join(system, "system32", "delkbiz.dll"))
        shutil.copy(os.path.join(args.fixtures, "catalogue", "kxgim.dll"),  # x86, 1.1.0.9
                    os.path.join(system, "syswow64", "delkbiz.dll"))
        for d, found, machine in [("C:\\windows\\system32", "1.0.1.0", "x64"),
                                  ("C:\\windows\\syswow64", "1.1.0.9", "x86")]:
            code, o, e = call("--check", d, "--json", "delkbiz.dll")
            row = (json.loads(o or "{}").get("files") or [{}])[0]
            check((row.get("found"), row.get("machine"), row.get("path")) ==
                  (found, machine, d + "\\delkbiz.dll"),
                  f"{d}: the file there, not its redirection", o + e)
    else:
        check.skip("System32 and SysWOW64 read as themselves", "a 32-bit prefix has no WOW64")

    # The loader adds ".dll" to a name without an extension: the text file
    # named must be the file loaded, not the library beside it.
    shutil.copy(args.library, text + ".dll")
    one_line("--library a text file beside a library of its name with .dll: the text file",
             call("--library", native(text)), q(native(text)))

    # A DIR longer than MAX_PATH reads as any other.
    deep = os.path.join(scratch, *(c * 100 for c in "abc"), "product")
    shutil.copytree(os.path.join(args.fixtures, "catalogue"), deep)
    check(len(native(deep)) > 300, "the DIR is longer than 300 characters")
    expect("--check on a DIR longer than MAX_PATH", call("--check", native(deep), "-q"), 1,
           golden("check_product_q.txt"))


@area("hardening")
def hardening():
    # Built hardened: the tool reads what it is given from outside.
    if args.readelf:
        dyn = run(args.readelf, "-W", "-d", "-l", "--dyn-syms", args.tool).stdout
        check(re.search(r"\(FLAGS_1\).*\bNOW\b.*\bPIE\b", dyn) is not None, "PIE with BIND_NOW", dyn)
        check("GNU_RELRO" in dyn, "full RELRO")
        check("RUNPATH" not in dyn and "RPATH" not in dyn, "no RUNPATH or RPATH")
        check("libcrypto" not in dyn, "no libcrypto: only --signatures loads it, in its module")
        check("__stack_chk_fail" in dyn, "stack protector")
        check(re.search(r"__\w+_chk\b", dyn.replace("__stack_chk_fail", "")) is not None,
              "fortified calls")
    if args.objdump:
        hdr = run(args.objdump, "-p", args.tool).stdout
        m = re.search(r"^DllCharacteristics\s+([0-9a-f]+)", hdr, re.M)
        flags = int(m.group(1), 16) if m else 0
        wide = re.search(r"^Magic\s+020b", hdr, re.M) is not None
        check(flags & 0x40 and flags & 0x100 and (not wide or flags & 0x20),
              "ASLR and DEP (high-entropy VA on 64-bit)", hex(flags))


@area("fixed")
def fixed_paths():
    """Without /proc/self (no_self_path.c preloaded), a build for fixed paths
    takes the library and the signature checker at the paths it was built
    with, here this build tree's, and says so in --version."""
    fixed = args.fixed_tool
    lib_dir = os.path.dirname(args.library)
    module = os.path.join(lib_dir, "kestrom", "kestrom-signatures.so")
    expect("--version of a build for fixed paths names both paths", call("--version", tool=fixed),
           0, version_text([os.path.realpath(args.library), module]), "")
    env = dict(os.environ, LD_PRELOAD=args.no_self_path,
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    with tempfile.TemporaryDirectory() as d:
        expect("no /proc/self/exe, fixed paths: the library at its fixed path",
               call("kxgim.dll", tool=fixed, cwd=d, env=env), 0, "kxgim.dll 1.1.0.17\n", "")
        # A path that is there but wrong is no reason to guess.
        fexecve = ("import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CLOEXEC); "
                   "os.execve(fd, [sys.argv[1]], os.environ)")
        one_line("fixed paths, run from a descriptor closed on exec: refused as before",
                 call("-c", fexecve, fixed, tool=sys.executable), "not the program that was run")
        if not args.fixtures:
            return
        # --library does not give a relocatable build its signature checker
        # (the tool's own build is one unless it is built for fixed paths).
        product = os.path.join(args.fixtures, "catalogue")
        if not args.fixed_paths:
            one_line("no /proc/self/exe, relocatable: --signatures refused though --library is "
                     "named, naming --signature-module",
                     call("--library", args.library, "--check", product, "--signatures", cwd=d,
                          env=env), "own path", "signature checker", "--signature-module PATH")
        # The checker named: that file, which must be an absolute path and a
        # regular file, and never looked for.
        shutil.copy(module, os.path.join(d, "kestrom-signatures.so"))
        for what, named, parts in [
                ("a relative path, though the file is there", "kestrom-signatures.so",
                 ['"kestrom-signatures.so"', "the path is not absolute"]),
                ("a directory", d, ["not a regular file"]),
                ("a file that is not there", os.path.join(d, "nothere.so"), ["nothere.so"])]:
            one_line(f"--signature-module, {what}: refused",
                     call("--library", args.library, "--check", product, "--signatures",
                          "--signature-module", named, cwd=d, env=env), *parts)
        one_line("--signature-module without --signatures: a usage error",
                 call("--check", product, "--signature-module", module, cwd=d),
                 "--signature-module goes with --check --signatures")
        p = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__))), "signatures", "make_signed.py"), d,
            os.path.join(args.fixtures, "catalogue"), "--product"], capture_output=True, text=True)
        if not check(p.returncode == 0, "a signed product made", p.stdout + p.stderr):
            return
        signed_check = ["--check", os.path.join(d, "product"), "--signatures", "--trust",
                        os.path.join(d, "trust.pem"), "--json", "delkdo.dll"]
        for what, result in [
                ("fixed paths: the signature checker loaded from its fixed path",
                 call(*signed_check, tool=fixed, cwd=d, env=env)),
                ("the signature checker named with --signature-module checks",
                 call("--library", args.library, "--signature-module", module, *signed_check,
                      cwd=d, env=env))]:
            code, o, e = result
            try:
                row = json.loads(o)["files"][0]
            except (ValueError, KeyError, IndexError):
                row = {}
            check(code == 0 and (row.get("signature") or {}).get("status") == "signed" and e == "",
                  f"no /proc/self/exe, {what}", f"status {code}, stdout {o!r}, stderr {e!r}")

def on_console(command):
    """What cmd /c command shows in a console on a terminal, Wine's console
    as a Unix terminal shows it: its cursor sequences and "\\r" left out."""
    import pty
    import select
    master, slave = pty.openpty()
    p = subprocess.Popen([args.wine, "cmd", "/c", command], stdin=slave, stdout=slave,
                         stderr=slave, cwd=scratch)
    os.close(slave)
    shown = b""
    while select.select([master], [], [], 120)[0]:
        try:
            data = os.read(master, 65536)
        except OSError:  # the terminal is gone with the last program on it
            break
        if not data:
            break
        shown += data
    os.close(master)
    p.wait(timeout=120)
    shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown).replace(b"\r", b"")
    return shown.decode("utf-8", "replace")


@area("prompt")
def prompt():
    # A console in code page 437, where the bytes of UTF-8 show as other
    # characters: what goes to the console shows as it is, on standard
    # output and error alike; what goes to a file stays UTF-8.
    names = ["D\u00e9lk.dll", "\u76ee\u5f55.dll"]
    out = os.path.join(scratch, "out.json")
    shown = on_console(f"chcp 437 >nul & {native(args.tool)} --json {' '.join(names)} kxgim.dll"
                       f" >{native(out)} & {native(args.tool)} kxgim.dll {' '.join(names)}"
                       f" & type {native(out)}")
    lines = shown.splitlines()
    misses = [f'kestrom-catalog: "{n}": not in the catalogue' for n in names]
    check(lines[:4] == misses * 2 and lines[4] == "kxgim.dll 1.1.0.17",
          "to a console in code page 437: both streams as characters", shown)
    with open(out, "rb") as f:
        data = f.read()
    check([o["file"] for o in json.loads(data)["files"]] == names + ["kxgim.dll"],
          "redirected to a file: UTF-8 bytes", data)
    # The control: the file's UTF-8 typed to that console is not the text.
    check("D\u251c\u2310lk.dll" in shown and names[0] not in shown.split("[", 1)[-1],
          "the same text as bytes shows otherwise in that console (the control)", shown)

    code, o, e = call("/?")
    check(code == 0 and o == call("--help")[1] and e == "", "/? is --help", o + e)
    expect("-- /? is a FILE", call("--", "/?"), 1, "", quote("/?") + "not in the catalogue\n")
    # Any other "/" option is one the tool does not have, as "-x" would be.
    for arg in ["/x", "/json"]:
        one_line(f"{arg} is an unknown option", call(arg, "kxgim.dll"),
                 f'unknown option: "{arg}"')
    expect("-- /x is a FILE", call("--", "/x"), 1, "", quote("/x") + "not in the catalogue\n")

    # A path as it was typed, backslashes and all, so that it can be pasted
    # back; what would act on a terminal, and '<', '>' and '"', which no
    # path holds, in angle brackets.
    for path, shown in [(native(os.path.join(args.fixtures, "catalogue", "delkdo.dll")), None),
                        ("C:\\no such\\dir\\", None),
                        ("Z:\\tmp\\a\x1bb\u202e", "Z:\\tmp\\a<U+001B>b<U+202E>"),
                        ('Z:\\say "<hi>"', "Z:\\say <U+0022><U+003C>hi<U+003E><U+0022>")]:
        code, o, e = call("--check", path)
        m = re.match(r'kestrom-catalog: "(.*)": ', e)
        check(code == 2 and m and m.group(1) == (shown or path),
              f"--check {path!r}: the path shown as typed", e)


for name in [args.area] if args.area else areas:
    if name == "fixed" and not (args.fixed_tool and args.no_self_path):
        continue
    if name == "prompt" and not (args.wine and args.fixtures):
        continue
    if (name not in ("check", "windows") or args.fixtures) and (name != "windows" or args.wine):
        areas[name]()
json_outputs.finish(check)
check.finish()
