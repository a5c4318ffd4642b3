// SPDX-License-Identifier: MIT
// The signature checker on systems other than Windows, with OpenSSL's
// libcrypto: the PKCS#7 SignedData, the certificates and every digest are
// OpenSSL's, decoded with its ASN.1 functions; the roots are a PEM bundle
// or the system's own.  Built as the module that the tool loads for
// --signatures (signature_module.hpp).
#include "signature_module.hpp"

#include <new>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrom {

namespace {

// The content type of an Authenticode signature, the unsigned attributes
// that carry nested signatures and RFC 3161 timestamps.
const char *const spcIndirectDataContent = "1.3.6.1.4.1.311.2.1.4";
const char *const nestedSignature = "1.3.6.1.4.1.311.2.4.1";
const char *const rfc3161Timestamp = "1.3.6.1.4.1.311.3.3.1";

template <class T, void (*F)(T *)> struct Deleter {
	void operator()(T *p) const { F(p); }
};
template <class T, void (*F)(T *)> using Owned = std::unique_ptr<T, Deleter<T, F>>;
using Pkcs7 = Owned<PKCS7, PKCS7_free>;
using Bio = Owned<BIO, BIO_free_all>;
using DigestInfo = Owned<X509_SIG, X509_SIG_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using StoreCtx = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using SignerInfo = Owned<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;
using TstInfo = Owned<TS_TST_INFO, TS_TST_INFO_free>;
using VerifyCtx = Owned<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
void freeTypes(STACK_OF(ASN1_TYPE) *s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
using Types = Owned<STACK_OF(ASN1_TYPE), freeTypes>;

std::string oidText(const ASN1_OBJECT *o)
{
	char b[128];
	int n = o ? OBJ_obj2txt(b, sizeof b, o, 1) : 0;
	return n > 0 && static_cast<std::size_t>(n) < sizeof b ? b : "";
}

// The DER of a SEQUENCE held in an ASN1_TYPE, or null.
const ASN1_STRING *sequenceOf(const ASN1_TYPE *t)
{
	return t && t->type == V_ASN1_SEQUENCE ? t->value.sequence : nullptr;
}

Pkcs7 pkcs7From(const unsigned char *der, std::size_t n)
{
	const unsigned char *p = der;
	return Pkcs7(n <= static_cast<std::size_t>(maxSignatureSize) ? d2i_PKCS7(nullptr, &p, static_cast<long>(n))
								      : nullptr);
}

// What an Authenticode SignedData holds that the checks take.  Pointers
// into p7, which owns them.
struct Authenticode {
	Pkcs7 p7;
	PKCS7_SIGNER_INFO *signer = nullptr;
	X509 *cert = nullptr;
	// The SpcIndirectDataContent's value, without its tag and length: what
	// the signer's messageDigest attribute is the digest of.
	const unsigned char *content = nullptr;
	long contentSize = 0;
	DigestInfo digestInfo;
	const EVP_MD *md = nullptr; // the image digest's
	std::string digestName;
};

// The SignedData in der, or why it is not an Authenticode signature.
const char *parse(const unsigned char *der, std::size_t n, Authenticode &a)
{
	a.p7 = pkcs7From(der, n);
	if (!a.p7)
		return "the signature is not PKCS#7 that can be parsed";
	if (!PKCS7_type_is_signed(a.p7.get()) || !a.p7->d.sign)
		return "the signature is not PKCS#7 SignedData";
	const PKCS7 *inner = a.p7->d.sign->contents;
	if (!inner || oidText(inner->type) != spcIndirectDataContent)
		return "the signature is not over an SpcIndirectDataContent";
	const ASN1_STRING *seq = sequenceOf(inner->d.other);
	if (!seq)
		return "the SpcIndirectDataContent is not a SEQUENCE";
	const unsigned char *p = seq->data;
	long len = 0;
	int tag = 0, cls = 0;
	int r = ASN1_get_object(&p, &len, &tag, &cls, seq->length);
	if ((r & 0x80) || r != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE)
		return "the SpcIndirectDataContent is not a SEQUENCE";
	a.content = p;
	a.contentSize = len;

	// { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
	p = seq->data;
	Types members(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, seq->length));
	const ASN1_STRING *di = members && sk_ASN1_TYPE_num(members.get()) >= 2
					? sequenceOf(sk_ASN1_TYPE_value(members.get(), 1))
					: nullptr;
	if (di) {
		p = di->data;
		a.digestInfo.reset(d2i_X509_SIG(nullptr, &p, di->length));
	}
	if (!a.digestInfo)
		return "the SpcIndirectDataContent holds no DigestInfo";
	const X509_ALGOR *alg = nullptr;
	const ASN1_OCTET_STRING *digest = nullptr;
	X509_SIG_get0(a.digestInfo.get(), &alg, &digest);
	const ASN1_OBJECT *algOid = nullptr;
	if (alg)
		X509_ALGOR_get0(&algOid, nullptr, nullptr, alg);
	if (!algOid || !digest)
		return "the SpcIndirectDataContent holds no DigestInfo";
	a.digestName = digestAlgorithmName(oidText(algOid));
	a.md = EVP_get_digestbyobj(algOid);
	if (!a.md)
		return "the image digest's algorithm is not one the tool knows";

	STACK_OF(PKCS7_SIGNER_INFO) *signers = PKCS7_get_signer_info(a.p7.get());
	if (sk_PKCS7_SIGNER_INFO_num(signers) != 1)
		return "the signature does not have exactly one signer";
	a.signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
	if (!a.signer->issuer_and_serial || !a.signer->digest_alg || !a.signer->enc_digest)
		return "the signer's information is incomplete";
	a.cert = X509_find_by_issuer_and_serial(a.p7->d.sign->cert, a.signer->issuer_and_serial->issuer,
						a.signer->issuer_and_serial->serial);
	if (!a.cert)
		return "the signer's certificate is not in the signature";
	return nullptr;
}

std::string nameEntry(const X509_NAME *name, int nid)
{
	int i = name ? X509_NAME_get_index_by_NID(name, nid, -1) : -1;
	const ASN1_STRING *s = i >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)) : nullptr;
	unsigned char *utf8 = nullptr;
	int n = s ? ASN1_STRING_to_UTF8(&utf8, s) : -1;
	std::string out = n > 0 ? std::string(reinterpret_cast<char *>(utf8), static_cast<std::size_t>(n)) : "";
	OPENSSL_free(utf8);
	return out;
}

