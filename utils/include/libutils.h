/*
 * libutils: the utility library of the camera's applications.
 *
 * Every call here has C linkage; the library itself is C++17 without
 * exceptions or RTTI.  Only the names declared in this header are exported.
 */
#ifndef LIBUTILS_H
#define LIBUTILS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>
#include <time.h>

#if defined(__GNUC__)
#define UTILS_API __attribute__((visibility("default")))
#else
#define UTILS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Event loop ------------------------------------------------------ */

/* One select loop with millisecond timers; its fields are private. */
typedef struct inet_handler inet_handler;

typedef void (*inet_timer_cb)(void *arg);
/* Called with the descriptor when it is readable or writable. */
typedef int (*inet_socket_cb)(int fd);
/* Adds further descriptors before each wait; returns the new highest fd.
 * A result of FD_SETSIZE or more is ignored. */
typedef int (*inet_fill_hook)(int highest, fd_set *read_set,
			      fd_set *write_set);
/* Called for every live socket after each wait that reported readiness. */
typedef void (*inet_after_hook)(fd_set *read_set);

/* Timer modes. */
#define INET_TIMER_REPEAT (-1)
#define INET_TIMER_ONCE 1

/* reserved is unused; name (at most 16 characters, null: "inet_loop")
 * names the thread that runs the loop.  Returns null on failure.  The
 * loop's trigger socket is an unnamed pair of two descriptors: it has no
 * file and no name, and nothing is left behind when the process ends. */
UTILS_API inet_handler *inet_init_core(void *reserved, const char *name);
UTILS_API void inet_start_loop_core(inet_handler *handler);
/* Ends the loop after its current pass; does not wake it. */
UTILS_API void inet_stop_loop_core(inet_handler *handler);
/* Return the new id, or -1. */
UTILS_API int inet_add_high_precision_timer_core(inet_handler *handler,
						 inet_timer_cb callback,
						 void *arg,
						 uint64_t interval_ms,
						 int mode);
UTILS_API int inet_add_timer_core(inet_handler *handler,
				  inet_timer_cb callback, void *arg,
				  uint32_t seconds, int mode);
UTILS_API int inet_del_timer_core(inet_handler *handler, int id);
/* Refuses a negative fd, one of FD_SETSIZE or more, and an fd already
 * watched by a live record. */
UTILS_API int inet_add_socket_core(inet_handler *handler, int fd,
				   inet_socket_cb callback,
				   inet_fill_hook fill_hook,
				   inet_after_hook after_hook);
UTILS_API int inet_del_socket_core(inet_handler *handler, int id);

/* The same calls on the process-wide default loop. */
UTILS_API int inet_init(void);
UTILS_API void inet_start_loop(void);
UTILS_API int inet_add_high_precision_timer(inet_timer_cb callback,
					    void *arg, uint64_t interval_ms,
					    int mode);
UTILS_API int inet_add_timer(inet_timer_cb callback, void *arg,
			     uint32_t seconds, int mode);
UTILS_API int inet_del_timer(int id);
UTILS_API int inet_add_socket(int fd, inet_socket_cb callback,
			      inet_fill_hook fill_hook,
			      inet_after_hook after_hook);
UTILS_API int inet_del_socket(int id);

/* Prints "[function()]:[line]:message" (message cut to 499 characters). */
UTILS_API int inetd_debug(const char *function, int line, const char *format,
			  ...)
#if defined(__GNUC__)
	__attribute__((format(printf, 3, 4)))
#endif
	;

/* ---- Socket and address helpers -------------------------------------- */

/*
 * Socket wrappers take addresses and ports in host order and return the
 * underlying call's result (0 or -1) unless said otherwise.
 */
UTILS_API int sock_create_udp(uint32_t ip, uint16_t port);
UTILS_API int sock_create_tcp(uint32_t ip, uint16_t port);
UTILS_API int sock_create_raw(uint16_t protocol, const char *ifname);
UTILS_API int sock_bind_to_device(int fd, uint16_t protocol,
				  const char *ifname);
