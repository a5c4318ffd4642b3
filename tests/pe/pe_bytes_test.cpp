// SPDX-License-Identifier: MIT
// ImageBytes, the one source of an image's bytes: from a file it gives what
// memory gives, at the ends of pages, across them and past the end; and a
// byte it has read once it never reads again, so that a file rewritten
// between two reads still shows its first state where it was read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pe_bytes.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using kestrom::ImageBytes;
constexpr std::uint64_t page = ImageBytes::pageSize;

// No two neighbours alike, and seed makes another file of the same size.
std::vector<unsigned char> pattern(std::size_t n, unsigned seed)
{
	std::vector<unsigned char> b(n);
	for (std::size_t i = 0; i < n; i++)
		b[i] = static_cast<unsigned char>((i + seed) % 251);
	return b;
}

void put(const std::string &path, const std::vector<unsigned char> &b)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc)
		.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A name of this process's own: copies of the tree may run their tests at
// once.
std::string path()
{
#ifdef _WIN32
	unsigned long id = GetCurrentProcessId();
#else
	unsigned long id = static_cast<unsigned long>(getpid());
#endif
	return testing::TempDir() + "pe_bytes_test." + std::to_string(id) + ".bin";
}

struct Read {
	std::uint64_t off;
	std::size_t n;
	bool ok;
};

// The ends of pages, reads across them, longer than a page, at and past
// the end of the last, partial one.
const std::uint64_t size = 3 * page + 100;
const Read reads[] = {
	{0, 0, true},           {0, 2, true},          {page - 1, 2, true},
	{page, page, true},     {page - 8, page, true}, {2 * page - 1, page + 2, true},
	{0, page + 1, true},    {100, 3 * page, true}, {size - 1, 1, true},
	{size, 0, true},        {3 * page - 50, 150, true}, {size, 1, false},
	{size - 5, 10, false},  {~std::uint64_t{0}, 1, false}, {1, size, false},
};
// A file of whole pages: its last page read, and read ahead, as a whole one.
const std::uint64_t whole = 3 * page;
const Read wholeReads[] = {
	{2 * page - 1, 2, true}, {whole - 2, 2, true}, {whole - 1, 1, true},
	{whole, 1, false},       {0, whole, true},
};

void expectRead(const ImageBytes &image, const std::vector<unsigned char> &want, const Read &r)
{
	std::vector<unsigned char> got(r.n, 0xaa);
	ASSERT_EQ(image.readAt(r.off, got.data(), r.n), r.ok) << "offset " << r.off << ", " << r.n;
	if (r.ok) {
		EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<long>(r.off)))
			<< "offset " << r.off << ", " << r.n;
	}
}

TEST(ImageBytes, FromAFileAsFromMemory)
{
	struct {
		std::uint64_t size;
		const Read *begin, *end;
	} files[] = {{size, std::begin(reads), std::end(reads)},
		     {whole, std::begin(wholeReads), std::end(wholeReads)}};
	for (const auto &file : files) {
		SCOPED_TRACE("a file of " + std::to_string(file.size));
		auto want = pattern(file.size, 0);
		put(path(), want);
		kestrom::os::File f;
		ASSERT_FALSE(kestrom::os::openFile(path(), f));
		ImageBytes memory(want.data(), want.size()), together(f);
		EXPECT_EQ(together.size(), file.size);
		for (const Read *r = file.begin; r != file.end; r++) {
			expectRead(memory, want, *r);
			expectRead(together, want, *r); // each read after all those before it
			ImageBytes alone(f);
			expectRead(alone, want, *r);
		}
		EXPECT_EQ(together.file(), &f);
		EXPECT_EQ(memory.file(), nullptr);
	}
	auto want = pattern(size, 0);
	ImageBytes none(nullptr, 0);
	EXPECT_TRUE(none.readAt(0, nullptr, 0));
	EXPECT_FALSE(none.readAt(0, want.data(), 1));
}

