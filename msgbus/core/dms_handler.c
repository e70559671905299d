/*
 * Bus endpoints: creation and destruction, the handler table, dispatch
 * of received messages, and the process-wide registry.
 */
#include "dms_core.h"

struct dms_registry_rec {
	struct list_head link;
	struct dms_handler *h;
};

static struct list_head dms_handler_list = {
	&dms_handler_list, &dms_handler_list
};
static DMS_DEFINE_LOCK(dms_handler_list_lock);

#define NET g_network_module

static struct dms_hash *hash_create(void)
{
	struct dms_hash *hash;
	uint32_t i;

	hash = dms_alloc(sizeof(*hash));
	if (hash) {
		hash->buckets = dms_alloc(DMS_HASH_SIZE *
					  sizeof(struct list_head));
		if (!hash->buckets) {
			dms_free(hash);
			hash = NULL;
		}
	}
	if (!hash) {
		DMS_PR("creat hash failed, not enough memory!\n");
		return NULL;
	}
	for (i = 0; i < DMS_HASH_SIZE; i++)
		INIT_LIST_HEAD(&hash->buckets[i]);
	hash->count = 0;
	hash->size = DMS_HASH_SIZE;
	return hash;
}

static void hash_destroy(struct dms_hash *hash)
{
	struct list_head *pos, *n;
	uint32_t i;

	if (!hash)
		return;
	for (i = 0; i < hash->size; i++) {
		list_for_each_safe(pos, n, &hash->buckets[i]) {
			list_del(pos);
			dms_free(list_entry(pos, struct dms_msg_handler, link));
		}
	}
	dms_free(hash->buckets);
	dms_free(hash);
}

static int open_socket(int *fd, const char *what)
{
	*fd = NET.network_init();
	if (*fd < 0) {
		*fd = -1;
		DMS_PR("%s\n", what);
		return -1;
	}
	return 0;
}

static int set_option(int rc, const char *what)
{
	if (rc < 0) {
		DMS_PR("%s\n", what);
		return -1;
	}
	return 0;
}

static void registry_add(struct dms_handler *h)
{
	struct dms_registry_rec *rec, *r;
	struct list_head *pos;

	rec = dms_alloc(sizeof(*rec));
	if (!rec)
		return;		/* the endpoint works, unregistered */
	rec->h = h;
	dms_lock_global(&dms_handler_list_lock);
	list_for_each(pos, &dms_handler_list) {
		r = list_entry(pos, struct dms_registry_rec, link);
		if (r->h->id == h->id) {
			dms_unlock_global(&dms_handler_list_lock);
			dms_free(rec);
			return;
		}
	}
	list_add(&rec->link, &dms_handler_list);
	dms_unlock_global(&dms_handler_list_lock);
}

/*
 * The record is found by the endpoint itself, not by its uid: a failed
 * creation for a uid that a live endpoint holds must not unregister that
 * endpoint.
 */
static void registry_remove(struct dms_handler *h)
{
	struct dms_registry_rec *r;
	struct list_head *pos;

	dms_lock_global(&dms_handler_list_lock);
	list_for_each(pos, &dms_handler_list) {
		r = list_entry(pos, struct dms_registry_rec, link);
		if (r->h == h) {
			list_del(&r->link);
			dms_unlock_global(&dms_handler_list_lock);
			dms_free(r);
			return;
		}
	}
	dms_unlock_global(&dms_handler_list_lock);
}

struct dms_handler *dms_create_handler(uint32_t uid)
{
	struct dms_handler *h;

	h = dms_alloc(sizeof(*h));
	if (!h) {
		DMS_PR("dms_handler malloc fail.\n");
		return NULL;
	}
	memset(h, 0, sizeof(*h));
	h->fd = -1;
	h->ls_fd = -1;
	h->log_fd = -1;
	/* Before anything can fail: destroy walks this list. */
	INIT_LIST_HEAD(&h->neighbors);

