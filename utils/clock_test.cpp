/*
 * Host tests of the clock helpers.  clock.cpp is built into this binary
 * with its test hooks: nothing here can set this machine's clock (the hooks
 * record the requests instead) and the RTC path list points into a
 * temporary folder.  The real clock and RTC are exercised in the VM.
 */
#include "libutils.h"
#include "clock_seam.h"

#include <gtest/gtest.h>

#include <climits>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

/* What the hooks and callbacks saw. */
struct record {
	std::vector<time_t> realtime;
	std::vector<struct timezone> tz;
	std::vector<struct timeval> tv;
	int realtime_rc = 0;
	int tz_rc = 0;
	int tv_rc = 0;
	std::vector<struct tm> set_cb;
	int get_cb_calls = 0;
	int get_cb_rc = 0;
	struct tm get_cb_value = {};
	bool lock_held_in_cb = true;
	const char *tag = "";
} rec;

int hook_realtime(time_t s)
{
	rec.realtime.push_back(s);
	return rec.realtime_rc;
}
int hook_tz(const struct timezone *tz)
{
	rec.tz.push_back(*tz);
	return rec.tz_rc;
}
int hook_tv(const struct timeval *tv)
{
	rec.tv.push_back(*tv);
	return rec.tv_rc;
}

bool date_mutex_busy()
{
	if (pthread_mutex_trylock(&date_mutex) == 0) {
		pthread_mutex_unlock(&date_mutex);
		return false;
	}
	return true;
}

int set_cb_a(struct tm *tm)
{
	rec.lock_held_in_cb = rec.lock_held_in_cb && date_mutex_busy();
	rec.set_cb.push_back(*tm);
	rec.tag = "a";
	return 0;
}
int set_cb_b(struct tm *tm)
{
	rec.set_cb.push_back(*tm);
	rec.tag = "b";
	return 0;
}
int get_cb(struct tm *tm)
{
	rec.lock_held_in_cb = rec.lock_held_in_cb && date_mutex_busy();
	rec.get_cb_calls++;
	*tm = rec.get_cb_value;
	return rec.get_cb_rc;
}

/* Counts the opens of files, to show which RTC path was used. */
class open_watch {
public:
	open_watch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
	~open_watch()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	int add(const std::string &path)
	{
		return inotify_add_watch(fd_, path.c_str(), IN_OPEN);
	}
	/* Opens seen per watch descriptor since the last call. */
	std::vector<int> drain()
	{
		std::vector<int> seen;
		alignas(struct inotify_event) char buf[4096];
		ssize_t n;
		while ((n = read(fd_, buf, sizeof(buf))) > 0) {
			for (char *p = buf; p < buf + n;) {
				struct inotify_event ev;
				memcpy(&ev, p, sizeof(ev));
				seen.push_back(ev.wd);
				p += sizeof(ev) + ev.len;
			}
		}
		return seen;
	}

private:
	int fd_;
};

class Clock : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/qiro-clock-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		const char *tz = getenv("TZ");
		had_tz_ = tz != nullptr;
		if (tz)
			old_tz_ = tz;
		rec = record();
		use_paths({});
	}
	void TearDown() override
	{
		qiro__test_clock_reset(nullptr);
		for (const std::string &f : files_)
			unlink(f.c_str());
		rmdir(dir_.c_str());
		if (had_tz_)
			setenv("TZ", old_tz_.c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
	}

	/* Resets the process-wide state with this RTC path list. */
	void use_paths(const std::vector<std::string> &names)
	{
		paths_.clear();
		for (const std::string &n : names)
			paths_.push_back(dir_ + "/" + n);
		cpaths_.clear();
		for (const std::string &p : paths_)
			cpaths_.push_back(p.c_str());
		qiro_clock_seam seam = {cpaths_.data(), cpaths_.size(),
					hook_realtime, hook_tz, hook_tv};
		qiro__test_clock_reset(&seam);
	}
	std::string make_file(const std::string &name)
	{
		std::string p = dir_ + "/" + name;
		int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
		EXPECT_GE(fd, 0);
		close(fd);
		files_.push_back(p);
		return p;
	}
	void set_tz(const char *tz)
	{
		setenv("TZ", tz, 1);
		tzset();
	}
	typedef int (*rtc_set)(struct tm *);
	static void register_pair(rtc_set set = set_cb_a)
	{
		qiro_rtc_time_callback cb = {set, get_cb};
		ASSERT_EQ(qiro_rtc_time_callback_init(&cb), 0);
	}

	std::string dir_;
	std::vector<std::string> paths_;
	std::vector<const char *> cpaths_;
	std::vector<std::string> files_;
	bool had_tz_ = false;
	std::string old_tz_;
};

