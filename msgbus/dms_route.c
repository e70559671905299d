/*
 * Neighbour discovery (advertise, probe, delete notices) and routing of
 * sends to the endpoints that serve an id.
 */
#include "dms_core.h"

/* Locks as well as sends go through the network module, so both must come from the same one. */
#define NET g_network_module

/* Caller holds mutex. */
static struct dms_neighbor *find_neighbor(struct dms_handler *h, uint32_t id)
{
	/* The entry found is valid only while the mutex stays held, because dms_delete_neighbor frees
	   entries once it has unlinked them. */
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
static int serves_locally(struct dms_handler *h, uint32_t mid)
{
	struct list_head *pos, *bucket;

	/* Different ids can share a bucket, so the id itself is compared too. With 127 buckets, 167 %
	   127 is 40, the same bucket as id 40. */
	bucket = &h->hash->buckets[mid % h->hash->size];
	list_for_each(pos, bucket) {
		if (list_entry(pos, struct dms_msg_handler, link)->mid == mid)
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

	NET.send_mutex_lock(h->mutex);
	if (h->hash->count == 0)
		goto out;
	/* Sized for the whole table, not for the range asked for, so one pass is enough. The array can
	   therefore be non-NULL with *n at 0, and the caller frees it either way. Holding the mutex
	   from the count to the copy keeps the table from growing in between. */
	v = dms_alloc(h->hash->count * sizeof(*v));
	if (!v) {
		ret = DMS_ERR_NOMEM;
		goto out;
	}
	for (b = 0; b < h->hash->size; b++) {
		list_for_each(pos, &h->hash->buckets[b]) {
			e = list_entry(pos, struct dms_msg_handler, link);
			if (e->mid >= lo && e->mid <= hi && k < h->hash->count)
				v[k++] = e->mid;
		}
	}
out:
	NET.send_mutex_unlock(h->mutex);
	*ids = v;
	*n = k;
	return ret;
}

int dms_neighbor_find_mid(struct dms_neighbor *n, uint32_t mid)
{
	uint32_t i;

	/* Bad parameters give the same 0 as an id that is not served. The list is read without locking
	   here, so callers hold the mutex for neighbours in the table. */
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
	unsigned char *buf = dms_send_buf(h);
	int ret;

	/* Id 0 has no group either. */
	if (mid > DMS_RESERVED_MAX || mid == 0) {
		DMS_PR("can't use reserved interface to send unicast mid[%d].\n",
		       (int)mid);
		return DMS_ERR_PARAM;
	}
	if (!payload)
		len = 0;
	NET.send_mutex_lock(h->mutex);
	/* Clearing is what makes dms_pack_msg copy the payload. If the header of the previous message
	   were still there with the same id, length and source, it would only re-address the buffer
	   and send the old payload again. */
	memset(buf, 0, DMS_MSG_BUF_LEN);
	ret = dms_pack_msg(buf, h->id, mid, payload, len, 0);
	/* Each reserved id is its own multicast group, bit mid - 1: id 1 goes to 0x1 and id 3 to 0x4.
	   Destination 0 means no single endpoint is addressed. */
	if (ret == 0)
		ret = NET.network_send(h->fd, buf, DMS_MSG_LEN(len), 0,
				       1u << (mid - 1), h->id);
	NET.send_mutex_unlock(h->mutex);
	if (ret < 0) {
		DMS_PR("msg mid(%d) mlen(%d) send failed\n", (int)mid, (int)len);
		return ret;
	}
	return 0;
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
	/* The full range is taken, reserved ids included, and an id with two callbacks appears twice.
	   The mutex is free again afterwards, which dms_send_reserved needs as it takes it itself. */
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

int dms_advertise_cb(struct dms_handler *h, void *payload, unsigned int len,
		     int sender)
{
	struct dms_neighbor *n;
	uint32_t *mids;
	uint32_t i, count;

	if (!h || !payload || len < 4) {
		DMS_PR("params sanity check failed.");
		return DMS_ERR_PARAM;
	}
	/* Ten bytes give two ids, and the last two bytes are dropped. */
	count = len / 4;	/* a trailing part word is ignored */
	/* The whole list is checked before anything changes, so one zero id rejects the message and
	   the sender's earlier list stays in force. */
	for (i = 0; i < count; i++) {
		if (dms_get32(payload, i * 4) == 0) {
			DMS_PR("%s():Add neighbor failed, invalid format.\n", __func__);
			return DMS_ERR_FORMAT;
		}
	}
	mids = dms_alloc(count * sizeof(*mids));
	if (!mids)
		return DMS_ERR_NOMEM;
	/* The copy is complete before the lock is taken. Running out of memory for it leaves the known
	   neighbour as it was. */
	memcpy(mids, payload, count * sizeof(*mids));

	NET.send_mutex_lock(h->mutex);
	n = find_neighbor(h, (uint32_t)sender);
	if (n) {
		/* An advertisement replaces the earlier list instead of adding to it, which is how ids
		   detached by the sender disappear here. */
		dms_free(n->mids);
	} else {
		n = dms_alloc(sizeof(*n));
		if (!n) {
			NET.send_mutex_unlock(h->mutex);
			dms_free(mids);
			return DMS_ERR_NOMEM;
		}
		n->id = (uint32_t)sender;
		list_add(&n->link, &h->neighbors);
	}
	/* The neighbour owns the array from here on. It is freed by the sender's next advertisement or
	   by dms_delete_neighbor. */
	n->mids = mids;
	n->mid_count = count;
	NET.send_mutex_unlock(h->mutex);
	return 0;
}

int dms_probe_cb(struct dms_handler *h, void *payload, unsigned int len,
		 int sender)
{
	unsigned char *buf;
	uint32_t *ids;
	uint32_t n;
	int ret;

	(void)payload;		/* a probe carries nothing */
	(void)len;
	if (!h) {
		DMS_PR("params sanity check failed.");
		return DMS_ERR_PARAM;
	}
	/* The answer leaves out the reserved ids and those above DMS_BUS_MID_MAX, unlike
	   dms_advertise, which lists the whole table. */
	if (collect_ids(h, DMS_RESERVED_MAX + 1, DMS_BUS_MID_MAX, &ids,
			&n) < 0) {
		DMS_PR("%s():Send failed, no memory.\n", __func__);
		return DMS_ERR_NOMEM;
	}
	/* An endpoint with nothing but reserved entries does not answer. The array still exists in
	   that case, since it was sized for the whole table, and must be freed. */
	if (n == 0) {
		dms_free(ids);
		return 0;
	}

	buf = dms_send_buf(h);
	NET.send_mutex_lock(h->mutex);
	memset(buf, 0, DMS_MSG_BUF_LEN);
	/* Sent to the prober alone, with group mask 0, so other endpoints are not disturbed. */
	ret = dms_pack_msg(buf, h->id, DMS_MID_ADVERTISE, ids, n * 4,
			   (uint32_t)sender);
	if (ret == 0)
		ret = NET.network_send(h->fd, buf, DMS_MSG_LEN(n * 4),
				       (uint32_t)sender, 0, h->id);
	NET.send_mutex_unlock(h->mutex);
	dms_free(ids);
	if (ret < 0) {
		DMS_PR("msg mid(%d) mlen(%d) send failed\n", DMS_MID_ADVERTISE,
		       (int)(n * 4));
		return ret;
	}
	return 0;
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
	NET.send_mutex_lock(h->mutex);
	n = find_neighbor(h, (uint32_t)sender);
	if (!n) {
		NET.send_mutex_unlock(h->mutex);
		return DMS_ERR_TRANSPORT;
	}
	/* Once unlinked under the mutex, the entry can no longer be found by the list walks, which
	   also hold it, so it can be freed after the unlock. */
	list_del(&n->link);
	NET.send_mutex_unlock(h->mutex);
	dms_free(n->mids);
	dms_free(n);
	return 0;
}

int dms_send(struct dms_handler *h, uint32_t mid, const void *payload,
	     uint32_t mlen)
{
	unsigned char *buf = dms_send_buf(h);
	struct list_head *pos;
	struct dms_neighbor *n;
	int local, ret;

	if (mlen > DMS_MAX_PAYLOAD) {
		DMS_PR("mlen %d is longer than %d", (int)mlen, DMS_MAX_PAYLOAD);
		return DMS_ERR_LENGTH;
	}
	if (!payload)
		mlen = 0;
	NET.send_mutex_lock(h->mutex);
	local = serves_locally(h, mid);
	/* Released before the local send because dms_sendto takes the same mutex and fills the same
	   send_buf. */
	NET.send_mutex_unlock(h->mutex);
	/* Local handlers are served by a message to the endpoint's own id, sent from ls_fd, so their
	   callbacks run on a later receive and not inside this call. A failure here ends the send
	   before any neighbour is reached. */
	if (local && dms_sendto(h, h->ls_fd, mid, payload, mlen, h->id) < 0) {
		DMS_PR("send local failed.\n");
		return DMS_ERR_TRANSPORT;
	}
	if (mid >= DMS_LOCAL_MID_MIN)
		return 0;

	NET.send_mutex_lock(h->mutex);
	/* Cleared once, ahead of the loop: the first match then copies the payload, and later ones
	   find the header still matching. */
	memset(buf, 0, DMS_MSG_BUF_LEN);
	list_for_each(pos, &h->neighbors) {
		n = list_entry(pos, struct dms_neighbor, link);
		if (!dms_neighbor_find_mid(n, mid))
			continue;
		/* Only the first neighbour costs a payload copy. */
		ret = dms_pack_msg(buf, h->id, mid, payload, mlen, n->id);
		if (ret == 0)
			ret = NET.network_send(h->fd, buf, DMS_MSG_LEN(mlen),
					       n->id, 0, h->id);
		/* The first failure ends the walk. Neighbours earlier in the list have the message
		   already, so a caller that retries sends it to them twice. */
		if (ret < 0) {
			NET.send_mutex_unlock(h->mutex);
			DMS_PR("msg mid(%d) mlen(%d) send failed\n", (int)mid,
			       (int)mlen);
			return ret;
		}
	}
	NET.send_mutex_unlock(h->mutex);
	return 0;
}

int dms_sendto(struct dms_handler *h, int sock, uint32_t mid,
	       const void *payload, uint32_t mlen, uint32_t dst)
{
	unsigned char *buf = dms_send_buf(h);
	int ret;

	if (mlen > DMS_MAX_PAYLOAD) {
		DMS_PR("mlen %d is longer than %d", (int)mlen, DMS_MAX_PAYLOAD);
		return DMS_ERR_LENGTH;
	}
	if (!payload)
		mlen = 0;
	/* The mutex guards send_buf, not the socket, so sends on different sockets of one endpoint
	   still take turns. */
	NET.send_mutex_lock(h->mutex);
	memset(buf, 0, DMS_MSG_BUF_LEN);
	ret = dms_pack_msg(buf, h->id, mid, payload, mlen, dst);
	if (ret == 0)
		ret = NET.network_send(sock, buf, DMS_MSG_LEN(mlen), dst, 0,
				       h->id);
	NET.send_mutex_unlock(h->mutex);
	if (ret < 0) {
		DMS_PR("msg mid(%d) mlen(%d) send failed\n", (int)mid,
		       (int)mlen);
		return ret;
	}
	return 0;
}

/* Own buffer and lock, so that logging never waits for send_buf. */
int dms_log_sendto(struct dms_handler *h, int sock, uint32_t mid,
		   const void *payload, uint32_t mlen, uint32_t dst)
{
	unsigned char *buf;
	struct list_head *pos;
	int found = 0, ret;

	if (!h)
		return DMS_ERR_PARAM;
	if (mlen > DMS_MAX_PAYLOAD) {
		DMS_PR("mlen %d is longer than %d", (int)mlen, DMS_MAX_PAYLOAD);
		return DMS_ERR_LENGTH;
	}
	if (!payload)
		mlen = 0;
	buf = dms_log_buf(h);
	NET.send_mutex_lock(h->log_mutex);
	memset(buf, 0, DMS_MSG_BUF_LEN);
	/* Ids above the bus range skip the lookup. For the others it is enough that some neighbour
	   serves the id; it need not be dst. */
	if (mid <= DMS_BUS_MID_MAX) {
		/* log_mutex, then mutex: the one order of the two. */
		NET.send_mutex_lock(h->mutex);
		list_for_each(pos, &h->neighbors) {
			if (dms_neighbor_find_mid(list_entry(pos,
					struct dms_neighbor, link), mid)) {
				found = 1;
				break;
			}
		}
		/* Released before the send, so a slow log message holds up only other log messages. */
		NET.send_mutex_unlock(h->mutex);
		if (!found) {
			NET.send_mutex_unlock(h->log_mutex);
			return 0;
		}
	}
	ret = dms_pack_msg(buf, h->id, mid, payload, mlen, dst);
	if (ret == 0)
		ret = NET.network_send(sock, buf, DMS_MSG_LEN(mlen), dst, 0,
				       h->id);
	NET.send_mutex_unlock(h->log_mutex);
	if (ret < 0) {
		DMS_PR("msg mid(%d) mlen(%d) send failed\n", (int)mid,
		       (int)mlen);
		return ret;
	}
	return 0;
}
