// SPDX-License-Identifier: MIT
// Fuzzing the PE version reader from bytes, seeded with the fixtures.  Each
// input is in a buffer of exactly its size, so AddressSanitizer sees any read
// past it; the answer must also keep the rules every caller relies on.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pe_version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	kestrom::PeVersion v = kestrom::readPeVersion(data, size);
	static const std::uint16_t zero[4] = {};
	bool mz = size >= 2 && data[0] == 'M' && data[1] == 'Z';
	bool why = v.status == kestrom::PeStatus::malformed || v.status == kestrom::PeStatus::noVersion;
	if (v.status > kestrom::PeStatus::malformed || (!mz && v.status != kestrom::PeStatus::notPe) ||
	    (v.status != kestrom::PeStatus::ok && std::memcmp(v.part, zero, sizeof zero) != 0) ||
	    why != (v.reason != nullptr))
		std::abort();
	return 0;
}
