/*
 * Stand-in for the platform's user timer library: one-shot and periodic
 * timers whose callbacks run on a thread of the library's own, timed on the
 * monotonic clock.  No signal is used, so a process that selects on its
 * sockets is never interrupted by a timer.
 *
 * The caller owns the record and fills callback and arg; the first word
 * belongs to the library (its per-timer state) and is left alone by the
 * caller.
 */
#ifndef ZQTIMER_H
#define ZQTIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*zq_timer_cb)(void *arg);

typedef struct zq_timer {
	void *priv;		/* the library's */
	zq_timer_cb callback;
	void *arg;
} zq_timer;

/* Makes the timer's thread; 0 when the timer exists, -1 otherwise (a null
 * record or callback, no memory, no thread).  The timer starts disarmed. */
int zq_create_timer(zq_timer *t);

/*
 * Arms the timer: the callback runs once about expiry_ns from now, then
 * every period_ns if that is not 0.  An expiry of 0 disarms it.  May be
 * called from inside the callback, which is how a one-shot timer re-arms
 * itself.  0, or -1 for a timer that was not created.
 */
int zq_set_timer(zq_timer *t, uint64_t expiry_ns, uint64_t period_ns);

/* Stops the thread, waiting for a running callback to return, and frees
 * the state.  Not to be called from the callback. */
int zq_delete_timer(zq_timer *t);

#ifdef __cplusplus
}
#endif

#endif /* ZQTIMER_H */
