/*
 * Waiting for a server: a new endpoint learns who serves an id only from
 * the advertisements that answer its own, so a send right after creation
 * reaches nobody and still returns 0.  This receives (and dispatches, as
 * msg_recv_handler does) until a neighbour serves the id.  User space
 * only: it sleeps in poll.
 */
#include <errno.h>
#include <poll.h>
#include <time.h>

#include "dms_core.h"

static int64_t now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int server_known(struct dms_handler *h, uint32_t mid)
{
	struct list_head *pos;
	int found = 0;

	dms_lock(h);
	list_for_each(pos, &h->neighbors) {
		if (dms_neighbor_find_mid(
			    list_entry(pos, struct dms_neighbor, link), mid)) {
			found = 1;
			break;
		}
	}
	dms_unlock(h);
	return found;
}

int msg_wait_server(uint32_t mid, int timeout_ms)
{
	return msg_wait_server_core(g_msg_box_handler, mid, timeout_ms);
}

int msg_wait_server_core(struct dms_handler *h, uint32_t mid, int timeout_ms)
{
	int64_t deadline;

	if (!h || h->fd < 0 || mid <= DMS_RESERVED_MAX ||
	    mid > DMS_BUS_MID_MAX || timeout_ms < 0)
		return -1;
	deadline = now_ms() + timeout_ms;
	for (;;) {
		struct pollfd p;
		int64_t left;

		if (server_known(h, mid))
			return 1;
		left = deadline - now_ms();
		if (left <= 0)
			return 0;
		p.fd = h->fd;
		p.events = POLLIN;
		p.revents = 0;
		if (poll(&p, 1, left > 100 ? 100 : (int)left) < 0 &&
		    errno != EINTR)
			return -1;
		if (p.revents & POLLIN)
			msg_recv_handler_core(h, h->fd);
	}
}
