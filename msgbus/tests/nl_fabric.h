// An in-process stand-in for the kernel's netlink layer, for tests on a
// machine without the bus protocol.  install() points the slots of
// g_network_module at it; it keeps the rules the bus relies on:
//  - port ids are unique: binding a taken port fails with EADDRINUSE;
//  - an unbound socket gets a port on its first send (the process id if
//    free, then ports counting down from 0xFFFFEFFF, as the kernel does);
//  - unicast goes by port; a port without a socket refuses (ECONNREFUSED);
//  - a multicast reaches the sockets subscribed to the lowest group of
//    the mask, never the sender and never dst_port, which gets the
//    unicast copy instead (port 0: the kernel endpoint, only when a test
//    provides one);
//  - a receive queue accepts datagrams while it holds no more than its
//    receive buffer (twice the SO_RCVBUF value); a unicast to a full queue
//    fails at once (EAGAIN), a multicast copy is dropped and the receiver's
//    next receive fails once with ENOBUFS;
//  - an empty non-blocking socket gives EAGAIN; a cut datagram reports its
//    full length.
// Each socket is backed by an eventfd that is readable while its queue is
// not empty, so select and poll work on the descriptors.
#ifndef MSGBUS_NL_FABRIC_H
#define MSGBUS_NL_FABRIC_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libmsgbus.h"

namespace nlfab {

enum class Op {
	Init,
	NonBlocking,
	RcvBuf,
	SndTimeo,
	Bind,
	Send,
	Receive,
	Release
};

struct Delivery {
	uint32_t from_port;
	uint32_t to_port;
	bool multicast;
	std::vector<unsigned char> datagram; // netlink header included
};

// Swap g_network_module for the fabric (fresh state) and back.
void install();
void uninstall();

// Make the n-th next call of op fail (1 = the next one).
void fail_op(Op op, int nth, int error);

// The kernel endpoint: a socket bound to port 0 whose queue the test reads.
int add_kernel_endpoint();

// Counters for leak and misuse checks.
int open_sockets();
int bad_releases(); // releases of descriptors the fabric never gave out

// Every datagram put on a queue since install(), in order.
std::vector<Delivery> deliveries();
void clear_deliveries();

// Raw access for tests: any bytes to any port, and receive with the
// source port and the full length.
int send_raw(int fd, const void *bytes, size_t n, uint32_t dst_port,
	     uint32_t groups);
long recv_raw(int fd, void *buf, size_t max, uint32_t *src_port);
long recv_cred(int fd, void *buf, size_t max, uint32_t *src_port,
	       dms_cred *cred);
// The credentials the datagrams sent on fd carry from now on (default:
// this process's pid, uid and gid 0), as if another process sent them.
void set_cred(int fd, int32_t pid, uint32_t uid, uint32_t gid);
uint32_t port_of(int fd); // 0 while unbound
size_t queued(int fd);    // datagrams waiting

} // namespace nlfab

#endif
