# SPDX-License-Identifier: MIT
"""Filters of the kestrom_check role, on the controller's side: the fleet
report made of the hosts' verdicts (fleet.json), its Markdown and HTML
pages, each row in words, and the play's last line.

Every string of a verdict came from a host (names, versions, reasons,
signers): each is escaped for the page it is put in, and characters that
would break a line or turn text around are shown as \\u{XXXX}."""
import html
import json
import os
import stat
import unicodedata
from collections.abc import Mapping

try:
    from ansible.utils.unsafe_proxy import wrap_var
except ImportError:  # imported outside Ansible, by the tests
    def wrap_var(v):
        return v

# The most of the previous fleet.json read, to compare with.
MAX_PREVIOUS = 64 << 20
# The most failing hosts that the play's last line names.
NAMED_IN_SUMMARY = 10
NOT_CHECKED = "the host was not checked: Ansible could not reach it, or it failed before the check"

# A row's version status in words; a status this list lacks is shown as
# the tool gives it.
STATUS_WORDS = {"ok": "version ok", "older": "version older", "newer": "version newer",
                "missing": "missing", "noversion": "no version", "notpe": "not a PE image",
                "malformed": "malformed", "unreadable": "unreadable", "ambiguous": "ambiguous",
                "not in the catalogue": "not in the catalogue"}


def _verdicts(value):
    # Ansible's hostvars, and a host's, are mappings but not dicts.
    return value if isinstance(value, Mapping) else {}


def _previous(path):
    """The previous report's {host: pass}, or None when there is none (or
    what is there is not a fleet report).  Read within bounds, never
    waiting on a FIFO or a device."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except (OSError, TypeError, ValueError):
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        with os.fdopen(fd, "rb", closefd=False) as f:
            data = f.read(MAX_PREVIOUS + 1)
        if len(data) > MAX_PREVIOUS:
            return None
        doc = json.loads(data.decode("utf-8"))
    except (OSError, ValueError, RecursionError):
        return None
    finally:
        os.close(fd)
    hosts = doc.get("hosts") if isinstance(doc, dict) and doc.get("format") == "kestrom-fleet" \
        else None
    if not isinstance(hosts, dict):
        return None
    return {h: v.get("pass") is True for h, v in hosts.items() if isinstance(v, dict)}


def _changes(report, previous):
    if previous is None:
        return None
    now = report["hosts"]
    return {"started_passing": [h for h in now if h in previous and not previous[h] and
                                now[h]["pass"]],
            "stopped_passing": [h for h in now if previous.get(h) and not now[h]["pass"]],
            "new": [h for h in now if h not in previous],
            "gone": [h for h in previous if h not in now]}


def kestrom_fleet(hosts, hostvars, previous=None):
    """The fleet report: {"format": "kestrom-fleet", "version": 1, "pass",
    "summary", "counts", "failed": [host...], "files": [name...],
    "changes", "hosts": {host: verdict}}, a host without a verdict (it did
    not get that far) failing with an error.  previous: the path of the last
    fleet.json, to which "changes" compares (null without one)."""
    report = {"format": "kestrom-fleet", "version": 1, "pass": False, "summary": "",
              "counts": {}, "failed": [], "files": [], "changes": None, "hosts": {}}
    for host in hosts:
        verdict = _verdicts(hostvars.get(host, {})).get("kestrom_verdict")
        if not isinstance(verdict, dict):
            verdict = {"pass": False, "exit": None, "error": NOT_CHECKED, "signatures": None,
                       "signers": [], "files": [], "check": None}
        # Each row with its words, as the pages and the play say it.
        verdict = {**verdict, "files": [{**row, "words": kestrom_row_words(row)}
                                        for row in verdict["files"]]}
        report["hosts"][host] = verdict
        if not verdict["pass"]:
            report["failed"].append(host)
    # The files in the order of the host that checked the most of them (the
    # catalogue's, when one checked every file), then those the others add.
    seen = set()
    for verdict in sorted(report["hosts"].values(), key=lambda v: -len(v["files"])):
        for row in verdict["files"]:
            if row["file"] not in seen:
                seen.add(row["file"])
                report["files"].append(row["file"])
    # A host with an error checked nothing, whatever it asked for.
    checked = [v for v in report["hosts"].values() if v.get("error") is None]
    report["counts"] = {"hosts": len(hosts), "pass": len(hosts) - len(report["failed"]),
                        "fail": len(report["failed"]),
                        "signatures": sum(v.get("signatures") is True for v in checked),
                        "pinned": sum(bool(v.get("signatures") and v.get("signers"))
                                      for v in checked)}
    report["pass"] = bool(hosts) and not report["failed"]
    report["summary"] = _summary(report["counts"])
    report["changes"] = _changes(report, _previous(previous) if previous else None)
    return wrap_var(report)


def _summary(counts):
    n, passing, signed, pinned = (counts[k] for k in ("hosts", "pass", "signatures", "pinned"))
    if not n:
        return "no host was checked"
    if n == 1:
        hosts = "the one host " + ("passes" if passing else "fails")
    elif passing == n:
        hosts = f"all {n} hosts pass"
    else:
        hosts = f"{passing} of {n} hosts pass, {n - passing} fail"
    if not signed:
        signatures = "signatures not checked"
    else:
        signatures = "signatures checked on " + (
            "every host" if signed == n else f"{signed} of {n} hosts")
        if pinned:
            signatures += ", pinned to the product's signer on " + (
                "every one" if pinned == signed else f"{pinned}")
    return f"{hosts}; {signatures}"


def _version_words(row, reasons=True):
    status, found, expected = row.get("status"), row.get("found"), row.get("expected")
    words = STATUS_WORDS.get(status, status)
    if reasons and row.get("reason"):
        words += f" ({row['reason']})"
    if status == "ok":
        return f"{words} ({found})" if found else words
    if found and expected:
        return f"{words}: {found}, expected {expected}"
    return f"{words}, expected {expected}" if expected else words


def _signature_words(row, reasons=True):
    """None when the signature was not checked.  A pin mismatch names the
    signer it has, where the tool's reason is not given."""
    status = row.get("signature")
    if status is None:
        return None
    words = "pin mismatch" if row.get("pin") is False else f"signature {status}"
    reason = row.get("signature_reason")
    if reasons and reason and status != "signed":
        return f"{words}: {reason}"
    if row.get("pin") is False and row.get("signer"):
        return f"{words} (signed by {row['signer']})"
    return words


