/*
 * Neighbour discovery (advertise, probe, delete notices) and routing of
 * sends to the endpoints that serve an id.
 */
#include "dms_core.h"

#define NET g_network_module

/* Caller holds mutex. */
static struct dms_neighbor *find_neighbor(struct dms_handler *h, uint32_t id)
{
	struct list_head *pos;
	struct dms_neighbor *n;

	list_for_each(pos, &h->neighbors) {
		n = list_entry(pos, struct dms_neighbor, link);
		if (n->id == id)
			return n;
	}
	return NULL;
}

/*
 * Caller holds mutex.  A slot frees: the ports refused for want of room
 * are asked to advertise again once send_buf is free (recall_waiting).
 */
static void drop_neighbor(struct dms_handler *h, struct dms_neighbor *n)
{
	list_del(&n->link);
	h->neighbor_count--;
	dms_free(n->mids);
	dms_free(n);
	if (h->waiting_count)
		h->recall = 1;
}

/*
 * After a failed send to port id: a port that no socket holds any more
 * belongs to an endpoint that ended without its departure notice, so its
 * record goes as the notice would have taken it.  Caller holds mutex.
 */
static void forget_port(struct dms_handler *h, uint32_t id)
{
	struct dms_neighbor *n = find_neighbor(h, id);

	if (n)
		drop_neighbor(h, n);
}

/*
 * Leaves buf as a clear of the whole buffer would before a message of len
 * bytes is packed into it: the header is cleared (reserved stays zero, and
 * the buffer holds no message to re-address) and so are the bytes the last
 * message used beyond the new one; the pack overwrites the rest.  A length
 * that cannot be packed clears all that was used.
 */
static void clear_for(unsigned char *buf, uint32_t *used, uint32_t len)
{
	uint32_t end = len <= DMS_MAX_PAYLOAD ? DMS_MSG_LEN(len) : 0;

	if (*used > end)
		memset(buf + end, 0, *used - end);
	memset(buf, 0, DMS_HDR_LEN);
	*used = end;
}

/* The whole buffer clear again, for a send that packed nothing. */
static void clear_used(unsigned char *buf, uint32_t *used)
{
	memset(buf, 0, *used);
	*used = 0;
}

/*
 * The send tail of every path: packs a message into buf (made ready by
 * clear_for) and sends it on sock to port dst, or to groups.  A pack
 * failure is returned as it is, a transport one as DMS_ERR_TRANSPORT;
 * *gone is set when port dst is held by no socket.  The caller holds the
 * lock of buf.
 */
static int pack_send(struct dms_handler *h, unsigned char *buf, int sock,
		     uint32_t mid, const void *payload, uint32_t len,
		     uint32_t dst, uint32_t groups, int *gone)
{
	int ret;

	*gone = 0;
	ret = dms_pack_msg(buf, h->id, mid, payload, len, dst);
	if (ret < 0)
		return ret;
	ret = NET.network_send(sock, buf, DMS_MSG_LEN(len), dst, groups, h->id);
	if (ret >= 0)
		return 0;
	*gone = !groups && dms_port_gone(ret);
	return DMS_ERR_TRANSPORT;
}

/*
 * pack_send from send_buf to one port; *gone as there, and the record of
 * a gone port is forgotten.  Caller holds mutex.
 */
static int send_to_port(struct dms_handler *h, int sock, uint32_t mid,
			const void *payload, uint32_t len, uint32_t dst,
			int *gone)
{
	int ret;

	ret = pack_send(h, dms_send_buf(h), sock, mid, payload, len, dst, 0,
			gone);
	if (*gone)
		forget_port(h, dst);
	return ret;
}

/*
 * The message of len payload bytes that send_buf holds, re-addressed to
 * dst by dms_msg_readdress, to that port.  Caller holds mutex.
 */
static int resend_to_port(struct dms_handler *h, int sock, uint32_t len,
			  uint32_t dst, int *gone)
{
	int ret;

	*gone = 0;
	ret = NET.network_send(sock, dms_send_buf(h), DMS_MSG_LEN(len), dst, 0,
			       h->id);
	if (ret >= 0)
		return 0;
	if (dms_port_gone(ret)) {
		*gone = 1;
		forget_port(h, dst);
	}
	return DMS_ERR_TRANSPORT;
}

/*
 * A unicast probe (id 3, no payload) from send_buf: the port answers with
 * its ids.  Gives 1 when the port is gone (and its record forgotten).
 * Caller holds mutex; send_buf holds nothing that is still needed.
 */
