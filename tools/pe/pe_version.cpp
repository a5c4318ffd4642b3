// SPDX-License-Identifier: MIT
// Reads a PE file's FILEVERSION from its version resource: the headers, the
// section that holds the resource tree, the tree's three levels and the
// version block.  One walk over the image's bytes, from memory or a file;
// every range is checked against the file size, or the section it must lie
// in, before it is read.
#include "pe_version.hpp"

#include <cstring>

#include "pe_format.hpp"
#include "pe_headers.hpp"

namespace kestrom {
namespace {

using pe::Fault;
using pe::readRange;
using pe::u64;

constexpr Fault fine{};
constexpr Fault malformed(const char *why) { return {PeStatus::malformed, why}; }
constexpr Fault noVersion(const char *why) { return {PeStatus::noVersion, why}; }

using pe::rd16;
using pe::rd32;

// File bytes [raw, raw + len) hold RVAs [va, va + len); reads are still
// checked against the file's size.
struct Section {
	u64 va, len, raw;
	// [rva, rva + n) inside the section.
	bool holds(u64 rva, u64 n) const { return rva >= va && rva - va <= len && n <= len - (rva - va); }
	u64 offset(u64 rva) const { return raw + (rva - va); }
};

// What the optional header says of the resource tree: its directory's RVA
// (0: none) and Size.  Only the directories up to the resource one must fit
// in SizeOfOptionalHeader.  The section table must lie in the file.
struct Resources {
	u64 rva, size;
};

Fault readResourceDirectory(const ImageBytes &image, const pe::Headers &h, Resources &out)
{
	unsigned char b[pe::dataDirectorySize];
	u64 dirs = h.directories, used = dirs < pe::IMAGE_DIRECTORY_ENTRY_RESOURCE + 1
					 ? dirs
					 : pe::IMAGE_DIRECTORY_ENTRY_RESOURCE + 1;
	if (h.optionalSize < h.fixed + pe::dataDirectorySize * used)
		return malformed("SizeOfOptionalHeader cannot hold the data directories");
	out = {0, 0};
	if (dirs > pe::IMAGE_DIRECTORY_ENTRY_RESOURCE) {
		u64 at = h.optional + h.fixed + pe::IMAGE_DIRECTORY_ENTRY_RESOURCE * pe::dataDirectorySize;
		if (Fault f = readRange(image, at, b, pe::dataDirectorySize,
					  "the optional header is cut short"))
			return f;
		out = {rd32(b), rd32(b + 4)};
	}
	if (h.sections() > image.size() ||
	    h.sectionCount * pe::sectionHeaderSize > image.size() - h.sections())
		return malformed("the section table runs past the end of the file");
	return fine;
}

// The section holding [rva, rva + n), whose data must lie in the file.  The
// whole table is read, in batches so that 65,535 sections take few reads:
// the loader refuses sections that overlap or are out of order, and a
// reader that took the first of two sections holding an RVA could read
// what Windows does not.
Fault findSection(const ImageBytes &image, const pe::Headers &h, u64 rva, u64 n, Section &out,
		    const char *none)
{
	constexpr u64 batch = 100;
	unsigned char b[batch * pe::sectionHeaderSize];
	u64 end = 0, rawEnd = 0;
	bool found = false;
	for (u64 i = 0; i < h.sectionCount;) {
		u64 k = h.sectionCount - i < batch ? h.sectionCount - i : batch;
		if (Fault f = readRange(image, h.sections() + i * pe::sectionHeaderSize, b,
					k * pe::sectionHeaderSize, "the section table runs past the end of the file"))
			return f;
		for (u64 j = 0; j < k; j++) {
			const unsigned char *sh = b + j * pe::sectionHeaderSize;
			pe::RawData raw = pe::placeRawData(h, sh);
			u64 vsize = rd32(sh + pe::sh_VirtualSize), rawSize = raw.size;
			Section sec{rd32(sh + pe::sh_VirtualAddress), vsize && vsize < rawSize ? vsize : rawSize,
				    raw.offset};
			if (i + j && sec.va < end)
				return malformed("the sections overlap or are out of order");
			end = sec.va + (vsize ? vsize : rawSize);
			if (!found && sec.holds(rva, n)) {
				out = sec;
				rawEnd = sec.raw + rawSize;
				found = true;
			}
		}
		i += k;
	}
	if (!found)
		return malformed(none);
	if (rawEnd > image.size())
		return malformed("a section's data runs past the end of the file");
	return fine;
}

// Where the resource tree and the version data are read from: the image,
// but for the bytes that its Authenticode digest leaves out.  A version read
// from those could be changed after signing with the signature still
// whole, so that it is malformed, whether the image is signed or not.
struct Resource {
	const ImageBytes &image;
	pe::Unhashed gaps;

