// SPDX-License-Identifier: MIT
// Text that the tool shows: what came from outside (a name, a path, a
// library's answer) quoted and escaped for a message, or made text that a
// JSON string can hold.
#ifndef KESTROM_TOOLS_TEXT_HPP
#define KESTROM_TOOLS_TEXT_HPP

#include <string>

namespace kestrom {

// Whether s is valid UTF-8 throughout.
bool isUtf8(const std::string &s);

// s's bytes in lower-case hex.
std::string hexBytes(const std::string &s);

// How escaped() and quoted() show what they escape.  posix: backslash
// forms (\e, \n, \xNN, \uNNNN), '"' and '\' escaped between quotes.
// windows, for a system whose paths never hold '"', '<' or '>': each escape
// in angle brackets (<U+001B>, <0xFF> for a byte that is not UTF-8), '<',
// '>' and, between quotes, '"' escaped so too, and backslashes as they are,
// so that a path shown is the path, ready to be pasted back.
enum class TextForm { posix, windows };

// Sets the form for the rest of the process (posix until then); the entry
// point calls it once, before anything is shown.
void setTextForm(TextForm form);

// s safe on a terminal and on one line: control bytes shown as \e, \n, \t,
// \r or \xNN, bytes that are not UTF-8 as \xNN, the C1 controls and the
// characters that reorder text (U+202A-U+202E, U+2066-U+2069) as \uNNNN;
// other UTF-8 passes through.  With quotes, '"' and '\' are escaped too, so
// that the text can go between double quotes unambiguously.  That is the
// posix form; the windows form escapes the same characters its own way.
std::string escaped(const std::string &s, bool quotes = false);

// escaped(s, true) in double quotes: how a message names what came from
// outside.
std::string quoted(const std::string &s);

// s with each byte that is not part of valid UTF-8 replaced by U+FFFD:
// text that a JSON string can hold.
std::string utf8Text(const std::string &s);

} // namespace kestrom

#endif
