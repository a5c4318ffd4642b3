#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Signs copies of the PE fixture product at test time, with a throwaway CA
made by openssl and osslsigncode, and derives broken signatures from good
ones.  The keys live in a temporary directory and are deleted at the end;
none is kept, and none is in the repository.

  OUTDIR/trust.pem   the root that --trust names (the one trusted)
  OUTDIR/other.pem   another root, to which no signed file chains
  OUTDIR/signer.pem  the signer's certificate, issued by the root
  OUTDIR/md5-root.pem  a root self-signed with MD5, k/delkupsrv.exe's
  OUTDIR/long-root.pem a root whose subject's header is cut by its first 640 bytes,
                     k/delknotify.exe's
  OUTDIR/expired-root.pem a root that expired in 2020, m/delknotify.exe's
  OUTDIR/a/ ... i/   products: each file a catalogue name and a case
  OUTDIR/cases.json  [{"dir", "file", "case", "status", "reason", "digest",
                       "nested", "timestamp", "rfc3161", "signer", "issuer",
                       "entries", "openssl", "wine", "key", "version"}]: what --check --signatures --trust trust.pem
                     must say (where OpenSSL checks, alone when "openssl" is
                     true); "rfc3161": the timestamp is an RFC 3161 token;
                     "wine": the status and reason under Wine where they differ;
                     "key": "sha256:" and the SHA-256 of the signer's public key, for
                     the cases of p/, two signers' for --signer;
                     "version": [status, reason] of the row's version where the case
                     is about it
  OUTDIR/seeds/      every fixture, as fuzzing seeds
