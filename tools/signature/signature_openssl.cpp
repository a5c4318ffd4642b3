// SPDX-License-Identifier: MIT
// The signature checker on systems other than Windows, with OpenSSL's
// libcrypto: the PKCS#7 SignedData, the certificates and every digest are
// OpenSSL's, decoded with its ASN.1 functions, RFC 3161 tokens with its CMS
// and TS ones; the roots are a PEM bundle or the system's own, looked up
// when a chain asks (roots_openssl.hpp).  What every file of a product
// repeats is done once a run: each distinct certificate parsed, each chain
// built.  Built as the module that the tool loads for --signatures
// (signature_module.hpp).
#include "signature_module.hpp"

#include "roots_openssl.hpp"

#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include <cstring>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/ess.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrom {

namespace {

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
using Cms = Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using EssCert = Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free>;
using EssCertV2 = Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>;
void freeCerts(STACK_OF(X509) *s) { sk_X509_pop_free(s, X509_free); }
using Certs = Owned<STACK_OF(X509), freeCerts>;
void freeTypes(STACK_OF(ASN1_TYPE) *s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
using Types = Owned<STACK_OF(ASN1_TYPE), freeTypes>;

std::string oidText(const ASN1_OBJECT *o)
{
	char b[128];
	int n = o ? OBJ_obj2txt(b, sizeof b, o, 1) : 0;
	return n > 0 && static_cast<std::size_t>(n) < sizeof b ? b : "";
}

// The digest that o names, fetched from the provider once a process: a
// digest looked up by name alone is fetched anew by every use, which costs
// more than hashing a small file.  Never freed: checkers share them.
const EVP_MD *digestOf(const ASN1_OBJECT *o)
{
	static auto &fetched = *new std::map<int, EVP_MD *>;
	static std::mutex lock;
	const EVP_MD *named = o ? EVP_get_digestbyobj(o) : nullptr;
	if (!named)
		return nullptr;
	std::lock_guard<std::mutex> held(lock);
	EVP_MD *&md = fetched[EVP_MD_get_type(named)];
	if (!md)
		md = EVP_MD_fetch(nullptr, EVP_MD_get0_name(named), nullptr);
	return md ? md : named;
}

// The DER of a SEQUENCE held in an ASN1_TYPE, or null.
const ASN1_STRING *sequenceOf(const ASN1_TYPE *t)
{
	return t && t->type == V_ASN1_SEQUENCE ? t->value.sequence : nullptr;
}

void releaseStack(STACK_OF(X509) *s) { sk_X509_free(s); }
using Stack = Owned<STACK_OF(X509), releaseStack>; // of certificates another owns

std::string derHeader(unsigned char tag, std::size_t n)
{
	std::string h(1, static_cast<char>(tag));
	if (n < 0x80)
		return h + static_cast<char>(n);
	unsigned char b[sizeof n];
	int k = 0;
	for (; n; n >>= 8)
		b[k++] = static_cast<unsigned char>(n);
	h += static_cast<char>(0x80 | k);
	while (k)
		h += static_cast<char>(b[--k]);
	return h;
}

// A SignedData's ContentInfo taken apart: ContentInfo { contentType,
// [0] EXPLICIT SignedData { version, digestAlgorithms, contentInfo,
// [0] IMPLICIT certificates OPTIONAL, [1] IMPLICIT crls OPTIONAL,
// signerInfos } }, rest the ContentInfo without its certificates, which
// are each certificate's DER, and without its CRLs, which nothing reads
// (revocation is not checked), so that they are never parsed.  None when der is not of that shape, or a
// certificate choice is not an X.509 certificate and others are not to be
// left out (as they are of a timestamp token, which needs only its TSA's):
// no half-split certificates reach a caller.
struct Split {
	std::string rest;
	std::vector<std::pair<const unsigned char *, std::size_t>> certs;
};

std::optional<Split> split(const unsigned char *der, std::size_t n, bool others = false)
{
	const unsigned char *p = der, *end = der + n;
	DerElement info, type, wrapper, sd;
	if (!derElement(p, end, info) || info.tag != 0x30 || p != end)
		return std::nullopt;
	p = info.contents;
	if (!derElement(p, info.end, type) || type.tag != V_ASN1_OBJECT || !derElement(p, info.end, wrapper) ||
	    wrapper.tag != 0xa0 || p != info.end)
		return std::nullopt;
	p = wrapper.contents;
	if (!derElement(p, wrapper.end, sd) || sd.tag != 0x30 || p != wrapper.end)
		return std::nullopt;
	Split out;
	std::string body;
	bool seen = false;
	for (p = sd.contents; p < sd.end;) {
		DerElement e, cert;
		if (!derElement(p, sd.end, e))
			return std::nullopt;
		if (e.tag == 0xa1)
			continue;
		if (e.tag != 0xa0) {
			body.append(e.begin, e.end);
			continue;
		}
		if (seen)
			return std::nullopt;
		seen = true;
		for (const unsigned char *q = e.contents; q < e.end;) {
			if (!derElement(q, e.end, cert) || (cert.tag != 0x30 && !others))
				return std::nullopt;
			if (cert.tag == 0x30)
				out.certs.emplace_back(cert.begin, static_cast<std::size_t>(cert.end - cert.begin));
		}
	}
	std::string signedData = derHeader(0x30, body.size()) + body;
	std::string inner = std::string(type.begin, type.end) + derHeader(0xa0, signedData.size()) + signedData;
	out.rest = derHeader(0x30, inner.size()) + inner;
	return out;
}

// What the cache keeps, in the DER of its certificates: a product's
// signers and chains take a few KiB; parsed, a certificate takes some times
// its DER, and a hostile one of small extensions a hundred times.
inline constexpr std::size_t maxCachedBytes = 1 << 20;

// The certificates of every signature of a run that a chain or a signer
// uses, each parsed once from its DER: a product's files carry the same few.
class CertificateCache {
public:
	CertificateCache() = default;
	CertificateCache(const CertificateCache &) = delete;
	~CertificateCache() { clear(); }
	std::size_t bytes() const { return bytes_; }
	void clear()
	{
		for (auto &c : parsed_)
			X509_free(c.second);
		parsed_.clear();
		bytes_ = 0;
	}
	// The certificate of n bytes at der, or nullptr when they are none.
	X509 *get(const unsigned char *der, std::size_t n)
	{
		std::string key(reinterpret_cast<const char *>(der), n);
		auto found = parsed_.find(key);
		if (found != parsed_.end())
			return found->second;
		const unsigned char *p = der;
		X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(n));
		if (cert && p != der + n) {
			X509_free(cert);
			cert = nullptr;
		}
		if (cert) {
			bytes_ += n;
			parsed_.emplace(std::move(key), cert);
		}
		return cert;
	}

private:
	std::unordered_map<std::string, X509 *> parsed_;
	std::size_t bytes_ = 0;
};

// A certificate of a signature's, not parsed: its DER, and the DER of its
// issuer's name, its serial number and its subject's name, read from the
// first fields of its TBSCertificate { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, ... }, so that it is parsed only
// once a signer or a chain names it.
struct CertificateRef {
	const unsigned char *der = nullptr;
	std::size_t n = 0;
	std::string issuer, serial, subject;
	bool taken = false; // parsed, or found to be none
};

bool certificateRef(const unsigned char *der, std::size_t n, CertificateRef &out)
{
	const unsigned char *p = der, *end = der + n;
	DerElement cert, tbs, f[6];
	if (!derElement(p, end, cert) || cert.tag != 0x30 || (p = cert.contents, !derElement(p, cert.end, tbs)) ||
	    tbs.tag != 0x30)
		return false;
	p = tbs.contents;
	for (int i = 0; i < 6; i++)
		if (!derElement(p, tbs.end, f[i]))
			return false;
	const DerElement *fields = f[0].tag == 0xa0 ? f + 1 : f; // serialNumber on
	auto bytes = [](const DerElement &e) { return std::string(e.begin, e.end); };
	out.der = der;
	out.n = n;
	out.serial = bytes(fields[0]);
	out.issuer = bytes(fields[2]);
	out.subject = bytes(fields[4]);
	return true;
}

// The DER that i2d writes of x, or empty.
template <class T> std::string derOf(int (*i2d)(const T *, unsigned char **), const T *x)
{
	unsigned char *der = nullptr;
	int n = x ? i2d(x, &der) : -1;
	std::string out = n > 0 ? std::string(reinterpret_cast<char *>(der), static_cast<std::size_t>(n)) : "";
	OPENSSL_free(der);
	return out;
}

std::string nameDer(const X509_NAME *name) { return derOf(i2d_X509_NAME, name); }
std::string integerDer(const ASN1_INTEGER *i) { return derOf(i2d_ASN1_INTEGER, i); }

// The certificate of ref, parsed once a run from cache; nullptr when it is
// none.
X509 *take(CertificateRef &ref, CertificateCache &cache, STACK_OF(X509) *used)
{
	X509 *cert = cache.get(ref.der, ref.n);
	if (cert && !ref.taken && !sk_X509_push(used, cert))
		cert = nullptr;
	ref.taken = true;
	return cert;
}

// What an Authenticode SignedData holds that the checks take.  Pointers
// into p7, which owns them, and certs, which p7 or the run's cache owns.
struct Authenticode : DecodedSignature {
	Pkcs7 p7;
	// The certificates parsed: the signer's and those that a chain or a
	// countersignature has asked for.
	Stack certs;
	std::vector<CertificateRef> refs; // every certificate, when cached
	bool cached = false; // certs are the cache's, and live as long as the run
	PKCS7_SIGNER_INFO *info = nullptr; // the signer's
	X509 *cert = nullptr;
	// The SpcIndirectDataContent's value, without its tag and length: what
	// the signer's messageDigest attribute is the digest of.
	const unsigned char *content = nullptr;
	long contentSize = 0;
	DigestInfo digestInfo;
	const EVP_MD *md = nullptr; // the image digest's

