/*
 * Internal layout and calls of the bus logic, shared by libmsgbus and the
 * kernel module.  Not installed; callers see only libmsgbus.h.
 */
#ifndef DMS_CORE_H
#define DMS_CORE_H

#include "dms_port.h"
#include "libmsgbus.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Buckets of every handler table.  The bucket of an id is found with this
 * constant, never the table's size field: ARMv5 has no divide instruction,
 * and a known divisor becomes a multiply.
 */
#define DMS_HASH_SIZE		127
#define DMS_RCVBUF_BYTES	0x20000
#define DMS_SNDTIMEO_MS		10
#define DMS_DETACH_POLL_MS	10
#define DMS_RESERVED_GROUPS	0x7u	/* advertise, delete, probe */

/*
 * Records of other endpoints one endpoint keeps at most: a camera runs a
 * few dozen.  Any local process can advertise, so the table is bounded;
 * an advertisement from an unknown endpoint beyond it is refused.
 */
#ifndef DMS_MAX_NEIGHBORS
#define DMS_MAX_NEIGHBORS	128
#endif

/*
 * Records one process uid other than 0 may hold in a table: a quarter, so
 * that no one user can fill it.
 */
#ifndef DMS_UID_SHARE
#define DMS_UID_SHARE		(DMS_MAX_NEIGHBORS >= 4 ? DMS_MAX_NEIGHBORS / 4 : 1)
#endif

/* A record whose sender gave no credentials: counted against no share. */
#define DMS_UID_NONE		0xFFFFFFFFu

/* Ports refused for want of room, asked to advertise when a slot frees. */
#define DMS_WAITING_MAX		16

/*
 * A record that did not answer its last liveness probe is probed again
 * after 2, 4, ... seconds, at most 1 << DMS_PROBE_SHIFT_MAX: a socket that
 * never reads cannot make its queue of probes grow fast.
 */
#define DMS_PROBE_SHIFT_MAX	6

/* Offsets of the wire fields of a message. */
#define DMS_OFF_MAGIC		0
#define DMS_OFF_VERSION		4
#define DMS_OFF_RESERVED	6
#define DMS_OFF_SRC		8
#define DMS_OFF_DST		12
#define DMS_OFF_MID		16
#define DMS_OFF_LEN		18

/* A message buffer with the netlink header room in front of it. */
#define DMS_AREA_LEN		(DMS_NL_HDR_LEN + DMS_MSG_BUF_LEN)

struct dms_hash {
	uint32_t count;
	uint32_t size;
	struct list_head *buckets;
};

struct dms_msg_handler {
	struct list_head link;
	uint32_t mid;
	uint32_t busy;		/* dispatches running cb right now */
	dms_msg_cb cb;
	dms_task_t runner;	/* the dispatching task, while busy */
	int detached;		/* by its own callback: freed after it */
};

struct dms_neighbor {
	struct list_head link;
	uint32_t id;
	uint32_t *mids;
	uint32_t mid_count;
	uint32_t uid;		/* process uid of the sender, DMS_UID_NONE */
	int32_t next_probe;	/* second before which it is not probed */
	uint8_t missed;		/* probes in a row without an answer */
	uint8_t awaiting;	/* probed, not heard since */
};

/*
 * The *_area arrays hold DMS_NL_HDR_LEN bytes of header room followed by
 * the message buffer proper; dms_recv_buf() and friends give the latter.
 * The areas are word-aligned (8232 bytes each, after ints and pointers).
 */
struct dms_handler {
	int fd;
	int ls_fd;
	uint32_t id;
	uint32_t groups;
	unsigned char recv_area[DMS_AREA_LEN];
	struct dms_hash *hash;
	struct list_head neighbors;
	void *mutex;
	unsigned char send_area[DMS_AREA_LEN];
	int log_fd;
	void *log_mutex;
	unsigned char log_area[DMS_AREA_LEN];
	uint32_t neighbor_count;	/* records in neighbors */
	/*
	 * The sender of the datagram being dispatched, for dms_sender_cred;
	 * rx_cred_ok is 0 when the transport gave none.  Written by the one
	 * receiving task, read under mutex.
	 */
	struct dms_cred rx_cred;
	int rx_cred_ok;
	int dispatching;
	dms_task_t dispatcher;
	int32_t full_noted;		/* second of the last refusal line */
	/* Ports refused for want of room; recall: a slot has freed since. */
	uint32_t waiting[DMS_WAITING_MAX];
	uint32_t waiting_count;
	int recall;
	int32_t swept;			/* second of the last liveness sweep */
	/*
	 * High-water marks: beyond them the buffers are all zero, so that a
	 * clear of the bytes the last message used leaves what a clear of
	 * the whole buffer would.  recv_used counts from the header room,
	 * the others from the message; each is kept under the lock (or by
	 * the one receiving thread) of its buffer.
	 */
	uint32_t recv_used;
	uint32_t send_used;
	uint32_t log_used;
	uint32_t log_lost;	/* log sends that failed; under log_mutex */
};

