// SPDX-License-Identifier: MIT
// The first steps of every reader of a PE file: the DOS header, the
// signature, the file header and the optional header as far as its count
// of data directories, each range checked against the file before it is
// read.  The readers go on from here to what each of them wants.
#ifndef KESTROM_TOOLS_PE_HEADERS_HPP
#define KESTROM_TOOLS_PE_HEADERS_HPP

#include <cstddef>

#include "pe_bytes.hpp"
#include "pe_format.hpp"

namespace kestrom {

// What a reader of the PE format finds (see each reader for what each
// means to it).
enum class PeStatus { ok, noVersion, notPe, malformed, unreadable };

namespace pe {

inline unsigned rd16(const unsigned char *p) { return p[0] | static_cast<unsigned>(p[1]) << 8; }

inline u64 rd32(const unsigned char *p) { return rd16(p) | static_cast<u64>(rd16(p + 2)) << 16; }

// A step of a reader: ok, on to the next; else the reader's answer, with
// its reason, static text (or nullptr, for notPe).  True when the reader
// stops there, as an Error is true when an operation failed.
struct Finding {
	PeStatus status = PeStatus::ok;
	const char *reason = nullptr;
	explicit operator bool() const { return status != PeStatus::ok; }
};

// n bytes at off into buf, n at most the buffer's size: ok; malformed,
// with outside as the reason, when they are not all in the image;
// unreadable when the file cannot give them.
Finding readRange(const ImageBytes &image, u64 off, void *buf, u64 n, const char *outside);

// status: ok; notPe without "MZ", or with a whole DOS header leading to no
// "PE\0\0"; malformed or unreadable with reason.  The fields are read in
// this order, each once its range is checked; those not yet read are 0.
struct Headers {
	PeStatus status = PeStatus::ok;
	const char *reason = nullptr;
	unsigned machine = 0;  // once the file header is read
	u64 optional = 0;      // the optional header's offset
	u64 fixed = 0;         // the size of its fixed part, up to the directories
	u64 optionalSize = 0;  // SizeOfOptionalHeader
	u64 sectionCount = 0;
	u64 fileAlignment = 0;
	u64 directories = 0;   // NumberOfRvaAndSizes
	// The section table's offset: it follows the optional header.
	u64 sections() const { return optional + optionalSize; }
};

Headers readHeaders(const ImageBytes &image);

} // namespace pe
} // namespace kestrom

#endif
