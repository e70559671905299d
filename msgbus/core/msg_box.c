/*
 * The message box: the process's default endpoint, the calls that refuse
 * the ids applications may not use, and log forwarding to the monitor.
 */
#include "dms_core.h"

#ifndef __KERNEL__
#include <stdio.h>
#endif

/* The cap bounds one call: with 25 datagrams waiting, the first call takes 20 and the next one
   takes the other 5. */
#define MSG_RECV_BUDGET	20	/* datagrams per msg_recv_handler call */
#define MSG_TEXT_ROOM	159	/* 158 characters and the zero */

struct dms_handler *g_msg_box_handler;
static int msg_debug_level = 2;

static int box_mid_ok(uint32_t mid)
{
	/* Three ranges decide. Ids up to DMS_RESERVED_MAX, 0 included, are refused, and so is the gap
	   between MSG_BOX_MID_MAX and DMS_LOCAL_MID_MIN. */
	if (mid <= DMS_RESERVED_MAX)
		return 0;
	return mid <= MSG_BOX_MID_MAX || mid >= DMS_LOCAL_MID_MIN;
}

/* At most size - 1 characters, always terminated. */
static void copy_str(char *dst, size_t size, const char *src)
{
	/* size must be at least 1, as size - 1 would wrap for 0. With size 4 and "abcdef", n is 3 and
	   dst ends up as "abc" and its zero. */
	size_t n = strnlen(src, size - 1);

	memcpy(dst, src, n);
	dst[n] = '\0';
}

int msg_box_init(uint32_t uid)
{
	/* A later call succeeds without looking at uid, so the first endpoint stays the default. A
	   failed creation leaves the pointer NULL, and the call can then be repeated. */
	if (g_msg_box_handler)
		return 0;
	g_msg_box_handler = msg_box_init_core(uid);
	return g_msg_box_handler ? 0 : -1;
}

struct dms_handler *msg_box_init_core(uint32_t uid)
{
	return dms_create_handler(uid);
}

int msg_get_fd(void)
{
	return msg_get_fd_core(g_msg_box_handler);
}

int msg_get_fd_core(struct dms_handler *h)
{
	if (!h)
		return -1;
	return dms_get_sockfd(h);
}

int msg_recv_handler(int fd)
{
	return msg_recv_handler_core(g_msg_box_handler, fd);
}

int msg_recv_handler_core(struct dms_handler *h, int fd)
{
	int i, ret = 0;

	if (!h)
		return -1;
	if (fd != h->fd) {
		DMS_PR("msg_recv_handler: invalid fd.\n");
		return -1;
	}
	/*
	 * The receive that finds the socket empty is what ends the loop.
	 * Netlink has nothing cheaper to tell: no SIOCINQ on its sockets,
	 * and a poll or a recvmmsg per call costs more than that receive.
	 */
	for (i = 0; i < MSG_RECV_BUDGET; i++) {
		/* A return of 0 means the budget ran out with every receive successful, so more may be
		   waiting. Any nonzero result ends the loop, so a refused datagram also leaves those
		   behind it for the next call. */
		ret = dms_receive(h);
		if (ret != 0)
			break;
	}
	return ret;
}

int msg_attach_handler(uint32_t mid, dms_msg_cb cb)
{
	return msg_attach_handler_core(g_msg_box_handler, mid, cb);
}

int msg_attach_handler_core(struct dms_handler *h, uint32_t mid,
			    dms_msg_cb cb)
{
	if (!h || !box_mid_ok(mid))
		return -1;
	return dms_attach_event(h, mid, cb);
}

int msg_detach_handler(uint32_t mid, dms_msg_cb cb)
{
	return msg_detach_handler_core(g_msg_box_handler, mid, cb);
}

int msg_detach_handler_core(struct dms_handler *h, uint32_t mid,
			    dms_msg_cb cb)
{
	if (!h || !box_mid_ok(mid))
		return -1;
	return dms_detach_event(h, mid, cb);
}

int msg_send(uint32_t mid, const void *payload, uint32_t len)
{
	return msg_send_by_handler_core(g_msg_box_handler, mid, payload, len);
}

int msg_send_by_handler_core(struct dms_handler *h, uint32_t mid,
			     const void *payload, uint32_t len)
{
	if (!h || !box_mid_ok(mid))
		return -1;
	return dms_send(h, mid, payload, len);
}

