/*
 * The event loop at 10, 100 and 1000 timers and descriptors, against
 * libev doing the same work in the same run, once with its select backend
 * (the system call ours makes) and once with its default backend:
 *
 * - timer lateness: N one-shot timers of 1 to 100 ms pending at all times
 *   (each callback arms the next one from the loop thread), on a quiet
 *   machine and with one spinning thread per core; p50, p99 and max in
 *   microseconds; and bursts of N timers of 1 to 100 ms added at once
 *   from another thread; the three loops run side by side, so that the
 *   load falls on all of them alike; with the loop thread's CPU time as a
 *   share of the time it ran;
 * - CPU per ready event: N watched socket pairs, one of them made ready
 *   at a time from another thread; the loop thread's CPU time divided by
 *   the events served;
 * - timer fill: adding N timers and deleting them again (N = 1000, 10000,
 *   30000), nanoseconds per add and per delete: figures that stay nearly
 *   flat as N grows are O(log n) or better, figures that grow with N are
 *   not;
 * - how fast a timer added from another thread ends a loop that is
 *   waiting.
 *
 * The ratios against libev and the targets are printed at the end.
 * libev is not thread-safe: its side arms timers on the loop thread (in a
 * callback, or before the loop runs) and is woken from other threads with
 * an ev_async watcher, its documented way.
 */
#include <benchmark/benchmark.h>
#include <ev.h>

#include "bench_util.h"
#include "libutils.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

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

enum Kind { K_OURS = 0, K_EV_SELECT = 1, K_EV_AUTO = 2, K_KINDS = 3 };
const char *const kKindName[K_KINDS] = {"libutils", "libev select", "libev default"};

uint64_t thread_cpu_ns(pthread_t t)
{
	clockid_t id;
	struct timespec ts;
	if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0)
		return 0;
	return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

/* One spinning thread per core while a loaded run lasts. */
class Load {
public:
	explicit Load(bool on)
	{
		if (!on)
			return;
		unsigned n = std::max(1u, std::thread::hardware_concurrency());
		for (unsigned i = 0; i < n; i++)
			threads_.emplace_back([this] {
				volatile uint64_t x = 0;
				while (!stop_.load(std::memory_order_relaxed))
					x = x + 1;
			});
	}
	~Load()
	{
		stop_ = true;
		for (auto &t : threads_)
			t.join();
	}

private:
	std::atomic<bool> stop_{false};
	std::vector<std::thread> threads_;
};

/* ---- the work both loops do ----------------------------------------- */

/* Lateness samples of the timers, written on the loop thread only. */
struct TimerWork {
	std::vector<double> late;
	uint64_t count_from = 0; /* due times before this are not counted */
	std::mt19937 rng{12345};
	std::uniform_int_distribution<int> interval{1, 100};
	bool rearm = true;
};

/* Socket pairs: the loop watches the low end (below FD_SETSIZE), the
 * driver writes to the other. */
struct SocketWork {
	std::vector<int> loop_fd, drive_fd;
	std::atomic<uint64_t> served{0};
	~SocketWork()
	{
		for (int fd : loop_fd)
			close(fd);
		for (int fd : drive_fd)
			close(fd);
	}
	bool open(int n)
	{
		for (int i = 0; i < n; i++) {
			int sv[2];
			if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0)
				return false;
			/* The driving ends go above the select limit, out of
			 * the way of the watched ones. */
			int high = fcntl(sv[1], F_DUPFD_CLOEXEC, FD_SETSIZE + 16);
			close(sv[1]);
			if (high < 0 || sv[0] >= FD_SETSIZE) {
				close(sv[0]);
				if (high >= 0)
					close(high);
				return false;
			}
			loop_fd.push_back(sv[0]);
			drive_fd.push_back(high);
		}
		return true;
	}
	void read_one(int fd)
	{
		char c;
		if (recv(fd, &c, 1, MSG_DONTWAIT) == 1)
			served.fetch_add(1, std::memory_order_release);
	}
};

/* ---- ours ------------------------------------------------------------ */

struct OurShot {
	TimerWork *work;
	inet_handler *h;
	uint64_t due_us;
};

