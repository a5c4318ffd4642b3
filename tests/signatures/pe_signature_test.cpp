// SPDX-License-Identifier: MIT
// The certificate-table reader and the image digest's ranges called
// directly, on images make_signed.py signed, each from its bytes and from
// its file: the table where the test's own reading of the headers puts it,
// the bytes the digest covers recomputed here, the chunks they come in, and
// a file cut short after it was opened, which is unreadable, not malformed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pe_signature.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using kestrom::CertTable;
using kestrom::CertTableStatus;
using kestrom::ImageBytes;

std::string signedPath(const std::string &file) { return SIGNED_DIR "/" + file; }

std::vector<unsigned char> bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t u16(const std::vector<unsigned char> &b, std::size_t at) { return b[at] | b[at + 1] << 8; }

std::uint64_t u32(const std::vector<unsigned char> &b, std::size_t at)
{
	return u16(b, at) | u16(b, at + 2) << 16;
}

// Where the headers of a well-formed image put the CheckSum, directory 4
// and the table, read here without the reader.
struct Layout {
	std::uint64_t checkSum, directory, offset, size;
};

Layout layout(const std::vector<unsigned char> &b)
{
	std::size_t opt = static_cast<std::size_t>(u32(b, 60)) + 24;
	std::size_t directories = opt + (u16(b, opt) == 0x20b ? 112 : 96);
	std::size_t dir4 = directories + 4 * 8;
	return {opt + 64, dir4, u32(b, dir4), u32(b, dir4 + 4)};
}

// What a sink was given: each chunk's size, and the bytes in order.
struct Chunks {
	std::vector<std::size_t> sizes;
	std::vector<unsigned char> all;
	static void sink(void *ctx, const unsigned char *data, std::size_t n)
	{
		auto *c = static_cast<Chunks *>(ctx);
		c->sizes.push_back(n);
		c->all.insert(c->all.end(), data, data + n);
	}
};

// The file's bytes, which ImageBytes from memory must read as its file does:
// a copy of exactly the file's size, so that AddressSanitizer sees a read
// past it.
struct Image {
	std::vector<unsigned char> copy;
	kestrom::os::File file;
	explicit Image(const std::string &path) : copy(bytes(path))
	{
		EXPECT_FALSE(kestrom::os::openFile(path, file)) << path;
	}
};

std::string show(const CertTable &t)
{
	static const char *const names[] = {"none", "malformed", "found", "unreadable"};
	std::string s = names[static_cast<unsigned>(t.status)];
	return t.reason ? s + ": " + t.reason : s;
}

