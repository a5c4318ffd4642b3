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
	for (unsigned char c : s)
		out += hexByte(c, "%02x");
	return out;
}

std::string escaped(const std::string &s, bool quotes)
{
	std::string out;
	for (std::size_t i = 0; i < s.size();) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		std::size_t n = utf8Length(s, i);
		unsigned cp = n == 2 ? (c & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu)
			      : n == 3 ? (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu)
				       : 0;
		if (quotes && (c == '"' || c == '\\'))
			out += '\\', out += static_cast<char>(c);
		else if (c == '\033')
			out += "\\e";
		else if (c == '\n')
			out += "\\n";
		else if (c == '\t')
			out += "\\t";
		else if (c == '\r')
			out += "\\r";
		else if (c < 0x20 || c == 0x7F || !n)
			out += hexByte(c, "\\x%02x");
		else if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
			 (cp >= 0x2066 && cp <= 0x2069)) {
			char b[8];
			std::snprintf(b, sizeof b, "\\u%04x", cp);
			out += b;
			i += n;
			continue;
		} else {
			out.append(s, i, n);
			i += n;
			continue;
		}
		i++;
	}
	return out;
}

std::string quoted(const std::string &s)
{
	std::string out = "\"";
	out += escaped(s, true);
	return out += '"';
}

std::string jsonString(const std::string &s)
{
	std::string out = "\"";
	for (std::size_t i = 0; i < s.size();) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		std::size_t n = utf8Length(s, i);
		if (c == '"' || c == '\\')
			out += '\\', out += static_cast<char>(c);
		else if (c < 0x20)
			out += hexByte(c, "\\u%04x");
		else if (!n)
			out += "\\ufffd";
		else {
			out.append(s, i, n);
			i += n;
			continue;
		}
		i++;
	}
	return out + "\"";
}

std::string jsonMember(const char *key, const std::string &value)
{
	std::string out = jsonString(key) + ": " + jsonString(value);
	if (isUtf8(value))
		return out;
	return out + ", " + jsonString(std::string(key) + "_bytes") + ": " + jsonString(hexBytes(value));
}

} // namespace kestrom
