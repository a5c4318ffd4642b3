// SPDX-License-Identifier: MIT
// The text the tool shows, in both forms: what each escapes and how, at the
// edges of each range, and bytes that are not UTF-8, which no Windows
// argument can carry to the tool's own tests under Wine.
#include <string>

#include <gtest/gtest.h>

#include "json_text.hpp"
#include "text.hpp"

namespace {

using kestrom::TextForm;

struct Case {
	std::string text, posix, windows; // as quoted() shows it in each form
};

const Case cases[] = {
	{"C:\\Program Files\\x.dll", "\"C:\\\\Program Files\\\\x.dll\"",
	 "\"C:\\Program Files\\x.dll\""},
	{"\\\\?\\UNC\\srv\\share", "\"\\\\\\\\?\\\\UNC\\\\srv\\\\share\"", "\"\\\\?\\UNC\\srv\\share\""},
	{"a\x1b" "b", "\"a\\eb\"", "\"a<U+001B>b\""},
	{"a\\eb", "\"a\\\\eb\"", "\"a\\eb\""},
	{"n\nt\tr\r", "\"n\\nt\\tr\\r\"", "\"n<U+000A>t<U+0009>r<U+000D>\""},
	{"\x1f\x7f", "\"\\x1f\\x7f\"", "\"<U+001F><U+007F>\""},
	{"\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u0080\\u009f\xc2\xa0\"", "\"<U+0080><U+009F>\xc2\xa0\""},
	{"\xe2\x80\xa9\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xaf", "\"\xe2\x80\xa9\\u202a\\u202e\xe2\x80\xaf\"",
	 "\"\xe2\x80\xa9<U+202A><U+202E>\xe2\x80\xaf\""},
	{"\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa", "\"\xe2\x81\xa5\\u2066\\u2069\xe2\x81\xaa\"",
	 "\"\xe2\x81\xa5<U+2066><U+2069>\xe2\x81\xaa\""},
	{"say \"<hi>\"", "\"say \\\"<hi>\\\"\"", "\"say <U+0022><U+003C>hi<U+003E><U+0022>\""},
	{"<U+001B>", "\"<U+001B>\"", "\"<U+003C>U+001B<U+003E>\""},
	{"\xff\xc0\xaf\xe2\x82", "\"\\xff\\xc0\\xaf\\xe2\\x82\"", "\"<0xFF><0xC0><0xAF><0xE2><0x82>\""},
	{"\xed\xa0\x80\xf4\x90\x80\x80", "\"\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\"",
	 "\"<0xED><0xA0><0x80><0xF4><0x90><0x80><0x80>\""},
	{"\xf0\x9f\x98\x80\xe7\x9b\xae", "\"\xf0\x9f\x98\x80\xe7\x9b\xae\"",
	 "\"\xf0\x9f\x98\x80\xe7\x9b\xae\""},
	{"", "\"\"", "\"\""},
};

class TextForms : public ::testing::Test {
protected:
	void TearDown() override { kestrom::setTextForm(TextForm::posix); }
};

TEST_F(TextForms, QuotedInEachForm)
{
	for (const Case &c : cases) {
		kestrom::setTextForm(TextForm::posix);
		EXPECT_EQ(kestrom::quoted(c.text), c.posix) << kestrom::hexBytes(c.text);
		kestrom::setTextForm(TextForm::windows);
		EXPECT_EQ(kestrom::quoted(c.text), c.windows) << kestrom::hexBytes(c.text);
	}
}

// Unquoted, '"' passes in both forms; '<' and '>' never do on Windows, so
// that an escape cannot be forged there either.
TEST_F(TextForms, EscapedWithoutQuotes)
{
	kestrom::setTextForm(TextForm::posix);
	EXPECT_EQ(kestrom::escaped("a\\\"<b>\x1b"), "a\\\"<b>\\e");
	kestrom::setTextForm(TextForm::windows);
	EXPECT_EQ(kestrom::escaped("a\\\"<b>\x1b"), "a\\\"<U+003C>b<U+003E><U+001B>");
}

// JSON keeps its own escaping on every system; a byte that is not UTF-8
// becomes U+FFFD in the string, one for each byte, and the exact bytes
// follow in a "_bytes" member.
TEST_F(TextForms, JsonKeepsItsOwnEscaping)
{
	for (TextForm form : {TextForm::posix, TextForm::windows}) {
		kestrom::setTextForm(form);
		kestrom::Json doc;
		kestrom::putText(doc, "file", "C:\\a\x1b\"<\xff\xc0\xaf");
		kestrom::putTextOrNull(doc, "found", "");
		kestrom::putText(doc, "name", "caf\xc3\xa9");
		EXPECT_EQ(kestrom::jsonDocument(doc),
			  "{\"file\": \"C:\\\\a\\u001b\\\"<\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\",\n"
			  " \"file_bytes\": \"433a5c611b223cffc0af\",\n"
			  " \"found\": null,\n"
			  " \"name\": \"caf\xc3\xa9\"}\n");
	}
}

} // namespace