// The file rewritten with other bytes after a first read: that read again,
// and a read of the whole file, give the first bytes where they were read
// and the new ones where nothing had been read.
TEST(ImageBytes, ReadsEachByteOnce)
{
	auto before = pattern(size, 0), after = pattern(size, 7);
	put(path(), before);
	kestrom::os::File f;
	ASSERT_FALSE(kestrom::os::openFile(path(), f));
	ImageBytes image(f);
	const std::uint64_t at = page + 10;
	unsigned char first[16];
	ASSERT_TRUE(image.readAt(at, first, sizeof first));
	put(path(), after);
	unsigned char again[16];
	ASSERT_TRUE(image.readAt(at, again, sizeof again));
	EXPECT_TRUE(std::equal(again, again + sizeof again, before.begin() + at));
	std::vector<unsigned char> whole(size);
	ASSERT_TRUE(image.readAt(0, whole.data(), whole.size()));
	for (std::uint64_t i = 0; i < size; i++)
		if (whole[i] != before[i] && whole[i] != after[i]) {
			ADD_FAILURE() << "byte " << i << " is neither the first nor the second";
			break;
		}
	auto read = whole.begin() + static_cast<long>(at);
	EXPECT_TRUE(std::equal(read, read + sizeof first, before.begin() + static_cast<long>(at)));
	EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + page, after.begin()))
		<< "the first page, never read before, from the file as it is now";
	std::remove(path().c_str());
}

// Which pages a read of at most a page keeps: those it touches and the one
// after, read ahead, but none past the end; a longer read keeps none, and a
// short one inside a page kept reads nothing more; a page kept before is
// not read again when a later read touches the page before it.  Pages are
// the system's 4 KiB.  Reads before the file is rewritten, reads after it,
// and then the whole file, which shows the first bytes in old and the new
// ones elsewhere.
struct Kept {
	const char *what;
	std::uint64_t size;
	std::vector<Read> before, after;
	std::vector<std::pair<std::uint64_t, std::uint64_t>> old; // [from, to)
};

TEST(ImageBytes, KeepsThePagesItReadsAndTheNext)
{
	constexpr std::uint64_t p = 4096;
	const Kept cases[] = {
		{"in the first page", size, {{1, 2, true}}, {}, {{0, 2 * p}}},
		{"to the first page's last byte", size, {{p - 2, 2, true}}, {}, {{0, 2 * p}}},
		{"a whole page", size, {{p, p, true}}, {}, {{p, 3 * p}}},
		{"across two pages", size, {{p - 1, 2, true}}, {}, {{0, 3 * p}}},
		{"in the page before the last, partial one", size, {{2 * p + 10, 2, true}}, {}, {{2 * p, size}}},
		{"in the page before a last one of 1 byte", 3 * p + 1, {{2 * p + 10, 2, true}}, {},
		 {{2 * p, 3 * p + 1}}},
		{"in the last page", size, {{3 * p + 10, 2, true}}, {}, {{3 * p, size}}},
		{"a page, then the one before it", size, {{p + 10, 2, true}}, {{10, 2, true}}, {{p, 3 * p}}},
		{"a page read ahead, read long, then read to its end", size,
		 {{10, 2, true}, {p + 10, p + 1, true}, {2 * p - 2, 2, true}}, {}, {{0, 2 * p}}},
		{"a page read ahead, read long, then read from its start", size,
		 {{10, 2, true}, {p + 10, p + 1, true}, {p, 2, true}}, {}, {{0, 2 * p}}},
		{"two apart, then the one between", size, {{10, 2, true}, {3 * p, 2, true}}, {{2 * p, 2, true}},
		 {{0, 2 * p}, {3 * p, size}}},
	};
	for (const Kept &c : cases) {
		SCOPED_TRACE(c.what);
		auto before = pattern(c.size, 0), after = pattern(c.size, 7);
		put(path(), before);
		kestrom::os::File f;
		ASSERT_FALSE(kestrom::os::openFile(path(), f));
		ImageBytes image(f);
		for (const Read &r : c.before)
			expectRead(image, before, r);
		put(path(), after);
		auto mixed = after;
		for (auto [from, to] : c.old)
			std::copy(before.begin() + static_cast<long>(from), before.begin() + static_cast<long>(to),
				  mixed.begin() + static_cast<long>(from));
		for (const Read &r : c.after)
			expectRead(image, mixed, r);
		expectRead(image, mixed, {0, static_cast<std::size_t>(c.size), true});
	}
	std::remove(path().c_str());
}

