#include "libutils.h"
#include "test_netns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

/* Network-order value of a dotted quad. */
uint32_t net(const char *dotted)
{
	struct in_addr a;
	EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
	return a.s_addr;
}

struct Fd {
	int fd;
	explicit Fd(int f) : fd(f) {}
	~Fd()
	{
		if (fd >= 0)
			close(fd);
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
};

/* A loopback port that was free a moment ago. */
uint16_t free_loopback_port(int type)
{
	Fd s(socket(AF_INET, type, 0));
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	EXPECT_EQ(bind(s.fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
	socklen_t len = sizeof(sin);
	getsockname(s.fd, reinterpret_cast<sockaddr *>(&sin), &len);
	return ntohs(sin.sin_port);
}

/* The descriptor the next open will get. */
int lowest_free_fd()
{
	int fd = open("/dev/null", O_RDONLY);
	close(fd);
	return fd;
}

bool fd_open(int fd)
{
	return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

/* Runs fn in a forked child inside a new, private network namespace whose
 * loopback is up; fn's result is the child's exit status. */
template <typename Fn> int in_private_netns(Fn fn)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWNET) != 0)
			_exit(100);
		if (!qiro_test::lo_up())
			_exit(101);
		_exit(fn());
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

} // namespace

/* ---- Socket creation --------------------------------------------------- */

class CreateTest : public ::testing::TestWithParam<int> {
protected:
	int create(uint32_t ip, uint16_t port)
	{
		return GetParam() == SOCK_DGRAM ? sock_create_udp(ip, port)
						: sock_create_tcp(ip, port);
	}
};

TEST_P(CreateTest, PortZeroLeavesTheSocketUnbound)
{
	/* The address is ignored without a port: even one that cannot be
	 * bound here gives a working, unbound socket. */
	Fd s(create(0xC0000201 /* 192.0.2.1, not local */, 0));
	ASSERT_GE(s.fd, 0);
	int type = 0;
	socklen_t len = sizeof(type);
	ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
	EXPECT_EQ(type, GetParam());
	EXPECT_EQ(sock_port_get(s.fd), 0);
	EXPECT_EQ(sock_addr_get(s.fd), 0u);
}

TEST_P(CreateTest, BindsInHostOrderAndReadsBackInHostOrder)
{
	uint16_t port = free_loopback_port(GetParam());
	Fd s(create(INADDR_LOOPBACK, port));
	ASSERT_GE(s.fd, 0);
	EXPECT_EQ(sock_port_get(s.fd), port);
	EXPECT_EQ(sock_addr_get(s.fd), static_cast<uint32_t>(INADDR_LOOPBACK));
}

TEST_P(CreateTest, AnyAddressWithAPort)
{
	uint16_t port = free_loopback_port(GetParam());
	Fd s(create(0, port));
	ASSERT_GE(s.fd, 0);
	EXPECT_EQ(sock_port_get(s.fd), port);
	EXPECT_EQ(sock_addr_get(s.fd), 0u);
}

TEST_P(CreateTest, FailedBindClosesTheSocketAndSaysSo)
{
	uint16_t port = free_loopback_port(GetParam());
	Fd first(create(INADDR_LOOPBACK, port));
	ASSERT_GE(first.fd, 0);

	/* The descriptor the failed call used is the lowest free one; it
	 * must be free again afterwards. */
	testing::internal::CaptureStderr();
	int probe = lowest_free_fd();
	int second = create(INADDR_LOOPBACK, port);
	bool leaked = fd_open(probe);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(second, -1);
	EXPECT_FALSE(leaked) << "descriptor leaked";
	EXPECT_EQ(err.rfind("bind(): ", 0), 0u) << err;

	/* A non-local address cannot be bound either. */
	testing::internal::CaptureStderr();
	EXPECT_EQ(create(0xC0000201, port), -1);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("bind()"),
		  std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(UdpAndTcp, CreateTest,
			 ::testing::Values(SOCK_DGRAM, SOCK_STREAM),
			 [](const ::testing::TestParamInfo<int> &i) {
				 return std::string(i.param == SOCK_DGRAM
							    ? "udp"
							    : "tcp");
			 });

/* ---- Local address readers ---------------------------------------------- */

TEST(SockAddrTest, DescriptorsWithoutAnIpv4AddressGiveTheFailureValues)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	EXPECT_EQ(sock_port_get(p[0]), 0xFFFF);
	EXPECT_EQ(sock_addr_get(p[0]), 0xFFFFFFFFu);
	close(p[0]);
	close(p[1]);

	EXPECT_EQ(sock_port_get(-1), 0xFFFF);
	EXPECT_EQ(sock_addr_get(-1), 0xFFFFFFFFu);

	/* A local socket has no port or IPv4 address. */
	Fd u(socket(AF_UNIX, SOCK_DGRAM, 0));
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	/* Abstract name, so nothing is left in the file system. */
	snprintf(sun.sun_path + 1, sizeof(sun.sun_path) - 1, "qiro-sock-%d",
		 getpid());
	ASSERT_EQ(bind(u.fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)),
		  0);
	EXPECT_EQ(sock_port_get(u.fd), 0xFFFF);
	EXPECT_EQ(sock_addr_get(u.fd), 0xFFFFFFFFu);
}

