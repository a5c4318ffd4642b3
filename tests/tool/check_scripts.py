#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""scripts/run and scripts/product, started from another folder than the
repository's root, in a copy of the scripts whose build is stood in for (a
cmake and a dpkg-query that only record, a kestrom-catalog that prints the
folder it runs in and its arguments): the tool runs where the user typed
the command, so that a relative path means what it means there, and the
product lands there too.
Usage: check_scripts.py"""
import os
import shutil
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import Checks, SOURCE, run

check = Checks("check_scripts")


def script(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, stat.S_IRWXU)


with tempfile.TemporaryDirectory() as d:
    root, cwd, fake = (os.path.join(d, n) for n in ("root", "elsewhere", "fake"))
    for name in ("run", "product", "packages.sh"):
        os.makedirs(os.path.join(root, "scripts"), exist_ok=True)
        shutil.copy(SOURCE / "scripts" / name, os.path.join(root, "scripts", name))
    log = os.path.join(d, "cmake.log")
    script(os.path.join(fake, "cmake"), f'echo "$PWD $*" >> {log}\n')
    script(os.path.join(fake, "dpkg-query"), "echo 'install ok installed'\n")
    script(os.path.join(root, "build", "default", "bin", "kestrom-catalog"),
           'printf "%s\\n" "$PWD" "$@"\n')
    os.makedirs(os.path.join(root, "build", "default", "pe_fixtures", "catalogue"))
    open(os.path.join(root, "build", "default", "pe_fixtures", "catalogue", "a.dll"), "w").close()
    os.makedirs(cwd)
    env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"])

    p = run("bash", "../root/scripts/run", "--check", "product", "a b", cwd=cwd, env=env)
    check(p.returncode == 0 and p.stdout.splitlines() == [cwd, "--check", "product", "a b"],
          "scripts/run runs the tool in the caller's folder with its arguments as given",
          p.stdout + p.stderr)
    built = open(log).read().splitlines()
    check(len(built) == 2 and all(line.startswith(root + " ") for line in built),
          "scripts/run configures and builds in the repository's root", built)

    p = run("bash", "../root/scripts/product", cwd=cwd, env=env)
    check(p.returncode == 0 and os.path.isfile(os.path.join(cwd, "product", "a.dll")),
          "scripts/product makes product in the caller's folder", p.stdout + p.stderr)
    p = run("bash", "../root/scripts/product", "product", cwd=cwd, env=env, quiet=True)
    check(p.returncode == 1 and "exists already" in p.stderr,
          "scripts/product leaves a folder that exists alone", p.stdout + p.stderr)
check.finish()