	h->hash = hash_create();
	if (!h->hash) {
		DMS_PR("libmsgbus hash create failed.\n");
		goto fail;
	}
	if (NET.init_mutex(&h->mutex) < 0) {
		DMS_PR("dms init mutex fail.\n");
		goto fail;
	}
	if (NET.init_mutex(&h->log_mutex) < 0) {
		DMS_PR("dms init log_mutex fail.\n");
		goto fail;
	}

	/* fd is not open yet, so the reserved ids are accepted. */
	dms_attach_event(h, DMS_MID_PROBE, dms_probe_cb);
	dms_attach_event(h, DMS_MID_ADVERTISE, dms_advertise_cb);
	dms_attach_event(h, DMS_MID_DELETE, dms_delete_neighbor);

	if (open_socket(&h->fd, "sock_create_netlink fail.") < 0 ||
	    open_socket(&h->ls_fd, "create local send sock fail.") < 0 ||
	    open_socket(&h->log_fd, "create log send sock fail.") < 0)
		goto fail;
	h->id = uid;

	if (set_option(NET.network_set_rcvbuf(h->fd, DMS_RCVBUF_BYTES),
		       "fd sock_set_rcvbuf fail.") < 0 ||
	    set_option(NET.network_set_nonblocking(h->fd),
		       "fd sock set_non_blocking fail.") < 0 ||
	    set_option(NET.network_set_sndtimeo(h->fd, DMS_SNDTIMEO_MS),
		       "fd sock_set_sndtimeo fail.") < 0 ||
	    set_option(NET.network_set_nonblocking(h->ls_fd),
		       "ls_fd sock set_non_blocking fail.") < 0 ||
	    set_option(NET.network_set_sndtimeo(h->ls_fd, DMS_SNDTIMEO_MS),
		       "ls_fd sock_set_sndtimeo fail.") < 0 ||
	    set_option(NET.network_set_nonblocking(h->log_fd),
		       "log_fd sock set_non_blocking fail.") < 0 ||
	    set_option(NET.network_set_sndtimeo(h->log_fd, DMS_SNDTIMEO_MS),
		       "log_fd sock_set_sndtimeo fail.") < 0)
		goto fail;

	if (NET.network_bind(h->fd, h->id, h->groups) < 0)
		goto fail;

	dms_advertise(h);
	dms_send_reserved(h, DMS_MID_PROBE, NULL, 0);
	registry_add(h);
	return h;

fail:
	/*
	 * An endpoint that never got its port has not been on the bus: it
	 * must not announce a departure, which would speak for whoever
	 * holds that uid.
	 */
	if (h->fd >= 0) {
		NET.network_release(h->fd);
		h->fd = -1;
	}
	dms_destroy_handler(h);
	return NULL;
}

void dms_destroy_handler(struct dms_handler *h)
{
	struct list_head *pos, *n;
	struct dms_neighbor *nb;

	if (!h)
		return;
	registry_remove(h);
	if (h->fd >= 0) {
		dms_send_reserved(h, DMS_MID_DELETE, NULL, 0);
		NET.network_release(h->fd);
		h->fd = -1;
	}
	if (h->ls_fd >= 0) {
		NET.network_release(h->ls_fd);
		h->ls_fd = -1;
	}
	if (h->log_fd >= 0) {
		NET.network_release(h->log_fd);
		h->log_fd = -1;
	}
	hash_destroy(h->hash);
	h->hash = NULL;
	list_for_each_safe(pos, n, &h->neighbors) {
		nb = list_entry(pos, struct dms_neighbor, link);
		list_del(pos);
		dms_free(nb->mids);
		dms_free(nb);
	}
	if (h->mutex)
		NET.destroy_mutex(&h->mutex);
	if (h->log_mutex)
		NET.destroy_mutex(&h->log_mutex);
	dms_free(h);
}

/* Caller holds mutex. */
static struct dms_msg_handler *find_entry(struct dms_handler *h, uint32_t mid,
					  dms_msg_cb cb)
{
	struct list_head *pos, *bucket;
	struct dms_msg_handler *e;

	bucket = dms_bucket(h, mid);
	list_for_each(pos, bucket) {
		e = list_entry(pos, struct dms_msg_handler, link);
		if (e->mid == mid && e->cb == cb && !e->detached)
			return e;
	}
	return NULL;
}

