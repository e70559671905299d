/*
 * The clock and RTC helpers against the virtual device's kernel and its
 * PrimeCell RTC.  They set the machine's clock, so this program runs only
 * inside the VM (scenarios clock and clock_misc_rtc), one device layout per
 * run, selected with --gtest_filter:
 *
 *   Rtc0.*      /dev/rtc0 present, /dev/rtc absent (the board as booted)
 *   Callbacks.* the same layout, with a callback pair registered
 *   MiscRtc.*   only /dev/misc/rtc, a node made by the scenario
 *   NoRtc.*     none of the three paths
 *
 * The presence answer is kept for the life of a process, hence one run per
 * layout.
 */
#include "libutils.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

/* The guest needs a few seconds at most between two steps of a case. */
const int64_t k_slack = 10;

bool present(const char *path) { return access(path, F_OK) == 0; }

void set_tz(const char *tz)
{
	setenv("TZ", tz, 1);
	tzset();
}

int64_t now() { return static_cast<int64_t>(time(nullptr)); }

void set_clock(int64_t seconds)
{
	struct timespec ts;
	ts.tv_sec = static_cast<time_t>(seconds);
	ts.tv_nsec = 0;
	ASSERT_EQ(clock_settime(CLOCK_REALTIME, &ts), 0) << strerror(errno);
}

::testing::AssertionResult near(int64_t value, int64_t expect)
{
	if (value >= expect && value <= expect + k_slack)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure()
	       << value << " is not within " << k_slack << " s after " << expect;
}

struct rtc_time read_rtc(const char *dev)
{
	struct rtc_time t;
	memset(&t, 0, sizeof(t));
	int fd = open(dev, O_RDONLY);
	EXPECT_GE(fd, 0) << dev << ": " << strerror(errno);
	if (fd >= 0) {
		EXPECT_EQ(ioctl(fd, RTC_RD_TIME, &t), 0) << strerror(errno);
		close(fd);
	}
	return t;
}

/* The RTC's fields read as UTC seconds: what the chip holds, whatever the
 * zone of this process. */
int64_t rtc_fields_as_utc(const struct rtc_time &r)
{
	struct tm tm;
	memset(&tm, 0, sizeof(tm));
	tm.tm_sec = r.tm_sec;
	tm.tm_min = r.tm_min;
	tm.tm_hour = r.tm_hour;
	tm.tm_mday = r.tm_mday;
	tm.tm_mon = r.tm_mon;
	tm.tm_year = r.tm_year;
	return static_cast<int64_t>(timegm(&tm));
}

void write_rtc_utc(const char *dev, int64_t seconds)
{
	time_t t = static_cast<time_t>(seconds);
	struct tm tm;
	ASSERT_NE(gmtime_r(&t, &tm), nullptr);
	struct rtc_time r;
	memset(&r, 0, sizeof(r));
	r.tm_sec = tm.tm_sec;
	r.tm_min = tm.tm_min;
	r.tm_hour = tm.tm_hour;
	r.tm_mday = tm.tm_mday;
	r.tm_mon = tm.tm_mon;
	r.tm_year = tm.tm_year;
	int fd = open(dev, O_WRONLY);
	ASSERT_GE(fd, 0) << dev << ": " << strerror(errno);
	EXPECT_EQ(ioctl(fd, RTC_SET_TIME, &r), 0) << strerror(errno);
	close(fd);
}

/* Cases shared by the layouts that have a device; dev is the node the
 * helpers are expected to find. */

/* First in each run, so that it is the boot's first time-zone setting,
 * which the kernel answers by shifting the clock: the load must still
 * give the RTC's moment. */
void local_time_round_trip(const char *dev)
{
	set_tz("CST-8");
	const int64_t midnight_utc = 1699920000; /* 2023-11-14 00:00:00 */
	ASSERT_EQ(qiro_set_time(midnight_utc), 0);
	EXPECT_TRUE(near(now(), midnight_utc));

	struct rtc_time r = read_rtc(dev);
	EXPECT_EQ(r.tm_year, 123);
	EXPECT_EQ(r.tm_mon, 10);
	EXPECT_EQ(r.tm_mday, 14);
	EXPECT_EQ(r.tm_hour, 8);
	EXPECT_EQ(r.tm_min, 0);
	EXPECT_LE(r.tm_sec, k_slack);

	set_clock(midnight_utc + 100000);
	ASSERT_EQ(qiro_hwclock_s(), 0);
	EXPECT_TRUE(near(now(), midnight_utc));
}

void set_time_writes_both_clocks(const char *dev)
{
	set_tz("UTC0");
	const int64_t t = 1900000000; /* 2030-03-17 17:46:40 */
	ASSERT_EQ(qiro_set_time(t), 0);
	EXPECT_TRUE(near(now(), t));
	EXPECT_TRUE(near(rtc_fields_as_utc(read_rtc(dev)), t));
}

void hwclock_loads_the_system_clock(const char *dev)
{
	set_tz("UTC0");
	const int64_t t = 1800000000;
	write_rtc_utc(dev, t);
	set_clock(t - 5000000);
	ASSERT_EQ(qiro_hwclock_s(), 0);
	EXPECT_TRUE(near(now(), t));
}

void refused_time_changes_nothing()
{
	set_tz("UTC0");
	const int64_t before = now();
	EXPECT_EQ(qiro_set_time(-1), -1); /* the kernel takes no time before 1970 */
	EXPECT_TRUE(near(now(), before));
}

