/*
 * Asynchronous resolver of A records.  A start sends one question to every
 * known name server from one UDP socket watched by the default event loop;
 * the first usable answer is reported, and every answer's addresses go to a
 * small per-query cache that serves later starts of the same query.
 *
 * Locks: the handlers below run on the loop thread with the loop's lock
 * held, so everything here takes the default loop's lock first and the
 * resolver's lock second; application calls do the same, which keeps one
 * order on every thread.
 */
#include "libutils.h"
#include "event_loop_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef GRND_NONBLOCK
#define GRND_NONBLOCK 0x0001
#endif

/* The built-in servers come from the build (QIRO_DNS_DEFAULT_SERVERS; test
 * builds put loopback addresses here). */
#if !defined(QIRO_DNS_SERVER_1) || !defined(QIRO_DNS_SERVER_2)
#error "the build sets QIRO_DNS_SERVER_1 and QIRO_DNS_SERVER_2"
#endif
static const char *const dns_default_servers[2] = {QIRO_DNS_SERVER_1,
						   QIRO_DNS_SERVER_2};

#define DNS_PORT 53
#define DNS_BUF_LEN DNS_RECV_BUF_LEN
#define DNS_QUESTION_AREA 260
#define DNS_HEADER_LEN 12
/* A name encodes to at most 255 bytes on the wire: its text before any "/"
 * may have 253 characters. */
#define DNS_QNAME_CHARS_MAX 253
/* Three servers of the application and the two built-in ones. */
#define DNS_MAX_QUESTIONS 5
#define DNS_COUNTDOWN 5
#define DNS_CACHE_SECONDS 3600
#define DNS_SWEEP_SECONDS 300

#ifdef QIRO_DNS_SEAM
#include "dns_seam.h"
static uint16_t g_dns_server_port = DNS_PORT;
void qiro__test_dns_port(uint16_t port)
{
	g_dns_server_port = port != 0 ? port : DNS_PORT;
}
#define DNS_SERVER_PORT g_dns_server_port
#else
#define DNS_SERVER_PORT DNS_PORT
#endif