/* What attach and detach both check; reserved ids are the endpoint's own. */
static int check_event_args(struct dms_handler *h, uint32_t mid, dms_msg_cb cb)
{
	if (!h || !cb) {
		DMS_PR("params sanity check failed.\n");
		return DMS_ERR_PARAM;
	}
	if (h->fd > 0 && mid <= DMS_RESERVED_MAX) {
		DMS_PR("mid %d is reserved.\n", (int)mid);
		return DMS_ERR_RESERVED;
	}
	return 0;
}

int dms_attach_event(struct dms_handler *h, uint32_t mid, dms_msg_cb cb)
{
	struct dms_msg_handler *e;
	int ret;

	ret = check_event_args(h, mid, cb);
	if (ret)
		return ret;
	dms_lock(h);
	if (find_entry(h, mid, cb)) {
		dms_unlock(h);
		DMS_PR("callback for mid(%u) exists.\n", mid);
		return DMS_ERR_EXISTS;
	}
	e = dms_alloc(sizeof(*e));
	if (!e) {
		dms_unlock(h);
		DMS_PR("msg handlers is full.\n");
		return DMS_ERR_NOMEM;
	}
	memset(e, 0, sizeof(*e));
	e->mid = mid;
	e->cb = cb;
	list_add(&e->link, dms_bucket(h, mid));
	h->hash->count++;
	if (mid >= 1 && mid <= DMS_RESERVED_MAX)
		h->groups |= 1u << (mid - 1);
	dms_unlock(h);
	if (h->fd > 0)
		dms_advertise(h);
	return 0;
}

int dms_detach_event(struct dms_handler *h, uint32_t mid, dms_msg_cb cb)
{
	struct dms_msg_handler *e;
	int ret;

	ret = check_event_args(h, mid, cb);
	if (ret)
		return ret;
	dms_lock(h);
	/*
	 * Wait while a dispatch runs the callback; look the pair up again
	 * after each wait, as another detach may have taken it meanwhile.
	 */
	for (;;) {
		e = find_entry(h, mid, cb);
		if (!e || e->busy == 0)
			break;
		/*
		 * The callback detaches its own entry: the dispatch that runs
		 * it is this very call's caller, and would never end while
		 * we wait for it.
		 */
		if (e->busy == 1 && dms_task_same(e->runner, dms_task_self()))
			break;
		dms_unlock(h);
		dms_sleep_ms(DMS_DETACH_POLL_MS);
		dms_lock(h);
	}
	if (!e) {
		dms_unlock(h);
		DMS_PR("handler->id[%u] msg[%u] handler[%p] not found!\n",
		       h->id, mid, (void *)cb);
	} else {
		DMS_PR("detach msg[%u] handler[%p]\n", mid, (void *)cb);
		h->hash->count--;
		if (e->busy) {
			/* Out of the table now; its dispatch frees it. */
			e->detached = 1;
		} else {
			list_del(&e->link);
			dms_free(e);
		}
		dms_unlock(h);
	}
	if (h->fd > 0)
		dms_advertise(h);
	return 0;
}

/*
 * The receive area holds a datagram of end bytes (header room included;
 * 0 after a receive that got none): clear what the last one used beyond
 * it, which leaves the area as a clear of all of it before the receive.
 */
static void recv_clear(struct dms_handler *h, uint32_t end)
{
	if (h->recv_used > end)
		memset(h->recv_area + end, 0, h->recv_used - end);
	h->recv_used = end;
}

