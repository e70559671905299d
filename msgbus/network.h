/*
 * Internals of the user transport that the in-process test fabric shares,
 * so that both frame and unframe datagrams the same way.
 */
#ifndef MSGBUS_NETWORK_H
#define MSGBUS_NETWORK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol of the sockets network_init opens (NETLINK_DMS). */
extern int network_protocol;

/* NLMSG_SPACE without 32-bit overflow. */
uint64_t dms_nl_space(uint32_t len);
/* Writes the netlink header in the room in front of msg; gives the
 * datagram length. */
uint32_t dms_nl_frame(void *msg, uint32_t len, uint32_t sender);
/* Checks a datagram of got bytes (its full length) received in front of
 * buf and gives the dms length in *len: 0 or -1. */
int dms_nl_unframe(void *buf, uint64_t got, uint32_t *len);

struct dms_cred;
/* What the next dms_port_recv_cred(fd) of this thread gives (null: none);
 * for a transport that stands in for the sockets. */
void network_note_cred(int fd, const struct dms_cred *cred);

int init_mutex(void **handle);
int destroy_mutex(void **handle);
void send_mutex_lock(void *handle);
void send_mutex_unlock(void *handle);

#ifdef __cplusplus
}
#endif

#endif