namespace {

/* One question in flight, for the answer check. */
struct dns_question {
	uint32_t server; /* network order */
	uint16_t id;
	uint8_t answered; /* a second answer to it is dropped */
};

struct dns_query_record {
	list_link node; /* first member */
	int sock;       /* -1: none */
	int sock_reg;   /* -1: none */
	int timer_reg;  /* -1: none */
	int8_t outstanding;
	char name[DNS_NAME_MAX];
	int question_len;
	int stamp; /* uptime seconds */
	int countdown;
	unsigned next;
	unsigned count;
	uint32_t addrs[DNS_CACHE_ADDRS];
	dns_success_cb on_success;
	dns_failure_cb on_failure;
	void *user;
	/* The questions of the start in flight: the server each went to and
	 * its id.  Cleared when the query closes or restarts. */
	dns_question questions[DNS_MAX_QUESTIONS];
	unsigned nquestions;
};

struct resolver {
	list_link queries;
	pthread_mutex_t lock; /* recursive: callbacks may call back in */
	dns_server_cb get_servers;
	uint32_t servers[3];
	int initialized;
	int sweep_timer;
};

resolver g_dns;
pthread_once_t g_dns_once = PTHREAD_ONCE_INIT;

/* List and lock, once, also for callers that skipped dns_list_init. */
void init_once()
{
	INIT_LIST_HEAD(&g_dns.queries);
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(&g_dns.lock, &attr);
	pthread_mutexattr_destroy(&attr);
	g_dns.sweep_timer = -1;
}

void ensure_init() { pthread_once(&g_dns_once, init_once); }

inet_handler *dns_lock()
{
	inet_handler *loop = inet_lock_default();
	pthread_mutex_lock(&g_dns.lock);
	return loop;
}

void dns_unlock(inet_handler *loop)
{
	pthread_mutex_unlock(&g_dns.lock);
	inet_unlock_handler(loop);
}

unsigned be16(const unsigned char *p) { return ((unsigned)p[0] << 8) | p[1]; }

void put_be16(unsigned char *p, unsigned v)
{
	p[0] = (unsigned char)(v >> 8);
	p[1] = (unsigned char)v;
}

/* Question ids must not be guessable (RFC 5452): 16 bits from the kernel's
 * random source.  Early in boot, before the pool is ready, /dev/urandom
 * still answers without blocking the caller. */
int draw_question_id(uint16_t *id)
{
	unsigned char b[2];
#ifdef SYS_getrandom
	for (;;) {
		long r = syscall(SYS_getrandom, b, sizeof(b), GRND_NONBLOCK);
		if (r == (long)sizeof(b)) {
			*id = (uint16_t)be16(b);
			return 0;
		}
		if (r < 0 && errno == EINTR)
			continue;
		break;
	}
#endif
	int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	ssize_t r = read(fd, b, sizeof(b));
	close(fd);
	if (r != (ssize_t)sizeof(b))
		return -1;
	*id = (uint16_t)be16(b);
	return 0;
}

/* The question datagram for name; returns its length or -1. */
int build_query(const char *name, uint16_t id, unsigned char *pkt)
{
	size_t n = strcspn(name, "/");
	if (n > DNS_QNAME_CHARS_MAX)
		return -1;

	unsigned char q[DNS_QUESTION_AREA];
	memset(q, 0, sizeof(q));
	/* Labels: a '.' writes the pending label's length and becomes the
	 * next length byte.  Label lengths are not checked against 63. */
	size_t len_pos = 0;
	unsigned label = 0;
	for (size_t i = 0; i < n; i++) {
		if (name[i] == '.') {
			q[len_pos] = (unsigned char)label;
			len_pos = i + 1;
			label = 0;
		} else {
			q[i + 1] = (unsigned char)name[i];
			label++;
		}
	}
	q[len_pos] = (unsigned char)label;
	q[n + 1] = 0;
	put_be16(q + n + 2, 1); /* QTYPE A */
	put_be16(q + n + 4, 1); /* QCLASS IN */

	memset(pkt, 0, DNS_BUF_LEN);
	put_be16(pkt + 0, id);
	put_be16(pkt + 2, 0x0100); /* standard query, recursion desired */
	put_be16(pkt + 4, 1);      /* QDCOUNT */
	memcpy(pkt + DNS_HEADER_LEN, q, n + 6);
	return (int)(DNS_HEADER_LEN + n + 6);
}

/* send_dns_query_packet, also giving the id of the question sent. */
int send_question(const char *name, uint32_t server, int fd, uint16_t *id_out)
{
	if (name == nullptr || server == 0 || name[0] == '\0' || fd < 0)
		return -1;
	uint16_t id;
	if (draw_question_id(&id) < 0)
		return -1;
	unsigned char pkt[DNS_BUF_LEN];
	int len = build_query(name, id, pkt);
	if (len < 0)
		return -1;
	struct sockaddr_in to;
	memset(&to, 0, sizeof(to));
	to.sin_family = AF_INET;
	to.sin_port = htons(DNS_SERVER_PORT);
	to.sin_addr.s_addr = server;
	if (sendto(fd, pkt, (size_t)len, 0,
		   reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) == -1)
		return -1;
	if (id_out != nullptr)
		*id_out = id;
	return 0;
}

int query_async(const char *name, uint32_t server, int *out_fd,
		uint16_t *id_out)
{
	if (name == nullptr || server == 0 || name[0] == '\0' ||
	    out_fd == nullptr)
		return -1;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		return -1;
	/* The event loop never waits on descriptor 0 and the query's close
	 * skips it, so a process whose standard input is closed would lose
	 * every answer and leak the socket: move it off 0. */
	if (fd == 0) {
		int moved = fcntl(fd, F_DUPFD, 1);
		close(fd);
		if (moved < 0)
			return -1;
		fd = moved;
	}
	if (sock_non_block(fd) < 0 ||
	    send_question(name, server, fd, id_out) < 0) {
		close(fd);
		return -1;
	}
	*out_fd = fd;
	return 0;
}

/* Skips an owner name by scanning bytes (as answers carry it); returns the
 * offset after it, or 0 when the name runs past len. */
size_t skip_owner(const unsigned char *p, size_t len, size_t off)
{
	for (;;) {
		if (off >= len)
			return 0;
		unsigned char b = p[off];
		if (b == 0)
			return off + 1;
		if ((b & 0xC0) == 0xC0)
			return off + 2; /* compression pointer */
		off++;
	}
}

/* The only form of owner dns_query_ip takes as a pointer is 0xC0 xx. */
size_t skip_owner_c0(const unsigned char *p, size_t len, size_t off)
{
	if (off < len && p[off] == 0xC0)
		return off + 2;
	while (off < len && p[off] != 0)
		off++;
	return off < len ? off + 1 : 0;
}

/*
 * Walks the answers of a response.  For every record that lies wholly in
 * the datagram calls take(type, rdata, rdlength), which returns false to
 * stop.  A record that runs past the datagram ends the walk.
 */
template <typename Skip, typename Take>
void walk_answers(const void *packet, int packet_len, int question_length,
		  Skip skip, Take take)
{
	if (packet == nullptr || packet_len < DNS_HEADER_LEN ||
	    question_length < 0)
		return;
	const unsigned char *p = static_cast<const unsigned char *>(packet);
	size_t len = (size_t)packet_len;
	unsigned ancount = be16(p + 6);
	size_t off = DNS_HEADER_LEN + (size_t)question_length;
	if (off > len)
		return;
	for (unsigned i = 0; i < ancount; i++) {
		off = skip(p, len, off);
		/* TYPE, CLASS, TTL and RDLENGTH: 10 bytes. */
		if (off == 0 || off > len || len - off < 10)
			return;
		unsigned type = be16(p + off);
		size_t rdlen = be16(p + off + 8);
		size_t rdata = off + 10;
		if (len - rdata < rdlen)
			return;
		/* CLASS and RDLENGTH of an A record are not checked, but its
		 * four bytes must lie in the datagram. */
		if (type == 1 && len - rdata < 4)
			return;
		if (!take(type, p + rdata))
			return;
		off = rdata + rdlen;
	}
}

bool same_query(const dns_query_record *r, const char *name, size_t name_len,
		dns_success_cb s, dns_failure_cb f, void *user)
{
	return r->on_success == s && r->on_failure == f && r->user == user &&
	       strlen(r->name) == name_len &&
	       memcmp(r->name, name, name_len) == 0;
}

dns_query_record *find_query(const char *name, dns_success_cb s,
			     dns_failure_cb f, void *user)
{
	size_t n = strnlen(name, DNS_NAME_MAX);
	if (n >= DNS_NAME_MAX)
		return nullptr;
	list_link *pos;
	list_for_each(pos, &g_dns.queries) {
		dns_query_record *r = reinterpret_cast<dns_query_record *>(pos);
		if (same_query(r, name, n, s, f, user))
			return r;
	}
	return nullptr;
}

bool in_list(const dns_query_record *r)
{
	const list_link *pos;
	list_for_each(pos, &g_dns.queries) {
		if (pos == &r->node)
			return true;
	}
	return false;
}

dns_query_record *find_by_socket(int fd)
{
	list_link *pos;
	list_for_each(pos, &g_dns.queries) {
		dns_query_record *r = reinterpret_cast<dns_query_record *>(pos);
		if (r->sock == fd)
			return r;
	}
	return nullptr;
}

/* Each cached address is handed out once, within an hour of the answer. */
uint32_t dns_next_addr(dns_query_record *r)
{
	if (r->count == 0)
		return 0;
	if (get_sys_uptime() - r->stamp >= DNS_CACHE_SECONDS)
		return 0;
	if (r->next >= r->count)
		return 0;
	return r->addrs[r->next++];
}

void dns_query_close(dns_query_record *r)
{
	if (r->timer_reg != -1) {
		inet_del_timer(r->timer_reg);
		r->timer_reg = -1;
	}
	if (r->sock > 0) {
		close(r->sock);
		r->sock = -1;
	}
	if (r->sock_reg != -1) {
		inet_del_socket(r->sock_reg);
		r->sock_reg = -1;
	}
	r->nquestions = 0;
}

void reset_query(dns_query_record *r)
{
	r->sock = -1;
	r->sock_reg = -1;
	r->timer_reg = -1;
	r->outstanding = 0;
	r->next = 0;
	r->count = 0;
	memset(r->addrs, 0, sizeof(r->addrs));
	r->stamp = get_sys_uptime();
	r->countdown = DNS_COUNTDOWN;
	r->nquestions = 0;
}

/* Sends one question of the current start to server. */
void ask(dns_query_record *r, uint32_t server)
{
	uint16_t id;
	int rc;
	if (r->nquestions >= DNS_MAX_QUESTIONS)
		return;
	if (r->sock < 0)
		rc = query_async(r->name, server, &r->sock, &id);
	else
		rc = send_question(r->name, server, r->sock, &id);
	if (rc != 0)
		return;
	r->outstanding++;
	dns_question *q = &r->questions[r->nquestions++];
	q->server = server;
	q->id = id;
	q->answered = 0;
}

/* The question this datagram answers: from port 53 of a server asked by
 * this start, with that question's id.  Null for anything else. */
dns_question *match_answer(dns_query_record *r, const struct sockaddr_in *from,
			   socklen_t from_len, const unsigned char *buf,
			   ssize_t n)
{
	if (from_len < (socklen_t)sizeof(*from) || from->sin_family != AF_INET ||
	    ntohs(from->sin_port) != DNS_SERVER_PORT || n < DNS_HEADER_LEN)
		return nullptr;
	unsigned id = be16(buf);
	for (unsigned i = 0; i < r->nquestions; i++) {
		dns_question *q = &r->questions[i];
		if (!q->answered && q->server == from->sin_addr.s_addr &&
		    q->id == id)
			return q;
	}
	return nullptr;
}

/* Adds the new addresses of an answer after the cached ones, in random
 * order. */
void merge(dns_query_record *r, const uint32_t *got, unsigned ngot)
{
	if (r->count >= DNS_CACHE_ADDRS)
		return;
	unsigned room = DNS_CACHE_ADDRS - r->count;
	uint32_t collected[DNS_CACHE_ADDRS];
	unsigned nc = 0;
	for (unsigned i = 0; i < ngot && nc < room; i++) {
		uint32_t a = got[i];
		bool dup = a == 0;
		for (unsigned j = 0; j < r->count && !dup; j++)
			dup = r->addrs[j] == a;
		/* An answer naming one address twice caches it once. */
		for (unsigned j = 0; j < nc && !dup; j++)
			dup = collected[j] == a;
		if (!dup)
			collected[nc++] = a;
	}
	bool taken[DNS_CACHE_ADDRS] = {};
	for (unsigned k = 0; k < nc; k++) {
		unsigned j = (unsigned)random() % nc;
		while (taken[j])
			j = (j + 1) % nc;
		taken[j] = true;
		r->addrs[r->count + k] = collected[j];
	}
	r->count += nc;
}

/* Closes the query; the failure is reported only with nothing cached. */
void end_failed(dns_query_record *r, int code)
{
	dns_query_close(r);
	if (r->count == 0 && r->on_failure != nullptr)
		r->on_failure(r->user, code);
}

/* Ends a failed answer: only the last outstanding one counts. */
void answer_failed(dns_query_record *r, int code)
{
	if (r->outstanding > 0)
		return;
	end_failed(r, code);
}

int dns_query_recv_cb(int fd)
{
	inet_handler *loop = dns_lock();
	dns_query_record *r = fd >= 0 ? find_by_socket(fd) : nullptr;
	if (r == nullptr) {
		dns_unlock(loop);
		if (fd >= 0)
			close(fd);
		return 0;
	}

	unsigned char *buf = static_cast<unsigned char *>(malloc(DNS_BUF_LEN));
	if (buf == nullptr) {
		answer_failed(r, DNS_ERR_NO_MEMORY);
		dns_unlock(loop);
		return 0;
	}
	struct sockaddr_in from;
	memset(&from, 0, sizeof(from));
	socklen_t from_len = sizeof(from);
	ssize_t n = recvfrom(fd, buf, DNS_BUF_LEN, 0,
			     reinterpret_cast<struct sockaddr *>(&from),
			     &from_len);
	if (n < 0) {
		free(buf);
		/* Nothing queued (a wake-up for a socket that was replaced
		 * meanwhile): no answer was lost. */
		if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
			dns_unlock(loop);
			return 0;
		}
		r->outstanding--;
		answer_failed(r, DNS_ERR_RECV);
		dns_unlock(loop);
		return 0;
	}
	dns_question *q = match_answer(r, &from, from_len, buf, n);
	if (q == nullptr) {
		free(buf);
		dns_unlock(loop);
		return 0;
	}
	q->answered = 1;
	r->outstanding--;

