/*
 * Checks the weekly schedule code from text to verdict: validation of the text, its transformation
 * into minutes per weekday, and the test of the local time against that table, plus the range and
 * quadrangle checks. Small helpers build a schedule from a list of day strings and return a call's
 * result code together with what it printed, so both are compared. The time tests shift TZ instead
 * of waiting, and their fixture restores it afterwards because the environment is shared by the
 * whole process.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "libutils.h"
#include "test_stdout.h"

namespace {

/* Monday first, as the text form stores them. */
char *field(arming_schedule_text &t, int day)
{
	// The pointers lead into t itself, so writing through the result changes the caller's
	// schedule. The index must be 0 to 6.
	char *fields[7] = {t.monday,   t.tuesday, t.wednesday, t.thursday,
			   t.friday,   t.saturday, t.sunday};
	return fields[day];
}

// Days left out of the list stay empty, which validates as a day without sections. The list may
// hold at most seven texts, since each one's position is used as the day index.
arming_schedule_text schedule(std::initializer_list<const char *> days)
{
	arming_schedule_text t;
	memset(&t, 0, sizeof(t));
	int d = 0;
	for (const char *text : days) {
		// Copying at most one byte less than the field leaves the last zero from memset in place,
		// so these texts are NUL-terminated. The fields without a NUL are built by FullFieldTest
		// instead.
		strncpy(field(t, d), text, ARMING_DAY_TEXT_LEN - 1);
		d++;
	}
	return t;
}

struct run_result {
	int code;
	std::string out;
};

run_result validate(const arming_schedule_text &t)
{
	StdoutCapture capture;
	int code = valid_arming_schedule(&t);
	return {code, capture.finish()};
}

run_result transform(const arming_schedule_text &t, rec_plan &plan)
{
	// Filling with 0xFF first means that a zero found later was written by the transformation and
	// was not there by chance.
	memset(&plan, 0xFF, sizeof(plan));
	StdoutCapture capture;
	int code = transform_arming_schedule(&t, &plan);
	return {code, capture.finish()};
}

const char kParseError[] = "arming_schedule parse error\n";

// The code and the printed line are separate expectations because ARMING_ERR_FORMAT has two forms:
// fewer than four numbers read prints the line, while a minute out of range or a seventh section
// fails silently.
struct valid_case {
	const char *text;
	int code;
	bool parse_error; /* prints the parse error line */
};

TEST(ValidArmingSchedule, OneDayTable)
{
	// Sections that only touch do not overlap: 0800-1200 and 1200-1800 share minute 720, but 720 <
	// 720 is false. In the order case 0850-0800 gives 530 > 480 and returns before the overlap
	// loop is reached. A seventh quoted text counts as too many only if a digit follows its quote,
	// so "garbage" passes where "1300-1400" fails.
	const valid_case cases[] = {
		{"", 0, false},
		{"no sections at all", 0, false},
		{"\"0000-2400\"", 0, false},
		{"\"0800-1200\",\"1200-1800\"", 0, false},
		{"\"1200-1800\",\"0800-1200\"", 0, false},
		{"\"0800-1300\",\"1200-1800\"", ARMING_ERR_OVERLAP, false},
		{"\"1200-1800\",\"0800-1300\"", ARMING_ERR_OVERLAP, false},
		{"\"0900-1000\",\"0800-1700\"", ARMING_ERR_OVERLAP, false},
		{"\"1800-0800\"", ARMING_ERR_ORDER, false},
		/* order is checked before overlap */
		{"\"0700-0900\",\"0850-0800\"", ARMING_ERR_ORDER, false},
		{"\"0000-2401\"", ARMING_ERR_PAST_MIDNIGHT, false},
		{"\"2300-2500\"", ARMING_ERR_PAST_MIDNIGHT, false},
		{"\"0860-0900\"", ARMING_ERR_FORMAT, false},
		{"\"0800-0960\"", ARMING_ERR_FORMAT, false},
		{"\"1000-1000\"", 0, false},
		{"\"abc\",\"0800-0900\",\"x1\"", 0, false},
		{"\"08:00-12:00\"", ARMING_ERR_FORMAT, true},
		{"\"0800-09", ARMING_ERR_FORMAT, true},
		{"\"0800 0900\"", ARMING_ERR_FORMAT, true},
		/* a quote not followed by a digit is no section */
		{"\"-100-0200\"", 0, false},
		{"\" 0800-0900\"", 0, false},
		{"\"0100-0200\",\"0300-0400\",\"0500-0600\",\"0700-0800\","
		 "\"0900-1000\",\"1100-1200\"",
		 0, false},
		{"\"0100-0200\",\"0300-0400\",\"0500-0600\",\"0700-0800\","
		 "\"0900-1000\",\"1100-1200\",\"1300-1400\"",
		 ARMING_ERR_FORMAT, false},
		{"\"0100-0200\",\"0300-0400\",\"0500-0600\",\"0700-0800\","
		 "\"0900-1000\",\"1100-1200\",\"garbage\"",
		 0, false},
	};
	for (const valid_case &c : cases) {
		run_result r = validate(schedule({c.text}));
		EXPECT_EQ(r.code, c.code) << c.text;
		EXPECT_EQ(r.out, c.parse_error ? kParseError : "") << c.text;
	}
}

