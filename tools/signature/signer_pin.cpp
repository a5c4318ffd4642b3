// SPDX-License-Identifier: MIT
#include "signer_pin.hpp"

#include <cstring>

#include "text.hpp"

namespace kestrom {

namespace {

const char keyPrefix[] = "sha256:";

// The value of one hex digit of either case, or -1 for any other character, which parseSignerPin
// tests before it combines two digits.
int hexValue(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

} // namespace

Error parseSignerPin(const std::string &text, SignerPin &out)
{
	// Starts from a fresh pin, so that nothing of an earlier value stays in out; after an error,
	// out may be partly filled.
	out = SignerPin();
	out.given = text;
	if (text.empty())
		return "--signer: the subject is empty";
	std::size_t prefix = std::strlen(keyPrefix);
	// The prefix is matched with its case: "SHA256:" and a text shorter than the prefix are both
	// taken as subjects.
	if (text.compare(0, prefix, keyPrefix) != 0)
		return {};
	out.byKey = true;
	// The exact length, 7 + 64 = 71, keeps every index in the loop below inside text.
	if (text.size() != prefix + 2 * sha256Size)
		return "--signer: " + quoted(text) + " is not sha256: and 64 hex digits";
	for (std::size_t i = 0; i < sha256Size; i++) {
		int high = hexValue(text[prefix + 2 * i]), low = hexValue(text[prefix + 2 * i + 1]);
		if (high < 0 || low < 0)
			return "--signer: " + quoted(text) + " is not sha256: and 64 hex digits";
		// For example, "aF" gives 10 and 15, so 10 << 4 | 15 = 175, the byte 0xaf.
		out.key[i] = static_cast<unsigned char>(high << 4 | low);
	}
	return {};
}

// Certificate { tbsCertificate { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, subjectPublicKeyInfo, ... }, ... }
bool subjectPublicKeyInfo(const unsigned char *der, std::size_t n, const unsigned char *&spki,
			  std::size_t &size)
{
	const unsigned char *p = der, *end = der + n;
	DerElement cert, tbs, field;
	if (!derElement(p, end, cert) || cert.tag != 0x30 || (p = cert.contents, !derElement(p, cert.end, tbs)) ||
	    tbs.tag != 0x30)
		return false;
	// The tags expected from serialNumber to subjectPublicKeyInfo, in order: one INTEGER, then
	// five SEQUENCEs.
	static const unsigned char fields[] = {0x02, 0x30, 0x30, 0x30, 0x30, 0x30};
	p = tbs.contents;
	for (std::size_t i = 0; i < sizeof fields; i++) {
		// Only before the serial number may a [0] version stand; it is skipped by reading the next
		// element into field.
		if (!derElement(p, tbs.end, field) || (i == 0 && field.tag == 0xa0 && !derElement(p, tbs.end, field)) ||
		    field.tag != fields[i])
			return false;
	}
	// The loop leaves field at its sixth element. spki points into der, tag and length included,
	// so it lasts only as long as the caller's buffer.
	spki = field.begin;
	size = static_cast<std::size_t>(field.end - field.begin);
	return true;
}

std::string signerKeyText(const unsigned char *cert, std::size_t n, Sha256Fn sha256)
{
	const unsigned char *spki = nullptr;
	std::size_t size = 0;
	unsigned char key[sha256Size];
	if (!subjectPublicKeyInfo(cert, n, spki, size) || !sha256(spki, size, key))
		return {};
	return keyPrefix + hexBytes(std::string(key, key + sha256Size));
}

Signature &signedWhenPinned(Signature &s, const SignerPins &pins)
{
	if (pins.empty())
		return s.set(SignatureStatus::signedImage, nullptr);
	bool byKey = false;
	for (const SignerPin &pin : pins) {
		// Read only when no pin matched, by which time the loop has seen them all.
		byKey = byKey || pin.byKey;
		// A key pin in the key's own text, of lower-case hex.
		bool matches = pin.byKey ? !s.signerKey.empty() &&
						   s.signerKey == keyPrefix + hexBytes(std::string(pin.key.begin(), pin.key.end()))
					 : pin.given == s.signer;
		if (matches) {
			s.pin = pin.given;
			return s.set(SignatureStatus::signedImage, nullptr);
		}
	}
	s.pin = "";
	std::string why = "the signer " + quoted(s.signer) + " is not the product's signer: it matches no --signer";
	if (byKey && s.signerKey.empty())
		why += ", and its public key cannot be read to compare";
	return s.set(SignatureStatus::untrusted, why.c_str());
}

} // namespace kestrom
