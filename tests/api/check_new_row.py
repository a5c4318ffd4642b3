#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Keeps the list of "Changing the catalogue" in docs/maintaining.md true,
in two parts.

First it finds for itself, in every text file of the tree, each place
outside the two tables that states the catalogue: a file that names every
row, one that names a row with its version on one line, and one that states
the count of rows, in figures or in words.  The list must name each such
file (or a folder that holds it), and nothing that states none of it: a
place the list forgets, or one it names that no longer holds the
catalogue, fails here.  What only looks like the catalogue is set apart in
NOT_THE_CATALOGUE, each with why.

Then, in a copy of the tree, it adds a row (one past the catalogue's) to
the library's table alone and builds the library's host tests there: they
must fail their checks, not overrun their buffers; then it makes the edits
of the list that the library and its tests build from (the tests' copy,
the documented count, the fuzzer's dictionary) and runs them, which must
pass.  The fixture product and the tool's tests are not rebuilt: they are
the tool's, and cost a build of the tool.
Usage: check_new_row.py SOURCE WORK [CMAKE_ARG...]"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import ROWS, Checks, run

source, work, *cmake_args = sys.argv[1:]
check = Checks("new_row")
NAME, VERSION = "scratchrow.dll", "1.2.3.4"
COUNT = len(ROWS) + 1
last_name, last_version = ROWS[-1]

tree = os.path.join(work, "tree")
shutil.rmtree(work, ignore_errors=True)


def not_sources(d, names):
    """What the copy leaves out: Git's store, the presets' build/, and every
    build tree, this test's own among them (a Debian build, for one, builds
    inside the sources)."""
    top = os.path.samefile(d, source)
    return [n for n in names if n == ".git" or (top and n == "build")
            or os.path.exists(os.path.join(d, n, "CMakeCache.txt"))]


def edit(path, old, new):
    """Replaces each occurrence of old, of which there must be one at least,
    in the copy's file path."""
    p = os.path.join(tree, path)
    text = open(p).read()
    if check(old in text, f"{path}: the place of the edit is there", f"not found: {old!r}"):
        open(p, "w").write(text.replace(old, new))
    return path


# What the search below finds and is not the catalogue: a path with the text
# of the line that holds it, or None for the whole file.
NOT_THE_CATALOGUE = [
    ("NEWS", None, "what each release changed, as it was then"),
    ("tests/api/check_new_row.py", None, "this test"),
    ("tests/api/table_rules_test.cpp", None,
     "rows made up to try the table's rules, whatever the catalogue holds"),
    ("platform/kestrom-catalog.manifest", "Windows 10 and 11", "a Windows release"),
    ("man/kestrom.3", "C++11", "a C++ standard"),
    ("tests/signatures/pe_signature_test.cpp", "e[11]", "a byte of a DER header"),
    ("tests/windows/check_pe.py", "<11I", "the words of a version resource's fixed part"),
    ("tests/tool/broken_library.c", "ODD_NAMES 11", "the number of a fault"),
    ("tests/tool/partial_library.c", "return 11;", "a library that cannot list, any count"),
    ("tools/base/sha256.cpp", "rotr(e, 11)", "a rotation of SHA-256"),
]
WORDS = ("zero one two three four five six seven eight nine ten eleven twelve thirteen "
         "fourteen fifteen sixteen seventeen eighteen nineteen twenty").split()


def text_files(top):
    """Each text file of the sources by its path from the top: those Git
    tracks, or where the top is no Git checkout's (a copy of the tree inside
    another's build/, a source package) those the copy takes (not_sources)."""
    git = shutil.which("git")
    p = git and run(git, "-C", top, "rev-parse", "--show-toplevel", quiet=True)
    own = p and p.returncode == 0 and os.path.samefile(p.stdout.strip(), top)
    p = own and run(git, "-C", top, "ls-files", "-z", quiet=True)
    if p and p.returncode == 0:
        paths = [f for f in p.stdout.split("\0") if f]
    else:
        paths = []
        for d, dirs, files in os.walk(top):
            dirs[:] = sorted(set(dirs) - set(not_sources(d, dirs)))
            paths += [os.path.relpath(os.path.join(d, f), top) for f in sorted(files)]
    for path in paths:
        try:
            with open(os.path.join(top, path), encoding="utf-8") as fh:
                yield path, fh.read()
        except (UnicodeDecodeError, OSError):
            pass


def states_catalogue(path, text, rows):
    """Why text, the file at path, states the catalogue, or None."""
    skip = [line for p, line, _ in NOT_THE_CATALOGUE if p == path]
    if None in skip:
        return None
    if all(name in text for name, _ in rows):
        return "names every row"
    count = str(len(rows))
    word = WORDS[len(rows)] if len(rows) < len(WORDS) else None
    for line in text.splitlines():
        if any(s in line for s in skip):
            continue
        for name, version in rows:
            if name in line and re.search(rf"(?<![\w.]){re.escape(version)}(?![\w]|\.\d)", line):
                return f"states the row {name} {version}: {line.strip()}"
        if re.search(rf"(?<![\w.]){count}(?![\w]|\.\d)", line) or (
                word and re.search(rf"\b{word}\b", line, re.I)):
            return f"states the count: {line.strip()}"
    return None


# The list's items, and the files and folders that they name.
readme = open(os.path.join(source, "docs", "maintaining.md")).read()
section = readme.split("\n## Changing the catalogue\n", 1)[1].split("\n## ", 1)[0]
items = re.findall(r"^\d+\. (.*?)(?=^\d+\. |\n\n)", section + "\n\n", re.M | re.S)
named = {p for item in items for p in re.findall(r"`([\w/-]+(?:\.[\w.]+|/))`", item)}
found = {path: why for path, text in text_files(source)
         for why in [states_catalogue(path, text, ROWS)] if why}
found.pop("src/cert_file_table.hpp", None) or check(False, "the library's table states the catalogue")
covered = lambda path: any(path == n or (n.endswith("/") and path.startswith(n)) for n in named)
for path, why in sorted(found.items()):
    check(covered(path), f"the list names {path}, which {why}")
for n in sorted(named - {"src/cert_file_table.hpp"}):
    check(any(p == n or (n.endswith("/") and p.startswith(n)) for p in found),
          f"{n}, named in the list, states the catalogue")
for p, line, _ in NOT_THE_CATALOGUE:
    text = open(os.path.join(source, p), encoding="utf-8").read() if os.path.isfile(
        os.path.join(source, p)) else None
    check(text is not None and (line is None or line in text),
          f"{p}: set apart as not the catalogue, and still there" + (f" ({line})" if line else ""))
if check.failed:
    check.finish()

shutil.copytree(source, tree, symlinks=True, ignore=not_sources)
row = f'\t{{"{last_name}", "{last_version}"}},\n'
added = row + f'\t{{"{NAME}", "{VERSION}"}},\n'
edit("src/cert_file_table.hpp", row, added)

# The CMake of the running build, and its CTest beside it.
cmake = os.environ.get("CMAKE", "cmake")
ctest = os.path.join(os.path.dirname(cmake), "ctest") if os.path.isabs(cmake) else "ctest"
build = os.path.join(work, "build")
hosts = ["catalogue", "host_c"]


def build_and_test(targets, tests):
    """The copy's targets built, and its CTest run over tests: the process,
    or None when the build failed."""
    p = run(cmake, "--build", build, "-j2", "--target", *targets)
    if not check(p.returncode == 0, f"the copy with {COUNT} rows builds: {', '.join(targets)}"):
        return None
    return run(ctest, "--test-dir", build, "--output-on-failure", "-R", f"^({'|'.join(tests)})$",
               quiet=True)


p = run(cmake, "-S", tree, "-B", build, "-DKESTROM_BUILD_TOOLS=OFF",
        "-DKESTROM_BUILD_EXAMPLES=OFF", *cmake_args)
if not check(p.returncode == 0, "the copy configures"):
    check.finish()

# The table grown, the tests' copy not yet: each host fails its checks, and
# none runs past its buffers (a sanitizer's report, a signal).
p = build_and_test(["kestrom", "catalogue_test", "host_c"], hosts)
if p:
    crashed = re.findall(r".*(?:AddressSanitizer|runtime error|Exception|aborted|SEGV).*", p.stdout)
    failed = re.findall(r"\d+ - (\w+) \(Failed\)", p.stdout)
    check(sorted(failed) == sorted(hosts) and not crashed,
          "a row in the table and not in the tests' copy fails each host's checks, in bounds",
          "\n".join(crashed) or p.stdout[-2000:])

edit("tests/expected_catalogue.h", row, added)
p = build_and_test(["kestrom", "catalogue_test", "host_c", "header_c89", "table_rules"],
                   hosts + ["check_elf"])
if p:
    ran = re.search(r"tests passed, (\d+) tests failed out of (\d+)", p.stdout)
    check(p.returncode == 0 and ran is not None and int(ran.group(2)) >= 2,
          f"the library's tests pass on the copy: {COUNT} rows counted, listed and looked up",
          (ran and ran.group(0)) or p.stdout[-2000:])
check.finish()
