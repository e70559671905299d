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
#include <linux/fs.h>
#include <linux/seq_file.h>
#include <linux/debugfs.h>
#include <linux/gpio/driver.h>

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

/* gpiochip_add() took the place of gpiochip_add_data() before 4.5. */
#if KERNEL_VERSION(4, 5, 0) <= LINUX_VERSION_CODE
#define qiro_gpiochip_add(gc) gpiochip_add_data(gc, NULL)
#else
#define qiro_gpiochip_add(gc) gpiochip_add(gc)
#endif

/* get_direction()'s results got names in 5.5; the values stayed. */
#if KERNEL_VERSION(5, 5, 0) > LINUX_VERSION_CODE
#define GPIO_LINE_DIRECTION_IN	1
#define GPIO_LINE_DIRECTION_OUT	0
#endif

/* A seq_file shown by NAME_show(), as file operations NAME_fops (4.16). */
#if KERNEL_VERSION(4, 16, 0) > LINUX_VERSION_CODE
#define DEFINE_SHOW_ATTRIBUTE(name)					\
static int name##_open(struct inode *inode, struct file *file)		\
{									\
	return single_open(file, name##_show, inode->i_private);	\
}									\
static const struct file_operations name##_fops = {			\
	.owner = THIS_MODULE,						\
	.open = name##_open,						\
	.read = seq_read,						\
	.llseek = seq_lseek,						\
	.release = single_release,					\
}
#endif

/*
 * Before 4.7 debugfs had no guard against removal during a call, so every
 * file was what 4.7 calls "unsafe", and the plain simple attribute (which
 * parses a signed number there) is the debugfs attribute.
 */
#if KERNEL_VERSION(4, 7, 0) > LINUX_VERSION_CODE
#define debugfs_create_file_unsafe debugfs_create_file
#define DEFINE_DEBUGFS_ATTRIBUTE_SIGNED DEFINE_SIMPLE_ATTRIBUTE
#endif

#endif /* QIRO_COMPAT_H */
