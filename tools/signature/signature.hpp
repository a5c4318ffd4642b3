// SPDX-License-Identifier: MIT
// --check --signatures: whether a PE image carries an Authenticode
// signature that holds, and who made it.  One interface; each platform's
// checker is a source file of its own (OpenSSL's libcrypto elsewhere,
// Windows' own trust policy on Windows), and both take the certificate
// table and the image digest from pe_signature.hpp, so that the format's
// questions get the same answer everywhere.
#ifndef KESTROM_TOOLS_SIGNATURE_HPP
#define KESTROM_TOOLS_SIGNATURE_HPP

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os.hpp"
#include "pe_signature.hpp"

namespace kestrom {

// In the order that reports count them; the first that applies:
//
// unsigned   no certificate table.
// malformed  the table is not where Authenticode puts it, or a byte of it
//            is not accounted for, or a WIN_CERTIFICATE is wrong (see
//            CertTable), or the first one's bytes are not a PKCS#7
//            SignedData that can be parsed, within the caps of pastCaps,
//            with one signer whose certificate it holds, over an
//            SpcIndirectDataContent (1.3.6.1.4.1.311.2.1.4) with an image
//            digest of a known algorithm, of the shape strictStructure
//            holds it to.
// tampered   the image digest is not the file's, or the signer's signature
//            over its signed attributes, as stored, does not verify.
// untrusted  both hold, but the signer's chain does not reach a trusted
//            root, its certificate is not for code signing (extended key
//            usage 1.3.6.1.5.5.7.3.3) or was not valid at signing time (the
//            time of a timestamp that verifies, else now), or a timestamp
//            does not verify or its chain does not; where OpenSSL checks,
//            also what Windows' policy refuses (weak digests and keys, a
//            chain not for code signing), or the signer's key is of a type
//            that the checker cannot verify with.
// signed     all of it holds.
enum class SignatureStatus { unsignedImage, malformed, tampered, untrusted, signedImage };
inline constexpr std::size_t signatureStatusCount = 5;
static_assert(signatureStatusCount == static_cast<std::size_t>(SignatureStatus::signedImage) + 1);
const char *signatureStatusName(SignatureStatus s); // "unsigned", ... "signed"

// A further WIN_CERTIFICATE entry of the table: what it says, not whether
// it is trusted, which the first entry alone decides.
struct SignatureEntry {
	std::string signer, issuer, digest; // as in Signature; empty when it cannot be parsed
	bool imageDigest = false;           // its image digest is the file's
};

struct Signature {
	SignatureStatus status = SignatureStatus::unsignedImage;
	std::string reason;    // why it is not signed; empty for unsigned and signed
	// From the signature itself, once it has been parsed (empty before, or
	// when the signature does not hold them):
	std::string signer;    // "CN=..., O=...", the parts it has
	std::string issuer;    // the issuer's CN
	std::string digest;    // the image digest's algorithm: "sha256", "sha1", ...
	std::string timestamp; // "2026-01-31T12:00:00Z", from a timestamp countersignature
	std::vector<std::string> nested; // the digest algorithms of nested signatures
	std::vector<SignatureEntry> entries; // the table's entries after the first
	// With --signer, once the signature held and was trusted: the value
	// that its signer matched, or empty when it matched none (signer_pin.hpp).
	std::optional<std::string> pin;

