#!/usr/bin/env python3
"""Checks the built DLL from outside, as objdump reads its headers: a PE32
for i386, exactly three exports under fixed ordinals, imports from system
DLLs alone, ASLR and DEP, and DllMain itself as the entry point.  Usage: check_pe.py OBJDUMP DLL"""
import re
import subprocess
import sys

objdump, dll = sys.argv[1], sys.argv[2]
out = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                     text=True).stdout
failures = []


def check(ok, what):
    print(("ok      " if ok else "FAILED  ") + what)
    if not ok:
        failures.append(what)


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

imports = sorted(set(re.findall(r"DLL Name:\s+(\S+)", out)), key=str.lower)
system = {"kernel32.dll", "msvcrt.dll"}
check(all(i.lower() in system for i in imports), f"imports system DLLs alone: {imports}")

# The entry point is DllMain itself: no C runtime start-up code runs.
symtab = subprocess.run([objdump, "-t", "-h", dll], check=True, capture_output=True,
                        text=True).stdout
sym = re.search(r"\(sec\s+(\d+)\).*\s0x([0-9a-f]+)\s+_DllMain@12$", symtab, re.M)
vmas = re.findall(r"^\s+\d+\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+)\s", symtab, re.M)
image = re.search(r"^ImageBase\s+([0-9a-f]+)", out, re.M)
entry = re.search(r"^AddressOfEntryPoint\s+([0-9a-f]+)", out, re.M)
main = (int(vmas[int(sym.group(1)) - 1], 16) + int(sym.group(2), 16) - int(image.group(1), 16)
        if sym and image else None)
check(entry is not None and main == int(entry.group(1), 16),
      f"entry point is DllMain: {entry and entry.group(1)} vs {main and hex(main)}")

print(f"check_pe: {'all' if not failures else 'not all'} checks passed")
sys.exit(1 if failures else 0)
