// In-process netlink fabric for the bus tests; see nl_fabric.h.
#include <algorithm>
#include "nl_fabric.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "dms_core.h"
#include "network.h"

namespace nlfab {
namespace {

// Stands in for the netlink functions of g_network_module with sockets kept in a map, keyed by the
// descriptor of an eventfd. A send copies its datagram into the receivers' queues, logs it as a
// delivery and raises the receiver's eventfd, so the descriptor polls readable while data waits. A
// receive takes the front of the queue, or waits on a condition variable shared by all sockets if
// its socket blocks. One lock guards this state, and fail_op plants an error that a later
// operation picks up. Call install before opening sockets, since it clears the table.
constexpr size_t kDefaultRcvbuf = 212992; // the kernel's rmem_default

struct Datagram {
	std::vector<unsigned char> bytes;
	uint32_t src_port;
	dms_cred cred;
};

// Root's, whoever runs the tests, so that the share of a uid in the
// neighbour tables plays no part unless a test sets one (set_cred).
dms_cred own_cred() { return dms_cred{(int32_t)getpid(), 0, 0}; }

struct Socket {
	uint32_t port = 0;
	bool bound = false;
	uint32_t groups = 0;
	bool nonblock = false;
	// Set when a multicast copy found the queue full; the next receive reports it once as ENOBUFS.
	bool overrun = false;
	size_t rcvbuf = kDefaultRcvbuf;
	// Sum of the sizes in q, so it has to change with each push and pop.
	size_t qbytes = 0;
	std::deque<Datagram> q;
	dms_cred cred = own_cred(); // what the kernel would record of a sender
};

struct State {
	std::mutex lock;
	std::condition_variable cv;
	std::map<int, Socket> sockets;
	std::map<Op, std::pair<int, int>> failures; // op -> (countdown, errno)
	std::vector<Delivery> deliveries;
	int bad_releases = 0;
	uint32_t rover = 0xFFFFEFFFu;
};

State &st()
{
	static State s;
	return s;
}

network_module g_saved;
bool g_installed;

// Caller holds the lock.
bool should_fail(Op op)
{
	auto it = st().failures.find(op);
	if (it == st().failures.end())
		return false;
	// With a countdown of 3, two calls pass (3 to 2, 2 to 1) and the third reaches 0 and fails.
	// The entry is then erased, so the failure happens once.
	if (--it->second.first > 0)
		return false;
	errno = it->second.second;
	st().failures.erase(it);
	return true;
}

void report(const char *func, const char *text)
{
	// Printing may change errno, which callers still read after the report.
	int e = errno;
	dms_print(func, __LINE__, "%s: %s\n", text, strerror(e));
	errno = e;
}

Socket *find(int fd)
{
	auto it = st().sockets.find(fd);
	return it == st().sockets.end() ? nullptr : &it->second;
}

Socket *by_port(uint32_t port)
{
	for (auto &kv : st().sockets)
		if (kv.second.bound && kv.second.port == port)
			return &kv.second;
	return nullptr;
}

int fd_of(const Socket *s)
{
	for (auto &kv : st().sockets)
		if (&kv.second == s)
			return kv.first;
	return -1;
}

void autobind(Socket *s)
{
	// The first unbound socket gets the process id, as in the kernel; while a port is taken, the
	// search goes on from 0xFFFFEFFF downwards.
	uint32_t port = (uint32_t)getpid();
	while (by_port(port))
		port = st().rover--;
	s->port = port;
	s->bound = true;
}

// Puts a datagram on s's queue: false when the queue is full.
bool enqueue(Socket *s, const std::vector<unsigned char> &bytes, uint32_t from,
	     bool multicast, const dms_cred &cred)
{
	// The new datagram's size is not counted. With a limit of 2304 and 2000 bytes queued, one of
	// 1000 is still taken, and the next is refused at 3000.
	if (s->qbytes > s->rcvbuf)
		return false;
	s->q.push_back({bytes, from, cred});
	s->qbytes += bytes.size();
	// Adds one to the eventfd; as it is a semaphore, the read in recv_cred takes one off, which
	// keeps the counter in step with the queue length.
	uint64_t one = 1;
	ssize_t n = write(fd_of(s), &one, sizeof(one));
	(void)n;
	st().deliveries.push_back({from, s->port, multicast, bytes});
	// Receivers of all sockets share this condition variable, so waking just one could wake the
	// wrong one.
	st().cv.notify_all();
	return true;
}

// Unicast and multicast as the kernel's netlink_sendmsg does them.
int deliver(int fd, const std::vector<unsigned char> &bytes, uint32_t dst_port,
	    uint32_t groups)
{
	Socket *s = find(fd);
	if (!s) {
		errno = EBADF;
		return -1;
	}
	if (!s->bound)
		autobind(s);
	if (groups) {
		// Groups 0x6 give bit 0x2, so members of 0x4 alone get nothing.
		uint32_t bit = groups & (~groups + 1); // lowest group only
		for (auto &kv : st().sockets) {
			Socket &r = kv.second;
			// The holder of dst_port is skipped here because the unicast below reaches it;
			// otherwise it would get the datagram twice.
			if (&r == s || !r.bound || r.port == dst_port ||
			    !(r.groups & bit))
				continue;
			if (!enqueue(&r, bytes, s->port, true, s->cred))
				r.overrun = true;
		}
	}
	// The result depends on this unicast part alone. Multicast copies already queued stay queued
	// even if it fails.
	Socket *d = by_port(dst_port);
	if (!d) {
		errno = ECONNREFUSED;
		return -1;
	}
	if (!enqueue(d, bytes, s->port, false, s->cred)) {
		errno = EAGAIN;
		return -1;
	}
	return (int)bytes.size();
}

int fab_init()
{
	std::lock_guard<std::mutex> g(st().lock);
	int fd = should_fail(Op::Init) ? -1
				       : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK |
							    EFD_SEMAPHORE);
	if (fd < 0) {
		report(__func__, "socket");
		return -1;
	}
	st().sockets[fd] = Socket();
	return fd;
}

int fab_set_nonblocking(int fd)
{
	std::lock_guard<std::mutex> g(st().lock);
	Socket *s = find(fd);
	// A bad descriptor is tested first and so does not use up a planted failure.
	if (!s || should_fail(Op::NonBlocking)) {
		if (!s)
			errno = EBADF;
		report(__func__, "fcntl F_GETFL");
		return -1;
	}
	s->nonblock = true;
	return 0;
}

int fab_set_rcvbuf(int fd, int bytes)
{
	std::lock_guard<std::mutex> g(st().lock);
	Socket *s = find(fd);
	if (!s || should_fail(Op::RcvBuf)) {
		if (!s)
			errno = EBADF;
		report(__func__, "setsockopt SO_RCVBUF");
		return -1;
	}
	// A request of 1000 gives 2304, one of 100000 gives 200000.
	s->rcvbuf = std::max<size_t>(2304, 2 * (size_t)bytes); // as the kernel
	return 0;
}

int fab_set_sndtimeo(int fd, int)
{
	std::lock_guard<std::mutex> g(st().lock);
	Socket *s = find(fd);
	if (!s || should_fail(Op::SndTimeo)) {
		if (!s)
			errno = EBADF;
		report(__func__, "setsockopt SO_SNDTIMEO");
		return -1;
	}
	// The timeout is not kept, since a send to a full queue fails at once with EAGAIN.
	return 0;
}

int fab_bind(int fd, uint32_t uid, uint32_t groups)
{
	std::lock_guard<std::mutex> g(st().lock);
	Socket *s = find(fd);
	if (!s)
		errno = EBADF;
	else if (should_fail(Op::Bind))
		s = nullptr;
	else if (s->bound && uid != 0 && uid != s->port) {
		errno = EINVAL;
		s = nullptr;
	} else if (uid != 0 && by_port(uid) && by_port(uid) != s) {
		errno = EADDRINUSE;
		s = nullptr;
	}
	if (!s) {
		report(__func__, "bind");
		return -1;
	}
	// Binding again with port 0 or the same port keeps the port and just replaces the groups.
	if (uid == 0 && !s->bound)
		autobind(s); // port 0 asks for any port
	else if (uid != 0) {
		s->port = uid;
		s->bound = true;
	}
	s->groups = groups;
	return 0;
}

int fab_send(int fd, void *msg, uint32_t len, uint32_t dst_port,
	     uint32_t groups, uint32_t sender)
{
	if (fd < 0 || !msg) {
		errno = EINVAL;
		report(__func__, "sock_send_netlink(): invalid parameter");
		return -1;
	}
	// The caller must leave DMS_NL_HDR_LEN bytes in front of msg for the header. Bytes of total
	// past header and payload go out as zeros.
	uint32_t total = dms_nl_frame(msg, len, sender);
	std::vector<unsigned char> bytes(total, 0);
	memcpy(bytes.data(), (unsigned char *)msg - DMS_NL_HDR_LEN,
	       DMS_NL_HDR_LEN + len);
	std::lock_guard<std::mutex> g(st().lock);
	if (should_fail(Op::Send) || deliver(fd, bytes, dst_port, groups) < 0) {
		report(__func__, "sendto error");
		return -1;
	}
	return 0;
}

int fab_receive(int fd, void *buf, uint32_t max, uint32_t *len,
		uint32_t *sender)
{
	if (fd < 0 || !buf || !len || !sender) {
		errno = EINVAL;
		report(__func__, "sock_receive_netlink(): invalid parameter");
		return -1;
	}
	// As network_receive: the datagram alone is written, and one that is
	// refused leaves none of its bytes.
	unsigned char *area = (unsigned char *)buf - DMS_NL_HDR_LEN;
	uint32_t src;
	dms_cred cred;
	network_note_cred(fd, nullptr);
	// Reading starts at the header so that the payload lands at buf. recv_cred takes the lock
	// itself, so it must not be held here.
	long got = recv_cred(fd, area, max + DMS_NL_HDR_LEN, &src, &cred);
	if (got < 0) {
		// An empty queue is an ordinary outcome and is not printed.
		if (errno == EAGAIN)
			return -1;
		report(__func__, "recv");
		return -1;
	}
	if (dms_nl_unframe(buf, (uint64_t)got, len) < 0) {
		// got is the datagram's full length and may exceed the buffer, so the wipe stops at header
		// plus max.
		memset(area, 0, std::min<uint64_t>((uint64_t)got, (uint64_t)max + DMS_NL_HDR_LEN));
		return -1;
	}
	*sender = src;
	network_note_cred(fd, &cred);
	return 0;
}

int fab_release(int fd)
{
	std::lock_guard<std::mutex> g(st().lock);
	Socket *s = find(fd);
	if (!s) {
		st().bad_releases++;
		errno = EBADF;
		return -1;
	}
	// Erased and closed under one lock, because fab_init may be given the same descriptor number
	// right after the close.
	st().sockets.erase(fd);
	return close(fd);
}

} // namespace

