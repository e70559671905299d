// SPDX-License-Identifier: GPL-2.0
/*
 * kbus_ktest: a test-only user of kmsgbus's exports, driven by the VM
 * scenarios through two module parameters:
 *
 *   echo CMD > /sys/module/kbus_ktest/parameters/cmd
 *   cat /sys/module/kbus_ktest/parameters/stats
 *
 * Commands run in the writer's context, outside the input hook:
 *   selftest              the checks that need no process
 *   send MID LEN SEQ      msg_send of a pattern payload
 *   sendn MID LEN N       N msg_sends; rc is the number that failed
 *   sendto MID DST LEN SEQ
 *   pushlog               msg_push_log(3, "ktest_func", 77, "kernel says 42")
 *   attach MID, detach MID  an extra id served here (no checks)
 *   selfdetach            serve id 47 with a callback that detaches itself
 *   threads N             two kernel threads, each sending N messages to
 *                         id 43 (processes) and N to id 44 (served here)
 *   reset                 clear the counters
 *
 * Served ids: 40 and 41 (count and check what processes send), 44 (local
 * deliveries), 45 (its callback sends to 44, i.e. to an id served here,
 * from inside the input hook), 20481 (process-local).
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/atomic.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/moduleparam.h>

#include "kmsgbus.h"
#include "pattern.h"

#define KT_RETRIES	5000	/* per message, 1 ms apart */

static atomic_t n40, bad40, sender40, len40, n41, bad41;
static atomic_t cred40, uid40, pid40;	/* dms_sender_cred of the last 40 */
static atomic_t n44, bad44, n45, n20481, n47, rc47;
static atomic_t thread_lost, thread_retries;
static int last_rc;
static int selftest_fails = -1;

static int count_checked(unsigned int len, void *payload, atomic_t *n,
			 atomic_t *bad)
{
	u32 seq, tag;

	atomic_inc(n);
	if (len >= PATTERN_MIN_LEN && !pattern_check(payload, len, &seq, &tag))
		atomic_inc(bad);
	return 0;
}

static int on_40(dms_handler *h, void *payload, unsigned int len, int sender)
{
	struct dms_cred c = { -1, 0, 0 };

	atomic_set(&cred40, dms_sender_cred(h, &c));
	atomic_set(&uid40, c.uid);
	atomic_set(&pid40, c.pid);
	atomic_set(&sender40, sender);
	atomic_set(&len40, len);
	return count_checked(len, payload, &n40, &bad40);
}

/*
 * Now and then these two sleep inside the input hook (holding input_lock,
 * like a slow callback), so that on a kernel without preemption the other
 * senders still run while a dispatch is under way.
 */
static int on_41(dms_handler *h, void *payload, unsigned int len, int sender)
{
	if ((atomic_read(&n41) & 7) == 7)
		usleep_range(100, 200);
	return count_checked(len, payload, &n41, &bad41);
}

static int on_44(dms_handler *h, void *payload, unsigned int len, int sender)
{
	if ((atomic_read(&n44) & 15) == 15)
		usleep_range(100, 200);
	return count_checked(len, payload, &n44, &bad44);
}

/* Sends to an id served here while the input hook is running. */
static int on_45(dms_handler *h, void *payload, unsigned int len, int sender)
{
	unsigned char buf[32];

	atomic_inc(&n45);
	pattern_fill(buf, sizeof(buf), 45, 45);
	msg_send(44, buf, sizeof(buf));
	return 0;
}

/* Detaches its own entry, inside the input hook, under input_lock. */
static int on_47(dms_handler *h, void *payload, unsigned int len, int sender)
{
	atomic_inc(&n47);
	atomic_set(&rc47, msg_detach_handler(47, on_47));
	return 0;
}

static int on_20481(dms_handler *h, void *payload, unsigned int len,
		    int sender)
{
	atomic_inc(&n20481);
	return 0;
}

static int on_extra(dms_handler *h, void *payload, unsigned int len,
		    int sender)
{
	return 0;
}

static int fails;

static void expect(bool ok, const char *what, long got)
{
	if (ok)
		return;
	fails++;
	pr_info("kbus_ktest: FAIL %s (got %ld)\n", what, got);
}

struct lt_case {
	s32 t;
	int sec, min, hour, mday, mon, year;
};

static const struct lt_case lt_cases[] = {
	{ 0, 0, 0, 8, 1, 0, 70 },
	{ 16 * 3600, 0, 0, 0, 2, 0, 70 },
	{ -28800, 0, 0, 0, 1, 0, 70 },
	{ -28801, 59, 59, 23, 31, 11, 69 },
	{ 951782400 - 28800, 0, 0, 0, 29, 1, 100 },	/* 2000-02-29 */
	{ 0x7fffffff, 7, 14, 11, 19, 0, 138 },
};

