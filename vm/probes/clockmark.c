/*
 * Ties the monotonic clock (what user space stamps with: the console
 * capture, the stand-ins' logs) to the kernel log's clock, which starts
 * with the kernel and runs ahead of the monotonic one by the part of the
 * early boot before the monotonic clock ticks.  Writes the monotonic time
 * into the kernel log, "<6>clockmark: monotonic SECONDS.MICROS" (the
 * middle of the write), and prints the same line: the kernel's stamp of
 * that line less SECONDS is the offset between the clocks.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_s(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(void)
{
	char line[64];
	double before, after;
	int fd = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);

	if (fd < 0) {
		perror("clockmark: /dev/kmsg");
		return 1;
	}
	/* The time is known only after the write: the write's own length is
	 * measured first and taken as the next one's. */
	before = now_s();
	if (write(fd, "<7>clockmark: calibrating\n", 26) < 0) {
		perror("clockmark: write");
		return 1;
	}
	after = now_s();
	snprintf(line, sizeof(line), "<6>clockmark: monotonic %.6f\n",
		 after + (after - before) / 2);
	if (write(fd, line, strlen(line)) < 0) {
		perror("clockmark: write");
		return 1;
	}
	close(fd);
	fputs(line + 3, stdout);
	return 0;
}
