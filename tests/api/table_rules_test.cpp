// SPDX-License-Identifier: MIT
// Each rule of the catalogue, shown at compile time to reject a table that
// breaks it.  Every table here is the real catalogue with one row replaced,
// so each assertion shows one rule at work.  Compiled, never run: a failed
// assertion is a build error.
#include "cert_file_table.hpp"

namespace {

constexpr bool allRules(const CertFileEntry (&t)[CERT_FILE_COUNT])
{
	return hasCertFileCount(t) && namesDistinct(t) && namesFitCopy(t) &&
	       namesAreBareComponents(t) && versionsAreDotted(t) && versionsFitFileVersion(t) &&
	       serialsArePositions(t) && fieldsZeroPadded(t);
}
static_assert(allRules(certFileTable));

// The catalogue with row i replaced.
struct Table {
	CertFileEntry rows[CERT_FILE_COUNT];
};
constexpr Table with(int i, CertFileEntry row)
{
	Table t{};
	for (int k = 0; k < CERT_FILE_COUNT; k++)
		t.rows[k] = k == i ? row : certFileTable[k];
	return t;
}

// A 258-character name fits a 259-byte buffer with its terminator; 259 does not.
template <std::size_t N>
constexpr CertFileEntry named()
{
	CertFileEntry e{{}, "1.0.0.1", 11};
	for (std::size_t i = 0; i < N - 4; i++)
		e.fileName[i] = 'a';
	for (std::size_t i = 0; i < 4; i++)
		e.fileName[N - 4 + i] = ".dll"[i];
	return e;
}

static_assert(namesDistinct(with(10, {"molvey.exe", "1.0.0.1", 11}).rows));
static_assert(!namesDistinct(with(10, {"delkdo.dll", "1.0.0.1", 11}).rows));
static_assert(!namesDistinct(with(1, {"delkdo.dll", "1.0.0.4", 2}).rows));
static_assert(!namesDistinct(with(7, {"delkcom.exe", "1.0.0.4", 8}).rows)); // rows 7 and 8
static_assert(!namesDistinct(with(10, {"kxgim.dll", "1.0.0.1", 11}).rows)); // the last two

static_assert(namesFitCopy(with(10, named<258>()).rows));
static_assert(!namesFitCopy(with(10, named<259>()).rows));

static_assert(!namesAreBareComponents(with(0, {"bin/delkdo.dll", "1.0.0.4", 1}).rows));
static_assert(!namesAreBareComponents(with(0, {"bin\\delkdo.dll", "1.0.0.4", 1}).rows));
static_assert(!namesAreBareComponents(with(0, {"C:delkdo.dll", "1.0.0.4", 1}).rows));
static_assert(!namesAreBareComponents(with(0, {"delkdo.so", "1.0.0.4", 1}).rows));
static_assert(!namesAreBareComponents(with(0, {"delkdo.DLL", "1.0.0.4", 1}).rows));
static_assert(!namesAreBareComponents(with(0, {"delkdo", "1.0.0.4", 1}).rows));
static_assert(!namesAreBareComponents(with(0, {".dll", "1.0.0.4", 1}).rows));
static_assert(namesAreBareComponents(with(0, {"a.dll", "1.0.0.4", 1}).rows));
static_assert(!namesAreBareComponents(with(0, {{'\0', 'x', '.', 'd', 'l', 'l'}, "1.0.0.4", 1}).rows));
static_assert(!namesAreBareComponents(with(0, {"/delkdo.dll", "1.0.0.4", 1}).rows));
static_assert(!namesAreBareComponents(with(0, {"\\delkdo.dll", "1.0.0.4", 1}).rows));
static_assert(!namesAreBareComponents(with(0, {":delkdo.dll", "1.0.0.4", 1}).rows));
static_assert(!namesAreBareComponents(with(0, {"delkdo.dll:", "1.0.0.4", 1}).rows));
static_assert(!namesAreBareComponents(with(0, {"", "1.0.0.4", 1}).rows));

static_assert(versionsAreDotted(with(9, {"kxgim.dll", "10.200.3000.40000", 10}).rows));
static_assert(!versionsAreDotted(with(9, {"kxgim.dll", "1.1.0", 10}).rows));
static_assert(!versionsAreDotted(with(9, {"kxgim.dll", "2.5.6.x", 10}).rows));
static_assert(!versionsAreDotted(with(9, {"kxgim.dll", "1.1.0.17.1", 10}).rows));
static_assert(!versionsAreDotted(with(9, {"kxgim.dll", "1..0.17", 10}).rows));
static_assert(!versionsAreDotted(with(9, {"kxgim.dll", ".1.0.17", 10}).rows));
static_assert(versionsAreDotted(with(9, {"kxgim.dll", "0.9.90.09", 10}).rows));
static_assert(!versionsAreDotted(with(9, {"kxgim.dll", "1.1.0.:", 10}).rows)); // after '9'
static_assert(!versionsAreDotted(with(9, {"kxgim.dll", "1.1.0./", 10}).rows)); // before '0'
static_assert(!versionsAreDotted(with(9, {"kxgim.dll", "1.1.0.", 10}).rows));
static_assert(!versionsAreDotted(with(9, {"kxgim.dll", " 1.1.0.17", 10}).rows));
static_assert(!versionsAreDotted(with(9, {"kxgim.dll", "", 10}).rows));
static_assert(!versionsAreDotted(
	with(9, {"kxgim.dll", {'1', '.', '1', '.', '0', '.', '1', '1', '1', '1', '1', '1', '1',
			       '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1',
			       '1', '1', '1', '1', '1', '1'}, 10}).rows));

static_assert(versionsFitFileVersion(with(9, {"kxgim.dll", "65535.0.65535.65535", 10}).rows));
// A field of 32 characters and no terminator: read to its end, never past it.
static_assert(versionsFitFileVersion(
	with(9, {"kxgim.dll", {'1', '.', '1', '.', '1', '.', '1', '.', '1', '.', '1', '.', '1', '.',
			       '1', '.', '1', '.', '1', '.', '1', '.', '1', '.', '1', '.', '1', '.',
			       '1', '.', '1', '.'}, 10}).rows));
static_assert(!versionsFitFileVersion(with(9, {"kxgim.dll", "1.1.0.65536", 10}).rows));
static_assert(!versionsFitFileVersion(with(9, {"kxgim.dll", "100000.1.0.17", 10}).rows));
static_assert(!versionsFitFileVersion(with(9, {"kxgim.dll", "1.00000000065536.0.1", 10}).rows));

static_assert(!serialsArePositions(with(0, {"delkdo.dll", "1.0.0.4", 0}).rows));
static_assert(!serialsArePositions(with(10, {"molveydownloader.exe", "1.0.0.1", 12}).rows));

static_assert(!fieldsZeroPadded(with(0, {{'d', 'e', 'l', 'k', 'd', 'o', '.', 'd', 'l', 'l', 0, 'x'},
					  "1.0.0.4", 1}).rows));
static_assert(!fieldsZeroPadded(with(0, {"delkdo.dll", {'1', '.', '0', '.', '0', '.', '4', 0, '9'},
					  1}).rows));

constexpr CertFileEntry shortTable[] = {{"delkdo.dll", "1.0.0.4", 1}};
static_assert(!hasCertFileCount(shortTable));

} // namespace