	// The certificate of the issuer's name and the serial number of these
	// DER, parsed from cache, or nullptr.
	X509 *find(const std::string &issuerName, const std::string &serial, CertificateCache &cache)
	{
		for (CertificateRef &r : refs)
			if (r.issuer == issuerName && r.serial == serial) {
				X509 *found = take(r, cache, certs.get());
				unparsedCertificate = !found;
				return found;
			}
		return nullptr;
	}
	bool unparsedCertificate = false; // the last that find found is none
	// certs, once the certificates that a chain from leaf may go through
	// are among them: those whose subject is its issuer's name, and theirs,
	// at most maxNamed of a name and maxDepth deep, so that the others are
	// never parsed beyond their names.
	STACK_OF(X509) *untrusted(X509 *leaf, CertificateCache &cache)
	{
		constexpr int maxDepth = 6, maxNamed = 3;
		std::vector<std::string> names{nameDer(X509_get_issuer_name(leaf))};
		for (int depth = 0; depth < maxDepth && !names.empty(); depth++) {
			std::vector<std::string> next;
			for (const std::string &name : names) {
				int named = 0;
				for (CertificateRef &r : refs)
					if (r.subject == name && named++ < maxNamed && !r.taken && take(r, cache, certs.get()) &&
					    r.issuer != r.subject)
						next.push_back(r.issuer);
			}
			names = std::move(next);
		}
		return certs.get();
	}
};

// The SignedData of der in a, its certificates indexed for cache (or, where
// it is not of the plain shape that split takes, parsed with it); why not.
// A nested signature (no cache) is held to the caps first, as the first
// one has been by strictSignedData.
const char *decode(const unsigned char *der, std::size_t n, Authenticode &a, CertificateCache *cache)
{
	if (const char *why = cache ? nullptr : pastCaps(der, n))
		return why;
	std::optional<Split> taken = n <= maxSignatureSize ? split(der, n) : std::nullopt;
	bool apart = taken.has_value();
	Split parts = std::move(taken).value_or(Split());
	const unsigned char *p = apart ? reinterpret_cast<const unsigned char *>(parts.rest.data()) : der;
	long size = static_cast<long>(apart ? parts.rest.size() : n);
	a.p7.reset(n <= maxSignatureSize ? d2i_PKCS7(nullptr, &p, size) : nullptr);
	if (!a.p7)
		return "the signature is not PKCS#7 that can be parsed";
	if (!PKCS7_type_is_signed(a.p7.get()) || !a.p7->d.sign)
		return "the signature is not PKCS#7 SignedData";
	a.cached = apart;
	a.certs.reset(apart ? sk_X509_new_null() : sk_X509_dup(a.p7->d.sign->cert));
	if (!a.certs)
		return "the signature is not PKCS#7 that can be parsed";
	// One whose names cannot be read, no signer or chain can name either.
	for (const auto &c : cache ? parts.certs : decltype(parts.certs)())
		if (CertificateRef ref; certificateRef(c.first, c.second, ref))
			a.refs.push_back(std::move(ref));
	return nullptr;
}

// The SpcIndirectDataContent of a's SignedData: what the signer's
// messageDigest covers, and the image digest.
const char *readContent(Authenticode &a)
{
	const PKCS7 *inner = a.p7->d.sign->contents;
	if (!inner || oidText(inner->type) != spcIndirectDataContentOid)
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
	a.digest = digestAlgorithmName(oidText(algOid));
	a.imageDigest.assign(digest->data, digest->data + digest->length);
	a.md = digestOf(algOid);
	if (!a.md)
		return "the image digest's algorithm is not one the tool knows";
	return nullptr;
}

// The SignedData in der, or why it is not an Authenticode signature.  With
// no cache, only as far as the image digest's algorithm (for nested
// signatures, of which only that is reported).
const char *parse(const unsigned char *der, std::size_t n, Authenticode &a, CertificateCache *cache)
{
	if (const char *why = decode(der, n, a, cache))
		return why;
	if (const char *why = readContent(a))
		return why;
	STACK_OF(PKCS7_SIGNER_INFO) *signers = PKCS7_get_signer_info(a.p7.get());
	if (sk_PKCS7_SIGNER_INFO_num(signers) != 1)
		return "the signature does not have exactly one signer";
	a.info = sk_PKCS7_SIGNER_INFO_value(signers, 0);
	if (!a.info->issuer_and_serial || !a.info->digest_alg || !a.info->enc_digest)
		return "the signer's information is incomplete";
	if (!cache)
		return nullptr;
	const PKCS7_ISSUER_AND_SERIAL *sid = a.info->issuer_and_serial;
	a.cert = a.cached ? a.find(nameDer(sid->issuer), integerDer(sid->serial), *cache)
			  : X509_find_by_issuer_and_serial(a.certs.get(), sid->issuer, sid->serial);
	if (!a.cert)
		return a.unparsedCertificate ? "the signer's certificate cannot be parsed"
					     : "the signer's certificate is not in the signature";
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
	return subjectText(nameEntry(X509_get_subject_name(cert), NID_commonName),
			   nameEntry(X509_get_subject_name(cert), NID_organizationName));
}

// The signed attributes of the SignerInfo of n bytes at der, as they are
// stored, with the SET OF tag that their signature covers in place of
// their [0]; empty when it has none.  SignerInfo { version, sid,
// digestAlgorithm, [0] IMPLICIT signedAttrs, ... }
std::string storedAttributes(const unsigned char *der, std::size_t n)
{
	const unsigned char *p = der;
	DerElement signer, f;
	if (!derElement(p, der + n, signer) || signer.tag != 0x30)
		return {};
	for (p = signer.contents; p < signer.end && derElement(p, signer.end, f);)
		if (f.tag == 0xa0)
			return static_cast<char>(0x31) + std::string(f.begin + 1, f.end);
	return {};
}

// The DER of the first SignerInfo of the SignedData in der (signerInfos,
// its last SET), or an empty range.
std::pair<const unsigned char *, std::size_t> signerInfoDer(const unsigned char *der, std::size_t n)
{
	const unsigned char *p = der;
	DerElement info, type, wrapper, sd, f, signer;
	if (!derElement(p, der + n, info) || (p = info.contents, !derElement(p, info.end, type)) ||
	    !derElement(p, info.end, wrapper) || (p = wrapper.contents, !derElement(p, wrapper.end, sd)))
		return {nullptr, 0};
	for (p = sd.contents; p < sd.end;)
		if (!derElement(p, sd.end, f))
			return {nullptr, 0};
	p = f.contents;
	if (f.tag != 0x31 || !derElement(p, f.end, signer))
		return {nullptr, 0};
	return {signer.begin, static_cast<std::size_t>(signer.end - signer.begin)};
}

// Whether the signer info si, whose DER is the n bytes at der, verifies
// with cert: its messageDigest attribute the digest of data, and its
// signature over its signed attributes as they are stored (as Windows
// verifies them; libcrypto's PKCS#7 would re-encode them, sorted).
bool signerVerifies(PKCS7_SIGNER_INFO *si, const unsigned char *der, std::size_t n, X509 *cert,
		    const unsigned char *data, long size)
{
	const EVP_MD *md = si->digest_alg ? digestOf(si->digest_alg->algorithm) : nullptr;
	EVP_PKEY *key = cert ? X509_get0_pubkey(cert) : nullptr;
	const ASN1_OCTET_STRING *want = PKCS7_digest_from_attributes(si->auth_attr);
	std::string attrs = storedAttributes(der, n);
	if (!md || !key || !want || !si->enc_digest || size < 0 || size > static_cast<long>(maxSignatureSize) ||
	    attrs.empty())
		return false;
	unsigned char got[EVP_MAX_MD_SIZE];
	unsigned int length = 0;
	if (EVP_Digest(data, static_cast<std::size_t>(size), got, &length, md, nullptr) != 1 ||
	    static_cast<int>(length) != want->length || std::memcmp(got, want->data, length) != 0)
		return false;
	MdCtx ctx(EVP_MD_CTX_new());
	return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
	       EVP_DigestVerify(ctx.get(), si->enc_digest->data, static_cast<std::size_t>(si->enc_digest->length),
				reinterpret_cast<const unsigned char *>(attrs.data()), attrs.size()) == 1;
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
	out.known = true;
	out.t = timegm(&tm);
	out.text = isoTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
	return out;
}

const char *const signerUnrooted = "the signer's chain does not reach a trusted root";
const char *const timestampUnrooted = "the timestamp's chain does not reach a trusted root";

// Whose chain is checked: the words of the reasons differ.
enum class ChainOf { signer, timestamp };

// The reason for a chain's error at depth, checked at signing time (else
// now), or nullptr for none.
const char *chainReason(int error, int depth, bool atSigning, ChainOf who)
{
	bool signer = who == ChainOf::signer;
	switch (error) {
	case X509_V_OK:
		return nullptr;
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
	case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
	case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
	case X509_V_ERR_CERT_UNTRUSTED:
	case X509_V_ERR_CERT_REJECTED:
		return signer ? signerUnrooted : timestampUnrooted;
	case X509_V_ERR_CERT_HAS_EXPIRED:
	case X509_V_ERR_CERT_NOT_YET_VALID:
		if (!signer)
			return "a certificate of the timestamp's chain was not valid at the timestamp's time";
		if (depth == 0)
			return atSigning ? "the signer's certificate was not valid at signing time"
					 : "the signer's certificate is not valid now, and no timestamp says when it signed";
		return atSigning ? "a certificate of the signer's chain was not valid at signing time"
				 : "a certificate of the signer's chain is not valid now";
	case X509_V_ERR_INVALID_PURPOSE:
		return "the timestamp's certificate is not for timestamping";
	}
	return signer ? "the signer's chain does not verify" : "the timestamp's chain does not verify";
}

// A chain as X509_verify_cert builds it with no regard to time, which each
// signature's own time then judges: built once for the files whose signers
// share it.
struct Chain {
	bool built = false; // else it could not be tried
	int error = X509_V_OK, depth = 0;
	Certs certs; // leaf first, when it verifies
};

Chain buildChain(X509_STORE *store, X509 *cert, STACK_OF(X509) *untrusted, ChainOf who)
{
	Chain c;
	StoreCtx ctx(X509_STORE_CTX_new());
	if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, untrusted) != 1)
		return c;
	X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
	if (who == ChainOf::timestamp)
		X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_TIMESTAMP_SIGN);
	c.built = true;
	if (X509_verify_cert(ctx.get()) == 1 && (c.certs.reset(X509_STORE_CTX_get1_chain(ctx.get())), c.certs))
		return c;
	c.error = X509_STORE_CTX_get_error(ctx.get());
	c.error = c.error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : c.error;
	c.depth = X509_STORE_CTX_get_error_depth(ctx.get());
	return c;
}

