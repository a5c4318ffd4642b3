// SPDX-License-Identifier: MIT
// The exported functions and the one result buffer.
#include <cstring>
#include <utility>

#include "cert_file_table.hpp"

namespace {

// 0, 1, ... CERT_FILE_COUNT - 1: the row positions, as template arguments.
constexpr auto rowIndices = std::make_index_sequence<CERT_FILE_COUNT>{};

template <std::size_t I>
constexpr std::size_t nameLength =
	boundedLength(certFileTable[I].fileName, sizeof certFileTable[I].fileName);

// Whether s is row I's name: its bytes compared one at a time, through the
// terminator, stopping at the first difference.  The row's bytes are
// constants, so this unrolls into a short run of compares; and s[k] is read
// only after s[k - 1] has matched a byte that is not the terminator.
template <std::size_t I, std::size_t... K>
constexpr bool isName(const char *s, std::index_sequence<K...>) noexcept
{
	return ((s[K] == certFileTable[I].fileName[K]) && ...);
}

// The first row from row I on whose name is s, or null.
template <std::size_t I = 0>
const CertFileEntry *findEntry(const char *s) noexcept
{
	if constexpr (I == CERT_FILE_COUNT) {
		return nullptr;
	} else {
		if (isName<I>(s, std::make_index_sequence<nameLength<I> + 1>{}))
			return &certFileTable[I];
		return findEntry<I + 1>(s);
	}
}

// Each name with its terminator, and nothing after it.  A fold rather than a
// loop: each copy's size is then a constant, so the compiler writes every
// memcpy inline and the library calls nothing in the C library.
template <std::size_t... I>
void copyNames(char **files, std::index_sequence<I...>) noexcept
{
	(std::memcpy(files[I], certFileTable[I].fileName, nameLength<I> + 1), ...);
}

} // namespace

extern "C" {

// All zero at load.  Holds the empty string or the latest version found,
// then zero bytes to its end.
char fileVersionBuffer[VERSION_BUFFER_SIZE];

int getCertFileCount(void) noexcept
{
	return CERT_FILE_COUNT;
}

int getCertFiles(char **files) noexcept
{
	if (!files)
		return -1;
	for (int i = 0; i < CERT_FILE_COUNT; i++)
		if (!files[i])
			return -1;
	copyNames(files, rowIndices);
	return CERT_FILE_COUNT;
}

const char *getFileVersion(const char *fileName) noexcept
{
	std::memset(fileVersionBuffer, 0, sizeof fileVersionBuffer);
	if (fileName)
		if (const CertFileEntry *e = findEntry(fileName))
			std::memcpy(fileVersionBuffer, e->version, sizeof e->version);
	return fileVersionBuffer;
}

} // extern "C"
