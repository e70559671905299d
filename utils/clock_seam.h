/*
 * Test hooks of clock.cpp, compiled in only under QIRO_TEST_SEAMS, into
 * the static utils_testcore that the host unit test links, so that the
 * shared library carries none of this.  In that build the system
 * clock is never set: every clock-setting call goes to a hook, and until a
 * test installs its hooks they refuse with EPERM.  The monotonic clock
 * may be replaced as well.
 */
#ifndef QIRO_CLOCK_SEAM_H
#define QIRO_CLOCK_SEAM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

struct qiro_clock_seam {
	/* RTC device paths, tried in order. */
	const char *const *paths;
	size_t path_count;
	/* Instead of clock_settime(CLOCK_REALTIME) with whole seconds. */
	int (*set_realtime)(time_t seconds);
	/* Instead of settimeofday(NULL, tz). */
	int (*set_kernel_tz)(const struct timezone *tz);
	/* Instead of settimeofday(tv, NULL). */
	int (*set_timeofday)(const struct timeval *tv);
};

/* Installs seam (null: the refusing hooks and no paths) and puts the
 * process-wide state back to its load-time values: presence unknown, no
 * callbacks. */
void qiro__test_clock_reset(const struct qiro_clock_seam *seam);

/* Makes qiro_get_us return get_us() (null: the monotonic clock again), so
 * that a test can count the reads of the clock or move it by hand.  Not
 * touched by qiro__test_clock_reset. */
void qiro__test_clock_monotonic(uint64_t (*get_us)(void));

#endif
