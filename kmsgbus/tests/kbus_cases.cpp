// Bus cases on the real kernel, one endpoint per real process.
//
//   kbus_cases sock          exit 0 if a bus socket (netlink 30) opens
//   kbus_cases sock-absent   exit 0 if it does not
//   kbus_cases hold FILE     open one, create FILE, wait for SIGTERM
//   kbus_cases --gtest_filter=SUITE.* [N M]   the cases, as GoogleTest suites:
//     KbusBus          endpoints of several processes (kmsgbus only)
//     KbusKernel       the kernel endpoint (needs kbus_ktest, as all below)
//     KbusMend         forged senders are dropped
//     KbusGone         an endpoint killed between two live servers
//     KbusSelfDetach   a kernel callback detaches itself
//     KbusSerial N M   kernel threads (N each) and processes (M each) at once
//     KbusFlood N SEC  uid 65534 floods advertisements, N times or SEC seconds
//     KbusCred         handlers see the true uid of a sender that dropped it
//     KbusSquat        uid 65534 and others try to fill the neighbour tables
//     KbusQuiet        10 000 failed sends print a bounded number of lines
//     KbusSilent SEC   100 silent holders, a flood of SEC seconds: slab
//
// The parent forks peers; each peer creates its own endpoint and runs the
// commands the parent sends it over a pipe, one at a time.  Every check
// prints a line; one that fails fails its test.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dms_core.h"
#include "network.h"
#include "pattern.h"

