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
//            CertTable), or the entries' signatures are larger than
//            maxSignatureSize in all or name more than
//            maxImageDigestAlgorithms digest algorithms, or the first
//            one's bytes are not of the strict shape of strictSignedData,
//            or not a SignedData that the platform's decoder takes, whose
//            signer's certificate it holds, with an image digest of a known
//            algorithm, or the signer's signature algorithm is not for its
//            key.
// tampered   the image digest is not the file's, or the signer's signature
//            over its signed attributes, as stored, does not verify.
// untrusted  both hold, but the signer's key is of a type that the checker
//            cannot verify with, or an algorithm that the verdict depends
//            on is weak (SignedDataFacts::weak), or the signer's chain does
//            not reach a trusted root, its certificate is not for code
//            signing (extended key usage 1.3.6.1.5.5.7.3.3) or was not valid
//            at signing time (the time of a timestamp that verifies, else
//            now), or a timestamp does not verify or its chain does not;
//            where OpenSSL checks, also what Windows' policy refuses (weak
//            keys and certificate signatures, a chain not for code signing).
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
	// The signer's key as --signer pins it: "sha256:" and the SHA-256, in
	// lower-case hex, of its certificate's SubjectPublicKeyInfo; empty when
	// it is not known (signer_pin.hpp).
	std::string signerKey;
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
// SignedData at all is left to the decoder.  Part of strictSignedData, and
// on its own the bound on a nested signature or a timestamp token.
const char *pastCaps(const unsigned char *der, std::size_t n);

// The largest certificate a signature may carry: real ones are a few KiB,
// and a hostile one of millions of extensions costs its parse many times
// its size.
inline constexpr std::size_t maxCertificateSize = 64 << 10;

// What strictSignedData reads on its way that a later rule needs.
struct SignedDataFacts {
	// The key type that the signer's signature algorithm is for: "RSA",
	// "EC", "DSA", "Ed25519" or "Ed448" (as keyTypeName names keys).
	const char *signatureKey = nullptr;
	// Why an algorithm that the verdict depends on is weak (MD5, MD4 or
	// MD2: the image digest's, the signer's digest or signature algorithm,
	// or the first timestamp's, its message imprint's among them), or empty.
	std::string weak;
};

// Why the first signature's DER, before any decoder sees it, is not an
// Authenticode SignedData of the strict shape that both platforms hold it
// to, or no error; facts, when given, then filled.  In this order:
// - a ContentInfo { signedData, [0] SignedData } and nothing more;
// - within the caps of pastCaps, and no certificate larger than
//   maxCertificateSize;
// - DER throughout: lengths definite and in their shortest form, nested no
//   deeper than 64, a BOOLEAN 00 or FF, no primitive type in a constructed
//   form;
// - SignedData { version 1, digestAlgorithms of digests that the tool
//   knows (digestKnown), encapContentInfo { SpcIndirectDataContent, [0] {
//   data { SPC_PE_IMAGE_DATAOBJ (or the individual code-signing
//   purpose), SpcPeImageData }, messageDigest DigestInfo } }, [0]
//   certificates OPTIONAL, [1] crls OPTIONAL,
//   signerInfos }, in that order, each once;
// - one SignerInfo { version 1, issuerAndSerialNumber, a digestAlgorithm
//   that digestAlgorithms names, [0] signedAttrs whose content type is
//   SpcIndirectDataContent, a digestEncryptionAlgorithm that the tool
//   knows, signature OCTET STRING, [1] unsignedAttrs OPTIONAL }.
Error strictSignedData(const unsigned char *der, std::size_t n, SignedDataFacts *facts = nullptr);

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

// One signature as a platform's decoder has it, after strictSignedData.
struct DecodedSignature {
	virtual ~DecodedSignature() = default;
	std::vector<unsigned char> der;     // its DER, which the decoded parts may point into
	std::string signer, issuer, digest; // as in Signature
	std::vector<unsigned char> imageDigest; // the image digest that it holds
	std::string keyOid;                 // the signer's key algorithm, dotted
	std::vector<unsigned char> certificate; // the signer's certificate's DER
};

// A digest of the image, being computed.
class ImageHash {
public:
	virtual ~ImageHash() = default;
	virtual void update(const unsigned char *data, std::size_t n) = 0;
	// The digest, or empty when it cannot be computed.
	virtual std::vector<unsigned char> finish() = 0;
};

// What each platform does for checkSignature, which decides in what order
// and with what words; so that a rule is written once for both.
class SignaturePlatform {
public:
	enum class Verified { yes, no, unsupportedKey };
	virtual ~SignaturePlatform() = default;
	// der decoded into out; why it is not an Authenticode signature.
	virtual Error decode(std::vector<unsigned char> der, std::unique_ptr<DecodedSignature> &out) = 0;
	// The first signature's nested signatures' digests and its timestamp's
	// time, into s.
	virtual void describe(DecodedSignature &d, Signature &s) = 0;
	// A digest of d's algorithm, or nullptr when it cannot be made.
	virtual std::unique_ptr<ImageHash> hash(const DecodedSignature &d) = 0;
	// Whether the signer's signature over its signed attributes, as they are
	// stored, verifies, with its messageDigest the content's digest.
	virtual Verified verify(DecodedSignature &d) = 0;
	// Why the signature, which holds, is not trusted: every chain that
	// fails (the timestamp's and the signer's), or else the first rule of
	// the platform's policy that refuses it; none when it is trusted.
	virtual std::vector<std::string> trust(DecodedSignature &d) = 0;
};

// At most this many distinct digest algorithms among the image digests of
// a file's entries, all computed in one pass over the image.
inline constexpr std::size_t maxImageDigestAlgorithms = 2;

// The check of the image's signature, the same on every platform: the
// table, the strict shape, the decode, one pass for the image digests, the
// signer's signature, the weak-crypto policy, trust, and the rules on the
// decoded signer last: the --signer pins, with the platform's SHA-256
// (signer_pin.hpp).
Signature checkSignature(const ImageBytes &image, SignaturePlatform &platform,
			 const std::vector<SignerPin> &pins,
			 bool (*sha256)(const unsigned char *data, std::size_t n, unsigned char *out));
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