TEST(ClockBases, UptimeAndMicrosecondsFollowTheKernelClocks)
{
	struct timespec b0, b1, m0, m1;

	clock_gettime(CLOCK_BOOTTIME, &b0);
	int up = get_sys_uptime();
	clock_gettime(CLOCK_BOOTTIME, &b1);
	/* The kernel rounds a part second up. */
	EXPECT_GE(up, b0.tv_sec);
	EXPECT_LE(up, b1.tv_sec + 1);

	uint64_t prev = 0;
	for (int i = 0; i < 1000; i++) {
		clock_gettime(CLOCK_MONOTONIC, &m0);
		uint64_t us = qiro_get_us();
		clock_gettime(CLOCK_MONOTONIC, &m1);
		uint64_t lo = uint64_t(m0.tv_sec) * 1000000u + m0.tv_nsec / 1000;
		uint64_t hi = uint64_t(m1.tv_sec) * 1000000u + m1.tv_nsec / 1000;
		ASSERT_LE(lo, us);
		ASSERT_LE(us, hi);
		ASSERT_GE(us, prev);
		prev = us;
	}
}

TEST_F(Clock, CallbackPairNeedsBothPointers)
{
	register_pair(set_cb_a);

	const qiro_rtc_time_callback half_set = {set_cb_b, nullptr};
	const qiro_rtc_time_callback half_get = {nullptr, get_cb};
	const qiro_rtc_time_callback *bad[] = {nullptr, &half_set, &half_get};
	for (const qiro_rtc_time_callback *cb : bad)
		EXPECT_EQ(qiro_rtc_time_callback_init(cb), -1);

	/* The first pair is still the one in force. */
	ASSERT_EQ(qiro_set_time(1000000000), 0);
	ASSERT_EQ(rec.set_cb.size(), 1u);
	EXPECT_STREQ(rec.tag, "a");

	register_pair(set_cb_b);
	ASSERT_EQ(qiro_set_time(1000000000), 0);
	EXPECT_STREQ(rec.tag, "b");
}

TEST_F(Clock, WithoutDeviceOrCallbacksOnlyTheSystemClockIsSet)
{
	use_paths({"rtc", "rtc0", "misc-rtc"}); /* none exists */

	EXPECT_EQ(qiro_has_rtc(), 0);
	EXPECT_EQ(qiro_set_time(1234567890), 0);
	ASSERT_EQ(rec.realtime.size(), 1u);
	EXPECT_EQ(rec.realtime[0], 1234567890);

	EXPECT_EQ(qiro_hwclock_s(), 0);
	EXPECT_TRUE(rec.tz.empty());
	EXPECT_TRUE(rec.tv.empty());

	/* The answer is kept even when a pair comes later... */
	register_pair();
	EXPECT_EQ(qiro_has_rtc(), 0);
	/* ...though the pair itself is used from now on. */
	EXPECT_EQ(qiro_set_time(1234567890), 0);
	EXPECT_EQ(rec.set_cb.size(), 1u);
}

TEST_F(Clock, CallbackPairStandsInForTheDevice)
{
	std::string dev = make_file("rtc0");
	use_paths({"rtc0"});
	open_watch watch;
	int wd = watch.add(dev);
	ASSERT_GE(wd, 0);

	register_pair();
	EXPECT_EQ(qiro_has_rtc(), 1);

	EXPECT_EQ(qiro_set_time(1500000000), 0);
	EXPECT_EQ(rec.realtime.size(), 1u);
	EXPECT_EQ(rec.set_cb.size(), 1u);

	set_tz("UTC0");
	rec.get_cb_value = rec.set_cb[0];
	EXPECT_EQ(qiro_hwclock_s(), 0);
	EXPECT_EQ(rec.get_cb_calls, 1);
	ASSERT_EQ(rec.tv.size(), 1u);
	EXPECT_EQ(rec.tv[0].tv_sec, 1500000000);

	EXPECT_TRUE(rec.lock_held_in_cb);
	EXPECT_TRUE(watch.drain().empty()) << "the device was opened";
}