With --product, only OUTDIR/trust.pem and OUTDIR/product/: every file of
the fixture product signed with SHA-256 (for the benchmarks), and
OUTDIR/large/: the same files padded to a product of real size (200 KiB to
8 MiB each, 30 MiB in all) before they are signed, and OUTDIR/hostile/:
the signed files each given a signature of nearly 16 MiB that is past a
cap (a nested-signature attribute of millions of empty values, a
certificate set of millions of empty certificates or of thousands of
copies of the signer's); OUTDIR/signers/: every file signed with
SHA-256 by a signer of its own, each issued by the same root;
OUTDIR/worst/: the signed files within every cap,
their signatures 16 MiB in all (63 certificates that no chain uses, of
nearly 64 KiB of 9-byte extensions each, a CRL of the rest, and seven more
entries of the file's SHA-1 signature); OUTDIR/crl/: the signed files, each
with a CRL of 760,000 entries; OUTDIR/digests/ and OUTDIR/two/: the large
ones with 8 entries of 8 digest algorithms, and with a second of SHA-512.

Usage: make_signed.py OUTDIR CATALOGUE_DIR [--product] [--openssl OPENSSL]
         [--osslsigncode OSSLSIGNCODE]"""
import argparse
import base64
import copy
import hashlib
import http.server
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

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
[server_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[encipher]
basicConstraints = CA:FALSE
keyUsage = critical, keyEncipherment
extendedKeyUsage = codeSigning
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
MAX_SIGNATURE = 16 << 20        # the largest signature the tool reads


def run(*cmd, cwd, env=None):
    p = subprocess.run([str(c) for c in cmd], cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, env=env)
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

    def make(self, name, cn, ext, issuer=None, start=LONG_AGO, end=FAR_AHEAD, subject=None, bits=2048,
             md="sha256", newkey=None, key=None):
        """With key, the key of that certificate, not a new one."""
        t = self.tmp
        if key:
            shutil.copy(t / f"{key}.key", t / f"{name}.key")
        run(args.openssl, "req", "-new", *(["-key", f"{name}.key"] if key else
                                           ["-newkey", *(newkey or [f"rsa:{bits}"]), "-nodes", "-keyout", f"{name}.key"]),
            "-out", f"{name}.csr", "-subj", subject or f"/CN={cn}/O=Kestrom Tests", cwd=t)
        sign = ["-selfsign", "-keyfile", f"{name}.key"] if issuer is None else \
            ["-cert", f"{issuer}.pem", "-keyfile", f"{issuer}.key"]
        run(args.openssl, "ca", "-batch", "-notext", "-config", "ca.cnf", *sign, "-in", f"{name}.csr",
            "-out", f"{name}.pem", "-startdate", start, "-enddate", end, "-extensions", ext, "-md", md,
            cwd=t)

    def key_sha256(self, name):
        """"sha256:" and the SHA-256 of name's SubjectPublicKeyInfo, in hex."""
        run(args.openssl, "x509", "-in", f"{name}.pem", "-pubkey", "-noout", "-out", f"{name}.pub", cwd=self.tmp)
        run(args.openssl, "pkey", "-pubin", "-in", f"{name}.pub", "-outform", "DER", "-out", f"{name}.spki",
            cwd=self.tmp)
        return "sha256:" + hashlib.sha256((self.tmp / f"{name}.spki").read_bytes()).hexdigest()

    def chained(self, name, *chain):
        """name.pem the certificates of chain, the signer's first, and
        name.key the signer's key."""
        t = self.tmp
        (t / f"{name}.pem").write_bytes(b"".join((t / f"{c}.pem").read_bytes() for c in chain))
        shutil.copy(t / f"{chain[0]}.key", t / f"{name}.key")


class Stamper(http.server.BaseHTTPRequestHandler):
    """A server of Authenticode (not RFC 3161) timestamps on this host, for
    osslsigncode -t: its answer countersigns the signature that a request
    carries with openssl cms, as answer says: {"tsa": key, "attrs": bool (the
    signed attributes, signingTime among them), "certs": bool (the TSA's
    certificate), "flip": bool (countersign other bytes), "generalized": a
    GeneralizedTime, YYYYMMDDhhmmssZ (the signingTime so encoded, and the
    signed attributes signed again)}.  time is the signingTime of the last
    answer."""
    keys, answer, time = None, {}, None

    def do_POST(self):
        request, _ = der_read(base64.b64decode(self.rfile.read(int(self.headers["Content-Length"]))))
        blob = bytearray(request[1][1][1][1][1][0][1])  # content [0] OCTET STRING
        if self.answer.get("flip"):
            flip(blob, 0)
        t, tsa = self.keys.tmp, self.answer.get("tsa", "tsa")
        (t / "blob").write_bytes(blob)
        run(args.openssl, "cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-md", "sha256",
            "-nosmimecap", *([] if self.answer.get("attrs", True) else ["-noattr"]),
            *([] if self.answer.get("certs", True) else ["-nocerts"]),
            "-signer", f"{tsa}.pem", "-inkey", f"{tsa}.key", "-in", "blob", "-out", "stamp.p7", cwd=t)
        stamp = (t / "stamp.p7").read_bytes()
        tree = der_read(stamp)[0]
        signer = signed_data(tree)[-1][1][0]
        when = [a for a in signer[1] if a[0] == 0xA0][:1]
        value = attribute(when[0], "1.2.840.113549.1.9.5")[0] if when else None
        if value and self.answer.get("generalized"):
            value[:] = [0x18, self.answer["generalized"].encode()]
            (t / "attrs.der").write_bytes(b"\x31" + der(when[0])[1:])
            run(args.openssl, "dgst", "-sha256", "-sign", f"{tsa}.key", "-out", "attrs.sig", "attrs.der",
                cwd=t)
            signer[1][signer[1].index(when[0]) + 2] = [0x04, (t / "attrs.sig").read_bytes()]
            stamp = der(tree)
        # UTCTime YYMMDDhhmmssZ, of 2049 at the latest, or GeneralizedTime
        # YYYYMMDDhhmmssZ.
        text = value and value[1].decode()
        text = text and (text if value[0] == 0x18 else "20" + text)
        Stamper.time = text and f"{text[0:4]}-{text[4:6]}-{text[6:8]}T{text[8:10]}:{text[10:12]}:{text[12:14]}Z"
        body = base64.b64encode(stamp)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


def sign(keys, src, dst, signer="signer", digest="sha256", tsa=None, tsa_time=None, nest=False,
         stamp=None):
    t = keys.tmp
    extra = ["-nest"] if nest else []
    if tsa:
        extra += ["-TSA-certs", t / f"{tsa}.pem", "-TSA-key", t / f"{tsa}.key",
                  "-TSA-time", str(tsa_time)]
    if stamp is not None:
        Stamper.answer = stamp
        extra += ["-t", STAMPER_URL]
    out = t / "signed.tmp"
    out.unlink(missing_ok=True)
    # The timestamp server is on this host, past any proxy.
    run(args.osslsigncode, "sign", "-certs", t / f"{signer}.pem", "-key", t / f"{signer}.key",
        "-h", digest, *extra, "-in", src, "-out", out, cwd=t,
        env={**os.environ, "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1"})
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


def der_read(data, at=0):
    """The DER element at at and where it ends: [tag, value], value the list
    of the elements inside a constructed one, else its bytes."""
    tag, first = data[at], data[at + 1]
    at += 2
    n = first
    if first >= 0x80:
        n = int.from_bytes(data[at:at + (first & 0x7F)], "big")
        at += first & 0x7F
    end = at + n
    if not tag & 0x20:
        return [tag, bytes(data[at:end])], end
    items = []
    while at < end:
        item, at = der_read(data, at)
        items.append(item)
    return [tag, items], end


def der(node):
    """node's DER; a node [tag, value, True] is written with an indefinite
    length, as BER allows and DER does not."""
    tag, value = node[0], node[1]
    body = b"".join(map(der, value)) if isinstance(value, list) else value
    if node[2:] == [True]:
        return bytes([tag, 0x80]) + body + bytes(2)
    n = len(body)
    size = (n.bit_length() + 7) // 8
    return bytes([tag]) + (bytes([n]) if n < 0x80 else bytes([0x80 | size]) + n.to_bytes(size, "big")) + body


def oid(text):
    """An OBJECT IDENTIFIER's contents, from its dotted form."""
    arcs = [int(a) for a in text.split(".")]
    out = bytes([40 * arcs[0] + arcs[1]])
    for a in arcs[2:]:
        groups = [a & 0x7F]
        while a > 0x7F:
            a >>= 7
            groups.append(0x80 | a & 0x7F)
        out += bytes(reversed(groups))
    return out


def signed_data(content_info):
    """The SignedData's elements, in a ContentInfo."""
    return content_info[1][1][1][0][1]


def attribute(attrs, dotted):
    """The values (a SET's elements) of the attribute dotted in attrs."""
    return next(a[1][1][1] for a in attrs[1] if a[1][0][1] == oid(dotted))


def resign(data, edit, pad_to=None):
    """data with its signature's DER changed by edit (in place, on the
    tree), then padded with zeros to pad_to bytes."""
    _, off, _ = table(data)
    tree, _ = der_read(data, off + 8)
    edit(tree)
    der_bytes = der(tree)
    return embed(data[:off], der_bytes + bytes((pad_to or len(der_bytes)) - len(der_bytes)))


def without_content(tree):
    # A ContentInfo of type SignedData that holds none.
    del tree[1][1:]


def indefinite_content(tree):
    # The SpcIndirectDataContent's SEQUENCE of indefinite length.
    signed_data(tree)[2][1][1][1][0].append(True)


def unknown_signer_digest(tree):
    # The signer's digestAlgorithm, which its signature does not cover.
    signer = signed_data(tree)[-1][1][0]
    signer[1][2][1][0][1] = oid("1.3.6.1.4.1.59999.1")


def content_in_octet_string(tree):
    # The SpcIndirectDataContent's DER as an OCTET STRING's value.
    wrapper = signed_data(tree)[2][1][1]
    wrapper[1] = [[0x04, der(wrapper[1][0])]]


def sha3_digest(tree):
    # The DigestInfo's algorithm SHA3-256, which libcrypto knows and the
    # tool has no name for; the digest is still SHA-256's.
    spc = signed_data(tree)[2][1][1][1][0]
    spc[1][1][1][0][1][0][1] = oid("2.16.840.1.101.3.4.2.8")


def two_signers(tree):
    # The signer's SignerInfo twice: two signers, each of which verifies.
    signers = signed_data(tree)[-1][1]
    signers.append(copy.deepcopy(signers[0]))


def three_signers(tree):
    signers = signed_data(tree)[-1][1]
    signers += [copy.deepcopy(signers[0]), copy.deepcopy(signers[0])]


def algorithms_last(tree):
    # The SignedData cut after its digestAlgorithms, two of them: no SET of
    # signers after them.
    items = signed_data(tree)
    items[:] = items[:2]
    items[1][1].append(copy.deepcopy(items[1][1][0]))


def no_signers(tree):
    signed_data(tree)[-1][1].clear()


def nested_without_certificates(tree):
    signer = signed_data(tree)[-1][1][0]
    nested = attribute(signer[1][-1], "1.3.6.1.4.1.311.2.4.1")[0]
    items = signed_data(nested)
    items[:] = [i for i in items if i[0] != 0xA0]


def sha1_digest_algorithms(tree):
    # The SignedData's digestAlgorithms SHA-1 alone; the signer's is SHA-256.
    signed_data(tree)[1][1][0][1][0][1] = oid("1.3.14.3.2.26")


def unknown_digest_algorithm_too(tree):
    algorithms = signed_data(tree)[1]
    algorithms[1].append([0x30, [[0x06, oid("1.3.6.1.4.1.59999.5")], [0x05, b""]]])


def three_members(tree):
    # A NULL after the DigestInfo.
    signed_data(tree)[2][1][1][1][0][1].append([0x05, b""])


def signed_attributes(tree):
    return next(i for i in signer_of(tree)[1] if i[0] == 0xA0)


def content_type_data(tree):
    attribute(signed_attributes(tree), "1.2.840.113549.1.9.3")[0][1] = oid("1.2.840.113549.1.7.1")


def no_content_type(tree):
    attrs = signed_attributes(tree)
    attrs[1] = [a for a in attrs[1] if a[1][0][1] != oid("1.2.840.113549.1.9.3")]


def no_message_digest(tree):
    attrs = signed_attributes(tree)
    attrs[1] = [a for a in attrs[1] if a[1][0][1] != oid("1.2.840.113549.1.9.4")]


def sign_attributes(keys, tree):
    # The signer's signature made again over its signed attributes as they
    # now stand.
    t = keys.tmp
    (t / "attrs.der").write_bytes(b"\x31" + der(signed_attributes(tree))[1:])
    run(args.openssl, "dgst", "-sha256", "-sign", "signer.key", "-out", "attrs.sig", "attrs.der", cwd=t)
    signer_of(tree)[1][5] = [0x04, (t / "attrs.sig").read_bytes()]


def data_type(keys, tree, dotted):
    # The SpcIndirectDataContent's data given the type dotted over the same
    # SpcPeImageData, its messageDigest taken again and the signed
    # attributes signed again: a signature as good as before but for the
    # type.
    spc(tree)[1][0][1][0] = [0x06, oid(dotted)]
    contents = b"".join(map(der, spc(tree)[1]))
    attribute(signed_attributes(tree), "1.2.840.113549.1.9.4")[0][1] = hashlib.sha256(contents).digest()
    sign_attributes(keys, tree)


def message_digest_changed(keys, tree, longer=False):
    # A byte of the messageDigest attribute changed (with longer, a byte
    # added after it), and the signed attributes signed again: their
    # signature holds, the digest does not.
    value = attribute(signed_attributes(tree), "1.2.840.113549.1.9.4")[0]
    value[1] = value[1] + b"\x00" if longer else bytes(flip(bytearray(value[1]), 0))
    sign_attributes(keys, tree)


def no_signed_attributes(tree):
    signer = signer_of(tree)
    signer[1] = [i for i in signer[1] if i[0] != 0xA0]


def indefinite_signed_attribute(tree):
    # The messageDigest attribute's SET of values: libcrypto re-encodes the
    # attributes as DER before it verifies them, Windows does not.
    attrs = signed_attributes(tree)
    digest = next(a for a in attrs[1] if a[1][0][1] == oid("1.2.840.113549.1.9.4"))
    digest[1][1].append(True)


def attributes_reversed(keys, tree, sign_again):
    # The signed attributes in the reverse of their DER order, and, with
    # sign_again, the signer's signature made over them so stored.
    attrs = signed_attributes(tree)
    attrs[1].reverse()
    if not sign_again:
        return
    sign_attributes(keys, tree)


def ed25519_signer(keys, tree):
    # The signer's certificate replaced by one of an Ed25519 key under the
    # same root, and its signed attributes signed again with that key.
    t = keys.tmp
    run(args.openssl, "x509", "-in", "ed25519.pem", "-outform", "DER", "-out", "ed25519.der", cwd=t)
    cert = der_read((t / "ed25519.der").read_bytes())[0]
    tbs = cert[1][0][1]
    next(i for i in signed_data(tree) if i[0] == 0xA0)[1] = [cert]
    signer = signer_of(tree)
    signer[1][1] = [0x30, [tbs[3], tbs[1]]]  # issuer, serialNumber
    signer[1][4] = [0x30, [[0x06, oid("1.3.101.112")]]]
    (t / "attrs.der").write_bytes(b"\x31" + der(signed_attributes(tree))[1:])
    run(args.openssl, "pkeyutl", "-sign", "-rawin", "-inkey", "ed25519.key", "-in", "attrs.der",
        "-out", "attrs.sig", cwd=t)
    signer[1][5] = [0x04, (t / "attrs.sig").read_bytes()]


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


def headers_end(data):
    """Where the section table ends."""
    nt = struct.unpack_from("<I", data, 60)[0]
    sections, opt_size = struct.unpack_from("<H12xH", data, nt + 6)
    return nt + 24 + opt_size + 40 * sections


def moved_table(data, off):
    # The table from off to the end of the file, with the bytes that are there.
    struct.pack_into("<II", data, table(data)[0], off, len(data) - off)
    return data


def optional_header_size(data, directories, less=0):
    """data with a SizeOfOptionalHeader of the fixed part and directories,
    less bytes."""
    opt, _ = optional_header(data)
    fixed = 96 if struct.unpack_from("<H", data, opt)[0] == 0x10B else 112
    struct.pack_into("<H", data, opt - 4, fixed + 8 * directories - less)
    return data


def grow(tree, total):
    """Makes the SignedData's DER total bytes long with an unsigned
    attribute of the signer's that nothing reads (an OID of no meaning)."""
    signer = signed_data(tree)[-1][1][0]
    if signer[1][-1][0] != 0xA1:
        signer[1].append([0xA1, []])
    filler = [0x04, b""]
    signer[1][-1][1].append([0x30, [[0x06, oid("1.3.6.1.4.1.59999.2")], [0x31, [filler]]]])
    for _ in range(8):  # the lengths' own sizes change as it grows
        filler[1] = bytes(len(filler[1]) + total - len(der(tree)))
        if len(der(tree)) == total:
            return
    raise SystemExit(f"make_signed.py: cannot make a SignedData of {total} bytes")


def token(tree):
    """The RFC 3161 TimeStampToken among the signer's unsigned attributes."""
    signer = signed_data(tree)[-1][1][0]
    return attribute(signer[1][-1], "1.3.6.1.4.1.311.3.3.1")[0]


def attribute_certificate():
    """A version 1 attribute certificate ([1] of a CertificateChoices), made
    by asn1crypto, which Debian ships for the system's Python."""
    try:
        from asn1crypto import cms, x509
    except ImportError:  # an interpreter of its own, beside Debian's
        sys.path.append("/usr/lib/python3/dist-packages")
        from asn1crypto import cms, x509
    import datetime
    utc = datetime.timezone.utc
    names = x509.GeneralNames([x509.GeneralName(
        name="directory_name", value=x509.Name.build({"common_name": "Kestrom Attribute Holder"}))])
    info = cms.AttributeCertificateInfoV1({
        "version": "v1", "subject": cms.AttCertSubject(name="subject_name", value=names),
        "issuer": names, "signature": {"algorithm": "sha256_rsa"}, "serial_number": 1,
        "att_cert_validity_period": {"not_before_time": datetime.datetime(2020, 1, 1, tzinfo=utc),
                                     "not_after_time": datetime.datetime(2049, 1, 1, tzinfo=utc)},
        "attributes": []})
    ac = cms.AttributeCertificateV1({"ac_info": info, "signature_algorithm": {"algorithm": "sha256_rsa"},
                                     "signature": bytes(256)})
    return cms.CertificateChoices(name="v1_attr_cert", value=ac).dump()


def attribute_certificate_in_token(tree):
    # Beside the TSA's X.509 certificate, as many vendors' tokens carry.
    certificates = next(i for i in signed_data(token(tree)) if i[0] == 0xA0)
    certificates[1].append(der_read(attribute_certificate())[0])


def token_signature_changed(tree):
    # A byte of the TSA's signature over the TSTInfo.
    value = signed_data(token(tree))[-1][1][0][1][-1]
    value[1] = bytes(flip(bytearray(value[1]), len(value[1]) // 2))


def token_signature_algorithm(tree):
    # ecdsa-with-SHA256 for the TSA's RSA signature.
    algorithm = signed_data(token(tree))[-1][1][0][1][-2]
    algorithm[1] = [[0x06, oid("1.2.840.10045.4.3.2")]]


def signer_of(tree):
    return signed_data(tree)[-1][1][0]


def unknown_attributes(count):
    return [[0x30, [[0x06, oid("1.3.6.1.4.1.59999.3")], [0x31, [[0x05, b""]]]]] for _ in range(count)]


def nine_nested(tree):
    # The nested signature nine times over in its attribute's values.
    values = attribute(signer_of(tree)[1][-1], "1.3.6.1.4.1.311.2.4.1")
    values[:] = values * 9


def many_certificates(tree):
    certificates = next(i for i in signed_data(tree) if i[0] == 0xA0)
    certificates[1] += [copy.deepcopy(certificates[1][0]) for _ in range(65 - len(certificates[1]))]


def many_unsigned_attributes(tree):
    signer = signer_of(tree)
    if signer[1][-1][0] != 0xA1:
        signer[1].append([0xA1, []])
    signer[1][-1][1] += unknown_attributes(17)


def many_signed_attributes(tree):
    signed = next(i for i in signer_of(tree)[1] if i[0] == 0xA0)
    signed[1] += unknown_attributes(33 - len(signed[1]))


def many_digest_algorithms(tree):
    algorithms = signed_data(tree)[1]
    algorithms[1] += [copy.deepcopy(algorithms[1][0]) for _ in range(8)]


def many_crls(tree):
    # Nine copies of the signer's certificate where the CRLs go, after the
    # certificates: the cap counts the elements before anything decodes them.
    items = signed_data(tree)
    at = next(k for k, i in enumerate(items) if i[0] == 0xA0) + 1
    items.insert(at, [0xA1, [copy.deepcopy(items[at - 1][1][0]) for _ in range(9)]])


def many_certificates_untyped(tree):
    # 65 certificates, and the ContentInfo's contentType an OCTET STRING
    # of signedData's OID: no SignedData, whatever it holds.
    many_certificates(tree)
    tree[1][0][0] = 0x04


def after_signed_data(tree):
    # A NULL after the SignedData, inside the ContentInfo's [0].
    tree[1][1][1].append([0x05, b""])


def long_form_empty(tree):
    # An unsigned attribute whose one value is an empty OCTET STRING with
    # its length in the long form, 81 00, as BER allows: its header ends
    # where the attribute does.
    signer = signer_of(tree)
    if signer[1][-1][0] != 0xA1:
        signer[1].append([0xA1, []])
    signer[1][-1][1].append([0x30, [[0x06, oid("1.3.6.1.4.1.59999.7")], [0x31, b"\x04\x81\x00"]]])


def long_form_cut(tree):
    # The signature's last bytes an unsigned attribute's value whose header
    # says its length takes two bytes, and ends after one.
    signer = signer_of(tree)
    if signer[1][-1][0] != 0xA1:
        signer[1].append([0xA1, []])
    signer[1][-1][1].append([0x30, [[0x06, oid("1.3.6.1.4.1.59999.7")], [0x31, b"\x04\x82\x00"]]])


def unsigned_value(tree, raw):
    """An unsigned attribute of the signer's, the signature's last, whose SET
    of values holds the bytes raw."""
    signer = signer_of(tree)
    if signer[1][-1][0] != 0xA1:
        signer[1].append([0xA1, []])
    signer[1][-1][1].append([0x30, [[0x06, oid("1.3.6.1.4.1.59999.7")], [0x31, raw]]])


def many_certificates_in_a_set(tree):
    # 65 certificates, in a SignedData that is a SET.
    many_certificates(tree)
    tree[1][1][1][0][0] = 0x31


def after_content(tree):
    # A NULL after the ContentInfo's [0].
    tree[1].append([0x05, b""])


def many_certificates_in_a_set_info(tree):
    # 65 certificates, in a ContentInfo that is a SET.
    many_certificates(tree)
    tree[0] = 0x31


def attribute_certificate_in_signature(tree):
    # Beside the signer's X.509 certificate, which PKCS#7 does not allow.
    next(i for i in signed_data(tree) if i[0] == 0xA0)[1].append(der_read(attribute_certificate())[0])


def token_content_type(tree):
    # The token's eContentType id-data in place of id-ct-TSTInfo, its
    # content still a TSTInfo.
    signed_data(token(tree))[2][1][0] = [0x06, oid("1.2.840.113549.1.7.1")]


def nested_without_signer(tree):
    nested = attribute(signer_of(tree)[1][-1], "1.3.6.1.4.1.311.2.4.1")[0]
    signed_data(nested)[-1][1].clear()


def nested_to_depth(tree, depth):
    """An unsigned attribute of the signer's whose value nests SEQUENCEs
    until the signature's deepest constructed element is depth deep (the
    ContentInfo is 1)."""
    signer = signer_of(tree)
    if signer[1][-1][0] != 0xA1:
        signer[1].append([0xA1, []])
    # ContentInfo, [0], SignedData, signerInfos, SignerInfo, [1], the
    # attribute, its SET of values: 8.
    value = [0x30, []]
    for _ in range(depth - 9):
        value = [0x30, [value]]
    signer[1][-1][1].append([0x30, [[0x06, oid("1.3.6.1.4.1.59999.6")], [0x31, [value]]]])


TS_CONFIG = """[tsa]
default_tsa = chained
[chained]
serial = ts.serial
signer_digest = sha256
default_policy = 1.3.6.1.4.1.59999.4
digests = sha256
ess_cert_id_chain = yes
ess_cert_id_alg = sha256
"""


def nine_nested_in_a_set(tree):
    # As nine_nested, the attribute a SET where a SEQUENCE belongs.
    nine_nested(tree)
    next(a for a in signer_of(tree)[1][-1][1] if a[1][0][1] == oid("1.3.6.1.4.1.311.2.4.1"))[0] = 0x31


def openssl_token(keys, tree, other=False, signer_digest="sha256", imprint="sha256"):
    """An RFC 3161 token over the signer's signature from openssl ts, by a
    TSA under an intermediate, whose ESS signing-certificate attribute names
    the TSA's chain and not its certificate alone, as large vendors' do;
    added to the signer's unsigned attributes.  The token's time is
    Stamper.time."""
    t = keys.tmp
    signer = signer_of(tree)
    # With other, over bytes that are not the signer's signature.
    (t / "signature.bin").write_bytes(bytes(flip(bytearray(signer[1][-1][1]), 0)) if other else signer[1][-1][1])
    (t / "ts.cnf").write_text(TS_CONFIG.replace("signer_digest = sha256", f"signer_digest = {signer_digest}")
                              .replace("digests = sha256", f"digests = sha256, {imprint}"))
    (t / "ts.serial").write_text("01\n")
    run(args.openssl, "ts", "-query", "-data", "signature.bin", f"-{imprint}", "-cert", "-no_nonce",
        "-out", "query.tsq", cwd=t)
    run(args.openssl, "ts", "-reply", "-config", "ts.cnf", "-queryfile", "query.tsq",
        "-signer", "chained_tsa.pem", "-inkey", "chained_tsa.key", "-chain", "tsa_ca.pem",
        "-token_out", "-out", "token.der", cwd=t)
    token_der = (t / "token.der").read_bytes()
    signer[1].append([0xA1, [[0x30, [[0x06, oid("1.3.6.1.4.1.311.3.3.1")],
                                     [0x31, [der_read(token_der)[0]]]]]]])
    info = der_read(signed_data(der_read(token_der)[0])[2][1][1][1][0][1])[0]
    when = info[1][4][1].decode()  # genTime, YYYYMMDDhhmmssZ
    Stamper.time = f"{when[0:4]}-{when[4:6]}-{when[6:8]}T{when[8:10]}:{when[10:12]}:{when[12:14]}Z"


def token_certificates(keys, tree, first):
    """As openssl_token, its certificates then the TSA's CA's and the TSA's
    (first "ca"), or another root's and the TSA's (first "other"): the
    TSA's chain the same, its untrusted certificates other than the first."""
    openssl_token(keys, tree)
    certificates = next(i for i in signed_data(token(tree)) if i[0] == 0xA0)
    tsa = certificates[1][0]
    if first == "ca":
        head = certificates[1][1]
    else:
        run(args.openssl, "x509", "-in", "other.pem", "-outform", "DER", "-out", "other.der", cwd=keys.tmp)
        head = der_read((keys.tmp / "other.der").read_bytes())[0]
    certificates[1] = [head, tsa]


def ess_twice(keys, tree):
    # As openssl_token, the token's signing-certificate attribute holding
    # its value twice, and the TSA's signed attributes signed again.
    openssl_token(keys, tree)
    signer = signed_data(token(tree))[-1][1][0]
    attrs = next(i for i in signer[1] if i[0] == 0xA0)
    values = attribute(attrs, "1.2.840.113549.1.9.16.2.47")
    values.append(copy.deepcopy(values[0]))
    t = keys.tmp
    (t / "attrs.der").write_bytes(b"\x31" + der(attrs)[1:])
    run(args.openssl, "dgst", "-sha256", "-sign", "chained_tsa.key", "-out", "attrs.sig", "attrs.der", cwd=t)
    signer[1][-1] = [0x04, (t / "attrs.sig").read_bytes()]


def signed_data_body(tree, total):
    """No signer, and the SignedData's contents but its certificates total
    bytes long: the digest in the SpcIndirectDataContent's DigestInfo, which
    nothing then verifies, made longer or shorter."""
    no_signers(tree)
    digest = signed_data(tree)[2][1][1][1][0][1][1][1][1]

    def body():
        return sum(len(der(i)) for i in signed_data(tree) if i[0] != 0xA0)
    for _ in range(8):  # the lengths' own sizes change with it
        digest[1] = bytes(len(digest[1]) + total - body())
        if body() == total:
            return
    raise SystemExit(f"make_signed.py: cannot make a SignedData body of {total} bytes")


def hostile(tree, kind):
    """The signature grown to nearly 16 MiB in one of the ways that a cap
    must stop: kind 0, a nested-signature attribute of empty values; 1, a
    certificate set of empty certificates; 2, of copies of the signer's."""
    room = MAX_SIGNATURE - len(der(tree)) - 64
    certificates = next(i for i in signed_data(tree) if i[0] == 0xA0)
    if kind == 0:
        signer = signer_of(tree)
        if signer[1][-1][0] != 0xA1:
            signer[1].append([0xA1, []])
        signer[1][-1][1].append([0x30, [[0x06, oid("1.3.6.1.4.1.311.2.4.1")],
                                        [0x31, b"\x30\x00" * (room // 2)]]])
    else:
        own = b"".join(map(der, certificates[1]))
        one = b"\x30\x00" if kind == 1 else der(certificates[1][0])
        certificates[1] = own + one * ((room - len(own)) // len(one))


def crl(issuer, entries):
    """A CertificateList of issuer's, of entries revoked certificates, its
    signature of no meaning (nothing reads a CRL)."""
    revoked = b"".join(der([0x30, [[0x02, (0x100000 + i).to_bytes(3, "big")], [0x17, b"240101000000Z"]]])
                       for i in range(entries))
    algorithm = [0x30, [[0x06, oid("1.2.840.113549.1.1.11")], [0x05, b""]]]
    tbs = [0x30, [[0x02, b"\x01"], algorithm, issuer, [0x17, b"240101000000Z"], [0x30, revoked]]]
    return [0x30, [tbs, algorithm, [0x03, b"\x00" + bytes(256)]]]


def fat_certificate(cert, serial, size):
    """cert, its serial number serial and its subject its issuer's, grown to
    size bytes with extensions of 9 bytes each (an OID of three bytes and an
    empty value), which no chain can verify."""
    cert = copy.deepcopy(cert)
    tbs = cert[1][0][1]
    tbs[1] = [0x02, serial.to_bytes(4, "big")]
    tbs[5] = copy.deepcopy(tbs[3])
    extensions = next(f for f in tbs if f[0] == 0xA3)[1][0]
    extension = der([0x30, [[0x06, b"\x2a\x03\x04"], [0x04, b""]]])
    extensions[1] = b"".join(map(der, extensions[1])) + extension * ((size - len(der(cert))) // len(extension))
    return cert


def worst(tree, entries_after):
    """The signature grown to the worst that the caps allow, room left for
    entries_after bytes of further entries: 63 certificates that no chain
    uses, each of a little under 64 KiB of 9-byte extensions, and one CRL
    of the rest."""
    certificates = next(i for i in signed_data(tree) if i[0] == 0xA0)
    signer_cert = certificates[1][0]
    certificates[1] += [fat_certificate(signer_cert, 0x10000 + k, (64 << 10) - 64) for k in range(63)]
    room = MAX_SIGNATURE - entries_after - len(der(tree)) - 4096
    items = signed_data(tree)
    at = next(k for k, i in enumerate(items) if i[0] == 0xA0) + 1
    items.insert(at, [0xA1, [crl(signer_cert[1][0][1][3], room // 22)]])  # 22 bytes an entry


def bytes_in_entry(data, junk):
    # junk after the SignedData, counted by dwLength and the directory's
    # Size both: covered by no signature.
    at, off, size = table(data)
    length = struct.unpack_from("<I", data, off)[0]
    struct.pack_into("<I", data, off, length + len(junk))
    struct.pack_into("<I", data, at + 4, size + len(junk))
    return data + junk


def bytes_after_entry(data, junk):
    at, off, size = table(data)
    struct.pack_into("<I", data, at + 4, size + len(junk))
    return data + junk


def table_off_alignment(data):
    # Four bytes before the table, which then starts at 4 mod 8.
    at, off, size = table(data)
    struct.pack_into("<I", data, at, off + 4)
    return data[:off] + bytes(4) + data[off:]


def section_into_table(data):
    # The last section's raw data made to run to the end of the file.
    nt = struct.unpack_from("<I", data, 60)[0]
    sections, opt_size = struct.unpack_from("<H12xH", data, nt + 6)
    last = nt + 24 + opt_size + 40 * (sections - 1)
    raw = struct.unpack_from("<I", data, last + 20)[0]
    struct.pack_into("<I", data, last + 16, len(data) - raw)
    return data


def padding_not_zero(data):
    # A SignedData of 3 mod 8 bytes, padded with five bytes, the last not 0.
    def edit(tree):
        n = len(der(tree)) + 64
        grow(tree, n - (n + 8) % 8 + 3)
    data = resign(data, edit)
    data[-1] = 1
    return data


def padding_counted(data):
    # dwLength counts the entry's padding too, as some signers write it.
    at, off, size = table(data)
    struct.pack_into("<I", data, off, size)
    return data


def unpadded_last_entry(data):
    # A SignedData of 3 mod 8 bytes whose entry, the last, is not padded:
    # the table and the file end where dwLength does.
    def edit(tree):
        n = len(der(tree)) + 64
        grow(tree, n - (n + 8) % 8 + 3)
    data = resign(data, edit)
    at, off, size = table(data)
    length = struct.unpack_from("<I", data, off)[0]
    struct.pack_into("<I", data, at + 4, length)
    return data[:off + length]


def resource_section(data):
    """The offset of the resource section's header, found by the resource
    directory's RVA, and the header's VirtualAddress."""
    opt, _ = optional_header(data)
    rsrc_rva = struct.unpack_from("<I", data, security_directory(data) - 2 * 8)[0]
    nt = struct.unpack_from("<I", data, 60)[0]
    sections, opt_size = struct.unpack_from("<H12xH", data, nt + 6)
    for i in range(sections):
        h = opt + opt_size + 40 * i
        vsize, va = struct.unpack_from("<II", data, h + 8)
        if va <= rsrc_rva < va + vsize:
            return h, va
    raise SystemExit("make_signed.py: no resource section")


def version_tree(va, version):
    """A resource tree of the one version resource, for a section at va:
    the three directories, the data entry, and a VS_VERSIONINFO of its fixed
    part alone (92 bytes) holding version."""
    ms = [int(x) for x in version.split(".")]
    block = struct.pack("<HHH32s2x", 92, 52, 0, "VS_VERSION_INFO\0".encode("utf-16-le"))
    block += struct.pack("<IIIIII28x", 0xFEEF04BD, 0x10000, ms[0] << 16 | ms[1], ms[2] << 16 | ms[3],
                         ms[0] << 16 | ms[1], ms[2] << 16 | ms[3])
    tree = struct.pack("<IIHHHHII", 0, 0, 0, 0, 0, 1, 16, 0x80000018)
    tree += struct.pack("<IIHHHHII", 0, 0, 0, 0, 0, 1, 1, 0x80000030)
    tree += struct.pack("<IIHHHHII", 0, 0, 0, 0, 0, 1, 0x409, 0x48)
    tree += struct.pack("<IIII", va + 0x58, len(block), 0, 0)
    assert len(tree) == 0x58 and len(block) == 92
    return tree + block


# The resource section placed in the certificate table: its PointerToRawData
# (covered, set before signing) past the end of the file, which rounded down
# to 0x200 falls in the table; its tree, put there after signing in an
# unsigned attribute's OCTET STRING, holds a version chosen then.
TREE_ROOM = 0xB8  # the tree's SizeOfRawData: 0xb4 bytes, and room to 8


def rsrc_header_into_table(data, signature_size):
    """data, unsigned, with its resource section placed at the 0x200 that
    follows the signature of signature_size bytes when signed, and its
    PointerToRawData 0x1f0 past that, at the end the file will have."""
    table = len(data) + -len(data) % 8
    placed = (table + 8 + signature_size + 64 + 0x1FF) // 0x200 * 0x200
    header, _ = resource_section(data)
    struct.pack_into("<II", data, header + 16, TREE_ROOM, placed + 0x1F0)
    return data


def tree_in_table(data, version):
    """data, signed after rsrc_header_into_table, with the tree put where
    the resource section's PointerToRawData, rounded down, places it, and
    the file made to end at or before that PointerToRawData (so that the
    section, as it stands, lies past the table)."""
    header, va = resource_section(data)
    raw = struct.unpack_from("<I", data, header + 20)[0]
    placed, blob = raw // 0x200 * 0x200, version_tree(va, version)
    _, off, _ = table(data)
    tree, _ = der_read(data, off + 8)
    signer = signer_of(tree)
    if signer[1][-1][0] != 0xA1:
        signer[1].append([0xA1, []])
    value = [0x04, b""]
    signer[1][-1][1].append([0x30, [[0x06, oid("1.3.6.1.4.1.59999.3")], [0x31, [value]]]])
    before = after = 0
    for _ in range(16):  # the lengths' own sizes change as it grows
        value[1] = bytes(before) + blob + bytes(after)
        out = embed(data[:off], der(tree))
        at = out.index(blob, off)
        if at == placed and placed + TREE_ROOM <= len(out) <= raw:
            return out
        before += placed - at
        after = max(0, after + placed + TREE_ROOM - len(out))
    raise SystemExit("make_signed.py: cannot put the tree in the table")


def second_entry(data, other):
    """data with the first signature of other appended as a second entry."""
    at, off, size = table(data)
    _, o_off, _ = table(other)
    sd = other[o_off + 8:o_off + 8 + der_length(other, o_off + 8)]
    entry = struct.pack("<IHH", 8 + len(sd), 0x0200, 0x0002) + sd
    entry += bytes(-len(entry) % 8)
    struct.pack_into("<I", data, at + 4, size + len(entry))
    return data + entry


def four_directories(data):
    # Directory 4 is then not counted: there is no certificate table.
    struct.pack_into("<I", data, optional_header(data)[1], 4)
    return data


def spc(tree):
    """The SpcIndirectDataContent { data, messageDigest }."""
    return signed_data(tree)[2][1][1][1][0]


def signature_algorithm(tree, dotted):
    signer_of(tree)[1][4] = [0x30, [[0x06, oid(dotted)], [0x05, b""]]]


def first_boolean(node):
    if node[0] == 0x01:
        return node
    return next((b for b in map(first_boolean, node[1]) if b), None) if isinstance(node[1], list) else None


def crls_first(tree):
    # A copy of the certificates as CRLs, before them.
    items = signed_data(tree)
    at = next(k for k, i in enumerate(items) if i[0] == 0xA0)
    items.insert(at, [0xA1, copy.deepcopy(items[at][1])])


def constructed_signature(tree):
    # The signer's signature value as a constructed OCTET STRING of one part.
    value = signer_of(tree)[1][5]
    signer_of(tree)[1][5] = [0x24, [[0x04, value[1]]]]


def outer_long_form(data):
    # The SignedData's outer SEQUENCE with its length in a byte more than
    # it needs.
    _, off, _ = table(data)
    sd = data[off + 8:off + 8 + der_length(data, off + 8)]
    n = sd[1] & 0x7F
    return embed(data[:off], bytes([0x30, 0x80 | (n + 1), 0]) + sd[2:])


def unused_certificate(tree, body):
    """A certificate of the signature's that no chain names: a SEQUENCE of
    body."""
    next(i for i in signed_data(tree) if i[0] == 0xA0)[1].append([0x30, body])


def signatures_in_all(data, other, count):
    """data with count copies of other's first signature appended as
    entries."""
    for _ in range(count):
        data = second_entry(data, other)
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
         {"reason": "the certificate table is not at the end of the file (0x"}),
        ("delkbiz.dll", "unsigned", "unsigned", {}),
        ("delkcsp.dll", "revision 1.0", "malformed",
         {"reason": "the WIN_CERTIFICATE's revision is not 2.0"}),
        ("delkupsrv.exe", "not PKCS#7", "malformed",
         {"reason": "the signature is not PKCS#7 that can be parsed"}),
        ("delkcom.exe", "not Authenticode", "malformed",
         {"reason": "the signature is not over an SpcIndirectDataContent"}),
        ("delknotify.exe", "timestamp from another CA", "untrusted",
         {"reason": "the timestamp's chain does not reach a trusted root",
          "timestamp": "2024-01-01T00:00:00Z"}),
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
        ("delkupsrv.exe", "signer named by one letter alone", "signed", {"signer": "CN=K"}),
        # SizeOfOptionalHeader at the certificate table's directory, and a
        # byte short of it; osslsigncode signs the first as it is, though
        # the section table it then names holds a section over the table.
        ("delkcom.exe", "SizeOfOptionalHeader of five directories", "malformed",
         {"reason": "a section's raw data runs into the certificate table"}),
        ("delknotify.exe", "SizeOfOptionalHeader a byte short of five directories", "malformed",
         {"reason": "SizeOfOptionalHeader cannot hold the certificate table's directory"}),
        ("kxgim.dll", "SpcIndirectDataContent in an OCTET STRING", "malformed",
         {"reason": "the SpcIndirectDataContent is not a SEQUENCE", "openssl": True}),
        ("molveydownloader.exe", "image digest named SHA3-256", "tampered",
         {"reason": "the image digest is not the file's", "digest": "2.16.840.1.101.3.4.2.8",
          "openssl": True}),
        # Hashed in many reads, the last one short.
        ("delkbiz.dll", "3 MiB of data after the sections", "signed", {}),
        ("delkcsp.dll", "3 MiB after the sections, a byte near the end", "tampered",
         {"reason": "the image digest is not the file's"}),
    ],
    "d": [
        ("delkdo.dll", "table from the section table's last byte", "malformed",
         {"reason": "the certificate table overlaps the headers"}),
        ("npdelkdo.dll", "table from the section table's end", "malformed",
         {"reason": "a section's raw data runs into the certificate table"}),
        ("delksrv.exe", "PKCS#7 data", "malformed", {"reason": "the signature is not PKCS#7 SignedData"}),
        # What libcrypto decodes and Windows' decoder refuses, or reads
        # otherwise: for the OpenSSL checker alone.
        ("delkbiz.dll", "SignedData without its content", "malformed",
         {"reason": "the signature is not PKCS#7 SignedData", "openssl": True}),
        ("delkcsp.dll", "SpcIndirectDataContent of indefinite length", "malformed",
         {"reason": "the signature is not DER: a length is not definite", "openssl": True}),
        ("delkupsrv.exe", "signer's digest algorithm unknown", "malformed",
         {"reason": "the signature's digest algorithms do not name the signer's"}),
        ("delkcom.exe", "nested, its certificates left out", "signed", {"nested": ["sha1"]}),
        ("delknotify.exe", "signature of 16 MiB", "signed", {}),
        ("tobgim.dll", "signature of 16 MiB and a byte", "malformed",
         {"reason": "the signature is larger than 16 MiB"}),
        ("kxgim.dll", "sha384", "signed", {"digest": "sha384"}),
        ("molveydownloader.exe", "sha512", "signed", {"digest": "sha512"}),
    ],
    # Authenticode timestamps, a countersignature from Stamper.
    "e": [
        ("delkdo.dll", "countersigned", "signed", {"timestamp": "stamped"}),
        ("npdelkdo.dll", "countersigned x64", "signed", {"timestamp": "stamped"}),
        ("delksrv.exe", "countersigned by the signer", "untrusted",
         {"reason": "the timestamp's certificate is not for timestamping", "timestamp": "stamped"}),
        ("delkbiz.dll", "countersigned from another CA", "untrusted",
         {"reason": "the timestamp's chain does not reach a trusted root", "timestamp": "stamped"}),
        ("delkcsp.dll", "countersigned without a signing time", "untrusted",
         {"reason": "the timestamp cannot be parsed"}),
        ("delkupsrv.exe", "countersigned without its certificate", "untrusted",
         {"reason": "the timestamp does not verify", "timestamp": "stamped"}),
        ("delkcom.exe", "countersigned over other bytes", "untrusted",
         {"reason": "the timestamp does not verify", "timestamp": "stamped"}),
        ("delknotify.exe", "two signers", "malformed",
         {"reason": "the signature does not have exactly one signer", "openssl": True}),
        ("tobgim.dll", "no signer", "malformed",
         {"reason": "the signature does not have exactly one signer"}),
        # A signingTime of GeneralizedTime, as some signers write it for any
        # date and every signer for one from 2050 on.
        ("kxgim.dll", "countersigned at a GeneralizedTime", "signed",
         {"timestamp": "2031-02-03T04:05:06Z"}),
        ("molveydownloader.exe", "countersigned at a GeneralizedTime from 2050", "untrusted",
         {"reason": "a certificate of the timestamp's chain was not valid at the timestamp's time",
          "timestamp": "2050-01-02T03:04:05Z"}),
    ],
}
CASES["f"] = [
    # RFC 3161 timestamps, and what a tampered file still shows.
    ("delkdo.dll", "token with an attribute certificate", "signed",
     {"timestamp": "2024-01-01T00:00:00Z"}),
    ("npdelkdo.dll", "expired signer and TSA, timestamped in time", "signed",
     {"timestamp": "2020-06-01T00:00:00Z", "signer": "CN=Kestrom Old Signer, O=Kestrom Tests"}),
    ("delksrv.exe", "token's signature changed", "untrusted",
     {"reason": "the timestamp does not verify", "timestamp": "2024-01-01T00:00:00Z"}),
    ("delkbiz.dll", "timestamped, a byte in a section", "tampered",
     {"reason": "the image digest is not the file's", "timestamp": "2024-01-01T00:00:00Z"}),
    ("delkcsp.dll", "countersigned, a byte in a section", "tampered",
     {"reason": "the image digest is not the file's", "timestamp": "stamped"}),
    ("delkupsrv.exe", "token naming the TSA's chain", "signed", {"timestamp": "stamped", "rfc3161": True}),
    # The token's SignerInfo naming a signature algorithm that is not its
    # TSA's key's: no timestamp, and the expired signer is judged now.
    ("delkcom.exe", "token's signature algorithm replaced", "untrusted",
     {"reason": "the timestamp does not verify", "timestamp": "2020-06-01T00:00:00Z",
      "signer": "CN=Kestrom Old Signer, O=Kestrom Tests"}),
]
# The certificate table's every byte, and its entries.
PAST_PADDING = "the WIN_CERTIFICATE's dwLength counts bytes past the padding after its signature (at offset 0x"
CASES["g"] = [
    ("delkdo.dll", "8 bytes inside the entry", "malformed", {"reason": PAST_PADDING}),
    ("npdelkdo.dll", "8 zeros inside the entry", "malformed", {"reason": PAST_PADDING}),
    ("delksrv.exe", "16 bytes of junk after the entry", "malformed",
     {"reason": "the certificate table holds bytes after its last entry that are no WIN_CERTIFICATE (at offset 0x"}),
    ("delkbiz.dll", "a padding byte not zero", "malformed",
     {"reason": "a byte of the padding after a signature is not zero (at offset 0x"}),
    ("delkcsp.dll", "table at 4 mod 8", "malformed",
     {"reason": "the certificate table does not begin at a multiple of 8"}),
    ("delkupsrv.exe", "a section into the table", "malformed",
     {"reason": "a section's raw data runs into the certificate table"}),
    ("delkcom.exe", "two entries", "signed",
     {"entries": [{"signer": SIGNER, "issuer": "Kestrom Test Root", "digest": "sha1",
                   "imageDigest": True}]}),
    ("delknotify.exe", "two entries, the second another file's", "signed",
     {"entries": [{"signer": SIGNER, "issuer": "Kestrom Test Root", "digest": "sha256",
                   "imageDigest": False}]}),
    # What the rule allows.
    ("tobgim.dll", "dwLength counting the padding", "signed", {}),
    ("kxgim.dll", "the last entry not padded", "signed", {}),
]
# What the tool reports comes from bytes the signature covers: a version
# read from the certificate table is malformed, and so is the signature
# whose table a section, placed as the loader places it, runs into.
CASES["q"] = [
    ("kxgim.dll", "version in the certificate table", "malformed",
     {"reason": "a section's raw data runs into the certificate table (at offset 0x",
      "version": ["malformed", "the version resource is read from the certificate table, "
                               "which no signature covers (at offset 0x"]}),
]
# What a real signature never holds so many of: each past its cap.
CASES["h"] = [
    ("delkdo.dll", "nine nested signatures", "malformed",
     {"reason": "an unsigned attribute of the signer has more than 8 values"}),
    ("npdelkdo.dll", "65 certificates", "malformed",
     {"reason": "the signature holds more than 64 certificates"}),
    ("delksrv.exe", "17 unsigned attributes", "malformed",
     {"reason": "the signer has more than 16 unsigned attributes"}),
    ("delkbiz.dll", "33 signed attributes", "malformed",
     {"reason": "the signer has more than 32 signed attributes"}),
    ("delkcsp.dll", "9 digest algorithms", "malformed",
     {"reason": "the signature names more than 8 digest algorithms"}),
    ("kxgim.dll", "9 CRLs", "malformed", {"reason": "the signature holds more than 8 CRLs"}),
]
CASES["m"] = [
    ("delkdo.dll", "messageDigest of a byte more, signed again", "tampered",
     {"reason": "the signature over the signed attributes does not verify", "openssl": True}),
    ("npdelkdo.dll", "65 certificates in a ContentInfo that is a SET", "malformed",
     {"reason": "the signature is not PKCS#7 that can be parsed", "openssl": True}),
    ("delksrv.exe", "three signers", "malformed",
     {"reason": "the signature does not have exactly one signer", "openssl": True}),
    ("delkbiz.dll", "SignedData that ends with its digest algorithms", "malformed",
     {"reason": "the signature is not PKCS#7 that can be parsed", "openssl": True}),
    # Before every certificate of the chain was valid.
    ("delkcsp.dll", "countersigned at a GeneralizedTime of 1999", "untrusted",
     {"reason": "a certificate of the timestamp's chain was not valid at the timestamp's time",
      "timestamp": "1999-06-01T00:00:00Z", "openssl": True}),
    # Trusted with OUTDIR/expired-root.pem alone (check_signatures.py), the
    # root alone of the chain not valid now.
    ("delknotify.exe", "signer under an expired root", "untrusted",
     {"reason": "the signer's chain does not reach a trusted root",
      "signer": "CN=Kestrom Under Expired Root, O=Kestrom Tests", "issuer": "Kestrom Expired Root",
      "openssl": True}),
    # Two tokens of one TSA whose untrusted certificates differ in the first
    # alone: each chain is its own.
    ("delkupsrv.exe", "token's certificates, its CA's first", "signed",
     {"timestamp": "stamped", "rfc3161": True, "openssl": True}),
    ("delkcom.exe", "token's certificates, another root's first", "untrusted",
     {"reason": "the timestamp's chain does not reach a trusted root", "timestamp": "stamped",
      "rfc3161": True, "openssl": True}),
    # The signing-certificate attribute must hold one value.
    ("kxgim.dll", "token's signing-certificate attribute of two values", "untrusted",
     {"reason": "the timestamp does not verify", "timestamp": "stamped", "rfc3161": True, "openssl": True}),
    # Taken apart and put together again, the body's length of 128 is the
    # first that takes a long form.
    ("tobgim.dll", "no signer, a SignedData of 128 bytes but its certificates", "malformed",
     {"reason": "the signature does not have exactly one signer", "openssl": True}),
]
# What only the OpenSSL checker is held to here: the PKCS#7 decoder's
# certificate choices, an RFC 3161 token and nested signatures as it reads
# them, and the depth of nesting at its bound.
CASES["k"] = [
    ("delkdo.dll", "an attribute certificate beside the signer's", "malformed",
     {"reason": "the signature is not PKCS#7 that can be parsed", "openssl": True}),
    ("npdelkdo.dll", "token's content type not TSTInfo", "untrusted",
     {"reason": "the timestamp cannot be parsed", "openssl": True}),
    ("delksrv.exe", "nested signature without a signer", "signed", {"nested": ["sha1"], "openssl": True}),
    ("delkbiz.dll", "nested 64 deep", "signed", {"openssl": True}),
    ("delkcsp.dll", "nested 65 deep", "malformed",
     {"reason": "the signature is not DER: a length is not definite, or it nests too deep", "openssl": True}),
    # Trusted with OUTDIR/md5-root.pem alone (check_signatures.py): a root's
    # own signature is not judged, as Windows' policy does not judge it.
    ("delkupsrv.exe", "signer under a root self-signed with MD5", "untrusted",
     {"reason": "the signer's chain does not reach a trusted root",
      "signer": "CN=Kestrom Under MD5 Root, O=Kestrom Tests", "issuer": "Kestrom MD5 Root", "openssl": True}),
    # Trusted with OUTDIR/long-root.pem alone, the same way.
    ("delknotify.exe", "signer under a root of a long subject", "untrusted",
     {"reason": "the signer's chain does not reach a trusted root",
      "signer": "CN=Kestrom Under Long Root, O=Kestrom Tests", "issuer": "Kestrom Long Root", "openssl": True}),
    ("tobgim.dll", "nine nested signatures in an attribute that is a SET", "malformed",
     {"reason": "the signature is not PKCS#7 that can be parsed", "openssl": True}),
    ("kxgim.dll", "token over other bytes", "untrusted",
     {"reason": "the timestamp does not verify", "timestamp": "stamped", "rfc3161": True, "openssl": True}),
    ("delkcom.exe", "65 certificates, the content type not an OID", "malformed",
     {"reason": "the signature is not PKCS#7 that can be parsed", "openssl": True}),
    ("molveydownloader.exe", "PKCS#7 data of DER", "malformed",
     {"reason": "the signature is not PKCS#7 SignedData", "openssl": True}),
]
CASES["l"] = [
    ("delksrv.exe", "an attribute's value of a long-form length", "malformed",
     {"reason": "the signature is not DER: a length is not in its shortest form", "openssl": True}),
    ("delkcsp.dll", "PKCS#7 digested data in a [1]", "malformed",
     {"reason": "the signature is not PKCS#7 that can be parsed", "openssl": True}),
    ("kxgim.dll", "messageDigest of other bytes, signed again", "tampered",
     {"reason": "the signature over the signed attributes does not verify", "openssl": True}),
    ("molveydownloader.exe", "signer of RSA 2047", "untrusted",
     {"reason": "the signer's certificate has an RSA key of 2047 bits, which is weak",
      "signer": "CN=Kestrom Odd Key, O=Kestrom Tests", "openssl": True}),
    ("tobgim.dll", "no messageDigest attribute", "tampered",
     {"reason": "the signature over the signed attributes does not verify", "openssl": True}),
    ("delkupsrv.exe", "a lone byte at the signature's end", "malformed",
     {"reason": "the signature is not PKCS#7 that can be parsed", "openssl": True}),
    ("delkcom.exe", "an attribute's value of a length in four bytes", "malformed",
     {"reason": "the signature is not DER: a length is not in its shortest form", "openssl": True}),
    ("delknotify.exe", "65 certificates in a SignedData that is a SET", "malformed",
     {"reason": "the signature is not PKCS#7 that can be parsed", "openssl": True}),
    ("delkbiz.dll", "an attribute's value whose length is cut short at the end", "malformed",
     {"reason": "the signature is not PKCS#7 that can be parsed", "openssl": True}),
    ("delkdo.dll", "an element after the SignedData", "malformed",
     {"reason": "the signature is not PKCS#7 that can be parsed", "openssl": True}),
    ("npdelkdo.dll", "an element after the ContentInfo's content", "malformed",
     {"reason": "the signature is not PKCS#7 that can be parsed", "openssl": True}),
]
# Windows' policy, which the OpenSSL checker applies too (Windows' own
# decides there).
CASES["i"] = [
    ("delkdo.dll", "MD5 image digest", "untrusted",
     {"reason": "the image digest's algorithm (md5) is weak", "digest": "md5", "openssl": True}),
    ("npdelkdo.dll", "signer of RSA 1024", "untrusted",
     {"reason": "the signer's certificate has an RSA key of 1024 bits, which is weak",
      "signer": "CN=Kestrom Small Key, O=Kestrom Tests", "openssl": True}),
    ("delksrv.exe", "signer certified with MD5", "untrusted",
     {"reason": "the signer's certificate is signed with md5, which is weak",
      "signer": "CN=Kestrom MD5 Signer, O=Kestrom Tests", "openssl": True}),
    ("delkbiz.dll", "intermediate for serverAuth alone", "untrusted",
     {"reason": "a certificate of the signer's chain's extended key usage does not allow code signing",
      "signer": "CN=Kestrom Under Server CA, O=Kestrom Tests", "issuer": "Kestrom Server CA",
      "openssl": True}),
    ("delkcsp.dll", "signer for key encipherment alone", "untrusted",
     {"reason": "the signer's certificate's key usage does not allow digital signatures",
      "signer": "CN=Kestrom Encipherer, O=Kestrom Tests", "openssl": True}),
]
# The strict shape of the SignedData, the same on Linux and Windows.
CASES["j"] = [
    ("delkdo.dll", "digest algorithms without the signer's", "malformed",
     {"reason": "the signature's digest algorithms do not name the signer's"}),
    ("npdelkdo.dll", "an unknown digest algorithm named too", "malformed",
     {"reason": "the signature names a digest algorithm that the tool does not know"}),
    ("delksrv.exe", "SpcIndirectDataContent of three members", "malformed",
     {"reason": "the SpcIndirectDataContent does not have exactly its two members"}),
    ("delkbiz.dll", "content type attribute of data", "malformed",
     {"reason": "the signer's content type attribute is not SpcIndirectDataContent"}),
    ("delkcsp.dll", "no signed attributes", "malformed",
     {"reason": "the signer has no signed attributes"}),
    ("delkupsrv.exe", "a signed attribute of indefinite length", "malformed",
     {"reason": "the signature is not DER: a length is not definite"}),
    ("delkcom.exe", "no content type attribute", "malformed",
     {"reason": "the signer's content type attribute is not SpcIndirectDataContent"}),
    # The signed attributes verified as they are stored, as Windows does;
    # Wine's crypt32 re-encodes them sorted first, and answers the other way.
    ("tobgim.dll", "signed attributes out of order, signed as stored", "signed", {"openssl": True}),
    ("kxgim.dll", "signed attributes out of order, signed sorted", "tampered",
     {"reason": "the signature over the signed attributes does not verify", "openssl": True}),
    # A key that neither libcrypto's PKCS#7 nor Wine's crypt32 verifies with.
    ("delknotify.exe", "Ed25519 signer", "untrusted",
     {"reason": "the signer's key type (Ed25519) is not supported here",
      "signer": "CN=Kestrom Ed25519 Signer, O=Kestrom Tests"}),
    # libcrypto verifies with an EC key, Wine's crypt32 does not.
    ("molveydownloader.exe", "EC signer", "signed",
     {"signer": "CN=Kestrom EC Signer, O=Kestrom Tests",
      "wine": {"status": "untrusted", "reason": "the signer's key type (EC) is not supported here"}}),
]
# Every field of the SignedData and its shape, held to by the strict check
# before either platform's decoder sees it, and what a file's signatures
# make the tool read.
NOT_DER = "the signature is not DER: "
CASES["n"] = [
    ("delkdo.dll", "CRLs before the certificates", "malformed",
     {"reason": "the SignedData's certificates, CRLs and signers are not in their order, once each"}),
    ("npdelkdo.dll", "signature algorithm of no meaning", "malformed",
     {"reason": "the signer's signature algorithm is not one the tool knows"}),
    ("delksrv.exe", "signature algorithm md5WithRSA", "untrusted",
     {"reason": "the signer's signature algorithm (md5WithRSA) is weak", "openssl": True}),
    ("delkbiz.dll", "signature algorithm ECDSA for an RSA key", "malformed",
     {"reason": "the signer's signature algorithm is for a key of type EC, not its key's (RSA)"}),
    ("delkcsp.dll", "SignedData version 99", "malformed", {"reason": "the SignedData's version is not 1"}),
    ("delkupsrv.exe", "SignerInfo version 99", "malformed", {"reason": "the signer's version is not 1"}),
    ("delkcom.exe", "data of a CAB", "malformed",
     {"reason": "the SpcIndirectDataContent's data is not of a PE image (SPC_PE_IMAGE_DATAOBJ)"}),
    ("delknotify.exe", "data of an OID of no meaning", "malformed",
     {"reason": "the SpcIndirectDataContent's data is not of a PE image (SPC_PE_IMAGE_DATAOBJ)"}),
    ("tobgim.dll", "SpcPeImageData an INTEGER", "malformed",
     {"reason": "the SpcIndirectDataContent's data holds no SpcPeImageData"}),
    ("kxgim.dll", "SpcPeImageData left out", "malformed",
     {"reason": "the SpcIndirectDataContent's data holds no SpcPeImageData"}),
    ("molveydownloader.exe", "signature value a constructed OCTET STRING", "malformed",
     {"reason": NOT_DER + "an element of a primitive type is constructed"}),
]
CASES["o"] = [
    ("delkdo.dll", "outer SEQUENCE's length not in its shortest form", "malformed",
     {"reason": NOT_DER + "a length is not in its shortest form"}),
    ("npdelkdo.dll", "a BOOLEAN of 01", "malformed", {"reason": NOT_DER + "a BOOLEAN is neither 00 nor FF"}),
    ("delksrv.exe", "token signed with MD5", "untrusted",
     {"reason": "the timestamp's digest algorithm (md5) is weak", "timestamp": "stamped", "rfc3161": True}),
    ("delkbiz.dll", "token of an MD5 message imprint", "untrusted",
     {"reason": "the timestamp's message imprint's algorithm (md5) is weak", "timestamp": "stamped",
      "rfc3161": True}),
    # A certificate that no chain names is never parsed: one that is none
    # does not matter, one past the size a certificate may have does.
    ("delkcsp.dll", "an unused certificate that is none", "signed", {"openssl": True}),
    ("delkupsrv.exe", "an unused certificate of 64 KiB and a byte", "malformed",
     {"reason": "a certificate of the signature is larger than 64 KiB"}),
    ("delkcom.exe", "three entries of three digest algorithms", "malformed",
     {"reason": "the certificate table's signatures name more than 2 digest algorithms"}),
    ("delknotify.exe", "entries of more than 16 MiB in all", "malformed",
     {"reason": "the certificate table's signatures are larger than 16 MiB in all"}),
    # The individual code-signing purpose in the data's type, as Debian's
    # signed EFI binaries have it, over a good SpcPeImageData.
    ("molveydownloader.exe", "data of the individual code-signing purpose", "signed", {}),
    ("kxgim.dll", "token with a certificate of 64 KiB and a byte", "untrusted",
     {"reason": "a certificate of the timestamp is larger than 64 KiB", "openssl": True}),
    # Every chain that fails is named (Windows' policy gives one answer).
    ("tobgim.dll", "signer and timestamp from another CA", "untrusted",
     {"reason": "the timestamp's chain does not reach a trusted root; "
                "the signer's chain does not reach a trusted root",
      "signer": "CN=Kestrom Stranger, O=Kestrom Tests", "issuer": "Kestrom Other Root",
      "timestamp": "2024-01-01T00:00:00Z", "openssl": True}),
]
# Two signers under the one root, for --signer (check_signatures.py): each
# case's "cert" is its signer's, whose key's SHA-256 cases.json gives as
# "key"; a nested signature is the other signer's, the outer one pinned.
SECOND = "CN=Kestrom Second Signer, O=Kestrom Tests"
CASES["p"] = [
    ("delkdo.dll", "first signer", "signed", {"cert": "signer"}),
    ("npdelkdo.dll", "second signer", "signed", {"cert": "second", "signer": SECOND}),
    ("delksrv.exe", "first signer, an RFC 3161 timestamp", "signed",
     {"cert": "signer", "timestamp": "2024-01-01T00:00:00Z"}),
    ("delkbiz.dll", "second signer, an RFC 3161 timestamp", "signed",
     {"cert": "second", "signer": SECOND, "timestamp": "2024-01-01T00:00:00Z"}),
    ("delkcsp.dll", "first signer, countersigned", "signed", {"cert": "signer", "timestamp": "stamped"}),
    ("delkupsrv.exe", "second signer, countersigned", "signed",
     {"cert": "second", "signer": SECOND, "timestamp": "stamped"}),
    ("delkcom.exe", "first signer, nested by the second", "signed", {"cert": "signer", "nested": ["sha1"]}),
    ("delknotify.exe", "second signer, nested by the first", "signed",
     {"cert": "second", "signer": SECOND, "nested": ["sha1"]}),
    ("tobgim.dll", "the first signer's key under another subject", "signed",
     {"cert": "renamed", "signer": "CN=Kestrom Renamed Signer, O=Kestrom Tests"}),
    ("kxgim.dll", "the first signer's subject, another key", "signed", {"cert": "impostor"}),
    ("molveydownloader.exe", "first signer, a byte in a section", "tampered",
     {"cert": "signer", "reason": "the image digest is not the file's"}),
]
DETAILS = {"signed", "untrusted", "tampered"}


def make(keys, case, src, dst):
    """Writes the fixture of case, from the unsigned src, to dst."""
    t = keys.tmp
    if case == "unsigned":
        shutil.copy(src, dst)
        return
    if case in ("not Authenticode", "PKCS#7 data", "PKCS#7 data of DER", "PKCS#7 digested data in a [1]"):
        # Text, or DER (the root's certificate) that reads as a SignedData's
        # elements would.
        (t / "plain.txt").write_bytes(b"not an image digest\n")
        if case == "PKCS#7 data of DER":
            run(args.openssl, "x509", "-in", "root.pem", "-outform", "DER", "-out", "plain.txt", cwd=t)
        what = ["-sign", "-signer", "signer.pem", "-inkey", "signer.key"] if case == "not Authenticode" \
            else ["-digest_create"] if case.startswith("PKCS#7 digested") else ["-data_create"]
        run(args.openssl, "cms", *what, "-binary", "-nodetach", "-outform", "DER", "-in", "plain.txt",
            "-out", "plain.p7", cwd=t)
        p7 = (t / "plain.p7").read_bytes()
        if case.startswith("PKCS#7 digested"):
            # Its content under [1], where the ContentInfo has [0].
            tree = der_read(p7)[0]
            tree[1][1][0] = 0xA1
            p7 = der(tree)
        dst.write_bytes(embed(src.read_bytes(), p7))
        return
    options = {"sha1": {"digest": "sha1"}, "sha384": {"digest": "sha384"},
               "sha512": {"digest": "sha512"},
               "another CA": {"signer": "stranger"},
               "no code signing": {"signer": "server"},
               "expired": {"signer": "old"},
               "expired, timestamped in time": {"signer": "old", "tsa": "tsa",
                                                "tsa_time": EXPIRED_TIMESTAMP},
               "timestamped": {"tsa": "tsa", "tsa_time": TIMESTAMP},
               "timestamp from another CA": {"tsa": "stranger_tsa", "tsa_time": TIMESTAMP},
               "signer and timestamp from another CA": {"signer": "stranger", "tsa": "stranger_tsa",
                                                        "tsa_time": TIMESTAMP},
               "signer named by one letter alone": {"signer": "short"},
               "countersigned": {"stamp": {}},
               "countersigned x64": {"stamp": {}},
               "countersigned by the signer": {"stamp": {"tsa": "signer"}},
               "countersigned from another CA": {"stamp": {"tsa": "stranger_tsa"}},
               "countersigned without a signing time": {"stamp": {"attrs": False}},
               "countersigned without its certificate": {"stamp": {"certs": False}},
               "countersigned over other bytes": {"stamp": {"flip": True}},
               "countersigned at a GeneralizedTime": {"stamp": {"generalized": "20310203040506Z"}},
               "countersigned at a GeneralizedTime from 2050":
                   {"stamp": {"generalized": "20500102030405Z"}},
               "countersigned at a GeneralizedTime of 1999": {"stamp": {"generalized": "19990601000000Z"}},
               "signer under an expired root": {"signer": "under_expired_root"},
               "token with an attribute certificate": {"tsa": "tsa", "tsa_time": TIMESTAMP},
               "expired signer and TSA, timestamped in time": {"signer": "old", "tsa": "old_tsa",
                                                               "tsa_time": EXPIRED_TIMESTAMP},
               "token's signature changed": {"tsa": "tsa", "tsa_time": TIMESTAMP},
               "token's content type not TSTInfo": {"tsa": "tsa", "tsa_time": TIMESTAMP},
               "token's signature algorithm replaced": {"signer": "old", "tsa": "old_tsa",
                                                        "tsa_time": EXPIRED_TIMESTAMP},
               "timestamped, a byte in a section": {"tsa": "tsa", "tsa_time": TIMESTAMP},
               "countersigned, a byte in a section": {"stamp": {}},
               "MD5 image digest": {"digest": "md5"},
               "signer of RSA 1024": {"signer": "small"},
               "signer certified with MD5": {"signer": "md5_signer"},
               "intermediate for serverAuth alone": {"signer": "under_server_ca"},
               "signer for key encipherment alone": {"signer": "encipherer"},
               "EC signer": {"signer": "ec"},
               "signer under a root self-signed with MD5": {"signer": "under_md5_root"},
               "signer under a root of a long subject": {"signer": "under_long_root"},
               "signer of RSA 2047": {"signer": "odd"},
               "second signer": {"signer": "second"},
               "first signer, an RFC 3161 timestamp": {"tsa": "tsa", "tsa_time": TIMESTAMP},
               "second signer, an RFC 3161 timestamp": {"signer": "second", "tsa": "tsa", "tsa_time": TIMESTAMP},
               "first signer, countersigned": {"stamp": {}},
               "second signer, countersigned": {"signer": "second", "stamp": {}},
               "second signer, nested by the first": {"signer": "second"},
               "the first signer's key under another subject": {"signer": "renamed"},
               "the first signer's subject, another key": {"signer": "impostor"}}
    if case.startswith("SizeOfOptionalHeader"):
        (t / "short.tmp").write_bytes(optional_header_size(bytearray(src.read_bytes()), 5))
        src = t / "short.tmp"
    if case == "version in the certificate table":
        sign(keys, src, t / "sized.tmp")  # the size of its signature, which no header changes
        _, off, _ = table(bytearray((t / "sized.tmp").read_bytes()))
        size = der_length((t / "sized.tmp").read_bytes(), off + 8)
        (t / "moved.tmp").write_bytes(rsrc_header_into_table(bytearray(src.read_bytes()), size))
        src = t / "moved.tmp"
    if case.startswith("3 MiB"):
        data = src.read_bytes()
        (t / "large.tmp").write_bytes(data + bytes(range(251)) * ((3 << 20) // 251 + 17))
        src = t / "large.tmp"
    sign(keys, src, dst, **options.get(case, {}))
    if case.startswith("two entries"):
        other = args.catalogue / "kxgim.dll" if case.endswith("file's") else src
        sign(keys, other, t / "second.tmp", digest="sha256" if case.endswith("file's") else "sha1")
        second = (t / "second.tmp").read_bytes()
        dst.write_bytes(second_entry(bytearray(dst.read_bytes()), second))
    if case in ("nested sha1", "nested, its certificates left out", "nine nested signatures",
                "nested signature without a signer", "nine nested signatures in an attribute that is a SET"):
        sign(keys, dst, dst, digest="sha1", nest=True)
    if case.endswith(("nested by the first", "nested by the second")):
        sign(keys, dst, dst, signer="signer" if case.endswith("first") else "second", digest="sha1", nest=True)
    derive = {"byte in a section": in_section, "byte in a section x64": in_section,
              "byte in the signature": in_signature_value, "table cut short": cut_short,
              "table past the end": past_the_end, "table not at the end": not_at_the_end,
              "table over the headers": over_the_headers, "revision 1.0": wrong_revision,
              "not PKCS#7": not_pkcs7, "CheckSum changed": checksum_changed,
              "four data directories": four_directories,
              "table of the header alone": header_alone,
              "table from the section table's last byte": lambda d: moved_table(d, headers_end(d) - 1),
              "table from the section table's end": lambda d: moved_table(d, headers_end(d)),
              "SignedData without its content": lambda d: resign(d, without_content),
              "SpcIndirectDataContent of indefinite length": lambda d: resign(d, indefinite_content),
              "signer's digest algorithm unknown": lambda d: resign(d, unknown_signer_digest),
              "nested, its certificates left out": lambda d: resign(d, nested_without_certificates),
              "signature of 16 MiB": lambda d: resign(d, lambda t: grow(t, MAX_SIGNATURE)),
              "signature of 16 MiB and a byte": lambda d: resign(d, lambda t: grow(t, MAX_SIGNATURE + 1)),
              "token with an attribute certificate": lambda d: resign(d, attribute_certificate_in_token),
              "token's signature changed": lambda d: resign(d, token_signature_changed),
              "token's signature algorithm replaced": lambda d: resign(d, token_signature_algorithm),
              "timestamped, a byte in a section": in_section,
              "countersigned, a byte in a section": in_section,
              "first signer, a byte in a section": in_section,
              "8 bytes inside the entry": lambda d: bytes_in_entry(d, bytes(range(1, 9))),
              "8 zeros inside the entry": lambda d: bytes_in_entry(d, bytes(8)),
              "16 bytes of junk after the entry": lambda d: bytes_after_entry(d, b"\xff" * 16),
              "a padding byte not zero": padding_not_zero,
              # The catalogue's version, which the file itself (1.1.0.9) is not.
              "version in the certificate table": lambda d: tree_in_table(d, "1.1.0.17"),
              "table at 4 mod 8": table_off_alignment,
              "a section into the table": section_into_table,
              "dwLength counting the padding": padding_counted,
              "the last entry not padded": unpadded_last_entry,
              "nine nested signatures": lambda d: resign(d, nine_nested),
              "token naming the TSA's chain": lambda d: resign(d, lambda tree: openssl_token(keys, tree)),
              "65 certificates": lambda d: resign(d, many_certificates),
              "17 unsigned attributes": lambda d: resign(d, many_unsigned_attributes),
              "33 signed attributes": lambda d: resign(d, many_signed_attributes),
              "9 digest algorithms": lambda d: resign(d, many_digest_algorithms),
              "9 CRLs": lambda d: resign(d, many_crls),
              "an element after the SignedData": lambda d: resign(d, after_signed_data),
              "an attribute's value of a long-form length": lambda d: resign(d, long_form_empty),
              # An element of one byte, which no header fits.
              "a lone byte at the signature's end": lambda d: resign(d, lambda tree: unsigned_value(tree, b"\x05")),
              # An empty OCTET STRING whose length takes four bytes, 84 00 00 00 00.
              "an attribute's value of a length in four bytes":
                  lambda d: resign(d, lambda tree: unsigned_value(tree, b"\x04\x84\x00\x00\x00\x00")),
              "65 certificates in a SignedData that is a SET": lambda d: resign(d, many_certificates_in_a_set),
              "65 certificates in a ContentInfo that is a SET": lambda d: resign(d, many_certificates_in_a_set_info),
              "no messageDigest attribute": lambda d: resign(d, no_message_digest),
              "messageDigest of other bytes, signed again": lambda d: resign(d, lambda tree: message_digest_changed(keys, tree)),
              "messageDigest of a byte more, signed again":
                  lambda d: resign(d, lambda tree: message_digest_changed(keys, tree, True)),
              "an attribute's value whose length is cut short at the end": lambda d: resign(d, long_form_cut),
              "an element after the ContentInfo's content": lambda d: resign(d, after_content),
              "65 certificates, the content type not an OID": lambda d: resign(d, many_certificates_untyped),
              "an attribute certificate beside the signer's":
                  lambda d: resign(d, attribute_certificate_in_signature),
              "token's content type not TSTInfo": lambda d: resign(d, token_content_type),
              "nested signature without a signer": lambda d: resign(d, nested_without_signer),
              "nested 64 deep": lambda d: resign(d, lambda tree: nested_to_depth(tree, 64)),
              "nine nested signatures in an attribute that is a SET": lambda d: resign(d, nine_nested_in_a_set),
              "token over other bytes": lambda d: resign(d, lambda tree: openssl_token(keys, tree, True)),
              "nested 65 deep": lambda d: resign(d, lambda tree: nested_to_depth(tree, 65)),
              "3 MiB after the sections, a byte near the end": lambda d: flip(d, table(d)[1] - 5000),
              "SizeOfOptionalHeader a byte short of five directories":
                  lambda d: optional_header_size(d, 5, 1),
              "SpcIndirectDataContent in an OCTET STRING": lambda d: resign(d, content_in_octet_string),
              "image digest named SHA3-256": lambda d: resign(d, sha3_digest),
              "two signers": lambda d: resign(d, two_signers),
              "three signers": lambda d: resign(d, three_signers),
              "SignedData that ends with its digest algorithms": lambda d: resign(d, algorithms_last),
              "no signer": lambda d: resign(d, no_signers),
              "digest algorithms without the signer's": lambda d: resign(d, sha1_digest_algorithms),
              "an unknown digest algorithm named too": lambda d: resign(d, unknown_digest_algorithm_too),
              "SpcIndirectDataContent of three members": lambda d: resign(d, three_members),
              "content type attribute of data": lambda d: resign(d, content_type_data),
              "no content type attribute": lambda d: resign(d, no_content_type),
              "no signed attributes": lambda d: resign(d, no_signed_attributes),
              "signed attributes out of order, signed as stored":
                  lambda d: resign(d, lambda tree: attributes_reversed(keys, tree, True)),
              "signed attributes out of order, signed sorted":
                  lambda d: resign(d, lambda tree: attributes_reversed(keys, tree, False)),
              "Ed25519 signer": lambda d: resign(d, lambda tree: ed25519_signer(keys, tree)),
              "a signed attribute of indefinite length": lambda d: resign(d, indefinite_signed_attribute),
              "token's certificates, its CA's first":
                  lambda d: resign(d, lambda tree: token_certificates(keys, tree, "ca")),
              "token's certificates, another root's first":
                  lambda d: resign(d, lambda tree: token_certificates(keys, tree, "other")),
              "token's signing-certificate attribute of two values": lambda d: resign(d, lambda tree: ess_twice(keys, tree)),
              "CRLs before the certificates": lambda d: resign(d, crls_first),
              "signature algorithm of no meaning":
                  lambda d: resign(d, lambda tree: signature_algorithm(tree, "1.3.6.1.4.1.59999.8")),
              "signature algorithm md5WithRSA":
                  lambda d: resign(d, lambda tree: signature_algorithm(tree, "1.2.840.113549.1.1.4")),
              "signature algorithm ECDSA for an RSA key":
                  lambda d: resign(d, lambda tree: signature_algorithm(tree, "1.2.840.10045.4.3.2")),
              "SignedData version 99": lambda d: resign(d, lambda tree: signed_data(tree)[0].__setitem__(1, b"\x63")),
              "SignerInfo version 99": lambda d: resign(d, lambda tree: signer_of(tree)[1][0].__setitem__(1, b"\x63")),
              "data of a CAB":
                  lambda d: resign(d, lambda tree: spc(tree)[1][0][1].__setitem__(0, [0x06, oid("1.3.6.1.4.1.311.2.1.25")])),
              "data of an OID of no meaning":
                  lambda d: resign(d, lambda tree: spc(tree)[1][0][1].__setitem__(0, [0x06, oid("1.3.6.1.4.1.59999.9")])),
              "data of the individual code-signing purpose":
                  lambda d: resign(d, lambda tree: data_type(keys, tree, "1.3.6.1.4.1.311.2.1.21")),
              "SpcPeImageData an INTEGER":
                  lambda d: resign(d, lambda tree: spc(tree)[1][0][1].__setitem__(1, [0x02, b"\x01"])),
              "SpcPeImageData left out": lambda d: resign(d, lambda tree: spc(tree)[1][0][1].pop(1)),
              "signature value a constructed OCTET STRING": lambda d: resign(d, constructed_signature),
              "outer SEQUENCE's length not in its shortest form": outer_long_form,
              "a BOOLEAN of 01": lambda d: resign(d, lambda tree: first_boolean(tree).__setitem__(1, b"\x01")),
              "token signed with MD5": lambda d: resign(d, lambda tree: openssl_token(keys, tree, signer_digest="md5")),
              "token of an MD5 message imprint": lambda d: resign(d, lambda tree: openssl_token(keys, tree, imprint="md5")),
              "an unused certificate that is none":
                  lambda d: resign(d, lambda tree: unused_certificate(tree, [[0x05, b""]])),
              "token with a certificate of 64 KiB and a byte":
                  lambda d: resign(d, lambda tree: (openssl_token(keys, tree), next(
                      i for i in signed_data(token(tree)) if i[0] == 0xA0)[1].append(
                      [0x30, [[0x04, bytes((64 << 10) - 7)]]]))),
              "an unused certificate of 64 KiB and a byte":
                  lambda d: resign(d, lambda tree: unused_certificate(tree, [[0x04, bytes((64 << 10) - 7)]])),
              "three entries of three digest algorithms":
                  lambda d: signatures_in_all(signatures_in_all(d, third("sha1"), 1), third("sha512"), 1),
              "entries of more than 16 MiB in all":
                  lambda d: signatures_in_all(d, resign(bytearray(d), lambda t: grow(t, 9 << 20)), 2),
              "no signer, a SignedData of 128 bytes but its certificates":
                  lambda d: resign(d, lambda tree: signed_data_body(tree, 128))}
    def third(digest):
        sign(keys, src, t / "other.tmp", digest=digest)
        return (t / "other.tmp").read_bytes()
    if case in derive:
        dst.write_bytes(bytes(derive[case](bytearray(dst.read_bytes()))))


def signed_as(keys, src, digest):
    """src, signed once more with digest: the unsigned image of the signed
    file src, signed again."""
    _, off, _ = table(bytearray(src.read_bytes()))
    plain = bytearray(src.read_bytes()[:off])
    struct.pack_into("<II", plain, security_directory(plain), 0, 0)
    (keys.tmp / "plain.tmp").write_bytes(plain)
    sign(keys, keys.tmp / "plain.tmp", keys.tmp / "again.tmp", digest=digest)
    return bytearray((keys.tmp / "again.tmp").read_bytes())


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
        keys.make("second", "Kestrom Second Signer", "signer", "root")
        keys.make("renamed", "Kestrom Renamed Signer", "signer", "root", key="signer")
        keys.make("impostor", "Kestrom Test Signer", "signer", "root")
        keys.make("server", "Kestrom Server", "server", "root")
        keys.make("old", "Kestrom Old Signer", "signer", "root", "20200101000000Z", "20210101000000Z")
        keys.make("stranger", "Kestrom Stranger", "signer", "other")
        keys.make("tsa", "Kestrom Test TSA", "tsa", "root")
        keys.make("stranger_tsa", "Kestrom Other TSA", "tsa", "other")
        keys.make("old_tsa", "Kestrom Old TSA", "tsa", "root", "20190101000000Z", "20210101000000Z")
        keys.make("small", "Kestrom Small Key", "signer", "root", bits=1024)
        keys.make("odd", "Kestrom Odd Key", "signer", "root", bits=2047)
        keys.make("md5_signer", "Kestrom MD5 Signer", "signer", "root", md="md5")
        keys.make("server_ca", "Kestrom Server CA", "server_ca", "root")
        keys.make("server_ca_signer", "Kestrom Under Server CA", "signer", "server_ca")
        keys.chained("under_server_ca", "server_ca_signer", "server_ca")
        keys.make("encipherer", "Kestrom Encipherer", "encipher", "root")
        keys.make("tsa_ca", "Kestrom TSA CA", "root", "root")
        keys.make("chained_tsa", "Kestrom Chained TSA", "tsa", "tsa_ca")
        keys.make("short", "K", "signer", "root", subject="/CN=K")
        keys.make("ed25519", "Kestrom Ed25519 Signer", "signer", "root", newkey=["ed25519"])
        keys.make("ec", "Kestrom EC Signer", "signer", "root",
                  newkey=["ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"])
        # A root whose subject's header is at bytes 637 to 640 of its DER, cut
        # by the 640 bytes that are decoded first, and whose subject runs past
        # them: made by openssl req, as openssl ca keeps only a CN and an O.
        many = "a" * 60
        run(args.openssl, "req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "long_root.key",
            "-out", "long_root.pem", "-days", "3650", "-set_serial", "1",
            "-subj", f"/CN=Kestrom Long Root/O=Kestrom Tests/OU={many}/OU={many}/OU={many}/OU={'a' * 10}"
                     f"/L={'l' * 128}/ST={'s' * 128}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=keys.tmp)
        keys.make("under_long_root", "Kestrom Under Long Root", "signer", "long_root")
        shutil.copy(keys.tmp / "long_root.pem", out / "long-root.pem")
        keys.make("md5_root", "Kestrom MD5 Root", "root", md="md5")
        keys.make("under_md5_root", "Kestrom Under MD5 Root", "signer", "md5_root")
        keys.make("expired_root", "Kestrom Expired Root", "root", end="20200101000000Z")
        keys.make("under_expired_root", "Kestrom Under Expired Root", "signer", "expired_root")
        shutil.copy(keys.tmp / "expired_root.pem", out / "expired-root.pem")
        shutil.copy(keys.tmp / "root.pem", out / "trust.pem")
        shutil.copy(keys.tmp / "md5_root.pem", out / "md5-root.pem")
        shutil.copy(keys.tmp / "other.pem", out / "other.pem")
        shutil.copy(keys.tmp / "signer.pem", out / "signer.pem")
        Stamper.keys = keys
        server = http.server.HTTPServer(("127.0.0.1", 0), Stamper)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        global STAMPER_URL
        STAMPER_URL = f"http://127.0.0.1:{server.server_address[1]}/"
        if args.product:
            (out / "product").mkdir()
            (out / "large").mkdir()
            sizes = [8 << 20, 6 << 20, 4 << 20, 3 << 20, 3 << 20, 2 << 20, 1 << 20, 1 << 20,
                     1 << 20, 512 << 10, 200 << 10]
            for src, size in zip(sorted(args.catalogue.iterdir()), sizes):
                sign(keys, src, out / "product" / src.name)
                data = src.read_bytes()
                padding = bytes(range(251)) * (size // 251 + 1)
                (keys.tmp / "padded.tmp").write_bytes(data + padding[:max(0, size - len(data))])
                sign(keys, keys.tmp / "padded.tmp", out / "large" / src.name)
            # Within every cap: each file's first signature 16 MiB but the
            # room of seven more entries of the file's SHA-1 signature (two
            # digest algorithms), of certificates of millions of extensions
            # and a CRL; and a CRL of 760,000 entries alone.
            (out / "worst").mkdir()
            (out / "crl").mkdir()
            (out / "digests").mkdir()
            (out / "two").mkdir()
            for src in sorted((out / "product").iterdir()):
                sign(keys, args.catalogue / src.name, keys.tmp / "sha1.tmp", digest="sha1")
                other = (keys.tmp / "sha1.tmp").read_bytes()
                _, o_off, _ = table(other)
                entry = 8 + der_length(other, o_off + 8) + 8
                data = resign(bytearray(src.read_bytes()), lambda t: worst(t, 7 * entry))
                (out / "worst" / src.name).write_bytes(signatures_in_all(data, other, 7))
                (out / "crl" / src.name).write_bytes(resign(
                    bytearray(src.read_bytes()),
                    lambda t: signed_data(t).insert(4, [0xA1, [crl(signer_of(t)[1][1][1][0], 760000)]])))
            # The product of real size with eight entries of eight digest
            # algorithms (the last three named in the DigestInfo alone), and
            # with two, SHA-256 and SHA-512.
            for src in sorted((out / "large").iterdir()):
                data = bytearray(src.read_bytes())
                (out / "two" / src.name).write_bytes(second_entry(bytearray(data), signed_as(keys, src, "sha512")))
                for digest in ("md5", "sha1", "sha384", "sha512"):
                    data = second_entry(data, signed_as(keys, src, digest))
                for named in ("2.16.840.1.101.3.4.2.4", "2.16.840.1.101.3.4.2.8", "2.16.840.1.101.3.4.2.10"):
                    renamed = resign(bytearray(signed_as(keys, src, "sha256")),
                                     lambda t: spc(t)[1][1][1][0][1].__setitem__(0, [0x06, oid(named)]))
                    data = second_entry(data, renamed)
                (out / "digests" / src.name).write_bytes(data)
            (out / "hostile").mkdir()
            for i, src in enumerate(sorted((out / "product").iterdir())):
                signed = bytearray(src.read_bytes())
                (out / "hostile" / src.name).write_bytes(resign(signed, lambda t: hostile(t, i % 3)))
            # Each file signed by a signer of its own, under the same root,
            # so that no two files share a signer's certificate.
            (out / "signers").mkdir()
            for i, src in enumerate(sorted(args.catalogue.iterdir())):
                keys.make(f"signer{i}", f"Kestrom Signer {i}", "signer", "root")
                sign(keys, src, out / "signers" / src.name, signer=f"signer{i}")
            return
        for d, rows in CASES.items():
            (out / d).mkdir()
            for name, case, status, expect in rows:
                dst = out / d / name
                Stamper.time = None
                make(keys, case, args.catalogue / name, dst)
                if dst.stat().st_size < 1 << 20:  # not the 16 MiB signatures
                    shutil.copy(dst, out / "seeds" / f"{d}-{name}")
                details = status in DETAILS
                cases.append({"dir": d, "file": name, "case": case, "status": status,
                              "openssl": expect.get("openssl", False),
                              "wine": expect.get("wine"),
                              "version": expect.get("version"),
                              "reason": expect.get("reason"),
                              "digest": expect.get("digest", "sha256") if details else None,
                              "nested": expect.get("nested", []),
                              "timestamp": Stamper.time if expect.get("timestamp") == "stamped"
                              else expect.get("timestamp"),
                              "rfc3161": expect.get("rfc3161", expect.get("timestamp") not in (None, "stamped")),
                              "entries": expect.get("entries", []) if details else [],
                              "signer": expect.get("signer", SIGNER) if details else None,
                              "key": keys.key_sha256(expect["cert"]) if "cert" in expect else None,
                              "issuer": expect.get("issuer", "Kestrom Test Root") if details else None})
    (out / "cases.json").write_text(json.dumps(cases, indent=1) + "\n")


main()
