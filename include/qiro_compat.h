/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The few kernel interfaces that changed between Linux 4.4 (the device)
 * and the newer kernel the modules are also built and tested against.
 * Shared by the project's modules; keep each guard small and obvious.
 */
#ifndef QIRO_COMPAT_H
#define QIRO_COMPAT_H

#include <linux/version.h>
#include <linux/time.h>
#include <linux/uaccess.h>
#include <linux/device.h>

/*
 * Calendar conversion of seconds since the epoch plus an offset.  Before
 * 4.8 only the time_t form exists; the offset is added after the split
 * into days, so a 32-bit time_t is enough there.
 */
static inline void qiro_time_to_tm(s64 secs, int offset, struct tm *tm)
{
#if KERNEL_VERSION(4, 8, 0) <= LINUX_VERSION_CODE
	time64_to_tm(secs, offset, tm);
#else
	time_to_tm((time_t)secs, offset, tm);
#endif
}

/* access_ok() lost its first argument (the access type) in 5.0. */
#if KERNEL_VERSION(5, 0, 0) <= LINUX_VERSION_CODE
#define qiro_access_ok(addr, size) access_ok(addr, size)
#else
#define qiro_access_ok(addr, size) access_ok(VERIFY_WRITE, addr, size)
#endif

/* class_create() lost its owner argument in 6.4. */
#if KERNEL_VERSION(6, 4, 0) <= LINUX_VERSION_CODE
#define qiro_class_create(name) class_create(name)
#else
#define qiro_class_create(name) class_create(THIS_MODULE, name)
#endif

/* The signal helpers (fatal_signal_pending) moved out of sched.h in 4.11. */
#if KERNEL_VERSION(4, 11, 0) <= LINUX_VERSION_CODE
#include <linux/sched/signal.h>
#else
#include <linux/sched.h>
#endif

#endif /* QIRO_COMPAT_H */
