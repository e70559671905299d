/*
 * Timer precision of the event loop against libev doing the same work in
 * the same run: how late timers fire, and how fast a timer added from
 * another thread ends a loop that is waiting.  Figures in microseconds.
 * p99 lateness is also given as a ratio to the 1.2 ms target (the loop's
 * own floor is its 1 ms minimum wait), and each of our figures as a ratio
 * to libev's.
 *
 * Both loops run on a thread of their own and timers are added from the
 * benchmark's thread.  libev is not thread-safe, so its side hands each
 * timer to the loop thread through an ev_async watcher, its documented
 * way of waking a loop from another thread.
 */
#include <benchmark/benchmark.h>
#include <ev.h>

#include "bench_util.h"
#include "libutils.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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

/* A loop on its own thread that takes one-shot timers from any thread. */
class Engine {
public:
	virtual ~Engine() = default;
	virtual bool ok() const = 0;
	/* Arms a one-shot timer of ms that stores its firing time in s. */
	virtual void add(Shot *s, int ms) = 0;
};

/* ---- ours ------------------------------------------------------------ */

void fire_cb(void *arg)
{
	static_cast<Shot *>(arg)->fired_us.store(qiro_get_us());
}

void stop_cb(void *arg) { inet_stop_loop_core(static_cast<inet_handler *>(arg)); }

class OurLoop : public Engine {
public:
	OurLoop() : h_(inet_init_core(nullptr, "bench_loop")), t_([this] {
		if (h_ != nullptr)
			inet_start_loop_core(h_);
	}) {}
	~OurLoop() override
	{
		if (h_ != nullptr)
			inet_add_high_precision_timer_core(h_, stop_cb, h_, 1,
							   INET_TIMER_ONCE);
		t_.join();
	}
	bool ok() const override { return h_ != nullptr; }
	void add(Shot *s, int ms) override
	{
		s->due_us = qiro_get_us() + (uint64_t)ms * 1000;
		inet_add_high_precision_timer_core(h_, fire_cb, s, (uint64_t)ms,
						   INET_TIMER_ONCE);
	}

private:
	inet_handler *h_;
	std::thread t_;
};

/* ---- libev ----------------------------------------------------------- */

class EvLoop : public Engine {
public:
	EvLoop() : loop_(ev_loop_new(EVFLAG_AUTO))
	{
		if (loop_ == nullptr)
			return;
		ev_set_userdata(loop_, this);
		ev_async_init(&async_, on_async);
		ev_async_start(loop_, &async_);
		t_ = std::thread([this] { ev_run(loop_, 0); });
	}
	~EvLoop() override
	{
		if (loop_ == nullptr)
			return;
		{
			std::lock_guard<std::mutex> g(m_);
			stop_ = true;
		}
		ev_async_send(loop_, &async_);
		t_.join();
		for (Timer *t : live_)
			delete t;
		ev_loop_destroy(loop_);
	}
	bool ok() const override { return loop_ != nullptr; }
	void add(Shot *s, int ms) override
	{
		s->due_us = qiro_get_us() + (uint64_t)ms * 1000;
		{
			std::lock_guard<std::mutex> g(m_);
			pending_.push_back({s, ms});
		}
		ev_async_send(loop_, &async_);
	}

private:
	struct Timer {
		ev_timer w;
		Shot *shot;
		EvLoop *owner;
	};
	struct Request {
		Shot *shot;
		int ms;
	};

	static void on_timer(struct ev_loop *, ev_timer *w, int)
	{
		Timer *t = reinterpret_cast<Timer *>(w);
		t->shot->fired_us.store(qiro_get_us());
		t->owner->live_.erase(std::find(t->owner->live_.begin(),
						t->owner->live_.end(), t));
		delete t;
	}
	static void on_async(struct ev_loop *loop, ev_async *, int)
	{
		EvLoop *self = static_cast<EvLoop *>(ev_userdata(loop));
		std::vector<Request> reqs;
		bool stop;
		{
			std::lock_guard<std::mutex> g(self->m_);
			reqs.swap(self->pending_);
			stop = self->stop_;
		}
		if (stop) {
			ev_break(loop, EVBREAK_ALL);
			return;
		}
		/* Timers count from now, not from the loop's cached time. */
		ev_now_update(loop);
		for (const Request &r : reqs) {
			Timer *t = new Timer;
			t->shot = r.shot;
			t->owner = self;
			ev_timer_init(&t->w, on_timer, r.ms / 1000.0, 0.);
			ev_timer_start(loop, &t->w);
			self->live_.push_back(t);
		}
	}