void our_arm(OurShot *s)
{
	int ms = s->work->interval(s->work->rng);
	s->due_us = qiro_get_us() + (uint64_t)ms * 1000;
	inet_add_high_precision_timer_core(s->h, [](void *arg) {
		OurShot *self = static_cast<OurShot *>(arg);
		if (self->due_us >= self->work->count_from)
			self->work->late.push_back(
				(double)(int64_t)(qiro_get_us() - self->due_us));
		if (self->work->rearm)
			our_arm(self);
	}, s, (uint64_t)ms, INET_TIMER_ONCE);
}

SocketWork *g_our_sockets;
int our_read_cb(int fd)
{
	g_our_sockets->read_one(fd);
	return 0;
}

void stop_cb(void *arg) { inet_stop_loop_core(static_cast<inet_handler *>(arg)); }

/* ---- libev ----------------------------------------------------------- */

struct EvShot {
	ev_timer w; /* first member */
	TimerWork *work;
	uint64_t due_us;
	int ms; /* of a timer handed over from another thread */
};

void ev_arm(struct ev_loop *loop, EvShot *s)
{
	int ms = s->work->interval(s->work->rng);
	/* Counted from now, not from the loop's cached time. */
	ev_now_update(loop);
	s->due_us = qiro_get_us() + (uint64_t)ms * 1000;
	ev_timer_set(&s->w, ms / 1000.0, 0.);
	ev_timer_start(loop, &s->w);
}

void ev_shot_cb(struct ev_loop *loop, ev_timer *w, int)
{
	EvShot *s = reinterpret_cast<EvShot *>(w);
	if (s->due_us >= s->work->count_from)
		s->work->late.push_back((double)(int64_t)(qiro_get_us() - s->due_us));
	if (s->work->rearm)
		ev_arm(loop, s);
}

struct EvIo {
	ev_io w;
	SocketWork *work;
};
void ev_read_cb(struct ev_loop *, ev_io *w, int)
{
	EvIo *io = reinterpret_cast<EvIo *>(w);
	io->work->read_one(w->fd);
}

void ev_break_cb(struct ev_loop *loop, ev_async *, int) { ev_break(loop, EVBREAK_ALL); }

unsigned ev_flags(int kind) { return kind == K_EV_SELECT ? (unsigned)EVBACKEND_SELECT : (unsigned)EVFLAG_AUTO; }

/*
 * A loop of either kind: set up on this thread, then run on a thread of
 * its own until stop().
 */
class Engine {
public:
	explicit Engine(int kind) : kind_(kind)
	{
		if (kind == K_OURS) {
			h_ = inet_init_core(nullptr, "bench_loop");
			ok_ = h_ != nullptr;
		} else {
			ev_ = ev_loop_new(ev_flags(kind));
			ok_ = ev_ != nullptr &&
			      (kind != K_EV_SELECT || ev_backend(ev_) == EVBACKEND_SELECT);
			if (ev_ != nullptr) {
				ev_set_userdata(ev_, this);
				ev_async_init(&async_, ev_break_cb);
				ev_async_start(ev_, &async_);
				ev_async_init(&arm_, on_arm);
				ev_async_start(ev_, &arm_);
			}
		}
	}
	~Engine()
	{
		stop();
		for (EvIo *io : ios_) {
			ev_io_stop(ev_, &io->w);
			delete io;
		}
		if (ev_ != nullptr)
			ev_loop_destroy(ev_);
	}
	bool ok() const { return ok_; }

