#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The same sources give the same archives, byte for byte, whoever makes
them, where and when: made twice, in build trees at different depths, at
different times, under umasks 022 and 077 and in time zones UTC and UTC+9,
with no SOURCE_DATE_EPOCH given.
With --toolchain (a Windows build): the .zip of BUILD_DIR, and that of a
fresh build with the same toolchain.  Otherwise: the source package, from two
fresh trees (configured alone: it holds no built file).
Usage: check_reproducible.py BUILD_DIR SOURCE_DIR WORK_DIR [--toolchain TOOLCHAIN]"""
import filecmp
import glob
import os
import shutil
import sys
import tarfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import Checks, run

build, source, work = (os.path.abspath(a) for a in sys.argv[1:4])
options = dict(zip(sys.argv[4::2], sys.argv[5::2]))
toolchain = options.get("--toolchain")
cmake, cpack = os.environ.get("CMAKE", "cmake"), os.environ.get("CPACK", "cpack")
check = Checks("check_reproducible")
env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
shutil.rmtree(work, ignore_errors=True)


def configure(tree, umask):
    """A fresh build tree of the sources, configured (and built, for
    Windows) under the umask."""
    args = ["-DCMAKE_BUILD_TYPE=Release", "-DKESTROM_BUILD_TESTS=OFF",
            "-DKESTROM_BUILD_EXAMPLES=OFF"]
    if toolchain:
        args.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
    mask = lambda: os.umask(umask)
    ok = run(cmake, "-S", source, "-B", tree, *args, env=env, preexec_fn=mask).returncode == 0
    if toolchain:
        ok = ok and run(cmake, "--build", tree, env=env, preexec_fn=mask).returncode == 0
    check(ok, f"configured{' and built' if toolchain else ''} under umask {umask:03o}: {tree}")
    return tree


def package(tree, config, umask, out):
    """The one archive cpack makes from the tree's config under the umask
    (and, for 077, nine hours east of UTC)."""
    run(cpack, "--config", os.path.join(tree, config), "-B", out,
        env=dict(env, TZ="UTC0" if umask == 0o022 else "JST-9"), preexec_fn=lambda: os.umask(umask))
    made = glob.glob(os.path.join(out, "*.zip")) + glob.glob(os.path.join(out, "*.tar.gz"))
    return made[0] if len(made) == 1 else None


def differences(a, b):
    """The members whose bytes or attributes differ, for the message."""
    def entries(path):
        if path.endswith(".zip"):
            with zipfile.ZipFile(path) as z:
                return {i.filename: (i.date_time, i.external_attr, z.read(i)) for i in z.infolist()}
        with tarfile.open(path) as t:
            return {m.name: (m.mtime, m.mode, m.uname, t.extractfile(m).read() if m.isfile() else m.linkname)
                    for m in t.getmembers()}
    ea, eb = entries(a), entries(b)
    return sorted(n for n in ea.keys() | eb.keys() if ea.get(n) != eb.get(n)) or "(their order)"


if toolchain:
    trees = [(build, 0o022), (configure(os.path.join(work, "a", "b", "build"), 0o077), 0o077)]
    config = "CPackConfig.cmake"
else:
    trees = [(configure(os.path.join(work, "first"), 0o022), 0o022),
             (configure(os.path.join(work, "a", "b", "second"), 0o077), 0o077)]
    config = "CPackSourceConfig.cmake"
made = [package(tree, config, umask, os.path.join(work, f"packages-{i}"))
        for i, (tree, umask) in enumerate(trees)]
if check(all(made), f"cpack makes the archive from each tree ({config})", made):
    same = filecmp.cmp(*made, shallow=False)
    check(same, f"{os.path.basename(made[0])}: the same bytes from both trees",
          "" if same else differences(*made))

check.finish()