	struct ev_loop *loop_;
	ev_async async_;
	std::thread t_;
	std::mutex m_;
	std::vector<Request> pending_;
	bool stop_ = false;
	std::vector<Timer *> live_; /* loop thread only */
};

std::unique_ptr<Engine> make_engine(int which)
{
	if (which == 0)
		return std::unique_ptr<Engine>(new OurLoop());
	return std::unique_ptr<Engine>(new EvLoop());
}

const char *engine_name(int which) { return which == 0 ? "libutils" : "libev"; }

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

struct Figures {
	double p50 = 0, p99 = 0, max = 0;
};

/* Figures by test and engine, for the comparison printed at the end. */
std::map<std::string, Figures> g_figures[2];

void report(benchmark::State &state, const char *what, int which,
	    const std::vector<double> &late)
{
	Figures f;
	f.p50 = qiro_bench::percentile(late, 0.50);
	f.p99 = qiro_bench::percentile(late, 0.99);
	f.max = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
	state.counters["p50_us"] = f.p50;
	state.counters["p99_us"] = f.p99;
	state.counters["max_us"] = f.max;
	state.counters["p99_vs_target"] = f.p99 / kTargetP99Us;
	g_figures[which][what] = f;
}

/* 1000 one-shot timers of 1 to 100 ms, all pending at once. */
void BM_TimerLateness(benchmark::State &state)
{
	const int which = (int)state.range(0);
	state.SetLabel(engine_name(which));
	std::vector<double> late;
	for (auto _ : state) {
		std::unique_ptr<Engine> loop = make_engine(which);
		if (!loop->ok()) {
			state.SkipWithError("no loop");
			return;
		}
		std::mt19937 rng(12345);
		std::uniform_int_distribution<int> interval(1, 100);
		std::vector<Shot> shots(1000);
		for (Shot &s : shots)
			loop->add(&s, interval(rng));
		if (!wait_all(shots, 5000)) {
			state.SkipWithError("timers did not fire");
			return;
		}
		for (const Shot &s : shots)
			late.push_back((double)(int64_t)(s.fired_us.load() - s.due_us));
	}
	report(state, "timer lateness (1000 timers, 1-100 ms)", which, late);
}
BENCHMARK(BM_TimerLateness)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

/* A 1 ms timer added from this thread while the loop sits in its longest
 * wait: how late it fires. */
void BM_CrossThreadWakeup(benchmark::State &state)
{
	const int which = (int)state.range(0);
	state.SetLabel(engine_name(which));
	std::vector<double> late;
	for (auto _ : state) {
		std::unique_ptr<Engine> loop = make_engine(which);
		if (!loop->ok()) {
			state.SkipWithError("no loop");
			return;
		}
		for (int i = 0; i < 50; i++) {
			/* Let the loop fall back into its long wait. */
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			std::vector<Shot> one(1);
			loop->add(&one[0], 1);
			if (!wait_all(one, 3000)) {
				state.SkipWithError("timer did not fire");
				return;
			}
			late.push_back((double)(int64_t)(one[0].fired_us.load() -
							 one[0].due_us));
		}
	}
	report(state, "wake-up from another thread (1 ms timer)", which, late);
}
BENCHMARK(BM_CrossThreadWakeup)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void print_comparison()
{
	printf("\n");
	for (const auto &kv : g_figures[0]) {
		const Figures &o = kv.second;
		auto ev = g_figures[1].find(kv.first);
		printf("%s:\n", kv.first.c_str());
		printf("  libutils: p50 %.0f us, p99 %.0f us, max %.0f us; p99 / 1.2 ms = %.2f (%s)\n",
		       o.p50, o.p99, o.max, o.p99 / kTargetP99Us,
		       o.p99 <= kTargetP99Us ? "met" : "MISSED");
		if (ev == g_figures[1].end())
			continue;
		const Figures &e = ev->second;
		printf("  libev:    p50 %.0f us, p99 %.0f us, max %.0f us\n", e.p50,
		       e.p99, e.max);
		printf("  libutils / libev: p50 %.2f, p99 %.2f\n", ratio(o.p50, e.p50),
		       ratio(o.p99, e.p99));
	}
}

struct TriggerCleanup {
	~TriggerCleanup() { qiro_bench::remove_trigger_files(); }
} g_cleanup;

} /* namespace */

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	print_comparison();
	return 0;
}
