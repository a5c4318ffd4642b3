#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The installed package as its users take it: install into one prefix, move
the tree elsewhere, then build and run a CMake consumer, an add_subdirectory
consumer, a pkg-config C client and a ctypes client against it, run the
installed kestrom-catalog, and list the CPack archives.  On Linux also: each
install component holds its package's files, a host linked with the rpath
that pkg-config gives runs from a tree of the Runtime component alone, and
the source package holds what git tracks, NEWS naming this version first.
For a Windows build (--wine WINE, ARCH i386 or x86-64, the build's TOOLCHAIN
file and its OBJDUMP): the installed tree, its kestrom-catalog.exe under
Wine, the images stripped with a link to their debug information, and the
.zip archive, with the Windows quick start (CRLF) and the manual pages as
plain text, unpacked and serving a cross-built find_package consumer and, given the
MSVC_TOOLCHAIN file, one built as Microsoft's tools build one.  For Windows
on ARM64 (ARCH arm64, no Wine): the tree and the .zip as files, its DLL
through check_pe, and an ARM64 host built against it by clang and lld-link,
whose imports are read.
Usage: check_package.py BUILD_DIR SOURCE_DIR WORK_DIR C_COMPILER
                        [--wine WINE --arch ARCH --toolchain TOOLCHAIN
                         --objdump OBJDUMP [--msvc-toolchain MSVC_TOOLCHAIN]]
                        [--arch arm64 --objdump OBJDUMP --msvc-toolchain MSVC_TOOLCHAIN]"""
import os
import re
import shutil
import sys
import tarfile
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import BINDIR, LIBDIR, ROWS, VERSION, Checks, run

build, source, work, cc = sys.argv[1:5]
options = dict(zip(sys.argv[5::2], sys.argv[6::2]))
wine, arch, toolchain, objdump, msvc_toolchain = (options.get(o) for o in (
    "--wine", "--arch", "--toolchain", "--objdump", "--msvc-toolchain"))
cmake, cpack = os.environ.get("CMAKE", "cmake"), os.environ.get("CPACK", "cpack")
check = Checks("check_package")
lines = "".join(f"{n} {v}\n" for n, v in ROWS)
common = ["include/kestrom.h", f"{LIBDIR}/pkgconfig/kestrom.pc",
          f"{LIBDIR}/cmake/kestrom/kestromConfig.cmake",
          f"{LIBDIR}/cmake/kestrom/kestromConfigVersion.cmake"]
# Each image of a Windows tree, stripped, with its debug information beside it.
images = [f"{BINDIR}/kestrom.dll", f"{BINDIR}/kestrom-catalog.exe"]
# And the documentation, as plain text: the README, and the manual pages of
# what the tree holds.
docs = ["README.txt", "doc/kestrom.3.txt"]
if wine:
    files = common + images + [f"{i}.debug" for i in images] + docs + ["doc/kestrom-catalog.1.txt",
        "LICENSE", f"{LIBDIR}/libkestrom.dll.a", f"{LIBDIR}/kestrom.lib", f"{LIBDIR}/kestrom.def",
        "share/kestrom/kestrom-catalog.schema.json", "share/kestrom/fleet.schema.json"]
elif arch == "arm64":
    # The DLL with the link's own import library, no tool, no debug files.
    files = common + docs + [f"{BINDIR}/kestrom.dll", "LICENSE", f"{LIBDIR}/kestrom.lib",
                             f"{LIBDIR}/kestrom.def"]
else:
    # One Debian package each; the manual pages only where the build has them.
    manpage = os.environ.get("KESTROM_MANPAGE", "")
    manpage3 = os.environ.get("KESTROM_MANPAGE3", "")
    components = {
        "Runtime": [f"{LIBDIR}/libkestrom.so.1", f"{LIBDIR}/libkestrom.so.{VERSION}",
                    "share/doc/kestrom/LICENSE"],
        "Development": common + [f"{LIBDIR}/libkestrom.so"] + ([manpage3] if manpage3 else []),
        "Tools": [f"{BINDIR}/kestrom-catalog", f"{LIBDIR}/kestrom/kestrom-signatures.so",
                  "share/kestrom/kestrom-catalog.schema.json",
                  "share/kestrom/fleet.schema.json"] +
                 ([manpage] if manpage else []),
    }
    files = [f for c in components.values() for f in c]


def archives():
    """Runs cpack; the archives it made, by suffix."""
    pkgs = os.path.join(work, "packages")
    p = run(cpack, "--config", os.path.join(build, "CPackConfig.cmake"), "-B", pkgs)
    check(p.returncode == 0, "cpack makes the archives")
    made = {}
    for n in os.listdir(pkgs) if os.path.isdir(pkgs) else []:
        for suffix in (".tar.gz", ".deb", ".zip"):
            if n.endswith(suffix):
                made.setdefault(suffix, []).append(os.path.join(pkgs, n))
    return made


def debug_link(image):
    """The file name and CRC-32 that the image's .gnu_debuglink holds, and
    whether it still holds debug information of its own."""
    sections = run(objdump, "-h", image).stdout
    dump = run(objdump, "-s", "-j", ".gnu_debuglink", image).stdout
    # Each line: the address, four groups of four bytes in hex, the text.
    rows = (re.match(r" [0-9a-f]+ (.{35})", l) for l in dump.splitlines())
    data = bytes.fromhex("".join(m.group(1).replace(" ", "") for m in rows if m))
    name, _, rest = data.partition(b"\0")
    crc = int.from_bytes(data[(len(name) + 4) // 4 * 4:][:4], "little") if rest else None
    return name.decode(errors="replace"), crc, ".debug_" in sections


def tree(root):
    """The files and links under root, relative to it."""
    return {os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root)
            for n in names}


def members(names):
    """The paths an archive holds, less the top folder."""
    return {n.split("/", 1)[1] for n in names if "/" in n.strip("/")}


shutil.rmtree(work, ignore_errors=True)
first, moved = os.path.join(work, "first"), os.path.join(work, "elsewhere", "opt", "kestrom")
check(run(cmake, "--install", build, "--prefix", first).returncode == 0, "install into a prefix")
os.makedirs(os.path.dirname(moved))
shutil.move(first, moved)
lib = os.path.join(moved, LIBDIR)
for f in files:
    check(os.path.exists(os.path.join(moved, f)), f"installed {f}")



def rendered(path):
    """Whether a manual page in the tree is plain text: groff's rendering,
    with no request or escape left and no backspaced bold or underline."""
    text = open(path, encoding="ascii", errors="replace").read()
    return (re.search(r"^NAME$", text, re.M) is not None and "\b" not in text
            and not re.search(r"^\.[A-Z]{2}\b|\\f[BIRP]", text, re.M))


def zipped(system):
    """The one .zip cpack makes, checked to hold the installed tree and its
    documentation as plain text, unpacked; its top folder, or None."""
    zips = archives().get(".zip", [])
    name = f"kestrom-{VERSION}-{system}.zip"
    if not check([os.path.basename(z) for z in zips] == [name], f"{name} made", zips):
        return None
    unpacked = os.path.join(work, "unzipped")
    with zipfile.ZipFile(zips[0]) as z:
        missing = set(files) - members(z.namelist())
        z.extractall(unpacked)
    check(not missing, ".zip holds the installed tree", sorted(missing))
    top = os.path.join(unpacked, name[:-len(".zip")])
    pages = [f for f in files if f.startswith("doc/")]
    # With the tool, the Windows quick start; the DLL alone (ARM64), the
    # project's README.
    readme_file = os.path.join(source, "README.md") if arch == "arm64" else \
        os.path.join(source, "platform", "README.txt")
    with open(readme_file, "rb") as f:
        readme = f.read()
    check(all(os.path.exists(os.path.join(top, p)) and rendered(os.path.join(top, p)) for p in pages)
          and open(os.path.join(top, "README.txt"), "rb").read() == readme,
          f"the .zip holds {os.path.relpath(readme_file, source)} as README.txt and "
          f"{', '.join(pages)} as plain text")
    # A Windows editor's text: ASCII, every line ended by CR LF.
    if arch != "arm64":
        check(readme.isascii() and readme.endswith(b"\r\n")
              and readme.count(b"\n") == readme.count(b"\r\n") == readme.count(b"\r"),
              "README.txt is plain ASCII text with CRLF line endings")
    return top


if arch == "arm64":
    # Nothing of an ARM64 tree runs here: a host of Microsoft's dialect is
    # built against the unpacked .zip, and what it imports is read.
    top = zipped("winarm64")
    if top:
        pe = run(sys.executable, os.path.join(source, "tests", "windows", "check_pe.py"), objdump,
                 os.path.join(top, BINDIR, "kestrom.dll"), "Release", "arm64",
                 os.path.join(source, "platform", "kestrom.manifest"))
        check(pe.returncode == 0, "the .zip's kestrom.dll passes check_pe", pe.stdout)
        consumer = os.path.join(source, "tests", "packages", "windows_consumer")
        b = os.path.join(work, "consumer-MSVC")
        ok = (run(cmake, "-S", consumer, "-B", b, f"-DCMAKE_TOOLCHAIN_FILE={msvc_toolchain}",
                  "-DKESTROM_MSVC_TARGET=aarch64-pc-windows-msvc", "-DCMAKE_BUILD_TYPE=Release",
                  f"-Dkestrom_DIR={top}/{LIBDIR}/cmake/kestrom").returncode == 0
              and run(cmake, "--build", b).returncode == 0)
        implib = open(os.path.join(b, "implib.txt")).read().strip() if ok else ""
        check(os.path.basename(implib) == "kestrom.lib", "MSVC: kestrom::kestrom links kestrom.lib",
              implib)
        readobj = os.path.join(os.path.dirname(objdump),
                               os.path.basename(objdump).replace("objdump", "readobj"))
        out = run(readobj, "--coff-imports", os.path.join(b, "msvc_client.exe")).stdout if ok else ""
        names = re.findall(r"^\s*Name: (\S+)", out, re.M)
        symbols = sorted(re.findall(r"^\s*Symbol: (\w+)", out, re.M))
        check(names == ["kestrom.dll"] and
              symbols == ["getCertFileCount", "getCertFiles", "getFileVersion"],
              "MSVC: an ARM64 host linked by lld-link against the tree imports the three "
              "functions from kestrom.dll, by name", out)
    check.finish()

if wine:
    p = run(wine, os.path.join(moved, BINDIR, "kestrom-catalog.exe"), "kxgim.dll", cwd=work)
    check(p.stdout.replace("\r\n", "\n") == "kxgim.dll 1.1.0.17\n",
          "installed kestrom-catalog.exe finds the DLL beside it", p.stdout + p.stderr)
    top = zipped({"i386": "win32", "x86-64": "win64"}[arch])
    if top:
        # A cross-built consumer of the unpacked tree, run with the tree's
        # bin folder on Wine's search path.  The toolchain file confines the
        # search to the target's root, so the package's folder is named.
        b = os.path.join(work, "consumer-zip")
        ok = (run(cmake, "-S", os.path.join(source, "examples", "consumer"), "-B", b,
                  f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", "-DCMAKE_BUILD_TYPE=Release",
                  f"-Dkestrom_DIR={top}/{LIBDIR}/cmake/kestrom").returncode == 0
              and run(cmake, "--build", b).returncode == 0)
        env = dict(os.environ, WINEPATH="Z:" + os.path.join(top, BINDIR).replace("/", "\\"))
        p = run(wine, os.path.join(b, "link_catalogue.exe"), cwd=work, env=env) if ok else None
        out = p.stdout.replace("\r\n", "\n") if p else ""
        check(out == lines, "the unpacked .zip serves a find_package consumer", out)

        # What GDB checks before it takes a .debug file for an image.
        for image in images:
            path = os.path.join(top, image)
            name, crc, debug = debug_link(path)
            with open(path + ".debug", "rb") as f:
                want = zlib.crc32(f.read())
            info = run(objdump, "-h", path + ".debug").stdout
            check(not debug and name == os.path.basename(image) + ".debug" and crc == want
                  and ".debug_info" in info and ".debug_line" in info,
                  f"{image}: stripped, linked to {image}.debug, which has its debug information",
                  f"link {name!r} crc {crc} (file's {want}), debug sections left: {debug}")

        # Each kind of consumer of the tree gets the import library its
        # linker takes; one of Microsoft's dialect links and runs with it.
        consumer = os.path.join(source, "tests", "packages", "windows_consumer")
        kinds = [("MinGW", toolchain, [], "libkestrom.dll.a")]
        if msvc_toolchain:
            target = {"i386": "i686-pc-windows-msvc", "x86-64": "x86_64-pc-windows-msvc"}[arch]
            kinds.append(("MSVC", msvc_toolchain, [f"-DKESTROM_MSVC_TARGET={target}"], "kestrom.lib"))
        for kind, chain, extra, want in kinds:
            b = os.path.join(work, f"consumer-{kind}")
            ok = run(cmake, "-S", consumer, "-B", b, f"-DCMAKE_TOOLCHAIN_FILE={chain}", *extra,
                     "-DCMAKE_BUILD_TYPE=Release",
                     f"-Dkestrom_DIR={top}/{LIBDIR}/cmake/kestrom").returncode == 0
            implib = open(os.path.join(b, "implib.txt")).read().strip() if ok else ""
            check(os.path.basename(implib) == want, f"{kind}: kestrom::kestrom links {want}", implib)
            if kind == "MSVC":
                ok = ok and run(cmake, "--build", b).returncode == 0
                p = run(wine, os.path.join(b, "msvc_client.exe"), cwd=work, env=env) if ok else None
                check(p is not None and p.returncode == 0,
                      "MSVC: a host built by clang and lld-link against the tree runs",
                      p and f"exit status {p.returncode} (the number of the check that failed)")
    check.finish()

consumer = os.path.join(source, "examples", "consumer")
for what, extra in [("find_package(kestrom 1.0 CONFIG)", [f"-DCMAKE_PREFIX_PATH={moved}"]),
                    ("add_subdirectory", [f"-DKESTROM_SOURCE_DIR={source}"])]:
    b = os.path.join(work, "consumer-" + what.split("(")[0])
    ok = (run(cmake, "-S", consumer, "-B", b, f"-DCMAKE_C_COMPILER={cc}", *extra).returncode == 0
          and run(cmake, "--build", b).returncode == 0)
    out = run(os.path.join(b, "link_catalogue")).stdout if ok else ""
    check(out == lines, f"{what}: a consumer links kestrom::kestrom and runs", out)
newer = os.path.join(work, "wants-2.0")
os.makedirs(newer)
with open(os.path.join(newer, "CMakeLists.txt"), "w") as f:
    f.write("cmake_minimum_required(VERSION 3.25)\nproject(p LANGUAGES NONE)\n"
            "find_package(kestrom 2.0 CONFIG REQUIRED)\n")
check(run(cmake, "-S", newer, "-B", os.path.join(newer, "build"),
          f"-DCMAKE_PREFIX_PATH={moved}", quiet=True).returncode != 0,
      "find_package(kestrom 2.0) refuses version 1")
# A CMake before 3.23 reads no file set, and takes the header's directory
# from INTERFACE_INCLUDE_DIRECTORIES alone.
older = os.path.join(work, "include-property")
os.makedirs(older)
with open(os.path.join(older, "CMakeLists.txt"), "w") as f:
    f.write("cmake_minimum_required(VERSION 3.25)\nproject(p LANGUAGES NONE)\n"
            "find_package(kestrom 1.0 CONFIG REQUIRED)\n"
            "get_target_property(d kestrom::headers INTERFACE_INCLUDE_DIRECTORIES)\n"
            "message(STATUS \"include: [${d}]\")\n")
p = run(cmake, "-S", older, "-B", os.path.join(older, "build"), f"-DCMAKE_PREFIX_PATH={moved}")
given = re.findall(r"include: \[(.*)\]", p.stdout)
check(given and os.path.join(moved, "include") in given[0].split(";"),
      "kestrom::headers names the include directory without its file set", given)



def pkg_config(pcdir, *args):
    """What pkg-config says of kestrom, found in pcdir, split into words."""
    env = dict(os.environ, PKG_CONFIG_PATH=pcdir)
    return run("pkg-config", *args, "kestrom", env=env).stdout.split()


def pkg_config_client(name, pcdir, *args):
    """A C client built with pkg-config's flags and an rpath of its libdir."""
    exe = os.path.join(work, name)
    libdir = pkg_config(pcdir, *args, "--variable=libdir")
    ok = run(cc, os.path.join(source, "examples", "link_catalogue.c"), "-o", exe,
             *pkg_config(pcdir, *args, "--cflags", "--libs"),
             f"-Wl,-rpath,{libdir[0] if libdir else ''}").returncode == 0
    return exe if ok else None


