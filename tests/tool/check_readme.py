#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The console examples of kestrom-catalog in the README and its manual page,
run as written: each `$ ` line in a ```console block of a Markdown file, or
in an .EX/.EE block of a page's EXAMPLES section, runs in a shell with the
built tool first on PATH, in a scratch directory where `product` is a copy
of the fixture product, and must print exactly the lines under it (standard
error and output together, as a terminal shows them).  The library's path,
which depends on where the tool was built, is shown as the Debian package
installs it; the JSON that an example prints is held to the schema.
Usage: check_readme.py TOOL FIXTURES DOCUMENT..."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import Checks
from schema_check import JsonOutputs

tool, fixtures, *documents = sys.argv[1:]
check = Checks("check_readme")
json_outputs = JsonOutputs()
# Where the Debian package's tool finds its library, as the examples show it.
shown_library = "/usr/bin/../lib/x86_64-linux-gnu/libkestrom.so.1"
built_library = json.loads(subprocess.run([tool, "--json"], capture_output=True).stdout)[
    "library"]["path"]


def roff_text(block):
    """An .EX block as it renders: only the escapes the pages use."""
    return re.sub(r"\\(.)", lambda m: {"-": "-", "e": "\\", "&": ""}[m[1]], block)


blocks = []
for doc in documents:
    text = open(doc, encoding="utf-8").read()
    if doc.endswith(".md"):
        found = re.findall(r"^```console\n(.*?)^```\n", text, re.M | re.S)
    else:
        examples = re.search(r"^\.SH EXAMPLES\n(.*?)(?=^\.SH |\Z)", text, re.M | re.S)
        found = [roff_text(b) for b in
                 re.findall(r"^\.EX\n(.*?)^\.EE\n", examples.group(1) if examples else "",
                            re.M | re.S)]
    check(any("$ " in b for b in found), f"{os.path.basename(doc)} has console examples")
    blocks += found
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
            got = got.replace(json.dumps(built_library)[1:-1], shown_library)
            if "--json" in command:
                start = got.find("{")
                json_outputs(got[start:start + json.JSONDecoder().raw_decode(got[start:])[1]]
                             if start >= 0 else "", f"$ {command}")
            check(got == want, f"$ {command}", f"got:\n{got}want:\n{want}")
json_outputs.finish(check)
check.finish()
