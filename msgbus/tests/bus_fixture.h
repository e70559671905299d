// Fixture of the endpoint tests: the fabric with a kernel endpoint at port
// 0, captured console lines, recorded callbacks, and leak checks at the end.
#ifndef MSGBUS_BUS_FIXTURE_H
#define MSGBUS_BUS_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nl_fabric.h"
#include "test_support.h"

// Lets a test run endpoints inside one process on the in-memory fabric and inspect both what their
// callbacks received and what went over the wire. SetUp swaps the fabric in, adds the port 0
// socket and notes the allocation count. Endpoints and raw sockets made through the helpers are
// remembered, so TearDown can free what is left before it compares counts. Callbacks append to a
// process-wide list under a lock, and take_calls empties it.
struct Call {
	int cb;
	dms_handler *h;
	std::string payload;
	int sender;
};

inline std::mutex &calls_lock()
{
	static std::mutex m;
	return m;
}
inline std::vector<Call> &calls()
{
	static std::vector<Call> v;
	return v;
}
// N is the tag stored with the call, so record_cb<2> leaves cb 2 and a test can tell which of
// several registered callbacks ran.
template <int N>
int record_cb(dms_handler *h, void *payload, unsigned int len, int sender)
{
	std::lock_guard<std::mutex> g(calls_lock());
	calls().push_back(
		{N, h, std::string((const char *)payload, len), sender});
	return 0;
}
inline std::vector<Call> take_calls()
{
	std::lock_guard<std::mutex> g(calls_lock());
	std::vector<Call> v;
	// Swapping under the lock hands over and empties the list in one step, so a call recorded
	// meanwhile lands in this batch or the next.
	v.swap(calls());
	return v;
}

// A dms message as it lies on the wire after the netlink header.
struct WireMsg {
	uint32_t src, dst, mid, len;
	std::vector<unsigned char> payload;
	std::vector<uint32_t> ids() const
	{
		// Bytes beyond a multiple of four are dropped: a 10-byte payload gives two ids.
		std::vector<uint32_t> v(payload.size() / 4);
		if (!v.empty())
			memcpy(v.data(), payload.data(), v.size() * 4);
		return v;
	}
};
// The datagram must hold both headers and as many payload bytes as its length field says.
inline WireMsg parse(const std::vector<unsigned char> &dgram)
{
	WireMsg m{};
	const unsigned char *p = dgram.data() + DMS_NL_HDR_LEN;
	m.src = dms_get32(p, DMS_OFF_SRC);
	m.dst = dms_get32(p, DMS_OFF_DST);
	m.mid = dms_get16(p, DMS_OFF_MID);
	m.len = dms_get16(p, DMS_OFF_LEN);
	m.payload.assign(p + DMS_HDR_LEN, p + DMS_HDR_LEN + m.len);
	return m;
}

class BusTest : public ::testing::Test {
public:
	void SetUp() override
	{
		// The fabric comes first, because install clears the socket table that the kernel endpoint
		// is then added to.
		nlfab::install();
		kernel_fd_ = nlfab::add_kernel_endpoint();
		dms_port_fail_alloc_at = 0;
		live_at_start_ = dms_port_live_allocs;
		take_calls();
	}
	void TearDown() override
	{
		for (dms_handler *h : endpoints_)
			dms_destroy_handler(h);
		endpoints_.clear();
		for (int fd : raw_)
			g_network_module.network_release(fd);
		dms_port_fail_alloc_at = 0;
		EXPECT_EQ(live_at_start_, dms_port_live_allocs)
			<< "allocations leaked";
		// The one socket still open is the kernel endpoint, which uninstall closes; hence the
		// checks run before it.
		EXPECT_EQ(1, nlfab::open_sockets()) << "sockets leaked";
		EXPECT_EQ(0, nlfab::bad_releases());
		nlfab::uninstall();
	}

