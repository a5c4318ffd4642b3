// SPDX-License-Identifier: MIT
// What the Windows sources of the tool share beyond os.hpp: names as
// Windows takes them, and a file's handle.  Included only by sources built
// for Windows.
#ifndef KESTROM_TOOLS_OS_WINDOWS_HPP
#define KESTROM_TOOLS_OS_WINDOWS_HPP

#include <string>

#include "os.hpp"

namespace kestrom::os {

// UTF-16, as Windows takes names, and back; "" when s cannot be converted.
std::wstring toWide(const std::string &s);
std::string toUtf8(const wchar_t *s);

// The file's HANDLE, for a call that reads the file itself (WinVerifyTrust):
// the file checked, not whatever its path names by then.  Owned by file.
void *nativeHandle(const File &file);

} // namespace kestrom::os

#endif