def kestrom_row_words(row, reasons=True):
    """A row in words: "version older: 1.0.0.2, expected 1.0.0.3",
    "version ok (1.0.0.1), signature unsigned", "version ok (1.0.0.4), pin
    mismatch: ...", with the tool's reasons unless reasons is false (a pin
    mismatch then "pin mismatch (signed by SIGNER)")."""
    signature = _signature_words(row, reasons)
    version = _version_words(row, reasons)
    return f"{version}, {signature}" if signature else version


def kestrom_problems(verdict):
    """Why a host fails, in words: its error, or each failing row as
    "FILE: words", joined by "; "."""
    verdict = _verdicts(verdict)
    if verdict.get("error"):
        return str(verdict["error"])
    rows = [f"{r['file']}: {kestrom_row_words(r)}" for r in verdict.get("files", [])
            if not r.get("pass")]
    return "; ".join(rows) or f"the tool exited {verdict.get('exit')}"


def kestrom_summary_line(report, path=None):
    """The play's last line: the summary, the failing hosts (the first few)
    and where the report is, or that none was written."""
    report = _verdicts(report)
    line = "kestrom fleet report: " + str(report.get("summary", ""))
    failed = report.get("failed", [])
    if failed:
        more = len(failed) - NAMED_IN_SUMMARY
        line += "; failing: " + ", ".join(map(str, failed[:NAMED_IN_SUMMARY])) + (
            f" and {more} more" if more > 0 else "")
    return line + (f"; report: {path}" if path else "; no report written (a dry run)")


# What a Markdown cell escapes: HTML, and what would end the cell or start
# markup.
MARKDOWN = {"&": "&amp;", "<": "&lt;", ">": "&gt;", **{c: "\\" + c for c in "\\`*_[]|~"}}


def _visible(c):
    if unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp"):
        return "\\u{%04X}" % ord(c)  # a line break, or a bidirectional control
    return c


def kestrom_cell(text):
    """Text put in one cell of a Markdown table: what would end the cell or
    the row, or start markup or HTML, is escaped; control, format and line
    separator characters are shown as \\u{XXXX}."""
    return "".join(MARKDOWN.get(c) or _visible(c) for c in str(text))


def _h(text):
    """Text put in HTML: escaped, with control, format and line separator
    characters shown as \\u{XXXX}."""
    return html.escape("".join(_visible(c) for c in str(text)), quote=True)


