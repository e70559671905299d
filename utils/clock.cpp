/*
 * Clock and RTC helpers: the two time bases (seconds since boot, monotonic
 * microseconds) and keeping the system clock and the hardware clock in step.
 * The hardware clock holds local time.  A board without a kernel RTC device
 * hands in a callback pair instead.
 */
#include "libutils.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#ifdef QIRO_TEST_SEAMS
#include "clock_seam.h"
#endif

pthread_mutex_t date_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

typedef int (*rtc_fn)(struct tm *);

/* -1 unknown, 0 absent, 1 present; fixed once known. */
std::atomic<int> g_has_rtc{-1};
std::atomic<rtc_fn> g_set_time{nullptr};
std::atomic<rtc_fn> g_get_time{nullptr};

class date_lock {
public:
	date_lock() { pthread_mutex_lock(&date_mutex); }
	~date_lock() { pthread_mutex_unlock(&date_mutex); }
	date_lock(const date_lock &) = delete;
	date_lock &operator=(const date_lock &) = delete;
};

#ifdef QIRO_TEST_SEAMS

int refuse_seconds(time_t)
{
	errno = EPERM;
	return -1;
}
int refuse_tz(const struct timezone *)
{
	errno = EPERM;
	return -1;
}
int refuse_tv(const struct timeval *)
{
	errno = EPERM;
	return -1;
}

const qiro_clock_seam kRefusingSeam = {nullptr, 0, refuse_seconds, refuse_tz,
				       refuse_tv};
qiro_clock_seam g_seam = kRefusingSeam;

const char *const *rtc_paths() { return g_seam.paths; }
size_t rtc_path_count() { return g_seam.path_count; }
int set_realtime(time_t seconds) { return g_seam.set_realtime(seconds); }
int set_kernel_tz(const struct timezone *tz)
{
	return g_seam.set_kernel_tz(tz);
}
int set_timeofday(const struct timeval *tv) { return g_seam.set_timeofday(tv); }

#else

const char *const kRtcPaths[] = {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"};

const char *const *rtc_paths() { return kRtcPaths; }
size_t rtc_path_count() { return sizeof(kRtcPaths) / sizeof(kRtcPaths[0]); }

/* The C library no longer offers stime; this is the same request. */
int set_realtime(time_t seconds)
{
	struct timespec ts;
	ts.tv_sec = seconds;
	ts.tv_nsec = 0;
	return clock_settime(CLOCK_REALTIME, &ts);
}

/*
 * The kernel's time-zone value and the time go in two calls: current C
 * libraries refuse settimeofday with both arguments.  The zone goes first:
 * on the first zone setting of a boot the kernel shifts the clock by it,
 * and the time set next overrides that shift.
 */
int set_kernel_tz(const struct timezone *tz)
{
	return settimeofday(nullptr, tz);
}
int set_timeofday(const struct timeval *tv)
{
	return settimeofday(tv, nullptr);
}

#endif

/* First RTC device of the list that opens, or -1. */
int open_rtc(int flags)
{
	const char *const *paths = rtc_paths();
	size_t n = rtc_path_count();

	for (size_t i = 0; i < n; i++) {
		int fd = open(paths[i], flags | O_CLOEXEC);
		if (fd >= 0)
			return fd;
	}
	return -1;
}

/* The kernel's rtc_time is the first nine fields of tm; copy them by name
 * rather than lean on the layout. */
void tm_to_rtc(const struct tm *tm, struct rtc_time *rtc)
{
	memset(rtc, 0, sizeof(*rtc));
	rtc->tm_sec = tm->tm_sec;
	rtc->tm_min = tm->tm_min;
	rtc->tm_hour = tm->tm_hour;
	rtc->tm_mday = tm->tm_mday;
	rtc->tm_mon = tm->tm_mon;
	rtc->tm_year = tm->tm_year;
	rtc->tm_wday = tm->tm_wday;
	rtc->tm_yday = tm->tm_yday;
	rtc->tm_isdst = tm->tm_isdst;
}

void rtc_to_tm(const struct rtc_time *rtc, struct tm *tm)
{
	tm->tm_sec = rtc->tm_sec;
	tm->tm_min = rtc->tm_min;
	tm->tm_hour = rtc->tm_hour;
	tm->tm_mday = rtc->tm_mday;
	tm->tm_mon = rtc->tm_mon;
	tm->tm_year = rtc->tm_year;
	tm->tm_wday = rtc->tm_wday;
	tm->tm_yday = rtc->tm_yday;
	tm->tm_isdst = rtc->tm_isdst;
}

/*
 * Whether the kernel takes t as the wall-clock time.  It refuses a time
 * before 1970, one past its settable range, and (kernels since 4.17) one
 * before the monotonic clock, which would put the boot before the epoch.
 * Checked before the zone is set, so that a refused time changes nothing.
 */
bool settable_time(time_t t)
{
	/* The kernel's limit: 30 years short of the 64-bit nanosecond range. */
	const int64_t kSettodMax = INT64_MAX / 1000000000 - 30LL * 365 * 86400;
	if (t < 0 || static_cast<int64_t>(t) >= kSettodMax)
		return false;
	struct timespec mono;
	if (clock_gettime(CLOCK_MONOTONIC, &mono) != 0)
		return true;
	return t > mono.tv_sec || (t == mono.tv_sec && mono.tv_nsec == 0);
}

} // namespace

