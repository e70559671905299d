/*
 * The user transport of the bus: netlink datagram sockets of the bus's own
 * protocol, and the endpoint locks.  All bus code reaches it through
 * g_network_module.
 */
/* F_DUPFD_CLOEXEC: uClibc-ng declares it for _GNU_SOURCE only. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <linux/netlink.h>

#include "dms_core.h"
#include "network.h"

int network_protocol = NETLINK_DMS;

/*
 * The credentials of the last datagram this thread received, with the
 * socket it came from: the endpoint asks for them right after the
 * receive, on the same thread (one thread at a time receives on an
 * endpoint).
 */
/*
 * Initial-exec: the library is linked at start, never loaded later, so its
 * thread variable needs no __tls_get_addr from the dynamic loader (which
 * would make the library need the loader by name).
 */
static __thread __attribute__((tls_model("initial-exec"))) struct {
	int fd;
	int ok;
	struct dms_cred cred;
} last_rx;

void network_note_cred(int fd, const struct dms_cred *cred)
{
	last_rx.fd = fd;
	last_rx.ok = cred != NULL;
	if (cred)
		last_rx.cred = *cred;
}

int dms_port_recv_cred(int fd, struct dms_cred *cred)
{
	if (!last_rx.ok || last_rx.fd != fd)
		return -1;
	*cred = last_rx.cred;
	last_rx.ok = 0;
	return 0;
}

/* "[func()]:[line]: text: strerror" */
#define NET_ERR(text)                                           \
	do {                                                    \
		int e_ = errno;                                 \
		DMS_PR("%s: %s\n", text, strerror(e_));         \
		errno = e_;                                     \
	} while (0)

uint64_t dms_nl_space(uint32_t len)
{
	return ((uint64_t)len + DMS_NL_HDR_LEN + 3) & ~(uint64_t)3;
}

uint32_t dms_nl_frame(void *msg, uint32_t len, uint32_t sender)
{
	unsigned char *hdr = (unsigned char *)msg - DMS_NL_HDR_LEN;

	memset(hdr, 0, DMS_NL_HDR_LEN);
	/* The length of the dms message alone: both sides rely on it. */
	dms_put32(hdr, 0, len);
	dms_put32(hdr, 12, sender);
	return (uint32_t)dms_nl_space(len);
}

int dms_nl_unframe(void *buf, uint64_t got, uint32_t *len)
{
	*len = dms_get32((unsigned char *)buf - DMS_NL_HDR_LEN, 0);
	if (got != dms_nl_space(*len)) {
		errno = EPROTO;
		NET_ERR("recv_len != NLMSG_SPACE(*recv_buflen)");
		return -1;
	}
	return 0;
}

/*
 * Never descriptor 0: the endpoint takes a main socket on 0 for one that
 * is not open, so in a process started with standard input closed it would
 * accept reserved ids and never re-advertise.  The copy keeps
 * close-on-exec.
 */
int network_init(void)
{
	int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, network_protocol);
	int moved, on = 1;

	if (fd < 0) {
		NET_ERR("socket");
		return -1;
	}
	/* Every datagram then says which process sent it (SCM_CREDENTIALS). */
	if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) < 0) {
		NET_ERR("setsockopt SO_PASSCRED");
		close(fd);
		return -1;
	}
	if (fd == 0) {
		moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
		if (moved < 0) {
			NET_ERR("fcntl F_DUPFD_CLOEXEC");
			close(fd);
			return -1;
		}
		close(fd);
		fd = moved;
	}
	return fd;
}

int network_set_nonblocking(int fd)
{
	int flags = fcntl(fd, F_GETFL, 0);

	if (flags < 0) {
		NET_ERR("fcntl F_GETFL");
		return -1;
	}
	if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
		NET_ERR("fcntl F_SETFL O_NONBLOCK");
		return -1;
	}
	return 0;
}

int network_set_rcvbuf(int fd, int bytes)
{
	if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) < 0) {
		NET_ERR("setsockopt SO_RCVBUF");
		return -1;
	}
	return 0;
}

