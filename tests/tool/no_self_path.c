/* Preloaded into the tool: readlink("/proc/self/exe") fails, as it does in
 * a sandbox or a chroot without /proc.  Every other call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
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
