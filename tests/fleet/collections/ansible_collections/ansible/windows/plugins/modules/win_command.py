#!/usr/bin/python
# SPDX-License-Identifier: MIT
"""A stand-in for win_command, for the fleet test, which has no Windows host:
it splits the command line as a Windows program's C runtime does, records
the arguments (a JSON line appended to $KESTROM_FLEET_WINDOWS_LOG), runs
$KESTROM_FLEET_TOOL, the native tool, with them in place of the program
named, and decodes its output as win_command does: in the encoding of
output_encoding_override, else in a console code page."""
import json
import os
import subprocess
import sys

# WANT_JSON
CONSOLE_CODE_PAGE = "cp437"


def split_command_line(line):
    """argv as the C runtime makes it of a command line: the program's name
    runs to the next quote when it starts with one, else to a blank;
    arguments are split at blanks outside quotes, 2n backslashes before a
    quote are n and the quote opens or closes, 2n+1 are n and a literal
    quote, and "" inside quotes is a literal quote."""
    i, n = 0, len(line)
    if line.startswith('"'):
        end = line.find('"', 1)
        end = n if end < 0 else end
        argv, i = [line[1:end]], end + 1
    else:
        while i < n and line[i] not in " \t":
            i += 1
        argv = [line[:i]]
    while True:
        while i < n and line[i] in " \t":
            i += 1
        if i >= n:
            return argv
        arg, quoted = [], False
        while i < n and (quoted or line[i] not in " \t"):
            if line[i] == "\\":
                j = i
                while j < n and line[j] == "\\":
                    j += 1
                if j < n and line[j] == '"':
                    arg.append("\\" * ((j - i) // 2))
                    if (j - i) % 2:
                        arg.append('"')
                        i = j + 1
                    else:
                        i = j
                else:
                    arg.append(line[i:j])
                    i = j
                continue
            if line[i] == '"':
                if quoted and i + 1 < n and line[i + 1] == '"':
                    arg.append('"')
                    i += 2
                    continue
                quoted = not quoted
            else:
                arg.append(line[i])
            i += 1
        argv.append("".join(arg))


def main():
    # Given its arguments as a JSON file, as Ansible gives them to a module
    # that wants JSON.
    with open(sys.argv[1], encoding="utf-8") as f:
        params = json.load(f)
    line = params["_raw_params"].strip()
    argv = split_command_line(line)
    with open(os.environ["KESTROM_FLEET_WINDOWS_LOG"], "a", encoding="utf-8") as log:
        log.write(json.dumps(argv) + "\n")
    p = subprocess.run([os.environ["KESTROM_FLEET_TOOL"]] + argv[1:], capture_output=True,
                       timeout=120)
    encoding = params.get("output_encoding_override") or CONSOLE_CODE_PAGE
    print(json.dumps({"cmd": line, "rc": p.returncode, "changed": True, "failed": p.returncode != 0,
                      "stdout": p.stdout.decode(encoding, "replace"),
                      "stderr": p.stderr.decode(encoding, "replace")}))


if __name__ == "__main__":
    main()
