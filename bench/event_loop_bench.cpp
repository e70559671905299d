/*
 * Timer precision of the event loop: how late timers fire, and how fast a
 * timer added from another thread ends the loop's one-second wait.
 * Figures in microseconds; p99 lateness is also given as a ratio to the
 * 1.2 ms target (the loop's own floor is its 1 ms minimum wait).
 */
#include <benchmark/benchmark.h>

#include "libutils.h"

#include <glob.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kTargetP99Us = 1200.0;

struct Shot {
	uint64_t due_us = 0; /* add time + interval */
	std::atomic<uint64_t> fired_us{0};
};

void fire_cb(void *arg)
{
	static_cast<Shot *>(arg)->fired_us.store(qiro_get_us());
}

void stop_cb(void *arg) { inet_stop_loop_core(static_cast<inet_handler *>(arg)); }

double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
	return v[std::min(i, v.size() - 1)];
}

/* One loop on its own thread for a benchmark's run. */
class Loop {
public:
	Loop() : h_(inet_init_core(nullptr, "bench_loop")), t_([this] {
		if (h_ != nullptr)
			inet_start_loop_core(h_);
	}) {}
	~Loop()
	{
		if (h_ != nullptr)
			inet_add_high_precision_timer_core(h_, stop_cb, h_, 1,
							   INET_TIMER_ONCE);
		t_.join();
	}
	inet_handler *get() const { return h_; }

private:
	inet_handler *h_;
	std::thread t_;
};

bool wait_all(const std::vector<Shot> &shots, int timeout_ms)
{
	auto end = std::chrono::steady_clock::now() +
		   std::chrono::milliseconds(timeout_ms);
	for (const Shot &s : shots) {
		while (s.fired_us.load() == 0) {
			if (std::chrono::steady_clock::now() > end)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}
	return true;
}

void report(benchmark::State &state, const char *what,
	    const std::vector<double> &late)
{
	double p50 = percentile(late, 0.50), p99 = percentile(late, 0.99);
	double max = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
	state.counters["p50_us"] = p50;
	state.counters["p99_us"] = p99;
	state.counters["max_us"] = max;
	state.counters["p99_vs_target"] = p99 / kTargetP99Us;
	printf("%s: p50 %.0f us, p99 %.0f us, max %.0f us; p99 / 1.2 ms = %.2f\n",
	       what, p50, p99, max, p99 / kTargetP99Us);
}

/* 1000 one-shot timers of 1 to 100 ms, all pending at once. */
void BM_TimerLateness(benchmark::State &state)
{
	std::vector<double> late;
	for (auto _ : state) {
		Loop loop;
		if (loop.get() == nullptr) {
			state.SkipWithError("no loop");
			return;
		}
		std::mt19937 rng(12345);
		std::uniform_int_distribution<int> interval(1, 100);
		std::vector<Shot> shots(1000);
		for (Shot &s : shots) {
			int ms = interval(rng);
			s.due_us = qiro_get_us() + (uint64_t)ms * 1000;
			inet_add_high_precision_timer_core(loop.get(), fire_cb, &s,
							   (uint64_t)ms,
							   INET_TIMER_ONCE);
		}
		if (!wait_all(shots, 5000)) {
			state.SkipWithError("timers did not fire");
			return;
		}
		for (const Shot &s : shots)
			late.push_back((double)(int64_t)(s.fired_us.load() - s.due_us));
	}
	report(state, "timer lateness (1000 timers, 1-100 ms)", late);
}
BENCHMARK(BM_TimerLateness)->Iterations(3)->Unit(benchmark::kMillisecond);

/* A 1 ms timer added from this thread while the loop sits in its 1 s wait:
 * how late it fires. */
void BM_CrossThreadWakeup(benchmark::State &state)
{
	std::vector<double> late;
	for (auto _ : state) {
		Loop loop;
		if (loop.get() == nullptr) {
			state.SkipWithError("no loop");
			return;
		}
		for (int i = 0; i < 50; i++) {
			/* Let the loop fall back into its long wait. */
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			std::vector<Shot> one(1);
			one[0].due_us = qiro_get_us() + 1000;
			inet_add_high_precision_timer_core(loop.get(), fire_cb,
							   &one[0], 1,
							   INET_TIMER_ONCE);
			if (!wait_all(one, 3000)) {
				state.SkipWithError("timer did not fire");
				return;
			}
			late.push_back((double)(int64_t)(one[0].fired_us.load() -
							 one[0].due_us));
		}
	}
	report(state, "wake-up from another thread (1 ms timer)", late);
}
BENCHMARK(BM_CrossThreadWakeup)->Iterations(2)->Unit(benchmark::kMillisecond);

/* The loops are never freed: remove this process's trigger files. */
struct TriggerCleanup {
	~TriggerCleanup()
	{
		std::string pattern = "/tmp/inet_triger_" +
				      std::to_string(getpid()) + "_*";
		glob_t g;
		if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
			for (size_t i = 0; i < g.gl_pathc; i++)
				unlink(g.gl_pathv[i]);
		}
		globfree(&g);
	}
} g_cleanup;

} /* namespace */

BENCHMARK_MAIN();
