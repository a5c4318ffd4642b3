# SPDX-License-Identifier: MIT
"""Filters of the kestrom_check role, on the host's side: the tool's command
line, for POSIX hosts (an argv list) and for Windows hosts (one command
line), and the verdict read from what the tool printed.  The report made of
the verdicts is kestrom_report.py's.

What a host printed is hostile: it is parsed within bounds, checked member
by member, and every string taken from it is marked unsafe, so that Ansible
never evaluates a template that a host's output carries."""
import ast
import json
import re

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
# The most of any one string of a row (a name, a version, a reason) kept.
MAX_TEXT = 1024


def _text(value, what):
    if not isinstance(value, str) or not value or "\0" in value:
        raise AnsibleFilterError(f"kestrom_check: {what} must be a non-empty string without NUL")
    return str(value)


def _names(value, what):
    if isinstance(value, str) or not isinstance(value, (list, tuple)):
        raise AnsibleFilterError(f"kestrom_check: {what} must be a list")
    return [_text(v, f"each of {what}") for v in value]


def kestrom_argv(tool, directory, files=None, signatures=False, trust=None, library=None,
                 expanded=False, signers=None):
    """The tool's arguments, first the tool: --check DIRECTORY --json, the
    options asked for (a --signer for each of signers), and FILEs after
    "--", so that no name is taken for an option.  Raises on an argument
    that is not a string, and when expanded (the module that runs it expands
    "~" and "$NAME"), on one that would be changed."""
    argv = [_text(tool, "kestrom_tool")]
    if library:
        argv += ["--library", _text(library, "kestrom_library")]
    argv += ["--check", _text(directory, "kestrom_dir")]
    if signatures:
        argv.append("--signatures")
        if trust:
            argv += ["--trust", _text(trust, "kestrom_trust")]
        for signer in _names(signers or [], "kestrom_signers"):
            argv += ["--signer", signer]
    elif trust or signers:
        raise AnsibleFilterError("kestrom_check: kestrom_" + ("trust" if trust else "signers") +
                                 " goes with kestrom_signatures")
    argv.append("--json")
    if files:
        argv += ["--"] + _names(files, "kestrom_files")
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


def _member(obj, name, where, types=(str,)):
    """obj[name] when it is null or of one of types, bounded when a string."""
    value = obj.get(name)
    if value is not None and not isinstance(value, types):
        raise ValueError(f"{where}.{name} is not of the type the tool gives")
    return _bounded(value, MAX_TEXT) if isinstance(value, str) else value


