#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The tool's layers as tools/CMakeLists.txt draws them: a source includes
headers of its own folder and of the folders below it only, and platform
conditionals appear in the OS layer alone.  The build enforces the first
through include directories; this names the offending line when a header
of the same name turns up in another folder, or a layer starts to test
_WIN32."""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from testlib import Checks  # noqa: E402

LAYERS = ["base", "os", "pe", "signature", "catalog", "."]


def main():
    tools = pathlib.Path(sys.argv[1])
    checks = Checks("layers")
    owner, twice = {}, []
    for f in sorted(tools.rglob("*.hpp")):
        layer = f.parent.relative_to(tools).as_posix()
        if f.name in owner:
            twice.append(f"{f.name} in {owner[f.name]} and {layer}")
        owner[f.name] = layer
    checks(not twice, "one header of each name", "; ".join(twice))
    checks(set(owner.values()) <= set(LAYERS), "every header in a layer", str(owner))
    sources = sorted(p for p in tools.rglob("*") if p.suffix in (".cpp", ".hpp"))
    upward, platform = [], []
    for f in sources:
        layer = f.parent.relative_to(tools).as_posix()
        where = f.relative_to(tools)
        for n, line in enumerate(f.read_text().splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if m and m.group(1) in owner and LAYERS.index(owner[m.group(1)]) > LAYERS.index(layer):
                upward.append(f"{where}:{n} includes {m.group(1)} of {owner[m.group(1)]}/")
            if "_WIN32" in line and layer != "os":
                platform.append(f"{where}:{n}")
    checks(len(sources) > 10, f"{len(sources)} sources found under {tools}")
    checks(not upward, "no layer includes a header of a layer above it", "; ".join(upward))
    checks(not platform, "_WIN32 is tested only in tools/os/", "; ".join(platform))
    checks.finish()


if __name__ == "__main__":
    main()
