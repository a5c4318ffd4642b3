#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Keeps the README's "Changing the catalogue" list true: in a copy of the
tree, adds a row (a twelfth, with eleven in the catalogue) with exactly the edits that the list names for the
library and its tests, then builds the library and its host tests there and
runs them.  A file that a new row must touch and that the list leaves out
shows as a build error or a failed test; an edit whose place in its file has
gone, or a listed file that this script no longer edits, fails here.

The fixture product and the tool's tests (the list's last item) are not
rebuilt: they are the tool's, and cost a build of the tool.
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


shutil.copytree(source, tree, symlinks=True, ignore=not_sources)


def edit(path, old, new):
    """Replaces each occurrence of old, of which there must be one at least,
    in the copy's file path."""
    p = os.path.join(tree, path)
    text = open(p).read()
    if check(old in text, f"{path}: the place of the edit is there", f"not found: {old!r}"):
        open(p, "w").write(text.replace(old, new))
    return path


# The list's items, from the copy's README, and the files that they name.
readme = open(os.path.join(tree, "README.md")).read()
section = readme.split("\n## Changing the catalogue\n", 1)[1].split("\n## ", 1)[0]
items = re.findall(r"^\d+\. (.*?)(?=^\d+\. |\n\n)", section + "\n\n", re.M | re.S)
named = {p for item in items for p in re.findall(r"`([\w/-]+\.[\w.]+)`", item)}
# The last item is the tool's: its fixture product and its tests.
tool_side = set(re.findall(r"`([\w/-]+\.[\w.]+)`", items[-1])) - {"README.md"} if items else set()

row = f'\t{{"{last_name}", "{last_version}"}},\n'
edited = {
    edit("src/cert_file_table.hpp", row, row + f'\t{{"{NAME}", "{VERSION}"}},\n'),
    edit("tests/expected_catalogue.h", row, row + f'\t{{"{NAME}", "{VERSION}"}},\n'),
    edit("README.md", f"| {last_name} | {last_version} |\n",
         f"| {last_name} | {last_version} |\n| {NAME} | {VERSION} |\n"),
    edit("include/kestrom.h", f"in the catalogue, {len(ROWS)}.", f"in the catalogue, {COUNT}."),
    edit("man/kestrom.3", f"in the catalogue, {len(ROWS)}.", f"in the catalogue, {COUNT}."),
    edit("man/kestrom.3", f"holds {len(ROWS)} files.", f"holds {COUNT} files."),
    edit("tests/fuzz/fuzz_names.dict", f'"{last_name}"\n', f'"{last_name}"\n"{NAME}"\n'),
}
check(named - tool_side == edited, "the README's list names exactly the files edited here",
      f"named, not edited: {sorted(named - tool_side - edited)}; "
      f"edited, not named: {sorted(edited - named)}")
if check.failed:
    check.finish()

# The CMake of the running build, and its CTest beside it.
cmake = os.environ.get("CMAKE", "cmake")
ctest = os.path.join(os.path.dirname(cmake), "ctest") if os.path.isabs(cmake) else "ctest"
build = os.path.join(work, "build")
p = run(cmake, "-S", tree, "-B", build, "-DKESTROM_BUILD_TOOLS=OFF",
        "-DKESTROM_BUILD_EXAMPLES=OFF", *cmake_args)
check(p.returncode == 0, "the copy configures")
p = p.returncode == 0 and run(cmake, "--build", build, "-j2", "--target", "kestrom", "catalogue_test",
                              "host_c", "header_c89", "table_rules")
check(p and p.returncode == 0, f"the copy with {COUNT} rows builds: the library, its rules and its hosts")
if p and p.returncode == 0:
    p = run(ctest, "--test-dir", build, "--output-on-failure", "-R", "^(catalogue|host_c|check_elf)$")
    ran = re.search(r"tests passed, (\d+) tests failed out of (\d+)", p.stdout)
    check(p.returncode == 0 and ran is not None and int(ran.group(2)) >= 2,
          f"the library's tests pass on the copy: {COUNT} rows counted, listed and looked up",
          (ran and ran.group(0)) or "")
check.finish()