namespace {

// The numbers given after the test flags; arg(i, dflt) is the i-th or dflt.
std::vector<int> g_args;

int arg(size_t i, int dflt) { return i < g_args.size() ? g_args[i] : dflt; }

// One check of a case: a line for the log of the scenario, and a failure
// of the running test when it does not hold.
void check(bool ok, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void check(bool ok, const char *fmt, ...)
{
	char text[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	printf("  %s  %s\n", ok ? "ok  " : "FAIL", text);
	fflush(stdout);
	if (!ok)
		ADD_FAILURE() << text;
}

uint64_t now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

bool read_full(int fd, void *p, size_t n, int timeout_ms)
{
	unsigned char *b = static_cast<unsigned char *>(p);
	uint64_t end = now_ms() + (uint64_t)timeout_ms;
	while (n > 0) {
		struct pollfd pfd = {fd, POLLIN, 0};
		int left = (int)(end - now_ms());
		if (left <= 0 || poll(&pfd, 1, left) <= 0)
			return false;
		ssize_t r = read(fd, b, n);
		if (r <= 0) {
			if (r < 0 && errno == EINTR)
				continue;
			return false;
		}
		b += r;
		n -= (size_t)r;
	}
	return true;
}

bool write_full(int fd, const void *p, size_t n)
{
	const unsigned char *b = static_cast<const unsigned char *>(p);
	while (n > 0) {
		ssize_t r = write(fd, b, n);
		if (r <= 0) {
			if (r < 0 && errno == EINTR)
				continue;
			return false;
		}
		b += r;
		n -= (size_t)r;
	}
	return true;
}

// ---- the peer side ----------------------------------------------------

enum Op {
	OP_CREATE = 1,  // a = uid
	OP_ATTACH,      // a = mid
	OP_SEND,        // a = mid, b = len, c = seq: dms_send
	OP_SENDTO,      // a = mid, b = len, c = seq, d = dst (main socket)
	OP_SENDMANY,    // a = mid, b = count, c = len: dms_send, retried
	OP_PUSHLOG,     // a = level, b = line, c = value
	OP_DRAIN,       // a = max ms, b = quiet ms
	OP_DRAIN_UNTIL, // a = mid, b = count, c = max ms
	OP_STAT,        // a = mid
	OP_NEIGH,       // a = uid
	OP_HEAP,        // bytes of heap in use
	OP_DESTROY,
	OP_SETUID,    // a = uid (and gid): the peer drops to it; src = pid
	OP_HOLD,      // a = first port, b = count, c = mid, d = receive
		      // buffer (0: default): raw ports that advertise c on
		      // group 1 and never read
	OP_FAILSENDS, // a = count, b = dst: dms_sendto to a port nobody
		      // holds, lines rate-limited; rc = lines printed,
		      // retries = ms taken
	OP_EXIT,
};

struct Cmd {
	int op;
	uint32_t a, b, c, d;
};

constexpr int kReplyMids = 30;

// What a peer answers; rc for every command, the other fields for the
// commands named beside them.
struct Reply {
	int rc;
	int32_t bind_lines, registered; // OP_CREATE: "bind" lines, registered
	int32_t retries;                // OP_SENDMANY
	// OP_STAT of an id: bad payloads, the last copy's sender, length,
	// netlink type and source field, datagrams of the id seen, own notices
	// seen; per pattern tag 1..4 (kernel threads), copies and sum of seqs.
	int32_t bad, last_sender, last_len, nl_type, src, raw, self_notices;
	// OP_STAT: dms_sender_cred's result and uid and pid for the last copy.
	int32_t cred_rc, cred_uid, cred_pid;
	int32_t per_tag[5], seq_sum[5];
	unsigned char data[256];
	// OP_NEIGH of a uid: its ids, and the records held in all.
	int32_t mid_count, mids[kReplyMids], neighbors;
};

struct MidStat {
	int count = 0, bad = 0, last_sender = 0, last_len = 0;
	int cred_rc = 99, cred_uid = -1, cred_pid = -1;
	int nl_type = -1, src = -1;
	unsigned char data[256] = {};
	std::map<uint32_t, int> per_tag;
	std::map<uint32_t, long long> seq_sum;
};

// What the last peek saw of the datagram that dms_receive takes next.
struct Peek {
	uint32_t mid = 0, src = 0, port = 0;
	int nl_type = -1;
};

dms_handler *g_h;
std::map<uint32_t, MidStat> g_stats;
std::map<uint32_t, int> g_raw; // datagrams seen, per id
int g_self_notices;            // notices that came from our own port
Peek g_peek;
int g_bind_lines;

int record_cb(dms_handler *h, void *payload, unsigned len, int sender)
{
	MidStat &s = g_stats[g_peek.mid];
	dms_cred cred = {-1, 0, 0};
	s.cred_rc = dms_sender_cred(h, &cred);
	s.cred_uid = (int)cred.uid;
	s.cred_pid = cred.pid;
	s.count++;
	s.last_sender = sender;
	s.last_len = (int)len;
	s.nl_type = g_peek.nl_type;
	s.src = (int)g_peek.src;
	memset(s.data, 0, sizeof(s.data));
	memcpy(s.data, payload, len < sizeof(s.data) ? len : sizeof(s.data));
	uint32_t seq = 0, tag = 0;
	if (len >= PATTERN_MIN_LEN) {
		if (pattern_check(payload, len, &seq, &tag)) {
			s.per_tag[tag]++;
			s.seq_sum[tag] += seq;
		} else if (g_peek.mid != MSG_MID_LOG) {
			s.bad++;
		}
	}
	return 0;
}

int g_lines;
void count_hook(const char *line)
{
	for (; *line; line++)
		g_lines += *line == '\n';
}

void print_hook(const char *line)
{
	if (strstr(line, "bind"))
		g_bind_lines++;
}

// Looks at the next datagram without taking it.
bool peek_next(int fd)
{
	unsigned char hdr[DMS_NL_HDR_LEN + DMS_HDR_LEN];
	struct sockaddr_nl addr;
	socklen_t alen = sizeof(addr);
	memset(&addr, 0, sizeof(addr));
	ssize_t n = recvfrom(fd, hdr, sizeof(hdr), MSG_PEEK | MSG_DONTWAIT,
			     (struct sockaddr *)&addr, &alen);
	if (n < 0)
		return false;
	g_peek = Peek();
	if (n >= (ssize_t)sizeof(hdr)) {
		g_peek.nl_type = dms_get16(hdr, 4);
		g_peek.src = dms_get32(hdr, DMS_NL_HDR_LEN + DMS_OFF_SRC);
		g_peek.mid = dms_get16(hdr, DMS_NL_HDR_LEN + DMS_OFF_MID);
	}
	g_peek.port = addr.nl_pid;
	g_raw[g_peek.mid]++;
	if (g_peek.mid >= 1 && g_peek.mid <= 3 && g_h && addr.nl_pid == g_h->id)
		g_self_notices++;
	return true;
}

// Receives one datagram if one comes within wait_ms; false if none.
bool receive_one(int wait_ms)
{
	int fd = g_h->fd;
	struct pollfd pfd = {fd, POLLIN, 0};
	if (poll(&pfd, 1, wait_ms) <= 0)
		return false;
	if (!peek_next(fd)) {
		// An overrun reported by the kernel: take the error, go on.
		dms_receive(g_h);
		return true;
	}
	dms_receive(g_h);
	return true;
}

int drain(int max_ms, int quiet_ms)
{
	int n = 0;
	uint64_t end = now_ms() + (uint64_t)max_ms;
	uint64_t last = now_ms();
	while (now_ms() < end && now_ms() - last < (uint64_t)quiet_ms) {
		if (receive_one(20)) {
			n++;
			last = now_ms();
		}
	}
	return n;
}

int open_bus_socket();
int bind_raw(int fd, uint32_t port, uint32_t groups);

// count raw ports from first, each advertising [mid] on group 1 (to every
// endpoint and the kernel); kept open and never read, as a squatter's.
// Gives the number that advertised.
int hold_ports(uint32_t first, uint32_t count, uint32_t mid, int rcvbuf)
{
	int n = 0;
	for (uint32_t i = 0; i < count; i++) {
		int fd = open_bus_socket();
		uint32_t port = first + i;
		if (fd >= 0 && rcvbuf > 0)
			setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf,
				   sizeof(rcvbuf));
		if (fd < 0 || bind_raw(fd, port, 0) < 0)
			break;
		unsigned char m[DMS_MSG_LEN(4)] = {};
		dms_msg_build_header(m, port, 0, DMS_MID_ADVERTISE, 4);
		dms_put32(m, DMS_HDR_LEN, mid);
		dms_msg_set_crc(m);
		unsigned char d[DMS_NL_HDR_LEN + sizeof(m)] = {};
		dms_put32(d, 0, (uint32_t)sizeof(m));
		dms_put32(d, 12, port);
		memcpy(d + DMS_NL_HDR_LEN, m, sizeof(m));
		struct sockaddr_nl a;
		memset(&a, 0, sizeof(a));
		a.nl_family = AF_NETLINK;
		a.nl_groups = 1u << (DMS_MID_ADVERTISE - 1);
		if (sendto(fd, d, sizeof(d), 0, (struct sockaddr *)&a,
			   sizeof(a)) < 0)
			break;
		n++;
	}
	return n;
}

Reply run(const Cmd &c)
{
	Reply r;
	memset(&r, 0, sizeof(r));
	static unsigned char buf[DMS_MAX_PAYLOAD + 1];
	switch (c.op) {
	case OP_CREATE:
		g_bind_lines = 0;
		dms_port_print_hook = print_hook;
		g_h = dms_create_handler(c.a);
		dms_port_print_hook = nullptr;
		g_msg_box_handler = g_h;
		r.rc = g_h ? 0 : -1;
		r.bind_lines = g_bind_lines;
		r.registered = dms_find_handler(c.a) != nullptr;
		break;
	case OP_ATTACH:
		r.rc = dms_attach_event(g_h, c.a, record_cb);
		break;
	case OP_SEND:
		pattern_fill(buf, c.b, c.c, g_h->id);
		r.rc = dms_send(g_h, c.a, buf, c.b);
		break;
	case OP_SENDTO:
		pattern_fill(buf, c.b, c.c, g_h->id);
		r.rc = dms_sendto(g_h, g_h->fd, c.a, buf, c.b, c.d);
		break;
	case OP_SENDMANY:
		for (uint32_t i = 0; i < c.b; i++) {
			pattern_fill(buf, c.c, i, g_h->id);
			int tries = 0;
			while (dms_send(g_h, c.a, buf, c.c) != 0) {
				r.retries++;
				if (++tries > 2000) {
					r.rc = -1;
					break;
				}
				usleep(1000);
			}
		}
		break;
	case OP_PUSHLOG:
		r.rc = msg_push_log((int)c.a, "peer_func", (int)c.b,
				    "peer %u says %u", g_h->id, c.c);
		break;
	case OP_DRAIN:
		r.rc = drain((int)c.a, (int)c.b);
		break;
	case OP_DRAIN_UNTIL: {
		uint64_t end = now_ms() + c.c;
		while (g_stats[c.a].count < (int)c.b && now_ms() < end)
			receive_one(50);
		r.rc = g_stats[c.a].count;
		break;
	}
	case OP_STAT: {
		MidStat &s = g_stats[c.a];
		r.rc = s.count;
		r.bad = s.bad;
		r.last_sender = s.last_sender;
		r.last_len = s.last_len;
		r.nl_type = s.nl_type;
		r.src = s.src;
		r.raw = g_raw[c.a];
		r.self_notices = g_self_notices;
		r.cred_rc = s.cred_rc;
		r.cred_uid = s.cred_uid;
		r.cred_pid = s.cred_pid;
		// Tags 1..4 (kernel threads) and the tag of a uid in d.
		for (uint32_t t = 1; t <= 4; t++) {
			r.per_tag[t] = s.per_tag[t];
			r.seq_sum[t] = (int32_t)s.seq_sum[t];
		}
		memcpy(r.data, s.data, sizeof(r.data));
		break;
	}
	case OP_NEIGH: {
		struct list_head *pos;
		r.rc = 0;
		for (pos = g_h->neighbors.next; pos != &g_h->neighbors;
		     pos = pos->next) {
			dms_neighbor *n = list_entry(pos, dms_neighbor, link);
			r.neighbors++;
			if (n->id != c.a)
				continue;
			r.rc = 1;
			r.mid_count = (int32_t)n->mid_count;
			for (uint32_t i = 0;
			     i < n->mid_count && i < (uint32_t)kReplyMids; i++)
				r.mids[i] = (int32_t)n->mids[i];
		}
		break;
	}
	case OP_HEAP:
#ifdef __UCLIBC__
		/* uClibc-ng has no mallinfo2; glibc deprecates mallinfo. */
		r.rc = mallinfo().uordblks;
#else
		r.rc = (int)mallinfo2().uordblks;
#endif
		break;
	case OP_DESTROY:
		dms_destroy_handler(g_h);
		g_h = nullptr;
		g_msg_box_handler = nullptr;
		break;
	case OP_SETUID:
		r.rc = setgroups(0, nullptr) < 0 || setgid(c.a) < 0 ||
				       setuid(c.a) < 0
			       ? -1
			       : 0;
		r.src = (int32_t)getpid();
		break;
	case OP_HOLD:
		r.rc = hold_ports(c.a, c.b, c.c, (int)c.d);
		break;
	case OP_FAILSENDS: {
		g_lines = 0;
		dms_port_print_limit = 1;
		dms_port_print_hook = count_hook;
		uint64_t t0 = now_ms();
		for (uint32_t i = 0; i < c.a; i++)
			if (dms_sendto(g_h, g_h->fd, 40, buf, 16, c.b) == 0)
				r.rc = -1000000;
		r.retries = (int32_t)(now_ms() - t0);
		dms_port_print_hook = nullptr;
		dms_port_print_limit = 0;
		r.rc += g_lines;
		break;
	}
	case OP_EXIT:
		_exit(0);
	}
	return r;
}

[[noreturn]] void peer_main(int in, int out)
{
	Cmd c;
	for (;;) {
		if (!read_full(in, &c, sizeof(c), 3600 * 1000))
			_exit(1);
		Reply r = run(c);
		if (!write_full(out, &r, sizeof(r)))
			_exit(1);
	}
}

// ---- the parent side --------------------------------------------------

class Peer {
public:
	explicit Peer(const char *name) : name_(name) {}
	bool start()
	{
		int down[2], up[2];
		if (pipe(down) < 0 || pipe(up) < 0)
			return false;
		fflush(stdout);
		pid_ = fork();
		if (pid_ < 0)
			return false;
		if (pid_ == 0) {
			close(down[1]);
			close(up[0]);
			peer_main(down[0], up[1]);
		}
		close(down[0]);
		close(up[1]);
		to_ = down[1];
		from_ = up[0];
		return true;
	}
	void send(int op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
		  uint32_t d = 0)
	{
		Cmd cmd = {op, a, b, c, d};
		write_full(to_, &cmd, sizeof(cmd));
	}
	Reply wait(int timeout_ms = 120000)
	{
		Reply r;
		memset(&r, 0, sizeof(r));
		if (!read_full(from_, &r, sizeof(r), timeout_ms)) {
			printf("  (peer %s did not answer)\n", name_);
			r.rc = -1000;
		}
		return r;
	}
	Reply call(int op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
		   uint32_t d = 0)
	{
		send(op, a, b, c, d);
		return wait();
	}
	void kill9()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
			pid_ = -1;
		}
	}
	~Peer()
	{
		if (pid_ > 0) {
			send(OP_EXIT);
			waitpid(pid_, nullptr, 0);
		}
		if (to_ >= 0)
			close(to_);
		if (from_ >= 0)
			close(from_);
	}

private:
	const char *name_;
	pid_t pid_ = -1;
	int to_ = -1, from_ = -1;
};

