// SPDX-License-Identifier: MIT
// The option decoders on their own: class netmasks, classless routes,
// search-list compression (loops, forward pointers, the pointer limit) and
// the two SIP encodings. Inputs are copied into buffers of exactly their
// size, so under ASan any read past an option's data is a failure.
#include <gtest/gtest.h>

#include <memory>

#include "dhcp/dhcp.hpp"
#include "tests/dhcp/bytes.hpp"

using namespace dhcp_test;

namespace {

// The bytes in a heap block of exactly their size.
struct Exact {
	std::unique_ptr<unsigned char[]> data;
	int length;
	// An empty input still gets a one-byte block, so the decoder is handed a non-null pointer with
	// a length of 0, and only the length tells it that there is nothing to read.
	explicit Exact(const Bytes &b) : data(new unsigned char[b.size() ? b.size() : 1]), length(int(b.size()))
	{
		// An empty vector may return null from data(), and memcpy must not be given a null pointer
		// even for zero bytes.
		if (b.size())
			std::memcpy(data.get(), b.v.data(), b.size());
	}
};

// Takes ownership: the list is rendered and then released, so a decoder's result can be passed
// straight in and must not be used afterwards. A null list gives "(none)", and free_route is
// reached with that null too. The text form is destination/netmask>gateway, joined by ", ".
std::string routes(route_list *list)
{
	std::string s;
	for (const route_entry *e = list ? list->head : nullptr; e; e = e->next) {
		if (!s.empty())
			s += ", ";
		s += ntoa(e->destination) + "/" + ntoa(e->netmask) + ">" + ntoa(e->gateway);
	}
	free_route(list);
	return list ? s : "(none)";
}

// decode_search both ways: the counted size must match the text written.
std::string search(const Bytes &b, unsigned int *count_out = nullptr)
{
	Exact in(b);
	// With a null output the decoder only measures. The count it returns includes the terminator,
	// and 0 means that the list is invalid or has no names.
	unsigned int count = decode_search(in.data.get(), in.length, nullptr);
	if (count_out)
		*count_out = count;
	if (count == 0)
		return "(invalid)";
	// Sixteen '#' bytes follow the counted part as a guard zone. If the writing pass produced more
	// than the measuring pass promised, the first of them would change.
	std::string out(count + 16, '#');
	EXPECT_EQ(decode_search(in.data.get(), in.length, out.data()), count);
	EXPECT_EQ(out[count - 1], '\0') << "the count includes the terminator";
	EXPECT_EQ(out[count], '#') << "nothing is written past the count";
	// A terminator in the middle of the text would make strlen stop early, so this also shows that
	// the names are joined by something other than zero bytes.
	EXPECT_EQ(std::strlen(out.c_str()) + 1, count);
	// Going through c_str() cuts the result at the terminator and leaves the guard bytes behind.
	return out.c_str();
}

} // namespace