	// n bytes at off into buf, as readRange reads them, none of them left
	// out of the digest.
	Fault read(u64 off, void *buf, u64 n, const char *outside) const
	{
		if (Fault f = readRange(image, off, buf, n, outside))
			return f;
		const struct {
			u64 at, size;
			const char *why;
		} left[] = {
			{gaps.checkSum, pe::checkSumSize,
			 "the version resource is read from the CheckSum, which no signature covers"},
			{gaps.directory, gaps.room ? pe::dataDirectorySize : 0,
			 "the version resource is read from the certificate table's directory, which no signature covers"},
			{gaps.table, gaps.tableSize,
			 "the version resource is read from the certificate table, which no signature covers"},
		};
		for (const auto &l : left)
			if (l.size && off < l.at + l.size && off + n > l.at)
				return {PeStatus::malformed, l.why, off > l.at ? off : l.at};
		return fine;
	}
};

// One level of the resource tree: the directory at offset dir from the
// tree's start (rsrc), whose entries must lie in sec.
struct Level {
	u64 count;     // its entries
	u64 found;     // OffsetToData of the entry taken
	bool matched;  // whether an entry was taken
};

// Takes the first entry, or with id the ID entry whose 16-bit ID it is.
Fault readLevel(const Resource &in, const Section &sec, u64 rsrc, u64 dir, const u64 *id,
		  Level &out)
{
	constexpr u64 batch = 512;
	unsigned char b[batch * pe::resourceEntrySize];
	u64 rva = rsrc + dir;
	if (!sec.holds(rva, pe::resourceDirectorySize))
		return malformed("a resource directory runs past its section");
	if (Fault f = in.read(sec.offset(rva), b, pe::resourceDirectorySize,
				"a resource directory runs past the end of the file"))
		return f;
	u64 named = rd16(b + pe::rd_NumberOfNamedEntries);
	out.count = named + rd16(b + pe::rd_NumberOfIdEntries);
	out.matched = false;
	u64 entries = rva + pe::resourceDirectorySize;
	if (!sec.holds(entries, out.count * pe::resourceEntrySize))
		return malformed("a resource directory's entries run past its section");
	if (!id) { // the first entry, whatever it is
		if (out.count) {
			if (Fault f = in.read(sec.offset(entries), b, pe::resourceEntrySize,
						"a resource directory's entries run past the end of the file"))
				return f;
			out.found = rd32(b + pe::re_OffsetToData);
			out.matched = true;
		}
		return fine;
	}
	// Windows looks an ID up by halving the sorted entries: in entries out of
	// order it may find another or none, so every ID is read and their order
	// checked.
	u64 last = 0;
	for (u64 i = named; i < out.count;) {
		u64 k = out.count - i < batch ? out.count - i : batch;
		if (Fault f = in.read(sec.offset(entries + i * pe::resourceEntrySize), b,
					k * pe::resourceEntrySize,
					"a resource directory's entries run past the end of the file"))
			return f;
		for (u64 j = 0; j < k; j++) {
			const unsigned char *e = b + j * pe::resourceEntrySize;
			u64 name = rd32(e + pe::re_Name) & 0xffff;
			if (i + j > named && name <= last)
				return malformed("the resource entries are out of order or repeated");
			last = name;
			if (name == *id) {
				out.found = rd32(e + pe::re_OffsetToData);
				out.matched = true;
			}
		}
		i += k;
	}
	return fine;
}

// The subdirectory an entry of the directory at dir points to; it must lie
// after that directory's entries, so that no walk can lead back to itself
// or a parent.
Fault subdirectory(const Level &l, u64 dir, u64 &next)
{
	if (!(l.found & pe::subdirectoryFlag))
		return malformed("a resource entry is data where a subdirectory belongs");
	next = l.found & ~pe::subdirectoryFlag;
	if (next < dir + pe::resourceDirectorySize + l.count * pe::resourceEntrySize)
		return malformed("the resource tree points back into itself");
	return fine;
}

// Type 16, ID 1, first language: the data entry's RVA and Size.
Fault readTree(const Resource &in, const Section &sec, u64 rsrc, u64 &dataRva, u64 &dataSize,
	      std::uint32_t &languages)
{
	Level l;
	u64 dir = 0, next = 0;
	static constexpr u64 ids[] = {pe::RT_VERSION, pe::VS_VERSION_INFO};
	static const char *const missing[] = {"no version resource (type 16)",
					      "no version resource with ID 1"};
	for (int k = 0; k < 2; k++) {
		if (Fault f = readLevel(in, sec, rsrc, dir, &ids[k], l))
			return f;
		if (!l.matched)
			return noVersion(missing[k]);
		if (Fault f = subdirectory(l, dir, next))
			return f;
		dir = next;
	}
	if (Fault f = readLevel(in, sec, rsrc, dir, nullptr, l))
		return f;
	if (!l.matched)
		return noVersion("the version resource has no language");
	if (l.found & pe::subdirectoryFlag)
		return malformed("a resource entry is a subdirectory where data belongs");
	languages = static_cast<std::uint32_t>(l.count);
	if (!sec.holds(rsrc + l.found, pe::dataEntrySize))
		return malformed("the version's data entry runs past its section");
	unsigned char b[pe::de_Size + 4];
	if (Fault f = in.read(sec.offset(rsrc + l.found), b, sizeof b,
				"the version's data entry runs past the end of the file"))
		return f;
	dataRva = rd32(b + pe::de_OffsetToData);
	dataSize = rd32(b + pe::de_Size);
	return fine;
}

// The version block's fixed part, checked, and its FILEVERSION.
Fault readVersionBlock(const Resource &in, const Section &sec, u64 rva, u64 size,
			 std::uint16_t part[4])
{
	unsigned char b[pe::versionFixedEnd];
	if (size < pe::versionFixedEnd)
		return malformed("the version data is shorter than its fixed part");
	if (Fault f = in.read(sec.offset(rva), b, sizeof b,
				"the version data runs past the end of the file"))
		return f;
	static const char key[] = "V\0S\0_\0V\0E\0R\0S\0I\0O\0N\0_\0I\0N\0F\0O\0\0";
	u64 length = rd16(b + pe::vi_wLength);
	if (length > size || length < pe::versionFixedEnd)
		return malformed("the version block's length does not fit its data");
	if (rd16(b + pe::vi_wValueLength) < pe::fixedFileInfoSize)
		return malformed("the version block has no fixed part");
	if (std::memcmp(b + pe::vi_szKey, key, sizeof key) != 0)
		return malformed("the version block's key is not VS_VERSION_INFO");
	const unsigned char *ffi = b + pe::vi_Value;
	if (rd32(ffi + pe::ffi_dwSignature) != pe::fixedFileInfoSignature)
		return malformed("the fixed part's signature is not 0xFEEF04BD");
	// Each of MS and LS is a high:low pair of 16-bit parts.
	const unsigned char *ms = ffi + pe::ffi_dwFileVersionMS, *ls = ffi + pe::ffi_dwFileVersionLS;
	part[0] = static_cast<std::uint16_t>(rd16(ms + 2));
	part[1] = static_cast<std::uint16_t>(rd16(ms));
	part[2] = static_cast<std::uint16_t>(rd16(ls + 2));
	part[3] = static_cast<std::uint16_t>(rd16(ls));
	return fine;
}

// The version, walked to: the answer ok, or where the walk stopped.
Fault walk(const ImageBytes &image, PeVersion &v)
{
	pe::Headers h = pe::readHeaders(image);
	v.machine = static_cast<std::uint16_t>(h.machine);
	if (h.status != PeStatus::ok)
		return {h.status, h.reason};
	Resources res;
	if (Fault f = readResourceDirectory(image, h, res))
		return f;
	if (!res.rva)
		return noVersion("no resource directory");
	if (!res.size)
		return malformed("the resource directory's Size is 0");
	Resource in{image, {}};
	if (Fault f = pe::readUnhashed(image, h, in.gaps))
		return f;
	Section sec;
	if (Fault f = findSection(image, h, res.rva, pe::resourceDirectorySize, sec,
				    "the resource directory is in no section"))
		return f;
	u64 rva = 0, size = 0;
	if (Fault f = readTree(in, sec, res.rva, rva, size, v.languages))
		return f;
	// The data, usually in the same section as the tree.
	if (!sec.holds(rva, size))
		if (Fault f = findSection(image, h, rva, size, sec, "the version data is in no section"))
			return f;
	return readVersionBlock(in, sec, rva, size, v.part);
}

} // namespace

PeVersion readPeVersion(const ImageBytes &image) noexcept
{
	PeVersion v{};
	Fault f = walk(image, v);
	v.status = f.status;
	v.reason = f.reason;
	v.at = f.at;
	if (f) {
		std::memset(v.part, 0, sizeof v.part);
		v.languages = 0;
	}
	return v;
}

PeVersion readPeVersion(const unsigned char *data, std::size_t size) noexcept
{
	return readPeVersion(ImageBytes(data, size));
}

std::string versionReason(const PeVersion &v)
{
	return v.reason ? pe::placedReason(v.reason, v.at) : "";
}

} // namespace kestrom
