// SPDX-License-Identifier: MIT
// The first steps of every reader of a PE file: the DOS header, the
// signature, the file header and the optional header as far as its count
// of data directories, each range checked against the file before it is
// read.  The readers go on from here to what each of them wants.
#ifndef KESTROM_TOOLS_PE_HEADERS_HPP
#define KESTROM_TOOLS_PE_HEADERS_HPP

#include <cstddef>
#include <cstring>

#include "pe_format.hpp"

namespace kestrom::pe {

inline unsigned rd16(const unsigned char *p) { return p[0] | static_cast<unsigned>(p[1]) << 8; }

inline u64 rd32(const unsigned char *p) { return rd16(p) | static_cast<u64>(rd16(p + 2)) << 16; }

struct Headers {
	// notPe: no "MZ", or a DOS header leading to no "PE\0\0"; malformed and
	// unreadable come with reason.
	enum Status { ok, notPe, malformed, unreadable } status = ok;
	const char *reason = nullptr;
	unsigned machine = 0;  // once the file header is read
	u64 optional = 0;      // the optional header's offset
	u64 fixed = 0;         // the size of its fixed part, up to the directories
	u64 optionalSize = 0;  // SizeOfOptionalHeader
	u64 sectionCount = 0;
	u64 fileAlignment = 0;
	u64 directories = 0;   // NumberOfRvaAndSizes
};

// The headers of a file of size bytes; read(off, buf, n) gives n bytes at
// off, which lie in the file, or false when they cannot be read.
template <class Read> Headers readHeaders(u64 size, Read read)
{
	Headers h;
	unsigned char b[fileHeaderSize + 2];
	// n bytes at off, or h's status says why not.
	auto get = [&](u64 off, u64 n, const char *outside) {
		if (off > size || n > size - off) {
			h.status = Headers::malformed, h.reason = outside;
			return false;
		}
		if (!read(off, b, static_cast<std::size_t>(n))) {
			h.status = Headers::unreadable, h.reason = "the file cannot be read";
			return false;
		}
		return true;
	};
	if (!get(0, 2, nullptr) || b[0] != 'M' || b[1] != 'Z') {
		if (h.status != Headers::unreadable)
			h.status = Headers::notPe;
		return h;
	}
	if (size < dosHeaderSize) {
		h.status = Headers::malformed, h.reason = "the DOS header is cut short";
		return h;
	}
	if (!get(e_lfanew, 4, nullptr))
		return h;
	u64 nt = rd32(b);
	if (!get(nt, signatureSize, "e_lfanew points past the end of the file"))
		return h;
	if (std::memcmp(b, "PE\0\0", signatureSize) != 0) {
		h.status = Headers::notPe;
		return h;
	}
	// The file header and the optional header's magic after it.
	u64 fileHeader = nt + signatureSize;
	if (!get(fileHeader, sizeof b, "the file header is cut short"))
		return h;
	h.machine = rd16(b + fh_Machine);
	h.sectionCount = rd16(b + fh_NumberOfSections);
	h.optionalSize = rd16(b + fh_SizeOfOptionalHeader);
	h.optional = fileHeader + fileHeaderSize;
	unsigned magic = rd16(b + fileHeaderSize + oh_Magic);
	h.fixed = magic == magicPe32 ? optionalFixed32 : magic == magicPe32Plus ? optionalFixed64 : 0;
	if (!h.fixed) {
		h.status = Headers::malformed, h.reason = "the optional header is neither PE32 nor PE32+";
		return h;
	}
	if (!get(h.optional + oh_FileAlignment, 4, "the optional header is cut short"))
		return h;
	h.fileAlignment = rd32(b);
	if (!get(h.optional + h.fixed - numberOfRvaAndSizesSize, 4, "the optional header is cut short"))
		return h;
	h.directories = rd32(b);
	return h;
}

} // namespace kestrom::pe

#endif
