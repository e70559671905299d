/*
 * CRC-32 of the bus, slicing-by-8 against the byte-wise table, on the
 * target's CPU model: built by the armel build, run by scripts/bench under
 * qemu-arm -cpu arm926.  Timed with the monotonic clock alone, as the
 * armel build has no benchmark library.  Figures only; the host figures
 * come from msgbus_bench.
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "dms_core.h"

namespace {

double now_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

volatile uint32_t g_sink;

/* Seconds per call, best of five runs of a count that takes ~0.1 s. */
double per_call(uint32_t (*crc)(const void *, size_t), const unsigned char *p,
		size_t len)
{
	long n = 16;
	for (;;) {
		double t0 = now_s();
		for (long i = 0; i < n; i++)
			g_sink = crc(p, len);
		if (now_s() - t0 > 0.05)
			break;
		n *= 2;
	}
	double best = 1e9;
	for (int r = 0; r < 5; r++) {
		double t0 = now_s();
		for (long i = 0; i < n; i++)
			g_sink = crc(p, len);
		double t = (now_s() - t0) / n;
		if (t < best)
			best = t;
	}
	return best;
}

} // namespace

int main()
{
	const size_t sizes[] = {64, 1024, 8216};
	std::vector<unsigned char> data(8216 + 8);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (unsigned char)(i * 131 + 7);
	printf("crc32 of the bus: byte-wise table against slicing-by-8\n");
	int ok = 1;
	for (size_t len : sizes) {
		/* Odd start: the messages' trailers are unaligned too. */
		const unsigned char *p = data.data() + 1;
		double b = per_call(dms_msg_crc32_bytewise, p, len);
		double s = per_call(dms_msg_crc32, p, len);
		if (dms_msg_crc32(p, len) != dms_msg_crc32_bytewise(p, len))
			ok = 0;
		printf("  %5zu B  byte-wise %8.0f MB/s  sliced %8.0f MB/s  speed-up %.2fx\n",
		       len, len / b / 1e6, len / s / 1e6, b / s);
	}
	if (!ok)
		printf("  the two routines disagree\n");
	return ok ? 0 : 1;
}
