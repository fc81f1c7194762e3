// SPDX-License-Identifier: MIT
// parse_dhcpmessage on replies built option by option: the walk over the
// three areas and its error rules, field decoding, class defaults, and the
// precedence of the four route options. Each table row is one reply.
#include <gtest/gtest.h>

#include <functional>
#include <syslog.h>

#include "dhcp/dhcp.hpp"
#include "tests/dhcp/bytes.hpp"

using namespace dhcp_test;

namespace {

// A parsed reply that releases what the parser gave the lease.
struct Parsed {
	dhcp_lease lease;
	// The message type taken from option 53, or -1 when there is none or an area ended in an
	// error.
	int result;

	explicit Parsed(const Reply &reply)
	{
		// Members that the reply does not set must read as null or 0, both for the checks and for
		// free_dhcp in the destructor.
		std::memset(&lease, 0, sizeof lease);
		// The reply is often a temporary that is gone before the lease is inspected, so nothing in
		// the lease may point into it.
		result = parse_dhcpmessage(&lease, reply.get());
	}
	~Parsed() { free_dhcp(&lease); }
	// A copy would share the lease's pointers, and both destructors would then release them.
	Parsed(const Parsed &) = delete;
};

// Only reads the list, which stays with the lease and is released by Parsed. No routes gives an
// empty string.
std::string routes(const route_list *list)
{
	std::string s;
	for (const route_entry *e = list ? list->head : nullptr; e; e = e->next) {
		if (!s.empty())
			s += ", ";
		s += ntoa(e->destination) + "/" + ntoa(e->netmask) + ">" + ntoa(e->gateway);
	}
	return s;
}

std::string addresses(const address_list *list)
{
	std::string s;
	for (const address_entry *e = list ? list->head : nullptr; e; e = e->next) {
		if (!s.empty())
			s += " ";
		s += ntoa(e->address);
	}
	return s;
}

// Makes an unset text member visible as "(none)" and keeps null out of the std::string comparisons
// below.
const char *text(const char *s) { return s ? s : "(none)"; }

// An ACK's usual head: type and server.
Bytes ack() { return Bytes().opt(53, Bytes{5}).opt_addr(54, "192.0.2.1"); }

constexpr size_t area = DHCP_OPTIONS_LEN;

// A search list of `names` names, each the same 63-byte label: written out
// once, then named again by pointers to it. Its text is 64 bytes a name.
Bytes repeated_name(int names)
{
	// The label with its length byte and terminator takes 65 bytes, and each further name adds a
	// 2-byte pointer to offset 0. Nine names therefore need only 81 bytes on the wire, well within
	// a one-byte option length, but decode to 576 bytes of text including the terminator.
	Bytes b = Bytes().raw({63}).raw(std::string(63, 'a')).raw({0});
	for (int i = 1; i < names; i++)
		b.raw({0xC0, 0});
	return b;
}

std::string repeated_text(int names)
{
	std::string s;
	for (int i = 0; i < names; i++)
		s += (i ? " " : "") + std::string(63, 'a');
	return s;
}

} // namespace

