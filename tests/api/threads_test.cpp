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
	// Buffers sized from the library's count, as hosts size them; the
	// rounds compare it with the tests' copy.
	const int count = lib.count();
	ASSERT_TRUE(count > 0 && count <= 4096) << count;
	constexpr int threads = 8, rounds = 2000;
	std::atomic<int> bad{0};
	std::atomic<bool> go{false};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&] {
			std::vector<std::array<char, 260>> buf(static_cast<std::size_t>(count));
			std::vector<char *> ptrs(buf.size());
			for (std::size_t i = 0; i < buf.size(); i++)
				ptrs[i] = buf[i].data();
			while (!go)
				std::this_thread::yield();
			for (int r = 0; r < rounds; r++) {
				if (lib.count() != EXPECTED_COUNT || lib.files(ptrs.data()) != EXPECTED_COUNT) {
					bad++;
					continue;
				}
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