// A file cut short after it was opened: a short read fails where the page
// read ahead is no longer whole, though the bytes it asks for are still
// there, since the file is not the one whose size was taken; a long read
// fails where the part not kept is gone, and so does the whole file's hash.
TEST(ImageBytes, CutShortWhileOpen)
{
	const Read cases[] = {{10, 2, false}, {10, 2 * page, false}};
	for (const Read &r : cases) {
		put(path(), pattern(size, 0));
		kestrom::os::File f;
		ASSERT_FALSE(kestrom::os::openFile(path(), f));
		ImageBytes image(f);
		std::error_code e;
		std::filesystem::resize_file(path(), page + 50, e);
		ASSERT_FALSE(e) << e.message();
		std::vector<unsigned char> b(r.n);
		EXPECT_FALSE(image.readAt(r.off, b.data(), r.n)) << r.n << " bytes";
	}
	// Nor is the whole file's SHA-256 made of the bytes that are left.
	put(path(), pattern(size, 0));
	kestrom::os::File f;
	ASSERT_FALSE(kestrom::os::openFile(path(), f));
	ImageBytes image(f);
	image.hashWhole();
	std::error_code e;
	std::filesystem::resize_file(path(), page + 50, e);
	ASSERT_FALSE(e) << e.message();
	kestrom::Sha256::Digest got;
	EXPECT_FALSE(image.wholeSha256(got));
	std::remove(path().c_str());
}

// At most 8 MiB kept: with 2,048 pages kept, a read that needs one more
// page (the one after it already kept) reads the file and keeps nothing,
// so that it reads the file again after the file is rewritten once more.
// The file is of whole pages: its last page is kept alone, with nothing
// read ahead past it.
TEST(ImageBytes, KeepsAtMost8MiB)
{
	constexpr std::uint64_t most = 2048, pages = most + 3, size = pages * page;
	auto before = pattern(size, 0), after = pattern(size, 7), third = pattern(size, 13);
	put(path(), before);
	kestrom::os::File f;
	ASSERT_FALSE(kestrom::os::openFile(path(), f));
	ImageBytes image(f);
	expectRead(image, before, {most * page + 1, 2, true});       // most, most + 1
	expectRead(image, before, {(most + 2) * page + 1, 2, true}); // the last
	for (std::uint64_t i = 0; i + 4 < most; i++)                // keeps 0 to most - 4
		expectRead(image, before, {i * page + 1, 2, true});
	put(path(), after);
	expectRead(image, before, {(most - 5) * page + 1, 2, true}); // and the next, both kept
	expectRead(image, after, {(most - 1) * page + 1, 2, true});
	expectRead(image, before, {most * page + 1, 2, true});
	put(path(), third);
	expectRead(image, third, {(most - 1) * page + 1, 2, true});
	expectRead(image, before, {(most - 4) * page + 1, 2, true}); // the last page kept
	std::remove(path().c_str());
}

// Past maxKept pages none more is kept: a reader past them reads the file
// again, and still gets the bytes asked for.
TEST(ImageBytes, PastThePagesKept)
{
	const std::uint64_t pages = ImageBytes::maxKept + 3, size = pages * page;
	auto before = pattern(size, 0), after = pattern(size, 7);
	put(path(), before);
	kestrom::os::File f;
	ASSERT_FALSE(kestrom::os::openFile(path(), f));
	ImageBytes image(f);
	for (std::uint64_t i = 0; i < pages; i++)
		expectRead(image, before, {i * page + 1, 2, true});
	put(path(), after);
	expectRead(image, before, {(ImageBytes::maxKept - 1) * page + 1, 2, true});
	expectRead(image, after, {(pages - 1) * page + 1, 2, true});
	std::remove(path().c_str());
}

