/*
 * Event loop tests on real threads, socket pairs and pipes.  Time bounds
 * are generous (the tests also run under an emulator); the loop's
 * precision is measured by bench/event_loop_bench.cpp.
 */
#include <gtest/gtest.h>

#include "clock_seam.h"
#include "libutils.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <glob.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t MS = 1000;

uint64_t now_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000ULL;
}

void sleep_until(uint64_t t)
{
	for (uint64_t n = now_us(); n < t; n = now_us())
		std::this_thread::sleep_for(std::chrono::microseconds(t - n));
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string trigger_path(const inet_handler *h)
{
	char buf[128];
	snprintf(buf, sizeof(buf), "/tmp/inet_triger_%d_%lu", (int)getpid(),
		 (unsigned long)(uintptr_t)h);
	return buf;
}

/* Loops are never freed: kept here, reachable. */
std::vector<inet_handler *> &g_loops = *new std::vector<inet_handler *>;

inet_handler *new_loop(const char *name = "test_loop")
{
	inet_handler *h = inet_init_core(nullptr, name);
	if (h != nullptr)
		g_loops.push_back(h);
	return h;
}

void stop_cb(void *arg) { inet_stop_loop_core(static_cast<inet_handler *>(arg)); }

/* Runs a loop on its own thread; stops it from inside the loop. */
class LoopThread {
public:
	explicit LoopThread(inet_handler *h)
		: h_(h), t_([h] { inet_start_loop_core(h); })
	{
	}
	~LoopThread() { stop(); }
	void stop()
	{
		if (!t_.joinable())
			return;
		inet_add_high_precision_timer_core(h_, stop_cb, h_, 1,
						   INET_TIMER_ONCE);
		t_.join();
	}

private:
	inet_handler *h_;
	std::thread t_;
};

/* Times of the calls of a callback, with the loop pass each came in. */
struct Calls {
	std::mutex m;
	std::vector<uint64_t> at;
	std::vector<int> pass;
	std::atomic<int> *pass_counter = nullptr;
	int id = -1;
	inet_handler *loop = nullptr;
	int delete_at = 0; /* delete own timer at this call (1-based) */

	size_t size()
	{
		std::lock_guard<std::mutex> g(m);
		return at.size();
	}
	bool wait_for(size_t n, int timeout_ms)
	{
		uint64_t end = now_us() + (uint64_t)timeout_ms * MS;
		while (size() < n && now_us() < end)
			sleep_ms(2);
		return size() >= n;
	}
};

void record_cb(void *arg)
{
	Calls *c = static_cast<Calls *>(arg);
	std::lock_guard<std::mutex> g(c->m);
	c->at.push_back(now_us());
	c->pass.push_back(c->pass_counter ? c->pass_counter->load() : 0);
	if (c->delete_at != 0 && (int)c->at.size() == c->delete_at) {
		EXPECT_EQ(inet_del_timer_core(c->loop, c->id), 0);
	}
}

/* A watched descriptor that never becomes ready, whose fill hook counts
 * the loop's passes. */
std::atomic<int> g_passes{0};
int count_pass_fill(int highest, fd_set *, fd_set *)
{
	g_passes++;
	return highest;
}
int never_cb(int) { return 0; }

struct SocketPair {
	int fd[2] = {-1, -1};
	SocketPair()
	{
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fd), 0);
	}
	~SocketPair()
	{
		close(fd[0]);
		close(fd[1]);
	}
};

int add_pass_counter(inet_handler *h, SocketPair &sp)
{
	g_passes = 0;
	return inet_add_socket_core(h, sp.fd[0], never_cb, count_pass_fill,
				    nullptr);
}

TEST(EventLoopTimer, RepeatingTimerCatchesUpOnItsGrid)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	SocketPair sp;
	ASSERT_GE(add_pass_counter(h, sp), 0);
	Calls c;
	c.pass_counter = &g_passes;

	/* Due 100 ms after the add; the loop only starts 250 ms later. */
	uint64_t add_lo = now_us();
	int id = inet_add_high_precision_timer_core(h, record_cb, &c, 100,
						    INET_TIMER_REPEAT);
	uint64_t add_hi = now_us();
	ASSERT_GE(id, 0);
	sleep_until(add_lo + 350 * MS);
	uint64_t start = now_us();
	LoopThread lt(h);
	ASSERT_TRUE(c.wait_for(5, 3000));
	lt.stop();

	std::lock_guard<std::mutex> g(c.m);
	/* Calls of the first pass that found the timer due. */
	size_t burst = 0;
	while (burst < c.pass.size() && c.pass[burst] == c.pass[0])
		burst++;
	/* late = now - expiry at that pass, bounded by what the test saw. */
	uint64_t late_lo = start - (add_hi + 100 * MS);
	uint64_t late_hi = c.at[0] - (add_lo + 100 * MS);
	EXPECT_GE(burst, late_lo / (100 * MS) + 1);
	EXPECT_LE(burst, late_hi / (100 * MS) + 1);
	if (late_hi < 300 * MS) {
		EXPECT_EQ(burst, 3u) << "250 ms behind a 100 ms period";
	}
	ASSERT_LT(burst, c.at.size());

	/* The next call keeps the grid: burst periods after the expiry that
	 * was missed first, never before. */
	uint64_t next = c.at[burst];
	EXPECT_GE(next, add_lo + 100 * MS + burst * 100 * MS);
	EXPECT_LE(next, add_hi + 100 * MS + burst * 100 * MS + 150 * MS);
	EXPECT_NE(c.pass[burst], c.pass[0]);
	if (burst + 1 < c.at.size()) {
		EXPECT_GE(c.at[burst + 1],
			  add_lo + 100 * MS + (burst + 1) * 100 * MS);
	}
}

TEST(EventLoopTimer, SelfDeletionEndsCatchUpSeries)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	Calls c;
	c.loop = h;
	c.delete_at = 3;
	/* 10 ms period, 200 ms behind: about 20 calls are due at once. */
	c.id = inet_add_high_precision_timer_core(h, record_cb, &c, 10,
						  INET_TIMER_REPEAT);
	ASSERT_GE(c.id, 0);
	sleep_ms(200);
	LoopThread lt(h);
	ASSERT_TRUE(c.wait_for(3, 3000));
	sleep_ms(150);
	lt.stop();
	EXPECT_EQ(c.size(), 3u);
	EXPECT_EQ(inet_del_timer_core(h, c.id), -1);
}

char g_thread_name[32];
void one_shot_cb(void *arg)
{
	prctl(PR_GET_NAME, g_thread_name, 0, 0, 0);
	record_cb(arg);
}

