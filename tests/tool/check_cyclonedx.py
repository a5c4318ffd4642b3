#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kestrom-catalog --check DIR --cyclonedx, as a consumer of bills of
materials reads them: every BOM the checks make is held to the official
CycloneDX 1.6 JSON Schema, with its SPDX and JSF schemas, as the npm
package @cyclonedx/cyclonedx-library ships them (fetched once with
`npm pack` into CACHE, at the version pinned below, and read from its
tarball), by Debian's python3-jsonschema; then each file's version, hash
and signature status is read back and compared with the check's own --json
and with the file's bytes.

Usage: check_cyclonedx.py TOOL --fixtures DIR --cache DIR [--signed DIR] [--wine WINE]"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import uuid
import warnings

import jsonschema

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from testlib import VERSION, Checks, broken_product  # noqa: E402
from schema_check import JsonOutputs  # noqa: E402

PACKAGE, PINNED = "@cyclonedx/cyclonedx-library", "10.5.1"
SCHEMAS = "package/res/schema/"
BOM, REFERRED = "bom-1.6.SNAPSHOT.schema.json", ("spdx.SNAPSHOT.schema.json", "jsf-0.82.SNAPSHOT.schema.json")

ap = argparse.ArgumentParser()
ap.add_argument("tool")
ap.add_argument("--fixtures", required=True, help="the PE fixtures' directory")
ap.add_argument("--cache", required=True, help="where the npm package is kept between runs")
ap.add_argument("--signed", help="the signed fixture products (tests/signatures)")
ap.add_argument("--npm", default="npm")
ap.add_argument("--wine", help="run the tool under this Wine; paths become Z: paths")
args = ap.parse_args()
# A package build sets SOURCE_DATE_EPOCH for every process it starts: the
# cases of a random serial need it unset, and the reproducible ones set
# their own.
os.environ.pop("SOURCE_DATE_EPOCH", None)
check = Checks("tool_cyclonedx")
json_outputs = JsonOutputs()
scratch = tempfile.mkdtemp(prefix="check_cyclonedx.")


def native(path):
    return "Z:" + path.replace("/", "\\") if args.wine else path


def host(path):
    return path[2:].replace("\\", "/") if args.wine and path.startswith("Z:") else path


def call(*argv, env=None):
    with tempfile.TemporaryFile() as o, tempfile.TemporaryFile() as e:
        p = subprocess.run(([args.wine] if args.wine else []) + [args.tool, *argv], stdout=o,
                           stderr=e, env=env, timeout=120)
        o.seek(0), e.seek(0)
        out, err = (f.read().replace(b"\r\n", b"\n") if args.wine else f.read() for f in (o, e))
    return p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def validator():
    """The BOM schema, its references resolved to the files beside it in the
    package and never to the network."""
    tarball = os.path.join(args.cache, f"cyclonedx-cyclonedx-library-{PINNED}.tgz")
    if not os.path.exists(tarball):
        os.makedirs(args.cache, exist_ok=True)
        p = subprocess.run([args.npm, "pack", f"{PACKAGE}@{PINNED}", "--pack-destination", args.cache],
                           capture_output=True, text=True, cwd=args.cache)
        if p.returncode or not os.path.exists(tarball):
            raise SystemExit(f"npm pack {PACKAGE}@{PINNED} failed:\n{p.stdout}{p.stderr}")
    with tarfile.open(tarball) as t:
        schemas = {n: json.load(t.extractfile(SCHEMAS + n)) for n in (BOM, *REFERRED)}
    bom = schemas[BOM]
    base = bom["$id"].rsplit("/", 1)[0] + "/"
    store = {}
    for name, s in schemas.items():
        store[base + name] = store[s["$id"]] = s

    def offline(uri):
        raise jsonschema.RefResolutionError(f"{uri}: not in the package")
    # RefResolver is Debian's python3-jsonschema's way; later releases
    # deprecate it, and keep it.
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    resolver = jsonschema.RefResolver(bom["$id"], bom, store=store,
                                      handlers={"http": offline, "https": offline})
    jsonschema.Draft7Validator.check_schema(bom)
    return jsonschema.Draft7Validator(bom, resolver=resolver,
                                      format_checker=jsonschema.Draft7Validator.FORMAT_CHECKER)


