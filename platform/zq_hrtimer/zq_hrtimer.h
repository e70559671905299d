/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Periodic high-resolution timers for kernel code that must act at a
 * steady rate (the motor driver steps its motors on them).
 *
 * A timer is set up once with zq_hrtimer_init(), which stores an opaque
 * handle.  zq_hrtimer_start() runs callback(arg) once per period, in hard
 * interrupt context, until the callback returns 0; the first period uses
 * the start rate.  zq_hrtimer_set_hz() changes the rate: called inside
 * the callback, it applies from the next period on.  Rates are in Hz;
 * one of 0 or below counts as 1000 Hz and one above ZQ_HRTIMER_MAX_HZ
 * as ZQ_HRTIMER_MAX_HZ, so a period is never endless nor so short that
 * the timer alone keeps the processor busy.  zq_hrtimer_deinit() stops
 * the timer, waits for a running callback and frees the handle.
 */
#ifndef ZQ_HRTIMER_H
#define ZQ_HRTIMER_H

/* Timer ids 0 .. ZQ_HRTIMER_COUNT - 1; each can be set up once. */
#define ZQ_HRTIMER_COUNT	4
#define ZQ_HRTIMER_DEFAULT_HZ	1000
#define ZQ_HRTIMER_MAX_HZ	20000

/* 0, or -EINVAL for a bad id or pointer, -EBUSY when the id is in use. */
int zq_hrtimer_init(void **handle, int id);
/*
 * 0, or -EINVAL without a handle or callback.  A running timer is
 * restarted.  Not from the timer's own callback.
 */
int zq_hrtimer_start(void *handle, int (*callback)(void *arg), void *arg,
		     int hz);
/* 0, or -EINVAL without a handle. */
int zq_hrtimer_set_hz(void *handle, int hz);
/* Safe on a null handle. Not from the timer's own callback. */
void zq_hrtimer_deinit(void *handle);

#endif /* ZQ_HRTIMER_H */
