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

namespace kestrom::pe {

inline unsigned rd16(const unsigned char *p) { return p[0] | static_cast<unsigned>(p[1]) << 8; }

inline u64 rd32(const unsigned char *p) { return rd16(p) | static_cast<u64>(rd16(p + 2)) << 16; }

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

} // namespace kestrom::pe

#endif
