// SPDX-License-Identifier: MIT
// Received frames: valid_dhcp_packet on an exact copy of the input, then the
// whole receive path (get_packet over a datagram socket, payload copied into
// a message record) and the parser on what it delivers. Random bytes almost
// never carry right checksums, so the first input byte can ask for the IP
// header checksum to be repaired and the UDP checksum to be zeroed or
// recomputed; the rest of the input is the frame.
#include <varnel.h>

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzz_support.hpp"

namespace {

constexpr size_t header_length = 28;
constexpr uint32_t buffer_length = 4096;

size_t total_length(const unsigned char *frame) { return size_t(frame[2]) << 8 | frame[3]; }

void repair(unsigned char *frame, size_t size, uint8_t mode)
{
	if (size < header_length)
		return;
	if (mode & 0x02) {
		frame[26] = frame[27] = 0;
		size_t covered = total_length(frame);
		if (mode & 0x04 && covered >= header_length && covered <= size && covered <= 0xFFFF) {
			// The UDP checksum over the pseudo-header, as a sender fills it.
			varnel_fuzz::ExactCopy pseudo(frame, covered);
			unsigned char *p = pseudo.get();
			std::memset(p, 0, 12);
			p[9] = 17;
			p[2] = frame[24];
			p[3] = frame[25];
			uint16_t sum = checksum(p, uint16_t(covered));
			std::memcpy(frame + 26, &sum, 2);
		}
	}
	if (mode & 0x01) {
		frame[10] = frame[11] = 0;
		uint16_t sum = checksum(frame, 20);
		std::memcpy(frame + 10, &sum, 2);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > buffer_length + 1)
		return 0;
	const uint8_t mode = data[0];
	varnel_fuzz::ExactCopy frame(data + 1, size - 1);
	const size_t n = frame.size;
	repair(frame.get(), n, mode);

	// get_packet only validates frames whose total length it has read.
	if (n >= header_length && total_length(frame.get()) >= header_length &&
	    total_length(frame.get()) <= n) {
		varnel_fuzz::ExactCopy copy(frame.get(), n);
		int valid = valid_dhcp_packet(copy.get());
		FUZZ_CHECK(valid == 0 || valid == -1);
		// The fields later readers use come back as they were.
		FUZZ_CHECK(std::memcmp(copy.get() + 2, frame.get() + 2, 2) == 0);
		FUZZ_CHECK(std::memcmp(copy.get() + 10, frame.get() + 10, 2) == 0);
		FUZZ_CHECK(std::memcmp(copy.get() + 12, frame.get() + 12, n - 12) == 0);
	}

	int fds[2];
	if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0)
		return 0;
	if (send(fds[1], frame.get(), n, 0) == ssize_t(n)) {
		interface_info iface;
		std::memset(&iface, 0, sizeof iface);
		iface.fd = fds[0];
		iface.listen_fd = -1;
		iface.buffer_length = buffer_length;
		iface.socket_protocol = 0x0800;
		auto *buffer = static_cast<unsigned char *>(std::malloc(buffer_length));
		auto *message = static_cast<dhcpmessage *>(std::malloc(sizeof(dhcpmessage)));
		int32_t buffer_len = -1, buffer_pos = -1;
		ssize_t got = get_packet(&iface, reinterpret_cast<unsigned char *>(message), buffer,
					 &buffer_len, &buffer_pos);
		FUZZ_CHECK(buffer_pos == 0);
		FUZZ_CHECK(buffer_len == int32_t(n));
		FUZZ_CHECK(got <= ssize_t(sizeof(dhcpmessage)));
		if (got >= 0) {
			FUZZ_CHECK(size_t(got) == std::min(total_length(frame.get()) - header_length,
							   sizeof(dhcpmessage)));
			dhcp_lease lease;
			std::memset(&lease, 0, sizeof lease);
			parse_dhcpmessage(&lease, message);
			free_dhcp(&lease);
		}
		std::free(message);
		std::free(buffer);
	}
	close(fds[0]);
	close(fds[1]);
	return 0;
}