// c's error at t, as X509_verify_cert checks the times: from the root down,
// the first certificate not valid then.
int errorAt(const Chain &c, std::time_t t, int &depth)
{
	depth = c.depth;
	if (c.error != X509_V_OK)
		return c.error;
	for (int i = sk_X509_num(c.certs.get()) - 1; i >= 0; i--) {
		const X509 *x = sk_X509_value(c.certs.get(), i);
		depth = i;
		int from = X509_cmp_time(X509_get0_notBefore(x), &t), to = X509_cmp_time(X509_get0_notAfter(x), &t);
		if (!from)
			return X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD;
		if (!to)
			return X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
		if (from > 0)
			return X509_V_ERR_CERT_NOT_YET_VALID;
		if (to < 0)
			return X509_V_ERR_CERT_HAS_EXPIRED;
	}
	return X509_V_OK;
}

const char *const unparsedTimestamp = "the timestamp cannot be parsed";
const char *const unverifiedTimestamp = "the timestamp does not verify";

// The first timestamp among a signer's unsigned attributes, of either kind
// (Windows takes the first): its time, once it is read, and what its check
// needs.
struct Timestamp {
	enum Kind { none, countersignature, rfc3161 } kind = none;
	Time time;
	const char *unparsed = nullptr; // why it cannot be read
	SignerInfo si;                  // a countersignature,
	std::string siDer;              // and its DER
	Cms token;                      // an RFC 3161 TimeStampToken
	TstInfo info;                   // and its TSTInfo
	Stack certs;                    // the token's X.509 certificates, the run's cache's
};