TEST(Parser, WalkResultAndAreaRules)
{
	struct Case {
		int line;
		const char *what;
		Reply reply;
		int result;
	};
	// An option of `length` bytes whose data ends `slack` bytes before the
	// end of the options area.
	auto near_end = [](uint8_t length, size_t slack) {
		Reply r;
		// The type sits at the start of the area, so a row whose late option is accepted still
		// returns 2, and a -1 can only come from that option.
		r.options(Bytes().opt(53, Bytes{2}));
		Bytes o;
		o.opt(15, Bytes().raw(std::string(length, 'd')));
		// The option takes length + 2 bytes. With length 10 and slack 1 it starts 13 bytes before
		// the area's end and leaves one zero byte behind it; with slack 0 it fills the area to its
		// last byte. The untouched zeros between the two options are read as pads.
		r.options(o, area - slack - o.size());
		return r;
	};
	// A result of -1 covers two cases, a reply without option 53 and a walk that broke off. The
	// rows for broken areas therefore carry a valid type first, to show that the error overrides
	// it. An option of the wrong length for its code is milder: it is dropped and the walk goes
	// on.
	Case cases[] = {
		{__LINE__, "type from option 53", Reply().options(Bytes().opt(53, Bytes{2}).end()), 2},
		{__LINE__, "53 of length 3 takes its first byte",
		 Reply().options(Bytes().opt(53, Bytes{5, 9, 9}).opt_addr(1, "255.0.0.0").end()), 5},
		{__LINE__, "the last 53 wins", Reply().options(Bytes().opt(53, Bytes{2}).opt(53, Bytes{5}).end()), 5},
		{__LINE__, "a BOOTP reply has no type", Reply().options(Bytes().opt_addr(1, "255.0.0.0").end()), -1},
		{__LINE__, "no end option: the zeros are pads up to the end of the area",
		 Reply().options(Bytes().opt(53, Bytes{5})), 5},
		{__LINE__, "options after the end option are not read",
		 Reply().options(Bytes().opt(53, Bytes{5}).end().opt(53, Bytes{6})), 5},
		{__LINE__, "a zero-length option ends the area with -1",
		 Reply().options(Bytes().opt(53, Bytes{5}).raw({12, 0}).opt(53, Bytes{6})), -1},
		{__LINE__, "a zero-length 53 is an error too", Reply().options(Bytes().raw({53, 0})), -1},
		{__LINE__, "data that ends one byte before the area's end is read", near_end(10, 1), 2},
		{__LINE__, "data that ends on the area's last byte is refused", near_end(10, 0), -1},
		{__LINE__, "a code alone in the area's last byte is refused",
		 Reply().options(Bytes().opt(53, Bytes{5})).options(Bytes{12}, area - 1), -1},
		{__LINE__, "a length byte in the area's last byte is refused",
		 Reply().options(Bytes().opt(53, Bytes{5})).options(Bytes{12, 4}, area - 2), -1},
		{__LINE__, "a pad in the area's last byte is fine",
		 Reply().options(Bytes().opt(53, Bytes{5})).options(Bytes{0}, area - 1), 5},
		{__LINE__, "an end option in the area's last byte is fine",
		 Reply().options(Bytes().opt(53, Bytes{5})).options(Bytes{255}, area - 1), 5},
		{__LINE__, "a bad length of a single option loses only that option",
		 Reply().options(Bytes().opt(1, Bytes{255, 0, 0}).opt(53, Bytes{5}).end()), 5},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
		// The error rows log to stderr. The output is only kept out of the test log here, and its
		// wording is checked in LogsAreaErrors.
		testing::internal::CaptureStderr();
		Parsed p(c.reply);
		testing::internal::GetCapturedStderr();
		EXPECT_EQ(p.result, c.result);
	}
}

TEST(Parser, LogsAreaErrors)
{
	struct Case {
		int line;
		Reply reply;
		const char *line_text;
	};
	// The second row puts a code and length 5 bytes before the area's end: 8 data bytes are
	// claimed and 3 remain. The last three rows fail their option's own length rule: 4 bytes for a
	// netmask, pairs of 8 for static routes, and at least 5 for classless routes, a zero prefix
	// and its gateway.
	Case cases[] = {
		{__LINE__, Reply().options(Bytes().opt(53, Bytes{5}).raw({12, 0})), "err, option 12 has zero length\n"},
		{__LINE__, Reply().options(Bytes{15, 8}, area - 5), "err, dhcp option exceeds message length\n"},
		{__LINE__, Reply().options(Bytes().opt(1, Bytes{255, 0, 0}).end()),
		 "err, invalid length 3 for option 1\n"},
		{__LINE__, Reply().options(Bytes().opt(33, Bytes{10, 0, 0, 0}).end()),
		 "err, invalid length 4 for option 33\n"},
		{__LINE__, Reply().options(Bytes().opt(121, Bytes{0, 10, 0, 0}).end()),
		 "err, invalid length 4 for option 121\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "line " << c.line);
		testing::internal::CaptureStderr();
		Parsed p(c.reply);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find(c.line_text), std::string::npos) << err;
	}
}

