# SPDX-License-Identifier: MIT
"""What the test scripts share: running a command, printing and counting the
checks, and the facts they expect, each read from the one place it is kept:
the catalogue from the tests' own copy, the buffer size from the public
header, and the version and layout from the build (its environment).

A script in a folder under tests/ imports it after
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
so that it runs the same from CTest and by hand."""
import json
import os
import pathlib
import re
import shutil
import subprocess

TESTS = pathlib.Path(__file__).resolve().parent
SOURCE = TESTS.parent

_header = (TESTS / "expected_catalogue.h").read_text()
ROWS = re.findall(r'\{"([^"]+)", "([^"]+)"\}', _header)
assert ROWS and len(ROWS) == _header.count('{"'), f"a row of expected_catalogue.h not read: {ROWS}"

VERSION_BUFFER_SIZE = int(re.search(r"#define KESTROM_VERSION_BUFFER_SIZE (\d+)",
                                    (SOURCE / "include" / "kestrom.h").read_text()).group(1))

# Set by CTest from the build's project() version and install directories;
# a script run by hand reads the version where the build does.
VERSION = os.environ.get("KESTROM_VERSION") or re.search(
    r"project\(kestrom\s+VERSION\s+(\S+)", (SOURCE / "CMakeLists.txt").read_text()).group(1)
BINDIR = os.environ.get("KESTROM_BINDIR", "bin")
LIBDIR = os.environ.get("KESTROM_LIBDIR", "lib")


def run(*cmd, quiet=False, timeout=600, **kw):
    """The finished process, its output as text.  Unless quiet, a failure
    prints the command and what it said."""
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if p.returncode and not quiet:
        print(f"        $ {' '.join(map(str, cmd))}\n{p.stdout}{p.stderr}")
    return p


def broken_product(fixtures, b):
    """Makes b a product gone wrong in every way the fixture product (the
    PE fixtures' catalogue/, as its installer left it) has not: a file of
    every status.  The file each row names, where it is not the entry's own
    name: None where no one file is found."""
    os.makedirs(b)
    broken = next(f["file"] for f in json.load(open(os.path.join(fixtures, "fixtures.json")))
                  if f["status"] == "malformed")
    put = lambda src, name: shutil.copy(os.path.join(fixtures, src), os.path.join(b, name))
    open(os.path.join(b, "npdelkdo.dll"), "w").write("not a PE image\n")  # notpe
    put(broken, "delksrv.exe")  # malformed
    os.mkfifo(os.path.join(b, "delkbiz.dll"))  # unreadable
    os.mkdir(os.path.join(b, "delkcsp.dll"))  # unreadable
    put("catalogue/delkupsrv.exe", "DELKUPSRV.EXE")  # ambiguous: two names differ in case
    put("catalogue/delkupsrv.exe", "Delkupsrv.exe")
    put("catalogue/delkcom.exe", "DELKCOM.EXE")  # ok: one name, another case
    os.symlink(os.path.join(fixtures, "catalogue", "delkdo.dll"),
               os.path.join(b, "delknotify.exe"))  # ok
    open(os.path.join(b, "tobgim.dll"), "w").close()  # notpe: empty
    put("catalogue/kxgim.dll", "kxgim.dll")  # older
    put("catalogue/delkdo.dll", "KXGIM.DLL")  # a second kxgim.dll, ignored
    put("other/no-resource.dll", "molveydownloader.exe")  # noversion
    # delkdo.dll: missing.
    return {"delkcom.exe": "DELKCOM.EXE", "delkdo.dll": None, "delkupsrv.exe": None}


class Checks:
    """Prints one line a check and remembers the failures."""

    def __init__(self, name):
        self.name, self.failed, self.passed, self.skipped = name, [], 0, 0

    def __call__(self, ok, what, detail=""):
        print(("ok      " if ok else "FAILED  ") + what + ("" if ok else f"\n        {detail}"))
        if ok:
            self.passed += 1
        else:
            self.failed.append(what)
        return ok

    def skip(self, what, why):
        """A check that cannot run here: said, and counted as neither passed
        nor failed."""
        print(f"skipped {what}: {why}")
        self.skipped += 1

    def finish(self):
        """Exits: 1 when a check failed, or when none ran (a script whose
        inputs were all left out proves nothing)."""
        print(f"{self.name}: {self.passed} passed, {len(self.failed)} failed"
              + (f", {self.skipped} skipped" if self.skipped else ""))
        raise SystemExit(1 if self.failed or not self.passed else 0)