int open_bus_socket()
{
	return socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_DMS);
}

int bind_raw(int fd, uint32_t port, uint32_t groups)
{
	struct sockaddr_nl a;
	memset(&a, 0, sizeof(a));
	a.nl_family = AF_NETLINK;
	a.nl_pid = port;
	a.nl_groups = groups;
	return bind(fd, (struct sockaddr *)&a, sizeof(a));
}

// A netlink datagram of the bus: nl_len is what the header's length field
// claims, body what follows the header.
int raw_send(int fd, uint32_t dst, uint32_t nl_len, uint32_t nl_sender,
	     const std::vector<unsigned char> &body)
{
	std::vector<unsigned char> d(DMS_NL_HDR_LEN +
				     ((body.size() + 3) & ~(size_t)3));
	dms_put32(d.data(), 0, nl_len);
	dms_put32(d.data(), 12, nl_sender);
	memcpy(d.data() + DMS_NL_HDR_LEN, body.data(), body.size());
	struct sockaddr_nl a;
	memset(&a, 0, sizeof(a));
	a.nl_family = AF_NETLINK;
	a.nl_pid = dst;
	return (int)sendto(fd, d.data(), d.size(), 0, (struct sockaddr *)&a,
			   sizeof(a));
}

// A sealed bus message.
std::vector<unsigned char> bus_msg(uint32_t src, uint32_t dst, uint32_t mid,
				   uint32_t len, uint32_t seq)
{
	std::vector<unsigned char> m(DMS_MSG_LEN(len));
	dms_msg_build_header(m.data(), src, dst, mid, len);
	pattern_fill(m.data() + DMS_HDR_LEN, len, seq, src);
	dms_msg_set_crc(m.data());
	return m;
}

// Control notices seen by a socket subscribed to groups 1 to 3.
class Observer {
public:
	Observer()
	{
		fd_ = open_bus_socket();
		if (fd_ >= 0) {
			int big = 1 << 20;
			setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big,
				   sizeof(big));
			bind_raw(fd_, 0, 0x7);
		}
	}
	~Observer()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	// Reads for ms milliseconds; gives the number of notices of id mid
	// whose source port was port.
	void collect(int ms)
	{
		uint64_t end = now_ms() + (uint64_t)ms;
		unsigned char buf[DMS_NL_HDR_LEN + DMS_MSG_BUF_LEN];
		while (now_ms() < end) {
			struct pollfd pfd = {fd_, POLLIN, 0};
			if (poll(&pfd, 1, 20) <= 0)
				continue;
			struct sockaddr_nl a;
			socklen_t alen = sizeof(a);
			ssize_t n =
				recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT,
					 (struct sockaddr *)&a, &alen);
			if (n < DMS_NL_HDR_LEN + DMS_HDR_LEN)
				continue;
			seen_[{dms_get16(buf, DMS_NL_HDR_LEN + DMS_OFF_MID),
			       a.nl_pid}]++;
		}
	}
	int count(uint32_t mid, uint32_t port) { return seen_[{mid, port}]; }
	void clear() { seen_.clear(); }
	bool ok() const { return fd_ >= 0; }

private:
	int fd_ = -1;
	std::map<std::pair<uint32_t, uint32_t>, int> seen_;
};

bool has_mid(const Reply &n, int32_t mid)
{
	for (int i = 0; i < n.mid_count && i < kReplyMids; i++)
		if (n.mids[i] == mid)
			return true;
	return false;
}

std::string mids_of(const Reply &n)
{
	std::string s = "[";
	for (int i = 0; i < n.mid_count && i < kReplyMids; i++)
		s += (i ? "," : "") + std::to_string(n.mids[i]);
	return s + "]";
}

// ---- the kernel test module's controls --------------------------------

const char *kKtestCmd = "/sys/module/kbus_ktest/parameters/cmd";
const char *kKtestStats = "/sys/module/kbus_ktest/parameters/stats";

bool kcmd(const std::string &cmd)
{
	int fd = open(kKtestCmd, O_WRONLY);
	if (fd < 0)
		return false;
	bool ok = write(fd, cmd.c_str(), cmd.size()) == (ssize_t)cmd.size();
	close(fd);
	return ok;
}

std::map<std::string, int> kstats()
{
	std::map<std::string, int> m;
	char buf[1024] = {};
	int fd = open(kKtestStats, O_RDONLY);
	if (fd < 0)
		return m;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return m;
	std::istringstream in(buf);
	std::string kv;
	while (in >> kv) {
		size_t eq = kv.find('=');
		if (eq != std::string::npos)
			m[kv.substr(0, eq)] = atoi(kv.c_str() + eq + 1);
	}
	return m;
}

// Lines of the kernel log that contain text.
int count_kernel_log(const char *text)
{
	FILE *f = popen("dmesg", "r");
	if (!f)
		return -1;
	char line[512];
	int n = 0;
	while (fgets(line, sizeof(line), f))
		if (strstr(line, text))
			n++;
	pclose(f);
	return n;
}

// A number that a read-only parameter of kmsgbus shows, or -1.
int kparam(const char *name)
{
	std::string path =
		std::string("/sys/module/kmsgbus/parameters/") + name;
	char buf[64] = {};
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? atoi(buf) : -1;
}

// The kernel's neighbour count once its work item has caught up with the
// released sockets: at most want within ms, else the last value seen.
int kneighbors_settled(int want, int ms)
{
	uint64_t end = now_ms() + (uint64_t)ms;
	int n = kparam("neighbors");
	while (n > want && now_ms() < end) {
		usleep(20000);
		n = kparam("neighbors");
	}
	return n;
}

// "Slab:" of /proc/meminfo in KiB.
long slab_kb()
{
	FILE *f = fopen("/proc/meminfo", "r");
	if (!f)
		return -1;
	char line[128];
	long kb = -1;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "Slab: %ld kB", &kb) == 1)
			break;
	fclose(f);
	return kb;
}

// ---- modes --------------------------------------------------------------

int mode_hold(const char *file)
{
	int fd = open_bus_socket();
	if (fd < 0)
		return 1;
	FILE *f = fopen(file, "w");
	if (f)
		fclose(f);
	pause();
	return 0;
}

// ---- the suites -----------------------------------------------------------
//
// KbusBus and KbusKernel are suites of steps on peers they share: each step
// runs on what the steps before it left, in the order written, so a run
// picks a whole suite (--gtest_filter='KbusBus.*').  The other suites are
// one test each.

// Four endpoints A to D, each in a process of its own, and an observer of
// the control notices.
// The peers of a suite of steps, made by its SetUpTestSuite and ended with
// the suite; a step runs only when World::ready() says they are.
template <class World>
class Steps : public testing::Test {
protected:
	static void TearDownTestSuite()
	{
		delete w_;
		w_ = nullptr;
	}
	void SetUp() override
	{
		ASSERT_TRUE(w_ != nullptr && w_->ready()) << World::kReady;
	}

	static World *w_;
};

template <class World>
World *Steps<World>::w_;

struct BusWorld {
	static constexpr const char *kReady = "the peers started";
	Observer obs;
	Peer a{"A"}, b{"B"}, c{"C"}, d{"D"};
	bool started = false;
	bool ready() const { return started; }
};

class KbusBus : public Steps<BusWorld> {
protected:
	struct Expect {
		Peer *who;
		const char *name;
		uint32_t uid;
	};

	static void SetUpTestSuite()
	{
		w_ = new BusWorld;
		check(w_->obs.ok(), "an observer socket opens");
		w_->started = true;
		for (Peer *p : {&w_->a, &w_->b, &w_->c, &w_->d})
			w_->started = w_->started && p->start();
	}

	Observer &obs = w_->obs;
	Peer &a = w_->a, &b = w_->b, &c = w_->c, &d = w_->d;
	Expect all[4] = {{&a, "A", 7001},
			 {&b, "B", 7002},
			 {&c, "C", 7003},
			 {&d, "D", 7004}};
};