// Every length rule, just inside and just outside. A refused option is
// logged and skipped; the walk goes on to the option after it.
TEST(Parser, LengthRulesOnBothSides)
{
	struct Case {
		int line;
		uint8_t code;
		uint8_t length;
		// Whether the option passes its length rule. A refusal must neither change the reply's
		// result nor stop the walk.
		bool accepted;
	};
	const Case cases[] = {
		{__LINE__, 1, 3, false}, {__LINE__, 1, 4, true}, {__LINE__, 1, 5, false},
		{__LINE__, 3, 4, true}, {__LINE__, 3, 6, false}, {__LINE__, 3, 8, true},
		{__LINE__, 6, 3, false}, {__LINE__, 6, 4, true}, {__LINE__, 6, 5, false},
		{__LINE__, 12, 1, true}, {__LINE__, 15, 1, true}, {__LINE__, 17, 1, true},
		{__LINE__, 26, 1, false}, {__LINE__, 26, 2, true}, {__LINE__, 26, 3, false},
		{__LINE__, 28, 3, false}, {__LINE__, 28, 4, true},
		{__LINE__, 33, 4, false}, {__LINE__, 33, 8, true}, {__LINE__, 33, 12, false},
		{__LINE__, 50, 4, true}, {__LINE__, 50, 5, false},
		{__LINE__, 51, 3, false}, {__LINE__, 51, 4, true},
		{__LINE__, 52, 1, true}, {__LINE__, 52, 2, false},
		{__LINE__, 53, 2, true},
		{__LINE__, 54, 4, true}, {__LINE__, 54, 8, false},
		{__LINE__, 56, 1, true},
		{__LINE__, 58, 4, true}, {__LINE__, 58, 2, false},
		{__LINE__, 59, 4, true}, {__LINE__, 59, 6, false},
		{__LINE__, 81, 1, true}, {__LINE__, 120, 1, true},
		{__LINE__, 121, 4, false}, {__LINE__, 121, 5, true},
		{__LINE__, 249, 4, false}, {__LINE__, 249, 5, true},
	};
	for (const auto &c : cases) {
		// The casts make the numbers print as numbers; a uint8_t would be streamed as a character.
		SCOPED_TRACE(testing::Message() << "line " << c.line << ": option " << int(c.code)
						<< " of " << int(c.length) << " bytes");
		// Zero data is valid for every decoder: no overload flags, a
		// default route through 0.0.0.0, an empty name, a low MTU.
		Bytes options = Bytes().opt(53, Bytes{5}).opt(c.code, Bytes().raw(std::string(c.length, '\0')))
					.opt(12, "after").end();
		testing::internal::CaptureStderr();
		Parsed p(Reply().options(options));
		std::string err = testing::internal::GetCapturedStderr();
		// Built from the row's code and length, so the complaint has to name this very option and
		// not merely some refused one.
		std::string refused = "err, invalid length " + std::to_string(c.length) + " for option " +
				      std::to_string(c.code) + "\n";
		// Checks both directions at once: the message must be there for a refused row and absent
		// for an accepted one.
		EXPECT_EQ(err.find(refused) != std::string::npos, !c.accepted) << err;
		// When the option under test is itself 53, its zero data replaces the type 5 that came
		// first, so the result is 0.
		EXPECT_EQ(p.result, c.code == 53 ? 0 : DHCP_ACK);
		// Hostname "after" comes from the option behind the tested one, which proves that the walk
		// went on. In the row for option 12 it also replaces the zero-filled name.
		EXPECT_STREQ(text(p.lease.hostname), "after");
	}
}

