/*
 * The ARP probe against the kernel's own ARP stack, across a veth pair
 * between two network namespaces that each test makes for itself.  The
 * namespaces are anonymous: they live as long as the fixture's descriptors
 * and its children, so nothing is left behind after a crash and parallel
 * runs cannot clash.  Only 192.0.2.0/24 is used, and no frame can leave
 * the pair.
 */
#include "libutils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

uint32_t net(const char *dotted)
{
	struct in_addr a;
	inet_pton(AF_INET, dotted, &a);
	return a.s_addr;
}

int64_t now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string errtext(const char *what)
{
	return std::string(what) + ": " + strerror(errno);
}

/* ---- rtnetlink: just enough to make a veth pair across namespaces ---- */

class NlRequest {
public:
	NlRequest(uint16_t type, uint16_t flags)
	{
		struct nlmsghdr h;
		memset(&h, 0, sizeof(h));
		h.nlmsg_type = type;
		h.nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
		h.nlmsg_seq = 1;
		append(&h, sizeof(h));
	}
	void append(const void *p, size_t n)
	{
		const unsigned char *b = static_cast<const unsigned char *>(p);
		buf_.insert(buf_.end(), b, b + n);
		while (buf_.size() % 4)
			buf_.push_back(0);
	}
	size_t attr(uint16_t type, const void *data, size_t n)
	{
		size_t off = buf_.size();
		struct rtattr a;
		a.rta_len = static_cast<uint16_t>(RTA_LENGTH(n));
		a.rta_type = type;
		append(&a, sizeof(a));
		if (n)
			append(data, n);
		return off;
	}
	size_t nest(uint16_t type) { return attr(type, nullptr, 0); }
	void end(size_t off)
	{
		uint16_t len = static_cast<uint16_t>(buf_.size() - off);
		memcpy(&buf_[off], &len, sizeof(len));
	}
	/* Sends the request in the caller's namespace; 0 or -errno. */
	int run()
	{
		uint32_t total = static_cast<uint32_t>(buf_.size());
		memcpy(&buf_[0], &total, sizeof(total));
		int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
		if (fd < 0)
			return -errno;
		int result = -EIO;
		if (send(fd, buf_.data(), buf_.size(), 0) ==
		    static_cast<ssize_t>(buf_.size())) {
			alignas(4) unsigned char reply[4096];
			ssize_t n = recv(fd, reply, sizeof(reply), 0);
			if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(struct nlmsgerr)))) {
				struct nlmsghdr h;
				memcpy(&h, reply, sizeof(h));
				struct nlmsgerr e;
				memcpy(&e, reply + NLMSG_HDRLEN, sizeof(e));
				if (h.nlmsg_type == NLMSG_ERROR)
					result = e.error;
			}
		}
		close(fd);
		return result;
	}

private:
	Bytes buf_;
};

