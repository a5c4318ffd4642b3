// SPDX-License-Identifier: MIT
// What every platform's signature checker shares: the names, the texts,
// the first steps of a check and the read of a bundle.
#include "signature.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace kestrom {

const char *signatureStatusName(SignatureStatus s)
{
	static const char *const names[signatureStatusCount] = {"unsigned", "malformed", "tampered",
								 "untrusted", "signed"};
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

namespace {

// The table's reason, with the offset it names.
std::string tableReason(const CertTable &t)
{
	char at[32] = "";
	if (t.at)
		std::snprintf(at, sizeof at, " (at offset 0x%llx)", static_cast<unsigned long long>(t.at));
	return std::string(t.reason) + at;
}

} // namespace

bool readEmbeddedSignature(const ImageBytes &image, CertTable &table,
			   std::vector<unsigned char> &der, Signature &out)
{
	table = findCertificateTable(image);
	if (table.status == CertTableStatus::none)
		out = verdict(SignatureStatus::unsignedImage, "");
	else if (table.status != CertTableStatus::found)
		out = verdict(SignatureStatus::malformed, tableReason(table));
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
// its contents, which may run past end; p then at the contents.
bool header(const unsigned char *&p, const unsigned char *end, unsigned char &tag, std::size_t &n)
{
	if (end - p < 2 || (p[0] & 0x1f) == 0x1f || p[1] == 0x80 || p[1] > 0x84)
		return false;
	tag = p[0];
	n = p[1];
	std::size_t bytes = n > 0x80 ? n & 0x7f : 0;
	if (static_cast<std::size_t>(end - p) < 2 + bytes)
		return false;
	if (bytes)
		n = 0;
	for (std::size_t i = 0; i < bytes; i++)
		n = n << 8 | p[2 + i];
	p += 2 + bytes;
	return true;
}

// The DER of the subject Name in the first bytes of a certificate's DER:
// Certificate { tbsCertificate { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, ... }, ... }.  false when it is
// not in them.
bool subjectIn(const std::string &der, std::string &subject)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data()), *end = p + der.size();
	unsigned char tag = 0;
	std::size_t n = 0;
	// Into the certificate's SEQUENCE and the TBSCertificate's.
	for (int depth = 0; depth < 2; depth++)
		if (!header(p, end, tag, n) || tag != 0x30)
			return false;
	for (int field = 0; field < 5; field++) {
		const unsigned char *at = p;
		if (!header(p, end, tag, n) || n > static_cast<std::size_t>(end - p))
			return false;
		p += n;
		if (field == 0 && tag == 0xa0)
			field--; // the version, which does not count
		else if (field == 4) // serialNumber, signature, issuer, validity, subject
			return tag == 0x30 && (subject.assign(at, p), true);
	}
	return false;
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
	std::size_t got = 0;
	unsigned bits = 0;
	int count = 0;
	for (std::size_t i = 0; i < n && got < limit; i++) {
		unsigned v = values[static_cast<unsigned char>(text[i])];
		if (v == 64)
			continue;
		if (v == 65)
			break;
		if (v == 255)
			return {};
		bits = (bits << 6 | v) & 0xffffff;
		if ((count += 6) >= 8)
			out[got++] = static_cast<char>(bits >> (count -= 8) & 0xff);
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
			std::string der = decodeBase64(pem.data() + body, b.size, limit);
			if ((!subjectIn(der, b.subject) || b.subject.empty()) && limit >= pem.size())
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
