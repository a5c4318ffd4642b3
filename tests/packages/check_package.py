#!/usr/bin/env python3
"""The installed package as its users take it: install into one prefix, move
the tree elsewhere, then build and run a CMake consumer, an add_subdirectory
consumer, a pkg-config C client and a ctypes client against it, run the
installed kestrom-catalog, and list the CPack archives.  On Linux also: each
install component holds its package's files, and the source package holds
what git tracks.
For a Windows build (--wine WINE, ARCH i386 or x86-64, and the build's
TOOLCHAIN file): the installed tree, its kestrom-catalog.exe under Wine, and
the .zip archive, unpacked and serving a cross-built find_package consumer.
Usage: check_package.py BUILD_DIR SOURCE_DIR WORK_DIR C_COMPILER
                        [--wine WINE --arch ARCH --toolchain TOOLCHAIN]"""
import os
import shutil
import sys
import tarfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import BINDIR, LIBDIR, ROWS, VERSION, Checks, run

build, source, work, cc = sys.argv[1:5]
options = dict(zip(sys.argv[5::2], sys.argv[6::2]))
wine, arch, toolchain = (options.get(o) for o in ("--wine", "--arch", "--toolchain"))
cmake, cpack = os.environ.get("CMAKE", "cmake"), os.environ.get("CPACK", "cpack")
check = Checks("check_package")
lines = "".join(f"{n} {v}\n" for n, v in ROWS)
common = ["include/kestrom.h", f"{LIBDIR}/pkgconfig/kestrom.pc",
          f"{LIBDIR}/cmake/kestrom/kestromConfig.cmake",
          f"{LIBDIR}/cmake/kestrom/kestromConfigVersion.cmake"]
if wine:
    files = common + [f"{BINDIR}/kestrom.dll", f"{LIBDIR}/libkestrom.dll.a",
                      f"{LIBDIR}/kestrom.lib", f"{LIBDIR}/kestrom.def",
                      f"{BINDIR}/kestrom-catalog.exe"]
else:
    # One Debian package each; the man page only where help2man was found.
    manpage = os.environ.get("KESTROM_MANPAGE", "")
    components = {
        "Runtime": [f"{LIBDIR}/libkestrom.so.1", f"{LIBDIR}/libkestrom.so.{VERSION}"],
        "Development": common + [f"{LIBDIR}/libkestrom.so"],
        "Tools": [f"{BINDIR}/kestrom-catalog"] + ([manpage] if manpage else []),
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

if wine:
    p = run(wine, os.path.join(moved, BINDIR, "kestrom-catalog.exe"), "kxgim.dll", cwd=work)
    check(p.stdout.replace("\r\n", "\n") == "kxgim.dll 1.1.0.17\n",
          "installed kestrom-catalog.exe finds the DLL beside it", p.stdout + p.stderr)
    zips = archives().get(".zip", [])
    system = {"i386": "win32", "x86-64": "win64"}[arch]
    name = f"kestrom-{VERSION}-{system}.zip"
    if check([os.path.basename(z) for z in zips] == [name], f"{name} made", zips):
        unpacked = os.path.join(work, "unzipped")
        with zipfile.ZipFile(zips[0]) as z:
            missing = set(files) - members(z.namelist())
            z.extractall(unpacked)
        check(not missing, ".zip holds the installed tree", sorted(missing))
        # A cross-built consumer of the unpacked tree, run with the tree's
        # bin folder on Wine's search path.  The toolchain file confines the
        # search to the target's root, so the package's folder is named.
        top = os.path.join(unpacked, name[:-len(".zip")])
        b = os.path.join(work, "consumer-zip")
        ok = (run(cmake, "-S", os.path.join(source, "examples", "consumer"), "-B", b,
                  f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", "-DCMAKE_BUILD_TYPE=Release",
                  f"-Dkestrom_DIR={top}/{LIBDIR}/cmake/kestrom").returncode == 0
              and run(cmake, "--build", b).returncode == 0)
        env = dict(os.environ, WINEPATH="Z:" + os.path.join(top, BINDIR).replace("/", "\\"))
        p = run(wine, os.path.join(b, "link_catalogue.exe"), cwd=work, env=env) if ok else None
        out = p.stdout.replace("\r\n", "\n") if p else ""
        check(out == lines, "the unpacked .zip serves a find_package consumer", out)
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

env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"))
pc = lambda *a: run("pkg-config", *a, "kestrom", env=env).stdout.split()
check(pc("--modversion") == [VERSION], f"pkg-config: version {VERSION}")
check(os.path.realpath(pc("--variable=libdir")[0]) == os.path.realpath(lib),
      "pkg-config: paths follow the moved tree", pc("--variable=libdir"))
exe = os.path.join(work, "pkgconfig-client")
ok = run(cc, os.path.join(source, "examples", "link_catalogue.c"), "-o", exe,
         *pc("--cflags"), *pc("--libs"), f"-Wl,-rpath,{pc('--variable=libdir')[0]}").returncode == 0
out = run(exe).stdout if ok else ""
check(out == lines, "pkg-config: a C client builds and runs", out)
out = run(exe, "kxgim.dll", "KXGIM.DLL").stdout if ok else ""
check(out == "kxgim.dll 1.1.0.17\nKXGIM.DLL \n", "pkg-config client: look-ups", out)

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
    with tarfile.open(tgz[0]) as t:
        missing = set(files) - members(t.getnames())
    check(not missing, ".tar.gz holds the installed tree", sorted(missing))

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
    check(held == want, "the source package holds the tracked files and nothing else",
          sorted(held ^ want)[:20])
    check(os.path.getsize(made[0]) < 1 << 20, "the source package is small",
          os.path.getsize(made[0]))

check.finish()
