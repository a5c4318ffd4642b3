// SignatureChecker where OpenSSL checks: the calls handed to the module
// that holds the checker (signature_module.hpp), loaded on first need.
#include "signature.hpp"

#include "signature_module.hpp"

namespace kestrom {

struct SignatureChecker::State {
	os::Library module;
	SignaturesFreeFn release = nullptr;
	SignaturesTrustFn trust = nullptr;
	SignaturesCheckFn check = nullptr;
	void *checker = nullptr;

	// The body runs before the members are destroyed, so module still exists when release, a
	// pointer into it, is called. A non-null checker implies a non-null release, because open()
	// creates the checker only after testing all four symbols.
	~State()
	{
		if (checker)
			release(checker);
	}
};

SignatureChecker::SignatureChecker() : state_(std::make_unique<State>()) {}

// Defaulted here, where State is complete, as unique_ptr needs to delete it.
SignatureChecker::~SignatureChecker() = default;

// Must succeed before trust() or check(), which call through pointers that are null until then.
Error SignatureChecker::open()
{
	std::string dir;
	if (Error e = os::ownDirectory(dir))
		return "cannot find this tool's own path, and so its signature checker: " + e.why();
	std::string path = dir + KESTROM_SIGNATURES_FROM_TOOL;
	State &s = *state_;
	if (Error e = s.module.load(path))
		return "the signature checker " + path + ": " + e.why();
	auto newChecker = reinterpret_cast<SignaturesNewFn>(s.module.symbol("kestromSignaturesNew"));
	s.release = reinterpret_cast<SignaturesFreeFn>(s.module.symbol("kestromSignaturesFree"));
	s.trust = reinterpret_cast<SignaturesTrustFn>(s.module.symbol("kestromSignaturesTrust"));
	s.check = reinterpret_cast<SignaturesCheckFn>(s.module.symbol("kestromSignaturesCheck"));
	// Tested together before the first call, so a module lacking one function never gets to create
	// a checker.
	if (!newChecker || !s.release || !s.trust || !s.check)
		return "the signature checker " + path + " lacks its functions";
	if (!(s.checker = newChecker()))
		return "out of memory";
	return {};
}

Error SignatureChecker::trust(const std::string &path)
{
	std::string why;
	if (!state_->trust(state_->checker, path, why))
		return why;
	return {};
}

// The path goes unused: the module works from image alone and fills in s.
Signature SignatureChecker::check(const ImageBytes &image, const std::string &)
{
	Signature s;
	state_->check(state_->checker, image, s);
	return s;
}

} // namespace kestrom
