/* SPDX-License-Identifier: MIT */
/* A host written in C: loads the library by path, walks the usual road
 * (count, list, look up) and, where the heap can be watched, shows that
 * none of the calls allocates. */
#include <stdio.h>
#include <string.h>

#include "load_library.h"
#include "expected_catalogue.h"

#ifdef WATCH_HEAP
/* Counts every call into the allocator while armed, then forwards it to
 * the C library's own allocator. */
#include <stddef.h>
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
extern void __libc_free(void *);

static int armed;
static unsigned long heapCalls;
#define COUNT() (heapCalls += armed)

void *malloc(size_t n) { COUNT(); return __libc_malloc(n); }
void *calloc(size_t k, size_t n) { COUNT(); return __libc_calloc(k, n); }
void *realloc(void *p, size_t n) { COUNT(); return __libc_realloc(p, n); }
void free(void *p) { COUNT(); __libc_free(p); }
void *memalign(size_t a, size_t n) { COUNT(); return __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { COUNT(); return __libc_memalign(a, n); }
int posix_memalign(void **p, size_t a, size_t n)
{
	COUNT();
	*p = __libc_memalign(a, n);
	return *p ? 0 : 12;
}
#endif

static int passed, failed;

static void check(int ok, const char *what)
{
	if (ok) {
		passed++;
	} else {
		failed++;
		printf("FAILED: %s\n", what);
	}
}

int main(void)
{
	char buf[EXPECTED_COUNT][KESTROM_NAME_BUFFER_SIZE];
	char *files[EXPECTED_COUNT];
	const char *found[EXPECTED_COUNT];
	char copies[EXPECTED_COUNT][KESTROM_VERSION_BUFFER_SIZE];
	int i, count, listed, nullListed;
	const char *miss;
	struct Catalogue lib;

	if (!openCatalogue(&lib))
		return 1;
	for (i = 0; i < EXPECTED_COUNT; i++)
		files[i] = buf[i];

#ifdef WATCH_HEAP
	armed = 1;
#endif
	count = lib.count();
	listed = lib.files(files);
	nullListed = lib.files(NULL);
	for (i = 0; i < EXPECTED_COUNT; i++) {
		found[i] = lib.version(files[i]);
		memcpy(copies[i], found[i], sizeof copies[i]);
	}
	miss = lib.version("absent.exe");
	lib.version(NULL);
#ifdef WATCH_HEAP
	armed = 0;
	check(heapCalls == 0, "no call touches the heap");
#endif

	check(count == EXPECTED_COUNT, "getCertFileCount gives the catalogue's count");
	check(listed == EXPECTED_COUNT, "getCertFiles gives the catalogue's count");
	check(nullListed == -1, "getCertFiles(NULL) gives -1");
	for (i = 0; i < EXPECTED_COUNT; i++) {
		check(strcmp(files[i], expectedCatalogue[i].fileName) == 0, expectedCatalogue[i].fileName);
		check(strcmp(copies[i], expectedCatalogue[i].version) == 0, expectedCatalogue[i].version);
		check(found[i] == miss, "one result address for every call");
	}
	check(miss != NULL && *miss == '\0', "a miss gives the empty string");

	unload(lib.handle);
	printf("host_c: %d passed, %d failed\n", passed, failed);
	return failed != 0;
}