	unsigned flags = be16(buf + 2);
	if (!(flags & 0x8000) || (flags & 0x000F) != 0) {
		free(buf);
		answer_failed(r, DNS_ERR_RESPONSE);
		dns_unlock(loop);
		return 0;
	}
	uint32_t got[DNS_CACHE_ADDRS];
	unsigned ngot = get_muti_ip_addr_from_response_pkt_len(
		buf, (int)n, r->question_len, got, DNS_CACHE_ADDRS);
	free(buf);

	merge(r, got, ngot);
	if (r->count == 0) {
		answer_failed(r, DNS_ERR_NO_RECORD);
		dns_unlock(loop);
		return 0;
	}
	r->stamp = get_sys_uptime();
	if (r->outstanding <= 0)
		dns_query_close(r);
	if (r->next == 0) {
		uint32_t addr = dns_next_addr(r);
		/* The record may be gone once the callback returns. */
		if (addr != 0)
			r->on_success(addr, r->user);
	}
	dns_unlock(loop);
	return 0;
}

void dns_query_timer_cb(void *arg)
{
	inet_handler *loop = dns_lock();
	dns_query_record *r = static_cast<dns_query_record *>(arg);
	if (in_list(r) && --r->countdown <= 0)
		end_failed(r, DNS_ERR_TIMEOUT);
	dns_unlock(loop);
}

