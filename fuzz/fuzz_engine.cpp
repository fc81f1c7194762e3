// SPDX-License-Identifier: MIT
// The engine as a machine under a stream of events: one Run on an in-memory
// transport and a clock that moves only when the run waits, driven by steps
// decoded from the input (replies built from fuzz bytes under the run's xid
// or another, timer expiries, signals, carrier changes, a suspend, the
// outcome of the next ARP check, and a GUI front end that keeps up or goes
// silent while time passes). After every step the machine must hold
// together:
//   - the message in flight fits the state (a DISCOVER only while selecting,
//     and never while a lease is configured outside the carrier check's
//     discovery), carries the machine's xid, and the socket is open only
//     while one is in flight;
//   - the lease record changes only on a reply the state acts on;
//   - the deadlines stay ordered (renewal <= rebinding <= lease end), the
//     held machine's too;
//   - no poll waits past the next deadline, the front end's stall bound
//     included, so a silent front end delays no timer.
// ASan reports leaks. The host is never touched: configure is a recorder,
// the interface does not exist, and the options that fork or print stay off.
#include "client/client.hpp"
#include "fuzz/fuzz_support.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

namespace {

using namespace varnel::client;

// The bytes of the input, read front to back; past the end every read is 0.
struct Input {
	const uint8_t *data;
	size_t size;
	size_t at = 0;
	bool done() const { return at >= size; }
	uint8_t u8() { return at < size ? data[at++] : 0; }
};

Run *current_run = nullptr;

// The GUI's end of the notice channel, on a listener of the harness's own
// in a private temporary directory. While it keeps up it reads every block
// and answers it from the clock's polls, as a front end does; while silent
// it reads nothing, or reads and never answers.
class FrontEnd {
public:
	// Connects the library's channel to a new front end; false when the
	// listener could not be made.
	bool connect()
	{
		if (listener_ < 0 && !listen_once())
			return false;
		if (initQtLoggerSocket() != 0)
			return false;
		fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (fd_ < 0)
			closeQtLoggerSocket();
		return fd_ >= 0;
	}
	void disconnect()
	{
		closeQtLoggerSocket();
		if (fd_ >= 0)
			::close(fd_);
		fd_ = -1;
		pending_ = 0;
		keeping_up = true;
	}
	// The front end's turn: read what came, answer each whole block while
	// keeping up.
	void serve()
	{
		if (fd_ < 0 || (!keeping_up && !reads_when_silent))
			return;
		char chunk[QT_BLOCK_SIZE];
		for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, 0)) != 0;) {
			if (n < 0) {
				if (keeping_up)
					for (; pending_ >= QT_BLOCK_SIZE; pending_ -= QT_BLOCK_SIZE)
						(void)::send(fd_, "ok", 2, MSG_NOSIGNAL);
				return;
			}
			pending_ += static_cast<size_t>(n);
		}
		// The library shut the channel: only its stall bound does that.
		++closed_by_stall;
		::close(fd_);
		fd_ = -1;
	}

	bool keeping_up = true;
	bool reads_when_silent = false;
	unsigned closed_by_stall = 0;

private:
	bool listen_once()
	{
		static char dir[] = "/tmp/varnel-fuzz-engine-XXXXXX";
		if (::mkdtemp(dir) == nullptr)
			return false;
		path_ = std::string(dir) + "/gui.sock";
		static std::string *socket_path = &path_;
		std::atexit([] {
			::unlink(socket_path->c_str());
			::rmdir(dir);
		});
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		std::strcpy(address.sun_path, path_.c_str());
		listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
		    ::listen(listener_, 1) != 0)
			return false;
		setSocketName(path_.c_str());
		setInterfaceName("fuzz-none0");
		return true;
	}

	std::string path_;
	int listener_ = -1;
	int fd_ = -1;
	size_t pending_ = 0; // bytes of the block being read
};

FrontEnd front_end;