TEST_F(KbusBus, DiscoveryThroughAdvertiseAndProbe)
{
	puts("discovery through advertise and probe");
	check(a.call(OP_CREATE, 7001).rc == 0, "A (7001) created");
	a.call(OP_ATTACH, 40);
	a.call(OP_ATTACH, 50);
	check(b.call(OP_CREATE, 7002).rc == 0, "B (7002) created");
	b.call(OP_ATTACH, 40);
	check(c.call(OP_CREATE, 7003).rc == 0, "C (7003) created");
	c.call(OP_ATTACH, 40);
	c.call(OP_ATTACH, 60);
	check(d.call(OP_CREATE, 7004).rc == 0, "D (7004) created");
	d.call(OP_ATTACH, 70);
	for (int round = 0; round < 2; round++)
		for (Peer *p : {&a, &b, &c, &d})
			p->call(OP_DRAIN, 3000, 200);
	std::map<uint32_t, std::vector<int32_t>> serves = {
		{7001, {40, 50}}, {7002, {40}}, {7003, {40, 60}}, {7004, {70}}};
	for (auto &x : all) {
		for (auto &y : all) {
			Reply n = x.who->call(OP_NEIGH, y.uid);
			if (x.uid == y.uid) {
				check(n.rc == 0, "%s has no record of itself",
				      x.name);
				continue;
			}
			bool ok = n.rc == 1;
			for (int32_t m : serves[y.uid])
				ok = ok && has_mid(n, m);
			check(ok, "%s knows %s with %s", x.name, y.name,
			      mids_of(n).c_str());
		}
	}
	for (auto &x : all) {
		Reply s = x.who->call(OP_STAT, 1);
		check(s.self_notices == 0,
		      "%s received none of its own notices", x.name);
	}
	check(a.call(OP_NEIGH, 0).rc == 0 && d.call(OP_NEIGH, 0).rc == 0,
	      "no record of the kernel, which serves no bus id: its probe answers "
	      "were empty");
}

TEST_F(KbusBus, OneCopyPerServerAndTheSendersLocalCopy)
{
	puts("one copy per serving endpoint, and the sender's local copy");
	check(a.call(OP_SEND, 40, 300, 11).rc == 0, "A sends id 40");
	for (Peer *p : {&a, &b, &c, &d})
		p->call(OP_DRAIN, 3000, 200);
	for (auto &x : all) {
		Reply s = x.who->call(OP_STAT, 40);
		int want = x.uid == 7004 ? 0 : 1;
		check(s.rc == want && s.raw == want && s.bad == 0 &&
			      (want == 0 || s.last_len == 300),
		      "%s got %d copy(ies) of id 40 (want %d), %d bad", x.name,
		      s.rc, want, s.bad);
	}
}

TEST_F(KbusBus, BindingATakenUid)
{
	puts("binding a taken uid");
	{
		Peer e("E");
		e.start();
		obs.clear();
		Reply r = e.call(OP_CREATE, 7002);
		check(r.rc == -1,
		      "creating a second endpoint with uid 7002 fails");
		check(r.bind_lines >= 1,
		      "the failure is reported with \"bind\" (%d line(s))",
		      r.bind_lines);
		check(r.registered == 0,
		      "no endpoint 7002 is registered in that process");
		obs.collect(300);
		check(obs.count(2, 7002) == 0,
		      "no delete notice speaks for 7002");
	}
	check(a.call(OP_SENDTO, 40, 16, 12, 7002).rc == 0 &&
		      b.call(OP_DRAIN, 3000, 200).rc >= 1 &&
		      b.call(OP_STAT, 40).rc == 2,
	      "B (7002) still receives");
}

TEST_F(KbusBus, DestroySendsExactlyOneDeleteNotice)
{
	puts("destroy sends exactly one delete notice");
	obs.clear();
	c.call(OP_DESTROY);
	obs.collect(500);
	check(obs.count(2, 7003) == 1, "one delete notice from 7003 (saw %d)",
	      obs.count(2, 7003));
	for (Peer *p : {&a, &b, &d})
		p->call(OP_DRAIN, 3000, 200);
	for (auto &x : all) {
		if (x.uid == 7003)
			continue;
		check(x.who->call(OP_NEIGH, 7003).rc == 0, "%s dropped C",
		      x.name);
	}
}

TEST_F(KbusBus, ProcessKilledWithSigkill)
{
	puts("a process killed with SIGKILL");
	obs.clear();
	b.kill9();
	obs.collect(500);
	check(obs.count(2, 7002) == 0, "no notice from the killed 7002");
	a.call(OP_DRAIN, 1000, 200);
	check(a.call(OP_NEIGH, 7002).rc == 1,
	      "A still holds the record of 7002");
	Reply sr = a.call(OP_SEND, 40, 16, 13);
	check(sr.rc == 0 && a.call(OP_NEIGH, 7002).rc == 0,
	      "A's send finds the port gone, forgets it, and gives 0 (%d)",
	      sr.rc);
	{
		Peer b2("B2");
		b2.start();
		check(b2.call(OP_CREATE, 7002).rc == 0,
		      "a new 7002 binds the freed uid");
		b2.call(OP_ATTACH, 80);
		a.call(OP_DRAIN, 3000, 200);
		Reply n = a.call(OP_NEIGH, 7002);
		check(n.rc == 1 && has_mid(n, 80) && !has_mid(n, 40),
		      "its advertisement replaced A's record: %s",
		      mids_of(n).c_str());
		check(a.call(OP_SEND, 40, 16, 14).rc == 0,
		      "A's sends to id 40 work again");
	}
}

TEST_F(KbusBus, PushLogRecordsReachUid5000)
{
	puts("msg_push_log records reach uid 5000 serving id 34");
	{
		Peer m("M");
		m.start();
		check(m.call(OP_CREATE, 5000).rc == 0,
		      "monitor stand-in 5000 created");
		d.call(OP_DRAIN, 2000, 200);
		check(d.call(OP_PUSHLOG, 1, 10, 1).rc == 0,
		      "D logs before 5000 serves 34");
		m.call(OP_DRAIN, 1000, 200);
		check(m.call(OP_STAT, 34).raw == 0, "nothing was sent");
		m.call(OP_ATTACH, 34);
		d.call(OP_DRAIN, 2000, 200);
		a.call(OP_DRAIN, 2000, 200);
		d.call(OP_PUSHLOG, 4, 321, 77);
		a.call(OP_PUSHLOG, 5, 322, 78);
		m.call(OP_DRAIN, 3000, 200);
		Reply s = m.call(OP_STAT, 34);
		msg_log_record rec;
		memcpy(&rec, s.data, sizeof(rec));
		check(s.rc == 2 && s.last_len == (int)sizeof(msg_log_record),
		      "two 204-byte records arrived (%d)", s.rc);
		check(rec.level == 5 && rec.line == 322 &&
			      strcmp(rec.func, "peer_func") == 0 &&
			      strcmp(rec.text, "peer 7001 says 78") == 0 &&
			      llabs((long long)rec.time -
				    (long long)time(nullptr)) < 10,
		      "the last record holds A's fields: level %d line %d func '%s' text '%s'",
		      rec.level, rec.line, rec.func, rec.text);
	}
}

// A process P, and 5000 (M) in a process of its own, beside the kernel
// endpoint and kbus_ktest.
struct KernelWorld {
	static constexpr const char *kReady = "kbus_ktest is loaded";
	Peer p{"P"}, m{"M"};
	bool loaded = false;
	bool ready() const { return loaded; }
};

class KbusKernel : public Steps<KernelWorld> {
protected:
	static void SetUpTestSuite()
	{
		w_ = new KernelWorld;
		w_->loaded = kcmd("reset");
		if (!w_->loaded) {
			check(false, "kbus_ktest is loaded");
			return;
		}
		w_->p.start();
		w_->m.start();
	}

	Peer &p = w_->p, &m = w_->m;
};

TEST_F(KbusKernel, ProcessLearnsTheKernelsIdsThroughItsProbe)
{
	puts("a process learns the kernel's ids through its probe");
	check(p.call(OP_CREATE, 7001).rc == 0, "P (7001) created");
	p.call(OP_DRAIN, 2000, 200);
	Reply n = p.call(OP_NEIGH, 0);
	check(n.rc == 1 && has_mid(n, 40) && has_mid(n, 44) &&
		      !has_mid(n, 20481) && !has_mid(n, 1),
	      "P knows uid 0 with %s", mids_of(n).c_str());
}

TEST_F(KbusKernel, AttachAndDetachReadvertise)
{
	puts("kernel code's attach and detach re-advertise to processes");
	kcmd("attach 46");
	check(kstats()["rc"] == 0, "msg_attach_handler(46) gives 0");
	p.call(OP_DRAIN, 2000, 200);
	Reply n = p.call(OP_NEIGH, 0);
	check(n.rc == 1 && has_mid(n, 46) && has_mid(n, 40) && has_mid(n, 1),
	      "P's record of uid 0 is the kernel's full list %s",
	      mids_of(n).c_str());
	kcmd("detach 46");
	p.call(OP_DRAIN, 2000, 200);
	n = p.call(OP_NEIGH, 0);
	check(n.rc == 1 && !has_mid(n, 46) && has_mid(n, 40),
	      "after the detach it lacks 46: %s", mids_of(n).c_str());
}

