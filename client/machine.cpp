// SPDX-License-Identifier: MIT
// The one place the machine changes: transition() sets the state, the
// transaction id, the message in flight and the deadlines together and logs
// the change, and resume() puts back a machine the carrier check held. Every
// deadline is absolute on the boot-time clock; the noise, the clamps and the
// ordering of a lease's deadlines are applied here and nowhere else, so a
// suspend needs no arithmetic of its own: a deadline that passed in the
// sleep is simply due.
//
// The noise that keeps a fleet started together from resending and
// renewing in lockstep is drawn here too.
//
// The message in flight is built once, from the lease record as the step
// finds it, and kept: a resend puts the same bytes on the wire with the
// elapsed-seconds field brought up to date, and the DHCP socket is open
// exactly while a message is in flight.
#include "client/client.hpp"
#include "client/guest.hpp"
#include "configure/configure.hpp"
#include "interface/interface.hpp"

#include "dhcp/dhcp.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <syslog.h>

namespace varnel::client {

namespace {

// Silence this long (seconds, give or take the resend noise) before the
// message in flight goes out again.
constexpr int32_t resend_step_s = 3;
// The endless wait grows its step by 3 s up to this.
constexpr int32_t endless_step_max_s = 60;
constexpr uint32_t infinite_lease = 0xffffffffu;
// Resends come within a second either way of their step.
constexpr int spread_ms = 1000;
// T1 and T2 come up to 1/20 of their interval early.
constexpr uint32_t early_fuzz_divisor = 20;

int64_t clamp_add(int64_t start_ms, int64_t seconds)
{
	return std::min(start_ms + seconds * 1000, never_ms);
}

// The exchange's timer never fires when the options set no limit on an
// exchange; the carrier check sets its own limits whatever they say.
bool endless(const Run &run, const Machine &m)
{
	return run.options.timeout == 0 && m.xid != 0 && !run.checking();
}

// Builds the message from the lease record. While the carrier check runs,
// the client asks as one that may have moved: no ciaddr, the address in
// option 50, broadcast; the old address is still on the interface but no
// longer one to speak from.
Outgoing build(Run &run, const Machine &m, int type)
{
	Outgoing out;
	out.type = type;
	out.xid = m.xid;
	interface_info view = run.iface();
	if (run.checking() && type == DHCP_REQUEST) {
		view.previous_address = 0;
		view.previous_netmask = 0;
	}
	const int64_t elapsed_s = (run.clock.now_ms() - m.exchange_start_ms) / 1000;
	const auto built = dhcp::build_message_at(out.message, &view, m.lease.get(), m.xid,
						  static_cast<uint8_t>(type), &run.options, elapsed_s);
	if (built) {
		out.length = built->length;
		out.from = built->from;
		out.to = built->to;
	}
	return out;
}

// Puts the message on the wire and fixes when it goes out again on
// silence: step_s seconds later, give or take a second, so a fleet started
// together does not resend on a shared tick.
void transmit(Run &run, Outgoing &out, int64_t exchange_start_ms, int32_t step_s)
{
	out.step_s = step_s;
	out.resend_ms = run.boot_ms() + jittered_ms(step_s * 1000);
	if (out.length == 0)
		return; // build_message logged why
	const char *name = dhcp_message(static_cast<uint8_t>(out.type));
	logger(LOG_DEBUG, "sending %s with xid 0x%x", name ? name : "(unknown)", out.xid);
	// Without a socket (its opening failed and was logged) the
	// exchange runs into its timer.
	if (run.listening())
		run.transport().send(out, (run.clock.now_ms() - exchange_start_ms) / 1000);
}

int64_t resolve_due(const Deadlines &d, const Step &step)
{
	switch (step.due) {
	case Due::at:
		return step.at_ms;
	case Due::renewal:
		return d.renew_ms;
	case Due::rebinding:
		return d.rebind_ms;
	case Due::lease_end:
		return d.lease_end_ms;
	}
	return step.at_ms;
}

void log_change(Run &run, ClientState from, const Machine &m, const char *how)
{
	const int64_t timer_ms = m.deadlines.timer_ms;
	if (timer_ms >= never_ms)
		logger(LOG_DEBUG, "%s %s -> %s, xid 0x%x, no timer", how, state_name(from),
		       state_name(m.state), m.xid);
	else
		logger(LOG_DEBUG, "%s %s -> %s, xid 0x%x, timer in %lld ms", how, state_name(from),
		       state_name(m.state), m.xid,
		       static_cast<long long>(std::max<int64_t>(timer_ms - run.boot_ms(), 0)));
}

// The socket follows the message in flight: open while one is, parked
// otherwise. Only a missing privilege is fatal; any other failure leaves
// the exchange to its timer (the interface may come back).
Next socket_for(Run &run, bool in_flight)
{
	if (!in_flight) {
		run.close_dhcp_socket();
		return Next::go_on;
	}
	if (run.listening())
		return Next::go_on;
	if (run.open_dhcp_socket() == SocketResult::not_permitted) {
		// No wait can grant a privilege.
		note_end(DHCP_END_SETUP_FAILED);
		logger(LOG_ERR, "cannot open a packet socket: the client needs CAP_NET_RAW "
				"(and CAP_NET_ADMIN to configure the interface)");
		return Next::stop;
	}
	return Next::go_on;
}

} // namespace

int jittered_ms(int base_ms)
{
	const int noise_ms = static_cast<int>(::random() % (2 * spread_ms + 1)) - spread_ms;
	const int delay_ms = base_ms + noise_ms;
	return delay_ms < 0 ? 0 : delay_ms;
}

uint32_t fuzzed_early_s(uint32_t interval_s)
{
	const uint32_t span_s = interval_s / early_fuzz_divisor;
	// random() is at most 2^31 - 1, so the span is drawn from in 64 bits.
	const auto early_s =
		static_cast<uint32_t>(static_cast<uint64_t>(::random()) % (uint64_t{span_s} + 1));
	return interval_s - early_s;
}

const char *state_name(ClientState state)
{
	switch (state) {
	case STATE_INIT:
		return "INIT";
	case STATE_REQUESTING:
		return "REQUESTING";
	case STATE_BOUND:
		return "BOUND";
	case STATE_RENEWING:
		return "RENEWING";
	case STATE_REBINDING:
		return "REBINDING";
	case STATE_RENEW_REQUESTED:
		return "RENEW_REQUESTED";
	case STATE_INIT_REBOOT:
		return "INIT_REBOOT";
	case STATE_REBOOTING:
		return "REBOOTING";
	}
	return "?";
}

int64_t in_s(Run &run, int64_t seconds)
{
	return clamp_add(run.boot_ms(), seconds);
}

int64_t seconds_until(Run &run, int64_t deadline_ms)
{
	const int64_t left_ms = deadline_ms - run.boot_ms();
	return left_ms <= 0 ? 0 : (left_ms + 999) / 1000;
}

Deadlines lease_deadlines(const dhcp_lease &lease, int64_t start_ms)
{
	Deadlines d;
	if (lease.leasetime == infinite_lease)
		return d;
	const int64_t t1_ms = clamp_add(start_ms, fuzzed_early_s(lease.renewaltime));
	if (is_link_local(lease.address)) {
		// A link-local address is ours until a server turns up: the
		// renewal time only says when to look for one again.
		d.renew_ms = t1_ms;
		return d;
	}
	d.lease_end_ms = clamp_add(start_ms, lease.leasetime);
	d.rebind_ms = std::min(clamp_add(start_ms, fuzzed_early_s(lease.rebindtime)), d.lease_end_ms);
	d.renew_ms = std::min(t1_ms, d.rebind_ms);
	// Noise draws T2 early and T1 late at their extremes; T2 never comes
	// before the renewal.
	d.rebind_ms = std::max(d.rebind_ms, d.renew_ms);
	return d;
}

Next transition(Run &run, const Step &step)
{
	Machine &m = run.machine_;
	const ClientState from = m.state;
	m.state = step.to;
	switch (step.xid) {
	case Xid::keep:
		break;
	case Xid::draw:
		m.xid = new_xid();
		m.exchange_start_ms = run.clock.now_ms();
		run.iface().start_uptime = run.uptime_s();
		break;
	case Xid::clear:
		m.xid = 0;
		break;
	}
	if (step.bind)
		m.deadlines = lease_deadlines(*m.lease, step.bound_at_ms);
	// Without a limit on an exchange, a request waits for its answer
	// (or a signal) however long it takes.
	m.deadlines.timer_ms = endless(run, m) && step.send != 0 ? never_ms : resolve_due(m.deadlines, step);
	log_change(run, from, m, "state");

	m.request = Outgoing{};
	if (socket_for(run, step.send != 0) == Next::stop)
		return Next::stop;
	if (step.send != 0) {
		if (step.tell_gui)
			logSendToQt(static_cast<unsigned int>(step.send));
		m.request = build(run, m, step.send);
		transmit(run, m.request, m.exchange_start_ms, resend_step_s);
		// While the server answers, what configuring the lease needs
		// is made ready: the netlink socket, and the look for
		// resolvconf, once per exchange (the REQUEST that follows an
		// OFFER is the same exchange).
		varnel::interface::prepare_netlink_spare();
		if (run.options.apply_dns && m.state != STATE_REQUESTING)
			varnel::configure::look_for_resolvconf();
	}
	return Next::go_on;
}

std::unique_ptr<Machine> hold_machine(Run &run)
{
	auto held = std::make_unique<Machine>(std::move(run.machine_));
	run.machine_ = Machine{};
	// Until the check's first transition, the state it leaves.
	run.machine_.state = held->state;
	return held;
}

void resume(Run &run, std::unique_ptr<Machine> held)
{
	const ClientState from = run.machine_.state;
	run.machine_ = std::move(*held);
	log_change(run, from, run.machine_, "back to");
	// The socket as the held machine had it; a failure is left to its
	// resends and timer as anywhere else.
	if (socket_for(run, run.machine_.request.type != 0) == Next::stop)
		run.close_dhcp_socket();
}

void resend(Run &run)
{
	Outgoing &out = run.machine_.request;
	const char *name = dhcp_message(static_cast<uint8_t>(out.type));
	// The GUI hears of every resend through its "send ..." notice; the
	// console gets a line of its own, so an operator watching it sees the
	// client is still asking and what for.
	console_line(LOG_INFO, "resending %s", name ? name : "message");
	logSendToQt(static_cast<unsigned int>(out.type));
	// The endless wait's step grows by 3 s per resend up to a minute; a
	// timed wait keeps 3 s.
	const int32_t step_s = run.machine_.deadlines.timer_ms >= never_ms
				       ? std::min(out.step_s + resend_step_s, endless_step_max_s)
				       : resend_step_s;
	transmit(run, out, run.machine_.exchange_start_ms, step_s);
}

int64_t next_deadline_ms(Run &run)
{
	int64_t due_ms = run.deadlines().timer_ms;
	if (run.request().type != 0 && run.listening())
		due_ms = std::min(due_ms, run.request().resend_ms);
	// The GUI channel's stall bound, counted on the monotonic clock.
	if (const int64_t stall_ms = logwriter::ms_until_stall(); stall_ms >= 0)
		due_ms = std::min(due_ms, run.boot_ms() + stall_ms);
	return due_ms;
}

} // namespace varnel::client