class FuzzClock final : public varnel::Clock {
public:
	int64_t now_ms() override { return now_ms_; }
	int64_t boot_ms() override { return now_ms_ + slept_ms_; }
	int64_t wall_s() override { return 1'800'000'000 + boot_ms() / 1000; }
	void pause_s(unsigned seconds) override { now_ms_ += int64_t{seconds} * 1000; }
	int poll(struct pollfd *fds, nfds_t n_fds, int timeout_ms) override
	{
		// No wait may outlast the next deadline.
		if (current_run) {
			const int64_t due_ms = next_deadline_ms(*current_run);
			if (due_ms < never_ms) {
				FUZZ_CHECK(timeout_ms >= 0);
				FUZZ_CHECK(timeout_ms <= std::max<int64_t>(due_ms - boot_ms(), 0));
			}
		}
		front_end.serve();
		const int ready = ::poll(fds, n_fds, 0);
		if (ready == 0 && timeout_ms > 0)
			now_ms_ += timeout_ms;
		return ready;
	}
	void suspend(int64_t ms) { slept_ms_ += ms; }

private:
	int64_t now_ms_ = 1'000'000;
	int64_t slept_ms_ = 0;
};

class FuzzTransport final : public Transport {
public:
	FuzzTransport()
	{
		int pair[2];
		if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
			std::abort();
		engine_ = pair[0];
		server_ = pair[1];
	}
	~FuzzTransport() override
	{
		::close(engine_);
		::close(server_);
	}
	SocketResult open() override
	{
		open_ = true;
		return SocketResult::ready;
	}
	void park() override
	{
		open_ = false;
		dhcpmessage scratch;
		while (::recv(engine_, &scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
		}
	}
	int fd() const override { return open_ ? engine_ : -1; }
	void send(const Outgoing &request, int64_t) override
	{
		FUZZ_CHECK(request.type != 0);
		FUZZ_CHECK(request.message.xid == request.xid);
		++sent;
	}
	bool receive(dhcpmessage &message) override
	{
		if (::recv(engine_, &message, sizeof message, MSG_DONTWAIT) <= 0)
			return false;
		last_received = message;
		++received;
		return true;
	}
	// The chosen outcome holds for one check: a link where every address
	// is taken for ever would keep the link-local search drawing.
	varnel::arp::ClaimResult claim(uint32_t) override
	{
		open_ = false;
		return std::exchange(claim_result, varnel::arp::ClaimResult::free);
	}
	bool reply(const dhcpmessage &m)
	{
		return open_ && ::send(server_, &m, sizeof m, 0) == ssize_t(sizeof m);
	}

	varnel::arp::ClaimResult claim_result = varnel::arp::ClaimResult::free;
	unsigned sent = 0;
	// What the engine read last, and how many it has read: a reply sent
	// while the run acted on something else waits in the socket, and a
	// later pass reads that one first.
	dhcpmessage last_received{};
	unsigned received = 0;

private:
	int engine_ = -1;
	int server_ = -1;
	bool open_ = false;
};

int record_configure(const client_options *, interface_info *iface, const dhcp_lease *lease, bool up)
{
	iface->previous_address = up ? lease->address : 0;
	iface->previous_netmask = up ? lease->netmask : 0;
	return 0;
}

// Which states the inputs reached, for the replay's check of the corpus.
unsigned reached_states = 0;
constexpr ClientState all_states[] = {STATE_INIT,      STATE_REQUESTING,      STATE_BOUND,
				      STATE_RENEWING,  STATE_REBINDING,       STATE_RENEW_REQUESTED,
				      STATE_INIT_REBOOT, STATE_REBOOTING};

struct CorpusCheck {
	~CorpusCheck()
	{
		if (!std::getenv("VARNEL_FUZZ_EXPECT_ALL_STATES"))
			return;
		for (ClientState s : all_states) {
			// RENEWING lasts inside one call only; no step ends in it.
			if (s != STATE_RENEWING && !(reached_states & (1u << s))) {
				std::fprintf(stderr, "the corpus never reaches %s\n", state_name(s));
				std::abort();
			}
		}
		if (front_end.closed_by_stall == 0) {
			std::fprintf(stderr, "the corpus never has a silent front end cut off\n");
			std::abort();
		}
	}
} corpus_check;

void note_state(const Run &run)
{
	reached_states |= 1u << run.state();
}

void check_deadlines(const Deadlines &d)
{
	FUZZ_CHECK(d.renew_ms <= d.rebind_ms);
	FUZZ_CHECK(d.rebind_ms <= d.lease_end_ms);
}

void check_machine(Run &run)
{
	const Outgoing &request = run.request();
	switch (request.type) {
	case 0:
		break;
	case DHCP_DISCOVER:
		// Selecting, with no lease in the record: a DISCOVER never goes
		// out for a lease the machine holds (rebinding, renewing), and
		// the carrier check's discovery holds its lease aside.
		FUZZ_CHECK(run.state() == STATE_INIT);
		FUZZ_CHECK(run.lease().address == 0);
		break;
	case DHCP_REQUEST:
		FUZZ_CHECK(run.state() == STATE_REQUESTING || run.state() == STATE_REBINDING ||
			   run.state() == STATE_REBOOTING);
		break;
	default:
		// A decline or a release is never left in flight.
		FUZZ_CHECK(!"unexpected message in flight");
	}
	if (request.type != 0)
		FUZZ_CHECK(request.xid == run.xid() && request.xid != 0);
	switch (run.state()) {
	case STATE_BOUND:
	case STATE_RENEW_REQUESTED:
	case STATE_INIT_REBOOT:
		FUZZ_CHECK(request.type == 0);
		break;
	case STATE_INIT:
	case STATE_REQUESTING:
	case STATE_RENEWING:
	case STATE_REBINDING:
	case STATE_REBOOTING:
		break;
	}
	if (run.listening())
		FUZZ_CHECK(request.type != 0);
	check_deadlines(run.deadlines());
	if (run.held) {
		check_deadlines(run.held->deadlines);
		FUZZ_CHECK(run.state() != STATE_BOUND);
	}
	note_state(run);
}

// A server's message under `xid`: the type, an address and a server from
// small tables, lease times from the input, and then raw option bytes.
dhcpmessage reply_from(Input &in, uint32_t xid)
{
	static const char *const addresses[] = {"192.0.2.150", "192.0.2.99", "169.254.3.4",
						"192.0.2.255", "0.0.0.0", "127.0.0.1"};
	static const char *const servers[] = {"192.0.2.1", "192.0.2.7", "0.0.0.0"};
	static const uint32_t lease_times[] = {0, 1, 20, 120, 3600, 0xfffffffeu, 0xffffffffu, 86400};
	dhcpmessage m;
	std::memset(&m, 0, sizeof m);
	m.op = 2;
	m.htype = 1;
	m.hlen = 6;
	m.xid = xid;
	const uint8_t type = static_cast<uint8_t>(1 + in.u8() % 8);
	inet_pton(AF_INET, addresses[in.u8() % std::size(addresses)], &m.yiaddr);
	uint32_t server = 0;
	inet_pton(AF_INET, servers[in.u8() % std::size(servers)], &server);
	m.cookie = htonl(0x63825363);
	uint8_t *o = m.options;
	auto put = [&o](uint8_t code, const void *data, uint8_t len) {
		*o++ = code;
		*o++ = len;
		std::memcpy(o, data, len);
		o += len;
	};
	put(53, &type, 1);
	if (server)
		put(54, &server, 4);
	const uint32_t mask = htonl(0xffffff00u);
	put(1, &mask, 4);
	const uint8_t times = in.u8();
	const uint32_t lease = htonl(lease_times[times % 8]);
	put(51, &lease, 4);
	if (times & 0x08) {
		const uint32_t t1 = htonl(lease_times[(times >> 4) % 8] / 2);
		put(58, &t1, 4);
	}
	if (times & 0x80) {
		const uint32_t t2 = htonl(lease_times[(times >> 4) % 8] * 7 / 8);
		put(59, &t2, 4);
	}
	// Whatever else the server says, up to 40 bytes of it.
	const size_t extra = in.u8() % 41;
	for (size_t i = 0; i < extra; ++i)
		*o++ = in.u8();
	*o = 255;
	return m;
}

// The end of run, as dhcp_run has it.
void end_of_run(Run &run)
{
	end_link_check(run);
	run.close_dhcp_socket();
	drop_config(run);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool quiet = [] {
		setloglevel(LOG_EMERG);
		setlogquiet(1);
		return true;
	}();
	(void)quiet;
	Input in{data, size};

	client_options options{};
	std::strcpy(options.interface, "fuzz-none0");
	static const int32_t timeouts[] = {20, 10, 0, 60};
	const uint8_t flags = in.u8();
	options.timeout = timeouts[flags % 4];
	options.arp_check = flags & 0x04;
	options.ipv4ll = flags & 0x08;
	options.last_lease = flags & 0x10;
	// A front end on the notice channel, and whether a silent one reads.
	const bool with_front_end = (flags & 0x20) && front_end.connect();
	front_end.reads_when_silent = flags & 0x40;
	// Gone after the run (declared before it): the run's end flushes the
	// channel first.
	struct Disconnect {
		bool connected;
		~Disconnect()
		{
			if (connected)
				front_end.disconnect();
		}
	} disconnect{with_front_end};

	auto *record = static_cast<interface_info *>(xzalloc(sizeof(interface_info)));
	std::strcpy(record->name, "fuzz-none0");
	std::strcpy(record->infofile, "/nonexistent/varnel-fuzz-none0.info");
	record->family = 1;
	record->hwlen = 6;
	FuzzClock clock;
	auto *wire = new FuzzTransport();
	TransportPtr transport(wire);
	Run run(options, InterfacePtr(record), nullptr, clock, std::move(transport));
	run.apply = record_configure;
	current_run = &run;

	Next next = Next::go_on;
	for (int step = 0; step < 96 && next == Next::go_on && !in.done(); ++step) {
		const uint8_t op = in.u8();
		switch (op % 8) {
		case 0:
		case 7: {
			// Time passes until the timer (or something else) wakes
			// the run, a bounded number of polls; from here to the
			// next such step the front end keeps up (op 0) or is
			// silent (op 7).
			front_end.keeping_up = op % 8 == 0;
			for (int pass = 0; pass < 64 && next == Next::go_on; ++pass) {
				const bool due = run.boot_ms() >= run.deadlines().timer_ms;
				next = run_pass(run);
				if (next == Next::go_on)
					check_machine(run);
				if (due)
					break;
			}
			break;
		}
		case 1:
		case 2: {
			// A reply, under our xid (op 1) or a stranger's (op 2).
			const uint32_t ours = run.xid();
			const dhcpmessage m = reply_from(in, op % 8 == 1 ? ours : ours ^ 0x5a5a5a5au);
			const ClientState before = run.state();
			const dhcp_lease *record_before = &run.lease();
			const uint32_t address_before = run.lease().address;
			const unsigned sent_before = wire->sent;
			const unsigned received_before = wire->received;
			// With the timer due the pass acts on it, not on the reply.
			const bool timer_due = run.boot_ms() >= run.deadlines().timer_ms;
			if (!wire->reply(m))
				break;
			next = run_pass(run);
			if (timer_due || next != Next::go_on || wire->received != received_before + 1)
				break;
			// The lease record changes only on a reply the state acts
			// on: a stranger's reply changes nothing at all, and an
			// offer while not selecting is ignored whole. The reply
			// judged is the one the pass read, which may be one sent
			// earlier, and its type is the parser's.
			const dhcpmessage &read = wire->last_received;
			const int type = parse_dhcpmessage(new_lease().get(), &read);
			const bool ignored = read.xid != ours || type == -1 ||
					     (type == DHCP_OFFER && before != STATE_INIT) ||
					     (type == DHCP_ACK &&
					      (before == STATE_INIT || before == STATE_BOUND ||
					       before == STATE_RENEW_REQUESTED || before == STATE_INIT_REBOOT));
			if (ignored) {
				FUZZ_CHECK(run.state() == before);
				FUZZ_CHECK(&run.lease() == record_before);
				FUZZ_CHECK(run.lease().address == address_before);
				FUZZ_CHECK(wire->sent <= sent_before + 1); // at most a resend
			}
			break;
		}
		case 3:
			next = on_link_news(run, varnel::interface::LinkNews{varnel::interface::Carrier::up});
			break;
		case 4:
			next = on_link_news(run, varnel::interface::LinkNews{varnel::interface::Carrier::down});
			break;
		case 5: {
			static const int signals[] = {SIGALRM, SIGALRM, SIGHUP, SIGTERM, SIGUSR1};
			end_link_check(run);
			if (!run.checking())
				check_machine(run);
			next = handle_signal(signals[in.u8() % std::size(signals)], run);
			break;
		}
		case 6: {
			const uint8_t what = in.u8();
			if (what & 1) {
				clock.suspend(int64_t{what >> 1} * 10'000);
			} else {
				static const varnel::arp::ClaimResult results[] = {
					varnel::arp::ClaimResult::free, varnel::arp::ClaimResult::taken,
					varnel::arp::ClaimResult::failed, varnel::arp::ClaimResult::interrupted};
				wire->claim_result = results[(what >> 1) % 4];
			}
			break;
		}
		}
		if (next == Next::go_on)
			check_machine(run);
	}
	end_of_run(run);
	current_run = nullptr;
	return 0;
}
