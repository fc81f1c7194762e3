// SPDX-License-Identifier: MIT
// The escape every log line goes through before it reaches the console,
// syslog or the GUI. Text from the network is shown as it came, except for
// what could act on a reader instead of being read: C0 controls and DEL,
// the C1 controls (U+0080..U+009F, whose CSI starts a terminal sequence as
// ESC [ does), the two Unicode line breaks U+2028 and U+2029 (a GUI that
// splits lines on them would show a forged line), and any byte that is not
// part of well-formed UTF-8 (a lone 0x9b is CSI to a terminal in 8-bit
// mode). Each such byte becomes \xHH; valid UTF-8 otherwise passes.
#include "common/common.hpp"

namespace varnel {

namespace {

bool continuation(unsigned char c)
{
	return (c & 0xc0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at p (n bytes left, n > 0), or 0
// when there is none: no overlong forms, no surrogates, nothing past
// U+10FFFF.
size_t sequence_length(const unsigned char *p, size_t n)
{
	const unsigned char lead = p[0];
	if (lead < 0x80)
		return 1;
	size_t length;
	// The range of the second byte is what rules out the overlong forms,
	// the surrogates and the code points past U+10FFFF.
	unsigned char low = 0x80, high = 0xbf;
	if (lead >= 0xc2 && lead <= 0xdf) {
		length = 2;
	} else if (lead >= 0xe0 && lead <= 0xef) {
		length = 3;
		if (lead == 0xe0)
			low = 0xa0;
		else if (lead == 0xed)
			high = 0x9f;
	} else if (lead >= 0xf0 && lead <= 0xf4) {
		length = 4;
		if (lead == 0xf0)
			low = 0x90;
		else if (lead == 0xf4)
			high = 0x8f;
	} else {
		return 0;
	}
	if (n < length || p[1] < low || p[1] > high)
		return 0;
	for (size_t i = 2; i < length; ++i)
		if (!continuation(p[i]))
			return 0;
	return length;
}

// A well-formed sequence that still must not reach a reader as it is.
bool acts_on_reader(const unsigned char *p, size_t length)
{
	switch (length) {
	case 1:
		return p[0] < 0x20 || p[0] == 0x7f;
	case 2: // U+0080..U+009F
		return p[0] == 0xc2 && p[1] <= 0x9f;
	case 3: // U+2028, U+2029
		return p[0] == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9);
	default:
		return false;
	}
}

bool hex_digit(unsigned char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char *put_escaped(char *out, unsigned char c)
{
	static constexpr char hex[] = "0123456789abcdef";
	*out++ = '\\';
	*out++ = 'x';
	*out++ = hex[c >> 4];
	*out++ = hex[c & 0xf];
	return out;
}

} // namespace

size_t escape_text(std::string_view text, bool keep_final_newline, char *out)
{
	const auto *p = reinterpret_cast<const unsigned char *>(text.data());
	const size_t n = text.size();
	char *const start = out;
	size_t i = 0;
	while (i < n) {
		if (keep_final_newline && i + 1 == n && p[i] == '\n') {
			*out++ = '\n';
			break;
		}
		size_t length = sequence_length(p + i, n - i);
		// A byte that starts no sequence goes alone: the next one may
		// start a good one.
		const bool escape = length == 0 || acts_on_reader(p + i, length);
		if (length == 0)
			length = 1;
		for (size_t k = i; k < i + length; ++k) {
			if (escape)
				out = put_escaped(out, p[k]);
			else
				*out++ = static_cast<char>(p[k]);
		}
		i += length;
	}
	*out = '\0';
	return static_cast<size_t>(out - start);
}

size_t whole_prefix(std::string_view text, size_t max)
{
	const auto *p = reinterpret_cast<const unsigned char *>(text.data());
	const size_t n = text.size();
	if (n <= max)
		return n;
	// An escape reads as one character: the reader of "\x0" cannot tell
	// what it was. A server's own backslash text that looks like one is
	// kept whole as well.
	for (size_t back = 1; back <= 3 && back <= max; ++back) {
		const size_t at = max - back;
		if (n - at >= 4 && p[at] == '\\' && p[at + 1] == 'x' && hex_digit(p[at + 2]) &&
		    hex_digit(p[at + 3]))
			return at;
	}
	// The last lead byte before the cut, if the cut falls inside its
	// sequence. Bytes that are not well-formed UTF-8 split nothing.
	for (size_t back = 1; back <= 3 && back <= max && continuation(p[max - back + 1]); ++back) {
		const size_t at = max - back;
		if (!continuation(p[at]))
			return sequence_length(p + at, n - at) > back ? at : max;
	}
	return max;
}

} // namespace varnel
