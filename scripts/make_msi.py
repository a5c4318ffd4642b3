#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the Windows Installer package of an installed Windows tree (what
`cmake --install` of the mingw32 or mingw64 build makes) with wixl, then
adds with msibuild what this wixl cannot write: the Environment table that
puts bin\\ on the system PATH, and the actions that write and remove it.

The package installs per machine into [ProgramFiles64Folder]kestrom\\
(x86: [ProgramFilesFolder]kestrom\\).  Feature "Complete" (always): the
DLL, the tool, README.txt, LICENSE, the tool's manual as text and the JSON
Schema.  Feature "Development" (off by default, ADDLOCAL=ALL or
ADDLOCAL=Development): the header, the import libraries, the .def file,
the CMake and pkg-config packages and the library's manual.  The .debug
files are left out.

Every GUID is derived from what it names, so that the same tree gives the
same package: the UpgradeCode is fixed for each architecture, the
ProductCode is that of the version (a major upgrade: each release a new
one), the package code that of the version and of the files' bytes.
Windows Installer compares only the first three fields of a version, so
the project's MAJOR.MINOR.PATCH.TWEAK becomes MAJOR.MINOR.(PATCH*100+TWEAK).
With a signer in the environment (see scripts/sign_windows.sh) the package
is signed; unsigned, it is the same bytes from the same tree, dated
SOURCE_DATE_EPOCH.

Usage: make_msi.py TREE OUT.msi --arch x86|x64 --version VERSION
                   [--wixl WIXL] [--msibuild MSIBUILD] [--msiinfo MSIINFO]"""
import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import time
import uuid
from xml.sax.saxutils import quoteattr

ap = argparse.ArgumentParser()
ap.add_argument("tree")
ap.add_argument("out")
ap.add_argument("--arch", required=True, choices=["x86", "x64"])
ap.add_argument("--version", required=True)
ap.add_argument("--wixl", default="wixl")
ap.add_argument("--msibuild", default="msibuild")
ap.add_argument("--msiinfo", default="msiinfo")
args = ap.parse_args()

NAME = "kestrom"
MANUFACTURER = "The kestrom developers"
HELP_LINK = "https://kestrom.example.invalid/"
CONTACT = "kestrom@example.invalid"
# The namespace of every GUID of the package; never changes, so neither
# does the UpgradeCode of each architecture.
NAMESPACE = uuid.UUID("6f1c2a4e-3b7d-5e90-8a1f-2c4d6e8b0a13")


def guid(*parts):
    return "{" + str(uuid.uuid5(NAMESPACE, "\0".join(parts))).upper() + "}"


def msi_version(version):
    major, minor, patch, tweak = (int(p) for p in (version.split(".") + ["0"] * 4)[:4])
    if major > 255 or minor > 255 or tweak > 99 or patch * 100 + tweak > 65535:
        raise SystemExit(f"make_msi.py: {version}: no Windows Installer version for it")
    return f"{major}.{minor}.{patch * 100 + tweak}"


# Where each installed file goes: the feature, or None to leave it out.
def feature_of(path):
    if path.endswith(".debug"):
        return None
    if path.startswith(("include/", "lib/")) or path == "doc/kestrom.3.txt":
        return "Development"
    return "Complete"


files = []
for top, dirs, names in os.walk(args.tree):
    dirs.sort()
    for n in sorted(names):
        rel = os.path.relpath(os.path.join(top, n), args.tree).replace(os.sep, "/")
        if feature_of(rel):
            files.append(rel)
if "bin/kestrom-catalog.exe" not in files:
    raise SystemExit(f"make_msi.py: {args.tree}: no bin/kestrom-catalog.exe")

version = msi_version(args.version)
content = hashlib.sha256()
for f in files:
    content.update(f.encode() + b"\0" + open(os.path.join(args.tree, f), "rb").read())
win64 = args.arch == "x64"
ids = {}


def ident(kind, path):
    """An identifier for the path, unique among the package's, that MSI
    takes (letters, digits, '_' and '.'; at most 72)."""
    i = kind + "_" + "".join(c if c.isalnum() or c in "_." else "_" for c in path)
    if len(i) > 60 or ids.get(i, path) != path:
        i = kind + "_" + hashlib.sha256(path.encode()).hexdigest()[:24]
    ids[i] = path
    return i


def directory(rel, depth):
    """The Directory elements of folder rel (and its components)."""
    pad = "  " * depth
    out = []
    for f in files:
        if os.path.dirname(f) == rel:
            attrs = ' Win64="yes"' if win64 else ""
            out.append(f'{pad}<Component Id="{ident("c", f)}" Guid="{guid(args.arch, "component", f)}"'
                       f'{attrs}>\n{pad}  <File Id="{ident("f", f)}" Name={quoteattr(os.path.basename(f))}'
                       f' Source={quoteattr(f)} KeyPath="yes"/>\n'
                       f'{pad}</Component>')
    below = rel + "/" if rel else ""
    subs = sorted({f[len(below):].split("/")[0] for f in files
                   if f.startswith(below) and "/" in f[len(below):]})
    for s in subs:
        sub = f"{rel}/{s}" if rel else s
        out.append(f'{pad}<Directory Id="{ident("d", sub)}" Name={quoteattr(s)}>')
        out.extend(directory(sub, depth + 1))
        out.append(f"{pad}</Directory>")
    return out


def refs(feature):
    return "\n".join(f'      <ComponentRef Id="{ident("c", f)}"/>' for f in files
                     if feature_of(f) == feature)


program_files = "ProgramFiles64Folder" if win64 else "ProgramFilesFolder"
wxs = f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{guid(args.arch, "product", version)}" Name="{NAME}" Language="1033"
           Version="{version}" Manufacturer="{MANUFACTURER}"
           UpgradeCode="{guid(args.arch, "upgrade")}">
    <Package Description="{NAME} {args.version} ({args.arch})" Comments="{NAME} {args.version}"
             Manufacturer="{MANUFACTURER}" InstallerVersion="500" Languages="1033"
             Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="kestrom.cab" EmbedCab="yes"/>
    <MajorUpgrade DowngradeErrorMessage="A newer version of {NAME} is already installed: uninstall it first to install this one."/>
    <Property Id="ARPHELPLINK" Value="{HELP_LINK}"/>
    <Property Id="ARPURLINFOABOUT" Value="{HELP_LINK}"/>
    <Property Id="ARPCONTACT" Value="{CONTACT}"/>
    <Property Id="ARPCOMMENTS" Value="kestrom-catalog {args.version}: checks an installed product's files against its catalogue"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="{program_files}">
        <Directory Id="INSTALLDIR" Name="{NAME}">
{chr(10).join(directory("", 5))}
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Complete" Title="{NAME}" Description="The tool kestrom-catalog, the library, the manual" Level="1" Absent="disallow" ConfigurableDirectory="INSTALLDIR">
{refs("Complete")}
    </Feature>
    <Feature Id="Development" Title="Development" Description="The header, import libraries and CMake package, to build against kestrom.dll" Level="1000">
{refs("Development")}
    </Feature>
  </Product>
</Wix>
"""


