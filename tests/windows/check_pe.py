#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the built DLL from outside, reading its headers and tables from the
file: a PE32 for i386 or a PE32+ for x86-64 or ARM64 of its machine, exactly
three exports under fixed ordinals, no imports at all (an optimised build),
ASLR (high-entropy on 64 bits) and DEP, the version resource of the project's
version and the manifest of platform/, and DllMain itself as the entry point.
Usage: check_pe.py OBJDUMP DLL CONFIG ARCH MANIFEST
(ARCH: i386, x86-64 or arm64; OBJDUMP's nm names the entry point's symbol;
an ARM64 image, linked by lld-link, has no symbol table: its entry point
must be DllMain's two instructions)"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import VERSION, Checks, run

objdump, dll, config, arch, manifest = sys.argv[1:6]
# Per architecture: the COFF header's Machine, the optional header's Magic,
# and the entry point's symbol (stdcall-decorated on i386).
machine, magic, kind, entry_symbol = {
    "i386": (0x14C, 0x10B, "PE32", "_DllMain@12"),
    "x86-64": (0x8664, 0x20B, "PE32+", "DllMain"),
    "arm64": (0xAA64, 0x20B, "PE32+", None),
}[arch]
check = Checks("check_pe")
data = open(dll, "rb").read()


class Bad(Exception):
    pass


def at(fmt, offset):
    """The values of struct format fmt (little-endian) at file offset."""
    size = struct.calcsize("<" + fmt)
    if offset < 0 or offset + size > len(data):
        raise Bad(f"{size} bytes at offset {offset:#x} are past the file's end ({len(data):#x})")
    return struct.unpack_from("<" + fmt, data, offset)


# The DOS header's e_lfanew (0x3c), the COFF header after "PE\0\0", the
# optional header after it, then the section table.
E_LFANEW, COFF_MACHINE, COFF_SECTIONS, COFF_OPTIONAL_SIZE, COFF_SIZE = 0x3C, 0, 2, 16, 20
OPT_MAGIC, OPT_ENTRY, OPT_DLL_CHARACTERISTICS = 0, 16, 70
# ImageBase, NumberOfRvaAndSizes and the data directories, by Magic.
OPT_LAYOUT = {0x10B: ("I", 28, 92, 96), 0x20B: ("Q", 24, 108, 112)}
DIR_EXPORT, DIR_IMPORT, DIR_RESOURCE = 0, 1, 2
SECTION_SIZE, SEC_VSIZE, SEC_RVA, SEC_RAW_SIZE, SEC_RAW = 40, 8, 12, 16, 20


def headers():
    if data[:2] != b"MZ":
        raise Bad(f"DOS header: {data[:2]!r}, not MZ")
    pe = at("I", E_LFANEW)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise Bad(f"no PE signature at e_lfanew {pe:#x}")
    coff = pe + 4
    h = {"machine": at("H", coff + COFF_MACHINE)[0]}
    sections, optional_size = at("H", coff + COFF_SECTIONS)[0], at("H", coff + COFF_OPTIONAL_SIZE)[0]
    opt = coff + COFF_SIZE
    h["magic"], h["entry"] = at("H", opt + OPT_MAGIC)[0], at("I", opt + OPT_ENTRY)[0]
    h["flags"] = at("H", opt + OPT_DLL_CHARACTERISTICS)[0]
    if h["magic"] not in OPT_LAYOUT:
        raise Bad(f"optional header Magic {h['magic']:#x}")
    base_fmt, base_at, count_at, dirs_at = OPT_LAYOUT[h["magic"]]
    h["base"] = at(base_fmt, opt + base_at)[0]
    count = at("I", opt + count_at)[0]
    h["dirs"] = [at("II", opt + dirs_at + 8 * i) for i in range(min(count, 16))]
    table = opt + optional_size
    h["sections"] = [at("IIII", table + SECTION_SIZE * i + SEC_VSIZE)
                     for i in range(sections)]
    return h


def offset_of(h, rva, size=1):
    """The file offset of size bytes at rva, all within one section's data."""
    for vsize, va, raw_size, raw in h["sections"]:
        if va <= rva and rva + size <= va + min(vsize, raw_size):
            return raw + rva - va
    raise Bad(f"{size} bytes at RVA {rva:#x} are in no section's data")


def cstring(h, rva):
    start = offset_of(h, rva)
    end = data.find(b"\0", start)
    return data[start:end if end >= 0 else len(data)].decode("latin-1")


# The export directory: Name (12), Base (16), NumberOfFunctions (20),
# NumberOfNames (24), AddressOfFunctions (28), AddressOfNames (32),
# AddressOfNameOrdinals (36).
def exports(h):
    rva, size = h["dirs"][DIR_EXPORT]
    if not size:
        return None, {}, []
    d = offset_of(h, rva, 40)
    name, base, functions, names, funcs_at, names_at, ords_at = at("7I", d + 12)
    addresses = [at("I", offset_of(h, funcs_at + 4 * i, 4))[0] for i in range(functions)]
    named = {}
    for i in range(names):
        index = at("H", offset_of(h, ords_at + 2 * i, 2))[0]
        named[base + index] = cstring(h, at("I", offset_of(h, names_at + 4 * i, 4))[0])
    # Ordinals that have an address but no name.
    unnamed = [base + i for i, a in enumerate(addresses) if a and base + i not in named]
    return cstring(h, name), named, unnamed


# Each import descriptor is 20 bytes, Name at 12; an all-zero one ends them.
def imports(h):
    rva, size = h["dirs"][DIR_IMPORT]
    found = []
    while size:
        d = offset_of(h, rva + 20 * len(found), 20)
        if data[d:d + 20] == bytes(20):
            break
        found.append(cstring(h, at("I", d + 12)[0]))
    return found


# The resource tree: directories of 16 bytes, the counts of named and of ID
# entries at 12 and 14, then entries of 8 bytes (the name or ID, then the
# offset of a subdirectory, high bit set, or of a data entry), all offsets
# from the tree's start; a data entry holds the data's RVA and size.
def resource(h, type_id, name_id):
    """The data of resource type_id/name_id (its only language), and its
    language."""
    root_rva, size = h["dirs"][DIR_RESOURCE]
    if not size:
        raise Bad("no resource directory")
    root = offset_of(h, root_rva, size)

    def entries(offset):
        named, ids = at("HH", root + offset + 12)
        return [at("II", root + offset + 16 + 8 * i) for i in range(named + ids)]

    def find(offset, wanted):
        for ident, target in entries(offset):
            if ident == wanted:
                return target
        raise Bad(f"no resource entry {wanted}")

    names = find(0, type_id)
    languages = find(names & 0x7FFFFFFF, name_id)
    found = entries(languages & 0x7FFFFFFF)
    if len(found) != 1 or found[0][1] & 0x80000000:
        raise Bad(f"resource {type_id}/{name_id}: {len(found)} languages, not one")
    language, entry = found[0]
    data_rva, data_size = at("II", root + entry)
    start = offset_of(h, data_rva, data_size)
    return data[start:start + data_size], language


def version_node(block, offset=0):
    """A node of a version resource: wLength, wValueLength, wType, a UTF-16
    key, then (each aligned to 4 bytes) the value and the children.  Returns
    key, value (text for wType 1, else bytes) and children."""
    length, value_length, text = struct.unpack_from("<HHH", block, offset)
    end = offset + length
    if length < 6 or end > len(block):
        raise Bad(f"version node at {offset:#x}: wLength {length}")
    key_end = offset + 6
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= end:
            raise Bad(f"version node at {offset:#x}: key without terminator")
    key = block[offset + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if text else value_length
    value = block[value_at:value_at + value_size]
    if text:
        value = value.decode("utf-16-le").rstrip("\0")
    children, child = [], (value_at + value_size + 3) & ~3
    while child < end:
        node = version_node(block, child)
        children.append(node[:3])
        child = (child + node[3] + 3) & ~3
    return key, value, children, length


try:
    h = headers()
except Bad as e:
    check(False, f"{kind} for {arch}", str(e))
    check.finish()

check(h["machine"] == machine and h["magic"] == magic,
      f"{kind} for {arch}: Machine {machine:#x}, Magic {magic:#x}",
      f"Machine {h['machine']:#x}, Magic {h['magic']:#x}")
flags = h["flags"]
check(flags & 0x40, "DYNAMIC_BASE (ASLR)")
check(flags & 0x100, "NX_COMPAT (DEP)")
if magic == 0x20B:
    check(flags & 0x20, "HIGH_ENTROPY_VA (64-bit ASLR)")

try:
    module, named, unnamed = exports(h)
    check(module == "kestrom.dll", f"module name kestrom.dll: {module}")
    # lld-link leaves ordinal 0 an empty slot (no address) below ordinal 1.
    check(named == {1: "getCertFileCount", 2: "getCertFiles", 3: "getFileVersion"} and not unnamed,
          "exports and ordinals", f"{named}, and without a name: {unnamed}")
except Bad as e:
    check(False, "export directory", str(e))

# An optimised build writes every copy inline; an unoptimised one calls the
# C runtime's memset and memcpy.
try:
    found = sorted(imports(h), key=str.lower)
    if config == "Debug":
        check([i.lower() for i in found] == ["msvcrt.dll"], f"Debug build: msvcrt.dll alone: {found}")
    else:
        check(found == [], f"optimised build: imports nothing at all: {found}")
except Bad as e:
    check(False, "import directory", str(e))

# RT_VERSION (16) ID 1 in language 0x0804; VS_FIXEDFILEINFO holds
# dwSignature, dwStrucVersion, the file and product versions (MS, LS),
# dwFileFlagsMask, dwFileFlags, dwFileOS, dwFileType and dwFileSubtype.
parts = [int(p) for p in VERSION.split(".")]
ms, ls = parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]
text = ", ".join(map(str, parts))
try:
    block, language = resource(h, 16, 1)
    key, fixed, children, _ = version_node(block)
    values = struct.unpack_from("<11I", fixed) if len(fixed) >= 44 else ()
    check(key == "VS_VERSION_INFO" and language == 0x0804 and
          values[:1] == (0xFEEF04BD,) and values[2:6] == (ms, ls, ms, ls) and
          values[7:10] == (0, 4, 2),
          f"version resource: {VERSION} of a Win32 DLL in language 0x0804",
          f"{key}, language {language:#x}, {[hex(v) for v in values]}")
    kids = {k: (v, c) for k, v, c in children}
    tables = {k: {n: v for n, v, _ in c} for k, _, c in kids.get("StringFileInfo", ("", []))[1]}
    strings = tables.get("080404b0", {})
    check(strings.get("FileVersion") == text and strings.get("ProductVersion") == text and
          strings.get("OriginalFilename") == "kestrom.dll" and
          all("kestrom" in strings.get(n, "") for n in
              ("CompanyName", "FileDescription", "ProductName", "InternalName")),
          "version strings in block 080404b0", f"{tables}")
    translation = {k: v for k, v, _ in kids.get("VarFileInfo", ("", []))[1]}.get("Translation")
    check(translation == struct.pack("<HH", 0x0804, 1200), "one translation: 0x0804, 1200",
          f"{translation!r}")
except (Bad, struct.error) as e:
    check(False, "version resource", str(e))

# RT_MANIFEST (24) ID 2, the DLL's own, in the neutral language.
try:
    xml, language = resource(h, 24, 2)
    check(xml == open(manifest, "rb").read() and language == 0,
          "manifest ID 2: platform's kestrom.manifest, neutral language",
          f"language {language:#x}: {xml[:200]!r}")
except Bad as e:
    check(False, "manifest ID 2", str(e))

# The entry point is DllMain itself: no C runtime start-up code runs.  nm
# gives the symbol's address in the image as loaded at its preferred base.
if entry_symbol:
    nm = os.path.join(os.path.dirname(objdump), os.path.basename(objdump).replace("objdump", "nm"))
    symbols = run(nm, dll).stdout
    main = re.search(rf"^([0-9a-f]+) T {re.escape(entry_symbol)}$", symbols, re.M)
    check(main and int(main.group(1), 16) == h["base"] + h["entry"],
          f"entry point is DllMain: {h['entry']:#x}, DllMain at {main and main.group(1)}")
elif config != "Debug":
    # "mov w0, #1; ret": DllMain returning TRUE, optimised.
    try:
        code = at("II", offset_of(h, h["entry"], 8))
        check(code == (0x52800020, 0xD65F03C0), "entry point is DllMain: mov w0, #1; ret",
              f"{code[0]:#010x} {code[1]:#010x} at {h['entry']:#x}")
    except Bad as e:
        check(False, "entry point is DllMain", str(e))

check.finish()
