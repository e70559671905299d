/*
 * The device manager's kernel events and the end of its cold plug.
 *
 * The cold-plug trigger makes the kernel send an "add" event for every
 * device present; each event carries the kernel's running count of events
 * (SEQNUM), and /sys/kernel/uevent_seqnum says how many it has sent.  The
 * kernel queues an event on every listening socket before the write that
 * caused it returns, so once the trigger has ended, the cold plug is over
 * when the event numbered with the count read then has been handled: no
 * quiet time has to pass.
 */
#ifndef COLDPLUG_H
#define COLDPLUG_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UEVENT_SEQNUM_FILE "/sys/kernel/uevent_seqnum"

/* One kernel event; the strings point into the datagram. */
struct uevent {
	const char *action;
	const char *devname;
	const char *subsystem;
	const char *devmode;
	const char *major;
	const char *minor;
	unsigned long long seqnum; /* 0: the event carried none */
};

/*
 * Parses "ACTION@DEVPATH\0KEY=VALUE\0..." (buf[len] must be readable and
 * is the end); 0 when it is a kernel event with an action, -1 otherwise.
 */
int uevent_parse(char *buf, size_t len, struct uevent *ev);

/* Reads a count such as /sys/kernel/uevent_seqnum: 0, or -1 when the
 * file is missing or holds no number. */
int uevent_seqnum_read(const char *path, unsigned long long *out);

/* Where the events come from: the uevent socket, or a test's script. */
struct uevent_source {
	/*
	 * Receives one datagram into buf (at most size - 1 bytes, then a
	 * NUL), waiting up to wait_ms (0: what is queued): its length; 0
	 * when none came in time; -1 with errno on an error (ENOBUFS: the
	 * kernel dropped events for want of room).  *kernel says whether
	 * the kernel sent it.
	 */
	ssize_t (*recv)(void *ctx, char *buf, size_t size, int wait_ms,
			int *kernel);
	/* The kernel's count of events sent so far: 0, or -1 if unknown. */
	int (*sent)(void *ctx, unsigned long long *count);
	void *ctx;
};

enum coldplug_end {
	COLDPLUG_CAUGHT_UP = 0, /* every event up to the count handled */
	COLDPLUG_MISSING,       /* the last counted event never came */
	COLDPLUG_QUIET,         /* no count: ended after a quiet time */
};

struct coldplug_result {
	enum coldplug_end end;
	unsigned int handled;      /* kernel events passed to handle */
	unsigned long long target; /* the count read after the trigger */
	unsigned long long seen;   /* the highest SEQNUM handled */
	unsigned int lost;         /* receive queue overflows */
};

typedef void (*uevent_handler)(const struct uevent *ev, void *arg);

/*
 * Call after the cold-plug trigger has ended.  Handles kernel events
 * until one numbered with the kernel's count of sent events (read once,
 * now) or later has been handled, then what is still queued, and
 * returns.  The wait for the next event is limited to wait_ms: if the
 * last counted event does not come by then (it was for a socket of
 * another network namespace, or dropped), the cold plug ends anyway.
 * Where the kernel gives no count, it ends once no event came for
 * wait_ms.  Messages that are not the kernel's are dropped unhandled and
 * do not count.  0 with *res filled in, or -1 with errno when receiving
 * fails.
 */
int coldplug_settle(const struct uevent_source *src, uevent_handler handle,
		    void *arg, int wait_ms, struct coldplug_result *res);

#ifdef __cplusplus
}
#endif

#endif
