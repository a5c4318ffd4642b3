#!/usr/bin/env python3
"""The README's console examples of kestrom-catalog, run as written: each
`$ ` line in a ```console block runs in a shell with the built tool first on
PATH, in a scratch directory where `product` is a copy of the fixture
product, and must print exactly the lines under it (standard error and
output together, as a terminal shows them).
Usage: check_readme.py README TOOL FIXTURES"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import Checks

readme, tool, fixtures = sys.argv[1:4]
check = Checks("check_readme")
blocks = re.findall(r"^```console\n(.*?)^```\n", open(readme).read(), re.M | re.S)
check(len(blocks) > 0, "the README has console examples")
with tempfile.TemporaryDirectory() as d:
    shutil.copytree(os.path.join(fixtures, "catalogue"), os.path.join(d, "product"))
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(tool)) + os.pathsep +
               os.environ["PATH"])
    for block in blocks:
        for command, want in re.findall(r"^\$ (.*)\n((?:(?!\$ ).*\n)*)", block, re.M):
            with tempfile.TemporaryFile() as out:
                subprocess.run(["sh", "-c", "exec 2>&1; " + command], stdout=out, cwd=d, env=env,
                               timeout=60)
                out.seek(0)
                got = out.read().decode("utf-8", "replace")
            check(got == want, f"$ {command}", f"got:\n{got}want:\n{want}")
check.finish()
