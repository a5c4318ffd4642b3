// SPDX-License-Identifier: MIT
// What every platform's signature checker shares: the names.
#include "signature.hpp"

namespace kestrom {

const char *signatureStatusName(SignatureStatus s)
{
	static const char *const names[] = {"unsigned", "malformed", "tampered", "untrusted",
					    "signed"};
	static_assert(sizeof names / sizeof *names == signatureStatusCount);
	return names[static_cast<std::size_t>(s)];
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
		out = verdict(SignatureStatus::malformed, table.reason);
	else if (Error e = readSignature(image, table, der))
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

} // namespace kestrom