TEST_F(Clock, FirstDeviceThatOpensIsUsed)
{
	std::string a = make_file("rtc0");
	std::string b = make_file("misc-rtc");
	use_paths({"missing", "rtc0", "misc-rtc"});
	open_watch watch;
	int wa = watch.add(a);
	int wb = watch.add(b);
	ASSERT_GE(wa, 0);
	ASSERT_GE(wb, 0);

	/* Drained after each call: the kernel merges repeated events. */
	const std::vector<int> only_a = {wa};
	EXPECT_EQ(qiro_has_rtc(), 1);
	EXPECT_EQ(watch.drain(), only_a);
	/* A plain file takes no RTC ioctl: both directions fail, and the
	 * failure to load leaves the system clock alone. */
	EXPECT_EQ(qiro_set_time(1500000000), -1);
	EXPECT_EQ(rec.realtime.size(), 1u);
	EXPECT_EQ(watch.drain(), only_a);
	EXPECT_EQ(qiro_hwclock_s(), -1);
	EXPECT_TRUE(rec.tv.empty());
	EXPECT_EQ(watch.drain(), only_a);

	/* Presence, once found, does not follow the device away. */
	unlink(a.c_str());
	unlink(b.c_str());
	EXPECT_EQ(qiro_has_rtc(), 1);
	EXPECT_EQ(qiro_set_time(1500000000), 0);
	EXPECT_EQ(qiro_hwclock_s(), 0);
}

TEST_F(Clock, RefusedSystemClockStopsBeforeTheHardwareClock)
{
	register_pair();
	rec.realtime_rc = -1;
	EXPECT_EQ(qiro_set_time(1500000000), -1);
	EXPECT_TRUE(rec.set_cb.empty());

	set_tz("UTC0");
	rec.get_cb_value.tm_year = 100;
	rec.get_cb_value.tm_mday = 1;
	rec.tz_rc = -1;
	EXPECT_EQ(qiro_hwclock_s(), -1);
	EXPECT_TRUE(rec.tv.empty());
	rec.tz_rc = 0;
	rec.tv_rc = -1;
	EXPECT_EQ(qiro_hwclock_s(), -1);
}

TEST_F(Clock, TimesWithoutCalendarFormAreRefusedUntouched)
{
	register_pair();
	std::vector<int64_t> bad = {INT64_MAX, INT64_MIN};
	if (sizeof(time_t) < 8) {
		bad.push_back(int64_t(1) << 32); /* past the 32-bit time_t */
		bad.push_back(int64_t(INT32_MAX) + 1);
	}
	for (int64_t s : bad)
		EXPECT_EQ(qiro_set_time(s), -1) << s;
	EXPECT_TRUE(rec.realtime.empty());
	EXPECT_TRUE(rec.set_cb.empty());
}

TEST_F(Clock, HardwareClockReadFailuresChangeNothing)
{
	register_pair();
	set_tz("UTC0");

	rec.get_cb_rc = 1;
	EXPECT_EQ(qiro_hwclock_s(), -1);

	/* Fields whose sum no year holds. */
	rec.get_cb_rc = 0;
	rec.get_cb_value = {};
	rec.get_cb_value.tm_year = INT_MAX;
	rec.get_cb_value.tm_mon = INT_MAX;
	rec.get_cb_value.tm_mday = 1;
	EXPECT_EQ(qiro_hwclock_s(), -1);

	EXPECT_EQ(rec.get_cb_calls, 2);
	EXPECT_TRUE(rec.tv.empty());
}

/* Times the kernel refuses to set: before 1970, before the monotonic
 * clock (the machine's uptime), and past its settable range.  They are
 * refused before the zone is given to the kernel, so that nothing
 * changes; a zone set for a time that then fails would stay. */
