/* SPDX-License-Identifier: MIT */
/* The yardstick: the same three functions written the plain way, a table of
 * string pointers walked with strcmp and answered with strcpy. */
#include <string.h>

#include "expected_catalogue.h"
#include "kestrom.h"

static char buffer[KESTROM_VERSION_BUFFER_SIZE];

int getCertFileCount(void)
{
	return EXPECTED_COUNT;
}

int getCertFiles(char **files)
{
	int i;
	if (!files)
		return -1;
	for (i = 0; i < EXPECTED_COUNT; i++)
		strcpy(files[i], expectedCatalogue[i].fileName);
	return EXPECTED_COUNT;
}

const char *getFileVersion(const char *name)
{
	int i;
	memset(buffer, 0, sizeof buffer);
	for (i = 0; i < EXPECTED_COUNT; i++)
		if (strcmp(name, expectedCatalogue[i].fileName) == 0) {
			strcpy(buffer, expectedCatalogue[i].version);
			break;
		}
	return buffer;
}
