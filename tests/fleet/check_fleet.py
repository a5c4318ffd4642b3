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
  unsigned   the "ok" product with its signatures checked: fails, unsigned
  notool     a kestrom_tool that is not there: fails, saying so in words
  signers    kestrom_signers without kestrom_signatures: refused
Checks the failed hosts, the play's messages and its last line, the fleet
report (JSON, held to schema/fleet.schema.json; Markdown; HTML, rendered by
a headless chromium and read back from its DOM) against the tool's own
output, each host's fetched JSON (held to the tool's schema), a second run
with two hosts changed (the report says which started and which stopped
passing), a third that changes nothing, and that a dry run (--check) fails
the same hosts and writes nothing.  Then the report of a pin mismatch, from
a host's JSON of the run edited as the tool writes one, and from a run of
its own on products of two signers under one root, pinned to the first
(pinned_play); a fleet of 100 hosts made of the run's verdicts rendered by
chromium (a PNG to look at, and its DOM checked), one of 1,000 hosts written
as one page; and the role's filters alone, on output that is not the tool's.
Usage: check_fleet.py TOOL FIXTURES SCRATCH --ansible-playbook PROGRAM
         --make-signed SCRIPT --signed DIR --chromium PROGRAM [--openssl OPENSSL]
         [--osslsigncode OSSLSIGNCODE]"""
import argparse
import copy
import html.parser
import itertools
import json
import os
import pathlib
import re
import runpy
import shutil
import subprocess
import sys
import time
import types


sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tool"))
from testlib import SOURCE, Checks, run
from schema_check import JsonOutputs

HERE = pathlib.Path(__file__).resolve().parent
ANSIBLE = SOURCE / "contrib" / "ansible"
PLUGINS = ANSIBLE / "roles/kestrom_check/filter_plugins"
ap = argparse.ArgumentParser()
ap.add_argument("tool", type=pathlib.Path)
ap.add_argument("fixtures", type=pathlib.Path)
ap.add_argument("scratch", type=pathlib.Path)
ap.add_argument("--ansible-playbook", required=True)
ap.add_argument("--make-signed", required=True)
ap.add_argument("--signed", required=True, type=pathlib.Path,
                help="make_signed.py's fixtures: p/, the files of two signers under trust.pem")
ap.add_argument("--chromium", required=True)
ap.add_argument("--openssl", default="openssl")
ap.add_argument("--osslsigncode", default="osslsigncode")
args = ap.parse_args()
args.tool, args.fixtures, args.scratch, args.signed = (
    p.resolve() for p in (args.tool, args.fixtures, args.scratch, args.signed))
check = Checks("fleet")


role = types.SimpleNamespace(**runpy.run_path(PLUGINS / "kestrom_check.py"))
pages = types.SimpleNamespace(**runpy.run_path(PLUGINS / "kestrom_report.py"))
stub = types.SimpleNamespace(**runpy.run_path(
    HERE / "collections/ansible_collections/ansible/windows/plugins/modules/win_command.py"))

OK_FILES = ["delkdo.dll", "npdelkdo.dll", "delkupsrv.exe", "delkcom.exe", "tobgim.dll", "kxgim.dll"]
SIGNED_FILES = OK_FILES[:-1]  # the signed product's kxgim.dll is the older one
WINDOWS_TOOL = "C:\\Program Files\\kestrom\\bin\\kestrom-catalog.exe"
SIGNER = "CN=Kestrom Test Signer, O=Kestrom Tests"
# Pins as an operator writes them: a subject with blanks, a comma and a
# quote, and a key's hash.
PINS = ['CN=Example "Signer", O=Example Ltd\\', "sha256:" + "Ab" * 32]


# Each fleet.json, held to schema/fleet.schema.json; the tool's own JSON
# within ("check") stays open.
fleet_reports = JsonOutputs(json.loads((SOURCE / "schema" / "fleet.schema.json").read_text()),
                            "fleet.schema.json")


def fleet_schema(doc, what):
    fleet_reports(json.dumps(doc), what)


def filters():
    # What a host prints is hostile: each of these is an error or a failure,
    # never a pass.
    row = {"file": "delkdo.dll", "status": "ok"}
    doc = lambda **kw: json.dumps({"files": [row], **kw})
    signed = lambda **kw: json.dumps({"files": [{**row, "signature": {"status": "signed", **kw}}]})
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
        ("a signed row that matched a pin", 0, signed(pin=SIGNER), "", True, None),
        ("a signed row whose \"pin\" is false", 0, signed(pin=False), "", False, None),
        ("a name not in the catalogue", 0, doc(not_in_catalogue=["x.dll"]), "", False, None),
        ("no output", 0, "", "", False, "cannot read the tool's output: the output is not JSON"),
        ("an array", 0, "[]", "", False, "not a JSON object"),
        ("another format", 0, doc(format="other"), "", False, "not a kestrom-check object"),
        ("\"files\" not a list", 0, '{"files": {}}', "", False, "\"files\" is not a list"),
        ("a row without a status", 0, '{"files": [{"file": "a"}]}', "", False,
         "files[0] lacks a string"),
        ("a row that is no object", 0, '{"files": [1]}', "", False, "files[0] is not an object"),
        ("a found version that is no string", 0, json.dumps({"files": [{**row, "found": 1}]}),
         "", False, "files[0].found is not"),
        ("a \"pin\" of true", 0, signed(pin=True), "", False, "signature.pin is not"),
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
    # A host the tool refused (exit 2: a malformed pin) checked nothing, not
    # its signatures either, though it asked for them.
    refused = role.kestrom_verdict({"rc": 2, "stdout": '{"format": "kestrom-check", "error": '
                                    '"--signer: bad"}'}, signatures=True, signers=["sha256:ab"])
    good = role.kestrom_verdict({"rc": 0, "stdout": signed(pin=SIGNER)}, signatures=True,
                                signers=[SIGNER])
    fleet = pages.kestrom_fleet(["good", "refused"], {"good": {"kestrom_verdict": good},
                                                      "refused": {"kestrom_verdict": refused}})
    _, cells = table(pages.kestrom_fleet_markdown(fleet))
    check((fleet["counts"]["signatures"], fleet["counts"]["pinned"]) == (1, 1) and
          fleet["summary"] == "1 of 2 hosts pass, 1 fail; signatures checked on 1 of 2 hosts, "
          "pinned to the product's signer on every one" and
          cells["refused"]["signatures"] == "not checked",
          "a host the tool refused counts as no host whose signatures were checked",
          (fleet["counts"], fleet["summary"], cells["refused"]))
    fleet_schema(fleet, "the fleet.json of a host refused")

    # What the module says of a tool it could not start, in words.
    for msg, said in [
        ("[Errno 2] No such file or directory: b'/nonexistent/kestrom-catalog'",
         "kestrom-catalog is not installed on the host: there is no /nonexistent/kestrom-catalog "
         "(set kestrom_tool to where the tool is)"),
        ("[Errno 13] Permission denied: b'/opt/k\\xc3\\xa9'",
         "kestrom-catalog cannot be run from /opt/k\u00e9: permission denied"),
        ("Unexpected failure during module execution: ... original message: kestrom_check: "
         "kestrom_trust goes with kestrom_signatures", "kestrom_trust goes with kestrom_signatures"),
        ("something else", "something else")]:
        v = role.kestrom_verdict({"rc": 2, "failed": True, "msg": msg})
        check(v["error"] == said, f"verdict: the module's {msg[:20]!r}... in words", v["error"])

    for text, shown in [("a|b", "a\\|b"), ("<b>&", "&lt;b&gt;&amp;"), ("x\ny", "x\\u{000A}y"),
                        ("\u202eevil", "\\u{202E}evil"), ("*_`[]\\", "\\*\\_\\`\\[\\]\\\\"),
                        ("délk.dll", "délk.dll")]:
        check(pages.kestrom_cell(text) == shown, f"a Markdown cell shows {text!r} as {shown!r}",
              pages.kestrom_cell(text))
    check(pages._h('<a href="x">\u202e&\n') == "&lt;a href=&quot;x&quot;&gt;\\u{202E}&amp;\\u{000A}",
          "HTML text is escaped, its controls shown", pages._h('<a href="x">\u202e&\n'))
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
         lambda: role.kestrom_argv("tool", "/a", trust="t.pem")),
        ("kestrom_signers without kestrom_signatures",
         lambda: role.kestrom_argv("tool", "/a", signers=PINS)),
        ("kestrom_signers a string", lambda: role.kestrom_argv("tool", "/a", signatures=True,
                                                               signers=SIGNER)),
        ("an empty signer", lambda: role.kestrom_argv("tool", "/a", signatures=True,
                                                      signers=[""]))]:
        try:
            call()
            check(False, f"the command line refuses {what}")
        except ValueError:
            check(True, f"the command line refuses {what}")
    check(role.kestrom_argv("t", "-d", ["-q"], True, "r.pem", "l.so") ==
          ["t", "--library", "l.so", "--check", "-d", "--signatures", "--trust", "r.pem",
           "--json", "--", "-q"], "the command line: every option, FILEs after --")
    # Each pin one --signer argument, on POSIX as a list and on Windows in
    # the one command line that the C runtime splits back.
    want = ["--check", "C:\\Délk\\", "--signatures", "--signer", PINS[0], "--signer", PINS[1],
            "--json", "--", "delkdo.dll"]
    for tool in ("/usr/bin/kestrom-catalog", WINDOWS_TOOL):
        argv = role.kestrom_argv(tool, "C:\\Délk\\", ["delkdo.dll"], True, signers=PINS)
        check(argv == [tool, *want], f"the command line for {tool}: a --signer for each pin", argv)
    line = role.kestrom_windows_command_line(argv)
    check(stub.split_command_line(line) == [WINDOWS_TOOL, *want],
          "the Windows command line keeps each pin whole", line)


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
        "unsigned": {"kestrom_dir": str(ok), "kestrom_files": OK_FILES,
                     "kestrom_signatures": True},
        "notool": {"kestrom_dir": str(ok), "kestrom_tool": "/nonexistent/kestrom-catalog"},
        "signers": {"kestrom_dir": str(ok), "kestrom_signers": [SIGNER]},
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
        if not v.get("kestrom_windows") and "kestrom_tool" not in v:
            lines.append(f"      kestrom_tool: {json.dumps(str(args.tool))}")
        if "ansible_connection" not in v:
            lines.append("      ansible_connection: local")
    lines += ["  vars:", "    ansible_python_interpreter: \"{{ ansible_playbook_python }}\""]
    return "\n".join(lines) + "\n"


runs = itertools.count(1)


def playbook(*extra, inventory="inventory.yml", report="report"):
    s = args.scratch
    env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
    env.update(ANSIBLE_CONFIG=str(s / "ansible.cfg"), ANSIBLE_HOME=str(s / "home"),
               ANSIBLE_LOCAL_TEMP=str(s / "tmp"), ANSIBLE_NOCOLOR="1", ANSIBLE_FORKS="4",
               ANSIBLE_RETRY_FILES_ENABLED="0",
               ANSIBLE_COLLECTIONS_PATH=str(HERE / "collections"),
               ANSIBLE_COLLECTIONS_SCAN_SYS_PATH="0",
               KESTROM_FLEET_TOOL=str(args.tool), KESTROM_FLEET_WINDOWS_LOG=str(s / "windows.log"))
    p = run(args.ansible_playbook, "-i", s / inventory, ANSIBLE / "check_fleet.yml",
            "-e", json.dumps({"kestrom_report_dir": str(s / report)}), *extra,
            cwd=s, env=env, quiet=True)
    written = s / report / "fleet.json"
    if "--check" not in extra and written.is_file():
        fleet_reports(written.read_text(), f"fleet.json of run {next(runs)}")
    recap = p.stdout.rpartition("PLAY RECAP")[2]
    counts = {h: dict(re.findall(r"(\w+)=(\d+)", rest))
              for h, rest in re.findall(r"^(\S+)\s+:(.*)$", recap, re.M)}
    failed = {h for h, c in counts.items() if c["unreachable"] != "0" or c["failed"] != "0"}
    return p, failed, counts


def last_line(stdout):
    """The msg of the play's last task, and that task's name."""
    tasks = re.findall(r"^TASK \[([^\]]*)\] \*+\n(.*?)(?=^TASK \[|^PLAY RECAP)", stdout, re.M | re.S)
    name, out = tasks[-1] if tasks else ("", "")
    msg = re.search(r'^\s+"msg": (".*")$', out, re.M)
    return name, json.loads(msg.group(1)) if msg else None


def tool_json(*argv):
    p = subprocess.run([args.tool, *argv], capture_output=True, timeout=120)
    return json.loads(p.stdout)


def table(md):
    rows = [l for l in md.splitlines() if l.startswith("| ")]
    split = lambda l: [c.strip() for c in re.split(r"(?<!\\)\|", l)[1:-1]]
    head = split(rows[0])
    return head, {split(l)[0]: dict(zip(head, split(l))) for l in rows[1:]}


class Dom(html.parser.HTMLParser):
    """What a person sees of fleet.html, read from the DOM that chromium
    dumps: the summary, the changes, and the matrix's rows, each its class,
    its host and its cells' (class, text)."""

    def __init__(self, text):
        super().__init__()
        self.summary, self.changes, self.rows, self.tags = None, None, [], []
        self.scripts, self._in, self._cell, self.policy = 0, [], None, None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags.append(tag)
        self.scripts += tag == "script"
        if tag == "meta" and a.get("http-equiv") == "Content-Security-Policy":
            self.policy = a.get("content")
        if a.get("id") in ("summary", "changes"):
            self._in.append([a["id"], tag, ""])
        if tag == "tr" and self._in_body:
            self.rows.append({"class": a.get("class"), "cells": []})
        if tag in ("th", "td") and self._in_body and self.rows:
            self._cell = [a.get("class"), ""]
        if tag == "tbody":
            self._in_body = True

    _in_body = False

    def handle_endtag(self, tag):
        for entry in self._in:
            entry[2] += " "  # the end of an element is a break in its text
        if self._in and self._in[-1][1] == tag:
            name, _, text = self._in.pop()
            setattr(self, name, " ".join(text.split()))
        if tag in ("th", "td") and self._cell is not None:
            self.rows[-1]["cells"].append((self._cell[0], " ".join(self._cell[1].split())))
            self._cell = None
        if tag == "span" and self._cell is not None:
            self._cell[1] += " "
        if tag == "tbody":
            self._in_body = False

    def handle_data(self, data):
        for entry in self._in:
            entry[2] += data
        if self._cell is not None:
            self._cell[1] += data


