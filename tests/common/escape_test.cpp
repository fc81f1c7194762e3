// SPDX-License-Identifier: MIT
// escape_text, byte by byte: what passes, what becomes \xHH, on both sides
// of every range the escape draws (controls, C1, the two line separators,
// the limits of well-formed UTF-8).
#include "common/common.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string escaped(const std::string &text, bool keep_final_newline = false)
{
	std::string out(4 * text.size() + 1, '?');
	size_t n = varnel::escape_text(text, keep_final_newline, out.data());
	EXPECT_EQ(out[n], '\0');
	out.resize(n);
	return out;
}

TEST(EscapeText, WritesWhatCouldActOnAReaderAsHex)
{
	const struct {
		int line;
		std::string text;
		const char *shown;
	} cases[] = {
		{__LINE__, "", ""},
		{__LINE__, "plain text ~", "plain text ~"},
		// C0 controls and DEL; the blank and '~' around them pass.
		{__LINE__, std::string("\x00", 1), "\\x00"},
		{__LINE__, "\x1f \x7e\x7f", "\\x1f ~\\x7f"},
		{__LINE__, "a\r\nb\x1b[2J", "a\\x0d\\x0ab\\x1b[2J"},
		// C1 controls U+0080..U+009F; U+00A0 and U+00E9 are text.
		{__LINE__, "\xc2\x80", "\\xc2\\x80"},
		{__LINE__, "\xc2\x9b" "31m", "\\xc2\\x9b31m"},
		{__LINE__, "\xc2\x9f", "\\xc2\\x9f"},
		{__LINE__, "\xc2\xa0", "\xc2\xa0"},
		{__LINE__, "caf\xc3\xa9", "caf\xc3\xa9"},
		// U+2028 and U+2029; their neighbours U+2027 and U+202A pass.
		{__LINE__, "a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b"},
		{__LINE__, "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
		{__LINE__, "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
		// The limits of each length: first and last code point.
		{__LINE__, "\xdf\xbf", "\xdf\xbf"},
		{__LINE__, "\xe0\xa0\x80\xef\xbf\xbf", "\xe0\xa0\x80\xef\xbf\xbf"},
		{__LINE__, "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
		{__LINE__, "\xed\x9f\xbf", "\xed\x9f\xbf"},
		// Overlong forms, surrogates and past U+10FFFF: every byte.
		{__LINE__, "\xc0\x80", "\\xc0\\x80"},
		{__LINE__, "\xc1\xbf", "\\xc1\\xbf"},
		{__LINE__, "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
		{__LINE__, "\xed\xa0\x80", "\\xed\\xa0\\x80"},
		{__LINE__, "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
		{__LINE__, "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
		{__LINE__, "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
		{__LINE__, "\xff\xfe", "\\xff\\xfe"},
		// A lone continuation byte; a sequence cut short, at the end or by
		// a byte that is no continuation, which then stands on its own.
		{__LINE__, "\x80", "\\x80"},
		{__LINE__, "x\xc3", "x\\xc3"},
		{__LINE__, "\xe2\x80", "\\xe2\\x80"},
		{__LINE__, "\xe2\x80" "A", "\\xe2\\x80A"},
		{__LINE__, "\xf0\x9f\x98" "\xc3\xa9", "\\xf0\\x9f\\x98\xc3\xa9"},
		{__LINE__, "\xc2\xc2\x9b", "\\xc2\\xc2\\x9b"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(escaped(c.text), c.shown);
	}
}

TEST(EscapeText, KeepsOnlyAFinalNewlineWhenAsked)
{
	EXPECT_EQ(escaped("a\n", true), "a\n");
	EXPECT_EQ(escaped("a\n", false), "a\\x0a");
	EXPECT_EQ(escaped("\n\n", true), "\\x0a\n");
	EXPECT_EQ(escaped("a\r", true), "a\\x0d");
}

// Four bytes out for each byte in is the most the escape writes: the size
// the logger's buffer is built on.
TEST(EscapeText, NeedsAtMostFourBytesPerByte)
{
	std::string all;
	for (int c = 0; c < 256; ++c)
		all += static_cast<char>(c);
	const std::string out = escaped(all);
	EXPECT_EQ(out.size(), 4 * all.size() - 3 * (0x7f - 0x20));
}

} // namespace
