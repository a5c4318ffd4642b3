/* SPDX-License-Identifier: MIT */
/* A host built the way Microsoft's tools build one: compiled for the MSVC
 * target and linked by an MSVC-compatible linker against kestrom.lib, with
 * its own entry point and no C runtime.  That the link succeeds shows the
 * import library holds each function under the symbol the compiler asks for
 * (__imp__getFileVersion on i386, __imp_getFileVersion on x86-64); that it
 * runs shows each symbol leads to the export of that name.
 *
 * The exit status is the report: 0, or the number of the first check that
 * failed. */
#include "expected_catalogue.h"
#include "kestrom.h"

static char names[EXPECTED_COUNT][KESTROM_NAME_BUFFER_SIZE];
static char *files[EXPECTED_COUNT];

static int same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

int start(void)
{
	int i;

	if (getCertFileCount() != EXPECTED_COUNT)
		return 1;
	for (i = 0; i < EXPECTED_COUNT; i++)
		files[i] = names[i];
	if (getCertFiles(files) != EXPECTED_COUNT)
		return 2;
	for (i = 0; i < EXPECTED_COUNT; i++) {
		if (!same(files[i], expectedCatalogue[i].fileName))
			return 3;
		if (!same(getFileVersion(files[i]), expectedCatalogue[i].version))
			return 4;
	}
	if (*getFileVersion("KXGIM.DLL") || *getFileVersion(0))
		return 5;
	return 0;
}