TEST_F(KbusKernel, ProcessSendReachesTheKernelsHandler)
{
	puts("a process's dms_send reaches the kernel's handler");
	check(p.call(OP_SEND, 40, 100, 5).rc == 0, "P sends id 40");
	auto k = kstats();
	check(k["n40"] == 1 && k["sender40"] == 7001 && k["len40"] == 100 &&
		      k["bad40"] == 0,
	      "the kernel got it once, sender %d, %d bytes, intact",
	      k["sender40"], k["len40"]);
}

TEST_F(KbusKernel, KernelSendsToUid5000)
{
	puts("the kernel's send to uid 5000");
	check(m.call(OP_CREATE, 5000).rc == 0, "5000 created");
	m.call(OP_ATTACH, 42);
	kcmd("sendto 42 5000 64 9");
	check(kstats()["rc"] == 0, "msg_sendto(42, 5000) gives 0");
	m.call(OP_DRAIN, 2000, 200);
	Reply s = m.call(OP_STAT, 42);
	check(s.rc == 1 && s.bad == 0 && s.last_sender == 0 &&
		      s.nl_type == 30 && s.src == 0,
	      "arrived once intact: sender %d, netlink type %d, src %d",
	      s.last_sender, s.nl_type, s.src);
}

TEST_F(KbusKernel, KernelsFailedSends)
{
	puts("the kernel's failed sends");
	int errs =
		count_kernel_log("error:sock_send_netlink return < 0 | error");
	kcmd("sendto 42 7999 16 1");
	check(kstats()["rc"] == -1,
	      "msg_sendto to a port nobody holds gives -1");
	check(count_kernel_log("error:sock_send_netlink return < 0 | error") ==
		      errs + 1,
	      "and logs \"error:sock_send_netlink return < 0 | error\" once");
	kcmd("send 40 8193 1");
	check(kstats()["rc"] == -7, "msg_send of 8193 bytes gives -7 (%d)",
	      kstats()["rc"]);
}

TEST_F(KbusKernel, KernelsPushLog)
{
	puts("the kernel's msg_push_log");
	kcmd("pushlog");
	check(kstats()["rc"] == 0,
	      "msg_push_log gives 0 while nobody serves 34");
	m.call(OP_DRAIN, 1000, 200);
	check(m.call(OP_STAT, 34).raw == 0, "and sends nothing");
	m.call(OP_ATTACH, 34);
	kcmd("pushlog");
	m.call(OP_DRAIN, 2000, 200);
	Reply s = m.call(OP_STAT, 34);
	msg_log_record rec;
	memcpy(&rec, s.data, sizeof(rec));
	check(s.rc == 1 && s.last_sender == 0 && rec.level == 3 &&
		      rec.line == 77 && strcmp(rec.func, "ktest_func") == 0 &&
		      strcmp(rec.text, "kernel says 42") == 0 &&
		      llabs((long long)rec.time - (long long)time(nullptr)) <
			      10,
	      "once 5000 serves 34 the record arrives: level %d line %d '%s' '%s'",
	      rec.level, rec.line, rec.func, rec.text);
}

TEST_F(KbusKernel, CallsThatNeedNoProcess)
{
	puts("calls that need no process (message box, time helpers)");
	kcmd("selftest");
	check(kstats()["selftest"] == 0,
	      "kbus_ktest selftest: %d failed (see dmesg)",
	      kstats()["selftest"]);
}

TEST_F(KbusKernel, KernelCallbackSendsToAnIdTheKernelServes)
{
	puts("a kernel callback sends to an id the kernel serves");
	int n44 = kstats()["n44"];
	check(p.call(OP_SEND, 45, 16, 1).rc == 0, "P sends id 45");
	auto k = kstats();
	check(k["n45"] == 1 && k["n44"] == n44 + 1,
	      "the callback's send to 44 was delivered after it (n44 %d -> %d)",
	      n44, k["n44"]);
}

TEST_F(KbusKernel, MalformedDatagramsToPort0)
{
	puts("malformed datagrams to port 0");
	int raw = open_bus_socket();
	check(raw >= 0 && bind_raw(raw, 7300, 0) == 0,
	      "a raw socket bound to 7300");
	int before = kstats()["n40"];
	{
		unsigned char twelve[12] = {};
		struct sockaddr_nl a;
		memset(&a, 0, sizeof(a));
		a.nl_family = AF_NETLINK;
		check(sendto(raw, twelve, sizeof(twelve), 0,
			     (struct sockaddr *)&a, sizeof(a)) == 12,
		      "a 12-byte datagram to port 0 is accepted by the socket");
	}
	std::vector<unsigned char> big =
		bus_msg(7300, 0, 40, 8276, 3); // 8300 bytes
	memset(big.data() + DMS_HDR_LEN, 0xEE, big.size() - DMS_HDR_LEN);
	check(raw_send(raw, 0, 8300, 7300, big) > 0,
	      "a header length of 8300 with 8300 bytes");
	check(raw_send(raw, 0, 0xFFFFFFF0u, 7300, bus_msg(7300, 0, 40, 16, 1)) >
		      0,
	      "a header length of 0xFFFFFFF0 with 40 bytes");
	check(raw_send(raw, 0, 200, 7300, bus_msg(7300, 0, 40, 16, 1)) > 0,
	      "a header length of 200 with 40 bytes");
	check(kstats()["n40"] == before, "none of them was dispatched");
	check(raw_send(raw, 0, DMS_MSG_LEN(16), 7300,
		       bus_msg(7300, 0, 40, 16, 1)) > 0 &&
		      kstats()["n40"] == before + 1,
	      "a well-formed datagram from the same socket still is");
	check(p.call(OP_SEND, 40, 16, 6).rc == 0 &&
		      kstats()["n40"] == before + 2 && kstats()["bad40"] == 0,
	      "and so is P's, intact");
	close(raw);
}

TEST(KbusMend, ForgedSendersAreDropped)
{
	kcmd("reset");
	Peer p("P"), r("R");
	p.start();
	r.start();
	check(p.call(OP_CREATE, 7001).rc == 0, "P (7001) created");
	check(r.call(OP_CREATE, 7002).rc == 0, "R (7002) created");
	r.call(OP_ATTACH, 43);

	int s = open_bus_socket();
	check(s >= 0 && bind_raw(s, 7100, 0) == 0,
	      "a raw socket bound to 7100");
	int u = open_bus_socket(); // never bound: the kernel picks its port
	check(u >= 0, "an unbound raw socket");

	puts("datagrams whose sender field is not the sending port are dropped");
	int drops = kparam("forged_drops");
	int lines = count_kernel_log("forged sender: ");
	check(raw_send(s, 0, DMS_MSG_LEN(16), 7101,
		       bus_msg(7101, 0, 40, 16, 1)) > 0 &&
		      kstats()["n40"] == 0,
	      "7100 claiming 7101: dropped");
	check(raw_send(u, 0, DMS_MSG_LEN(16), 7001,
		       bus_msg(7001, 0, 40, 16, 1)) > 0 &&
		      kstats()["n40"] == 0,
	      "an unbound socket claiming P's uid 7001: dropped");
	check(raw_send(s, 0, DMS_MSG_LEN(16), 0, bus_msg(0, 0, 40, 16, 1)) >
			      0 &&
		      kstats()["n40"] == 0,
	      "7100 claiming the kernel's uid 0: dropped");
	// A forged departure of R would make the kernel forget R.
	check(raw_send(u, 0, DMS_MSG_LEN(0), 7002,
		       bus_msg(7002, 0, DMS_MID_DELETE, 0, 0)) > 0,
	      "a forged delete notice for R (7002) sent to port 0");
	kcmd("send 43 64 1");
	r.call(OP_DRAIN, 2000, 200);
	check(kstats()["rc"] == 0 && r.call(OP_STAT, 43).rc == 1,
	      "the kernel still knows R: its send to id 43 reached R");
	check(kparam("forged_drops") == drops + 4,
	      "kmsgbus counted 4 drops (%d -> %d)", drops,
	      kparam("forged_drops"));
	struct sockaddr_nl ua;
	socklen_t ualen = sizeof(ua);
	memset(&ua, 0, sizeof(ua));
	getsockname(u, (struct sockaddr *)&ua, &ualen);
	std::string unbound = "forged sender: uid 7001 claimed by port " +
			      std::to_string(ua.nl_pid);
	check(count_kernel_log("forged sender: ") == lines + 4 &&
		      count_kernel_log(
			      "forged sender: uid 7101 claimed by port 7100, dropped | error") ==
			      1 &&
		      count_kernel_log(
			      "forged sender: uid 0 claimed by port 7100") ==
			      1 &&
		      count_kernel_log(unbound.c_str()) == 1,
	      "and logged each, with the claimed uid and the real port");

	puts("genuine traffic still works");
	check(raw_send(s, 0, DMS_MSG_LEN(16), 7100,
		       bus_msg(7100, 0, 40, 16, 1)) > 0 &&
		      kstats()["n40"] == 1 && kstats()["sender40"] == 7100,
	      "7100 as itself: dispatched with sender 7100");
	p.call(OP_DRAIN, 2000, 200);
	check(p.call(OP_SEND, 40, 32, 2).rc == 0 && kstats()["n40"] == 2 &&
		      kstats()["sender40"] == 7001,
	      "P's library send: dispatched with sender 7001");
	close(s);
	close(u);
}

