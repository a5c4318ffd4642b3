"""The expected catalogue, read from the one place the tests keep it."""
import pathlib
import re

_header = pathlib.Path(__file__).with_name("expected_catalogue.h").read_text()
ROWS = re.findall(r'\{"([^"]+)", "([^"]+)"\}', _header)
assert len(ROWS) == 11, ROWS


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
