// SPDX-License-Identifier: MIT
// Preloaded into kestrom-catalog by the signature tests, to show that the
// checker fails closed when libcrypto fails: KESTROM_FAIL=NAME makes every
// call of the libcrypto function NAME that the signature module makes fail,
// as it does when memory runs out or libcrypto meets an error of its own;
// NAME:N fails the module's Nth call alone.  Every other call, libcrypto's
// own among them, goes through.  Each failure adds a line to the file that
// KESTROM_FAIL_LOG names, so that a test knows that the call was made.
//
// The module is loaded RTLD_LOCAL, but this library comes before libcrypto
// in the global scope, which is searched first; it is linked with
// libcrypto so that RTLD_NEXT finds the real functions from here.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

static int failing(const char *name, void *caller, unsigned *calls)
{
	const char *want = getenv("KESTROM_FAIL"), *log = getenv("KESTROM_FAIL_LOG");
	size_t n = strlen(name);
	Dl_info info;
	if (!want || strncmp(want, name, n) != 0 || (want[n] && want[n] != ':'))
		return 0;
	if (!dladdr(caller, &info) || !info.dli_fname || !strstr(info.dli_fname, "kestrom-signatures"))
		return 0;
	++*calls;
	if (want[n] == ':' && strtoul(want + n + 1, NULL, 10) != *calls)
		return 0;
	if (log) {
		FILE *f = fopen(log, "a");
		if (f) {
			fprintf(f, "%s %u\n", name, *calls);
			fclose(f);
		}
	}
	return 1;
}

#define FAIL(type, name, failure, params, args)                                          \
	type name params                                                                 \
	{                                                                                \
		static unsigned calls;                                                   \
		static type(*next) params;                                               \
		if (failing(#name, __builtin_return_address(0), &calls))                 \
			return failure;                                                  \
		if (!next)                                                               \
			*(void **)&next = dlsym(RTLD_NEXT, #name);                        \
		return next args;                                                        \
	}

// Decoding, which allocates.
FAIL(PKCS7 *, d2i_PKCS7, NULL, (PKCS7 **a, const unsigned char **in, long n), (a, in, n))
FAIL(ASN1_SEQUENCE_ANY *, d2i_ASN1_SEQUENCE_ANY, NULL,
     (ASN1_SEQUENCE_ANY **a, const unsigned char **in, long n), (a, in, n))
FAIL(X509_SIG *, d2i_X509_SIG, NULL, (X509_SIG **a, const unsigned char **in, long n), (a, in, n))
FAIL(PKCS7_SIGNER_INFO *, d2i_PKCS7_SIGNER_INFO, NULL,
     (PKCS7_SIGNER_INFO **a, const unsigned char **in, long n), (a, in, n))
FAIL(CMS_ContentInfo *, d2i_CMS_ContentInfo, NULL, (CMS_ContentInfo **a, const unsigned char **in, long n),
     (a, in, n))
FAIL(TS_TST_INFO *, d2i_TS_TST_INFO, NULL, (TS_TST_INFO **a, const unsigned char **in, long n), (a, in, n))
FAIL(ESS_SIGNING_CERT *, d2i_ESS_SIGNING_CERT, NULL, (ESS_SIGNING_CERT **a, const unsigned char **in, long n),
     (a, in, n))
FAIL(X509 *, d2i_X509, NULL, (X509 **a, const unsigned char **in, long n), (a, in, n))
FAIL(int, ASN1_get_object, 0x80, (const unsigned char **p, long *n, int *tag, int *cls, long max),
     (p, n, tag, cls, max))
FAIL(int, ASN1_STRING_to_UTF8, -1, (unsigned char **out, const ASN1_STRING *in), (out, in))
FAIL(int, ASN1_TIME_to_tm, 0, (const ASN1_TIME *t, struct tm *tm), (t, tm))

// Allocations.
FAIL(BIO *, BIO_new, NULL, (const BIO_METHOD *m), (m))
FAIL(EVP_MD_CTX *, EVP_MD_CTX_new, NULL, (void), ())
FAIL(X509_STORE *, X509_STORE_new, NULL, (void), ())
FAIL(X509_STORE_CTX *, X509_STORE_CTX_new, NULL, (void), ())
FAIL(int, X509_STORE_add_cert, 0, (X509_STORE *s, X509 *x), (s, x))
FAIL(int, X509_STORE_CTX_init, 0, (X509_STORE_CTX *c, X509_STORE *s, X509 *x, STACK_OF(X509) *u),
     (c, s, x, u))

// Digests and the chain: an algorithm that cannot be fetched, an error
// inside a computation.
FAIL(const EVP_MD *, EVP_get_digestbyname, NULL, (const char *name), (name))
FAIL(int, EVP_DigestInit_ex, 0, (EVP_MD_CTX *c, const EVP_MD *md, ENGINE *e), (c, md, e))
FAIL(int, EVP_DigestUpdate, 0, (EVP_MD_CTX *c, const void *d, size_t n), (c, d, n))
FAIL(int, EVP_DigestFinal_ex, 0, (EVP_MD_CTX *c, unsigned char *md, unsigned int *n), (c, md, n))
FAIL(int, EVP_Digest, 0, (const void *d, size_t n, unsigned char *md, unsigned int *size, const EVP_MD *t,
			  ENGINE *e),
     (d, n, md, size, t, e))
FAIL(int, BIO_write, -1, (BIO *b, const void *d, int n), (b, d, n))
FAIL(int, X509_verify_cert, -1, (X509_STORE_CTX *c), (c))

// An error after the text is written, as when an arc cannot be converted
// half way: the text must not be taken.
int OBJ_obj2txt(char *b, int n, const ASN1_OBJECT *o, int noName)
{
	static unsigned calls;
	static int (*next)(char *, int, const ASN1_OBJECT *, int);
	if (!next)
		*(void **)&next = dlsym(RTLD_NEXT, "OBJ_obj2txt");
	int r = next(b, n, o, noName);
	return failing("OBJ_obj2txt", __builtin_return_address(0), &calls) ? 0 : r;
}
