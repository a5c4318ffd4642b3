// SPDX-License-Identifier: MIT
#include "text.hpp"

#include <cstdio>

namespace kestrom {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when there is none:
// an overlong form, a surrogate, a code point past U+10FFFF, a stray or a
// missing continuation byte.
std::size_t utf8Length(const std::string &s, std::size_t i)
{
	auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
	unsigned char c = at(i);
	if (c < 0x80)
		return 1;
	std::size_t n = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
	if (!n || i + n > s.size())
		return 0;
	for (std::size_t k = 1; k < n; k++)
		if ((at(i + k) & 0xC0) != 0x80)
			return 0;
	unsigned char d = at(i + 1);
	if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
	    (c == 0xF4 && d >= 0x90))
		return 0;
	return n;
}

std::string hexByte(unsigned char c, const char *format)
{
	char b[8];
	std::snprintf(b, sizeof b, format, c);
	return b;
}

} // namespace

bool isUtf8(const std::string &s)
{
	for (std::size_t i = 0, n; i < s.size(); i += n)
		if (!(n = utf8Length(s, i)))
			return false;
	return true;
}

std::string hexBytes(const std::string &s)
{
	std::string out;
	for (char c : s)
		out += hexByte(static_cast<unsigned char>(c), "%02x");
	return out;
}

namespace {

TextForm form = TextForm::posix;

// The code point of the valid sequence of n bytes at s[i].
unsigned codePoint(const std::string &s, std::size_t i, std::size_t n)
{
	static const unsigned lead[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
	unsigned cp = static_cast<unsigned char>(s[i]) & lead[n];
	for (std::size_t k = 1; k < n; k++)
		cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
	return cp;
}

// Whether cp would act on a terminal rather than show: a C0 or C1 control,
// DEL, or a character that reorders text.
bool acts(unsigned cp)
{
	return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
	       (cp >= 0x2066 && cp <= 0x2069);
}

std::string posixEscape(unsigned cp)
{
	switch (cp) {
	case '\033':
		return "\\e";
	case '\n':
		return "\\n";
	case '\t':
		return "\\t";
	case '\r':
		return "\\r";
	}
	char b[8];
	std::snprintf(b, sizeof b, cp < 0x80 ? "\\x%02x" : "\\u%04x", cp);
	return b;
}

std::string windowsEscape(unsigned cp)
{
	char b[12];
	std::snprintf(b, sizeof b, "<U+%04X>", cp);
	return b;
}

} // namespace

void setTextForm(TextForm f)
{
	form = f;
}

std::string escaped(const std::string &s, bool quotes)
{
	bool windows = form == TextForm::windows;
	std::string out;
	for (std::size_t i = 0, n; i < s.size(); i += n ? n : 1) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		n = utf8Length(s, i);
		unsigned cp = n ? codePoint(s, i, n) : 0;
		if (!n)
			out += hexByte(c, windows ? "<0x%02X>" : "\\x%02x");
		else if (acts(cp))
			out += windows ? windowsEscape(cp) : posixEscape(cp);
		else if (windows && (c == '<' || c == '>' || (quotes && c == '"')))
			out += windowsEscape(c);
		else if (!windows && quotes && (c == '"' || c == '\\'))
			out += '\\', out += static_cast<char>(c);
		else
			out.append(s, i, n);
	}
	return out;
}

std::string quoted(const std::string &s)
{
	std::string out = "\"";
	out += escaped(s, true);
	return out += '"';
}

std::string utf8Text(const std::string &s)
{
	std::string out;
	for (std::size_t i = 0, n; i < s.size(); i += n ? n : 1)
		if ((n = utf8Length(s, i)))
			out.append(s, i, n);
		else
			out += "\xef\xbf\xbd"; // U+FFFD
	return out;
}

} // namespace kestrom
