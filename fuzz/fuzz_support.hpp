// SPDX-License-Identifier: MIT
// Shared by the fuzz harnesses: a heap copy of exactly the input's size, so
// that AddressSanitizer reports any read past what a parser was given, and
// a check that aborts (a finding) when an invariant breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace varnel_fuzz {

struct ExactCopy {
	std::unique_ptr<unsigned char[]> bytes;
	size_t size;
	ExactCopy(const uint8_t *data, size_t n) : bytes(new unsigned char[n ? n : 1]), size(n)
	{
		if (n)
			std::memcpy(bytes.get(), data, n);
	}
	unsigned char *get() { return bytes.get(); }
};

[[noreturn]] inline void broken(const char *what)
{
	std::fprintf(stderr, "invariant broken: %s\n", what);
	std::abort();
}

#define FUZZ_CHECK(cond)                                                   \
	do {                                                               \
		if (!(cond))                                               \
			varnel_fuzz::broken(#cond);                        \
	} while (0)

} // namespace varnel_fuzz