/* The kernel's own time-zone value (the C library no longer reads it). */
int kernel_minuteswest()
{
	struct timezone tz = {12345, 0};
	EXPECT_EQ(syscall(SYS_gettimeofday, nullptr, &tz), 0) << strerror(errno);
	return tz.tz_minuteswest;
}

/* An RTC time the kernel will not set, read in the zone of the case: the
 * load fails and leaves the kernel's zone and the clock as they were. */
void refused_rtc_time_changes_nothing(const char *dev)
{
	const struct timezone known = {0, 0};
	ASSERT_EQ(settimeofday(nullptr, &known), 0) << strerror(errno);
	const struct {
		const char *tz;
		int64_t rtc_fields; /* as UTC seconds */
	} cases[] = {
		{"CST-8", 7200},  /* 02:00 local: before 1970 */
		{"ABC-0:01", 60}, /* 00:01:00 local: 0 s, before the uptime */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.tz);
		set_tz(c.tz);
		write_rtc_utc(dev, c.rtc_fields);
		const int64_t before = now();
		EXPECT_EQ(qiro_hwclock_s(), -1);
		EXPECT_EQ(kernel_minuteswest(), 0) << "the zone was set";
		EXPECT_TRUE(near(now(), before));
	}
}

class Rtc0 : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(present("/dev/rtc0")) << "layout: /dev/rtc0 missing";
		ASSERT_FALSE(present("/dev/rtc")) << "layout: /dev/rtc present";
	}
};

TEST_F(Rtc0, LocalTimeRoundTrip) { local_time_round_trip("/dev/rtc0"); }
TEST_F(Rtc0, HasRtc) { EXPECT_EQ(qiro_has_rtc(), 1); }
TEST_F(Rtc0, SetTimeWritesBothClocks) { set_time_writes_both_clocks("/dev/rtc0"); }
TEST_F(Rtc0, HwclockLoadsTheSystemClock) { hwclock_loads_the_system_clock("/dev/rtc0"); }
TEST_F(Rtc0, RefusedTimeChangesNothing) { refused_time_changes_nothing(); }
TEST_F(Rtc0, RefusedRtcTimeLeavesZoneAndClock) { refused_rtc_time_changes_nothing("/dev/rtc0"); }

class MiscRtc : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(present("/dev/misc/rtc")) << "layout: /dev/misc/rtc missing";
		ASSERT_FALSE(present("/dev/rtc")) << "layout: /dev/rtc present";
		ASSERT_FALSE(present("/dev/rtc0")) << "layout: /dev/rtc0 present";
	}
};

TEST_F(MiscRtc, LocalTimeRoundTrip) { local_time_round_trip("/dev/misc/rtc"); }
TEST_F(MiscRtc, HasRtc) { EXPECT_EQ(qiro_has_rtc(), 1); }
TEST_F(MiscRtc, SetTimeWritesBothClocks) { set_time_writes_both_clocks("/dev/misc/rtc"); }
TEST_F(MiscRtc, HwclockLoadsTheSystemClock) { hwclock_loads_the_system_clock("/dev/misc/rtc"); }

class NoRtc : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		for (const char *p : {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"})
			ASSERT_FALSE(present(p)) << "layout: " << p << " present";
	}
};

TEST_F(NoRtc, OnlyTheSystemClockIsSet)
{
	set_tz("CST-8");
	EXPECT_EQ(qiro_has_rtc(), 0);
	const int64_t t = 1750000000;
	ASSERT_EQ(qiro_set_time(t), 0);
	EXPECT_TRUE(near(now(), t));

	const int64_t other = 1760000000;
	set_clock(other);
	EXPECT_EQ(qiro_hwclock_s(), 0);
	EXPECT_TRUE(near(now(), other)) << "the clock was touched";
}

/* A board clock behind callbacks: the device stays unopened and keeps its
 * own time. */
struct board_clock {
	std::vector<struct tm> written;
	struct tm value;
	int reads = 0;
} board;

int board_set(struct tm *tm)
{
	board.written.push_back(*tm);
	return 0;
}
int board_get(struct tm *tm)
{
	board.reads++;
	*tm = board.value;
	return 0;
}

TEST(Callbacks, TheDeviceIsLeftAlone)
{
	ASSERT_TRUE(present("/dev/rtc0")) << "layout: /dev/rtc0 missing";
	set_tz("CST-8");
	const int64_t rtc_time = 1600000000;
	write_rtc_utc("/dev/rtc0", rtc_time);

	int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	ASSERT_GE(in, 0);
	ASSERT_GE(inotify_add_watch(in, "/dev/rtc0", IN_OPEN), 0);

	const qiro_rtc_time_callback cb = {board_set, board_get};
	ASSERT_EQ(qiro_rtc_time_callback_init(&cb), 0);
	EXPECT_EQ(qiro_has_rtc(), 1);

	const int64_t t = 1699920000; /* 00:00 UTC, 08:00 in the zone */
	ASSERT_EQ(qiro_set_time(t), 0);
	EXPECT_TRUE(near(now(), t));
	ASSERT_EQ(board.written.size(), 1u);
	EXPECT_EQ(board.written[0].tm_hour, 8);
	EXPECT_EQ(board.written[0].tm_mday, 14);

	board.value = board.written[0];
	set_clock(t + 100000);
	ASSERT_EQ(qiro_hwclock_s(), 0);
	EXPECT_EQ(board.reads, 1);
	EXPECT_TRUE(near(now(), t));

	char buf[256];
	EXPECT_LT(read(in, buf, sizeof(buf)), 0) << "the device was opened";
	close(in);
	EXPECT_TRUE(near(rtc_fields_as_utc(read_rtc("/dev/rtc0")), rtc_time));
}

} // namespace