/* Creates name (in the caller's namespace) with its peer in peer_ns. */
int make_veth(const char *name, const char *peer, int peer_ns)
{
	NlRequest r(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
	struct ifinfomsg ifi;
	memset(&ifi, 0, sizeof(ifi));
	r.append(&ifi, sizeof(ifi));
	r.attr(IFLA_IFNAME, name, strlen(name) + 1);
	size_t info = r.nest(IFLA_LINKINFO);
	r.attr(IFLA_INFO_KIND, "veth", 5);
	size_t data = r.nest(IFLA_INFO_DATA);
	size_t p = r.nest(VETH_INFO_PEER);
	r.append(&ifi, sizeof(ifi));
	r.attr(IFLA_IFNAME, peer, strlen(peer) + 1);
	uint32_t nsfd = static_cast<uint32_t>(peer_ns);
	r.attr(IFLA_NET_NS_FD, &nsfd, sizeof(nsfd));
	r.end(p);
	r.end(data);
	r.end(info);
	return r.run();
}

/* ---- interface set-up with plain ioctls ---- */

struct IfConf {
	bool ok = false;
	std::string error;
	unsigned char mac[6] = {0};
};

/* Gives ifname the address (0: none) and brings it up, in the caller's
 * namespace; also brings up lo. */
IfConf configure(const char *ifname, uint32_t addr)
{
	IfConf c;
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0) {
		c.error = errtext("socket");
		return c;
	}
	struct ifreq ifr;
	const char *names[] = {"lo", ifname};
	for (const char *n : names) {
		memset(&ifr, 0, sizeof(ifr));
		snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", n);
		if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
			c.error = errtext("SIOCGIFFLAGS");
			close(s);
			return c;
		}
		ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
		if (n == ifname && addr != 0) {
			struct ifreq a;
			memset(&a, 0, sizeof(a));
			snprintf(a.ifr_name, sizeof(a.ifr_name), "%s", n);
			struct sockaddr_in sin;
			memset(&sin, 0, sizeof(sin));
			sin.sin_family = AF_INET;
			sin.sin_addr.s_addr = addr;
			memcpy(&a.ifr_addr, &sin, sizeof(sin));
			if (ioctl(s, SIOCSIFADDR, &a) < 0) {
				c.error = errtext("SIOCSIFADDR");
				close(s);
				return c;
			}
			sin.sin_addr.s_addr = net("255.255.255.0");
			memcpy(&a.ifr_netmask, &sin, sizeof(sin));
			if (ioctl(s, SIOCSIFNETMASK, &a) < 0) {
				c.error = errtext("SIOCSIFNETMASK");
				close(s);
				return c;
			}
		}
		if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) {
			c.error = errtext("SIOCSIFFLAGS");
			close(s);
			return c;
		}
	}
	memset(&ifr, 0, sizeof(ifr));
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
	if (ioctl(s, SIOCGIFHWADDR, &ifr) < 0) {
		c.error = errtext("SIOCGIFHWADDR");
		close(s);
		return c;
	}
	memcpy(c.mac, ifr.ifr_hwaddr.sa_data, 6);
	close(s);
	c.ok = true;
	return c;
}

/* The queueing discipline attached to ifname, as rtnetlink reports it:
 * "noop" (which drops every frame) until the link event has attached the
 * real one; "" when it cannot be read. */
std::string qdisc_of(const char *ifname)
{
	struct {
		struct nlmsghdr h;
		struct ifinfomsg i;
	} req;
	memset(&req, 0, sizeof(req));
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETLINK;
	req.h.nlmsg_flags = NLM_F_REQUEST;
	req.i.ifi_index = static_cast<int>(if_nametoindex(ifname));
	if (req.i.ifi_index == 0)
		return "";
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (fd < 0)
		return "";
	std::string qdisc;
	alignas(4) unsigned char reply[8192];
	ssize_t n = -1;
	if (send(fd, &req, sizeof(req), 0) == static_cast<ssize_t>(sizeof(req)))
		n = recv(fd, reply, sizeof(reply), 0);
	const struct nlmsghdr *h = reinterpret_cast<const struct nlmsghdr *>(reply);
	if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) &&
	    h->nlmsg_type == RTM_NEWLINK) {
		int len = static_cast<int>(IFLA_PAYLOAD(h));
		for (const struct rtattr *a = IFLA_RTA(NLMSG_DATA(h)); RTA_OK(a, len);
		     a = RTA_NEXT(a, len)) {
			if (a->rta_type == IFLA_QDISC)
				qdisc.assign(static_cast<const char *>(RTA_DATA(a)),
					     strnlen(static_cast<const char *>(RTA_DATA(a)),
						     RTA_PAYLOAD(a)));
		}
	}
	close(fd);
	return qdisc;
}

/* Running (carrier on and the queue attached) within 5 s.  The kernel
 * reports the carrier before it attaches the queue, and a frame sent in
 * between is dropped without an error, so both are waited for. */
bool wait_running(const char *ifname)
{
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	bool ok = false;
	for (int i = 0; i < 500 && !ok; i++) {
		struct ifreq ifr;
		memset(&ifr, 0, sizeof(ifr));
		snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
		ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) &&
		     qdisc_of(ifname) != "noop";
		if (!ok)
			usleep(10000);
	}
	close(s);
	return ok;
}

/* ---- child processes in a namespace ---- */

