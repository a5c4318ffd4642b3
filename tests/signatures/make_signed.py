#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Signs copies of the PE fixture product at test time, with a throwaway CA
made by openssl and osslsigncode, and derives broken signatures from good
ones.  The keys live in a temporary directory and are deleted at the end;
none is kept, and none is in the repository.

  OUTDIR/trust.pem   the root that --trust names (the one trusted)
  OUTDIR/a/, b/      two products: each file a catalogue name and a case
  OUTDIR/cases.json  [{"dir", "file", "case", "status", "reason", "digest",
                       "nested", "timestamp", "signer", "issuer"}]: what
                     --check --signatures --trust trust.pem must say
  OUTDIR/seeds/      every fixture, as fuzzing seeds
With --product, only OUTDIR/trust.pem and OUTDIR/product/: every file of
the fixture product signed with SHA-256 (for the benchmarks).

Usage: make_signed.py OUTDIR CATALOGUE_DIR [--product] [--openssl OPENSSL]
         [--osslsigncode OSSLSIGNCODE]"""
import argparse
import json
import pathlib
import shutil
import struct
import subprocess
import tempfile

ap = argparse.ArgumentParser()
ap.add_argument("outdir", type=pathlib.Path)
ap.add_argument("catalogue", type=pathlib.Path, help="the PE fixture product")
ap.add_argument("--product", action="store_true", help="only the whole product, signed")
ap.add_argument("--openssl", default="openssl")
ap.add_argument("--osslsigncode", default="osslsigncode")
args = ap.parse_args()
args.outdir, args.catalogue = args.outdir.resolve(), args.catalogue.resolve()

CA_CONFIG = """[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
organizationName = optional
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
authorityKeyIdentifier = keyid
[server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
[tsa]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
authorityKeyIdentifier = keyid
"""
LONG_AGO, FAR_AHEAD = "20000101000000Z", "20491231235959Z"
TIMESTAMP = 1704067200        # 2024-01-01T00:00:00Z
EXPIRED_TIMESTAMP = 1590969600  # 2020-06-01T00:00:00Z, while the expired signer was valid


def run(*cmd, cwd):
    p = subprocess.run([str(c) for c in cmd], cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    if p.returncode:
        raise SystemExit(f"make_signed.py: {' '.join(map(str, cmd))}: status {p.returncode}\n"
                         f"{p.stderr}")


class Keys:
    """Certificates and keys under tmp: name.pem and name.key."""

    def __init__(self, tmp):
        self.tmp = tmp
        (tmp / "ca.cnf").write_text(CA_CONFIG)
        (tmp / "index.txt").write_text("")
        (tmp / "serial").write_text("1000\n")

    def make(self, name, cn, ext, issuer=None, start=LONG_AGO, end=FAR_AHEAD):
        t = self.tmp
        run(args.openssl, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", "-subj", f"/CN={cn}/O=Kestrom Tests", cwd=t)
        sign = ["-selfsign", "-keyfile", f"{name}.key"] if issuer is None else \
            ["-cert", f"{issuer}.pem", "-keyfile", f"{issuer}.key"]
        run(args.openssl, "ca", "-batch", "-notext", "-config", "ca.cnf", *sign, "-in", f"{name}.csr",
            "-out", f"{name}.pem", "-startdate", start, "-enddate", end, "-extensions", ext, cwd=t)


def sign(keys, src, dst, signer="signer", digest="sha256", tsa=None, tsa_time=None, nest=False):
    t = keys.tmp
    extra = ["-nest"] if nest else []
    if tsa:
        extra += ["-TSA-certs", t / f"{tsa}.pem", "-TSA-key", t / f"{tsa}.key",
                  "-TSA-time", str(tsa_time)]
    out = t / "signed.tmp"
    out.unlink(missing_ok=True)
    run(args.osslsigncode, "sign", "-certs", t / f"{signer}.pem", "-key", t / f"{signer}.key",
        "-h", digest, *extra, "-in", src, "-out", out, cwd=t)
    shutil.move(out, dst)


def security_directory(data):
    """The file offset of data directory 4 (the certificate table)."""
    nt = struct.unpack_from("<I", data, 60)[0]
    opt = nt + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    return opt + (96 if magic == 0x10B else 112) + 4 * 8


def first_section(data):
    """(PointerToRawData, SizeOfRawData) of the first section."""
    nt = struct.unpack_from("<I", data, 60)[0]
    opt_size = struct.unpack_from("<H", data, nt + 4 + 16)[0]
    sh = nt + 24 + opt_size
    size, raw = struct.unpack_from("<II", data, sh + 16)
    return raw, size


def table(data):
    at = security_directory(data)
    return at, *struct.unpack_from("<II", data, at)


def der_length(data, at):
    """The length of the DER SEQUENCE at at, header included (definite
    lengths only, as osslsigncode writes)."""
    first = data[at + 1]
    if first < 0x80:
        return 2 + first
    n = first & 0x7F
    return 2 + n + int.from_bytes(data[at + 2:at + 2 + n], "big")


def flip(data, at):
    data[at] ^= 0x5A
    return data


def in_section(data):
    raw, size = first_section(data)
    return flip(data, raw + size // 2)


def in_signature_value(data):
    # Signed without a timestamp, the SignedData ends with the signer's RSA
    # signature (2048 bits): a byte inside it.
    _, off, _ = table(data)
    end = off + 8 + der_length(data, off + 8)
    return flip(data, end - 100)


def cut_short(data):
    # The table loses its last 16 bytes, the directory says so, and the
    # WIN_CERTIFICATE's dwLength no longer fits.
    at, off, size = table(data)
    struct.pack_into("<I", data, at + 4, size - 16)
    return data[:-16]


def header_alone(data):
    # A table of the 8-byte WIN_CERTIFICATE header and nothing else: the
    # smallest that can be read, holding an empty signature.
    at, off, size = table(data)
    struct.pack_into("<I", data, at + 4, 8)
    struct.pack_into("<I", data, off, 8)
    return data[:off + 8]


def past_the_end(data):
    at, off, size = table(data)
    struct.pack_into("<I", data, at, off + 8)
    return data


def not_at_the_end(data):
    return data + bytes(8)


def over_the_headers(data):
    # A table that ends where the file ends but starts inside the headers.
    at, off, size = table(data)
    struct.pack_into("<II", data, at, 64, len(data) - 64)
    return data


def wrong_revision(data):
    _, off, _ = table(data)
    struct.pack_into("<H", data, off + 4, 0x0100)
    return data


def not_pkcs7(data):
    _, off, _ = table(data)
    return flip(data, off + 8)  # the SignedData's SEQUENCE tag


def optional_header(data):
    """The optional header's offset, and its NumberOfRvaAndSizes's."""
    opt = struct.unpack_from("<I", data, 60)[0] + 24
    pe32 = struct.unpack_from("<H", data, opt)[0] == 0x10b
    return opt, opt + (92 if pe32 else 108)


def checksum_changed(data):
    # CheckSum is not covered by the digest: the file stays signed.
    struct.pack_into("<I", data, optional_header(data)[0] + 64, 0x12345678)
    return data


def four_directories(data):
    # Directory 4 is then not counted: there is no certificate table.
    struct.pack_into("<I", data, optional_header(data)[1], 4)
    return data


def embed(data, der):
    """data (unsigned) with der as its one WIN_CERTIFICATE."""
    data = bytearray(data) + bytes(-len(data) % 8)
    entry = struct.pack("<IHH", 8 + len(der), 0x0200, 0x0002) + der
    entry += bytes(-len(entry) % 8)
    struct.pack_into("<II", data, security_directory(data), len(data), len(entry))
    return data + entry


# name in the product, what is done to its own fixture, and what the tool
# must say.  Every name is a catalogue file, so that --check reads it; the
# fixture product gives i686 and x86_64 images (see tests/pe/make_fixtures.py).
SIGNER = "CN=Kestrom Test Signer, O=Kestrom Tests"
CASES = {
    "a": [
        ("delkdo.dll", "sha256", "signed", {}),
        ("npdelkdo.dll", "sha256 x64", "signed", {}),
        ("delksrv.exe", "sha1", "signed", {"digest": "sha1"}),
        ("delkbiz.dll", "nested sha1", "signed", {"nested": ["sha1"]}),
        ("delkcsp.dll", "timestamped", "signed", {"timestamp": "2024-01-01T00:00:00Z"}),
        ("delkupsrv.exe", "another CA", "untrusted",
         {"reason": "the signer's chain does not reach a trusted root",
          "signer": "CN=Kestrom Stranger, O=Kestrom Tests", "issuer": "Kestrom Other Root"}),
        ("delkcom.exe", "no code signing", "untrusted",
         {"reason": "the signer's certificate is not for code signing",
          "signer": "CN=Kestrom Server, O=Kestrom Tests"}),
        ("delknotify.exe", "expired", "untrusted",
         {"reason": "the signer's certificate is not valid now",
          "signer": "CN=Kestrom Old Signer, O=Kestrom Tests"}),
        ("tobgim.dll", "expired, timestamped in time", "signed",
         {"timestamp": "2020-06-01T00:00:00Z", "signer": "CN=Kestrom Old Signer, O=Kestrom Tests"}),
        ("kxgim.dll", "byte in a section", "tampered", {"reason": "the image digest is not the file's"}),
        ("molveydownloader.exe", "byte in the signature", "tampered",
         {"reason": "the signature over the signed attributes does not verify"}),
    ],
    "b": [
        ("delkdo.dll", "table cut short", "malformed",
         {"reason": "the WIN_CERTIFICATE's dwLength does not fit the certificate table"}),
        ("npdelkdo.dll", "table past the end", "malformed",
         {"reason": "the certificate table runs past the end of the file"}),
        ("delksrv.exe", "table not at the end", "malformed",
         {"reason": "the certificate table is not at the end of the file"}),
        ("delkbiz.dll", "unsigned", "unsigned", {}),
        ("delkcsp.dll", "revision 1.0", "malformed",
         {"reason": "the WIN_CERTIFICATE's revision is not 2.0"}),
        ("delkupsrv.exe", "not PKCS#7", "malformed",
         {"reason": "the signature is not PKCS#7 that can be parsed"}),
        ("delkcom.exe", "not Authenticode", "malformed",
         {"reason": "the signature is not over an SpcIndirectDataContent"}),
        ("delknotify.exe", "timestamp from another CA", "untrusted",
         {"reason": "the timestamp does not verify", "timestamp": "2024-01-01T00:00:00Z"}),
        ("tobgim.dll", "byte in a section x64", "tampered",
         {"reason": "the image digest is not the file's"}),
        ("kxgim.dll", "table over the headers", "malformed",
         {"reason": "the certificate table overlaps the headers"}),
    ],
    "c": [
        ("delkdo.dll", "CheckSum changed", "signed", {}),
        ("npdelkdo.dll", "four data directories", "unsigned", {}),
        ("delksrv.exe", "unsigned", "unsigned", {}),
        ("tobgim.dll", "table of the header alone", "malformed",
         {"reason": "the signature is not PKCS#7 that can be parsed"}),
    ],
}
DETAILS = {"signed", "untrusted", "tampered"}


def make(keys, case, src, dst):
    """Writes the fixture of case, from the unsigned src, to dst."""
    t = keys.tmp
    if case == "unsigned":
        shutil.copy(src, dst)
        return
    if case == "not Authenticode":
        (t / "plain.txt").write_bytes(b"not an image digest\n")
        run(args.openssl, "cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", "plain.txt",
            "-signer", "signer.pem", "-inkey", "signer.key", "-out", "plain.p7", cwd=t)
        dst.write_bytes(embed(src.read_bytes(), (t / "plain.p7").read_bytes()))
        return
    options = {"sha1": {"digest": "sha1"},
               "another CA": {"signer": "stranger"},
               "no code signing": {"signer": "server"},
               "expired": {"signer": "old"},
               "expired, timestamped in time": {"signer": "old", "tsa": "tsa",
                                                "tsa_time": EXPIRED_TIMESTAMP},
               "timestamped": {"tsa": "tsa", "tsa_time": TIMESTAMP},
               "timestamp from another CA": {"tsa": "stranger_tsa", "tsa_time": TIMESTAMP}}
    sign(keys, src, dst, **options.get(case, {}))
    if case == "nested sha1":
        sign(keys, dst, dst, digest="sha1", nest=True)
    derive = {"byte in a section": in_section, "byte in a section x64": in_section,
              "byte in the signature": in_signature_value, "table cut short": cut_short,
              "table past the end": past_the_end, "table not at the end": not_at_the_end,
              "table over the headers": over_the_headers, "revision 1.0": wrong_revision,
              "not PKCS#7": not_pkcs7, "CheckSum changed": checksum_changed,
              "four data directories": four_directories,
              "table of the header alone": header_alone}
    if case in derive:
        dst.write_bytes(bytes(derive[case](bytearray(dst.read_bytes()))))


def main():
    out = args.outdir
    shutil.rmtree(out, ignore_errors=True)
    (out / "seeds").mkdir(parents=True)
    cases = []
    with tempfile.TemporaryDirectory(prefix="make_signed.") as tmp:
        keys = Keys(pathlib.Path(tmp))
        keys.make("root", "Kestrom Test Root", "root")
        keys.make("other", "Kestrom Other Root", "root")
        keys.make("signer", "Kestrom Test Signer", "signer", "root")
        keys.make("server", "Kestrom Server", "server", "root")
        keys.make("old", "Kestrom Old Signer", "signer", "root", "20200101000000Z", "20210101000000Z")
        keys.make("stranger", "Kestrom Stranger", "signer", "other")
        keys.make("tsa", "Kestrom Test TSA", "tsa", "root")
        keys.make("stranger_tsa", "Kestrom Other TSA", "tsa", "other")
        shutil.copy(keys.tmp / "root.pem", out / "trust.pem")
        if args.product:
            (out / "product").mkdir()
            for src in sorted(args.catalogue.iterdir()):
                sign(keys, src, out / "product" / src.name)
            return
        for d, rows in CASES.items():
            (out / d).mkdir()
            for name, case, status, expect in rows:
                dst = out / d / name
                make(keys, case, args.catalogue / name, dst)
                shutil.copy(dst, out / "seeds" / f"{d}-{name}")
                details = status in DETAILS
                cases.append({"dir": d, "file": name, "case": case, "status": status,
                              "reason": expect.get("reason"),
                              "digest": expect.get("digest", "sha256") if details else None,
                              "nested": expect.get("nested", []),
                              "timestamp": expect.get("timestamp"),
                              "signer": expect.get("signer", SIGNER) if details else None,
                              "issuer": expect.get("issuer", "Kestrom Test Root") if details else None})
    (out / "cases.json").write_text(json.dumps(cases, indent=1) + "\n")


main()
