/* SPDX-License-Identifier: MIT */
/* A host that links against the library and prints the version of each
 * file named on its command line, or of every file in the catalogue.
 *
 *   cc link_catalogue.c $(pkg-config --cflags --libs kestrom) -o link_catalogue
 */
#include <stdio.h>

#include "kestrom.h"

int main(int argc, char **argv)
{
	char names[64][KESTROM_NAME_BUFFER_SIZE];
	char *files[64];
	int i, n = getCertFileCount();

	if (argc > 1) {
		for (i = 1; i < argc; i++)
			printf("%s %s\n", argv[i], getFileVersion(argv[i]));
		return 0;
	}
	if (n < 0 || n > 64)
		return 2;
	for (i = 0; i < n; i++)
		files[i] = names[i];
	if (getCertFiles(files) != n)
		return 2;
	for (i = 0; i < n; i++)
		printf("%s %s\n", files[i], getFileVersion(files[i]));
	return 0;
}
