// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only watchdog for the virtual device, never shipped.  It registers
 * through the kernel's watchdog core like a hardware driver, so user space
 * sees an ordinary /dev/watchdog, but it never resets the board: it only
 * records what was asked of it, in order, with the time of each request.
 * The record is read from debugfs, testwdt/events, one line per event:
 *
 *	SECONDS.MICROS EVENT [VALUE]
 *
 * EVENT is one of "options" (WDIOC_SETOPTIONS, VALUE the option word),
 * "settimeout" (WDIOC_SETTIMEOUT, VALUE the seconds asked), "keepalive"
 * (WDIOC_KEEPALIVE), and the core's calls "start", "stop", "ping" and
 * "timeout" (VALUE the timeout set).  The first line counts the events
 * that did not fit ("lost N").  The time is the monotonic clock, the base
 * of the guest's uptime.
 */
#include <linux/debugfs.h>
#include <linux/init.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>
#include <linux/watchdog.h>

#define TESTWDT_EVENTS 4096

enum testwdt_kind {
	EV_OPTIONS,
	EV_SETTIMEOUT,
	EV_KEEPALIVE,
	EV_START,
	EV_STOP,
	EV_PING,
	EV_TIMEOUT,
};

static const char *const testwdt_names[] = {
	[EV_OPTIONS] = "options",
	[EV_SETTIMEOUT] = "settimeout",
	[EV_KEEPALIVE] = "keepalive",
	[EV_START] = "start",
	[EV_STOP] = "stop",
	[EV_PING] = "ping",
	[EV_TIMEOUT] = "timeout",
};

struct testwdt_event {
	u64 ns;
	enum testwdt_kind kind;
	int value;
	bool has_value;
};

static struct testwdt_event testwdt_log[TESTWDT_EVENTS];
static unsigned int testwdt_count;
static unsigned int testwdt_lost;
static DEFINE_MUTEX(testwdt_lock);
static struct dentry *testwdt_dir;

static void testwdt_note(enum testwdt_kind kind, bool has_value, int value)
{
	mutex_lock(&testwdt_lock);
	if (testwdt_count < TESTWDT_EVENTS) {
		struct testwdt_event *e = &testwdt_log[testwdt_count++];

		e->ns = ktime_get_ns();
		e->kind = kind;
		e->has_value = has_value;
		e->value = value;
	} else {
		testwdt_lost++;
	}
	mutex_unlock(&testwdt_lock);
}

static int testwdt_start(struct watchdog_device *wdd)
{
	testwdt_note(EV_START, false, 0);
	return 0;
}

static int testwdt_stop(struct watchdog_device *wdd)
{
	testwdt_note(EV_STOP, false, 0);
	return 0;
}

static int testwdt_ping(struct watchdog_device *wdd)
{
	testwdt_note(EV_PING, false, 0);
	return 0;
}

static int testwdt_set_timeout(struct watchdog_device *wdd, unsigned int t)
{
	testwdt_note(EV_TIMEOUT, true, t);
	wdd->timeout = t;
	return 0;
}

/*
 * Sees every request first; the core then carries it out as usual.
 * copy_from_user, not get_user: with 6.1's KASAN on ARM, gcc places the
 * sanitizer's calls between get_user's register variables and its asm,
 * so the pointer handed on is the sanitizer's and every request failed
 * with EFAULT.
 */
static long testwdt_ioctl(struct watchdog_device *wdd, unsigned int cmd,
			  unsigned long arg)
{
	const void __user *p = (const void __user *)arg;
	int val;

	switch (cmd) {
	case WDIOC_SETOPTIONS:
		if (copy_from_user(&val, p, sizeof(val)))
			return -EFAULT;
		testwdt_note(EV_OPTIONS, true, val);
		break;
	case WDIOC_SETTIMEOUT:
		if (copy_from_user(&val, p, sizeof(val)))
			return -EFAULT;
		testwdt_note(EV_SETTIMEOUT, true, val);
		break;
	case WDIOC_KEEPALIVE:
		testwdt_note(EV_KEEPALIVE, false, 0);
		break;
	}
	return -ENOIOCTLCMD;
}

static const struct watchdog_info testwdt_info = {
	.options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE,
	.identity = "testwdt",
};

static const struct watchdog_ops testwdt_ops = {
	.owner = THIS_MODULE,
	.start = testwdt_start,
	.stop = testwdt_stop,
	.ping = testwdt_ping,
	.set_timeout = testwdt_set_timeout,
	.ioctl = testwdt_ioctl,
};

static struct watchdog_device testwdt_dev = {
	.info = &testwdt_info,
	.ops = &testwdt_ops,
	.timeout = 60,
	.min_timeout = 1,
	.max_timeout = 3600,
};

static int testwdt_show(struct seq_file *s, void *unused)
{
	unsigned int i;

	mutex_lock(&testwdt_lock);
	seq_printf(s, "lost %u\n", testwdt_lost);
	for (i = 0; i < testwdt_count; i++) {
		const struct testwdt_event *e = &testwdt_log[i];
		u64 us = e->ns;
		u32 frac = do_div(us, NSEC_PER_SEC) / NSEC_PER_USEC;

		seq_printf(s, "%llu.%06u %s", us, frac, testwdt_names[e->kind]);
		if (e->has_value)
			seq_printf(s, " %d", e->value);
		seq_putc(s, '\n');
	}
	mutex_unlock(&testwdt_lock);
	return 0;
}

static int testwdt_open(struct inode *inode, struct file *file)
{
	return single_open(file, testwdt_show, NULL);
}

static const struct file_operations testwdt_fops = {
	.owner = THIS_MODULE,
	.open = testwdt_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.release = single_release,
};

static int __init testwdt_init(void)
{
	int ret;

	watchdog_set_nowayout(&testwdt_dev, false);
	ret = watchdog_register_device(&testwdt_dev);
	if (ret)
		return ret;
	testwdt_dir = debugfs_create_dir("testwdt", NULL);
	debugfs_create_file("events", 0444, testwdt_dir, NULL, &testwdt_fops);
	pr_info("testwdt: registered as watchdog%d\n", testwdt_dev.id);
	return 0;
}

static void __exit testwdt_exit(void)
{
	debugfs_remove_recursive(testwdt_dir);
	watchdog_unregister_device(&testwdt_dev);
}

module_init(testwdt_init);
module_exit(testwdt_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("recording test watchdog of the virtual device");
/* Loaded on demand when /dev/watchdog is opened and no watchdog exists. */
MODULE_ALIAS("char-major-10-130");