/* ---- Options ------------------------------------------------------------- */

TEST(SockOptionTest, BlockingModeAndBroadcast)
{
	Fd s(sock_create_udp(0, 0));
	ASSERT_GE(s.fd, 0);
	EXPECT_EQ(sock_non_block(s.fd), 0);
	EXPECT_NE(fcntl(s.fd, F_GETFL) & O_NONBLOCK, 0);
	EXPECT_EQ(sock_block(s.fd), 0);
	EXPECT_EQ(fcntl(s.fd, F_GETFL) & O_NONBLOCK, 0);

	int on = 0;
	socklen_t len = sizeof(on);
	EXPECT_EQ(sock_broad_cast(s.fd), 0);
	ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
	EXPECT_EQ(on, 1);

	EXPECT_EQ(sock_non_block(-1), -1);
	EXPECT_EQ(sock_block(-1), -1);
	EXPECT_EQ(sock_broad_cast(-1), -1);
}

TEST(SockOptionTest, MulticastTtlKeepsTheLow8Bits)
{
	Fd s(sock_create_udp(0, 0));
	ASSERT_GE(s.fd, 0);
	const struct {
		int in;
		int want;
	} ttls[] = {{1, 1}, {255, 255}, {0x1FF, 255}, {0x100, 0}};
	for (const auto &t : ttls) {
		EXPECT_EQ(sock_mcast_ttl(s.fd, t.in), 0) << t.in;
		unsigned char ttl = 0xAA;
		socklen_t len = sizeof(ttl);
		ASSERT_EQ(getsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len),
			  0);
		EXPECT_EQ(ttl, t.want) << t.in;
	}
	EXPECT_EQ(sock_mcast_ttl(-1, 1), -1);
}

TEST(SockOptionTest, MulticastInterfaceInNetworkOrder)
{
	Fd s(sock_create_udp(0, 0));
	ASSERT_GE(s.fd, 0);
	const uint32_t lo = net("127.0.0.1");

	/* qemu-user (7.2) has no translation for this option and refuses it
	 * outright; a kernel never does.  The wrapper must still hand back
	 * the refusal unchanged; the rest runs on the host and the board. */
	struct in_addr a;
	a.s_addr = lo;
	if (setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) != 0 &&
	    errno == ENOPROTOOPT) {
		EXPECT_EQ(sock_mcast_if(s.fd, lo), -1);
		GTEST_SKIP() << "IP_MULTICAST_IF is not emulated here (qemu-user)";
	}

	EXPECT_EQ(sock_mcast_if(s.fd, 0), 0);
	EXPECT_EQ(sock_mcast_if(s.fd, lo), 0);
	struct in_addr got;
	socklen_t len = sizeof(got);
	ASSERT_EQ(getsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &got, &len), 0);
	EXPECT_EQ(got.s_addr, lo);
	/* An address that is not local names no interface. */
	EXPECT_EQ(sock_mcast_if(s.fd, net("192.0.2.1")), -1);
}