schema = validator()
boms = []


def bom_of(what, *argv, status=1, env=None):
    """The BOM of one run, valid; and, from the same command line with
    --json, the check it reads back as."""
    code, out, err = call(*argv, "--cyclonedx", env=env)
    try:
        doc = json.loads(out)
    except ValueError:
        doc = None
    errors = [] if doc is None else sorted(schema.iter_errors(doc), key=lambda e: e.path)
    check(code == status and doc is not None and not errors,
          f"{what}: status {status}, a BOM valid against CycloneDX 1.6",
          f"status {code}, stderr {err!r}, " +
          (f"{errors[0].message} at {'/'.join(map(str, errors[0].absolute_path))}" if errors
           else f"stdout {out[:400]!r}"))
    boms.append(doc)
    _, jout, _ = call(*argv, "--json")
    json_outputs(jout, " ".join(argv) + " --json")
    return doc or {}, json.loads(jout or "{}")


def props(component):
    return {p["name"]: p["value"] for p in component.get("properties", [])}


def read_back(what, doc, report):
    """A consumer's reading: each component's name, version, hash and
    signature status as the check found them, the hash the file's own."""
    components = doc.get("components", [])
    got, want = [], []
    for c, row in zip(components, report.get("files", [])):
        p = props(c)
        hashes = {h["alg"]: h["content"] for h in c.get("hashes", [])}
        got.append((c["name"], c.get("version"), hashes.get("SHA-256"), p.get("kestrom:status"),
                    p.get("kestrom:signature"), p.get("kestrom:signature:signer_key"), c["type"]))
        path = host(row["path"]) if row["path"] else None
        readable = path and row["status"] not in ("unreadable", "ambiguous", "missing")
        digest = hashlib.sha256(open(path, "rb").read()).hexdigest() if readable else None
        sig = row.get("signature")
        want.append((row["file"], row["found"], digest, row["status"], sig and sig["status"],
                     sig and sig["signer_key"], "library" if row["file"].endswith(".dll") else "application"))
    refs = [c["bom-ref"] for c in components]
    deps = doc.get("dependencies", [{}])[0]
    check(len(components) == len(report.get("files", [])) and got == want
          and len(set(refs)) == len(refs) and deps.get("dependsOn") == refs,
          f"{what}: each file's name, version, SHA-256, status, signature and signer's key read back",
          f"got {got}\n        want {want}")


# The fixture product, unsigned; and a product of every status.
good = os.path.join(args.fixtures, "catalogue")
broken = os.path.join(scratch, "product")
broken_product(args.fixtures, broken)
products = [("the fixture product", good, ()), ("the fixture product, its signatures", good, ("--signatures",))]
if not args.wine:
    products.append(("a product of every status", broken, ("--signatures",)))
signed = []
if args.signed and os.path.exists(os.path.join(args.signed, "cases.json")):
    trust = os.path.join(args.signed, "trust.pem")
    dirs = sorted({c["dir"] for c in json.load(open(os.path.join(args.signed, "cases.json")))})
    for d in dirs[:1] if args.wine else dirs:
        # Windows trusts its own roots (the signature tests make the test
        # root one of them) and takes no --trust.
        products.append((f"signed/{d}", os.path.join(args.signed, d),
                         ("--signatures",) + (() if args.wine else ("--trust", native(trust)))))
else:
    print("skipped signed products: no --signed fixtures (tests/signatures needs openssl and osslsigncode)")
statuses, signatures = set(), set()
for what, d, extra in products:
    doc, report = bom_of(what, "--check", native(d), *extra)
    read_back(what, doc, report)
    statuses |= {f["status"] for f in report.get("files", [])}
    signatures |= {f["signature"]["status"] for f in report.get("files", []) if f.get("signature")}
