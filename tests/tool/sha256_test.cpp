// SPDX-License-Identifier: MIT
// The tool's own SHA-256 against the published test vectors, given at once
// and in pieces that cross the 64-byte blocks at every offset.
#include <string>

#include <gtest/gtest.h>

#include "sha256.hpp"

namespace {

std::string digest(const std::string &message, std::size_t piece)
{
	kestrom::Sha256 h;
	const auto *p = reinterpret_cast<const unsigned char *>(message.data());
	for (std::size_t at = 0; at < message.size(); at += piece)
		h.update(p + at, std::min(piece, message.size() - at));
	return kestrom::Sha256::hex(h.finish());
}

TEST(Sha256, KnownVectors)
{
	const struct {
		std::string message, digest;
	} cases[] = {
		{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
		{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
		// 56 bytes: the length no longer fits the block the message ends in.
		{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
		{"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
		 "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
		{std::string(1000000, 'a'),
		 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
	};
	for (const auto &c : cases)
		for (std::size_t piece : {std::size_t{1000000}, std::size_t{1}, std::size_t{63},
					  std::size_t{64}, std::size_t{65}})
			EXPECT_EQ(digest(c.message, piece), c.digest)
				<< c.message.size() << " bytes in pieces of " << piece;
}

} // namespace
