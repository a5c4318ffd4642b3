// SPDX-License-Identifier: MIT
// Reads a PE file's FILEVERSION from its version resource: the headers, the
// section that holds the resource tree, the tree's three levels and the
// version block.  One walk over a source that reads n bytes at an offset
// serves both memory and files; every range is checked against the file
// size, or the section it must lie in, before it is read.
#include "pe_version.hpp"

#include <cstring>

#include "pe_format.hpp"
#include "pe_headers.hpp"

namespace kestrom {
namespace {

typedef std::uint64_t u64;


struct Source {
	u64 size;
	bool (*read)(void *ctx, u64 off, void *buf, std::size_t n);
	void *ctx;
};

// What a step found: on to the next step, or the answer with its reason.
struct Step {
	PeStatus status;
	const char *reason;
	bool failed() const { return status != PeStatus::ok; }
};
constexpr Step fine{PeStatus::ok, nullptr};
constexpr Step malformed(const char *why) { return {PeStatus::malformed, why}; }
constexpr Step noVersion(const char *why) { return {PeStatus::noVersion, why}; }

using pe::rd16;
using pe::rd32;

// n bytes at off, which must lie in the file: malformed, saying why, if not.
// n is never more than the caller's buffer.
Step readRange(const Source &s, u64 off, void *buf, u64 n, const char *outside)
{
	if (off > s.size || n > s.size - off)
		return malformed(outside);
	if (!s.read(s.ctx, off, buf, static_cast<std::size_t>(n)))
		return {PeStatus::unreadable, "the file cannot be read"};
	return fine;
}

// File bytes [raw, raw + len) hold RVAs [va, va + len); reads are still
// checked against the file's size.
struct Section {
	u64 va, len, raw;
	// [rva, rva + n) inside the section.
	bool holds(u64 rva, u64 n) const { return rva >= va && rva - va <= len && n <= len - (rva - va); }
	u64 offset(u64 rva) const { return raw + (rva - va); }
};

// What the headers say that the rest of the walk needs.
struct Headers {
	u64 sections;    // the section table's file offset
	u64 sectionCount;
	u64 rawAlign;    // what PointerToRawData is rounded down to
	u64 resourceRva; // 0: none
	u64 resourceSize;
	unsigned machine;
};

Step readHeaders(const Source &s, Headers &h)
{
	unsigned char b[pe::dataDirectorySize];
	pe::Headers ph = pe::readHeaders(
		s.size, [&](u64 off, void *buf, std::size_t n) { return s.read(s.ctx, off, buf, n); });
	h.machine = ph.machine;
	switch (ph.status) {
	case pe::Headers::ok:
		break;
	case pe::Headers::notPe:
		return {PeStatus::notPe, nullptr};
	case pe::Headers::malformed:
		return malformed(ph.reason);
	case pe::Headers::unreadable:
		return {PeStatus::unreadable, ph.reason};
	}
	h.sectionCount = ph.sectionCount;
	h.rawAlign = ph.fileAlignment >= pe::sectorSize ? pe::sectorSize : 1;
	u64 opt = ph.optional, fixed = ph.fixed, optSize = ph.optionalSize;
	// Only the directories up to the resource one must fit.
	u64 dirs = ph.directories, used = dirs < pe::IMAGE_DIRECTORY_ENTRY_RESOURCE + 1
					   ? dirs
					   : pe::IMAGE_DIRECTORY_ENTRY_RESOURCE + 1;
	if (optSize < fixed + pe::dataDirectorySize * used)
		return malformed("SizeOfOptionalHeader cannot hold the data directories");
	h.resourceRva = h.resourceSize = 0;
	if (dirs > pe::IMAGE_DIRECTORY_ENTRY_RESOURCE) {
		u64 at = opt + fixed + pe::IMAGE_DIRECTORY_ENTRY_RESOURCE * pe::dataDirectorySize;
		if (Step st = readRange(s, at, b, pe::dataDirectorySize, "the optional header is cut short");
		    st.failed())
			return st;
		h.resourceRva = rd32(b);
		h.resourceSize = rd32(b + 4);
	}
	h.sections = opt + optSize;
	if (h.sections > s.size || h.sectionCount * pe::sectionHeaderSize > s.size - h.sections)
		return malformed("the section table runs past the end of the file");
	return fine;
}

// The section holding [rva, rva + n), whose data must lie in the file.  The
// whole table is read, in batches so that 65,535 sections take few reads:
// the loader refuses sections that overlap or are out of order, and a
// reader that took the first of two sections holding an RVA could read
// what Windows does not.
Step findSection(const Source &s, const Headers &h, u64 rva, u64 n, Section &out, const char *none)
{
	constexpr u64 batch = 100;
	unsigned char b[batch * pe::sectionHeaderSize];
	u64 end = 0, rawEnd = 0;
	bool found = false;
	for (u64 i = 0; i < h.sectionCount;) {
		u64 k = h.sectionCount - i < batch ? h.sectionCount - i : batch;
		if (Step st = readRange(s, h.sections + i * pe::sectionHeaderSize, b,
					k * pe::sectionHeaderSize, "the section table runs past the end of the file");
		    st.failed())
			return st;
		for (u64 j = 0; j < k; j++) {
			const unsigned char *sh = b + j * pe::sectionHeaderSize;
			u64 vsize = rd32(sh + pe::sh_VirtualSize), rawSize = rd32(sh + pe::sh_SizeOfRawData);
			Section sec{rd32(sh + pe::sh_VirtualAddress), vsize && vsize < rawSize ? vsize : rawSize,
				    rd32(sh + pe::sh_PointerToRawData) / h.rawAlign * h.rawAlign};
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
	if (rawEnd > s.size)
		return malformed("a section's data runs past the end of the file");
	return fine;
}

// One level of the resource tree: the directory at offset dir from the
// tree's start (rsrc), whose entries must lie in sec.
struct Level {
	u64 count;     // its entries
	u64 found;     // OffsetToData of the entry taken
	bool matched;  // whether an entry was taken
};

// Takes the first entry, or with id the ID entry whose 16-bit ID it is.
Step readLevel(const Source &s, const Section &sec, u64 rsrc, u64 dir, const u64 *id, Level &out)
{
	constexpr u64 batch = 512;
	unsigned char b[batch * pe::resourceEntrySize];
	u64 rva = rsrc + dir;
	if (!sec.holds(rva, pe::resourceDirectorySize))
		return malformed("a resource directory runs past its section");
	if (Step st = readRange(s, sec.offset(rva), b, pe::resourceDirectorySize,
				"a resource directory runs past the end of the file");
	    st.failed())
		return st;
	u64 named = rd16(b + pe::rd_NumberOfNamedEntries);
	out.count = named + rd16(b + pe::rd_NumberOfIdEntries);
	out.matched = false;
	u64 entries = rva + pe::resourceDirectorySize;
	if (!sec.holds(entries, out.count * pe::resourceEntrySize))
		return malformed("a resource directory's entries run past its section");
	if (!id) { // the first entry, whatever it is
		if (out.count) {
			if (Step st = readRange(s, sec.offset(entries), b, pe::resourceEntrySize,
						"a resource directory's entries run past the end of the file");
			    st.failed())
				return st;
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
		if (Step st = readRange(s, sec.offset(entries + i * pe::resourceEntrySize), b,
					k * pe::resourceEntrySize,
					"a resource directory's entries run past the end of the file");
		    st.failed())
			return st;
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
Step subdirectory(const Level &l, u64 dir, u64 &next)
{
	if (!(l.found & pe::subdirectoryFlag))
		return malformed("a resource entry is data where a subdirectory belongs");
	next = l.found & ~pe::subdirectoryFlag;
	if (next < dir + pe::resourceDirectorySize + l.count * pe::resourceEntrySize)
		return malformed("the resource tree points back into itself");
	return fine;
}

// Type 16, ID 1, first language: the data entry's RVA and Size.
Step readTree(const Source &s, const Section &sec, u64 rsrc, u64 &dataRva, u64 &dataSize,
	      std::uint32_t &languages)
{
	Level l;
	u64 dir = 0, next = 0;
	static constexpr u64 ids[] = {pe::RT_VERSION, pe::VS_VERSION_INFO};
	static const char *const missing[] = {"no version resource (type 16)",
					      "no version resource with ID 1"};
	for (int k = 0; k < 2; k++) {
		if (Step st = readLevel(s, sec, rsrc, dir, &ids[k], l); st.failed())
			return st;
		if (!l.matched)
			return noVersion(missing[k]);
		if (Step st = subdirectory(l, dir, next); st.failed())
			return st;
		dir = next;
	}
	if (Step st = readLevel(s, sec, rsrc, dir, nullptr, l); st.failed())
		return st;
	if (!l.matched)
		return noVersion("the version resource has no language");
	if (l.found & pe::subdirectoryFlag)
		return malformed("a resource entry is a subdirectory where data belongs");
	languages = static_cast<std::uint32_t>(l.count);
	if (!sec.holds(rsrc + l.found, pe::dataEntrySize))
		return malformed("the version's data entry runs past its section");
	unsigned char b[pe::de_Size + 4];
	if (Step st = readRange(s, sec.offset(rsrc + l.found), b, sizeof b,
				"the version's data entry runs past the end of the file");
	    st.failed())
		return st;
	dataRva = rd32(b + pe::de_OffsetToData);
	dataSize = rd32(b + pe::de_Size);
	return fine;
}

// The version block's fixed part, checked, and its FILEVERSION.
Step readVersionBlock(const Source &s, const Section &sec, u64 rva, u64 size, std::uint16_t part[4])
{
	unsigned char b[pe::versionFixedEnd];
	if (size < pe::versionFixedEnd)
		return malformed("the version data is shorter than its fixed part");
	if (Step st = readRange(s, sec.offset(rva), b, sizeof b,
				"the version data runs past the end of the file");
	    st.failed())
		return st;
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

Step walk(const Source &s, PeVersion &v)
{
	Headers h{};
	Step st = readHeaders(s, h);
	v.machine = static_cast<std::uint16_t>(h.machine);
	if (st.failed())
		return st;
	if (!h.resourceRva)
		return noVersion("no resource directory");
	if (!h.resourceSize)
		return malformed("the resource directory's Size is 0");
	Section sec;
	st = findSection(s, h, h.resourceRva, pe::resourceDirectorySize, sec,
			 "the resource directory is in no section");
	if (st.failed())
		return st;
	u64 rva = 0, size = 0;
	if (st = readTree(s, sec, h.resourceRva, rva, size, v.languages); st.failed())
		return st;
	// The data, usually in the same section as the tree.
	if (!sec.holds(rva, size) &&
	    (st = findSection(s, h, rva, size, sec, "the version data is in no section")).failed())
		return st;
	return readVersionBlock(s, sec, rva, size, v.part);
}

PeVersion readFrom(const Source &s)
{
	PeVersion v{};
	Step st = walk(s, v);
	v.status = st.status;
	v.reason = st.reason;
	if (st.failed()) {
		std::memset(v.part, 0, sizeof v.part);
		v.languages = 0;
	}
	return v;
}

bool memoryRead(void *ctx, u64 off, void *buf, std::size_t n)
{
	std::memcpy(buf, static_cast<const unsigned char *>(ctx) + off, n);
	return true;
}

// A file read through one page kept in memory: the headers, the section
// table's start and most of a resource tree lie each in a few pages, so
// the walk makes a few reads of the file instead of one a field.
struct PagedFile {
	static constexpr std::size_t pageSize = 4096;
	explicit PagedFile(const os::File &f) : file(f) {}
	const os::File &file;
	u64 start = 0, length = 0; // the bytes of the file that page holds
	unsigned char page[pageSize];
};

bool fileRead(void *ctx, u64 off, void *buf, std::size_t n)
{
	auto &f = *static_cast<PagedFile *>(ctx);
	if (n > PagedFile::pageSize)
		return f.file.readAt(off, buf, n);
	if (off < f.start || off - f.start > f.length || n > f.length - (off - f.start)) {
		// The page from off, or so much of it as the file holds; the walk
		// has checked that [off, off + n) is in the file.
		u64 rest = f.file.size() - off;
		f.length = 0;
		if (!f.file.readAt(off, f.page, rest < PagedFile::pageSize ? rest : PagedFile::pageSize))
			return false;
		f.start = off;
		f.length = rest < PagedFile::pageSize ? rest : PagedFile::pageSize;
	}
	std::memcpy(buf, f.page + (off - f.start), n);
	return true;
}

} // namespace

PeVersion readPeVersion(const unsigned char *data, std::size_t size) noexcept
{
	return readFrom({size, memoryRead, const_cast<unsigned char *>(data)});
}

PeVersion readPeVersion(const os::File &file) noexcept
{
	PagedFile paged(file);
	return readFrom({file.size(), fileRead, &paged});
}

PeVersion readPeFileVersion(const char *path) noexcept
{
	os::File f;
	if (!path || os::openFile(path, f))
		return {PeStatus::unreadable, {0, 0, 0, 0}, "not a regular file that can be read", 0, 0};
	return readPeVersion(f);
}

} // namespace kestrom
