/* SPDX-License-Identifier: MIT */
/* One cold load, as a host's start-up does it: load the library, resolve the
 * three names, make one call, exit.  Spawned afresh for every measurement. */
#include <dlfcn.h>

int main(int argc, char **argv)
{
	void *h = argc > 1 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : 0;
	int (*count)(void);
	if (!h || !dlsym(h, "getCertFiles") || !dlsym(h, "getFileVersion"))
		return 2;
	*(void **)&count = dlsym(h, "getCertFileCount");
	return count ? count() < 0 : 2;
}