def _row(entry, index):
    where = f"files[{index}]"
    if not isinstance(entry, dict):
        raise ValueError(f"{where} is not an object")
    name, status = entry.get("file"), entry.get("status")
    if not isinstance(name, str) or not isinstance(status, str):
        raise ValueError(f"{where} lacks a string \"file\" or \"status\"")
    signature = entry.get("signature")
    if signature is not None and not isinstance(signature, dict):
        raise ValueError(f"{where}.signature is not an object")
    signature = signature or {}
    sig_status = _member(signature, "status", where + ".signature")
    if entry.get("signature") is not None and sig_status is None:
        raise ValueError(f"{where}.signature lacks a string \"status\"")
    # "pin": the --signer that the signer matched, false when it matched
    # none, null when none was given.
    pin = signature.get("pin")
    if pin is not None and pin is not False and not isinstance(pin, str):
        raise ValueError(f"{where}.signature.pin is not a string, false or null")
    verdict = _member(entry, "pass", where, (bool,))
    # Without a verdict of its own, a row passes when its version is ok and
    # its signature, where one was checked, is signed.
    derived = status == "ok" and sig_status in (None, "signed") and pin is not False
    return {"file": _bounded(name, MAX_TEXT), "status": _bounded(status, MAX_TEXT),
            "expected": _member(entry, "expected", where), "found": _member(entry, "found", where),
            "reason": _member(entry, "reason", where), "signature": sig_status,
            "signature_reason": _member(signature, "reason", where + ".signature"),
            "signer": _member(signature, "signer", where + ".signature"),
            "pin": _bounded(pin, MAX_TEXT) if isinstance(pin, str) else pin,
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


def _in_words(message):
    """What Ansible said of a run that did not start, as a sentence: the
    module's "[Errno 2] No such file or directory: b'/x'" becomes the tool
    that is not there, and a refusal of the role's filters keeps its own
    words without the templating error around them."""
    m = re.fullmatch(r"\[Errno (\d+)\] ([^:\n]+): (b?'[^\n]*'|b?\"[^\n]*\")", message)
    if m:
        try:
            path = ast.literal_eval(m.group(3))
        except (ValueError, SyntaxError):
            path = m.group(3)
        path = path.decode("utf-8", "replace") if isinstance(path, bytes) else str(path)
        if m.group(1) == "2":
            return (f"kestrom-catalog is not installed on the host: there is no {path} "
                    "(set kestrom_tool to where the tool is)")
        return f"kestrom-catalog cannot be run from {path}: {m.group(2).lower()}"
    own = message.find("kestrom_check: ")
    return message[own + len("kestrom_check: "):] if own >= 0 else message


def kestrom_verdict(result, signatures=None, signers=None):
    """A host's verdict from the registered result of the tool's run:
    {"pass", "exit", "error", "signatures", "signers", "files": [{"file",
    "status", "expected", "found", "reason", "signature", "signature_reason",
    "signer", "pin", "pass"}], "check": the tool's JSON object or None}.  The
    host passes only when the tool exited 0, its "pass" member (where it has
    one) is true and every row passes; exit 2, or output that is not the
    tool's, is an error.  signatures and signers: what the role asked, for
    when the tool did not say."""
    result = result if isinstance(result, dict) else {}
    rc = result.get("rc")
    stdout, stderr = result.get("stdout"), result.get("stderr")
    stdout = stdout if isinstance(stdout, str) else ""
    stderr = stderr if isinstance(stderr, str) else ""
    asked = [s for s in signers if isinstance(s, str)] if isinstance(signers, list) else []
    verdict = {"pass": False, "exit": rc if isinstance(rc, int) else None, "error": None,
               "signatures": bool(signatures) if signatures is not None else None,
               "signers": [_bounded(s, MAX_TEXT) for s in asked[:MAX_FILES]],
               "files": [], "check": None}
    try:
        doc = _document(stdout)
    except ValueError as e:
        doc, problem = None, str(e)
    if rc == 2 or rc not in (0, 1):
        said = doc.get("error") if doc else None
        said = said if isinstance(said, str) else stderr.strip() or result.get("msg")
        verdict["error"] = _bounded(_in_words(said) if isinstance(said, str) and said else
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
        verdict["files"] += [{"file": _bounded(n, MAX_TEXT), "status": "not in the catalogue",
                              "expected": None, "found": None, "reason": None, "signature": None,
                              "signature_reason": None, "signer": None, "pin": None,
                              "pass": False} for n in unknown[:MAX_FILES]]
        top = doc.get("pass")
        if top is not None and not isinstance(top, bool):
            raise ValueError("\"pass\" is not a boolean")
        if isinstance(doc.get("signatures"), bool):
            verdict["signatures"] = doc["signatures"]
        told = doc.get("signers")
        if isinstance(told, list) and all(isinstance(s, str) for s in told):
            verdict["signers"] = [_bounded(s, MAX_TEXT) for s in told[:MAX_FILES]]
    except ValueError as e:
        verdict["error"] = _bounded(f"cannot read the tool's output: {e}", MAX_ERROR)
        return wrap_var(verdict)
    verdict["check"] = doc
    verdict["pass"] = rc == 0 and top is not False and all(f["pass"] for f in verdict["files"])
    return wrap_var(verdict)


def kestrom_host_file(host):
    """A file name for a host's output on the controller: the inventory name,
    each character but letters, digits, "-" and "_" as %XX of its UTF-8."""
    return "".join(c if re.fullmatch(r"[A-Za-z0-9_-]", c) else
                   "".join("%%%02X" % b for b in c.encode()) for c in str(host)) + ".json"


class FilterModule:
    def filters(self):
        return {"kestrom_argv": kestrom_argv,
                "kestrom_windows_command_line": kestrom_windows_command_line,
                "kestrom_verdict": kestrom_verdict, "kestrom_host_file": kestrom_host_file}