	/* Before start(): n timers of the work, re-armed as they fire. */
	void arm_timers(TimerWork *w, int n)
	{
		for (int i = 0; i < n; i++) {
			if (kind_ == K_OURS) {
				our_shots_.push_back(std::unique_ptr<OurShot>(
					new OurShot{w, h_, 0}));
				our_arm(our_shots_.back().get());
			} else {
				ev_shots_.push_back(std::unique_ptr<EvShot>(new EvShot));
				EvShot *s = ev_shots_.back().get();
				ev_timer_init(&s->w, ev_shot_cb, 1., 0.);
				s->work = w;
				ev_arm(ev_, s);
			}
		}
	}
	/* After start(), from this thread: n timers at once, not re-armed;
	 * each is due its interval after it was asked for here. */
	void burst(TimerWork *w, int n)
	{
		w->rearm = false;
		for (int i = 0; i < n; i++) {
			if (kind_ == K_OURS) {
				our_shots_.push_back(std::unique_ptr<OurShot>(
					new OurShot{w, h_, 0}));
				our_arm(our_shots_.back().get());
				continue;
			}
			ev_shots_.push_back(std::unique_ptr<EvShot>(new EvShot));
			EvShot *s = ev_shots_.back().get();
			ev_timer_init(&s->w, ev_shot_cb, 1., 0.);
			s->work = w;
			s->ms = w->interval(w->rng);
			s->due_us = qiro_get_us() + (uint64_t)s->ms * 1000;
			{
				std::lock_guard<std::mutex> g(m_);
				pending_.push_back(s);
			}
			ev_async_send(ev_, &arm_);
		}
	}
	/* Before start(): watch every loop end of the work. */
	bool watch(SocketWork *w)
	{
		for (int fd : w->loop_fd) {
			if (kind_ == K_OURS) {
				g_our_sockets = w;
				if (inet_add_socket_core(h_, fd, our_read_cb, nullptr,
							 nullptr) < 0)
					return false;
			} else {
				EvIo *io = new EvIo;
				io->work = w;
				ev_io_init(&io->w, ev_read_cb, fd, EV_READ);
				ev_io_start(ev_, &io->w);
				ios_.push_back(io);
			}
		}
		return true;
	}
	void start()
	{
		if (kind_ == K_OURS)
			t_ = std::thread([this] { inet_start_loop_core(h_); });
		else
			t_ = std::thread([this] { ev_run(ev_, 0); });
	}
	pthread_t thread() { return t_.native_handle(); }
	void stop()
	{
		if (!t_.joinable())
			return;
		if (kind_ == K_OURS)
			inet_add_high_precision_timer_core(h_, stop_cb, h_, 1,
							   INET_TIMER_ONCE);
		else
			ev_async_send(ev_, &async_);
		t_.join();
	}
	inet_handler *ours() { return h_; }
	struct ev_loop *ev() { return ev_; }

private:
	static void on_arm(struct ev_loop *loop, ev_async *, int)
	{
		Engine *self = static_cast<Engine *>(ev_userdata(loop));
		std::vector<EvShot *> batch;
		{
			std::lock_guard<std::mutex> g(self->m_);
			batch.swap(self->pending_);
		}
		ev_now_update(loop);
		for (EvShot *s : batch) {
			ev_timer_set(&s->w, s->ms / 1000.0, 0.);
			ev_timer_start(loop, &s->w);
		}
	}

	int kind_;
	bool ok_ = false;
	inet_handler *h_ = nullptr;
	struct ev_loop *ev_ = nullptr;
	ev_async async_;
	ev_async arm_;
	std::mutex m_;
	std::vector<EvShot *> pending_;
	std::thread t_;
	std::vector<std::unique_ptr<OurShot>> our_shots_;
	std::vector<std::unique_ptr<EvShot>> ev_shots_;
	std::vector<EvIo *> ios_;
};

/* ---- figures --------------------------------------------------------- */

struct Figures {
	double p50 = 0, p99 = 0, max = 0; /* lateness, us */
	double value = 0;                 /* the single figure of the others */
	double cpu_pct = -1;              /* the loop thread's share of a core */
	bool have = false;
};
/* By test name and loop kind. */
std::map<std::string, Figures> g_fig[K_KINDS];

std::string key(const char *what, int n, const char *extra = "")
{
	return std::string(what) + " " + std::to_string(n) + extra;
}

/*
 * The three loops run side by side, each on its own thread with its own
 * timers, in kRounds turns of kTurnMs, so that the load of the machine
 * falls on all of them alike.  The first 100 ms of a turn, while the
 * timers armed before the start fall due, are not counted.
 */
constexpr int kRounds = 12;
constexpr int kTurnMs = 300;
constexpr uint64_t kSettleUs = 100000;

/* One engine of each kind; false (the state told) when one has no loop. */
bool make_engines(benchmark::State &state, std::unique_ptr<Engine> (&e)[K_KINDS])
{
	for (int kind = 0; kind < K_KINDS; kind++) {
		e[kind].reset(new Engine(kind));
		if (!e[kind]->ok()) {
			state.SkipWithError("no loop");
			return false;
		}
	}
	return true;
}