TEST(SockOptionTest, JoinAndLeaveAGroup)
{
	/* Joining announces the membership: do it where only a private
	 * loopback can hear it. */
	int r = in_private_netns([] {
		int fd = sock_create_udp(0, 0);
		if (fd < 0)
			return 1;
		uint32_t lo = htonl(INADDR_LOOPBACK);
		uint32_t group = inet_addr("239.1.2.3");
		if (sock_mcast_group(fd, lo, group) != 0)
			return 2;
		if (sock_mcast_group(fd, lo, group) != -1) /* already in */
			return 3;
		if (sock_mcast_leave_group(fd, lo, group) != 0)
			return 4;
		if (sock_mcast_leave_group(fd, lo, group) != -1) /* not in */
			return 5;
		/* A unicast address is no group. */
		if (sock_mcast_group(fd, lo, inet_addr("192.0.2.1")) != -1)
			return 6;
		close(fd);
		return 0;
	});
	ASSERT_NE(r, 100) << "no network namespace: this test needs root";
	EXPECT_EQ(r, 0);
}

/* ---- Packet sockets ------------------------------------------------------- */

TEST(SockRawTest, BindsToTheNamedDeviceAndProtocol)
{
	ASSERT_EQ(geteuid(), 0u) << "packet sockets need root";
	/* Binding to loopback sends nothing. */
	Fd s(sock_create_raw(ETH_P_ARP, "lo"));
	ASSERT_GE(s.fd, 0) << strerror(errno);

	struct sockaddr_ll sll;
	socklen_t len = sizeof(sll);
	memset(&sll, 0, sizeof(sll));
	ASSERT_EQ(getsockname(s.fd, reinterpret_cast<sockaddr *>(&sll), &len), 0);
	EXPECT_EQ(sll.sll_family, AF_PACKET);
	EXPECT_EQ(sll.sll_protocol, htons(ETH_P_ARP));
	EXPECT_EQ(sll.sll_ifindex, static_cast<int>(if_nametoindex("lo")));
}

TEST(SockRawTest, RefusesBadArgumentsAndUnknownDevices)
{
	ASSERT_EQ(geteuid(), 0u) << "packet sockets need root";
	int probe = lowest_free_fd();
	EXPECT_EQ(sock_create_raw(ETH_P_ARP, "qiro-no-such"), -1);
	EXPECT_EQ(sock_create_raw(ETH_P_ARP, nullptr), -1);
	EXPECT_FALSE(fd_open(probe)) << "descriptor leaked";

	Fd raw(socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP)));
	ASSERT_GE(raw.fd, 0);
	EXPECT_EQ(sock_bind_to_device(-1, ETH_P_ARP, "lo"), -1);
	EXPECT_EQ(sock_bind_to_device(raw.fd, ETH_P_ARP, nullptr), -1);
	EXPECT_EQ(sock_bind_to_device(raw.fd, ETH_P_ARP, ""), -1);
	/* 16 characters and more: cut to a name that does not exist. */
	EXPECT_EQ(sock_bind_to_device(raw.fd, ETH_P_ARP, "lo______________xx"), -1);
	EXPECT_EQ(sock_bind_to_device(raw.fd, ETH_P_ARP, "lo"), 0);

	/* A socket of another family cannot take a link-layer address. */
	Fd udp(sock_create_udp(0, 0));
	EXPECT_EQ(sock_bind_to_device(udp.fd, ETH_P_ARP, "lo"), -1);
}

/* ---- Select sets ------------------------------------------------------------ */

