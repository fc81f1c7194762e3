// SPDX-License-Identifier: MIT
// Client setup, lease recall and the DUID store against a dummy interface
// inside the test sandbox: the starting address, what happens to the
// interface's addresses, the four forms of the client identifier, the ageing
// of a stored lease, and the stored DUID on disk.
#include "client/client.hpp"
#include "tests/common/capture.hpp"
#include "tests/common/manual_clock.hpp"
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>
#include <regex>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <net/if.h>
#include <string>
#include <syslog.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using namespace varnel::client;
using varnel_test::read_file;
using varnel_test::sh;
using varnel_test::sh_out;
using varnel_test::write_file;

namespace {

uint32_t ip(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

std::vector<uint8_t> bytes(const unsigned char *p, size_t n) { return {p, p + n}; }

class Setup : public ::testing::Test {
protected:
	void SetUp() override
	{
		VARNEL_REQUIRE_SANDBOX();
		setloglevel(LOG_DEBUG);
		sh("ip link del eng0 2>/dev/null; ip link del engine0 2>/dev/null; true");
		ASSERT_EQ(sh("ip link add eng0 address 02:00:00:00:aa:01 type veth peer name eng0p && ip link set eng0p up"), 0);
		sh("rm -f /var/lib/varnel/*");
		std::memset(&options, 0, sizeof options);
	}
	void TearDown() override { run.reset(); }

	// A run as dhcp_run builds it, for `name`.
	void make_run(const char *name = "eng0")
	{
		run.reset();
		std::strcpy(options.interface, name);
		InterfacePtr iface(read_interface(name));
		ASSERT_NE(iface, nullptr);
		run = std::make_unique<varnel::client::Run>(options, std::move(iface), nullptr, clock);
	}
	// Seconds until the recalled lease's renewal when it is bound now.
	int64_t renewal_left_s()
	{
		const Deadlines d = lease_deadlines(run->lease(), stored_start_ms(*run, run->lease()));
		return std::max<int64_t>(d.renew_ms - clock.boot_ms(), 0) / 1000;
	}

	std::string addresses(const char *name = "eng0")
	{
		return sh_out(std::string("ip -4 -o addr show dev ") + name + " | awk '{print $4}'");
	}

	varnel_test::ManualClock clock;
	client_options options{};
	std::unique_ptr<varnel::client::Run> run;
};

TEST_F(Setup, PlainOptionsStartFromNothingAndFlushTheInterface)
{
	ASSERT_EQ(sh("ip addr add 192.0.2.9/24 dev eng0"), 0);
	make_run();
	EXPECT_TRUE(client_setup(*run));
	EXPECT_EQ(run->state(), STATE_INIT);
	EXPECT_EQ(run->request().type, 0);
	EXPECT_EQ(run->lease().address, 0u);
	EXPECT_EQ(run->lease().netmask, 0u);
	EXPECT_EQ(run->lease().broadcast, 0xffffffffu);
	EXPECT_EQ(addresses(), "");
	const interface_info *iface = &run->iface();
	EXPECT_EQ(bytes(iface->clientid, iface->clientid_len),
		  (std::vector<uint8_t>{0x01, 0x02, 0x00, 0x00, 0x00, 0xaa, 0x01}));
}

TEST_F(Setup, RequestedAddressGetsItsClassNetmaskAndBroadcast)
{
	make_run();
	options.request_address = ip("10.1.2.3");
	EXPECT_TRUE(client_setup(*run));
	EXPECT_EQ(run->lease().address, ip("10.1.2.3"));
	EXPECT_EQ(run->lease().netmask, ip("255.0.0.0"));
	EXPECT_EQ(run->lease().broadcast, ip("10.255.255.255"));
}

TEST_F(Setup, TestModeLeavesTheInterfaceAlone)
{
	ASSERT_EQ(sh("ip addr add 192.0.2.9/24 dev eng0"), 0);
	make_run();
	options.test = true;
	EXPECT_TRUE(client_setup(*run));
	EXPECT_EQ(addresses(), "192.0.2.9/24\n");
}

TEST_F(Setup, ClientIdentifierTakesTheUsersTextOrBytes)
{
	const struct {
		int line;
		const char *text;
		std::vector<uint8_t> want;
	} cases[] = {
		{__LINE__, "01:02:03", {0x01, 0x02, 0x03}},
		{__LINE__, "host-a", {0x00, 'h', 'o', 's', 't', '-', 'a'}},
		// Not a full hex pair: text.
		{__LINE__, "01:02:3", {0x00, '0', '1', ':', '0', '2', ':', '3'}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		make_run();
		std::strcpy(options.clientid, c.text);
		ASSERT_TRUE(client_setup(*run));
		EXPECT_EQ(bytes(run->iface().clientid, run->iface().clientid_len), c.want);
	}
}

TEST_F(Setup, DuidIdentifierCarriesTheIaidOfTheInterface)
{
	// Four characters: the name itself is the IAID.
	make_run();
	options.use_duid = true;
	ASSERT_TRUE(client_setup(*run));
	const interface_info *iface = &run->iface();
	ASSERT_EQ(iface->clientid_len, 5u + 14u);
	EXPECT_EQ(bytes(iface->clientid, 9),
		  (std::vector<uint8_t>{0xff, 'e', 'n', 'g', '0', 0x00, 0x01, 0x00, 0x01}));
	EXPECT_EQ(bytes(iface->clientid + 13, 6),
		  (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00, 0xaa, 0x01}));
	std::vector<uint8_t> first_duid(iface->clientid + 5, iface->clientid + 19);

	// Any other length: the interface index, network order. Same DUID.
	ASSERT_EQ(sh("ip link add engine0 address 02:00:00:00:aa:02 type veth peer name engine0p"), 0);
	make_run("engine0");
	ASSERT_TRUE(client_setup(*run));
	iface = &run->iface();
	uint32_t index = htonl(if_nametoindex("engine0"));
	EXPECT_EQ(iface->clientid[0], 0xff);
	EXPECT_EQ(std::memcmp(iface->clientid + 1, &index, 4), 0);
	EXPECT_EQ(std::vector<uint8_t>(iface->clientid + 5, iface->clientid + 19), first_duid);
}

TEST_F(Setup, RequestWithoutStoredLeaseFails)
{
	make_run();
	options.request = true;
	varnel_test::StdCapture cap;
	EXPECT_FALSE(client_setup(*run));
	EXPECT_NE(cap.err().find("does not exist"), std::string::npos);
}

TEST_F(Setup, InformAddsTheAddressOnlyWhenTheHostLacksIt)
{
	ASSERT_EQ(sh("ip addr add 192.0.2.9/24 dev eng0"), 0);
	make_run();
	options.inform = true;
	options.request_address = ip("192.0.2.9");
	options.request_netmask = ip("255.255.255.0");
	ASSERT_TRUE(client_setup(*run));
	EXPECT_EQ(run->iface().previous_address, 0u);
	EXPECT_FALSE(run->inform_added_address);
	EXPECT_EQ(addresses(), "192.0.2.9/24\n");

	sh("ip addr flush dev eng0");
	make_run();
	ASSERT_TRUE(client_setup(*run));
	EXPECT_EQ(run->iface().previous_address, ip("192.0.2.9"));
	EXPECT_EQ(run->iface().previous_netmask, ip("255.255.255.0"));
	EXPECT_TRUE(run->inform_added_address);
	EXPECT_EQ(addresses(), "192.0.2.9/24\n");
}

TEST_F(Setup, StoredLinkLocalLeaseIsOnlyTakenUpInTheBackground)
{
	// Nobody on the link answers for the address, so the ARP check passes.
	ASSERT_TRUE(write_file("/var/lib/varnel/varnel-eng0.info",
			       "IPADDR='169.254.3.4'\nNETMASK='255.255.0.0'\nBROADCAST='169.254.255.255'\n"));
	make_run();
	options.request = true;
	options.ipv4ll = true;
	{
		varnel_test::StdCapture cap;
		EXPECT_FALSE(client_setup(*run));
		EXPECT_NE(cap.err().find("cannot request a link local address"), std::string::npos);
	}
	make_run();
	options.request = false;
	options.daemonised = true;
	EXPECT_TRUE(client_setup(*run));
	EXPECT_EQ(run->lease().address, ip("169.254.3.4"));

	// Without ipv4ll the stored link-local lease is discarded.
	make_run();
	options.ipv4ll = false;
	varnel_test::StdCapture cap;
	EXPECT_FALSE(client_setup(*run));
	EXPECT_EQ(cap.err().find("cannot request a link local address"), std::string::npos);
	EXPECT_EQ(run->lease().address, 0u);
}

TEST_F(Setup, RecallAgesTheStoredLease)
{
	const long now = static_cast<long>(clock.wall_s());
	const struct {
		int line;
		long leasedfrom; // 0: none
		bool usable;
		int32_t timer;
		const char *log;
	} cases[] = {
		{__LINE__, now - 100, true, 1700, nullptr},
		{__LINE__, now - 3700, false, 0, "lease expired 100 seconds ago"},
		// The clock went back: a start in the future counts as expired.
		{__LINE__, now + 50, false, 0, "lease expired"},
		{__LINE__, 0, true, 1800, nullptr},
		// Past the renewal time but not expired: renew at once.
		{__LINE__, now - 2000, true, 0, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		std::string text = "IPADDR='192.0.2.20'\nNETMASK='255.255.255.0'\nDHCPSID='192.0.2.1'\n"
				   "DHCPSNAME='srv'\nLEASETIME='3600'\nRENEWALTIME='1800'\nREBINDTIME='3150'\n";
		if (c.leasedfrom)
			text += "LEASEDFROM='" + std::to_string(c.leasedfrom) + "'\n";
		ASSERT_TRUE(write_file("/var/lib/varnel/varnel-eng0.info", text));
		make_run();
		varnel_test::StdCapture cap;
		bool usable = get_old_lease(*run) == Recall::usable;
		cap.stop();
		EXPECT_EQ(usable, c.usable) << cap.err();
		EXPECT_NE(cap.out().find("trying to use old lease in `/var/lib/varnel/varnel-eng0.info'"),
			  std::string::npos);
		if (c.usable) {
			// The renewal counts from the stored start, up to a
			// twentieth of T1 early.
			const int64_t left_s = renewal_left_s();
			EXPECT_LE(left_s, c.timer);
			EXPECT_GE(left_s, std::max(c.timer - 1800 / 20, 0));
			const int64_t start_ms = stored_start_ms(*run, run->lease());
			EXPECT_EQ(start_ms, clock.boot_ms() - (c.leasedfrom ? (now - c.leasedfrom) * 1000 : 0));
			EXPECT_EQ(lease_deadlines(run->lease(), start_ms).lease_end_ms, start_ms + 3600 * 1000);
			EXPECT_EQ(run->lease().address, ip("192.0.2.20"));
			EXPECT_EQ(run->lease().serveraddress, 0u);
			EXPECT_EQ(run->lease().servername[0], '\0');
			EXPECT_TRUE(run->lease().frominfo);
		}
		if (c.log) {
			EXPECT_TRUE(std::regex_search(cap.err(), std::regex(c.log))) << cap.err();
		}
	}
}

// The timer is signed and the stored times are not: renewaltime minus the
// elapsed time is worked out in 64 bits, and a stored lease is held to the
// same floors as an acknowledged one, so no file makes the client renew in a
// loop or never.
TEST_F(Setup, RecallAtTheLimitsClampsTheTimerAndHoldsTheFloors)
{
	const long now = static_cast<long>(clock.wall_s());
	const struct {
		int line;
		const char *lease, *t1, *t2;
		int64_t leasedfrom; // 0: none
		int64_t timer;      // seconds to the renewal, before the noise
		uint32_t want_lease, want_t1, want_t2;
		const char *log;
	} cases[] = {
		// The renewal 2^31 s away: past what a signed timer holds before
		// the elapsed time is taken off, inside it after.
		{__LINE__, "4294967294", "2147483648", "4026531840", now - 100, 2147483548,
		 4294967294u, 2147483648u, 4026531840u, nullptr},
		{__LINE__, "4294967294", "4294967293", "4294967293", 0, 4294967293,
		 4294967294u, 4294967293u, 4294967293u, nullptr},
		// The infinite lease keeps its all-ones times.
		{__LINE__, "4294967295", "4294967295", "4294967295", now - 5, 0,
		 4294967295u, 4294967295u, 4294967295u, nullptr},
		// A lease of one second and no renewal times: the floors.
		{__LINE__, "1", "0", "0", 0, 10, 20, 10, 17, "lease time of 1 seconds is too short, using 20 seconds"},
		{__LINE__, "3600", "1", "2", 0, 10, 3600, 10, 17,
		 "renewal time of 1 seconds is too short, using 10 seconds"},
		// A hand-edited file gets the rules of a server's times: T2 past
		// the lease becomes seven eighths, a T1 past T2 half the lease,
		// and never more than T2.
		{__LINE__, "100", "90", "200", 0, 50, 100, 50, 87, nullptr},
		{__LINE__, "100", "60", "30", 0, 30, 100, 30, 30, nullptr},
		// Long past the renewal time, not expired: renew at once, not a
		// wrapped timer of years.
		{__LINE__, "4294967294", "100", "200", now - INT64_C(3000000000), 0, 4294967294u, 100, 200, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		std::string text = std::string("IPADDR='192.0.2.20'\nNETMASK='255.255.255.0'\n") +
				   "LEASETIME='" + c.lease + "'\nRENEWALTIME='" + c.t1 + "'\nREBINDTIME='" +
				   c.t2 + "'\n";
		if (c.leasedfrom)
			text += "LEASEDFROM='" + std::to_string(static_cast<uint32_t>(c.leasedfrom)) + "'\n";
		ASSERT_TRUE(write_file("/var/lib/varnel/varnel-eng0.info", text));
		make_run();
		varnel_test::StdCapture cap;
		const bool usable = get_old_lease(*run) == Recall::usable;
		cap.stop();
		ASSERT_TRUE(usable) << cap.err();
		// Up to a twentieth of T1 early, never late, never wrapped; an
		// infinite lease never renews.
		if (c.want_lease == 0xffffffffu) {
			EXPECT_EQ(lease_deadlines(run->lease(), clock.boot_ms()).renew_ms, never_ms);
		} else {
			const int64_t left_s = renewal_left_s();
			EXPECT_LE(left_s, c.timer);
			EXPECT_GE(left_s, c.timer - int64_t{c.want_t1} / 20 - 1);
		}
		EXPECT_EQ(run->lease().leasetime, c.want_lease);
		EXPECT_EQ(run->lease().renewaltime, c.want_t1);
		EXPECT_EQ(run->lease().rebindtime, c.want_t2);
		if (c.log) {
			EXPECT_NE((cap.out() + cap.err()).find(c.log), std::string::npos)
				<< cap.out() << cap.err();
		}
	}
}

// A stored address that no server may hand out is not applied, whatever
// the file says of its times; a file without an address holds no lease and
// gets no lease times either.
TEST_F(Setup, RecallRefusesAStoredAddressNoServerMayHandOut)
{
	const struct {
		int line;
		const char *address, *netmask;
		const char *why; // nullptr: not refused for its address
	} cases[] = {
		{__LINE__, "127.0.0.5", "255.0.0.0", "a loopback address"},
		{__LINE__, "224.0.0.5", "255.255.255.0", "a multicast address"},
		{__LINE__, "240.0.0.5", "255.255.255.0", "a reserved address"},
		{__LINE__, "255.255.255.255", "255.255.255.0", "the broadcast address"},
		{__LINE__, "192.0.2.255", "255.255.255.0", "the subnet's broadcast address"},
		{__LINE__, "192.0.2.0", "255.255.255.0", "the subnet's network address"},
		{__LINE__, "192.0.2.254", "255.255.255.0", nullptr},
		{__LINE__, "169.254.3.4", "255.255.0.0", nullptr},
	};
	options.ipv4ll = false;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		ASSERT_TRUE(write_file("/var/lib/varnel/varnel-eng0.info",
				       std::string("IPADDR='") + c.address + "'\nNETMASK='" + c.netmask +
					       "'\nLEASETIME='3600'\nRENEWALTIME='1800'\nREBINDTIME='3150'\n"));
		make_run();
		varnel_test::StdCapture cap;
		const Recall recall = get_old_lease(*run);
		cap.stop();
		const std::string refusal = std::string("warn, ignoring stored lease of ") + c.address + ": ";
		if (c.why) {
			EXPECT_EQ(recall, Recall::unusable);
			EXPECT_NE(cap.err().find(refusal + c.why + "\n"), std::string::npos) << cap.err();
		} else {
			EXPECT_EQ(cap.err().find(refusal), std::string::npos) << cap.err();
			// A link-local lease still needs ipv4ll, which is off here.
			const bool link_local = std::string(c.address).starts_with("169.254.");
			EXPECT_EQ(recall, link_local ? Recall::unusable : Recall::usable);
		}
	}

	ASSERT_TRUE(write_file("/var/lib/varnel/varnel-eng0.info", "INTERFACE='eng0'\n"));
	make_run();
	varnel_test::StdCapture cap;
	EXPECT_EQ(get_old_lease(*run), Recall::usable);
	cap.stop();
	EXPECT_EQ(run->lease().address, 0u);
	EXPECT_EQ(run->lease().leasetime, 0u);
	EXPECT_EQ(run->lease().renewaltime, 0u);
	EXPECT_EQ(cap.err().find("too short"), std::string::npos) << cap.err();
}

// An offer is no lease: a run that ends before the acknowledgement (SIGHUP
// while requesting) stores nothing of it, so no later recall applies it.
TEST_F(Setup, OfferedLeaseIsNeverStored)
{
	options.timeout = 20;
	make_run();
	ASSERT_TRUE(client_setup(*run));
	(void)transition(*run, Step{.to = STATE_INIT, .xid = Xid::draw, .at_ms = clock.boot_ms() + 20'000});
	LeasePtr offer = new_lease();
	offer->address = ip("192.0.2.150");
	offer->netmask = ip("255.255.255.0");
	offer->broadcast = ip("192.0.2.255");
	offer->serveraddress = ip("192.0.2.1");
	offer->leasetime = 600;
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_reply(*run, DHCP_OFFER, std::move(offer)), Next::go_on);
	EXPECT_EQ(run->state(), STATE_REQUESTING);
	EXPECT_EQ(run->lease().address, ip("192.0.2.150"));
	EXPECT_EQ(handle_signal(SIGHUP, *run), Next::stop);
	// The end of run.
	run->close_dhcp_socket();
	drop_config(*run);
	cap.stop();
	const std::string info = read_file("/var/lib/varnel/varnel-eng0.info");
	EXPECT_NE(info.find("INTERFACE='eng0'"), std::string::npos) << info;
	for (const char *key : {"IPADDR", "DHCPSID", "LEASETIME", "LEASEDFROM"})
		EXPECT_EQ(info.find(key), std::string::npos) << key << "\n" << info;
	EXPECT_EQ(addresses(), "");

	// And a later recall finds no address to apply.
	make_run();
	varnel_test::StdCapture recall;
	EXPECT_EQ(get_old_lease(*run), Recall::usable);
	recall.stop();
	EXPECT_EQ(run->lease().address, 0u);
}

// ---- DUID store ------------------------------------------------------

class Duid : public Setup {};

TEST_F(Duid, MadeOnceStoredAndReadBack)
{
	make_run();
	unsigned char duid[VARNEL_DUID_LEN];
	// On the clock the DUID is stamped from: time() reads a coarser one,
	// up to a tick behind, so it can still show the second before.
	const auto since_duid_epoch = [] {
		struct timeval now{};
		::gettimeofday(&now, nullptr);
		return static_cast<uint32_t>(now.tv_sec - 946707779);
	};
	const uint32_t before = since_duid_epoch();
	ASSERT_EQ(get_duid(duid, &run->iface()), 14u);
	const uint32_t after = since_duid_epoch();
	EXPECT_EQ(bytes(duid, 4), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x01}));
	uint32_t stamp = uint32_t(duid[4]) << 24 | uint32_t(duid[5]) << 16 | uint32_t(duid[6]) << 8 | duid[7];
	EXPECT_GE(stamp, before);
	EXPECT_LE(stamp, after);
	EXPECT_EQ(bytes(duid + 8, 6), (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00, 0xaa, 0x01}));
	std::string line = read_file(VARNEL_DUIDFILE);
	EXPECT_EQ(line.size(), 42u);
	EXPECT_EQ(line.substr(0, 12), "00:01:00:01:");
	EXPECT_EQ(line.back(), '\n');

	unsigned char again[VARNEL_DUID_LEN];
	ASSERT_EQ(get_duid(again, &run->iface()), 14u);
	EXPECT_EQ(bytes(again, 14), bytes(duid, 14));
	EXPECT_EQ(read_file(VARNEL_DUIDFILE), line);
}

TEST_F(Duid, UnusableStoredLineIsReplaced)
{
	std::string too_long;
	for (int i = 0; i < 131; ++i)
		too_long += i ? ":ab" : "ab";
	const struct {
		int line;
		std::string stored;
	} cases[] = {
		{__LINE__, "not a duid\n"},
		{__LINE__, "\n"},
		{__LINE__, "00:01:0\n"},
		// 131 bytes: one more than a DUID may hold.
		{__LINE__, too_long + "\n"},
	};
	make_run();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		ASSERT_TRUE(write_file(VARNEL_DUIDFILE, c.stored));
		unsigned char duid[VARNEL_DUID_LEN];
		EXPECT_EQ(get_duid(duid, &run->iface()), 14u);
		EXPECT_EQ(read_file(VARNEL_DUIDFILE).size(), 42u);
	}
	// Exactly 130 bytes, upper case: used as it stands.
	std::string max;
	for (int i = 0; i < 130; ++i)
		max += i ? ":AB" : "AB";
	ASSERT_TRUE(write_file(VARNEL_DUIDFILE, max + "\n"));
	unsigned char duid[VARNEL_DUID_LEN];
	EXPECT_EQ(get_duid(duid, &run->iface()), 130u);
	EXPECT_EQ(duid[129], 0xab);
}

