// SPDX-License-Identifier: MIT
// The boundary between kestrom-catalog and the OpenSSL signature checker,
// which is a module of its own that the tool loads only for --signatures:
// libcrypto costs every process that links it milliseconds at start-up,
// and a run without --signatures must not pay them.  Both sides are built
// together from these declarations, so C++ types may cross.
#ifndef KESTROM_TOOLS_SIGNATURE_MODULE_HPP
#define KESTROM_TOOLS_SIGNATURE_MODULE_HPP

#include <string>

#include "pe_signature.hpp"
#include "signature.hpp"
#include "signer_pin.hpp"

#define KESTROM_SIGNATURES_EXPORT extern "C" __attribute__((visibility("default")))

// A checker with the system's roots, or nullptr when there is no memory.
KESTROM_SIGNATURES_EXPORT void *kestromSignaturesNew();
KESTROM_SIGNATURES_EXPORT void kestromSignaturesFree(void *checker);
// As SignatureChecker::trust: false, with why set, on failure.
KESTROM_SIGNATURES_EXPORT bool kestromSignaturesTrust(void *checker, const std::string &path,
						      std::string &why);
// As SignatureChecker::check.
KESTROM_SIGNATURES_EXPORT void kestromSignaturesCheck(void *checker, const kestrom::ImageBytes &image,
						      kestrom::Signature &out);
// As SignatureChecker::pin.
KESTROM_SIGNATURES_EXPORT void kestromSignaturesPin(void *checker, const kestrom::SignerPins &pins);

namespace kestrom {
using SignaturesNewFn = decltype(&kestromSignaturesNew);
using SignaturesFreeFn = decltype(&kestromSignaturesFree);
using SignaturesTrustFn = decltype(&kestromSignaturesTrust);
using SignaturesCheckFn = decltype(&kestromSignaturesCheck);
using SignaturesPinFn = decltype(&kestromSignaturesPin);
} // namespace kestrom

#endif
