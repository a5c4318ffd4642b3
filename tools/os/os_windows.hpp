// SPDX-License-Identifier: MIT
// What the Windows sources of the tool share beyond os.hpp: names as
// Windows takes them.  Included only by sources built for Windows.
#ifndef KESTROM_TOOLS_OS_WINDOWS_HPP
#define KESTROM_TOOLS_OS_WINDOWS_HPP

#include <string>

namespace kestrom::os {

// UTF-16, as Windows takes names, and back; "" when s cannot be converted.
std::wstring toWide(const std::string &s);
std::string toUtf8(const wchar_t *s);

} // namespace kestrom::os

#endif