int dms_receive(struct dms_handler *h)
{
	struct list_head *bucket, *pos;
	struct dms_msg_handler *e;
	struct dms_cred outer_cred;
	dms_task_t outer_task;
	unsigned char *msg;
	uint32_t len = 0, sender = 0, mid, msg_len;
	int outer_ok, outer_dispatching;
	int ret;

	if (!h) {
		DMS_PR("params sanity check failed.\n");
		return DMS_ERR_PARAM;
	}
	msg = dms_recv_buf(h);
	/*
	 * The transport writes the datagram alone; what the last one left
	 * beyond it is cleared here, as far as it reached.
	 */
	if (NET.network_receive(h->fd, msg, DMS_MSG_BUF_LEN, &len, &sender) < 0) {
		recv_clear(h, 0);
		return DMS_ERR_NORECV;
	}
	recv_clear(h, len > DMS_MSG_BUF_LEN ? DMS_AREA_LEN :
		   DMS_NL_HDR_LEN + ((len + 3) & ~3u));
	if (len > DMS_MSG_BUF_LEN) {
		DMS_PR("receive message len beyond maxlen.\n");
		return DMS_ERR_LENGTH;
	}
	ret = dms_msg_sanity_check(msg, len);
	if (ret < 0) {
		DMS_PR("msg sanity check fail.\n");
		return ret;
	}
	mid = dms_get16(msg, DMS_OFF_MID);
	msg_len = dms_get16(msg, DMS_OFF_LEN);

	dms_lock(h);
	/*
	 * A callback that receives on its own endpoint gets its own
	 * message's sender back once the inner receive is over.
	 */
	outer_cred = h->rx_cred;
	outer_ok = h->rx_cred_ok;
	outer_dispatching = h->dispatching;
	outer_task = h->dispatcher;
	h->rx_cred_ok = dms_port_recv_cred(h->fd, &h->rx_cred) == 0;
	h->dispatching = 1;
	h->dispatcher = dms_task_self();
	bucket = dms_bucket(h, mid);
	pos = bucket->next;
	while (pos != bucket) {
		e = list_entry(pos, struct dms_msg_handler, link);
		if (e->mid != mid || e->detached) {
			pos = pos->next;
			continue;
		}
		/* busy keeps the entry, and so its link, alive while unlocked. */
		e->busy++;
		e->runner = dms_task_self();
		dms_unlock(h);
		e->cb(h, msg + DMS_HDR_LEN, msg_len, (int)sender);
		dms_lock(h);
		e->busy--;
		pos = pos->next;
		if (e->detached && e->busy == 0) {
			list_del(&e->link);
			dms_free(e);
		}
	}
	h->rx_cred = outer_cred;
	h->rx_cred_ok = outer_ok;
	h->dispatching = outer_dispatching;
	h->dispatcher = outer_task;
	if (h->waiting_count || h->recall)
		dms_route_tick_locked(h);
	dms_unlock(h);
	return 0;
}

int dms_sender_cred(struct dms_handler *h, struct dms_cred *cred)
{
	int ret = DMS_ERR_TRANSPORT;

	if (!h || !cred)
		return DMS_ERR_PARAM;
	dms_lock(h);
	if (h->dispatching && h->rx_cred_ok &&
	    dms_task_same(h->dispatcher, dms_task_self())) {
		*cred = h->rx_cred;
		ret = 0;
	}
	dms_unlock(h);
	return ret;
}

int dms_get_uid(struct dms_handler *h)
{
	if (!h) {
		DMS_PR("params sanity check failed.\n");
		return DMS_ERR_PARAM;
	}
	return (int)h->id;
}

int dms_get_sockfd(struct dms_handler *h)
{
	if (!h) {
		DMS_PR("params sanity check failed.\n");
		return DMS_ERR_PARAM;
	}
	return h->fd;
}

int dms_get_log_sockfd(struct dms_handler *h)
{
	if (!h) {
		DMS_PR("params sanity check failed.\n");
		return DMS_ERR_PARAM;
	}
	return h->log_fd;
}

struct dms_handler *dms_find_handler(uint32_t uid)
{
	struct dms_registry_rec *r;
	struct list_head *pos;
	struct dms_handler *found = NULL;

	dms_lock_global(&dms_handler_list_lock);
	list_for_each(pos, &dms_handler_list) {
		r = list_entry(pos, struct dms_registry_rec, link);
		if (r->h->id == uid) {
			found = r->h;
			break;
		}
	}
	dms_unlock_global(&dms_handler_list_lock);
	return found;
}
