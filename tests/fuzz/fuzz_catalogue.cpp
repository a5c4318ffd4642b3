// SPDX-License-Identifier: MIT
// Differential fuzzing: every name the fuzzer makes up must get the answer of
// a plain strcmp walk over the expected rows, with the result buffer cleared
// to its end, and listing must write nothing but the names.  Buffers are
// sized exactly so that AddressSanitizer sees any byte read or written past
// what a call may touch.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "expected_catalogue.h"
#include "kestrom.h"

static const char *reference(const char *name)
{
	for (const auto &row : expectedCatalogue)
		if (std::strcmp(row.fileName, name) == 0)
			return row.version;
	return "";
}

static void lookUp(const std::uint8_t *data, std::size_t size)
{
	std::vector<char> name(data, data + size);
	name.push_back('\0');
	const char *got = getFileVersion(name.data());
	const char *want = reference(name.data());
	if (std::strcmp(got, want) != 0)
		std::abort();
	for (std::size_t i = std::strlen(want); i < KESTROM_VERSION_BUFFER_SIZE; i++)
		if (got[i])
			std::abort();
}

// The first byte picks the element to leave null, or, one past the last,
// none.
static void list(const std::uint8_t *data, std::size_t size)
{
	constexpr std::size_t rows = EXPECTED_COUNT;
	std::size_t hole = size ? data[0] % (rows + 1) : rows;
	// The buffers are sized from the tests' copy, exactly, so that a byte
	// written past a name shows: a library that counts otherwise is wrong
	// before it is given them.
	if (getCertFileCount() != EXPECTED_COUNT)
		std::abort();
	std::vector<std::vector<char>> bufs;
	std::vector<char *> ptrs;
	for (const auto &row : expectedCatalogue)
		bufs.emplace_back(std::strlen(row.fileName) + 1, '\x7f');
	for (auto &b : bufs)
		ptrs.push_back(b.data());
	if (hole < ptrs.size())
		ptrs[hole] = nullptr;
	int r = getCertFiles(ptrs.data());
	for (std::size_t i = 0; i < bufs.size(); i++) {
		bool copied = r == EXPECTED_COUNT &&
			      std::strcmp(bufs[i].data(), expectedCatalogue[i].fileName) == 0;
		bool untouched = r == -1 && bufs[i] == std::vector<char>(bufs[i].size(), '\x7f');
		if (!(hole < ptrs.size() ? untouched : copied))
			std::abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	lookUp(data, size);
	list(data, size);
	return 0;
}