void install()
{
	std::lock_guard<std::mutex> g(st().lock);
	// A second install without uninstall must not save the fabric's own functions as the
	// originals.
	if (!g_installed)
		g_saved = g_network_module;
	g_installed = true;
	for (auto &kv : st().sockets)
		close(kv.first);
	st().sockets.clear();
	st().failures.clear();
	st().deliveries.clear();
	st().bad_releases = 0;
	st().rover = 0xFFFFEFFFu;
	g_network_module = network_module{fab_init,        fab_set_nonblocking,
					  fab_set_rcvbuf,  fab_set_sndtimeo,
					  fab_bind,        fab_send,
					  fab_receive,     fab_release,
					  init_mutex,      destroy_mutex,
					  send_mutex_lock, send_mutex_unlock};
}

void uninstall()
{
	std::lock_guard<std::mutex> g(st().lock);
	if (g_installed)
		g_network_module = g_saved;
	g_installed = false;
	for (auto &kv : st().sockets)
		close(kv.first);
	// The delivery log and the bad release count stay readable until the next install.
	st().sockets.clear();
}

void fail_op(Op op, int nth, int error)
{
	std::lock_guard<std::mutex> g(st().lock);
	st().failures[op] = {nth, error};
}

int add_kernel_endpoint()
{
	std::lock_guard<std::mutex> g(st().lock);
	int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
	Socket s;
	// Set directly because fab_bind takes port 0 as a request for any port. With no groups, this
	// socket gets unicast alone.
	s.bound = true;
	s.port = 0;
	s.nonblock = true;
	st().sockets[fd] = s;
	return fd;
}