TEST(EventLoopTimer, OneShotFiresOnceOnTheNamedThread)
{
	inet_handler *h = new_loop("a_long_loop_name_cut_here");
	ASSERT_NE(h, nullptr);
	Calls once, cancelled;
	uint64_t t0 = now_us();
	int id = inet_add_high_precision_timer_core(h, one_shot_cb, &once, 30,
						    INET_TIMER_ONCE);
	int gone = inet_add_timer_core(h, record_cb, &cancelled, 1,
				       INET_TIMER_ONCE);
	ASSERT_GE(id, 0);
	ASSERT_GE(gone, 0);
	EXPECT_NE(id, gone);
	EXPECT_EQ(inet_del_timer_core(h, gone), 0);
	EXPECT_EQ(inet_del_timer_core(h, gone), -1) << "already deleted";

	LoopThread lt(h);
	ASSERT_TRUE(once.wait_for(1, 2000));
	sleep_ms(1300);
	lt.stop();
	EXPECT_EQ(once.size(), 1u);
	EXPECT_GE(once.at[0], t0 + 30 * MS) << "never early";
	EXPECT_EQ(cancelled.size(), 0u);
	EXPECT_EQ(inet_del_timer_core(h, id), -1) << "freed after firing";
	/* The kernel keeps 15 characters of a thread name. */
	EXPECT_STREQ(g_thread_name, "a_long_loop_nam");
}

void nop_cb(void *) {}

TEST(EventLoopTimer, RefusesBadArguments)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	struct Case {
		const char *what;
		inet_handler *h;
		inet_timer_cb cb;
		uint64_t ms;
		int mode;
	} cases[] = {
		{"null handler", nullptr, nop_cb, 10, INET_TIMER_ONCE},
		{"null callback", h, nullptr, 10, INET_TIMER_ONCE},
		{"zero interval", h, nop_cb, 0, INET_TIMER_REPEAT},
		{"mode 0", h, nop_cb, 10, 0},
		{"mode 2", h, nop_cb, 10, 2},
		{"mode -2", h, nop_cb, 10, -2},
		{"expiry past 64 bits", h, nop_cb, UINT64_MAX / 1000, INET_TIMER_ONCE},
	};
	for (const Case &c : cases)
		EXPECT_EQ(inet_add_high_precision_timer_core(c.h, c.cb, nullptr,
							     c.ms, c.mode),
			  -1)
			<< c.what;
	EXPECT_EQ(inet_add_timer_core(h, nop_cb, nullptr, 0, INET_TIMER_ONCE), -1);
	EXPECT_EQ(inet_add_timer_core(h, nop_cb, nullptr, 1, 0), -1);
	EXPECT_EQ(inet_del_timer_core(nullptr, 1), -1);
	EXPECT_EQ(inet_del_timer_core(h, 12345), -1);

	/* Seconds become milliseconds in 64 bits: 2^32 - 1 s is accepted. */
	int id = inet_add_timer_core(h, nop_cb, nullptr, UINT32_MAX,
				     INET_TIMER_ONCE);
	EXPECT_GE(id, 0);
	EXPECT_EQ(inet_del_timer_core(h, id), 0);
}

TEST(EventLoopTimer, TimerAddedFromAnotherThreadEndsTheOneSecondWait)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	SocketPair sp;
	ASSERT_GE(add_pass_counter(h, sp), 0);
	LoopThread lt(h);
	/* With no timer, the loop wakes about once a second: this add comes
	 * about 100 ms into a 1 s wait. */
	sleep_ms(1100);
	int idle_passes = g_passes.load();
	EXPECT_GE(idle_passes, 1);
	EXPECT_LE(idle_passes, 4) << "no busy wait without timers";

	Calls c;
	uint64_t t0 = now_us();
	ASSERT_GE(inet_add_high_precision_timer_core(h, record_cb, &c, 50,
						     INET_TIMER_ONCE),
		  0);
	ASSERT_TRUE(c.wait_for(1, 3000));
	lt.stop();
	uint64_t delay = c.at[0] - t0;
	EXPECT_GE(delay, 50 * MS);
	/* Without the trigger the loop would sleep on for about 900 ms. */
	EXPECT_LT(delay, 400 * MS);
}

/* Threads add and delete timers while the loop runs them. */
std::atomic<int> g_fired[4][64];
bool g_deleted[4][64];
void count_fire_cb(void *arg) { (*static_cast<std::atomic<int> *>(arg))++; }

TEST(EventLoopTimer, ThreadsAddAndDeleteWhileTheLoopRuns)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	for (auto &row : g_fired)
		for (auto &f : row)
			f = 0;
	LoopThread lt(h);
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([h, t] {
			for (int i = 0; i < 64; i++) {
				int id = inet_add_high_precision_timer_core(
					h, count_fire_cb, &g_fired[t][i],
					1 + (uint64_t)(i % 7), INET_TIMER_ONCE);
				EXPECT_GE(id, 0);
				/* Odd ones are deleted at once; one that fired
				 * first is no longer found. */
				g_deleted[t][i] =
					i % 2 && inet_del_timer_core(h, id) == 0;
			}
		});
	}
	for (auto &th : threads)
		th.join();
	sleep_ms(300);
	lt.stop();
	for (int t = 0; t < 4; t++)
		for (int i = 0; i < 64; i++)
			EXPECT_EQ(g_fired[t][i].load(), g_deleted[t][i] ? 0 : 1)
				<< t << "/" << i;
}

/* Names of the callbacks in the order they ran, with the pass of each. */
struct Order {
	std::mutex m;
	std::vector<std::string> ran;
	std::vector<int> pass;
	void add(const std::string &what)
	{
		std::lock_guard<std::mutex> g(m);
		ran.push_back(what);
		pass.push_back(g_passes.load());
	}
	std::vector<std::string> get()
	{
		std::lock_guard<std::mutex> g(m);
		return ran;
	}
	size_t size()
	{
		std::lock_guard<std::mutex> g(m);
		return ran.size();
	}
	bool wait_for(size_t n, int timeout_ms)
	{
		uint64_t end = now_us() + (uint64_t)timeout_ms * MS;
		while (size() < n && now_us() < end)
			sleep_ms(2);
		return size() >= n;
	}
};

struct Named {
	Order *order;
	std::string name;
	inet_handler *loop = nullptr;
	std::vector<int> victims; /* deleted by this callback */
	int again = 0;            /* one-shot: arm itself this many more times */
};
void named_cb(void *arg)
{
	Named *n = static_cast<Named *>(arg);
	n->order->add(n->name);
	for (int id : n->victims)
		EXPECT_EQ(inet_del_timer_core(n->loop, id), 0) << n->name;
	n->victims.clear();
	if (n->again > 0) {
		n->again--;
		EXPECT_GE(inet_add_high_precision_timer_core(n->loop, named_cb, n, 5,
							     INET_TIMER_ONCE),
			  0);
	}
}

bool wait_passes(int more, int timeout_ms = 3000)
{
	int want = g_passes.load() + more;
	uint64_t end = now_us() + (uint64_t)timeout_ms * MS;
	while (g_passes.load() < want && now_us() < end)
		sleep_ms(1);
	return g_passes.load() >= want;
}

