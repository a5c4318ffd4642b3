#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The .deb files that scripts/package makes, as Debian and their users take
them: lintian has nothing to say of them, each holds its share of the tree
in the multiarch layout, each -dbgsym package the debug information of its
package's binaries, and, installed into a scratch root with dpkg, a
pkg-config C host and a find_package host build and run against them, the
tool runs (its JSON valid against the schema the package installs), the
manual pages render (the tool's with the options of --help),
and purging them leaves nothing behind.  Also: dpkg-source -b, run in a tree
that holds build trees besides the tracked files, packs the tracked files
alone.
Usage: check_debian.py PACKAGES_DIR WORK_DIR"""
import glob
import json
import os
import re
import shutil
import sys
import tarfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import ROWS, SOURCE, VERSION, Checks, run

packages, work = (os.path.abspath(a) for a in sys.argv[1:3])
source = str(SOURCE)
check = Checks("check_debian")
lines = "".join(f"{n} {v}\n" for n, v in ROWS)


arch = run("dpkg", "--print-architecture").stdout.strip()
triplet = run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").stdout.strip()
lib = f"usr/lib/{triplet}"
doc = lambda p: [f"usr/share/doc/{p}/changelog.gz", f"usr/share/doc/{p}/copyright"]
# Each package: what it depends on, and every file it holds.
want = {
    "libkestrom1": (None, [f"{lib}/libkestrom.so.1", f"{lib}/libkestrom.so.{VERSION}",
                         "usr/share/lintian/overrides/libkestrom1"]),
    "libkestrom-dev": (f"libkestrom1 (= {VERSION})", [
        "usr/include/kestrom.h", f"{lib}/libkestrom.so", f"{lib}/pkgconfig/kestrom.pc",
        "usr/share/man/man3/kestrom.3.gz",
        *(f"{lib}/cmake/kestrom/{n}.cmake" for n in
          ("kestromConfig", "kestromConfigVersion", "kestromTargets", "kestromTargets-none"))]),
    "kestrom-tools": (f"libkestrom1 (= {VERSION})", [
        "usr/bin/kestrom-catalog", f"{lib}/kestrom/kestrom-signatures.so",
        "usr/share/man/man1/kestrom-catalog.1.gz", "usr/share/doc/kestrom-tools/NEWS.gz",
        "usr/share/kestrom/kestrom-catalog.schema.json", "usr/share/kestrom/fleet.schema.json"]),
}
# The packages with binaries, and the files whose debug information their
# -dbgsym packages hold.
binaries = {"libkestrom1": f"{lib}/libkestrom.so.{VERSION}", "kestrom-tools": "usr/bin/kestrom-catalog"}
debs = {p: os.path.join(packages, f"{p}_{VERSION}_{arch}.deb") for p in want}
dbgsyms = {p: os.path.join(packages, f"{p}-dbgsym_{VERSION}_{arch}.deb") for p in binaries}
made = sorted(os.path.basename(d) for d in glob.glob(os.path.join(packages, "*.deb")))
if not check(made == sorted(os.path.basename(d) for d in [*debs.values(), *dbgsyms.values()]),
             f"the three packages and two -dbgsym packages, version {VERSION}", made):
    check.finish()

for name, (depends, files) in want.items():
    if depends:
        field = run("dpkg-deb", "-f", debs[name], "Depends").stdout.strip()
        check(field.startswith(depends), f"{name} depends first on {depends}", field)
    listing = run("dpkg-deb", "-c", debs[name]).stdout.splitlines()
    held = {l.split()[5][2:] for l in listing if not l.startswith("d")}
    check(held == set(files + doc(name)), f"{name} holds its files",
          sorted(held ^ set(files + doc(name))))

# Overridden tags are not shown; each override says why in its file.
p = run("lintian", "-EvIL", "+pedantic", *debs.values(), *dbgsyms.values())
tags = [l for l in p.stdout.splitlines() if re.match(r"[EWIXP]: ", l)]
check(p.returncode == 0 and not tags, "lintian -EvIL +pedantic: no tag", "\n".join(tags))

# A root of its own, with dpkg's database and no other package: the
# dependencies on the C and C++ runtimes cannot be met there.  A maintainer
# script would run chrooted into it and fail.
root = os.path.join(work, "root")
shutil.rmtree(work, ignore_errors=True)
for d in ("info", "updates", "triggers"):
    os.makedirs(os.path.join(root, "var/lib/dpkg", d))
open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
dpkg = ["dpkg", f"--root={root}", "--log=/dev/null", "--force-depends"]
check(run(*dpkg, "-i", *debs.values()).returncode == 0, "dpkg installs the three packages")

env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(root, lib, "pkgconfig"))
flags = run("pkg-config", "--cflags", "--libs", "kestrom", env=env).stdout.split()
check(flags == ["-lkestrom"], "pkg-config: the /usr paths are left out as the system's own", flags)
env["PKG_CONFIG_SYSROOT_DIR"] = root
flags = run("pkg-config", "--cflags", "--libs", "kestrom", env=env).stdout.split()
exe = os.path.join(work, "pkgconfig-host")
ok = run(os.environ.get("CC", "cc"), os.path.join(source, "examples", "link_catalogue.c"),
         "-o", exe, *flags).returncode == 0
out = run(exe, env=dict(os.environ, LD_LIBRARY_PATH=os.path.join(root, lib))).stdout if ok else ""
check(out == lines, "pkg-config (sysroot): a C host builds and runs", out)

b = os.path.join(work, "find_package-host")
ok = (run("cmake", "-S", os.path.join(source, "examples", "consumer"), "-B", b,
          f"-DCMAKE_PREFIX_PATH={root}/usr", "-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF").returncode == 0
      and run("cmake", "--build", b).returncode == 0)
out = run(os.path.join(b, "link_catalogue")).stdout if ok else ""
check(out == lines, "find_package(kestrom): a host links kestrom::kestrom and runs", out)

tool = os.path.join(root, "usr/bin/kestrom-catalog")
out = run(tool, "kxgim.dll", cwd=work).stdout
check(out == "kxgim.dll 1.1.0.17\n", "kestrom-catalog finds the packaged library", out)
import jsonschema  # noqa: E402 (python3-jsonschema, for this check alone)
schema = json.load(open(os.path.join(root, "usr/share/kestrom/kestrom-catalog.schema.json")))
out = run(tool, "--json", "kxgim.dll", cwd=work).stdout
doc = json.loads(out or "null")
errors = [e.message for e in jsonschema.validators.validator_for(schema)(schema).iter_errors(doc)]
check(not errors and doc["library"] == {"path": f"{root}/usr/bin/../lib/{triplet}/libkestrom.so.1",
                                        "version": VERSION, "version_from": "filename"},
      "kestrom-catalog --json: the installed schema holds, naming the packaged library", errors or out)

field = run("dpkg-deb", "-f", debs["kestrom-tools"], "Recommends", "Description").stdout
check("Recommends: ca-certificates" in field and "--check" in field and "--signatures" in field,
      "kestrom-tools recommends ca-certificates and is described by --check and --signatures",
      field)

# Built for fixed paths: where /proc/self/exe cannot be read (no_self_path.c
# preloaded), the tool takes the library at its absolute /usr path, which
# is not this scratch root's, and says so in --version.
preload = os.path.join(work, "no_self_path.so")
run(os.environ.get("CC", "cc"), "-shared", "-fPIC", "-o", preload,
    os.path.join(source, "tests", "os", "no_self_path.c"), "-ldl")
out = run(tool, "--version").stdout
check(f"the library /{lib}/libkestrom.so.1\n" in out and
      f"the signature checker /{lib}/kestrom/kestrom-signatures.so\n" in out,
      "--version names the fixed paths", out)
p = run(tool, "kxgim.dll", env=dict(os.environ, LD_PRELOAD=preload), quiet=True)
check(p.stdout == "kxgim.dll 1.1.0.17\n" if os.path.exists(f"/{lib}/libkestrom.so.1") else
      f'"/{lib}/libkestrom.so.1": ' in p.stderr and "own path" not in p.stderr,
      "no /proc/self/exe: the library taken at its fixed path", p.stdout + p.stderr)

# A debugger finds a binary's debug information by its build ID.
for name, binary in binaries.items():
    note = run("readelf", "-n", os.path.join(root, binary)).stdout
    build_id = re.search(r"Build ID: ([0-9a-f]+)", note)
    listing = run("dpkg-deb", "-c", dbgsyms[name]).stdout
    path = build_id and f"./usr/lib/debug/.build-id/{build_id[1][:2]}/{build_id[1][2:]}.debug"
    check(path and re.search(rf" {re.escape(path)}$", listing, re.M),
          f"{name}-dbgsym holds the debug information of {binary}", f"{path} in\n{listing}")



def man(page):
    """The installed page as man -l renders it."""
    return run("man", "-l", os.path.join(root, "usr/share/man", page),
               env=dict(os.environ, LC_ALL="C", MANWIDTH="200", MAN_KEEP_FORMATTING=""))


def check_manual_pages():
    """The installed pages render; the tool's, written by hand, names
    exactly the options that --help lists."""
    options = lambda text: set(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", text))
    page = man("man1/kestrom-catalog.1.gz")
    check(page.returncode == 0 and "KESTROM-CATALOG(1)" in page.stdout, "man -l renders the page",
          page.stderr)
    helped = options(run(tool, "--help").stdout)
    check(helped and options(page.stdout) == helped, "the page has the options of --help",
          f"page {sorted(options(page.stdout))}, --help {sorted(helped)}")
    page = man("man3/kestrom.3.gz")
    check(page.returncode == 0 and "KESTROM(3)" in page.stdout, "man -l renders kestrom(3)",
          page.stderr)


check_manual_pages()

check(run(*dpkg, "--purge", *want).returncode == 0, "dpkg purges the three packages")
left = sorted(os.path.relpath(os.path.join(d, n), root) for d, dirs, names in os.walk(root)
              for n in names + dirs if not os.path.relpath(d, root).startswith("var"))
check(left == ["var"], "nothing is left but dpkg's database", left)

# The tracked files beside what a build leaves in the tree; dpkg-source packs
# the former alone (debian/source/options), less git's own files, which it
# leaves out by default.
tracked = run("git", "-C", source, "ls-files", "-z", quiet=True)
if tracked.returncode == 0:
    files = {f for f in tracked.stdout.split("\0") if os.path.isfile(os.path.join(source, f))
             and not os.path.basename(f).startswith(".git")}
    tree = os.path.join(work, "source", f"kestrom-{VERSION}")
    for f in files:
        os.makedirs(os.path.dirname(os.path.join(tree, f)), exist_ok=True)
        shutil.copy2(os.path.join(source, f), os.path.join(tree, f))
    for junk in ("build/default/CMakeCache.txt", f"obj-{triplet}/Makefile",
                 "tests/__pycache__/testlib.cpython.pyc"):
        os.makedirs(os.path.dirname(os.path.join(tree, junk)), exist_ok=True)
        open(os.path.join(tree, junk), "w").close()
    p = run("dpkg-source", "-b", os.path.basename(tree), cwd=os.path.dirname(tree))
    made = glob.glob(os.path.join(work, "source", f"kestrom_{VERSION}.tar.*"))
    held = set()
    if p.returncode == 0 and len(made) == 1:
        with tarfile.open(made[0]) as t:
            held = {m.name.split("/", 1)[1] for m in t.getmembers() if not m.isdir()}
    check(held == files, "dpkg-source -b packs the tracked files alone",
          sorted(held ^ files)[:20])

check.finish()