# The moved tree: --define-prefix takes the prefix from where kestrom.pc is.
pcdir = os.path.join(lib, "pkgconfig")
check(pkg_config(pcdir, "--modversion") == [VERSION], f"pkg-config: version {VERSION}")
check(pkg_config(pcdir, "--define-prefix", "--variable=libdir") == [lib],
      "pkg-config --define-prefix: paths follow the moved tree",
      pkg_config(pcdir, "--define-prefix", "--variable=libdir"))
exe = pkg_config_client("pkgconfig-client", pcdir, "--define-prefix")
out = run(exe).stdout if exe else ""
check(out == lines, "pkg-config: a C client builds and runs", out)
out = run(exe, "kxgim.dll", "KXGIM.DLL").stdout if exe else ""
check(out == "kxgim.dll 1.1.0.17\nKXGIM.DLL \n", "pkg-config client: look-ups", out)

# A tree where it was installed: libdir is its lib directory as it is, so an
# rpath made of it holds once the tree is replaced by the Runtime component
# alone, which has no lib/pkgconfig to pass through.
fixed = os.path.join(work, "installed-here")
run(cmake, "--install", build, "--prefix", fixed)
check(pkg_config(os.path.join(fixed, LIBDIR, "pkgconfig"), "--variable=libdir")
      == [os.path.join(fixed, LIBDIR)], "pkg-config: libdir is the install's own, with no '..'",
      pkg_config(os.path.join(fixed, LIBDIR, "pkgconfig"), "--variable=libdir"))