def render(page, png, width=1600, height=1200):
    """page as chromium shows it: its DOM, and a PNG of it.  Headless
    chromium needs scripts for its own work (scriptEnabled=false leaves no
    screenshot and no DOM), so the page is shown with them on: it has none,
    and its policy (default-src 'none') forbids them, which check_page
    holds it to."""
    ud = args.scratch / "chromium" / png.stem
    shutil.rmtree(ud, ignore_errors=True)
    ud.mkdir(parents=True)
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={ud}",
             f"--window-size={width},{height}"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # chromium refuses root without it
    env = {**os.environ, "HOME": str(ud), "XDG_CONFIG_HOME": str(ud), "XDG_CACHE_HOME": str(ud)}
    shot = run(args.chromium, *flags, f"--screenshot={png}", page.as_uri(), env=env, timeout=180)
    dom = run(args.chromium, *flags, "--dump-dom", page.as_uri(), env=env, timeout=180)
    check(shot.returncode == 0 and png.is_file() and png.stat().st_size > 10000 and
          dom.returncode == 0 and "</html>" in dom.stdout,
          f"chromium renders {page.name} of {png.stem} to a PNG and a DOM",
          f"{shot.stderr[-2000:]}\n{dom.stderr[-2000:]}")
    return Dom(dom.stdout)


