// SPDX-License-Identifier: MIT
// The OpenSSL signature module's five entry points called directly, as the
// tool's loader calls them (and the parsers that the module and the tool
// share, on their own), on the files make_signed.py signed: its own
// bound on a bundle of roots (the loader's is the same, so through the tool
// it never shows), its answers for signed, tampered and unsigned files, and,
// with fail_crypto.c preloaded (the signature_module_failing run alone),
// each libcrypto function it calls failing on every call: never signed, and
// in the sanitized build nothing leaked on the way out; and one call alone
// failing, the Nth (the signature_module_failing_NAME_N runs).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch.hpp"
#include "signature_module.hpp"

namespace {

using kestrom::Signature;
using kestrom::SignatureStatus;

std::string signedPath(const std::string &file) { return SIGNED_DIR "/" + file; }

// The module, loaded as the tool loads it.
struct Module {
	void *handle = dlopen(KESTROM_SIGNATURE_MODULE, RTLD_NOW | RTLD_LOCAL);
	kestrom::SignaturesNewFn create = reinterpret_cast<kestrom::SignaturesNewFn>(symbol("kestromSignaturesNew"));
	kestrom::SignaturesFreeFn destroy =
		reinterpret_cast<kestrom::SignaturesFreeFn>(symbol("kestromSignaturesFree"));
	kestrom::SignaturesTrustFn trust =
		reinterpret_cast<kestrom::SignaturesTrustFn>(symbol("kestromSignaturesTrust"));
	kestrom::SignaturesCheckFn check =
		reinterpret_cast<kestrom::SignaturesCheckFn>(symbol("kestromSignaturesCheck"));
	kestrom::SignaturesPinFn pin = reinterpret_cast<kestrom::SignaturesPinFn>(symbol("kestromSignaturesPin"));
	void *symbol(const char *name) { return handle ? dlsym(handle, name) : nullptr; }
	bool whole() const { return create && destroy && trust && check && pin; }
};

Module &module()
{
	static Module m;
	return m;
}

// A checker of the module's, freed when this goes.
class Checker {
public:
	Checker() : c_(module().create()) {}
	~Checker()
	{
		if (c_)
			module().destroy(c_);
	}
	Checker(const Checker &) = delete;
	Checker &operator=(const Checker &) = delete;
	explicit operator bool() const { return c_ != nullptr; }
	std::string trust(const std::string &path)
	{
		std::string why;
		return module().trust(c_, path, why) ? "(trusted)" : why;
	}
	void pin(const std::vector<std::string> &values)
	{
		kestrom::SignerPins pins(values.size());
		for (std::size_t i = 0; i < values.size(); i++)
			EXPECT_FALSE(kestrom::parseSignerPin(values[i], pins[i]));
		module().pin(c_, pins);
	}
	Signature check(const std::string &path)
	{
		Signature s;
		kestrom::os::File f;
		if (kestrom::os::openFile(path, f))
			s.reason = "cannot open " + path;
		else
			module().check(c_, kestrom::ImageBytes(f), s);
		return s;
	}

private:
	void *c_;
};

std::string show(const Signature &s)
{
	static const char *const names[] = {"unsigned", "malformed", "tampered", "untrusted", "signed"};
	std::string out = names[static_cast<unsigned>(s.status)];
	return s.reason.empty() ? out : out + ": " + s.reason;
}

class SignatureModule : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(module().whole()) << KESTROM_SIGNATURE_MODULE << ": " << dlerror();
	}
};

