/*
 * libmsgbus: the message bus of the camera's processes and kernel code.
 *
 * Every call here has C linkage.  The same declarations serve the kernel
 * copy of the bus logic (built with __KERNEL__), so this header includes
 * nothing but the basic types and uses no C++- or user-only construct.
 * Only the names marked DMS_API are exported by libmsgbus.so.
 */
#ifndef LIBMSGBUS_H
#define LIBMSGBUS_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#if defined(__GNUC__) && !defined(__KERNEL__)
#define DMS_VISIBLE __attribute__((visibility("default")))
#else
#define DMS_VISIBLE
#endif
#if defined(__GNUC__)
#define DMS_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define DMS_PRINTF(f, a)
#endif
#define DMS_API DMS_VISIBLE

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Message format -------------------------------------------------- */

#define DMS_MAGIC		0x20180921u
#define DMS_VERSION		1
#define DMS_HDR_LEN		20	/* magic .. msg_len */
#define DMS_CRC_LEN		4
#define DMS_MSG_LEN(n)		((n) + DMS_HDR_LEN + DMS_CRC_LEN)
#define DMS_MAX_PAYLOAD		8192
#define DMS_MSG_BUF_LEN		DMS_MSG_LEN(DMS_MAX_PAYLOAD)	/* 8216 */

/*
 * The 20-byte header at the start of every message, native byte order,
 * without padding.  The payload follows at offset DMS_HDR_LEN and the CRC
 * trailer at DMS_HDR_LEN + msg_len, which is in general not aligned: read
 * wire fields with memcpy, not through a cast pointer.
 */
typedef struct dms_msg {
	uint32_t magic;
	uint16_t version;
	uint16_t reserved;
	uint32_t src;
	uint32_t dst;
	uint16_t mid;
	uint16_t msg_len;
} dms_msg;

DMS_API int dms_msg_build_header(void *msg, uint32_t src, uint32_t dst,
				 uint32_t mid, uint32_t msg_len);
DMS_API int dms_msg_set_crc(void *msg);
DMS_API int dms_msg_sanity_check(void *msg, uint32_t recv_len);

/* ---- Result codes ---------------------------------------------------- */

#define DMS_ERR_TRANSPORT	(-1)	/* also: refused by the message box */
#define DMS_ERR_PARAM		(-2)
#define DMS_ERR_EXISTS		(-3)
#define DMS_ERR_NOMEM		(-4)
#define DMS_ERR_NORECV		(-6)
#define DMS_ERR_LENGTH		(-7)
#define DMS_ERR_FORMAT		(-8)
#define DMS_ERR_CRC		(-9)
#define DMS_ERR_RESERVED	(-12)

/* ---- Message ids ----------------------------------------------------- */

#define DMS_MID_ADVERTISE	1
#define DMS_MID_DELETE		2
#define DMS_MID_PROBE		3
#define DMS_RESERVED_MAX	32	/* 1..32: control notices */
#define DMS_BUS_MID_MAX		20480	/* 33..20480: bus-wide */
#define DMS_LOCAL_MID_MIN	20481	/* and above: inside the process */
#define MSG_BOX_MID_MAX		12288	/* the box refuses 12289..20480 */
#define MSG_MID_LOG		34
#define MSG_LOG_UID		5000	/* the monitor keeps the log */
#define MSG_MID_SAVE_LOG	169
#define MSG_LOG_TYPE_AUX	8

/* ---- Transport ------------------------------------------------------- */

#define NETLINK_DMS		30
#define DMS_NL_HDR_LEN		16	/* room in front of every buffer */

/*
 * Every socket and lock operation of the bus goes through this table;
 * the kernel module fills one of the same shape with kernel operations.
 * The buffers passed to network_send and network_receive have
 * DMS_NL_HDR_LEN bytes of room in front of them for the netlink header.
 * network_receive writes the datagram alone (one it refuses leaves none
 * of its bytes); the bytes behind it stay as the caller left them.
 */
typedef struct network_module {
	int (*network_init)(void);
	int (*network_set_nonblocking)(int fd);
	int (*network_set_rcvbuf)(int fd, int bytes);
	int (*network_set_sndtimeo)(int fd, int ms);
	int (*network_bind)(int fd, uint32_t uid, uint32_t groups);
	int (*network_send)(int fd, void *msg, uint32_t len, uint32_t dst_port,
			    uint32_t groups, uint32_t sender);
	int (*network_receive)(int fd, void *buf, uint32_t max,
			       uint32_t *len, uint32_t *sender);
	int (*network_release)(int fd);
	int (*init_mutex)(void **handle);
	int (*destroy_mutex)(void **handle);
	void (*send_mutex_lock)(void *handle);
	void (*send_mutex_unlock)(void *handle);
} network_module;

DMS_API extern network_module g_network_module;

DMS_API int network_init(void);
DMS_API int network_set_nonblocking(int fd);
DMS_API int network_set_rcvbuf(int fd, int bytes);
DMS_API int network_set_sndtimeo(int fd, int ms);
DMS_API int network_bind(int fd, uint32_t uid, uint32_t groups);
DMS_API int network_send(int fd, void *msg, uint32_t len, uint32_t dst_port,
			 uint32_t groups, uint32_t sender);
DMS_API int network_receive(int fd, void *buf, uint32_t max, uint32_t *len,
			    uint32_t *sender);
DMS_API int network_release(int fd);

/* ---- Endpoints, handlers, dispatch, routing ------------------------- */

typedef struct dms_handler dms_handler;

/* payload is valid only during the call; the result is ignored. */
typedef int (*dms_msg_cb)(dms_handler *h, void *payload, unsigned int len,
			  int sender);

