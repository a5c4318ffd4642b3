/* SPDX-License-Identifier: MIT */
/* Preloaded into the tool: /proc/self is not there, as in a sandbox or a
 * chroot without /proc.  readlink("/proc/self/exe") fails, and so does
 * opening anything under /proc/self/fd/; every other call goes through.
 * That is the moment a file checked is opened again by its name: os_test
 * has a file replaced there, by KESTROM_RENAME_FROM renamed over
 * KESTROM_RENAME_TO. */
#define _GNU_SOURCE
/* The fortified open() is an inline wrapper; these are the real symbols. */
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

ssize_t readlink(const char *path, char *buf, size_t size)
{
	static ssize_t (*real)(const char *, char *, size_t);
	if (strcmp(path, "/proc/self/exe") == 0) {
		errno = ENOENT;
		return -1;
	}
	if (!real)
		*(void **)&real = dlsym(RTLD_NEXT, "readlink");
	return real(path, buf, size);
}

static int hidden(const char *path)
{
	const char *from = getenv("KESTROM_RENAME_FROM"), *to = getenv("KESTROM_RENAME_TO");
	if (strncmp(path, "/proc/self/fd/", 14) != 0)
		return 0;
	if (from && to) {
		remove(to);
		rename(from, to);
	}
	errno = ENOENT;
	return 1;
}

/* Each name the C library may give open(), fortified or not. */
#define OPEN(name)                                                               \
	int name(const char *path, int flags, ...)                               \
	{                                                                        \
		static int (*real)(const char *, int, ...);                      \
		va_list ap;                                                      \
		mode_t mode;                                                     \
		if (hidden(path))                                                \
			return -1;                                               \
		if (!real)                                                       \
			*(void **)&real = dlsym(RTLD_NEXT, #name);               \
		va_start(ap, flags);                                             \
		mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0; \
		va_end(ap);                                                      \
		return real(path, flags, mode);                                  \
	}
#define OPEN_2(name)                                                             \
	int name(const char *path, int flags)                                    \
	{                                                                        \
		static int (*real)(const char *, int);                           \
		if (hidden(path))                                                \
			return -1;                                               \
		if (!real)                                                       \
			*(void **)&real = dlsym(RTLD_NEXT, #name);               \
		return real(path, flags);                                        \
	}
OPEN(open)
OPEN(open64)
OPEN_2(__open_2)
OPEN_2(__open64_2)