// The SHA-256 of the whole file from the readers' own reads, as --check
// reads an image: headers in short reads, the certificate table in a long
// read ahead, the digest's ranges in long reads around a few bytes of the
// headers, the rest at the end; a read ahead whose end a page kept later
// holds, the hash reaching it from the front.  The file is rewritten before
// the end: the digest is of the bytes the readers saw, and of the new ones
// only where nothing had read, and no byte is read twice but where a page
// kept is read over a read ahead.
TEST(ImageBytes, HashesTheWholeFileInTheSameReads)
{
	const std::uint64_t size = 40 * page + 100, table = 37 * page + 8;
	auto before = pattern(size, 0), after = pattern(size, 7);
	struct {
		const char *what;
		std::vector<Read> reads;
		std::vector<std::pair<std::uint64_t, std::uint64_t>> old; // [from, to) read before
		std::uint64_t again = 0; // bytes read twice
	} cases[] = {
		{"nothing read", {}, {}},
		{"the headers alone", {{0, 64, true}, {300, 24, true}, {page + 8, 40, true}}, {{0, 3 * page}}},
		{"a signed image",
		 {{0, 64, true}, {300, 24, true}, {table, size - table, true}, {0, 400, true},
		  {404, 100, true}, {512, static_cast<std::size_t>(table - 512), true}},
		 {{0, size}}},
		{"a long read ahead, past bytes not read",
		 {{0, 64, true}, {20 * page, 5 * page, true}}, {{0, 2 * page}, {20 * page, 25 * page}}},
		{"a read ahead that ends inside a page kept later, reached",
		 {{page + 10, page + 90, true}, {2 * page + 200, 2, true}, {0, page + 10, true}}, {{0, 4 * page}}, 100},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		put(path(), before);
		kestrom::os::File f;
		ASSERT_FALSE(kestrom::os::openFile(path(), f));
		ImageBytes image(f);
		image.hashWhole();
		for (const Read &r : c.reads)
			expectRead(image, before, r);
		put(path(), after);
		kestrom::Sha256::Digest got;
		ASSERT_TRUE(image.wholeSha256(got));
		EXPECT_EQ(image.bytesRead(), size + c.again);
		auto want = after;
		for (const auto &[from, to] : c.old)
			std::copy(before.begin() + static_cast<long>(from), before.begin() + static_cast<long>(to),
				  want.begin() + static_cast<long>(from));
		kestrom::Sha256 h;
		h.update(want.data(), want.size());
		EXPECT_EQ(kestrom::Sha256::hex(got), kestrom::Sha256::hex(h.finish()));
	}
	ImageBytes memory(before.data(), before.size());
	kestrom::Sha256 all;
	all.update(before.data(), before.size());
	kestrom::Sha256::Digest got;
	ASSERT_TRUE(memory.wholeSha256(got));
	EXPECT_EQ(got, all.finish());
	std::remove(path().c_str());
}

// The bytes read ahead of the hash are kept up to 16 MiB, those of pages
// kept never: a read ahead past what is left of that is read again at the
// end, and one that fits is not, though a page kept lies ahead of it or
// the copy before it was hashed and let go.
TEST(ImageBytes, KeepsAtMost16MiBAheadOfTheHash)
{
	constexpr std::uint64_t most = ImageBytes::maxAhead, size = most + 8 * page;
	const struct {
		const char *what;
		std::vector<Read> reads;
		std::uint64_t again; // bytes read twice
	} cases[] = {
		{"half, and half and a byte",
		 {{0, 64, true}, {3 * page, most / 2, true}, {4 * page + most / 2, most / 2 + 1, true}},
		 most / 2 + 1},
		{"half, hashed, and half and a byte",
		 {{0, 64, true}, {4 * page, most / 2, true}, {2 * page + 1, 2, true},
		  {5 * page + most / 2, most / 2 + 1, true}},
		 0},
		{"a page kept, then 16 MiB", {{0, 64, true}, {4 * page + 1, 2, true}, {7 * page, most, true}}, 0},
	};
	const auto bytes = pattern(size, 0);
	put(path(), bytes);
	kestrom::Sha256 all;
	all.update(bytes.data(), bytes.size());
	const kestrom::Sha256::Digest want = all.finish();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		kestrom::os::File f;
		ASSERT_FALSE(kestrom::os::openFile(path(), f));
		ImageBytes image(f);
		image.hashWhole();
		for (const Read &r : c.reads)
			expectRead(image, bytes, r);
		kestrom::Sha256::Digest got;
		ASSERT_TRUE(image.wholeSha256(got));
		EXPECT_EQ(got, want);
		EXPECT_EQ(image.bytesRead(), size + c.again);
	}
	std::remove(path().c_str());
}

} // namespace