/* Timers due in one pass run in the order of the timer list, newest
 * first, whatever their expiries; a callback that deletes a timer due
 * later in the same pass keeps it from running; a callback may arm its
 * own timer again, which runs in a later pass. */
TEST(EventLoopTimer, DueTimersOfOnePassRunNewestFirst)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	SocketPair sp;
	ASSERT_GE(add_pass_counter(h, sp), 0);
	Order order;
	Named a{&order, "a", h, {}, 0}, b{&order, "b", h, {}, 0},
		c{&order, "c", h, {}, 0}, d{&order, "d", h, {}, 0},
		e{&order, "e", h, {}, 0}, late{&order, "late", h, {}, 0};
	int id_a = inet_add_high_precision_timer_core(h, named_cb, &a, 10, INET_TIMER_ONCE);
	int id_b = inet_add_high_precision_timer_core(h, named_cb, &b, 60, INET_TIMER_REPEAT);
	int id_c = inet_add_high_precision_timer_core(h, named_cb, &c, 5, INET_TIMER_ONCE);
	int id_d = inet_add_high_precision_timer_core(h, named_cb, &d, 30, INET_TIMER_ONCE);
	int id_e = inet_add_high_precision_timer_core(h, named_cb, &e, 20, INET_TIMER_ONCE);
	int id_late = inet_add_high_precision_timer_core(h, named_cb, &late, 2000,
							  INET_TIMER_ONCE);
	for (int id : {id_a, id_b, id_c, id_d, id_e, id_late})
		ASSERT_GE(id, 0);
	/* e runs first: it deletes c, due in the same pass, and the timer
	 * that is not due yet; d arms itself once more. */
	e.victims = {id_c, id_late};
	d.again = 1;
	sleep_ms(100);
	{
		LoopThread lt(h);
		uint64_t end = now_us() + 3000 * MS;
		while (now_us() < end) {
			std::vector<std::string> r = order.get();
			if (std::count(r.begin(), r.end(), "d") == 2)
				break;
			sleep_ms(2);
		}
		EXPECT_EQ(inet_del_timer_core(h, id_b), 0);
	}
	std::vector<std::string> ran = order.get();
	std::vector<int> pass;
	{
		std::lock_guard<std::mutex> g(order.m);
		pass = order.pass;
	}
	ASSERT_GE(ran.size(), 5u);
	/* The first pass: b possibly more than once (it may be more than a
	 * period behind), back to back. */
	std::vector<std::string> first;
	size_t i = 0;
	for (; i < ran.size() && pass[i] == pass[0]; i++)
		if (first.empty() || first.back() != ran[i])
			first.push_back(ran[i]);
	EXPECT_EQ(first, (std::vector<std::string>{"e", "d", "b", "a"}));
	/* d's second timer ran in a later pass. */
	EXPECT_EQ(std::count(ran.begin() + (long)i, ran.end(), "d"), 1);
	EXPECT_EQ(std::count(ran.begin(), ran.end(), "c"), 0);
	EXPECT_EQ(std::count(ran.begin(), ran.end(), "late"), 0);
	EXPECT_EQ(inet_del_timer_core(h, id_c), -1);
	EXPECT_EQ(inet_del_timer_core(h, id_late), -1);
	EXPECT_EQ(inet_del_timer_core(h, id_a), -1) << "a one-shot that fired";
}

/* Many timers of mixed expiries, a third of them deleted before they are
 * due: every other one fires once, never early. */
/* Written on the loop thread, read once it has ended. */
struct Stamp {
	uint64_t added = 0;
	uint64_t ms = 0;
	int calls = 0;
	uint64_t at = 0;
};
void stamp_cb(void *arg)
{
	Stamp *s = static_cast<Stamp *>(arg);
	s->at = now_us();
	s->calls++;
}

TEST(EventLoopTimer, ManyTimersFireOnceInTimeUnlessDeleted)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	std::vector<Stamp> stamps(600);
	std::vector<int> ids(stamps.size());
	std::mt19937 rng(4242);
	LoopThread lt(h);
	for (size_t i = 0; i < stamps.size(); i++) {
		stamps[i].ms = 1 + rng() % 150;
		stamps[i].added = now_us();
		ids[i] = inet_add_high_precision_timer_core(h, stamp_cb, &stamps[i],
							    stamps[i].ms, INET_TIMER_ONCE);
		ASSERT_GE(ids[i], 0);
	}
	std::vector<bool> deleted(stamps.size());
	for (size_t i = 0; i < stamps.size(); i += 3)
		deleted[i] = inet_del_timer_core(h, ids[i]) == 0;
	sleep_ms(600);
	lt.stop();
	for (size_t i = 0; i < stamps.size(); i++) {
		EXPECT_EQ(stamps[i].calls, deleted[i] ? 0 : 1) << i;
		if (!deleted[i]) {
			EXPECT_GE(stamps[i].at, stamps[i].added + stamps[i].ms * MS) << i;
		}
		EXPECT_EQ(inet_del_timer_core(h, ids[i]), -1) << i;
	}
}

/* Ids stay distinct among the records of one list, however many. */
TEST(EventLoopTimer, IdsAreDistinct)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	std::vector<int> ids;
	for (int i = 0; i < 20000; i++) {
		int id = inet_add_timer_core(h, nop_cb, nullptr, 60, INET_TIMER_ONCE);
		ASSERT_GE(id, 0);
		ids.push_back(id);
	}
	std::vector<int> sorted = ids;
	std::sort(sorted.begin(), sorted.end());
	EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
	for (int id : ids)
		ASSERT_EQ(inet_del_timer_core(h, id), 0);
	for (int id : ids)
		ASSERT_EQ(inet_del_timer_core(h, id), -1);
}

/* Through the clock seam: the loop's reads counted, or a clock moved by
 * hand. */
std::atomic<unsigned> g_clock_reads{0};
/* 64-bit atomics are a library call on ARMv5: a lock instead. */
class FakeNow {
public:
	uint64_t get()
	{
		std::lock_guard<std::mutex> g(m_);
		return v_;
	}
	void set(uint64_t v)
	{
		std::lock_guard<std::mutex> g(m_);
		v_ = v;
	}
	void add(uint64_t d) { set(get() + d); }

private:
	std::mutex m_;
	uint64_t v_ = 0;
} g_fake_now;
uint64_t counting_clock()
{
	g_clock_reads++;
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000ULL;
}
uint64_t fake_clock() { return g_fake_now.get(); }

struct ClockSeam {
	explicit ClockSeam(uint64_t (*f)(void)) { qiro__test_clock_monotonic(f); }
	~ClockSeam() { qiro__test_clock_monotonic(nullptr); }
};

