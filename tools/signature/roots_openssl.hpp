// SPDX-License-Identifier: MIT
// The OpenSSL checker's trusted roots, found when a chain first asks for
// them rather than parsed whole in every run: the system's hashed directory
// (SSL_CERT_DIR, or OpenSSL's own) and its bundle (SSL_CERT_FILE, or
// OpenSSL's own), or a --trust bundle in their place.  A bundle is indexed
// by the DER of each certificate's subject, read from the first bytes of
// its block, and a certificate is decoded and parsed when a chain asks for
// a name of exactly those bytes.
#ifndef KESTROM_TOOLS_ROOTS_OPENSSL_HPP
#define KESTROM_TOOLS_ROOTS_OPENSSL_HPP

#include <string>
#include <vector>

#include <openssl/x509_vfy.h>

#include "signature.hpp"

namespace kestrom {

class Roots {
public:
	Roots() = default;
	Roots(const Roots &) = delete;
	Roots &operator=(const Roots &) = delete;
	~Roots();

	// The bundle pem in place of the system's roots; false when it holds no
	// certificate.
	bool trust(const std::string &pem);
	// The store that chains are verified with, or nullptr when it cannot
	// be made.
	X509_STORE *store();
	// Why no root can be trusted at all (the system has neither its
	// directory nor its bundle, as in a chroot without ca-certificates), or
	// empty.
	const std::string &none() const { return none_; }
	// The bundle, the system's read when it is first asked for.
	CertificateBundle *bundle();

private:
	X509_STORE *store_ = nullptr;
	X509_LOOKUP_METHOD *method_ = nullptr;
	CertificateBundle bundle_;
	std::string path_;  // the system's bundle
	bool read_ = false; // bundle_ holds what the bundle does
	bool given_ = false; // a --trust bundle
	std::string none_;
};

} // namespace kestrom

#endif