def _sentence(summary):
    return summary[:1].upper() + summary[1:] + "."


def _changes_words(changes):
    """The changes since the previous report as (label, hosts) pairs, those
    with hosts; None without a previous report."""
    if changes is None:
        return None
    labels = [("started_passing", "started passing"), ("stopped_passing", "stopped passing"),
              ("new", "new in this report"), ("gone", "no longer in the report")]
    return [(label, changes[k]) for k, label in labels if changes.get(k)]


def kestrom_fleet_markdown(report):
    """fleet.md: the summary, the changes since the previous report, a table
    of hosts by files whose failing cells are marked, and why each failing
    host fails."""
    r, c = report, kestrom_cell
    out = ["# kestrom fleet report", "",
           c(_sentence(r["summary"])) +
           ("" if r["pass"] else " Failing: " + ", ".join(c(h) for h in r["failed"]) + "."), ""]
    changes = _changes_words(r.get("changes"))
    if changes is not None:
        out += ["Since the previous report: " + ("; ".join(
            f"{label}: " + ", ".join(c(h) for h in hosts) for label, hosts in changes)
            if changes else "no host started or stopped passing") + ".", ""]
    out += ["Each cell is the file's version, and its signature where checked; a failing",
            "cell is marked **✗**, and \"—\" is a file not checked there.", "",
            "| host | verdict | signatures |" + "".join(f" {c(f)} |" for f in r["files"]),
            "|---|---|---|" + "---|" * len(r["files"])]
    for host, v in r["hosts"].items():
        rows = {row["file"]: row for row in v["files"]}
        verdict = "pass" if v["pass"] else "**✗ fail**" if v["error"] is None \
            else "**✗ error**: " + c(v["error"])
        cells = []
        for f in r["files"]:
            row = rows.get(f)
            text = c(kestrom_row_words(row, reasons=False)) if row else "—"
            cells.append(text if not row or row["pass"] else f"**✗ {text}**")
        out.append(f"| {c(host)} | {verdict} | {_signatures_words(v)} |" +
                   "".join(f" {t} |" for t in cells))
    failing = [(h, r["hosts"][h]) for h in r["failed"]]
    if failing:
        out += ["", "## Why the failing hosts fail", ""]
        out += [f"- {c(h)}: {c(kestrom_problems(v))}" for h, v in failing]
    return wrap_var("\n".join(out) + "\n")


def _signatures_words(v):
    if v.get("signatures") is None:
        return "—"
    if not v["signatures"] or v.get("error") is not None:
        return "not checked"
    return "checked, pinned" if v.get("signers") else "checked"


# The page's style: colour for the eye, and a symbol and a border style in
# each cell for a page printed in black and white.
STYLE = """
body{font:14px/1.35 "DejaVu Sans",sans-serif;color:#111;margin:1.2em}
h1{font-size:1.5em;margin:0 0 .3em}h2{font-size:1.15em;margin:1.2em 0 .4em}
#summary{font-size:1.2em;font-weight:bold;padding:.5em .7em;border:2px solid;
display:inline-block}
#summary.pass{background:#d7f0dc;border-color:#1b6e2f}
#summary.fail{background:#f8d3d1;border-color:#a4161a}
table{border-collapse:collapse}
th,td{border:1px solid #777;padding:.25em .45em;vertical-align:top;text-align:left}
thead th{position:sticky;top:0;background:#e8e8e8;z-index:2}
tbody th{position:sticky;left:0;background:#fff;z-index:1;white-space:nowrap}
td span{display:block;white-space:nowrap}td.verdict{white-space:nowrap}
td span.signer{white-space:normal;max-width:16em;font-weight:normal}
td.pass{background:#e3f4e6}td.fail{background:#fbe0de;border:2px solid #a4161a;font-weight:bold}
td.error{background:#fde7c2;border:2px dashed #8a4b00;font-weight:bold}
td.none{color:#555;background:#f3f3f3}
tr.fail th{border-left:6px solid #a4161a}tr.pass th{border-left:6px solid #1b6e2f}
.found{font-family:"DejaVu Sans Mono",monospace}.legend{color:#333}
"""