/* The numbers are read the way sscanf reads "%02d": leading white space
 * skipped, an optional sign, at most two characters in all. */
TEST(ValidArmingSchedule, NumbersReadAsScanfReadsThem)
{
	// Two characters at most go into each number, and a character that does not fit is left for
	// the next one. "1-5-0800" therefore reads hour 1, minute -5, the dash, then 08 and 00, and
	// fails on the minute without a parse error. 2500-2400 gives 1500 > 1440, so the order error
	// comes before the midnight check.
	const valid_case cases[] = {
		{"\"0 5-0 9\"", 0, false},	   /* 0:05 to 0:09 */
		{"\"08\t00-09\n00\"", 0, false},   /* 8:00 to 9:00 */
		{"\"08+5-0900\"", 0, false},	   /* 8:05 */
		{"\"1-5-0800\"", ARMING_ERR_FORMAT, false}, /* minute -5 */
		{"\"0800--100\"", ARMING_ERR_FORMAT, false}, /* end hour -1 */
		{"\"8-0-1\"", ARMING_ERR_FORMAT, true},      /* 8, -0, -, 1, ? */
		{"\"08-+-0900\"", ARMING_ERR_FORMAT, true},  /* sign alone */
		{"\"08- 5-0900\"", ARMING_ERR_FORMAT, true}, /* space after sign */
		{"\"123-1430\"", 0, false},		   /* 12:03 to 14:30 */
		{"\"123-4567\"", ARMING_ERR_FORMAT, false}, /* minute 67 */
		{"\"2500-2400\"", ARMING_ERR_ORDER, false},
	};
	for (const valid_case &c : cases) {
		char copy[64];
		// The opening quote is skipped because the validator also starts scanning one character
		// after it.
		snprintf(copy, sizeof(copy), "%s", c.text + 1);
		int v[4] = {0, 0, 0, 0};
		int n = sscanf(copy, "%02d%02d-%02d%02d", &v[0], &v[1], &v[2],
			       &v[3]);
		/* the table itself agrees with the C library */
		EXPECT_EQ(n < 4, c.parse_error) << c.text;

		run_result r = validate(schedule({c.text}));
		EXPECT_EQ(r.code, c.code) << c.text;
		EXPECT_EQ(r.out, c.parse_error ? kParseError : "") << c.text;
	}
}

TEST(ValidArmingSchedule, FirstFailingDayWinsMondayFirst)
{
	// Tuesday's reversed section is reported although Wednesday overlaps, since validation stops
	// at the first day that returns an error.
	EXPECT_EQ(validate(schedule({"\"0800-0900\"", "\"1800-0800\"",
				     "\"0800-1300\",\"1200-1800\""}))
			  .code,
		  ARMING_ERR_ORDER);
	EXPECT_EQ(validate(schedule({"", "", "", "", "", "", "\"0000-2401\""}))
			  .code,
		  ARMING_ERR_PAST_MIDNIGHT);
	EXPECT_EQ(validate(schedule({"\"0000-2400\"", "\"0000-2400\"",
				     "\"0000-2400\"", "\"0000-2400\"",
				     "\"0000-2400\"", "\"0000-2400\"",
				     "\"0000-2400\""}))
			  .code,
		  0);
}

TEST(ValidArmingSchedule, NullPointer)
{
	StdoutCapture capture;
	EXPECT_EQ(valid_arming_schedule(nullptr), -1);
	EXPECT_EQ(capture.finish(), "valid p_arming_schedule should not be NULL.\n");
}

/* A field that holds no NUL ends at its last byte: the text of the next
 * day must not complete a section cut at the boundary. */
