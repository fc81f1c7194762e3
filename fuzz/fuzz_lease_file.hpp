// SPDX-License-Identifier: MIT
// Shared by the two lease-file harnesses: a scratch interface whose
// information file lives in a private directory, the file's bytes, and the
// shape every line the writer produces must have.
#pragma once

#include <varnel.h>

#include "fuzz/fuzz_support.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace varnel_fuzz {

struct ScratchInterface {
	std::unique_ptr<interface_info> iface = std::make_unique<interface_info>();
	client_options options{};

	ScratchInterface()
	{
		char dir[] = "/tmp/varnel-fuzz-XXXXXX";
		if (!::mkdtemp(dir))
			broken("mkdtemp");
		std::strcpy(iface->name, "fz0");
		std::snprintf(iface->infofile, sizeof iface->infofile, "%s/varnel-fz0.info", dir);
		const unsigned char hw[] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
		std::memcpy(iface->hwaddr, hw, sizeof hw);
		iface->hwlen = 6;
		std::strcpy(options.classid, "fuzz'class");
		// Errors of the reader are expected by the thousand.
		setloglevel(-1);
	}
	~ScratchInterface()
	{
		::unlink(iface->infofile);
		if (char *slash = std::strrchr(iface->infofile, '/')) {
			*slash = '\0';
			::rmdir(iface->infofile);
		}
	}
};

inline std::string file_bytes(const char *path)
{
	std::string out;
	if (FILE *f = std::fopen(path, "rb")) {
		char buf[4096];
		size_t n;
		while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
			out.append(buf, n);
		std::fclose(f);
	}
	return out;
}

// Every line the writer produces is KEY='value' with an upper-case key and
// no control byte, so no value can turn into a line of its own.
inline void check_written_lines(const std::string &text)
{
	FUZZ_CHECK(text.empty() || text.back() == '\n');
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		std::string line = text.substr(start, end - start);
		size_t eq = line.find("='");
		FUZZ_CHECK(eq != std::string::npos && eq > 0);
		for (size_t i = 0; i < eq; ++i)
			FUZZ_CHECK((line[i] >= 'A' && line[i] <= 'Z') || (line[i] >= '0' && line[i] <= '9'));
		FUZZ_CHECK(line.size() >= eq + 3 && line.back() == '\'');
		for (char c : line)
			FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
		start = end + 1;
	}
}

template <typename List>
void check_tail_link(const List *list)
{
	if (!list)
		return;
	auto *link = &list->head;
	while (*link)
		link = &(*link)->next;
	FUZZ_CHECK(link == list->tail_link);
}

} // namespace varnel_fuzz