void dns_sweep(void *)
{
	inet_handler *loop = dns_lock();
	int now = get_sys_uptime();
	list_link *pos, *n;
	list_for_each_safe(pos, n, &g_dns.queries) {
		dns_query_record *r = reinterpret_cast<dns_query_record *>(pos);
		if (r->sock != -1)
			continue; /* in flight */
		if (now - r->stamp > DNS_CACHE_SECONDS - 1 || r->next >= r->count) {
			list_del(pos);
			free(r);
		}
	}
	dns_unlock(loop);
}

/* Reports code to the caller of a start, then releases the locks. */
int report(inet_handler *loop, dns_failure_cb on_failure, void *user,
	   int code)
{
	if (on_failure != nullptr)
		on_failure(user, code);
	dns_unlock(loop);
	return 0;
}

} /* namespace */

int dns_list_init(void)
{
	ensure_init();
	if (g_dns.initialized)
		return 0;
	g_dns.initialized = 1;
	g_dns.sweep_timer =
		inet_add_timer(dns_sweep, nullptr, DNS_SWEEP_SECONDS, INET_TIMER_REPEAT);
	return 0;
}

int register_get_dns_server_handle(dns_server_cb callback)
{
	ensure_init();
	/* The resolver's lock alone keeps the lock order. */
	pthread_mutex_lock(&g_dns.lock);
	g_dns.get_servers = callback;
	pthread_mutex_unlock(&g_dns.lock);
	return 0;
}