def check_page(dom, fleet, what):
    """The page as rendered: the summary on top, a row for each host, the
    failing first, and each cell marked as its row of fleet.json says."""
    v = fleet["hosts"]
    check(dom.summary == ("✓ " if fleet["pass"] else "✗ ") + pages._sentence(fleet["summary"])
          and dom.tags.index("p") < dom.tags.index("table") and
          dom.scripts == 0 and dom.policy == "default-src 'none'; style-src 'unsafe-inline'",
          f"{what}: the summary on top, no script, and a policy that allows none and no request",
          (dom.summary, dom.policy))
    order = [r["cells"][0][1] for r in dom.rows]
    want = [h for h in v if not v[h]["pass"]] + [h for h in v if v[h]["pass"]]
    check(order == [pages._h(h).replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">")
                    .replace("&quot;", '"') for h in want],
          f"{what}: a row for each host, the failing first", order[:20])
    wrong = []
    for host, r in zip(want, dom.rows):
        h = v[host]
        cells = r["cells"][3:]
        if r["class"] != ("pass" if h["pass"] else "fail") or \
                not r["cells"][1][1].startswith("✓ pass" if h["pass"] else "✗ "):
            wrong.append((host, r["class"], r["cells"][1]))
        if h["error"] is not None:
            if cells != [("error", h["error"])] and len(h["error"]) < 200:
                wrong.append((host, cells))
            continue
        rows = {f["file"]: f for f in h["files"]}
        for name, (cls, text) in zip(fleet["files"], cells):
            row = rows.get(name)
            want_cls = "none" if row is None else "pass" if row["pass"] else "fail"
            if cls != want_cls or (row is not None and ((row["found"] or "no version") not in text
                                   or ("✗" in text) == row["pass"])):
                wrong.append((host, name, cls, text))
    check(not wrong, f"{what}: each cell's class, symbol and version as its row", wrong[:5])