int msg_sendto(uint32_t mid, const void *payload, uint32_t len, uint32_t dst)
{
	return msg_sendto_by_handler_core(g_msg_box_handler, mid, payload, len,
					  dst);
}

int msg_sendto_by_handler_core(struct dms_handler *h, uint32_t mid,
			       const void *payload, uint32_t len, uint32_t dst)
{
	if (!h || !box_mid_ok(mid))
		return -1;
	/* A process-local id may only go to the endpoint itself. */
	if (mid >= DMS_LOCAL_MID_MIN && dst != h->id)
		return -1;
	return dms_sendto(h, h->fd, mid, payload, len, dst);
}

int msg_send_core(uint32_t uid, uint32_t mid, const void *payload,
		  uint32_t len)
{
	/* A uid without a registered endpoint gives NULL here, which the called function turns into
	   -1. */
	return msg_send_by_handler_core(dms_find_handler(uid), mid, payload,
					len);
}

int msg_sendto_core(uint32_t uid, uint32_t mid, const void *payload,
		    uint32_t len, uint32_t dst)
{
	return msg_sendto_by_handler_core(dms_find_handler(uid), mid, payload,
					  len, dst);
}

int msg_set_debug_level(int level)
{
	/* Lines at or above the threshold are printed, so capping it at 2 keeps level 2 lines from
	   being silenced. */
	if (level > 2)
		return -1;
	msg_debug_level = level;
	return 0;
}

int msg_debug(int level, const char *func, int line, const char *fmt, ...)
{
	va_list ap;

	if (!g_msg_box_handler || !fmt || !func)
		return -1;
	/* With the threshold at its initial 2, level 1 is dropped and still returns 0, while level 2
	   is printed. */
	if (level < msg_debug_level)
		return 0;
	va_start(ap, fmt);
	dms_vprint_stamped(func, line, fmt, ap);
	va_end(ap);
	return 0;
}

int msg_push_log(int level, const char *func, int line, const char *fmt, ...)
{
	struct dms_handler *h = g_msg_box_handler;
	msg_log_record rec;
	va_list ap;

	if (!h) {
		DMS_PR("msgbox: do not init ready.\n");
		return -1;
	}
	if (!fmt || !func)
		return -1;
	/* The whole struct goes out, so clearing it keeps stale stack bytes out of the message,
	   including those behind the short strings. */
	memset(&rec, 0, sizeof(rec));
	rec.level = level;
	rec.line = line;
	rec.time = dms_now();
	copy_str(rec.func, sizeof(rec.func), func);
	va_start(ap, fmt);
	vsnprintf(rec.text, MSG_TEXT_ROOM, fmt, ap);
	va_end(ap);
	/* Lost without notice while no monitor has advertised the id. */
	dms_log_sendto(h, h->log_fd, MSG_MID_LOG, &rec, sizeof(rec),
		       MSG_LOG_UID);
	return 0;
}

int msg_save_log(int type, const char *func, int line, int aux_value,
		 const char *aux_name, const char *aux_text,
		 signed char aux_flag, const char *fmt, ...)
{
	msg_save_record rec;
	va_list ap;

	/* aux_name and aux_text must be non-NULL for every type, even though only MSG_LOG_TYPE_AUX
	   copies them. For other types the aux fields stay zero. */
	if (!g_msg_box_handler || !fmt || !func || !aux_name || !aux_text) {
		DMS_PR("msgbox: do not init ready.\n");
		return -1;
	}
	memset(&rec, 0, sizeof(rec));
	rec.type = type;
	rec.line = line;
	rec.time = dms_now();
	copy_str(rec.func, sizeof(rec.func), func);
	if (type == MSG_LOG_TYPE_AUX) {
		rec.aux_flag = aux_flag;
		rec.aux_value = aux_value;
		copy_str(rec.aux_name, sizeof(rec.aux_name), aux_name);
		copy_str(rec.aux_text, sizeof(rec.aux_text), aux_text);
	}
	va_start(ap, fmt);
	vsnprintf(rec.text, MSG_TEXT_ROOM, fmt, ap);
	va_end(ap);
	/* Unlike msg_push_log, this takes the ordinary route to all who serve the id, sharing send_buf
	   and its lock. The result is dropped, so the 0 returned below does not confirm delivery. */
	msg_send(MSG_MID_SAVE_LOG, &rec, sizeof(rec));
	return 0;
}
