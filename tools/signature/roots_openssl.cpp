// SPDX-License-Identifier: MIT
// Roots looked up when a chain needs them (roots_openssl.hpp).
#include "roots_openssl.hpp"

#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "signature.hpp"

namespace kestrom {

namespace {

// The DER of the subject Name in the DER of a certificate:
// Certificate { tbsCertificate { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, ... }, ... }.
bool subjectIn(const std::string &der, const unsigned char *&name, long &size)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data()), *end = p + der.size();
	long n = 0;
	int tag = 0, cls = 0;
	// Into the certificate's SEQUENCE and the TBSCertificate's.
	for (int depth = 0; depth < 2; depth++)
		if (ASN1_get_object(&p, &n, &tag, &cls, end - p) != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE)
			return false;
	end = p + n;
	for (int field = 0; field < 5; field++) {
		const unsigned char *at = p;
		int r = ASN1_get_object(&p, &n, &tag, &cls, end - p);
		if (r & 0x80 || r == (V_ASN1_CONSTRUCTED | 1))
			return false;
		if (field == 0 && cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {
			p += n; // the version, which does not count
			field--;
			continue;
		}
		if (field == 4) { // serialNumber, signature, issuer, validity, subject
			name = at;
			size = static_cast<long>(p - at) + n;
			return tag == V_ASN1_SEQUENCE;
		}
		p += n;
	}
	return false;
}

// The DER of a block's base64 text, or empty.
std::string decodeBase64(const char *text, std::size_t n)
{
	std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
									    EVP_ENCODE_CTX_free);
	std::string out(n / 4 * 3 + 3, '\0');
	int got = 0, last = 0;
	if (!ctx || n > static_cast<std::size_t>(INT32_MAX))
		return {};
	EVP_DecodeInit(ctx.get());
	auto *o = reinterpret_cast<unsigned char *>(out.data());
	if (EVP_DecodeUpdate(ctx.get(), o, &got, reinterpret_cast<const unsigned char *>(text), static_cast<int>(n)) <
		    0 ||
	    EVP_DecodeFinal(ctx.get(), o + got, &last) != 1)
		return {};
	out.resize(static_cast<std::size_t>(got + last));
	return out;
}

bool exists(const std::string &path, bool directory)
{
	struct stat st;
	return !path.empty() && stat(path.c_str(), &st) == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

std::string fromEnvironment(const char *name, const char *fallback)
{
	const char *v = std::getenv(name);
	return v ? v : fallback;
}

// The certificates of the bundle whose subject is name, parsed and added to
// the store; the first of them in ret.
int bySubject(X509_LOOKUP *lookup, X509_LOOKUP_TYPE type, const X509_NAME *name, X509_OBJECT *ret)
{
	auto *bundle = static_cast<Bundle *>(X509_LOOKUP_get_method_data(lookup));
	if (type != X509_LU_X509 || !bundle)
		return 0;
	if (!bundle->read) {
		bundle->read = true;
		std::string pem;
		if (!readBundle(bundle->path, pem))
			bundle->index(pem);
	}
	int ok = 0;
	unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
	for (Bundle::Block &b : bundle->blocks) {
		if (b.done || b.hash != hash)
			continue;
		const unsigned char *p = reinterpret_cast<const unsigned char *>(b.der.data());
		X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
		b.done = !cert;
		if (cert && X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) {
			b.done = X509_STORE_add_cert(X509_LOOKUP_get_store(lookup), cert) == 1;
			if (b.done && !ok)
				ok = X509_OBJECT_set1_X509(ret, cert);
		}
		X509_free(cert);
	}
	ERR_clear_error();
	return ok;
}

} // namespace

std::size_t Bundle::index(const std::string &pem)
{
	static const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
	for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
		std::size_t body = at + begin.size(), stop = pem.find(end, body);
		if (stop == std::string::npos)
			break;
		// A block that another BEGIN interrupts is broken: the next starts there.
		std::size_t next = pem.find(begin, body);
		at = next < stop ? next : stop + end.size();
		if (next < stop)
			continue;
		Block b{0, decodeBase64(pem.data() + body, stop - body)};
		const unsigned char *name = nullptr;
		long size = 0;
		if (b.der.empty() || !subjectIn(b.der, name, size))
			continue;
		X509_NAME *subject = d2i_X509_NAME(nullptr, &name, size);
		int hashed = 0;
		if (subject)
			b.hash = X509_NAME_hash_ex(subject, nullptr, nullptr, &hashed);
		X509_NAME_free(subject);
		if (hashed)
			blocks.push_back(std::move(b));
	}
	ERR_clear_error();
	return blocks.size();
}

Roots::~Roots()
{
	X509_STORE_free(store_);
	X509_LOOKUP_meth_free(method_);
}

bool Roots::trust(const std::string &pem)
{
	Bundle b;
	if (!b.index(pem))
		return false;
	bundle_ = std::move(b);
	bundle_.read = given_ = true;
	return true;
}

X509_STORE *Roots::store()
{
	if (store_)
		return store_;
	X509_STORE *s = X509_STORE_new();
	if (!s)
		return nullptr;
	if (!given_) {
		std::string dir = fromEnvironment(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
		bundle_.path = fromEnvironment(X509_get_default_cert_file_env(), X509_get_default_cert_file());
		bool anyDir = false;
		for (std::size_t from = 0; from <= dir.size();) {
			std::size_t to = dir.find(':', from);
			to = to == std::string::npos ? dir.size() : to;
			anyDir = anyDir || exists(dir.substr(from, to - from), true);
			from = to + 1;
		}
		if (!anyDir && !exists(bundle_.path, false))
			none_ = "this system has no trusted roots (neither " + dir + " nor " + bundle_.path +
				" exists; ca-certificates provides them), and --trust names none";
		X509_LOOKUP *hashed = anyDir ? X509_STORE_add_lookup(s, X509_LOOKUP_hash_dir()) : nullptr;
		if (hashed)
			X509_LOOKUP_add_dir(hashed, dir.c_str(), X509_FILETYPE_PEM);
	}
	if (!method_ && (method_ = X509_LOOKUP_meth_new("kestrom bundle")))
		X509_LOOKUP_meth_set_get_by_subject(method_, bySubject);
	X509_LOOKUP *bundle = method_ ? X509_STORE_add_lookup(s, method_) : nullptr;
	if (!bundle || !X509_LOOKUP_set_method_data(bundle, &bundle_)) {
		X509_STORE_free(s);
		ERR_clear_error();
		return nullptr;
	}
	ERR_clear_error();
	return store_ = s;
}

} // namespace kestrom
