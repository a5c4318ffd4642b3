// SPDX-License-Identifier: MIT
// A signature module without one of its functions (LACKS_FREE, LACKS_CHECK),
// as one from another build would be: the tool must refuse it whole, and so
// call none of the functions that it has.
#include <cstdlib>

#include "signature_module.hpp"

void *kestromSignaturesNew()
{
	std::abort();
}

#ifndef LACKS_FREE
void kestromSignaturesFree(void *)
{
	std::abort();
}
#endif

bool kestromSignaturesTrust(void *, const std::string &, std::string &)
{
	std::abort();
}

#ifndef LACKS_CHECK
void kestromSignaturesCheck(void *, const kestrom::ImageBytes &, kestrom::Signature &)
{
	std::abort();
}
#endif

void kestromSignaturesPin(void *, const kestrom::SignerPins &)
{
	std::abort();
}
