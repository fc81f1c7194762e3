// SPDX-License-Identifier: MIT
// A fixture for the engine's timers and the carrier check: a Run on a manual
// clock with an interface record that has no sockets, bound to 192.0.2.150
// for an hour. Sends go nowhere (the interface does not exist); the state,
// the timer and the lease record say what the engine did.
#pragma once

#include "client/client.hpp"
#include "tests/common/capture.hpp"
#include "tests/common/manual_clock.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace varnel_test {

inline uint32_t ip4(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

class BoundRun : public ::testing::Test {
protected:
	static constexpr uint32_t lease_s = 3600, t1_s = 1800, t2_s = 3150;

	void SetUp() override
	{
		// A renewal or a check opens the packet socket, which needs the
		// privilege even to fail on an interface that does not exist.
		if (::geteuid() != 0)
			GTEST_SKIP() << "opening a packet socket needs root";
		setloglevel(LOG_DEBUG);
		varnel::client::InterfacePtr record(
			static_cast<interface_info *>(xzalloc(sizeof(interface_info))));
		std::strcpy(record->name, "fake0");
		std::strcpy(record->infofile, "/nonexistent/varnel-fake0.info");
		std::strcpy(options.interface, "fake0");
		options.timeout = 20;
		options.persistent = true; // keep the fake host out of it
		run = std::make_unique<varnel::client::Run>(options, std::move(record), nullptr, clock);
	}

	// Bound now, timer at T1; the lease names its server.
	void bind(uint32_t leasetime = lease_s)
	{
		dhcp_lease &lease = run->lease();
		lease.address = ip4("192.0.2.150");
		lease.netmask = ip4("255.255.255.0");
		lease.serveraddress = ip4("192.0.2.1");
		lease.leasetime = leasetime;
		lease.renewaltime = leasetime == 0xffffffffu ? leasetime : t1_s;
		lease.rebindtime = leasetime == 0xffffffffu ? leasetime : t2_s;
		run->iface().previous_address = lease.address;
		run->iface().previous_netmask = lease.netmask;
		run->state = varnel::client::STATE_BOUND;
		run->timeout = leasetime == 0xffffffffu ? 1 : static_cast<int32_t>(t1_s);
		run->persistent = true;
		run->lease_bound();
	}

	// One pass of the loop for the timer: the wait (during which the
	// machine sleeps `sleep_s`) must end with the timer run out.
	varnel::client::Next expire(int64_t sleep_s, std::string *log)
	{
		clock.sleep_in_next_poll(sleep_s * 1000);
		StdCapture cap;
		EXPECT_EQ(wait_for_packet(*run), varnel::client::Woken::timer);
		varnel::client::Next next = handle_timeout(*run);
		*log = cap.out() + cap.err();
		return next;
	}

	// The timer the state set, `exact` but for the rebind's noise: the wait
	// for the renewal's answer ends up to a twentieth of T2 - T1 early.
	void expect_timer(int32_t exact) const
	{
		if (run->state != varnel::client::STATE_REBINDING) {
			EXPECT_EQ(run->timeout, exact);
			return;
		}
		EXPECT_LE(run->timeout, exact);
		EXPECT_GE(run->timeout, exact - int32_t((t2_s - t1_s) / 20));
	}

	ManualClock clock;
	client_options options{};
	std::unique_ptr<varnel::client::Run> run;
};

} // namespace varnel_test
