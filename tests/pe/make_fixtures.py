#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the PE version reader's fixtures with the MinGW-w64 compilers and
resource compilers, and derives broken and crafted files from the good ones.

  catalogue/   one image under each catalogue name, equal to, older or newer
               than its row (kxgim.dll 1.1.0.9: older, though newer as text),
               and one without a version resource
  other/       further valid images, broken ones, not-PE files
  fixtures.json  [{"file", "status", "version" (null unless ok), "about"}]
  fixtures.txt   the same, one "file status version" line each ("-": none)

Usage: make_fixtures.py OUTDIR [--corpus DIR] [--i686-gcc ...] ..."""
import argparse
import json
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile

here = pathlib.Path(__file__).resolve().parent
ap = argparse.ArgumentParser()
ap.add_argument("outdir", type=pathlib.Path)
ap.add_argument("--corpus", type=pathlib.Path,
                help="also copy every fixture of at most 64 KiB here, as fuzzing seeds")
for arch in ("i686", "x86_64"):
    for tool in ("gcc", "windres"):
        ap.add_argument(f"--{arch}-{tool}", default=f"{arch}-w64-mingw32-{tool}")
args = ap.parse_args()

# name, arch, DLL or EXE, with the C runtime, FILEVERSION (None: no resource)
CATALOGUE = [
    ("delkdo.dll", "i686", "dll", False, "1.0.0.4"),
    ("npdelkdo.dll", "x86_64", "dll", False, "1.0.0.4"),
    ("delksrv.exe", "i686", "exe", False, "1.0.0.2"),
    ("delkbiz.dll", "x86_64", "dll", False, "1.0.1.0"),
    ("delkcsp.dll", "i686", "dll", False, "1.0.300.4"),
    ("delkupsrv.exe", "i686", "exe", True, "1.0.0.3"),
    ("delkcom.exe", "x86_64", "exe", False, "1.0.0.1"),
    ("delknotify.exe", "x86_64", "exe", True, "0.9.0.4"),
    ("tobgim.dll", "x86_64", "dll", True, "2.5.6.0"),
    ("kxgim.dll", "i686", "dll", False, "1.1.0.9"),
    ("molveydownloader.exe", "x86_64", "exe", False, None),
]
OTHER = [
    ("wide.dll", "x86_64", "dll", False, "65535.1.65534.2"),
    ("no-resource.dll", "i686", "dll", False, None),
    ("several.dll", "x86_64", "dll", False, "1.0.0.4"),  # EXTRA_RESOURCES
    ("kxgim-17.dll", "i686", "dll", False, "1.1.0.17"),  # kxgim.dll at the catalogue's version
]

out = args.outdir
for sub in ("catalogue", "other"):
    shutil.rmtree(out / sub, ignore_errors=True)
    (out / sub).mkdir(parents=True)
entries = []


def add(file, data, status, version=None, about="", reason=None):
    """reason: the reader's words for a malformed or noVersion file."""
    (out / file).write_bytes(data)
    entries.append({"file": file, "status": status, "version": version, "about": about,
                    "reason": reason})


def build(tmp, name, arch, kind, crt, version, extra=False):
    gcc, windres = getattr(args, f"{arch}_gcc"), getattr(args, f"{arch}_windres")
    image = tmp / name
    cmd = [gcc, "-Os", "-s", str(here / "component.c"), "-o", str(image)]
    if kind == "dll":
        cmd.append("-shared")
    if crt:
        cmd.append("-DWITH_CRT")
    else:
        cmd += ["-nostdlib", "-Wl,--entry=" + ("_entry" if arch == "i686" else "entry")]
    if version:
        res = tmp / (name + ".res.o")
        subprocess.run([windres, "-O", "coff", "-DFILE_VERSION=" + version.replace(".", ","),
                        "-DFILE_TYPE=" + ("VFT_DLL" if kind == "dll" else "VFT_APP"),
                        *(["-DEXTRA_RESOURCES"] if extra else []),
                        str(here / "version.rc"), str(res)], check=True)
        cmd.append(str(res))
    subprocess.run(cmd, check=True)
    return image.read_bytes()


u16 = lambda d, o: struct.unpack_from("<H", d, o)[0]
u32 = lambda d, o: struct.unpack_from("<I", d, o)[0]


