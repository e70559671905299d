/*
 * CRC-32 of the bus, the routine in use against the byte-wise table, on the
 * target's CPU model: built by the armel build, run by scripts/bench under
 * qemu-arm -cpu arm926.  Timed with the monotonic clock alone, as the
 * armel build has no benchmark library.  Figures only; the host figures
 * come from msgbus_bench.
 *
 *   crc_speed calls ROUTINE LEN N
 *       only N calls of ROUTINE (bytewise or inuse) over LEN bytes at an
 *       odd address, for counting instructions: scripts/bench runs it under
 *       qemu-arm -cpu arm926 -singlestep with N and N + 1 and takes the
 *       difference of the instructions executed, which is one call.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

/*
 * The routine in use gives the byte-wise result at every start offset in a
 * word pair, for every length up to a little over the largest message:
 * checked before any figure is printed.  Lengths past 1100 go in steps of
 * 7 under emulation, which reaches every remainder of a word loop.
 */
bool routines_agree(const unsigned char *data)
{
	for (size_t off = 0; off < 8; off++) {
		for (size_t len = 0; len <= 8300; len += len < 1100 ? 1 : 7) {
			uint32_t a = dms_msg_crc32(data + off, len);
			uint32_t b = dms_msg_crc32_bytewise(data + off, len);
			if (a != b) {
				printf("crc_speed: the routines DISAGREE at length %zu, offset %zu: %08x against the byte-wise %08x\n",
				       len, off, (unsigned)a, (unsigned)b);
				return false;
			}
		}
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	const size_t sizes[] = {64, 1024, 8216};
	std::vector<unsigned char> data(8300 + 8);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (unsigned char)(i * 131 + 7);
	if (argc == 5 && strcmp(argv[1], "calls") == 0) {
		bool bytewise = strcmp(argv[2], "bytewise") == 0;
		size_t len = strtoul(argv[3], nullptr, 10);
		long n = strtol(argv[4], nullptr, 10);
		if ((!bytewise && strcmp(argv[2], "inuse") != 0) ||
		    len > 8300 || n < 0) {
			fprintf(stderr,
				"usage: crc_speed calls bytewise|inuse LEN N\n");
			return 2;
		}
		/* The tables are made before the counted calls. */
		g_sink = dms_msg_crc32(data.data(), 0) ^
			 dms_msg_crc32_bytewise(data.data(), 0);
		for (long i = 0; i < n; i++)
			g_sink = (bytewise ? dms_msg_crc32_bytewise
					   : dms_msg_crc32)(data.data() + 1,
							    len);
		return 0;
	}
	if (!routines_agree(data.data()))
		return 1;
	printf("crc32 of the bus: byte-wise table against the routine in use\n");
	for (size_t len : sizes) {
		/* Odd start: the messages' trailers are unaligned too. */
		const unsigned char *p = data.data() + 1;
		double b = per_call(dms_msg_crc32_bytewise, p, len);
		double s = per_call(dms_msg_crc32, p, len);
		printf("  %5zu B  byte-wise %8.0f MB/s  in use %8.0f MB/s  speed-up %.2fx\n",
		       len, len / b / 1e6, len / s / 1e6, b / s);
	}
	return 0;
}