def report(hosts, p, failed, modern):
    s = args.scratch
    want_failed = {"older", "nodir", "untrusted", "gone", "unset", "unsigned", "notool",
                   "signers"} | (set() if modern else {"dollar"})
    check(p.returncode == 4 and failed == want_failed,
          f"ansible-playbook fails exactly the hosts whose product does not pass, or that it "
          f"cannot reach: {sorted(want_failed)}",
          f"exit {p.returncode}, failed {sorted(failed)}\n{p.stdout}")
    try:
        fleet = json.loads((s / "report" / "fleet.json").read_text())
        md = (s / "report" / "fleet.md").read_text()
    except (OSError, ValueError) as e:
        check(False, "the fleet report is written", e)
        return None
    v = fleet["hosts"]
    check(fleet["format"] == "kestrom-fleet" and fleet["version"] == 1 and fleet["pass"] is False
          and list(v) == list(hosts) and set(fleet["failed"]) == want_failed and
          fleet["changes"] is None,
          "fleet.json: every host, in the inventory's order, the failed ones listed, no previous "
          "report to compare with", json.dumps(fleet)[:2000])
    n, passing = len(hosts), len(hosts) - len(want_failed)
    check(fleet["summary"] == f"{passing} of {n} hosts pass, {n - passing} fail; signatures "
          f"checked on 3 of {n} hosts" and
          [v[h]["signatures"] for h in ("ok", "signed", "untrusted", "unsigned", "gone")] ==
          [False, True, True, True, None],
          "fleet.json: the summary, and whether each host's signatures were checked",
          fleet["summary"])

    # Each host's rows are what the tool itself says of its product.
    def rows(name):
        h = hosts[name]
        argv = ["--check", h["kestrom_dir"], "--json"]
        if h.get("kestrom_signatures"):
            argv.append("--signatures")
        if h.get("kestrom_trust"):
            argv += ["--trust", h["kestrom_trust"]]
        return tool_json(*argv, "--", *h.get("kestrom_files", []))

    for name, passes in [("ok", True), ("older", False), ("signed", True),
                         ("untrusted", False), ("windows", True), ("unsigned", False)]:
        doc = rows(name)
        want = [(f["file"], f["status"], f["expected"], f["found"],
                 (f.get("signature") or {}).get("status"), (f.get("signature") or {}).get("signer"))
                for f in doc["files"]]
        got = [(f["file"], f["status"], f["expected"], f["found"], f["signature"], f["signer"])
               for f in v[name]["files"]]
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
    older = {f["file"]: (f["pass"], f["words"]) for f in v["older"]["files"]}
    check(older.get("delkdo.dll") == (True, "version ok (1.0.0.4)") and
          older.get("kxgim.dll") == (False, "version older: 1.1.0.9, expected 1.1.0.17") and
          older.get("molveydownloader.exe") == (False, "no version (no resource directory), "
                                                       "expected 1.0.0.1"),
          "host older: ok rows pass, the others fail, each in words", older)
    check(v["untrusted"]["files"] and
          all(f["signature"] == "untrusted" and f["status"] == "ok" and not f["pass"] and
              f["words"].endswith(", signature untrusted: the signer's chain does not reach a "
                                  "trusted root") for f in v["untrusted"]["files"]),
          "host untrusted: rows ok by version fail on their signature, with its reason",
          v["untrusted"])
    check(v["nodir"]["exit"] == 2 and hosts["nodir"]["kestrom_dir"] in (v["nodir"]["error"] or ""),
          "host nodir: exit 2, the tool's error, which names the DIR", v["nodir"])
    check(v["windows"]["check"] and v["windows"]["check"].get("directory") ==
          hosts["windows"]["kestrom_dir"],
          "host windows: the DIR read back as UTF-8, \"{{\" not taken for a template",
          v["windows"]["check"] and v["windows"]["check"].get("directory"))
    for name, error in [
        ("gone", pages.NOT_CHECKED),
        ("unset", "kestrom_dir is not set: name the host's product directory in the inventory"),
        ("notool", "kestrom-catalog is not installed on the host: there is no "
                   "/nonexistent/kestrom-catalog (set kestrom_tool to where the tool is)"),
        ("signers", "kestrom_signers goes with kestrom_signatures")]:
        check(v[name]["error"] == error, f"host {name}: the report says why, in words",
              v[name]["error"])
    if modern:
        check(v["dollar"]["pass"], "host dollar: \"$HOME\" is passed as it is", v["dollar"])
    else:
        check("would expand" in (v["dollar"]["error"] or ""),
              "host dollar: refused, the report saying why", v["dollar"])
    catalogue = str(args.fixtures / "catalogue")
    for said in [f"the product in {catalogue} does not pass: delksrv.exe: version older: 1.0.0.2, "
                 "expected 1.0.0.3; delkbiz.dll: version newer: 1.0.1.0, expected 1.0.0.6; ",
                 "delkcom.exe: version ok (1.0.0.1), signature unsigned",
                 "could not be checked: kestrom-catalog is not installed on the host",
                 "the product could not be checked: kestrom_dir is not set"]:
        check(said in p.stdout, f"a failed task says {said[-60:]!r}", p.stdout[-3000:])
    check("[Errno" not in p.stdout, "no failure reads as the module's [Errno N]", p.stdout)
    name, line = last_line(p.stdout)
    check(name.endswith("Say how the fleet stands and where the report is") and
          line == pages.kestrom_summary_line(fleet, str(s / "report" / "fleet.html")) and
          line.startswith("kestrom fleet report: " + fleet["summary"] + "; failing: older, "),
          "the play ends with one line: the summary, the failing hosts and the report's path",
          f"{name}: {line}")

    head, cells = table(md)
    files = [pages.kestrom_cell(f) for f in fleet["files"]]
    check(head == ["host", "verdict", "signatures", *files] and list(cells) == list(hosts),
          "fleet.md: a row for each host, a column for each file", md)
    marked = lambda c: c.startswith("**✗")
    for name in hosts:
        verdict = cells[name]["verdict"]
        by_file = {f["file"]: f["pass"] for f in v[name]["files"]}
        want = {pages.kestrom_cell(f): not by_file[f] if f in by_file else None
                for f in fleet["files"]}
        got = {f: marked(cells[name][f]) if cells[name][f] != "—" else None for f in files}
        check(got == want and marked(verdict) != v[name]["pass"] and
              (v[name]["error"] is None) != verdict.startswith("**✗ error**"),
              f"fleet.md, host {name}: the failing cells marked, the others not", cells[name])
    check(cells["older"]["kxgim.dll"] == "**✗ version older: 1.1.0.9, expected 1.1.0.17**" and
          cells["untrusted"]["delkdo.dll"] == "**✗ version ok (1.0.0.4), signature untrusted**" and
          cells["unsigned"]["delkcom.exe"] == "**✗ version ok (1.0.0.1), signature unsigned**" and
          cells["ok"]["delkdo.dll"] == "version ok (1.0.0.4)" and cells["ok"]["delksrv.exe"] == "—"
          and cells["signed"]["signatures"] == "checked" and
          cells["ok"]["signatures"] == "not checked",
          "fleet.md: a cell says the version found and expected, and the signature where checked",
          md)
    check(md.startswith("# kestrom fleet report\n\n" + pages.kestrom_cell(
        pages._sentence(fleet["summary"])) + " Failing: older, ") and
          "\n- older: delksrv.exe: version older: 1.0.0.2, expected 1.0.0.3; " in md,
          "fleet.md: the summary on top, and why each failing host fails", md[:600])
    check_page(render(s / "report" / "fleet.html", s / "play.png"), fleet, "the play's fleet.html")
    return fleet


