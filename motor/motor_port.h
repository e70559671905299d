/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the driver's logic needs from its surroundings.  The geometry,
 * the stepping engine, the calibration and the command dispatcher are
 * kernel code; in the kernel this header only gathers the kernel's own
 * headers.  On the host the same sources build against the small
 * stand-ins below (types, locks, work items, sleeps, GPIO lines, user
 * copies, the kernel log), which motor/tests implement with a simulated
 * clock, timer and head, so every branch is tested fast.
 */
#ifndef MOTOR_PORT_H
#define MOTOR_PORT_H

#ifdef __KERNEL__

#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/mutex.h>
#include <linux/workqueue.h>
#include <linux/delay.h>
#include <linux/math64.h>
#include <linux/irqflags.h>
#include <linux/gpio.h>
#include <linux/uaccess.h>
#include <linux/printk.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include "qiro_compat.h"

/*
 * A sleep of a waiting caller that only a fatal signal ends early (then
 * -EINTR); other signals leave it sleeping, as a plain msleep would.
 */
static inline int motor_sleep_killable(unsigned int ms)
{
	schedule_timeout_killable(msecs_to_jiffies(ms) + 1);
	return fatal_signal_pending(current) ? -EINTR : 0;
}

#else /* host build */

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <errno.h>
#include <sys/types.h>
#include <linux/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t s8;
typedef uint8_t u8;
typedef int16_t s16;
typedef uint16_t u16;
typedef int32_t s32;
typedef uint32_t u32;
typedef int64_t s64;
#define S16_MAX INT16_MAX

static inline s64 div_s64(s64 dividend, s32 divisor)
{
	return dividend / divisor;
}

#define __user
#define ENOIOCTLCMD 515

#ifndef container_of
#define container_of(ptr, type, member) \
	((type *)(void *)((char *)(ptr) - offsetof(type, member)))
#endif
#define READ_ONCE(x) (x)
#define abs(x) ((x) < 0 ? -(x) : (x))
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

static inline long strscpy(char *dst, const char *src, size_t size)
{
	size_t n = strnlen(src, size);

	if (n == size) {
		if (size)
			dst[--n] = 0;
		memcpy(dst, src, n);
		return -E2BIG;
	}
	memcpy(dst, src, n + 1);
	return (long)n;
}

/* The kernel log: every line goes to the test's capture. */
#define KERN_ERR	"<3>"
#define KERN_INFO	"<6>"
#define KERN_DEFAULT	""
void printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define pr_err(...) printk(KERN_ERR __VA_ARGS__)
#define KERN_WARNING	"<4>"
#define pr_warn(...) printk(KERN_WARNING __VA_ARGS__)
#define pr_info(...) printk(KERN_INFO __VA_ARGS__)

/* One thread: a lock taken twice is a deadlock, which the fake reports. */
struct mutex {
	int held;
};
void mutex_init(struct mutex *m);
void mutex_lock(struct mutex *m);
void mutex_unlock(struct mutex *m);

/* Work items run when the simulated clock moves (msleep) or are flushed. */
struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);
struct work_struct {
	work_func_t func;
	int pending;
	int running;
};
#define INIT_WORK(w, f) \
	do { (w)->func = (f); (w)->pending = 0; (w)->running = 0; } while (0)
int schedule_work(struct work_struct *work);
int flush_work(struct work_struct *work);
int cancel_work_sync(struct work_struct *work);

void msleep(unsigned int ms);
/* The fake's clock moves; -EINTR once the test has "killed" the caller. */
int motor_sleep_killable(unsigned int ms);

/* One processor and no real interrupts: the tick runs inside msleep. */
#define local_irq_save(flags) ((void)(flags = 0))
#define local_irq_restore(flags) ((void)(flags))

/* Legacy GPIO numbers, as the kernel's array request takes them. */
#define GPIOF_DIR_IN		1
#define GPIOF_IN		GPIOF_DIR_IN
#define GPIOF_OUT_INIT_LOW	0
#define GPIOF_OUT_INIT_HIGH	2
struct gpio {
	unsigned int gpio;
	unsigned long flags;
	const char *label;
};
int gpio_request_array(const struct gpio *array, size_t num);
void gpio_free_array(const struct gpio *array, size_t num);
int gpio_request(unsigned int gpio, const char *label);
int gpio_direction_input(unsigned int gpio);
void gpio_free(unsigned int gpio);
void gpio_set_value(unsigned int gpio, int value);
int gpio_get_value(unsigned int gpio);

/* A user pointer below 4096 (null included) is an inaccessible range. */
int qiro_access_ok(const void __user *addr, unsigned long size);
unsigned long copy_from_user(void *to, const void __user *from,
			     unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from,
			   unsigned long n);

/* Registration records exist only in the kernel. */
struct cdev {
	int unused;
};
#ifndef __cplusplus
struct class;
#endif
struct device;

#ifdef __cplusplus
}
#endif

#endif /* __KERNEL__ */

#endif /* MOTOR_PORT_H */
