// SPDX-License-Identifier: MIT
// What every platform's signature checker shares: the names, the texts,
// the first steps of a check and the read of a bundle.
#include "signature.hpp"

#include "signer_pin.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace kestrom {

const char *signatureStatusName(SignatureStatus s)
{
	static const char *const names[] = {"unsigned", "malformed", "tampered", "untrusted",
					    "signed"};
	static_assert(sizeof names / sizeof *names == signatureStatusCount);
	return names[static_cast<std::size_t>(s)];
}

Signature &Signature::set(SignatureStatus s, const char *why)
{
	status = s;
	reason = why ? why : "";
	return *this;
}

Signature verdict(SignatureStatus status, const std::string &why)
{
	Signature s;
	s.status = status;
	s.reason = why;
	return s;
}


std::string digestAlgorithmName(const std::string &oid)
{
	static const char *const known[][2] = {
		{"1.2.840.113549.2.5", "md5"},         {"1.3.14.3.2.26", "sha1"},
		{"2.16.840.1.101.3.4.2.1", "sha256"}, {"2.16.840.1.101.3.4.2.2", "sha384"},
		{"2.16.840.1.101.3.4.2.3", "sha512"},
	};
	for (const auto &k : known)
		if (oid == k[0])
			return k[1];
	return oid;
}

std::string keyTypeName(const std::string &oid)
{
	static const char *const known[][2] = {
		{"1.2.840.113549.1.1.1", "RSA"}, {"1.2.840.10045.2.1", "EC"}, {"1.2.840.10040.4.1", "DSA"},
		{"1.3.101.112", "Ed25519"},      {"1.3.101.113", "Ed448"},
	};
	for (const auto &k : known)
		if (oid == k[0])
			return k[1];
	return oid;
}

std::string unsupportedKeyReason(const std::string &oid)
{
	return "the signer's key type (" + keyTypeName(oid) + ") is not supported here";
}

std::string subjectText(const std::string &cn, const std::string &o)
{
	std::string out = cn.empty() ? "" : "CN=" + cn;
	if (!o.empty())
		out += (out.empty() ? "O=" : ", O=") + o;
	return out;
}

std::string isoTime(int year, int month, int day, int hour, int minute, int second)
{
	char b[64];
	std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute, second);
	return b;
}

namespace {

// A DER header at p, before end: its identifier octet and the length of
// its contents, which may run past end; p then at the contents.  None of a
// high tag number, an indefinite length or a length of more than four bytes
// (longer than any signature).
bool header(const unsigned char *&p, const unsigned char *end, unsigned char &tag, std::size_t &n)
{
	if (end - p < 2 || (p[0] & 0x1f) == 0x1f || p[1] == 0x80 || p[1] > 0x84)
		return false;
	tag = p[0];
	n = p[1];
	std::size_t bytes = n > 0x80 ? n & 0x7f : 0;
	if (static_cast<std::size_t>(end - p) < 2 + bytes)
		return false; // the length's own bytes cut short
	if (bytes)
		n = 0;
	for (std::size_t i = 0; i < bytes; i++)
		n = n << 8 | p[2 + i];
	p += 2 + bytes;
	return true;
}

// The DER of the subject Name in the first bytes of a certificate's DER:
// Certificate { tbsCertificate { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, ... }, ... }.  Empty when it is
// not in them.
std::string subjectOf(const std::string &der)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data()), *end = p + der.size();
	unsigned char tag = 0;
	std::size_t n = 0;
	// Into the certificate's SEQUENCE and the TBSCertificate's.
	for (int depth = 0; depth < 2; depth++)
		if (!header(p, end, tag, n) || tag != 0x30)
			return {};
	// Ended by the subject, the fifth field, or by a field that is not DER.
	for (int field = 0;; field++) {
		const unsigned char *at = p;
		if (!header(p, end, tag, n) || n > static_cast<std::size_t>(end - p))
			return {};
		p += n;
		if (field == 0 && tag == 0xa0)
			field--; // the version, which does not count
		else if (field == 4) // serialNumber, signature, issuer, validity, subject
			return tag == 0x30 ? std::string(at, p) : std::string();
	}
}