#define dms_recv_buf(h)	((h)->recv_area + DMS_NL_HDR_LEN)
#define dms_send_buf(h)	((h)->send_area + DMS_NL_HDR_LEN)
#define dms_log_buf(h)	((h)->log_area + DMS_NL_HDR_LEN)

/*
 * mutex guards the handler table, the neighbour records and send_buf;
 * log_mutex guards log_buf.  Where both are held, log_mutex comes first.
 */
static inline void dms_lock(struct dms_handler *h)
{
	g_network_module.send_mutex_lock(h->mutex);
}

static inline void dms_unlock(struct dms_handler *h)
{
	g_network_module.send_mutex_unlock(h->mutex);
}

static inline void dms_log_lock(struct dms_handler *h)
{
	g_network_module.send_mutex_lock(h->log_mutex);
}

static inline void dms_log_unlock(struct dms_handler *h)
{
	g_network_module.send_mutex_unlock(h->log_mutex);
}

/* The bucket of an id in the handler table. */
static inline struct list_head *dms_bucket(struct dms_handler *h, uint32_t mid)
{
	return &h->hash->buckets[mid % DMS_HASH_SIZE];
}

/*
 * Native-order access to wire fields at any alignment.  Through a packed
 * member rather than memcpy: on a CPU without unaligned loads (ARMv5) a
 * memcpy of four bytes stays a library call, while the compiler reads
 * and writes a packed member byte by byte in line (and with one load
 * where unaligned loads are allowed).
 */
struct dms_una32 {
	uint32_t v;
} __packed __attribute__((__may_alias__));

struct dms_una16 {
	uint16_t v;
} __packed __attribute__((__may_alias__));

static inline uint32_t dms_get32(const void *p, size_t off)
{
	return ((const struct dms_una32 *)((const unsigned char *)p + off))->v;
}

static inline uint16_t dms_get16(const void *p, size_t off)
{
	return ((const struct dms_una16 *)((const unsigned char *)p + off))->v;
}

static inline void dms_put32(void *p, size_t off, uint32_t v)
{
	((struct dms_una32 *)((unsigned char *)p + off))->v = v;
}

static inline void dms_put16(void *p, size_t off, uint16_t v)
{
	((struct dms_una16 *)((unsigned char *)p + off))->v = v;
}

/* Message format. */
uint32_t dms_msg_crc32(const void *data, size_t len);
#ifndef __KERNEL__
uint32_t dms_msg_crc32_bytewise(const void *data, size_t len);
#endif
uint32_t dms_msg_dst_weight(uint32_t msg_len);
void dms_msg_readdress(void *msg, uint32_t dst, uint32_t weight);
int dms_pack_msg(void *buf, uint32_t src, uint32_t mid, const void *payload,
		 uint32_t len, uint32_t dst);

/* Routing and discovery. */
int dms_send_reserved(struct dms_handler *h, uint32_t mid,
		      const void *payload, uint32_t len);
int dms_advertise(struct dms_handler *h);
int dms_advertise_cb(struct dms_handler *h, void *payload, unsigned int len,
		     int sender);
int dms_delete_neighbor(struct dms_handler *h, void *payload,
			unsigned int len, int sender);
int dms_probe_cb(struct dms_handler *h, void *payload, unsigned int len,
		 int sender);
int dms_neighbor_find_mid(struct dms_neighbor *n, uint32_t mid);
/* After a dispatch, under mutex: what waits for a free slot. */
void dms_route_tick_locked(struct dms_handler *h);

#ifdef __cplusplus
}
#endif

#endif /* DMS_CORE_H */