TEST(SockFdAddTest, SetsOnlyValidDescriptors)
{
	/* The set on the heap at its exact size, so that a write past it is
	 * caught by the address sanitizer. */
	std::unique_ptr<fd_set> set(new fd_set);
	const struct {
		int fd, highest, want;
		bool added;
	} cases[] = {
		{0, 3, 3, false},
		{-1, 3, 3, false},
		{-100, -1, -1, false},
		{7, 3, 7, true},
		{2, 5, 5, true},
		{5, 5, 5, true},
		{FD_SETSIZE - 1, 0, FD_SETSIZE - 1, true},
		{FD_SETSIZE, 3, 3, false},
		{FD_SETSIZE + 100, 3, 3, false},
	};
	for (const auto &c : cases) {
		FD_ZERO(set.get());
		fd_set before;
		memcpy(&before, set.get(), sizeof(before));
		EXPECT_EQ(sock_fd_add(c.fd, c.highest, set.get()), c.want)
			<< "fd " << c.fd;
		if (c.added) {
			/* bit fd mod 8 of byte fd / 8: the same as bit fd mod 32
			 * of word fd / 32 on this little-endian layout */
			const unsigned char *bytes =
				reinterpret_cast<const unsigned char *>(set.get());
			EXPECT_TRUE(bytes[c.fd / 8] & (1u << (c.fd % 8)))
				<< "fd " << c.fd;
			FD_CLR(c.fd, set.get());
		}
		EXPECT_EQ(memcmp(&before, set.get(), sizeof(before)), 0)
			<< "other bits changed for fd " << c.fd;
	}
	EXPECT_EQ(sock_fd_add(7, 3, nullptr), 3);
}

/* ---- Validators ------------------------------------------------------------- */

TEST(ValidatorTest, ClassAndAddressRules)
{
	/* The first octet is the first byte of the network-order value:
	 * addresses with different first and last octets catch a wrong
	 * byte order. */
	const struct {
		const char *ip;
		int cls, valid, multi;
	} cases[] = {
		{"0.0.0.0", 'A', 0, 0},      {"0.1.2.3", 'A', 0, 0},
		{"1.2.3.240", 'A', 1, 0},    {"10.0.0.127", 'A', 1, 0},
		{"126.255.255.255", 'A', 1, 0}, {"127.0.0.1", 'A', 0, 0},
		{"127.0.0.10", 'A', 0, 0},   {"128.0.0.0", 'B', 1, 0},
		{"191.255.255.255", 'B', 1, 0}, {"192.0.2.1", 'C', 1, 0},
		{"223.255.255.255", 'C', 1, 0}, {"224.0.0.0", 'D', 1, 1},
		{"224.0.0.1", 'D', 1, 1},    {"239.255.255.255", 'D', 1, 1},
		{"240.0.0.1", 'E', 0, 0},    {"255.255.255.255", 'E', 0, 0},
	};
	for (const auto &c : cases) {
		uint32_t ip = net(c.ip);
		EXPECT_EQ(ip_network_id(ip), c.cls) << c.ip;
		EXPECT_EQ(valid_ip_addr(ip), c.valid) << c.ip;
		EXPECT_EQ(is_multi_ip(ip), c.multi) << c.ip;
	}
}