// A countersignature: a signer info whose messageDigest is the digest of
// the signer's signature, its signingTime among its signed attributes.
void readCountersignature(const ASN1_STRING *value, Timestamp &ts)
{
	const unsigned char *p = value->data;
	ts.si.reset(d2i_PKCS7_SIGNER_INFO(nullptr, &p, value->length));
	ts.siDer.assign(reinterpret_cast<const char *>(value->data), static_cast<std::size_t>(value->length));
	ASN1_TYPE *when = ts.si ? PKCS7_get_signed_attribute(ts.si.get(), NID_pkcs9_signingTime) : nullptr;
	ts.time = when && (when->type == V_ASN1_UTCTIME || when->type == V_ASN1_GENERALIZEDTIME)
			  ? timeOf(when->value.utctime)
			  : Time();
	if (!ts.time.known || !ts.si->issuer_and_serial)
		ts.unparsed = unparsedTimestamp;
}

// A TimeStampToken: CMS SignedData over a TSTInfo.  Read with the CMS
// decoder, which takes every certificate choice of the certificate set,
// attribute certificates among them, where PKCS#7's takes X.509 alone; its
// X.509 certificates, as a signature's, are parsed once a run from cache.
void readToken(const ASN1_STRING *value, Timestamp &ts, CertificateCache &cache)
{
	ts.unparsed = unparsedTimestamp;
	auto n = static_cast<std::size_t>(value->length);
	if (pastCaps(value->data, n))
		return;
	// What split cannot take apart, past pastCaps, the decoder does not take
	// for SignedData either (an element after the SignedData or its [0], a
	// second set of certificates): no token.
	std::optional<Split> parts = split(value->data, n, true);
	if (!parts)
		return;
	const unsigned char *p = reinterpret_cast<const unsigned char *>(parts->rest.data());
	ts.token.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(parts->rest.size())));
	CMS_ContentInfo *cms = ts.token.get();
	if (!cms)
		return;
	ts.certs.reset(sk_X509_new_null());
	if (!ts.certs)
		return;
	// None larger than a signature's may be, so that what is parsed stays
	// bounded.
	for (const auto &c : parts->certs) {
		if (c.second > maxCertificateSize) {
			ts.unparsed = "a certificate of the timestamp is larger than 64 KiB";
			return;
		}
		X509 *cert = cache.get(c.first, c.second);
		if (!cert || !sk_X509_push(ts.certs.get(), cert))
			return;
	}
	ASN1_OCTET_STRING **content = nullptr;
	if (cms && OBJ_obj2nid(CMS_get0_type(cms)) == NID_pkcs7_signed &&
	    OBJ_obj2nid(CMS_get0_eContentType(cms)) == NID_id_smime_ct_TSTInfo)
		content = CMS_get0_content(cms);
	if (content && *content) {
		const unsigned char *tst = (*content)->data;
		ts.info.reset(d2i_TS_TST_INFO(nullptr, &tst, (*content)->length));
	}
	ts.time = timeOf(ts.info ? TS_TST_INFO_get_time(ts.info.get()) : nullptr);
	if (ts.time.known)
		ts.unparsed = nullptr;
}

