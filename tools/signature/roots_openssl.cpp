// SPDX-License-Identifier: MIT
// Roots looked up when a chain needs them (roots_openssl.hpp).
#include "roots_openssl.hpp"

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "signature.hpp"

namespace kestrom {

namespace {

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
	auto *roots = static_cast<Roots *>(X509_LOOKUP_get_method_data(lookup));
	if (type != X509_LU_X509 || !roots)
		return 0;
	CertificateBundle *bundle = roots->bundle();
	unsigned char *der = nullptr;
	int n = i2d_X509_NAME(name, &der);
	CertificateBundle::Block want{n > 0 ? std::string(reinterpret_cast<char *>(der), static_cast<std::size_t>(n)) : "", 0, 0};
	OPENSSL_free(der);
	auto bySubjectDer = [](const CertificateBundle::Block &a, const CertificateBundle::Block &b) {
		return a.subject < b.subject;
	};
	auto range = std::equal_range(bundle->blocks.begin(), bundle->blocks.end(), want, bySubjectDer);
	// No real bundle holds more than a few roots of one name; a hostile one
	// of thousands costs no more than these.
	constexpr int maxTaken = 16;
	int ok = 0, taken = 0;
	for (auto b = range.first; n > 0 && b != range.second && taken < maxTaken; ++b) {
		if (b->done)
			continue;
		b->done = true;
		taken++;
		std::string bytes = bundle->der(*b);
		const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
		X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
		// As the directory's lookup gives it, ret holds no reference of its
		// own: the store's keeps the certificate, and the caller takes one.
		if (cert && X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 &&
		    X509_STORE_add_cert(X509_LOOKUP_get_store(lookup), cert) == 1 && !ok &&
		    (ok = X509_OBJECT_set1_X509(ret, cert)))
			X509_free(cert);
		X509_free(cert);
	}
	ERR_clear_error();
	return ok;
}

} // namespace

Roots::~Roots()
{
	X509_STORE_free(store_);
	X509_LOOKUP_meth_free(method_);
}

bool Roots::trust(const std::string &pem)
{
	CertificateBundle b;
	if (!b.index(pem))
		return false;
	bundle_ = std::move(b);
	read_ = given_ = true;
	return true;
}

CertificateBundle *Roots::bundle()
{
	if (!read_) {
		read_ = true;
		std::string pem;
		if (!readBundle(path_, pem))
			bundle_.index(std::move(pem));
	}
	return &bundle_;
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
		path_ = fromEnvironment(X509_get_default_cert_file_env(), X509_get_default_cert_file());
		bool anyDir = false;
		for (std::size_t from = 0; from <= dir.size();) {
			std::size_t to = dir.find(':', from);
			to = to == std::string::npos ? dir.size() : to;
			anyDir = anyDir || exists(dir.substr(from, to - from), true);
			from = to + 1;
		}
		if (!anyDir && !exists(path_, false))
			none_ = "this system has no trusted roots (neither " + dir + " nor " + path_ +
				" exists; ca-certificates provides them), and --trust names none";
		X509_LOOKUP *hashed = anyDir ? X509_STORE_add_lookup(s, X509_LOOKUP_hash_dir()) : nullptr;
		if (hashed)
			X509_LOOKUP_add_dir(hashed, dir.c_str(), X509_FILETYPE_PEM);
	}
	if (!method_ && (method_ = X509_LOOKUP_meth_new("kestrom bundle")))
		X509_LOOKUP_meth_set_get_by_subject(method_, bySubject);
	X509_LOOKUP *bundle = method_ ? X509_STORE_add_lookup(s, method_) : nullptr;
	if (!bundle || !X509_LOOKUP_set_method_data(bundle, this)) {
		X509_STORE_free(s);
		ERR_clear_error();
		return nullptr;
	}
	ERR_clear_error();
	return store_ = s;
}

} // namespace kestrom