exe = pkg_config_client("rpath-client", os.path.join(fixed, LIBDIR, "pkgconfig"))
shutil.rmtree(fixed)
run(cmake, "--install", build, "--prefix", fixed, "--component", "Runtime")
out = run(exe).stdout if exe else ""
check(out == lines and not os.path.exists(os.path.join(fixed, LIBDIR, "pkgconfig")),
      "pkg-config's rpath: the client runs from the Runtime component alone", out)

out = run(sys.executable, os.path.join(source, "examples", "catalogue.py"),
          os.path.join(lib, "libkestrom.so.1")).stdout
check(out == lines, "ctypes: the Python client lists the catalogue", out)

tool = os.path.join(moved, BINDIR, "kestrom-catalog")
out = run(tool, "kxgim.dll", cwd=work).stdout
check(out == "kxgim.dll 1.1.0.17\n", "installed kestrom-catalog finds its own library", out)

# A file in no component would be in no package; one in the wrong one, in
# the wrong package.
whole = tree(moved)
found = set()
for name, own in components.items():
    root = os.path.join(work, "component-" + name)
    run(cmake, "--install", build, "--prefix", root, "--component", name)
    got = tree(root) if os.path.isdir(root) else set()
    others = {f for c, fs in components.items() if c != name for f in fs}
    check(set(own) <= got and not got & others,
          f"--component {name} installs its package's files", sorted(got))
    found |= got