class Pe:
    """Offsets of the parts of a good image, down to its version data."""

    def __init__(self, d):
        self.d = d
        self.pe = u32(d, 60)
        self.nsec = u16(d, self.pe + 6)
        self.opt = self.pe + 24
        self.magic = u16(d, self.opt)
        dirs = self.opt + (96 if self.magic == 0x10b else 112)
        self.rsrc_dir = dirs + 2 * 8
        self.table = Pe.table_of(d)
        self.sections = [struct.unpack_from("<8sIIII", d, self.table + 40 * i)
                         for i in range(self.nsec)]
        self.rsrc_rva = u32(d, self.rsrc_dir)
        self.root = self.offset(self.rsrc_rva)
        self.type_entry = self.find(self.root, 16)
        self.names = self.root + (u32(d, self.type_entry + 4) & 0x7fffffff)
        self.name_entry = self.find(self.names, 1)
        self.langs = self.root + (u32(d, self.name_entry + 4) & 0x7fffffff)
        self.lang_entry = self.langs + 16
        self.data_entry = self.root + u32(d, self.lang_entry + 4)
        self.data = self.offset(u32(d, self.data_entry))

    @staticmethod
    def table_of(d):
        pe = u32(d, 60)
        return pe + 24 + u16(d, pe + 20)

    def offset(self, rva):
        for _, vsize, va, rawsize, raw in self.sections:
            if va <= rva < va + max(vsize, rawsize):
                return raw + rva - va
        raise ValueError(hex(rva))

    def find(self, directory, ident):
        d = self.d
        n = u16(d, directory + 12) + u16(d, directory + 14)
        for i in range(n):
            if u32(d, directory + 16 + 8 * i) == ident:
                return directory + 16 + 8 * i
        raise ValueError(ident)


def patch(data, at, fmt, *values):
    d = bytearray(data)
    struct.pack_into(fmt, d, at, *values)
    return bytes(d)


def align(n, a):
    return (n + a - 1) // a * a


def many_sections(d, p, version):
    """The image with 65,535 sections and 65,535 root entries, IDs 1 to 65,535
    in order: a valid image that makes a reader check the order of every
    entry, and scan every section header twice, since the tree is in the last
    section but one and the data in the last.  The root entries but 16 all
    point to one empty directory; the sections added between the image's own
    and these two are one page each, with no file data."""
    nsec = 65535
    sa, fa = u32(d, p.opt + 32), u32(d, p.opt + 36)
    old_headers = u32(d, p.opt + 60)
    headers = align(p.table + 40 * nsec, fa)
    delta = headers - old_headers
    last = max(va + max(vsize, rawsize) for _, vsize, va, rawsize, _ in p.sections)
    filler_va = align(last, sa)
    nfill = nsec - p.nsec - 2
    tree_va = filler_va + nfill * sa

    # Root, type 16's names, ID 1's languages, the empty directory, the
    # data entry; the data in a section of its own.
    blob = bytearray(d[p.data:p.data + u16(d, p.data)])
    v = [int(x) for x in version.split(".")]
    struct.pack_into("<II", blob, 48, v[0] << 16 | v[1], v[2] << 16 | v[3])
    nroot = 65535
    names = 16 + 8 * nroot
    langs, empty = names + 24, names + 48
    entry = empty + 16
    tree = bytearray(struct.pack("<IIHHHH", 0, 0, 0, 0, 0, nroot))
    for ident in range(1, nroot + 1):
        tree += struct.pack("<II", ident, 0x80000000 | (names if ident == 16 else empty))
    tree += struct.pack("<IIHHHHII", 0, 0, 0, 0, 0, 1, 1, 0x80000000 | langs)
    tree += struct.pack("<IIHHHHII", 0, 0, 0, 0, 0, 1, u32(d, p.lang_entry), entry)
    tree += struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 0)
    data_va = align(tree_va + len(tree) + 16, sa)
    tree += struct.pack("<IIII", data_va, len(blob), 0, 0)
    tree_raw = align(len(d) + delta, fa)
    data_raw = tree_raw + align(len(tree), fa)

    h = bytearray(d[:p.table])
    struct.pack_into("<H", h, p.pe + 6, nsec)
    struct.pack_into("<I", h, p.opt + 56, align(data_va + len(blob), sa))  # SizeOfImage
    struct.pack_into("<I", h, p.opt + 60, headers)
    struct.pack_into("<I", h, p.opt + 64, 0)  # CheckSum
    struct.pack_into("<II", h, p.rsrc_dir, tree_va, len(tree))
    for i, (_, _, _, _, raw) in enumerate(p.sections):
        hdr = bytearray(d[p.table + 40 * i:p.table + 40 * i + 40])
        if raw:
            struct.pack_into("<I", hdr, 20, raw + delta)
        h += hdr
    for i in range(nfill):
        h += struct.pack("<8sIIIIIIHHI", b".fill", sa, filler_va + i * sa, 0, 0, 0, 0, 0, 0,
                         0xc0000080)
    for name, va, size, raw in [(b".rsrc", tree_va, len(tree), tree_raw),
                                (b".rdata", data_va, len(blob), data_raw)]:
        h += struct.pack("<8sIIIIIIHHI", name, size, va, align(size, fa), raw, 0, 0, 0, 0,
                         0x40000040)
    assert len(h) == p.table + 40 * nsec and u32(d, p.pe + 12) == 0  # no symbol table
    body = bytes(h).ljust(headers, b"\0") + d[old_headers:]
    return (body.ljust(tree_raw, b"\0") + bytes(tree).ljust(align(len(tree), fa), b"\0") +
            bytes(blob).ljust(align(len(blob), fa), b"\0"))


