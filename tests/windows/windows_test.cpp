// SPDX-License-Identifier: MIT
// What a Windows host sees of kestrom.dll beyond the functions' behaviour:
// the exports by ordinal, the entry point, the version resource read
// through the version API, and the manifest.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loaded_library.hpp"

namespace {

TEST(Windows, EachOrdinalGivesItsNamedFunction)
{
	const LoadedLibrary lib;
	ASSERT_EQ(lib.error(), "");
	const char *names[] = {"getCertFileCount", "getCertFiles", "getFileVersion"};
	for (int ordinal = 1; ordinal <= 3; ordinal++) {
		// Ordinals start at 1 and the array at 0, so the order of names is the expected export
		// order: ordinal 3 must lead to names[2], getFileVersion.
		void *byName = lib.symbol(names[ordinal - 1]);
		// Checked before the comparison, since two failed lookups would both be null and compare
		// equal.
		EXPECT_NE(byName, nullptr) << names[ordinal - 1];
		EXPECT_EQ(lib.symbol(MAKEINTRESOURCEA(ordinal)), byName) << "ordinal " << ordinal;
	}
	// One past the last ordinal must find nothing, so a fourth export given the next ordinal shows
	// up here.
	EXPECT_EQ(lib.symbol(MAKEINTRESOURCEA(4)), nullptr);
	EXPECT_EQ(lib.symbol("DllMain"), nullptr);
}

// The entry point, found as the loader finds it (the PE header's
// AddressOfEntryPoint), must succeed for every notification.
TEST(Windows, EntryPointSucceedsForEveryNotification)
{
	HMODULE m = LoadLibraryA(KESTROM_LIBRARY_PATH);
	ASSERT_NE(m, nullptr);
	auto *base = reinterpret_cast<const unsigned char *>(m);
	auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
	// A loaded module's handle is its base address, so the headers are read in place; e_lfanew is
	// the offset of the PE header from that base.
	auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
	// The field is an offset from the base. Zero means no entry point, and the call below would
	// then jump into the DOS header.
	ASSERT_NE(nt->OptionalHeader.AddressOfEntryPoint, 0u);
	using Entry = BOOL(WINAPI *)(HINSTANCE, DWORD, LPVOID);
	auto entry = reinterpret_cast<Entry>(
		reinterpret_cast<void *>(const_cast<unsigned char *>(base) +
					 nt->OptionalHeader.AddressOfEntryPoint));
	// These calls come on top of the loader's own attach. Detach goes last, while the module is
	// still mapped; FreeLibrary then brings the loader's own.
	for (DWORD why : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH,
			  DLL_PROCESS_DETACH})
		EXPECT_EQ(entry(m, why, nullptr), TRUE) << "notification " << why;
	FreeLibrary(m);
}

class VersionResource : public testing::Test {
protected:
	// A fatal assertion here keeps the test body from running, so the tests can rely on data_
	// being filled.
	void SetUp() override
	{
		DWORD ignored = 0;
		DWORD size = GetFileVersionInfoSizeA(KESTROM_LIBRARY_PATH, &ignored);
		ASSERT_NE(size, 0u) << "no version resource: " << GetLastError();
		data_.resize(size);
		ASSERT_TRUE(GetFileVersionInfoA(KESTROM_LIBRARY_PATH, 0, size, data_.data()));
	}
	// The result points into data_ and lives only as long as the fixture; it is null when the path
	// is not in the resource.
	void *query(const char *path, UINT *length)
	{
		void *p = nullptr;
		return VerQueryValueA(data_.data(), path, &p, length) ? p : nullptr;
	}
	// The block name is the language and code page in hex: 0804, then 04b0, which is 1200, the
	// same pair that the translation test expects. A missing string gives a marker that matches no
	// expected value, instead of a null pointer.
	std::string text(const char *name)
	{
		UINT length = 0;
		auto *p = static_cast<const char *>(
			query((std::string("\\StringFileInfo\\080404b0\\") + name).c_str(), &length));
		return p ? std::string(p) : "<missing>";
	}

private:
	std::vector<char> data_;
};

