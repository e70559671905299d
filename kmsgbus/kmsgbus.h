/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What kmsgbus offers other kernel code: the message-box calls of the bus
 * (declared in libmsgbus.h), run on the kernel endpoint (uid 0), and two
 * time helpers.  The calls may sleep: use them from process context.
 */
#ifndef KMSGBUS_H
#define KMSGBUS_H

#include <linux/types.h>
#include <linux/time.h>

#include "libmsgbus.h"

/* Local time of the device: the kernel keeps no zone (UTC+8). */
#define K_TZ_OFFSET	28800

/* Wall-clock seconds, stored at *t and returned; 0 for a null t. */
s32 k_time(s32 *t);

/*
 * Seconds, minutes, hours, day (1..31), month (0..11) and years since
 * 1900 of *t in local time, stored into tm; the other fields of tm are
 * left alone.  Gives tm, or NULL when either argument is NULL.
 */
struct tm *k_localtime(const s32 *t, struct tm *tm);

#endif /* KMSGBUS_H */
