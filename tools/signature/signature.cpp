// SPDX-License-Identifier: MIT
// What every platform's signature checker shares: the names, the texts,
// the first steps of a check and the read of a bundle.
#include "signature.hpp"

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

bool readEmbeddedSignature(const ImageBytes &image, CertTable &table,
			   std::vector<unsigned char> &der, Signature &out)
{
	table = findCertificateTable(image);
	if (table.status == CertTableStatus::none)
		out = verdict(SignatureStatus::unsignedImage, "");
	else if (table.status != CertTableStatus::found)
		out = verdict(SignatureStatus::malformed, certTableReason(table));
	else if (Error e = readSignature(image, table, 0, der))
		out = verdict(SignatureStatus::malformed, e.why());
	else
		return true;
	return false;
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

// Whether the element at p, before end, and everything within it is DER
// of definite lengths, nested at most maxDepth deep; walked without
// recursion, so that hostile nesting costs no stack.
bool definiteThroughout(const unsigned char *p, const unsigned char *end)
{
	constexpr std::size_t maxDepth = 64;
	const unsigned char *ends[maxDepth + 1];
	std::size_t depth = 0;
	DerElement e;
	if (!derElement(p, end, e))
		return false;
	p = e.begin;
	ends[0] = e.end;
	while (true) {
		while (depth && p == ends[depth])
			depth--;
		if (p == ends[0])
			return true;
		if (!derElement(p, ends[depth], e))
			return false;
		if (e.tag & 0x20) {
			if (depth == maxDepth)
				return false;
			ends[++depth] = e.end;
			p = e.contents;
		}
	}
}

const unsigned char spcOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
const unsigned char contentTypeOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03};

// The OID of an AlgorithmIdentifier { algorithm, parameters OPTIONAL }.
bool algorithmOid(const DerElement &alg, DerElement &oid)
{
	const unsigned char *p = alg.contents;
	return alg.tag == 0x30 && derElement(p, alg.end, oid) && oid.tag == 0x06;
}

// signedAttrs: present, and their content type SpcIndirectDataContent.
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
		if (!oidIs(type, contentTypeOid, sizeof contentTypeOid))
			continue;
		const unsigned char *r = values.contents;
		if (typed || !derElement(r, values.end, value) || r != values.end ||
		    !oidIs(value, spcOid, sizeof spcOid))
			return "the signer's content type attribute is not SpcIndirectDataContent";
		typed = true;
	}
	return typed ? nullptr : "the signer's content type attribute is not SpcIndirectDataContent";
}

} // namespace

const char *spcMembers(const unsigned char *der, std::size_t n)
{
	// ContentInfo { contentType, [0] { SignedData { version,
	// digestAlgorithms, encapContentInfo { eContentType, [0] EXPLICIT
	// SpcIndirectDataContent { data, messageDigest } }, ... } } }
	const unsigned char *p = der, *end = der + n;
	DerElement info, type, wrapper, sd, version, algorithms, content, ctype, explicitContent, spc, member;
	if (!derElement(p, end, info) || (p = info.contents, !derElement(p, info.end, type)) ||
	    !derElement(p, info.end, wrapper) || (p = wrapper.contents, !derElement(p, wrapper.end, sd)) ||
	    sd.tag != 0x30 || (p = sd.contents, !derElement(p, sd.end, version)) ||
	    !derElement(p, sd.end, algorithms) || !derElement(p, sd.end, content) || content.tag != 0x30)
		return nullptr;
	p = content.contents;
	if (!derElement(p, content.end, ctype) || !oidIs(ctype, spcOid, sizeof spcOid) ||
	    !derElement(p, content.end, explicitContent) || explicitContent.tag != 0xa0 ||
	    (p = explicitContent.contents, !derElement(p, explicitContent.end, spc)) || spc.tag != 0x30)
		return nullptr;
	std::size_t members = 0;
	for (p = spc.contents; p < spc.end; members++)
		if (!derElement(p, spc.end, member))
			return nullptr;
	return members == 2 ? nullptr : "the SpcIndirectDataContent does not have exactly its two members";
}