TEST_F(Clock, RefusedHardwareClockTimesChangeNothing)
{
	struct refused_case {
		const char *tz;
		int year, mon, mday, hour, min, sec;
	} cases[] = {
		{"UTC0", 69, 11, 31, 23, 0, 0},  /* -3600 */
		{"CST-8", 70, 0, 1, 2, 0, 0},    /* -21600 */
		{"ABC-0:01", 70, 0, 1, 0, 1, 0}, /* 0, before the uptime */
		{"UTC0", 400, 0, 1, 0, 0, 0},    /* 2300 */
	};
	register_pair();
	for (const refused_case &c : cases) {
		SCOPED_TRACE(std::string(c.tz) + " year " + std::to_string(c.year));
		rec = record();
		set_tz(c.tz);
		rec.get_cb_value.tm_year = c.year;
		rec.get_cb_value.tm_mon = c.mon;
		rec.get_cb_value.tm_mday = c.mday;
		rec.get_cb_value.tm_hour = c.hour;
		rec.get_cb_value.tm_min = c.min;
		rec.get_cb_value.tm_sec = c.sec;
		EXPECT_EQ(qiro_hwclock_s(), -1);
		EXPECT_EQ(rec.get_cb_calls, 1);
		EXPECT_TRUE(rec.tz.empty()) << "zone set";
		EXPECT_TRUE(rec.tv.empty()) << "time set";
	}
}

/* The hardware clock holds local time: out through set_time, back through
 * get_time, the same seconds; the kernel gets the zone in minutes west. */
TEST_F(Clock, LocalTimeRoundTripThroughCallbacks)
{
	struct zone_case {
		const char *tz;
		time_t utc;
		int year, mon, mday, hour, min, sec, isdst;
		int minuteswest;
	} cases[] = {
		/* 2023-11-14 00:00:00 UTC */
		{"CST-8", 1699920000, 123, 10, 14, 8, 0, 0, 0, -480},
		{"UTC0", 1699920000, 123, 10, 14, 0, 0, 0, 0, 0},
		/* 2023-07-01 00:00:00 UTC, summer time in force */
		{"EST5EDT,M3.2.0,M11.1.0", 1688169600, 123, 5, 30, 20, 0, 0, 1,
		 300},
		{"IST-5:30", 1699920000, 123, 10, 14, 5, 30, 0, 0, -330},
		/* -19830 s: truncated toward zero, not down */
		{"ODD-5:30:30", 1699920000, 123, 10, 14, 5, 30, 30, 0, -330},
	};

	register_pair();
	for (const zone_case &c : cases) {
		SCOPED_TRACE(c.tz);
		rec = record();
		set_tz(c.tz);

		ASSERT_EQ(qiro_set_time(c.utc), 0);
		ASSERT_EQ(rec.realtime.size(), 1u);
		EXPECT_EQ(rec.realtime[0], c.utc);
		ASSERT_EQ(rec.set_cb.size(), 1u);
		const struct tm &w = rec.set_cb[0];
		EXPECT_EQ(w.tm_year, c.year);
		EXPECT_EQ(w.tm_mon, c.mon);
		EXPECT_EQ(w.tm_mday, c.mday);
		EXPECT_EQ(w.tm_hour, c.hour);
		EXPECT_EQ(w.tm_min, c.min);
		EXPECT_EQ(w.tm_sec, c.sec);
		EXPECT_EQ(w.tm_isdst, c.isdst);

		/* What a clock chip gives back: the fields, no zone. */
		struct tm back = {};
		back.tm_year = w.tm_year;
		back.tm_mon = w.tm_mon;
		back.tm_mday = w.tm_mday;
		back.tm_hour = w.tm_hour;
		back.tm_min = w.tm_min;
		back.tm_sec = w.tm_sec;
		rec.get_cb_value = back;
		ASSERT_EQ(qiro_hwclock_s(), 0);
		ASSERT_EQ(rec.tv.size(), 1u);
		EXPECT_EQ(rec.tv[0].tv_sec, c.utc);
		EXPECT_EQ(rec.tv[0].tv_usec, 0);
		ASSERT_EQ(rec.tz.size(), 1u);
		EXPECT_EQ(rec.tz[0].tz_minuteswest, c.minuteswest);
		EXPECT_EQ(rec.tz[0].tz_dsttime, 0);
	}
	EXPECT_TRUE(rec.lock_held_in_cb);
}

} // namespace