UTILS_API int sock_non_block(int fd);
UTILS_API int sock_block(int fd);
UTILS_API int sock_broad_cast(int fd);
/* Local port in host order; 0xFFFF when getsockname fails. */
UTILS_API uint16_t sock_port_get(int fd);
/* Local IPv4 address in host order; 0xFFFFFFFF when getsockname fails. */
UTILS_API uint32_t sock_addr_get(int fd);
/* Multicast calls take network-order addresses. */
UTILS_API int sock_mcast_group(int fd, uint32_t interface, uint32_t group);
UTILS_API int sock_mcast_leave_group(int fd, uint32_t interface,
				     uint32_t group);
UTILS_API int sock_mcast_if(int fd, uint32_t interface);
UTILS_API int sock_mcast_ttl(int fd, int ttl);
/* Adds fd (if above 0 and below FD_SETSIZE) to set; returns the larger of
 * highest and fd, or highest when fd was not added. */
UTILS_API int sock_fd_add(int fd, int highest, fd_set *set);

/* Validators: addresses and masks in network order. */
UTILS_API int ip_network_id(uint32_t ip);
UTILS_API int valid_ip_addr(uint32_t ip);
UTILS_API int is_multi_ip(uint32_t ip);
UTILS_API int valid_mask(uint32_t mask);
UTILS_API int valid_ip_mask_pair(uint32_t ip, uint32_t mask);
UTILS_API int check_valid_param(int mtu, uint32_t ip, uint32_t mask,
				uint32_t gateway);
UTILS_API int valid_domain(const char *name);

/* ---- Asynchronous DNS resolver --------------------------------------- */

/* IPv4 addresses are in network order; 0 means none. */
typedef void (*dns_success_cb)(uint32_t addr, void *user);
typedef void (*dns_failure_cb)(void *user, int code);
/* Fills up to three name servers (0: empty slot); 0 on success. */
typedef int (*dns_server_cb)(uint32_t *server1, uint32_t *server2,
			     uint32_t *server3);

/* Codes passed to the failure callback. */
#define DNS_ERR_NO_MEMORY 1000
#define DNS_ERR_NO_SERVER 1001
#define DNS_ERR_BAD_ARGS 1002
#define DNS_ERR_RECV 1003
#define DNS_ERR_RESPONSE 1004
#define DNS_ERR_NO_RECORD 1005
#define DNS_ERR_TIMEOUT 1006
#define DNS_ERR_SEND 1007
#define DNS_ERR_SOCKET_REG 1008
#define DNS_ERR_TIMER_REG 1009

/* Names of this many characters or more are refused (1002). */
#define DNS_NAME_MAX 128
/* Addresses cached per query. */
#define DNS_CACHE_ADDRS 8

/* Call after inet_init and before any other resolver call. */
UTILS_API int dns_list_init(void);
UTILS_API int register_get_dns_server_handle(dns_server_cb callback);
/* Always 0; the result comes through exactly one callback.  The callbacks
 * (except for bad arguments and address literals) and the server-list
 * callback run with the default loop's lock and the resolver's lock held,
 * in that order, and may call the resolver and the loop again. */
UTILS_API int dns_query_start(const char *name, dns_success_cb on_success,
			      dns_failure_cb on_failure, void *user);
UTILS_API int dns_query_stop(const char *name, dns_success_cb on_success,
			     dns_failure_cb on_failure, void *user);
UTILS_API int dns_query_free(const char *name, dns_success_cb on_success,
			     dns_failure_cb on_failure, void *user);
UTILS_API int dns_query_async(const char *name, uint32_t server,
			      int *out_fd);
UTILS_API int send_dns_query_packet(const char *name, uint32_t server,
				    int fd);
UTILS_API int dns_query_field_length(const char *name);
/* The resolver's receive buffer: the longest answer it reads. */
#define DNS_RECV_BUF_LEN 1512

/* The answer parsers, bounded: they read no byte at or past packet +
 * packet_len; a record that runs past the datagram ends the walk with
 * what was read before it. */
UTILS_API unsigned get_muti_ip_addr_from_response_pkt_len(const void *packet,
							  int packet_len,
							  int question_length,
							  uint32_t *out,
							  unsigned max);
UTILS_API uint32_t dns_query_ip_len(const void *packet, int packet_len,
				    int question_length);