TEST(EventLoopTimer, OneClockReadPerPass)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	SocketPair sp;
	ASSERT_GE(add_pass_counter(h, sp), 0);
	for (int i = 0; i < 300; i++)
		ASSERT_GE(inet_add_timer_core(h, nop_cb, nullptr, 60, INET_TIMER_ONCE), 0);
	Calls c;
	ASSERT_GE(inet_add_high_precision_timer_core(h, record_cb, &c, 5,
						     INET_TIMER_REPEAT),
		  0);
	ClockSeam seam(counting_clock);
	LoopThread lt(h);
	ASSERT_TRUE(c.wait_for(2, 2000));
	unsigned r0 = g_clock_reads.load();
	int p0 = g_passes.load();
	sleep_ms(200);
	unsigned r1 = g_clock_reads.load();
	int p1 = g_passes.load();
	lt.stop();
	EXPECT_GE(p1 - p0, 10);
	/* The window may cut one pass in two. */
	EXPECT_LE(r1 - r0, (unsigned)(p1 - p0) + 1)
		<< p1 - p0 << " passes with 301 timers pending";
}

/* The catch-up of a repeating timer, on a clock moved by hand. */
TEST(EventLoopTimer, CatchUpComesFromThePassReading)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	SocketPair sp;
	ASSERT_GE(add_pass_counter(h, sp), 0);
	g_fake_now.set(1000000 * MS);
	qiro__test_clock_monotonic(fake_clock);
	Calls c;
	c.pass_counter = &g_passes;
	int id = inet_add_high_precision_timer_core(h, record_cb, &c, 100,
						    INET_TIMER_REPEAT);
	ASSERT_GE(id, 0);
	/* Due at +100 ms, found 250 ms behind: 3 calls, next at +400 ms. */
	g_fake_now.add(350 * MS);
	LoopThread lt(h);
	EXPECT_TRUE(c.wait_for(3, 2000));
	EXPECT_TRUE(wait_passes(3));
	g_fake_now.add(49 * MS); /* +399 ms */
	EXPECT_TRUE(wait_passes(3));
	EXPECT_EQ(c.size(), 3u) << "not before its expiry";
	g_fake_now.add(1 * MS); /* +400 ms */
	EXPECT_TRUE(c.wait_for(4, 2000));
	EXPECT_EQ(inet_del_timer_core(h, id), 0);
	/* The real clock again, for the timer that stops the loop. */
	qiro__test_clock_monotonic(nullptr);
	lt.stop();
	std::lock_guard<std::mutex> g(c.m);
	ASSERT_EQ(c.pass.size(), 4u);
	EXPECT_EQ(c.pass[0], c.pass[2]);
	EXPECT_NE(c.pass[3], c.pass[2]);
}

/* ---- wake-ups -------------------------------------------------------- */

/*
 * A timer added from another thread at each point of a pass, on a loop
 * with nothing else to do (a 1-s wait): the adder is let go from inside
 * the pass, and the step that let it go holds the loop's lock for a while,
 * so that the add lands just after that step.  A lost wake-up shows as a
 * timer about a second late.
 */
enum PassPoint {
	AT_NONE,
	AT_SOCKET_CB,  /* a socket callback: before the timer step */
	AT_TIMER_CB,   /* a timer callback: before the wait is reckoned */
	AT_CLOCK_READ, /* the timer step's reading: while it is reckoned */
	AT_FILL_HOOK,  /* building the sets: the wait is fixed, no select yet */
	AT_SELECT,     /* in select */
};
std::atomic<int> g_armed{AT_NONE};
std::atomic<bool> g_adder_go{false};
thread_local bool t_on_loop = false;

/* Lets the adder go when armed for this point; holds the lock meanwhile,
 * except in select, where the adder waits instead. */
void let_adder_go(int point)
{
	int want = point;
	if (!g_armed.compare_exchange_strong(want, AT_NONE))
		return;
	g_adder_go = true;
	if (point != AT_SELECT)
		sleep_ms(30);
}

int point_fill(int highest, fd_set *, fd_set *)
{
	t_on_loop = true;
	g_passes++;
	/* This pass's wait is the one fixed by the timer step before it. */
	let_adder_go(g_armed.load() == AT_SELECT ? AT_SELECT : AT_FILL_HOOK);
	return highest;
}
int point_read_cb(int fd)
{
	char b[8];
	(void)recv(fd, b, sizeof(b), MSG_DONTWAIT);
	let_adder_go(AT_SOCKET_CB);
	return 0;
}
void point_timer_cb(void *) { let_adder_go(AT_TIMER_CB); }
uint64_t point_clock()
{
	if (t_on_loop)
		let_adder_go(AT_CLOCK_READ);
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000ULL +
	       (uint64_t)ts.tv_nsec / 1000ULL;
}

TEST(EventLoopWake, TimerAddedAtEveryPointOfAPassFiresOnTime)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	SocketPair sp;
	g_passes = 0;
	ASSERT_GE(inet_add_socket_core(h, sp.fd[0], point_read_cb, point_fill,
				       nullptr),
		  0);
	ClockSeam seam(point_clock);
	LoopThread lt(h);
	ASSERT_TRUE(wait_passes(1));
	const struct {
		PassPoint point;
		const char *name;
	} cases[] = {
		{AT_SOCKET_CB, "during a socket callback"},
		{AT_TIMER_CB, "during a timer callback"},
		{AT_CLOCK_READ, "while the wait is reckoned"},
		{AT_FILL_HOOK, "after the wait is fixed, before select"},
		{AT_SELECT, "during select"},
	};
	for (const auto &k : cases) {
		for (int round = 0; round < 3; round++) {
			SCOPED_TRACE(std::string(k.name) + ", round " +
				     std::to_string(round));
			sleep_ms(50); /* the loop is in its 1-s wait */
			g_adder_go = false;
			g_armed = k.point;
			Calls c;
			uint64_t added = 0;
			std::thread adder([&] {
				while (!g_adder_go.load())
					sleep_ms(1);
				if (k.point == AT_SELECT)
					sleep_ms(100);
				added = now_us();
				EXPECT_GE(inet_add_high_precision_timer_core(
						  h, record_cb, &c, 5,
						  INET_TIMER_ONCE),
					  0);
			});
			/* Starts the pass that lets the adder go. */
			if (k.point == AT_TIMER_CB)
				ASSERT_GE(inet_add_high_precision_timer_core(
						  h, point_timer_cb, nullptr, 1,
						  INET_TIMER_ONCE),
					  0);
			else
				ASSERT_EQ(send(sp.fd[1], "x", 1, 0), 1);
			adder.join();
			ASSERT_TRUE(c.wait_for(1, 3000));
			uint64_t late = c.at[0] - added;
			EXPECT_GE(late, 5 * MS);
			/* Without a wake-up the loop would sleep on for about 1
			 * s. */
			EXPECT_LT(late, 500 * MS);
		}
	}
	g_armed = AT_NONE;
}

/* Passes of the loop before CALLS has n calls. */
int passes_until(Calls &c, size_t n)
{
	int p0 = g_passes.load();
	EXPECT_TRUE(c.wait_for(n, 5000));
	return g_passes.load() - p0;
}

/* Wake-ups are not queued for a loop that is not waiting: adds to a
 * stopped loop never fail, and leave nothing that would make the loop
 * spin through empty passes once it starts; nor does a callback that arms
 * the next timer make a pass of its own. */