int open_sockets()
{
	std::lock_guard<std::mutex> g(st().lock);
	return (int)st().sockets.size();
}

int bad_releases()
{
	std::lock_guard<std::mutex> g(st().lock);
	return st().bad_releases;
}

std::vector<Delivery> deliveries()
{
	std::lock_guard<std::mutex> g(st().lock);
	return st().deliveries;
}

void clear_deliveries()
{
	std::lock_guard<std::mutex> g(st().lock);
	st().deliveries.clear();
}

int send_raw(int fd, const void *bytes, size_t n, uint32_t dst_port,
	     uint32_t groups)
{
	std::vector<unsigned char> v;
	if (n)
		v.assign((const unsigned char *)bytes,
			 (const unsigned char *)bytes + n);
	std::lock_guard<std::mutex> g(st().lock);
	// Neither framing nor planted send failures apply here, so a test can deliver malformed or
	// empty datagrams.
	return deliver(fd, v, dst_port, groups) < 0 ? -1 : 0;
}

long recv_raw(int fd, void *buf, size_t max, uint32_t *src_port)
{
	dms_cred c;
	return recv_cred(fd, buf, max, src_port, &c);
}

long recv_cred(int fd, void *buf, size_t max, uint32_t *src_port,
	       dms_cred *cred)
{
	std::unique_lock<std::mutex> g(st().lock);
	for (;;) {
		// Looked up again on each pass, as the wait gives up the lock and the socket may be gone
		// by then.
		Socket *s = find(fd);
		if (!s) {
			errno = EBADF;
			return -1;
		}
		if (should_fail(Op::Receive))
			return -1;
		// Reported ahead of queued data; the following call carries on with the datagrams still
		// waiting.
		if (s->overrun) {
			s->overrun = false;
			errno = ENOBUFS;
			return -1;
		}
		if (!s->q.empty()) {
			Datagram d = std::move(s->q.front());
			s->q.pop_front();
			s->qbytes -= d.bytes.size();
			uint64_t one;
			ssize_t n = read(fd, &one, sizeof(one));
			(void)n;
			if (!d.bytes.empty())
				memcpy(buf, d.bytes.data(),
				       std::min(max, d.bytes.size()));
			*src_port = d.src_port;
			*cred = d.cred;
			return (long)d.bytes
				.size(); // full length, as with MSG_TRUNC
		}
		if (s->nonblock) {
			errno = EAGAIN;
			return -1;
		}
		st().cv.wait(g);
	}
}

void set_cred(int fd, int32_t pid, uint32_t uid, uint32_t gid)
{
	// Datagrams already queued keep the credentials copied when they were sent.
	std::lock_guard<std::mutex> g(st().lock);
	Socket *s = find(fd);
	if (s)
		s->cred = dms_cred{pid, uid, gid};
}

uint32_t port_of(int fd)
{
	std::lock_guard<std::mutex> g(st().lock);
	Socket *s = find(fd);
	// 0 means unknown, unbound or the kernel endpoint.
	return s && s->bound ? s->port : 0;
}

size_t queued(int fd)
{
	std::lock_guard<std::mutex> g(st().lock);
	Socket *s = find(fd);
	return s ? s->q.size() : 0;
}

} // namespace nlfab