// The bytes of n characters of base64 text, as far as limit of them; empty
// when the text is not base64.
std::string decodeBase64(const char *text, std::size_t n, std::size_t limit)
{
	// Each character's value; 64 for white space, which is passed over, 65
	// for '=', where the data ends, and 255 for the rest.
	static const auto values = [] {
		std::array<unsigned char, 256> v{};
		v.fill(255);
		const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
		for (unsigned char i = 0; i < 64; i++)
			v[static_cast<unsigned char>(alphabet[i])] = i;
		v['\n'] = v['\r'] = v[' '] = v['\t'] = 64;
		v['='] = 65;
		return v;
	}();
	std::string out(limit < n ? limit + 2 : n, '\0');
	// Through plain pointers: stores through a char may alias anything, and
	// would have the string's members read again at each.
	const auto *t = reinterpret_cast<const unsigned char *>(text);
	char *o = out.data();
	const unsigned char *v = values.data();
	std::size_t got = 0;
	unsigned bits = 0;
	int count = 0;
	for (std::size_t i = 0; i < n && got < limit; i++) {
		// Four characters of data at once where a group of them starts, as
		// nearly all of a bundle's do; white space, the end and what is not
		// base64 take the way of one character.
		if (count == 0 && n - i >= 4 && limit - got >= 3) {
			unsigned a = v[t[i]], b = v[t[i + 1]], c = v[t[i + 2]], d = v[t[i + 3]];
			if ((a | b | c | d) < 64) {
				unsigned q = a << 18 | b << 12 | c << 6 | d;
				o[got] = static_cast<char>(q >> 16);
				o[got + 1] = static_cast<char>(q >> 8 & 0xff);
				o[got + 2] = static_cast<char>(q & 0xff);
				got += 3;
				i += 3;
				continue;
			}
		}
		unsigned x = v[t[i]];
		if (x == 64)
			continue;
		if (x == 65)
			break;
		if (x == 255)
			return {};
		bits = (bits << 6 | x) & 0xffffff;
		if ((count += 6) >= 8)
			o[got++] = static_cast<char>(bits >> (count -= 8) & 0xff);
	}
	out.resize(got);
	return out;
}

} // namespace

std::size_t CertificateBundle::index(std::string text)
{
	static const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
	// The subject lies in the first bytes of a certificate; a longer one is
	// decoded further.
	constexpr std::size_t prefix = 640;
	pem = std::move(text);
	for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
		std::size_t body = at + begin.size(), stop = pem.find(end, body);
		if (stop == std::string::npos)
			break;
		// A block that another BEGIN interrupts is broken: the next starts there.
		std::size_t next = pem.find(begin, body);
		at = next < stop ? next : stop + end.size();
		if (next < stop)
			continue;
		Block b{"", body, stop - body};
		for (std::size_t limit = prefix; b.subject.empty(); limit = pem.size()) {
			b.subject = subjectOf(decodeBase64(pem.data() + body, b.size, limit));
			if (limit >= pem.size())
				break;
		}
		if (!b.subject.empty())
			blocks.push_back(std::move(b));
	}
	std::stable_sort(blocks.begin(), blocks.end(),
			 [](const Block &a, const Block &b) { return a.subject < b.subject; });
	return blocks.size();
}

std::string CertificateBundle::der(const Block &b) const
{
	return decodeBase64(pem.data() + b.body, b.size, pem.size());
}

bool derElement(const unsigned char *&p, const unsigned char *end, DerElement &e)
{
	const unsigned char *at = p;
	unsigned char tag;
	std::size_t n;
	if (!header(at, end, tag, n) || n > static_cast<std::size_t>(end - at))
		return false;
	e.tag = tag;
	e.begin = p;
	e.contents = at;
	e.end = p = at + n;
	return true;
}

namespace {

// The elements of e's contents, at most cap of them; false when there are
// more, or one is not DER.
bool countAtMost(const DerElement &e, std::size_t cap, std::size_t &count)
{
	count = 0;
	DerElement x;
	for (const unsigned char *p = e.contents; p < e.end; count++)
		if (count == cap || !derElement(p, e.end, x))
			return false;
	return true;
}

const char *const unparsed = "the signature is not PKCS#7 that can be parsed";

// The caps on a SignerInfo { version, sid, digestAlgorithm, [0] signedAttrs
// OPTIONAL, signatureAlgorithm, signature, [1] unsignedAttrs OPTIONAL }.
const char *signerPastCaps(const DerElement &signer)
{
	std::size_t count = 0;
	DerElement f, attr, type, values;
	for (const unsigned char *p = signer.contents; p < signer.end;) {
		if (!derElement(p, signer.end, f))
			return unparsed;
		if (f.tag == 0xa0 && !countAtMost(f, 32, count))
			return count == 32 ? "the signer has more than 32 signed attributes" : unparsed;
		if (f.tag != 0xa1)
			continue;
		if (!countAtMost(f, 16, count))
			return count == 16 ? "the signer has more than 16 unsigned attributes" : unparsed;
		for (const unsigned char *q = f.contents; q < f.end;) {
			if (!derElement(q, f.end, attr) || attr.tag != 0x30)
				return unparsed;
			const unsigned char *r = attr.contents;
			if (!derElement(r, attr.end, type) || !derElement(r, attr.end, values))
				return unparsed;
			if (!countAtMost(values, 8, count))
				return count == 8 ? "an unsigned attribute of the signer has more than 8 values" : unparsed;
		}
	}
	return nullptr;
}

} // namespace

