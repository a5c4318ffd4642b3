/* SPDX-License-Identifier: MIT */
/* Preloaded into the tool: a writer that changes a file between two of the
 * tool's reads of it, at a moment chosen rather than raced for.  After the
 * KESTROM_FLIP_AFTER-th pread of the file KESTROM_FLIP_FILE (counted by
 * its inode), the byte at offset KESTROM_FLIP_AT is written again with its
 * lowest bit flipped, through a descriptor of the shim's own; the file keeps
 * its size.  Every other call goes through untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

typedef ssize_t (*Pread)(int, void *, size_t, off_t);

static int reads; /* of the file, so far */

static int isTarget(int fd)
{
	const char *path = getenv("KESTROM_FLIP_FILE");
	struct stat a, b;
	return path && fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_ino == b.st_ino &&
	       a.st_dev == b.st_dev;
}

static void flip(Pread real)
{
	const char *path = getenv("KESTROM_FLIP_FILE"), *at = getenv("KESTROM_FLIP_AT");
	int fd = open(path, O_RDWR | O_CLOEXEC);
	off_t off = (off_t)strtoll(at ? at : "0", NULL, 10);
	unsigned char byte;
	if (fd < 0)
		abort();
	if (real(fd, &byte, 1, off) != 1)
		abort();
	byte ^= 1;
	if (pwrite(fd, &byte, 1, off) != 1)
		abort();
	close(fd);
}

static ssize_t counted(Pread real, int fd, void *buf, size_t n, off_t off)
{
	const char *after = getenv("KESTROM_FLIP_AFTER");
	ssize_t got = real(fd, buf, n, off);
	if (got > 0 && after && isTarget(fd) && ++reads == atoi(after))
		flip(real);
	return got;
}

/* Each name the C library may give pread(). */
#define PREAD(name)                                                           \
	ssize_t name(int fd, void *buf, size_t n, off_t off)                  \
	{                                                                     \
		static Pread real;                                            \
		if (!real)                                                    \
			*(void **)&real = dlsym(RTLD_NEXT, #name);            \
		return counted(real, fd, buf, n, off);                        \
	}
PREAD(pread)
PREAD(pread64)