TEST(Parser, DecodesFields)
{
	struct Case {
		int line;
		const char *what;
		Bytes options;
		// Runs on the parsed lease while Parsed still owns it, so a check must not keep any of its
		// pointers.
		std::function<void(const dhcp_lease &)> check;
	};
	const Case cases[] = {
		{__LINE__, "addresses, times and server", ack()
			 .opt_addr(1, "255.255.255.0")
			 .opt_addr(28, "192.0.2.127")
			 .opt_be32(51, 86400)
			 .opt_be32(58, 43200)
			 .opt_be32(59, 75600)
			 .end(),
		 [](const dhcp_lease &l) {
			 EXPECT_EQ(ntoa(l.serveraddress), "192.0.2.1");
			 EXPECT_EQ(ntoa(l.netmask), "255.255.255.0");
			 // The option's value stands, although the netmask alone would have given 192.0.2.255.
			 EXPECT_EQ(ntoa(l.broadcast), "192.0.2.127");
			 EXPECT_EQ(l.leasetime, 86400u);
			 EXPECT_EQ(l.renewaltime, 43200u);
			 EXPECT_EQ(l.rebindtime, 75600u);
			 // Comes from yiaddr, which the loop below sets in every reply; this row has no option
			 // 50 to replace it.
			 EXPECT_EQ(ntoa(l.address), "192.0.2.10");
			 EXPECT_FALSE(l.frominfo);
			 // The parser stamps the lease from the clock itself, so a small tolerance covers the
			 // time between its reading and this one.
			 EXPECT_NEAR(double(l.leasedfrom), double(time(nullptr)), 2.0) << "wall-clock seconds";
		 }},
		{__LINE__, "option 50 replaces yiaddr", ack().opt_addr(50, "192.0.2.77").end(),
		 [](const dhcp_lease &l) { EXPECT_EQ(ntoa(l.address), "192.0.2.77"); }},
		{__LINE__, "a later fixed-size option overwrites", ack().opt_be32(51, 10).opt_be32(51, 20).end(),
		 [](const dhcp_lease &l) { EXPECT_EQ(l.leasetime, 20u); }},
		{__LINE__, "MTU 576 is kept", ack().opt(26, Bytes().be16(576)).end(),
		 [](const dhcp_lease &l) { EXPECT_EQ(l.mtu, 576); }},
		{__LINE__, "MTU 575 is ignored", ack().opt(26, Bytes().be16(575)).end(),
		 [](const dhcp_lease &l) { EXPECT_EQ(l.mtu, 0); }},
		{__LINE__, "MTU 500 is ignored", ack().opt(26, Bytes().be16(500)).end(),
		 [](const dhcp_lease &l) { EXPECT_EQ(l.mtu, 0); }},
		{__LINE__, "MTU of 3 bytes is skipped", ack().opt(26, Bytes{5, 220, 0}).end(),
		 [](const dhcp_lease &l) { EXPECT_EQ(l.mtu, 0); }},
		{__LINE__, "texts, the later of a kind replacing the earlier",
		 ack().opt(12, "old").opt(12, "host-a").opt(15, "example.org").opt(17, "/srv/root")
			 .opt(56, "go away").end(),
		 [](const dhcp_lease &l) {
			 // Parsed releases only the final hostname, so the parser has to release "old" when it
			 // stores the second option 12; otherwise a leak checker would report it.
			 EXPECT_STREQ(text(l.hostname), "host-a");
			 EXPECT_STREQ(text(l.dnsdomain), "example.org");
			 EXPECT_STREQ(text(l.rootpath), "/srv/root");
			 EXPECT_STREQ(text(l.message), "go away");
		 }},
		{__LINE__, "two options 6 make one list", ack().opt_addr(6, "192.0.2.53").opt_addr(6, "192.0.2.54").end(),
		 [](const dhcp_lease &l) { EXPECT_EQ(addresses(l.dnsservers), "192.0.2.53 192.0.2.54"); }},
		{__LINE__, "option 6 not a multiple of 4 is skipped",
		 ack().opt(6, Bytes().addr("192.0.2.53").raw({1, 2})).opt_addr(6, "192.0.2.54").end(),
		 [](const dhcp_lease &l) { EXPECT_EQ(addresses(l.dnsservers), "192.0.2.54"); }},
		{__LINE__, "search list", ack().opt(119, Bytes{3, 'o', 'n', 'e', 0, 3, 't', 'w', 'o', 0}).end(),
		 [](const dhcp_lease &l) { EXPECT_STREQ(text(l.dnssearch), "one two"); }},
		{__LINE__, "a search text of 512 bytes", ack().opt(119, repeated_name(8)).end(),
		 [](const dhcp_lease &l) { EXPECT_EQ(text(l.dnssearch), repeated_text(8)); }},
		{__LINE__, "a search text past 512 bytes", ack().opt(119, repeated_name(9)).end(),
		 [](const dhcp_lease &l) { EXPECT_EQ(text(l.dnssearch), repeated_text(9)); }},
		{__LINE__, "a long search text that turns out invalid",
		 ack().opt(119, repeated_name(9).raw({0x40})).end(),
		 [](const dhcp_lease &l) { EXPECT_EQ(l.dnssearch, nullptr); }},
		{__LINE__, "a bad later search list clears an earlier one",
		 ack().opt(119, Bytes{3, 'o', 'n', 'e', 0}).opt(119, Bytes{0x40, 0}).end(),
		 [](const dhcp_lease &l) { EXPECT_EQ(l.dnssearch, nullptr); }},
		{__LINE__, "sip servers by address", ack().opt(120, Bytes{1}.addr("192.0.2.5")).end(),
		 [](const dhcp_lease &l) { EXPECT_STREQ(text(l.sipservers), "192.0.2.5"); }},
		{__LINE__, "sip servers by name, replacing", ack()
			 .opt(120, Bytes{1}.addr("192.0.2.5"))
			 .opt(120, Bytes{0, 3, 's', 'i', 'p', 0})
			 .end(),
		 [](const dhcp_lease &l) { EXPECT_STREQ(text(l.sipservers), "sip"); }},
		{__LINE__, "81 and unknown codes are skipped",
		 ack().opt(81, Bytes{0, 0, 0, 'x'}).opt(150, Bytes{1, 2}).opt(12, "after").end(),
		 [](const dhcp_lease &l) {
			 EXPECT_STREQ(text(l.hostname), "after");
			 // Option 81 is passed over without creating an fqdn record, and the hostname above
			 // shows that the options behind it are still read.
			 EXPECT_EQ(l.fqdn, nullptr);
		 }},
		{__LINE__, "a text option keeps embedded bytes up to its length",
		 ack().opt(15, Bytes{'a', 0, 'b'}).end(),
		 [](const dhcp_lease &l) {
			 // A fatal assertion here leaves only this lambda, which is enough to keep the memcmp
			 // below away from a null pointer.
			 ASSERT_NE(l.dnsdomain, nullptr);
			 // Four bytes are the option's three and the terminator that the parser adds. A string
			 // comparison would stop at the embedded zero and miss the 'b'.
			 EXPECT_EQ(std::memcmp(l.dnsdomain, "a\0b\0", 4), 0);
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
		testing::internal::CaptureStderr();
		Parsed p(Reply().yiaddr("192.0.2.10").options(c.options));
		testing::internal::GetCapturedStderr();
		// Skipped or ignored options do not affect the result, so every row is still an ACK.
		EXPECT_EQ(p.result, DHCP_ACK);
		c.check(p.lease);
	}
}

TEST(Parser, LogsLowMtuAtDebug)
{
	// Both messages are logged at debug level only, so the level has to be raised before the
	// parse.
	setloglevel(LOG_DEBUG);
	// Debug lines go to stdout, unlike the errors that the other tests capture from stderr.
	testing::internal::CaptureStdout();
	Parsed p(Reply().options(ack().opt(26, Bytes().be16(500)).opt(150, Bytes{1}).end()));
	std::string out = testing::internal::GetCapturedStdout();
	// The log level is global to the process, so it is lowered again before the checks and the
	// tests that follow.
	setloglevel(LOG_WARNING);
	EXPECT_NE(out.find("debug, MTU 500 is too low, minimum is 576; ignoring\n"), std::string::npos) << out;
	EXPECT_NE(out.find("debug, no facility to parse DHCP code 150\n"), std::string::npos) << out;
}

TEST(Parser, ClassDefaultNetmaskAndBroadcast)
{
	const struct {
		int line;
		const char *yiaddr;
		Bytes options;
		const char *netmask, *broadcast;
	} cases[] = {
		{__LINE__, "10.1.2.3", Bytes().opt(53, Bytes{5}).end(), "255.0.0.0", "10.255.255.255"},
		{__LINE__, "172.16.1.2", Bytes().opt(53, Bytes{5}).end(), "255.255.0.0", "172.16.255.255"},
		{__LINE__, "192.168.1.7", Bytes().opt(53, Bytes{5}).end(), "255.255.255.0", "192.168.1.255"},
		{__LINE__, "224.0.0.1", Bytes().opt(53, Bytes{5}).end(), "0.0.0.0", "255.255.255.255"},
		{__LINE__, "10.1.2.3", Bytes().opt(53, Bytes{5}).opt_addr(1, "255.255.255.192").end(),
		 "255.255.255.192", "10.1.2.63"},
		{__LINE__, "10.1.2.3", Bytes().opt(53, Bytes{5}).opt_addr(28, "10.1.2.200").end(), "255.0.0.0",
		 "10.1.2.200"},
		// the default follows option 50, not yiaddr
		{__LINE__, "10.1.2.3", Bytes().opt(53, Bytes{5}).opt_addr(50, "192.168.4.4").end(), "255.255.255.0",
		 "192.168.4.255"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "line " << c.line);
		Parsed p(Reply().yiaddr(c.yiaddr).options(c.options));
		EXPECT_EQ(ntoa(p.lease.netmask), c.netmask);
		EXPECT_EQ(ntoa(p.lease.broadcast), c.broadcast);
	}
}

// Option 52 is a set of flags: 1 has file walked as options, 2 has sname walked, and 3 both, file
// first. As later options replace earlier ones, a hostname in sname wins over one in file. Only a
// 52 in the options area counts.
TEST(Parser, OverloadedFileAndSname)
{
	struct Case {
		int line;
		const char *what;
		Reply reply;
		int result;
		// An absent hostname or rootpath shows as "(none)", whereas servername is read directly
		// and shows as an empty string.
		std::string hostname, servername, rootpath;
	};
	// File and sname follow the same end rule as the options area: data must stop before the last
	// byte. In file, 2 + 126 bytes reach the end of its 128 and are refused, while 2 + 125 are
	// read; in sname, 2 + 62 fill all 64. An error in file gives -1 even though the options area
	// had supplied a type, but hostnames read before the error stay in the lease.
	Case cases[] = {
		{__LINE__, "sname is the server's name when not overloaded",
		 Reply().options(ack().end()).sname(Bytes().raw("dhcp.example")), 5, "(none)", "dhcp.example", "(none)"},
		{__LINE__, "52=3 walks file, then sname, and clears servername",
		 Reply().options(ack().opt(52, Bytes{3}).end())
			 .file(Bytes().opt(12, "from-file").opt(17, "/file").end())
			 .sname(Bytes().opt(12, "from-sname").end()),
		 5, "from-sname", "", "/file"},
		{__LINE__, "52=1 leaves sname as the server's name",
		 Reply().options(ack().opt(52, Bytes{1}).end()).file(Bytes().opt(12, "f").end())
			 .sname(Bytes().raw("srv")),
		 5, "f", "srv", "(none)"},
		{__LINE__, "52=2 walks sname only",
		 Reply().options(ack().opt(52, Bytes{2}).end()).file(Bytes().opt(12, "f").end())
			 .sname(Bytes().opt(12, "s").end()),
		 5, "s", "", "(none)"},
		{__LINE__, "52 inside file does not flag sname",
		 Reply().options(ack().opt(52, Bytes{1}).end()).file(Bytes().opt(52, Bytes{2}).end())
			 .sname(Bytes().raw("srv")),
		 5, "(none)", "srv", "(none)"},
		{__LINE__, "53 may come from file", Reply().options(Bytes().opt(52, Bytes{1}).end())
			 .file(Bytes().opt(53, Bytes{2}).end()), 2, "(none)", "", "(none)"},
		{__LINE__, "an error in the options area does not stop a flagged file",
		 Reply().options(Bytes().opt(52, Bytes{1}).raw({15, 0}))
			 .file(Bytes().opt(53, Bytes{5}).opt(12, "f").end()),
		 5, "f", "", "(none)"},
		{__LINE__, "an error in file keeps what came before",
		 Reply().options(ack().opt(52, Bytes{1}).end()).file(Bytes().opt(12, "f").raw({17, 0})),
		 -1, "f", "", "(none)"},
		{__LINE__, "an option running to file's end is refused, not read into the cookie",
		 Reply().options(ack().opt(52, Bytes{1}).end()).file(Bytes().raw({12, 126}).raw(std::string(126, 'x'))),
		 -1, "(none)", "", "(none)"},
		{__LINE__, "an option ending one byte before file's end is read",
		 Reply().options(ack().opt(52, Bytes{1}).end()).file(Bytes().raw({12, 125}).raw(std::string(125, 'x'))),
		 5, std::string(125, 'x'), "", "(none)"},
		{__LINE__, "sname is bounded by its 64 bytes",
		 Reply().options(ack().opt(52, Bytes{2}).end()).sname(Bytes().raw({12, 62}).raw(std::string(62, 's')))
			 .file(Bytes().raw("not read")),
		 -1, "(none)", "", "(none)"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
		testing::internal::CaptureStderr();
		Parsed p(c.reply);
		testing::internal::GetCapturedStderr();
		EXPECT_EQ(p.result, c.result);
		EXPECT_EQ(text(p.lease.hostname), c.hostname);
		EXPECT_EQ(std::string(p.lease.servername), c.servername);
		EXPECT_EQ(text(p.lease.rootpath), c.rootpath);
	}
}

TEST(Parser, ServerNameIsCutTo63Characters)
{
	Reply r;
	r.options(ack().end());
	std::memset(r.m.sname, 'n', sizeof r.m.sname); // no terminator at all
	// File comes right after sname in the message, so a copy that ran past sname would pick up 'f'
	// characters.
	std::memset(r.m.file, 'f', sizeof r.m.file);
	Parsed p(r);
	// Sname has 64 bytes, and the last place is needed for the terminator.
	EXPECT_EQ(std::string(p.lease.servername), std::string(63, 'n'));
}

// Option 121 is used if it decodes, then 249, and only without either are 33 and 3 combined,
// static routes first. The order of the options within the reply does not matter for this choice.
// An option that fails to decode counts as absent, so the next one in rank takes over.
TEST(Parser, RoutePrecedence)
{
	// Each option uses gateways of its own, .1 and .2 here up to .7 below, so the expected text
	// shows which option a route came from.
	const Bytes routers = Bytes().opt(3, Bytes().addr("192.0.2.1").addr("192.0.2.2"));
	const Bytes statics = Bytes().opt(33, Bytes().addr("10.0.0.0").addr("192.0.2.3"));
	const Bytes csr = Bytes().opt(121, Bytes{24, 198, 51, 100}.addr("192.0.2.4").raw({0}).addr("192.0.2.5"));
	const Bytes ms = Bytes().opt(249, Bytes{16, 172, 16}.addr("192.0.2.6"));
	const Bytes bad_csr = Bytes().opt(121, Bytes{33, 1, 2, 3, 4}.addr("192.0.2.7"));
	// The second entry has a prefix of 8 and so needs 6 bytes, but only 3 are left. The complete
	// first entry is lost with it.
	const Bytes short_csr = Bytes().opt(121, Bytes{24, 198, 51, 100}.addr("192.0.2.4").raw({8, 10, 1}));
	const struct {
		int line;
		const char *what;
		Bytes options;
		const char *routes;
		// Rows that leave this out do not check the log at all.
		const char *log = nullptr;
	} cases[] = {
		{__LINE__, "routers alone are default routes", Bytes(routers),
		 "0.0.0.0/0.0.0.0>192.0.2.1, 0.0.0.0/0.0.0.0>192.0.2.2"},
		{__LINE__, "static routes alone, with class netmask", Bytes(statics), "10.0.0.0/255.0.0.0>192.0.2.3"},
		{__LINE__, "static routes first, then routers, in option order", Bytes(routers).raw(statics),
		 "10.0.0.0/255.0.0.0>192.0.2.3, 0.0.0.0/0.0.0.0>192.0.2.1, 0.0.0.0/0.0.0.0>192.0.2.2"},
		{__LINE__, "121 wins over everything", Bytes(routers).raw(statics).raw(ms).raw(csr),
		 "198.51.100.0/255.255.255.0>192.0.2.4, 0.0.0.0/0.0.0.0>192.0.2.5"},
		{__LINE__, "249 wins over 33 and 3", Bytes(routers).raw(ms).raw(statics), "172.16.0.0/255.255.0.0>192.0.2.6"},
		{__LINE__, "an invalid 121 leaves 249 to decide", Bytes(bad_csr).raw(ms).raw(routers),
		 "172.16.0.0/255.255.0.0>192.0.2.6", "err, invalid CIDR of 33 in classless static route\n"},
		{__LINE__, "an invalid 121 leaves 33 and 3 to decide", Bytes(bad_csr).raw(statics).raw(routers),
		 "10.0.0.0/255.0.0.0>192.0.2.3, 0.0.0.0/0.0.0.0>192.0.2.1, 0.0.0.0/0.0.0.0>192.0.2.2"},
		{__LINE__, "a truncated 121 entry drops the whole option", Bytes(short_csr).raw(routers),
		 "0.0.0.0/0.0.0.0>192.0.2.1, 0.0.0.0/0.0.0.0>192.0.2.2",
		 "err, classless static route runs past its option, ignoring\n"},
		{__LINE__, "a later invalid 121 replaces a valid earlier one", Bytes(csr).raw(bad_csr).raw(routers),
		 "0.0.0.0/0.0.0.0>192.0.2.1, 0.0.0.0/0.0.0.0>192.0.2.2"},
		{__LINE__, "a later 3 replaces an earlier one", Bytes(routers).opt_addr(3, "192.0.2.9"),
		 "0.0.0.0/0.0.0.0>192.0.2.9"},
		{__LINE__, "3 not a multiple of 4 is skipped", Bytes().opt(3, Bytes{192, 0, 2, 1, 0}), ""},
		{__LINE__, "no route options, no routes", Bytes(), ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
		testing::internal::CaptureStderr();
		// Rows hold only route options, so the type and the end option are added around them here.
		Parsed p(Reply().options(Bytes().opt(53, Bytes{5}).raw(c.options).end()));
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(p.result, 5);
		// No route at all is an empty string here, since this file's routes() does not mark a null
		// list.
		EXPECT_EQ(routes(p.lease.routes), c.routes);
		if (c.log) {
			EXPECT_NE(err.find(c.log), std::string::npos) << err;
		}
	}
}

TEST(Parser, ReadsNothingOutsideTheRecord)
{
	// A reply in a buffer of exactly one record, the last option claiming
	// the largest length: the walk must stop at the record's end. Under
	// ASan a read past it would be reported.
	auto *m = static_cast<dhcpmessage *>(std::calloc(1, sizeof(dhcpmessage)));
	ASSERT_NE(m, nullptr);
	// Any byte the walk lands on reads as code 15 or length 15, so it advances 17 bytes at a time
	// and meets no pad or end option that would let it finish early.
	std::memset(m->options, 0x0F, sizeof m->options); // option 15, length 15, ...
	m->options[0] = 53;
	m->options[1] = 1;
	// With a valid type already read, the -1 below can only come from the broken end of the area
	// and not from a missing type.
	m->options[2] = 5;
	m->options[sizeof m->options - 2] = 15;
	m->options[sizeof m->options - 1] = 255;
	dhcp_lease lease;
	std::memset(&lease, 0, sizeof lease);
	testing::internal::CaptureStderr();
	int result = parse_dhcpmessage(&lease, m);
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(result, -1);
	// Domain names decoded before the error remain in the lease, so it has to be released even
	// though the parse failed.
	free_dhcp(&lease);
	std::free(m);
}
