// SPDX-License-Identifier: MIT
// decode_search on any bytes, both passes: the counted size must be exactly
// what the second pass writes, terminator included, into a buffer of that
// size and no more.
#include <varnel.h>

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1024) // an option carries at most 255; leave room beyond that
		return 0;
	varnel_fuzz::ExactCopy in(data, size);
	unsigned int count = decode_search(in.get(), int(size), nullptr);
	if (count == 0)
		return 0;
	auto *out = static_cast<char *>(std::malloc(count));
	FUZZ_CHECK(decode_search(in.get(), int(size), out) == count);
	FUZZ_CHECK(std::memchr(out, 0, count) != nullptr);
	// Labels may carry zero bytes of their own, so only the last byte is
	// sure to be the terminator.
	FUZZ_CHECK(out[count - 1] == 0);
	std::free(out);
	return 0;
}