check(found == whole, "the three components make up the whole install",
      sorted(found ^ whole))

made = archives()
tgz = made.get(".tar.gz", [])
if check(len(tgz) == 1 and not made.get(".deb"), ".tar.gz made, and no .deb (debian/ makes those)", made):
    unpacked = os.path.join(work, "untarred")
    with tarfile.open(tgz[0]) as t:
        missing = set(files) - members(t.getnames())
        t.extractall(unpacked)
    check(not missing, ".tar.gz holds the installed tree", sorted(missing))
    # Unpacked anywhere, its kestrom.pc needs no --define-prefix.
    top = os.path.join(unpacked, os.path.basename(tgz[0])[:-len(".tar.gz")])
    libdir = pkg_config(os.path.join(top, LIBDIR, "pkgconfig"), "--variable=libdir")
    check(libdir and os.path.realpath(libdir[0]) == os.path.realpath(os.path.join(top, LIBDIR)),
          "the .tar.gz's pkg-config paths follow the unpacked tree", libdir)

sources = os.path.join(work, "source")
p = run(cpack, "--config", os.path.join(build, "CPackSourceConfig.cmake"), "-B", sources)
made = [os.path.join(sources, n) for n in os.listdir(sources) if n.endswith(".tar.gz")] \
    if os.path.isdir(sources) else []
tracked = run("git", "-C", source, "ls-files", quiet=True)
if check(p.returncode == 0 and len(made) == 1, "cpack makes the source package", made) \
        and tracked.returncode == 0:
    with tarfile.open(made[0]) as t:
        held = members(n for n in t.getnames() if not t.getmember(n).isdir())
    want = {f for f in tracked.stdout.splitlines() if os.path.isfile(os.path.join(source, f))}
    check(held == want and {"LICENSE", "NEWS"} <= held,
          "the source package holds the tracked files (LICENSE, NEWS) and nothing else",
          sorted(held ^ want)[:20])
    check(os.path.getsize(made[0]) < 1 << 20, "the source package is small",
          os.path.getsize(made[0]))

# NEWS speaks first of this release.
with open(os.path.join(source, "NEWS")) as f:
    top = re.search(r"^kestrom (\S+)", f.read(), re.M)
check(top and top.group(1) == VERSION, f"NEWS: its first entry is of version {VERSION}",
      top and top.group(0))

check.finish()