static int probe_port(struct dms_handler *h, uint32_t port)
{
	int gone;

	clear_for(dms_send_buf(h), &h->send_used, 0);
	send_to_port(h, h->fd, DMS_MID_PROBE, NULL, 0, port, &gone);
	return gone;
}

/*
 * After a slot freed: each remembered port is asked to advertise, so that
 * an endpoint refused while the table was full gets in at once.  The list
 * is emptied; a port refused again is remembered again.  Caller holds
 * mutex, with send_buf free.
 */
static void recall_waiting(struct dms_handler *h)
{
	uint32_t ports[DMS_WAITING_MAX];
	uint32_t i, n;

	if (!h->recall)
		return;
	h->recall = 0;
	n = h->waiting_count;
	memcpy(ports, h->waiting, n * sizeof(ports[0]));
	h->waiting_count = 0;
	for (i = 0; i < n; i++)
		if (!find_neighbor(h, ports[i]))
			probe_port(h, ports[i]);
	clear_used(dms_send_buf(h), &h->send_used);
}

/* Remembers a port refused for want of room; the oldest makes way. */
static void remember_waiting(struct dms_handler *h, uint32_t port)
{
	uint32_t i;

	for (i = 0; i < h->waiting_count; i++)
		if (h->waiting[i] == port)
			return;
	if (h->waiting_count == DMS_WAITING_MAX) {
		memmove(h->waiting, h->waiting + 1,
			(DMS_WAITING_MAX - 1) * sizeof(h->waiting[0]));
		h->waiting_count--;
	}
	h->waiting[h->waiting_count++] = port;
}

/* One message from send_buf, to port dst or to groups, under mutex. */
static int send_locked(struct dms_handler *h, int sock, uint32_t mid,
		       const void *payload, uint32_t len, uint32_t dst,
		       uint32_t groups)
{
	int gone, ret;

	dms_lock(h);
	clear_for(dms_send_buf(h), &h->send_used, len);
	ret = pack_send(h, dms_send_buf(h), sock, mid, payload, len, dst,
			groups, &gone);
	if (gone) {
		forget_port(h, dst);
		recall_waiting(h);
	}
	dms_unlock(h);
	return ret;
}

/* What a send path returns, with its line for a failure. */
static int send_result(int ret, uint32_t mid, uint32_t len)
{
	if (ret < 0) {
		DMS_PR("msg mid(%d) mlen(%d) send failed\n", (int)mid,
		       (int)len);
		return ret;
	}
	return 0;
}

/* Caller holds mutex. */
static int serves_locally(struct dms_handler *h, uint32_t mid)
{
	struct list_head *pos, *bucket;
	struct dms_msg_handler *e;

	bucket = dms_bucket(h, mid);
	list_for_each(pos, bucket) {
		e = list_entry(pos, struct dms_msg_handler, link);
		if (e->mid == mid && !e->detached)
			return 1;
	}
	return 0;
}

/*
 * A copy, taken under mutex, of the table's ids between lo and hi in table
 * order (bucket 0 first, each bucket newest first).  *ids stays NULL for
 * an empty table; DMS_ERR_NOMEM when there was no room for the copy.
 */
static int collect_ids(struct dms_handler *h, uint32_t lo, uint32_t hi,
		       uint32_t **ids, uint32_t *n)
{
	struct list_head *pos;
	struct dms_msg_handler *e;
	uint32_t *v = NULL;
	uint32_t b, k = 0;
	int ret = 0;

	dms_lock(h);
	if (h->hash->count == 0)
		goto out;
	v = dms_alloc(h->hash->count * sizeof(*v));
	if (!v) {
		ret = DMS_ERR_NOMEM;
		goto out;
	}
	for (b = 0; b < DMS_HASH_SIZE; b++) {
		list_for_each(pos, &h->hash->buckets[b]) {
			e = list_entry(pos, struct dms_msg_handler, link);
			if (e->mid >= lo && e->mid <= hi && !e->detached &&
			    k < h->hash->count)
				v[k++] = e->mid;
		}
	}
out:
	dms_unlock(h);
	*ids = v;
	*n = k;
	return ret;
}

int dms_neighbor_find_mid(struct dms_neighbor *n, uint32_t mid)
{
	uint32_t i;

	if (!n || mid == 0) {
		DMS_PR("%s: params sanity check failed\n", __func__);
		return 0;
	}
	for (i = 0; i < n->mid_count; i++)
		if (n->mids[i] == mid)
			return 1;
	return 0;
}

