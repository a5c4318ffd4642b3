// SPDX-License-Identifier: MIT
// Text that the tool shows: what came from outside (a name, a path, a
// library's answer) quoted and escaped for a message, or encoded for JSON.
#ifndef KESTROM_TOOLS_TEXT_HPP
#define KESTROM_TOOLS_TEXT_HPP

#include <string>

namespace kestrom {

// Whether s is valid UTF-8 throughout.
bool isUtf8(const std::string &s);

// s's bytes in lower-case hex.
std::string hexBytes(const std::string &s);

// s safe on a terminal and on one line: control bytes shown as \e, \n, \t,
// \r or \xNN, bytes that are not UTF-8 as \xNN, the C1 controls and the
// characters that reorder text (U+202A-U+202E, U+2066-U+2069) as \uNNNN;
// other UTF-8 passes through.  With quotes, '"' and '\' are escaped too, so
// that the text can go between double quotes unambiguously.
std::string escaped(const std::string &s, bool quotes = false);

// escaped(s, true) in double quotes: how a message names what came from
// outside.
std::string quoted(const std::string &s);

// s as a JSON string: quotes, backslashes and control bytes escaped, valid
// UTF-8 passed through, each other byte replaced by U+FFFD.
std::string jsonString(const std::string &s);

// "key": value as JSON, value a JSON string.  When value is not valid UTF-8,
// so that the string lost bytes, a second member "key_bytes" follows with
// the exact bytes in lower-case hex.
std::string jsonMember(const char *key, const std::string &value);

} // namespace kestrom

#endif
