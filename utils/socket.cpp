/*
 * One-call socket wrappers and the address, mask, interface-setting and
 * host-name validators.  Everything here is stateless.
 */
#include "libutils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int create_bound(int type, uint32_t ip, uint16_t port)
{
	int fd = socket(AF_INET, type, 0);
	if (fd < 0) {
		perror("socket()");
		return -1;
	}
	if (port == 0)
		return fd; /* unbound: the address is ignored */

	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(ip);
	sin.sin_port = htons(port);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) < 0) {
		perror("bind()");
		close(fd);
		return -1;
	}
	return fd;
}

/* First octet of a network-order address, whatever the host's byte order. */
unsigned first_octet(uint32_t ip)
{
	return ntohl(ip) >> 24;
}

int set_fionbio(int fd, int on)
{
	return ioctl(fd, FIONBIO, &on);
}

int mcast_membership(int fd, int option, uint32_t interface, uint32_t group)
{
	struct ip_mreq req;
	memset(&req, 0, sizeof(req));
	req.imr_multiaddr.s_addr = group;
	req.imr_interface.s_addr = interface;
	return setsockopt(fd, IPPROTO_IP, option, &req, sizeof(req));
}

bool domain_char(unsigned char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
	       (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

/* White space as a field scan skips it (the C locale's isspace). */
bool scan_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
	       c == '\r';
}

} // namespace

extern "C" {

int sock_create_udp(uint32_t ip, uint16_t port)
{
	return create_bound(SOCK_DGRAM, ip, port);
}

int sock_create_tcp(uint32_t ip, uint16_t port)
{
	return create_bound(SOCK_STREAM, ip, port);
}

int sock_create_raw(uint16_t protocol, const char *ifname)
{
	int fd = socket(AF_PACKET, SOCK_RAW, htons(protocol));
	if (fd < 0)
		return -1;
	if (sock_bind_to_device(fd, protocol, ifname) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

int sock_bind_to_device(int fd, uint16_t protocol, const char *ifname)
{
	if (fd < 0 || ifname == nullptr)
		return -1;

	/* The kernel terminates a full 16-byte name itself; a longer name is
	 * simply cut. */
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, ifname, strnlen(ifname, sizeof(ifr.ifr_name)));
	if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0)
		return -1;

	struct sockaddr_ll sll;
	memset(&sll, 0, sizeof(sll));
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = htons(protocol);
	sll.sll_ifindex = ifr.ifr_ifindex;
	static_assert(sizeof(sll) == 20, "link-layer address is 20 bytes");
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) < 0)
		return -1;
	return 0;
}

int sock_non_block(int fd)
{
	return set_fionbio(fd, 1);
}

int sock_block(int fd)
{
	return set_fionbio(fd, 0);
}

int sock_broad_cast(int fd)
{
	int on = 1;
	return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
}

/* Sockets without a port (local, packet) answer 0xFFFF like a failed
 * getsockname rather than whatever bytes sit where a port would be. */
uint16_t sock_port_get(int fd)
{
	struct sockaddr_storage ss;
	socklen_t len = sizeof(ss);
	memset(&ss, 0, sizeof(ss));
	if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0)
		return 0xFFFF;
	if (ss.ss_family == AF_INET) {
		struct sockaddr_in sin;
		memcpy(&sin, &ss, sizeof(sin));
		return ntohs(sin.sin_port);
	}
	if (ss.ss_family == AF_INET6) {
		struct sockaddr_in6 sin6;
		memcpy(&sin6, &ss, sizeof(sin6));
		return ntohs(sin6.sin6_port);
	}
	return 0xFFFF;
}

/* Only IPv4 sockets have an address to give; others answer as a failure. */
uint32_t sock_addr_get(int fd)
{
	struct sockaddr_storage ss;
	socklen_t len = sizeof(ss);
	memset(&ss, 0, sizeof(ss));
	if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0 ||
	    ss.ss_family != AF_INET)
		return 0xFFFFFFFFu;
	struct sockaddr_in sin;
	memcpy(&sin, &ss, sizeof(sin));
	return ntohl(sin.sin_addr.s_addr);
}

int sock_mcast_group(int fd, uint32_t interface, uint32_t group)
{
	return mcast_membership(fd, IP_ADD_MEMBERSHIP, interface, group);
}