const char *pastCaps(const unsigned char *der, std::size_t n)
{
	// ContentInfo { contentType signedData, [0] EXPLICIT SignedData {
	// version, digestAlgorithms, encapContentInfo, [0] certificates
	// OPTIONAL, [1] crls OPTIONAL, signerInfos } }
	static const unsigned char signedData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
	const unsigned char *p = der, *end = der + n;
	DerElement info, type, wrapper, sd, f;
	if (!derElement(p, end, info) || info.tag != 0x30)
		return unparsed;
	p = info.contents;
	if (!derElement(p, info.end, type) || type.tag != 0x06 ||
	    static_cast<std::size_t>(type.end - type.contents) != sizeof signedData ||
	    std::memcmp(type.contents, signedData, sizeof signedData) != 0 || p == info.end)
		return nullptr; // the decoder says what it is instead
	if (!derElement(p, info.end, wrapper) || wrapper.tag != 0xa0)
		return unparsed;
	p = wrapper.contents;
	if (!derElement(p, wrapper.end, sd) || sd.tag != 0x30)
		return unparsed;
	std::size_t sets = 0, count = 0;
	for (p = sd.contents; p < sd.end;) {
		if (!derElement(p, sd.end, f))
			return unparsed;
		if (f.tag == 0x31 && sets++ == 0 && !countAtMost(f, 8, count))
			return count == 8 ? "the signature names more than 8 digest algorithms" : unparsed;
		if (f.tag == 0xa0 && !countAtMost(f, 64, count))
			return count == 64 ? "the signature holds more than 64 certificates" : unparsed;
		if (f.tag == 0xa1 && !countAtMost(f, 8, count))
			return count == 8 ? "the signature holds more than 8 CRLs" : unparsed;
	}
	// signerInfos, the last SET: one signer, within its own caps.
	if (sets < 2 || f.tag != 0x31)
		return nullptr;
	if (!countAtMost(f, 1, count))
		return count == 1 ? "the signature does not have exactly one signer" : unparsed;
	DerElement signer;
	p = f.contents;
	return count && derElement(p, f.end, signer) && signer.tag == 0x30 ? signerPastCaps(signer) : nullptr;
}

namespace {

bool oidIs(const DerElement &e, const unsigned char *oid, std::size_t n)
{
	return e.tag == 0x06 && static_cast<std::size_t>(e.end - e.contents) == n &&
	       std::memcmp(e.contents, oid, n) == 0;
}

template <std::size_t N> bool oidIs(const DerElement &e, const unsigned char (&oid)[N])
{
	return oidIs(e, oid, N);
}

// Whether e is an OID of prefix and one more arc of a single byte; that
// byte in last.
template <std::size_t N> bool oidUnder(const DerElement &e, const unsigned char (&prefix)[N], unsigned char &last)
{
	if (e.tag != 0x06 || static_cast<std::size_t>(e.end - e.contents) != N + 1 ||
	    std::memcmp(e.contents, prefix, N) != 0 || (e.contents[N] & 0x80))
		return false;
	last = e.contents[N];
	return true;
}

const char *const notDefinite = "the signature is not DER: a length is not definite, or it nests too deep";

// Why the header of e, which derElement took, is not DER: a length not in
// its shortest form, a BOOLEAN that is neither 00 nor FF, a type that DER
// has primitive in a constructed form.
const char *headerNotDer(const DerElement &e)
{
	const unsigned char *length = e.begin + 1;
	if (*length > 0x80 && (length[1] == 0 || (*length == 0x81 && length[1] < 0x80)))
		return "the signature is not DER: a length is not in its shortest form";
	if (e.tag == 0x01 && (e.end - e.contents != 1 || (*e.contents != 0x00 && *e.contents != 0xff)))
		return "the signature is not DER: a BOOLEAN is neither 00 nor FF";
	if ((e.tag & 0xe0) == 0x20 && e.tag != 0x30 && e.tag != 0x31)
		return "the signature is not DER: an element of a primitive type is constructed";
	return nullptr;
}

// Why the element at p, before end, and everything within it is not DER
// (headerNotDer), or not of definite lengths nested at most maxDepth deep;
// walked without recursion, so that hostile nesting costs no stack.
const char *notDer(const unsigned char *p, const unsigned char *end)
{
	constexpr std::size_t maxDepth = 64;
	const unsigned char *ends[maxDepth + 1] = {};
	std::size_t depth = 0;
	DerElement e;
	if (!derElement(p, end, e))
		return notDefinite;
	p = e.begin;
	ends[0] = e.end;
	while (true) {
		while (depth && p == ends[depth])
			depth--;
		if (p == ends[0])
			return nullptr;
		if (!derElement(p, ends[depth], e))
			return notDefinite;
		if (const char *why = headerNotDer(e))
			return why;
		if (e.tag & 0x20) {
			if (depth == maxDepth)
				return notDefinite;
			ends[++depth] = e.end;
			p = e.contents;
		}
	}
}

const unsigned char signedDataOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
const unsigned char spcOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
const unsigned char peImageOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0f};
// 1.3.6.1.4.1.311.2.1.21, the individual code-signing purpose: some signing
// services write it as the data's type over an SpcPeImageData all the same
// (Debian's signed EFI binaries have it), and the firmware and other
// verifiers of such files take it.
const unsigned char individualPurposeOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x15};
const unsigned char contentTypeOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03};
const unsigned char counterSignatureOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x06};
const unsigned char tokenOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x03, 0x03, 0x01};
const unsigned char pkcs1[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01}; // RSA's
const unsigned char rsadsiDigest[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02};
const unsigned char ecdsaSha1[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x01};
const unsigned char ecdsaSha2[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03};
const unsigned char ecKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const unsigned char x957[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04}; // DSA's
const unsigned char nistSignatures[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03};
const unsigned char oiwSha1Rsa[] = {0x2b, 0x0e, 0x03, 0x02, 0x1d};
const unsigned char ed25519[] = {0x2b, 0x65, 0x70};
const unsigned char ed448[] = {0x2b, 0x65, 0x71};