TEST_F(Duid, LongHardwareAddressGivesALongerDuid)
{
	interface_info iface{};
	iface.family = 32; // InfiniBand
	iface.hwlen = 20;
	for (int i = 0; i < 20; ++i)
		iface.hwaddr[i] = static_cast<unsigned char>(i + 1);
	unsigned char duid[VARNEL_DUID_LEN];
	ASSERT_EQ(get_duid(duid, &iface), 28u);
	EXPECT_EQ(bytes(duid, 4), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x20}));
	EXPECT_EQ(duid[27], 20);
	EXPECT_EQ(read_file(VARNEL_DUIDFILE).size(), 28u * 3);
}

TEST_F(Duid, MissingStateDirectoryGivesNoDuid)
{
	make_run();
	ASSERT_EQ(sh("rm -rf /var/lib/varnel"), 0);
	unsigned char duid[VARNEL_DUID_LEN];
	varnel_test::StdCapture cap;
	EXPECT_EQ(get_duid(duid, &run->iface()), 0u);
	EXPECT_NE(cap.err().find("fopen `/var/lib/varnel/varnel.duid': No such file or directory"),
		  std::string::npos);
	cap.stop();
	sh("mkdir -p /var/lib/varnel");
	EXPECT_EQ(get_duid(duid, nullptr), 0u);
}

// ---- run entry -------------------------------------------------------

TEST(Run, RejectsMissingOptionsAndUnknownInterfacesBeforeTakingSignals)
{
	EXPECT_EQ(dhcp_run(nullptr, nullptr), -1);
	client_options options{};
	std::strcpy(options.interface, "nosuch0");
	varnel_test::StdCapture cap;
	EXPECT_EQ(dhcp_run(&options, nullptr), -1);
	struct sigaction sa{};
	sigaction(SIGHUP, nullptr, &sa);
	EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

} // namespace
