// SPDX-License-Identifier: MIT
// Runs a harness over files and folders of saved inputs without libFuzzer,
// so that the seed corpus and every past finding replay as an ordinary test
// in any build. An empty or missing corpus fails: a wrong path must not
// pass as "nothing to replay".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

static bool replay(const fs::path &file)
{
	std::ifstream in(file, std::ios::binary);
	if (!in) {
		std::fprintf(stderr, "cannot read %s\n", file.c_str());
		return false;
	}
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
	return true;
}

int main(int argc, char **argv)
{
	size_t replayed = 0;
	for (int i = 1; i < argc; i++) {
		fs::path arg(argv[i]);
		std::vector<fs::path> files;
		std::error_code ec;
		if (fs::is_directory(arg, ec)) {
			for (const auto &entry : fs::directory_iterator(arg, ec))
				if (entry.is_regular_file())
					files.push_back(entry.path());
			std::sort(files.begin(), files.end());
		} else {
			files.push_back(arg);
		}
		for (const auto &f : files) {
			std::printf("replaying %s\n", f.c_str());
			std::fflush(stdout);
			if (!replay(f))
				return 1;
			replayed++;
		}
	}
	if (replayed == 0) {
		std::fprintf(stderr, "no inputs to replay\n");
		return 1;
	}
	std::printf("replayed %zu inputs\n", replayed);
	return 0;
}