static void selftest_time(void)
{
	struct tm tm;
	s32 t, now;
	int i;

	expect(k_time(NULL) == 0, "k_time(NULL) == 0", 0);
	now = k_time(&t);
	expect(now == t, "k_time stores what it gives", t);
	expect(abs(now - (s32)ktime_get_real_seconds()) <= 2,
	       "k_time is the wall clock", now);
	for (i = 0; i < ARRAY_SIZE(lt_cases); i++) {
		const struct lt_case *c = &lt_cases[i];

		memset(&tm, 0, sizeof(tm));
		tm.tm_wday = 99;
		tm.tm_yday = 555;
		if (k_localtime(&c->t, &tm) != &tm) {
			expect(false, "k_localtime gives tm", c->t);
			continue;
		}
		expect(tm.tm_sec == c->sec && tm.tm_min == c->min &&
		       tm.tm_hour == c->hour && tm.tm_mday == c->mday &&
		       tm.tm_mon == c->mon && tm.tm_year == c->year,
		       "k_localtime fields", c->t);
		expect(tm.tm_wday == 99 && tm.tm_yday == 555,
		       "k_localtime leaves the other fields", c->t);
	}
	t = 0;
	expect(!k_localtime(NULL, &tm), "k_localtime(NULL, tm)", 0);
	expect(!k_localtime(&t, NULL), "k_localtime(t, NULL)", 0);
}

static void selftest_box(void)
{
	unsigned char buf[16];
	int before, rc;

	pattern_fill(buf, sizeof(buf), 1, 0);
	expect(msg_get_fd() == 1, "msg_get_fd() == 1", msg_get_fd());
	rc = msg_recv_handler(1);
	expect(rc == -6, "msg_recv_handler(1) outside the hook", rc);
	rc = msg_recv_handler(2);
	expect(rc == -1, "msg_recv_handler(2)", rc);
	rc = msg_send(32, buf, sizeof(buf));
	expect(rc == -1, "msg_send(32)", rc);
	rc = msg_send(12289, buf, sizeof(buf));
	expect(rc == -1, "msg_send(12289)", rc);
	rc = msg_attach_handler(2, on_40);
	expect(rc == -1, "msg_attach_handler(2)", rc);
	rc = msg_attach_handler(40, on_40);
	expect(rc == -3, "attaching id 40 twice", rc);

	/* Local deliveries are done when the send returns. */
	before = atomic_read(&n20481);
	rc = msg_sendto(20481, buf, sizeof(buf), 0);
	expect(rc == 0 && atomic_read(&n20481) == before + 1,
	       "msg_sendto(20481, 0) reaches the local handler", rc);
	rc = msg_sendto(20481, buf, sizeof(buf), 5000);
	expect(rc == -1, "msg_sendto(20481, 5000)", rc);
	before = atomic_read(&n44);
	rc = msg_send(44, buf, sizeof(buf));
	expect(rc == 0 && atomic_read(&n44) == before + 1,
	       "msg_send(44) reaches the kernel's own handler", rc);

	rc = msg_debug(2, "ktest", 1, "x %d", 1);
	expect(rc == 0, "msg_debug", rc);
	rc = msg_debug(2, NULL, 1, "x");
	expect(rc == -1, "msg_debug without func", rc);
	rc = msg_push_log(1, "ktest", 1, NULL);
	expect(rc == -1, "msg_push_log without fmt", rc);
}

/* ---- kernel threads ------------------------------------------------- */

struct kt_job {
	int tag;
	int count;
	struct completion done;
};

static int send_retrying(u32 mid, const void *buf, u32 len)
{
	int i;

	for (i = 0; i < KT_RETRIES; i++) {
		if (msg_send(mid, buf, len) == 0)
			return 0;
		atomic_inc(&thread_retries);
		usleep_range(1000, 2000);
	}
	atomic_inc(&thread_lost);
	return -1;
}

static int kt_sender(void *arg)
{
	struct kt_job *job = arg;
	unsigned char buf[64];
	int i;

	for (i = 0; i < job->count; i++) {
		pattern_fill(buf, sizeof(buf), i, job->tag);
		send_retrying(43, buf, sizeof(buf));
		pattern_fill(buf, sizeof(buf), i, job->tag);
		send_retrying(44, buf, sizeof(buf));
		if ((i & 15) == 15)
			cond_resched();
	}
	complete(&job->done);
	return 0;
}

static int run_threads(int count)
{
	struct kt_job jobs[2];
	struct task_struct *t;
	int i, started = 0;

	for (i = 0; i < 2; i++) {
		jobs[i].tag = i + 1;
		jobs[i].count = count;
		init_completion(&jobs[i].done);
	}
	for (i = 0; i < 2; i++) {
		t = kthread_run(kt_sender, &jobs[i], "kbus_kt%d", i);
		if (IS_ERR(t))
			break;
		started++;
	}
	for (i = 0; i < started; i++)
		wait_for_completion(&jobs[i].done);
	return started == 2 ? 0 : -1;
}

/* ---- parameters ----------------------------------------------------- */