// The OID of an AlgorithmIdentifier { algorithm, parameters OPTIONAL }.
bool algorithmOid(const DerElement &alg, DerElement &oid)
{
	const unsigned char *p = alg.contents;
	return alg.tag == 0x30 && derElement(p, alg.end, oid) && oid.tag == 0x06;
}

// The name of a weak digest (MD2, MD4, MD5) that the AlgorithmIdentifier
// alg names, or nullptr.
const char *weakDigest(const DerElement &alg)
{
	DerElement oid;
	unsigned char last = 0;
	if (!algorithmOid(alg, oid) || !oidUnder(oid, rsadsiDigest, last))
		return nullptr;
	return last == 2 ? "md2" : last == 4 ? "md4" : last == 5 ? "md5" : nullptr;
}

// The key type that the signature algorithm alg is for, or nullptr when
// the tool does not know it; weak then names a weak one.
const char *signatureKeyOf(const DerElement &alg, const char *&weak)
{
	DerElement oid;
	unsigned char last = 0;
	weak = nullptr;
	if (!algorithmOid(alg, oid))
		return nullptr;
	if (oidUnder(oid, pkcs1, last)) {
		// rsaEncryption, md2-, md4-, md5- and sha1WithRSAEncryption, RSASSA-PSS,
		// sha256-, sha384-, sha512- and sha224WithRSAEncryption.
		weak = last == 2 ? "md2WithRSA" : last == 3 ? "md4WithRSA" : last == 4 ? "md5WithRSA" : nullptr;
		return (last >= 1 && last <= 5) || (last >= 10 && last <= 14) ? "RSA" : nullptr;
	}
	if (oidIs(oid, oiwSha1Rsa))
		return "RSA";
	if (oidIs(oid, ecdsaSha1) || oidIs(oid, ecKey) || (oidUnder(oid, ecdsaSha2, last) && last >= 1 && last <= 4))
		return "EC";
	if (oidUnder(oid, x957, last) && (last == 1 || last == 3))
		return "DSA";
	if (oidUnder(oid, nistSignatures, last)) {
		// dsa-with-sha224 and -sha256; ecdsa- and RSA with SHA3-224 to -512.
		if (last == 1 || last == 2)
			return "DSA";
		return last >= 9 && last <= 12 ? "EC" : last >= 13 && last <= 16 ? "RSA" : nullptr;
	}
	return oidIs(oid, ed25519) ? "Ed25519" : oidIs(oid, ed448) ? "Ed448" : nullptr;
}

// A SignerInfo's fields: { version, sid, digestAlgorithm, [0] signedAttrs
// OPTIONAL, signatureAlgorithm, signature, [1] unsignedAttrs OPTIONAL }.
struct SignerFields {
	DerElement version, sid, digest, signedAttrs, algorithm, value, unsignedAttrs;
};

bool signerFields(const DerElement &si, SignerFields &f)
{
	const unsigned char *p = si.contents;
	if (si.tag != 0x30 || !derElement(p, si.end, f.version) || f.version.tag != 0x02 ||
	    !derElement(p, si.end, f.sid) || !derElement(p, si.end, f.digest) || f.digest.tag != 0x30)
		return false;
	const unsigned char *at = p;
	if (derElement(p, si.end, f.signedAttrs) && f.signedAttrs.tag != 0xa0) {
		f.signedAttrs = DerElement();
		p = at;
	}
	if (!derElement(p, si.end, f.algorithm) || f.algorithm.tag != 0x30 || !derElement(p, si.end, f.value) ||
	    f.value.tag != 0x04)
		return false;
	if (p < si.end && (!derElement(p, si.end, f.unsignedAttrs) || f.unsignedAttrs.tag != 0xa1))
		return false;
	return p == si.end;
}

// Whether e is an INTEGER of the one byte value.
bool integerIs(const DerElement &e, unsigned char value)
{
	return e.tag == 0x02 && e.end - e.contents == 1 && *e.contents == value;
}

