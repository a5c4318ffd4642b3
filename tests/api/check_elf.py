#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the built shared object for the surface a host loads: the exports,
the dependencies, the hardening, and no code or data that runs or moves at
load time.  The sizes it expects are those the public header and the row
type state, as CXX (the build's compiler) reads them.
Usage: check_elf.py READELF CXX LIBRARY CONFIG"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import ROWS, SOURCE, VERSION_BUFFER_SIZE, Checks, run

readelf_path, cxx, lib, config = sys.argv[1:5]
check = Checks("check_elf")


def readelf(*args):
    return run(readelf_path, "-W", *args, lib).stdout


def holds(condition):
    """Whether the compiler, given the row type's header (which includes the
    public one), finds the constant expression true."""
    return run(cxx, "-std=c++20", "-fsyntax-only", f"-I{SOURCE}/include", f"-I{SOURCE}/src",
               "-x", "c++", "-", input=f'#include "cert_file_entry.hpp"\n'
               f"static_assert({condition});\n").returncode == 0


def symbols(table):
    """(name, type, bind, section, size) of each symbol of a table."""
    rows = []
    for line in readelf(table).splitlines():
        f = line.split()
        if len(f) >= 8 and f[0].endswith(":") and f[0][:-1].isdigit():
            rows.append((f[7], f[3], f[4], f[6], int(f[2], 0)))
    return rows


# Older linkers add an absolute symbol named after each version node.
exports = sorted(n for n, t, b, sec, _ in symbols("--dyn-syms")
                 if sec not in ("UND", "ABS") and t not in ("NOTYPE", "SECTION"))
check(exports == ["getCertFileCount@@KESTROM_1", "getCertFiles@@KESTROM_1",
                  "getFileVersion@@KESTROM_1"],
      f"exactly the three functions are exported, in KESTROM_1: {exports}")

dynamic = readelf("-d")
needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
# An optimised build writes every copy inline; an unoptimised one calls the
# C library's memset and memcpy.
if config == "Debug":
    check(needed == ["libc.so.6"], f"Debug build: needs libc.so.6 alone: {needed}")
else:
    check(needed == [], f"optimised build: needs no library at all, not even libc: {needed}")
soname = re.findall(r"\(SONAME\)\s+Library soname: \[(.*)\]", dynamic)
check(soname == ["libkestrom.so.1"], f"SONAME is libkestrom.so.1: {soname}")
check(re.search(r"\(FLAGS\).*BIND_NOW", dynamic) is not None
      and re.search(r"\(FLAGS_1\).*NOW", dynamic) is not None, "BIND_NOW")
check("TEXTREL" not in dynamic, "no text relocations")
for tag in ("INIT", "FINI", "INIT_ARRAY", "FINI_ARRAY", "PREINIT_ARRAY"):
    check(f"({tag})" not in dynamic, f"no {tag}: nothing runs at load or unload")

segments = readelf("-l")
check("GNU_RELRO" in segments, "RELRO segment")
stack = re.search(r"GNU_STACK(?:\s+\S+){5}\s+(\S+)", segments)
check(stack is not None and "E" not in stack.group(1), "stack is not executable")

relocs = readelf("-r")
check(not re.search(r"R_(X86_64|386|AARCH64)_RELATIVE", relocs),
      "no relative relocations: no pointer in the data")

own = symbols("-s")
table = [s for s in own if s[0] == "certFileTable"]
check(len(table) == 1 and table[0][1] == "OBJECT"
      and holds(f"sizeof(CertFileEntry) * {len(ROWS)} == {table[0][4]}"),
      f"certFileTable is one object of {len(ROWS)} rows of CertFileEntry: {table}")
sections = {}
for line in readelf("-S").splitlines():
    m = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+(\S*)", line)
    if m:
        sections[m.group(1)] = (m.group(2), m.group(3))
if table:
    name, flags = sections.get(table[0][3], ("?", "?"))
    check("W" not in flags, f"certFileTable is read-only (in {name})")
linker_made = {"_DYNAMIC", "_GLOBAL_OFFSET_TABLE_"}
writable = sorted(s[0] for s in own if s[1] == "OBJECT" and s[0] not in linker_made
                  and "W" in sections.get(s[3], ("", ""))[1])
check(writable == ["fileVersionBuffer"],
      f"fileVersionBuffer is the one writable object: {writable}")
buffer = [s for s in own if s[0] == "fileVersionBuffer"]
check(len(buffer) == 1 and buffer[0][4] == VERSION_BUFFER_SIZE,
      f"fileVersionBuffer is KESTROM_VERSION_BUFFER_SIZE ({VERSION_BUFFER_SIZE}) bytes")

check.finish()