// Each signed image, PE32 and PE32+, small and of 3 MiB: the table found
// where the headers say, from bytes and from the file alike, and the digest
// over all but the CheckSum, directory 4 and the table, in chunks of 64 KiB
// but the last of each range.
TEST(CertificateTable, SignedImagesFromBytesAndFromTheirFiles)
{
	for (const char *file : {"a/delkdo.dll", "a/tobgim.dll", "c/delkbiz.dll"}) {
		SCOPED_TRACE(file);
		Image image(signedPath(file));
		const auto &b = image.copy;
		ASSERT_GT(b.size(), 1024u);
		Layout want = layout(b);
		ASSERT_EQ(want.offset + want.size, b.size()) << "not a signed fixture";
		std::vector<unsigned char> covered(b.begin(), b.begin() + static_cast<long>(want.checkSum));
		covered.insert(covered.end(), b.begin() + static_cast<long>(want.checkSum + 4),
			       b.begin() + static_cast<long>(want.directory));
		covered.insert(covered.end(), b.begin() + static_cast<long>(want.directory + 8),
			       b.begin() + static_cast<long>(want.offset));
		std::vector<std::size_t> sizes;
		for (std::uint64_t range : {want.checkSum, want.directory - want.checkSum - 4,
					    want.offset - want.directory - 8}) {
			for (; range > 65536; range -= 65536)
				sizes.push_back(65536);
			if (range)
				sizes.push_back(static_cast<std::size_t>(range));
		}
		for (bool fromFile : {false, true}) {
			SCOPED_TRACE(fromFile ? "from the file" : "from bytes");
			ImageBytes from = fromFile ? ImageBytes(image.file) : ImageBytes(b.data(), b.size());
			CertTable t = kestrom::findCertificateTable(from);
			ASSERT_EQ(show(t), "found");
			EXPECT_EQ(t.at, 0u) << "no place named";
			EXPECT_EQ(t.checkSum, want.checkSum);
			EXPECT_EQ(t.directory, want.directory);
			EXPECT_EQ(t.offset, want.offset);
			EXPECT_EQ(t.size, want.size);
			// One entry, whose DER ends where dwLength says, but for the
			// zeros that round the entry up to 8.
			ASSERT_EQ(t.entryCount, 1u);
			const kestrom::CertEntry &e = t.entries[0];
			EXPECT_EQ(e.signature, want.offset + 8);
			EXPECT_LE(e.signatureSize, u32(b, want.offset) - 8);
			EXPECT_GT(e.signatureSize + 8, u32(b, want.offset) - 8);
			EXPECT_LE(e.signature + e.signatureSize, b.size());
			Chunks got;
			EXPECT_FALSE(kestrom::hashImage(from, t, Chunks::sink, &got));
			EXPECT_EQ(got.sizes, sizes);
			EXPECT_TRUE(got.all == covered) << "the digest's bytes";
			std::vector<unsigned char> signature;
			EXPECT_FALSE(kestrom::readSignature(from, t, 0, signature));
			ASSERT_EQ(signature.size(), e.signatureSize);
			EXPECT_EQ(signature[0], 0x30) << "a DER SEQUENCE";
			EXPECT_EQ(kestrom::readSignature(from, t, 1, signature).why(),
				  "the image has no certificate table") << "no second entry";
		}
	}
}

// An unsigned image has no table, and nothing to hash; bytes that are no
// image are malformed, from memory as from a file.
TEST(CertificateTable, UnsignedAndNoImage)
{
	Image image(PE_FIXTURES_DIR "/catalogue/delkdo.dll");
	for (bool fromFile : {false, true}) {
		ImageBytes from = fromFile ? ImageBytes(image.file) : ImageBytes(image.copy.data(), image.copy.size());
		CertTable t = kestrom::findCertificateTable(from);
		EXPECT_EQ(show(t), "none") << fromFile;
		EXPECT_EQ(t.at, 0u) << fromFile;
		Chunks got;
		EXPECT_EQ(kestrom::hashImage(from, t, Chunks::sink, &got).why(), "the image has no certificate table");
		EXPECT_TRUE(got.sizes.empty());
	}
	const unsigned char text[] = "no image";
	EXPECT_EQ(show(kestrom::findCertificateTable(ImageBytes(text, sizeof text))), "malformed: not a PE image");
	EXPECT_EQ(show(kestrom::findCertificateTable(ImageBytes(nullptr, 0))), "malformed: not a PE image");
	// Reads past the bytes there are fail, whatever the offset.
	unsigned char buf[4];
	ImageBytes four(text, 4);
	EXPECT_TRUE(four.readAt(0, buf, 4));
	EXPECT_TRUE(four.readAt(4, buf, 0));
	EXPECT_FALSE(four.readAt(1, buf, 4));
	EXPECT_FALSE(four.readAt(5, buf, 0));
	EXPECT_FALSE(four.readAt(UINT64_MAX, buf, 1));
	EXPECT_TRUE(ImageBytes(nullptr, 0).readAt(0, buf, 0)) << "nothing, from nothing";
}

// A signed image whose certificate table is changed: offsets from the
// table's start (an entry's dwLength at 0, wRevision at 4, wCertificateType
// at 6, then bCertificate's DER at 8), each answer beside the one for the
// image as signed, with the offset it names and the entries it finds.
using Bytes = std::vector<unsigned char>;