int dms_send_reserved(struct dms_handler *h, uint32_t mid,
		      const void *payload, uint32_t len)
{
	/* Id 0 has no group either. */
	if (mid > DMS_RESERVED_MAX || mid == 0) {
		DMS_PR("can't use reserved interface to send unicast mid[%d].\n",
		       (int)mid);
		return DMS_ERR_PARAM;
	}
	if (!payload)
		len = 0;
	return send_result(send_locked(h, h->fd, mid, payload, len, 0,
				       1u << (mid - 1)), mid, len);
}

int dms_advertise(struct dms_handler *h)
{
	uint32_t *ids;
	uint32_t n;
	int ret;

	if (!h) {
		DMS_PR("params sanity check failed.\n");
		return DMS_ERR_PARAM;
	}
	if (collect_ids(h, 0, 0xFFFFFFFFu, &ids, &n) < 0) {
		DMS_PR("%s():Send failed, no memory.\n", __func__);
		return DMS_ERR_NOMEM;
	}
	if (!ids)
		return 0;
	ret = dms_send_reserved(h, DMS_MID_ADVERTISE, ids, n * 4);
	dms_free(ids);
	return ret;
}

/*
 * Liveness probes, by unicast, of the records that are due: a port that
 * no socket holds refuses at once and its record goes (the one proof on
 * which a record is forgotten); a live one answers with its ids.  A record
 * is probed at most once a second, and one that did not answer its last
 * probe only after a doubling delay, so that sockets that never read
 * cannot pin memory with queued probes.  Caller holds mutex, with
 * send_buf free.
 */
static void probe_due(struct dms_handler *h, int32_t now)
{
	struct list_head *pos, *next;
	struct dms_neighbor *n;
	uint32_t id;

	list_for_each_safe(pos, next, &h->neighbors) {
		n = list_entry(pos, struct dms_neighbor, link);
		if (now - n->next_probe < 0)
			continue;
		if (n->awaiting && n->missed < DMS_PROBE_SHIFT_MAX)
			n->missed++;
		n->awaiting = 1;
		n->next_probe = now + (1 << n->missed);
		id = n->id;
		probe_port(h, id);	/* may free n */
	}
	clear_used(dms_send_buf(h), &h->send_used);
	h->swept = now;
}

/*
 * While ports wait for room, a dispatch or a send looks, at most once a
 * second, for records whose port has gone: an endpoint that ended without
 * its departure notice then frees its slot without anyone advertising.
 */
void dms_route_tick_locked(struct dms_handler *h)
{
	int32_t now;

	if (h->waiting_count) {
		now = dms_now();
		if (now != h->swept)
			probe_due(h, now);
	}
	recall_waiting(h);
}

/* The process uid behind the message being dispatched.  Caller holds mutex. */
static uint32_t sender_uid(struct dms_handler *h)
{
	if (h->dispatching && h->rx_cred_ok &&
	    dms_task_same(h->dispatcher, dms_task_self()))
		return h->rx_cred.uid;
	return DMS_UID_NONE;
}

/* A record more for uid would be beyond its share.  Caller holds mutex. */
static int over_share(struct dms_handler *h, uint32_t uid)
{
	struct list_head *pos;
	uint32_t held = 0;

	if (uid == 0 || uid == DMS_UID_NONE)
		return 0;
	list_for_each(pos, &h->neighbors)
		if (list_entry(pos, struct dms_neighbor, link)->uid == uid)
			held++;
	return held >= DMS_UID_SHARE;
}

/* One refusal line a second at most.  Caller holds mutex. */
static int refusal_noted(struct dms_handler *h)
{
	int32_t now = dms_now();

	if (h->full_noted == now)
		return 1;
	h->full_noted = now;
	return 0;
}