TEST(ValidatorTest, Masks)
{
	const struct {
		const char *mask;
		int want;
	} cases[] = {
		{"255.255.255.0", 1}, {"255.255.255.255", 1}, {"128.0.0.0", 1},
		{"255.255.255.254", 1}, {"255.240.0.0", 1}, {"0.0.0.0", 0},
		{"255.0.255.0", 0},   {"0.0.0.255", 0},       {"255.255.0.255", 0},
		{"254.255.255.255", 0}, {"0.255.255.255", 0}, {"255.255.255.253", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(valid_mask(net(c.mask)), c.want) << c.mask;
}

TEST(ValidatorTest, AddressAndMaskPairs)
{
	const struct {
		const char *ip, *mask;
		int want;
	} cases[] = {
		{"192.168.1.10", "255.255.255.0", 1},
		{"192.168.1.0", "255.255.255.0", 0},   /* the network itself */
		{"192.168.1.255", "255.255.255.0", 0}, /* its broadcast */
		{"192.0.2.1", "255.255.255.252", 1},
		{"192.0.2.3", "255.255.255.252", 0},
		{"10.1.2.3", "255.0.0.0", 1},
		{"172.16.5.4", "255.255.0.0", 1},
		{"172.16.5.4", "255.0.0.0", 1},        /* shorter than class B */
		{"192.168.1.10", "255.0.0.0", 1},      /* 8 bits still pass */
		{"192.168.1.10", "128.0.0.0", 0},      /* far below class C */
		{"10.1.2.3", "255.255.255.255", 0},    /* no host part */
		{"10.0.0.1", "0.0.0.0", 0},            /* no network part */
		{"255.255.255.1", "255.255.255.0", 0},
		{"127.0.0.1", "255.0.0.0", 0},
		{"224.0.0.1", "255.255.255.0", 0},
		{"0.1.2.3", "255.0.0.0", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(valid_ip_mask_pair(net(c.ip), net(c.mask)), c.want)
			<< c.ip << "/" << c.mask;
}

TEST(ValidatorTest, InterfaceSettings)
{
	const struct {
		int mtu;
		const char *ip, *mask, *gw;
		int want;
	} cases[] = {
		{576, "192.168.1.10", "255.255.255.0", "0.0.0.0", 0},
		{1500, "192.168.1.10", "255.255.255.0", "0.0.0.0", 0},
		{575, "192.168.1.10", "255.255.255.0", "0.0.0.0", -1},
		{1501, "192.168.1.10", "255.255.255.0", "0.0.0.0", -1},
		{-1, "192.168.1.10", "255.255.255.0", "0.0.0.0", -1},
		{1500, "192.168.1.10", "255.255.255.0", "192.168.1.1", 0},
		/* the gateway is not compared with the subnet */
		{1500, "192.168.1.10", "255.255.255.0", "10.0.0.1", 0},
		{1500, "192.168.1.10", "255.255.255.0", "224.0.0.1", -1},
		{1500, "192.168.1.10", "255.255.255.0", "127.0.0.1", -1},
		{1500, "192.168.1.10", "255.255.255.0", "240.0.0.1", -1},
		{1500, "192.168.1.10", "255.0.255.0", "0.0.0.0", -1}, /* holes */
		{1500, "192.168.1.10", "0.0.0.0", "0.0.0.0", -1},
		{1500, "192.168.1.255", "255.255.255.0", "0.0.0.0", -1},
		{1500, "230.1.1.1", "255.255.255.0", "0.0.0.0", -1},
		{1500, "0.0.0.0", "255.255.255.0", "0.0.0.0", -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(check_valid_param(c.mtu, net(c.ip), net(c.mask),
					    net(c.gw)),
			  c.want)
			<< c.mtu << " " << c.ip << "/" << c.mask << " gw " << c.gw;
}

TEST(ValidatorTest, HostNames)
{
	const std::string l63(63, 'a');
	const std::string l64(64, 'b');
	/* 63+1+63+1+63+1+62 = 254 characters, the longest accepted */
	const std::string n254 = l63 + "." + l63 + "." + l63 + "." +
				 std::string(62, 'c');
	const std::string n255 = n254 + "d";
	const std::string n300(300, 'e');
	const struct {
		std::string name;
		int want;
	} cases[] = {
		{"example.com", 1},
		{"cam-01_x.local9", 1},
		{"a", 1},
		{"-a.b_", 1},
		{l63 + ".com", 1},
		{n254, 1},
		{"", 0},
		{".", 0},
		{"..", 0},
		{"a..b", 0},
		{".example.com", 0},
		{"example.com.", 0},
		{"exa mple.com", 0},
		/* White space after the name ends the scanned field and is
		 * let through, as part of the last label. */
		{"example.com ", 1},
		{"example.com\n", 1},
		{"example.com \t\r\n\v\f", 1},
		{"a. ", 1},
		{n254 + " ", 1},
		{n254 + "  ", 0}, /* 256 characters */
		{"a." + l63 + " ", 0}, /* a last label of 64 */
		{"example.com x", 0},
		{"example.com \x01", 0},
		{" example.com", 0},
		{"a!b", 0},
		{"a!", 0},
		{"caf\xc3\xa9.com", 0},
		{"a\xff", 0},
		{l64 + ".com", 0},
		{"x." + l64, 0},
		{n255, 0},
		{n300, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(valid_domain(c.name.c_str()), c.want)
			<< "\"" << c.name << "\" (" << c.name.size() << ")";
	EXPECT_EQ(valid_domain(nullptr), 0);
}
