/*
 * Weekly arming schedule: validation of the text form, its transformation
 * into a table of minutes per weekday, and the test of the present local
 * time against that table.  Also the corner range check of a quadrangle.
 */
#include "libutils.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

const int kMinutesPerDay = 1440;

/* A day's text: its field up to the first NUL, or the whole field when it
 * holds none, so that a full field is never read past its end. */
struct day_text {
	const char *begin;
	const char *end;
};

day_text day_field(const char *field)
{
	const void *nul = memchr(field, '\0', ARMING_DAY_TEXT_LEN);
	return {field, nul ? static_cast<const char *>(nul)
			   : field + ARMING_DAY_TEXT_LEN};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/* White space as the C locale's isspace sees it. */
bool is_space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

/*
 * One "%2d" conversion as sscanf does it, bounded by end: leading white
 * space is skipped, then at most two characters make up an optional sign
 * and the digits.  Returns false when no number is there.
 */
bool scan_2d(const char *&p, const char *end, int &value)
{
	while (p < end && is_space(*p))
		p++;
	const char *limit = end - p > 2 ? p + 2 : end;
	bool negative = false;

	if (p < limit && (*p == '+' || *p == '-'))
		negative = *p++ == '-';
	if (p >= limit || !is_digit(*p))
		return false;
	int v = 0;
	while (p < limit && is_digit(*p))
		v = v * 10 + (*p++ - '0');
	value = negative ? -v : v;
	return true;
}

struct section_text {
	int start_hour, start_minute, end_hour, end_minute;
};

/* "%02d%02d-%02d%02d" at p; the number of values read, as sscanf counts
 * them (a missing input before the first is also fewer than four). */
int scan_section(const char *p, const char *end, section_text &s)
{
	if (!scan_2d(p, end, s.start_hour))
		return 0;
	if (!scan_2d(p, end, s.start_minute))
		return 1;
	if (p >= end || *p != '-')
		return 2;
	p++;
	if (!scan_2d(p, end, s.end_hour))
		return 2;
	if (!scan_2d(p, end, s.end_minute))
		return 3;
	return 4;
}

/* The next quote in [p, end) whose next character is a digit, or null. */
const char *next_section(const char *p, const char *end)
{
	while (p < end) {
		const void *q = memchr(p, '"', static_cast<size_t>(end - p));
		if (!q)
			return nullptr;
		const char *quote = static_cast<const char *>(q);
		if (quote + 1 < end && is_digit(quote[1]))
			return quote;
		p = quote + 1;
	}
	return nullptr;
}

int valid_day(const char *field)
{
	const day_text day = day_field(field);
	rec_plan_section accepted[ARMING_MAX_SECTIONS];
	int count = 0;

	for (const char *quote = next_section(day.begin, day.end); quote;
	     quote = next_section(quote + 1, day.end)) {
		if (count == ARMING_MAX_SECTIONS)
			return ARMING_ERR_FORMAT;
		section_text s;
		if (scan_section(quote + 1, day.end, s) < 4) {
			printf("arming_schedule parse error\n");
			return ARMING_ERR_FORMAT;
		}
		if (s.start_hour < 0 || s.end_hour < 0 || s.start_minute < 0 ||
		    s.start_minute > 59 || s.end_minute < 0 || s.end_minute > 59)
			return ARMING_ERR_FORMAT;
		const int start = s.start_hour * 60 + s.start_minute;
		const int end = s.end_hour * 60 + s.end_minute;
		if (start > end)
			return ARMING_ERR_ORDER;
		if (end > kMinutesPerDay)
			return ARMING_ERR_PAST_MIDNIGHT;
		for (int i = 0; i < count; i++)
			if (start < accepted[i].end && end > accepted[i].start)
				return ARMING_ERR_OVERLAP;
		accepted[count++] = {start, end};
	}
	return 0;
}

int parse_day(const char *field, rec_plan_day *day_plan)
{
	const day_text day = day_field(field);
	int count = 0;

	for (const char *quote = next_section(day.begin, day.end);
	     quote && count < ARMING_MAX_SECTIONS;
	     quote = next_section(quote + 1, day.end)) {
		section_text s;
		if (scan_section(quote + 1, day.end, s) < 4) {
			printf("arming_schedule parse error\n");
			return -1;
		}
		day_plan->section[count].start = s.start_hour * 60 + s.start_minute;
		day_plan->section[count].end = s.end_hour * 60 + s.end_minute;
		count++;
	}
	return 0;
}

struct day_entry {
	const char *name;
	size_t offset;
	int weekday; /* as localtime counts: 0 Sunday */
};

/* Monday first, as the text form stores the days. */
const day_entry kDays[7] = {
	{"monday", offsetof(arming_schedule_text, monday), 1},
	{"tuesday", offsetof(arming_schedule_text, tuesday), 2},
	{"wednesday", offsetof(arming_schedule_text, wednesday), 3},
	{"thursday", offsetof(arming_schedule_text, thursday), 4},
	{"friday", offsetof(arming_schedule_text, friday), 5},
	{"saturday", offsetof(arming_schedule_text, saturday), 6},
	{"sunday", offsetof(arming_schedule_text, sunday), 0},
};

const char *day_of(const arming_schedule_text *text, const day_entry &d)
{
	return reinterpret_cast<const char *>(text) + d.offset;
}

} // namespace

extern "C" {

int valid_arming_schedule(const arming_schedule_text *text)
{
	if (!text) {
		printf("valid p_arming_schedule should not be NULL.\n");
		return -1;
	}
	for (const day_entry &d : kDays) {
		int ret = valid_day(day_of(text, d));
		if (ret)
			return ret;
	}
	return 0;
}

int transform_arming_schedule(const arming_schedule_text *text, rec_plan *plan)
{
	if (!text) {
		printf("Parameter p_ppd_arming_schedule should not be NULL.\n");
		return -1;
	}
	if (!plan) {
		printf("Parameter p_rec_plan should not be NULL.\n");
		return -1;
	}
	memset(plan, 0, sizeof(*plan));
	for (const day_entry &d : kDays) {
		if (parse_day(day_of(text, d), &plan->day[d.weekday])) {
			printf("parse_rec_plan_section day %s failed\n", d.name);
			return -1;
		}
	}
	return 0;
}

int check_arming_schedule(const rec_plan *plan)
{
	if (!plan) {
		printf("Parameter p_ppd_arming_schedule should not be NULL.");
		return 0;
	}
	const time_t now = time(nullptr);
	struct tm local;
	if (!localtime_r(&now, &local))
		return 0;
	const int minute = local.tm_hour * 60 + local.tm_min;
	const rec_plan_day &today = plan->day[local.tm_wday];
	for (const rec_plan_section &s : today.section)
		if (s.start <= minute && minute < s.end)
			return 1;
	return 0;
}

int integer_in_range(int value, int low, int high)
{
	return low <= high && low <= value && value <= high;
}

int is_valid_quadrangle(int x1, int y1, int x2, int y2, int x3, int y3, int x4,
			int y4)
{
	const int coordinate[8] = {x1, y1, x2, y2, x3, y3, x4, y4};
	for (int v : coordinate)
		if (!integer_in_range(v, 0, 10000))
			return 0;
	return 1;
}

} // extern "C"