	dms_handler *create(uint32_t uid)
	{
		dms_handler *h = dms_create_handler(uid);
		if (h)
			endpoints_.push_back(h);
		return h;
	}
	void destroy(dms_handler *h)
	{
		for (auto it = endpoints_.begin(); it != endpoints_.end(); ++it)
			if (*it == h) {
				// Taken off the list first, so that TearDown does not destroy the handler again.
				endpoints_.erase(it);
				break;
			}
		dms_destroy_handler(h);
	}
	// Receives until the socket is empty; gives the number dispatched.
	int pump(dms_handler *h)
	{
		int n = 0;
		while (dms_receive(h) == 0)
			n++;
		return n;
	}
	void pump_all()
	{
		// If pumping a later endpoint sends to an earlier one, the next round picks that up; the
		// fixed count ends the loop even when endpoints keep answering each other.
		for (int round = 0; round < 4; round++)
			for (dms_handler *h : endpoints_)
				pump(h);
	}

	// A bare socket standing for another process's endpoint.
	int raw_peer(uint32_t port, uint32_t groups = 0x7)
	{
		int fd = g_network_module.network_init();
		// Without this, drain would wait for a new datagram instead of ending on an empty queue.
		g_network_module.network_set_nonblocking(fd);
		EXPECT_EQ(0, g_network_module.network_bind(fd, port, groups));
		raw_.push_back(fd);
		return fd;
	}
	// Closes a raw peer's socket, as a process that ends does.
	void close_peer(int fd)
	{
		// fd must come from raw_peer and still be listed in raw_.
		g_network_module.network_release(fd);
		raw_.erase(std::find(raw_.begin(), raw_.end(), fd));
	}
	// Sends a sealed message from fd, as an endpoint of uid src would.
	int raw_send(int fd, uint32_t src, uint32_t mid, const void *payload,
		     uint32_t len, uint32_t dst_port, uint32_t groups = 0)
	{
		std::vector<unsigned char> area(DMS_AREA_LEN, 0);
		unsigned char *msg = area.data() + DMS_NL_HDR_LEN;
		dms_pack_msg(msg, src, mid, payload, len, dst_port);
		return g_network_module.network_send(fd, msg, DMS_MSG_LEN(len),
						     dst_port, groups, src);
	}
	int advertise_from(int fd, uint32_t src, std::vector<uint32_t> ids,
			   uint32_t dst_port)
	{
		return raw_send(fd, src, 1, ids.data(),
				(uint32_t)ids.size() * 4, dst_port);
	}
	// Datagrams waiting on fd, parsed.
	std::vector<WireMsg> drain(int fd)
	{
		std::vector<WireMsg> out;
		// recv_raw returns the full length even of a datagram it cut, so the buffer has to be
		// larger than what tests send.
		std::vector<unsigned char> buf(DMS_AREA_LEN + 64);
		uint32_t src;
		long n;
		while ((n = nlfab::recv_raw(fd, buf.data(), buf.size(),
					    &src)) >= 0)
			out.push_back(parse(std::vector<unsigned char>(
				buf.begin(), buf.begin() + n)));
		return out;
	}
	std::vector<uint32_t> neighbor_ids(dms_handler *h, uint32_t id)
	{
		for (list_link *p = h->neighbors.next; p != &h->neighbors;
		     p = p->next) {
			dms_neighbor *n = list_entry(p, dms_neighbor, link);
			if (n->id == id)
				return std::vector<uint32_t>(
					n->mids, n->mids + n->mid_count);
		}
		// An unknown neighbour gives the same empty result as one without ids; knows() tells them
		// apart.
		return {};
	}
	bool knows(dms_handler *h, uint32_t id)
	{
		for (list_link *p = h->neighbors.next; p != &h->neighbors;
		     p = p->next)
			if (list_entry(p, dms_neighbor, link)->id == id)
				return true;
		return false;
	}
	size_t neighbor_count(dms_handler *h)
	{
		size_t n = 0;
		for (list_link *p = h->neighbors.next; p != &h->neighbors;
		     p = p->next)
			n++;
		return n;
	}

	int kernel_fd_ = -1;
	long live_at_start_ = 0;
	std::vector<dms_handler *> endpoints_;
	std::vector<int> raw_;
	PrintCapture pc_;
};

#endif