class FullFieldTest : public ::testing::Test {
protected:
	void SetUp() override { memset(&text, 0, sizeof(text)); }
	// Right-aligns tail so that its last character is the field's last byte, with spaces before it
	// and no NUL. Spaces cannot open a section, so only tail matters. It must not be longer than
	// the field.
	void fill_monday(const char *tail, const char *tuesday)
	{
		const size_t n = strlen(tail);
		memset(text.monday, ' ', ARMING_DAY_TEXT_LEN);
		memcpy(text.monday + ARMING_DAY_TEXT_LEN - n, tail, n);
		strcpy(text.tuesday, tuesday);
	}
	arming_schedule_text text;
	rec_plan plan;
};

TEST_F(FullFieldTest, SectionCutAtTheEndIsAParseError)
{
	// Read past the boundary, the two fields would join into a valid 0800-0930; the expected error
	// shows that the scan stops at the field's end.
	fill_monday("\"0800-09", "30\"");
	run_result r = validate(text);
	EXPECT_EQ(r.code, ARMING_ERR_FORMAT);
	EXPECT_EQ(r.out, kParseError);

	r = transform(text, plan);
	EXPECT_EQ(r.code, -1);
	EXPECT_EQ(r.out, std::string(kParseError) +
				 "parse_rec_plan_section day monday failed\n");
}

TEST_F(FullFieldTest, QuoteInTheLastByteStartsNoSection)
{
	fill_monday("\"", "0800-0900\"");
	EXPECT_EQ(validate(text).code, 0);
	ASSERT_EQ(transform(text, plan).code, 0);
	// Zeros here replace the 0xFF fill, so the day was cleared and no section was stored.
	EXPECT_EQ(plan.day[1].section[0].start, 0);
	EXPECT_EQ(plan.day[1].section[0].end, 0);
}

TEST_F(FullFieldTest, SectionEndingAtTheLastByteIsRead)
{
	// No closing quote is needed: four numbers are complete at the last byte, giving 8 * 60 = 480
	// and 9 * 60 + 30 = 570.
	fill_monday("\"0800-0930", "99");
	EXPECT_EQ(validate(text).code, 0);
	ASSERT_EQ(transform(text, plan).code, 0);
	EXPECT_EQ(plan.day[1].section[0].start, 480);
	EXPECT_EQ(plan.day[1].section[0].end, 570);
}

TEST(TransformArmingSchedule, FillsTheTableBySundayFirstWeekday)
{
	// The "abc" entry takes no slot, so 1300-1430 lands in section 1 directly after the first one.
	const arming_schedule_text t =
		schedule({"\"0800-1200\",\"abc\",\"1300-1430\"", "", "", "", "",
			  "\"2359-2400\"", "\"0000-2400\""});
	rec_plan plan;
	run_result r = transform(t, plan);
	ASSERT_EQ(r.code, 0);
	EXPECT_EQ(r.out, "");

	rec_plan want;
	// The comparison below covers the whole struct byte by byte, so every byte not set here must
	// be zero as well.
	memset(&want, 0, sizeof(want));
	want.day[1].section[0] = {480, 720};
	want.day[1].section[1] = {780, 870};
	want.day[6].section[0] = {1439, 1440};
	want.day[0].section[0] = {0, 1440};
	EXPECT_EQ(0, memcmp(&plan, &want, sizeof(plan)));
}

TEST(TransformArmingSchedule, KeepsTheFirstSixAndChecksNoRanges)
{
	// The sixth section is stored as 25 * 60 = 1500 and 1 * 60 + 99 = 159, although validation
	// would refuse it. The malformed seventh causes no error because the loop ends once six are
	// stored.
	const arming_schedule_text t = schedule(
		{"\"0100-0200\",\"0300-0400\",\"0500-0600\",\"0700-0800\","
		 "\"0900-1000\",\"2500-0199\",\"08:00-12:00\""});
	rec_plan plan;
	ASSERT_EQ(transform(t, plan).code, 0);
	const rec_plan_section want[6] = {{60, 120},  {180, 240}, {300, 360},
					  {420, 480}, {540, 600}, {1500, 159}};
	EXPECT_EQ(0, memcmp(plan.day[1].section, want, sizeof(want)));
}