Timestamp findTimestamp(const Authenticode &a, CertificateCache &cache)
{
	Timestamp ts;
	STACK_OF(X509_ATTRIBUTE) *attrs = a.info->unauth_attr;
	for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs) && ts.kind == Timestamp::none; i++) {
		X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(attrs, i);
		const ASN1_STRING *value = X509_ATTRIBUTE_count(attr) > 0
						   ? sequenceOf(X509_ATTRIBUTE_get0_type(attr, 0))
						   : nullptr;
		if (!value)
			continue;
		if (oidText(X509_ATTRIBUTE_get0_object(attr)) == rfc3161TimestampOid) {
			ts.kind = Timestamp::rfc3161;
			readToken(value, ts, cache);
		} else if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr)) == NID_pkcs9_countersignature) {
			ts.kind = Timestamp::countersignature;
			readCountersignature(value, ts);
		}
	}
	ERR_clear_error();
	return ts;
}

// The token's signer certificate, among certs, once its signature over the
// TSTInfo has verified, or nullptr.
X509 *tokenSigner(CMS_ContentInfo *cms, STACK_OF(X509) *certs)
{
	if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms)) != 1 ||
	    CMS_verify(cms, certs, nullptr, nullptr, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
		return nullptr;
	CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
	X509 *tsa = nullptr;
	CMS_SignerInfo_get0_algs(si, nullptr, &tsa, nullptr, nullptr);
	return tsa;
}