// Bundles at the module's bound of 16 MiB and past it, and files that are
// no bundle.
TEST_F(SignatureModule, TrustsBundlesUpTo16MiB)
{
	Scratch s("module_test");
	std::string root;
	{
		std::ifstream in(signedPath("trust.pem"), std::ios::binary);
		root.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}
	ASSERT_NE(root.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
	std::ofstream(s.at("largest.pem"), std::ios::binary) << root << std::string((16 << 20) - root.size(), '\n');
	std::ofstream(s.at("huge.pem"), std::ios::binary) << root << std::string((16 << 20) + 1 - root.size(), '\n');
	std::ofstream(s.at("text"), std::ios::binary) << "no certificate here\n";
	const struct {
		std::string path, want;
	} cases[] = {
		{s.at("largest.pem"), "(trusted)"},
		{s.at("huge.pem"), "larger than 16 MiB, too large for a bundle of certificates"},
		{s.at("text"), "holds no PEM certificate"},
		{s.at("missing"), std::strerror(ENOENT)},
		{s.at(""), "not a regular file"},
	};
	for (const auto &c : cases) {
		Checker checker;
		ASSERT_TRUE(checker);
		EXPECT_EQ(checker.trust(c.path), c.want) << c.path;
	}
}

// The DER of the base64 text of a PEM body, decoded here on its own terms:
// every character of the alphabet, the rest passed over.
std::string fromBase64(const std::string &text)
{
	static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string out;
	unsigned bits = 0;
	int count = 0;
	for (char c : text) {
		std::size_t v = alphabet.find(c);
		if (v == std::string::npos)
			continue;
		bits = bits << 6 | static_cast<unsigned>(v);
		if ((count += 6) >= 8)
			out += static_cast<char>(bits >> (count -= 8) & 0xff);
	}
	return out;
}

std::string toBase64(const std::string &der)
{
	static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string out;
	for (std::size_t i = 0; i < der.size(); i += 3) {
		unsigned q = static_cast<unsigned char>(der[i]) << 16;
		if (i + 1 < der.size())
			q |= static_cast<unsigned char>(der[i + 1]) << 8;
		if (i + 2 < der.size())
			q |= static_cast<unsigned char>(der[i + 2]);
		out += alphabet[q >> 18];
		out += alphabet[q >> 12 & 63];
		out += i + 1 < der.size() ? alphabet[q >> 6 & 63] : '=';
		out += i + 2 < der.size() ? alphabet[q & 63] : '=';
	}
	return out;
}

// The text of a PEM block of the fixtures', between its BEGIN and END lines.
std::string pemBody(const std::string &file)
{
	std::ifstream in(signedPath(file), std::ios::binary);
	std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
	std::size_t from = pem.find(begin), to = pem.find(end);
	return from < to && to != std::string::npos ? pem.substr(from + begin.size(), to - from - begin.size()) : "";
}

std::string block(const std::string &body)
{
	return "-----BEGIN CERTIFICATE-----" + body + "-----END CERTIFICATE-----\n";
}

// A bundle's blocks decoded as written: the fixtures' root, and the same
// DER with a byte and two bytes more (so that its base64 ends in "==" and
// in "="), each wrapped as PEM writers do and with white space of every
// kind inside the groups of four, before the padding and between its two
// characters.  Its subject, found in the first bytes decoded, is the
// root's each time, and the DER is given back whole.  Blocks that are no
// certificate, or not one that the index can read, are passed over.
TEST_F(SignatureModule, IndexesBundlesAsWritten)
{
	const std::string root = fromBase64(pemBody("trust.pem"));
	ASSERT_GT(root.size(), 700u);
	kestrom::CertificateBundle plain;
	ASSERT_EQ(plain.index(block("\n" + toBase64(root) + "\n")), 1u);
	const std::string subject = plain.blocks[0].subject;
	ASSERT_GT(subject.size(), 20u);
	EXPECT_EQ(plain.der(plain.blocks[0]), root);
	// Each spacing: the text wrapped into lines of width characters, each
	// line ended by eol.
	const struct {
		std::size_t width;
		std::string eol;
	} spacings[] = {{64, "\n"}, {76, "\r\n"}, {1, "\n"}, {2, " "}, {3, "\t"}, {5, "\r\n"}, {7, " \t \n"}};
	// A root whose subject's header (4 bytes from 637) is cut by the 640
	// bytes of a block that are decoded first, 640 ending inside a group of
	// four characters: found when the whole block is.
	const std::string longRoot = fromBase64(pemBody("long-root.pem"));
	kestrom::CertificateBundle longer;
	ASSERT_EQ(longer.index(block("\n" + toBase64(longRoot) + "\n")), 1u);
	std::size_t at = longRoot.rfind(longer.blocks[0].subject); // after the issuer, the same name
	EXPECT_EQ(at, 637u);
	EXPECT_EQ(longer.der(longer.blocks[0]), longRoot);
	// A block that is no certificate, in a bundle longer than what is
	// decoded first, is passed over; one whose serialNumber's tag is of the
	// high-tag-number form is not DER as the index reads it.
	// Base64 from the BEGIN line's end, with no line break; and a
	// certificate that its issuer signed, whose subject is its own.
	kestrom::CertificateBundle tight, issued;
	ASSERT_EQ(tight.index(block(toBase64(root) + "\n")), 1u);
	EXPECT_EQ(tight.der(tight.blocks[0]), root);
	ASSERT_EQ(issued.index(block("\n" + toBase64(fromBase64(pemBody("signer.pem"))) + "\n")), 1u);
	EXPECT_NE(issued.blocks[0].subject.find("Kestrom Test Signer"), std::string::npos);
	kestrom::CertificateBundle cluttered;
	EXPECT_EQ(cluttered.index(block("\n" + toBase64(std::string(900, 'x')) + "\n") + block("\n" + toBase64(root) + "\n")), 1u);
	std::string highTag = root;
	std::size_t serial = highTag[8] == '\xa0' ? 13 : 8; // after the version, when it is there
	ASSERT_EQ(highTag[serial], '\x02');
	highTag[serial] = '\x1f';
	kestrom::CertificateBundle odd;
	EXPECT_EQ(odd.index(block("\n" + toBase64(highTag) + "\n")), 0u);
	// A certificate, or its TBSCertificate, that is a SET is none.
	for (std::size_t at : {std::size_t{0}, std::size_t{4}}) {
		std::string set = root;
		ASSERT_EQ(set[at], '\x30');
		set[at] = '\x31';
		EXPECT_EQ(odd.index(block("\n" + toBase64(set) + "\n")), 0u) << "a SET at " << at;
	}
	// A BEGIN line must start a line of its own: one whose dashes are the
	// last of the END line before it starts no block.
	kestrom::CertificateBundle joined;
	std::string two = block("\n" + toBase64(root) + "\n");
	two.pop_back();
	two += two.substr(5) + "\n";
	EXPECT_EQ(joined.index(two), 1u);
	// A character that is not base64 after the subject: within the first
	// bytes decoded, the block is none; past them, it is indexed and its
	// DER is empty.
	std::string text = toBase64(root);
	kestrom::CertificateBundle marred, later;
	ASSERT_LT(root.rfind(subject) + subject.size(), 300u); // 400 characters
	EXPECT_EQ(marred.index(block("\n" + text.substr(0, 400) + "!" + text.substr(400) + "\n")), 0u);
	for (char c : {'\0', '\x80', '\xff'})
		EXPECT_EQ(marred.index(block("\n" + text.substr(0, 400) + c + text.substr(400) + "\n")), 0u)
			<< static_cast<int>(static_cast<unsigned char>(c));
	ASSERT_EQ(later.index(block("\n" + text.substr(0, 1001) + "!" + text.substr(1001) + "\n")), 1u);
	EXPECT_EQ(later.der(later.blocks[0]), "");
	for (std::size_t extra = 0; extra < 3; extra++) {
		std::string der = root + std::string("\x01\x02").substr(0, extra);
		std::string text = toBase64(der);
		ASSERT_EQ(text.size() - text.find_last_not_of('=') - 1, (3 - der.size() % 3) % 3);
		for (const auto &s : spacings) {
			std::string body = "\n";
			for (std::size_t i = 0; i < text.size(); i += s.width)
				body += text.substr(i, s.width) + s.eol;
			SCOPED_TRACE(testing::Message() << der.size() << " bytes, lines of " << s.width);
			kestrom::CertificateBundle b;
			ASSERT_EQ(b.index(block(body)), 1u);
			EXPECT_EQ(b.blocks[0].subject, subject);
			EXPECT_EQ(b.der(b.blocks[0]), der);
		}
	}
}

// An OBJECT IDENTIFIER's contents, from its dotted form.
std::string oidBytes(const std::string &dotted)
{
	std::vector<unsigned long> arcs;
	for (std::size_t at = 0; at <= dotted.size();) {
		std::size_t dot = std::min(dotted.find('.', at), dotted.size());
		arcs.push_back(std::stoul(dotted.substr(at, dot - at)));
		at = dot + 1;
	}
	std::string out(1, static_cast<char>(40 * arcs[0] + arcs[1]));
	for (std::size_t i = 2; i < arcs.size(); i++) {
		std::string groups(1, static_cast<char>(arcs[i] & 0x7f));
		for (unsigned long a = arcs[i] >> 7; a; a >>= 7)
			groups.insert(groups.begin(), static_cast<char>(0x80 | (a & 0x7f)));
		out += groups;
	}
	return out;
}

// The digests that a signature's digestAlgorithms may name, and their
// neighbours that it may not: each OID followed by a byte that is none of
// its own, so that a read past it shows.
TEST(SignatureParsers, KnowsTheDigestsItNames)
{
	const struct {
		const char *oid;
		bool known;
	} cases[] = {
		{"1.2.840.113549.2.2", true},      {"1.2.840.113549.2.4", true},      {"1.2.840.113549.2.5", true},
		{"1.2.840.113549.2.3", false},     {"1.2.840.113549.2.6", false},     {"1.2.840.113549.2", false},
		{"1.2.840.113549.2.5.1", false},   {"1.3.14.3.2.26", true},           {"1.3.14.3.2.27", false},
		{"1.3.14.3.2", false},             {"1.3.14.3.2.26.1", false},        {"2.16.840.1.101.3.4.2.0", false},
		{"2.16.840.1.101.3.4.2.1", true},  {"2.16.840.1.101.3.4.2.2", true},  {"2.16.840.1.101.3.4.2.8", true},
		{"2.16.840.1.101.3.4.2.10", true}, {"2.16.840.1.101.3.4.2.11", false}, {"2.16.840.1.101.3.4.2", false},
		{"2.16.840.1.101.3.4.3.1", false}, {"2.16.840.1.101.3.4.2.1.1", false},
	};
	for (const auto &c : cases)
		for (char after : {'\x00', '\x05', '\xff'}) {
			std::string bytes = oidBytes(c.oid) + after;
			EXPECT_EQ(kestrom::digestKnown(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size() - 1),
				  c.known)
				<< c.oid << " then " << static_cast<int>(static_cast<unsigned char>(after));
		}
}

// One DER element read from the front of bytes, each case's bytes whole and
// no more, so that a read past them shows under ASan: its tag, where its
// contents start and how long they are, or that it is refused (a header
// cut short, a high tag number, an indefinite length, a length of more
// than four bytes, contents past the end).
TEST(SignatureParsers, ReadsOneDerElement)
{
	const struct {
		std::string bytes;
		bool ok;
		std::size_t header, length;
	} cases[] = {
		{"", false, 0, 0},
		{"\x30", false, 0, 0},
		{std::string("\x30\x00", 2), true, 2, 0},
		{"\x04\x03" "abc", true, 2, 3},
		{"\x04\x03" "ab", false, 0, 0},
		{"\x04\x02" "abc", true, 2, 2},
		{std::string("\x1f\x01\x00", 3), false, 0, 0},
		{std::string("\x3f\x00", 2), false, 0, 0},
		{std::string("\x1e\x00", 2), true, 2, 0},
		{std::string("\x30\x80\x00\x00", 4), false, 0, 0},
		{std::string("\x30\x80") + std::string(0x80, '\0'), false, 0, 0},
		{"\x80\x01" "a", true, 2, 1},
		{"\x04\x81\x01" "a", true, 3, 1},
		{"\x04\x81", false, 0, 0},
		{"\x04\x81\x02" "a", false, 0, 0},
		{std::string("\x04\x82\x00\x01" "a", 5), true, 4, 1},
		{std::string("\x04\x82\x01", 3), false, 0, 0},
		{std::string("\x04\x83\x00\x00\x02" "ab", 7), true, 5, 2},
		{std::string("\x04\x84\x00\x00\x00\x01" "a", 7), true, 6, 1},
		{std::string("\x04\x84\x00\x00\x00", 5), false, 0, 0},
		{std::string("\x04\x84\x00\x00\x00\x02" "a", 7), false, 0, 0},
		{std::string("\x04\x85\x00\x00\x00\x00\x01" "a", 8), false, 0, 0},
		{std::string("\x04\xff", 2), false, 0, 0},
	};
	for (const auto &c : cases) {
		std::vector<unsigned char> held(c.bytes.begin(), c.bytes.end());
		const unsigned char *begin = held.data(), *end = begin + held.size(), *p = begin;
		kestrom::DerElement e{};
		bool ok = kestrom::derElement(p, end, e);
		std::string what = "case of " + std::to_string(c.bytes.size()) + " bytes, length byte " +
				   (c.bytes.size() > 1 ? std::to_string(static_cast<unsigned char>(c.bytes[1])) : "none");
		ASSERT_EQ(ok, c.ok) << what;
		if (!ok) {
			EXPECT_EQ(p, begin) << what;
			continue;
		}
		EXPECT_EQ(e.tag, static_cast<unsigned char>(c.bytes[0])) << what;
		EXPECT_EQ(e.begin, begin) << what;
		EXPECT_EQ(e.contents, begin + c.header) << what;
		EXPECT_EQ(e.end, begin + c.header + c.length) << what;
		EXPECT_EQ(p, e.end) << what;
	}
}

// A DER element as a tree: a constructed one's elements, a primitive one's
// contents; written back with the shortest form of each length, as DER
// has it, so that an edit anywhere keeps every enclosing length right.
struct Der {
	unsigned char tag = 0;
	std::string contents;
	std::vector<Der> kids;

	static bool read(const unsigned char *&p, const unsigned char *end, Der &d)
	{
		kestrom::DerElement e;
		if (!kestrom::derElement(p, end, e))
			return false;
		d.tag = e.tag;
		if (!(e.tag & 0x20))
			d.contents.assign(e.contents, e.end);
		for (const unsigned char *q = e.contents; e.tag & 0x20 && q < e.end;)
			if (d.kids.emplace_back(), !read(q, e.end, d.kids.back()))
				return false;
		return true;
	}
	std::string bytes() const
	{
		std::string body = contents, length;
		for (const Der &k : kids)
			body += k.bytes();
		for (std::size_t n = body.size(); n; n >>= 8)
			length.insert(length.begin(), static_cast<char>(n & 0xff));
		if (body.size() >= 0x80)
			length.insert(length.begin(), static_cast<char>(0x80 | length.size()));
		else
			length = std::string(1, static_cast<char>(body.size()));
		return static_cast<char>(tag) + length + body;
	}
	// The element at a path of indexes, each into the one before; last is
	// the last element.
	static constexpr std::size_t last = static_cast<std::size_t>(-1);
	Der &at(std::initializer_list<std::size_t> path)
	{
		Der *d = this;
		for (std::size_t i : path)
			d = &d->kids.at(i == last ? d->kids.size() - 1 : i);
		return *d;
	}
};

// The SignedData of a signed fixture, as a tree.
Der signedData(const std::string &file)
{
	kestrom::os::File f;
	std::vector<unsigned char> der;
	kestrom::CertTable table{};
	if (!kestrom::os::openFile(signedPath(file), f)) {
		kestrom::ImageBytes image(f);
		table = kestrom::findCertificateTable(image);
		if (table.status != kestrom::CertTableStatus::found || kestrom::readSignature(image, table, 0, der))
			der.clear();
	}
	Der d;
	const unsigned char *p = der.data();
	if (der.empty() || !Der::read(p, der.data() + der.size(), d) || p != der.data() + der.size() ||
	    d.bytes() != std::string(der.begin(), der.end()))
		ADD_FAILURE() << file << ": no SignedData that reads back as it is written";
	return d;
}

// The element at a path of indexes whose last element's first is the OID
// dotted, among e's elements; nullptr when there is none.
Der *withOid(Der &e, const std::string &dotted)
{
	for (Der &k : e.kids)
		if (!k.kids.empty() && k.kids[0].tag == 0x06 && k.kids[0].contents == oidBytes(dotted))
			return &k;
	return nullptr;
}

// The first element of tag in d, depth first, or nullptr.
Der *firstOf(Der &d, unsigned char tag)
{
	if (d.tag == tag)
		return &d;
	for (Der &k : d.kids)
		if (Der *found = firstOf(k, tag))
			return found;
	return nullptr;
}

// The strict check of the SignedData, on ones derived from real ones, each
// with one field or shape changed: every rule's reason, and where a fault
// leads on to another (a third member of the SpcIndirectDataContent, 33
// signed attributes), the first fault's, so that a check which passes over
// an element's tag, or stops looking after the first of its parts, shows.
// What a later rule needs (the key type of the signer's signature
// algorithm, a weak algorithm that the verdict depends on) is given back.
TEST(SignatureParsers, HoldSignedDataToItsShape)
{
	const Der good = signedData("a/delkdo.dll");
	const Der stamped = signedData("a/delkcsp.dll"); // an RFC 3161 token
	// ContentInfo { type, [0] { SignedData { version, digestAlgorithms,
	// encapContentInfo { type, [0] { SpcIndirectDataContent } }, [0]
	// certificates, signerInfos { SignerInfo { version, sid,
	// digestAlgorithm, [0] signedAttrs, signatureAlgorithm, signature,
	// [1] unsignedAttrs } } } } }
	const auto sd = [](Der &d) -> Der & { return d.at({1, 0}); };
	const auto content = [&](Der &d) -> Der & { return sd(d).at({2}); };
	const auto spc = [&](Der &d) -> Der & { return content(d).at({1, 0}); };
	const auto signer = [&](Der &d) -> Der & { return sd(d).at({Der::last, 0}); };
	const auto attrs = [&](Der &d) -> Der & { return signer(d).at({3}); };
	const auto thirdMember = [&](Der &d) { spc(d).kids.push_back(spc(d).kids[1]); };
	const auto oid = [](const char *dotted) {
		Der o;
		o.tag = 0x06;
		o.contents = oidBytes(dotted);
		return o;
	};
	// The token's SignedData and its TSTInfo, which an OCTET STRING holds.
	const auto token = [&](Der &d) -> Der & {
		return sd(withOid(signer(d).at({Der::last}), "1.3.6.1.4.1.311.3.3.1")->at({1, 0}));
	};
	const auto editTstInfo = [&](Der &d, const std::function<void(Der &)> &edit) {
		Der &octets = token(d).at({2, 1, 0});
		Der tst;
		const auto *p = reinterpret_cast<const unsigned char *>(octets.contents.data());
		ASSERT_TRUE(Der::read(p, p + octets.contents.size(), tst));
		edit(tst);
		octets.contents = tst.bytes();
	};
	const char *const unparsed = "the signature is not PKCS#7 that can be parsed";
	const char *const members = "the SpcIndirectDataContent does not have exactly its two members";
	const char *const untyped = "the signer's content type attribute is not SpcIndirectDataContent";
	const char *const notSpc = "the signature is not over an SpcIndirectDataContent";
	const char *const attributes = "the signer's signed attributes cannot be parsed";
	const char *const md5 = "1.2.840.113549.2.5";
	const struct {
		const char *what;
		const Der &from;
		std::function<void(Der &)> edit;
		const char *want;
		const char *key = nullptr, *weak = nullptr; // for one that holds
	} cases[] = {
		{"as signed", good, [](Der &) {}, nullptr, "RSA", ""},
		{"as signed, timestamped", stamped, [](Der &) {}, nullptr, "RSA", ""},
		{"ContentInfo a SET", good, [](Der &d) { d.tag = 0x31; }, unparsed},
		{"its [0] a [1]", good, [](Der &d) { d.at({1}).tag = 0xa1; }, unparsed},
		{"SignedData a SET", good, [&](Der &d) { sd(d).tag = 0x31; }, unparsed},
		{"content type data", good, [](Der &d) { d.at({0}).contents = oidBytes("1.2.840.113549.1.7.1"); },
		 "the signature is not PKCS#7 SignedData"},
		{"33 signed attributes", good, [&](Der &d) { attrs(d).kids.resize(33, attrs(d).kids[0]); },
		 "the signer has more than 32 signed attributes"},
		{"a signer that is a SET, of 33 signed attributes", good,
		 [&](Der &d) { attrs(d).kids.resize(33, attrs(d).kids[0]), signer(d).tag = 0x31; },
		 "the signer's information is incomplete"},
		{"a third member", good, thirdMember, members},
		{"a third member, SignedData a SET", good, [&](Der &d) { thirdMember(d), sd(d).tag = 0x31; }, unparsed},
		{"a third member, encapContentInfo a SET", good, [&](Der &d) { thirdMember(d), content(d).tag = 0x31; },
		 unparsed},
		{"a third member, the content not SpcIndirectDataContent", good,
		 [&](Der &d) { thirdMember(d), content(d).at({0}).contents.back() ^= 1; }, notSpc},
		{"a third member, the content's [0] a [1]", good,
		 [&](Der &d) { thirdMember(d), content(d).at({1}).tag = 0xa1; },
		 "the SpcIndirectDataContent is not a SEQUENCE"},
		{"data of a CAB", good, [&](Der &d) { spc(d).at({0, 0}) = oid("1.3.6.1.4.1.311.2.1.25"); },
		 "the SpcIndirectDataContent's data is not of a PE image (SPC_PE_IMAGE_DATAOBJ)"},
		{"data of an OID of no meaning", good, [&](Der &d) { spc(d).at({0, 0}) = oid("1.3.6.1.4.1.59999.9"); },
		 "the SpcIndirectDataContent's data is not of a PE image (SPC_PE_IMAGE_DATAOBJ)"},
		{"SpcPeImageData an INTEGER", good,
		 [&](Der &d) {
			 Der &image = spc(d).at({0, 1});
			 image.tag = 0x02, image.kids.clear(), image.contents = "\x01";
		 },
		 "the SpcIndirectDataContent's data holds no SpcPeImageData"},
		{"SpcPeImageData left out", good, [&](Der &d) { spc(d).at({0}).kids.resize(1); },
		 "the SpcIndirectDataContent's data holds no SpcPeImageData"},
		{"SignedData version 99", good, [&](Der &d) { sd(d).at({0}).contents = "\x63"; },
		 "the SignedData's version is not 1"},
		{"SignerInfo version 99", good, [&](Der &d) { signer(d).at({0}).contents = "\x63"; },
		 "the signer's version is not 1"},
		{"CRLs before the certificates", good,
		 [&](Der &d) {
			 Der crls = sd(d).at({3});
			 crls.tag = 0xa1;
			 sd(d).kids.insert(sd(d).kids.begin() + 3, crls);
		 },
		 "the SignedData's certificates, CRLs and signers are not in their order, once each"},
		{"the certificates twice", good, [&](Der &d) { sd(d).kids.insert(sd(d).kids.begin() + 3, sd(d).at({3})); },
		 "the SignedData's certificates, CRLs and signers are not in their order, once each"},
		{"a NULL after the signers", good, [&](Der &d) { sd(d).kids.push_back(Der{0x05, "", {}}); }, unparsed},
		{"a certificate of 64 KiB and a byte", good,
		 [&](Der &d) {
			 Der big{0x30, "", {Der{0x04, std::string((64 << 10) - 7, 'x'), {}}}};
			 ASSERT_EQ(big.bytes().size(), (64u << 10) + 1);
			 sd(d).at({3}).kids.push_back(big);
		 },
		 "a certificate of the signature is larger than 64 KiB"},
		{"digestAlgorithms a SEQUENCE", good, [&](Der &d) { sd(d).at({1}).tag = 0x30; }, unparsed},
		{"the signer's digestAlgorithm a SET", good, [&](Der &d) { signer(d).at({2}).tag = 0x31; },
		 "the signer's information is incomplete"},
		{"a content type of two values", good,
		 [&](Der &d) {
			 Der &values = withOid(attrs(d), "1.2.840.113549.1.9.3")->kids[1];
			 values.kids.push_back(values.kids[0]);
		 },
		 untyped},
		{"a signed attribute that is a SET", good, [&](Der &d) { attrs(d).kids[0].tag = 0x31; }, attributes},
		{"a signed attribute's values a SEQUENCE", good, [&](Der &d) { attrs(d).kids[0].kids[1].tag = 0x30; },
		 attributes},
		{"the signature value a constructed OCTET STRING", good,
		 [&](Der &d) {
			 Der &value = signer(d).at({5});
			 value.kids = {Der{0x04, value.contents, {}}};
			 value.tag = 0x24, value.contents.clear();
		 },
		 "the signature is not DER: an element of a primitive type is constructed"},
		{"a BOOLEAN of 01", good, [&](Der &d) { firstOf(sd(d).at({3}), 0x01)->contents = "\x01"; },
		 "the signature is not DER: a BOOLEAN is neither 00 nor FF"},
		{"an unknown signature algorithm", good, [&](Der &d) { signer(d).at({4, 0}) = oid("1.3.6.1.4.1.59999.8"); },
		 "the signer's signature algorithm is not one the tool knows"},
		{"ecdsa-with-SHA256", good, [&](Der &d) { signer(d).at({4}).kids = {oid("1.2.840.10045.4.3.2")}; }, nullptr,
		 "EC", ""},
		{"md5WithRSAEncryption", good, [&](Der &d) { signer(d).at({4, 0}) = oid("1.2.840.113549.1.1.4"); }, nullptr,
		 "RSA", "the signer's signature algorithm (md5WithRSA) is weak"},
		{"the token's digest algorithm MD5", stamped, [&](Der &d) { token(d).at({Der::last, 0, 2, 0}) = oid(md5); },
		 nullptr, "RSA", "the timestamp's digest algorithm (md5) is weak"},
		{"the token's signature algorithm md5WithRSA", stamped,
		 [&](Der &d) { token(d).at({Der::last, 0, 4, 0}) = oid("1.2.840.113549.1.1.4"); }, nullptr, "RSA",
		 "the timestamp's signature algorithm (md5WithRSA) is weak"},
		{"the token's message imprint MD5", stamped,
		 [&](Der &d) { editTstInfo(d, [&](Der &tst) { tst.at({2, 0, 0}) = oid(md5); }); }, nullptr, "RSA",
		 "the timestamp's message imprint's algorithm (md5) is weak"},
	};
	// d held to its shape: the reason want, or none and the facts given back.
	const auto expect = [](const Der &d, const char *want, const char *key, const char *weak,
			       const std::string &what) {
		std::string der = d.bytes();
		std::vector<unsigned char> held(der.begin(), der.end());
		kestrom::SignedDataFacts facts;
		kestrom::Error e = kestrom::strictSignedData(held.data(), held.size(), &facts);
		EXPECT_EQ(e.why(), want ? want : "") << what;
		if (!want && !e) {
			EXPECT_STREQ(facts.signatureKey, key) << what;
			EXPECT_EQ(facts.weak, weak) << what;
		}
	};
	for (const auto &c : cases) {
		Der d = c.from;
		c.edit(d);
		expect(d, c.want, c.key, c.weak, c.what);
	}
	// The signer's signature algorithm, without parameters: the key type it
	// is for, a weak one named, and the neighbours of each family's arcs,
	// which the tool does not know (a digest's OID among them, and an OID
	// of a family's arcs, one arc short or one too many).
	const struct {
		const char *oid, *key, *weak;
	} algorithms[] = {
		{"1.2.840.113549.1.1.0", nullptr, nullptr},
		{"1.2.840.113549.1.1.1", "RSA", ""},
		{"1.2.840.113549.1.1.2", "RSA", "the signer's signature algorithm (md2WithRSA) is weak"},
		{"1.2.840.113549.1.1.3", "RSA", "the signer's signature algorithm (md4WithRSA) is weak"},
		{"1.2.840.113549.1.1.5", "RSA", ""},
		{"1.2.840.113549.1.1.6", nullptr, nullptr},
		{"1.2.840.113549.1.1.9", nullptr, nullptr},
		{"1.2.840.113549.1.1.10", "RSA", ""},
		{"1.2.840.113549.1.1.14", "RSA", ""},
		{"1.2.840.113549.1.1.15", nullptr, nullptr},
		{"1.2.840.113549.1.1", nullptr, nullptr},
		{"1.2.840.113549.1.1.11.1", nullptr, nullptr},
		{"1.3.14.3.2.29", "RSA", ""},
		{"1.2.840.10045.4.1", "EC", ""},
		{"1.2.840.10045.2.1", "EC", ""},
		{"1.2.840.10045.4.3.1", "EC", ""},
		{"1.2.840.10045.4.3.4", "EC", ""},
		{"1.2.840.10045.4.3.0", nullptr, nullptr},
		{"1.2.840.10045.4.3.5", nullptr, nullptr},
		{"1.2.840.10040.4.1", "DSA", ""},
		{"1.2.840.10040.4.3", "DSA", ""},
		{"1.2.840.10040.4.2", nullptr, nullptr},
		{"2.16.840.1.101.3.4.3.1", "DSA", ""},
		{"2.16.840.1.101.3.4.3.2", "DSA", ""},
		{"2.16.840.1.101.3.4.3.3", nullptr, nullptr},
		{"2.16.840.1.101.3.4.3.8", nullptr, nullptr},
		{"2.16.840.1.101.3.4.3.9", "EC", ""},
		{"2.16.840.1.101.3.4.3.12", "EC", ""},
		{"2.16.840.1.101.3.4.3.13", "RSA", ""},
		{"2.16.840.1.101.3.4.3.16", "RSA", ""},
		{"2.16.840.1.101.3.4.3.17", nullptr, nullptr},
		{"2.16.840.1.101.3.4.2.1", nullptr, nullptr},
		{"1.3.101.112", "Ed25519", ""},
		{"1.3.101.113", "Ed448", ""},
		{"1.3.101.114", nullptr, nullptr},
	};
	for (const auto &a : algorithms) {
		Der d = good;
		signer(d).at({4}).kids = {oid(a.oid)};
		expect(d, a.key ? nullptr : "the signer's signature algorithm is not one the tool knows", a.key, a.weak,
		       a.oid);
	}
	// Lengths as BER may have them and DER does not: the whole of
	// indefinite length; the outer SEQUENCE's length in a byte more than it
	// needs, and an element's short length in the long form.
	std::string body;
	for (const Der &k : good.kids)
		body += k.bytes();
	std::string whole = good.bytes();
	ASSERT_EQ(whole.substr(0, 2), "\x30\x82");
	std::string longer = whole;
	longer.replace(0, 2, std::string("\x30\x83\x00", 3));
	// The ContentInfo's contentType, 06 09, as 06 81 09.
	std::string typed = "\x06\x81" + good.kids[0].bytes().substr(1);
	for (std::size_t i = 1; i < good.kids.size(); i++)
		typed += good.kids[i].bytes();
	std::string shortInLong = Der{0x30, typed, {}}.bytes();
	const struct {
		std::string der;
		const char *want;
	} lengths[] = {
		{"\x30\x80" + body + std::string(2, '\0'), "the signature is not DER: a length is not definite, or it nests too deep"},
		{longer, "the signature is not DER: a length is not in its shortest form"},
		{shortInLong, "the signature is not DER: a length is not in its shortest form"},
	};
	for (const auto &l : lengths) {
		std::vector<unsigned char> held(l.der.begin(), l.der.end());
		EXPECT_EQ(kestrom::strictSignedData(held.data(), held.size()).why(), l.want) << &l - lengths;
	}
}

// A signed file, one tampered with and an unsigned one, with the fixtures'
// root and with the system's roots, which do not hold it.
TEST_F(SignatureModule, ChecksWhatItIsGiven)
{
	Checker trusting, system;
	ASSERT_TRUE(trusting && system);
	ASSERT_EQ(trusting.trust(signedPath("trust.pem")), "(trusted)");
	Signature s = trusting.check(signedPath("a/delkdo.dll"));
	EXPECT_EQ(show(s), "signed");
	EXPECT_EQ(s.digest, "sha256");
	EXPECT_EQ(s.issuer, "Kestrom Test Root");
	EXPECT_EQ(show(trusting.check(signedPath("c/delkcsp.dll"))).rfind("tampered: ", 0), 0u);
	EXPECT_EQ(show(trusting.check(PE_FIXTURES_DIR "/catalogue/delkdo.dll")), "unsigned");
	EXPECT_EQ(show(system.check(signedPath("a/delkdo.dll"))),
		  "untrusted: the signer's chain does not reach a trusted root");
}

// The pins given to the module hold its answers: the one signer named is
// signed, the other untrusted; none given again, any signer's.
TEST_F(SignatureModule, HoldsTheSignerToItsPins)
{
	const std::string second = "CN=Kestrom Second Signer, O=Kestrom Tests";
	Checker c;
	ASSERT_TRUE(c);
	ASSERT_EQ(c.trust(signedPath("trust.pem")), "(trusted)");
	c.pin({second});
	Signature s = c.check(signedPath("p/npdelkdo.dll"));
	EXPECT_EQ(show(s), "signed");
	EXPECT_EQ(s.pin, second);
	s = c.check(signedPath("p/delkdo.dll"));
	EXPECT_EQ(show(s), "untrusted: the signer \"CN=Kestrom Test Signer, O=Kestrom Tests\" is not the product's "
			   "signer: it matches no --signer");
	EXPECT_EQ(s.pin, "");
	c.pin({});
	s = c.check(signedPath("p/delkdo.dll"));
	EXPECT_EQ(show(s), "signed");
	EXPECT_FALSE(s.pin);
}

// fail_crypto.c preloaded: each function failing on every call of the
// module's, while a checker is made, trusts the fixtures' root and checks a
// plain signature, one with an RFC 3161 timestamp and one with an
// Authenticode timestamp.  A check during which a call failed is never
// signed, but for ASN1_STRING_to_UTF8, which only takes the names away.
TEST_F(SignatureModule, FailsClosedWhenLibcryptoFails)
{
	Dl_info info;
	ASSERT_TRUE(dladdr(dlsym(RTLD_DEFAULT, "EVP_Digest"), &info) && std::strstr(info.dli_fname, "fail_crypto"))
		<< "needs fail_crypto.c preloaded";
	Scratch s("module_test");
	std::string log = s.at("failed");
	setenv("KESTROM_FAIL_LOG", log.c_str(), 1);
	for (const char *name :
	     {"d2i_PKCS7", "d2i_ASN1_SEQUENCE_ANY", "d2i_X509_SIG", "d2i_PKCS7_SIGNER_INFO",
	      "d2i_CMS_ContentInfo", "d2i_TS_TST_INFO", "d2i_ESS_SIGNING_CERT", "d2i_X509",
	      "ASN1_get_object", "ASN1_STRING_to_UTF8", "ASN1_TIME_to_tm", "EVP_MD_CTX_new",
	      "X509_STORE_new", "X509_STORE_CTX_new", "X509_STORE_add_cert", "X509_STORE_CTX_init",
	      "EVP_get_digestbyname", "EVP_DigestInit_ex", "EVP_DigestUpdate", "EVP_DigestFinal_ex", "EVP_Digest",
	      "X509_verify_cert", "OBJ_obj2txt"}) {
		SCOPED_TRACE(name);
		setenv("KESTROM_FAIL", name, 1);
		bool failedOnce = false;
		{
			Checker c;
			if (!c) {
				unsetenv("KESTROM_FAIL");
				ADD_FAILURE() << "no checker";
				continue;
			}
			std::remove(log.c_str());
			c.trust(signedPath("trust.pem"));
			failedOnce = access(log.c_str(), F_OK) == 0;
			for (const char *file : {"a/delkdo.dll", "a/delkcsp.dll", "e/delkdo.dll"}) {
				std::remove(log.c_str());
				Signature sig = c.check(signedPath(file));
				if (access(log.c_str(), F_OK) != 0)
					continue;
				failedOnce = true;
				if (std::strcmp(name, "ASN1_STRING_to_UTF8") == 0) {
					EXPECT_EQ(show(sig), "signed") << file;
					EXPECT_EQ(sig.signer, "") << file;
				} else {
					EXPECT_NE(sig.status, SignatureStatus::signedImage) << file;
					EXPECT_NE(sig.reason, "") << file;
				}
			}
		}
		unsetenv("KESTROM_FAIL");
		EXPECT_TRUE(failedOnce) << "the module never called it";
	}
	unsetenv("KESTROM_FAIL_LOG");
}

// fail_crypto.c preloaded and KESTROM_FAIL=NAME:N set by the test's run, so
// that the module's Nth call of NAME in this process fails and the others
// go through: the plain signature is then not signed, and in the sanitized
// build what the calls before it made is not leaked.
TEST_F(SignatureModule, FailsClosedWhenOneCallFails)
{
	const char *failing = std::getenv("KESTROM_FAIL");
	ASSERT_TRUE(failing && std::strchr(failing, ':')) << "needs KESTROM_FAIL=NAME:N";
	Scratch s("module_test");
	std::string log = s.at("failed");
	setenv("KESTROM_FAIL_LOG", log.c_str(), 1);
	Checker c;
	ASSERT_TRUE(c);
	std::string trusted = c.trust(signedPath("trust.pem"));
	Signature sig = c.check(signedPath("a/delkdo.dll"));
	EXPECT_EQ(access(log.c_str(), F_OK), 0) << "the call did not fail";
	EXPECT_NE(show(sig), "signed") << "trust: " << trusted;
	unsetenv("KESTROM_FAIL_LOG");
}

} // namespace