/* The same over a whole receive buffer: packet must hold DNS_RECV_BUF_LEN
 * readable bytes (the datagram, then anything), and nothing past them is
 * read.  Bytes after the datagram are parsed as if they were part of it,
 * so a caller that knows the length uses the _len forms. */
UTILS_API unsigned get_muti_ip_addr_from_response_pkt(const void *packet,
						      int question_length,
						      uint32_t *out,
						      unsigned max);
UTILS_API uint32_t dns_query_ip(const void *packet, int question_length);

/* ---- ARP probe ------------------------------------------------------- */

/*
 * Broadcasts one ARP request for test_ip (network order) on interface (at
 * most 13 characters used) and waits up to timeout_ms for a reply from it.
 * 0: another host answered (in use); 1: no answer in time, the answer came
 * from safe_mac, or the probe failed after the socket was made; -1: no
 * packet socket could be made, or from_mac or interface is null.
 */
UTILS_API int arpping(uint32_t test_ip, const unsigned char *safe_mac,
		      uint32_t from_ip, const unsigned char *from_mac,
		      const char *interface, unsigned int timeout_ms);

/* ---- Clock and RTC helpers ------------------------------------------- */

/* Whole seconds since boot; never jumps when the wall clock is set. */
UTILS_API int get_sys_uptime(void);
/* Microseconds of the monotonic clock. */
UTILS_API uint64_t qiro_get_us(void);

/*
 * A board whose hardware clock is not a kernel RTC device hands in these.
 * Both see local broken-down time.  set_time's result is not looked at;
 * get_time returns 0 when it filled tm.  They run with date_mutex held and
 * must not call the helpers below.
 */
typedef struct qiro_rtc_time_callback {
	int (*set_time)(struct tm *tm);
	int (*get_time)(struct tm *tm);
} qiro_rtc_time_callback;

/* Copies both pointers; -1 (old pair kept) when either is null. */
UTILS_API int qiro_rtc_time_callback_init(const qiro_rtc_time_callback *cb);
/* 1 when a callback pair or an RTC device is there; decided once. */
UTILS_API int qiro_has_rtc(void);
/*
 * Sets the system clock to seconds since the epoch, then the hardware
 * clock to the same moment in local time.  A 64-bit count whatever the
 * C library's time_t; a value the system cannot hold gives -1.
 */
UTILS_API int qiro_set_time(int64_t seconds);
/* Loads the system clock from the hardware clock; 0 too when there is no
 * RTC device.  A time the kernel would refuse (before 1970 or before the
 * uptime) gives -1 with nothing changed, the kernel's time zone included. */
UTILS_API int qiro_hwclock_s(void);

/* Serialises clock changes; applications may take it for their own. */
UTILS_API extern pthread_mutex_t date_mutex;

/* ---- File, cache and process helpers --------------------------------- */

/* Runs command with /bin/sh and waits for it: 0 when it ran (whatever its
 * exit status), -1 when no process could be made or command is null.
 * SIGINT and SIGQUIT are ignored while any call runs, from any thread. */
UTILS_API int qiro_system(const char *command);
/* Copies the file src to dst with src's permission bits; 0 or -1. */
UTILS_API int cp_process(const char *dst, const char *src);
/* Writes 1, 2 or 3 to the kernel's cache-drop control; 0 or -1. */
UTILS_API int change_drop_caches(int value);
/* Creates path and its missing parents; -1 for a null or empty path or
 * one of 256 bytes or more. */
UTILS_API int mkdir_recursively(const char *path);
/* Removes a directory tree; 0 when the directory itself is gone.  Links
 * in the tree, and a link named as path, are removed or refused, never
 * followed. */
UTILS_API int remove_dir(const char *path);
/* fdatasync(fd). */
UTILS_API int sync_file_cache(int fd);
/* Drops the cached pages of [offset, offset + length), flushing first when
 * sync is non-zero; nothing to do (0) for length <= 0 or fd < 0. */
UTILS_API int drop_file_cache_range(int fd, int64_t offset, int64_t length,
				    int sync);
/* Drops all cached pages of the file; -1 for fd < 0 or a failed fstat. */
UTILS_API int drop_file_cache(int fd, int sync);

/* ---- Intrusive lists ------------------------------------------------- */