# The reason the tool gives a signature whose signer matches no --signer.
WHY = f'the signer "{SIGNER}" is not the product\'s signer: it matches no --signer'


def pinned(first):
    """A pin mismatch, as the tool reports one, from the signed host's JSON
    of the run: the same rows pinned to another signer, and to its own."""
    doc = json.loads((args.scratch / "report" / "hosts" / "signed.json").read_text())
    other = "CN=Another Signer, O=Elsewhere"
    mismatch = copy.deepcopy(doc)
    mismatch.update({"signers": [other], "pass": False})
    for f in mismatch["files"]:
        f["pass"] = False
        f["signature"].update(status="untrusted", pin=False, reason=WHY)
    match = copy.deepcopy(doc)
    match["signers"] = [other, SIGNER]
    for f in match["files"]:
        f["signature"]["pin"] = SIGNER
    verdicts = {"mismatch": role.kestrom_verdict({"rc": 1, "stdout": json.dumps(mismatch)}, True),
                "match": role.kestrom_verdict({"rc": 0, "stdout": json.dumps(match)}, True)}
    fleet = pages.kestrom_fleet(list(verdicts), {h: {"kestrom_verdict": v}
                                                 for h, v in verdicts.items()})
    fleet_schema(fleet, "the pinned fleet.json")
    v = fleet["hosts"]
    rows = v["mismatch"]["files"]
    check(not v["mismatch"]["pass"] and v["match"]["pass"] and v["mismatch"]["signers"] == [other]
          and rows and all(f["pin"] is False and not f["pass"] and
                           f["words"].endswith(", pin mismatch: " + WHY)
                           for f in rows) and
          all(f["pin"] == SIGNER and f["words"].endswith(", signature signed")
              for f in v["match"]["files"]) and
          fleet["summary"] == "1 of 2 hosts pass, 1 fail; signatures checked on every host, "
          "pinned to the product's signer on every one",
          "fleet.json: \"pin\": false is a failing row, a pin mismatch in words", fleet)
    head, cells = table(pages.kestrom_fleet_markdown(fleet))
    check(cells["mismatch"]["delkdo.dll"] ==
          f"**✗ version ok (1.0.0.4), pin mismatch (signed by {SIGNER})**" and
          cells["match"]["delkdo.dll"] == "version ok (1.0.0.4), signature signed" and
          cells["mismatch"]["signatures"] == "checked, pinned",
          "fleet.md: a pin mismatch shown as such, naming the signer", cells)
    page = pages.kestrom_fleet_html(fleet)
    check(page.count(f'<span>✗ pin mismatch</span><span class="signer">signed by {SIGNER}</span>')
          == len(rows) and
          page.count("<span>✓ signed</span>") == len(v["match"]["files"]),
          "fleet.html: a pin mismatch shown as such, naming the signer", page[-3000:])
    return verdicts["mismatch"]


