// SPDX-License-Identifier: MIT
// The signature checker on arbitrary bytes: the certificate-table walk, the
// digest's ranges and OpenSSL's parse of what the table holds, with the
// PE version reader on the same bytes, as --check --signatures reads a file.
// Seeded with the signed fixtures and trusting their throwaway root
// (FUZZ_TRUST, made with them), so that mutations reach the SignedData, its
// attributes, the chain and every status up to signed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pe_format.hpp"
#include "pe_signature.hpp"
#include "pe_version.hpp"
#include "signature_module.hpp"

namespace {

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
	static void *checker = [] {
		void *c = kestromSignaturesNew();
		std::string why;
		// A fuzzer that cannot trust the fixtures' root would never reach
		// signed, and would say nothing of it.
		if (!c || !kestromSignaturesTrust(c, FUZZ_TRUST, why))
			__builtin_trap();
		return c;
	}();
	kestrom::readPeVersion(data, size);
	kestrom::ImageBytes image(data, size);
	kestrom::CertTable t = kestrom::findCertificateTable(image);
	if (t.status == kestrom::CertTableStatus::found) {
		// The ranges hashed are the file but the three left out, in order.
		std::size_t hashed = 0;
		if (kestrom::hashImage(image, t, count, &hashed) ||
		    hashed != t.offset - kestrom::pe::checkSumSize - kestrom::pe::dataDirectorySize)
			__builtin_trap();
		std::vector<unsigned char> der;
		(void)kestrom::readSignature(image, t, der);
	}
	kestrom::Signature signature;
	kestromSignaturesCheck(checker, image, signature);
	return 0;
}