DMS_API dms_handler *dms_create_handler(uint32_t uid);
DMS_API void dms_destroy_handler(dms_handler *h);
DMS_API int dms_attach_event(dms_handler *h, uint32_t mid, dms_msg_cb cb);
DMS_API int dms_detach_event(dms_handler *h, uint32_t mid, dms_msg_cb cb);
DMS_API int dms_receive(dms_handler *h);
DMS_API int dms_get_uid(dms_handler *h);
DMS_API int dms_get_sockfd(dms_handler *h);
DMS_API int dms_get_log_sockfd(dms_handler *h);
DMS_API dms_handler *dms_find_handler(uint32_t uid);

/*
 * Who sent a message: the sending process as the kernel saw it, not what
 * the message claims.  pid is the thread-group id in the receiver's view
 * (0 for the kernel endpoint), uid and gid the real ids of the sender.
 */
struct dms_cred {
	int32_t pid;
	uint32_t uid;
	uint32_t gid;
};

/*
 * The credentials of the sender of the message whose callback runs now
 * on this thread: 0 and *cred filled, only when called from inside a
 * callback of h for that message.  -1 (cred untouched) outside a
 * callback, from another thread, or for a message whose transport gave no
 * credentials; -2 for a null h or cred.
 */
DMS_API int dms_sender_cred(dms_handler *h, struct dms_cred *cred);

DMS_API int dms_send(dms_handler *h, uint32_t mid, const void *payload,
		     uint32_t mlen);
DMS_API int dms_sendto(dms_handler *h, int sock, uint32_t mid,
		       const void *payload, uint32_t mlen, uint32_t dst);
DMS_API int dms_log_sendto(dms_handler *h, int sock, uint32_t mid,
			   const void *payload, uint32_t mlen, uint32_t dst);
/*
 * Log records the endpoint could not send: sends through its log socket
 * (msg_push_log, dms_log_sendto) that failed, typically at a full queue of
 * the monitor, which a sender never waits for.  Records dropped while no
 * endpoint serves the id are not counted.  Counts from the endpoint's
 * creation, wrapping at 2^32; 0 for a null endpoint.  Read-only.
 */
DMS_API uint32_t dms_get_log_lost(dms_handler *h);

/* ---- Message box ----------------------------------------------------- */

/* Payload of id 34, 204 bytes. */
typedef struct msg_log_record {
	int32_t level;
	int32_t line;
	int32_t time;		/* seconds since the epoch */
	char func[32];
	char text[160];
} msg_log_record;

/* Payload of id 169, 260 bytes; the aux_* fields only for type 8. */
typedef struct msg_save_record {
	int8_t aux_flag;
	uint8_t pad[3];
	int32_t type;
	int32_t line;
	int32_t time;
	int32_t aux_value;
	char aux_name[16];
	char aux_text[32];
	char func[32];
	char text[160];
} msg_save_record;

DMS_API extern dms_handler *g_msg_box_handler;

DMS_API int msg_box_init(uint32_t uid);
DMS_API dms_handler *msg_box_init_core(uint32_t uid);
DMS_API int msg_get_fd(void);
DMS_API int msg_get_fd_core(dms_handler *h);
DMS_API int msg_recv_handler(int fd);
DMS_API int msg_recv_handler_core(dms_handler *h, int fd);
DMS_API int msg_attach_handler(uint32_t mid, dms_msg_cb cb);
DMS_API int msg_attach_handler_core(dms_handler *h, uint32_t mid,
				    dms_msg_cb cb);
DMS_API int msg_detach_handler(uint32_t mid, dms_msg_cb cb);
DMS_API int msg_detach_handler_core(dms_handler *h, uint32_t mid,
				    dms_msg_cb cb);
DMS_API int msg_send(uint32_t mid, const void *payload, uint32_t len);
DMS_API int msg_send_by_handler_core(dms_handler *h, uint32_t mid,
				     const void *payload, uint32_t len);
DMS_API int msg_sendto(uint32_t mid, const void *payload, uint32_t len,
		       uint32_t dst);
DMS_API int msg_sendto_by_handler_core(dms_handler *h, uint32_t mid,
				       const void *payload, uint32_t len,
				       uint32_t dst);
DMS_API int msg_send_core(uint32_t uid, uint32_t mid, const void *payload,
			  uint32_t len);
DMS_API int msg_sendto_core(uint32_t uid, uint32_t mid, const void *payload,
			    uint32_t len, uint32_t dst);

/*
 * A new endpoint knows no server of any id until the others' notices
 * answer its own advertisement: until then a send (msg_push_log
 * included) reaches nobody and still returns 0.  msg_wait_server receives
 * and dispatches, as msg_recv_handler does, until another endpoint is
 * known to serve the bus-wide id mid, or timeout_ms pass: 1 when one is known,
 * 0 at the time-out, -1 without an endpoint or for an id that is not
 * bus-wide (33 to 20480).
 */
DMS_API int msg_wait_server(uint32_t mid, int timeout_ms);
DMS_API int msg_wait_server_core(dms_handler *h, uint32_t mid,
				 int timeout_ms);

DMS_API int msg_set_debug_level(int level);
DMS_API int msg_debug(int level, const char *func, int line,
		      const char *fmt, ...) DMS_PRINTF(4, 5);
DMS_API int msg_push_log(int level, const char *func, int line,
			 const char *fmt, ...) DMS_PRINTF(4, 5);
DMS_API int msg_save_log(int type, const char *func, int line, int aux_value,
			 const char *aux_name, const char *aux_text,
			 signed char aux_flag, const char *fmt, ...)
	DMS_PRINTF(8, 9);

#ifdef __cplusplus
}
#endif

#endif /* LIBMSGBUS_H */