TEST(EventLoopWake, NoWakeUpsPileUp)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	SocketPair sp;
	ASSERT_GE(add_pass_counter(h, sp), 0);
	std::thread adder([h] {
		int failed = 0;
		for (int i = 0; i < 10000; i++)
			failed += inet_add_timer_core(h, nop_cb, nullptr, 3600,
						      INET_TIMER_ONCE) < 0;
		EXPECT_EQ(failed, 0);
	});
	adder.join();
	Calls c;
	ASSERT_GE(inet_add_high_precision_timer_core(h, record_cb, &c, 50,
						     INET_TIMER_ONCE),
		  0);
	{
		LoopThread lt(h);
		/* One datagram drained per pass would make hundreds. */
		EXPECT_LE(passes_until(c, 1), 10);
	}

	/* Stopped again, once it had waited: still no pile-up. */
	for (int i = 0; i < 10000; i++)
		ASSERT_GE(inet_add_timer_core(h, nop_cb, nullptr, 3600,
					      INET_TIMER_ONCE),
			  0);
	Calls d;
	ASSERT_GE(inet_add_high_precision_timer_core(h, record_cb, &d, 50,
						     INET_TIMER_ONCE),
		  0);
	LoopThread lt(h);
	EXPECT_LE(passes_until(d, 1), 10);
}

struct Chain {
	inet_handler *loop;
	Calls calls;
	int left;
};
void chain_cb(void *arg)
{
	Chain *ch = static_cast<Chain *>(arg);
	record_cb(&ch->calls);
	if (--ch->left > 0) {
		EXPECT_GE(inet_add_high_precision_timer_core(
				  ch->loop, chain_cb, ch, 3, INET_TIMER_ONCE),
			  0);
	}
}

TEST(EventLoopWake, ReArmFromACallbackMakesNoExtraPass)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	SocketPair sp;
	ASSERT_GE(add_pass_counter(h, sp), 0);
	LoopThread lt(h);
	ASSERT_TRUE(wait_passes(1));
	Chain ch{h, {}, 40};
	int p0 = g_passes.load();
	ASSERT_GE(inet_add_high_precision_timer_core(h, chain_cb, &ch, 3,
						     INET_TIMER_ONCE),
		  0);
	ASSERT_TRUE(ch.calls.wait_for(40, 5000));
	int passes = g_passes.load() - p0;
	/* One pass per call, and a few for a wait that ends a little early;
	 * a wake-up per re-arm would double them. */
	EXPECT_LE(passes, 40 + 40 / 2) << passes << " passes for 40 calls";
}

/* ---- descriptors ----------------------------------------------------- */

struct Reads {
	std::atomic<int> calls{0};
	std::atomic<int> last_fd{-1};
};
Reads g_reads[4];
template <int N> int drain_cb(int fd)
{
	char buf[64];
	(void)recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
	g_reads[N].calls++;
	g_reads[N].last_fd = fd;
	return 0;
}
template <int N> int count_cb(int fd)
{
	g_reads[N].calls++;
	g_reads[N].last_fd = fd;
	return 0;
}

void reset_reads()
{
	for (Reads &r : g_reads) {
		r.calls = 0;
		r.last_fd = -1;
	}
}

TEST(EventLoopSocket, DuplicateDescriptorRefusedUntilDeleted)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	SocketPair sp;
	int first = inet_add_socket_core(h, sp.fd[0], drain_cb<0>, nullptr, nullptr);
	ASSERT_GE(first, 0);
	testing::internal::CaptureStdout();
	int dup = inet_add_socket_core(h, sp.fd[0], drain_cb<1>, nullptr, nullptr);
	fflush(stdout);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(dup, -1);
	char want[128];
	snprintf(want, sizeof(want),
		 "inet_add_socket_core():sock %d add failed, duplicate.\n",
		 sp.fd[0]);
	EXPECT_EQ(out, want);

	/* A deleted record that the loop has not freed yet does not count. */
	EXPECT_EQ(inet_del_socket_core(h, first), 0);
	EXPECT_EQ(inet_del_socket_core(h, first), -1);
	int again = inet_add_socket_core(h, sp.fd[0], drain_cb<1>, nullptr, nullptr);
	ASSERT_GE(again, 0);
	EXPECT_NE(again, first);

	reset_reads();
	LoopThread lt(h);
	ASSERT_EQ(send(sp.fd[1], "x", 1, 0), 1);
	for (int i = 0; i < 200 && g_reads[1].calls == 0; i++)
		sleep_ms(5);
	lt.stop();
	EXPECT_EQ(g_reads[0].calls.load(), 0) << "deleted record called";
	EXPECT_EQ(g_reads[1].calls.load(), 1);
	EXPECT_EQ(g_reads[1].last_fd.load(), sp.fd[0]);
}

TEST(EventLoopSocket, RefusesBadDescriptors)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	SocketPair sp;
	EXPECT_EQ(inet_add_socket_core(nullptr, sp.fd[0], count_cb<0>, nullptr, nullptr), -1);
	EXPECT_EQ(inet_add_socket_core(h, sp.fd[0], nullptr, nullptr, nullptr), -1);
	EXPECT_EQ(inet_add_socket_core(h, -1, count_cb<0>, nullptr, nullptr), -1);
	EXPECT_EQ(inet_del_socket_core(nullptr, 1), -1);
	EXPECT_EQ(inet_del_socket_core(h, 424242), -1);

	/* A descriptor beyond what a select set holds is refused, loudly. */
	struct rlimit rl;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	if (rl.rlim_cur <= FD_SETSIZE + 1) {
		rl.rlim_cur = rl.rlim_max;
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
	}
	ASSERT_GT(rl.rlim_cur, (rlim_t)FD_SETSIZE + 1) << "need descriptors above FD_SETSIZE";
	int big = dup2(sp.fd[0], FD_SETSIZE);
	ASSERT_EQ(big, FD_SETSIZE);
	testing::internal::CaptureStdout();
	EXPECT_EQ(inet_add_socket_core(h, big, count_cb<0>, nullptr, nullptr), -1);
	fflush(stdout);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find("sock 1024 add failed"), std::string::npos) << out;
	close(big);
	EXPECT_GE(inet_add_socket_core(h, FD_SETSIZE - 1, count_cb<0>, nullptr, nullptr), 0)
		<< "the highest descriptor a set holds is accepted";
}

