/*
 * ARP probe: one broadcast request for an address, then a bounded wait for
 * a reply from it.  Frames are built and parsed byte by byte (memcpy), so
 * no field is ever read through a cast pointer or past the bytes received.
 */
#include "libutils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kFrameLen = 60;   /* minimum Ethernet frame, no FCS */
constexpr size_t kArpFrameLen = 42; /* Ethernet header + ARP for IPv4 */
constexpr size_t kIfnameMax = 13;

constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kOpRequest = 1;
constexpr uint16_t kOpReply = 2;

/* Field offsets in the frame. */
constexpr size_t kOffDst = 0;
constexpr size_t kOffSrc = 6;
constexpr size_t kOffType = 12;
constexpr size_t kOffHwType = 14;
constexpr size_t kOffProto = 16;
constexpr size_t kOffHwLen = 18;
constexpr size_t kOffProtoLen = 19;
constexpr size_t kOffOp = 20;
constexpr size_t kOffSenderMac = 22;
constexpr size_t kOffSenderIp = 28;
constexpr size_t kOffTargetMac = 32;
constexpr size_t kOffTargetIp = 38;

void put16(unsigned char *p, uint16_t v)
{
	p[0] = static_cast<unsigned char>(v >> 8);
	p[1] = static_cast<unsigned char>(v & 0xFF);
}

uint16_t get16(const unsigned char *p)
{
	return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

int close_with(int fd, int result)
{
	close(fd);
	return result;
}

void build_request(unsigned char *frame, uint32_t test_ip, uint32_t from_ip,
		   const unsigned char *from_mac)
{
	memset(frame, 0, kFrameLen);
	memset(frame + kOffDst, 0xFF, 6);
	memcpy(frame + kOffSrc, from_mac, 6);
	put16(frame + kOffType, kEtherTypeArp);
	put16(frame + kOffHwType, 1);
	put16(frame + kOffProto, kEtherTypeIpv4);
	frame[kOffHwLen] = 6;
	frame[kOffProtoLen] = 4;
	put16(frame + kOffOp, kOpRequest);
	memcpy(frame + kOffSenderMac, from_mac, 6);
	/* Addresses are already in network order: copied as they lie. */
	memcpy(frame + kOffSenderIp, &from_ip, 4);
	memset(frame + kOffTargetMac, 0, 6);
	memcpy(frame + kOffTargetIp, &test_ip, 4);
}

/* Waits for input for up to wait_ms; interrupted or short-of-memory waits
 * are retried 1 ms shorter.  >0 readable, 0 nothing, -1 failure. */
int wait_readable(int fd, int wait_ms)
{
	for (;;) {
		struct pollfd p;
		p.fd = fd;
		p.events = POLLIN;
		p.revents = 0;
		int n = poll(&p, 1, wait_ms);
		if (n >= 0)
			return n;
		if (errno != EINTR && errno != ENOMEM)
			return -1;
		if (wait_ms > 0)
			wait_ms--;
	}
}

} // namespace

extern "C" int arpping(uint32_t test_ip, const unsigned char *safe_mac,
		       uint32_t from_ip, const unsigned char *from_mac,
		       const char *interface, unsigned int timeout_ms)
{
	/* Without a source address or an interface no probe can be made:
	 * say so as for a missing socket, never "free". */
	if (from_mac == nullptr || interface == nullptr)
		return -1;

	int fd = socket(AF_PACKET, SOCK_PACKET, htons(kEtherTypeArp));
	if (fd < 0)
		return -1;

	/* From here on every failure answers 1, the same as silence: the
	 * probe is advisory and its callers go ahead on 1. */
	if (sock_broad_cast(fd) < 0)
		return close_with(fd, 1);

	unsigned char frame[kFrameLen];
	build_request(frame, test_ip, from_ip, from_mac);

	/* This socket kind names the device in the generic address's data
	 * field: 13 characters and a NUL at most. */
	struct sockaddr addr;
	memset(&addr, 0, sizeof(addr));
	addr.sa_family = AF_PACKET;
	static_assert(sizeof(addr.sa_data) > kIfnameMax, "name field");
	memcpy(addr.sa_data, interface, strnlen(interface, kIfnameMax));
	if (sendto(fd, frame, kFrameLen, 0, &addr, sizeof(addr)) !=
	    static_cast<ssize_t>(kFrameLen))
		return close_with(fd, 1);

	/* Signed and wide, so that no timeout (up to UINT_MAX) can wrap
	 * around and keep the wait going: it ends once this drops below 0. */
	int64_t remaining = timeout_ms;
	while (remaining >= 0) {
		uint64_t start = qiro_get_us();
		int wait_ms = remaining > INT_MAX ? INT_MAX
						  : static_cast<int>(remaining);
		/* poll, not select: any descriptor number can be waited on. */
		int ready = wait_readable(fd, wait_ms);
		if (ready < 0)
			return close_with(fd, 1);

		if (ready > 0) {
			unsigned char reply[kFrameLen];
			ssize_t len;
			/* Non-blocking read: a readiness that vanished must
			 * not turn the bounded wait into an endless one. */
			do
				len = recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
			while (len < 0 && errno == EINTR);
			if (len < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
				return close_with(fd, 1);

			/* A reply counts by its operation and sender address
			 * alone, whichever interface it came in on: this
			 * socket kind hears them all. */
			if (len >= static_cast<ssize_t>(kArpFrameLen) &&
			    get16(reply + kOffOp) == kOpReply &&
			    memcmp(reply + kOffSenderIp, &test_ip, 4) == 0) {
				if (safe_mac != nullptr &&
				    memcmp(reply + kOffSenderMac, safe_mac, 6) == 0)
					return close_with(fd, 1);
				return close_with(fd, 0);
			}
		}

		uint64_t elapsed_ms = (qiro_get_us() - start) / 1000u;
		remaining -= 1 + static_cast<int64_t>(elapsed_ms);
	}
	return close_with(fd, 1);
}
