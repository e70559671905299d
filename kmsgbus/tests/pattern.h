/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Self-checking payloads of the bus tests, shared by the test programs
 * and the test kernel module: word 0 the sequence number, word 1 a tag
 * (who sent it), then bytes that depend on both and on their offset.  A
 * receiver verifies a payload without knowing what was sent.
 */
#ifndef KBUS_PATTERN_H
#define KBUS_PATTERN_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/string.h>
#else
#include <stdint.h>
#include <string.h>
#endif

#define PATTERN_MIN_LEN	8

static inline unsigned char pattern_byte(uint32_t seq, uint32_t tag,
					 uint32_t i)
{
	return (unsigned char)(seq * 13u + tag * 7u + i);
}

static inline void pattern_fill(void *buf, uint32_t len, uint32_t seq,
				uint32_t tag)
{
	unsigned char *p = (unsigned char *)buf;
	uint32_t i;

	for (i = 0; i < len; i++)
		p[i] = pattern_byte(seq, tag, i);
	if (len >= PATTERN_MIN_LEN) {
		memcpy(p, &seq, 4);
		memcpy(p + 4, &tag, 4);
	}
}

/* 1 if p holds a whole pattern; its sequence number and tag go out. */
static inline int pattern_check(const void *buf, uint32_t len, uint32_t *seq,
				uint32_t *tag)
{
	const unsigned char *p = (const unsigned char *)buf;
	uint32_t i;

	if (len < PATTERN_MIN_LEN)
		return 0;
	memcpy(seq, p, 4);
	memcpy(tag, p + 4, 4);
	for (i = PATTERN_MIN_LEN; i < len; i++)
		if (p[i] != pattern_byte(*seq, *tag, i))
			return 0;
	return 1;
}

#endif /* KBUS_PATTERN_H */