def pinned_play():
    """The role on hosts whose products hold files of two signers under the
    one root (make_signed.py's p/), pinned to the first signer: by its
    subject where it signed every file (passes) and where one file is the
    second signer's (fails, a pin mismatch that names that signer); by its
    key's SHA-256, in capitals, where a file bears that key under another
    subject (passes, each row's pin the one given); and by a sha256: pin
    the tool refuses (an error, in the tool's words)."""
    s = args.scratch / "pinned"
    s.mkdir()
    cases = {c["file"]: c for c in json.loads((args.signed / "cases.json").read_text())
             if c["dir"] == "p"}
    # The first signer's files, and one of the second's, whose versions are
    # the catalogue's.
    own, other, renamed = ["delkdo.dll", "delkcom.exe"], "npdelkdo.dll", "tobgim.dll"
    first, second = cases[own[0]], cases[other]
    check(cases["delkcom.exe"]["signer"] == first["signer"] != second["signer"] and
          cases[renamed]["key"] == first["key"] and cases[renamed]["signer"] != first["signer"],
          "p/: the files of two signers, and the first signer's key under another subject",
          [cases[f] for f in (*own, other, renamed)])
    key = "sha256:" + first["key"].removeprefix("sha256:").upper()
    hosts = {}
    for name, files, pins in [("first", own, [first["signer"]]),
                              ("mixed", own + [other], [first["signer"]]),
                              ("key", own + [renamed], [key]),
                              ("badkey", own, [key[:-1]])]:
        (s / name).mkdir()
        for f in files:
            shutil.copy(args.signed / "p" / f, s / name / f)
        hosts[name] = {"kestrom_dir": str(s / name), "kestrom_files": files,
                       "kestrom_signatures": True, "kestrom_trust": str(args.signed / "trust.pem"),
                       "kestrom_signers": pins}
    (args.scratch / "pinned.yml").write_text(inventory(hosts))
    p, failed, _ = playbook(inventory="pinned.yml", report="pinned-report")
    report = s.parent / "pinned-report"
    fleet = json.loads((report / "fleet.json").read_text())
    v = fleet["hosts"]
    check(p.returncode == 2 and failed == {"mixed", "badkey"} == set(fleet["failed"]) and
          fleet["summary"] == "2 of 4 hosts pass, 2 fail; signatures checked on 3 of 4 hosts, "
          "pinned to the product's signer on every one" and
          (fleet["counts"]["signatures"], fleet["counts"]["pinned"]) == (3, 3),
          "pinned: the hosts where a file is not the first signer's, or the pin is refused, fail;"
          " the one refused checked no signature",
          f"exit {p.returncode}, failed {sorted(failed)}, {fleet['summary']}\n{p.stdout}")
    rows = {h: {f["file"]: f for f in v[h]["files"]} for h in ("first", "mixed", "key")}
    why = f'the signer "{second["signer"]}" is not the product\'s signer: it matches no --signer'
    mismatch = rows["mixed"][other]
    check(all(v[h]["signers"] == hosts[h]["kestrom_signers"] for h in hosts) and
          all(f["pin"] == hosts[h]["kestrom_signers"][0] and f["pass"] and f["signature"] ==
              "signed" for h in ("first", "key") for f in rows[h].values()) and
          list(rows["key"]) == own + [renamed] and
          all(rows["mixed"][f]["pin"] == first["signer"] for f in own) and
          (mismatch["pin"], mismatch["pass"], mismatch["signer"], mismatch["words"]) ==
          (False, False, second["signer"], "version ok (1.0.0.4), pin mismatch: " + why),
          "fleet.json: the first signer's files signed, each with the pin as given (the key's "
          "in capitals too); the second signer's file a pin mismatch, saying whose it is", v)
    check(v["badkey"]["exit"] == 2 and v["badkey"]["error"] ==
          f'--signer: "{key[:-1]}" is not sha256: and 64 hex digits; see kestrom-catalog --help',
          "a sha256: pin of 63 digits: the host fails with the tool's error", v["badkey"])
    said = f"does not pass: {other}: version ok (1.0.0.4), pin mismatch: {why}"
    check(json.dumps(said)[1:-1] in p.stdout,
          "pinned: the failed task says whose signature it is", p.stdout[-3000:])

    shown = f"pin mismatch (signed by {second['signer']})"
    _, cells = table((report / "fleet.md").read_text())
    check(cells["mixed"][other] == f"**✗ version ok (1.0.0.4), {shown}**" and
          cells["mixed"]["delkdo.dll"] == "version ok (1.0.0.4), signature signed" and
          cells["key"][renamed] == "version ok (2.5.6.0), signature signed" and
          cells["key"]["signatures"] == "checked, pinned" and
          cells["badkey"]["signatures"] == "not checked",
          "pinned, fleet.md: the pin mismatch marked, naming the signer; the host whose pin the "
          "tool refused not checked", cells)
    dom = Dom((report / "fleet.html").read_text())
    row = next(r for r in dom.rows if r["cells"][0][1] == "mixed")
    cell = dict(zip(fleet["files"], row["cells"][3:]))
    check(cell[other] == ("fail", f"✓ ok 1.0.0.4 ✗ pin mismatch signed by {second['signer']}") and
          cell["delkdo.dll"] == ("pass", "✓ ok 1.0.0.4 ✓ signed"),
          "pinned, fleet.html: the pin mismatch marked, naming the signer", row)
    json_outputs = JsonOutputs()
    for fetched in sorted((report / "hosts").iterdir()):
        json_outputs(fetched.read_text(), "pinned " + fetched.name)
    json_outputs.finish(check)