/* The lateness figures of each kind, as counters and under NAME. */
void record_lateness(benchmark::State &state, const TimerWork (&work)[K_KINDS], const uint64_t *cpu_ns,
		     const char *name, int n)
{
	for (int kind = 0; kind < K_KINDS; kind++) {
		const std::vector<double> &late = work[kind].late;
		Figures f;
		f.p50 = qiro_bench::percentile(late, 0.50);
		f.p99 = qiro_bench::percentile(late, 0.99);
		f.max = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
		if (cpu_ns)
			f.cpu_pct = 100.0 * (double)cpu_ns[kind] / (kRounds * kTurnMs * 1e6);
		f.have = true;
		std::string tag = std::string(kind == K_OURS ? "ours" : kind == K_EV_SELECT ? "evsel" : "evdef");
		state.counters[tag + "_p99_us"] = f.p99;
		state.counters[tag + "_samples"] = (double)late.size();
		g_fig[kind][key(name, n)] = f;
	}
}

void lateness(benchmark::State &state, bool loaded)
{
	const int n = (int)state.range(0);
	TimerWork work[K_KINDS];
	uint64_t cpu_ns[K_KINDS] = {0, 0, 0};
	for (auto _ : state) {
		Load load(loaded);
		for (int round = 0; round < kRounds; round++) {
			std::unique_ptr<Engine> e[K_KINDS];
			if (!make_engines(state, e))
				return;
			for (int kind = 0; kind < K_KINDS; kind++) {
				work[kind].rearm = true;
				work[kind].count_from = qiro_get_us() + kSettleUs;
				e[kind]->arm_timers(&work[kind], n);
			}
			for (auto &x : e)
				x->start();
			std::this_thread::sleep_for(std::chrono::milliseconds(kTurnMs));
			for (int kind = 0; kind < K_KINDS; kind++)
				cpu_ns[kind] += thread_cpu_ns(e[kind]->thread());
			/* The samples belong to the loop threads until they
			 * stopped. */
			for (int kind = 0; kind < K_KINDS; kind++) {
				e[kind]->stop();
				work[kind].rearm = false;
			}
		}
	}
	record_lateness(state, work, cpu_ns, loaded ? "lateness loaded" : "lateness quiet", n);
}

/* The timers of a burst, added from another thread at once, as the
 * camera application's threads do; three bursts a turn. */
void burst_lateness(benchmark::State &state, bool loaded)
{
	const int n = (int)state.range(0);
	TimerWork work[K_KINDS];
	for (auto _ : state) {
		Load load(loaded);
		for (int round = 0; round < kRounds / 2; round++) {
			std::unique_ptr<Engine> e[K_KINDS];
			if (!make_engines(state, e))
				return;
			for (auto &x : e)
				x->start();
			for (int b = 0; b < 3; b++) {
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
				/* The first to be handed its burst moves on. */
				for (int i = 0; i < K_KINDS; i++) {
					int kind = (round + b + i) % K_KINDS;
					e[kind]->burst(&work[kind], n);
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(110));
			}
			for (auto &x : e)
				x->stop();
		}
	}
	record_lateness(state, work, nullptr, loaded ? "burst loaded" : "burst quiet", n);
}

void BM_BurstQuiet(benchmark::State &state) { burst_lateness(state, false); }
void BM_BurstLoaded(benchmark::State &state) { burst_lateness(state, true); }
void BM_LatenessQuiet(benchmark::State &state) { lateness(state, false); }
void BM_LatenessLoaded(benchmark::State &state) { lateness(state, true); }

void BM_CpuPerReadyEvent(benchmark::State &state)
{
	const int kind = (int)state.range(0), n = (int)state.range(1);
	state.SetLabel(kKindName[kind]);
	const uint64_t events = 3000;
	double per_event_us = 0;
	for (auto _ : state) {
		SocketWork w;
		if (!w.open(n)) {
			state.SkipWithError("no sockets (descriptor limit?)");
			return;
		}
		Engine e(kind);
		if (!e.ok() || !e.watch(&w)) {
			state.SkipWithError("no loop");
			return;
		}
		e.start();
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		std::mt19937 rng(777);
		std::uniform_int_distribution<int> pick(0, n - 1);
		uint64_t cpu0 = thread_cpu_ns(e.thread());
		for (uint64_t i = 0; i < events; i++) {
			uint64_t want = w.served.load() + 1;
			if (send(w.drive_fd[(size_t)pick(rng)], "x", 1, 0) != 1) {
				state.SkipWithError("send failed");
				return;
			}
			auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
			while (w.served.load(std::memory_order_acquire) < want) {
				if (std::chrono::steady_clock::now() > end) {
					state.SkipWithError("event not served");
					return;
				}
				sched_yield();
			}
		}
		uint64_t cpu1 = thread_cpu_ns(e.thread());
		e.stop();
		per_event_us = (double)(cpu1 - cpu0) / 1000.0 / (double)events;
	}
	state.counters["cpu_us_per_event"] = per_event_us;
	Figures f;
	f.value = per_event_us;
	f.have = true;
	g_fig[kind][key("cpu per ready event, sockets", n)] = f;
}

