"""What the test scripts expect, each fact read from the one place it is kept:
the catalogue from the tests' own copy, the buffer size from the public
header, and the version and layout from the build (its environment)."""
import os
import pathlib
import re

_here = pathlib.Path(__file__).parent
_header = (_here / "expected_catalogue.h").read_text()
ROWS = re.findall(r'\{"([^"]+)", "([^"]+)"\}', _header)
assert len(ROWS) == 11, ROWS

VERSION_BUFFER_SIZE = int(re.search(r"#define KESTROM_VERSION_BUFFER_SIZE (\d+)",
                                    (_here.parent / "include" / "kestrom.h").read_text()).group(1))

# Set by CTest from the build's project() version and install directories.
VERSION = os.environ.get("KESTROM_VERSION", "")
BINDIR = os.environ.get("KESTROM_BINDIR", "bin")
LIBDIR = os.environ.get("KESTROM_LIBDIR", "lib")


class Checks:
    """Prints one line a check and remembers the failures."""

    def __init__(self, name):
        self.name, self.failed, self.passed = name, [], 0

    def __call__(self, ok, what, detail=""):
        print(("ok      " if ok else "FAILED  ") + what + ("" if ok else f"\n        {detail}"))
        if ok:
            self.passed += 1
        else:
            self.failed.append(what)
        return ok

    def finish(self):
        print(f"{self.name}: {self.passed} passed, {len(self.failed)} failed")
        raise SystemExit(1 if self.failed else 0)
