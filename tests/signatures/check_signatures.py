#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kestrom-catalog --check --signatures on the products that make_signed.py
signs at test time: each case's status, reason and details, the table, -q,
the summaries, the exit status, and --trust and the options that are wrong.

Under Wine (--wine), Windows' trust policy decides and Wine's is looser
than Windows': every case's details must be the same as on Linux but an
RFC 3161 timestamp, which Wine does not decode, and a case Linux finds
untrusted may be signed; the cases marked openssl, which the Windows
decoder answers its own way, are left out.
With --fail-crypto, the checker fails closed when libcrypto fails under it;
with --module, a tree whose module is a --partial-module refuses it.
Usage: check_signatures.py TOOL SIGNED_DIR PRODUCT_DIR [--wine WINE]
         [--fail-crypto LIBRARY] [--module MODULE [--partial-module MODULE]...]"""
import argparse
import atexit
import base64
import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tool"))
from testlib import ROWS, Checks
from schema_check import JsonOutputs

ap = argparse.ArgumentParser()
ap.add_argument("tool")
ap.add_argument("signed", help="make_signed.py's output")
ap.add_argument("product", help="the unsigned fixture product")
ap.add_argument("--wine")
ap.add_argument("--fail-crypto", help="fail_crypto.c's library, to preload")
ap.add_argument("--module", help="the signature module")
ap.add_argument("--partial-module", action="append", default=[],
                help="a module that lacks a function (partial_module.cpp)")
args = ap.parse_args()
check = Checks("signatures")
json_outputs = JsonOutputs()  # every --json output, held to the schema
# Every scratch file and directory lies in one of this run's own, removed
# when the script ends, whichever way it ends.
tempfile.tempdir = tempfile.mkdtemp(prefix="check_signatures.")
atexit.register(shutil.rmtree, tempfile.tempdir, True)
cases = json.load(open(os.path.join(args.signed, "cases.json")))
trust = os.path.join(args.signed, "trust.pem")


def native(path):
    return "Z:" + path.replace("/", "\\") if args.wine else path


def call(*argv, env=None, tool=None):
    """(status, stdout, stderr); a hang is a failure, not a wait."""
    cmd = ([args.wine] if args.wine else []) + [tool or args.tool, *argv]
    with tempfile.TemporaryFile() as o, tempfile.TemporaryFile() as e:
        try:
            p = subprocess.run(cmd, stdout=o, stderr=e, timeout=120,
                               env=env and {**os.environ, **env})
        except subprocess.TimeoutExpired:
            return None, "", "timed out"

        def read(f):
            f.seek(0)
            return f.read().replace(b"\r\n", b"\n").decode("utf-8", "replace")
        result = p.returncode, read(o), read(e)
    if "--json" in argv:
        json_outputs(result[1], " ".join(argv))
    return result


def one_line(what, result, *parts, json_error=False):
    """Status 2, one line on stderr holding parts, and on stdout nothing, or
    with json_error the error object of --check --json, its error the line."""
    code, o, e = result
    try:
        error = json.loads(o) if json_error else None
    except ValueError:
        error = None
    said = e.removeprefix("kestrom-catalog: ").removesuffix("\n")
    out_ok = error == {"format": "kestrom-check", "version": 1, "tool": error and error.get("tool"),
                       "error": said} if json_error else o == ""
    check(code == 2 and out_ok and e.count("\n") == 1 and all(p in e for p in parts),
          f"{what}: one line, status 2", f"status {code}, stdout {o!r}, stderr {e!r}")


def check_cases(directory, rows):
    """Each row of directory that a case names says what the case expects."""
    by_file = {r["file"]: r for r in rows}
    for c in cases:
        if c["dir"] != directory or (args.wine and c["openssl"]):
            continue
        sig = by_file.get(c["file"], {}).get("signature") or {}
        got = {k: sig.get(k) for k in ("status", "digest", "nested", "timestamp", "signer", "issuer",
                                       "entries")}
        want = {k: c[k] for k in got}
        # The signer's key, as openssl computes it, where the case gives
        # it; none where the signature was not decoded.
        if c["key"] or c["signer"] is None:
            got["signer_key"], want["signer_key"] = sig.get("signer_key"), c["key"]
        if args.wine and c.get("wine"):
            want["status"] = c["wine"]["status"]
            c = {**c, "reason": c["wine"]["reason"]}
        reason_ok = (sig.get("reason") or "").startswith(c["reason"]) if c["reason"] \
            else sig.get("reason") is None
        if args.wine:
            # Wine decodes no RFC 3161 TSTInfo, and its trust policy is
            # looser than Windows': it may take what Windows refuses.
            if c["rfc3161"]:
                got.pop("timestamp")
                want.pop("timestamp")
            if c["status"] == "untrusted" and got["status"] == "signed":
                got["status"], reason_ok = "untrusted", True
        check(got == want and reason_ok, f"{directory}/{c['file']} ({c['case']}): {c['status']}",
              f"got {sig}, want {c}")
        if c.get("version"):
            row = by_file.get(c["file"], {})
            status, reason = c["version"]
            check(row.get("status") == status and (row.get("reason") or "").startswith(reason),
                  f"{directory}/{c['file']} ({c['case']}): its version {status}", f"got {row}")


trust_args = [] if args.wine else ["--trust", native(trust)]
for d in sorted({c["dir"] for c in cases}):
    code, out, err = call("--check", native(os.path.join(args.signed, d)), "--signatures",
                          *trust_args, "--json")
    try:
        report = json.loads(out)
    except ValueError:
        check(False, f"{d}: --json is JSON", f"status {code}, stdout {out!r}, stderr {err!r}")
        continue
    check_cases(d, report["files"])
    if args.wine:
        continue
    # The version columns are what they are without --signatures, and a
    # file read as no PE image, or none at all, has no signature.
    code0, plain, _ = call("--check", native(os.path.join(args.signed, d)), "--json")
    plain = json.loads(plain)
    # A row passes only when its version is ok and it is signed.
    bare = [{k: v for k, v in r.items() if k not in ("signature", "pass")} for r in report["files"]]
    check(bare == [{k: v for k, v in r.items() if k != "pass"} for r in plain["files"]]
          and "signatures" not in plain["summary"],
          f"{d}: the rows are the same as without --signatures, but for the signature")
    check(all(r["pass"] == (r["status"] == "ok" and r["signature"]["status"] == "signed")
              for r in report["files"]) and report["pass"] is False,
          f"{d}: a row passes when its version is ok and it is signed")
    check(all((r["signature"] is None) == (r["status"] in ("missing", "notpe", "unreadable",
                                                           "ambiguous"))
              for r in report["files"]), f"{d}: a signature for every file read as a PE image")
    # ok counts the rows that are signed too, and the signatures are counted.
    signed_ok = sum(r["status"] == "ok" and r["signature"]["status"] == "signed"
                    for r in report["files"])
    counts = {s: sum(c["dir"] == d and c["status"] == s for c in cases)
              for s in ("unsigned", "malformed", "tampered", "untrusted", "signed")}
    check(report["summary"]["ok"] == signed_ok and report["summary"]["signatures"] == counts
          and code == 1, f"{d}: the JSON summary counts ok as signed too, and the signatures",
          f"{report['summary']}, status {code}")
    # The verdicts and the version statuses each add up to the files.
    summary, files = report["summary"], report["files"]
    check(summary["files"] == len(files) and summary["pass"] == signed_ok
          and summary["pass"] + summary["fail"] == len(files)
          and summary["versions"] == {s: sum(r["status"] == s for r in files)
                                      for s in plain["summary"]["versions"]},
          f"{d}: the JSON summary's verdicts and versions add up to the files", f"{summary}")

# --signer on the product of two signers under the one root (p/): a file is
# signed only when a pin names its signer, by the subject as the tool prints
# it or by its key's SHA-256 (hex of either case), "pin" the first that does
# in the order given; else untrusted, saying whose it is.  The outer signer
# of a nested signature is the one compared; a signature that does not hold
# is never compared, nor is any without --signer ("pin" null).
pinned = [c for c in cases if c["dir"] == "p"]
first, second = (next(c for c in pinned if c["case"] == name) for name in ("first signer", "second signer"))


def pinned_as(c, pins):
    """(status, reason, pin) of case c checked with pins."""
    if c["status"] != "signed" or not pins:
        return c["status"], c["reason"], None
    for pin in pins:
        if pin == c["signer"] or pin.lower() == c["key"]:
            return "signed", None, pin
    return "untrusted", f'the signer "{c["signer"]}" is not the product\'s signer: it matches no --signer', False


upper = "sha256:" + first["key"][7:].upper()
for pins in ([], [first["signer"]], [first["signer"], second["signer"]], [first["key"]], [upper],
             [second["signer"], first["key"]], [first["signer"], first["key"]]):
    code, out, err = call("--check", native(os.path.join(args.signed, "p")), "--signatures", *trust_args,
                          *(a for pin in pins for a in ("--signer", pin)), "--json")
    report = json.loads(out or "{}")
    rows = {r["file"]: r["signature"] for r in report.get("files", [])}
    got = {c["file"]: (rows.get(c["file"], {}).get("status"), rows.get(c["file"], {}).get("reason"),
                       rows.get(c["file"], {}).get("pin"), rows.get(c["file"], {}).get("signer"))
           for c in pinned}
    want = {c["file"]: (*pinned_as(c, pins), c["signer"]) for c in pinned}
    check(code == 1 and report.get("signers") == pins and got == want,
          f"--signer {' --signer '.join(pins) or '(none)'}: the pinned signers' files signed, the others' untrusted",
          f"status {code}, signers {report.get('signers')}, got {got}, want {want}, stderr {err!r}")

if not args.wine:
    a = native(os.path.join(args.signed, "a"))
    # --signer in the table: the reason names the signer it has; -q with
    # the pinned signer's files alone passes.
    p = native(os.path.join(args.signed, "p"))
    code, out, err = call("--check", p, "--signatures", "--trust", native(trust), "--signer", first["signer"])
    row = next((line for line in out.splitlines() if line.startswith(second["file"] + " ")), "")
    check(code == 1 and row.split()[4:5] == ["untrusted"]
          and row.endswith(f'fail: signature untrusted: the signer "{second["signer"]}" is not the '
                           "product's signer: it matches no --signer"),
          "--signer in the table: the other signer's file untrusted, and whose it is", f"status {code}, {out!r}")
    for files, status in (([first["file"]], 0), ([first["file"], second["file"]], 1)):
        code, out, err = call("--check", p, "--signatures", "--trust", native(trust), "--signer", first["key"],
                              "-q", *files)
        check(code == status, f"--signer, -q {' '.join(files)}: status {status}", f"status {code}, {out!r}")
    # The table: SIGNATURE before RESULT, the verdict and its reasons last;
    # the summary.
    code, out, err = call("--check", a, "--signatures", "--trust", native(trust))
    lines = out.splitlines()
    kx = lines[1 + [n for n, _ in ROWS].index("kxgim.dll")] if len(lines) > len(ROWS) else ""
    check(code == 1 and lines[0].split() == ["FILE", "EXPECTED", "FOUND", "MACHINE", "SIGNATURE",
                                             "RESULT"]
          and kx.split()[:7] == ["kxgim.dll", "1.1.0.17", "1.1.0.9", "x86", "tampered",
                                 "fail:", "older;"]
          and kx.endswith("fail: older; signature tampered: the image digest is not the file's")
          and lines[-1] == f"{len(ROWS)} files: 3 pass, 8 fail; versions: 5 ok, 3 older, 2 newer, "
                           "1 noversion; signatures: 2 tampered, 3 untrusted, 6 signed",
          "the table: a SIGNATURE column, the signature's reason after the version's",
          f"status {code}, stdout {out!r}, stderr {err!r}")
    # Several entries: the table says how many.
    code, out, err = call("--check", native(os.path.join(args.signed, "g")), "--signatures", "--trust",
                          native(trust), "delkcom.exe")
    row = out.splitlines()[1] if out.count("\n") > 1 else ""
    check(row.split()[4:5] == ["signed"] and row.endswith("; signature: (2 entries)"),
          "the table: a signed file of two entries says so", f"status {code}, stdout {out!r}")
    # ... and says so too when it fails on its version: the same signed
    # image under the name of a file of another version.
    other_name = tempfile.mkdtemp(prefix="check_signatures.")
    shutil.copy(os.path.join(args.signed, "g", "delkcom.exe"), os.path.join(other_name, "kxgim.dll"))
    code, out, err = call("--check", native(other_name), "--signatures", "--trust", native(trust),
                          "kxgim.dll")
    row = out.splitlines()[1] if out.count("\n") > 1 else ""
    check(code == 1 and row.split()[4:5] == ["signed"]
          and row.endswith("fail: older; signature: (2 entries)"),
          "the table: a signed file of two entries that fails on its version says so",
          f"status {code}, stdout {out!r}")
    # Images whose headers are broken: the signature cannot be read, and
    # says why, as the version does.
    broken = tempfile.mkdtemp(prefix="check_signatures.")
    other = os.path.join(os.path.dirname(args.product), "other")
    # A signed image cut short inside its certificate table's directory,
    # after the count of directories that says it is there.
    signed = open(os.path.join(args.signed, "a", "delkdo.dll"), "rb").read()
    optional = struct.unpack_from("<I", signed, 60)[0] + 24
    pe32 = struct.unpack_from("<H", signed, optional)[0] == 0x10B
    cut = signed[:optional + (96 if pe32 else 112) + 4 * 8 + 4]
    for name, fixture, why in (
            ("delkdo.dll", "optional-header-room-3.dll",
             "SizeOfOptionalHeader cannot hold the certificate table's directory"),
            ("tobgim.dll", "mz.dll", "the DOS header is cut short"),
            ("kxgim.dll", "dos-header-only.dll", "e_lfanew points past the end of the file"),
            ("delksrv.exe", cut, "the optional header is cut short")):
        with open(os.path.join(broken, name), "wb") as f:
            f.write(fixture if isinstance(fixture, bytes)
                    else open(os.path.join(other, fixture), "rb").read())
        code, out, err = call("--check", native(broken), "--signatures", "--json", name)
        sig = (json.loads(out or "{}").get("files") or [{}])[0].get("signature") or {}
        check((sig.get("status"), sig.get("reason")) == ("malformed", why),
              f"{fixture if isinstance(fixture, str) else 'cut in its directory 4'}: "
              f"a malformed signature, {why}", repr(out))
    # Every signature status that occurs is counted, unsigned too.
    code, out, err = call("--check", native(os.path.join(args.signed, "c")), "--signatures",
                          "--trust", native(trust), "delkdo.dll", "npdelkdo.dll", "delksrv.exe")
    check(out.splitlines()[-1:] == ["3 files: 1 pass, 2 fail; versions: 2 ok, 1 older; "
                                    "signatures: 2 unsigned, 1 signed"],
          "the summary counts unsigned files too", f"status {code}, stdout {out!r}")
    # -q: every row that is not both ok and signed.
    code, out, err = call("--check", a, "--signatures", "--trust", native(trust), "-q")
    passing = {"delkdo.dll", "npdelkdo.dll", "tobgim.dll"}
    shown = [line.split()[0] for line in out.splitlines()]
    check(code == 1 and set(shown) == {c["file"] for c in cases if c["dir"] == "a"} - passing
          and len(shown) == 8, "-q: the rows not ok or not signed", f"status {code}, {out!r}")
    # Exit status 0 only when every row is ok and signed.
    for files, status in ((["delkdo.dll", "npdelkdo.dll", "tobgim.dll"], 0),
                          (["delkdo.dll", "delkupsrv.exe"], 1)):
        code, out, err = call("--check", a, "--signatures", "--trust", native(trust), "-q", *files)
        check(code == status, f"exit status {status}: {' '.join(files)}",
              f"status {code}, stdout {out!r}, stderr {err!r}")
    # The system's bundle knows no throwaway root.
    code, out, err = call("--check", a, "--signatures", "--json", "delkdo.dll")
    sig = json.loads(out)["files"][0]["signature"] if out else {}
    check(code == 1 and sig.get("status") == "untrusted"
          and sig.get("reason") == "the signer's chain does not reach a trusted root",
          "without --trust, the system's roots: the throwaway root is not among them", repr(out))
    # The system's roots are OpenSSL's default ones, which SSL_CERT_FILE
    # and SSL_CERT_DIR name; --trust takes their place, and adds nothing to
    # them.
    system = {"SSL_CERT_FILE": trust, "SSL_CERT_DIR": tempfile.mkdtemp(prefix="check_signatures.")}
    for argv, want in (([], ("signed", None)),
                       (["--trust", os.path.join(args.signed, "other.pem")],
                        ("untrusted", "the signer's chain does not reach a trusted root"))):
        code, out, err = call("--check", a, "--signatures", *argv, "--json", "delkdo.dll", env=system)
        sig = json.loads(out)["files"][0]["signature"] if out else {}
        given = "--trust another root" if argv else "no --trust"
        check((sig.get("status"), sig.get("reason")) == want,
              f"the system's roots in SSL_CERT_FILE, {given}: {want[0]}",
              f"status {code}, stdout {out!r}, stderr {err!r}")
    # A root's own signature is not judged, MD5 though it is; a root's
    # subject that runs past the first bytes decoded is found all the same;
    # a root's validity is judged.
    for bundle, file, issuer, status, reason in (
            ("md5-root.pem", "k/delkupsrv.exe", "Kestrom MD5 Root", "signed", None),
            ("long-root.pem", "k/delknotify.exe", "Kestrom Long Root", "signed", None),
            # The root's own time is judged as its signer's is.
            ("expired-root.pem", "m/delknotify.exe", "Kestrom Expired Root", "untrusted",
             "a certificate of the signer's chain is not valid now")):
        code, out, err = call("--check", native(os.path.join(args.signed, os.path.dirname(file))), "--signatures",
                              "--trust", os.path.join(args.signed, bundle), "--json", os.path.basename(file))
        sig = json.loads(out)["files"][0]["signature"] if out else {}
        check((sig.get("status"), sig.get("reason"), sig.get("issuer")) == (status, reason, issuer),
              f"--trust {bundle}: {file} {status}", f"status {code}, stdout {out!r}")
    # A system without roots (a chroot without ca-certificates) says so.
    missing = os.path.join(tempfile.mkdtemp(prefix="check_signatures."), "none")
    code, out, err = call("--check", a, "--signatures", "--json", "delkdo.dll",
                          env={"SSL_CERT_FILE": missing, "SSL_CERT_DIR": missing})
    sig = json.loads(out)["files"][0]["signature"] if out else {}
    check(sig.get("status") == "untrusted"
          and sig.get("reason", "").startswith("the signer's chain does not reach a trusted root: "
                                               "this system has no trusted roots (neither " + missing),
          "no system roots at all: the reason says so", f"status {code}, stdout {out!r}")
    # So does a timestamp's chain, checked first.
    code, out, err = call("--check", native(os.path.join(args.signed, "e")), "--signatures", "--json",
                          "delkdo.dll", env={"SSL_CERT_FILE": missing, "SSL_CERT_DIR": missing})
    sig = json.loads(out)["files"][0]["signature"] if out else {}
    check(sig.get("status") == "untrusted"
          and sig.get("reason", "").startswith("the timestamp's chain does not reach a trusted root: "
                                               "this system has no trusted roots (neither " + missing),
          "no system roots at all, a countersigned file: the reason says so", f"status {code}, stdout {out!r}")
    # A directory that exists, among those of SSL_CERT_DIR, is roots enough
    # to say nothing of their absence, though the bundle is missing.
    empty = tempfile.mkdtemp(prefix="check_signatures.")
    for dirs in (empty, f"{missing}:{empty}:{missing}"):
        code, out, err = call("--check", a, "--signatures", "--json", "delkdo.dll",
                              env={"SSL_CERT_FILE": missing, "SSL_CERT_DIR": dirs})
        sig = json.loads(out)["files"][0]["signature"] if out else {}
        check(sig.get("reason") == "the signer's chain does not reach a trusted root",
              f"SSL_CERT_DIR {dirs}, a directory there: the plain reason", f"status {code}, stdout {out!r}")
    # Every certificate block of a bundle counts, wherever it stands: after
    # NUL bytes, a broken block and another PEM type.
    cluttered = os.path.join(tempfile.mkdtemp(prefix="check_signatures."), "cluttered.pem")
    with open(cluttered, "wb") as f:
        f.write(bytes(1000) + b"-----BEGIN CERTIFICATE-----\nnot base64\n"
                + b"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"
                + open(trust, "rb").read())
    code, out, err = call("--check", a, "--signatures", "--trust", cluttered, "-q", "delkdo.dll")
    check((code, out, err) == (0, "", ""), "--trust: the root after NULs and a broken block is read",
          f"status {code}, stdout {out!r}, stderr {err!r}")
    # At most 16 blocks of one subject are tried each time a chain asks for
    # it: behind 15 broken copies (its DER cut after the subject) the root is
    # found, behind a thousand it is not.
    root_der = base64.b64decode("".join(l for l in open(trust).read().splitlines() if "-----" not in l))
    broken_block = ("-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(root_der[:700]).decode()
                    + "-----END CERTIFICATE-----\n")
    for copies, want in ((15, ("signed", None)),
                         (1000, ("untrusted", "the signer's chain does not reach a trusted root"))):
        crowded = os.path.join(tempfile.mkdtemp(prefix="check_signatures."), "crowded.pem")
        with open(crowded, "w") as f:
            f.write(broken_block * copies + open(trust).read())
        code, out, err = call("--check", a, "--signatures", "--trust", crowded, "--json", "delkdo.dll")
        sig = json.loads(out)["files"][0]["signature"] if out else {}
        check((sig.get("status"), sig.get("reason")) == want,
              f"--trust: the root after {copies} broken blocks of its subject: {want[0]}",
              f"status {code}, stdout {out!r}, stderr {err!r}")
    # The fixture product is unsigned.
    code, out, err = call("--check", args.product, "--signatures", "-q", "delkdo.dll")
    check(code == 1 and out.split() == ["delkdo.dll", "1.0.0.4", "1.0.0.4", "x86", "unsigned",
                                        "fail:", "signature", "unsigned"],
          "the unsigned fixture product", repr(out))

    # --trust FILEs that cannot be used, each a line and status 2, without
    # waiting on a FIFO.
    scratch = tempfile.mkdtemp(prefix="check_signatures.")
    fifo, text, empty = (os.path.join(scratch, n) for n in ("fifo", "text", "empty"))
    os.mkfifo(fifo)
    open(text, "w").write("no certificate here\n")
    open(empty, "w").close()
    huge, largest = (os.path.join(scratch, n) for n in ("huge.pem", "largest.pem"))
    for path, size in ((huge, (16 << 20) + 1), (largest, 16 << 20)):  # sparse
        with open(path, "wb") as f:
            f.truncate(size)
    garbled = os.path.join(scratch, "garbled.pem")
    open(garbled, "w").write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n"
                             "-----END CERTIFICATE-----\n")
    for what, path, part in (("missing", os.path.join(scratch, "none.pem"), "none.pem"),
                             ("with a certificate that is none", garbled,
                              "holds no PEM certificate"),
                             ("over 16 MiB", huge, "larger than 16 MiB"),
                             ("of 16 MiB, read", largest, "holds no PEM certificate"),
                             ("a directory", scratch, "not a regular file"),
                             ("a FIFO", fifo, "not a regular file"),
                             ("text", text, "holds no PEM certificate"),
                             ("empty", empty, "holds no PEM certificate")):
        one_line(f"--trust {what}", call("--check", a, "--signatures", "--trust", path), part)
    # The bundle is read and indexed before the first file, signed or not.
    one_line("--trust with a certificate that is none, over unsigned files",
             call("--check", args.product, "--signatures", "--trust", garbled), "holds no PEM certificate")
    # A bundle of 16 MiB exactly, the root and then blank lines, is read whole.
    with open(largest, "wb") as f:
        root = open(trust, "rb").read()
        f.write(root + b"\n" * ((16 << 20) - len(root)))
    code, out, err = call("--check", a, "--signatures", "--trust", largest, "-q", "delkdo.dll")
    check((code, out, err) == (0, "", ""), "--trust of 16 MiB holding the root: signed",
          f"status {code}, stdout {out!r}, stderr {err!r}")
    # Options that are wrong.
    for argv, part in ((["--signatures"], "--signatures goes with --check"),
                       (["--check", a, "--trust", trust], "--trust goes with --check --signatures"),
                       (["--check", a, "--signatures", "--trust="], "--trust: the path is empty"),
                       (["--check", a, "--signatures", "--trust"], "option needs an argument")):
        one_line(" ".join(argv), call(*argv), part, "; see kestrom-catalog --help")

    if args.fail_crypto:
        # Each libcrypto function that the module calls and that can fail (an
        # allocation, a decoding, a digest, the chain's verification) failing
        # under a signed file (plain, with an RFC 3161 timestamp, with an
        # Authenticode one): never signed, no crash, and the row says why.
        # ":N" fails the Nth call alone.  ASN1_STRING_to_UTF8 and the nested
        # signature's d2i_PKCS7 take only details away: signed still, without
        # them.  X509_get_*, X509_NAME_*, sk_* and PKCS7_get_* only return
        # what is there, and EVP_DigestVerify and CMS_verify failing are
        # the fixtures that do not verify.
        plain, rfc3161, authenticode = "a/delkdo.dll", "a/delkcsp.dll", "e/delkdo.dll"
        unparsed = "the timestamp cannot be parsed"
        unverified_stamp = "the timestamp does not verify"
        unrooted = "the signer's chain does not reach a trusted root"
        unverified = ("tampered", "the signature over the signed attributes does not verify")
        uncomputed = ("malformed", "the image digest cannot be computed")
        unbuilt = ("untrusted", "the certificate chain cannot be built")
        no_digest = ("malformed", "the SpcIndirectDataContent holds no DigestInfo")
        for failing, file, (status, reason), *details in (
                ("d2i_PKCS7", plain, ("malformed", "the signature is not PKCS#7 that can be parsed")),
                ("OBJ_obj2txt", plain,
                 ("malformed", "the signature is not over an SpcIndirectDataContent")),
                ("ASN1_get_object", plain,
                 ("malformed", "the SpcIndirectDataContent is not a SEQUENCE")),
                ("d2i_ASN1_SEQUENCE_ANY", plain, no_digest),
                ("d2i_X509_SIG", plain, no_digest),
                ("EVP_get_digestbyname:1", plain,
                 ("malformed", "the image digest's algorithm is not one the tool knows")),
                ("EVP_get_digestbyname:2", plain, unverified),
                ("EVP_MD_CTX_new", plain, uncomputed),
                ("EVP_DigestInit_ex", plain, uncomputed),
                ("EVP_DigestUpdate:2", plain, uncomputed),
                ("EVP_DigestFinal_ex", plain, uncomputed),
                ("EVP_Digest", plain, unverified, {"signer_key": None}),
                ("EVP_MD_CTX_new:2", plain, unverified),
                ("X509_STORE_CTX_new", plain, unbuilt),
                ("X509_STORE_CTX_init", plain, unbuilt),
                ("X509_verify_cert", plain, ("untrusted", "the signer's chain does not verify")),
                ("X509_STORE_new", plain, ("untrusted", "the roots cannot be loaded"), "system"),
                ("ASN1_TIME_to_tm", rfc3161, ("untrusted", unparsed)),
                ("d2i_CMS_ContentInfo", rfc3161, ("untrusted", unparsed)),
                ("d2i_TS_TST_INFO", rfc3161, ("untrusted", unparsed)),
                ("d2i_ESS_SIGNING_CERT", rfc3161, ("untrusted", unverified_stamp)),
                ("EVP_Digest:3", rfc3161, ("untrusted", unverified_stamp)),
                ("X509_STORE_CTX_new:1", rfc3161, unbuilt),
                ("d2i_PKCS7_SIGNER_INFO", authenticode, ("untrusted", unparsed)),
                ("ASN1_TIME_to_tm", authenticode, ("untrusted", unparsed)),
                ("X509_STORE_CTX_new:1", authenticode, unbuilt),
                ("ASN1_STRING_to_UTF8", plain, ("signed", None),
                 {"signer": None, "issuer": None, "signer_key": first["key"]}),
                ("d2i_PKCS7:2", "a/delkbiz.dll", ("signed", None), {"nested": ["unknown"]}),
                # The bundle's roots, parsed when a chain asks for them.
                ("X509_STORE_new", plain, ("untrusted", "the roots cannot be loaded")),
                # The signature's one certificate, when the signer names
                # it, then the root when the chain asks for it.
                ("d2i_X509:1", plain, ("malformed", "the signer's certificate cannot be parsed")),
                ("d2i_X509:2", plain, ("untrusted", unrooted)),
                ("X509_STORE_add_cert", plain, ("untrusted", unrooted))):
            system = details == ["system"]
            what = f"{failing} failing, {file}{' and the system roots' if system else ''}"
            log = os.path.join(scratch, "failed")
            if os.path.exists(log):
                os.remove(log)
            result = call("--check", os.path.join(args.signed, os.path.dirname(file)), "--signatures",
                          *([] if system else ["--trust", trust]), "--json", os.path.basename(file),
                          env={"LD_PRELOAD": args.fail_crypto, "KESTROM_FAIL": failing,
                               "KESTROM_FAIL_LOG": log})
            failed = os.path.exists(log)  # the module made the call, and it failed
            if not status:
                check(failed, f"{what}: the call failed")
                one_line(what, result, reason, json_error=True)
                continue
            code, out, err = result
            row = (json.loads(out or "{}").get("files") or [{}])[0]
            sig = row.get("signature") or {}
            want = details[0] if details and not system else {}
            check(failed and code == (0 if status == "signed" and row["status"] == "ok" else 1)
                  and err == "" and (sig.get("status"), sig.get("reason")) == (status, reason)
                  and all(sig.get(k) == v for k, v in want.items()),
                  f"{what}: {status}{', ' + reason if reason else ''}",
                  f"failed {failed}, status {code}, stdout {out!r}, stderr {err!r}")
        # The SHA-256 of the signer's key failing (the first digest, before
        # the signed attributes'): no key, and a key pin matches nothing,
        # and says why.
        log = os.path.join(scratch, "failed")
        if os.path.exists(log):
            os.remove(log)
        code, out, err = call("--check", os.path.join(args.signed, "p"), "--signatures", "--trust", trust,
                              "--signer", first["key"], "--json", first["file"],
                              env={"LD_PRELOAD": args.fail_crypto, "KESTROM_FAIL": "EVP_Digest:1",
                                   "KESTROM_FAIL_LOG": log})
        sig = (json.loads(out or "{}").get("files") or [{}])[0].get("signature") or {}
        check(os.path.exists(log) and code == 1
              and (sig.get("status"), sig.get("pin"), sig.get("signer_key")) == ("untrusted", False, None)
              and sig.get("reason", "").endswith(", and its public key cannot be read to compare"),
              "EVP_Digest failing on the signer's key: a key pin matches nothing",
              f"status {code}, stdout {out!r}, stderr {err!r}")
        # The same files with nothing failing: signed, so that each failure
        # above is what made the difference.
        code, out, err = call("--check", os.path.join(args.signed, "a"), "--signatures", "--trust",
                              trust, "--json", "delkdo.dll", "delkcsp.dll", "delkbiz.dll",
                              env={"LD_PRELOAD": args.fail_crypto, "KESTROM_FAIL": "none"})
        check(out and json.loads(out)["summary"]["signatures"]["signed"] == 3,
              "with the library preloaded and nothing failing: signed",
              f"status {code}, stdout {out!r}, stderr {err!r}")
    for partial in args.partial_module:
        # A copy of the tree whose module lacks a function: refused before
        # any of its functions is called (each of them aborts).
        with tempfile.TemporaryDirectory(prefix="check_signatures.") as tree:
            tool = os.path.join(tree, "bin", "kestrom-catalog")
            module = os.path.join(tree, "bin", os.path.relpath(args.module, os.path.dirname(args.tool)))
            os.makedirs(os.path.dirname(tool))
            os.makedirs(os.path.dirname(module))
            shutil.copy(args.tool, tool)
            shutil.copy(partial, module)
            for library in glob.glob(os.path.join(os.path.dirname(os.path.dirname(args.module)),
                                                  "libkestrom.so*")):
                shutil.copy(library, os.path.dirname(os.path.dirname(module)), follow_symlinks=False)
            one_line(f"a module that lacks a function ({os.path.basename(partial)})",
                     call("--check", os.path.join(args.signed, "a"), "--signatures", "delkdo.dll",
                          tool=tool), "the signature checker", "lacks its functions")
else:
    one_line("--trust on Windows", call("--check", native(os.path.join(args.signed, "a")),
                                        "--signatures", "--trust", native(trust)),
             "--trust is not for Windows")

json_outputs.finish(check)
check.finish()
