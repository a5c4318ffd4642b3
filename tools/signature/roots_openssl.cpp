// SPDX-License-Identifier: MIT
// Roots looked up when a chain needs them (roots_openssl.hpp).
#include "roots_openssl.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "signature.hpp"

namespace kestrom {

namespace {

// A DER header at p, before end: its identifier octet and the length of
// its contents, which may run past end; p then at the contents.
bool header(const unsigned char *&p, const unsigned char *end, unsigned char &tag, std::size_t &n)
{
	if (end - p < 2 || (p[0] & 0x1f) == 0x1f || p[1] == 0x80 || p[1] > 0x84)
		return false;
	tag = p[0];
	n = p[1];
	std::size_t bytes = n > 0x80 ? n & 0x7f : 0;
	if (static_cast<std::size_t>(end - p) < 2 + bytes)
		return false;
	if (bytes)
		n = 0;
	for (std::size_t i = 0; i < bytes; i++)
		n = n << 8 | p[2 + i];
	p += 2 + bytes;
	return true;
}

// The DER of the subject Name in the first bytes of a certificate's DER:
// Certificate { tbsCertificate { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, ... }, ... }.  false when it is
// not in them.
bool subjectIn(const std::string &der, std::string &subject)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data()), *end = p + der.size();
	unsigned char tag = 0;
	std::size_t n = 0;
	// Into the certificate's SEQUENCE and the TBSCertificate's.
	for (int depth = 0; depth < 2; depth++)
		if (!header(p, end, tag, n) || tag != 0x30)
			return false;
	for (int field = 0; field < 5; field++) {
		const unsigned char *at = p;
		if (!header(p, end, tag, n) || n > static_cast<std::size_t>(end - p))
			return false;
		p += n;
		if (field == 0 && tag == 0xa0)
			field--; // the version, which does not count
		else if (field == 4) // serialNumber, signature, issuer, validity, subject
			return tag == 0x30 && (subject.assign(at, p), true);
	}
	return false;
}

// The bytes of n characters of base64 text, as far as limit of them; empty
// when the text is not base64.
std::string decodeBase64(const char *text, std::size_t n, std::size_t limit)
{
	// Each character's value; 64 for white space, which is passed over, 65
	// for '=', where the data ends, and 255 for the rest.
	static const auto values = [] {
		std::array<unsigned char, 256> v{};
		v.fill(255);
		const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
		for (unsigned char i = 0; i < 64; i++)
			v[static_cast<unsigned char>(alphabet[i])] = i;
		v['\n'] = v['\r'] = v[' '] = v['\t'] = 64;
		v['='] = 65;
		return v;
	}();
	std::string out(limit < n ? limit + 2 : n, '\0');
	std::size_t got = 0;
	unsigned bits = 0;
	int count = 0;
	for (std::size_t i = 0; i < n && got < limit; i++) {
		unsigned v = values[static_cast<unsigned char>(text[i])];
		if (v == 64)
			continue;
		if (v == 65)
			break;
		if (v == 255)
			return {};
		bits = (bits << 6 | v) & 0xffffff;
		if ((count += 6) >= 8)
			out[got++] = static_cast<char>(bits >> (count -= 8) & 0xff);
	}
	out.resize(got);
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
			bundle->index(std::move(pem));
	}
	unsigned char *der = nullptr;
	int n = i2d_X509_NAME(name, &der);
	Bundle::Block want{n > 0 ? std::string(reinterpret_cast<char *>(der), static_cast<std::size_t>(n)) : "", 0, 0};
	OPENSSL_free(der);
	auto bySubjectDer = [](const Bundle::Block &a, const Bundle::Block &b) { return a.subject < b.subject; };
	auto range = std::equal_range(bundle->blocks.begin(), bundle->blocks.end(), want, bySubjectDer);
	int ok = 0;
	for (auto b = range.first; n > 0 && b != range.second; ++b) {
		if (b->done)
			continue;
		b->done = true;
		std::string bytes = decodeBase64(bundle->pem.data() + b->body, b->size, bundle->pem.size());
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

std::size_t Bundle::index(std::string text)
{
	static const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
	// The subject lies in the first bytes of a certificate; a longer one is
	// decoded further.
	constexpr std::size_t prefix = 640;
	pem = std::move(text);
	for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
		std::size_t body = at + begin.size(), stop = pem.find(end, body);
		if (stop == std::string::npos)
			break;
		// A block that another BEGIN interrupts is broken: the next starts there.
		std::size_t next = pem.find(begin, body);
		at = next < stop ? next : stop + end.size();
		if (next < stop)
			continue;
		Block b{"", body, stop - body};
		for (std::size_t limit = prefix; b.subject.empty(); limit = pem.size()) {
			std::string der = decodeBase64(pem.data() + body, b.size, limit);
			if ((!subjectIn(der, b.subject) || b.subject.empty()) && limit >= pem.size())
				break;
		}
		if (!b.subject.empty())
			blocks.push_back(std::move(b));
	}
	std::stable_sort(blocks.begin(), blocks.end(),
			 [](const Block &a, const Block &b) { return a.subject < b.subject; });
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