// Whether the token's ESS signing-certificate attribute (either version)
// names the TSA's certificate first, and every certificate it names is in
// chain, the TSA's verified chain, as a TSA's must.
bool essNames(CMS_ContentInfo *cms, STACK_OF(X509) *chain)
{
	CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
	auto attribute = [&](int nid) {
		return static_cast<const ASN1_STRING *>(
			CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(nid), -3, V_ASN1_SEQUENCE));
	};
	const ASN1_STRING *v1 = attribute(NID_id_smime_aa_signingCertificate);
	const ASN1_STRING *v2 = attribute(NID_id_smime_aa_signingCertificateV2);
	const unsigned char *p = v1 ? v1->data : nullptr;
	EssCert ss(v1 ? d2i_ESS_SIGNING_CERT(nullptr, &p, v1->length) : nullptr);
	p = v2 ? v2->data : nullptr;
	EssCertV2 ssv2(v2 ? d2i_ESS_SIGNING_CERT_V2(nullptr, &p, v2->length) : nullptr);
	return OSSL_ESS_check_signing_certs(ss.get(), ssv2.get(), chain, 1) > 0;
}

// Whether the TSTInfo's messageImprint is the digest of data.
bool imprintHolds(TS_TST_INFO *info, const ASN1_OCTET_STRING *data)
{
	TS_MSG_IMPRINT *imprint = TS_TST_INFO_get_msg_imprint(info);
	const X509_ALGOR *alg = imprint ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
	const ASN1_OCTET_STRING *want = imprint ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
	const EVP_MD *md = alg ? digestOf(alg->algorithm) : nullptr;
	unsigned char got[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	return md && want && EVP_Digest(data->data, static_cast<std::size_t>(data->length), got, &n, md, nullptr) == 1 &&
	       static_cast<int>(n) == want->length && std::memcmp(got, want->data, n) == 0;
}

} // namespace

struct OpensslChecker {
	Roots roots;

	CertificateCache certs;
	// The chains built, by whose, the leaf and the untrusted certificates:
	// all of them the cache's, so that no key outlives its certificates.
	std::map<std::vector<const void *>, Chain> chains;
	Certs verified; // the last chain that verified, leaf first
	SignerPins pins; // --signer's

	// Why cert's chain does not verify at t (now when 0), or empty; where
	// no roots are to be found at all, the reason says so.  shared: cert
	// and untrusted are the cache's, and the chain may be kept.
	std::string chain(X509 *cert, STACK_OF(X509) *untrusted, std::time_t t, ChainOf who, bool shared)
	{
		X509_STORE *trusted = roots.store();
		if (!trusted)
			return "the roots cannot be loaded";
		std::vector<const void *> key{who == ChainOf::signer ? "signer" : "timestamp", cert};
		for (int i = 0; i < sk_X509_num(untrusted); i++)
			key.push_back(sk_X509_value(untrusted, i));
		auto found = shared ? chains.find(key) : chains.end();
		Chain built;
		if (found == chains.end())
			built = buildChain(trusted, cert, untrusted, who);
		ERR_clear_error();
		const Chain &c = found != chains.end() ? found->second : built;
		if (!c.built)
			return "the certificate chain cannot be built";
		int depth = 0;
		int error = errorAt(c, t ? t : std::time(nullptr), depth); // before depth is read
		const char *why = chainReason(error, depth, t != 0, who);
		verified.reset(why ? nullptr : X509_chain_up_ref(c.certs.get()));
		if (shared && found == chains.end())
			chains.emplace(std::move(key), std::move(built));
		if (why && !roots.none().empty() && (why == signerUnrooted || why == timestampUnrooted))
			return std::string(why) + ": " + roots.none();
		return why ? why : "";
	}

	// Why the timestamp ts of a's signer does not verify, or empty.
	std::string verify(Timestamp &ts, Authenticode &a);
	Error trust(const std::string &path);
};

