// SPDX-License-Identifier: MIT
// The headers every reader of a PE file starts from.
#include "pe_headers.hpp"

#include <cstring>

namespace kestrom::pe {

namespace {

// Each step reuses b, so its fields are decoded before the next read overwrites them.
Fault readFields(const ImageBytes &image, Headers &h)
{
	// The longest read is 20 + 2 = 22 bytes; sizeof b is also that read's length, so resizing b
	// changes what is read.
	unsigned char b[fileHeaderSize + 2];
	// A file under 2 bytes comes back malformed from readRange and becomes notPe here; only a
	// failed read keeps its status.
	if (Fault f = readRange(image, 0, b, 2, nullptr); f || b[0] != 'M' || b[1] != 'Z')
		return {f.status == PeStatus::unreadable ? f.status : PeStatus::notPe, f.reason};
	// Past this check the 4 bytes at 60 are in the image, so that read passes no reason.
	if (image.size() < dosHeaderSize)
		return {PeStatus::malformed, "the DOS header is cut short"};
	if (Fault f = readRange(image, e_lfanew, b, 4, nullptr))
		return f;
	u64 nt = rd32(b);
	if (Fault f = readRange(image, nt, b, signatureSize, "e_lfanew points past the end of the file"))
		return f;
	if (std::memcmp(b, "PE\0\0", signatureSize) != 0)
		return {PeStatus::notPe, nullptr};
	// The file header and the optional header's magic after it.
	u64 fileHeader = nt + signatureSize;
	if (Fault f = readRange(image, fileHeader, b, sizeof b, "the file header is cut short"))
		return f;
	h.machine = rd16(b + fh_Machine);
	h.sectionCount = rd16(b + fh_NumberOfSections);
	h.optionalSize = rd16(b + fh_SizeOfOptionalHeader);
	h.optional = fileHeader + fileHeaderSize;
	unsigned magic = rd16(b + fileHeaderSize + oh_Magic);
	// 0 marks an unknown magic.
	h.fixed = magic == magicPe32 ? optionalFixed32 : magic == magicPe32Plus ? optionalFixed64 : 0;
	if (!h.fixed)
		return {PeStatus::malformed, "the optional header is neither PE32 nor PE32+"};
	if (Fault f = readRange(image, h.optional + oh_FileAlignment, b, 4,
				  "the optional header is cut short"))
		return f;
	h.fileAlignment = rd32(b);
	// The count ends the fixed part: at 92 for PE32, 108 for PE32+.
	if (Fault f = readRange(image, h.optional + h.fixed - numberOfRvaAndSizesSize, b, 4,
				  "the optional header is cut short"))
		return f;
	h.directories = rd32(b);
	return {};
}

} // namespace

Headers readHeaders(const ImageBytes &image)
{
	Headers h;
	Fault f = readFields(image, h);
	h.status = f.status;
	h.reason = f.reason;
	return h;
}

RawData placeRawData(const Headers &h, const unsigned char *sectionHeader)
{
	// With FileAlignment 0x200, a pointer of 0x3f0 becomes 0x200; with 0x10, align is 1 and it
	// stays 0x3f0.
	u64 align = h.fileAlignment >= sectorSize ? sectorSize : 1;
	return {rd32(sectionHeader + sh_PointerToRawData) / align * align,
		rd32(sectionHeader + sh_SizeOfRawData)};
}

Fault readUnhashed(const ImageBytes &image, const Headers &h, Unhashed &out)
{
	out = {};
	out.checkSum = h.optional + oh_CheckSum;
	// A count of 4 covers directories 0 to 3, so at least 5 is needed.
	if (h.directories <= IMAGE_DIRECTORY_ENTRY_SECURITY)
		return {};
	out.directory = h.optional + h.fixed + IMAGE_DIRECTORY_ENTRY_SECURITY * dataDirectorySize;
	// PE32 needs 96 + 8 * 5 = 136 bytes. Without room, directory stays set, which lets
	// findCertificateTable tell this case from an uncounted directory.
	out.room = h.optionalSize >= h.fixed + dataDirectorySize * (IMAGE_DIRECTORY_ENTRY_SECURITY + 1);
	if (!out.room)
		return {};
	unsigned char b[dataDirectorySize];
	if (Fault f = readRange(image, out.directory, b, dataDirectorySize, "the optional header is cut short"))
		return f;
	out.table = rd32(b);
	out.tableSize = rd32(b + 4);
	return {};
}

} // namespace kestrom::pe
