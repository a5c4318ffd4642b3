// SPDX-License-Identifier: MIT
// Where a PE image keeps its Authenticode signature, and the bytes that the
// signature's image digest covers: the format's side of checking a
// signature, with no cryptography, shared by every platform's checker.
#ifndef KESTROM_TOOLS_PE_SIGNATURE_HPP
#define KESTROM_TOOLS_PE_SIGNATURE_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "pe_bytes.hpp"

namespace kestrom {

// The certificate table (data directory 4, whose VirtualAddress is a file
// offset, not an RVA) and its WIN_CERTIFICATE entries, the first of which
// is the one Windows verifies.  Every byte of the table is accounted for,
// as Windows' certificate padding check does, since bytes that no
// signature covers could be changed without a trace.  The answers:
//
// none       the optional header counts no directory 4, or its Size is 0.
// malformed  the headers are cut short or are no PE image's, or the
//            directory does not hold a table where Authenticode puts it:
//            wholly in the file, after the headers and the section table,
//            at an offset that is a multiple of 8, overlapping no section's
//            raw data, and ending where the file ends; or an entry is wrong:
//            shorter than its header, a dwLength that runs past the table,
//            a revision that is not 2.0 (0x0200), a type that is not PKCS#7
//            SignedData (0x0002), a bCertificate that does not begin with a
//            DER SEQUENCE of definite length inside dwLength, or bytes after
//            that SEQUENCE other than the zeros that round the entry up to
//            a multiple of 8; or the entries do not follow one another
//            exactly, the last one ending where the table ends; or there
//            are more than maxCertEntries of them.
// found      entries[0 .. entryCount) are the entries' DER SignedData.
// unreadable the bytes could not be read.
//
// malformed and unreadable answers have a reason, in these words, and
// where it names a place in the table, at is its file offset (else 0);
// where the table as a whole is not where it belongs, whole is true, with
// its offset and size as directory 4 gives them and the file's size.
// Every range is checked against the image's size before it is read; the
// work is a few reads of the headers and of each entry's first bytes.
enum class CertTableStatus { none, malformed, found, unreadable };

inline constexpr std::size_t maxCertEntries = 8;

struct CertEntry {
	std::uint64_t signature, signatureSize; // the DER SEQUENCE in bCertificate
};

struct CertTable {
	CertTableStatus status;
	const char *reason;          // static text, or nullptr
	std::uint64_t at;            // the offset that reason names, or 0
	std::uint64_t checkSum;      // the offset of the optional header's CheckSum
	std::uint64_t directory;     // the offset of data directory 4
	std::uint64_t offset, size;  // the table
	std::uint64_t fileSize;      // when whole
	bool whole;                  // the reason is of the table's place
	std::size_t entryCount;
	CertEntry entries[maxCertEntries];
};

CertTable findCertificateTable(const ImageBytes &image) noexcept;

// The reason of a malformed or unreadable table as the tool shows it: with
// the offset it names, or the table's place and the file's size.
std::string certTableReason(const CertTable &t);

// The bytes the Authenticode image digest covers, in file order: all of the
// file before the table but the CheckSum field and directory 4 (the linear
// form, which for an image whose sections follow the headers and one
// another is the same as hashing the headers and then each section).
// Given to sink in chunks of at most 64 KiB, each read once, so that a
// large file is hashed in one pass and little memory.
using DigestSink = void (*)(void *ctx, const unsigned char *data, std::size_t n);
Error hashImage(const ImageBytes &image, const CertTable &table, DigestSink sink, void *ctx);

// The DER of entry's SignedData, at most maxSignatureSize bytes: a larger
// one is refused rather than read whole into memory.
inline constexpr std::uint64_t maxSignatureSize = 16 << 20;
Error readSignature(const ImageBytes &image, const CertTable &table, std::size_t entry,
		    std::vector<unsigned char> &out);

} // namespace kestrom

#endif