std::string subjectOf(const X509 *cert)
{
	std::string cn = nameEntry(X509_get_subject_name(cert), NID_commonName);
	std::string o = nameEntry(X509_get_subject_name(cert), NID_organizationName);
	std::string out = cn.empty() ? "" : "CN=" + cn;
	if (!o.empty())
		out += (out.empty() ? "O=" : ", O=") + o;
	return out;
}

// Whether the signer info's signature over its signed attributes verifies
// with cert, the messageDigest attribute being the digest of data.
bool signerVerifies(PKCS7 *p7, PKCS7_SIGNER_INFO *si, X509 *cert, const unsigned char *data, long n)
{
	const EVP_MD *md = si->digest_alg ? EVP_get_digestbyobj(si->digest_alg->algorithm) : nullptr;
	if (!md || !cert || n < 0 || n > static_cast<long>(maxSignatureSize))
		return false;
	Bio bio(BIO_new(BIO_f_md()));
	BIO *sink = BIO_new(BIO_s_null());
	if (!bio || !sink) {
		BIO_free(sink);
		return false;
	}
	BIO_set_md(bio.get(), md);
	BIO_push(bio.get(), sink);
	if (n && BIO_write(bio.get(), data, static_cast<int>(n)) != static_cast<int>(n))
		return false;
	return PKCS7_signatureVerify(bio.get(), p7, si, cert) == 1;
}

struct Time {
	bool known = false;
	std::time_t t = 0;
	std::string text;
};

