#!/usr/bin/env python3
"""Checks the built DLL from outside, as objdump reads its headers: a PE32
for i386, exactly three exports under fixed ordinals, no imports at all
(an optimised build), ASLR and DEP, and DllMain itself as the entry point.
Usage: check_pe.py OBJDUMP DLL CONFIG"""
import os
import re
import subprocess
import sys

from expected import Checks

objdump, dll, config = sys.argv[1:4]
check = Checks("check_pe")
out = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                     text=True).stdout

check("file format pei-i386" in out and re.search(r"^Magic\s+010b", out, re.M),
      "PE32 for i386")
chars = re.search(r"^DllCharacteristics\s+([0-9a-f]+)", out, re.M)
flags = int(chars.group(1), 16) if chars else 0
check(flags & 0x40, "DYNAMIC_BASE (ASLR)")
check(flags & 0x100, "NX_COMPAT (DEP)")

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
symbols = subprocess.run([nm, dll], check=True, capture_output=True, text=True).stdout
main = re.search(r"^([0-9a-f]+) T _?DllMain(@12)?$", symbols, re.M)
image = re.search(r"^ImageBase\s+([0-9a-f]+)", out, re.M)
entry = re.search(r"^AddressOfEntryPoint\s+([0-9a-f]+)", out, re.M)
check(main and image and entry and
      int(main.group(1), 16) == int(image.group(1), 16) + int(entry.group(1), 16),
      f"entry point is DllMain: {entry and entry.group(1)}, DllMain at {main and main.group(1)}")

check.finish()