// As TS_RESP_verify_token checks a token (its signature over the TSTInfo,
// the ESS signing certificate, the version, the imprint of the signer's
// signature, the TSA's chain for timestamping), but with the chain at the
// token's own time, as Windows checks it: a TSA certificate that has
// expired since does not make the timestamp false.
std::string OpensslChecker::verify(Timestamp &ts, Authenticode &a)
{
	const ASN1_OCTET_STRING *signature = a.info->enc_digest;
	if (ts.kind == Timestamp::countersignature) {
		const PKCS7_ISSUER_AND_SERIAL *sid = ts.si->issuer_and_serial;
		X509 *tsa = a.cached ? a.find(nameDer(sid->issuer), integerDer(sid->serial), certs)
				     : X509_find_by_issuer_and_serial(a.certs.get(), sid->issuer, sid->serial);
		bool ok = signerVerifies(ts.si.get(), reinterpret_cast<const unsigned char *>(ts.siDer.data()),
					 ts.siDer.size(), tsa, signature->data, signature->length);
		ERR_clear_error();
		return ok ? chain(tsa, a.untrusted(tsa, certs), ts.time.t, ChainOf::timestamp, a.cached)
			  : unverifiedTimestamp;
	}
	CMS_ContentInfo *cms = ts.token.get();
	X509 *tsa = tokenSigner(cms, ts.certs.get());
	bool ok = tsa && TS_TST_INFO_get_version(ts.info.get()) == 1 && imprintHolds(ts.info.get(), signature);
	ERR_clear_error();
	if (!ok)
		return unverifiedTimestamp;
	if (std::string why = chain(tsa, ts.certs.get(), ts.time.t, ChainOf::timestamp, true); !why.empty())
		return why;
	ok = essNames(cms, verified.get());
	ERR_clear_error();
	return ok ? "" : unverifiedTimestamp;
}

namespace {

// One image digest being computed; whether every part went into it.
class OpensslHash : public ImageHash {
public:
	explicit OpensslHash(const EVP_MD *md) : ctx_(EVP_MD_CTX_new())
	{
		ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
	}
	bool ok() const { return ok_; }
	void update(const unsigned char *data, std::size_t n) override
	{
		ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1;
	}
	std::vector<unsigned char> finish() override
	{
		unsigned char got[EVP_MAX_MD_SIZE];
		unsigned int n = 0;
		if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), got, &n) != 1)
			return {};
		return std::vector<unsigned char>(got, got + n);
	}

private:
	MdCtx ctx_;
	bool ok_ = false;
};

// The digest algorithms of the signatures nested in a's signer's unsigned
// attributes, in their order; "unknown" where one cannot be parsed.
std::vector<std::string> nestedDigests(const Authenticode &a)
{
	std::vector<std::string> out;
	STACK_OF(X509_ATTRIBUTE) *attrs = a.info->unauth_attr;
	for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); i++) {
		X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(attrs, i);
		if (oidText(X509_ATTRIBUTE_get0_object(attr)) != nestedSignatureOid)
			continue;
		for (int k = 0; k < X509_ATTRIBUTE_count(attr); k++) {
			const ASN1_STRING *der = sequenceOf(X509_ATTRIBUTE_get0_type(attr, k));
			Authenticode nested;
			const char *why = der ? parse(der->data, static_cast<std::size_t>(der->length), nested, nullptr)
					      : "not a SEQUENCE";
			out.push_back(!why || nested.md ? nested.digest : "unknown");
		}
	}
	return out;
}

// The OID of cert's key algorithm when PKCS#7 cannot verify with it (it
// takes RSA, EC and DSA keys), else empty.
std::string unsupportedKey(X509 *cert)
{
	ASN1_OBJECT *algorithm = nullptr;
	X509_PUBKEY *key = X509_get_X509_PUBKEY(cert);
	if (!key || !X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, key))
		return "";
	int nid = OBJ_obj2nid(algorithm);
	return nid == NID_rsaEncryption || nid == NID_X9_62_id_ecPublicKey || nid == NID_dsa ? "" : oidText(algorithm);
}

// The name of a digest that Windows' policy refuses, or nullptr.
const char *weakDigest(int nid)
{
	switch (nid) {
	case NID_md2:
		return "md2";
	case NID_md4:
		return "md4";
	case NID_md5:
		return "md5";
	}
	return nullptr;
}

// Why Windows' policy refuses a signature that holds and whose chain
// verifies, past the weak-crypto policy that checkSignature applies to the
// signature itself, or empty: a certificate of the chain signed with a
// weak digest (MD5, MD4, MD2), an RSA key under 2048 bits, a certificate
// whose extended key usage allows no code signing, or a signer whose key
// usage does not allow digital signatures.
std::string policyError(const Authenticode &a, STACK_OF(X509) *chain)
{
	int n = sk_X509_num(chain);
	for (int i = 0; i < n; i++) {
		X509 *x = sk_X509_value(chain, i);
		std::string whose = i ? "a certificate of the signer's chain" : "the signer's certificate";
		int md = NID_undef;
		bool root = i == n - 1 && (X509_get_extension_flags(x) & EXFLAG_SS);
		if (!root && X509_get_signature_info(x, &md, nullptr, nullptr, nullptr) && weakDigest(md))
			return whose + " is signed with " + weakDigest(md) + ", which is weak";
		EVP_PKEY *key = X509_get0_pubkey(x);
		if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) < 2048)
			return whose + " has an RSA key of " + std::to_string(EVP_PKEY_get_bits(key)) + " bits, which is weak";
		if ((X509_get_extension_flags(x) & EXFLAG_XKUSAGE) &&
		    !(X509_get_extended_key_usage(x) & (XKU_CODE_SIGN | XKU_ANYEKU)))
			return whose + "'s extended key usage does not allow code signing";
	}
	if (!(X509_get_key_usage(a.cert) & KU_DIGITAL_SIGNATURE))
		return "the signer's certificate's key usage does not allow digital signatures";
	return "";
}

