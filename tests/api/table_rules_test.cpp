// SPDX-License-Identifier: MIT
// Each rule of the catalogue, shown at compile time to reject a table that
// breaks it.  Every table here is the real catalogue with one row replaced,
// so each assertion shows one rule at work.  Compiled, never run: a failed
// assertion is a build error.
#include "cert_file_table.hpp"

namespace {

constexpr bool allRules(const CertFileEntry (&t)[CERT_FILE_COUNT])
{
	return namesDistinct(t) && namesFitCopy(t) && namesAreBareComponents(t) &&
	       versionsAreDotted(t) && versionsFitFileVersion(t) && fieldsZeroPadded(t);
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

constexpr int last = CERT_FILE_COUNT - 1;

// The catalogue with the last row's version replaced.
struct VersionField {
	char text[sizeof CertFileEntry{}.version];
};
constexpr Table withVersion(VersionField v)
{
	Table t = with(last, certFileTable[last]);
	for (std::size_t i = 0; i < sizeof v.text; i++)
		t.rows[last].version[i] = v.text[i];
	return t;
}

// A 258-character name fits a 259-byte buffer with its terminator; 259 does not.
template <std::size_t N>
constexpr CertFileEntry named()
{
	CertFileEntry e{{}, "1.0.0.1"};
	for (std::size_t i = 0; i < N - 4; i++)
		e.fileName[i] = 'a';
	for (std::size_t i = 0; i < 4; i++)
		e.fileName[N - 4 + i] = ".dll"[i];
	return e;
}

static_assert(namesDistinct(with(last, {"molvey.exe", "1.0.0.1"}).rows));
static_assert(!namesDistinct(with(last, {"delkdo.dll", "1.0.0.1"}).rows));
static_assert(!namesDistinct(with(1, certFileTable[0]).rows));     // the first two
static_assert(!namesDistinct(with(7, certFileTable[6]).rows));     // two in the middle
static_assert(!namesDistinct(with(last, certFileTable[last - 1]).rows)); // the last two

static_assert(namesFitCopy(with(last, named<258>()).rows));
static_assert(!namesFitCopy(with(last, named<259>()).rows));

static_assert(!namesAreBareComponents(with(0, {"bin/delkdo.dll", "1.0.0.4"}).rows));
static_assert(!namesAreBareComponents(with(0, {"bin\\delkdo.dll", "1.0.0.4"}).rows));
static_assert(!namesAreBareComponents(with(0, {"C:delkdo.dll", "1.0.0.4"}).rows));
static_assert(!namesAreBareComponents(with(0, {"delkdo.so", "1.0.0.4"}).rows));
static_assert(!namesAreBareComponents(with(0, {"delkdo.DLL", "1.0.0.4"}).rows));
static_assert(!namesAreBareComponents(with(0, {"delkdo", "1.0.0.4"}).rows));
static_assert(!namesAreBareComponents(with(0, {".dll", "1.0.0.4"}).rows));
static_assert(namesAreBareComponents(with(0, {"a.dll", "1.0.0.4"}).rows));
static_assert(!namesAreBareComponents(with(0, {{'\0', 'x', '.', 'd', 'l', 'l'}, "1.0.0.4"}).rows));
static_assert(!namesAreBareComponents(with(0, {"/delkdo.dll", "1.0.0.4"}).rows));
static_assert(!namesAreBareComponents(with(0, {"\\delkdo.dll", "1.0.0.4"}).rows));
static_assert(!namesAreBareComponents(with(0, {":delkdo.dll", "1.0.0.4"}).rows));
static_assert(!namesAreBareComponents(with(0, {"delkdo.dll:", "1.0.0.4"}).rows));
static_assert(!namesAreBareComponents(with(0, {"", "1.0.0.4"}).rows));

static_assert(versionsAreDotted(withVersion({"10.200.3000.40000"}).rows));
static_assert(!versionsAreDotted(withVersion({"1.1.0"}).rows));
static_assert(!versionsAreDotted(withVersion({"2.5.6.x"}).rows));
static_assert(!versionsAreDotted(withVersion({"1.1.0.17.1"}).rows));
static_assert(!versionsAreDotted(withVersion({"1..0.17"}).rows));
static_assert(!versionsAreDotted(withVersion({".1.0.17"}).rows));
static_assert(versionsAreDotted(withVersion({"0.9.90.09"}).rows));
static_assert(!versionsAreDotted(withVersion({"1.1.0.:"}).rows)); // after '9'
static_assert(!versionsAreDotted(withVersion({"1.1.0./"}).rows)); // before '0'
static_assert(!versionsAreDotted(withVersion({"1.1.0."}).rows));
static_assert(!versionsAreDotted(withVersion({" 1.1.0.17"}).rows));
static_assert(!versionsAreDotted(withVersion({""}).rows));
static_assert(!versionsAreDotted(
	withVersion({{'1', '.', '1', '.', '0', '.', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1',
		      '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1'}})
		.rows));

static_assert(versionsFitFileVersion(withVersion({"65535.0.65535.65535"}).rows));
// A field of 32 characters and no terminator: read to its end, never past it.
static_assert(versionsFitFileVersion(
	withVersion({{'1', '.', '1', '.', '1', '.', '1', '.', '1', '.', '1', '.', '1', '.', '1', '.',
		      '1', '.', '1', '.', '1', '.', '1', '.', '1', '.', '1', '.', '1', '.', '1', '.'}})
		.rows));
static_assert(!versionsFitFileVersion(withVersion({"1.1.0.65536"}).rows));
static_assert(!versionsFitFileVersion(withVersion({"100000.1.0.17"}).rows));
static_assert(!versionsFitFileVersion(withVersion({"1.00000000065536.0.1"}).rows));

static_assert(!fieldsZeroPadded(with(0, {{'d', 'e', 'l', 'k', 'd', 'o', '.', 'd', 'l', 'l', 0, 'x'},
					  "1.0.0.4"}).rows));
static_assert(!fieldsZeroPadded(withVersion({{'1', '.', '0', '.', '0', '.', '1', 0, '9'}}).rows));

} // namespace