Time timeOf(const ASN1_TIME *at)
{
	Time out;
	std::tm tm{};
	if (!at || ASN1_TIME_to_tm(at, &tm) != 1)
		return out;
	char b[64];
	std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
		      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
	out.known = true;
	out.t = timegm(&tm);
	out.text = b;
	return out;
}

// Why cert's chain does not verify in store at t (now when t is 0) for
// purpose (0: any), or nullptr when it does.
const char *chainError(X509_STORE *store, X509 *cert, STACK_OF(X509) *untrusted, std::time_t t,
		       int purpose, const char *who)
{
	StoreCtx ctx(X509_STORE_CTX_new());
	if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, untrusted) != 1)
		return "the certificate chain cannot be built";
	if (t)
		X509_STORE_CTX_set_time(ctx.get(), 0, t);
	if (purpose)
		X509_STORE_CTX_set_purpose(ctx.get(), purpose);
	if (X509_verify_cert(ctx.get()) == 1)
		return nullptr;
	int depth = X509_STORE_CTX_get_error_depth(ctx.get());
	switch (X509_STORE_CTX_get_error(ctx.get())) {
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
	case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
	case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
	case X509_V_ERR_CERT_UNTRUSTED:
	case X509_V_ERR_CERT_REJECTED:
		return std::strcmp(who, "signer") == 0 ? "the signer's chain does not reach a trusted root"
						      : "the timestamp's chain does not reach a trusted root";
	case X509_V_ERR_CERT_HAS_EXPIRED:
	case X509_V_ERR_CERT_NOT_YET_VALID:
		if (std::strcmp(who, "signer") != 0)
			return "a certificate of the timestamp's chain is not valid";
		if (depth == 0)
			return t ? "the signer's certificate was not valid at signing time"
				 : "the signer's certificate is not valid now, and no timestamp says when it signed";
		return t ? "a certificate of the signer's chain was not valid at signing time"
			 : "a certificate of the signer's chain is not valid now";
	case X509_V_ERR_INVALID_PURPOSE:
		return "the timestamp's certificate is not for timestamping";
	}
	return std::strcmp(who, "signer") == 0 ? "the signer's chain does not verify"
					      : "the timestamp's chain does not verify";
}

} // namespace

struct OpensslChecker {
	X509_STORE *store = nullptr;
	bool loaded = false; // roots in store: a bundle given, or the system's

	~OpensslChecker() { X509_STORE_free(store); }

	X509_STORE *roots()
	{
		if (!store)
			store = X509_STORE_new();
		if (store && !loaded) {
			X509_STORE_set_default_paths(store);
			ERR_clear_error();
			loaded = true;
		}
		return store;
	}

	// The signing time from a timestamp countersignature, when there is
	// one; why it does not verify, or nullptr.
	const char *timestamp(Authenticode &a, Time &out);
	Signature check(const ImageBytes &image);
	Error trust(const std::string &path);
};