/* A forked child that joined a namespace and reports one record. */
template <typename Result> class Child {
public:
	template <typename Fn> bool start(int nsfd, Fn fn)
	{
		int p[2];
		if (pipe2(p, O_CLOEXEC) != 0)
			return false;
		fflush(nullptr);
		pid_ = fork();
		if (pid_ < 0) {
			close(p[0]);
			close(p[1]);
			return false;
		}
		if (pid_ == 0) {
			close(p[0]);
			Result r;
			memset(&r, 0, sizeof(r));
			if (setns(nsfd, CLONE_NEWNET) != 0)
				_exit(90);
			r = fn();
			if (write(p[1], &r, sizeof(r)) != sizeof(r))
				_exit(91);
			_exit(0);
		}
		close(p[1]);
		rd_ = p[0];
		return true;
	}
	/* The child's record within limit_ms; a child still running then is
	 * killed, so that a hanging probe fails the test instead of hanging
	 * it. */
	bool finish(Result *out, int limit_ms)
	{
		if (pid_ <= 0)
			return false;
		struct pollfd p = {rd_, POLLIN, 0};
		bool got = poll(&p, 1, limit_ms) == 1 &&
			   read(rd_, out, sizeof(*out)) == sizeof(*out);
		if (!got)
			kill(pid_, SIGKILL);
		int status = 0;
		waitpid(pid_, &status, 0);
		pid_ = -1;
		close(rd_);
		rd_ = -1;
		return got;
	}
	~Child()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		if (rd_ >= 0)
			close(rd_);
	}

private:
	pid_t pid_ = -1;
	int rd_ = -1;
};

struct ProbeResult {
	int result;
	int64_t elapsed_ms;
};

struct PeerResult {
	int saw_request; /* the probe's request arrived, as expected */
	int sent;        /* frames sent */
	int err;
};

/* ---- frames the peer crafts ---- */

void put16(unsigned char *p, uint16_t v)
{
	p[0] = static_cast<unsigned char>(v >> 8);
	p[1] = static_cast<unsigned char>(v);
}

Bytes arp_frame(const unsigned char *dst, const unsigned char *src, uint16_t op,
		uint32_t sender_ip, uint32_t target_ip, size_t len = 60)
{
	Bytes f(60, 0);
	memcpy(&f[0], dst, 6);
	memcpy(&f[6], src, 6);
	put16(&f[12], ETH_P_ARP);
	put16(&f[14], 1);
	put16(&f[16], ETH_P_IP);
	f[18] = 6;
	f[19] = 4;
	put16(&f[20], op);
	memcpy(&f[22], src, 6);
	memcpy(&f[28], &sender_ip, 4);
	memcpy(&f[38], &target_ip, 4);
	f.resize(len);
	return f;
}

struct Timed {
	int delay_ms; /* after the previous frame (the first: after the request) */
	Bytes frame;
};

/* In the peer's namespace: waits for the probe's request for test_ip, then
 * sends the frames.  The ready pipe is written once the peer listens. */
PeerResult peer_script(const char *ifname, uint32_t test_ip, int ready,
		       const std::vector<Timed> &frames)
{
	PeerResult r = {0, 0, 0};
	int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
	struct sockaddr_ll sll;
	memset(&sll, 0, sizeof(sll));
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = htons(ETH_P_ARP);
	sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
	if (fd < 0 ||
	    bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0) {
		r.err = errno;
		return r;
	}
	char one = 1;
	if (write(ready, &one, 1) != 1)
		r.err = errno;
	int64_t deadline = now_ms() + 10000;
	while (!r.saw_request && now_ms() < deadline) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 100) != 1)
			continue;
		unsigned char buf[128];
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n >= 42 && buf[20] == 0 && buf[21] == 1 &&
		    memcmp(&buf[38], &test_ip, 4) == 0)
			r.saw_request = 1;
	}
	for (const Timed &t : frames) {
		usleep(static_cast<useconds_t>(t.delay_ms) * 1000);
		if (sendto(fd, t.frame.data(), t.frame.size(), 0,
			   reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) ==
		    static_cast<ssize_t>(t.frame.size()))
			r.sent++;
		else
			r.err = errno;
	}
	close(fd);
	return r;
}

