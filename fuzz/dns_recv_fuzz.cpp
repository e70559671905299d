/*
 * The resolver's receive path fed with arbitrary datagrams through real
 * loopback sockets.
 *
 * The resolver comes from utils_testcore, with its port seam, so that the
 * fake servers listen on 127.0.0.61-63 at an unprivileged port of their
 * own; nothing leaves 127.0.0.0/8.  Each input starts one query, which
 * sends its questions to the fake servers; they then send the input's
 * datagrams back to the query's socket, from the server asked, another
 * server or a stranger, with or without the question's id.  The default
 * loop runs on this thread for exactly as many passes as datagrams were
 * sent (one datagram is read per pass), then the query is freed: every
 * input is deterministic and leaves nothing behind.
 *
 * Input:
 *   byte 0: servers (bits 0-1), start again afterwards (bit 2), the
 *           success callback frees the query (bit 3) or starts it again
 *           (bit 4), the failure callback starts it again (bit 5)
 *   byte 1: name length (low 6 bits), then that many name bytes
 *   then up to 8 datagrams: a control byte (sender in bits 0-1: the
 *   servers .61, .62, .63 or a stranger on .61 at another port; bit 2:
 *   put the id of the question that sender got in bytes 0-1; bit 3: put
 *   the id another server got), a length byte pair, the bytes.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dns_seam.h"
#include "event_loop_internal.h"
#include "libutils.h"

namespace {

constexpr int kServers = 3; /* 127.0.0.61, .62 (built in), .63 */
constexpr int kMaxDatagrams = 8;
constexpr int kMaxDepth = 12;

int g_server_fd[kServers];
int g_stranger_fd;
uint16_t g_port;
inet_handler *g_loop;
int g_passes_left;

uint32_t g_app_servers[3];

struct Context {
	char name[64];
	unsigned flags;
	int depth;
	int reports;
} g_ctx;

uint32_t loopback(unsigned last) { return htonl(0x7F000000u | last); }

int bound_udp(uint32_t addr, uint16_t port)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = addr;
	if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

uint16_t local_port(int fd)
{
	struct sockaddr_in sin;
	socklen_t len = sizeof(sin);
	if (getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
		return 0;
	return ntohs(sin.sin_port);
}

int servers_cb(uint32_t *a, uint32_t *b, uint32_t *c)
{
	*a = g_app_servers[0];
	*b = g_app_servers[1];
	*c = g_app_servers[2];
	return 0;
}

void on_ok(uint32_t addr, void *user);
void on_fail(void *user, int code);

int start_query()
{
	return dns_query_start(g_ctx.name, on_ok, on_fail, &g_ctx);
}

void on_ok(uint32_t addr, void *user)
{
	Context *c = static_cast<Context *>(user);
	if (c != &g_ctx || addr == 0)
		abort();
	c->reports++;
	if (c->depth >= kMaxDepth)
		return;
	c->depth++;
	if (c->flags & 0x08)
		dns_query_free(c->name, on_ok, on_fail, c);
	else if (c->flags & 0x10)
		start_query();
	c->depth--;
}

void on_fail(void *user, int code)
{
	Context *c = static_cast<Context *>(user);
	if (c != &g_ctx || code < DNS_ERR_NO_MEMORY || code > DNS_ERR_TIMER_REG)
		abort();
	c->reports++;
	if (c->depth >= kMaxDepth)
		return;
	c->depth++;
	if (c->flags & 0x20)
		start_query();
	c->depth--;
}

/* Always readable: ends the loop after the wanted number of passes. */
int pass_cb(int)
{
	if (--g_passes_left <= 0)
		inet_stop_loop_core(g_loop);
	return 0;
}

void drain(int fd)
{
	unsigned char buf[1600];
	while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
	}
}

