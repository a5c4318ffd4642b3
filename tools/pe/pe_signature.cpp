// SPDX-License-Identifier: MIT
// Finds a PE image's certificate table and feeds the bytes its Authenticode
// digest covers to a hash: the headers as far as directory 4, the section
// table, the table's bounds and each entry's header, DER length and
// padding, each range checked against the image's size before it is read.
#include "pe_signature.hpp"

#include <cstring>

#include "pe_format.hpp"
#include "pe_headers.hpp"

namespace kestrom {

bool ImageBytes::readAt(std::uint64_t off, void *buf, std::size_t n) const
{
	if (off > size_ || n > size_ - off)
		return false;
	if (file_)
		return file_->readAt(off, buf, n);
	if (n)
		std::memcpy(buf, data_ + off, n);
	return true;
}

namespace {

using u64 = std::uint64_t;

using pe::rd16;
using pe::rd32;

CertTable answer(CertTableStatus status, const char *reason, u64 at = 0)
{
	CertTable t{};
	t.status = status;
	t.reason = reason;
	t.at = at;
	return t;
}

// n bytes at off into buf, or why not: past the end (saying outside), or a
// failed read.
const char *readRange(const ImageBytes &image, u64 off, void *buf, u64 n, const char *outside,
		      bool &unreadable)
{
	unreadable = false;
	if (off > image.size() || n > image.size() - off)
		return outside;
	if (!image.readAt(off, buf, static_cast<std::size_t>(n))) {
		unreadable = true;
		return "the file cannot be read";
	}
	return nullptr;
}

constexpr u64 alignUp(u64 v) { return (v + 7) & ~u64{7}; }

// A finding of the walk: the reason, the offset it names, and whether the
// bytes could not be read (else they are malformed).
struct Fault {
	const char *why = nullptr;
	u64 at = 0;
	bool unreadable = false;
};

// Whether a section's raw data runs into the table [begin, end): bytes
// added to the table after signing would then be a section's contents.
Fault sectionsClear(const ImageBytes &image, u64 sections, u64 count, u64 begin, u64 end)
{
	constexpr u64 batch = 32;
	unsigned char b[batch * pe::sectionHeaderSize];
	Fault f;
	for (u64 i = 0; i < count; i += batch) {
		u64 n = count - i < batch ? count - i : batch;
		if ((f.why = readRange(image, sections + i * pe::sectionHeaderSize, b, n * pe::sectionHeaderSize,
				       "the section table is cut short", f.unreadable)))
			return f;
		for (u64 k = 0; k < n; k++) {
			const unsigned char *h = b + k * pe::sectionHeaderSize;
			u64 raw = rd32(h + pe::sh_PointerToRawData), size = rd32(h + pe::sh_SizeOfRawData);
			if (size && raw < end && raw + size > begin) {
				f.why = "a section's raw data runs into the certificate table";
				f.at = raw > begin ? raw : begin;
				return f;
			}
		}
	}
	return f;
}

// The DER SEQUENCE that bCertificate begins with, of n bytes at off: its
// whole size, header included, in size.
Fault derSequence(const ImageBytes &image, u64 off, u64 n, u64 &size)
{
	unsigned char b[6]; // tag, then a length of at most 4 bytes after 0x8N
	Fault f{"the signature is not PKCS#7 that can be parsed", off, false};
	u64 head = n < sizeof b ? n : sizeof b;
	if (head < 2)
		return f;
	if (const char *why = readRange(image, off, b, head, "the certificate table runs past the end of the file",
					f.unreadable))
		return {why, off, f.unreadable};
	if (b[0] != 0x30)
		return f;
	u64 header = 2, length = b[1];
	if (b[1] == 0x80)
		return {"the signature's length is indefinite, which DER does not allow", off, false};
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
		return {"the signature runs past its WIN_CERTIFICATE's dwLength", off, false};
	size = header + length;
	return {};
}

// The bytes [from, to) are zeros; at most 7 of them, the padding of an entry.
Fault zeros(const ImageBytes &image, u64 from, u64 to)
{
	unsigned char b[8];
	Fault f;
	if ((f.why = readRange(image, from, b, to - from, "the certificate table runs past the end of the file",
			       f.unreadable)))
		return f;
	for (u64 i = 0; i < to - from; i++)
		if (b[i])
			return {"the certificate table holds bytes after a signature that are not its padding",
				from + i, false};
	return f;
}

// The entry at off, which the table [off, end) holds: its signature in e,
// where the next one begins in next.
Fault entry(const ImageBytes &image, u64 off, u64 end, CertEntry &e, u64 &next)
{
	unsigned char b[pe::winCertificateHeaderSize];
	Fault f;
	if (end - off < pe::winCertificateHeaderSize)
		return {"the certificate table is shorter than a WIN_CERTIFICATE header", off, false};
	if ((f.why = readRange(image, off, b, pe::winCertificateHeaderSize,
			       "the certificate table runs past the end of the file", f.unreadable)))
		return f;
	u64 length = rd32(b + pe::wc_dwLength);
	if (length < pe::winCertificateHeaderSize || length > end - off)
		return {"the WIN_CERTIFICATE's dwLength does not fit the certificate table", off, false};
	if (rd16(b + pe::wc_wRevision) != pe::WIN_CERT_REVISION_2_0)
		return {"the WIN_CERTIFICATE's revision is not 2.0", off, false};
	if (rd16(b + pe::wc_wCertificateType) != pe::WIN_CERT_TYPE_PKCS_SIGNED_DATA)
		return {"the WIN_CERTIFICATE is not PKCS#7 SignedData", off, false};
	e.signature = off + pe::wc_bCertificate;
	if ((f = derSequence(image, e.signature, length - pe::winCertificateHeaderSize, e.signatureSize)).why)
		return f;
	// After the SEQUENCE, only the zeros that round the entry up to 8, as
	// far as the table goes; dwLength may count them or not.
	u64 derEnd = e.signature + e.signatureSize, padded = alignUp(derEnd);
	if (off + length > padded)
		return {"the certificate table holds bytes after a signature that are not its padding", derEnd,
			false};
	next = padded < end ? padded : end;
	if ((f = zeros(image, derEnd, next)).why)
		return f;
	if (next < padded && next != off + length)
		return {"the certificate table ends inside an entry's padding", next, false};
	return f;
}

// The entries of the table t, one after another up to its end.
CertTable entries(const ImageBytes &image, CertTable t)
{
	u64 end = t.offset + t.size;
	for (u64 off = t.offset; off < end; t.entryCount++) {
		if (t.entryCount == maxCertEntries)
			return answer(CertTableStatus::malformed, "the certificate table holds more than 8 entries", off);
		Fault f = entry(image, off, end, t.entries[t.entryCount], off);
		if (f.why)
			return answer(f.unreadable ? CertTableStatus::unreadable : CertTableStatus::malformed, f.why,
				      f.at);
	}
	return t;
}

CertTable walk(const ImageBytes &image)
{
	unsigned char b[pe::dataDirectorySize];
	bool unreadable = false;
	auto failed = [&](const char *why, u64 at = 0) {
		return answer(unreadable ? CertTableStatus::unreadable : CertTableStatus::malformed, why, at);
	};
	pe::Headers ph = pe::readHeaders(
		image.size(), [&](u64 off, void *buf, std::size_t n) { return image.readAt(off, buf, n); });
	if (ph.status == pe::Headers::notPe)
		return failed("not a PE image");
	if (ph.status != pe::Headers::ok) {
		unreadable = ph.status == pe::Headers::unreadable;
		return failed(ph.reason);
	}
	u64 sectionCount = ph.sectionCount, optSize = ph.optionalSize, opt = ph.optional,
	    fixed = ph.fixed;
	u64 dirs = ph.directories;
	if (dirs <= pe::IMAGE_DIRECTORY_ENTRY_SECURITY)
		return answer(CertTableStatus::none, nullptr);
	if (optSize < fixed + pe::dataDirectorySize * (pe::IMAGE_DIRECTORY_ENTRY_SECURITY + 1))
		return failed("SizeOfOptionalHeader cannot hold the certificate table's directory");

	CertTable t = answer(CertTableStatus::found, nullptr);
	t.checkSum = opt + pe::oh_CheckSum;
	t.directory = opt + fixed + pe::IMAGE_DIRECTORY_ENTRY_SECURITY * pe::dataDirectorySize;
	if (const char *why = readRange(image, t.directory, b, pe::dataDirectorySize,
					"the optional header is cut short", unreadable))
		return failed(why);
	t.offset = rd32(b);
	t.size = rd32(b + 4);
	if (!t.size)
		return answer(CertTableStatus::none, nullptr);
	// Authenticode puts the table after everything else: the headers and the
	// section table before it, nothing after it.
	u64 sections = opt + optSize, headersEnd = sections + sectionCount * pe::sectionHeaderSize;
	if (t.offset > image.size() || t.size > image.size() - t.offset)
		return failed("the certificate table runs past the end of the file");
	if (t.offset < headersEnd)
		return failed("the certificate table overlaps the headers");
	if (t.offset + t.size != image.size())
		return failed("the certificate table is not at the end of the file");
	if (t.offset % 8)
		return failed("the certificate table does not begin at a multiple of 8", t.offset);
	Fault f = sectionsClear(image, sections, sectionCount, t.offset, t.offset + t.size);
	if (f.why) {
		unreadable = f.unreadable;
		return failed(f.why, f.at);
	}
	return entries(image, t);
}

} // namespace

CertTable findCertificateTable(const ImageBytes &image) noexcept
{
	return walk(image);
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
