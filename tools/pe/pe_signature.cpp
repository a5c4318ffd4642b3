// SPDX-License-Identifier: MIT
// Finds a PE image's certificate table and feeds the bytes its Authenticode
// digest covers to a hash: the headers as far as directory 4, the table's
// bounds and its first entry's header, each range checked against the
// image's size before it is read.
#include "pe_signature.hpp"

#include "pe_format.hpp"
#include "pe_headers.hpp"

namespace kestrom {

namespace {

using pe::rd16;
using pe::rd32;
using pe::u64;

CertTable answer(CertTableStatus status, const char *reason)
{
	return {status, reason, 0, 0, 0, 0, 0, 0};
}

} // namespace

CertTable findCertificateTable(const ImageBytes &image) noexcept
{
	static_assert(pe::winCertificateHeaderSize <= pe::dataDirectorySize);
	unsigned char b[pe::dataDirectorySize]; // a directory, then a WIN_CERTIFICATE header
	auto failed = [](const char *why) { return answer(CertTableStatus::malformed, why); };
	auto stopped = [](const pe::Finding &f) {
		return answer(f.status == PeStatus::unreadable ? CertTableStatus::unreadable
							       : CertTableStatus::malformed,
			      f.reason);
	};
	pe::Headers ph = pe::readHeaders(image);
	if (ph.status == PeStatus::notPe)
		return failed("not a PE image");
	if (ph.status != PeStatus::ok)
		return stopped({ph.status, ph.reason});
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
	if (pe::Finding f = pe::readRange(image, t.directory, b, pe::dataDirectorySize,
					  "the optional header is cut short"))
		return stopped(f);
	t.offset = rd32(b);
	t.size = rd32(b + 4);
	if (!t.size)
		return answer(CertTableStatus::none, nullptr);
	// Authenticode puts the table after everything else: the headers and the
	// section table before it, nothing after it.
	u64 headersEnd = opt + optSize + sectionCount * pe::sectionHeaderSize;
	if (t.offset > image.size() || t.size > image.size() - t.offset)
		return failed("the certificate table runs past the end of the file");
	if (t.offset < headersEnd)
		return failed("the certificate table overlaps the headers");
	if (t.offset + t.size != image.size())
		return failed("the certificate table is not at the end of the file");
	if (t.size < pe::winCertificateHeaderSize)
		return failed("the certificate table is shorter than a WIN_CERTIFICATE header");
	if (pe::Finding f = pe::readRange(image, t.offset, b, pe::winCertificateHeaderSize,
					  "the certificate table runs past the end of the file"))
		return stopped(f);
	u64 length = rd32(b + pe::wc_dwLength);
	if (length < pe::winCertificateHeaderSize || length > t.size)
		return failed("the WIN_CERTIFICATE's dwLength does not fit the certificate table");
	if (rd16(b + pe::wc_wRevision) != pe::WIN_CERT_REVISION_2_0)
		return failed("the WIN_CERTIFICATE's revision is not 2.0");
	if (rd16(b + pe::wc_wCertificateType) != pe::WIN_CERT_TYPE_PKCS_SIGNED_DATA)
		return failed("the WIN_CERTIFICATE is not PKCS#7 SignedData");
	t.signature = t.offset + pe::wc_bCertificate;
	t.signatureSize = length - pe::winCertificateHeaderSize;
	return t;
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

Error readSignature(const ImageBytes &image, const CertTable &t, std::vector<unsigned char> &out)
{
	if (t.status != CertTableStatus::found)
		return "the image has no certificate table";
	if (t.signatureSize > maxSignatureSize)
		return "the signature is larger than 16 MiB";
	out.resize(static_cast<std::size_t>(t.signatureSize));
	if (!image.readAt(t.signature, out.data(), out.size()))
		return "the file cannot be read";
	return {};
}

} // namespace kestrom