static void reset_counters(void)
{
	atomic_t *all[] = { &n40, &bad40, &sender40, &len40, &n41, &bad41,
			    &cred40, &uid40, &pid40,
			    &n44, &bad44, &n45, &n20481, &n47, &rc47,
			    &thread_lost, &thread_retries };
	int i;

	for (i = 0; i < ARRAY_SIZE(all); i++)
		atomic_set(all[i], 0);
}

static int cmd_set(const char *val, const struct kernel_param *kp)
{
	unsigned char *buf;
	u32 mid, dst, len, seq;
	int n;

	if (sscanf(val, "sendto %u %u %u %u", &mid, &dst, &len, &seq) == 4 ||
	    sscanf(val, "send %u %u %u", &mid, &len, &seq) == 3) {
		if (len > DMS_MAX_PAYLOAD + 1)
			return -EINVAL;
		buf = kmalloc(len + 1, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
		pattern_fill(buf, len, seq, 0);
		if (!strncmp(val, "sendto ", 7))
			last_rc = msg_sendto(mid, buf, len, dst);
		else
			last_rc = msg_send(mid, buf, len);
		kfree(buf);
	} else if (sscanf(val, "sendn %u %u %d", &mid, &len, &n) == 3) {
		/* n sends; the result is how many failed */
		if (len > DMS_MAX_PAYLOAD)
			return -EINVAL;
		buf = kzalloc(len + 1, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
		last_rc = 0;
		while (n-- > 0)
			if (msg_send(mid, buf, len) < 0)
				last_rc++;
		kfree(buf);
	} else if (!strncmp(val, "pushlog", 7)) {
		last_rc = msg_push_log(3, "ktest_func", 77, "kernel says %d",
				       42);
	} else if (sscanf(val, "attach %u", &mid) == 1) {
		last_rc = msg_attach_handler(mid, on_extra);
	} else if (sscanf(val, "detach %u", &mid) == 1) {
		last_rc = msg_detach_handler(mid, on_extra);
	} else if (!strncmp(val, "selfdetach", 10)) {
		atomic_set(&rc47, 1);
		last_rc = msg_attach_handler(47, on_47);
	} else if (sscanf(val, "threads %d", &n) == 1 && n > 0) {
		last_rc = run_threads(n);
	} else if (!strncmp(val, "selftest", 8)) {
		fails = 0;
		selftest_time();
		selftest_box();
		selftest_fails = fails;
		pr_info("kbus_ktest: selftest: %d failed\n", fails);
	} else if (!strncmp(val, "reset", 5)) {
		reset_counters();
	} else {
		return -EINVAL;
	}
	return 0;
}

static const struct kernel_param_ops cmd_ops = {
	.set = cmd_set,
};
module_param_cb(cmd, &cmd_ops, NULL, 0200);

static int stats_get(char *buf, const struct kernel_param *kp)
{
	return scnprintf(buf, PAGE_SIZE,
			 "n40=%d bad40=%d sender40=%d len40=%d n41=%d bad41=%d n44=%d bad44=%d n45=%d n20481=%d n47=%d rc47=%d lost=%d retries=%d rc=%d selftest=%d cred40=%d uid40=%d pid40=%d\n",
			 atomic_read(&n40), atomic_read(&bad40),
			 atomic_read(&sender40), atomic_read(&len40),
			 atomic_read(&n41), atomic_read(&bad41),
			 atomic_read(&n44), atomic_read(&bad44),
			 atomic_read(&n45), atomic_read(&n20481),
			 atomic_read(&n47), atomic_read(&rc47),
			 atomic_read(&thread_lost),
			 atomic_read(&thread_retries), last_rc,
			 selftest_fails, atomic_read(&cred40),
			 atomic_read(&uid40), atomic_read(&pid40));
}

static const struct kernel_param_ops stats_ops = {
	.get = stats_get,
};
module_param_cb(stats, &stats_ops, NULL, 0444);

static const struct {
	u32 mid;
	dms_msg_cb cb;
} served[] = {
	{ 40, on_40 }, { 41, on_41 }, { 44, on_44 }, { 45, on_45 },
	{ 20481, on_20481 },
};

static int __init kbus_ktest_init(void)
{
	int i, rc;

	for (i = 0; i < ARRAY_SIZE(served); i++) {
		rc = msg_attach_handler(served[i].mid, served[i].cb);
		if (rc < 0) {
			pr_err("kbus_ktest: attach %u: %d\n", served[i].mid,
			       rc);
			while (--i >= 0)
				msg_detach_handler(served[i].mid,
						   served[i].cb);
			return -EIO;
		}
	}
	return 0;
}

static void __exit kbus_ktest_exit(void)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(served); i++)
		msg_detach_handler(served[i].mid, served[i].cb);
	msg_detach_handler(47, on_47);
}

module_init(kbus_ktest_init);
module_exit(kbus_ktest_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kbus_ktest");
