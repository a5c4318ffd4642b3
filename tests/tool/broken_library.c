/* SPDX-License-Identifier: MIT */
/* A library with the three exports that answers wrongly in one way, chosen
 * by BROKEN: what the tool sees when handed a foreign or broken build.
 * Otherwise it answers like the real catalogue's first row; EMPTY_CATALOGUE
 * is not broken, only unusual. */
#include <string.h>

#ifdef _WIN32
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

#define NULL_VERSION 1      /* getFileVersion returns NULL */
#define HUGE_COUNT 2        /* getCertFileCount returns 1000000 */
#define SHORT_LISTING 3     /* getCertFiles returns one less than the count */
#define UNTERMINATED_NAME 4 /* a name fills its whole buffer, its terminator past it */
#define UNTERMINATED_VERSION 5 /* the result has no terminator */
#define BAD_VERSION 6       /* the version is not four numbers of 16 bits */
#define EMPTY_CATALOGUE 7   /* no files at all: a count of 0, -1 for no array */
#define NEGATIVE_COUNT 8    /* getCertFileCount returns -1 */
#define SUFFIXED_VERSION 9  /* the version is "1.0.0.4x" */
#define THREE_PARTS 10      /* the version is "1.0.0" */
#define ODD_NAMES 11        /* names and a version holding ESC and U+202E */
#define LARGEST_COUNT 12    /* 65536 names, the most a catalogue may have */
#define TOO_LARGE_COUNT 13  /* getCertFileCount returns 65537 */
#define LEADING_ZEROS 14    /* the version is "0000001.00.0.0000004" */
#define TOO_LARGE_PART 15   /* the version is "1.0.0.65536" */
#define SHORT_NAME 16       /* one name, "a", shorter than the heading FILE */
#define EMPTY_PART 17       /* the version is "1..0.4" */
#define NINES 18            /* the version is "1.0.0.9", the highest digit */

static char result[64];

EXPORT int getCertFileCount(void)
{
	return BROKEN == HUGE_COUNT	 ? 1000000
	       : BROKEN == EMPTY_CATALOGUE ? 0
	       : BROKEN == NEGATIVE_COUNT  ? -1
	       : BROKEN == ODD_NAMES	     ? 3
	       : BROKEN == LARGEST_COUNT   ? 65536
	       : BROKEN == TOO_LARGE_COUNT ? 65537
					     : 1;
}

EXPORT int getCertFiles(char **files)
{
	if (!files)
		return -1;
	if (BROKEN == EMPTY_CATALOGUE)
		return 0;
	if (BROKEN == UNTERMINATED_NAME) {
		memset(files[0], 'a', 259);
		files[0][259] = '\0';
	} else {
		strcpy(files[0], BROKEN == ODD_NAMES ? "a\033b.dll" : BROKEN == SHORT_NAME ? "a" : "delkdo.dll");
	}
	if (BROKEN == LARGEST_COUNT) {
		for (int i = 0; i < 65536; i++)
			strcpy(files[i], "delkdo.dll");
		return 65536;
	}
	if (BROKEN == ODD_NAMES) {
		strcpy(files[1], "\342\200\256evil.dll");
		strcpy(files[2], "\"q.dll");
		return 3;
	}
	return BROKEN == SHORT_LISTING ? 0 : 1;
}

EXPORT const char *getFileVersion(const char *name)
{
	if (BROKEN == NULL_VERSION)
		return NULL;
	if (BROKEN == UNTERMINATED_VERSION) {
		memset(result, '1', sizeof result);
		return result;
	}
	memset(result, 0, sizeof result);
	if (strcmp(name, "delkdo.dll") == 0)
		strcpy(result, BROKEN == BAD_VERSION	    ? "1.0.70000.4"
			       : BROKEN == SUFFIXED_VERSION ? "1.0.0.4x"
			       : BROKEN == THREE_PARTS	    ? "1.0.0"
			       : BROKEN == LEADING_ZEROS    ? "0000001.00.0.0000004"
			       : BROKEN == TOO_LARGE_PART   ? "1.0.0.65536"
			       : BROKEN == EMPTY_PART	    ? "1..0.4"
			       : BROKEN == NINES	    ? "1.0.0.9"
							    : "1.0.0.4");
	else if ((BROKEN == ODD_NAMES && strcmp(name, "a\033b.dll") == 0) ||
		 (BROKEN == SHORT_NAME && strcmp(name, "a") == 0))
		strcpy(result, "1.0.0.4");
	else if (BROKEN == ODD_NAMES && strcmp(name, "\342\200\256evil.dll") == 0)
		strcpy(result, "1.0\033.4");
	else if (BROKEN == ODD_NAMES && strcmp(name, "\"q.dll") == 0)
		strcpy(result, "1.0.0.4");
	return result;
}