/* Drops CAP_NET_RAW from every set of the calling process. */
bool drop_net_raw()
{
	struct __user_cap_header_struct h;
	struct __user_cap_data_struct d[2];
	h.version = _LINUX_CAPABILITY_VERSION_3;
	h.pid = 0;
	if (syscall(SYS_capget, &h, d) != 0)
		return false;
	const uint32_t bit = 1u << CAP_NET_RAW; /* in the first word */
	d[0].effective &= ~bit;
	d[0].permitted &= ~bit;
	d[0].inheritable &= ~bit;
	return syscall(SYS_capset, &h, d) == 0;
}

const unsigned char kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const unsigned char kOtherMac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};

} // namespace

/*
 * Two namespaces, "probe" and "peer", joined by a veth pair.  The probe
 * side holds 192.0.2.1; the peer side holds test_ip (192.0.2.2) when the
 * test wants it in use, or no address at all.
 */
class ArpProbeTest : public ::testing::Test {
protected:
	const uint32_t probe_ip = net("192.0.2.1");
	const uint32_t test_ip = net("192.0.2.2");
	const uint32_t free_ip = net("192.0.2.99");

	std::string probe_if = "qiro-probe";
	std::string peer_if = "qiro-peer";
	unsigned char probe_mac[6] = {0};
	unsigned char peer_mac[6] = {0};
	int probe_ns = -1;
	int peer_ns = -1;

	~ArpProbeTest() override
	{
		if (probe_ns >= 0)
			close(probe_ns);
		if (peer_ns >= 0)
			close(peer_ns);
	}

	/* Builds the pair; the peer holds test_ip when in_use. */
	void Build(bool in_use)
	{
		ASSERT_EQ(geteuid(), 0u)
			<< "network namespaces and packet sockets need root";
		int orig = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		ASSERT_GE(orig, 0) << errtext("open own namespace");
		std::string err = BuildIn(orig, in_use);
		/* Back to where the test started, whatever happened. */
		int back = setns(orig, CLONE_NEWNET);
		close(orig);
		ASSERT_EQ(back, 0) << errtext("setns back");
		ASSERT_EQ(err, "");
	}

	/* The probe, run in the probe namespace. */
	template <typename Fn> ProbeResult Probe(Fn before, uint32_t ip,
						 const unsigned char *safe,
						 uint32_t from,
						 const std::string &ifname,
						 unsigned timeout)
	{
		Child<ProbeResult> c;
		ProbeResult r = {-100, 0};
		EXPECT_TRUE(c.start(probe_ns, [&] {
			ProbeResult pr = {-99, 0};
			if (!before())
				return pr;
			int64_t t0 = now_ms();
			pr.result = arpping(ip, safe, from, probe_mac,
					    ifname.c_str(), timeout);
			pr.elapsed_ms = now_ms() - t0;
			return pr;
		}));
		EXPECT_TRUE(c.finish(&r, static_cast<int>(timeout) + 20000))
			<< "the probe did not end";
		return r;
	}
	ProbeResult Probe(uint32_t ip, const unsigned char *safe, uint32_t from,
			  unsigned timeout)
	{
		return Probe([] { return true; }, ip, safe, from, probe_if, timeout);
	}