// Three servers of id 90; the middle one is killed and so never says it
// left.  Sends of a process and of the kernel still reach the two others.
TEST(KbusGone, ServerKilledBetweenTwoLiveOnes)
{
	kcmd("reset");
	Peer a("A"), x1("X1"), k("K"), x2("X2");
	for (Peer *p : {&a, &x1, &k, &x2})
		p->start();
	check(a.call(OP_CREATE, 7001).rc == 0, "sender A (7001) created");
	int i = 0;
	for (Peer *p : {&x1, &k, &x2}) {
		check(p->call(OP_CREATE, 7005 + i).rc == 0 &&
			      p->call(OP_ATTACH, 90).rc == 0,
		      "server %u serves id 90", 7005 + i);
		i++;
	}
	for (int round = 0; round < 2; round++)
		for (Peer *p : {&a, &x1, &k, &x2})
			p->call(OP_DRAIN, 2000, 200);
	check(a.call(OP_NEIGH, 7006).rc == 1, "A knows the middle server 7006");
	int kn = kneighbors_settled(4, 3000);
	check(kn == 4, "the kernel holds 4 records (%d)", kn);

	puts("the middle server is killed");
	k.kill9();
	check(kneighbors_settled(3, 3000) == 3,
	      "the kernel forgot it once its socket was released (%d records)",
	      kparam("neighbors"));
	Reply r = a.call(OP_SEND, 90, 32, 1);
	check(r.rc == 0,
	      "A's send of id 90 gives 0: every live server got it (%d)", r.rc);
	x1.call(OP_DRAIN, 2000, 200);
	x2.call(OP_DRAIN, 2000, 200);
	check(x1.call(OP_STAT, 90).rc == 1 && x2.call(OP_STAT, 90).rc == 1,
	      "and still reached both live servers");
	check(a.call(OP_NEIGH, 7006).rc == 0, "A forgot the dead server");
	check(a.call(OP_SEND, 90, 32, 2).rc == 0,
	      "A's next send of id 90 gives 0");
	kcmd("send 90 32 3");
	check(kstats()["rc"] == 0,
	      "the kernel's msg_send of id 90 gives 0 (%d)", kstats()["rc"]);
	x1.call(OP_DRAIN, 2000, 200);
	x2.call(OP_DRAIN, 2000, 200);
	check(x1.call(OP_STAT, 90).rc == 3 && x2.call(OP_STAT, 90).rc == 3,
	      "both live servers got all three");
}

// A kernel callback detaches its own entry while the input hook runs it.
TEST(KbusSelfDetach, KernelCallbackDetachesItself)
{
	kcmd("reset");
	Peer p("P");
	p.start();
	check(p.call(OP_CREATE, 7001).rc == 0, "P (7001) created");
	for (int round = 1; round <= 2; round++) {
		kcmd("selfdetach");
		check(kstats()["rc"] == 0, "round %d: the kernel serves id 47",
		      round);
		p.call(OP_DRAIN, 2000, 200);
		check(has_mid(p.call(OP_NEIGH, 0), 47), "round %d: P learnt it",
		      round);
		p.send(OP_SEND, 47, 16, (uint32_t)round);
		Reply r = p.wait(20000);
		if (r.rc == -1000) {
			check(false,
			      "round %d: P's send returned (it hangs in the kernel)",
			      round);
			fflush(stdout);
			_exit(1); // P cannot be collected, nor can the bus be
				  // used
		}
		auto k = kstats();
		check(r.rc == 0 && k["n47"] == round && k["rc47"] == 0,
		      "round %d: the callback ran and its detach gave %d",
		      round, k["rc47"]);
		p.call(OP_DRAIN, 2000, 200);
		Reply n = p.call(OP_NEIGH, 0);
		check(n.rc == 1 && !has_mid(n, 47) && has_mid(n, 40),
		      "round %d: the kernel re-advertised without 47: %s",
		      round, mids_of(n).c_str());
	}
	check(p.call(OP_SEND, 40, 16, 9).rc == 0 && kstats()["n40"] == 1,
	      "the input hook still works");
}

// As uid 65534: bind a new port, multicast one advertisement of 2048 ids
// (to port 0 and every endpoint), close; count times or for seconds.
// Gives the number of rounds done, or -1.
int flood_child(int count, int seconds, uid_t uid = 65534)
{
	if (setgroups(0, nullptr) < 0 || setgid(uid) < 0 || setuid(uid) < 0)
		return -1;
	std::vector<uint32_t> ids(2048);
	for (size_t i = 0; i < ids.size(); i++)
		ids[i] = 33 + (uint32_t)i;
	std::vector<unsigned char> body(DMS_MSG_LEN(8192));
	uint64_t end = now_ms() + (uint64_t)seconds * 1000u;
	int n = 0;
	for (; n < count && now_ms() < end; n++) {
		int fd = open_bus_socket();
		uint32_t port = 100000u + (uint32_t)n;
		if (fd < 0 || bind_raw(fd, port, 0) < 0)
			return -1;
		dms_msg_build_header(body.data(), port, 0, DMS_MID_ADVERTISE,
				     8192);
		memcpy(body.data() + DMS_HDR_LEN, ids.data(), 8192);
		dms_msg_set_crc(body.data());
		std::vector<unsigned char> d(DMS_NL_HDR_LEN + body.size());
		dms_put32(d.data(), 0, (uint32_t)body.size());
		dms_put32(d.data(), 12, port);
		memcpy(d.data() + DMS_NL_HDR_LEN, body.data(), body.size());
		struct sockaddr_nl a;
		memset(&a, 0, sizeof(a));
		a.nl_family = AF_NETLINK;
		a.nl_groups = 1u << (DMS_MID_ADVERTISE - 1);
		if (sendto(fd, d.data(), d.size(), 0, (struct sockaddr *)&a,
			   sizeof(a)) < 0)
			return -1;
		close(fd);
	}
	return n;
}

