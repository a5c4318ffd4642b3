/* SPDX-License-Identifier: MIT */
/* A catalogue of kestrom's own Windows files, at the version VERSION the
 * build gives them, for kestrom-catalog --library: so that the tool's own
 * --check --signatures reads its installed files as it reads a product's.
 * The real catalogue names the product's files, never these. */
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static const char *const names[] = {"kestrom-catalog.exe", "kestrom.dll"};
static char result[64];

EXPORT int getCertFileCount(void)
{
	return 2;
}

EXPORT int getCertFiles(char **files)
{
	if (!files)
		return -1;
	for (int i = 0; i < 2; i++)
		strcpy(files[i], names[i]);
	return 2;
}

EXPORT const char *getFileVersion(const char *name)
{
	memset(result, 0, sizeof result);
	for (int i = 0; i < 2; i++)
		if (name && strcmp(name, names[i]) == 0)
			strcpy(result, VERSION);
	return result;
}