const char *OpensslChecker::timestamp(Authenticode &a, Time &out)
{
	STACK_OF(X509_ATTRIBUTE) *attrs = a.signer->unauth_attr;
	const ASN1_OCTET_STRING *signature = a.signer->enc_digest;
	for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); i++) {
		X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(attrs, i);
		std::string oid = oidText(X509_ATTRIBUTE_get0_object(attr));
		const ASN1_STRING *value = X509_ATTRIBUTE_count(attr) > 0
						   ? sequenceOf(X509_ATTRIBUTE_get0_type(attr, 0))
						   : nullptr;
		if (!value)
			continue;
		if (oid == rfc3161Timestamp) {
			// A TimeStampToken over the digest of the signer's signature.
			Pkcs7 token = pkcs7From(value->data, static_cast<std::size_t>(value->length));
			TstInfo info(token ? PKCS7_to_TS_TST_INFO(token.get()) : nullptr);
			ERR_clear_error();
			out = timeOf(info ? TS_TST_INFO_get_time(info.get()) : nullptr);
			if (!out.known)
				return "the timestamp cannot be parsed";
			VerifyCtx v(TS_VERIFY_CTX_new());
			X509_STORE *trusted = roots();
			BIO *data = BIO_new_mem_buf(signature->data, signature->length);
			if (!v || !trusted || !data || !X509_STORE_up_ref(trusted)) {
				BIO_free(data);
				return "the timestamp cannot be verified";
			}
			TS_VERIFY_CTX_set_store(v.get(), trusted); // v owns a reference
			TS_VERIFY_CTX_set_data(v.get(), data);   // and the BIO
			TS_VERIFY_CTX_set_flags(v.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
			int ok = TS_RESP_verify_token(v.get(), token.get());
			ERR_clear_error();
			return ok == 1 ? nullptr : "the timestamp does not verify";
		}
		if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr)) == NID_pkcs9_countersignature) {
			// A signer info whose messageDigest is the digest of the
			// signer's signature, signed by a certificate that a holds.
			const unsigned char *p = value->data;
			SignerInfo si(d2i_PKCS7_SIGNER_INFO(nullptr, &p, value->length));
			ASN1_TYPE *when = si ? PKCS7_get_signed_attribute(si.get(), NID_pkcs9_signingTime) : nullptr;
			out = when && (when->type == V_ASN1_UTCTIME || when->type == V_ASN1_GENERALIZEDTIME)
				      ? timeOf(when->value.utctime)
				      : Time();
			if (!out.known || !si->issuer_and_serial)
				return "the timestamp cannot be parsed";
			X509 *tsa = X509_find_by_issuer_and_serial(a.p7->d.sign->cert, si->issuer_and_serial->issuer,
								   si->issuer_and_serial->serial);
			bool ok = signerVerifies(a.p7.get(), si.get(), tsa, signature->data, signature->length);
			ERR_clear_error();
			if (!ok)
				return "the timestamp does not verify";
			X509_STORE *trusted = roots();
			return trusted ? chainError(trusted, tsa, a.p7->d.sign->cert, out.t,
						    X509_PURPOSE_TIMESTAMP_SIGN, "timestamp")
				       : "the timestamp cannot be verified";
		}
	}
	return nullptr;
}

namespace {

// The image digest being computed, and whether every part went into it.
struct Digesting {
	EVP_MD_CTX *md;
	bool ok;
};

void digestSink(void *ctx, const unsigned char *data, std::size_t n)
{
	auto *d = static_cast<Digesting *>(ctx);
	d->ok = d->ok && EVP_DigestUpdate(d->md, data, n) == 1;
}

// The digest algorithms of the signatures nested in a's signer's unsigned
// attributes, in their order; "unknown" where one cannot be parsed.
std::vector<std::string> nestedDigests(const Authenticode &a)
{
	std::vector<std::string> out;
	STACK_OF(X509_ATTRIBUTE) *attrs = a.signer->unauth_attr;
	for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); i++) {
		X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(attrs, i);
		if (oidText(X509_ATTRIBUTE_get0_object(attr)) != nestedSignature)
			continue;
		for (int k = 0; k < X509_ATTRIBUTE_count(attr); k++) {
			const ASN1_STRING *der = sequenceOf(X509_ATTRIBUTE_get0_type(attr, k));
			Authenticode nested;
			const char *why = der ? parse(der->data, static_cast<std::size_t>(der->length), nested)
					      : "not a SEQUENCE";
			out.push_back(!why || nested.md ? nested.digestName : "unknown");
		}
	}
	return out;
}

} // namespace