void put32(Bytes &b, std::uint64_t at, std::uint64_t v)
{
	for (int i = 0; i < 4; i++)
		b[at + i] = static_cast<unsigned char>(v >> 8 * i);
}

// The image with table in place of its own, directory 4 sized to it.
Bytes withTable(const Bytes &good, const Layout &l, const Bytes &table)
{
	Bytes b(good.begin(), good.begin() + static_cast<long>(l.offset));
	b.insert(b.end(), table.begin(), table.end());
	put32(b, l.directory + 4, table.size());
	return b;
}

// The signed entry, its SEQUENCE's length made shorter so that it ends at
// a multiple of 8, and its padding dropped (the bytes it no longer holds
// are no concern of the table's reader).
Bytes unpadded(const Bytes &good, const Layout &l)
{
	Bytes e(good.begin() + static_cast<long>(l.offset), good.begin() + static_cast<long>(l.offset + l.size));
	std::uint64_t der = (e[10] << 8 | e[11]) + 4;
	std::uint64_t size = (8 + der) / 8 * 8;
	der = size - 8 - 4;
	e[10] = static_cast<unsigned char>(der >> 8), e[11] = static_cast<unsigned char>(der);
	e.resize(size);
	put32(e, 0, size);
	return e;
}

// count entries of the least form, one after another.
Bytes leastEntries(int count)
{
	Bytes t;
	for (int i = 0; i < count; i++)
		t.insert(t.end(), {10, 0, 0, 0, 0, 2, 2, 0, 0x30, 0, 0, 0, 0, 0, 0, 0});
	return t;
}

struct Changed {
	const char *what;
	Bytes (*make)(const Bytes &good, const Layout &l); // nullptr: the table is table
	std::string want;
	std::uint64_t at; // from the table, when malformed; else the entries found
	Bytes table = {};
};

