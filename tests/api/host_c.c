/* SPDX-License-Identifier: MIT */
/* A host written in C: loads the library by path, walks the usual road
 * (count, list, look up) and, where the heap can be watched, shows that
 * none of the calls allocates. */
#include <stdio.h>
#include <stdlib.h>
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

/* The row at I as the tests' copy has it, or NULL past its end. */
static const struct ExpectedRow *expected(int i)
{
	return i < EXPECTED_COUNT ? &expectedCatalogue[i] : NULL;
}

int main(void)
{
	/* Sized from the library's own count, as the contract tells hosts to:
	 * a table that has grown or shrunk fails the checks below, where
	 * buffers of the tests' count would be overrun. */
	char **files;
	const char **found;
	char (*copies)[KESTROM_VERSION_BUFFER_SIZE];
	int i, n, count, listed, nullListed;
	const char *miss;
	struct Catalogue lib;

	if (!openCatalogue(&lib))
		return 1;
	n = lib.count();
	if (!(files = nameBuffers(n)))
		return 1;
	found = malloc((size_t)n * sizeof *found);
	copies = malloc((size_t)n * sizeof *copies);
	if (!found || !copies) {
		printf("FAILED: out of memory\n");
		return 1;
	}

#ifdef WATCH_HEAP
	armed = 1;
#endif
	count = lib.count();
	listed = lib.files(files);
	nullListed = lib.files(NULL);
	for (i = 0; i < n; i++) {
		found[i] = lib.version(files[i]);
		memcpy(copies[i], found[i], sizeof copies[i]);
	}
	miss = lib.version("absent.exe");
	lib.version(NULL);
#ifdef WATCH_HEAP
	armed = 0;
	check(heapCalls == 0, "no call touches the heap");
#endif

	check(count == n, "getCertFileCount gives one count every time");
	check(count == EXPECTED_COUNT, "getCertFileCount gives the tests' count");
	check(listed == n, "getCertFiles gives the count");
	check(nullListed == -1, "getCertFiles(NULL) gives -1");
	for (i = 0; i < n; i++) {
		const struct ExpectedRow *want = expected(i);
		check(want && strcmp(files[i], want->fileName) == 0, want ? want->fileName : files[i]);
		check(want && strcmp(copies[i], want->version) == 0, want ? want->version : copies[i]);
		check(found[i] == miss, "one result address for every call");
	}
	check(miss != NULL && *miss == '\0', "a miss gives the empty string");

	free(copies);
	free(found);
	free(files);
	unload(lib.handle);
	printf("host_c: %d passed, %d failed\n", passed, failed);
	return failed != 0;
}