def fleet_of(size, verdicts, previous=None):
    """A fleet of size hosts, each one of verdicts in turn, named so that a
    page must escape them; written with its pages, and compared with
    previous (a fleet.json) when given."""
    d = args.scratch / f"fleet{size}"
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir()
    if previous:
        (d / "fleet.json").write_text(json.dumps(previous))
    names = [f"host{i:04}.<b>&{'é' if i % 7 == 0 else ''}" for i in range(size)]
    hostvars = {h: {"kestrom_verdict": verdicts[i % len(verdicts)]} for i, h in enumerate(names)}
    start = time.monotonic()
    fleet = pages.kestrom_fleet(names, hostvars, str(d / "fleet.json"))
    (d / "fleet.json").write_text(json.dumps(fleet, indent=4) + "\n")
    (d / "fleet.md").write_text(pages.kestrom_fleet_markdown(fleet))
    (d / "fleet.html").write_text(pages.kestrom_fleet_html(fleet))
    took = time.monotonic() - start
    fleet_schema(fleet, f"the fleet.json of {size} hosts")
    print(f"        {size} hosts: the report made and written in {took:.2f} s, fleet.html "
          f"{(d / 'fleet.html').stat().st_size} bytes")
    return d, fleet


def fleets(first, mismatch):
    verdicts = list(first["hosts"].values()) + [mismatch]
    # The previous report: the same fleet with every host's verdict turned
    # over in each tenth host, and one host that has since gone.
    _, before = fleet_of(100, verdicts)
    previous = copy.deepcopy(before)
    flipped = list(previous["hosts"])[::10]
    for h in flipped:
        previous["hosts"][h]["pass"] = not previous["hosts"][h]["pass"]
    previous["hosts"]["retired.example.org"] = {"pass": True}
    d, fleet = fleet_of(100, verdicts, previous)
    now = fleet["hosts"]
    check(fleet["changes"] == {
        "started_passing": [h for h in flipped if now[h]["pass"]],
        "stopped_passing": [h for h in flipped if not now[h]["pass"]],
        "new": [], "gone": ["retired.example.org"]},
        "100 hosts: the changes since the previous report", fleet["changes"])
    dom = render(d / "fleet.html", args.scratch / "fleet100.png", 1900, 2400)
    check_page(dom, fleet, "fleet.html of 100 hosts")
    stopped = ", ".join(h for h in flipped if not now[h]["pass"])
    check(dom.changes and "stopped passing: " + stopped in dom.changes and
          "no longer in the report: retired.example.org" in dom.changes,
          "fleet.html of 100 hosts: the changes since the previous report", dom.changes)

    d, fleet = fleet_of(1000, verdicts)
    page = (d / "fleet.html").read_text()
    check(not re.search(r"<script|<link|<img|<iframe|\bsrc=|\bhref=|url\(|@import", page) and
          "default-src 'none'" in page and len(page) < 16 << 20,
          "1,000 hosts: fleet.html is one file, under 16 MiB, that asks for nothing else",
          len(page))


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

    p, failed, _ = playbook()
    first = report(hosts, p, failed, modern)
    log = [json.loads(l) for l in (s / "windows.log").read_text().splitlines()]
    want = [WINDOWS_TOOL, "--check", hosts["windows"]["kestrom_dir"], "--json", "--", *OK_FILES]
    check(log == [want], "host windows: win_command given the tool's arguments, once", log)
    if first is None:
        check.finish()
    mismatch = pinned(first)
    pinned_play()
    fleets(first, mismatch)

    # A second run with one host mended and one broken: the report says so.
    hosts["untrusted"]["kestrom_trust"] = hosts["signed"]["kestrom_trust"]
    hosts["ok"]["kestrom_dir"] = str(args.fixtures / "catalogue")
    (s / "inventory.yml").write_text(inventory(hosts))
    p, failed, _ = playbook()
    second = json.loads((s / "report" / "fleet.json").read_text())
    check(second["changes"] == {"started_passing": ["untrusted"], "stopped_passing": ["ok"],
                                "new": [], "gone": []} and
          "Since the previous report: started passing: untrusted; stopped passing: ok." in
          (s / "report" / "fleet.md").read_text(),
          "a second run: the report says which host started and which stopped passing",
          second["changes"])
    dom = Dom((s / "report" / "fleet.html").read_text())
    check(dom.changes == "Since the previous report started passing: untrusted stopped passing: ok",
          "a second run: fleet.html says what changed", dom.changes)
    # A third run finds what the second found, and says no host changed; a
    # fourth, the same again, changes nothing.
    playbook()
    check(json.loads((s / "report" / "fleet.json").read_text())["changes"] ==
          {"started_passing": [], "stopped_passing": [], "new": [], "gone": []} and
          "Since the previous report: no host started or stopped passing." in
          (s / "report" / "fleet.md").read_text(),
          "a third run, the same: the report says no host started or stopped passing")
    p, failed, counts = playbook()
    check(all(c["changed"] == "0" for c in counts.values()),
          "a fourth run, the same again: nothing changes", counts)

    # A dry run checks as well, fails the same hosts and writes nothing.
    shutil.rmtree(s / "report")
    p, dry_failed, _ = playbook("--check")
    name, line = last_line(p.stdout)
    check(p.returncode == 4 and dry_failed == failed and not (s / "report").exists() and
          line.endswith("; no report written (a dry run)"),
          "--check: the same hosts fail, no report is written, and the last line says so",
          f"exit {p.returncode}, failed {sorted(dry_failed)}, {line}\n{p.stdout}")
    fleet_reports.finish(check)
    check.finish()


main()
