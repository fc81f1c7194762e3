// SPDX-License-Identifier: MIT
// The lease information file: exact output of the writer, the reader's
// tolerance of hand-written and damaged files, and a real shell sourcing a
// file written from a hostile lease. Files live in a scratch directory; the
// interface record points its infofile there.
#include "configure/configure.hpp"
#include "tests/configure/helpers.hpp"
#include "tests/support/sandbox.hpp"

#include <csignal>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace conf_test;

namespace {

// Counts directory entries other than "." and "..". A directory that cannot be opened also gives
// 0, so a caller expecting a positive count fails on a missing directory instead of passing.
size_t entries_in(const std::string &path)
{
	size_t n = 0;
	if (DIR *d = opendir(path.c_str())) {
		while (dirent *e = readdir(d))
			n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
		closedir(d);
	}
	return n;
}

// GoogleTest builds a new fixture for each test, so the scratch directory, interface record,
// options and lease never carry over between tests. Within one test they do, which is why the
// looping tests reset the lease themselves.
struct InfoTest : ::testing::Test {
	TempDir dir;
	// make_unique value-initialises the record. Tests that never set a client id rely on the null
	// pointer this leaves, since TearDown passes it to free regardless.
	std::unique_ptr<interface_info> iface = std::make_unique<interface_info>();
	client_options options{};
	Lease lease;