/* Circular doubly linked list node and head. */
typedef struct list_link {
	struct list_link *next;
	struct list_link *prev;
} list_link;

/* Hash-bucket list: single-pointer head and node. */
typedef struct hlist_link {
	struct hlist_link *next;
	struct hlist_link **back_link;
} hlist_link;

typedef struct hlist_bucket {
	struct hlist_link *first;
} hlist_bucket;

/* Values left in the links of a deleted node; never valid addresses. */
#define LIST_POISON1 ((void *)0x00100100)
#define LIST_POISON2 ((void *)0x00200200)

UTILS_API void INIT_LIST_HEAD(list_link *head);
UTILS_API void list_add(list_link *node, list_link *head);
UTILS_API void list_add_tail(list_link *node, list_link *head);
UTILS_API void list_del(list_link *entry);
UTILS_API void list_replace(list_link *old_node, list_link *new_node);
UTILS_API void list_replace_init(list_link *old_node, list_link *new_node);
UTILS_API void list_del_init(list_link *entry);
UTILS_API void list_move(list_link *entry, list_link *head);
UTILS_API void list_move_tail(list_link *entry, list_link *head);
UTILS_API int list_is_last(const list_link *entry, const list_link *head);
UTILS_API int list_empty(const list_link *head);
UTILS_API int list_empty_careful(const list_link *head);
UTILS_API void list_rotate_left(list_link *head);
UTILS_API int list_is_singular(const list_link *head);
UTILS_API void list_cut_position(list_link *list, list_link *head,
				 list_link *entry);
UTILS_API void list_splice(const list_link *list, list_link *head);
UTILS_API void list_splice_tail(list_link *list, list_link *head);
UTILS_API void list_splice_init(list_link *list, list_link *head);
UTILS_API void list_splice_tail_init(list_link *list, list_link *head);

UTILS_API void INIT_HLIST_NODE(hlist_link *node);
UTILS_API int hlist_unhashed(const hlist_link *node);
UTILS_API int hlist_empty(const hlist_bucket *head);
UTILS_API void hlist_del(hlist_link *node);
UTILS_API void hlist_del_init(hlist_link *node);
UTILS_API void hlist_add_head(hlist_link *node, hlist_bucket *head);
UTILS_API void hlist_add_before(hlist_link *node, hlist_link *next);
UTILS_API void hlist_add_after(hlist_link *node, hlist_link *next);
UTILS_API void hlist_add_fake(hlist_link *node);
UTILS_API void hlist_move_list(hlist_bucket *old_head, hlist_bucket *new_head);

/* Walk helpers; the _safe form allows deleting pos while walking. */
#define list_for_each(pos, head) \
	for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)
#define list_for_each_safe(pos, n, head)                             \
	for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); \
	     (pos) = (n), (n) = (pos)->next)

/* ---- Checksums, hex and dump helpers --------------------------------- */

typedef struct crc16_segment {
	const void *data;
	uint32_t len;
} crc16_segment;

UTILS_API uint16_t crc16(const void *data, int len);
UTILS_API uint16_t crc16_second(const void *data1, int len1,
				const void *data2, int len2);
UTILS_API uint16_t crc16v(const crc16_segment *segments, int count);
UTILS_API uint16_t checksum(const void *data, int len);
UTILS_API int mac_to_hex(const char *text, unsigned char *mac);
UTILS_API int hex_to_mac(char *buf, int size, const unsigned char *mac);
UTILS_API int bytes_to_hex_str(const unsigned char *data, int n, char *dst,
			       int dstsize);
UTILS_API int hex_str_to_bytes(unsigned char *out, const char *text, int n);
UTILS_API uint64_t htonll(uint64_t x);
UTILS_API uint64_t ntohll(uint64_t x);
UTILS_API int mem_dump(const void *addr, int size);

/* ---- PCM rate halving and doubling ----------------------------------- */

/* Doubling filter memory, Q14: words 0-3 phase B, 4-7 phase A. */
typedef struct audio_pcm_upsample_state {
	int32_t word[8];
} audio_pcm_upsample_state;

UTILS_API int audio_pcm_half_downsample(void *buffer, int len);
UTILS_API int audio_pcm_double_upsample_init(audio_pcm_upsample_state *state,
					     int size);
