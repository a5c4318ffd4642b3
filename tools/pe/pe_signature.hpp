// SPDX-License-Identifier: MIT
// Where a PE image keeps its Authenticode signature, and the bytes that the
// signature's image digest covers: the format's side of checking a
// signature, with no cryptography, shared by every platform's checker.
#ifndef KESTROM_TOOLS_PE_SIGNATURE_HPP
#define KESTROM_TOOLS_PE_SIGNATURE_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "error.hpp"
#include "pe_bytes.hpp"

namespace kestrom {

// The certificate table (data directory 4, whose VirtualAddress is a file
// offset, not an RVA) and its first WIN_CERTIFICATE, the one Windows
// verifies.  The answers:
//
// none       the optional header counts no directory 4, or its Size is 0.
// malformed  the headers are cut short or are no PE image's, or the
//            directory does not hold a table where Authenticode puts it:
//            wholly in the file, after the headers and the section table,
//            and ending where the file ends (bytes after it would be covered
//            by no signature, so a file with them is never called signed);
//            or the first WIN_CERTIFICATE is shorter than its header, its
//            dwLength runs past the table, its revision is not 2.0 (0x0200)
//            or its type is not PKCS#7 SignedData (0x0002).
// found      signature and signatureSize are its bCertificate.
// unreadable the bytes could not be read.
//
// malformed and unreadable answers have a reason, in these words.  Every
// range is checked against the image's size before it is read; the work is
// a few reads of the headers.
enum class CertTableStatus { none, malformed, found, unreadable };

struct CertTable {
	CertTableStatus status;
	const char *reason;          // static text, or nullptr
	std::uint64_t checkSum;      // the offset of the optional header's CheckSum
	std::uint64_t directory;     // the offset of data directory 4
	std::uint64_t offset, size;  // the table
	std::uint64_t signature, signatureSize;
};

CertTable findCertificateTable(const ImageBytes &image) noexcept;

// The bytes the Authenticode image digest covers, in file order: all of the
// file before the table but the CheckSum field and directory 4 (the linear
// form, which for an image whose sections follow the headers and one
// another is the same as hashing the headers and then each section).
// Given to sink in chunks of at most 64 KiB, each read once, so that a
// large file is hashed in one pass and little memory.
using DigestSink = void (*)(void *ctx, const unsigned char *data, std::size_t n);
Error hashImage(const ImageBytes &image, const CertTable &table, DigestSink sink, void *ctx);

// The bCertificate bytes, at most maxSignatureSize of them: a larger one is
// refused rather than read whole into memory.
inline constexpr std::uint64_t maxSignatureSize = 16 << 20;
Error readSignature(const ImageBytes &image, const CertTable &table, std::vector<unsigned char> &out);

} // namespace kestrom

#endif
