// SPDX-License-Identifier: MIT
// SHA-256, for the digest of a whole file that a bill of materials gives:
// small and self-contained, as the tool itself links no cryptographic
// library (the signature checker, a module of its own, does).
#ifndef KESTROM_TOOLS_SHA256_HPP
#define KESTROM_TOOLS_SHA256_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrom {

class Sha256 {
public:
	using Digest = std::array<unsigned char, 32>;

	// n bytes more of the message, in order.
	void update(const unsigned char *data, std::size_t n);
	// The digest of all the bytes given; the object is spent.
	Digest finish();
	// The digest in lower-case hex, as bills of materials write it.
	static std::string hex(const Digest &d);

private:
	void block(const unsigned char *p);

	std::uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
			       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
	unsigned char buf_[64] = {};
	std::size_t used_ = 0;      // bytes in buf_
	std::uint64_t length_ = 0;  // bytes given
};

} // namespace kestrom

#endif
