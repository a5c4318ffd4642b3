/* SPDX-License-Identifier: MIT */
/* A host that loads the library at run time and prints the catalogue:
 * each file name and the version recorded for it.
 *
 * Built in this folder of the source tree, against the library that the
 * default build makes:
 *
 *   cc -I../include load_catalogue.c -ldl -o load_catalogue
 *   ./load_catalogue ../build/default/lib/libkestrom.so.1
 */
#include <stdio.h>
#include <stdlib.h>

#include <dlfcn.h>

/* The functions are reached through pointers of their own names, so the
 * header need not declare them. */
#define KESTROM_NO_PROTOTYPES
#include "kestrom.h"

/* Prints the catalogue through the three functions; 0, or 2 when the
 * library answers what no kestrom library would. */
static int print_catalogue(GetCertFileCountFn getCertFileCount, GetCertFilesFn getCertFiles,
                           GetFileVersionFn getFileVersion)
{
	char (*names)[KESTROM_NAME_BUFFER_SIZE];
	char **files;
	int i, n, status = 2;

	/* The count sizes the array; each name gets a buffer of its own. */
	n = getCertFileCount();
	if (n < 1 || n > 4096)
		return 2;
	names = malloc((size_t)n * sizeof *names);
	files = malloc((size_t)n * sizeof *files);
	if (names && files) {
		for (i = 0; i < n; i++)
			files[i] = names[i];
		if (getCertFiles(files) == n) {
			/* The version text is overwritten by the next look-up: use it first. */
			for (i = 0; i < n; i++)
				printf("%-24s %s\n", files[i], getFileVersion(files[i]));
			status = 0;
		}
	}
	free(files);
	free(names);
	return status;
}

int main(int argc, char **argv)
{
	const char *path = argc > 1 ? argv[1] : "libkestrom.so.1";
	void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	GetCertFileCountFn getCertFileCount;
	GetCertFilesFn getCertFiles;
	GetFileVersionFn getFileVersion;
	int status = 2;

	if (!lib) {
		fprintf(stderr, "%s\n", dlerror());
		return 2;
	}
	*(void **)&getCertFileCount = dlsym(lib, "getCertFileCount");
	*(void **)&getCertFiles = dlsym(lib, "getCertFiles");
	*(void **)&getFileVersion = dlsym(lib, "getFileVersion");
	if (getCertFileCount && getCertFiles && getFileVersion)
		status = print_catalogue(getCertFileCount, getCertFiles, getFileVersion);
	else
		fprintf(stderr, "%s: not a kestrom library\n", path);
	dlclose(lib);
	return status;
}
