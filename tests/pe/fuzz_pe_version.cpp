// SPDX-License-Identifier: MIT
// Fuzzing the PE version reader from bytes, seeded with the fixtures.  Each
// input is in a buffer of exactly its size, so AddressSanitizer sees any read
// past it; the answer must also keep the rules every caller relies on, and
// be the same when the bytes are read from a file, through the pages that
// ImageBytes keeps (an in-memory file, opened as --check opens one).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "pe_version.hpp"

namespace {

bool same(const kestrom::PeVersion &a, const kestrom::PeVersion &b)
{
	return a.status == b.status && std::memcmp(a.part, b.part, sizeof a.part) == 0 &&
	       (a.reason == b.reason || (a.reason && b.reason && std::strcmp(a.reason, b.reason) == 0)) &&
	       a.machine == b.machine && a.languages == b.languages;
}

kestrom::PeVersion fromFile(const std::uint8_t *data, std::size_t size)
{
	static int fd = memfd_create("fuzz_pe_version", MFD_CLOEXEC);
	if (fd < 0 || ftruncate(fd, 0) != 0 ||
	    (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
		std::abort();
	kestrom::os::File f;
	if (kestrom::os::openFile("/proc/self/fd/" + std::to_string(fd), f) || f.size() != size)
		std::abort();
	return kestrom::readPeVersion(kestrom::ImageBytes(f));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	kestrom::PeVersion v = kestrom::readPeVersion(data, size);
	static const std::uint16_t zero[4] = {};
	bool mz = size >= 2 && data[0] == 'M' && data[1] == 'Z';
	bool why = v.status == kestrom::PeStatus::malformed || v.status == kestrom::PeStatus::noVersion;
	if (v.status > kestrom::PeStatus::malformed || (!mz && v.status != kestrom::PeStatus::notPe) ||
	    (v.status != kestrom::PeStatus::ok && std::memcmp(v.part, zero, sizeof zero) != 0) ||
	    why != (v.reason != nullptr) || !same(v, fromFile(data, size)))
		std::abort();
	return 0;
}