	void SetUp() override
	{
		std::strcpy(iface->name, "eth0");
		std::snprintf(iface->infofile, sizeof iface->infofile, "%s",
			      (dir / "varnel-eth0.info").c_str());
		const unsigned char hw[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
		std::memcpy(iface->hwaddr, hw, sizeof hw);
		iface->hwlen = 6;
	}
	// The client id is a separate malloc block that the unique_ptr does not release, so it is
	// freed here, before the record itself goes away.
	void TearDown() override { std::free(iface->clientid); }

	// Sets a value for each key the writer can emit. It stores fresh heap pointers without
	// releasing earlier ones, so the lease must be empty and clientid already freed when it is
	// called; a loop has to clean up first, as WriteReadWriteIsAFixedPoint does.
	void fill_full_lease()
	{
		lease->address = ip("192.168.1.10");
		lease->netmask = ip("255.255.255.0");
		lease->broadcast = ip("192.168.1.255");
		lease->mtu = 1400;
		// Default and ordinary routes are interleaved on purpose: the writer has to sort them into
		// GATEWAYS and ROUTES while keeping the order inside each group.
		lease->routes = routes({{"10.1.0.0", "255.255.0.0", "192.168.1.1"},
					{"0.0.0.0", "0.0.0.0", "192.168.1.1"},
					{"10.2.0.0", "255.255.0.0", "192.168.1.2"},
					{"0.0.0.0", "0.0.0.0", "192.168.1.3"}});
		lease->hostname = xstrdup("o'neil");
		lease->dnsdomain = xstrdup("a.example");
		lease->dnssearch = xstrdup("a.example b.example");
		lease->dnsservers = addresses({"192.168.1.1", "192.168.1.2"});
		lease->fqdn = static_cast<fqdn_reply *>(xzalloc(sizeof(fqdn_reply)));
		// The flags and the two result codes all differ, so a writer that mixed up these fields
		// would show in the exact comparison.
		lease->fqdn->flags = 1;
		lease->fqdn->rcode1 = 2;
		lease->fqdn->rcode2 = 255;
		lease->fqdn->name = xstrdup("host.a.example");
		lease->ntpservers = addresses({"192.168.1.5"});
		lease->nisdomain = xstrdup("nis");
		lease->nisservers = addresses({"192.168.1.6", "192.168.1.7"});
		lease->rootpath = xstrdup("/srv/root");
		lease->sipservers = xstrdup("sip.a.example 192.168.1.8");
		lease->serveraddress = ip("192.168.1.1");
		std::strcpy(lease->servername, "server");
		lease->leasedfrom = 1700000000;
		lease->leasetime = 3600;
		lease->renewaltime = 1800;
		lease->rebindtime = 3150;
		std::strcpy(options.classid, "class");
		iface->clientid = static_cast<unsigned char *>(xmalloc(3));
		// The id is raw bytes with a separate length, not a string; the writer prints it as
		// colon-separated hex, here 01:02:ff.
		std::memcpy(iface->clientid, "\x01\x02\xff", 3);
		iface->clientid_len = 3;
	}

	std::string file() const { return varnel_test::read_file(iface->infofile); }
	// Replaces the information file with exactly these bytes, embedded NULs included. It returns
	// void because ASSERT_NE needs that, and a failed assertion leaves only this helper, not the
	// calling test.
	void put(const std::string &text) const
	{
		FILE *f = std::fopen(iface->infofile, "wb");
		ASSERT_NE(f, nullptr);
		std::fwrite(text.data(), 1, text.size(), f);
		std::fclose(f);
	}
};

TEST_F(InfoTest, WritesEveryKeyInOrder)
{
	fill_full_lease();
	EXPECT_EQ(write_info(iface.get(), lease.get(), &options, true), 1);
	EXPECT_EQ(file(), "IPADDR='192.168.1.10'\n"
			  "NETMASK='255.255.255.0'\n"
			  "NETWORK='192.168.1.0'\n"
			  "BROADCAST='192.168.1.255'\n"
			  "MTU='1400'\n"
			  "ROUTES='10.1.0.0,255.255.0.0,192.168.1.1 10.2.0.0,255.255.0.0,192.168.1.2'\n"
			  "GATEWAYS='192.168.1.1 192.168.1.3'\n"
			  "HOSTNAME='o'\\''neil'\n"
			  "DNSDOMAIN='a.example'\n"
			  "DNSSEARCH='a.example b.example'\n"
			  "DNSSERVERS='192.168.1.1 192.168.1.2'\n"
			  "FQDNFLAGS='1'\n"
			  "FQDNRCODE1='2'\n"
			  "FQDNRCODE2='255'\n"
			  "FQDNHOSTNAME='host.a.example'\n"
			  "NTPSERVERS='192.168.1.5'\n"
			  "NISDOMAIN='nis'\n"
			  "NISSERVERS='192.168.1.6 192.168.1.7'\n"
			  "ROOTPATH='/srv/root'\n"
			  "SIPSERVERS='sip.a.example 192.168.1.8'\n"
			  "DHCPSID='192.168.1.1'\n"
			  "DHCPSNAME='server'\n"
			  "LEASEDFROM='1700000000'\n"
			  "LEASETIME='3600'\n"
			  "RENEWALTIME='1800'\n"
			  "REBINDTIME='3150'\n"
			  "INTERFACE='eth0'\n"
			  "CLASSID='class'\n"
			  "CLIENTID='01:02:ff'\n"
			  "DHCPCHADDR='00:1a:2b:3c:4d:5e'\n");
}

TEST_F(InfoTest, RoundTripKeepsWhatTheReaderKnows)
{
	fill_full_lease();
	ASSERT_EQ(write_info(iface.get(), lease.get(), &options, true), 1);
	// Reading into a second, empty lease makes sure that the values checked below come from the
	// file and not from the lease that was written.
	Lease back;
	ASSERT_EQ(read_info(iface.get(), back.get()), 1);
	EXPECT_TRUE(back->frominfo);
	EXPECT_EQ(back->address, lease->address);
	EXPECT_EQ(back->netmask, lease->netmask);
	EXPECT_EQ(back->broadcast, lease->broadcast);
	EXPECT_EQ(back->mtu, 1400);
	// Ordinary routes first, then the default routes, each in file order.
	EXPECT_EQ(route_text(back->routes),
		  "10.1.0.0/255.255.0.0/192.168.1.1 10.2.0.0/255.255.0.0/192.168.1.2 "
		  "0.0.0.0/0.0.0.0/192.168.1.1 0.0.0.0/0.0.0.0/192.168.1.3");
	// The reader undoes the writer's escape.
	EXPECT_STREQ(back->hostname, "o'neil");
	EXPECT_STREQ(back->dnsdomain, "a.example");
	EXPECT_STREQ(back->dnssearch, "a.example b.example");
	EXPECT_EQ(address_text(back->dnsservers), "192.168.1.1 192.168.1.2");
	EXPECT_EQ(address_text(back->ntpservers), "192.168.1.5");
	EXPECT_STREQ(back->nisdomain, "nis");
	EXPECT_EQ(address_text(back->nisservers), "192.168.1.6 192.168.1.7");
	EXPECT_STREQ(back->rootpath, "/srv/root");
	EXPECT_EQ(back->sipservers, nullptr); // written for the script only
	// The four FQDN keys are in the file too, but the reader does not rebuild the structure from
	// them.
	EXPECT_EQ(back->fqdn, nullptr);
	EXPECT_EQ(back->serveraddress, lease->serveraddress);
	EXPECT_STREQ(back->servername, "server");
	EXPECT_EQ(back->leasedfrom, 1700000000u);
	EXPECT_EQ(back->leasetime, 3600u);
	EXPECT_EQ(back->renewaltime, 1800u);
	EXPECT_EQ(back->rebindtime, 3150u);
}

TEST_F(InfoTest, ModesLeaveOutLeaseTimes)
{
	lease->address = ip("10.0.0.5");
	lease->netmask = ip("255.0.0.0");
	lease->broadcast = ip("10.255.255.255");
	lease->routes = routes({{"0.0.0.0", "0.0.0.0", "10.0.0.1"}});
	lease->leasetime = 60;

	// The lease time of 60 is set, yet an inform write must not mention it. The expected text also
	// shows how unset values differ: MTU, HOSTNAME and CLIENTID lines disappear, while ROUTES and
	// CLASSID are written empty.
	options.inform = true;
	ASSERT_EQ(write_info(iface.get(), lease.get(), &options, true), 1);
	EXPECT_EQ(file(), "IPADDR='10.0.0.5'\nNETMASK='255.0.0.0'\nNETWORK='10.0.0.0'\n"
			  "BROADCAST='10.255.255.255'\nROUTES=''\nGATEWAYS='10.0.0.1'\n"
			  "INTERFACE='eth0'\nCLASSID=''\nDHCPCHADDR='00:1a:2b:3c:4d:5e'\n");

	// Test mode prints on standard output, without LEASEDFROM, and neither
	// looks at nor touches the file.
	options.inform = false;
	options.test = true;
	put("untouched\n");
	LogCapture out;
	// Overwriting is refused here and the file exists, a combination that makes an ordinary write
	// return without writing. Finding LEASETIME in the output therefore proves that test mode
	// skips that check.
	ASSERT_EQ(write_info(iface.get(), lease.get(), &options, false), 1);
	const std::string &printed = out.stop();
	EXPECT_NE(printed.find("LEASETIME='60'\n"), std::string::npos) << printed;
	EXPECT_EQ(printed.find("LEASEDFROM"), std::string::npos) << printed;
	EXPECT_EQ(file(), "untouched\n");
}

TEST_F(InfoTest, OverwriteFalseLeavesAnExistingFile)
{
	lease->address = ip("10.0.0.5");
	put("IPADDR='10.9.9.9'\n");
	// Keeping an existing file also counts as success and returns 1, so the return value cannot
	// tell whether anything was written; the file content has to be compared.
	EXPECT_EQ(write_info(iface.get(), lease.get(), &options, false), 1);
	EXPECT_EQ(file(), "IPADDR='10.9.9.9'\n");
	EXPECT_EQ(write_info(iface.get(), lease.get(), &options, true), 1);
	// rfind with position 0 can match only at the start of the text, so this is a prefix test that
	// ignores the remaining keys.
	EXPECT_EQ(file().rfind("IPADDR='10.0.0.5'\n", 0), 0u);
}

TEST_F(InfoTest, UnopenableFilesAreLoggedAndLeaveTheLeaseAlone)
{
	// The parent directory is never created, so opening the file fails for the writer as well as
	// for the reader.
	std::snprintf(iface->infofile, sizeof iface->infofile, "%s",
		      (dir / "missing-dir/varnel-eth0.info").c_str());
	{
		// The inner block ends this capture before the second one starts, keeping the writer's
		// message apart from the reader's.
		LogCapture log;
		EXPECT_EQ(write_info(iface.get(), lease.get(), &options, true), 0);
		EXPECT_NE(log.stop().find("fopen `" + std::string(iface->infofile) +
					  "': No such file or directory"),
			  std::string::npos);
	}
	LogCapture log;
	EXPECT_EQ(read_info(iface.get(), lease.get()), 0);
	EXPECT_NE(log.stop().find("lease information file `" + std::string(iface->infofile) +
				  "' does not exist"),
		  std::string::npos);
	EXPECT_FALSE(lease->frominfo);
}

// One damaged or hand-written file per case: what the lease holds after
// reading it, and the error lines the reader logged.
struct ReadCase {
	// Source line of the table row. All cases run in one loop, so the trace needs it to say which
	// row failed.
	int line;
	std::string file;
	std::function<void(const dhcp_lease &)> check;
	// Messages without the leading "err, " and the line end, which the loop adds. The number of
	// error lines must match the size of this list, so an empty list demands that no error is
	// logged.
	std::vector<std::string> logged;
};

TEST_F(InfoTest, ReaderTakesWhatItCanAndLogsTheRest)
{
	// Far longer than a typical fixed line buffer, so the reader has to join a long line correctly
	// instead of splitting it into several.
	const std::string long_name(20000, 'h');
	static const char binary[] = "\x01\xff\x00IPADDR='10.0.0.9'\n\x80\x81\nIPADDR='10.0.0.5'\n";
	// The explicit length keeps the bytes after the embedded NUL; building the string from the
	// pointer alone would stop after two bytes. The 1 taken off is the literal's own terminator.
	const std::string binary_file(binary, sizeof binary - 1);
	const std::vector<ReadCase> cases = {
		{__LINE__, "IPADDR=10.0.0.5\n",
		 [](const dhcp_lease &l) { EXPECT_EQ(l.address, ip("10.0.0.5")); }, {}},
		{__LINE__, "IPADDR=\"10.0.0.5\"\n",
		 [](const dhcp_lease &l) { EXPECT_EQ(l.address, ip("10.0.0.5")); }, {}},
		{__LINE__, "  \t IPADDR='10.0.0.5'\n",
		 [](const dhcp_lease &l) { EXPECT_EQ(l.address, ip("10.0.0.5")); }, {}},
		// Blanks around "=" belong to key and value: no key matches.
		{__LINE__, "IPADDR = '10.0.0.5'\n",
		 [](const dhcp_lease &l) { EXPECT_EQ(l.address, 0u); }, {}},
		{__LINE__, "# IPADDR='10.0.0.5'\nIPADDR\n='10.0.0.6'\nIPADDR=''\nipaddr='10.0.0.7'\n\n",
		 [](const dhcp_lease &l) { EXPECT_EQ(l.address, 0u); }, {}},
		{__LINE__, "IPADDR='10.0.0.300'\nNETMASK='255.255.255.0'\n",
		 [](const dhcp_lease &l) {
			 // 300 does not fit an octet, so the address stays 0, but the error costs only that
			 // key: the netmask on the next line is still taken.
			 EXPECT_EQ(l.address, 0u);
			 EXPECT_EQ(l.netmask, ip("255.255.255.0"));
		 },
		 {"IPADDR `10.0.0.300': Invalid argument"}},
		{__LINE__, "ROUTES='10.1.0.0,255.255.0.0,10.0.0.1 bad 10.2.0.0,255.255.0.0,10.0.0.1'\n",
		 [](const dhcp_lease &l) {
			 EXPECT_EQ(route_text(l.routes), "10.1.0.0/255.255.0.0/10.0.0.1");
		 },
		 {"read_info ROUTES `bad,,': invalid route"}},
		{__LINE__,
		 "ROUTES='10.1.0.0,255.255.0.0,10.0.0.1'\nROUTES='x,255.0.0.0,10.0.0.1'\n"
		 "ROUTES='10.3.0.0,y,10.0.0.1'\nROUTES='10.4.0.0,255.0.0.0,z'\n"
		 "ROUTES='10.5.0.0,255.255.0.0,10.0.0.2,extra'\n",
		 [](const dhcp_lease &l) {
			 // The three bad routes sit on lines of their own, so the routes on the first and last
			 // lines both survive. A fourth field such as "extra" is ignored without an error.
			 EXPECT_EQ(route_text(l.routes),
				   "10.1.0.0/255.255.0.0/10.0.0.1 10.5.0.0/255.255.0.0/10.0.0.2");
		 },
		 {"read_info ROUTES `x': not a valid destination address",
		  "read_info ROUTES `y': not a valid netmask address",
		  "read_info ROUTES `z': not a valid gateway address"}},
		{__LINE__, "ROUTES=''\nGATEWAYS='10.0.0.1 x 10.0.0.2'\n",
		 [](const dhcp_lease &l) {
			 EXPECT_EQ(route_text(l.routes),
				   "0.0.0.0/0.0.0.0/10.0.0.1 0.0.0.0/0.0.0.0/10.0.0.2");
		 },
		 {"GATEWAYS `x': Invalid argument"}},
		{__LINE__, "DNSSERVERS='10.0.0.1 x'\n",
		 [](const dhcp_lease &l) { EXPECT_EQ(l.dnsservers, nullptr); },
		 {"DNSSERVERS: invalid address `x'"}},
		// A key given twice: the later value replaces the first (and the
		// first list is released); routes add up.
		{__LINE__,
		 "DNSSERVERS='10.0.0.1 10.0.0.2'\nDNSSERVERS='10.0.0.3'\nHOSTNAME='a'\nHOSTNAME='b'\n"
		 "NTPSERVERS='10.0.0.4'\nNTPSERVERS='bad'\nGATEWAYS='10.0.0.1'\nGATEWAYS='10.0.0.1'\n",
		 [](const dhcp_lease &l) {
			 EXPECT_EQ(address_text(l.dnsservers), "10.0.0.3");
			 EXPECT_STREQ(l.hostname, "b");
			 EXPECT_EQ(l.ntpservers, nullptr);
			 // Routes are not checked for duplicates, so the same gateway given twice gives two
			 // default routes.
			 EXPECT_EQ(route_text(l.routes),
				   "0.0.0.0/0.0.0.0/10.0.0.1 0.0.0.0/0.0.0.0/10.0.0.1");
		 },
		 {"NTPSERVERS: invalid address `bad'"}},
		{__LINE__, "LEASETIME='3600s'\nRENEWALTIME='soon'\nMTU='1500'\nREBINDTIME=''\n",
		 [](const dhcp_lease &l) {
			 // Leading digits are enough: "3600s" reads as 3600 with no error. "soon" has no
			 // digits, so it is logged and the field stays 0, while the empty REBINDTIME is passed
			 // over silently.
			 EXPECT_EQ(l.leasetime, 3600u);
			 EXPECT_EQ(l.renewaltime, 0u);
			 EXPECT_EQ(l.mtu, 1500);
		 },
		 {"RENEWALTIME `soon': not a valid number"}},
		// CRLF endings: the carriage return stays in the value (and is
		// shown escaped in the log line).
		{__LINE__, "IPADDR='10.0.0.5'\r\nHOSTNAME='h'\r\n",
		 [](const dhcp_lease &l) {
			 EXPECT_EQ(l.address, 0u);
			 // The value ends in a carriage return and not in a quote, so the closing quote is not
			 // stripped and both characters stay in the text.
			 EXPECT_STREQ(l.hostname, "h'\r");
		 },
		 {"IPADDR `10.0.0.5'\\x0d': Invalid argument"}},
		// Escaped quotes come back as quotes; a lone quote and a cut
		// escape from a hand-written file stay as they are.
		{__LINE__, "HOSTNAME='o'\\''neil'\nDNSDOMAIN=a'b\nROOTPATH=''\\'''\nNISDOMAIN='x'\\'\n",
		 [](const dhcp_lease &l) {
			 EXPECT_STREQ(l.hostname, "o'neil");
			 EXPECT_STREQ(l.dnsdomain, "a'b");
			 EXPECT_STREQ(l.rootpath, "'");
			 EXPECT_STREQ(l.nisdomain, "x'\\");
		 },
		 {}},
		// Binary bytes, a NUL among them: that line ends early and has no "=".
		{__LINE__, binary_file,
		 [](const dhcp_lease &l) { EXPECT_EQ(l.address, ip("10.0.0.5")); }, {}},
		{__LINE__, "HOSTNAME='" + long_name + "'\nDHCPSNAME='" + long_name + "'\n",
		 [&](const dhcp_lease &l) {
			 EXPECT_EQ(l.hostname, long_name);
			 // The host name is stored at full length, but the server name has a fixed field and
			 // is cut to 63 characters plus the terminator.
			 EXPECT_EQ(std::string(l.servername), long_name.substr(0, 63));
		 },
		 {}},
		// Last line without a newline, and a lone quote as the value.
		{__LINE__, "HOSTNAME='x'\nIPADDR='\nDNSDOMAIN='d'",
		 [](const dhcp_lease &l) {
			 // The lone quote given for IPADDR must not swallow the following line or log an
			 // error; the keys on both sides of it are still read.
			 EXPECT_STREQ(l.hostname, "x");
			 EXPECT_STREQ(l.dnsdomain, "d");
		 },
		 {}},
		{__LINE__, "",
		 [](const dhcp_lease &l) {
			 // An empty file is a successful read. The lease is marked as coming from the file
			 // although no key was set.
			 EXPECT_TRUE(l.frominfo);
			 EXPECT_EQ(l.routes, nullptr);
		 },
		 {}},
	};
	for (const ReadCase &c : cases) {
		SCOPED_TRACE(::testing::Message() << "case at line " << c.line);
		put(c.file);
		// Routes add up and unset keys keep their old value, so without a reset one case's data
		// would leak into the next.
		lease.reset();
		LogCapture log;
		// Damaged content never makes the read fail: in all these cases the result is 1 and the
		// problems show only in the log.
		EXPECT_EQ(read_info(iface.get(), lease.get()), 1);
		const std::string &text = log.stop();
		EXPECT_TRUE(lease->frominfo);
		c.check(lease.l);
		size_t errors = 0;
		// Moving pos one past the start of the match stops find from returning the same error
		// again.
		for (size_t pos = 0; (pos = text.find("err, ", pos)) != std::string::npos; ++pos)
			++errors;
		EXPECT_EQ(errors, c.logged.size()) << text;
		for (const std::string &want : c.logged)
			EXPECT_NE(text.find("err, " + want + "\n"), std::string::npos)
				<< "missing: " << want << "\nlog:\n"
				<< text;
	}
}

// The function returns a heap string that the caller frees, and a null input gives an empty
// string, not null. A quote grows from one byte to four, so two quotes in a row come out as eight
// bytes, while a control byte is replaced one for one.
TEST(InfoHelpers, CleanmetasEscapesQuotesAndMasksControlBytes)
{
	struct {
		const char *in;
		const char *out;
	} cases[] = {
		{nullptr, ""}, {"", ""}, {"o'neil", "o'\\''neil"}, {"''", "'\\'''\\''"},
		{"$(x) `y` \"z\" \\n", "$(x) `y` \"z\" \\n"},
		// Every byte below 0x20 and DEL; 0x80 and above are not control bytes.
		{"a\nb\rc\td\x01\x1f\x7f\x80\xff", "a?b?c?d???\x80\xff"},
		{"\n'\n", "?'\\''?"},
	};
	for (const auto &c : cases) {
		char *out = varnel::configure::cleanmetas(c.in);
		EXPECT_STREQ(out, c.out);
		std::free(out);
	}
}

// A shell that sources the file must see every value exactly as stored (the
// server's bytes, control bytes as '?') and run nothing.
TEST_F(InfoTest, ShellSourcingGetsDataAndRunsNothing)
{
	// The embedded commands would create this file, so its absence after the shell has run shows
	// that none of them was executed.
	const std::string marker = dir / "ran";
	const std::string hostile[] = {
		"$(touch " + marker + ")",
		"`touch " + marker + "`",
		"x'; touch " + marker + "; '",
		"a\nIPADDR='6.6.6.6'\ntouch " + marker + "\n",
		"'\\''\"$HOME\"\\\\;|&<>*?[a]{b}~ #c",
		"'",
		"trailing newline\n",
	};
	for (const std::string &text : hostile) {
		SCOPED_TRACE(text);
		// What the file stores: control bytes as '?'.
		std::string stored = text;
		// The expected text is worked out here without calling cleanmetas, so a fault there cannot
		// hide itself. The cast matters where char is signed: bytes from 0x80 up would be negative
		// and wrongly count as below 0x20.
		for (char &c : stored)
			if (static_cast<unsigned char>(c) < 0x20)
				c = '?';
		lease.reset();
		lease->address = ip("10.0.0.5");
		lease->netmask = ip("255.0.0.0");
		lease->hostname = xstrdup(text.c_str());
		// The leading "d" covers a value in which the hostile text does not directly follow the
		// opening quote.
		lease->dnsdomain = xstrdup(("d" + text).c_str());
		lease->dnssearch = xstrdup(text.c_str());
		lease->rootpath = xstrdup(text.c_str());
		lease->sipservers = xstrdup(text.c_str());
		lease->nisdomain = xstrdup(text.c_str());
		lease->fqdn = static_cast<fqdn_reply *>(xzalloc(sizeof(fqdn_reply)));
		lease->fqdn->name = xstrdup(text.c_str());
		// Server name and class id are fixed fields, so long texts are cut here, before the writer
		// sees them. The checks below expect at most 63 and 47 characters for that reason.
		std::snprintf(lease->servername, sizeof lease->servername, "%s", text.c_str());
		std::snprintf(options.classid, sizeof options.classid, "%s", text.c_str());
		ASSERT_EQ(write_info(iface.get(), lease.get(), &options, true), 1);

		// The script prints each variable into its own file.
		const char *keys[] = {"HOSTNAME", "DNSDOMAIN", "DNSSEARCH", "ROOTPATH", "SIPSERVERS",
				      "NISDOMAIN", "FQDNHOSTNAME", "DHCPSNAME", "CLASSID", "IPADDR"};
		// With set -e a failing command ends the script with a non-zero status, so trouble while
		// sourcing the file is caught by the exit check. One output file per variable avoids
		// needing a separator that the values might contain.
		std::string script = "set -e; . '" + std::string(iface->infofile) + "'";
		for (const char *k : keys)
			script += std::string("; printf '%s' \"$") + k + "\" > '" + (dir / k) + "'";
		pid_t pid = fork();
		if (pid == 0) {
			execl("/bin/sh", "sh", "-c", script.c_str(), (char *)nullptr);
			// Reached only if the shell cannot be started. Leaving through _exit keeps the child
			// from running the rest of the test program, and 127 fails the status check in the
			// parent.
			_exit(127);
		}
		int status = 0;
		waitpid(pid, &status, 0);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
		EXPECT_FALSE(exists(marker));
		for (const char *k : {"HOSTNAME", "DNSSEARCH", "ROOTPATH", "SIPSERVERS", "NISDOMAIN",
				      "FQDNHOSTNAME"})
			EXPECT_EQ(varnel_test::read_file((dir / k).c_str()), stored) << k;
		EXPECT_EQ(varnel_test::read_file((dir / "DNSDOMAIN").c_str()), "d" + stored);
		EXPECT_EQ(varnel_test::read_file((dir / "DHCPSNAME").c_str()),
			  stored.substr(0, 63));
		EXPECT_EQ(varnel_test::read_file((dir / "CLASSID").c_str()), stored.substr(0, 47));
		// One of the hostile texts holds its own IPADDR line; the variable must still have the
		// lease's address after sourcing.
		EXPECT_EQ(varnel_test::read_file((dir / "IPADDR").c_str()), "10.0.0.5");
	}
}

// The sample hook script shipped in docs/ reads the file the way it is
// meant to and prints the values as data.
TEST_F(InfoTest, SampleHookScriptReadsTheFileAsData)
{
	const std::string marker = dir / "ran";
	lease->address = ip("10.0.0.5");
	lease->netmask = ip("255.255.255.0");
	lease->leasetime = 600;
	// Holds a quote, both forms of command substitution and a trailing "*", which an unquoted
	// expansion in the script could replace with file names.
	lease->hostname = xstrdup(("x'$(touch " + marker + ")`touch " + marker + "`*").c_str());
	lease->dnsservers = addresses({"10.0.0.1", "10.0.0.2"});
	lease->routes = routes({{"10.1.0.0", "255.255.0.0", "10.0.0.1"},
				{"0.0.0.0", "0.0.0.0", "10.0.0.254"}});
	ASSERT_EQ(write_info(iface.get(), lease.get(), &options, true), 1);
	const std::string command = "/bin/sh '" VARNEL_SOURCE_DIR "/docs/examples/varnel-hook.sh' '" +
				    std::string(iface->infofile) + "' new";
	// popen hands the command to a shell of its own, which is why the paths in it are
	// single-quoted.
	FILE *p = popen(command.c_str(), "r");
	ASSERT_NE(p, nullptr);
	std::string out;
	char buf[512];
	while (size_t n = std::fread(buf, 1, sizeof buf, p))
		out.append(buf, n);
	// pclose waits for the script and returns its wait status, so 0 means it exited normally with
	// code 0.
	EXPECT_EQ(pclose(p), 0);
	EXPECT_FALSE(exists(marker));
	// The host name must appear literally, with the shell quoting of the file undone. The script
	// prints the default route before the other one, although the lease holds them the other way
	// round.
	EXPECT_EQ(out, "varnel-hook: eth0: new lease 10.0.0.5/255.255.255.0 for 600s, host name 'x'$(touch " +
			       marker + ")`touch " + marker + "`*'\n"
			       "varnel-hook:   DNS server 10.0.0.1\n"
			       "varnel-hook:   DNS server 10.0.0.2\n"
			       "varnel-hook:   default route via 10.0.0.254\n"
			       "varnel-hook:   route to 10.1.0.0/255.255.0.0 via 10.0.0.1\n");
}

// A text a server sent can hold line breaks; stored, it must not become
// lines of its own that a recall would apply.
TEST_F(InfoTest, ServerTextCannotAddLinesToTheFile)
{
	lease->address = ip("192.0.2.150");
	lease->netmask = ip("255.255.255.0");
	lease->routes = routes({{"0.0.0.0", "0.0.0.0", "192.0.2.1"}});
	lease->dnsservers = addresses({"192.0.2.53"});
	// The injected lines have no quotes, a form the reader accepts, so a real line break here
	// would turn them into working keys on the next read.
	lease->dnsdomain =
		xstrdup("lab.example\nIPADDR=10.66.66.66\nGATEWAYS=10.66.0.1\nDNSSERVERS=6.6.6.6");
	lease->hostname = xstrdup("h\r\nNETMASK='0.0.0.0'");
	std::strcpy(lease->servername, "s\nDHCPSID='6.6.6.6'");
	ASSERT_EQ(write_info(iface.get(), lease.get(), &options, true), 1);
	const std::string text = file();
	EXPECT_NE(text.find("DNSDOMAIN='lab.example?IPADDR=10.66.66.66?GATEWAYS=10.66.0.1?"
			    "DNSSERVERS=6.6.6.6'\n"),
		  std::string::npos)
		<< text;
	// Carriage return and line feed are masked separately, hence the two question marks. The
	// text's last quote becomes '\'' and is followed by the closing quote of the value.
	EXPECT_NE(text.find("HOSTNAME='h??NETMASK='\\''0.0.0.0'\\'''\n"), std::string::npos) << text;
	Lease back;
	ASSERT_EQ(read_info(iface.get(), back.get()), 1);
	EXPECT_EQ(back->address, ip("192.0.2.150"));
	EXPECT_EQ(back->netmask, ip("255.255.255.0"));
	EXPECT_EQ(route_text(back->routes), "0.0.0.0/0.0.0.0/192.0.2.1");
	EXPECT_EQ(address_text(back->dnsservers), "192.0.2.53");
	// The lease never had a server address, so anything but 0 would have come from the DHCPSID
	// text hidden in the server name.
	EXPECT_EQ(back->serveraddress, 0u);
	EXPECT_STREQ(back->hostname, "h??NETMASK='0.0.0.0'");
}

// Write, read and write again give the same file, for texts full of quotes
// and for routes that only look like default routes.
TEST_F(InfoTest, WriteReadWriteIsAFixedPoint)
{
	// Mostly texts that resemble the writer's own escape or end in a quote or backslash, where
	// removing the outer quotes and undoing the escape could take too much or too little.
	const char *texts[] = {"o'neil", "'", "''", "'\\''", "x'\\'", "\\'", "a\nb\x7f", "\"q\"",
			       "'\"", "ends with '", "=a=b="};
	for (const char *text : texts) {
		SCOPED_TRACE(text);
		lease.reset();
		// fill_full_lease overwrites the client id pointer, so the block from the previous round
		// is released first. In the first round it is null and free does nothing; TearDown
		// releases the last one.
		std::free(iface->clientid);
		fill_full_lease();
		std::free(lease->hostname);
		lease->hostname = xstrdup(text);
		std::free(lease->rootpath);
		lease->rootpath = xstrdup(text);
		std::snprintf(lease->servername, sizeof lease->servername, "%s", text);
		free_route(lease->routes);
		lease->routes = routes({{"0.0.0.0", "128.0.0.0", "192.168.1.1"},
					{"128.0.0.0", "128.0.0.0", "192.168.1.1"},
					{"0.0.0.0", "255.0.0.0", "192.168.1.2"},
					{"0.0.0.0", "0.0.0.0", "192.168.1.3"}});
		// The keys only the hook script reads drop out in the first
		// round; from then on the file stays as it is.
		ASSERT_EQ(write_info(iface.get(), lease.get(), &options, true), 1);
		Lease once, back;
		ASSERT_EQ(read_info(iface.get(), once.get()), 1);
		ASSERT_EQ(write_info(iface.get(), once.get(), &options, true), 1);
		// Taken after the second write, because the first still had FQDN and SIPSERVERS lines that
		// reading loses. The third write must reproduce this text exactly.
		const std::string first = file();
		ASSERT_EQ(read_info(iface.get(), back.get()), 1);
		ASSERT_EQ(write_info(iface.get(), back.get(), &options, true), 1);
		EXPECT_EQ(file(), first);
		std::string stored = text;
		for (char &c : stored)
			if (varnel::configure::is_control(static_cast<unsigned char>(c)))
				c = '?';
		EXPECT_EQ(std::string(back->hostname), stored);
		EXPECT_EQ(std::string(back->rootpath), stored);
		EXPECT_EQ(std::string(back->servername), stored);
		// Only netmask 0 is a default route: the /1 and /8 routes keep
		// their netmasks.
		EXPECT_NE(first.find("ROUTES='0.0.0.0,128.0.0.0,192.168.1.1 128.0.0.0,128.0.0.0,"
				     "192.168.1.1 0.0.0.0,255.0.0.0,192.168.1.2'\nGATEWAYS='192.168.1.3'\n"),
			  std::string::npos)
			<< first;
		EXPECT_EQ(route_text(back->routes),
			  "0.0.0.0/128.0.0.0/192.168.1.1 128.0.0.0/128.0.0.0/192.168.1.1 "
			  "0.0.0.0/255.0.0.0/192.168.1.2 0.0.0.0/0.0.0.0/192.168.1.3");
	}
}

// A write that fails half-way (here at the file size limit, as on a full
// disk) keeps the old file whole, leaves no temporary file and is logged.
TEST_F(InfoTest, FailedWriteKeepsTheOldFile)
{
	put("IPADDR='10.9.9.9'\n");
	fill_full_lease();
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	// Empties the stdio buffers before the fork; otherwise text pending in them could be printed
	// by parent and child both.
	std::fflush(nullptr);
	// The file size limit applies to the whole process, so it is set in a child and the test
	// program keeps its own.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		dup2(out[1], 2);
		dup2(out[1], 1);
		// By default SIGXFSZ kills the process. Ignored, it lets the write fail with "File too
		// large", the error path under test.
		signal(SIGXFSZ, SIG_IGN);
		// The full lease needs more than 200 bytes: the lines up to ROUTES take 180 and GATEWAYS
		// adds 35, so the limit is hit part-way through the text.
		rlimit limit{200, 200};
		setrlimit(RLIMIT_FSIZE, &limit);
		// The status is inverted: exit code 0 means that write_info reported failure, as wanted.
		// _exit also runs no destructors, so the child does not tear down fixture objects that the
		// parent still uses.
		_exit(write_info(iface.get(), lease.get(), &options, true) == 0 ? 0 : 1);
	}
	// The parent must close its copy of the write end, or the read loop would never see end of
	// file.
	close(out[1]);
	std::string log;
	char buf[512];
	for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
		log.append(buf, size_t(n));
	close(out[0]);
	int status = 0;
	// Waiting comes after the pipe is drained, so a child with much to log cannot block on a full
	// pipe while the parent waits for it.
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
	EXPECT_NE(log.find("err, write `" + std::string(iface->infofile) + "': File too large"),
		  std::string::npos)
		<< log;
	EXPECT_EQ(file(), "IPADDR='10.9.9.9'\n");
	// The old information file must be the only entry left; a leftover temporary file would make
	// it two.
	EXPECT_EQ(entries_in(dir.path), 1u);
}

} // namespace
