/* A host written in C: loads the library by path, walks the usual road
 * (count, list, look up) and, where the heap can be watched, shows that
 * none of the calls allocates. */
#include <stdio.h>
#include <string.h>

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
/* RTLD_NOW binds every symbol here, so an unresolved one fails the load instead of a later call,
   and no lazy binding runs while the heap is watched. */
static Handle load(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void *resolve(Handle h, const char *name) { return dlsym(h, name); }
static void unload(Handle h) { dlclose(h); }
static const char *loadError(void) { return dlerror(); }
#endif

#include "expected_catalogue.h"
#include "kestrom.h"

#ifdef WATCH_HEAP
/* Counts every call into the allocator while armed, then forwards it to
 * the C library's own allocator. */
#include <stddef.h>
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
extern void __libc_free(void *);

/* Only 0 or 1, because COUNT() adds it to heapCalls: disarmed, a call adds nothing. */
static int armed;
static unsigned long heapCalls;
#define COUNT() (heapCalls += armed)

void *malloc(size_t n) { COUNT(); return __libc_malloc(n); }
void *calloc(size_t k, size_t n) { COUNT(); return __libc_calloc(k, n); }
void *realloc(void *p, size_t n) { COUNT(); return __libc_realloc(p, n); }
void free(void *p) { COUNT(); __libc_free(p); }
void *memalign(size_t a, size_t n) { COUNT(); return __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { COUNT(); return __libc_memalign(a, n); }
/* Reports failure through its result, not a null return, so the pointer goes out by p and a
   non-zero value means no memory. */
int posix_memalign(void **p, size_t a, size_t n)
{
	COUNT();
	*p = __libc_memalign(a, n);
	return *p ? 0 : 12;
}
#endif

static int passed, failed;

/* Carries on after a failure so that one run reports them all. It may print, and printf may
   allocate, so it is called only once armed is back to 0. */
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
	Handle h = load(KESTROM_LIBRARY_PATH);
	GetCertFileCountFn getCount;
	GetCertFilesFn getFiles;
	GetFileVersionFn getVersion;

	if (!h) {
		printf("FAILED: loading %s: %s\n", KESTROM_LIBRARY_PATH, loadError());
		return 1;
	}
	*(void **)&getCount = resolve(h, "getCertFileCount");
	*(void **)&getFiles = resolve(h, "getCertFiles");
	*(void **)&getVersion = resolve(h, "getFileVersion");
	if (!getCount || !getFiles || !getVersion) {
		printf("FAILED: an export is missing\n");
		return 1;
	}
	for (i = 0; i < EXPECTED_COUNT; i++)
		files[i] = buf[i];

#ifdef WATCH_HEAP
	/* From here until armed is cleared, results are only stored; judging them waits, so that any
	   call counted comes from the library. */
	armed = 1;
#endif
	count = getCount();
	listed = getFiles(files);
	nullListed = getFiles(NULL);
	for (i = 0; i < EXPECTED_COUNT; i++) {
		found[i] = getVersion(files[i]);
		memcpy(copies[i], found[i], sizeof copies[i]);
	}
	miss = getVersion("absent.exe");
	getVersion(NULL);
#ifdef WATCH_HEAP
	armed = 0;
	check(heapCalls == 0, "no call touches the heap");
#endif

	check(count == EXPECTED_COUNT, "getCertFileCount gives 11");
	check(listed == EXPECTED_COUNT, "getCertFiles gives 11");
	check(nullListed == -1, "getCertFiles(NULL) gives -1");
	for (i = 0; i < EXPECTED_COUNT; i++) {
		check(strcmp(files[i], expectedCatalogue[i].fileName) == 0, expectedCatalogue[i].fileName);
		check(strcmp(copies[i], expectedCatalogue[i].version) == 0, expectedCatalogue[i].version);
		/* Compares addresses, not text: all eleven hits and the miss must share one buffer. */
		check(found[i] == miss, "one result address for every call");
	}
	/* Read after getVersion(NULL) as well, so that call must also have left the shared result
	   empty. */
	check(miss != NULL && *miss == '\0', "a miss gives the empty string");

	/* Follows the last read through miss, as memory the library handed out may go with it. */
	unload(h);
	printf("host_c: %d passed, %d failed\n", passed, failed);
	return failed != 0;
}
