/* SPDX-License-Identifier: MIT */
/* For the hosts written in C: the library loaded by path, as hosts load it,
 * with its three functions resolved into the header's pointer types. */
#ifndef KESTROM_TESTS_LOAD_LIBRARY_H
#define KESTROM_TESTS_LOAD_LIBRARY_H

#include <stdio.h>
#include <stdlib.h>

#include "kestrom.h"

#ifdef _WIN32
#include <windows.h>
typedef HMODULE Handle;
static Handle load(const char *path) { return LoadLibraryA(path); }
static void *resolve(Handle h, const char *name) { return (void *)GetProcAddress(h, name); }
static void unload(Handle h) { FreeLibrary(h); }
static const char *loadError(void) { return "LoadLibraryA failed"; }
#else
#include <dlfcn.h>
typedef void *Handle;
static Handle load(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void *resolve(Handle h, const char *name) { return dlsym(h, name); }
static void unload(Handle h) { dlclose(h); }
static const char *loadError(void) { return dlerror(); }
#endif

struct Catalogue {
	Handle handle;
	GetCertFileCountFn count;
	GetCertFilesFn files;
	GetFileVersionFn version;
};

/* Loads KESTROM_LIBRARY_PATH into *c: 0, having printed why, when it cannot
 * be loaded or lacks an export. */
static int openCatalogue(struct Catalogue *c)
{
	if (!(c->handle = load(KESTROM_LIBRARY_PATH))) {
		printf("FAILED: loading %s: %s\n", KESTROM_LIBRARY_PATH, loadError());
		return 0;
	}
	*(void **)&c->count = resolve(c->handle, "getCertFileCount");
	*(void **)&c->files = resolve(c->handle, "getCertFiles");
	*(void **)&c->version = resolve(c->handle, "getFileVersion");
	if (!c->count || !c->files || !c->version) {
		printf("FAILED: an export is missing\n");
		return 0;
	}
	return 1;
}

/* As many name buffers as the library counts, as the contract tells hosts
 * to size them: count pointers, each to a buffer of its own, in one block
 * that free() releases.  NULL, having printed why, when the count is out of
 * range or memory runs out. */
static char **nameBuffers(int count)
{
	char **files;
	int i;

	if (count < 1 || count > 4096) {
		printf("FAILED: getCertFileCount gives %d\n", count);
		return NULL;
	}
	files = (char **)malloc((size_t)count * (sizeof *files + KESTROM_NAME_BUFFER_SIZE));
	if (!files) {
		printf("FAILED: out of memory\n");
		return NULL;
	}
	for (i = 0; i < count; i++)
		files[i] = (char *)(files + count) + (size_t)i * KESTROM_NAME_BUFFER_SIZE;
	return files;
}

#endif