int network_set_sndtimeo(int fd, int ms)
{
	struct timeval tv;

	memset(&tv, 0, sizeof(tv));
	tv.tv_sec = ms / 1000;
	tv.tv_usec = (ms * 1000) % 1000000;
	if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) < 0) {
		NET_ERR("setsockopt SO_SNDTIMEO");
		return -1;
	}
	return 0;
}

int network_bind(int fd, uint32_t uid, uint32_t groups)
{
	struct sockaddr_nl addr;

	memset(&addr, 0, sizeof(addr));
	addr.nl_family = AF_NETLINK;
	addr.nl_pid = uid;
	addr.nl_groups = groups;
	if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
		NET_ERR("bind");
		return -1;
	}
	return 0;
}

/*
 * The header goes into the room in front of msg.  A datagram that needs
 * padding takes it from a zero block of our own, so nothing past the
 * message is read; one that needs none goes out with a plain sendto, which
 * copies less from user memory than a sendmsg and its vector.
 */
int network_send(int fd, void *msg, uint32_t len, uint32_t dst_port,
		 uint32_t groups, uint32_t sender)
{
	static const unsigned char pad[4];
	unsigned char *hdr;
	struct sockaddr_nl addr;
	struct iovec iov[2];
	struct msghdr mh;
	uint32_t total;
	ssize_t n;

	if (fd < 0 || !msg || dms_nl_space(len) > 0xFFFFFFFFu) {
		errno = EINVAL;
		NET_ERR("sock_send_netlink(): invalid parameter");
		return -1;
	}
	memset(&addr, 0, sizeof(addr));
	addr.nl_family = AF_NETLINK;
	addr.nl_pid = dst_port;
	addr.nl_groups = groups;
	hdr = (unsigned char *)msg - DMS_NL_HDR_LEN;
	total = dms_nl_frame(msg, len, sender);
	if (total == DMS_NL_HDR_LEN + len) {
		n = sendto(fd, hdr, total, 0, (struct sockaddr *)&addr,
			   sizeof(addr));
	} else {
		iov[0].iov_base = hdr;
		iov[0].iov_len = DMS_NL_HDR_LEN + len;
		iov[1].iov_base = (void *)pad;
		iov[1].iov_len = total - DMS_NL_HDR_LEN - len;
		memset(&mh, 0, sizeof(mh));
		mh.msg_name = &addr;
		mh.msg_namelen = sizeof(addr);
		mh.msg_iov = iov;
		mh.msg_iovlen = 2;
		n = sendmsg(fd, &mh, 0);
	}
	if (n < 0) {
		NET_ERR("sendto error");
		return -1;
	}
	if ((size_t)n < total) {
		DMS_PR("sendto return %d, buflen:%u \n", (int)n, total);
		errno = EMSGSIZE;
		NET_ERR("sendto unfinished");
		return -1;
	}
	return 0;
}

/*
 * A datagram refused after it arrived leaves none of its bytes in the
 * area: a caller that keeps its area clear beyond what it received (the
 * endpoint does) need not clear more than it knows of.
 */
static void unreceive(void *buf, uint32_t max, ssize_t n)
{
	size_t room = (size_t)max + DMS_NL_HDR_LEN;

	memset((unsigned char *)buf - DMS_NL_HDR_LEN, 0,
	       (size_t)n < room ? (size_t)n : room);
}

/*
 * Writes the datagram alone into the area; the bytes behind it stay as
 * they were.  Clearing all max bytes first would cost more than a small
 * message's whole round trip; the endpoint clears what it used instead.
 */
/* The sender's credentials among the control messages of mh. */
static int find_cred(struct msghdr *mh, struct dms_cred *out)
{
	struct cmsghdr *c;
	struct ucred uc;

	for (c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c)) {
		if (c->cmsg_level != SOL_SOCKET ||
		    c->cmsg_type != SCM_CREDENTIALS ||
		    c->cmsg_len < CMSG_LEN(sizeof(uc)))
			continue;
		memcpy(&uc, CMSG_DATA(c), sizeof(uc));
		out->pid = (int32_t)uc.pid;
		out->uid = (uint32_t)uc.uid;
		out->gid = (uint32_t)uc.gid;
		return 0;
	}
	return -1;
}

