/*
 * Figures of the monitor's log path, printed, never judged:
 *  - the cost of one log_buffer_write into a full ring (one move of up to
 *    64 KiB), in ordinary memory and in a System V segment under its
 *    semaphore;
 *  - with -b N, a burst from 4 processes, N records each, sent at once
 *    with msg_push_log through the bus (kmsgbus loaded, uid 5000 free) to
 *    an endpoint with the monitor's queue that runs the monitor's log
 *    handler into the ring: records offered, delivered to the ring and
 *    refused at the sender (the senders' own counts), and records per
 *    second.  The receiving process gets the monitor's priority
 *    (monitor_receive_priority) unless -d keeps it at the default, to
 *    show what that priority buys.
 * Timed with the monotonic clock alone, so that it runs on the board and
 * under qemu-arm, where there is no benchmark library.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "monitor.h"

namespace {

using namespace monitor;

double now_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Fills the ring with 100-byte strings, then times further ones: each
 * drops one old record and moves the rest. */
double full_write_us(int rounds)
{
	std::string s(99, 'r');
	for (int i = 0; i < 700; i++)
		log_buffer_write(s.c_str());
	double best = 1e9;
	for (int r = 0; r < 5; r++) {
		double t0 = now_s();
		for (int i = 0; i < rounds; i++)
			log_buffer_write(s.c_str());
		double per = (now_s() - t0) / rounds * 1e6;
		if (per < best)
			best = per;
	}
	return best;
}

int g_records;
int g_stored;

int count_records(dms_handler *h, void *payload, unsigned int len, int sender)
{
	g_records++;
	/* The handler stores every well-formed record while the ring exists
	 * and nobody else holds its semaphore, as here. */
	if (len == sizeof(msg_log_record) && log_buffer_base())
		g_stored++;
	return log_record_handler(h, payload, len, sender);
}

int bus_throughput(int per_process, bool raise)
{
	dms_handler *h = dms_create_handler(MONITOR_UID);
	if (!h) {
		fprintf(stderr, "bus: no endpoint 5000 (kmsgbus missing, or a monitor runs)\n");
		return 1;
	}
	dms_attach_event(h, MONITOR_MID_LOG, count_records);
	bool enlarged = monitor_enlarge_queue(h) == 0;
	/* As the monitor's loop: the senders forked below start at the
	 * default. */
	bool raised = raise && monitor_receive_priority() == 0;
	/* Each sender writes its count of refused records here. */
	int lost_pipe[2];
	if (pipe(lost_pipe) != 0) {
		dms_destroy_handler(h);
		return 1;
	}
	pid_t kids[4];
	for (int k = 0; k < 4; k++) {
		kids[k] = fork();
		if (kids[k] == 0) {
			close(lost_pipe[0]);
			if (msg_box_init(6001 + k) != 0)
				_exit(1);
			/* Learn the monitor from its answer to the probe. */
			double until = now_s() + 0.5;
			while (now_s() < until) {
				msg_recv_handler(msg_get_fd());
				usleep(10000);
			}
			for (int i = 0; i < per_process; i++)
				msg_push_log(6, "bench", i, "record %d of process %d", i, k);
			uint32_t lost = dms_get_log_lost(g_msg_box_handler);
			if (write(lost_pipe[1], &lost, sizeof(lost)) !=
			    sizeof(lost))
				_exit(1);
			_exit(0);
		}
	}
	close(lost_pipe[1]);
	int fd = dms_get_sockfd(h);
	double first = 0, last = 0;
	int want = 4 * per_process;
	for (;;) {
		fd_set rs;
		FD_ZERO(&rs);
		FD_SET(fd, &rs);
		struct timeval tv = {2, 0};
		int n = select(fd + 1, &rs, nullptr, nullptr, &tv);
		if (n <= 0)
			break;	/* 2 s without a record: the senders are done */
		int before = g_records;
		dms_receive(h);
		if (g_records > before) {
			if (!first)
				first = now_s();
			last = now_s();
		}
		if (g_records >= want)
			break;
	}
	for (int k = 0; k < 4; k++)
		waitpid(kids[k], nullptr, 0);
	uint32_t refused = 0, one;
	int reports = 0;
	while (read(lost_pipe[0], &one, sizeof(one)) == sizeof(one)) {
		refused += one;
		reports++;
	}
	close(lost_pipe[0]);
	dms_destroy_handler(h);
	double span = last - first;
	fprintf(stderr,
		"bus: 4 x %d, queue %s, receiver %s: offered %d, "
		"delivered to the ring %d, refused at the sender %u "
		"(%d of 4 senders reported), in %.3f s: %.0f records/s\n",
		per_process, enlarged ? "of the monitor" : "of the library",
		raised ? "at the monitor's priority" : "at the default", want,
		g_stored, refused, reports, span,
		span > 0 ? g_records / span : 0.0);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	int per_process = 0;
	bool raise = true;
	if (argc > 1 && strcmp(argv[1], "-d") == 0) {
		raise = false;
		argc--;
		argv++;
	}
	if (argc == 3 && strcmp(argv[1], "-b") == 0)
		per_process = atoi(argv[2]);
	/* The log handler prints every record on the console. */
	int console = dup(1);
	int null = open("/dev/null", O_WRONLY);
	dup2(null, 1);

	static unsigned char mem[LOG_SHM_SIZE];
	log_buffer_use_memory(mem);
	fprintf(stderr, "ring: full-ring write, ordinary memory: %.2f us\n", full_write_us(2000));
	log_buffer_release();
	key_t key = 0x53000000 + 2 * (getpid() & 0xffffff);
	if (log_buffer_init_keys(key, key + 1) == 0) {
		fprintf(stderr, "ring: full-ring write, shared segment and semaphore: %.2f us\n",
			full_write_us(2000));
	} else {
		fprintf(stderr, "ring: no System V segment here\n");
	}
	int rc = 0;
	if (per_process > 0)
		rc = bus_throughput(per_process, raise);
	log_buffer_release();
	fflush(stdout);
	dup2(console, 1);
	return rc;
}