void nop_cb(void *) {}
void ev_nop_cb(struct ev_loop *, ev_timer *, int) {}

/* Adds and deletes on a loop that is not running: the data structure's
 * cost (a loop that is not waiting is sent no wake-up). */
void BM_TimerFill(benchmark::State &state)
{
	const int kind = (int)state.range(0), n = (int)state.range(1);
	state.SetLabel(kKindName[kind]);
	double add_ns = 0, del_ns = 0;
	std::mt19937 rng(99);
	for (auto _ : state) {
		Engine e(kind);
		if (!e.ok()) {
			state.SkipWithError("no loop");
			return;
		}
		using Clock = std::chrono::steady_clock;
		std::vector<int> ids((size_t)n);
		std::vector<ev_timer> evt(kind == K_OURS ? 0 : (size_t)n);
		std::uniform_int_distribution<int> secs(60, 3600);
		auto t0 = Clock::now();
		for (int i = 0; i < n; i++) {
			if (kind == K_OURS) {
				ids[(size_t)i] = inet_add_high_precision_timer_core(
					e.ours(), nop_cb, nullptr,
					(uint64_t)secs(rng) * 1000, INET_TIMER_ONCE);
			} else {
				ev_timer_init(&evt[(size_t)i], ev_nop_cb, secs(rng), 0.);
				ev_timer_start(e.ev(), &evt[(size_t)i]);
			}
		}
		auto t1 = Clock::now();
		std::vector<int> order((size_t)n);
		for (int i = 0; i < n; i++)
			order[(size_t)i] = i;
		std::shuffle(order.begin(), order.end(), rng);
		auto t2 = Clock::now();
		for (int i : order) {
			if (kind == K_OURS)
				inet_del_timer_core(e.ours(), ids[(size_t)i]);
			else
				ev_timer_stop(e.ev(), &evt[(size_t)i]);
		}
		auto t3 = Clock::now();
		add_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
		del_ns = std::chrono::duration<double, std::nano>(t3 - t2).count() / n;
		if (kind == K_OURS) {
			/* One pass frees the deleted records. */
			inet_add_high_precision_timer_core(e.ours(), stop_cb, e.ours(), 1,
							   INET_TIMER_ONCE);
			inet_start_loop_core(e.ours());
		}
	}
	state.counters["add_ns"] = add_ns;
	state.counters["del_ns"] = del_ns;
	Figures a, d;
	a.value = add_ns;
	d.value = del_ns;
	a.have = d.have = true;
	g_fig[kind][key("timer fill, add ns", n)] = a;
	g_fig[kind][key("timer fill, delete ns", n)] = d;
}

/* A 1 ms timer added from this thread while the loop sits in its longest
 * wait: how late it fires. */
struct Wake {
	std::atomic<uint64_t> fired{0};
	uint64_t due = 0;
	int ms = 1;
};
void wake_fire(void *arg) { static_cast<Wake *>(arg)->fired = qiro_get_us(); }
struct EvWake {
	ev_async async;
	ev_timer timer;
	Wake *wake = nullptr;
};
void ev_wake_fire(struct ev_loop *, ev_timer *w, int)
{
	EvWake *self = reinterpret_cast<EvWake *>(
		reinterpret_cast<char *>(w) - offsetof(EvWake, timer));
	self->wake->fired = qiro_get_us();
}
void ev_wake_async(struct ev_loop *loop, ev_async *w, int)
{
	EvWake *self = reinterpret_cast<EvWake *>(w);
	ev_now_update(loop);
	ev_timer_set(&self->timer, self->wake->ms / 1000.0, 0.);
	ev_timer_start(loop, &self->timer);
}

