/* SPDX-License-Identifier: MIT */
/* Preloaded into the tool: once the loader has loaded the library, the file
 * KESTROM_REPLACE_WITH is renamed over the path the library was loaded
 * from, as an upgrade replaces a library that a process holds.  The tool
 * then reads the library's own version from the file at that path, which a
 * test makes a PE image, so that on Linux too the version is read from a
 * version resource. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

void *dlopen(const char *path, int flags)
{
	static void *(*real)(const char *, int);
	const char *with = getenv("KESTROM_REPLACE_WITH");
	void *handle;
	if (!real)
		*(void **)&real = dlsym(RTLD_NEXT, "dlopen");
	handle = real(path, flags);
	if (handle && path && with && rename(with, path) != 0)
		perror("replace_after_load: rename");
	return handle;
}
