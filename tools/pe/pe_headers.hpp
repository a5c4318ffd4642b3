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

// A section's raw data in the file, placed as the loader places it: from
// its PointerToRawData rounded down to a multiple of 0x200 where
// FileAlignment is at least 0x200 (as it stands where it is less), for its
// SizeOfRawData bytes.  Every reader of the image places a section through
// this, so that the bytes one reader takes are the bytes another checks.
struct RawData {
	u64 offset, size;
};
RawData placeRawData(const Headers &h, const unsigned char *sectionHeader);

// The bytes of the image that its Authenticode digest leaves out: the
// CheckSum, and when the optional header counts directory 4 and has room
// for it, that directory and the certificate table it names, as it names
// it (whether that is where a table belongs is the table reader's
// concern).  Read once the headers are ok; the answer is ok or why
// directory 4 could not be read.
struct Unhashed {
	u64 checkSum = 0;          // checkSumSize bytes
	u64 directory = 0;         // dataDirectorySize bytes; 0 when not counted
	bool room = false;         // SizeOfOptionalHeader holds it; only then is it read
	u64 table = 0, tableSize = 0;
};
Fault readUnhashed(const ImageBytes &image, const Headers &h, Unhashed &out);

} // namespace kestrom::pe

#endif