bool digestKnown(const unsigned char *oid, std::size_t n)
{
	// 2.16.840.1.101.3.4.2.1 to .10: SHA-256, -384, -512, -224, -512/224,
	// -512/256 and SHA3-224 to -512.
	static const unsigned char sha2[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};
	static const unsigned char rsadsi[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02}; // MD2, MD4, MD5
	static const unsigned char sha1[] = {0x2b, 0x0e, 0x03, 0x02, 0x1a};
	if (n == sizeof sha2 + 1 && std::memcmp(oid, sha2, sizeof sha2) == 0)
		return oid[n - 1] >= 1 && oid[n - 1] <= 10;
	if (n == sizeof rsadsi + 1 && std::memcmp(oid, rsadsi, sizeof rsadsi) == 0)
		return oid[n - 1] == 2 || oid[n - 1] == 4 || oid[n - 1] == 5;
	return n == sizeof sha1 && std::memcmp(oid, sha1, n) == 0;
}

const char *strictStructure(const unsigned char *der, std::size_t n)
{
	if (!definiteThroughout(der, der + n))
		return "the signature is not DER: a length is not definite, or it nests too deep";
	// ContentInfo { contentType, [0] { SignedData { version,
	// digestAlgorithms, encapContentInfo, [0] OPTIONAL, [1] OPTIONAL,
	// signerInfos } } }, which the decoder has taken.
	const unsigned char *p = der, *end = der + n;
	DerElement info, type, wrapper, sd, version, algorithms, content, f;
	if (!derElement(p, end, info) || (p = info.contents, !derElement(p, info.end, type)) ||
	    !derElement(p, info.end, wrapper) || (p = wrapper.contents, !derElement(p, wrapper.end, sd)))
		return unparsed;
	p = sd.contents;
	if (!derElement(p, sd.end, version) || !derElement(p, sd.end, algorithms) || algorithms.tag != 0x31 ||
	    !derElement(p, sd.end, content) || content.tag != 0x30)
		return unparsed;
	DerElement alg, oid;
	for (const unsigned char *q = algorithms.contents; q < algorithms.end;)
		if (!derElement(q, algorithms.end, alg) || !algorithmOid(alg, oid) ||
		    !digestKnown(oid.contents, static_cast<std::size_t>(oid.end - oid.contents)))
			return "the signature names a digest algorithm that the tool does not know";

	if (const char *why = spcMembers(der, n))
		return why;

	for (f = content; p < sd.end;)
		if (!derElement(p, sd.end, f))
			return unparsed;
	// signerInfos { SignerInfo { version, sid, digestAlgorithm,
	// [0] signedAttrs, ... } }, its one signer.
	DerElement signer, sv, sid, digest, attrs;
	p = f.contents;
	if (f.tag != 0x31 || !derElement(p, f.end, signer) || (p = signer.contents, !derElement(p, signer.end, sv)) ||
	    !derElement(p, signer.end, sid) || !derElement(p, signer.end, digest) || !algorithmOid(digest, oid))
		return "the signer's information is incomplete";
	bool named = false;
	for (const unsigned char *q = algorithms.contents; q < algorithms.end && !named;) {
		DerElement listed;
		named = derElement(q, algorithms.end, alg) && algorithmOid(alg, listed) &&
			listed.end - listed.contents == oid.end - oid.contents &&
			std::memcmp(listed.contents, oid.contents, static_cast<std::size_t>(oid.end - oid.contents)) == 0;
	}
	if (!named)
		return "the signature's digest algorithms do not name the signer's";
	if (!derElement(p, signer.end, attrs) || attrs.tag != 0xa0)
		return "the signer has no signed attributes";
	return signedAttributesStrict(attrs);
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