TEST(KbusFlood, AdvertisementsOfAHostileUid)
{
	const int count = arg(0, 3000), seconds = arg(1, 60);
	kcmd("reset");
	Peer b("B"), s("S");
	b.start();
	s.start();
	check(b.call(OP_CREATE, 7001).rc == 0 && b.call(OP_ATTACH, 40).rc == 0,
	      "bystander B (7001) serves 40");
	check(s.call(OP_CREATE, 7002).rc == 0 && s.call(OP_ATTACH, 43).rc == 0,
	      "server S (7002) serves 43");
	b.call(OP_DRAIN, 2000, 200);
	s.call(OP_DRAIN, 2000, 200);
	long slab0 = slab_kb();
	int heap0 = b.call(OP_HEAP).rc;
	int kn0 = kparam("neighbors");

	printf("uid 65534 advertises 2048 ids from %d ports, one after the other\n",
	       count);
	uint64_t t0 = now_ms();
	int drain_ms = (seconds + 60) * 1000;
	b.send(OP_DRAIN, (uint32_t)drain_ms, 3000);
	s.send(OP_DRAIN, (uint32_t)drain_ms, 3000);
	int up[2];
	ASSERT_EQ(pipe(up), 0);
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		int n = flood_child(count, seconds);
		write_full(up[1], &n, sizeof(n));
		_exit(0);
	}
	close(up[1]);
	int rounds = -1;
	read_full(up[0], &rounds, sizeof(rounds), (seconds + 60) * 1000);
	close(up[0]);
	waitpid(pid, nullptr, 0);
	uint64_t flood_ms = now_ms() - t0;
	Reply rb = b.wait(drain_ms + 10000), rs = s.wait(drain_ms + 10000);
	printf("  (%d rounds in %llu ms; B took %d, S took %d datagrams)\n",
	       rounds, (unsigned long long)flood_ms, rb.rc, rs.rc);
	check(rounds > 0, "the flood ran as uid 65534 (%d rounds)", rounds);

	int kn = kneighbors_settled(kn0, 5000);
	check(kn == kn0,
	      "the kernel holds %d records again (%d after the flood)", kn0,
	      kn);
	long slab1 = slab_kb();
	check(slab0 > 0 && slab1 - slab0 < 4096,
	      "kernel slab grew by %ld KiB (< 4096)", slab1 - slab0);
	int heap1 = b.call(OP_HEAP).rc;
	check(heap1 - heap0 < 2 * 1024 * 1024,
	      "B's heap grew by %d KiB (< 2048)", (heap1 - heap0) / 1024);
	Reply n = b.call(OP_NEIGH, 7002);
	check(n.rc == 1 && n.neighbors <= (int)DMS_MAX_NEIGHBORS,
	      "B holds %d records, S among them", n.neighbors);

	puts("the bus still works for the genuine endpoints");
	b.call(OP_SEND, 43, 32, 1); // may report records of the flood's ports
	check(b.call(OP_SEND, 43, 32, 2).rc == 0,
	      "B's second send of id 43 gives 0");
	kcmd("send 43 32 3");
	check(kstats()["rc"] == 0, "the kernel's msg_send of id 43 gives 0");
	s.call(OP_DRAIN, 2000, 300);
	check(s.call(OP_STAT, 43).rc == 3, "S got all three (%d)",
	      s.call(OP_STAT, 43).rc);
	Peer c("C");
	c.start();
	check(c.call(OP_CREATE, 7003).rc == 0 && c.call(OP_ATTACH, 44).rc == 0,
	      "a new endpoint C (7003) after the flood");
	b.call(OP_DRAIN, 2000, 300);
	c.call(OP_DRAIN, 2000, 300);
	check(b.call(OP_NEIGH, 7003).rc == 1, "B learnt C");
	check(c.call(OP_SEND, 40, 32, 4).rc == 0 && kstats()["n40"] == 1,
	      "C's send of id 40 reached the kernel");
	b.call(OP_DRAIN, 2000, 300);
	check(b.call(OP_STAT, 40).rc == 1, "and B");
	check(count_kernel_log("Oops") == 0 && count_kernel_log("BUG") == 0,
	      "the kernel log has no oops");
}

TEST(KbusSerial, KernelThreadsAndProcessesAtOnce)
{
	const int per_thread = arg(0, 300), per_process = arg(1, 300);
	kcmd("reset");
	Peer r("R"), s1("S1"), s2("S2");
	for (Peer *p : {&r, &s1, &s2})
		p->start();
	check(r.call(OP_CREATE, 7002).rc == 0, "receiver R (7002) serves 43");
	r.call(OP_ATTACH, 43);
	check(s1.call(OP_CREATE, 7011).rc == 0 &&
		      s2.call(OP_CREATE, 7012).rc == 0,
	      "senders S1 (7011) and S2 (7012) created");
	s1.call(OP_DRAIN, 2000, 200);
	s2.call(OP_DRAIN, 2000, 200);

	printf("two kernel threads send %d messages each to R and %d to the kernel,\n"
	       "while S1 and S2 send %d each to the kernel\n",
	       per_thread, per_thread, per_process);
	uint64_t t0 = now_ms();
	r.send(OP_DRAIN_UNTIL, 43, 2 * per_thread, 240000);
	s1.send(OP_SENDMANY, 40, per_process, 64);
	s2.send(OP_SENDMANY, 41, per_process, 200);
	check(kcmd("threads " + std::to_string(per_thread)),
	      "kernel threads ran");
	Reply a1 = s1.wait(240000), a2 = s2.wait(240000), rr = r.wait(240000);
	printf("  (%llu ms)\n", (unsigned long long)(now_ms() - t0));
	auto k = kstats();
	check(a1.rc == 0 && a2.rc == 0, "the processes' sends all went out");
	check(k["n40"] == per_process && k["bad40"] == 0 &&
		      k["n41"] == per_process && k["bad41"] == 0,
	      "the kernel got %d and %d of %d from S1 and S2, %d and %d bad",
	      k["n40"], k["n41"], per_process, k["bad40"], k["bad41"]);
	check(k["n44"] == 2 * per_thread && k["bad44"] == 0 && k["lost"] == 0,
	      "the kernel's local deliveries: %d of %d, %d bad, %d given up "
	      "(%d retries)",
	      k["n44"], 2 * per_thread, k["bad44"], k["lost"], k["retries"]);
	Reply st = r.call(OP_STAT, 43);
	long long want_sum = (long long)per_thread * (per_thread - 1) / 2;
	check(rr.rc == 2 * per_thread && st.bad == 0 &&
		      st.per_tag[1] == per_thread &&
		      st.per_tag[2] == per_thread &&
		      st.seq_sum[1] == (int32_t)want_sum &&
		      st.seq_sum[2] == (int32_t)want_sum,
	      "R got %d of %d, thread 1: %d, thread 2: %d, %d bad, no duplicates",
	      rr.rc, 2 * per_thread, st.per_tag[1], st.per_tag[2], st.bad);
}

// A sender that dropped to uid 65534 after it started (as a web server
// does): a process's handler and a kernel handler see its true uid and
// pid through dms_sender_cred, whatever uid its endpoint has.
TEST(KbusCred, HandlersSeeTheSendersTrueUid)
{
	kcmd("reset");
	Peer r("R"), s("S");
	r.start();
	s.start();
	check(r.call(OP_CREATE, 7002).rc == 0 && r.call(OP_ATTACH, 43).rc == 0,
	      "R (7002, root) serves 43");
	Reply d = s.call(OP_SETUID, 65534);
	check(d.rc == 0, "S dropped to uid 65534 (pid %d)", d.src);
	check(s.call(OP_CREATE, 7001).rc == 0, "S created endpoint 7001");
	r.call(OP_DRAIN, 2000, 200); // answers S's probe
	s.call(OP_DRAIN, 2000, 200);
	check(s.call(OP_SEND, 43, 32, 1).rc == 0 &&
		      s.call(OP_SEND, 40, 32, 2).rc == 0,
	      "S sent id 43 (to R) and id 40 (to the kernel)");
	r.call(OP_DRAIN, 2000, 200);
	Reply st = r.call(OP_STAT, 43);
	check(st.rc == 1 && st.cred_rc == 0 && st.cred_uid == 65534 &&
		      st.cred_pid == d.src && st.last_sender == 7001,
	      "R's handler: sender 7001, credentials rc %d uid %d pid %d",
	      st.cred_rc, st.cred_uid, st.cred_pid);
	auto k = kstats();
	check(k["n40"] == 1 && k["cred40"] == 0 && k["uid40"] == 65534 &&
		      k["pid40"] == d.src,
	      "the kernel's handler: credentials rc %d uid %d pid %d",
	      k["cred40"], k["uid40"], k["pid40"]);
	kcmd("sendto 43 7002 32 3");
	r.call(OP_DRAIN, 2000, 200);
	st = r.call(OP_STAT, 43);
	check(st.rc == 2 && st.cred_rc == 0 && st.cred_uid == 0 &&
		      st.cred_pid == 0,
	      "a message of the kernel: uid 0, pid 0 (%d %d)", st.cred_uid,
	      st.cred_pid);
}

