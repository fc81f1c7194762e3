// SPDX-License-Identifier: MIT
// decode_sipservers on any bytes, both encodings: a text comes back only
// for a well-formed option and fits the size its encoding allows.
#include <varnel.h>

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1024)
		return 0;
	varnel_fuzz::ExactCopy in(data, size);
	char *text = decode_sipservers(in.get(), int(size));
	if (!text)
		return 0;
	FUZZ_CHECK(size >= 2);
	if (data[0] == 1)
		FUZZ_CHECK(std::strlen(text) < 16 * ((size - 1) / 4));
	else
		FUZZ_CHECK(data[0] == 0);
	std::free(text);
	return 0;
}
