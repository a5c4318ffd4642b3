// SPDX-License-Identifier: MIT
// The three functions as a host calls them, through the loader.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_catalogue.h"
#include "loaded_library.hpp"

namespace {

constexpr std::size_t resultSize = KESTROM_VERSION_BUFFER_SIZE;
constexpr unsigned char fill = 0x7F;

const LoadedLibrary &lib()
{
	static const LoadedLibrary l;
	return l;
}

class Catalogue : public testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(lib().error(), ""); }
};

// As many caller buffers of 260 bytes as the library counts, as a host sizes
// them (none for a count no catalogue has), filled beforehand with a marker
// byte; each test compares what they hold with the tests' copy.
std::size_t hostCount()
{
	int n = lib().count();
	return n > 0 && n <= 4096 ? static_cast<std::size_t>(n) : 0;
}

struct NameBuffers {
	std::vector<std::array<char, 260>> bytes;
	std::vector<char *> ptrs;
	NameBuffers() : bytes(hostCount()), ptrs(bytes.size())
	{
		for (std::size_t i = 0; i < bytes.size(); i++) {
			bytes[i].fill(static_cast<char>(fill));
			ptrs[i] = bytes[i].data();
		}
	}
	bool untouched() const
	{
		for (const auto &b : bytes)
			for (char c : b)
				if (static_cast<unsigned char>(c) != fill)
					return false;
		return true;
	}
};

// The result buffer must hold exactly text, then zero bytes to its end.
testing::AssertionResult holdsExactly(const char *result, const std::string &text)
{
	std::array<char, resultSize> want{};
	text.copy(want.data(), want.size());
	if (std::memcmp(result, want.data(), resultSize) == 0)
		return testing::AssertionSuccess();
	return testing::AssertionFailure()
	       << "buffer is \"" << std::string(result, resultSize) << "\", want \"" << text
	       << "\" followed by zeros";
}

TEST_F(Catalogue, CountIsTheSameAroundOtherCalls)
{
	EXPECT_EQ(lib().count(), EXPECTED_COUNT);
	NameBuffers b;
	lib().files(b.ptrs.data());
	EXPECT_EQ(lib().count(), EXPECTED_COUNT);
	lib().version("kxgim.dll");
	lib().version("absent.dll");
	EXPECT_EQ(lib().count(), EXPECTED_COUNT);
}

TEST_F(Catalogue, ListingCopiesNamesInOrderAndNothingAfterTerminators)
{
	NameBuffers b;
	ASSERT_EQ(lib().files(b.ptrs.data()), EXPECTED_COUNT);
	for (int i = 0; i < EXPECTED_COUNT; i++) {
		const auto &buf = b.bytes[static_cast<std::size_t>(i)];
		std::size_t n = std::strlen(expectedCatalogue[i].fileName);
		EXPECT_STREQ(buf.data(), expectedCatalogue[i].fileName) << "row " << i + 1;
		for (std::size_t k = n + 1; k < buf.size(); k++)
			ASSERT_EQ(static_cast<unsigned char>(buf[k]), fill)
				<< "row " << i + 1 << " byte " << k << " written past the terminator";
	}
}

// A null array, or a null at any position: -1, nothing written.
TEST_F(Catalogue, ListingWithANullArrayOrElementFailsAndWritesNothing)
{
	EXPECT_EQ(lib().files(nullptr), -1);
	for (std::size_t hole = 0; hole < hostCount(); hole++) {
		NameBuffers b;
		b.ptrs[hole] = nullptr;
		EXPECT_EQ(lib().files(b.ptrs.data()), -1) << "null at " << hole;
		EXPECT_TRUE(b.untouched()) << "null at " << hole;
	}
}

struct LookupCase {
	const char *name; // may be null
	std::string version; // empty: not in the catalogue
};

std::vector<LookupCase> lookupCases()
{
	static const std::string longName(1000, 'd');
	std::vector<LookupCase> v;
	for (const auto &row : expectedCatalogue)
		v.push_back({row.fileName, row.version});
	std::vector<LookupCase> misses = {
		{"DELKDO.DLL", ""},
		{"Delkdo.dll", ""},
		{"delkdo", ""},
		{"delkdo.dl", ""},
		{"delkdo.dll.bak", ""},
		{"C:\\Program Files\\delk\\delkdo.dll", ""},
		{"bin/delkdo.dll", ""},
		{"delkdo.dll ", ""},
		{" delkdo.dll", ""},
		{"elkdo.dll", ""},
		{"MOLVEYDOWNLOADER.EXE", ""},
		{"molveydownloader.exe.", ""},
		{"", ""},
		{longName.c_str(), ""},
		{nullptr, ""},
	};
	v.insert(v.end(), misses.begin(), misses.end());
	return v;
}

// Every case runs after a look-up of the longest version, at the same
// address: so a result that is not cleared in full shows up as left-over
// bytes, a shorter answer must overwrite it in place, and a miss must empty
// the earlier answer.
TEST_F(Catalogue, LookUpAnswersExactNamesOnlyAndClearsTheWholeBuffer)
{
	const char *first = lib().version("kxgim.dll");
	ASSERT_NE(first, nullptr);
	for (const auto &c : lookupCases()) {
		const char *shown = c.name ? c.name : "(null)";
		ASSERT_TRUE(holdsExactly(lib().version("kxgim.dll"), "1.1.0.17"));
		const char *r = lib().version(c.name);
		ASSERT_EQ(r, first) << shown << ": the result moved";
		EXPECT_TRUE(holdsExactly(r, c.version)) << "name \"" << shown << "\"";
	}
}

TEST_F(Catalogue, OnlyTheThreeFunctionsResolve)
{
	for (const char *name : {"certFileTable", "fileVersionBuffer", "CertFileEntry",
				 "getcertfilecount", "_getCertFileCount", "getFileVersion@4",
				 "DllMain", "_init", "_fini"})
		EXPECT_EQ(lib().symbol(name), nullptr) << name;
}

} // namespace