TEST(EventLoopSocket, DescriptorZeroIsRegisteredButNeverWaitedOn)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	/* Make descriptor 0 a readable pipe for the test's duration. */
	int saved = dup(0);
	ASSERT_GE(saved, 0);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(dup2(p[0], 0), 0);
	ASSERT_EQ(write(p[1], "ready", 5), 5);

	SocketPair sp;
	reset_reads();
	EXPECT_GE(inet_add_socket_core(h, 0, count_cb<0>, nullptr, nullptr), 0);
	EXPECT_GE(inet_add_socket_core(h, sp.fd[0], drain_cb<1>, nullptr, nullptr), 0);
	{
		LoopThread lt(h);
		ASSERT_EQ(send(sp.fd[1], "x", 1, 0), 1);
		sleep_ms(300);
	}
	dup2(saved, 0);
	close(saved);
	close(p[0]);
	close(p[1]);
	EXPECT_EQ(g_reads[0].calls.load(), 0);
	EXPECT_EQ(g_reads[1].calls.load(), 1) << "the other descriptor is served";
}

/* Fill hook: adds a pipe to the read set and its own socket to the write
 * set; the after hook sees the pipe's readiness. */
int g_extra_fd = -1;
int g_own_fd = -1;
std::atomic<int> g_after_calls{0};
std::atomic<int> g_after_saw_extra{0};
int fill_extra(int highest, fd_set *rd, fd_set *)
{
	FD_SET(g_extra_fd, rd);
	return g_extra_fd > highest ? g_extra_fd : highest;
}
int fill_writable(int highest, fd_set *, fd_set *wr)
{
	FD_SET(g_own_fd, wr);
	return g_own_fd > highest ? g_own_fd : highest;
}
int fill_too_high(int, fd_set *, fd_set *) { return FD_SETSIZE + 100000; }
void after_extra(fd_set *rd)
{
	g_after_calls++;
	if (FD_ISSET(g_extra_fd, rd)) {
		g_after_saw_extra++;
		char buf[16];
		(void)read(g_extra_fd, buf, sizeof(buf));
	}
}

TEST(EventLoopSocket, FillHookAddsDescriptorsAndAfterHookSeesThem)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	SocketPair quiet, writable;
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	g_extra_fd = p[0];
	g_own_fd = writable.fd[0];
	g_after_calls = 0;
	g_after_saw_extra = 0;
	reset_reads();

	ASSERT_GE(inet_add_socket_core(h, quiet.fd[0], count_cb<0>, fill_extra, after_extra), 0);
	{
		LoopThread lt(h);
		ASSERT_EQ(write(p[1], "e", 1), 1);
		for (int i = 0; i < 200 && g_after_saw_extra == 0; i++)
			sleep_ms(5);
	}
	EXPECT_EQ(g_after_saw_extra.load(), 1);
	EXPECT_GE(g_after_calls.load(), 1);
	EXPECT_EQ(g_reads[0].calls.load(), 0) << "its own fd was never ready";

	/* A descriptor in the write set calls the record's callback. */
	inet_handler *h2 = new_loop();
	ASSERT_NE(h2, nullptr);
	int id = inet_add_socket_core(h2, writable.fd[0], count_cb<1>, fill_writable, nullptr);
	ASSERT_GE(id, 0);
	{
		LoopThread lt(h2);
		for (int i = 0; i < 200 && g_reads[1].calls == 0; i++)
			sleep_ms(5);
		inet_del_socket_core(h2, id);
	}
	EXPECT_GE(g_reads[1].calls.load(), 1);
	EXPECT_EQ(g_reads[1].last_fd.load(), writable.fd[0]);
	close(p[0]);
	close(p[1]);
}

TEST(EventLoopSocket, FillHookResultAboveSelectLimitIsIgnored)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	SocketPair sp, quiet;
	reset_reads();
	/* If select were told about the hook's number, it would read past
	 * the sets and fail; the ready socket would never be served. */
	ASSERT_GE(inet_add_socket_core(h, sp.fd[0], drain_cb<0>, nullptr, nullptr), 0);
	ASSERT_GE(inet_add_socket_core(h, quiet.fd[0], count_cb<1>, fill_too_high, nullptr), 0);
	LoopThread lt(h);
	for (int round = 0; round < 3; round++) {
		ASSERT_EQ(send(sp.fd[1], "x", 1, 0), 1);
		for (int i = 0; i < 200 && g_reads[0].calls <= round; i++)
			sleep_ms(5);
	}
	lt.stop();
	EXPECT_EQ(g_reads[0].calls.load(), 3);
	EXPECT_EQ(g_reads[1].calls.load(), 0);
}

/* A callback deletes its own record and the next one in the walk. */
int g_victim_id = -1;
inet_handler *g_del_loop = nullptr;
int g_self_id = -1;
std::atomic<int> g_victim_after{0};
int deleting_cb(int fd)
{
	char buf[16];
	(void)recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
	g_reads[0].calls++;
	EXPECT_EQ(inet_del_socket_core(g_del_loop, g_self_id), 0);
	EXPECT_EQ(inet_del_socket_core(g_del_loop, g_victim_id), 0);
	return 0;
}
void victim_after(fd_set *) { g_victim_after++; }
void self_after(fd_set *) { g_reads[2].calls++; }

TEST(EventLoopSocket, CallbackDeletesRecordsDuringTheWalk)
{
	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	g_del_loop = h;
	SocketPair a, b;
	reset_reads();
	g_victim_after = 0;
	/* Newest first: the deleting record is walked before the victim. */
	g_victim_id = inet_add_socket_core(h, b.fd[0], drain_cb<1>, nullptr, victim_after);
	g_self_id = inet_add_socket_core(h, a.fd[0], deleting_cb, nullptr, self_after);
	ASSERT_GE(g_victim_id, 0);
	ASSERT_GE(g_self_id, 0);
	LoopThread lt(h);
	ASSERT_EQ(send(b.fd[1], "v", 1, 0), 1);
	ASSERT_EQ(send(a.fd[1], "x", 1, 0), 1);
	for (int i = 0; i < 200 && g_reads[0].calls == 0; i++)
		sleep_ms(5);
	sleep_ms(100);
	ASSERT_EQ(send(a.fd[1], "x", 1, 0), 1);
	sleep_ms(100);
	lt.stop();
	EXPECT_EQ(g_reads[0].calls.load(), 1);
	/* The victim may have been served in an earlier pass, never after
	 * its deletion, and its after hook no longer runs; the record that
	 * deleted itself still gets its after hook in that pass. */
	EXPECT_LE(g_reads[1].calls.load(), 1);
	EXPECT_EQ(g_reads[2].calls.load(), g_reads[1].calls.load() + 1);
	EXPECT_EQ(g_victim_after.load(), g_reads[1].calls.load());
	EXPECT_EQ(inet_del_socket_core(h, g_self_id), -1);
}

/*
 * Ready descriptors are served in the order of the socket list, newest
 * first, whatever their numbers, with or without hooks.  The first one
 * served deletes a ready record further down and its own record, and
 * watches its descriptor again under a new record: the deleted one is not
 * served, the new one only from the next pass on.
 */
struct Served {
	std::mutex m;
	std::vector<std::string> what;
	void add(const std::string &w)
	{
		std::lock_guard<std::mutex> g(m);
		what.push_back(w);
	}
	std::vector<std::string> get()
	{
		std::lock_guard<std::mutex> g(m);
		return what;
	}
};
Served *g_served;
inet_handler *g_order_loop;
std::vector<int> g_order_fd, g_order_id;
std::atomic<int> g_order_after{0};

