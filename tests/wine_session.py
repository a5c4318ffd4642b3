#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The one Wine session that a cross build's tests run in, from the first
test to the last: a wineserver that stays up, with the prefix made or
brought up to date and its services started once, before any test.

Left to itself, the server exits as soon as no Wine program runs, so each
program that finds none running boots a session of its own (wineboot,
services, explorer, the device and RPC services), and the session shuts
down again, killing what is left of it, while the next program starts.
Under load those start-ups and shut-downs overlap the tests' own programs.

"start" ends a server left running in the prefix, starts the one for the
run, and boots the session; the session's programs get no pipe of anybody's
(wineboot's output goes to LOG), since they outlive the command that
started them.  "stop" ends the server and all of the session, waits
until it has gone, and removes the directory it kept under TMPDIR.
Usage: wine_session.py start|stop WINE WINESERVER LOG"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

action, wine, wineserver, log = sys.argv[1:5]


def server(*args, out=subprocess.DEVNULL):
    return subprocess.run([wineserver, *args], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                          timeout=600).returncode


def stop():
    # The server keeps its socket in a directory of its own under TMPDIR,
    # named in the prefix, and leaves it behind when it exits.
    try:
        with open(os.path.join(os.environ["WINEPREFIX"], "wineserver")) as f:
            own = f.read().strip()
    except OSError:
        own = ""
    server("-k")
    server("-w")
    if re.fullmatch(r"wine-\w{6}", own):
        shutil.rmtree(os.path.join(tempfile.gettempdir(), own), ignore_errors=True)


def fail(what):
    print(open(log).read())
    raise SystemExit(f"wine_session: {what}")


if action == "stop":
    stop()
    raise SystemExit(0)

stop()
# The server keeps its state beside the prefix's directory, which must be
# there before it starts; wineboot fills it in.
os.makedirs(os.environ["WINEPREFIX"], exist_ok=True)
with open(log, "w") as out:
    # -p: the server stays up until it is told to exit; it goes to the
    # background once it listens.
    if server("-p", out=out):
        fail(f"{wineserver} -p failed")
    code = subprocess.run([wine, "wineboot", "--init"], stdin=subprocess.DEVNULL, stdout=out,
                          stderr=subprocess.STDOUT, timeout=900).returncode
if code:
    fail(f"wineboot --init: status {code}")
print(f"wine_session: {wineserver} up, prefix booted")