void BM_CrossThreadWakeup(benchmark::State &state)
{
	const int kind = (int)state.range(0);
	state.SetLabel(kKindName[kind]);
	std::vector<double> late;
	for (auto _ : state) {
		Engine e(kind);
		if (!e.ok()) {
			state.SkipWithError("no loop");
			return;
		}
		EvWake ew;
		if (kind != K_OURS) {
			ev_async_init(&ew.async, ev_wake_async);
			ev_async_start(e.ev(), &ew.async);
			ev_timer_init(&ew.timer, ev_wake_fire, 1., 0.);
		}
		e.start();
		for (int i = 0; i < 50; i++) {
			/* Let the loop fall back into its long wait. */
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			Wake w;
			w.due = qiro_get_us() + 1000;
			if (kind == K_OURS) {
				inet_add_high_precision_timer_core(e.ours(), wake_fire, &w, 1,
								   INET_TIMER_ONCE);
			} else {
				ew.wake = &w;
				ev_async_send(e.ev(), &ew.async);
			}
			auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
			while (w.fired.load() == 0 && std::chrono::steady_clock::now() < end)
				std::this_thread::sleep_for(std::chrono::microseconds(200));
			if (w.fired.load() == 0) {
				state.SkipWithError("timer did not fire");
				return;
			}
			late.push_back((double)(int64_t)(w.fired.load() - w.due));
		}
		e.stop();
		if (kind != K_OURS)
			ev_async_stop(e.ev(), &ew.async);
	}
	Figures f;
	f.p50 = qiro_bench::percentile(late, 0.50);
	f.p99 = qiro_bench::percentile(late, 0.99);
	f.max = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
	f.have = true;
	state.counters["p50_us"] = f.p50;
	state.counters["p99_us"] = f.p99;
	g_fig[kind]["wake-up from another thread (1 ms timer)"] = f;
}

void sizes(benchmark::internal::Benchmark *b)
{
	for (int n : {10, 100, 1000})
		for (int k = 0; k < K_KINDS; k++)
			b->Args({k, n});
}
void fill_sizes(benchmark::internal::Benchmark *b)
{
	for (int n : {1000, 10000, 30000})
		for (int k = 0; k < K_KINDS; k += 2) /* the heap is libev's in both */
			b->Args({k, n});
}

/* Descriptors first: our loops are never freed, and the trigger sockets
 * of the later ones would crowd the range a select set holds. */
BENCHMARK(BM_CpuPerReadyEvent)->Apply(sizes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatenessQuiet)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatenessLoaded)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstQuiet)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstLoaded)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerFill)->Apply(fill_sizes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrossThreadWakeup)->Arg(K_OURS)->Arg(K_EV_SELECT)->Arg(K_EV_AUTO)->Iterations(1)->Unit(benchmark::kMillisecond);

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

const Figures *find(int kind, const std::string &k)
{
	auto it = g_fig[kind].find(k);
	return it != g_fig[kind].end() && it->second.have ? &it->second : nullptr;
}