// The first element of a ContentInfo { contentType, [0] { content } }:
// false when e is not of that shape, with nothing after either.
bool contentOf(const DerElement &info, DerElement &type, DerElement &content)
{
	DerElement wrapper;
	const unsigned char *p = info.contents;
	if (info.tag != 0x30 || !derElement(p, info.end, type) || type.tag != 0x06 ||
	    !derElement(p, info.end, wrapper) || wrapper.tag != 0xa0 || p != info.end)
		return false;
	p = wrapper.contents;
	return derElement(p, wrapper.end, content) && p == wrapper.end;
}

// The last element of e's contents, or false when they are empty or not DER.
bool lastOf(const DerElement &e, DerElement &last)
{
	bool any = false;
	for (const unsigned char *p = e.contents; p < e.end; any = true)
		if (!derElement(p, e.end, last))
			return false;
	return any;
}

// Why the first timestamp among unsigned attributes, of either kind (the
// one that the checkers verify), names a weak algorithm, or empty.
std::string weakTimestamp(const DerElement &attrs)
{
	DerElement attr, type, values, value;
	for (const unsigned char *p = attrs.contents; p < attrs.end;) {
		if (!derElement(p, attrs.end, attr) || attr.tag != 0x30)
			return {};
		const unsigned char *q = attr.contents;
		if (!derElement(q, attr.end, type) || !derElement(q, attr.end, values))
			continue;
		q = values.contents;
		bool countersignature = oidIs(type, counterSignatureOid);
		if ((!countersignature && !oidIs(type, tokenOid)) || !derElement(q, values.end, value) || value.tag != 0x30)
			continue;
		// A countersignature is a SignerInfo; a token, a ContentInfo of a
		// SignedData over a TSTInfo { version, policy, messageImprint {
		// hashAlgorithm, hashedMessage }, ... } in an OCTET STRING.
		DerElement signer = value, ctype, sd, f, encap, etype, octets, tst, tversion, policy, imprint, alg;
		if (!countersignature) {
			if (!contentOf(value, ctype, sd) || !lastOf(sd, f) || f.tag != 0x31)
				return {};
			const unsigned char *r = f.contents;
			if (!derElement(r, f.end, signer))
				return {};
			r = sd.contents;
			for (int i = 0; i < 3; i++)
				if (!derElement(r, sd.end, encap))
					return {};
			r = encap.contents;
			if (derElement(r, encap.end, etype) && derElement(r, encap.end, octets) && octets.tag == 0xa0 &&
			    (r = octets.contents, derElement(r, octets.end, octets)) && octets.tag == 0x04 &&
			    (r = octets.contents, derElement(r, octets.end, tst)) && tst.tag == 0x30 &&
			    (r = tst.contents, derElement(r, tst.end, tversion)) && derElement(r, tst.end, policy) &&
			    derElement(r, tst.end, imprint) && imprint.tag == 0x30 &&
			    (r = imprint.contents, derElement(r, imprint.end, alg)))
				if (const char *weak = weakDigest(alg))
					return std::string("the timestamp's message imprint's algorithm (") + weak + ") is weak";
		}
		SignerFields sf;
		if (!signerFields(signer, sf))
			return {};
		const char *weak = weakDigest(sf.digest);
		if (weak)
			return std::string("the timestamp's digest algorithm (") + weak + ") is weak";
		signatureKeyOf(sf.algorithm, weak);
		return weak ? std::string("the timestamp's signature algorithm (") + weak + ") is weak" : std::string();
	}
	return {};
}

// signedAttrs: their content type SpcIndirectDataContent.
const char *signedAttributesStrict(const DerElement &attrs)
{
	bool typed = false;
	DerElement attr, type, values, value;
	for (const unsigned char *p = attrs.contents; p < attrs.end;) {
		if (!derElement(p, attrs.end, attr) || attr.tag != 0x30)
			return "the signer's signed attributes cannot be parsed";
		const unsigned char *q = attr.contents;
		if (!derElement(q, attr.end, type) || !derElement(q, attr.end, values) || values.tag != 0x31)
			return "the signer's signed attributes cannot be parsed";
		if (!oidIs(type, contentTypeOid))
			continue;
		const unsigned char *r = values.contents;
		if (typed || !derElement(r, values.end, value) || r != values.end || !oidIs(value, spcOid))
			return "the signer's content type attribute is not SpcIndirectDataContent";
		typed = true;
	}
	return typed ? nullptr : "the signer's content type attribute is not SpcIndirectDataContent";
}