TEST(TransformArmingSchedule, NamesTheFailingDayAndKeepsEarlierDays)
{
	const char *names[7] = {"monday", "tuesday",  "wednesday", "thursday",
				"friday", "saturday", "sunday"};
	const int weekday[7] = {1, 2, 3, 4, 5, 6, 0};
	for (int bad = 0; bad < 7; bad++) {
		arming_schedule_text t;
		memset(&t, 0, sizeof(t));
		for (int d = 0; d < 7; d++)
			strcpy(field(t, d), d == bad ? "\"0800-0900\",\"08:00\""
						     : "\"0100-0200\"");
		rec_plan plan;
		run_result r = transform(t, plan);
		EXPECT_EQ(r.code, -1);
		EXPECT_EQ(r.out, std::string(kParseError) +
					 "parse_rec_plan_section day " +
					 names[bad] + " failed\n");
		for (int d = 0; d < 7; d++) {
			const rec_plan_section &s = plan.day[weekday[d]].section[0];
			// Days before the bad one keep 0100, or 60. The bad day already holds 0800, or 480,
			// because its first section is stored before the second fails. Later days still have
			// the zeros from the initial clearing.
			const int want_start = d < bad ? 60 : d == bad ? 480 : 0;
			EXPECT_EQ(s.start, want_start) << names[bad] << " " << d;
		}
		EXPECT_EQ(plan.reserved, 0);
	}
}

TEST(TransformArmingSchedule, NullArguments)
{
	const arming_schedule_text t = schedule({"\"0800-0900\""});
	rec_plan plan;
	{
		StdoutCapture capture;
		EXPECT_EQ(transform_arming_schedule(nullptr, &plan), -1);
		EXPECT_EQ(capture.finish(),
			  "Parameter p_ppd_arming_schedule should not be NULL.\n");
	}
	StdoutCapture capture;
	EXPECT_EQ(transform_arming_schedule(&t, nullptr), -1);
	EXPECT_FALSE(capture.finish().empty());
}

/*
 * The present time is made known without waiting for it: TZ is set so
 * that the local clock shows the wanted minute now.  If the minute turns
 * while a check runs, it is retried.
 */
class CheckArmingScheduleTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		const char *tz = getenv("TZ");
		// An unset TZ is remembered apart from an empty one, so that TearDown can remove the
		// variable again instead of setting it to an empty string.
		had_tz_ = tz != nullptr;
		if (tz)
			saved_tz_ = tz;
		memset(&plan, 0, sizeof(plan));
	}
	void TearDown() override
	{
		if (had_tz_)
			setenv("TZ", saved_tz_.c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
	}

	/* Runs check_arming_schedule with the local time at minute of the
	 * day; prepare(weekday) may fill the plan for that local weekday. */
	int check_at(int minute, const std::function<void(int)> &prepare = {})
	{
		for (int attempt = 0; attempt < 5; attempt++) {
			const time_t before = time(nullptr);
			struct tm utc;
			gmtime_r(&before, &utc);
			const int utc_minute = utc.tm_hour * 60 + utc.tm_min;
			// In a POSIX TZ string a positive offset lies west of UTC, so local time is UTC minus
			// west. For UTC 10:00 and a wanted minute of 1439, 600 - 1439 = -839 wraps to 601, or
			// +10:01, and the local clock shows 23:59 of the day before. Adding 1440 is needed
			// because % keeps the negative sign.
			const int west = ((utc_minute - minute) % 1440 + 1440) % 1440;
			char tz[32];
			snprintf(tz, sizeof(tz), "QQQ+%02d:%02d", west / 60, west % 60);
			setenv("TZ", tz, 1);
			// localtime_r is not required to reread TZ, so the new value is applied explicitly.
			tzset();

			struct tm local;
			localtime_r(&before, &local);
			EXPECT_EQ(local.tm_hour * 60 + local.tm_min, minute);
			// Called on every attempt, because the shift may move the local date and a retry may
			// meet another weekday; prepare must therefore be repeatable.
			if (prepare)
				prepare(local.tm_wday);
			const int result = check_arming_schedule(&plan);
			// An unchanged minute proves that the checked function saw the wanted time; otherwise
			// the result is dropped and the offset computed anew.
			if (time(nullptr) / 60 == before / 60)
				return result;
		}
		ADD_FAILURE() << "the minute kept turning";
		return -1;
	}
	void every_day(rec_plan_section s, int index = 0)
	{
		for (rec_plan_day &d : plan.day)
			d.section[index] = s;
	}

	rec_plan plan;

private:
	bool had_tz_ = false;
	std::string saved_tz_;
};

TEST_F(CheckArmingScheduleTest, WholeDaySectionCoversLastMinute)
{
	every_day({0, 1440});
	EXPECT_EQ(check_at(1439), 1);
	EXPECT_EQ(check_at(0), 1);
	every_day({0, 1439});
	EXPECT_EQ(check_at(1439), 0);
}