TEST(Decoders, RouteNetmaskWidensClassMask)
{
	const struct {
		const char *destination, *netmask;
	} cases[] = {
		{"10.0.0.0", "255.0.0.0"},         {"10.1.0.0", "255.255.0.0"},     {"10.0.0.1", "255.255.255.255"},
		{"10.0.0.128", "255.255.255.128"}, {"10.0.1.0", "255.255.255.0"},   {"0.0.0.0", "255.0.0.0"},
		{"172.16.0.0", "255.255.0.0"},     {"172.16.5.0", "255.255.255.0"}, {"192.168.1.0", "255.255.255.0"},
		{"192.168.1.64", "255.255.255.192"}, {"224.0.0.0", "255.255.255.255"}, {"240.0.0.0", "255.255.255.255"},
		{"255.255.255.255", "255.255.255.255"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ntoa(route_netmask(ip(c.destination))), c.netmask) << c.destination;
}

TEST(Decoders, StaticRoutesAndRouters)
{
	EXPECT_EQ(routes(decode_routes(nullptr, 0)), "(none)");
	// Seven bytes are one short of a destination and gateway pair, so no route results. The
	// temporary Exact lives until the end of the full expression, which keeps its buffer valid
	// during the decoding.
	EXPECT_EQ(routes(decode_routes(Exact(Bytes{10, 0, 0, 0, 1, 2, 3}).data.get(), 7)), "(none)");
	Bytes two = Bytes().addr("10.1.0.0").addr("192.0.2.1").addr("192.168.7.0").addr("192.0.2.2");
	Exact t(two);
	EXPECT_EQ(routes(decode_routes(t.data.get(), t.length)),
		  "10.1.0.0/255.255.0.0>192.0.2.1, 192.168.7.0/255.255.255.0>192.0.2.2");
	Exact g(Bytes().addr("192.0.2.1").addr("192.0.2.2"));
	EXPECT_EQ(routes(decode_routers(g.data.get(), g.length)),
		  "0.0.0.0/0.0.0.0>192.0.2.1, 0.0.0.0/0.0.0.0>192.0.2.2");
	EXPECT_EQ(routes(decode_routers(g.data.get(), 0)), "(none)");
}

TEST(Decoders, ClasslessRoutes)
{
	const struct {
		// The row's own source line, put into the trace so that a failure names the row and not
		// the shared loop.
		int line;
		Bytes data;
		const char *routes;
		// Null demands that nothing at all is logged; otherwise this text must occur somewhere in
		// the output.
		const char *log;
	} cases[] = {
		{__LINE__, Bytes{0}.addr("192.0.2.1"), "0.0.0.0/0.0.0.0>192.0.2.1", nullptr},
		{__LINE__, Bytes{24, 198, 51, 100}.addr("192.0.2.1"), "198.51.100.0/255.255.255.0>192.0.2.1", nullptr},
		{__LINE__, Bytes{25, 198, 51, 100, 128}.addr("192.0.2.1"), "198.51.100.128/255.255.255.128>192.0.2.1",
		 nullptr},
		{__LINE__, Bytes{32, 198, 51, 100, 7}.addr("192.0.2.1"), "198.51.100.7/255.255.255.255>192.0.2.1", nullptr},
		{__LINE__, Bytes{1, 128}.addr("192.0.2.1"), "128.0.0.0/128.0.0.0>192.0.2.1", nullptr},
		{__LINE__, Bytes{9, 10, 128}.addr("192.0.2.1").raw({8, 10}).addr("192.0.2.2"),
		 "10.128.0.0/255.128.0.0>192.0.2.1, 10.0.0.0/255.0.0.0>192.0.2.2", nullptr},
		{__LINE__, Bytes{0, 192, 0, 2}, "(none)", nullptr}, // 4 bytes or fewer: nothing
		{__LINE__, Bytes{33, 1, 2, 3, 4}.addr("192.0.2.1"), "(none)",
		 "err, invalid CIDR of 33 in classless static route\n"},
		{__LINE__, Bytes{8, 10}.addr("192.0.2.1").raw({255}), "(none)",
		 "err, invalid CIDR of 255 in classless static route\n"},
		// an entry cut short by the end of the data drops the option
		{__LINE__, Bytes{8, 10}.addr("192.0.2.1").raw({24, 10, 1}), "(none)",
		 "err, classless static route runs past its option, ignoring\n"},
		{__LINE__, Bytes{32, 1, 2, 3, 4, 5, 6, 7}, "(none)",
		 "err, classless static route runs past its option, ignoring\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "line " << c.line);
		Exact in(c.data);
		testing::internal::CaptureStderr();
		std::string got = routes(decode_CSR(in.data.get(), in.length));
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(got, c.routes);
		if (c.log)
			EXPECT_NE(err.find(c.log), std::string::npos) << err;
		else
			EXPECT_EQ(err, "");
	}
}

TEST(Decoders, SearchList)
{
	// Names that point at one another by a chain of `pointers` compression
	// pointers: "a", then each name one pointer to the name before it.
	auto chain = [](int pointers) {
		Bytes b{1, 'a', 0};
		for (int i = 0; i < pointers; i++) {
			// The first pointer goes to offset 0, the length byte of "a". Later ones go to the two
			// bytes last added, which are the previous pointer, so the last name has to follow the
			// whole chain.
			size_t previous = i == 0 ? 0 : b.size() - 2;
			// The top two bits mark a pointer and the other 14 hold the offset. The shift binds
			// tighter than the OR: offset 509 (0x1FD) becomes 0xC1, 0xFD.
			b.raw({uint8_t(0xC0 | previous >> 8), uint8_t(previous)});
		}
		return b;
	};
	// chain(255) holds 256 names, the written "a" and one for each pointer, and they all decode to
	// "a".
	std::string a256;
	for (int i = 0; i < 256; i++)
		a256 += i ? " a" : "a";
	const struct {
		int line;
		const char *what;
		Bytes data;
		std::string text;
	} cases[] = {
		{__LINE__, "two names, the second pointing into the first",
		 Bytes{3, 'o', 'n', 'e', 3, 't', 'w', 'o', 0, 5, 't', 'h', 'r', 'e', 'e', 0xC0, 4},
		 "one.two three.two"},
		{__LINE__, "one name", Bytes{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0}, "example.org"},
		{__LINE__, "a forward pointer", Bytes{0xC0, 2, 3, 'o', 'r', 'g', 0}, "org org"},
		{__LINE__, "a pointer after labels", Bytes{1, 'x', 0xC0, 4, 1, 'y', 0}, "x.y y"},
		{__LINE__, "empty names add nothing", Bytes{0, 1, 'b', 0, 0}, "b"},
		{__LINE__, "only empty names", Bytes{0, 0}, "(invalid)"},
		{__LINE__, "a pointer to a zero byte", Bytes{1, 'b', 0, 0xC0, 2}, "b"},
		{__LINE__, "labels up to 63 bytes", Bytes{63}.raw(std::string(63, 'L')).raw({0}), std::string(63, 'L')},
		{__LINE__, "a pointer to itself is a loop", Bytes{0xC0, 0}, "(invalid)"},
		{__LINE__, "a loop through a label", Bytes{1, 'a', 0xC0, 0}, "(invalid)"},
		{__LINE__, "a two-pointer loop", Bytes{0xC0, 2, 0xC0, 0}, "(invalid)"},
		{__LINE__, "255 pointers in one name are allowed", chain(255), a256},
		{__LINE__, "the 256th pointer in one name is a loop", chain(256), "(invalid)"},
		{__LINE__, "a pointer to the data's length", Bytes{1, 'a', 0, 0xC0, 6, 0}, "(invalid)"},
		{__LINE__, "a pointer to the data's last byte", Bytes{1, 'a', 0, 0xC0, 5, 0}, "a"},
		{__LINE__, "a pointer missing its second byte", Bytes{1, 'a', 0, 0xC0}, "(invalid)"},
		{__LINE__, "label type 01 is reserved", Bytes{0x41, 'a', 0}, "(invalid)"},
		{__LINE__, "label type 10 is reserved", Bytes{0x81, 'a', 0}, "(invalid)"},
		{__LINE__, "a label running past the data", Bytes{5, 'a', 'b'}, "(invalid)"},
		{__LINE__, "a name without its terminating zero", Bytes{1, 'a', 0, 1, 'b'}, "(invalid)"},
		{__LINE__, "a bad second name spoils the list", Bytes{1, 'a', 0, 0x80}, "(invalid)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
		// Each row goes through both the measuring and the writing pass, because search compares
		// the two.
		EXPECT_EQ(search(c.data), c.text);
	}
	unsigned int count = 0;
	search(Bytes{3, 'o', 'n', 'e', 3, 't', 'w', 'o', 0, 5, 't', 'h', 'r', 'e', 'e', 0xC0, 4}, &count);
	// "one.two three.two" has 17 characters, and the terminator makes 18. The pointer 0xC0, 4
	// leads to the length byte of "two", so the second name borrows only that label.
	EXPECT_EQ(count, 18u);
	EXPECT_EQ(decode_search(nullptr, 0, nullptr), 0u);
}

TEST(Decoders, SipServers)
{
	// Rows keep only a char pointer to this text, so the string must be complete before the table
	// is built and must outlive it. It has 10 * 63 characters and 9 spaces, 639 in all.
	std::string ten_names = std::string(63, 's');
	for (int i = 1; i < 10; i++)
		ten_names += " " + std::string(63, 's');
	// The first data byte selects the encoding: 1 for addresses, 0 for names. Compression offsets
	// count from the byte after it, which is why 0xC0, 0 leads to the first label's length. The
	// 0xFF row is logged as -1 because the encoding is printed as a signed value.
	const struct {
		int line;
		Bytes data;
		const char *text;
		const char *log;
	} cases[] = {
		{__LINE__, Bytes{1}.addr("192.0.2.1").addr("192.0.2.2"), "192.0.2.1 192.0.2.2", nullptr},
		{__LINE__, Bytes{1}.addr("255.255.255.255"), "255.255.255.255", nullptr},
		{__LINE__, Bytes{1, 192, 0, 2, 1, 9}, nullptr, "err, invalid length 6 for option 120\n"},
		{__LINE__, Bytes{1}, nullptr, "err, invalid length 1 for option 120\n"},
		{__LINE__, Bytes{0, 3, 's', 'i', 'p', 0, 3, 'o', 'r', 'g', 0}, "sip org", nullptr},
		// Names whose text is longer than a stack-sized buffer: ten 63-byte
		// labels, one written out and nine pointers to it.
		{__LINE__, Bytes{0, 63}.raw(std::string(63, 's')).raw({0, 0xC0, 0, 0xC0, 0, 0xC0, 0, 0xC0, 0,
			   0xC0, 0, 0xC0, 0, 0xC0, 0, 0xC0, 0, 0xC0, 0}),
		 ten_names.c_str(), nullptr},
		{__LINE__, Bytes{0, 3, 's', 'i', 'p', 0xC0, 0}, nullptr, nullptr}, // a loop: none
		{__LINE__, Bytes{0}, nullptr, nullptr},
		{__LINE__, Bytes{2, 1, 2, 3, 4}, nullptr, "err, unknown sip encoding 2\n"},
		{__LINE__, Bytes{0xFF, 1, 2, 3, 4}, nullptr, "err, unknown sip encoding -1\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "line " << c.line);
		Exact in(c.data);
		testing::internal::CaptureStderr();
		char *text = decode_sipservers(in.data.get(), in.length);
		std::string err = testing::internal::GetCapturedStderr();
		if (c.text)
			EXPECT_STREQ(text, c.text);
		else
			EXPECT_EQ(text, nullptr);
		// The text belongs to the caller and is released with free, which also accepts the null of
		// the rows without a result.
		std::free(text);
		if (c.log)
			EXPECT_NE(err.find(c.log), std::string::npos) << err;
		else
			EXPECT_EQ(err, "");
	}
}

TEST(Decoders, AddAddress)
{
	// The list starts as null, and the call creates it when there is a first address to store,
	// hence the pointer to a pointer.
	address_list *list = nullptr;
	Exact two(Bytes().addr("192.0.2.1").addr("192.0.2.2"));
	EXPECT_TRUE(dhcp_add_address(&list, two.data.get(), two.length));
	// Six bytes are one whole address and two stray bytes. The call reports failure, yet the
	// address ahead of the stray bytes has already been added.
	Exact odd(Bytes().addr("192.0.2.3").raw({1, 2}));
	testing::internal::CaptureStderr();
	EXPECT_FALSE(dhcp_add_address(&list, odd.data.get(), odd.length));
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("err, invalid address length\n"), std::string::npos) << err;

	std::string s;
	ASSERT_NE(list, nullptr);
	for (address_entry *e = list->head; e; e = e->next)
		s += ntoa(e->address) + " ";
	EXPECT_EQ(s, "192.0.2.1 192.0.2.2 192.0.2.3 ") << "addresses before the bad tail stay";
	// tail_link must point at the empty next slot of the last entry, as that is where a further
	// append would link its entry.
	EXPECT_EQ(*list->tail_link, nullptr);
	free_address(list);

	// Zero bytes count as success and must not leave an empty list behind.
	address_list *none = nullptr;
	EXPECT_TRUE(dhcp_add_address(&none, two.data.get(), 0));
	EXPECT_EQ(none, nullptr);
}