def _html_cell(row):
    if row is None:
        return '<td class="none" title="not checked on this host">—</td>'
    version_ok = row["status"] == "ok"
    status = STATUS_WORDS.get(row["status"], row["status"]).removeprefix("version ")
    parts = [f'<span>{"✓" if version_ok else "✗"} {_h(status)}</span>']
    found = row.get("found")
    version = _h(found) if found else "no version"
    if not version_ok and row.get("expected"):
        version += f" (expected {_h(row['expected'])})"
    parts.append(f'<span class="found">{version}</span>')
    signature = _signature_words(row, reasons=False)
    if row.get("pin") is False and signature:
        # The signer it has on a line of its own, which may wrap: subjects
        # are long.
        parts.append("<span>✗ pin mismatch</span>")
        if row.get("signer"):
            parts.append(f'<span class="signer">signed by {_h(row["signer"])}</span>')
    elif signature:
        mark = "✓" if row["signature"] == "signed" else "✗"
        parts.append(f"<span>{mark} {_h(signature.removeprefix('signature '))}</span>")
    state = "pass" if row["pass"] else "fail"
    return f'<td class="{state}" title="{_h(kestrom_row_words(row))}">{"".join(parts)}</td>'


def kestrom_fleet_html(report):
    """fleet.html: one page that needs nothing else (no script, no request:
    its policy forbids both), the summary on top, the changes since the
    previous report, then the hosts by files, the failing hosts first, each
    cell its version status, the version found and its signature, with a
    colour and a symbol; and why each failing host fails."""
    r = report
    state = "pass" if r["pass"] else "fail"
    out = ['<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">',
           '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; '
           'style-src \'unsafe-inline\'">',
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           f"<title>kestrom fleet report: {_h(r['summary'])}</title><style>{STYLE}</style>"
           "</head><body>", "<h1>kestrom fleet report</h1>",
           f'<p id="summary" class="{state}">{"✓" if r["pass"] else "✗"} '
           f"{_h(_sentence(r['summary']))}</p>"]
    changes = _changes_words(r.get("changes"))
    if changes is not None:
        out.append('<section id="changes"><h2>Since the previous report</h2>')
        items = [f"<li>{_h(label)}: " + ", ".join(_h(h) for h in hosts) + "</li>"
                 for label, hosts in changes]
        out.append("<ul>" + "".join(items) + "</ul>" if items else
                   "<p>No host started or stopped passing.</p>")
        out.append("</section>")
    out += ['<section id="hosts"><h2>Hosts by file</h2>',
            '<p class="legend">✓ passes, ✗ fails, — not checked on that host; each cell is the '
            "version status, the version found and the signature, where checked. The failing "
            "hosts come first.</p>",
            '<table id="matrix"><thead><tr><th>host</th><th>verdict</th><th>signatures</th>' +
            "".join(f"<th>{_h(f)}</th>" for f in r["files"]) + "</tr></thead><tbody>"]
    order = r["failed"] + [h for h in r["hosts"] if r["hosts"][h]["pass"]]
    for host in order:
        v = r["hosts"][host]
        rows = {row["file"]: row for row in v["files"]}
        row_state = "pass" if v["pass"] else "fail"
        cells = [f'<tr class="{row_state}"><th scope="row">{_h(host)}</th>']
        if v["pass"]:
            cells.append('<td class="pass verdict">✓ pass</td>')
        else:
            word = "fail" if v["error"] is None else "error"
            cells.append(f'<td class="{word} verdict">✗ {word}</td>')
        cells.append(f'<td class="verdict">{_h(_signatures_words(v))}</td>')
        if v["error"] is not None:
            cells.append(f'<td class="error" colspan="{max(len(r["files"]), 1)}">'
                         f"{_h(v['error'])}</td>")
        else:
            cells += [_html_cell(rows.get(f)) for f in r["files"]]
        out.append("".join(cells) + "</tr>")
    out.append("</tbody></table></section>")
    if r["failed"]:
        out.append('<section id="failures"><h2>Why the failing hosts fail</h2><ul>')
        out += [f"<li><b>{_h(h)}</b>: {_h(kestrom_problems(r['hosts'][h]))}</li>"
                for h in r["failed"]]
        out.append("</ul></section>")
    out.append("</body></html>")
    return wrap_var("\n".join(out) + "\n")


class FilterModule:
    def filters(self):
        return {"kestrom_fleet": kestrom_fleet, "kestrom_fleet_markdown": kestrom_fleet_markdown,
                "kestrom_fleet_html": kestrom_fleet_html, "kestrom_problems": kestrom_problems,
                "kestrom_summary_line": kestrom_summary_line, "kestrom_cell": kestrom_cell}
