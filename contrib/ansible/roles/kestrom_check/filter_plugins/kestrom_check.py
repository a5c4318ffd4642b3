# SPDX-License-Identifier: MIT
"""Filters of the kestrom_check role: the tool's command line, for POSIX
hosts (an argv list) and for Windows hosts (one command line), the verdict
read from what the tool printed, and the fleet report made of the verdicts.

What a host printed is hostile: it is parsed within bounds, checked member
by member, and every string taken from it is marked unsafe, so that Ansible
never evaluates a template that a host's output carries."""
import json
import re
import unicodedata

try:
    from ansible.errors import AnsibleFilterError
    from ansible.utils.unsafe_proxy import wrap_var
except ImportError:  # imported outside Ansible, by the tests
    AnsibleFilterError = ValueError

    def wrap_var(v):
        return v

# The most of its standard output or error that a host's verdict reads; a
# check of a whole product prints a few kilobytes.
MAX_OUTPUT = 4 << 20
MAX_ERROR = 4096
MAX_FILES = 4096


def _text(value, what):
    if not isinstance(value, str) or not value or "\0" in value:
        raise AnsibleFilterError(f"kestrom_check: {what} must be a non-empty string without NUL")
    return str(value)


def kestrom_argv(tool, directory, files=None, signatures=False, trust=None, library=None,
                 expanded=False):
    """The tool's arguments, first the tool: --check DIRECTORY --json, the
    options asked for, and FILEs after "--", so that no name is taken for an
    option.  Raises on an argument that is not a string, and when expanded
    (the module that runs it expands "~" and "$NAME"), on one that would
    be changed."""
    argv = [_text(tool, "kestrom_tool")]
    if library:
        argv += ["--library", _text(library, "kestrom_library")]
    argv += ["--check", _text(directory, "kestrom_dir")]
    if signatures:
        argv.append("--signatures")
        if trust:
            argv += ["--trust", _text(trust, "kestrom_trust")]
    elif trust:
        raise AnsibleFilterError("kestrom_check: kestrom_trust goes with kestrom_signatures")
    argv.append("--json")
    if files:
        if isinstance(files, str) or not isinstance(files, (list, tuple)):
            raise AnsibleFilterError("kestrom_check: kestrom_files must be a list of names")
        argv += ["--"] + [_text(f, "each of kestrom_files") for f in files]
    for a in argv if expanded else []:
        if "$" in a or a.startswith("~"):
            raise AnsibleFilterError(f"kestrom_check: {json.dumps(a)}: before ansible-core 2.16 "
                                     "the command module would expand its \"$\" or \"~\"")
    return wrap_var(argv)


def _windows_quoted(arg):
    # A program's C runtime splits its command line into arguments: inside
    # quotes, backslashes are literal unless a quote follows them, so those
    # before a quote (or before the closing quote) are doubled.
    if arg and not re.search(r'[\s"]', arg):
        return arg
    out, backslashes = ['"'], 0
    for c in arg:
        if c == "\\":
            backslashes += 1
            continue
        out.append("\\" * (backslashes * 2 + 1 if c == '"' else backslashes) + c)
        backslashes = 0
    out.append("\\" * backslashes * 2 + '"')
    return "".join(out)


def kestrom_windows_command_line(argv):
    """The one command line that a Windows program's C runtime splits into
    argv again.  The program's own name is quoted alone, as Windows reads it:
    it may hold neither a quote nor a line break."""
    if not argv or not all(isinstance(a, str) and "\0" not in a for a in argv):
        raise AnsibleFilterError("kestrom_check: each argument must be a string without NUL")
    if '"' in argv[0] or "\n" in argv[0]:
        raise AnsibleFilterError("kestrom_check: kestrom_tool cannot hold a quote on Windows")
    return wrap_var(" ".join([f'"{argv[0]}"'] + [_windows_quoted(a) for a in argv[1:]]))


def _bounded(text, limit):
    text = text if isinstance(text, str) else ""
    return text if len(text) <= limit else text[:limit] + "..."


def _row(entry, index):
    if not isinstance(entry, dict):
        raise ValueError(f"files[{index}] is not an object")
    name, status = entry.get("file"), entry.get("status")
    if not isinstance(name, str) or not isinstance(status, str):
        raise ValueError(f"files[{index}] lacks a string \"file\" or \"status\"")
    signature = entry.get("signature")
    sig_status = signature.get("status") if isinstance(signature, dict) else None
    if signature is not None and not isinstance(sig_status, str):
        raise ValueError(f"files[{index}].signature lacks a string \"status\"")
    verdict = entry.get("pass")
    if verdict is not None and not isinstance(verdict, bool):
        raise ValueError(f"files[{index}].pass is not a boolean")
    # Without a verdict of its own, a row passes when its version is ok and
    # its signature, where one was checked, is signed.
    derived = status == "ok" and sig_status in (None, "signed")
    return {"file": name, "status": status, "signature": sig_status,
            "pass": derived if verdict is None else verdict and derived}