TEST(CertificateTable, TablesChanged)
{
	auto good = bytes(signedPath("a/delkdo.dll"));
	Layout l = layout(good);
	ASSERT_EQ(good[l.offset + 8], 0x30) << "not a DER SEQUENCE";
	ASSERT_EQ(good[l.offset + 9], 0x82) << "a length of two bytes";
	const Changed cases[] = {
		{"as signed", [](const Bytes &g, const Layout &) { return g; }, "found", 1},
		{"a length of indefinite form",
		 [](const Bytes &g, const Layout &l) {
			 auto b = g;
			 b[l.offset + 9] = 0x80;
			 return b;
		 },
		 "malformed: the signature's length is indefinite, which DER does not allow", 8},
		{"an entry without padding, then the signed one",
		 [](const Bytes &g, const Layout &l) {
			 Bytes t = unpadded(g, l);
			 t.insert(t.end(), g.begin() + static_cast<long>(l.offset), g.end());
			 return withTable(g, l, t);
		 },
		 "found", 2},
		{"an empty SEQUENCE, the least bCertificate", nullptr, "found",
		 1, {10, 0, 0, 0, 0, 2, 2, 0, 0x30, 0, 0, 0, 0, 0, 0, 0}},
		{"the first byte of the padding not zero", nullptr,
		 "malformed: a byte of the padding after a signature is not zero",
		 10, {16, 0, 0, 0, 0, 2, 2, 0, 0x30, 0, 1, 0, 0, 0, 0, 0}},
		{"the third byte of the padding not zero", nullptr,
		 "malformed: a byte of the padding after a signature is not zero",
		 12, {16, 0, 0, 0, 0, 2, 2, 0, 0x30, 0, 0, 0, 1, 0, 0, 0}},
		// Past the padding: the first byte that is not padding is named, a
		// zero as well, and bytes after the last entry are said to be so.
		{"dwLength counting 8 zeros past the padding", nullptr,
		 "malformed: the WIN_CERTIFICATE's dwLength counts bytes past the padding after its signature",
		 16, {24, 0, 0, 0, 0, 2, 2, 0, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
		{"dwLength counting a byte past the padding", nullptr,
		 "malformed: the WIN_CERTIFICATE's dwLength counts bytes past the padding after its signature",
		 16, {17, 0, 0, 0, 0, 2, 2, 0, 0x30, 0, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0, 0, 0, 0, 0}},
		{"16 bytes of 0xff after the entry", nullptr,
		 "malformed: the certificate table holds bytes after its last entry that are no WIN_CERTIFICATE",
		 16, {10, 0, 0, 0, 0, 2, 2, 0, 0x30, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
		      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
		{"4 bytes after the entry", nullptr,
		 "malformed: the certificate table holds bytes after its last entry that are no WIN_CERTIFICATE",
		 16, {10, 0, 0, 0, 0, 2, 2, 0, 0x30, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
		{"a table of 4 bytes", nullptr,
		 "malformed: the certificate table is shorter than a WIN_CERTIFICATE header",
		 0, {0, 0, 0, 0}},
		{"8 entries", nullptr, "found", 8, leastEntries(8)},
		{"9 entries", nullptr, "malformed: the certificate table holds more than 8 entries",
		 8 * 16, leastEntries(9)},
		{"a SEQUENCE that ends where dwLength does", nullptr, "found",
		 1, {16, 0, 0, 0, 0, 2, 2, 0, 0x30, 6, 0, 0, 0, 0, 0, 0}},
		{"a SEQUENCE a byte longer than dwLength", nullptr,
		 "malformed: the signature runs past its WIN_CERTIFICATE's dwLength",
		 8, {16, 0, 0, 0, 0, 2, 2, 0, 0x30, 7, 0, 0, 0, 0, 0, 0}},
		{"a bCertificate of one byte", nullptr,
		 "malformed: the signature is not PKCS#7 that can be parsed",
		 8, {9, 0, 0, 0, 0, 2, 2, 0, 0x30, 0, 0, 0, 0, 0, 0, 0}},
		{"a length of 4 bytes, cut after 3", nullptr,
		 "malformed: the signature is not PKCS#7 that can be parsed",
		 8, {13, 0, 0, 0, 0, 2, 2, 0, 0x30, 0x84, 0, 0, 0, 0, 0, 0}},
		{"a length of 5 bytes", nullptr, "malformed: the signature is not PKCS#7 that can be parsed",
		 8, {16, 0, 0, 0, 0, 2, 2, 0, 0x30, 0x85, 0, 0, 0, 0, 0, 2}},
		{"the signed length in 4 bytes",
		 [](const Bytes &g, const Layout &l) {
			 Bytes t = unpadded(g, l);
			 t.insert(t.begin() + 10, {0, 0});
			 t[9] = 0x84;
			 put32(t, 0, t.size());
			 t.resize((t.size() + 7) / 8 * 8);
			 return withTable(g, l, t);
		 },
		 "found", 1},
	};
	for (const Changed &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes b = c.make ? c.make(good, l) : withTable(good, l, c.table);
		CertTable t = kestrom::findCertificateTable(ImageBytes(b.data(), b.size()));
		EXPECT_EQ(show(t), c.want);
		if (t.status == CertTableStatus::malformed) {
			EXPECT_EQ(t.at, l.offset + c.at);
		} else {
			EXPECT_EQ(t.entryCount, c.at);
		}
	}
}

// Where the table as a whole is out of place, its reason as the tool shows
// it gives the table's offset and size and the file's size; where a place
// in the table is at fault, that place.
TEST(CertificateTable, ReasonsSayWhere)
{
	auto good = bytes(signedPath("a/delkdo.dll"));
	Layout l = layout(good);
	auto hex = [](std::uint64_t v) {
		char b[32];
		std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
		return std::string(b);
	};
	Bytes longer = good;
	longer.resize(good.size() + 8);
	Bytes past = good;
	put32(past, l.directory + 4, l.size + 8);
	Bytes junk = withTable(good, l, {10, 0, 0, 0, 0, 2, 2, 0, 0x30, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4});
	const struct {
		const Bytes &image;
		std::string want;
	} cases[] = {
		{longer, "the certificate table is not at the end of the file (" + hex(l.size) + " bytes at offset " +
				 hex(l.offset) + ", in a file of " + hex(longer.size()) + " bytes)"},
		{past, "the certificate table runs past the end of the file (" + hex(l.size + 8) + " bytes at offset " +
			       hex(l.offset) + ", in a file of " + hex(good.size()) + " bytes)"},
		{junk, "the certificate table holds bytes after its last entry that are no WIN_CERTIFICATE (at offset " +
			       hex(l.offset + 16) + ")"},
		{good, ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(kestrom::certTableReason(
				  kestrom::findCertificateTable(ImageBytes(c.image.data(), c.image.size()))),
			  c.want);
}

// Sections whose raw data runs into the certificate table, or stops short
// of it: in the signed image and in one of 65,535 sections (more than one
// batch of the scan), made from the unsigned fixture by appending the
// signed image's table.  Each case changes the image with the table in
// place (sections is the section table's offset, table the certificate
// table's); at is from the table.
struct Into {
	const char *what;
	bool many;
	void (*change)(Bytes &b, std::uint64_t sections, std::uint64_t table);
	std::string want;
	std::uint64_t at;
};

// Section k's PointerToRawData and SizeOfRawData.
void setRaw(Bytes &b, std::uint64_t sections, std::uint64_t k, std::uint64_t raw, std::uint64_t size)
{
	put32(b, sections + 40 * k + 20, raw);
	put32(b, sections + 40 * k + 16, size);
}

TEST(CertificateTable, SectionsIntoTheTable)
{
	auto good = bytes(signedPath("a/delkdo.dll"));
	Layout l = layout(good);
	Bytes entry(good.begin() + static_cast<long>(l.offset), good.end());
	auto many = bytes(PE_FIXTURES_DIR "/other/sections-65535.dll");
	ASSERT_EQ(many.size() % 8, 0u);
	Layout m = layout(many);
	many.insert(many.end(), entry.begin(), entry.end());
	put32(many, m.directory, many.size() - entry.size());
	put32(many, m.directory + 4, entry.size());
	const std::string into = "malformed: a section's raw data runs into the certificate table";
	// The images' FileAlignment is 0x200: a PointerToRawData is placed
	// rounded down to a multiple of 0x200, as the loader places it;
	// placedEnd is the file's end placed so.
	constexpr std::uint64_t placedEnd = UINT64_MAX;
	const Into cases[] = {
		{"as signed", false, [](Bytes &, std::uint64_t, std::uint64_t) {}, "found", 0},
		{"the first section's last byte in the table", false,
		 [](Bytes &b, std::uint64_t s, std::uint64_t t) { setRaw(b, s, 0, 0x400, t - 0x400 + 1); }, into, 0},
		{"the first section ending where the table begins", false,
		 [](Bytes &b, std::uint64_t s, std::uint64_t t) { setRaw(b, s, 0, 0x400, t - 0x400); }, "found", 0},
		{"the first section inside the table", false,
		 [](Bytes &b, std::uint64_t s, std::uint64_t t) { setRaw(b, s, 0, t + 0x208, 8); }, into, 0x200},
		{"the first section inside the table, of no raw data", false,
		 [](Bytes &b, std::uint64_t s, std::uint64_t t) { setRaw(b, s, 0, t + 8, 0); }, "found", 0},
		// Where the table ends, past it as it stands and in it once placed,
		// as the version reader would read it.
		{"the first section from where the table ends", false,
		 [](Bytes &b, std::uint64_t s, std::uint64_t) { setRaw(b, s, 0, b.size(), 8); }, into, placedEnd},
		{"the first section from the first multiple of 0x200 past the table", false,
		 [](Bytes &b, std::uint64_t s, std::uint64_t) { setRaw(b, s, 0, (b.size() + 0x1ff) / 0x200 * 0x200, 8); },
		 "found", 0},
		{"65,535 sections", true, [](Bytes &, std::uint64_t, std::uint64_t) {}, "found", 0},
		{"the last of 65,535 into the table", true,
		 [](Bytes &b, std::uint64_t s, std::uint64_t t) { setRaw(b, s, 65534, t / 0x200 * 0x200, t % 0x200 + 1); },
		 into, 0},
		{"65,534 counted, the header after them into the table", true,
		 [](Bytes &b, std::uint64_t s, std::uint64_t t) {
			 setRaw(b, s, 65534, t / 0x200 * 0x200, t % 0x200 + 1);
			 b[u32(b, 60) + 6] = 0xfe;
		 },
		 "found", 0},
	};
	for (const Into &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes b = c.many ? many : good;
		Layout at = layout(b);
		std::uint64_t sections = at.checkSum - 64 + u16(b, u32(b, 60) + 20);
		c.change(b, sections, at.offset);
		CertTable t = kestrom::findCertificateTable(ImageBytes(b.data(), b.size()));
		EXPECT_EQ(show(t), c.want);
		if (t.status == CertTableStatus::malformed) {
			EXPECT_EQ(t.at, c.at == placedEnd ? b.size() / 0x200 * 0x200 : at.offset + c.at);
		}
	}
}

// A signed file cut short after it was opened: where the reader reads the
// headers, the directory or the table's header, the read fails and says so
// (unreadable); the same bytes cut short in memory are malformed.  A file
// cut after the table was found cannot be hashed.
TEST(CertificateTable, FileCutShortWhileOpen)
{
	std::string good = signedPath("a/delkdo.dll");
	auto b = bytes(good);
	Layout l = layout(b);
#ifdef _WIN32
	unsigned long id = GetCurrentProcessId();
#else
	unsigned long id = static_cast<unsigned long>(getpid());
#endif
	std::string path = testing::TempDir() + "pe_signature_cut_short." + std::to_string(id) + ".dll";
	struct Removed {
		const std::string &path;
		~Removed() { std::filesystem::remove(path); }
	} removed{path};
	for (std::uint64_t cut : {std::uint64_t{0}, std::uint64_t{64}, l.directory, l.offset + 4}) {
		SCOPED_TRACE("cut at " + std::to_string(cut));
		std::ofstream(path, std::ios::binary | std::ios::trunc)
			.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
		kestrom::os::File f;
		ASSERT_FALSE(kestrom::os::openFile(path, f));
		std::error_code e;
		std::filesystem::resize_file(path, cut, e);
		ASSERT_FALSE(e) << e.message();
		EXPECT_EQ(show(kestrom::findCertificateTable(ImageBytes(f))), "unreadable: the file cannot be read");
		CertTable inMemory = kestrom::findCertificateTable(ImageBytes(b.data(), static_cast<std::size_t>(cut)));
		EXPECT_EQ(inMemory.status, CertTableStatus::malformed) << show(inMemory);
	}
	std::ofstream(path, std::ios::binary | std::ios::trunc)
		.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
	kestrom::os::File f;
	ASSERT_FALSE(kestrom::os::openFile(path, f));
	CertTable t = kestrom::findCertificateTable(ImageBytes(f));
	ASSERT_EQ(show(t), "found");
	std::error_code e;
	std::filesystem::resize_file(path, l.directory, e);
	ASSERT_FALSE(e) << e.message();
	Chunks got;
	EXPECT_EQ(kestrom::hashImage(ImageBytes(f), t, Chunks::sink, &got).why(), "the file cannot be read");
}

} // namespace
