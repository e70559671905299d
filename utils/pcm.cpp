/*
 * In-place rate halving and doubling of mono 16-bit PCM.  Samples sit in
 * byte buffers at any alignment, so they are read and written with memcpy.
 */
#include "libutils.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

namespace {

int16_t load_sample(const unsigned char *p)
{
	int16_t v;
	memcpy(&v, p, sizeof(v));
	return v;
}

void store_sample(unsigned char *p, int32_t v)
{
	if (v > INT16_MAX)
		v = INT16_MAX;
	else if (v < INT16_MIN)
		v = INT16_MIN;
	int16_t s = static_cast<int16_t>(v);
	memcpy(p, &s, sizeof(s));
}

/* Shift out Q14, stepping a negative result up by one. */
int64_t q14(int64_t v) { return v < 0 ? (v >> 14) + 1 : v >> 14; }

struct phase_coefficients {
	int32_t c1, c2, c3;
};

constexpr phase_coefficients kPhaseA = {821, 6110, 12382};
constexpr phase_coefficients kPhaseB = {3050, 9368, 15063};

/*
 * One phase: three first-order allpass sections in cascade.  mem holds the
 * phase's last scaled input and last section outputs.  Differences and
 * products are 64-bit: a full-scale input drives the third section's
 * difference past 2^31 (phase B), while the section outputs themselves stay
 * well inside 32 bits and fit the state words.
 */
int32_t allpass_phase(int32_t *mem, int32_t s, const phase_coefficients &c)
{
	const int64_t in_prev = mem[0], y1_prev = mem[1], y2_prev = mem[2],
		      y3_prev = mem[3];

	int64_t y1 = in_prev + c.c1 * ((s - y1_prev + 8192) >> 14);
	int64_t y2 = y1_prev + c.c2 * q14(y1 - y2_prev);
	int64_t y3 = y2_prev + c.c3 * q14(y2 - y3_prev);

	mem[0] = s;
	mem[1] = static_cast<int32_t>(y1);
	mem[2] = static_cast<int32_t>(y2);
	mem[3] = static_cast<int32_t>(y3);
	return static_cast<int32_t>(y3 >> 14);
}

} // namespace

extern "C" {

/*
 * len should be a multiple of 4.  Otherwise only whole pairs are averaged:
 * the output is (len / 4) * 2 bytes and the trailing one to three bytes are
 * neither read as samples nor changed.
 */
int audio_pcm_half_downsample(void *buffer, int len)
{
	if (!buffer || len <= 0)
		return -1;
	unsigned char *p = static_cast<unsigned char *>(buffer);
	const int pairs = len / 4;

	for (int k = 0; k < pairs; k++) {
		int32_t a = load_sample(p + 4 * k);
		int32_t b = load_sample(p + 4 * k + 2);
		store_sample(p + 2 * k, (a + b) / 2);
	}
	return pairs * 2;
}

int audio_pcm_double_upsample_init(audio_pcm_upsample_state *state, int size)
{
	if (!state || size <= 0)
		return -1;
	/* A size beyond the state would clear the caller's neighbouring
	 * memory; the state itself is all there is to clear. */
	size_t n = static_cast<size_t>(size);
	if (n > sizeof(*state))
		n = sizeof(*state);
	memset(state, 0, n);
	return 0;
}

int audio_pcm_double_upsample(void *buffer, int len,
			      audio_pcm_upsample_state *state)
{
	/* The result 2 * len must be representable. */
	if (!buffer || !state || len <= 0 || len > INT_MAX / 2)
		return -1;
	unsigned char *p = static_cast<unsigned char *>(buffer);
	const int n = len / 2;

	if (n == 0)
		return 2 * len;
	/* Input moves to the upper half; output fills from the start and
	 * never overtakes the samples still to be read. */
	memcpy(p + len, p, static_cast<size_t>(len));
	const unsigned char *in = p + len;

	for (int i = 0; i < n; i++) {
		const int32_t s = load_sample(in + 2 * i) * 16384 + 16384;
		const int32_t even = allpass_phase(&state->word[4], s, kPhaseA);
		const int32_t odd = allpass_phase(&state->word[0], s, kPhaseB);

		store_sample(p + 4 * i, even);
		store_sample(p + 4 * i + 2, odd);
	}
	return 2 * len;
}

} // extern "C"
