/*
 * Figures of the event loop on the board, for the bench_loop scenario
 * (printed, never judged; the host's comparison with libev is
 * bench/event_loop_bench.cpp):
 *
 * - timer add and delete on a loop that is not running, 1000 and 10000
 *   timers, mean per call;
 * - a timer added from another thread to a loop waiting in select, which
 *   pays for the wake-up: p50 and p99 of the add;
 * - 1000 one-shot timers of 1 to 100 ms, each arming the next from its
 *   callback, for 2 s: the loop thread's share of the CPU and the
 *   timers' lateness.
 *
 * Times come from the monotonic clock; in the instruction count view
 * (vm/run --icount) 1 us is 500 instructions.
 */
#include "libutils.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

void nop_cb(void *) {}
void stop_cb(void *arg)
{
	inet_stop_loop_core(static_cast<inet_handler *>(arg));
}

double pct(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1,
			  (size_t)(p * (double)(v.size() - 1) + 0.5))];
}

uint64_t thread_cpu_us(pthread_t t)
{
	clockid_t id;
	struct timespec ts;
	if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0)
		return 0;
	return (uint64_t)ts.tv_sec * 1000000ULL +
	       (uint64_t)ts.tv_nsec / 1000ULL;
}

/* Runs one pass of a stopped loop, which frees its deleted records. */
void one_pass(inet_handler *h)
{
	inet_add_high_precision_timer_core(h, stop_cb, h, 1, INET_TIMER_ONCE);
	inet_start_loop_core(h);
}

double g_worst_add_us;

bool fill(inet_handler *h, int n)
{
	std::vector<int> ids((size_t)n);
	unsigned seed = 7;
	uint64_t t0 = qiro_get_us();
	for (int i = 0; i < n; i++) {
		ids[(size_t)i] = inet_add_high_precision_timer_core(
			h, nop_cb, nullptr, 60000 + rand_r(&seed) % 3540000,
			INET_TIMER_ONCE);
		if (ids[(size_t)i] < 0)
			return false;
	}
	uint64_t t1 = qiro_get_us();
	for (int i = 0; i < n; i++)
		std::swap(ids[(size_t)i],
			  ids[(size_t)(rand_r(&seed) % (unsigned)n)]);
	uint64_t t2 = qiro_get_us();
	for (int id : ids)
		inet_del_timer_core(h, id);
	uint64_t t3 = qiro_get_us();
	double add_us = (double)(t1 - t0) / n;
	g_worst_add_us = std::max(g_worst_add_us, add_us);
	printf("timer fill, %5d timers, loop not running: add %6.2f us, delete %6.2f us\n",
	       n, add_us, (double)(t3 - t2) / n);
	one_pass(h);
	return true;
}

/* A timer added to a loop that waits in select: the add with its wake-up. */
bool add_to_waiting(inet_handler *h)
{
	std::thread t([h] { inet_start_loop_core(h); });
	std::vector<double> us;
	for (int i = 0; i < 200; i++) {
		usleep(2000); /* the loop is back in its wait */
		uint64_t t0 = qiro_get_us();
		int id = inet_add_high_precision_timer_core(
			h, nop_cb, nullptr, 60000, INET_TIMER_ONCE);
		uint64_t t1 = qiro_get_us();
		if (id < 0)
			break;
		us.push_back((double)(t1 - t0));
		inet_del_timer_core(h, id);
	}
	inet_add_high_precision_timer_core(h, stop_cb, h, 1, INET_TIMER_ONCE);
	t.join();
	printf("timer add from another thread, loop waiting (with its wake-up): p50 %6.2f us, p99 %6.2f us\n",
	       pct(us, 0.5), pct(us, 0.99));
	return us.size() == 200;
}

struct Shot {
	inet_handler *loop;
	uint64_t due;
	unsigned seed;
	std::vector<double> *late;
	uint64_t count_from, count_to;
};

void shot_cb(void *arg)
{
	Shot *s = static_cast<Shot *>(arg);
	uint64_t now = qiro_get_us();
	if (now >= s->count_from && now < s->count_to)
		s->late->push_back((double)(now - s->due));
	uint64_t ms = 1 + rand_r(&s->seed) % 100;
	s->due = now + ms * 1000;
	inet_add_high_precision_timer_core(s->loop, shot_cb, s, ms,
					   INET_TIMER_ONCE);
}

/* 1000 re-arming timers for 2 s; the first 0.2 s, while the first
 * expiries pile up, is not counted. */
void rearming(inet_handler *h)
{
	const int n = 1000;
	std::vector<double> late;
	late.reserve(50000);
	std::vector<Shot> shots((size_t)n);
	uint64_t start = qiro_get_us();
	for (int i = 0; i < n; i++) {
		Shot &s = shots[(size_t)i];
		s = Shot{h,
			 0,
			 (unsigned)i,
			 &late,
			 start + 200000,
			 start + 2000000};
		uint64_t ms = 1 + rand_r(&s.seed) % 100;
		s.due = start + ms * 1000;
		inet_add_high_precision_timer_core(h, shot_cb, &s, ms,
						   INET_TIMER_ONCE);
	}
	std::thread t([h] { inet_start_loop_core(h); });
	usleep(200000);
	uint64_t c0 = thread_cpu_us(t.native_handle()), w0 = qiro_get_us();
	usleep(1800000);
	uint64_t c1 = thread_cpu_us(t.native_handle()), w1 = qiro_get_us();
	inet_stop_loop_core(h);
	t.join();
	printf("1000 re-arming timers of 1 to 100 ms: loop CPU %5.1f%%, %zu expiries, lateness p50 %6.0f us, p99 %6.0f us\n",
	       100.0 * (double)(c1 - c0) / (double)(w1 - w0), late.size(),
	       pct(late, 0.5), pct(late, 0.99));
}

/* Loops are never freed: kept here, reachable. */
inet_handler *g_fill_loop, *g_rearm_loop;

} /* namespace */

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	inet_handler *h = g_fill_loop = inet_init_core(nullptr, "loop_speed");
	if (h == nullptr) {
		printf("loop_speed: no loop\n");
		return 1;
	}
	if (argc == 3 && strcmp(argv[1], "adds") == 0) {
		/* Only N adds, for counting instructions under qemu-arm
		 * -singlestep (N and 2N: the difference is N adds). */
		long n = strtol(argv[2], nullptr, 10);
		for (long i = 0; i < n; i++)
			inet_add_high_precision_timer_core(h, nop_cb, nullptr,
							   60000 + (uint64_t)i,
							   INET_TIMER_ONCE);
		return 0;
	}
	if (!fill(h, 1000) || !fill(h, 10000) || !add_to_waiting(h)) {
		printf("loop_speed: an add failed\n");
		return 1;
	}
	g_rearm_loop = inet_init_core(nullptr, "loop_rearm");
	if (g_rearm_loop == nullptr) {
		printf("loop_speed: no loop\n");
		return 1;
	}
	rearming(g_rearm_loop);
	printf("target (instruction count: judge it there): timer add %.2f us (target <= 2.5 us)\n",
	       g_worst_add_us);
	return 0;
}
