/*
 * What the bus logic needs from its surroundings: allocation, printing,
 * sleeping, time, one-time initialisation, a static lock and lists.  The
 * same bus sources build as user code (libmsgbus) and as kernel code
 * (kmsgbus); this header is the only place where the two differ.
 */
#ifndef DMS_PORT_H
#define DMS_PORT_H

#ifdef __KERNEL__

#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/list.h>
#include <linux/delay.h>
#include <linux/spinlock.h>
#include <linux/atomic.h>
#include <linux/timekeeping.h>
#include <linux/errno.h>
#include <linux/printk.h>
#include <linux/ratelimit.h>
#include <linux/sched.h>

/*
 * Every caller is in process context and may sleep: the input hook runs
 * in the task that sent the datagram, the exports are for process context
 * only, and the endpoint's locks are mutexes.  So the allocations wait for
 * memory rather than fail at the first shortage.
 */
static inline void *dms_alloc(size_t n)
{
	return kmalloc(n, GFP_KERNEL);
}

static inline void dms_free(void *p)
{
	kfree(p);
}

/* The kernel copy prints nothing; the arguments are still type-checked. */
static inline __printf(3, 4)
void dms_print(const char *func, int line, const char *fmt, ...)
{
}

/* The stamped console line of msg_debug: none in the kernel. */
static inline void dms_vprint_stamped(const char *func, int line,
				      const char *fmt, va_list ap)
{
}

static inline void dms_sleep_ms(unsigned int ms)
{
	msleep(ms);
}

static inline int32_t dms_now(void)
{
	return (int32_t)ktime_get_real_seconds();
}

typedef atomic_t dms_once_t;
#define DMS_ONCE_INIT ATOMIC_INIT(0)

/* 0: not run, 1: running, 2: done. */
static inline void dms_once(dms_once_t *once, void (*fn)(void))
{
	if (atomic_read(once) == 2)
		return;
	if (atomic_cmpxchg(once, 0, 1) == 0) {
		fn();
		/* what fn wrote is seen before the done state */
		smp_mb();
		atomic_set(once, 2);
		return;
	}
	while (atomic_read(once) != 2)
		cpu_relax();
	/* pairs with the barrier before the done state */
	smp_rmb();
}

/* p's value is opaque to the optimiser from here on. */
#define dms_hide_ptr(p) OPTIMIZER_HIDE_VAR(p)

#define DMS_DEFINE_LOCK(name) DEFINE_SPINLOCK(name)
#define dms_lock_global(l) spin_lock(l)
#define dms_unlock_global(l) spin_unlock(l)

/* The task running a callback, so that the callback's own calls can tell. */
typedef struct task_struct *dms_task_t;

static inline dms_task_t dms_task_self(void)
{
	return current;
}

static inline int dms_task_same(dms_task_t a, dms_task_t b)
{
	return a == b;
}

/* A failed send whose destination port no socket holds any more. */
static inline int dms_port_gone(int ret)
{
	return ret == -ECONNREFUSED;
}

/*
 * The few lines that the kernel copy does print, about what other
 * processes make it refuse: rate-limited, as any process can cause them.
 */
#define DMS_WARN(fmt, ...) \
	pr_warn_ratelimited(fmt " | error\n", ##__VA_ARGS__)

#else /* user space */

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <pthread.h>
#include "libutils.h"

/* The kernel's name for a packed type. */
#ifndef __packed
#define __packed __attribute__((__packed__))
#endif

/* The bus code names lists the kernel's way; libutils has the same ones. */
#define list_head list_link
#ifndef container_of
#define container_of(ptr, type, member) \
	((type *)(void *)((char *)(ptr) - offsetof(type, member)))
#endif
#define list_entry(ptr, type, member) container_of(ptr, type, member)

#ifdef __cplusplus
extern "C" {
#endif

void *dms_alloc(size_t n);
void dms_free(void *p);
void dms_print(const char *func, int line, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
void dms_vprint_stamped(const char *func, int line, const char *fmt,
			va_list ap) __attribute__((format(printf, 3, 0)));
void dms_sleep_ms(unsigned int ms);
int32_t dms_now(void);

typedef pthread_once_t dms_once_t;
#define DMS_ONCE_INIT PTHREAD_ONCE_INIT
#define dms_once(once, fn) pthread_once(once, fn)

#define dms_hide_ptr(p) __asm__("" : "+r"(p))

#define DMS_DEFINE_LOCK(name) pthread_mutex_t name = PTHREAD_MUTEX_INITIALIZER
#define dms_lock_global(l) pthread_mutex_lock(l)
#define dms_unlock_global(l) pthread_mutex_unlock(l)

typedef pthread_t dms_task_t;
#define dms_task_self() pthread_self()
#define dms_task_same(a, b) pthread_equal(a, b)

/* Right after a failed network_send: the destination port has no socket. */
static inline int dms_port_gone(int ret)
{
	return ret < 0 && errno == ECONNREFUSED;
}

#define DMS_WARN(fmt, ...) \
	dms_print(__func__, __LINE__, fmt "\n", ##__VA_ARGS__)

#ifdef DMS_TEST_HOOKS
/*
 * Test build only: make the n-th allocation from now fail (0: none), and
 * count the allocations still outstanding; see every printed line.
 */
extern int dms_port_fail_alloc_at;
extern long dms_port_live_allocs;
extern void (*dms_port_print_hook)(const char *line);
/* Non-zero: lines are rate-limited as in the library (off by default). */
extern int dms_port_print_limit;
#endif

#ifdef __cplusplus
}
#endif

#endif /* __KERNEL__ */

#ifdef __cplusplus
extern "C" {
#endif
struct dms_cred;

/*
 * The credentials of the datagram that the last network_receive of this
 * task took from fd, once: 0, or -1 when that receive gave none.  Each
 * transport (the user sockets, the kernel's input hook) provides it.
 */
int dms_port_recv_cred(int fd, struct dms_cred *cred);
#ifdef __cplusplus
}
#endif

/* "[func()]:[line]: text" on the console (nothing in the kernel). */
#define DMS_PR(...) dms_print(__func__, __LINE__, __VA_ARGS__)

#endif /* DMS_PORT_H */