	/* The probe while the peer plays frames at it. */
	ProbeResult ProbeWithPeer(uint32_t ip, unsigned timeout,
				  const std::vector<Timed> &frames,
				  PeerResult *peer)
	{
		int ready[2];
		EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
		Child<PeerResult> pc;
		std::string pif = peer_if;
		EXPECT_TRUE(pc.start(peer_ns, [&] {
			return peer_script(pif.c_str(), ip, ready[1], frames);
		}));
		close(ready[1]);
		char one = 0;
		struct pollfd p = {ready[0], POLLIN, 0};
		EXPECT_EQ(poll(&p, 1, 10000), 1) << "peer not listening";
		EXPECT_EQ(read(ready[0], &one, 1), 1);
		close(ready[0]);
		ProbeResult r = Probe(ip, nullptr, probe_ip, timeout);
		EXPECT_TRUE(pc.finish(peer, 30000)) << "peer did not end";
		return r;
	}

private:
	std::string BuildIn(int orig, bool in_use)
	{
		if (unshare(CLONE_NEWNET) != 0)
			return errtext("unshare probe namespace");
		probe_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		if (setns(orig, CLONE_NEWNET) != 0 || unshare(CLONE_NEWNET) != 0)
			return errtext("unshare peer namespace");
		peer_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		if (probe_ns < 0 || peer_ns < 0)
			return errtext("open namespace");

		/* The peer side comes up first, so that the probe side's
		 * start, which completes the link, is the last step. */
		if (setns(probe_ns, CLONE_NEWNET) != 0)
			return errtext("setns probe");
		int e = make_veth(probe_if.c_str(), peer_if.c_str(), peer_ns);
		if (e != 0)
			return std::string("veth: ") + strerror(-e);
		if (setns(peer_ns, CLONE_NEWNET) != 0)
			return errtext("setns peer");
		IfConf peer = configure(peer_if.c_str(), in_use ? test_ip : 0);
		if (!peer.ok)
			return "peer: " + peer.error;
		memcpy(peer_mac, peer.mac, 6);
		if (setns(probe_ns, CLONE_NEWNET) != 0)
			return errtext("setns probe");
		IfConf probe = configure(probe_if.c_str(), probe_ip);
		if (!probe.ok)
			return "probe: " + probe.error;
		memcpy(probe_mac, probe.mac, 6);
		if (!wait_running(probe_if.c_str()))
			return "probe side never ran";
		if (setns(peer_ns, CLONE_NEWNET) != 0)
			return errtext("setns peer");
		if (!wait_running(peer_if.c_str()))
			return "peer side never ran";
		return "";
	}
};

TEST_F(ArpProbeTest, KernelAnswersForAnAddressInUse)
{
	Build(true);
	const unsigned timeout = 5000;
	const struct {
		const char *what;
		uint32_t from_ip;
		const unsigned char *safe;
		int want;
	} cases[] = {
		{"plain request", probe_ip, nullptr, 0},
		{"sender address 0 (a probe before taking it)", 0, nullptr, 0},
		{"our own address as safe, reply from another", probe_ip,
		 probe_mac, 0},
		{"reply from the safe address", probe_ip, peer_mac, 1},
	};
	for (const auto &c : cases) {
		ProbeResult r = Probe(test_ip, c.safe, c.from_ip, timeout);
		EXPECT_EQ(r.result, c.want) << c.what;
		/* Each of these ends on the reply, long before the timeout. */
		EXPECT_LT(r.elapsed_ms, timeout / 2) << c.what;
	}
}

TEST_F(ArpProbeTest, FreeAddressWaitsOutTheTimeout)
{
	Build(true);
	const unsigned timeout = 700;
	ProbeResult r = Probe(free_ip, nullptr, probe_ip, timeout);
	EXPECT_EQ(r.result, 1);
	EXPECT_GE(r.elapsed_ms + 20, timeout);
}

TEST_F(ArpProbeTest, TimeoutZeroPollsOnce)
{
	Build(true);
	/* Nothing can be queued for a free address: 1, and at once (a
	 * timeout counted down below zero as unsigned would wait on). */
	ProbeResult r = Probe(free_ip, nullptr, probe_ip, 0);
	EXPECT_EQ(r.result, 1);
	EXPECT_LT(r.elapsed_ms, 2000);
	/* For an address in use the reply may already be queued by the
	 * time of the one poll: either answer is right, and it is prompt. */
	r = Probe(test_ip, nullptr, probe_ip, 0);
	EXPECT_TRUE(r.result == 0 || r.result == 1) << r.result;
	EXPECT_LT(r.elapsed_ms, 2000);
}

