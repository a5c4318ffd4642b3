/* SPDX-License-Identifier: MIT */
/*
 * kestrom: a fixed catalogue of a product's component files and the version
 * recorded for each.  The catalogue is compiled into the library; nothing is
 * read, written, allocated or started by any call.
 *
 * A host either links against the library or loads it at run time and looks
 * the three functions up by name (see the function pointer types below).
 * A host that loads it may define KESTROM_NO_PROTOTYPES before including
 * this header: the three functions are then not declared, and the host may
 * give their names to its own pointers (GetFileVersionFn getFileVersion)
 * without shadowing a declaration; the types, KESTROM_CALL and the sizes
 * stay.
 * All text is 8-bit and NUL-terminated.  No call stores an error code:
 * the return value is the whole report.  On Windows the functions are cdecl
 * (KESTROM_CALL), whatever the host's own default convention.
 */
#ifndef KESTROM_H
#define KESTROM_H

#ifdef _WIN32
#  ifdef KESTROM_BUILD
     /* The library's own build: its .def file alone names the exports and
      * their ordinals, so that no linker sees them asked for twice. */
#    define KESTROM_API
#  else
#    define KESTROM_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define KESTROM_API __attribute__((visibility("default")))
#else
#  define KESTROM_API
#endif

/*
 * The calling convention of the three functions and of their pointer types:
 * cdecl on Windows (the caller removes the arguments from the stack), the
 * platform's one convention elsewhere.  It is spelled out so that a host
 * compiled with another default convention (stdcall, /Gz or -mrtd) still
 * calls the functions, and builds pointers to them, the way the library
 * was built.  64-bit Windows has one convention, and ignores the keyword.
 */
#ifdef _WIN32
#  define KESTROM_CALL __cdecl
#else
#  define KESTROM_CALL
#endif

/* C++ callers may rely on it: no function throws. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#  define KESTROM_NOEXCEPT noexcept
#else
#  define KESTROM_NOEXCEPT
#endif

/* Size in bytes that each buffer passed to getCertFiles must have at least:
 * the longest name the catalogue may hold, with its terminator. */
#define KESTROM_NAME_BUFFER_SIZE 259

/* Size in bytes of the library's result buffer that getFileVersion returns:
 * the version text, then zero bytes to its end. */
#define KESTROM_VERSION_BUFFER_SIZE 64

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KESTROM_NO_PROTOTYPES

/*
 * Returns the number of component files in the catalogue, 11.  Never fails,
 * touches no state, and may run on any number of threads at once.
 */
KESTROM_API int KESTROM_CALL getCertFileCount(void) KESTROM_NOEXCEPT;

/*
 * Copies the file names of the catalogue, in catalogue order, into buffers
 * that the caller owns: the first name into files[0], the last into
 * files[getCertFileCount() - 1].
 *
 * files must point to at least getCertFileCount() pointers, each to a
 * writable buffer of at least KESTROM_NAME_BUFFER_SIZE bytes.  Each buffer
 * receives one name and its terminator; the bytes after the terminator are
 * left as they were.  The library keeps no pointer to files or the buffers.
 *
 * Returns getCertFileCount() when the names were copied.  Returns -1, having
 * written nothing, when files is NULL or when any of its first
 * getCertFileCount() elements is NULL.  An array that is too short or a
 * buffer that is too small cannot be detected: that is undefined behaviour.
 *
 * Reads only constant data, so it may run on several threads at once as long
 * as each call is given its own buffers.
 */
KESTROM_API int KESTROM_CALL getCertFiles(char **files) KESTROM_NOEXCEPT;

/*
 * Looks up the version recorded for the component file named fileName: an
 * exact, byte-for-byte match of the whole name, letter case included, with no
 * directory part (for example "kxgim.dll" gives "1.1.0.17").
 *
 * Returns a pointer to a buffer of KESTROM_VERSION_BUFFER_SIZE bytes owned
 * by the library, holding the version as dotted text ("1.0.0.4") followed
 * by zero bytes, or the empty string when the name is not in the catalogue
 * or fileName is NULL.  Never returns NULL.  Every call returns the same
 * address for as long as the library stays loaded.
 *
 * The buffer is cleared and rewritten by every call, found or not, so the
 * text is valid only until the next call: copy it if it must last.  Do not
 * write to it or free it.
 *
 * Not thread-safe: all callers share the one buffer, so calls must not
 * overlap, and each result must be read before another call is made.
 */
KESTROM_API const char *KESTROM_CALL getFileVersion(const char *fileName) KESTROM_NOEXCEPT;

#endif /* KESTROM_NO_PROTOTYPES */

/* Types of the three functions, for hosts that resolve them at run time. */
typedef int (KESTROM_CALL *GetCertFileCountFn)(void);
typedef int (KESTROM_CALL *GetCertFilesFn)(char **files);
typedef const char *(KESTROM_CALL *GetFileVersionFn)(const char *fileName);

#ifdef __cplusplus
}
#endif

#endif /* KESTROM_H */
