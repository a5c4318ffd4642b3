// SPDX-License-Identifier: MIT
// The row type of the catalogue and the rules every catalogue must keep.
//
// The rules are constexpr functions over any table, so the real table is
// checked when it is compiled, and tests can show that each rule rejects a
// table that breaks it.
#ifndef KESTROM_CERT_FILE_ENTRY_HPP
#define KESTROM_CERT_FILE_ENTRY_HPP

#include <cstddef>

#include "kestrom.h"

// One row.  Char arrays, not pointers: the table is plain read-only data
// that needs no relocation, and the bytes after each terminator are zero.
struct CertFileEntry {
	char fileName[260];
	char version[32];
};

// Bound of every copy into a caller's name buffer, and of the result buffer.
inline constexpr std::size_t NAME_COPY_SIZE = KESTROM_NAME_BUFFER_SIZE;
inline constexpr std::size_t VERSION_BUFFER_SIZE = KESTROM_VERSION_BUFFER_SIZE;

// Length of s, or n when s has no terminator within its first n bytes.
constexpr std::size_t boundedLength(const char *s, std::size_t n)
{
	std::size_t i = 0;
	while (i < n && s[i])
		i++;
	return i;
}

constexpr bool sameText(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

template <std::size_t N, class Rule>
constexpr bool everyRow(const CertFileEntry (&t)[N], Rule ok)
{
	for (const auto &e : t)
		if (!ok(e))
			return false;
	return true;
}

template <std::size_t N>
constexpr bool namesDistinct(const CertFileEntry (&t)[N])
{
	for (std::size_t i = 0; i < N; i++)
		for (std::size_t j = i + 1; j < N; j++)
			if (sameText(t[i].fileName, t[j].fileName))
				return false;
	return true;
}

template <std::size_t N>
constexpr bool namesFitCopy(const CertFileEntry (&t)[N])
{
	return everyRow(t, [](const CertFileEntry &e) {
		return boundedLength(e.fileName, NAME_COPY_SIZE) < NAME_COPY_SIZE;
	});
}

// A bare file name: something before a ".dll" or ".exe" extension, and no
// directory or drive separator anywhere.
constexpr bool isBareComponentName(const char *s)
{
	std::size_t n = boundedLength(s, sizeof CertFileEntry{}.fileName);
	if (n < 5 || n == sizeof CertFileEntry{}.fileName)
		return false;
	for (std::size_t i = 0; i < n; i++)
		if (s[i] == '/' || s[i] == '\\' || s[i] == ':')
			return false;
	return sameText(s + n - 4, ".dll") || sameText(s + n - 4, ".exe");
}

template <std::size_t N>
constexpr bool namesAreBareComponents(const CertFileEntry (&t)[N])
{
	return everyRow(t, [](const CertFileEntry &e) { return isBareComponentName(e.fileName); });
}

// Four decimal numbers joined by dots, terminated within its field.
constexpr bool isDottedVersion(const char *s)
{
	std::size_t n = boundedLength(s, sizeof CertFileEntry{}.version);
	if (n == sizeof CertFileEntry{}.version)
		return false;
	int parts = 0, digits = 0;
	for (std::size_t i = 0; i <= n; i++) {
		if (s[i] >= '0' && s[i] <= '9') {
			digits++;
		} else if (s[i] == '.' || s[i] == '\0') {
			if (!digits)
				return false;
			parts++, digits = 0;
		} else {
			return false;
		}
	}
	return parts == 4;
}

template <std::size_t N>
constexpr bool versionsAreDotted(const CertFileEntry (&t)[N])
{
	return everyRow(t, [](const CertFileEntry &e) { return isDottedVersion(e.version); });
}

// Each number of a dotted version fits the 16 bits that a file's binary
// version gives it, so an installed file's version can be compared with it.
constexpr bool partsFitFileVersion(const char *s)
{
	long part = 0;
	for (std::size_t i = 0; i < sizeof CertFileEntry{}.version && s[i]; i++) {
		part = s[i] == '.' ? 0 : part * 10 + (s[i] - '0');
		if (part > 0xFFFF)
			return false;
	}
	return true;
}

template <std::size_t N>
constexpr bool versionsFitFileVersion(const CertFileEntry (&t)[N])
{
	return everyRow(t, [](const CertFileEntry &e) { return partsFitFileVersion(e.version); });
}

// A version is copied whole from its field, so nothing may follow its
// terminator but zero bytes; names are held to the same.
constexpr bool zeroAfterTerminator(const char *s, std::size_t size)
{
	for (std::size_t i = boundedLength(s, size); i < size; i++)
		if (s[i])
			return false;
	return true;
}

template <std::size_t N>
constexpr bool fieldsZeroPadded(const CertFileEntry (&t)[N])
{
	return everyRow(t, [](const CertFileEntry &e) {
		return zeroAfterTerminator(e.fileName, sizeof e.fileName) &&
		       zeroAfterTerminator(e.version, sizeof e.version);
	});
}

// A version copied whole from its field must fit the result buffer.
static_assert(sizeof CertFileEntry{}.version <= VERSION_BUFFER_SIZE,
	      "a version field must fit the result buffer");
static_assert(NAME_COPY_SIZE < sizeof CertFileEntry{}.fileName,
	      "a name copy is bounded one byte short of the name field");

#endif