if not args.wine:
    check(len(statuses) == 9 and (len(signatures) == 5 or not args.signed),
          "the products make rows of every status and every signature status",
          f"{sorted(statuses)}, {sorted(signatures)}")

# The document around the components: the tool, the product named after
# DIR, the check's facts.
doc, report = bom_of("two files", "--check", native(good) + ("\\" if args.wine else "/"),
                     "delkdo.dll", "molveydownloader.exe")
meta = doc.get("metadata", {})
tools = meta.get("tools", {}).get("components", [])
product = meta.get("component", {})
check(doc.get("bomFormat") == "CycloneDX" and doc.get("specVersion") == "1.6"
      and re.fullmatch(r"urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                       doc.get("serialNumber", ""))
      and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", meta.get("timestamp", ""))
      and [(t["name"], t["version"]) for t in tools] == [("kestrom-catalog", VERSION)]
      and product.get("name") == "catalogue"
      and props(product).get("kestrom:pass") == "false" and props(product).get("kestrom:signatures") == "false"
      and props(doc["components"][1]).get("kestrom:reason") == "no resource directory",
      "the tool and its version, the product named after DIR, a random serial, the facts as properties",
      json.dumps(doc)[:1500])
code, out, _ = call("--check", native(good), "--cyclonedx", "delkdo.dll")
check(code == 0 and json.loads(out or "{}").get("serialNumber") != doc.get("serialNumber"),
      "a BOM of files that pass: status 0, and a serial number of its own")
# Every byte of a random serial drawn anew: over 8 BOMs, each takes more
# than one value (the chance that a random one does not is below 1e-8).
serials = [uuid.UUID(json.loads(call("--check", native(good), "--cyclonedx", "delkdo.dll")[1] or "{}")
                     .get("serialNumber", "urn:uuid:" + "0" * 32)[9:]).bytes for _ in range(8)]
check(all(len({b[i] for b in serials}) > 1 for i in range(16)), "a random serial: each of its bytes drawn",
      [b.hex() for b in serials])

# Reproducible: SOURCE_DATE_EPOCH gives the time, and the serial comes from
# the content, so that the same product makes the same BOM.
env = dict(os.environ, SOURCE_DATE_EPOCH="1767225600", WINEDEBUG="-all")
runs = [call("--check", native(good), "--cyclonedx", "--product", "Kestrom Suite", env=env) for _ in range(2)]
doc = json.loads(runs[0][1] or "{}")
check(runs[0] == runs[1] and runs[0][0] == 1 and doc["metadata"]["timestamp"] == "2026-01-01T00:00:00Z"
      and doc["metadata"]["component"]["name"] == "Kestrom Suite"
      and re.fullmatch(r"urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                       doc.get("serialNumber", "")),
      "SOURCE_DATE_EPOCH: the same BOM twice, its time, a serial derived from the content, --product",
      f"{runs[0][1][:300]!r}")
# The serial's bits: the first 16 bytes of the SHA-256 of the document as
# written with the serial null, then its version 8 and variant.
serial = doc.get("serialNumber", "")
rest = bytearray(hashlib.sha256(runs[0][1].replace(f'"serialNumber": {json.dumps(serial)}',
                                                   '"serialNumber": null').encode()).digest()[:16])
rest[6], rest[8] = rest[6] & 0x0f | 0x80, rest[8] & 0x3f | 0x80
check(serial == "urn:uuid:" + str(uuid.UUID(bytes=bytes(rest))),
      "SOURCE_DATE_EPOCH: the serial is the first bits of the SHA-256 of the rest", serial)
boms.append(doc)
# The civil date of each time: the first second, the ends of a day, of a
# year and of February in a leap year and in a century that is none, the
# first of July (where the month's formula lies closest to its next
# month), an hour past which fewer seconds have gone than its number, the
# last second before the year 10000.
for epoch, want in [(0, "1970-01-01T00:00:00Z"), (946684799, "1999-12-31T23:59:59Z"),
                    (951865205, "2000-02-29T23:00:05Z"), (951868800, "2000-03-01T00:00:00Z"),
                    (4107542399, "2100-02-28T23:59:59Z"), (4107542400, "2100-03-01T00:00:00Z"),
                    (1814475030, "2027-07-01T20:50:30Z"), (253402300799, "9999-12-31T23:59:59Z")]:
    code, out, _ = call("--check", native(good), "--cyclonedx", env=dict(env, SOURCE_DATE_EPOCH=str(epoch)))
    got = json.loads(out or "{}").get("metadata", {}).get("timestamp")
    check(got == want, f"SOURCE_DATE_EPOCH {epoch}: {want}", repr(got))
other = call("--check", native(broken if not args.wine else good), "--cyclonedx",
             *([] if not args.wine else ["delkdo.dll"]), env=env)
check(json.loads(other[1] or "{}").get("serialNumber") != doc.get("serialNumber"),
      "SOURCE_DATE_EPOCH: another product, another serial")

if not args.wine:
    # Names given twice, and names not in the catalogue nor UTF-8: unique
    # bom-refs, and the exact bytes beside the text.
    p = subprocess.run([args.tool, "--check", good, "--cyclonedx", "kxgim.dll", "kxgim.dll", b"bad\xff"],
                       capture_output=True)
    doc = json.loads(p.stdout or b"{}")
    errors = list(schema.iter_errors(doc))
    refs = [c["bom-ref"] for c in doc.get("components", [])]
    check(p.returncode == 1 and not errors and refs == ["kestrom:file:kxgim.dll", "kestrom:file:kxgim.dll#2"]
          and props(doc["metadata"]["component"]).get("kestrom:not_in_catalogue_bytes") == "626164ff",
          "a name given twice: two bom-refs; a name not UTF-8: its bytes in hex", p.stdout[:600])
    # A product's name that is not UTF-8, given or taken from DIR: its
    # bytes beside the name, which lost them.
    named = os.path.join(os.fsencode(scratch), b"Suite\x01\xff")
    os.symlink(good, named)
    for argv, want in [(["--product", b"Suite\xff\x1b"], "5375697465ff1b"), ([], "5375697465" "01ff")]:
        p = subprocess.run([args.tool, "--check", named, "--cyclonedx", *argv], capture_output=True)
        doc = json.loads(p.stdout or b"{}")
        product = doc.get("metadata", {}).get("component", {})
        check(p.returncode == 1 and not list(schema.iter_errors(doc)) and
              props(product).get("kestrom:product_bytes") == want and "\ufffd" in product.get("name", ""),
              f"a product's name not UTF-8 ({'given' if argv else 'of DIR'}): its bytes in hex",
              p.stdout[:600])

# Wrong command lines and wrong input: the same clear error as --check, one
# line and status 2, and nothing on standard output (with --json, its error
# object).
for argv, env, message in [
        (["--cyclonedx"], None, "--cyclonedx goes with --check"),
        (["--check", native(good), "--cyclonedx", "-q"], None, "-q and --cyclonedx cannot go together"),
        (["--check", native(good), "--cyclonedx", "--json"], None, "--json and --cyclonedx cannot go together"),
        (["--check", native(good), "--product", "x"], None, "--product goes with --check --cyclonedx"),
        (["--check", native(good), "--cyclonedx", "--product="], None, "--product: the name is empty"),
        (["--check", native(good), "--cyclonedx"], dict(os.environ, SOURCE_DATE_EPOCH="soon"),
         'SOURCE_DATE_EPOCH is not a time in seconds since 1970 before the year 10000: "soon"'),
        (["--check", native(os.path.join(scratch, "nothere")), "--cyclonedx"], None, "nothere")]:
    code, out, err = call(*argv, env=env)
    check(code == 2 and (out == "" or "--json" in argv and message in json.loads(out)["error"])
          and err.count("\n") == 1 and message in err,
          f"{' '.join(argv[-2:])}: {message!r}, status 2, nothing on stdout",
          f"status {code}, stdout {out!r}, stderr {err!r}")

json_outputs.finish(check)
check(len(boms) > 3 and all(boms), f"{len(boms)} BOMs made, each parsed")
check.finish()
