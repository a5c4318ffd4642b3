// SPDX-License-Identifier: MIT
// Counting and listing read only constant data, so callers on several
// threads at once, each with its own buffers, must all see the catalogue.
#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "expected_catalogue.h"
#include "loaded_library.hpp"

TEST(Threads, ConcurrentCountingAndListingAgree)
{
	static const LoadedLibrary lib;
	ASSERT_EQ(lib.error(), "");
	constexpr int threads = 8, rounds = 2000;
	std::atomic<int> bad{0};
	std::atomic<bool> go{false};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&] {
			std::array<std::array<char, 260>, EXPECTED_COUNT> buf;
			std::array<char *, EXPECTED_COUNT> ptrs;
			for (std::size_t i = 0; i < buf.size(); i++)
				ptrs[i] = buf[i].data();
			while (!go)
				std::this_thread::yield();
			for (int r = 0; r < rounds; r++) {
				if (lib.count() != EXPECTED_COUNT || lib.files(ptrs.data()) != EXPECTED_COUNT)
					bad++;
				for (int i = 0; i < EXPECTED_COUNT; i++)
					if (std::strcmp(ptrs[static_cast<std::size_t>(i)],
							expectedCatalogue[i].fileName))
						bad++;
			}
		});
	go = true;
	for (auto &t : pool)
		t.join();
	EXPECT_EQ(bad, 0);
}