// encapContentInfo { SpcIndirectDataContent, [0] { SpcIndirectDataContent
// { data SpcAttributeTypeAndOptionalValue { SPC_PE_IMAGE_DATAOBJ (or the
// individual code-signing purpose), SpcPeImageData }, messageDigest
// DigestInfo { digestAlgorithm, digest } } } }, its DigestInfo's algorithm
// in digest.
const char *contentStrict(const DerElement &content, DerElement &digest)
{
	DerElement type, wrapper, spc, data, dataType, image, info, octets;
	const unsigned char *p = content.contents;
	if (content.tag != 0x30 || !derElement(p, content.end, type) || !oidIs(type, spcOid))
		return "the signature is not over an SpcIndirectDataContent";
	if (!derElement(p, content.end, wrapper) || wrapper.tag != 0xa0 || p != content.end ||
	    (p = wrapper.contents, !derElement(p, wrapper.end, spc)) || spc.tag != 0x30 || p != wrapper.end)
		return "the SpcIndirectDataContent is not a SEQUENCE";
	std::size_t members = 0;
	for (p = spc.contents; p < spc.end; members++)
		if (!derElement(p, spc.end, members ? info : data))
			return "the SpcIndirectDataContent is not a SEQUENCE";
	if (members != 2)
		return "the SpcIndirectDataContent does not have exactly its two members";
	p = data.contents;
	if (data.tag != 0x30 || !derElement(p, data.end, dataType) ||
	    !(oidIs(dataType, peImageOid) || oidIs(dataType, individualPurposeOid)))
		return "the SpcIndirectDataContent's data is not of a PE image (SPC_PE_IMAGE_DATAOBJ)";
	if (!derElement(p, data.end, image) || image.tag != 0x30 || p != data.end)
		return "the SpcIndirectDataContent's data holds no SpcPeImageData";
	p = info.contents;
	DerElement oid;
	if (info.tag != 0x30 || !derElement(p, info.end, digest) || !algorithmOid(digest, oid) ||
	    !derElement(p, info.end, octets) || octets.tag != 0x04 || p != info.end)
		return "the SpcIndirectDataContent holds no DigestInfo";
	return nullptr;
}

} // namespace

bool digestKnown(const unsigned char *oid, std::size_t n)
{
	// 2.16.840.1.101.3.4.2.1 to .10: SHA-256, -384, -512, -224, -512/224,
	// -512/256 and SHA3-224 to -512.
	static const unsigned char sha2[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};
	static const unsigned char sha1[] = {0x2b, 0x0e, 0x03, 0x02, 0x1a};
	if (n == sizeof sha2 + 1 && std::memcmp(oid, sha2, sizeof sha2) == 0)
		return oid[n - 1] >= 1 && oid[n - 1] <= 10;
	if (n == sizeof rsadsiDigest + 1 && std::memcmp(oid, rsadsiDigest, sizeof rsadsiDigest) == 0)
		return oid[n - 1] == 2 || oid[n - 1] == 4 || oid[n - 1] == 5; // MD2, MD4, MD5
	return n == sizeof sha1 && std::memcmp(oid, sha1, n) == 0;
}

namespace {

// Why der is not a ContentInfo { signedData, [0] { SignedData } } and no
// more, or nullptr; its SignedData in sd.
const char *envelope(const unsigned char *der, std::size_t n, DerElement &sd)
{
	// ContentInfo { contentType, [0] EXPLICIT content OPTIONAL }
	const unsigned char *p = der, *end = der + n;
	DerElement info, type, wrapper;
	if (!derElement(p, end, info) || info.tag != 0x30 || p != end)
		return unparsed;
	p = info.contents;
	if (!derElement(p, info.end, type) || type.tag != 0x06)
		return unparsed;
	const unsigned char *at = p;
	if (p < info.end && (!derElement(p, info.end, wrapper) || wrapper.tag != 0xa0 || p != info.end))
		return unparsed;
	if (!oidIs(type, signedDataOid) || at == info.end)
		return "the signature is not PKCS#7 SignedData";
	p = wrapper.contents;
	if (!derElement(p, wrapper.end, sd) || sd.tag != 0x30 || p != wrapper.end)
		return unparsed;
	return nullptr;
}

} // namespace

