// SPDX-License-Identifier: MIT
// SignatureChecker where OpenSSL checks: the calls handed to the module
// that holds the checker (signature_module.hpp), loaded on first need: a
// product whose files carry no signature never loads libcrypto.
#include "signature.hpp"

#include "signature_module.hpp"
#include "signer_pin.hpp"

namespace kestrom {

struct SignatureChecker::State {
	std::string path;  // the module's
	std::string roots; // the --trust bundle, given to the module when it loads
	os::Library module;
	SignaturesFreeFn release = nullptr;
	SignaturesTrustFn trust = nullptr;
	SignaturesCheckFn check = nullptr;
	SignaturesPinFn pin = nullptr;
	SignerPins pins; // given to the module when it loads
	void *checker = nullptr;
	Error failed; // why the module could not be loaded when it was needed

	~State()
	{
		if (checker)
			release(checker);
	}

	Error load()
	{
		if (checker)
			return {};
		if (Error e = module.load(path))
			return "the signature checker " + path + ": " + e.why();
		auto create = reinterpret_cast<SignaturesNewFn>(module.symbol("kestromSignaturesNew"));
		release = reinterpret_cast<SignaturesFreeFn>(module.symbol("kestromSignaturesFree"));
		trust = reinterpret_cast<SignaturesTrustFn>(module.symbol("kestromSignaturesTrust"));
		check = reinterpret_cast<SignaturesCheckFn>(module.symbol("kestromSignaturesCheck"));
		pin = reinterpret_cast<SignaturesPinFn>(module.symbol("kestromSignaturesPin"));
		if (!create || !release || !trust || !check || !pin)
			return "the signature checker " + path + " lacks its functions";
		if (!(checker = create()))
			return "out of memory";
		std::string why;
		if (!roots.empty() && !trust(checker, roots, why))
			return roots + ": " + why;
		pin(checker, pins);
		return {};
	}
};

SignatureChecker::SignatureChecker() : state_(std::make_unique<State>()) {}

SignatureChecker::~SignatureChecker() = default;

Error SignatureChecker::open()
{
	std::string dir;
	if (Error e = os::ownDirectory(dir)) {
		if (!os::fixedSignatures || !os::ownPathHidden())
			return "cannot find this tool's own path, and so its signature checker: " +
			       e.why();
		state_->path = os::fixedSignatures;
	} else {
		state_->path = dir + KESTROM_SIGNATURES_FROM_TOOL;
	}
	// Only its file now: the module itself waits for a signature to check.
	os::File f;
	if (Error e = os::openFile(state_->path, f))
		return "the signature checker " + state_->path + ": " + e.why();
	return {};
}

Error SignatureChecker::failure() const
{
	return state_->failed;
}

// The bundle is read and indexed now, so that a file that holds no
// certificate fails before the first file is checked; the module indexes
// it again when it loads.
Error SignatureChecker::trust(const std::string &path)
{
	std::string pem;
	if (Error e = readBundle(path, pem))
		return e;
	if (!CertificateBundle().index(std::move(pem)))
		return "holds no PEM certificate";
	state_->roots = path;
	return {};
}

void SignatureChecker::pin(const std::vector<SignerPin> &pins)
{
	state_->pins = pins;
}

Signature SignatureChecker::check(const ImageBytes &image, const std::string &)
{
	Signature s;
	if (findCertificateTable(image).status == CertTableStatus::none)
		return s; // unsigned, as the module would say, without it
	if (Error e = state_->load()) {
		state_->failed = e;
		return s;
	}
	state_->check(state_->checker, image, s);
	return s;
}

} // namespace kestrom
