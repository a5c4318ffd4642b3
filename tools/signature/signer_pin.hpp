// SPDX-License-Identifier: MIT
// --signer: a signature that holds and is trusted is the product's only
// when its signer is one that the user named, by the subject as the tool
// prints it or by the SHA-256 of the signer's public key.  A public CA
// sells code-signing certificates to anyone, so that a trusted chain alone
// says nothing of who made a file.  The rule is the same on every platform;
// each checker applies it last, with a SHA-256 of its own.
#ifndef KESTROM_TOOLS_SIGNER_PIN_HPP
#define KESTROM_TOOLS_SIGNER_PIN_HPP

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "error.hpp"
#include "signature.hpp"

namespace kestrom {

inline constexpr std::size_t sha256Size = 32;

// One --signer value.
struct SignerPin {
	std::string given;                   // as the command line gave it
	bool byKey = false;                  // "sha256:HEX", else a subject
	std::array<unsigned char, sha256Size> key{}; // the SHA-256, by key
};
using SignerPins = std::vector<SignerPin>;

// text as a --signer value into out: "sha256:" and 64 hex digits, of
// either case, or else a subject, which is not empty.
Error parseSignerPin(const std::string &text, SignerPin &out);

// The DER of the SubjectPublicKeyInfo of the X.509 certificate of n bytes
// at der, in spki; false when der is not a certificate of that shape.
bool subjectPublicKeyInfo(const unsigned char *der, std::size_t n, const unsigned char *&spki,
			  std::size_t &size);

// The SHA-256 of n bytes at data, into sha256Size bytes at out; false when
// it cannot be computed.
using Sha256Fn = bool (*)(const unsigned char *data, std::size_t n, unsigned char *out);

// The key of the signer whose X.509 certificate is the n bytes at cert, as
// a --signer value names it: "sha256:" and 64 lower-case hex digits; empty
// when the certificate holds no SubjectPublicKeyInfo or sha256 fails.
std::string signerKeyText(const unsigned char *cert, std::size_t n, Sha256Fn sha256);

// The last step of a check, for a signature s that holds and is trusted:
// signed when no pin is given or one names its signer (s.signer, as the
// tool prints it) or its key (s.signerKey); s.pin then the first that
// does, in the order given.  Else untrusted, the reason naming the signer,
// and s.pin empty.
Signature &signedWhenPinned(Signature &s, const SignerPins &pins);

} // namespace kestrom

#endif