Error strictSignedData(const unsigned char *der, std::size_t n, SignedDataFacts *facts)
{
	const unsigned char *p = der, *end = der + n;
	DerElement sd;
	// Where it is not even of that shape, what is not DER in it says more
	// (an indefinite length that the walk finds anywhere but at the start
	// is as likely bytes that are no DER at all).
	if (const char *why = envelope(der, n, sd)) {
		const char *ber = notDer(der, end);
		return ber && (ber != notDefinite || (n > 1 && der[1] == 0x80)) ? ber : why;
	}
	if (const char *why = pastCaps(der, n))
		return why;
	if (const char *why = notDer(der, end))
		return why;

	// SignedData { version, digestAlgorithms, encapContentInfo,
	// [0] certificates OPTIONAL, [1] crls OPTIONAL, signerInfos }
	DerElement version, algorithms, content, f, imageDigest;
	p = sd.contents;
	if (!derElement(p, sd.end, version) || version.tag != 0x02 || !derElement(p, sd.end, algorithms) ||
	    algorithms.tag != 0x31 || !derElement(p, sd.end, content) || content.tag != 0x30)
		return unparsed;
	if (!integerIs(version, 1))
		return "the SignedData's version is not 1";
	DerElement alg, oid;
	for (const unsigned char *q = algorithms.contents; q < algorithms.end;)
		if (!derElement(q, algorithms.end, alg) || !algorithmOid(alg, oid) ||
		    !digestKnown(oid.contents, static_cast<std::size_t>(oid.end - oid.contents)))
			return "the signature names a digest algorithm that the tool does not know";
	if (const char *why = contentStrict(content, imageDigest))
		return why;
	// What may follow, each once and in this order; a certificate is an
	// X.509 one, and within its size.
	int last = 0;
	for (f = content; p < sd.end;) {
		if (!derElement(p, sd.end, f))
			return unparsed;
		int order = f.tag == 0xa0 ? 1 : f.tag == 0xa1 ? 2 : f.tag == 0x31 ? 3 : 4;
		if (order == 4 || (order == 3 && p != sd.end))
			return unparsed;
		if (order <= last)
			return "the SignedData's certificates, CRLs and signers are not in their order, once each";
		last = order;
		DerElement cert;
		for (const unsigned char *q = f.contents; order == 1 && q < f.end;) {
			if (!derElement(q, f.end, cert) || cert.tag != 0x30)
				return unparsed;
			if (static_cast<std::size_t>(cert.end - cert.begin) > maxCertificateSize)
				return "a certificate of the signature is larger than 64 KiB";
		}
	}
	// signerInfos { SignerInfo }, its one signer.
	DerElement signer;
	p = f.contents;
	if (last != 3 || !derElement(p, f.end, signer))
		return "the signature does not have exactly one signer";
	SignerFields sf;
	if (!signerFields(signer, sf) || sf.sid.tag != 0x30 || !algorithmOid(sf.digest, oid))
		return "the signer's information is incomplete";
	if (!integerIs(sf.version, 1))
		return "the signer's version is not 1";
	bool named = false;
	for (const unsigned char *q = algorithms.contents; q < algorithms.end && !named;) {
		DerElement listed;
		named = derElement(q, algorithms.end, alg) && algorithmOid(alg, listed) &&
			listed.end - listed.contents == oid.end - oid.contents &&
			std::memcmp(listed.contents, oid.contents, static_cast<std::size_t>(oid.end - oid.contents)) == 0;
	}
	if (!named)
		return "the signature's digest algorithms do not name the signer's";
	if (!sf.signedAttrs.begin)
		return "the signer has no signed attributes";
	if (const char *why = signedAttributesStrict(sf.signedAttrs))
		return why;
	const char *weakSignature = nullptr;
	const char *key = signatureKeyOf(sf.algorithm, weakSignature);
	if (!key)
		return "the signer's signature algorithm is not one the tool knows";
	if (!facts)
		return {};
	facts->signatureKey = key;
	const char *weakImage = weakDigest(imageDigest), *weakSigner = weakDigest(sf.digest);
	if (weakImage)
		facts->weak = std::string("the image digest's algorithm (") + weakImage + ") is weak";
	else if (weakSigner)
		facts->weak = std::string("the signer's digest algorithm (") + weakSigner + ") is weak";
	else if (weakSignature)
		facts->weak = std::string("the signer's signature algorithm (") + weakSignature + ") is weak";
	else if (sf.unsignedAttrs.begin)
		facts->weak = weakTimestamp(sf.unsignedAttrs);
	return {};
}

namespace {

// The image digests being computed in the one pass, each to its own hash.
void digestSink(void *ctx, const unsigned char *data, std::size_t n)
{
	for (auto &h : *static_cast<std::vector<std::unique_ptr<ImageHash>> *>(ctx))
		if (h)
			h->update(data, n);
}

std::string joined(const std::vector<std::string> &reasons)
{
	std::string out;
	for (const std::string &r : reasons)
		out += (out.empty() ? "" : "; ") + r;
	return out;
}

} // namespace