UTILS_API int audio_pcm_double_upsample(void *buffer, int len,
					audio_pcm_upsample_state *state);

/* ---- Arming schedule and region checks ------------------------------- */

#define ARMING_DAY_TEXT_LEN 338
#define ARMING_MAX_SECTIONS 6

/* Text form: one NUL-terminated field per weekday, Monday first. */
typedef struct arming_schedule_text {
	char monday[ARMING_DAY_TEXT_LEN];
	char tuesday[ARMING_DAY_TEXT_LEN];
	char wednesday[ARMING_DAY_TEXT_LEN];
	char thursday[ARMING_DAY_TEXT_LEN];
	char friday[ARMING_DAY_TEXT_LEN];
	char saturday[ARMING_DAY_TEXT_LEN];
	char sunday[ARMING_DAY_TEXT_LEN];
} arming_schedule_text;

/* Minutes since midnight; a section covers start <= t < end. */
typedef struct rec_plan_section {
	int32_t start;
	int32_t end;
} rec_plan_section;

typedef struct rec_plan_day {
	rec_plan_section section[ARMING_MAX_SECTIONS];
} rec_plan_day;

/* Table form (340 bytes); day[] is indexed 0 Sunday .. 6 Saturday. */
typedef struct rec_plan {
	int32_t reserved;
	rec_plan_day day[7];
} rec_plan;

#define ARMING_ERR_FORMAT (-40210)
#define ARMING_ERR_ORDER (-64401)
#define ARMING_ERR_OVERLAP (-64402)
#define ARMING_ERR_PAST_MIDNIGHT (-64403)

UTILS_API int valid_arming_schedule(const arming_schedule_text *text);
UTILS_API int transform_arming_schedule(const arming_schedule_text *text,
					rec_plan *plan);
UTILS_API int check_arming_schedule(const rec_plan *plan);
UTILS_API int integer_in_range(int value, int low, int high);
UTILS_API int is_valid_quadrangle(int x1, int y1, int x2, int y2, int x3,
				  int y3, int x4, int y4);

/* ---- Character set conversion ---------------------------------------- */

#define GB2312_ROWS 87
#define GB2312_CHARS 7445

/* Per GB2312 row (lead 0xA1..0xF7): indices of its first and last
 * character in gUCS2Table, {0xFFFF, -1} for an empty row. */
typedef struct gb2312_section {
	uint16_t first;
	int16_t last;
} gb2312_section;

UTILS_API extern const gb2312_section gSectionTable[GB2312_ROWS];
UTILS_API extern const uint16_t gUCS2Table[GB2312_CHARS];

UTILS_API int charsetUTF8StringLen(const char *text);
UTILS_API int charsetUTF8ToUCS2(unsigned char *out, const unsigned char *in);
UTILS_API int charsetUCS2ToUTF8(unsigned char *out, uint16_t unit);
UTILS_API int charsetUTF8ToUCS2String(unsigned char *out, int outsize,
				      const unsigned char *in, int inlen);
UTILS_API int charsetUCS2ToUTF8String(unsigned char *out, int outsize,
				      const unsigned char *in, int inlen);
UTILS_API int16_t charsetGB2312ToUCS2String(unsigned char *out, int outsize,
					    const unsigned char *in, int inlen);
UTILS_API int16_t charsetUCS2ToGB2312String(unsigned char *out, int outsize,
					    const unsigned char *in, int inlen);
UTILS_API int charsetUTF8ToGB2312String(unsigned char *out, int outsize,
					const unsigned char *in, int inlen);
UTILS_API int charsetGB2312ToUTF8String(unsigned char *out, int outsize,
					const unsigned char *in, int inlen);
UTILS_API int isUTF8Byte(const unsigned char *p, int remaining);
UTILS_API int isUTF8Bytes(const unsigned char *p, int len);
UTILS_API int isGB2312Byte(const unsigned char *p, int remaining);
UTILS_API int isGB2312Bytes(const unsigned char *p, int len);
UTILS_API int utf8_truncate(char *text, int maxlen);

#ifdef __cplusplus
}
#endif

#endif /* LIBUTILS_H */
