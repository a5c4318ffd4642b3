#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Ansible role of contrib/ansible, run as an operator runs it on a
fleet: ansible-playbook against an inventory of local hosts (connection
local), each pointed at a fixture product of its own:
  ok         every file checked at its catalogue version: passes
  older      the fixture product as installed, some versions off: fails
  nodir      a DIR that is not there, the tool's exit 2: fails with its error
  signed     the signed product, checked against its root: passes
  untrusted  the same, against another root: fails
  windows    through win_command (a stand-in that splits the command line as
             a Windows program does and runs the native tool: there is no
             Windows host, so only the arguments and the parsing are
             checked), a DIR with blanks, quotes, a trailing backslash,
             non-ASCII and "{{": passes
  gone       a host that cannot be reached (ssh to a closed port): fails,
             the report saying it was not checked
  unset      no kestrom_dir: fails, the report saying so
  dollar     a DIR holding "$HOME", which the command module of
             ansible-core before 2.16 would expand: refused there, passes
             after
Checks the failed hosts, the fleet report (JSON and Markdown) against the
tool's own output, each host's fetched JSON (held to the tool's schema),
and that a dry run (--check) fails the same hosts and writes nothing.  And
the role's filters alone, on output that is not the tool's.
Usage: check_fleet.py TOOL FIXTURES SCRATCH --ansible-playbook PROGRAM
         --make-signed SCRIPT [--openssl OPENSSL] [--osslsigncode OSSLSIGNCODE]"""
import argparse
import json
import os
import pathlib
import re
import runpy
import shutil
import subprocess
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tool"))
from testlib import SOURCE, Checks, run
from schema_check import JsonOutputs

HERE = pathlib.Path(__file__).resolve().parent
ANSIBLE = SOURCE / "contrib" / "ansible"
ap = argparse.ArgumentParser()
ap.add_argument("tool", type=pathlib.Path)
ap.add_argument("fixtures", type=pathlib.Path)
ap.add_argument("scratch", type=pathlib.Path)
ap.add_argument("--ansible-playbook", required=True)
ap.add_argument("--make-signed", required=True)
ap.add_argument("--openssl", default="openssl")
ap.add_argument("--osslsigncode", default="osslsigncode")
args = ap.parse_args()
args.tool, args.fixtures, args.scratch = (p.resolve() for p in (args.tool, args.fixtures, args.scratch))
check = Checks("fleet")


role = types.SimpleNamespace(**runpy.run_path(
    ANSIBLE / "roles/kestrom_check/filter_plugins/kestrom_check.py"))
stub = types.SimpleNamespace(**runpy.run_path(
    HERE / "collections/ansible_collections/ansible/windows/plugins/modules/win_command.py"))

OK_FILES = ["delkdo.dll", "npdelkdo.dll", "delkupsrv.exe", "delkcom.exe", "tobgim.dll", "kxgim.dll"]
SIGNED_FILES = OK_FILES[:-1]  # the signed product's kxgim.dll is the older one
WINDOWS_TOOL = "C:\\Program Files\\kestrom\\bin\\kestrom-catalog.exe"


def filters():
    # What a host prints is hostile: each of these is an error or a failure,
    # never a pass.
    row = {"file": "delkdo.dll", "status": "ok"}
    doc = lambda **kw: json.dumps({"files": [row], **kw})
    for what, rc, stdout, stderr, passes, error in [
        ("a pass", 0, doc(), "", True, None),
        ("a pass in the versioned form", 0,
         doc(format="kestrom-check", version=1, **{"pass": True}), "", True, None),
        ("exit 1, every row ok", 1, doc(), "", False, None),
        ("exit 0, \"pass\": false", 0, doc(**{"pass": False}), "", False, None),
        ("exit 0, a row's \"pass\": false", 0, json.dumps({"files": [{**row, "pass": False}]}),
         "", False, None),
        ("an ok row whose signature is untrusted", 0,
         json.dumps({"files": [{**row, "signature": {"status": "untrusted"}}]}), "", False, None),
        ("a name not in the catalogue", 0, doc(not_in_catalogue=["x.dll"]), "", False, None),
        ("no output", 0, "", "", False, "cannot read the tool's output: the output is not JSON"),
        ("an array", 0, "[]", "", False, "not a JSON object"),
        ("another format", 0, doc(format="other"), "", False, "not a kestrom-check object"),
        ("\"files\" not a list", 0, '{"files": {}}', "", False, "\"files\" is not a list"),
        ("a row without a status", 0, '{"files": [{"file": "a"}]}', "", False,
         "files[0] lacks a string"),
        ("a row that is no object", 0, '{"files": [1]}', "", False, "files[0] is not an object"),
        ("\"pass\": \"yes\"", 0, doc(**{"pass": "yes"}), "", False, "\"pass\" is not a boolean"),
        ("more than the output allowed", 0, " " * (role.MAX_OUTPUT + 1) + doc(), "", False,
         "longer than"),
        ("arrays nested a million deep", 0, "[" * 1000000 + "]" * 1000000, "", False,
         "nests too deep"),
        ("exit 2, the error in JSON", 2, '{"format": "kestrom-check", "error": "no DIR"}',
         "kestrom-catalog: no DIR\n", False, "no DIR"),
        ("exit 2, the error on stderr", 2, "", "kestrom-catalog: no DIR\n", False,
         "kestrom-catalog: no DIR"),
        ("exit 127, nothing said", 127, "", "", False, "the tool exited 127"),
    ]:
        v = role.kestrom_verdict({"rc": rc, "stdout": stdout, "stderr": stderr})
        check(v["pass"] is passes and (v["error"] == error if error is None or rc == 2
                                       else error in (v["error"] or "")),
              f"verdict: {what}", v)
    v = role.kestrom_verdict({"rc": 2, "failed": True, "msg": "[Errno 2] No such file"})
    check(v["error"] == "[Errno 2] No such file", "verdict: the module's own message", v)

    for text, shown in [("a|b", "a\\|b"), ("<b>&", "&lt;b&gt;&amp;"), ("x\ny", "x\\u{000A}y"),
                        ("\u202eevil", "\\u{202E}evil"), ("*_`[]\\", "\\*\\_\\`\\[\\]\\\\"),
                        ("délk.dll", "délk.dll")]:
        check(role.kestrom_cell(text) == shown, f"a Markdown cell shows {text!r} as {shown!r}",
              role.kestrom_cell(text))
    check(role.kestrom_host_file("../a b") == "%2E%2E%2Fa%20b.json",
          "a host's file name cannot leave the report", role.kestrom_host_file("../a b"))

    # The Windows command line, split as the program's C runtime splits it,
    # gives back every argument.
    argv = [WINDOWS_TOOL, "--check", "C:\\Program Files\\Délk\\", "", "a\"b", "a\\\\\"b",
            "\\\\server\\share\\", "tab\there", "\"\"", "\\", "--", "x y\\\\"]
    line = role.kestrom_windows_command_line(argv)
    check(stub.split_command_line(line) == argv, "a Windows command line keeps each argument",
          line)
    for bad in [("C:\\a\"b.exe", "--json"), ("tool", 1)]:
        try:
            role.kestrom_windows_command_line(list(bad))
            check(False, f"a command line of {bad!r} is refused")
        except ValueError:
            check(True, f"a command line of {bad!r} is refused")
    for what, call in [
        ("an argument the command module would expand",
         lambda: role.kestrom_argv("tool", "/a/$HOME", expanded=True)),
        ("a ~ that the command module would expand",
         lambda: role.kestrom_argv("tool", "~/a", expanded=True)),
        ("kestrom_files a string", lambda: role.kestrom_argv("tool", "/a", "delkdo.dll")),
        ("an empty kestrom_dir", lambda: role.kestrom_argv("tool", "")),
        ("kestrom_trust without kestrom_signatures",
         lambda: role.kestrom_argv("tool", "/a", trust="t.pem"))]:
        try:
            call()
            check(False, f"the command line refuses {what}")
        except ValueError:
            check(True, f"the command line refuses {what}")
    check(role.kestrom_argv("t", "-d", ["-q"], True, "r.pem", "l.so") ==
          ["t", "--library", "l.so", "--check", "-d", "--signatures", "--trust", "r.pem",
           "--json", "--", "-q"], "the command line: every option, FILEs after --")


def products():
    s = args.scratch
    catalogue = args.fixtures / "catalogue"
    ok = s / "ok"
    ok.mkdir()
    for f in OK_FILES[:-1]:
        shutil.copy(catalogue / f, ok / f)
    shutil.copy(args.fixtures / "other" / "kxgim-17.dll", ok / "kxgim.dll")
    odd = s / 'Dé lk "q" {{ 6 * 7 }} \\'
    dollar = s / "$HOME"
    for d in (odd, dollar):
        shutil.copytree(ok, d)
    p = run(sys.executable, args.make_signed, s / "signed", catalogue, "--product",
            "--openssl", args.openssl, "--osslsigncode", args.osslsigncode)
    if p.returncode:
        raise SystemExit("could not sign the product")
    signed = s / "signed"
    return {
        "ok": {"kestrom_dir": str(ok), "kestrom_files": OK_FILES},
        "older": {"kestrom_dir": str(catalogue)},
        "nodir": {"kestrom_dir": str(s / "nothere")},
        "signed": {"kestrom_dir": str(signed / "product"), "kestrom_files": SIGNED_FILES,
                   "kestrom_signatures": True, "kestrom_trust": str(signed / "trust.pem")},
        "untrusted": {"kestrom_dir": str(signed / "product"), "kestrom_files": SIGNED_FILES,
                      "kestrom_signatures": True, "kestrom_trust": str(signed / "other.pem")},
        "windows": {"kestrom_dir": str(odd), "kestrom_files": OK_FILES, "kestrom_windows": True},
        "gone": {"kestrom_dir": str(ok), "ansible_connection": "ssh", "ansible_host": "127.0.0.1",
                 "ansible_port": 1, "ansible_ssh_common_args": "-F /dev/null -o BatchMode=yes"},
        "unset": {},
        "dollar": {"kestrom_dir": str(dollar), "kestrom_files": OK_FILES},
    }


def inventory(hosts):
    # YAML, so that the DIRs can be !unsafe: taken as they are, never as
    # templates.  A JSON string is a YAML one.
    lines = ["kestrom:", "  hosts:"]
    for name, v in hosts.items():
        lines.append(f"    {name}:")
        for k, x in v.items():
            tag = "!unsafe " if k == "kestrom_dir" else ""
            lines.append(f"      {k}: {tag}{json.dumps(x, ensure_ascii=False)}")
        if not v.get("kestrom_windows"):
            lines.append(f"      kestrom_tool: {json.dumps(str(args.tool))}")
        if "ansible_connection" not in v:
            lines.append("      ansible_connection: local")
    lines += ["  vars:", "    ansible_python_interpreter: \"{{ ansible_playbook_python }}\""]
    return "\n".join(lines) + "\n"


def playbook(*extra):
    s = args.scratch
    env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
    env.update(ANSIBLE_CONFIG=str(s / "ansible.cfg"), ANSIBLE_HOME=str(s / "home"),
               ANSIBLE_LOCAL_TEMP=str(s / "tmp"), ANSIBLE_NOCOLOR="1", ANSIBLE_FORKS="4",
               ANSIBLE_RETRY_FILES_ENABLED="0",
               ANSIBLE_COLLECTIONS_PATH=str(HERE / "collections"),
               ANSIBLE_COLLECTIONS_SCAN_SYS_PATH="0",
               KESTROM_FLEET_TOOL=str(args.tool), KESTROM_FLEET_WINDOWS_LOG=str(s / "windows.log"))
    p = run(args.ansible_playbook, "-i", s / "inventory.yml", ANSIBLE / "check_fleet.yml",
            "-e", json.dumps({"kestrom_report_dir": str(s / "report")}), *extra,
            cwd=s, env=env, quiet=True)
    recap = p.stdout.rpartition("PLAY RECAP")[2]
    failed = {h for h, u, f in re.findall(r"^(\S+)\s+:.*\bunreachable=(\d+)\s+failed=(\d+)",
                                          recap, re.M) if u != "0" or f != "0"}
    return p, failed


def tool_json(*argv):
    p = subprocess.run([args.tool, *argv], capture_output=True, timeout=120)
    return json.loads(p.stdout)


def table(md):
    rows = [l for l in md.splitlines() if l.startswith("| ")]
    split = lambda l: [c.strip() for c in re.split(r"(?<!\\)\|", l)[1:-1]]
    head = split(rows[0])
    return head, {split(l)[0]: dict(zip(head, split(l))) for l in rows[1:]}


def report(hosts, p, failed, modern):
    s = args.scratch
    want_failed = {"older", "nodir", "untrusted", "gone", "unset"} | (set() if modern else {"dollar"})
    check(p.returncode == 4 and failed == want_failed,
          f"ansible-playbook fails exactly the hosts whose product does not pass, or that it "
          f"cannot reach: {sorted(want_failed)}",
          f"exit {p.returncode}, failed {sorted(failed)}\n{p.stdout}")
    try:
        fleet = json.loads((s / "report" / "fleet.json").read_text())
        md = (s / "report" / "fleet.md").read_text()
    except (OSError, ValueError) as e:
        check(False, "the fleet report is written", e)
        return
    v = fleet["hosts"]
    check(fleet["format"] == "kestrom-fleet" and fleet["version"] == 1 and fleet["pass"] is False
          and list(v) == list(hosts) and set(fleet["failed"]) == want_failed,
          "fleet.json: every host, in the inventory's order, the failed ones listed",
          json.dumps(fleet)[:2000])

    # Each host's rows are what the tool itself says of its product.
    def rows(name):
        h = hosts[name]
        argv = ["--check", h["kestrom_dir"], "--json"]
        if h.get("kestrom_signatures"):
            argv += ["--signatures", "--trust", h["kestrom_trust"]]
        return tool_json(*argv, "--", *h.get("kestrom_files", []))

    for name, passes in [("ok", True), ("older", False), ("signed", True),
                         ("untrusted", False), ("windows", True)]:
        doc = rows(name)
        want = [(f["file"], f["status"], (f.get("signature") or {}).get("status"))
                for f in doc["files"]]
        got = [(f["file"], f["status"], f["signature"]) for f in v[name]["files"]]
        check(got == want and v[name]["pass"] is passes and v[name]["error"] is None and
              v[name]["check"] == doc,
              f"fleet.json, host {name}: the tool's rows and JSON, {'pass' if passes else 'fail'}",
              f"{got}\n{want}")
        fetched = s / "report" / "hosts" / f"{name}.json"
        check(fetched.is_file() and json.loads(fetched.read_text()) == doc,
              f"hosts/{name}.json: the host's JSON, fetched", fetched)
    # What each host printed holds to the tool's schema, its error too.
    json_outputs = JsonOutputs()
    for fetched in sorted((s / "report" / "hosts").iterdir()):
        json_outputs(fetched.read_text(), fetched.name)
    json_outputs.finish(check)
    older = {f["file"]: f["pass"] for f in v["older"]["files"]}
    check(older.get("delkdo.dll") is True and older.get("kxgim.dll") is False and
          older.get("molveydownloader.exe") is False, "host older: ok rows pass, older fail", older)
    check(v["untrusted"]["files"] and
          all(f["signature"] == "untrusted" and f["status"] == "ok" and not f["pass"]
              for f in v["untrusted"]["files"]),
          "host untrusted: rows ok by version fail on their signature", v["untrusted"])
    check(v["nodir"]["exit"] == 2 and hosts["nodir"]["kestrom_dir"] in (v["nodir"]["error"] or ""),
          "host nodir: exit 2, the tool's error, which names the DIR", v["nodir"])
    check(v["windows"]["check"] and v["windows"]["check"].get("directory") ==
          hosts["windows"]["kestrom_dir"],
          "host windows: the DIR read back as UTF-8, \"{{\" not taken for a template",
          v["windows"]["check"] and v["windows"]["check"].get("directory"))
    check(v["gone"]["error"] == "no result: the host was not checked",
          "host gone: the report says it was not checked", v["gone"])
    check("kestrom_dir" in (v["unset"]["error"] or ""),
          "host unset: the report names the variable missing", v["unset"])
    if modern:
        check(v["dollar"]["pass"], "host dollar: \"$HOME\" is passed as it is", v["dollar"])
    else:
        check("would expand" in (v["dollar"]["error"] or ""),
              "host dollar: refused, the report saying why", v["dollar"])
    check("the product in " + str(args.fixtures / "catalogue") + " does not pass: delksrv.exe "
          "older, delkbiz.dll newer" in p.stdout and "No such file or directory" in p.stdout and
          "the product in (kestrom_dir unset) could not be checked" in p.stdout,
          "the failed tasks say which files fail, and the tool's error", p.stdout)

    head, cells = table(md)
    files = [role.kestrom_cell(f) for f in fleet["files"]]
    check(head == ["host", "verdict", *files] and list(cells) == list(hosts),
          "fleet.md: a row for each host, a column for each file", md)
    marked = lambda c: c.startswith("**✗")
    for name in hosts:
        verdict = cells[name]["verdict"]
        by_file = {f["file"]: f["pass"] for f in v[name]["files"]}
        want = {role.kestrom_cell(f): not by_file[f] if f in by_file else None
                for f in fleet["files"]}
        got = {f: marked(cells[name][f]) if cells[name][f] != "—" else None for f in files}
        check(got == want and marked(verdict) != v[name]["pass"] and
              (v[name]["error"] is None) != verdict.startswith("**✗ error**"),
              f"fleet.md, host {name}: the failing cells marked, the others not", cells[name])
    check(cells["older"]["kxgim.dll"] == "**✗ older**" and
          cells["untrusted"]["delkdo.dll"] == "**✗ ok, untrusted**" and
          cells["ok"]["delkdo.dll"] == "ok" and cells["ok"]["delksrv.exe"] == "—",
          "fleet.md: a cell says the status, and the signature's where it fails", md)


def main():
    filters()
    s = args.scratch
    shutil.rmtree(s, ignore_errors=True)
    s.mkdir(parents=True)
    (s / "ansible.cfg").write_text("")
    hosts = products()
    (s / "inventory.yml").write_text(inventory(hosts))
    version = run(args.ansible_playbook, "--version").stdout
    modern = tuple(map(int, re.search(r"core (\d+)\.(\d+)", version).groups())) >= (2, 16)

    p, failed = playbook()
    report(hosts, p, failed, modern)
    log = [json.loads(l) for l in (s / "windows.log").read_text().splitlines()]
    want = [WINDOWS_TOOL, "--check", hosts["windows"]["kestrom_dir"], "--json", "--", *OK_FILES]
    check(log == [want], "host windows: win_command given the tool's arguments, once", log)

    # A dry run checks as well, fails the same hosts and writes nothing.
    shutil.rmtree(s / "report")
    p, dry_failed = playbook("--check")
    check(p.returncode == 4 and dry_failed == failed and not (s / "report").exists(),
          "--check: the same hosts fail and no report is written",
          f"exit {p.returncode}, failed {sorted(dry_failed)}\n{p.stdout}")
    check.finish()


main()