// The SHA-256 that the pin rule takes.
bool sha256(const unsigned char *data, std::size_t n, unsigned char *out)
{
	unsigned int size = 0;
	bool ok = EVP_Digest(data, n, out, &size, EVP_sha256(), nullptr) == 1 && size == sha256Size;
	ERR_clear_error();
	return ok;
}

// The OpenSSL checker's part of checkSignature, for one check.
class OpensslPlatform : public SignaturePlatform {
public:
	explicit OpensslPlatform(OpensslChecker &c) : c_(c) {}

	Error decode(std::vector<unsigned char> der, std::unique_ptr<DecodedSignature> &out) override
	{
		auto a = std::make_unique<Authenticode>();
		a->der = std::move(der);
		const char *why = parse(a->der.data(), a->der.size(), *a, &c_.certs);
		ERR_clear_error();
		if (why)
			return why;
		a->signer = subjectOf(a->cert);
		a->issuer = nameEntry(X509_get_issuer_name(a->cert), NID_commonName);
		X509_PUBKEY *key = X509_get_X509_PUBKEY(a->cert);
		ASN1_OBJECT *algorithm = nullptr;
		if (key && X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, key))
			a->keyOid = oidText(algorithm);
		std::string cert = derOf(i2d_X509, static_cast<const X509 *>(a->cert));
		a->certificate.assign(cert.begin(), cert.end());
		ERR_clear_error();
		out = std::move(a);
		return {};
	}
	void describe(DecodedSignature &d, Signature &s) override
	{
		auto &a = static_cast<Authenticode &>(d);
		s.nested = nestedDigests(a);
		ts_ = findTimestamp(a, c_.certs);
		s.timestamp = ts_.time.text;
		ERR_clear_error();
	}
	std::unique_ptr<ImageHash> hash(const DecodedSignature &d) override
	{
		auto h = std::make_unique<OpensslHash>(static_cast<const Authenticode &>(d).md);
		return h->ok() ? std::move(h) : nullptr;
	}
	Verified verify(DecodedSignature &d) override
	{
		auto &a = static_cast<Authenticode &>(d);
		if (!unsupportedKey(a.cert).empty())
			return Verified::unsupportedKey;
		auto signer = signerInfoDer(a.der.data(), a.der.size());
		bool ok = signerVerifies(a.info, signer.first, signer.second, a.cert, a.content, a.contentSize);
		ERR_clear_error();
		return ok ? Verified::yes : Verified::no;
	}
	std::vector<std::string> trust(DecodedSignature &d) override
	{
		auto &a = static_cast<Authenticode &>(d);
		std::vector<std::string> refused;
		// The timestamp's reason, and whatever the signer's chain says too.
		if (ts_.kind != Timestamp::none)
			if (std::string why = ts_.unparsed ? ts_.unparsed : c_.verify(ts_, a); !why.empty())
				refused.push_back(why);
		std::string signer = c_.chain(a.cert, a.untrusted(a.cert, c_.certs), ts_.time.known ? ts_.time.t : 0,
					      ChainOf::signer, a.cached);
		if (!signer.empty())
			refused.push_back(signer);
		if (!refused.empty())
			return refused;
		if (!(X509_get_extension_flags(a.cert) & EXFLAG_XKUSAGE) ||
		    !(X509_get_extended_key_usage(a.cert) & XKU_CODE_SIGN))
			return {"the signer's certificate is not for code signing"};
		if (std::string why = policyError(a, c_.verified.get()); !why.empty())
			return {why};
		return {};
	}

private:
	OpensslChecker &c_;
	Timestamp ts_;
};

} // namespace

Error OpensslChecker::trust(const std::string &path)
{
	std::string pem;
	if (Error e = readBundle(path, pem))
		return e;
	return roots.trust(pem) ? Error() : Error("holds no PEM certificate");
}

} // namespace kestrom

void *kestromSignaturesNew()
{
	// The configuration file would cost every run its parse, and sets
	// nothing that the checks take; nor are libcrypto's error texts ever
	// shown, nor any cipher used (the digests' names are, and stay).  Its
	// state lives as long as the process, which ends it: a teardown at exit
	// would only cost the run its time.
	OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
				    OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ATEXIT,
			    nullptr);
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
	auto *c = static_cast<kestrom::OpensslChecker *>(checker);
	// A run over more certificates than products carry starts afresh, so
	// that what is kept stays bounded; the chains go first, as their keys
	// are the certificates.
	if (c->certs.bytes() > kestrom::maxCachedBytes) {
		c->chains.clear();
		c->certs.clear();
	}
	kestrom::OpensslPlatform platform(*c);
	out = kestrom::checkSignature(image, platform, c->pins, kestrom::sha256);
}

void kestromSignaturesPin(void *checker, const kestrom::SignerPins &pins)
{
	static_cast<kestrom::OpensslChecker *>(checker)->pins = pins;
}
