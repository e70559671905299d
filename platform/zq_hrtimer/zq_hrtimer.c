// SPDX-License-Identifier: GPL-2.0
/*
 * Periodic high-resolution timers: see zq_hrtimer.h for the contract.
 *
 * Each id has one static slot.  The period is re-read at every expiry,
 * so a rate set inside the callback governs the periods after it.  The
 * timer is forwarded from its own expiry time rather than from "now", so
 * a late interrupt does not stretch every later period; but a period cut
 * below half its length by a late tick starts again from the tick, and
 * when whole periods were missed the callback still runs once per
 * expiry, never several times in a row to catch up.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/hrtimer.h>
#include <linux/ktime.h>
#include <linux/mutex.h>
#include <linux/errno.h>
#include "zq_hrtimer.h"

struct zq_hrtimer {
	struct hrtimer timer;
	int (*callback)(void *arg);
	void *arg;
	u32 period_ns;	/* at 1 Hz, 1e9: one word, never torn */
	int in_use;
};

static struct zq_hrtimer zq_timers[ZQ_HRTIMER_COUNT];
/* Guards in_use; the timers themselves need no lock of ours. */
static DEFINE_MUTEX(zq_lock);

static u32 zq_period_ns(int hz)
{
	if (hz <= 0)
		hz = ZQ_HRTIMER_DEFAULT_HZ;
	if (hz > ZQ_HRTIMER_MAX_HZ)
		hz = ZQ_HRTIMER_MAX_HZ;
	return NSEC_PER_SEC / hz;
}

static enum hrtimer_restart zq_hrtimer_fire(struct hrtimer *timer)
{
	struct zq_hrtimer *t = container_of(timer, struct zq_hrtimer, timer);
	ktime_t now;
	u32 period;

	if (!t->callback(t->arg))
		return HRTIMER_NORESTART;
	/*
	 * The time is read after the callback: a stall inside it (a slow
	 * line, an emulator that stops) delays the step it made, and the
	 * next period must count from there.
	 */
	now = hrtimer_cb_get_time(timer);
	period = READ_ONCE(t->period_ns);
	hrtimer_forward(timer, hrtimer_get_expires(timer), ns_to_ktime(period));
	/*
	 * After a late tick the next period would be a runt that no stepper
	 * follows (it loses the step): give it a whole period from now.
	 */
	if (ktime_to_ns(ktime_sub(hrtimer_get_expires(timer), now)) < period / 2)
		hrtimer_set_expires(timer, ktime_add_ns(now, period));
	return HRTIMER_RESTART;
}

int zq_hrtimer_init(void **handle, int id)
{
	struct zq_hrtimer *t;

	if (!handle || id < 0 || id >= ZQ_HRTIMER_COUNT)
		return -EINVAL;
	t = &zq_timers[id];
	mutex_lock(&zq_lock);
	if (t->in_use) {
		mutex_unlock(&zq_lock);
		return -EBUSY;
	}
	t->in_use = 1;
	mutex_unlock(&zq_lock);
	hrtimer_init(&t->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	t->timer.function = zq_hrtimer_fire;
	t->callback = NULL;
	t->arg = NULL;
	t->period_ns = zq_period_ns(0);
	*handle = t;
	return 0;
}
EXPORT_SYMBOL(zq_hrtimer_init);

int zq_hrtimer_start(void *handle, int (*callback)(void *arg), void *arg,
		     int hz)
{
	struct zq_hrtimer *t = handle;

	if (!t || !callback)
		return -EINVAL;
	/* A running timer is stopped first, so its callback never sees the
	 * new argument half set.
	 */
	hrtimer_cancel(&t->timer);
	t->callback = callback;
	t->arg = arg;
	WRITE_ONCE(t->period_ns, zq_period_ns(hz));
	hrtimer_start(&t->timer, ns_to_ktime(t->period_ns), HRTIMER_MODE_REL);
	return 0;
}
EXPORT_SYMBOL(zq_hrtimer_start);

int zq_hrtimer_set_hz(void *handle, int hz)
{
	struct zq_hrtimer *t = handle;

	if (!t)
		return -EINVAL;
	WRITE_ONCE(t->period_ns, zq_period_ns(hz));
	return 0;
}
EXPORT_SYMBOL(zq_hrtimer_set_hz);

void zq_hrtimer_deinit(void *handle)
{
	struct zq_hrtimer *t = handle;

	if (!t)
		return;
	hrtimer_cancel(&t->timer);
	mutex_lock(&zq_lock);
	t->in_use = 0;
	mutex_unlock(&zq_lock);
}
EXPORT_SYMBOL(zq_hrtimer_deinit);

static void __exit zq_hrtimer_exit(void)
{
	int i;

	/* A user that forgot its deinit must not leave a live timer. */
	for (i = 0; i < ZQ_HRTIMER_COUNT; i++)
		if (zq_timers[i].in_use)
			hrtimer_cancel(&zq_timers[i].timer);
}
module_exit(zq_hrtimer_exit);

MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("Periodic high-resolution timer helper");