int network_receive(int fd, void *buf, uint32_t max, uint32_t *len,
		    uint32_t *sender)
{
	union {
		struct cmsghdr align;
		unsigned char bytes[CMSG_SPACE(sizeof(struct ucred))];
	} ctl;
	struct sockaddr_nl addr;
	struct dms_cred cred;
	struct iovec iov;
	struct msghdr mh;
	socklen_t alen;
	ssize_t n;

	network_note_cred(fd, NULL);
	if (fd < 0 || !buf || !len || !sender) {
		errno = EINVAL;
		NET_ERR("sock_receive_netlink(): invalid parameter");
		return -1;
	}
	memset(&addr, 0, sizeof(addr));
	iov.iov_base = (unsigned char *)buf - DMS_NL_HDR_LEN;
	iov.iov_len = (size_t)max + DMS_NL_HDR_LEN;
	memset(&mh, 0, sizeof(mh));
	mh.msg_name = &addr;
	mh.msg_namelen = sizeof(addr);
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = ctl.bytes;
	mh.msg_controllen = sizeof(ctl.bytes);
	/*
	 * MSG_TRUNC: the full length even of a datagram that was cut.  The
	 * control part brings the sender's credentials (SO_PASSCRED).
	 */
	n = recvmsg(fd, &mh, MSG_TRUNC);
	alen = mh.msg_namelen;
	if (n < 0 || alen != sizeof(addr)) {
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return -1;
		if (n >= 0) {
			unreceive(buf, max, n);
			errno = EPROTO;
		}
		NET_ERR("recv");
		return -1;
	}
	if (dms_nl_unframe(buf, (uint64_t)n, len) < 0) {
		unreceive(buf, max, n);
		return -1;
	}
	*sender = addr.nl_pid;
	if (find_cred(&mh, &cred) == 0)
		network_note_cred(fd, &cred);
	return 0;
}

int network_release(int fd)
{
	return close(fd);
}

int init_mutex(void **handle)
{
	pthread_mutex_t *m;
	int rc;

	if (!handle) {
		DMS_PR("mutex is null!\n");
		return -1;
	}
	if (*handle) {
		DMS_PR("mutex cannot be initialized twice!\n");
		return -1;
	}
	m = dms_alloc(sizeof(*m));
	if (!m) {
		errno = ENOMEM;
		NET_ERR("malloc pthread_mutex_t");
		return -1;
	}
	rc = pthread_mutex_init(m, NULL);
	if (rc != 0) {
		errno = rc;
		NET_ERR("pthread_mutex_init");
		dms_free(m);
		return -1;
	}
	*handle = m;
	return 0;
}

int destroy_mutex(void **handle)
{
	int rc;

	if (!handle) {
		DMS_PR("mutex is null!\n");
		return -1;
	}
	if (!*handle) {
		DMS_PR("pthread_mutex_t is null\n");
		return -1;
	}
	rc = pthread_mutex_destroy(*handle);
	if (rc != 0) {
		errno = rc;
		NET_ERR("pthread_mutex_destroy");
		return -1;
	}
	dms_free(*handle);
	*handle = NULL;
	return 0;
}

void send_mutex_lock(void *handle)
{
	if (!handle) {
		DMS_PR("mutex is null!\n");
		return;
	}
	pthread_mutex_lock(handle);
}

void send_mutex_unlock(void *handle)
{
	if (!handle) {
		DMS_PR("mutex is null!\n");
		return;
	}
	pthread_mutex_unlock(handle);
}

network_module g_network_module = {
	network_init,
	network_set_nonblocking,
	network_set_rcvbuf,
	network_set_sndtimeo,
	network_bind,
	network_send,
	network_receive,
	network_release,
	init_mutex,
	destroy_mutex,
	send_mutex_lock,
	send_mutex_unlock,
};