int sock_mcast_leave_group(int fd, uint32_t interface, uint32_t group)
{
	return mcast_membership(fd, IP_DROP_MEMBERSHIP, interface, group);
}

int sock_mcast_if(int fd, uint32_t interface)
{
	struct in_addr addr;
	addr.s_addr = interface;
	return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof(addr));
}

int sock_mcast_ttl(int fd, int ttl)
{
	unsigned char t = static_cast<unsigned char>(ttl & 0xFF);
	return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof(t));
}

/* A descriptor at or above FD_SETSIZE has no bit in a select set: setting
 * one would write past the set, so such a descriptor is left out like 0. */
int sock_fd_add(int fd, int highest, fd_set *set)
{
	if (fd <= 0 || fd >= FD_SETSIZE || set == nullptr)
		return highest;
	FD_SET(fd, set);
	return fd > highest ? fd : highest;
}

int ip_network_id(uint32_t ip)
{
	unsigned o = first_octet(ip);
	if (o < 128)
		return 'A';
	if (o <= 191)
		return 'B';
	if (o <= 223)
		return 'C';
	if (o <= 239)
		return 'D';
	return 'E';
}

int valid_ip_addr(uint32_t ip)
{
	unsigned o = first_octet(ip);
	return o != 0 && o != 127 && o < 240;
}

int is_multi_ip(uint32_t ip)
{
	unsigned o = first_octet(ip);
	return o >= 224 && o <= 239;
}

int valid_mask(uint32_t mask)
{
	uint32_t m = ntohl(mask);
	if (m == 0)
		return 0;
	/* Ones from the top then zeros: the inverted mask plus one is a power
	 * of two (or wraps to 0 for 255.255.255.255). */
	uint32_t inv = ~m;
	return (inv & (inv + 1)) == 0;
}

int valid_ip_mask_pair(uint32_t ip, uint32_t mask)
{
	if (!valid_ip_addr(ip) || is_multi_ip(ip))
		return 0;
	uint32_t h = ntohl(ip);
	uint32_t m = ntohl(mask);
	if ((h & m) == 0 || (h & m) == m)
		return 0;
	if ((h & ~m) == 0 || (h & ~m) == ~m)
		return 0;
	uint32_t net = h;
	switch (ip_network_id(ip)) {
	case 'A':
		net &= 0xFF000000u;
		break;
	case 'B':
		net &= 0xFFFF0000u;
		break;
	case 'C':
		net &= 0xFFFFFF00u;
		break;
	default:
		break;
	}
	return net < m;
}

int check_valid_param(int mtu, uint32_t ip, uint32_t mask, uint32_t gateway)
{
	if (mtu < 576 || mtu > 1500)
		return -1;
	if (!valid_ip_addr(ip) || is_multi_ip(ip) || !valid_mask(mask) ||
	    !valid_ip_mask_pair(ip, mask))
		return -1;
	if (gateway != 0 && (!valid_ip_addr(gateway) || is_multi_ip(gateway)))
		return -1;
	return 0;
}

/*
 * A host name: a field of letters, digits, '_', '-' and '.' of 1 to 254
 * characters, then nothing but white space (which a field scan stops at
 * and lets through), 255 characters at most in all; made of labels of 1 to
 * 63 characters, without an empty label or a trailing dot.  Trailing white
 * space counts in the last label, as it does for the label scan.
 */
int valid_domain(const char *name)
{
	if (name == nullptr)
		return 0;
	size_t len = strnlen(name, 256);
	if (len > 255)
		return 0;
	size_t field = 0;
	while (field < len && field < 254 &&
	       domain_char(static_cast<unsigned char>(name[field])))
		field++;
	if (field == 0)
		return 0;
	for (size_t i = field; i < len; i++)
		if (!scan_space(name[i]))
			return 0; /* a second field: other text after the name */

	size_t pos = 0;
	while (pos < len) {
		size_t label = 0;
		while (pos + label < len && name[pos + label] != '.')
			label++;
		if (label == 0 || label > 63)
			return 0;
		pos += label + 1;
		if (pos == len)
			return 0; /* trailing dot */
	}
	return 1;
}

} // extern "C"
