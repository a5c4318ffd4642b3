/* SPDX-License-Identifier: MIT */
/* Preloaded into os_test: a system call made to answer as the system rarely
 * does, chosen by KESTROM_ODD_CALL at the moment of the call, so that the
 * test sets it around the one call of the layer's that it asserts:
 *   readlink-full      readlink("/proc/self/exe") fills the buffer to its
 *                      end, as for a longer path;
 *   readlink-empty     it gives 0 bytes;
 *   readlink-relative  it gives a path without a leading slash;
 *   dup                dup fails (EMFILE);
 *   fdopendir          fdopendir fails (ENOMEM), the descriptor left open;
 *   fstat-still-times  fstat gives a file's modification and change times
 *                      as the same moment always, as a file system whose
 *                      clock ticks coarsely gives them for a change made
 *                      within one tick;
 *   fstat-still-ctime  the change time alone stands still.
 * Every other call, and every call while it is unset, goes through. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int odd(const char *what)
{
	const char *call = getenv("KESTROM_ODD_CALL");
	return call && strcmp(call, what) == 0;
}

ssize_t readlink(const char *path, char *buf, size_t size)
{
	static ssize_t (*real)(const char *, char *, size_t);
	if (strcmp(path, "/proc/self/exe") == 0) {
		if (odd("readlink-full")) {
			memset(buf, 'x', size);
			return (ssize_t)size;
		}
		if (odd("readlink-empty"))
			return 0;
		if (odd("readlink-relative")) {
			static const char relative[] = "tests/os/os_test";
			size_t n = size < sizeof relative - 1 ? size : sizeof relative - 1;
			memcpy(buf, relative, n);
			return (ssize_t)n;
		}
	}
	if (!real)
		*(void **)&real = dlsym(RTLD_NEXT, "readlink");
	return real(path, buf, size);
}

int dup(int fd)
{
	static int (*real)(int);
	if (odd("dup")) {
		errno = EMFILE;
		return -1;
	}
	if (!real)
		*(void **)&real = dlsym(RTLD_NEXT, "dup");
	return real(fd);
}

DIR *fdopendir(int fd)
{
	static DIR *(*real)(int);
	if (odd("fdopendir")) {
		errno = ENOMEM;
		return NULL;
	}
	if (!real)
		*(void **)&real = dlsym(RTLD_NEXT, "fdopendir");
	return real(fd);
}

static void stillTimes(struct stat *st)
{
	static const struct timespec moment = {1000000000, 0};
	if (odd("fstat-still-times"))
		st->st_mtim = st->st_ctim = moment;
	if (odd("fstat-still-ctime"))
		st->st_ctim = moment;
}

int fstat(int fd, struct stat *st)
{
	static int (*real)(int, struct stat *);
	int r;
	if (!real)
		*(void **)&real = dlsym(RTLD_NEXT, "fstat");
	r = real(fd, st);
	if (r == 0)
		stillTimes(st);
	return r;
}

/* What tells the test that this file is preloaded. */
int kestrom_odd_calls(void)
{
	return 1;
}