Signature OpensslChecker::check(const ImageBytes &image)
{
	CertTable table;
	std::vector<unsigned char> der;
	if (Signature early; !readEmbeddedSignature(image, table, der, early))
		return early;
	Authenticode a;
	const char *why = parse(der.data(), der.size(), a);
	ERR_clear_error();
	if (why)
		return verdict(SignatureStatus::malformed, why);

	Signature s;
	s.signer = subjectOf(a.cert);
	s.issuer = nameEntry(X509_get_issuer_name(a.cert), NID_commonName);
	s.digest = a.digestName;
	s.nested = nestedDigests(a);
	ERR_clear_error();

	auto set = [&](SignatureStatus status, const char *reason) {
		s.status = status;
		s.reason = reason ? reason : "";
		return s;
	};
	// The image digest, the file read once.
	MdCtx md(EVP_MD_CTX_new());
	unsigned char got[EVP_MAX_MD_SIZE];
	unsigned int gotSize = 0;
	if (!md || EVP_DigestInit_ex(md.get(), a.md, nullptr) != 1)
		return set(SignatureStatus::malformed, "the image digest cannot be computed");
	Digesting digesting{md.get(), true};
	if (Error e = hashImage(image, table, digestSink, &digesting))
		return set(SignatureStatus::malformed, e.why().c_str());
	if (!digesting.ok || EVP_DigestFinal_ex(md.get(), got, &gotSize) != 1)
		return set(SignatureStatus::malformed, "the image digest cannot be computed");
	const ASN1_OCTET_STRING *want = nullptr;
	X509_SIG_get0(a.digestInfo.get(), nullptr, &want);
	if (static_cast<int>(gotSize) != want->length || std::memcmp(got, want->data, gotSize) != 0)
		return set(SignatureStatus::tampered, "the image digest is not the file's");
	bool verifies = signerVerifies(a.p7.get(), a.signer, a.cert, a.content, a.contentSize);
	ERR_clear_error();
	if (!verifies)
		return set(SignatureStatus::tampered, "the signature over the signed attributes does not verify");

	Time signedAt;
	if (const char *bad = timestamp(a, signedAt)) {
		s.timestamp = signedAt.text;
		return set(SignatureStatus::untrusted, bad);
	}
	s.timestamp = signedAt.text;
	X509_STORE *trusted = roots();
	if (!trusted)
		return set(SignatureStatus::untrusted, "the roots cannot be loaded");
	const char *chain = chainError(trusted, a.cert, a.p7->d.sign->cert, signedAt.known ? signedAt.t : 0, 0,
				       "signer");
	ERR_clear_error();
	if (chain)
		return set(SignatureStatus::untrusted, chain);
	if (!(X509_get_extension_flags(a.cert) & EXFLAG_XKUSAGE) ||
	    !(X509_get_extended_key_usage(a.cert) & XKU_CODE_SIGN))
		return set(SignatureStatus::untrusted, "the signer's certificate is not for code signing");
	return set(SignatureStatus::signedImage, nullptr);
}

Error OpensslChecker::trust(const std::string &path)
{
	constexpr std::uint64_t maxBundle = 16 << 20;
	os::File f;
	if (Error e = os::openFile(path, f))
		return e;
	if (f.size() > maxBundle)
		return "larger than 16 MiB, too large for a bundle of certificates";
	std::vector<unsigned char> pem(static_cast<std::size_t>(f.size()));
	if (!f.readAt(0, pem.data(), pem.size()))
		return "cannot be read";
	Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
	X509_STORE *bundle = X509_STORE_new();
	int count = 0;
	while (bio && bundle) {
		X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
		if (!cert)
			break;
		count += X509_STORE_add_cert(bundle, cert) == 1;
		X509_free(cert);
	}
	ERR_clear_error();
	if (!count) {
		X509_STORE_free(bundle);
		return "holds no PEM certificate";
	}
	X509_STORE_free(store);
	store = bundle;
	loaded = true;
	return {};
}

} // namespace kestrom

void *kestromSignaturesNew()
{
	return new (std::nothrow) kestrom::OpensslChecker;
}

void kestromSignaturesFree(void *checker)
{
	delete static_cast<kestrom::OpensslChecker *>(checker);
}

bool kestromSignaturesTrust(void *checker, const std::string &path, std::string &why)
{
	kestrom::Error e = static_cast<kestrom::OpensslChecker *>(checker)->trust(path);
	why = e.why();
	return !e;
}

void kestromSignaturesCheck(void *checker, const kestrom::ImageBytes &image, kestrom::Signature &out)
{
	out = static_cast<kestrom::OpensslChecker *>(checker)->check(image);
}
