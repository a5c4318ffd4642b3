#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The library's ABI against the baseline kept in abi/: its sources built
with debug information into a scratch libkestrom.so.1, read with abidw and
compared with abidiff, which must find no change.  Scratch copies with a
changed signature, a new export and a moved version node show that each is
reported.  --update writes the baseline from the sources as they are.
Usage: check_abi.py CXX SOURCE_DIR WORK_DIR [--update]"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import Checks, run

cxx, source, work = sys.argv[1:4]
update = sys.argv[4:5] == ["--update"]
baseline = os.path.join(source, "abi", "libkestrom.so.1.abi")
check = Checks("check_abi")


def build(name, edits=()):
    """The library built from a copy of its sources with each (file,
    pattern, replacement) edit made wherever the pattern matches; the path of
    its ABI as abidw writes it, or None."""
    tree = os.path.join(work, name)
    shutil.rmtree(tree, ignore_errors=True)
    for d in ("include", "src", "platform"):
        shutil.copytree(os.path.join(source, d), os.path.join(tree, d))
    for path, pattern, replacement in edits:
        path = os.path.join(tree, path)
        text, n = re.subn(pattern, replacement, open(path).read(), flags=re.M)
        assert n, (path, pattern)
        open(path, "w").write(text)
    # Relative paths, and the tree mapped to ".": the same debug information
    # wherever the copy is.
    p = run(cxx, "-std=c++20", "-g", "-O2", "-fPIC", "-shared", "-fvisibility=hidden",
            "-fno-exceptions", "-fno-rtti", "-DKESTROM_BUILD", "-Iinclude",
            f"-fdebug-prefix-map={tree}=.", "-nostartfiles",
            "-Wl,--version-script=platform/kestrom.map", "-Wl,-soname,libkestrom.so.1",
            "-o", "libkestrom.so.1", "src/kestrom.cpp", cwd=tree)
    abi = os.path.join(tree, "libkestrom.so.1.abi")
    if p.returncode == 0:
        # --drop-undefined-syms: not the C library's functions that the
        # sources declare.
        p = run("abidw", "--no-corpus-path", "--no-comp-dir-path", "--no-show-locs",
                "--drop-undefined-syms", "--out-file", abi, "libkestrom.so.1", cwd=tree)
    return None if p.returncode else abi


def abidiff(abi):
    return run("abidiff", "--no-show-locs", baseline, abi, quiet=True)


current = build("current")
if update:
    if current:
        shutil.copyfile(current, baseline)
        print(f"wrote {baseline}")
    raise SystemExit(0 if current else 1)

# Without the types abidiff would compare the symbols alone.
text = open(baseline).read()
decls = re.findall(r"<function-decl name='(\w+)'.*?</function-decl>", text, re.S)
check(sorted(decls) == ["getCertFileCount", "getCertFiles", "getFileVersion"]
      and "<type-decl name='int'" in text and "KESTROM_1" in text,
      "the baseline holds the three functions, their types and version node", decls)

p = abidiff(current) if current else None
check(p is not None and p.returncode == 0,
      "the library's ABI is the baseline's (see README: accepting an ABI change)",
      p.stdout + p.stderr if p else "the library did not build")

header, impl, script = "include/kestrom.h", "src/kestrom.cpp", "platform/kestrom.map"
# Declarations and definitions found by the name, whatever else the line holds.
changes = [
    ("a changed return type", "getCertFileCount", [
        (f, r"\bint(?=[\s\w]*\bgetCertFileCount\(void\))", "long") for f in (header, impl)]),
    ("a new parameter", "getFileVersion", [
        (f, r"(?<=\bgetFileVersion\(const char \*fileName)\)", ", int n)") for f in (header, impl)]),
    ("a new export in a new version node", "getCertFileFlags", [
        (header, r"^(.*\bgetCertFileCount\(void\).*;)$",
         r"\1\nKESTROM_API int getCertFileFlags(void) KESTROM_NOEXCEPT;"),
        (impl, r"^(int getCertFileCount\(void\) noexcept)$",
         r"int getCertFileFlags(void) noexcept\n{\n\treturn 0;\n}\n\n\1"),
        (script, r"\Z", "\nKESTROM_2 {\n\tglobal:\n\t\tgetCertFileFlags;\n} KESTROM_1;\n")]),
    ("the functions in another version node", "3 Removed functions", [
        (script, r"^KESTROM_1 \{", "KESTROM_2 {")]),
]
for i, (what, shown, edits) in enumerate(changes):
    abi = build(f"change-{i}", edits)
    p = abidiff(abi) if abi else None
    check(p is not None and p.returncode != 0 and shown in p.stdout,
          f"abidiff reports {what}", p.stdout + p.stderr if p else "the copy did not build")

check.finish()
