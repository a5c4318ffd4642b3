// SPDX-License-Identifier: MIT
// Where a build for fixed paths installs the files the tool loads, compiled
// into each executable with that executable's own paths; without them, a
// relocatable build.
#include "os.hpp"

namespace kestrom::os {

#ifdef KESTROM_FIXED_LIBRARY
const char *const fixedLibrary = KESTROM_FIXED_LIBRARY;
#else
const char *const fixedLibrary = nullptr;
#endif
#ifdef KESTROM_FIXED_SIGNATURES
const char *const fixedSignatures = KESTROM_FIXED_SIGNATURES;
#else
const char *const fixedSignatures = nullptr;
#endif

} // namespace kestrom::os