with tempfile.TemporaryDirectory() as t:
    tmp = pathlib.Path(t)
    for name, arch, kind, crt, version in CATALOGUE:
        add("catalogue/" + name, build(tmp, name, arch, kind, crt, version),
            "ok" if version else "noVersion", version,
            f"{arch} {kind}{' with the C runtime' if crt else ''}",
            None if version else "no resource directory")
    for name, arch, kind, crt, version in OTHER:
        add("other/" + name, build(tmp, name, arch, kind, crt, version, name == "several.dll"),
            "ok" if version else "noVersion", version, f"{arch} {kind}",
            None if version else "no resource directory")

# Derived from one good image: each changes one thing.
base = (out / "catalogue/delkdo.dll").read_bytes()
p = Pe(base)
vs = p.data
i, rsrc = next((i, s) for i, s in enumerate(p.sections) if s[2] <= p.rsrc_rva < s[2] + s[1])
rsrc_header = p.table + 40 * i
langs_rva = p.rsrc_rva + p.langs - p.root
rsrc_end = rsrc[2] + rsrc[1]
assert rsrc[1] + 4 <= rsrc[3], "no room past VirtualSize"
no_rsrc = (out / "other/no-resource.dll").read_bytes()
trunc = lambda n: base[:n]
derived = [
    ("trunc-dos-header.dll", trunc(40), "malformed", "cut inside the DOS header",
     "the DOS header is cut short"),
    ("trunc-after-signature.dll", trunc(p.pe + 4), "malformed", "cut after PE\\0\\0",
     "the file header is cut short"),
    ("trunc-optional-header.dll", trunc(p.opt + 40), "malformed", "cut inside the optional header",
     "the optional header is cut short"),
    ("trunc-section-table.dll", trunc(p.table + 40 * p.nsec - 20), "malformed",
     "cut inside the section table",
     "the section table runs past the end of the file"),
    ("trunc-resource-tree.dll", trunc(p.root + 20), "malformed", "cut inside the root directory",
     "a section's data runs past the end of the file"),
    ("trunc-resource-data.dll", trunc(vs + 60), "malformed", "cut inside the version data",
     "a section's data runs past the end of the file"),
    ("lfanew-past-end.dll", patch(base, 60, "<I", len(base) + 64), "malformed",
     "e_lfanew past the end",
     "e_lfanew points past the end of the file"),
    ("dos-only.exe", patch(base, 60, "<I", 0), "notPe", "e_lfanew leads to MZ"),
    ("not-pe-signature.dll", patch(base, p.pe, "<4s", b"NE\0\0"), "notPe", "NE, not PE"),
    ("bad-magic.dll", patch(base, p.opt, "<H", 0x107), "malformed", "optional header magic 0x107",
     "the optional header is neither PE32 nor PE32+"),
    ("short-optional-header.dll", patch(base, p.pe + 20, "<H", 100), "malformed",
     "SizeOfOptionalHeader short of the resource directory",
     "SizeOfOptionalHeader cannot hold the data directories"),
    ("sections-past-end.dll", patch(base, p.pe + 6, "<H", 0xffff), "malformed",
     "65,535 sections counted, the table past the end",
     "the section table runs past the end of the file"),
    ("rsrc-rva-nowhere.dll", patch(base, p.rsrc_dir, "<I", 0x7fff0000), "malformed",
     "resource directory RVA in no section",
     "the resource directory is in no section"),
    ("rsrc-self.dll", patch(base, p.type_entry + 4, "<I", 0x80000000), "malformed",
     "type 16 leads back to the root",
     "the resource tree points back into itself"),
    ("rsrc-to-parent.dll", patch(base, p.name_entry + 4, "<I", 0x80000000), "malformed",
     "ID 1 leads back to the root",
     "the resource tree points back into itself"),
    ("rsrc-leaf-for-dir.dll", patch(base, p.type_entry + 4, "<I", p.names - p.root), "malformed",
     "type 16 without the subdirectory flag",
     "a resource entry is data where a subdirectory belongs"),
    ("rsrc-dir-for-leaf.dll", patch(base, p.lang_entry + 4, "<I", 0x80000000 | (p.data_entry - p.root)),
     "malformed", "language entry flagged as a subdirectory",
     "a resource entry is a subdirectory where data belongs"),
    ("rsrc-huge-counts.dll", patch(base, p.root + 12, "<HH", 0xffff, 0xffff), "malformed",
     "root entry counts 65,535 and 65,535",
     "a resource directory's entries run past its section"),
    ("data-entry-past-section.dll", patch(base, p.lang_entry + 4, "<I", 0x7ffffff0), "malformed",
     "data entry offset past the section",
     "the version's data entry runs past its section"),
    ("data-out-of-range.dll", patch(base, p.data_entry, "<I", 0xffffff00), "malformed",
     "data RVA in no section",
     "the version data is in no section"),
    ("data-size-out-of-range.dll", patch(base, p.data_entry + 4, "<I", 0x7fffffff), "malformed",
     "data Size past the section",
     "the version data is in no section"),
    ("vs-length-ffff.dll", patch(base, vs, "<H", 0xffff), "malformed", "wLength 0xFFFF",
     "the version block's length does not fit its data"),
    ("vs-length-short.dll", patch(base, vs, "<H", 60), "malformed", "wLength short of the fixed part",
     "the version block's length does not fit its data"),
    ("vs-no-fixed-part.dll", patch(base, vs + 2, "<H", 0), "malformed", "wValueLength 0",
     "the version block has no fixed part"),
    ("vs-bad-key.dll", patch(base, vs + 34, "<H", ord("X")), "malformed", "key VS_VERSION_INFX",
     "the version block's key is not VS_VERSION_INFO"),
    ("vs-bad-signature.dll", patch(base, vs + 40, "<I", 0xfeef04bc), "malformed",
     "fixed part signature 0xFEEF04BC",
     "the fixed part's signature is not 0xFEEF04BD"),
    ("rsrc-virtual-size-0.dll", patch(base, rsrc_header + 8, "<I", 0), "ok",
     "resource section VirtualSize 0: SizeOfRawData counts"),
    ("no-rsrc-directory.dll", patch(base, p.rsrc_dir, "<II", 0, 0), "noVersion",
     "resource directory RVA 0",
     "no resource directory"),
    ("no-version-type.dll", patch(base, p.type_entry, "<I", 17), "noVersion", "type 17, not 16",
     "no version resource (type 16)"),
    ("no-id-1.dll", patch(base, p.name_entry, "<I", 2), "noVersion", "name ID 2, not 1",
     "no version resource with ID 1"),
    ("no-language.dll", patch(base, p.langs + 12, "<HH", 0, 0), "noVersion",
     "no entry under ID 1",
     "the version resource has no language"),
    ("rsrc-id-counted-as-named.dll", patch(base, p.root + 12, "<HH", 1, 0), "noVersion",
     "the type 16 entry counted as a named one",
     "no version resource (type 16)"),
    ("language-counted-as-named.dll", patch(base, p.langs + 12, "<HH", 1, 0), "ok",
     "the one language entry counted as a named one: the first entry counts, as for Windows"),
    ("two-data-directories.dll", patch(base, p.opt + (92 if p.magic == 0x10b else 108), "<I", 2),
     "noVersion", "NumberOfRvaAndSizes 2: no resource directory",
     "no resource directory"),
    ("rsrc-count-past-section.dll",
     patch(base, p.langs + 14, "<H", (rsrc_end - langs_rva - 16) // 8 + 1) + bytes(8192),
     "malformed", "language entries past the section, not past the file (an overlay follows)",
     "a resource directory's entries run past its section"),
    ("rsrc-dir-past-section.dll",
     patch(base, p.type_entry + 4, "<I", 0x80000000 | (rsrc_end - p.rsrc_rva + 16)) + bytes(8192),
     "malformed", "type 16's directory past the section, not past the file",
     "a resource directory runs past its section"),
    ("data-past-virtual-size.dll",
     patch(base, p.data_entry + 4, "<I", rsrc_end - u32(base, p.data_entry) + 4), "malformed",
     "data Size past VirtualSize, inside SizeOfRawData",
     "the version data is in no section"),
    ("trunc-section-table-no-rsrc.dll", no_rsrc[:Pe.table_of(no_rsrc) + 20], "malformed",
     "an image without resources cut inside the section table",
     "the section table runs past the end of the file"),
]
# What the reader takes from the Windows loader, and what it refuses where
# Windows would read another answer or none.
sec0, sec1 = p.table, p.table + 40
several = (out / "other/several.dll").read_bytes()
q = Pe(several)
rcdata_entry = q.root + 16 + 8  # after the named type; type 10 sorts before 16
assert u16(several, q.root + 12) == 1 and u32(several, rcdata_entry) == 10
assert u32(several, rcdata_entry + 8) == 16
swapped = bytearray(several)
swapped[rcdata_entry:rcdata_entry + 16] = several[rcdata_entry + 8:rcdata_entry + 16] + \
    several[rcdata_entry:rcdata_entry + 8]
derived += [
    ("raw-pointer-601.dll", patch(base, rsrc_header + 20, "<I", rsrc[4] + 1), "ok",
     "PointerToRawData 0x..01: the loader rounds it down to a multiple of 0x200"),
    ("raw-pointer-610.dll", patch(base, rsrc_header + 20, "<I", rsrc[4] + 0x10), "ok",
     "PointerToRawData 0x..10, rounded down as well"),
    ("id-high-bits.dll", patch(base, p.type_entry, "<I", 0x7fff0010), "ok",
     "type 16 with bits 16-30 set: an ID is 16 bits"),
    ("headers-past-sections.dll", patch(base + base[p.pe:p.table + 40 * p.nsec], 60, "<I", len(base)),
     "ok", "the PE headers copied past the last section, e_lfanew leading to them"),
    ("raw-size-ffffffff.dll", patch(base, rsrc_header + 16, "<I", 0xffffffff), "malformed",
     "resource section SizeOfRawData 0xFFFFFFFF", "a section's data runs past the end of the file"),
    ("rsrc-size-0.dll", patch(base, p.rsrc_dir + 4, "<I", 0), "malformed",
     "resource data directory Size 0", "the resource directory's Size is 0"),
    ("rsrc-size-58.dll", patch(base, p.rsrc_dir + 4, "<I", 0x58), "ok",
     "resource data directory Size 0x58: the tree's directories and entries, not the data after them"),
    ("rsrc-size-1000000.dll", patch(base, p.rsrc_dir + 4, "<I", 0x1000000), "ok",
     "resource data directory Size 0x1000000: its high byte alone is not 0"),
    ("sections-same-address.dll", patch(base, sec1 + 12, "<I", u32(base, sec0 + 12)), "malformed",
     "the second section at the first one's address", "the sections overlap or are out of order"),
    ("root-unsorted.dll", bytes(swapped), "malformed", "root entries [16, 10]",
     "the resource entries are out of order or repeated"),
    ("root-id-0.dll", patch(several, rcdata_entry, "<I", 0), "ok",
     "root entries [named, 0, 16]: ID 0 sorts first"),
    ("root-repeated.dll", patch(several, rcdata_entry, "<I", 16), "malformed",
     "root entries [16, 16]", "the resource entries are out of order or repeated"),
    ("names-repeated.dll", patch(several, q.name_entry + 8, "<I", 1), "malformed",
     "type 16's entries [1, 1]", "the resource entries are out of order or repeated"),
]
# Each check at its limit: the first value it refuses beside the last it
# takes, so that a bound off by one shows.
opt_dirs = p.opt + (92 if p.magic == 0x10b else 108)  # NumberOfRvaAndSizes
key_end = vs + 6 + 30  # the key's terminator
rsrc_len = min(rsrc[1], rsrc[3]) if rsrc[1] else rsrc[3]
moved = bytearray(base)  # the tree 0x200 bytes into its section
struct.pack_into("<IIII", moved, rsrc_header + 8, rsrc[1] + 0x200, rsrc[2] - 0x200, rsrc[3] + 0x200,
                 rsrc[4] - 0x200)
only_rsrc = bytearray(base)  # the resources in section 0: the table starts at them
struct.pack_into("<H", only_rsrc, p.pe + 6, 1)
struct.pack_into("<H", only_rsrc, p.pe + 20, rsrc_header - p.opt)
empty_end = rsrc_len - 16  # an empty directory that ends where the section does


def data_entry_at(offset):
    """The image with its data entry moved to offset in the tree."""
    d = bytearray(patch(base, p.lang_entry + 4, "<I", offset))
    d[p.root + offset:p.root + offset + 16] = base[p.data_entry:p.data_entry + 16]
    return bytes(d)


def table_room(dirs, count=16):
    """The image with room for only dirs data directories: the section
    table moved up to follow them, NumberOfRvaAndSizes count."""
    fixed = 96 if p.magic == 0x10b else 112
    d = bytearray(patch(base, opt_dirs, "<I", count))
    table = base[p.table:p.table + 40 * p.nsec]
    at = p.opt + fixed + 8 * dirs
    d[at:at + len(table)] = table
    struct.pack_into("<H", d, p.pe + 20, fixed + 8 * dirs)
    return bytes(d)


two_dirs = patch(base, opt_dirs, "<I", 2)
no_rsrc_table_end = Pe.table_of(no_rsrc) + 40 * u16(no_rsrc, u32(no_rsrc, 60) + 6)
file_alignment = p.opt + 36
derived += [
    ("dos-header-only.dll", trunc(64), "malformed", "the 64-byte DOS header and nothing else",
     "e_lfanew points past the end of the file"),
    ("dos-header-63.dll", trunc(63), "malformed", "one byte short of the DOS header",
     "the DOS header is cut short"),
    ("pe-signature-01.dll", patch(base, p.pe, "<4s", b"PE\0\x01"), "notPe", "PE\\0\\x01"),
    ("three-data-directories.dll", patch(base, opt_dirs, "<I", 3), "ok",
     "NumberOfRvaAndSizes 3: the resource directory is the last"),
    ("seventeen-data-directories.dll", patch(base, opt_dirs, "<I", 17), "ok",
     "NumberOfRvaAndSizes 17, more than SizeOfOptionalHeader holds: only 3 must fit"),
    ("rsrc-raw-size-58.dll", patch(base, rsrc_header + 16, "<I", 0x58), "malformed",
     "resource section SizeOfRawData 0x58: VirtualSize above it counts for nothing",
     "the version data is in no section"),
    ("rsrc-virtual-size-above-raw.dll", patch(base, rsrc_header + 8, "<I", rsrc[3] + 0x100), "ok",
     "resource section VirtualSize above SizeOfRawData: SizeOfRawData counts"),
    ("rsrc-tree-inside-section.dll", bytes(moved), "ok",
     "the tree 0x200 bytes into its section, not at its start"),
    ("rsrc-section-0.dll", bytes(only_rsrc), "ok", "the resources in the first section"),
    ("language-dir-at-section-end.dll",
     patch(patch(base, p.name_entry + 4, "<I", 0x80000000 | empty_end), p.root + empty_end, "<IIHHHH",
           0, 0, 0, 0, 0, 0), "noVersion",
     "ID 1's directory empty and ending where the section ends",
     "the version resource has no language"),
    ("subdir-inside-entries.dll",
     patch(base, p.type_entry + 4, "<I", 0x80000000 | (p.names - p.root - 8)), "malformed",
     "type 16's directory starts inside the root's entries",
     "the resource tree points back into itself"),
    ("vs-key-infox.dll", patch(base, key_end, "<H", ord("X")), "malformed",
     "key VS_VERSION_INFOX", "the version block's key is not VS_VERSION_INFO"),
    ("vs-length-92.dll", patch(patch(base, vs, "<H", 92), p.data_entry + 4, "<I", 92), "ok",
     "wLength and the data's Size 92: the fixed part and nothing else"),
    ("vs-length-91.dll", patch(patch(base, vs, "<H", 91), p.data_entry + 4, "<I", 92), "malformed",
     "wLength 91", "the version block's length does not fit its data"),
    ("data-size-91.dll", patch(patch(base, vs, "<H", 91), p.data_entry + 4, "<I", 91), "malformed",
     "the data's Size 91", "the version data is shorter than its fixed part"),
    ("not-mz.dll", patch(base, 1, "<B", ord("X")), "notPe", "MX, not MZ"),
    ("not-mz-2.dll", patch(base, 0, "<B", ord("X")), "notPe", "XZ, not MZ"),
    ("data-entry-at-section-end.dll", data_entry_at(rsrc_len - 16), "ok",
     "the data entry's 16 bytes end where the section does"),
    ("data-entry-past-section-end.dll", data_entry_at(rsrc_len - 15), "malformed",
     "the data entry's last byte past the section",
     "the version's data entry runs past its section"),
    ("file-alignment-20.dll", patch(base, file_alignment, "<I", 0x20), "ok",
     "FileAlignment 0x20: the loader rounds nothing"),
    ("file-alignment-20-raw-601.dll",
     patch(patch(base, file_alignment, "<I", 0x20), rsrc_header + 20, "<I", rsrc[4] + 1),
     "malformed", "FileAlignment 0x20 and PointerToRawData 0x..01: taken as it stands",
     "a section's data runs past the end of the file"),
    ("file-alignment-1000000-raw-601.dll",
     patch(patch(base, file_alignment, "<I", 0x1000000), rsrc_header + 20, "<I", rsrc[4] + 1),
     "ok", "FileAlignment 0x1000000, its high byte alone, and PointerToRawData 0x..01: rounded down"),
    ("optional-header-room-3.dll", table_room(3), "ok",
     "SizeOfOptionalHeader with room for the first 3 of 16 directories, all that is read"),
    ("optional-header-room-2.dll", table_room(2), "malformed",
     "SizeOfOptionalHeader with room for 2 of 16 directories",
     "SizeOfOptionalHeader cannot hold the data directories"),
    ("optional-header-room-2-of-2.dll", table_room(2, 2), "noVersion",
     "NumberOfRvaAndSizes 2 and room for exactly those 2", "no resource directory"),
    ("optional-header-room-1-of-2.dll", table_room(1, 2), "malformed",
     "NumberOfRvaAndSizes 2 and room for 1",
     "SizeOfOptionalHeader cannot hold the data directories"),
    ("trunc-fixed-part-2-dirs.dll", two_dirs[:opt_dirs + 3], "malformed",
     "NumberOfRvaAndSizes 2, cut one byte short of its end",
     "the optional header is cut short"),
    ("trunc-after-fixed-part-2-dirs.dll", two_dirs[:opt_dirs + 4], "malformed",
     "NumberOfRvaAndSizes 2, cut where the directories would start: no directory to read",
     "the section table runs past the end of the file"),
    ("trunc-resource-directory.dll", trunc(p.rsrc_dir + 4), "malformed",
     "cut inside the resource data directory", "the optional header is cut short"),
    ("trunc-after-resource-directory.dll", trunc(p.rsrc_dir + 8), "malformed",
     "cut where the resource data directory ends",
     "the section table runs past the end of the file"),
    ("no-sections-cut-at-table.dll",
     patch(no_rsrc, u32(no_rsrc, 60) + 6, "<H", 0)[:Pe.table_of(no_rsrc)], "noVersion",
     "an image without resources or sections, cut where its section table would start",
     "no resource directory"),
    ("no-resource-cut-at-table-end.dll", no_rsrc[:no_rsrc_table_end], "noVersion",
     "an image without resources, cut where its section table ends", "no resource directory"),
    ("vs-value-length-51.dll", patch(base, vs + 2, "<H", 51), "malformed",
     "wValueLength 51, one short of the 52 that the good image has",
     "the version block has no fixed part"),
]
# The bytes that an Authenticode digest leaves out (the CheckSum, directory
# 4 and the table it names) hold no part of a version, signed or not: the
# table named over the root's entries, over the fixed part's last byte
# beside the byte after it, and over the data entry's Size beside its
# CodePage; the resource section placed at offset 0 (0x1ff
# rounded down), with the tree at the CheckSum and at directory 4.
security_dir = p.opt + (96 if p.magic == 0x10b else 112) + 4 * 8
at = lambda why, offset: f"{why} (at offset {offset:#x})"


def tree_in_headers(offset):
    """The image with its resource section at file offset 0 and the tree at offset."""
    d = patch(base, rsrc_header + 20, "<I", 0x1ff)
    return patch(d, p.rsrc_dir, "<I", rsrc[2] + offset)


derived += [
    ("rsrc-in-certificate-table.dll", patch(base, security_dir, "<II", p.root + 16, 8), "malformed",
     "directory 4 names a table over the root's entries",
     at("the version resource is read from the certificate table, which no signature covers",
        p.root + 16)),
    ("fixed-part-end-in-certificate-table.dll", patch(base, security_dir, "<II", vs + 91, 8),
     "malformed", "directory 4 names a table from the fixed part's last byte",
     at("the version resource is read from the certificate table, which no signature covers", vs + 91)),
    ("fixed-part-before-certificate-table.dll", patch(base, security_dir, "<II", vs + 92, 8), "ok",
     "directory 4 names a table from the byte after the fixed part, the last read"),
    ("data-entry-size-in-certificate-table.dll", patch(base, security_dir, "<II", p.data_entry + 7, 8),
     "malformed", "directory 4 names a table from the last byte of the data entry's Size",
     at("the version resource is read from the certificate table, which no signature covers",
        p.data_entry + 7)),
    ("data-entry-code-page-in-certificate-table.dll",
     patch(base, security_dir, "<II", p.data_entry + 8, 8), "ok",
     "directory 4 names a table from the data entry's CodePage, which is not read"),
    ("rsrc-over-checksum.dll", tree_in_headers(p.opt + 56), "malformed",
     "the resource section at offset 0, the root at the CheckSum",
     at("the version resource is read from the CheckSum, which no signature covers", p.opt + 64)),
    ("rsrc-over-security-directory.dll", tree_in_headers(security_dir - 8), "malformed",
     "the resource section at offset 0, the root at directory 4",
     at("the version resource is read from the certificate table's directory, which no signature covers",
        security_dir)),
]
assert p.nsec > 1 and u16(base, p.root + 14) == 1 and base[vs + 6:vs + 8] == b"V\0"
for name, data, status, about, *reason in derived:
    assert data not in (base, several), name
    assert bool(reason) == (status in ("malformed", "noVersion")), name
    add("other/" + name, data, status, "1.0.0.4" if status == "ok" else None, about, *reason)
add("other/sections-65535.dll", many_sections(base, p, "6.5.5.35"), "ok", "6.5.5.35",
    "65,535 sections and root entries, the version at the end of both")
add("other/text.txt", b"delkdo.dll 1.0.0.4\n", "notPe", None, "a text file")
add("other/empty.dll", b"", "notPe", None, "empty")
add("other/m.dll", b"M", "notPe", None, "one byte")
add("other/mz.dll", b"MZ", "malformed", None, "MZ and nothing else", "the DOS header is cut short")

(out / "fixtures.json").write_text(json.dumps(entries, indent=1) + "\n")
(out / "fixtures.txt").write_text("".join(
    f"{e['file']} {e['status']} {e['version'] or '-'} {e['reason'] or ''}".rstrip() + "\n"
    for e in entries))
if args.corpus:
    shutil.rmtree(args.corpus, ignore_errors=True)
    args.corpus.mkdir(parents=True)
    for e in entries:
        f = out / e["file"]
        if f.stat().st_size <= 65536:
            shutil.copy(f, args.corpus / e["file"].replace("/", "_"))
