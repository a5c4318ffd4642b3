/* SPDX-License-Identifier: MIT */
/* What a host must see: the catalogue as the library's users know it,
 * written out here independently of the library's own table. */
#ifndef KESTROM_EXPECTED_CATALOGUE_H
#define KESTROM_EXPECTED_CATALOGUE_H

struct ExpectedRow {
	const char *fileName;
	const char *version;
};

static const struct ExpectedRow expectedCatalogue[] = {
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

#define EXPECTED_COUNT ((int)(sizeof expectedCatalogue / sizeof expectedCatalogue[0]))

#endif