// The version the build stamps on the DLL, as the fixed part packs it and
// as the string block writes it.
constexpr DWORD versionMS = KESTROM_VERSION_MAJOR << 16 | KESTROM_VERSION_MINOR;
constexpr DWORD versionLS = KESTROM_VERSION_PATCH << 16 | KESTROM_VERSION_TWEAK;
#define TEXT_OF(x) #x
// The extra macro level is needed because # does not expand its argument: passed through here, the
// version macros become their numbers first, as in "1, 0, 0, 4".
#define VERSION_TEXT(a, b, c, d) TEXT_OF(a) ", " TEXT_OF(b) ", " TEXT_OF(c) ", " TEXT_OF(d)
const char *const versionText = VERSION_TEXT(KESTROM_VERSION_MAJOR, KESTROM_VERSION_MINOR,
					    KESTROM_VERSION_PATCH, KESTROM_VERSION_TWEAK);

TEST_F(VersionResource, FixedPartIsTheProjectVersionOfAWin32Dll)
{
	UINT length = 0;
	auto *f = static_cast<const VS_FIXEDFILEINFO *>(query("\\", &length));
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(length, sizeof *f);
	EXPECT_EQ(f->dwSignature, 0xFEEF04BDu);
	EXPECT_EQ(f->dwFileVersionMS, versionMS);
	EXPECT_EQ(f->dwFileVersionLS, versionLS);
	EXPECT_EQ(f->dwProductVersionMS, versionMS);
	EXPECT_EQ(f->dwProductVersionLS, versionLS);
	EXPECT_EQ(f->dwFileFlags, 0u);
	// VOS__WINDOWS32; the file type 2 below is VFT_DLL.
	EXPECT_EQ(f->dwFileOS, 4u);
	EXPECT_EQ(f->dwFileType, 2u);
}

TEST_F(VersionResource, StringBlockAndTranslation)
{
	EXPECT_EQ(text("FileVersion"), versionText);
	EXPECT_EQ(text("ProductVersion"), versionText);
	EXPECT_EQ(text("OriginalFilename"), "kestrom.dll");
	for (const char *name : {"CompanyName", "FileDescription", "ProductName", "InternalName"})
		EXPECT_NE(text(name).find("kestrom"), std::string::npos) << name;

	UINT length = 0;
	auto *t = static_cast<const WORD *>(query("\\VarFileInfo\\Translation", &length));
	ASSERT_NE(t, nullptr);
	// The length is in bytes, and one translation is two WORDs, language and then code page.
	ASSERT_EQ(length, 4u) << "exactly one translation";
	EXPECT_EQ(t[0], 0x0804);
	EXPECT_EQ(t[1], 1200);
}

TEST(Windows, ManifestAsksForTheCallersOwnLevel)
{
	// Mapped as data only, so the entry point does not run.
	HMODULE m = LoadLibraryExA(KESTROM_LIBRARY_PATH, nullptr, LOAD_LIBRARY_AS_DATAFILE);
	ASSERT_NE(m, nullptr);
	// Type 24 is RT_MANIFEST.
	HRSRC r = FindResourceA(m, MAKEINTRESOURCEA(2), MAKEINTRESOURCEA(24));
	ASSERT_NE(r, nullptr) << "no manifest with ID 2";
	HGLOBAL g = LoadResource(m, r);
	ASSERT_NE(g, nullptr);
	// Copied with its size, as resource data has no terminator, and before FreeLibrary unmaps it.
	std::string xml(static_cast<const char *>(LockResource(g)), SizeofResource(m, r));
	FreeLibrary(m);
	EXPECT_NE(xml.find("level=\"asInvoker\""), std::string::npos) << xml;
	EXPECT_NE(xml.find("uiAccess=\"false\""), std::string::npos) << xml;
	EXPECT_EQ(xml.find("dependentAssembly"), std::string::npos) << xml;
}

} // namespace