void print_comparison()
{
	struct utsname u;
	printf("\nmeasured on the host: Linux %s, glibc %s\n",
	       uname(&u) == 0 ? u.release : "?", gnu_get_libc_version());
	printf("libutils against libev (ratio = libutils / libev):\n");
	for (const char *what : {"lateness quiet", "lateness loaded", "burst quiet", "burst loaded"}) {
		for (int n : {10, 100, 1000}) {
			const Figures *o = find(K_OURS, key(what, n));
			if (o == nullptr)
				continue;
			printf("%s, %d timers:\n", what, n);
			for (int kind = 0; kind < K_KINDS; kind++) {
				const Figures *f = find(kind, key(what, n));
				if (f == nullptr)
					continue;
				printf("  %-14s p50 %6.0f us, p99 %6.0f us, max %6.0f us", kKindName[kind],
				       f->p50, f->p99, f->max);
				if (f->cpu_pct >= 0)
					printf(", loop CPU %5.1f%%", f->cpu_pct);
				if (kind != K_OURS)
					printf("; p99 ratio %.2f", ratio(o->p99, f->p99));
				printf("\n");
			}
		}
	}
	for (int n : {10, 100, 1000}) {
		const Figures *o = find(K_OURS, key("cpu per ready event, sockets", n));
		if (o == nullptr)
			continue;
		printf("CPU per ready event, %d sockets:\n", n);
		for (int kind = 0; kind < K_KINDS; kind++) {
			const Figures *f = find(kind, key("cpu per ready event, sockets", n));
			if (f == nullptr)
				continue;
			printf("  %-14s %8.2f us", kKindName[kind], f->value);
			if (kind != K_OURS)
				printf("; ratio %.2f", ratio(o->value, f->value));
			printf("\n");
		}
	}
	for (const char *what : {"timer fill, add ns", "timer fill, delete ns"}) {
		printf("%s per timer:\n", what);
		for (int kind = 0; kind < K_KINDS; kind += 2) {
			printf("  %-14s", kKindName[kind]);
			const Figures *base = find(kind, key(what, 1000));
			for (int n : {1000, 10000, 30000}) {
				const Figures *f = find(kind, key(what, n));
				if (f != nullptr)
					printf(" %6d: %8.0f", n, f->value);
			}
			const Figures *top = find(kind, key(what, 30000));
			if (base != nullptr && top != nullptr)
				printf("; 30000 / 1000 = %.2f (O(n) would be 30)", ratio(top->value, base->value));
			printf("\n");
		}
	}
	const Figures *w = find(K_OURS, "wake-up from another thread (1 ms timer)");
	if (w != nullptr) {
		printf("wake-up from another thread (1 ms timer):\n");
		for (int kind = 0; kind < K_KINDS; kind++) {
			const Figures *f = find(kind, "wake-up from another thread (1 ms timer)");
			if (f != nullptr)
				printf("  %-14s p50 %6.0f us, p99 %6.0f us\n", kKindName[kind], f->p50,
				       f->p99);
		}
	}

	printf("\ntargets:\n");
	for (const char *what : {"lateness quiet", "lateness loaded", "burst quiet", "burst loaded"}) {
		const Figures *o = find(K_OURS, key(what, 1000));
		const Figures *d = find(K_EV_AUTO, key(what, 1000));
		const Figures *s = find(K_EV_SELECT, key(what, 1000));
		if (o != nullptr && d != nullptr && s != nullptr)
			printf("  p99 %s at 1000 timers no worse than libev's: %.2f of default (%s), %.2f of select (%s)\n",
			       what, ratio(o->p99, d->p99), o->p99 <= d->p99 ? "met" : "MISSED",
			       ratio(o->p99, s->p99), o->p99 <= s->p99 ? "met" : "MISSED");
	}
	{
		const Figures *o = find(K_OURS, key("lateness quiet", 1000));
		const Figures *d = find(K_EV_AUTO, key("lateness quiet", 1000));
		if (o != nullptr && d != nullptr && o->cpu_pct >= 0 &&
		    d->cpu_pct > 0)
			printf("  loop CPU with 1000 re-arming timers within 1.5x libev default: %.1f%% against %.1f%%, %.2f (%s)\n",
			       o->cpu_pct, d->cpu_pct,
			       ratio(o->cpu_pct, d->cpu_pct),
			       o->cpu_pct <= 1.5 * d->cpu_pct ? "met"
							      : "MISSED");
	}
	for (int n : {1000, 10000, 30000}) {
		const Figures *o = find(K_OURS, key("timer fill, add ns", n));
		const Figures *d =
			find(K_EV_AUTO, key("timer fill, add ns", n));
		if (o != nullptr && d != nullptr)
			printf("  timer add at %d timers within 10x libev default: %.0f ns against %.0f ns, %.2f (%s)\n",
			       n, o->value, d->value, ratio(o->value, d->value),
			       o->value <= 10 * d->value ? "met" : "MISSED");
	}
	const Figures *o = find(K_OURS, key("cpu per ready event, sockets", 1000));
	const Figures *s = find(K_EV_SELECT, key("cpu per ready event, sockets", 1000));
	if (o != nullptr && s != nullptr)
		printf("  CPU per ready event at 1000 sockets within 2x libev select: %.2f (%s)\n",
		       ratio(o->value, s->value), o->value <= 2 * s->value ? "met" : "MISSED");
	for (const char *what : {"timer fill, add ns", "timer fill, delete ns"}) {
		const Figures *a = find(K_OURS, key(what, 1000));
		const Figures *b = find(K_OURS, key(what, 30000));
		/* log2(30000) / log2(1000) is 1.5, linear growth 30; 30000
		 * records no longer fit the caches, which adds misses. */
		if (a != nullptr && b != nullptr)
			printf("  %s, 30000 / 1000 per timer: %.2f (%s; target below a fifth of linear growth: O(log n) 1.5 before cache misses, O(n) 30)\n",
			       what, ratio(b->value, a->value),
			       b->value <= 6 * a->value ? "met" : "MISSED");
	}
}

} /* namespace */

int main(int argc, char **argv)
{
	/* Two descriptors per watched socket, the driving ones high. */
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
		rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
		setrlimit(RLIMIT_NOFILE, &rl);
	}
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	print_comparison();
	return 0;
}