bool setup()
{
	if (inet_init() != 0 || dns_list_init() != 0 ||
	    register_get_dns_server_handle(servers_cb) != 0)
		return false;
	g_loop = inet_lock_default();
	inet_unlock_handler(g_loop);
	if (g_loop == nullptr)
		return false;
	/* One port free on all three addresses. */
	for (int attempt = 0; attempt < 50 && g_port == 0; attempt++) {
		int fd = bound_udp(loopback(61), 0);
		if (fd < 0)
			return false;
		uint16_t port = local_port(fd);
		int b = bound_udp(loopback(62), port);
		int c = bound_udp(loopback(63), port);
		if (b >= 0 && c >= 0) {
			g_server_fd[0] = fd;
			g_server_fd[1] = b;
			g_server_fd[2] = c;
			g_port = port;
			break;
		}
		close(fd);
		if (b >= 0)
			close(b);
		if (c >= 0)
			close(c);
	}
	if (g_port == 0)
		return false;
	g_stranger_fd = bound_udp(loopback(61), 0);
	int efd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
	if (g_stranger_fd < 0 || efd < 0 ||
	    inet_add_socket(efd, pass_cb, nullptr, nullptr) < 0)
		return false;
	qiro__test_dns_port(g_port);
	return true;
}

struct Asked {
	bool got = false;
	uint16_t id = 0;
	struct sockaddr_in from;
};

} /* namespace */

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (!setup()) {
		fprintf(stderr, "dns_recv_fuzz: setup failed: %s\n",
			strerror(errno));
		abort();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	size_t off = 0;
	unsigned flags = data[off++];
	size_t name_len = data[off++] & 0x3F;
	if (name_len > size - off)
		name_len = size - off;
	memset(&g_ctx, 0, sizeof(g_ctx));
	memcpy(g_ctx.name, data + off, name_len);
	off += name_len;
	g_ctx.flags = flags;

	static const uint32_t sets[4][3] = {
		{loopback(61), 0, 0},
		{loopback(61), loopback(63), 0},
		{loopback(63), loopback(62), 0},
		{0, loopback(63), 0},
	};
	memcpy(g_app_servers, sets[flags & 3], sizeof(g_app_servers));

	for (int fd : g_server_fd)
		drain(fd);
	drain(g_stranger_fd);
	start_query();

	/* The questions as the servers got them. */
	Asked asked[kServers];
	const struct sockaddr_in *dest = nullptr;
	for (int i = 0; i < kServers; i++) {
		unsigned char q[1600];
		socklen_t fl = sizeof(asked[i].from);
		ssize_t n = recvfrom(
			g_server_fd[i], q, sizeof(q), MSG_DONTWAIT,
			reinterpret_cast<sockaddr *>(&asked[i].from), &fl);
		if (n >= 2) {
			asked[i].got = true;
			asked[i].id = (uint16_t)((q[0] << 8) | q[1]);
			dest = &asked[i].from;
		}
	}

	int sent = 0;
	while (dest != nullptr && sent < kMaxDatagrams && size - off >= 3) {
		unsigned ctl = data[off];
		size_t len = ((size_t)data[off + 1] << 8) | data[off + 2];
		off += 3;
		if (len > size - off)
			len = size - off;
		unsigned char *pkt =
			static_cast<unsigned char *>(malloc(len ? len : 1));
		memcpy(pkt, data + off, len);
		off += len;
		unsigned who = ctl & 3;
		int via = who < kServers ? g_server_fd[who] : g_stranger_fd;
		unsigned id_of = who < kServers ? who : 0;
		if (ctl & 0x08)
			id_of = (id_of + 1) % kServers;
		if ((ctl & 0x0C) && len >= 2) {
			pkt[0] = (unsigned char)(asked[id_of].id >> 8);
			pkt[1] = (unsigned char)asked[id_of].id;
		}
		if (sendto(via, pkt, len, 0,
			   reinterpret_cast<const sockaddr *>(dest),
			   sizeof(*dest)) == (ssize_t)len)
			sent++;
		free(pkt);
	}

	/* One pass per datagram; at least one, which also frees the records
	 * that the last input deleted. */
	g_passes_left = sent > 0 ? sent : 1;
	inet_start_loop();

	if (flags & 0x04)
		start_query();
	dns_query_free(g_ctx.name, on_ok, on_fail, &g_ctx);
	return 0;
}
