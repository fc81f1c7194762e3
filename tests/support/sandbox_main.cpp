// SPDX-License-Identifier: MIT
// main() of kernel-facing test binaries: enter the sandbox, then run.
#include "tests/support/sandbox.hpp"

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (!varnel_test::enter_sandbox())
		std::fprintf(stderr, "sandbox unavailable (%s): kernel tests will skip\n",
			     varnel_test::sandbox_error().c_str());
	return RUN_ALL_TESTS();
}