int dms_advertise_cb(struct dms_handler *h, void *payload, unsigned int len,
		     int sender)
{
	struct dms_neighbor *n;
	uint32_t *mids;
	uint32_t i, count, uid;
	int quiet;

	if (!h || !payload || len < 4) {
		DMS_PR("params sanity check failed.");
		return DMS_ERR_PARAM;
	}
	count = len / 4;	/* a trailing part word is ignored */
	for (i = 0; i < count; i++) {
		if (dms_get32(payload, i * 4) == 0) {
			DMS_PR("%s():Add neighbor failed, invalid format.\n", __func__);
			return DMS_ERR_FORMAT;
		}
	}
	dms_lock(h);
	uid = sender_uid(h);
	n = find_neighbor(h, (uint32_t)sender);
	if (n && n->uid != uid && uid != DMS_UID_NONE) {
		/* The port changed hands: its old owner is gone. */
		drop_neighbor(h, n);
		n = NULL;
	}
	if (!n && over_share(h, uid)) {
		/* Refused whole, and not remembered: room is not what it lacks. */
		quiet = refusal_noted(h);
		recall_waiting(h);
		dms_unlock(h);
		if (!quiet)
			DMS_WARN("uid %u holds its share (%u) of the neighbour table, advertisement of %u refused",
				 (unsigned int)uid, (unsigned int)DMS_UID_SHARE,
				 (unsigned int)sender);
		return DMS_ERR_NOMEM;
	}
	if (!n && h->neighbor_count >= DMS_MAX_NEIGHBORS)
		probe_due(h, dms_now());
	if (!n && h->neighbor_count >= DMS_MAX_NEIGHBORS) {
		/* Refused whole: the known records stay as they are. */
		remember_waiting(h, (uint32_t)sender);
		quiet = refusal_noted(h);
		dms_unlock(h);
		if (!quiet)
			DMS_WARN("neighbour table full (%u), advertisement of %u refused",
				 (unsigned int)DMS_MAX_NEIGHBORS,
				 (unsigned int)sender);
		return DMS_ERR_NOMEM;
	}
	/* Sized to what arrived: at most one message's worth of ids. */
	mids = dms_alloc(count * sizeof(*mids));
	if (!mids) {
		recall_waiting(h);
		dms_unlock(h);
		return DMS_ERR_NOMEM;
	}
	memcpy(mids, payload, count * sizeof(*mids));
	if (n) {
		dms_free(n->mids);
	} else {
		n = dms_alloc(sizeof(*n));
		if (!n) {
			recall_waiting(h);
			dms_unlock(h);
			dms_free(mids);
			return DMS_ERR_NOMEM;
		}
		memset(n, 0, sizeof(*n));
		n->id = (uint32_t)sender;
		n->uid = uid;
		list_add(&n->link, &h->neighbors);
		h->neighbor_count++;
	}
	n->mids = mids;
	n->mid_count = count;
	/* Heard: alive, and not probed again within this second. */
	n->awaiting = 0;
	n->missed = 0;
	n->next_probe = dms_now() + 1;
	recall_waiting(h);
	dms_unlock(h);
	return 0;
}

int dms_probe_cb(struct dms_handler *h, void *payload, unsigned int len,
		 int sender)
{
	uint32_t *ids;
	uint32_t n;
	int ret;

	(void)payload;		/* a probe carries nothing */
	(void)len;
	if (!h) {
		DMS_PR("params sanity check failed.");
		return DMS_ERR_PARAM;
	}
	if (collect_ids(h, DMS_RESERVED_MAX + 1, DMS_BUS_MID_MAX, &ids,
			&n) < 0) {
		DMS_PR("%s():Send failed, no memory.\n", __func__);
		return DMS_ERR_NOMEM;
	}
	if (n == 0) {
		dms_free(ids);
		return 0;
	}

	ret = send_locked(h, h->fd, DMS_MID_ADVERTISE, ids, n * 4,
			  (uint32_t)sender, 0);
	dms_free(ids);
	return send_result(ret, DMS_MID_ADVERTISE, n * 4);
}

int dms_delete_neighbor(struct dms_handler *h, void *payload,
			unsigned int len, int sender)
{
	struct dms_neighbor *n;

	(void)payload;		/* a delete notice carries nothing */
	(void)len;
	if (!h) {
		DMS_PR("params sanity check failed\n");
		return DMS_ERR_PARAM;
	}
	dms_lock(h);
	n = find_neighbor(h, (uint32_t)sender);
	if (!n) {
		dms_unlock(h);
		return DMS_ERR_TRANSPORT;
	}
	drop_neighbor(h, n);
	recall_waiting(h);
	dms_unlock(h);
	return 0;
}