Signature checkSignature(const ImageBytes &image, SignaturePlatform &platform, const SignerPins &pins,
			 Sha256Fn sha256)
{
	CertTable table = findCertificateTable(image);
	if (table.status == CertTableStatus::none)
		return verdict(SignatureStatus::unsignedImage, "");
	if (table.status != CertTableStatus::found)
		return verdict(SignatureStatus::malformed, certTableReason(table));
	// What a file's entries make the tool read and keep, all of them at
	// once, is bounded as one signature is.
	std::uint64_t total = 0;
	for (std::size_t i = 0; i < table.entryCount; i++)
		total += table.entries[i].signatureSize;
	if (table.entryCount > 1 && total > maxSignatureSize)
		return verdict(SignatureStatus::malformed, "the certificate table's signatures are larger than 16 MiB in all");

	std::vector<unsigned char> der;
	if (Error e = readSignature(image, table, 0, der))
		return verdict(SignatureStatus::malformed, e.why());
	SignedDataFacts facts;
	if (Error e = strictSignedData(der.data(), der.size(), &facts))
		return verdict(SignatureStatus::malformed, e.why());
	std::unique_ptr<DecodedSignature> first;
	if (Error e = platform.decode(std::move(der), first))
		return verdict(SignatureStatus::malformed, e.why());

	// The signer's key of the type that its signature algorithm is for.
	if (std::string key = keyTypeName(first->keyOid); key != facts.signatureKey)
		return verdict(SignatureStatus::malformed, "the signer's signature algorithm is for a key of type " +
								   std::string(facts.signatureKey) + ", not its key's (" + key + ")");

	Signature s;
	s.signer = first->signer;
	s.signerKey = signerKeyText(first->certificate.data(), first->certificate.size(), sha256);
	s.issuer = first->issuer;
	s.digest = first->digest;
	platform.describe(*first, s);
	// The entries after the first: what each says of itself; a signature
	// that does not hold is left empty.
	std::vector<std::unique_ptr<DecodedSignature>> further(table.entryCount > 1 ? table.entryCount - 1 : 0);
	for (std::size_t i = 1; i < table.entryCount; i++) {
		std::vector<unsigned char> bytes;
		SignatureEntry e;
		if (!readSignature(image, table, i, bytes) && !strictSignedData(bytes.data(), bytes.size()) &&
		    !platform.decode(std::move(bytes), further[i - 1])) {
			e.signer = further[i - 1]->signer;
			e.issuer = further[i - 1]->issuer;
			e.digest = further[i - 1]->digest;
		} else {
			further[i - 1].reset();
		}
		s.entries.push_back(e);
	}

	// Every image digest in one pass over the image, one hash for each
	// distinct algorithm, of which a file may name a few.
	std::vector<const DecodedSignature *> byAlgorithm; // the first entry of each
	constexpr std::size_t none = static_cast<std::size_t>(-1);
	std::vector<std::size_t> whose(table.entryCount, none); // each entry's algorithm
	for (std::size_t i = 0; i < table.entryCount; i++) {
		const DecodedSignature *d = i ? further[i - 1].get() : first.get();
		if (!d)
			continue;
		std::size_t k = 0;
		while (k < byAlgorithm.size() && byAlgorithm[k]->digest != d->digest)
			k++;
		if (k == maxImageDigestAlgorithms)
			return verdict(SignatureStatus::malformed,
				       "the certificate table's signatures name more than 2 digest algorithms");
		if (k == byAlgorithm.size())
			byAlgorithm.push_back(d);
		whose[i] = k;
	}
	std::vector<std::unique_ptr<ImageHash>> hashes;
	for (const DecodedSignature *d : byAlgorithm) {
		hashes.push_back(platform.hash(*d));
		if (!hashes.back() && d == first.get())
			return s.set(SignatureStatus::malformed, "the image digest cannot be computed");
	}
	if (Error e = hashImage(image, table, digestSink, &hashes))
		return s.set(SignatureStatus::malformed, e.why().c_str());
	std::vector<std::vector<unsigned char>> digests; // empty where none could be made
	for (auto &h : hashes)
		digests.push_back(h ? h->finish() : std::vector<unsigned char>());
	if (digests[0].empty())
		return s.set(SignatureStatus::malformed, "the image digest cannot be computed");
	for (std::size_t i = 1; i < table.entryCount; i++)
		if (const DecodedSignature *d = further[i - 1].get())
			s.entries[i - 1].imageDigest = whose[i] != none && !digests[whose[i]].empty() &&
						       digests[whose[i]] == d->imageDigest;
	if (digests[0] != first->imageDigest)
		return s.set(SignatureStatus::tampered, "the image digest is not the file's");

	// The signer's signature over its signed attributes.
	switch (platform.verify(*first)) {
	case SignaturePlatform::Verified::yes:
		break;
	case SignaturePlatform::Verified::unsupportedKey:
		return s.set(SignatureStatus::untrusted, unsupportedKeyReason(first->keyOid).c_str());
	case SignaturePlatform::Verified::no:
		return s.set(SignatureStatus::tampered, "the signature over the signed attributes does not verify");
	}
	// One weak-crypto policy for every signature the verdict depends on.
	if (!facts.weak.empty())
		return s.set(SignatureStatus::untrusted, facts.weak.c_str());
	std::vector<std::string> refused = platform.trust(*first);
	if (!refused.empty())
		return s.set(SignatureStatus::untrusted, joined(refused).c_str());
	// The rules on a signer that is valid and trusted go here, each one
	// call, given the signer as the tool prints it (s.signer) and its
	// key (s.signerKey); the file is then signed.
	return signedWhenPinned(s, pins);
}

Error readBundle(const std::string &path, std::string &pem)
{
	os::File f;
	if (Error e = os::openFile(path, f))
		return e;
	if (f.size() > maxSignatureSize)
		return "larger than 16 MiB, too large for a bundle of certificates";
	pem.assign(static_cast<std::size_t>(f.size()), '\0');
	if (!f.readAt(0, pem.data(), pem.size()))
		return "cannot be read";
	return {};
}

} // namespace kestrom