int dns_query_start(const char *name, dns_success_cb on_success,
		    dns_failure_cb on_failure, void *user)
{
	/* The record holds 128 bytes with the terminator. */
	if (name == nullptr || on_success == nullptr ||
	    strnlen(name, DNS_NAME_MAX) >= DNS_NAME_MAX) {
		if (on_failure != nullptr)
			on_failure(user, DNS_ERR_BAD_ARGS);
		return 0;
	}
	/* A usable address literal needs no question (strict dotted quad). */
	struct in_addr literal;
	if (inet_pton(AF_INET, name, &literal) == 1 &&
	    valid_ip_addr(literal.s_addr)) {
		on_success(literal.s_addr, user);
		return 0;
	}

	ensure_init();
	inet_handler *loop = dns_lock();
	uint32_t s[3] = {0, 0, 0};
	if (g_dns.get_servers == nullptr ||
	    g_dns.get_servers(&s[0], &s[1], &s[2]) != 0 ||
	    (s[0] == 0 && s[1] == 0 && s[2] == 0)) {
		memset(g_dns.servers, 0, sizeof(g_dns.servers));
		return report(loop, on_failure, user, DNS_ERR_NO_SERVER);
	}

	dns_query_record *r = find_query(name, on_success, on_failure, user);
	bool same_servers = memcmp(s, g_dns.servers, sizeof(s)) == 0;
	if (same_servers && r != nullptr) {
		uint32_t addr = dns_next_addr(r);
		if (addr != 0) {
			on_success(addr, user);
			dns_unlock(loop);
			return 0;
		}
	}
	if (!same_servers)
		memcpy(g_dns.servers, s, sizeof(s));

	if (r != nullptr) {
		dns_query_close(r);
		reset_query(r);
	} else {
		r = static_cast<dns_query_record *>(calloc(1, sizeof(*r)));
		if (r == nullptr)
			return report(loop, on_failure, user, DNS_ERR_NO_MEMORY);
		snprintf(r->name, sizeof(r->name), "%s", name);
		r->on_success = on_success;
		r->on_failure = on_failure;
		r->user = user;
		r->question_len = dns_query_field_length(name);
		reset_query(r);
		list_add(&r->node, &g_dns.queries);
	}

	for (int i = 0; i < 3; i++) {
		if (s[i] != 0)
			ask(r, s[i]);
	}
	for (const char *text : dns_default_servers) {
		struct in_addr d;
		if (inet_pton(AF_INET, text, &d) != 1 || d.s_addr == 0)
			continue;
		if (d.s_addr != s[0] && d.s_addr != s[1] && d.s_addr != s[2])
			ask(r, d.s_addr);
	}

	if (r->sock < 0) {
		dns_query_close(r);
		return report(loop, on_failure, user, DNS_ERR_SEND);
	}
	r->sock_reg = inet_add_socket(r->sock, dns_query_recv_cb, nullptr,
				      nullptr);
	if (r->sock_reg == -1) {
		dns_query_close(r);
		return report(loop, on_failure, user, DNS_ERR_SOCKET_REG);
	}
	r->timer_reg = inet_add_timer(dns_query_timer_cb, r, 1, INET_TIMER_REPEAT);
	if (r->timer_reg == -1) {
		dns_query_close(r);
		return report(loop, on_failure, user, DNS_ERR_TIMER_REG);
	}
	dns_unlock(loop);
	return 0;
}

