/* SPDX-License-Identifier: MIT */
/* Preloaded into the tool: /proc/self is not there, as in a sandbox or a
 * chroot without /proc.  readlink("/proc/self/exe") fails, and so does
 * opening anything under /proc/self/fd/; every other call goes through. */
#define _GNU_SOURCE
/* The fortified open() is an inline wrapper; these are the real symbols. */
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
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
	if (strncmp(path, "/proc/self/fd/", 14) != 0)
		return 0;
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
