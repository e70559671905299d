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

/* Caller holds mutex. */
static void drop_neighbor(struct dms_handler *h, struct dms_neighbor *n)
{
	list_del(&n->link);
	h->neighbor_count--;
	dms_free(n->mids);
	dms_free(n);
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

/* pack_send from send_buf to one port.  Caller holds mutex. */
static int send_to_port(struct dms_handler *h, int sock, uint32_t mid,
			const void *payload, uint32_t len, uint32_t dst)
{
	int gone, ret;

	ret = pack_send(h, dms_send_buf(h), sock, mid, payload, len, dst, 0,
			&gone);
	if (gone)
		forget_port(h, dst);
	return ret;
}

/*
 * The message of len payload bytes that send_buf holds, re-addressed to
 * dst by dms_msg_readdress, to that port.  Caller holds mutex.
 */
static int resend_to_port(struct dms_handler *h, int sock, uint32_t len,
			  uint32_t dst)
{
	int ret;

	ret = NET.network_send(sock, dms_send_buf(h), DMS_MSG_LEN(len), dst, 0,
			       h->id);
	if (ret >= 0)
		return 0;
	if (dms_port_gone(ret))
		forget_port(h, dst);
	return DMS_ERR_TRANSPORT;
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
	if (gone)
		forget_port(h, dst);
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
 * The table is full and an endpoint it does not know advertises: ask the
 * known ones, by unicast, to advertise again.  A port that no socket
 * holds refuses the probe, and its record goes; the live ones answer as
 * to any probe.  Each record is asked at most once a second, so a full
 * table of live endpoints costs its size in datagrams per second at most.
 * Caller holds mutex.
 */
static void probe_neighbors(struct dms_handler *h)
{
	struct list_head *pos, *next;
	struct dms_neighbor *n;
	int32_t now = dms_now();
	int sent = 0;

	clear_for(dms_send_buf(h), &h->send_used, 0);
	list_for_each_safe(pos, next, &h->neighbors) {
		n = list_entry(pos, struct dms_neighbor, link);
		if (n->probed == now)
			continue;
		n->probed = now;
		send_to_port(h, h->fd, DMS_MID_PROBE, NULL, 0, n->id);
		sent = 1;
	}
	if (!sent)
		clear_used(dms_send_buf(h), &h->send_used);
}

int dms_advertise_cb(struct dms_handler *h, void *payload, unsigned int len,
		     int sender)
{
	struct dms_neighbor *n;
	uint32_t *mids;
	uint32_t i, count;
	int32_t now;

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
	n = find_neighbor(h, (uint32_t)sender);
	if (!n && h->neighbor_count >= DMS_MAX_NEIGHBORS)
		probe_neighbors(h);
	if (!n && h->neighbor_count >= DMS_MAX_NEIGHBORS) {
		/* Refused whole: the known records stay as they are. */
		now = dms_now();
		if (h->full_noted == now) {
			dms_unlock(h);
			return DMS_ERR_NOMEM;
		}
		h->full_noted = now;
		dms_unlock(h);
		DMS_WARN("neighbour table full (%u), advertisement of %u refused",
			 (unsigned int)DMS_MAX_NEIGHBORS, (unsigned int)sender);
		return DMS_ERR_NOMEM;
	}
	/* Sized to what arrived: at most one message's worth of ids. */
	mids = dms_alloc(count * sizeof(*mids));
	if (!mids) {
		dms_unlock(h);
		return DMS_ERR_NOMEM;
	}
	memcpy(mids, payload, count * sizeof(*mids));
	if (n) {
		dms_free(n->mids);
	} else {
		n = dms_alloc(sizeof(*n));
		if (!n) {
			dms_unlock(h);
			dms_free(mids);
			return DMS_ERR_NOMEM;
		}
		memset(n, 0, sizeof(*n));
		n->id = (uint32_t)sender;
		list_add(&n->link, &h->neighbors);
		h->neighbor_count++;
	}
	n->mids = mids;
	n->mid_count = count;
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
	dms_unlock(h);
	return 0;
}

int dms_send(struct dms_handler *h, uint32_t mid, const void *payload,
	     uint32_t mlen)
{
	unsigned char *buf = dms_send_buf(h);
	struct list_head *pos, *next;
	struct dms_neighbor *n;
	int local, ret, failed = 0, packed = 0;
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
	/*
	 * A neighbour that fails keeps none of the others from its copy;
	 * the first failure is still the result.
	 */
	list_for_each_safe(pos, next, &h->neighbors) {
		n = list_entry(pos, struct dms_neighbor, link);
		if (!dms_neighbor_find_mid(n, mid))
			continue;
		if (!packed) {
			/* Only the first neighbour costs a payload copy. */
			clear_for(buf, &h->send_used, mlen);
			ret = send_to_port(h, h->fd, mid, payload, mlen, n->id);
			packed = 1;
		} else {
			/* And no CRC over the whole message either. */
			if (packed == 1) {
				weight = dms_msg_dst_weight(mlen);
				packed = 2;
			}
			dms_msg_readdress(buf, n->id, weight);
			ret = resend_to_port(h, h->fd, mlen, n->id);
		}
		if (ret < 0 && failed == 0)
			failed = ret;
	}
	if (!packed)
		clear_used(buf, &h->send_used);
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
