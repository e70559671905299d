/*
 * The schedule validator and transformer on arbitrary day texts.
 *
 * Input: one mode byte, then the text.  Mode bit 0 clear: the text is laid
 * over the seven fields and the rest is zero.  Set: the text is repeated
 * over all seven fields, so that fields hold no NUL at all.  The record
 * sits alone on the heap, so a read past Sunday's field is caught; a read
 * past any other field shows up as a difference from the model below,
 * which sees each field as a NUL-terminated copy of at most 338 bytes and
 * reads it with the C library's sscanf.
 */
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libutils.h"

namespace {

struct model_day {
	int result;
	int count;
	rec_plan_section section[ARMING_MAX_SECTIONS];
};

bool digit(char c) { return c >= '0' && c <= '9'; }

/* The day's validation result. */
int model_valid_day(const char *s)
{
	rec_plan_section seen[ARMING_MAX_SECTIONS];
	int count = 0;
	for (const char *p = strchr(s, '"'); p; p = strchr(p + 1, '"')) {
		if (!digit(p[1]))
			continue;
		if (count == ARMING_MAX_SECTIONS)
			return ARMING_ERR_FORMAT;
		int sh, sm, eh, em;
		if (sscanf(p + 1, "%02d%02d-%02d%02d", &sh, &sm, &eh, &em) < 4)
			return ARMING_ERR_FORMAT;
		if (sh < 0 || eh < 0 || sm < 0 || sm > 59 || em < 0 || em > 59)
			return ARMING_ERR_FORMAT;
		int start = sh * 60 + sm, end = eh * 60 + em;
		if (start > end)
			return ARMING_ERR_ORDER;
		if (end > 1440)
			return ARMING_ERR_PAST_MIDNIGHT;
		for (int i = 0; i < count; i++)
			if (start < seen[i].end && end > seen[i].start)
				return ARMING_ERR_OVERLAP;
		seen[count++] = {start, end};
	}
	return 0;
}

/* The day's table entry; false when the transform must fail on it. */
bool model_parse_day(const char *s, rec_plan_day *day)
{
	int count = 0;
	for (const char *p = strchr(s, '"'); p && count < ARMING_MAX_SECTIONS;
	     p = strchr(p + 1, '"')) {
		if (!digit(p[1]))
			continue;
		int sh, sm, eh, em;
		if (sscanf(p + 1, "%02d%02d-%02d%02d", &sh, &sm, &eh, &em) < 4)
			return false;
		day->section[count++] = {sh * 60 + sm, eh * 60 + em};
	}
	return true;
}

const size_t kFieldOffset[7] = {
	offsetof(arming_schedule_text, monday),
	offsetof(arming_schedule_text, tuesday),
	offsetof(arming_schedule_text, wednesday),
	offsetof(arming_schedule_text, thursday),
	offsetof(arming_schedule_text, friday),
	offsetof(arming_schedule_text, saturday),
	offsetof(arming_schedule_text, sunday),
};
const int kWeekday[7] = {1, 2, 3, 4, 5, 6, 0};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	/* The library's messages go to stdout; keep the fuzzer's log clean. */
	int fd = open("/dev/null", O_WRONLY);
	if (fd >= 0) {
		dup2(fd, 1);
		close(fd);
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const bool repeat = data[0] & 1;
	const uint8_t *in = data + 1;
	const size_t len = size - 1;

	auto *text = static_cast<arming_schedule_text *>(
		malloc(sizeof(arming_schedule_text)));
	unsigned char *raw = reinterpret_cast<unsigned char *>(text);
	memset(raw, 0, sizeof(*text));
	if (repeat && len > 0) {
		for (size_t i = 0; i < sizeof(*text); i++)
			raw[i] = in[i % len];
	} else {
		memcpy(raw, in, len < sizeof(*text) ? len : sizeof(*text));
	}

	/* The model's view: each field cut at 338 bytes. */
	char field[7][ARMING_DAY_TEXT_LEN + 1];
	for (int d = 0; d < 7; d++) {
		memcpy(field[d], raw + kFieldOffset[d], ARMING_DAY_TEXT_LEN);
		field[d][ARMING_DAY_TEXT_LEN] = '\0';
	}

	int want_valid = 0;
	for (int d = 0; d < 7 && !want_valid; d++)
		want_valid = model_valid_day(field[d]);
	if (valid_arming_schedule(text) != want_valid)
		abort();

	rec_plan want;
	memset(&want, 0, sizeof(want));
	int want_transform = 0;
	for (int d = 0; d < 7; d++) {
		if (!model_parse_day(field[d], &want.day[kWeekday[d]])) {
			want_transform = -1;
			break;
		}
	}
	auto *plan = static_cast<rec_plan *>(malloc(sizeof(rec_plan)));
	memset(plan, 0xA5, sizeof(*plan));
	if (transform_arming_schedule(text, plan) != want_transform)
		abort();
	if (memcmp(plan, &want, sizeof(want)) != 0)
		abort();

	(void)check_arming_schedule(plan);

	free(plan);
	free(text);
	return 0;
}
