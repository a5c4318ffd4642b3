// SPDX-License-Identifier: MIT
// The parts of the PE/COFF format that the tool's readers take, by their
// names in the format's own headers: offsets are from the start of the
// structure named, sizes in bytes.  Shared by every reader of PE files, so
// that each offset is written once.
#ifndef KESTROM_TOOLS_PE_FORMAT_HPP
#define KESTROM_TOOLS_PE_FORMAT_HPP

#include <cstdint>

namespace kestrom::pe {

using u64 = std::uint64_t;

// IMAGE_DOS_HEADER
constexpr u64 dosHeaderSize = 64;
constexpr u64 e_lfanew = 60;
// "PE\0\0", then IMAGE_FILE_HEADER
constexpr u64 signatureSize = 4;
constexpr u64 fileHeaderSize = 20;
constexpr u64 fh_Machine = 0;
constexpr u64 fh_NumberOfSections = 2;
constexpr u64 fh_SizeOfOptionalHeader = 16;
// The Machine values the tool names
constexpr unsigned IMAGE_FILE_MACHINE_I386 = 0x14c;
constexpr unsigned IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr unsigned IMAGE_FILE_MACHINE_ARM64 = 0xaa64;
constexpr unsigned IMAGE_FILE_MACHINE_ARM = 0x1c0;
constexpr unsigned IMAGE_FILE_MACHINE_ARMNT = 0x1c4; // Thumb-2
// IMAGE_OPTIONAL_HEADER32 and 64: the same up to FileAlignment; the fixed
// part, up to and with NumberOfRvaAndSizes, is followed by the data
// directories.
constexpr u64 oh_Magic = 0;
constexpr unsigned magicPe32 = 0x10b, magicPe32Plus = 0x20b;
constexpr u64 oh_FileAlignment = 36;
constexpr u64 oh_CheckSum = 64;
constexpr u64 optionalFixed32 = 96, optionalFixed64 = 112;
constexpr u64 numberOfRvaAndSizesSize = 4; // the fixed part's last field
constexpr u64 dataDirectorySize = 8;       // VirtualAddress, Size
constexpr u64 IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
constexpr u64 IMAGE_DIRECTORY_ENTRY_SECURITY = 4; // a file offset, not an RVA
// IMAGE_SECTION_HEADER
constexpr u64 sectionHeaderSize = 40;
constexpr u64 sh_VirtualSize = 8;
constexpr u64 sh_VirtualAddress = 12;
constexpr u64 sh_SizeOfRawData = 16;
constexpr u64 sh_PointerToRawData = 20;
// The loader reads a section from a multiple of this, where FileAlignment
// is at least as large.
constexpr u64 sectorSize = 0x200;
// IMAGE_RESOURCE_DIRECTORY, then its entries, named ones first
constexpr u64 resourceDirectorySize = 16;
constexpr u64 rd_NumberOfNamedEntries = 12;
constexpr u64 rd_NumberOfIdEntries = 14;
constexpr u64 resourceEntrySize = 8; // Name, OffsetToData
constexpr u64 re_Name = 0;
constexpr u64 re_OffsetToData = 4;
constexpr u64 subdirectoryFlag = 0x80000000;
// IMAGE_RESOURCE_DATA_ENTRY
constexpr u64 dataEntrySize = 16;
constexpr u64 de_OffsetToData = 0; // an RVA
constexpr u64 de_Size = 4;
constexpr u64 RT_VERSION = 16;
constexpr u64 VS_VERSION_INFO = 1;
// VS_VERSIONINFO up to the end of its VS_FIXEDFILEINFO
constexpr u64 vi_wLength = 0;
constexpr u64 vi_wValueLength = 2;
constexpr u64 vi_szKey = 6;
constexpr u64 vi_Value = 40; // the key and its padding end here
constexpr u64 fixedFileInfoSize = 52;
constexpr u64 versionFixedEnd = vi_Value + fixedFileInfoSize; // 92
constexpr u64 ffi_dwSignature = 0;
constexpr u64 ffi_dwFileVersionMS = 8;
constexpr u64 ffi_dwFileVersionLS = 12;
constexpr u64 fixedFileInfoSignature = 0xfeef04bd;
// The CheckSum and the certificate-table directory entry are left out of
// the Authenticode digest, as is the table itself.
constexpr u64 checkSumSize = 4;
// WIN_CERTIFICATE, the entries of the certificate table: at file offsets,
// each 8-byte aligned, bCertificate a PKCS#7 SignedData for the type below.
constexpr u64 winCertificateHeaderSize = 8;
constexpr u64 wc_dwLength = 0; // of the whole entry, header included
constexpr u64 wc_wRevision = 4;
constexpr u64 wc_wCertificateType = 6;
constexpr u64 wc_bCertificate = 8;
constexpr unsigned WIN_CERT_REVISION_2_0 = 0x0200;
constexpr unsigned WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
} // namespace kestrom::pe

#endif