// Squatting the neighbour tables.  uid 65534 holds 140 live ports that
// advertise id 38 and never read; an endpoint that starts afterwards is
// still known to the kernel and to a bystander (no uid but 0 holds more
// than a quarter of a table).  Then four uids fill both tables, and a new
// endpoint is refused; once the holders end, it is reachable from the
// kernel and from the bystander within a second.
TEST(KbusSquat, ATableNobodyCanFill)
{
	kcmd("reset");
	Peer b("B"), h1("H1"), g1("G1");
	for (Peer *p : {&b, &h1, &g1})
		p->start();
	check(b.call(OP_CREATE, 7001).rc == 0, "bystander B (7001)");
	check(h1.call(OP_SETUID, 65534).rc == 0 &&
		      h1.call(OP_HOLD, 200000, 140, 38).rc == 140,
	      "uid 65534 holds 140 ports advertising id 38");
	b.call(OP_DRAIN, 2000, 300);
	check(g1.call(OP_CREATE, 7003).rc == 0 &&
		      g1.call(OP_ATTACH, 45).rc == 0 &&
		      g1.call(OP_ATTACH, 46).rc == 0,
	      "a genuine endpoint G1 (7003) starts afterwards, serves 45, 46");
	b.call(OP_DRAIN, 2000, 300);
	int kn = kparam("neighbors");
	check(kn <= 2 + (int)DMS_UID_SHARE,
	      "the kernel holds %d records (B, G1 and a quarter of the table at most)",
	      kn);
	Reply n = b.call(OP_NEIGH, 7003);
	check(n.rc == 1 && n.neighbors <= 2 + (int)DMS_UID_SHARE,
	      "B knows G1 and holds %d records", n.neighbors);
	kcmd("send 45 32 1");
	check(b.call(OP_SEND, 46, 32, 2).rc == 0, "B's send of 46 gives 0");
	g1.call(OP_DRAIN, 2000, 300);
	check(g1.call(OP_STAT, 45).rc == 1 && g1.call(OP_STAT, 46).rc == 1,
	      "G1 got the kernel's id 45 and B's id 46");

	puts("uids 65531..65533 take the rest of both tables");
	Peer h2("H2"), h3("H3"), h4("H4");
	int i = 0;
	for (Peer *p : {&h2, &h3, &h4}) {
		p->start();
		check(p->call(OP_SETUID, 65533 - i).rc == 0 &&
			      p->call(OP_HOLD, 210000 + 1000 * i,
				      (uint32_t)DMS_UID_SHARE, 38)
					      .rc == (int)DMS_UID_SHARE,
		      "uid %d holds %u ports", 65533 - i,
		      (unsigned)DMS_UID_SHARE);
		i++;
	}
	b.call(OP_DRAIN, 2000, 300);
	kn = kparam("neighbors");
	check(kn == (int)DMS_MAX_NEIGHBORS, "the kernel's table is full (%d)",
	      kn);
	Peer g2("G2");
	g2.start();
	check(g2.call(OP_CREATE, 7004).rc == 0 &&
		      g2.call(OP_ATTACH, 45).rc == 0 &&
		      g2.call(OP_ATTACH, 46).rc == 0,
	      "a genuine endpoint G2 (7004) starts, serves 45, 46");
	b.call(OP_DRAIN, 1000, 300);
	check(b.call(OP_NEIGH, 7004).rc == 0, "B had no room for G2");

	puts("the holders end; G2 must be reachable within a second");
	g2.send(OP_DRAIN, 2500, 2500);
	uint64_t t0 = now_ms();
	for (Peer *p : {&h1, &h2, &h3, &h4})
		p->kill9();
	int seq = 10, sent_b = 0;
	while (now_ms() - t0 < 1000) {
		kcmd("send 45 32 " + std::to_string(seq++));
		if (b.call(OP_SEND, 46, 32, (uint32_t)seq++).rc == 0)
			sent_b++;
		b.call(OP_DRAIN, 50, 20);
	}
	uint64_t t1 = now_ms();
	g2.wait(10000);
	Reply k45 = g2.call(OP_STAT, 45), b46 = g2.call(OP_STAT, 46);
	check(k45.rc >= 1,
	      "G2 got %d of the kernel's sends of 45 within %llu ms", k45.rc,
	      (unsigned long long)(t1 - t0));
	check(b46.rc >= 1, "G2 got %d of B's sends of 46 within %llu ms",
	      b46.rc, (unsigned long long)(t1 - t0));
	check(count_kernel_log("Oops") == 0 && count_kernel_log("BUG") == 0,
	      "the kernel log has no oops");
}

// Failure lines at a rate a console carries.  10 000 failed sends of a
// process print a few lines, not 20 000; 10 000 failed sends of the
// kernel (to a squatter that never reads) leave the boot lines in the
// kernel log.
TEST(KbusQuiet, FailureLinesAreBounded)
{
	kcmd("reset");
	Peer a("A"), h("H");
	a.start();
	h.start();
	check(a.call(OP_CREATE, 7001).rc == 0, "A (7001) created");
	Reply f = a.call(OP_FAILSENDS, 10000, 7999);
	int bound = 4 * (f.retries / 1000 + 2);
	check(f.rc >= 2 && f.rc <= bound,
	      "10000 failed sends of A printed %d lines in %d ms (at most %d)",
	      f.rc, f.retries, bound);

	check(count_kernel_log("Booting Linux") == 1,
	      "the kernel log holds its first boot line");
	check(h.call(OP_SETUID, 65534).rc == 0 &&
		      h.call(OP_HOLD, 220000, 1, 45, 1).rc == 1,
	      "uid 65534 serves 45 on a port that never reads");
	int before = count_kernel_log("error:sock_send_netlink return < 0");
	uint64_t t0 = now_ms();
	kcmd("sendn 45 64 10000");
	uint64_t ms = now_ms() - t0;
	auto k = kstats();
	int lines =
		count_kernel_log("error:sock_send_netlink return < 0") - before;
	check(k["rc"] > 9000, "%d of the kernel's 10000 sends failed", k["rc"]);
	int kbound = 10 * (int)(ms / 5000 + 2);
	check(lines <= kbound,
	      "the kernel printed %d failure lines in %llu ms (at most %d)",
	      lines, (unsigned long long)ms, kbound);
	check(count_kernel_log("Booting Linux") == 1,
	      "the kernel log still holds its first boot line");
}

// 100 silent holders (sockets that never read) of four uids, and 28 of a
// fifth, fill the tables of the kernel and of a bystander; a flood of
// advertisements from new ports makes both probe their records for a
// minute.  The probes of records that do not answer back off, so what
// they pin in kernel memory stays small.
TEST(KbusSilent, ProbesOfSilentHoldersBackOff)
{
	const int seconds = arg(0, 60);
	kcmd("reset");
	Peer b("B");
	b.start();
	check(b.call(OP_CREATE, 7001).rc == 0, "bystander B (7001)");
	std::vector<Peer *> holders;
	for (int i = 0; i < 5; i++) {
		Peer *p = new Peer("H");
		p->start();
		uint32_t n = i < 4 ? 25 : 28;
		check(p->call(OP_SETUID, 65534 - i).rc == 0 &&
			      p->call(OP_HOLD, 230000 + 1000 * i, n, 38).rc ==
				      (int)n,
		      "uid %d holds %u silent ports", 65534 - i, n);
		holders.push_back(p);
	}
	b.call(OP_DRAIN, 2000, 300);
	check(kparam("neighbors") == (int)DMS_MAX_NEIGHBORS,
	      "the kernel's table is full (%d)", kparam("neighbors"));
	long slab0 = slab_kb();
	printf("uid 65529 advertises from new ports for %d s\n", seconds);
	int drain_ms = (seconds + 30) * 1000;
	b.send(OP_DRAIN, (uint32_t)drain_ms, 3000);
	int up[2];
	ASSERT_EQ(pipe(up), 0);
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		int n = flood_child(1000000, seconds, 65529);
		write_full(up[1], &n, sizeof(n));
		_exit(0);
	}
	close(up[1]);
	int rounds = -1;
	read_full(up[0], &rounds, sizeof(rounds), (seconds + 60) * 1000);
	close(up[0]);
	waitpid(pid, nullptr, 0);
	b.wait(drain_ms + 10000);
	long slab1 = slab_kb();
	printf("  (%d rounds; slab %ld -> %ld KiB)\n", rounds, slab0, slab1);
	check(rounds > 0, "the flood ran (%d rounds)", rounds);
	check(slab0 > 0 && slab1 - slab0 < 2048,
	      "kernel slab grew by %ld KiB (< 2048) with 100 silent holders",
	      slab1 - slab0);
	for (Peer *p : holders)
		p->kill9();
	for (Peer *p : holders)
		delete p;
	check(kneighbors_settled(1, 5000) <= 1,
	      "the holders ended: the kernel forgot them");
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
	signal(SIGPIPE, SIG_IGN);
	std::string mode = argc > 1 ? argv[1] : "";
	if (mode == "sock" || mode == "sock-absent") {
		int fd = open_bus_socket();
		if (fd >= 0)
			close(fd);
		printf("bus socket: %s\n", fd >= 0 ? "opens" : strerror(errno));
		return (fd >= 0) == (mode == "sock") ? 0 : 1;
	}
	if (mode == "hold" && argc > 2)
		return mode_hold(argv[2]);
	testing::InitGoogleTest(&argc, argv);
	// What the test flags leave: the counts of KbusFlood and KbusSerial.
	for (int i = 1; i < argc; i++)
		g_args.push_back(atoi(argv[i]));
	return RUN_ALL_TESTS();
}