int dms_send(struct dms_handler *h, uint32_t mid, const void *payload,
	     uint32_t mlen)
{
	unsigned char *buf = dms_send_buf(h);
	struct list_head *pos, *next;
	struct dms_neighbor *n;
	int local, ret, gone, failed = 0, packed = 0;
	uint32_t weight = 0;

	if (mlen > DMS_MAX_PAYLOAD) {
		DMS_PR("mlen %d is longer than %d", (int)mlen, DMS_MAX_PAYLOAD);
		return DMS_ERR_LENGTH;
	}
	if (!payload)
		mlen = 0;
	dms_lock(h);
	local = serves_locally(h, mid);
	dms_unlock(h);
	if (local && dms_sendto(h, h->ls_fd, mid, payload, mlen, h->id) < 0) {
		DMS_PR("send local failed.\n");
		return DMS_ERR_TRANSPORT;
	}
	if (mid >= DMS_LOCAL_MID_MIN)
		return 0;

	dms_lock(h);
	if (h->waiting_count)
		dms_route_tick_locked(h);
	/*
	 * A neighbour that fails keeps none of the others from its copy;
	 * the first failure of a live one is still the result.  A port that
	 * no socket holds any more is no failure of the send: its endpoint
	 * has ended, and its record goes.
	 */
	list_for_each_safe(pos, next, &h->neighbors) {
		n = list_entry(pos, struct dms_neighbor, link);
		if (!dms_neighbor_find_mid(n, mid))
			continue;
		if (!packed) {
			/* Only the first neighbour costs a payload copy. */
			clear_for(buf, &h->send_used, mlen);
			ret = send_to_port(h, h->fd, mid, payload, mlen, n->id,
					   &gone);
			packed = 1;
		} else {
			/* And no CRC over the whole message either. */
			if (packed == 1) {
				weight = dms_msg_dst_weight(mlen);
				packed = 2;
			}
			dms_msg_readdress(buf, n->id, weight);
			ret = resend_to_port(h, h->fd, mlen, n->id, &gone);
		}
		if (ret < 0 && !gone && failed == 0)
			failed = ret;
	}
	if (!packed)
		clear_used(buf, &h->send_used);
	recall_waiting(h);
	dms_unlock(h);
	return send_result(failed, mid, mlen);
}

int dms_sendto(struct dms_handler *h, int sock, uint32_t mid,
	       const void *payload, uint32_t mlen, uint32_t dst)
{
	if (mlen > DMS_MAX_PAYLOAD) {
		DMS_PR("mlen %d is longer than %d", (int)mlen, DMS_MAX_PAYLOAD);
		return DMS_ERR_LENGTH;
	}
	if (!payload)
		mlen = 0;
	return send_result(send_locked(h, sock, mid, payload, mlen, dst, 0),
			   mid, mlen);
}

/* Own buffer and lock, so that logging never waits for send_buf. */
int dms_log_sendto(struct dms_handler *h, int sock, uint32_t mid,
		   const void *payload, uint32_t mlen, uint32_t dst)
{
	unsigned char *buf;
	struct list_head *pos;
	int found = 0, gone, ret;

	if (!h)
		return DMS_ERR_PARAM;
	if (mlen > DMS_MAX_PAYLOAD) {
		DMS_PR("mlen %d is longer than %d", (int)mlen, DMS_MAX_PAYLOAD);
		return DMS_ERR_LENGTH;
	}
	if (!payload)
		mlen = 0;
	buf = dms_log_buf(h);
	dms_log_lock(h);
	if (mid <= DMS_BUS_MID_MAX) {
		/* log_mutex, then mutex: the one order of the two. */
		dms_lock(h);
		list_for_each(pos, &h->neighbors) {
			if (dms_neighbor_find_mid(list_entry(pos,
					struct dms_neighbor, link), mid)) {
				found = 1;
				break;
			}
		}
		dms_unlock(h);
		if (!found) {
			clear_used(buf, &h->log_used);
			dms_log_unlock(h);
			return 0;
		}
	}
	clear_for(buf, &h->log_used, mlen);
	ret = pack_send(h, buf, sock, mid, payload, mlen, dst, 0, &gone);
	if (gone) {
		dms_lock(h);
		forget_port(h, dst);
		recall_waiting(h);
		dms_unlock(h);
	}
	/*
	 * A log call never waits and reports success: this count is all
	 * that shows what a full queue at the monitor cost.
	 */
	if (ret < 0)
		h->log_lost++;
	dms_log_unlock(h);
	return send_result(ret, mid, mlen);
}

uint32_t dms_get_log_lost(struct dms_handler *h)
{
	uint32_t n;

	if (!h)
		return 0;
	dms_log_lock(h);
	n = h->log_lost;
	dms_log_unlock(h);
	return n;
}
