/* SPDX-License-Identifier: MIT */
/* The floor for load cost: a library with the three exports and nothing in
 * them. */
int getCertFileCount(void)
{
	return 0;
}

int getCertFiles(char **files)
{
	(void)files;
	return 0;
}

const char *getFileVersion(const char *name)
{
	(void)name;
	return "";
}
