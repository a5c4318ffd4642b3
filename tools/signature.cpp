// SPDX-License-Identifier: MIT
// What every platform's signature checker shares: the names.
#include "signature.hpp"

namespace kestrom {

const char *signatureStatusName(SignatureStatus s)
{
	// The status value is the index, so the names must keep the enumerators' order; with fewer
	// names than signatureStatusCount, the last entries would be null.
	static const char *const names[signatureStatusCount] = {"unsigned", "malformed", "tampered",
								 "untrusted", "signed"};
	return names[static_cast<std::size_t>(s)];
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
	// An OID outside the table is returned unchanged, as dotted text.
	return oid;
}

} // namespace kestrom
