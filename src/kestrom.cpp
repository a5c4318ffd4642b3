// The exported functions and the one result buffer.
#include <cstring>
#include <utility>

#include "cert_file_table.hpp"

namespace {

constexpr auto rows = std::make_index_sequence<CERT_FILE_COUNT>{};

template <std::size_t I>
constexpr std::size_t nameLength =
	boundedLength(certFileTable[I].fileName, sizeof certFileTable[I].fileName);

// A longer name cannot be in the table, so no input is read past this.
template <std::size_t... I>
constexpr std::size_t longestName(std::index_sequence<I...>)
{
	std::size_t n = 0;
	((n = nameLength<I> > n ? nameLength<I> : n), ...);
	return n;
}

// The first row whose name is s, or null.  Comparing lengths first and then
// bytes gives the same answer as comparing bytes through the terminator, and
// with both lengths constants each memcmp compiles to a few loads.
template <std::size_t... I>
const CertFileEntry *findEntry(const char *s, std::index_sequence<I...> r) noexcept
{
	std::size_t n = boundedLength(s, longestName(r) + 1);
	const CertFileEntry *e = nullptr;
	(void)((n == nameLength<I> &&
		!std::memcmp(s, certFileTable[I].fileName, nameLength<I>) &&
		(e = &certFileTable[I])) || ...);
	return e;
}

// Each name with its terminator, and nothing after it.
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
	copyNames(files, rows);
	return CERT_FILE_COUNT;
}

const char *getFileVersion(const char *fileName) noexcept
{
	std::memset(fileVersionBuffer, 0, sizeof fileVersionBuffer);
	if (fileName)
		if (const CertFileEntry *e = findEntry(fileName, rows))
			std::memcpy(fileVersionBuffer, e->version, sizeof e->version);
	return fileVersionBuffer;
}

} // extern "C"