int order_cb(int fd)
{
	char buf[16];
	(void)recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
	for (size_t i = 0; i < g_order_fd.size(); i++)
		if (g_order_fd[i] == fd)
			g_served->add(std::to_string(i));
	return 0;
}
int again_cb(int fd)
{
	char buf[16];
	(void)recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
	g_served->add("again");
	return 0;
}
/* The newest record: deletes record 5 and itself, then watches its
 * descriptor again (left readable). */
int first_cb(int fd)
{
	g_served->add("7");
	EXPECT_EQ(inet_del_socket_core(g_order_loop, g_order_id[5]), 0);
	EXPECT_EQ(inet_del_socket_core(g_order_loop, g_order_id[7]), 0);
	EXPECT_GE(inet_add_socket_core(g_order_loop, fd, again_cb, nullptr, nullptr), 0);
	return 0;
}
int plain_fill(int highest, fd_set *, fd_set *) { return highest; }
void count_after(fd_set *) { g_order_after++; }

TEST(EventLoopSocket, ReadyDescriptorsServedNewestFirst)
{
	const struct {
		const char *what;
		inet_fill_hook fill;
		inet_after_hook after;
	} cases[] = {
		{"no hooks", nullptr, nullptr},
		{"a fill hook", plain_fill, nullptr},
		{"an after hook", nullptr, count_after},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		inet_handler *h = new_loop();
		ASSERT_NE(h, nullptr);
		g_order_loop = h;
		Served served;
		g_served = &served;
		g_order_after = 0;
		std::vector<SocketPair> pairs(8);
		/* Registered in an order unlike that of their numbers. */
		const int by_fd[8] = {3, 0, 6, 1, 7, 4, 2, 5};
		g_order_fd.assign(8, -1);
		g_order_id.assign(8, -1);
		for (int i = 0; i < 8; i++)
			g_order_fd[(size_t)i] = pairs[(size_t)by_fd[i]].fd[0];
		for (int i = 0; i < 8; i++) {
			g_order_id[(size_t)i] = inet_add_socket_core(
				h, g_order_fd[(size_t)i], i == 7 ? first_cb : order_cb,
				i == 3 ? c.fill : nullptr, i == 3 ? c.after : nullptr);
			ASSERT_GE(g_order_id[(size_t)i], 0);
		}
		for (auto &p : pairs)
			ASSERT_EQ(send(p.fd[1], "x", 1, 0), 1);
		{
			LoopThread lt(h);
			for (int i = 0; i < 300 && served.get().size() < 8; i++)
				sleep_ms(5);
			sleep_ms(50);
		}
		EXPECT_EQ(served.get(), (std::vector<std::string>{
						"7", "6", "4", "3", "2", "1", "0", "again"}));
		if (c.after != nullptr) {
			EXPECT_GE(g_order_after.load(), 1);
		}
		for (int i = 0; i < 8; i++) {
			if (i != 5 && i != 7) {
				EXPECT_EQ(inet_del_socket_core(h, g_order_id[(size_t)i]), 0);
			}
		}
	}
}

/* ---- loop life ------------------------------------------------------- */

/* The files of this process's loops at the path the trigger once had. */
std::vector<std::string> old_trigger_files()
{
	std::string pattern = "/tmp/inet_triger_" + std::to_string(getpid()) + "_*";
	std::vector<std::string> out;
	glob_t g;
	if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
		for (size_t i = 0; i < g.gl_pathc; i++)
			out.push_back(g.gl_pathv[i]);
	}
	globfree(&g);
	return out;
}

/* The trigger is an unnamed pair: loops of one process, and of a forked
 * child, put nothing in /tmp (the wake-up itself: EventLoopTimer tests). */
TEST(EventLoopLife, TriggerSocketHasNoFile)
{
	inet_handler *a = new_loop();
	inet_handler *b = new_loop();
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	struct stat st;
	EXPECT_NE(lstat(trigger_path(a).c_str(), &st), 0) << trigger_path(a);
	EXPECT_EQ(old_trigger_files(), std::vector<std::string>{});

	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	fflush(stdout);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		inet_handler *c = inet_init_core(nullptr, nullptr);
		char r = c != nullptr && old_trigger_files().empty() ? 'y' : 'n';
		(void)write(ready[1], &r, 1);
		_exit(0);
	}
	char r = 0;
	EXPECT_EQ(read(ready[0], &r, 1), 1);
	EXPECT_EQ(r, 'y');
	ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
	close(ready[0]);
	close(ready[1]);
}

/*
 * Processes with the same pid and the same loop address, as a device that
 * boots the same programs in the same order gets them, and as anyone who
 * wants to plant something at a trigger path can predict them.  Each run
 * is process 1 of a new pid namespace and is forked from one helper in one
 * state, so that its loop sits at the same address as in the others.
 * Needs root (pid namespaces).
 */
class SameLoopPath {
public:
	struct Run {
		std::string said; /* what the run printed */
		std::string path; /* the old trigger path; empty when init failed */
	};

	bool start()
	{
		if (pipe(cmd_) != 0 || pipe(res_) != 0)
			return false;
		fflush(stdout);
		helper_ = fork();
		if (helper_ == 0)
			helper();
		close(cmd_[0]);
		close(res_[1]);
		return helper_ > 0;
	}
	~SameLoopPath()
	{
		close(cmd_[1]);
		close(res_[0]);
		if (helper_ > 0)
			waitpid(helper_, nullptr, 0);
	}
	/* crash: ends with _exit, as a killed process, without cleanup. */
	Run run(bool crash)
	{
		Run r;
		char c = crash ? 'c' : 'e';
		if (write(cmd_[1], &c, 1) != 1)
			return r;
		std::string all;
		char buf[512];
		/* Until the helper has seen the run end. */
		for (int i = 0; i < 1000 && all.find("DONE\n") == std::string::npos; i++) {
			ssize_t n = read(res_[0], buf, sizeof(buf));
			if (n <= 0)
				break;
			all.append(buf, (size_t)n);
		}
		size_t at = all.find("path=");
		if (at != std::string::npos) {
			size_t end = all.find('\n', at);
			r.path = all.substr(at + 5, end - at - 5);
			all.erase(at, end - at + 1);
		}
		size_t end = all.find("END\n");
		r.said = all.substr(0, end);
		return r;
	}

private:
	/* Never allocates between two runs: each must start from one state. */
	[[noreturn]] void helper()
	{
		close(cmd_[1]);
		close(res_[0]);
		char c;
		while (read(cmd_[0], &c, 1) == 1) {
			pid_t x = fork();
			if (x == 0) {
				if (unshare(CLONE_NEWPID) != 0) {
					(void)write(res_[1], "no pid namespace\nEND\n", 21);
					_exit(0);
				}
				pid_t y = fork();
				if (y == 0)
					one_run(c == 'c');
				waitpid(y, nullptr, 0);
				_exit(0);
			}
			waitpid(x, nullptr, 0);
			(void)write(res_[1], "DONE\n", 5);
		}
		_exit(0);
	}
	[[noreturn]] void one_run(bool crash)
	{
		dup2(res_[1], 1);
		inet_handler *h = inet_init_core(nullptr, nullptr);
		if (h != nullptr) {
			printf("path=%s\n", trigger_path(h).c_str());
			/* The loop runs: its timer, added before, stops it. */
			inet_add_high_precision_timer_core(h, stop_cb, h, 1,
							   INET_TIMER_ONCE);
			inet_start_loop_core(h);
			printf("ran\n");
		}
		printf("END\n");
		fflush(stdout);
		if (crash)
			_exit(0);
		exit(0);
	}

