// SPDX-License-Identifier: MIT
// Finds a PE image's certificate table and feeds the bytes its Authenticode
// digest covers to a hash: the headers as far as directory 4, the section
// table, the table's bounds and each entry's header, DER length and
// padding, each range checked against the image's size before it is read.
#include "pe_signature.hpp"

#include <cstdio>

#include "pe_format.hpp"
#include "pe_headers.hpp"

namespace kestrom {

namespace {

using pe::rd16;
using pe::rd32;
using pe::u64;

CertTable answer(CertTableStatus status, const char *reason, u64 at = 0)
{
	CertTable t{};
	t.status = status;
	t.reason = reason;
	t.at = at;
	return t;
}

constexpr u64 alignUp(u64 v) { return (v + 7) & ~u64{7}; }

using pe::Fault;

Fault malformed(const char *why, u64 at) { return {PeStatus::malformed, why, at}; }

// f, naming the offset at.
Fault at(Fault f, u64 off)
{
	f.at = off;
	return f;
}

CertTable answer(const Fault &f)
{
	return answer(f.status == PeStatus::unreadable ? CertTableStatus::unreadable : CertTableStatus::malformed,
		      f.reason, f.at);
}

// Whether a section's raw data, placed as the loader places it, runs into
// the table [begin, end): bytes added to the table after signing would
// then be a section's contents.
Fault sectionsClear(const ImageBytes &image, const pe::Headers &ph, u64 begin, u64 end)
{
	constexpr u64 batch = 32;
	unsigned char b[batch * pe::sectionHeaderSize];
	u64 sections = ph.sections(), count = ph.sectionCount;
	for (u64 i = 0; i < count; i += batch) {
		u64 n = count - i < batch ? count - i : batch;
		if (Fault f = pe::readRange(image, sections + i * pe::sectionHeaderSize, b,
						  n * pe::sectionHeaderSize, "the section table is cut short"))
			return f;
		for (u64 k = 0; k < n; k++) {
			pe::RawData raw = pe::placeRawData(ph, b + k * pe::sectionHeaderSize);
			if (raw.size && raw.offset < end && raw.offset + raw.size > begin)
				return malformed("a section's raw data runs into the certificate table",
						 raw.offset > begin ? raw.offset : begin);
		}
	}
	return {};
}

// The DER SEQUENCE that bCertificate begins with, of n bytes at off: its
// whole size, header included, in size.
Fault derSequence(const ImageBytes &image, u64 off, u64 n, u64 &size)
{
	unsigned char b[6]; // tag, then a length of at most 4 bytes after 0x8N
	Fault f = malformed("the signature is not PKCS#7 that can be parsed", off);
	u64 head = n < sizeof b ? n : sizeof b;
	if (head < 2)
		return f;
	if (Fault r = pe::readRange(image, off, b, head, "the certificate table runs past the end of the file"))
		return at(r, off);
	if (b[0] != 0x30)
		return f;
	u64 header = 2, length = b[1];
	if (b[1] == 0x80)
		return malformed("the signature's length is indefinite, which DER does not allow", off);
	if (b[1] > 0x80) {
		u64 bytes = b[1] & 0x7f;
		if (bytes > 4 || 2 + bytes > head)
			return f;
		length = 0;
		for (u64 i = 0; i < bytes; i++)
			length = length << 8 | b[2 + i];
		header += bytes;
	}
	if (length > n - header)
		return malformed("the signature runs past its WIN_CERTIFICATE's dwLength", off);
	size = header + length;
	return {};
}

// The bytes [from, to) are zeros; at most 7 of them, the padding of an entry.
Fault zeros(const ImageBytes &image, u64 from, u64 to)
{
	unsigned char b[8];
	if (Fault f = pe::readRange(image, from, b, to - from,
					  "the certificate table runs past the end of the file"))
		return at(f, from);
	for (u64 i = 0; i < to - from; i++)
		if (b[i])
			return malformed("a byte of the padding after a signature is not zero", from + i);
	return {};
}

// The entry at off, which the table [off, end) holds, the first one or one
// after another: its signature in e, where the next one begins in next.
// After the first, bytes that begin no entry that fits are bytes after the
// last one.
Fault entry(const ImageBytes &image, u64 off, u64 end, bool first, CertEntry &e, u64 &next)
{
	unsigned char b[pe::winCertificateHeaderSize];
	const char *after = "the certificate table holds bytes after its last entry that are no WIN_CERTIFICATE";
	if (end - off < pe::winCertificateHeaderSize)
		return malformed(first ? "the certificate table is shorter than a WIN_CERTIFICATE header" : after,
				 off);
	if (Fault f = pe::readRange(image, off, b, pe::winCertificateHeaderSize,
					  "the certificate table runs past the end of the file"))
		return at(f, off);
	u64 length = rd32(b + pe::wc_dwLength);
	if (length < pe::winCertificateHeaderSize || length > end - off)
		return malformed(first ? "the WIN_CERTIFICATE's dwLength does not fit the certificate table" : after,
				 off);
	if (rd16(b + pe::wc_wRevision) != pe::WIN_CERT_REVISION_2_0)
		return malformed("the WIN_CERTIFICATE's revision is not 2.0", off);
	if (rd16(b + pe::wc_wCertificateType) != pe::WIN_CERT_TYPE_PKCS_SIGNED_DATA)
		return malformed("the WIN_CERTIFICATE is not PKCS#7 SignedData", off);
	e.signature = off + pe::wc_bCertificate;
	if (Fault f = derSequence(image, e.signature, length - pe::winCertificateHeaderSize, e.signatureSize))
		return f;
	// After the SEQUENCE, only the zeros that round the entry up to 8, as
	// far as the table goes; dwLength may count them or not, but no more.
	u64 derEnd = e.signature + e.signatureSize, padded = alignUp(derEnd);
	next = padded < end ? padded : end;
	if (Fault f = zeros(image, derEnd, next))
		return f;
	if (off + length > padded)
		return malformed("the WIN_CERTIFICATE's dwLength counts bytes past the padding after its signature",
				 padded);
	if (next < padded && next != off + length)
		return malformed("the certificate table ends inside an entry's padding", next);
	return {};
}

// The entries of the table t, one after another up to its end.
CertTable entries(const ImageBytes &image, CertTable t)
{
	u64 end = t.offset + t.size;
	for (u64 off = t.offset; off < end; t.entryCount++) {
		if (t.entryCount == maxCertEntries)
			return answer(CertTableStatus::malformed, "the certificate table holds more than 8 entries", off);
		if (Fault f = entry(image, off, end, off == t.offset, t.entries[t.entryCount], off))
			return answer(f);
	}
	return t;
}

} // namespace

CertTable findCertificateTable(const ImageBytes &image) noexcept
{
	auto failed = [](const char *why, u64 at = 0) { return answer(malformed(why, at)); };
	pe::Headers ph = pe::readHeaders(image);
	if (ph.status == PeStatus::notPe)
		return failed("not a PE image");
	if (ph.status != PeStatus::ok)
		return answer(Fault{ph.status, ph.reason});
	pe::Unhashed gaps;
	if (Fault f = pe::readUnhashed(image, ph, gaps))
		return answer(f);
	if (!gaps.directory)
		return answer(CertTableStatus::none, nullptr);
	if (!gaps.room)
		return failed("SizeOfOptionalHeader cannot hold the certificate table's directory");

	CertTable t = answer(CertTableStatus::found, nullptr);
	t.checkSum = gaps.checkSum;
	t.directory = gaps.directory;
	t.offset = gaps.table;
	t.size = gaps.tableSize;
	if (!t.size)
		return answer(CertTableStatus::none, nullptr);
	// Authenticode puts the table after everything else: the headers and the
	// section table before it, nothing after it.
	u64 headersEnd = ph.sections() + ph.sectionCount * pe::sectionHeaderSize;
	t.fileSize = image.size();
	auto misplaced = [&t](const char *why) {
		t.status = CertTableStatus::malformed;
		t.reason = why;
		t.whole = true;
		return t;
	};
	if (t.offset > image.size() || t.size > image.size() - t.offset)
		return misplaced("the certificate table runs past the end of the file");
	if (t.offset < headersEnd)
		return misplaced("the certificate table overlaps the headers");
	if (t.offset + t.size != image.size())
		return misplaced("the certificate table is not at the end of the file");
	if (t.offset % 8)
		return failed("the certificate table does not begin at a multiple of 8", t.offset);
	if (Fault f = sectionsClear(image, ph, t.offset, t.offset + t.size))
		return answer(f);
	return entries(image, t);
}

std::string certTableReason(const CertTable &t)
{
	if (!t.whole)
		return t.reason ? pe::placedReason(t.reason, t.at) : "";
	char place[96];
	std::snprintf(place, sizeof place, " (0x%llx bytes at offset 0x%llx, in a file of 0x%llx bytes)",
		      static_cast<unsigned long long>(t.size), static_cast<unsigned long long>(t.offset),
		      static_cast<unsigned long long>(t.fileSize));
	return t.reason + std::string(place);
}

Error hashImage(const ImageBytes &image, const CertTable &t, DigestSink sink, void *ctx)
{
	if (t.status != CertTableStatus::found)
		return "the image has no certificate table";
	// findCertificateTable has put these in order, inside the file.
	const u64 ranges[][2] = {{0, t.checkSum},
				 {t.checkSum + pe::checkSumSize, t.directory},
				 {t.directory + pe::dataDirectorySize, t.offset}};
	constexpr std::size_t chunk = 64 << 10;
	std::vector<unsigned char> buf(chunk);
	for (const auto &r : ranges)
		for (u64 at = r[0]; at < r[1];) {
			std::size_t n = r[1] - at < chunk ? static_cast<std::size_t>(r[1] - at) : chunk;
			if (!image.readAt(at, buf.data(), n))
				return "the file cannot be read";
			sink(ctx, buf.data(), n);
			at += n;
		}
	return {};
}

Error readSignature(const ImageBytes &image, const CertTable &t, std::size_t entry,
		    std::vector<unsigned char> &out)
{
	if (t.status != CertTableStatus::found || entry >= t.entryCount)
		return "the image has no certificate table";
	const CertEntry &e = t.entries[entry];
	if (e.signatureSize > maxSignatureSize)
		return "the signature is larger than 16 MiB";
	out.resize(static_cast<std::size_t>(e.signatureSize));
	if (!image.readAt(e.signature, out.data(), out.size()))
		return "the file cannot be read";
	return {};
}

} // namespace kestrom
