#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the built DLL from outside, as objdump reads its headers: a PE32
for i386 or a PE32+ for x86-64, exactly three exports under fixed ordinals,
no imports at all (an optimised build), ASLR (high-entropy on x86-64) and
DEP, and DllMain itself as the entry point.
Usage: check_pe.py OBJDUMP DLL CONFIG ARCH (ARCH: i386 or x86-64)"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import Checks, run

objdump, dll, config, arch = sys.argv[1:5]
# Per architecture: objdump's name for the format, the optional header's
# magic, and the entry point's symbol (stdcall-decorated on i386).
fmt, magic, kind, entry_symbol = {
    "i386": ("pei-i386", "010b", "PE32", "_DllMain@12"),
    "x86-64": ("pei-x86-64", "020b", "PE32+", "DllMain"),
}[arch]
check = Checks("check_pe")
out = run(objdump, "-p", dll).stdout

check(f"file format {fmt}\n" in out and re.search(rf"^Magic\s+{magic}\s", out, re.M),
      f"{kind} for {arch}")
chars = re.search(r"^DllCharacteristics\s+([0-9a-f]+)", out, re.M)
flags = int(chars.group(1), 16) if chars else 0
check(flags & 0x40, "DYNAMIC_BASE (ASLR)")
check(flags & 0x100, "NX_COMPAT (DEP)")
if arch == "x86-64":
    check(flags & 0x20, "HIGH_ENTROPY_VA (64-bit ASLR)")

m = re.search(r"^Name\s+\S+\s+(\S+)", out[out.find("The Export Tables"):], re.M)
check(m is not None and m.group(1) == "kestrom.dll", f"module name kestrom.dll: {m and m.group(1)}")
base = re.search(r"Ordinal Base\s+(\d+)", out)
names = re.findall(r"^\s*\[\s*(\d+)\]\s+(\S+)\s*$",
                   out[out.find("[Ordinal/Name Pointer] Table"):], re.M)
exports = {int(i) + int(base.group(1)): n for i, n in names} if base else {}
check(exports == {1: "getCertFileCount", 2: "getCertFiles", 3: "getFileVersion"},
      f"exports and ordinals: {exports}")

# An optimised build writes every copy inline; an unoptimised one calls the
# C runtime's memset and memcpy.
imports = sorted(set(re.findall(r"DLL Name:\s+(\S+)", out)), key=str.lower)
if config == "Debug":
    check([i.lower() for i in imports] == ["msvcrt.dll"], f"Debug build: msvcrt.dll alone: {imports}")
else:
    check(imports == [], f"optimised build: imports nothing at all: {imports}")

# The entry point is DllMain itself: no C runtime start-up code runs.  nm
# gives the symbol's address in the image as loaded at its preferred base.
nm = os.path.join(os.path.dirname(objdump), os.path.basename(objdump).replace("objdump", "nm"))
symbols = run(nm, dll).stdout
main = re.search(rf"^([0-9a-f]+) T {re.escape(entry_symbol)}$", symbols, re.M)
image = re.search(r"^ImageBase\s+([0-9a-f]+)", out, re.M)
entry = re.search(r"^AddressOfEntryPoint\s+([0-9a-f]+)", out, re.M)
check(main and image and entry and
      int(main.group(1), 16) == int(image.group(1), 16) + int(entry.group(1), 16),
      f"entry point is DllMain: {entry and entry.group(1)}, DllMain at {main and main.group(1)}")

check.finish()
