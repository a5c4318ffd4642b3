// SPDX-License-Identifier: MIT
// What every platform's signature checker shares: the names, the texts,
// the first steps of a check and the read of a bundle.
#include "signature.hpp"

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
	if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
		return "holds no PEM certificate";
	return {};
}

} // namespace kestrom