int dns_query_stop(const char *name, dns_success_cb on_success,
		   dns_failure_cb on_failure, void *user)
{
	if (name == nullptr)
		return -1;
	ensure_init();
	inet_handler *loop = dns_lock();
	dns_query_record *r = find_query(name, on_success, on_failure, user);
	if (r != nullptr)
		dns_query_close(r);
	dns_unlock(loop);
	return r != nullptr ? 0 : -1;
}

int dns_query_free(const char *name, dns_success_cb on_success,
		   dns_failure_cb on_failure, void *user)
{
	if (name == nullptr)
		return -1;
	ensure_init();
	inet_handler *loop = dns_lock();
	dns_query_record *r = find_query(name, on_success, on_failure, user);
	if (r != nullptr) {
		dns_query_close(r);
		list_del(&r->node);
		free(r);
	}
	dns_unlock(loop);
	return r != nullptr ? 0 : -1;
}

int dns_query_async(const char *name, uint32_t server, int *out_fd)
{
	return query_async(name, server, out_fd, nullptr);
}

int send_dns_query_packet(const char *name, uint32_t server, int fd)
{
	return send_question(name, server, fd, nullptr);
}

int dns_query_field_length(const char *name)
{
	if (name == nullptr || name[0] == '\0')
		return 0;
	return (int)strcspn(name, "/") + 6;
}

unsigned get_muti_ip_addr_from_response_pkt_len(const void *packet,
						int packet_len,
						int question_length,
						uint32_t *out, unsigned max)
{
	unsigned count = 0;
	if (out == nullptr || max == 0)
		return 0;
	walk_answers(packet, packet_len, question_length, skip_owner,
		     [&](unsigned type, const unsigned char *rdata) {
			     if (type == 1)
				     memcpy(&out[count++], rdata, 4);
			     return count < max;
		     });
	return count;
}

uint32_t dns_query_ip_len(const void *packet, int packet_len,
			  int question_length)
{
	uint32_t addr = 0;
	walk_answers(packet, packet_len, question_length, skip_owner_c0,
		     [&](unsigned type, const unsigned char *rdata) {
			     if (type != 1)
				     return true;
			     memcpy(&addr, rdata, 4);
			     return false;
		     });
	return addr;
}

/* Without a length the answer is read within the receive buffer it was
 * received into: nothing past its end, whatever the counts claim. */
unsigned get_muti_ip_addr_from_response_pkt(const void *packet,
					    int question_length,
					    uint32_t *out, unsigned max)
{
	return get_muti_ip_addr_from_response_pkt_len(
		packet, DNS_RECV_BUF_LEN, question_length, out, max);
}

uint32_t dns_query_ip(const void *packet, int question_length)
{
	return dns_query_ip_len(packet, DNS_RECV_BUF_LEN, question_length);
}
