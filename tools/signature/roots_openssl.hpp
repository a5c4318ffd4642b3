// SPDX-License-Identifier: MIT
// The OpenSSL checker's trusted roots, found when a chain first asks for
// them rather than parsed whole in every run: the system's hashed directory
// (SSL_CERT_DIR, or OpenSSL's own) and its bundle (SSL_CERT_FILE, or
// OpenSSL's own), or a --trust bundle in their place.  A bundle is indexed
// by the hash of each certificate's subject, and a certificate is parsed
// when a chain asks for its subject.
#ifndef KESTROM_TOOLS_ROOTS_OPENSSL_HPP
#define KESTROM_TOOLS_ROOTS_OPENSSL_HPP

#include <string>
#include <vector>

#include <openssl/x509_vfy.h>

namespace kestrom {

// The certificates of a PEM bundle, by their subject's hash.
struct Bundle {
	struct Block {
		unsigned long hash;
		std::string der;
		bool done = false; // added to the store, or not a certificate
	};
	std::vector<Block> blocks;
	std::string path; // the system's bundle, read when a first lookup needs it
	bool read = false;

	// Indexes every "BEGIN CERTIFICATE" block of pem, wherever it stands;
	// how many certificates it holds.
	std::size_t index(const std::string &pem);
};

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

private:
	X509_STORE *store_ = nullptr;
	X509_LOOKUP_METHOD *method_ = nullptr;
	Bundle bundle_;
	bool given_ = false; // a --trust bundle
	std::string none_;
};

} // namespace kestrom

#endif
