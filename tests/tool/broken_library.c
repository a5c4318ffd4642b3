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
#define UNTERMINATED_NAME 4 /* a name fills its whole buffer */
#define UNTERMINATED_VERSION 5 /* the result has no terminator */
#define BAD_VERSION 6       /* the version is not four numbers of 16 bits */
#define EMPTY_CATALOGUE 7   /* no files at all: a count of 0, -1 for no array */

static char result[64];

EXPORT int getCertFileCount(void)
{
	return BROKEN == HUGE_COUNT ? 1000000 : BROKEN == EMPTY_CATALOGUE ? 0 : 1;
}

EXPORT int getCertFiles(char **files)
{
	if (!files)
		return -1;
	if (BROKEN == EMPTY_CATALOGUE)
		return 0;
	if (BROKEN == UNTERMINATED_NAME)
		memset(files[0], 'a', 259);
	else
		strcpy(files[0], "delkdo.dll");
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
		strcpy(result, BROKEN == BAD_VERSION ? "1.0.70000.4" : "1.0.0.4");
	return result;
}