#ifdef QIRO_TEST_SEAMS
void qiro__test_clock_reset(const qiro_clock_seam *seam)
{
	date_lock lock;
	g_seam = seam ? *seam : kRefusingSeam;
	g_has_rtc.store(-1);
	g_set_time.store(nullptr);
	g_get_time.store(nullptr);
}

namespace {
std::atomic<uint64_t (*)(void)> g_monotonic_hook{nullptr};
}

void qiro__test_clock_monotonic(uint64_t (*get_us)(void))
{
	g_monotonic_hook.store(get_us);
}
#endif

extern "C" {

int get_sys_uptime(void)
{
	struct sysinfo info;

	if (sysinfo(&info) != 0)
		return -1;
	return static_cast<int>(info.uptime);
}

uint64_t qiro_get_us(void)
{
	struct timespec ts;

#ifdef QIRO_TEST_SEAMS
	uint64_t (*hook)(void) = g_monotonic_hook.load();
	if (hook != nullptr)
		return hook();
#endif

	clock_gettime(CLOCK_MONOTONIC, &ts);
	/* Widen before multiplying: tv_sec is 32 bits on the target.  The
	 * nanoseconds (below 10^9) are divided in 32 bits: a 64-bit division
	 * is a long library call on ARMv5, and every timer add reads this. */
	return static_cast<uint64_t>(ts.tv_sec) * 1000000u +
	       static_cast<uint32_t>(ts.tv_nsec) / 1000u;
}

int qiro_rtc_time_callback_init(const qiro_rtc_time_callback *cb)
{
	if (!cb || !cb->set_time || !cb->get_time)
		return -1;
	g_set_time.store(cb->set_time);
	g_get_time.store(cb->get_time);
	return 0;
}

int qiro_has_rtc(void)
{
	int known = g_has_rtc.load();
	if (known >= 0)
		return known;

	date_lock lock;
	known = g_has_rtc.load();
	if (known >= 0)
		return known;
	if (g_set_time.load() && g_get_time.load()) {
		known = 1;
	} else {
		int fd = open_rtc(O_WRONLY);
		known = fd >= 0;
		if (fd >= 0)
			close(fd);
	}
	g_has_rtc.store(known);
	return known;
}

int qiro_set_time(int64_t seconds)
{
	time_t t = static_cast<time_t>(seconds);
	struct tm local;

	/* A value time_t cannot hold (32 bits on the target) or one with no
	 * calendar form is refused before anything is changed, so that no
	 * undefined broken-down time ever reaches the hardware clock. */
	if (static_cast<int64_t>(t) != seconds)
		return -1;
	if (!localtime_r(&t, &local))
		return -1;

	date_lock lock;
	if (set_realtime(t) != 0)
		return -1;

	rtc_fn set_cb = g_set_time.load();
	if (set_cb) {
		set_cb(&local);
		return 0;
	}

	int fd = open_rtc(O_WRONLY);
	if (fd < 0)
		return 0; /* no hardware clock to write */

	struct rtc_time rtc;
	local.tm_isdst = 0;
	tm_to_rtc(&local, &rtc);
	int rc = ioctl(fd, RTC_SET_TIME, &rtc);
	close(fd);
	return rc == 0 ? 0 : -1;
}

int qiro_hwclock_s(void)
{
	date_lock lock;

	/* timezone is only filled in once the zone has been read. */
	tzset();
	struct timezone tz;
	tz.tz_minuteswest = static_cast<int>(timezone / 60);
	tz.tz_dsttime = 0;

	struct tm local;
	memset(&local, 0, sizeof(local));
	rtc_fn get_cb = g_get_time.load();
	if (get_cb) {
		if (get_cb(&local) != 0)
			return -1;
	} else {
		int fd = open_rtc(O_RDONLY);
		if (fd < 0)
			return 0; /* no hardware clock: leave the clock alone */
		struct rtc_time rtc;
		memset(&rtc, 0, sizeof(rtc));
		int rc = ioctl(fd, RTC_RD_TIME, &rtc);
		close(fd);
		if (rc != 0)
			return -1;
		rtc_to_tm(&rtc, &local);
	}

	local.tm_isdst = -1;
	time_t t = mktime(&local);
	if (t == static_cast<time_t>(-1) || !settable_time(t))
		return -1;

	struct timeval tv;
	tv.tv_sec = t;
	tv.tv_usec = 0;
	if (set_kernel_tz(&tz) != 0 || set_timeofday(&tv) != 0)
		return -1;
	return 0;
}

} // extern "C"