	int cmd_[2] = {-1, -1};
	int res_[2] = {-1, -1};
	pid_t helper_ = -1;
};

/* A datagram socket bound at path, or -1. */
int bind_at(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/*
 * Whatever another user plants at the path a loop's trigger file would
 * have had (a file, a socket left there, a socket that someone holds, a
 * link) neither stops the loop nor is touched by it; nothing is sent to a
 * socket found there, and no run leaves a file behind.
 */
TEST(EventLoopLife, NothingPlantedAtTheOldTriggerPathStopsALoop)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "pid namespaces need root";
	SameLoopPath same;
	ASSERT_TRUE(same.start());
	SameLoopPath::Run first = same.run(true);
	if (first.said == "no pid namespace\n")
		GTEST_SKIP() << first.said;
	ASSERT_FALSE(first.path.empty()) << first.said;
	const std::string p = first.path;
	struct stat st;
	EXPECT_NE(lstat(p.c_str(), &st), 0) << "a killed process left " << p;

	char tmpl[] = "/tmp/qiro-loop-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string dir = tmpl, target = dir + "/sock";
	int target_fd = bind_at(target);
	ASSERT_GE(target_fd, 0);
	int held = -1;
	const struct {
		const char *what;
		std::function<bool()> make;
	} cases[] = {
		{"a file of another user",
		 [&] {
			 int fd = open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
			 return fd >= 0 && close(fd) == 0 &&
				lchown(p.c_str(), 65534, 65534) == 0;
		 }},
		{"a socket left by another user",
		 [&] {
			 int fd = bind_at(p);
			 return fd >= 0 && close(fd) == 0 &&
				lchown(p.c_str(), 65534, 65534) == 0;
		 }},
		{"a socket that another user holds",
		 [&] {
			 held = bind_at(p);
			 return held >= 0 && lchown(p.c_str(), 65534, 65534) == 0;
		 }},
		{"a link to a socket",
		 [&] { return symlink(target.c_str(), p.c_str()) == 0; }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(p.c_str());
		ASSERT_TRUE(c.make()) << strerror(errno);
		struct stat made;
		ASSERT_EQ(lstat(p.c_str(), &made), 0);
		SameLoopPath::Run r = same.run(false);
		EXPECT_EQ(r.path, p);
		EXPECT_EQ(r.said, "ran\n");
		ASSERT_EQ(lstat(p.c_str(), &st), 0) << "removed";
		EXPECT_EQ(st.st_ino, made.st_ino);
		EXPECT_EQ(st.st_uid, made.st_uid);
		char b;
		for (int fd : {held, target_fd}) {
			if (fd >= 0) {
				EXPECT_EQ(recv(fd, &b, 1, MSG_DONTWAIT), -1) << "sent to";
			}
		}
		if (held >= 0)
			close(held);
		held = -1;
	}
	unlink(p.c_str());
	SameLoopPath::Run clean = same.run(false);
	EXPECT_EQ(clean.said, "ran\n");
	EXPECT_NE(lstat(p.c_str(), &st), 0) << "left behind after a clean end";
	close(target_fd);
	unlink(target.c_str());
	rmdir(dir.c_str());
}

TEST(EventLoopLife, StopAndNullHandlers)
{
	inet_start_loop_core(nullptr); /* returns at once */
	inet_stop_loop_core(nullptr);

	inet_handler *h = new_loop();
	ASSERT_NE(h, nullptr);
	ASSERT_GE(inet_add_high_precision_timer_core(h, stop_cb, h, 20,
						     INET_TIMER_ONCE),
		  0);
	uint64_t t0 = now_us();
	inet_start_loop_core(h); /* stopped by its own timer */
	EXPECT_LT(now_us() - t0, 1500 * MS);
}

TEST(EventLoopLife, DefaultLoop)
{
	/* Before inet_init every call on the default loop refuses. */
	EXPECT_EQ(inet_add_timer(nop_cb, nullptr, 1, INET_TIMER_ONCE), -1);
	EXPECT_EQ(inet_add_socket(1, count_cb<0>, nullptr, nullptr), -1);
	EXPECT_EQ(inet_del_timer(1), -1);
	EXPECT_EQ(inet_del_socket(1), -1);
	inet_start_loop();

	testing::internal::CaptureStdout();
	EXPECT_EQ(inet_init(), 0);
	EXPECT_EQ(inet_init(), 0);
	fflush(stdout);
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
		  "inetd has been initialized.\n");

	int id = inet_add_timer(nop_cb, nullptr, 5, INET_TIMER_REPEAT);
	EXPECT_GE(id, 0);
	EXPECT_EQ(inet_add_timer(nop_cb, nullptr, 0, INET_TIMER_REPEAT), -1);
	EXPECT_EQ(inet_add_timer(nop_cb, nullptr, 5, 0), -1);
	EXPECT_EQ(inet_del_timer(id), 0);
	int hp = inet_add_high_precision_timer(nop_cb, nullptr, 5, INET_TIMER_ONCE);
	EXPECT_GE(hp, 0);
	EXPECT_EQ(inet_del_timer(hp), 0);
	SocketPair sp;
	int sid = inet_add_socket(sp.fd[0], count_cb<0>, nullptr, nullptr);
	EXPECT_GE(sid, 0);
	EXPECT_EQ(inet_add_socket(sp.fd[0], count_cb<0>, nullptr, nullptr), -1);
	EXPECT_EQ(inet_del_socket(sid), 0);
}

TEST(EventLoopLife, DebugLine)
{
	testing::internal::CaptureStdout();
	EXPECT_EQ(inetd_debug("probe", 42, "value %d %s", 7, "ok"), 0);
	std::string long_text(600, 'z');
	EXPECT_EQ(inetd_debug("f", 1, "%s", long_text.c_str()), 0);
	EXPECT_EQ(inetd_debug(nullptr, 1, "x"), -1);
	fflush(stdout);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(out, "[probe()]:[42]:value 7 ok[f()]:[1]:" + std::string(499, 'z'));
	const char *no_format = nullptr;
	EXPECT_EQ(inetd_debug("f", 1, no_format), -1);
}

} /* namespace */