def run(*cmd, cwd=None):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=cwd)
    if p.returncode:
        raise SystemExit(f"make_msi.py: {' '.join(cmd)}: status {p.returncode}\n{p.stdout}")


# The PATH entry, appended to the system's PATH on install and taken out of
# it on uninstall, as a part of the tool's component: "=" sets it on
# install, "-" removes it on uninstall, "*" is the machine's environment;
# "[~];" puts it last in what is there.
environment = ("Environment\tName\tValue\tComponent_\n"
               "s72\tl255\tL255\ts72\n"
               "Environment\tEnvironment\n"
               f"PathBin\t=-*PATH\t[~];[{ident('d', 'bin')}]\t{ident('c', 'bin/kestrom-catalog.exe')}\n")


def stamp(path, epoch):
    """libmsi dates the summary information (created, last saved) when it
    writes it: both FILETIMEs, the property type VT_FILETIME (0x40) and
    eight bytes of the time it wrote, become epoch's, so that the same tree
    gives the same bytes."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    now, found = time.time(), []
    for at in range(len(data) - 12):
        if data[at:at + 4] == b"\x40\0\0\0":
            written = struct.unpack_from("<Q", data, at + 4)[0] / 1e7 - FILETIME_EPOCH
            if abs(written - now) < 3600:
                found.append(at + 4)
    if len(found) != 2:
        raise SystemExit(f"make_msi.py: {path}: {len(found)} dates in the summary, not 2")
    for at in found:
        struct.pack_into("<Q", data, at, (epoch + FILETIME_EPOCH) * 10**7)
    with open(path, "wb") as f:
        f.write(data)


# Seconds from 1601-01-01, where a FILETIME counts from, to 1970-01-01.
FILETIME_EPOCH = 11644473600
epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
with tempfile.TemporaryDirectory() as tmp:
    # The cabinet dates each file by its mtime: a copy of the files, each
    # dated epoch, whenever and wherever the tree was installed.
    stage = os.path.join(tmp, "tree")
    for f in files:
        os.makedirs(os.path.join(stage, os.path.dirname(f)), exist_ok=True)
        shutil.copyfile(os.path.join(args.tree, f), os.path.join(stage, f))
        os.utime(os.path.join(stage, f), (epoch, epoch))
    with open(os.path.join(tmp, "kestrom.wxs"), "w", encoding="utf-8") as f:
        f.write(wxs)
    out = os.path.abspath(args.out)
    # The sources are named relative to the tree, where wixl runs.
    run(args.wixl, "-a", args.arch, "-o", out, os.path.join(tmp, "kestrom.wxs"), cwd=stage)
    with open(os.path.join(tmp, "Environment.idt"), "w", newline="\r\n") as f:
        f.write(environment)
    run(args.msibuild, out, "-i", os.path.join(tmp, "Environment.idt"))
    # The standard actions, where Windows Installer's own sequence has them,
    # unless this wixl wrote them itself.
    for action, sequence in [("RemoveEnvironmentStrings", 3300), ("WriteEnvironmentStrings", 5200)]:
        p = subprocess.run([args.msiinfo, "export", out, "InstallExecuteSequence"],
                           capture_output=True, text=True)
        if p.returncode == 0 and f"\n{action}\t" in p.stdout:
            continue
        run(args.msibuild, out, "-q",
            f"INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('{action}', {sequence})")
    # The package code: wixl draws one at random; this one is of the
    # version, the architecture and the files' bytes.
    run(args.msibuild, out, "-s", f"{NAME} {args.version} ({args.arch})", MANUFACTURER,
        f"{'x64' if win64 else 'Intel'};1033", guid(args.arch, "package", version, content.hexdigest()))
    stamp(out, epoch)
# Signed last, by the signer the environment gives, if any.
if any(os.environ.get(v) for v in ("KESTROM_SIGN_PKCS12", "KESTROM_SIGN_CERT", "KESTROM_SIGN_KEY")):
    run("bash", os.path.join(os.path.dirname(os.path.abspath(__file__)), "sign_windows.sh"), out)
print(args.out)
