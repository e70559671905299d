#include "coldplug.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The kernel's events are at most 2 KiB of keys plus the header. */
#define UEVENT_BUF 8192

static int parse_count(const char *s, unsigned long long *out)
{
	char *end;

	if (*s < '0' || *s > '9')
		return -1;
	errno = 0;
	*out = strtoull(s, &end, 10);
	return errno || (*end && *end != '\n') ? -1 : 0;
}

int uevent_parse(char *buf, size_t len, struct uevent *ev)
{
	size_t i = 0;

	memset(ev, 0, sizeof(*ev));
	if (!memchr(buf, '@', len) || !memchr(buf, '\0', len))
		return -1; /* not from the kernel (e.g. a udev message) */
	while (i < len) {
		char *kv = buf + i;
		size_t n = strnlen(kv, len - i);

		if (i + n == len)
			break; /* unterminated tail */
		if (!strncmp(kv, "ACTION=", 7))
			ev->action = kv + 7;
		else if (!strncmp(kv, "DEVNAME=", 8))
			ev->devname = kv + 8;
		else if (!strncmp(kv, "SUBSYSTEM=", 10))
			ev->subsystem = kv + 10;
		else if (!strncmp(kv, "DEVMODE=", 8))
			ev->devmode = kv + 8;
		else if (!strncmp(kv, "MAJOR=", 6))
			ev->major = kv + 6;
		else if (!strncmp(kv, "MINOR=", 6))
			ev->minor = kv + 6;
		else if (!strncmp(kv, "SEQNUM=", 7) &&
			 parse_count(kv + 7, &ev->seqnum))
			ev->seqnum = 0;
		i += n + 1;
	}
	return ev->action ? 0 : -1;
}

int uevent_seqnum_read(const char *path, unsigned long long *out)
{
	char buf[32];
	ssize_t n;
	int fd = open(path, O_RDONLY | O_CLOEXEC);

	if (fd < 0)
		return -1;
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = '\0';
	return parse_count(buf, out);
}

struct settle {
	const struct uevent_source *src;
	uevent_handler handle;
	void *arg;
	struct coldplug_result *res;
	char *buf;
};

/*
 * One datagram: 1 when one came (and was handled if it was the kernel's),
 * 0 when none came within wait_ms, -1 on an error other than an overflow.
 */
static int take_one(struct settle *st, int wait_ms)
{
	struct coldplug_result *res = st->res;
	struct uevent ev;
	int kernel = 0;
	ssize_t n = st->src->recv(st->src->ctx, st->buf, UEVENT_BUF + 1,
				  wait_ms, &kernel);

	if (n < 0) {
		if (errno == ENOBUFS) {
			/* What was dropped is gone; the rest still counts. */
			res->lost++;
			return 1;
		}
		return errno == EINTR || errno == EAGAIN ? 1 : -1;
	}
	if (n == 0)
		return 0;
	if (!kernel || uevent_parse(st->buf, (size_t)n, &ev))
		return 1;
	if (ev.seqnum > res->seen)
		res->seen = ev.seqnum;
	res->handled++;
	st->handle(&ev, st->arg);
	return 1;
}

int coldplug_settle(const struct uevent_source *src, uevent_handler handle,
		    void *arg, int wait_ms, struct coldplug_result *res)
{
	struct settle st = {src, handle, arg, res, malloc(UEVENT_BUF + 1)};
	int got = 0;

	memset(res, 0, sizeof(*res));
	if (!st.buf) {
		errno = ENOMEM;
		return -1;
	}
	if (src->sent(src->ctx, &res->target) != 0) {
		/* No count to compare with: the old rule, a quiet time. */
		while ((got = take_one(&st, wait_ms)) > 0)
			;
		res->end = COLDPLUG_QUIET;
		goto out;
	}
	/* SEQNUM starts at 1: a count of 0 means nothing was ever sent. */
	while (res->seen < res->target) {
		got = take_one(&st, wait_ms);
		if (got <= 0)
			break;
	}
	if (res->seen < res->target) {
		res->end = COLDPLUG_MISSING;
	} else {
		res->end = COLDPLUG_CAUGHT_UP;
		/* The queue empty: events of devices that came meanwhile. */
		while ((got = take_one(&st, 0)) > 0)
			;
	}
out:
	free(st.buf);
	return got < 0 ? -1 : 0;
}
