// SPDX-License-Identifier: MIT
// A fixture for the engine's timers and the carrier check: a Run on a manual
// clock and the in-memory transport, bound to 192.0.2.150 for an hour. What
// went out is in the transport's record; the state, the deadlines and the
// lease record say what the engine did. No root is needed.
#pragma once

#include "client/client.hpp"
#include "tests/common/capture.hpp"
#include "tests/common/manual_clock.hpp"
#include "tests/engine/memory_transport.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <syslog.h>

namespace varnel_test {

class BoundRun : public ::testing::Test {
protected:
	static constexpr uint32_t lease_s = 3600, t1_s = 1800, t2_s = 3150;

	void SetUp() override
	{
		setloglevel(LOG_DEBUG);
		varnel::client::InterfacePtr record(
			static_cast<interface_info *>(xzalloc(sizeof(interface_info))));
		std::strcpy(record->name, "fake0");
		std::strcpy(record->infofile, "/nonexistent/varnel-fake0.info");
		record->family = 1;
		record->hwlen = 6;
		std::strcpy(options.interface, "fake0");
		options.timeout = 20;
		options.persistent = true; // keep the fake host out of it
		varnel::client::TransportPtr transport(new MemoryTransport(clock));
		wire = static_cast<MemoryTransport *>(transport.get());
		run = std::make_unique<varnel::client::Run>(options, std::move(record), nullptr, clock,
							    std::move(transport));
		run->apply = record_configure;
		host_log = &host;
	}
	void TearDown() override { host_log = nullptr; }

	// Bound now, through an acknowledgement; the lease names its server.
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
		run->persistent = true;
		(void)varnel::client::transition(*run, varnel::client::Step{.to = varnel::client::STATE_BOUND,
									   .xid = varnel::client::Xid::clear,
									   .due = varnel::client::Due::renewal,
									   .bind = true,
									   .bound_at_ms = clock.boot_ms()});
		bound_at_ms = clock.boot_ms();
	}

	// One pass of the loop for the timer: the waits (during which the
	// machine sleeps `sleep_s`) end with the timer due.
	varnel::client::Next expire(int64_t sleep_s, std::string *log)
	{
		clock.sleep_in_next_poll(sleep_s * 1000);
		StdCapture cap;
		EXPECT_EQ(wait_for_timer(*run), varnel::client::Woken::timer);
		varnel::client::Next next = handle_timeout(*run);
		*log = cap.out() + cap.err();
		return next;
	}

	// A point `seconds` into the lease, give or take the fleet's noise: a
	// deadline of the lease at most a twentieth of it early, never late.
	void expect_lease_point(int64_t deadline_ms, uint32_t seconds) const
	{
		EXPECT_LE(deadline_ms, bound_at_ms + int64_t{seconds} * 1000);
		EXPECT_GE(deadline_ms, bound_at_ms + int64_t{seconds - seconds / 20} * 1000 - 1000);
	}

	ManualClock clock;
	client_options options{};
	std::unique_ptr<varnel::client::Run> run;
	MemoryTransport *wire = nullptr;
	HostLog host;
	int64_t bound_at_ms = 0;
};

} // namespace varnel_test
