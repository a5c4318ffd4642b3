/* SPDX-License-Identifier: MIT */
/* A host whose compiler takes stdcall as the default convention (built with
 * -mrtd, as /Gz does it for Microsoft's compiler; i686 only).  It resolves
 * the functions into the header's pointer types and calls each many times,
 * reading the stack pointer before and after.  Were the types left in the
 * host's default convention, every call with arguments would leave them on
 * the stack, for the caller expects the callee to remove them, and the
 * library does not. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "load_library.h"
#include "expected_catalogue.h"

#define ROUNDS 1000

#define READ_STACK_POINTER(v) __asm__ volatile("movl %%esp, %0" : "=r"(v) : : "memory")
/* The compiler takes the stack pointer to be where it was, so putting it
 * back there changes nothing that the compiler knows. */
#define SET_STACK_POINTER(v) __asm__ volatile("movl %0, %%esp" : : "r"(v) : "memory")

static struct Catalogue lib;

/* Calls each function ROUNDS times; returns how far the stack pointer moved,
 * and counts the wrong answers in *wrong.  Its locals live at fixed offsets
 * from the frame pointer (-fno-omit-frame-pointer), and it puts the stack
 * pointer back before it returns, so that a moved stack pointer is reported
 * rather than crashing the host. */
__attribute__((noinline))
static long callMany(char **files, int count, int *wrong)
{
	uintptr_t before, after;
	int i, n;

	READ_STACK_POINTER(before);
	for (i = 0; i < ROUNDS; i++) {
		n = i % count;
		*wrong += lib.count() != EXPECTED_COUNT;
		*wrong += lib.files(files) != EXPECTED_COUNT;
		*wrong += lib.files(NULL) != -1;
		*wrong += n >= EXPECTED_COUNT ||
			  strcmp(lib.version(files[n]), expectedCatalogue[n].version) != 0;
		*wrong += *lib.version(NULL) != '\0';
	}
	READ_STACK_POINTER(after);
	SET_STACK_POINTER(before);
	return (long)(before - after);
}

int main(void)
{
	char **files;
	int count, wrong = 0;
	long moved;

	if (!openCatalogue(&lib))
		return 1;
	/* Sized from the library's count, as hosts do; callMany compares it
	 * with the tests' copy. */
	count = lib.count();
	if (!(files = nameBuffers(count)))
		return 1;

	moved = callMany(files, count, &wrong);
	printf("stdcall_host: %d rounds, stack pointer moved %ld bytes, %d wrong answers\n",
	       ROUNDS, moved, wrong);
	free(files);
	unload(lib.handle);
	return moved != 0 || wrong != 0;
}
