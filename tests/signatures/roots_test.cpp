// SPDX-License-Identifier: MIT
// The OpenSSL checker's roots (roots_openssl.hpp) asked directly, as
// libcrypto asks a store for a certificate by its subject while it builds a
// chain: a bundle's root is the answer to the first ask of its name, a name
// the bundle lacks has none, and each ask takes at most 16 blocks of one
// name, so that a later ask takes the next ones.  Through the tool none of
// this shows, as libcrypto asks again and finds in the store what an
// earlier ask put there.  And the system's roots, SSL_CERT_DIR's
// directories and SSL_CERT_FILE's bundle, count only where they are of
// their kind.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "roots_openssl.hpp"
#include "scratch.hpp"

namespace {

template <class T, void (*F)(T *)> struct Deleter {
	void operator()(T *p) const { F(p); }
};
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Object = std::unique_ptr<X509_OBJECT, Deleter<X509_OBJECT, X509_OBJECT_free>>;

std::string readText(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string fixture(const std::string &name) { return readText(SIGNED_DIR "/" + name); }

// The first certificate of a PEM text, or null.
Cert parse(const std::string &pem)
{
	std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
	return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::string derOf(X509 *cert)
{
	unsigned char *der = nullptr;
	int n = i2d_X509(cert, &der);
	std::string out = n > 0 ? std::string(reinterpret_cast<char *>(der), static_cast<std::size_t>(n)) : "";
	OPENSSL_free(der);
	return out;
}

std::string pemOf(const std::string &der)
{
	std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
	int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
				reinterpret_cast<const unsigned char *>(der.data()), static_cast<int>(der.size()));
	std::string out = "-----BEGIN CERTIFICATE-----\n";
	for (int at = 0; at < n; at += 64)
		out += text.substr(static_cast<std::size_t>(at), 64) + "\n";
	return out + "-----END CERTIFICATE-----\n";
}

// cert's DER cut where its subject ends: a block that the bundle indexes
// under that subject, and that does not parse.
std::string cutAfterSubject(X509 *cert)
{
	std::string der = derOf(cert);
	unsigned char *name = nullptr;
	int n = i2d_X509_NAME(X509_get_subject_name(cert), &name);
	std::string subject = n > 0 ? std::string(reinterpret_cast<char *>(name), static_cast<std::size_t>(n)) : "";
	OPENSSL_free(name);
	// The last copy: a root's issuer, before it, is the same name.
	std::size_t at = subject.empty() ? std::string::npos : der.rfind(subject);
	return at == std::string::npos ? "" : pemOf(der.substr(0, at + subject.size()));
}

// What the store answers when asked for a certificate of name: 1 with the
// certificate in got, else 0.
int ask(X509_STORE *store, const X509_NAME *name, Cert &got)
{
	StoreCtx ctx(X509_STORE_CTX_new());
	Object found(X509_OBJECT_new());
	if (!ctx || !found || X509_STORE_CTX_init(ctx.get(), store, nullptr, nullptr) != 1)
		return -1;
	int r = X509_STORE_CTX_get_by_subject(ctx.get(), X509_LU_X509, const_cast<X509_NAME *>(name), found.get());
	X509 *cert = r == 1 ? X509_OBJECT_get0_X509(found.get()) : nullptr;
	got.reset(cert && X509_up_ref(cert) ? cert : nullptr);
	return r;
}

// Each root of a bundle of the fixtures' roots is the answer to the first
// ask of its name; the signer's name and another root's, not in it, have
// none.
TEST(Roots, AnswerTheFirstAskOfARootsNameWithIt)
{
	const std::string names[] = {"trust.pem", "md5-root.pem", "long-root.pem"};
	std::string bundle;
	for (const auto &n : names)
		bundle += fixture(n);
	kestrom::Roots roots;
	ASSERT_TRUE(roots.trust(bundle));
	X509_STORE *store = roots.store();
	ASSERT_TRUE(store);
	ASSERT_TRUE(roots.none().empty());
	for (const auto &n : names) {
		Cert root = parse(fixture(n)), got;
		ASSERT_TRUE(root) << n;
		EXPECT_EQ(ask(store, X509_get_subject_name(root.get()), got), 1) << n;
		EXPECT_TRUE(got && X509_cmp(got.get(), root.get()) == 0) << n;
	}
	for (const char *n : {"signer.pem", "other.pem"}) {
		Cert absent = parse(fixture(n)), got;
		ASSERT_TRUE(absent) << n;
		EXPECT_EQ(ask(store, X509_get_subject_name(absent.get()), got), 0) << n;
		EXPECT_FALSE(got) << n;
	}
}

// The root behind broken blocks of its name (its DER cut after its
// subject): an ask takes 16 of them, so that 15 leave it to the first ask,
// 16 to the second, 32 to the third; a name with broken blocks alone has
// no answer.
TEST(Roots, TakeAtMost16BlocksOfANameAnAsk)
{
	std::string good = fixture("trust.pem");
	Cert root = parse(good);
	ASSERT_TRUE(root);
	std::string broken = cutAfterSubject(root.get());
	ASSERT_FALSE(broken.empty());
	const struct {
		int copies;
		bool withRoot;
		int asks; // the answers before the root's
	} cases[] = {{0, true, 0}, {1, true, 0}, {15, true, 0}, {16, true, 1}, {17, true, 1},
		     {32, true, 2}, {33, true, 2}, {1, false, 1}};
	for (const auto &c : cases) {
		std::string bundle;
		for (int i = 0; i < c.copies; i++)
			bundle += broken;
		kestrom::Roots roots;
		ASSERT_TRUE(roots.trust(bundle + (c.withRoot ? good : fixture("other.pem"))));
		X509_STORE *store = roots.store();
		ASSERT_TRUE(store);
		Cert got;
		for (int i = 0; i < c.asks; i++)
			EXPECT_EQ(ask(store, X509_get_subject_name(root.get()), got), 0)
				<< c.copies << " copies, ask " << i + 1;
		EXPECT_EQ(ask(store, X509_get_subject_name(root.get()), got), c.withRoot ? 1 : 0)
			<< c.copies << " copies, ask " << c.asks + 1;
		EXPECT_EQ(got && X509_cmp(got.get(), root.get()) == 0, c.withRoot) << c.copies << " copies";
	}
}

// Sets an environment variable while it lives, and puts it back.
class Setting {
public:
	Setting(const char *name, const std::string &value) : name_(name)
	{
		const char *was = std::getenv(name);
		had_ = was != nullptr;
		was_ = was ? was : "";
		setenv(name, value.c_str(), 1);
	}
	~Setting()
	{
		if (had_)
			setenv(name_, was_.c_str(), 1);
		else
			unsetenv(name_);
	}
	Setting(const Setting &) = delete;
	Setting &operator=(const Setting &) = delete;

private:
	const char *name_;
	std::string was_;
	bool had_ = false;
};

// With no bundle given, the system has roots when one of SSL_CERT_DIR's
// directories is a directory or SSL_CERT_FILE is a regular file; a path of
// the other kind, a missing one and an empty one count for nothing, and
// none() then says which were looked for.
TEST(Roots, SystemRootsAreADirectoryOrARegularFile)
{
	Scratch s("roots_test");
	const std::string dir = s.at("dir"), file = s.at("file"), missing = s.at("missing");
	std::filesystem::create_directories(dir);
	std::ofstream(file) << fixture("trust.pem");
	const struct {
		std::string dirs, bundle;
		bool none;
	} cases[] = {
		{missing, missing, true},
		{file, missing, true},
		{missing, dir, true},
		{"", "", true},
		{missing + ":" + file + ":", missing, true},
		{dir, missing, false},
		{missing + ":" + dir, missing, false},
		{missing, file, false},
		{dir, file, false},
	};
	for (const auto &c : cases) {
		Setting d(X509_get_default_cert_dir_env(), c.dirs), f(X509_get_default_cert_file_env(), c.bundle);
		kestrom::Roots roots;
		ASSERT_TRUE(roots.store()) << c.dirs << ", " << c.bundle;
		std::string want = c.none ? "this system has no trusted roots (neither " + c.dirs + " nor " + c.bundle +
						    " exists; ca-certificates provides them), and --trust names none"
					  : "";
		EXPECT_EQ(roots.none(), want) << "SSL_CERT_DIR " << c.dirs << ", SSL_CERT_FILE " << c.bundle;
	}
}

} // namespace
