// SPDX-License-Identifier: MIT
// The catalogue.  Included once, by the translation unit of the exported
// functions, so that look-ups see the rows as constants.
#ifndef KESTROM_CERT_FILE_TABLE_HPP
#define KESTROM_CERT_FILE_TABLE_HPP

#include "cert_file_entry.hpp"

// C linkage keeps the plain name in the symbol table; hidden visibility and
// the version script keep it out of the dynamic one.
extern "C" constexpr CertFileEntry certFileTable[] = {
	{"delkdo.dll", "1.0.0.4"},
	{"npdelkdo.dll", "1.0.0.4"},
	{"delksrv.exe", "1.0.0.3"},
	{"delkbiz.dll", "1.0.0.6"},
	{"delkcsp.dll", "1.0.0.4"},
	{"delkupsrv.exe", "1.0.0.3"},
	{"delkcom.exe", "1.0.0.1"},
	{"delknotify.exe", "1.0.0.4"},
	{"tobgim.dll", "2.5.6.0"},
	{"kxgim.dll", "1.1.0.17"},
	{"molveydownloader.exe", "1.0.0.1"},
};

// The row count, as the table gives it.
inline constexpr int CERT_FILE_COUNT = static_cast<int>(sizeof certFileTable / sizeof certFileTable[0]);

static_assert(namesDistinct(certFileTable),
	      "file names are pairwise distinct");
static_assert(namesFitCopy(certFileTable),
	      "each file name with its terminator fits a 259-byte buffer");
static_assert(namesAreBareComponents(certFileTable),
	      "each file name is bare (no '/', '\\' or ':') and ends in .dll or .exe");
static_assert(versionsAreDotted(certFileTable),
	      "each version is four dot-separated decimal numbers within its field");
static_assert(versionsFitFileVersion(certFileTable),
	      "each number of a version is at most 65535, as a file's binary version holds");
static_assert(fieldsZeroPadded(certFileTable),
	      "only zero bytes follow a terminator");

#endif