TEST_F(ArpProbeTest, FramesThatDoNotCountAreIgnoredAndTheWaitGoesOn)
{
	Build(false);
	/* Noise late in the wait, so that a wait restarted by it would run
	 * far past the timeout. */
	const unsigned timeout = 1500;
	const int noise_at = 900;
	auto reply = [&](uint16_t op, uint32_t sender, uint32_t target,
			 size_t len = 60) {
		return arp_frame(probe_mac, kOtherMac, op, sender, target, len);
	};
	const std::vector<Timed> noise = {
		/* a gratuitous request for test_ip */
		{noise_at, arp_frame(kBroadcast, kOtherMac, 1, test_ip, test_ip)},
		/* a gratuitous reply for another address */
		{0, arp_frame(kBroadcast, kOtherMac, 2, free_ip, free_ip)},
		/* a reply from another address, for test_ip */
		{0, reply(2, free_ip, test_ip)},
		/* a reply cut one byte short of a whole ARP packet */
		{0, reply(2, test_ip, probe_ip, 41)},
		/* just the Ethernet header */
		{0, reply(2, test_ip, probe_ip, 14)},
		/* the operation in the wrong byte order */
		{0, reply(0x0200, test_ip, probe_ip)},
		/* an operation other than request or reply */
		{0, reply(3, test_ip, probe_ip)},
	};

	PeerResult peer;
	ProbeResult r = ProbeWithPeer(test_ip, timeout, noise, &peer);
	EXPECT_TRUE(peer.saw_request);
	EXPECT_EQ(peer.sent, static_cast<int>(noise.size())) << strerror(peer.err);
	EXPECT_EQ(r.result, 1);
	EXPECT_GE(r.elapsed_ms + 20, timeout) << "the noise ended the wait";
	EXPECT_LT(r.elapsed_ms, timeout + noise_at - 200)
		<< "the noise restarted the wait";

	/* The same noise, then a real reply: the probe was still waiting. */
	std::vector<Timed> then_reply = noise;
	then_reply.push_back({200, reply(2, test_ip, probe_ip)});
	r = ProbeWithPeer(test_ip, 5000, then_reply, &peer);
	EXPECT_TRUE(peer.saw_request);
	EXPECT_EQ(peer.sent, static_cast<int>(then_reply.size()));
	EXPECT_EQ(r.result, 0);
	EXPECT_GE(r.elapsed_ms, noise_at);
}

TEST_F(ArpProbeTest, InterfaceNameIsCutTo13Characters)
{
	probe_if = "qiroprobe0123"; /* exactly 13 */
	Build(true);
	ProbeResult r = Probe([] { return true; }, test_ip, nullptr, probe_ip,
			      probe_if + "XY", 5000);
	EXPECT_EQ(r.result, 0) << "the extra characters were not cut";
}

TEST_F(ArpProbeTest, LongerInterfaceNameCutToOneThatDoesNotExist)
{
	probe_if = "qiroprobe012345"; /* 15: the longest a name can be */
	Build(true);
	/* The 13-character cut names no device: the send fails, which the
	 * probe reports as no conflict. */
	ProbeResult r = Probe([] { return true; }, test_ip, nullptr, probe_ip,
			      probe_if, 5000);
	EXPECT_EQ(r.result, 1);
	EXPECT_LT(r.elapsed_ms, 2500) << "a failed send does not wait";
}

TEST_F(ArpProbeTest, WithoutTheRightToOpenPacketSockets)
{
	Build(true);
	const struct {
		const char *what;
		bool (*drop)();
	} ways[] = {
		{"root without CAP_NET_RAW", drop_net_raw},
		{"nobody", [] { return setgid(65534) == 0 && setuid(65534) == 0; }},
	};
	for (const auto &w : ways) {
		ProbeResult r = Probe(w.drop, test_ip, nullptr, probe_ip,
				      probe_if, 1000);
		EXPECT_EQ(r.result, -1) << w.what;
	}
}

TEST_F(ArpProbeTest, MissingSourceOrInterfaceIsRefused)
{
	/* Refused before any socket is made: no namespace needed. */
	const unsigned char mac[6] = {2, 0, 0, 0, 0, 1};
	EXPECT_EQ(arpping(test_ip, nullptr, probe_ip, nullptr, "lo", 0), -1);
	EXPECT_EQ(arpping(test_ip, nullptr, probe_ip, mac, nullptr, 0), -1);
}