def _document(stdout):
    if len(stdout) > MAX_OUTPUT:
        raise ValueError(f"the output is longer than {MAX_OUTPUT} characters")
    try:
        doc = json.loads(stdout)
    except ValueError as e:
        raise ValueError(f"the output is not JSON: {e}") from None
    except RecursionError:
        raise ValueError("the output nests too deep") from None
    if not isinstance(doc, dict):
        raise ValueError("the output is not a JSON object")
    if doc.get("format", "kestrom-check") != "kestrom-check":
        raise ValueError("the output is not a kestrom-check object")
    return doc


def kestrom_verdict(result):
    """A host's verdict from the registered result of the tool's run:
    {"pass", "exit", "error", "files": [{"file", "status", "signature",
    "pass"}], "check": the tool's JSON object or None}.  The host passes only
    when the tool exited 0, its "pass" member (where it has one) is true and
    every row passes; exit 2, or output that is not the tool's, is an error."""
    result = result if isinstance(result, dict) else {}
    rc = result.get("rc")
    stdout, stderr = result.get("stdout"), result.get("stderr")
    stdout = stdout if isinstance(stdout, str) else ""
    stderr = stderr if isinstance(stderr, str) else ""
    verdict = {"pass": False, "exit": rc if isinstance(rc, int) else None, "error": None,
               "files": [], "check": None}
    try:
        doc = _document(stdout)
    except ValueError as e:
        doc, problem = None, str(e)
    if rc == 2 or rc not in (0, 1):
        said = doc.get("error") if doc else None
        said = said if isinstance(said, str) else stderr.strip() or result.get("msg")
        verdict["error"] = _bounded(said if isinstance(said, str) and said else
                                    f"the tool exited {rc}", MAX_ERROR)
        verdict["check"] = doc
        return wrap_var(verdict)
    try:
        if doc is None:
            raise ValueError(problem)
        files = doc.get("files")
        if not isinstance(files, list) or len(files) > MAX_FILES:
            raise ValueError(f"\"files\" is not a list of at most {MAX_FILES} rows")
        verdict["files"] = [_row(f, i) for i, f in enumerate(files)]
        unknown = doc.get("not_in_catalogue", [])
        if not isinstance(unknown, list) or not all(isinstance(n, str) for n in unknown):
            raise ValueError("\"not_in_catalogue\" is not a list of names")
        verdict["files"] += [{"file": n, "status": "not in the catalogue", "signature": None,
                              "pass": False} for n in unknown[:MAX_FILES]]
        top = doc.get("pass")
        if top is not None and not isinstance(top, bool):
            raise ValueError("\"pass\" is not a boolean")
    except ValueError as e:
        verdict["error"] = _bounded(f"cannot read the tool's output: {e}", MAX_ERROR)
        return wrap_var(verdict)
    verdict["check"] = doc
    verdict["pass"] = rc == 0 and top is not False and all(f["pass"] for f in verdict["files"])
    return wrap_var(verdict)


def kestrom_fleet(hosts, hostvars):
    """The fleet report: {"format": "kestrom-fleet", "version": 1, "pass",
    "failed": [host...], "files": [name...], "hosts": {host: verdict}}, a host
    without a verdict (it did not get that far) failing with an error."""
    report = {"format": "kestrom-fleet", "version": 1, "hosts": {}, "files": [], "failed": []}
    for host in hosts:
        verdict = hostvars.get(host, {}).get("kestrom_verdict")
        if not isinstance(verdict, dict):
            verdict = {"pass": False, "exit": None, "error": "no result: the host was not checked",
                       "files": [], "check": None}
        report["hosts"][host] = verdict
        if not verdict["pass"]:
            report["failed"].append(host)
    # The files in the order of the host that checked the most of them (the
    # catalogue's, when one checked every file), then those the others add.
    for verdict in sorted(report["hosts"].values(), key=lambda v: -len(v["files"])):
        for row in verdict["files"]:
            if row["file"] not in report["files"]:
                report["files"].append(row["file"])
    report["pass"] = bool(hosts) and not report["failed"]
    return wrap_var(report)


def _shown(c):
    if unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp"):
        return "\\u{%04X}" % ord(c)  # a line break, or a bidirectional control
    if c in "\\`*_[]|~":
        return "\\" + c
    return {"&": "&amp;", "<": "&lt;", ">": "&gt;"}.get(c, c)


def kestrom_cell(text):
    """Text put in one cell of a Markdown table: what would end the cell or
    the row, or start markup or HTML, is escaped; control, format and line
    separator characters are shown as \\u{XXXX}."""
    return "".join(_shown(c) for c in str(text))


def kestrom_host_file(host):
    """A file name for a host's output on the controller: the inventory name,
    each character but letters, digits, "-" and "_" as %XX of its UTF-8."""
    return "".join(c if re.fullmatch(r"[A-Za-z0-9_-]", c) else
                   "".join("%%%02X" % b for b in c.encode()) for c in str(host)) + ".json"


class FilterModule:
    def filters(self):
        return {"kestrom_argv": kestrom_argv,
                "kestrom_windows_command_line": kestrom_windows_command_line,
                "kestrom_verdict": kestrom_verdict, "kestrom_fleet": kestrom_fleet,
                "kestrom_cell": kestrom_cell, "kestrom_host_file": kestrom_host_file}
