// SPDX-License-Identifier: MIT
// The FILEVERSION that a Windows executable or DLL records in its version
// resource, read without Windows, so that kestrom-catalog can compare a
// product's installed files with the catalogue.
#ifndef KESTROM_TOOLS_PE_VERSION_HPP
#define KESTROM_TOOLS_PE_VERSION_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "pe_bytes.hpp"

namespace kestrom {

// The version is the binary one of the fixed part (VS_FIXEDFILEINFO) of
// resource type 16, name ID 1, first language entry: the one Windows's
// version API reports for a file carrying one language.  Both PE32 and PE32+,
// DLL or EXE.  Offsets are read as the Windows loader reads them: a
// section's PointerToRawData rounded down to a multiple of 0x200 where
// FileAlignment is at least 0x200, and a resource ID as its low 16 bits.
// The answers (PeStatus), the first that applies:
//
// notPe      the bytes do not start with "MZ" (an empty or a text file), or
//            the 64-byte DOS header is whole and e_lfanew leads, inside the
//            file, to something other than "PE\0\0".
// malformed  "MZ" but shorter than its DOS header, or e_lfanew leading past
//            the end; or the signature is there and after it:
//            - the file or optional header is cut short, the optional header
//              is neither PE32 (0x10b) nor PE32+ (0x20b), or its
//              SizeOfOptionalHeader cannot hold the directories it counts up
//              to the resource one;
//            - the section table is not wholly inside the file, or two
//              sections overlap or are out of order (by VirtualAddress);
//            - the resource directory's Size is 0, or its RVA is in no
//              section's bytes (a section holds VirtualSize bytes,
//              SizeOfRawData when that is 0, never more than SizeOfRawData),
//              or that section's data runs past the end of the file;
//            - a directory's entries reach past that section; the ID entries
//              of the root or of type 16 are out of order or repeated (Windows
//              halves a sorted list, and would find another or none); an
//              entry flags
//              a subdirectory where a data entry belongs or the reverse; a
//              subdirectory does not lie after the entries that point to it
//              (so no directory can lead back to itself or its parent);
//            - the data entry is past the section, or its data is not wholly
//              in one section, whose data must lie in the file;
//            - the data: its wLength is more than the entry's Size or less
//              than the 92 bytes up to the end of the fixed part, its
//              wValueLength less than the 52 of the fixed part, its key not
//              "VS_VERSION_INFO" or the fixed part's signature not 0xFEEF04BD;
//            - a byte that the tree or the version data is read from is one
//              that the image's Authenticode digest leaves out (the CheckSum,
//              directory 4 or the certificate table it names), so that it
//              could be changed after signing; at is the first such byte.
// noVersion  none of the above, and the image has no resource directory (too
//            few data directories, or RVA 0), no type 16 among the root's ID
//            entries, no ID 1 among that type's, or no entry under ID 1.
// unreadable from a file only: it cannot be read (it has shrunk since it
//            was opened, or a read failed).
// ok         part holds the version, most significant first: the high and
//            low halves of dwFileVersionMS, then of dwFileVersionLS;
//            languages counts the entries under ID 1, of which the first is
//            taken whatever the user's language, so that the answer does not
//            depend on who asks.  With any other status both are 0.
//
// Every malformed, noVersion and unreadable answer comes with a reason: a
// short phrase, in these words, of what was wrong or missing, and where it
// names a place in the file, at is its offset (else 0).
//
// It never throws, recurses or reads more than the ranges it checks; from
// memory it allocates nothing, from a file only the pages that ImageBytes
// keeps.  The work is bounded by the bytes of the headers, the one section
// table scan (two when the data is in another section than the tree) and
// three directories.
struct PeVersion {
	PeStatus status;
	std::uint16_t part[4];  // only when status is ok
	const char *reason;     // static text, or nullptr when there is none
	std::uint16_t machine;  // the file header's Machine, 0 before it is read
	std::uint32_t languages; // the entries under ID 1, when status is ok
	std::uint64_t at;       // the file offset that reason names, or 0
};

// Only the ranges needed are read; the pages read from a file stay in
// image for its other readers.
PeVersion readPeVersion(const ImageBytes &image) noexcept;

// size bytes at data, which may be null when size is 0.
PeVersion readPeVersion(const unsigned char *data, std::size_t size) noexcept;

// The reason of v, with the offset it names, as the tool shows it; empty
// when there is none.
std::string versionReason(const PeVersion &v);

} // namespace kestrom

#endif