	// Sets the status and the reason (none when why is null); returns *this.
	Signature &set(SignatureStatus s, const char *why);
};

// A signature with only its status and reason.
Signature verdict(SignatureStatus status, const std::string &why);

// The first steps of every platform's check: the image's certificate table
// found and its first signature's bytes read into der.  false, with out the
// answer (unsigned or malformed), when the check ends there.
bool readEmbeddedSignature(const ImageBytes &image, CertTable &table,
			   std::vector<unsigned char> &der, Signature &out);

// An Authenticode digest algorithm's name, from its OID in dotted form: md5,
// sha1, sha256, sha384, sha512, or the OID itself.
std::string digestAlgorithmName(const std::string &oid);

// A public key algorithm's name, from its OID in dotted form: RSA, EC, DSA,
// Ed25519, Ed448, or the OID itself.
std::string keyTypeName(const std::string &oid);

// The reason of a signer whose key the checker cannot verify with: never
// tampered, as nothing says that the file was changed.
std::string unsupportedKeyReason(const std::string &oid);

// What both checkers read in a signature: the OIDs, in dotted form, of
// the content type of an Authenticode signature and of the unsigned
// attributes that carry nested signatures and RFC 3161 timestamps.
inline constexpr const char *spcIndirectDataContentOid = "1.3.6.1.4.1.311.2.1.4";
inline constexpr const char *nestedSignatureOid = "1.3.6.1.4.1.311.2.4.1";
inline constexpr const char *rfc3161TimestampOid = "1.3.6.1.4.1.311.3.3.1";

// "CN=cn, O=o", of the parts that are not empty.
std::string subjectText(const std::string &cn, const std::string &o);

// A UTC time as "2026-01-31T12:00:00Z".
std::string isoTime(int year, int month, int day, int hour, int minute, int second);

// One DER element at p, before end, of a definite length and a low tag
// number (its identifier octet in tag); p then after it.  false when there
// is none, and e is left as it was: a walker that reads an element it could
// not take finds the empty one of tag 0.
struct DerElement {
	unsigned char tag = 0;
	const unsigned char *begin = nullptr, *contents = nullptr, *end = nullptr;
};
bool derElement(const unsigned char *&p, const unsigned char *end, DerElement &e);

// Why the SignedData in der holds more than a real signature carries, so
// that a check's work and memory stay bounded, or nullptr: more than 8
// digest algorithms, 64 certificates, 8 CRLs or one signer, or a signer
// of more than 32 signed or 16 unsigned attributes or an unsigned
// attribute of more than 8 values (nested signatures among them); or a
// length that is not definite where those are counted.  What is not a
// SignedData at all is left to the decoder.
const char *pastCaps(const unsigned char *der, std::size_t n);

// Why the Authenticode SignedData in der, which a decoder has taken, is
// not of the strict shape that both platforms hold it to, or nullptr:
// DER throughout (no indefinite length, nested no deeper than 64), its
// digestAlgorithms naming digests that the tool knows (digestKnown) and
// the signer's among them, an SpcIndirectDataContent of exactly its two
// members, and signed attributes whose content type is that content's.
const char *strictStructure(const unsigned char *der, std::size_t n);

// Why the SpcIndirectDataContent of the SignedData in der is not exactly
// its two members, data and messageDigest, or nullptr; nullptr too where
// der is not of that shape, which the decoder then says.  Called before
// the content is decoded, so that both platforms' decoders, which read a
// third member their own ways, give this answer.
const char *spcMembers(const unsigned char *der, std::size_t n);

// Whether the OBJECT IDENTIFIER of n contents bytes at oid names a digest
// that the tool knows: MD2, MD4, MD5, SHA-1, SHA-2 or SHA-3.
bool digestKnown(const unsigned char *oid, std::size_t n);

// The bytes of a bundle of certificates: a regular file of at most
// maxSignatureSize bytes, read whole.
Error readBundle(const std::string &path, std::string &pem);

// The certificate blocks of a PEM bundle, indexed by the DER of each
// certificate's subject, which the first bytes of its block hold, so that
// a certificate need be decoded and parsed only when a chain asks for a
// name of exactly those bytes.
struct CertificateBundle {
	struct Block {
		std::string subject;
		std::size_t body, size; // the base64 text in pem
		bool done = false;      // taken, or found to be no certificate
	};
	std::string pem;
	std::vector<Block> blocks; // in the order of their subjects

	// Indexes every "-----BEGIN CERTIFICATE-----" block of text, wherever it
	// stands, and passes over one that cannot be decoded; how many
	// certificates it holds.
	std::size_t index(std::string text);
	// The DER of b, or empty.
	std::string der(const Block &b) const;
};

struct SignerPin;

// Checks signatures against one set of roots, loaded once.
class SignatureChecker {
public:
	SignatureChecker();
	~SignatureChecker();
	SignatureChecker(const SignatureChecker &) = delete;
	SignatureChecker &operator=(const SignatureChecker &) = delete;

	// Makes the checker ready; called once, before anything else.  Where
	// OpenSSL checks, this finds its module, installed with the tool and
	// found from the tool's own path as the library is, or the file module
	// names (an absolute path, a regular file; not on Windows); the module
	// is loaded when a first signature needs it, so that neither a run
	// without --signatures nor one over unsigned files loads libcrypto.
	Error open(const std::string &module = {});

	// The roots: the PEM certificates of the file at path (a regular file,
	// read with a bound), or, when it is never called, the system's own.
	// Fails on a file that cannot be read or holds no certificate, and on
	// Windows, whose own roots and policy decide there.
	Error trust(const std::string &path);

	// Only a signer that one of pins names is the product's: a signature
	// that would be signed by another is untrusted (signer_pin.hpp).  None,
	// when it is never called: any signer's.  Called before the first check.
	void pin(const std::vector<SignerPin> &pins);

	// The image's signature.  path names it as the user does (Windows' trust
	// policy reads the file by name).
	Signature check(const ImageBytes &image, const std::string &path);

	// Why a check could not be made, once one could not (the checker would
	// not load when a signature first needed it): the answers are then not
	// to be believed, and the run fails.
	Error failure() const;

private:
	struct State; // each platform's
	std::unique_ptr<State> state_;
};

} // namespace kestrom

#endif