struct window_case {
	int minute;
	rec_plan_section section;
	int armed;
};

TEST_F(CheckArmingScheduleTest, StartIncludedEndExcluded)
{
	// The {0, 0} case matters because unused slots look exactly like it: at minute 0 the start
	// matches, but 0 < 0 is false, so an empty slot does not arm midnight.
	const window_case cases[] = {
		{480, {480, 720}, 1}, {719, {480, 720}, 1}, {720, {480, 720}, 0},
		{479, {480, 720}, 0}, {600, {600, 600}, 0}, {0, {0, 0}, 0},
	};
	for (const window_case &c : cases) {
		every_day(c.section, 5); /* the last of the six is tested too */
		EXPECT_EQ(check_at(c.minute), c.armed)
			<< c.minute << " in " << c.section.start << "-"
			<< c.section.end;
	}
}

TEST_F(CheckArmingScheduleTest, UsesTodaysEntryOnly)
{
	EXPECT_EQ(check_at(600, [this](int wday) {
			  memset(&plan, 0, sizeof(plan));
			  plan.day[wday].section[2] = {0, 1440};
		  }),
		  1);
	// The reverse of the check above: every other day is armed all day and today is emptied, so a
	// result of 1 would mean that another day's entry was used.
	EXPECT_EQ(check_at(600, [this](int wday) {
			  memset(&plan, 0, sizeof(plan));
			  every_day({0, 1440});
			  plan.day[wday].section[0] = {0, 0};
		  }),
		  0);
}

TEST_F(CheckArmingScheduleTest, FromTransformedText)
{
	/* Every day armed 09:00-17:30, Monday first in the text. */
	const arming_schedule_text t =
		schedule({"\"0900-1730\"", "\"0900-1730\"", "\"0900-1730\"",
			  "\"0900-1730\"", "\"0900-1730\"", "\"0900-1730\"",
			  "\"0900-1730\""});
	ASSERT_EQ(transform_arming_schedule(&t, &plan), 0);
	EXPECT_EQ(check_at(9 * 60), 1);
	EXPECT_EQ(check_at(17 * 60 + 29), 1);
	EXPECT_EQ(check_at(17 * 60 + 30), 0);
}

TEST(CheckArmingSchedule, NullPlanPrintsWithoutLineEnd)
{
	StdoutCapture capture;
	// A null plan gives 0, the same as not armed, unlike the -1 of the other two schedule
	// functions.
	EXPECT_EQ(check_arming_schedule(nullptr), 0);
	EXPECT_EQ(capture.finish(),
		  "Parameter p_ppd_arming_schedule should not be NULL.");
}

TEST(IntegerInRange, Bounds)
{
	EXPECT_EQ(integer_in_range(5, 0, 10), 1);
	EXPECT_EQ(integer_in_range(0, 0, 10), 1);
	EXPECT_EQ(integer_in_range(10, 0, 10), 1);
	EXPECT_EQ(integer_in_range(-1, 0, 10), 0);
	EXPECT_EQ(integer_in_range(11, 0, 10), 0);
	EXPECT_EQ(integer_in_range(-5, -10, -1), 1);
	EXPECT_EQ(integer_in_range(3, 3, 3), 1);
	EXPECT_EQ(integer_in_range(5, 10, 0), 0); /* low above high */
}

TEST(IsValidQuadrangle, EveryCoordinateInRange)
{
	EXPECT_EQ(is_valid_quadrangle(0, 0, 0, 0, 0, 0, 0, 0), 1);
	EXPECT_EQ(is_valid_quadrangle(10000, 10000, 10000, 10000, 10000, 10000,
				      10000, 10000),
		  1);
	int c[8] = {0, 10000, 5000, 1, 9999, 0, 10000, 3};
	EXPECT_EQ(is_valid_quadrangle(c[0], c[1], c[2], c[3], c[4], c[5], c[6],
				      c[7]),
		  1);
	// One coordinate at a time leaves the valid set, just below 0 and just above 10000, so a
	// coordinate left out of the check would show up by its index.
	for (int i = 0; i < 8; i++) {
		for (int bad : {-1, 10001}) {
			int v[8];
			memcpy(v, c, sizeof(v));
			v[i] = bad;
			EXPECT_EQ(is_valid_quadrangle(v[0], v[1], v[2], v[3], v[4],
						      v[5], v[6], v[7]),
				  0)
				<< "coordinate " << i << " = " << bad;
		}
	}
}

} // namespace
