// SPDX-License-Identifier: MIT
// The signature checker on arbitrary bytes: the certificate-table walk, the
// digest's ranges and OpenSSL's parse of what the table holds, with the
// PE version reader on the same bytes, as --check --signatures reads a file.
// Seeded with the signed fixtures, so that mutations reach the SignedData,
// its attributes and the chain, and trusting their throwaway root
// (KESTROM_FUZZ_TRUST names it), so that they reach the signed, usage and
// timestamp paths too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "pe_format.hpp"
#include "pe_signature.hpp"
#include "pe_version.hpp"
#include "signature_module.hpp"

namespace {

void *checker()
{
	void *c = kestromSignaturesNew();
	const char *root = std::getenv("KESTROM_FUZZ_TRUST");
	std::string why;
	if (!c || (root && !kestromSignaturesTrust(c, root, why)))
		__builtin_trap();
	return c;
}

void count(void *ctx, const unsigned char *, std::size_t n)
{
	*static_cast<std::size_t *>(ctx) += n;
}

} // namespace

// Inputs may grow to a signature of the largest size the table reader
// takes, with room for the headers before it, so that the paths that size
// drives are within reach: libFuzzer's own bound is the largest seed.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	for (int i = 1; i < *argc; i++)
		if (std::strncmp((*argv)[i], "-max_len=", 9) == 0)
			return 0;
	static std::string maxLen = "-max_len=" + std::to_string(kestrom::maxSignatureSize + (1 << 16));
	static std::vector<char *> args((*argv), (*argv) + *argc);
	args.insert(args.begin() + 1, maxLen.data());
	args.push_back(nullptr);
	*argc += 1;
	*argv = args.data();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	static void *signatures = checker();
	kestrom::PeVersion v = kestrom::readPeVersion(data, size);
	kestrom::ImageBytes image(data, size);
	kestrom::CertTable t = kestrom::findCertificateTable(image);
	if (t.status == kestrom::CertTableStatus::found && v.status == kestrom::PeStatus::ok) {
		// No byte that the digest leaves out is read for the version: with
		// the CheckSum and the whole table changed, it reads the same.
		std::vector<unsigned char> changed(data, data + size);
		for (std::uint64_t i = 0; i < kestrom::pe::checkSumSize; i++)
			changed[t.checkSum + i] ^= 0xa5;
		for (std::uint64_t i = t.offset; i < size; i++)
			changed[i] ^= 0xa5;
		kestrom::PeVersion w = kestrom::readPeVersion(changed.data(), changed.size());
		if (w.status != v.status || std::memcmp(w.part, v.part, sizeof v.part) || w.languages != v.languages)
			__builtin_trap();
	}
	if (t.status == kestrom::CertTableStatus::found) {
		// The ranges hashed are the file but the three left out, in order.
		std::size_t hashed = 0;
		if (kestrom::hashImage(image, t, count, &hashed) ||
		    hashed != t.offset - kestrom::pe::checkSumSize - kestrom::pe::dataDirectorySize)
			__builtin_trap();
		// The entries lie in the table, one after another, in order.
		std::uint64_t at = t.offset;
		for (std::size_t i = 0; i < t.entryCount; i++) {
			const kestrom::CertEntry &e = t.entries[i];
			if (e.signature < at + kestrom::pe::winCertificateHeaderSize ||
			    e.signatureSize > t.offset + t.size - e.signature)
				__builtin_trap();
			at = e.signature + e.signatureSize;
			std::vector<unsigned char> der;
			(void)kestrom::readSignature(image, t, i, der);
		}
	}
	kestrom::Signature signature;
	kestromSignaturesCheck(signatures, image, signature);
	return 0;
}
