/*
 * The resolver's speed: a start served from the cache, and the round trip
 * of a fresh query against a local dnsmasq, next to c-ares resolving the
 * same name from the same server in the same run.
 *
 * The whole process moves into a network namespace of its own (only lo)
 * before it starts any thread, so no question can leave the machine;
 * dnsmasq answers from a hosts file with no upstream on 127.0.0.61 and
 * 127.0.0.62 (the built-in servers of this build), and is stopped by its
 * pid at the end.  Needs root.
 *
 * Our start asks the application's server and the built-in one (two
 * questions) and reports the first answer, on the loop's thread.  c-ares
 * asks its one server, once driven on the measuring thread itself (as an
 * application with its own loop would) and once on a loop thread of its
 * own that reports there, like ours.  Every side waits the same way, by
 * spinning on a flag, and the three take turns of a few round trips each
 * within one run.  The target is a round trip within 1.2 times c-ares's,
 * compared on the median.
 */
#include <ares.h>
#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "libutils.h"
#include "test_netns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <stdio.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kTargetRatio = 1.2;
const char *const kServer1 = QIRO_DNS_SERVER_1;
const char *const kServer2 = QIRO_DNS_SERVER_2;
const char *const kCacheName = "cam.example.test";
const char *const kRttName = "rtt.example.test";

using Clock = std::chrono::steady_clock;

double since_us(Clock::time_point t0)
{
	return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Figures {
	double p50 = 0, p99 = 0;
	size_t n = 0;
};

/* The figures of v, also as the benchmark's counters. */
Figures report(benchmark::State &state, const std::vector<double> &v)
{
	Figures f{qiro_bench::percentile(v, 0.5), qiro_bench::percentile(v, 0.99), v.size()};
	state.counters["p50_us"] = f.p50;
	state.counters["p99_us"] = f.p99;
	return f;
}

Figures g_cache, g_ours, g_ares, g_ares_thread;
uint32_t g_server;

int servers_cb(uint32_t *a, uint32_t *b, uint32_t *c)
{
	*a = g_server;
	*b = 0;
	*c = 0;
	return 0;
}

struct Result {
	std::atomic<int> done{0};
	std::atomic<uint32_t> addr{0};
	std::atomic<int> code{0};
};

void on_ok(uint32_t addr, void *user)
{
	Result *r = static_cast<Result *>(user);
	r->addr.store(addr);
	r->done.store(1);
}

void on_fail(void *user, int code)
{
	Result *r = static_cast<Result *>(user);
	r->code.store(code);
	r->done.store(1);
}

bool spin_until_done(const Result &r, int timeout_ms)
{
	auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
	while (r.done.load(std::memory_order_acquire) == 0) {
		if (Clock::now() > end)
			return false;
		/* A reporting thread put on this CPU runs at once. */
		sched_yield();
	}
	return true;
}

/* Resolves name over the network afresh (its cache dropped first). */
bool resolve_fresh(const char *name, Result *r)
{
	dns_query_free(name, on_ok, on_fail, r);
	r->done.store(0);
	dns_query_start(name, on_ok, on_fail, r);
	return spin_until_done(*r, 3000) && r->addr.load() != 0;
}

/* Starts served from the cache: each answer holds eight addresses, the
 * first reported by the answer itself and seven left for later starts. */
void BM_DnsCacheHit(benchmark::State &state)
{
	std::vector<double> us;
	Result r;
	for (auto _ : state) {
		state.PauseTiming();
		if (!resolve_fresh(kCacheName, &r)) {
			state.SkipWithError("no answer from dnsmasq");
			return;
		}
		/* Let the second server's answer land first. */
		std::this_thread::sleep_for(std::chrono::milliseconds(3));
		state.ResumeTiming();
		for (int i = 0; i < DNS_CACHE_ADDRS - 1; i++) {
			r.done.store(0);
			auto t0 = Clock::now();
			dns_query_start(kCacheName, on_ok, on_fail, &r);
			double t = since_us(t0);
			/* Served from the cache: reported before the call
			 * returned. */
			if (r.done.load() == 0 || r.addr.load() == 0) {
				state.SkipWithError("not served from the cache");
				return;
			}
			us.push_back(t);
		}
	}
	dns_query_free(kCacheName, on_ok, on_fail, &r);
	g_cache = report(state, us);
}
BENCHMARK(BM_DnsCacheHit)->Iterations(300)->Unit(benchmark::kMicrosecond);

/* One round trip: ask() sends the question, wait() returns once r is
 * done (false on a timeout); then settle() runs, outside the time.
 * Microseconds, or -1 without an answer. */
template <class Ask, class Wait, class Settle>
double round_trip(Result &r, Ask ask, Wait wait, Settle settle)
{
	r.done.store(0);
	r.addr.store(0);
	auto t0 = Clock::now();
	ask();
	if (!wait() || r.addr.load() == 0)
		return -1;
	double t = since_us(t0);
	/* A second answer (ours asks two servers) lands here, not in the
	 * next round. */
	std::this_thread::sleep_for(std::chrono::microseconds(500));
	settle();
	return t;
}

/* ---- c-ares ---------------------------------------------------------- */

void ares_cb(void *arg, int status, int, struct hostent *host)
{
	Result *r = static_cast<Result *>(arg);
	if (status == ARES_SUCCESS && host != nullptr && host->h_addr_list[0]) {
		uint32_t a;
		memcpy(&a, host->h_addr_list[0], 4);
		r->addr.store(a);
	} else {
		r->code.store(status);
	}
	r->done.store(1);
}

/* Runs the channel until r is done. */
bool ares_wait(ares_channel ch, Result *r)
{
	auto end = Clock::now() + std::chrono::seconds(3);
	while (r->done.load() == 0) {
		if (Clock::now() > end)
			return false;
		fd_set rd, wr;
		FD_ZERO(&rd);
		FD_ZERO(&wr);
		int nfds = ares_fds(ch, &rd, &wr);
		if (nfds == 0)
			break;
		struct timeval tv, *tvp = ares_timeout(ch, nullptr, &tv);
		select(nfds, &rd, &wr, nullptr, tvp);
		ares_process(ch, &rd, &wr);
	}
	return r->done.load() != 0;
}

bool ares_channel_for(const char *server, ares_channel *ch)
{
	struct ares_options opt;
	memset(&opt, 0, sizeof(opt));
	opt.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
	opt.lookups = const_cast<char *>("b"); /* DNS only, no hosts file */
	opt.ndomains = 0;
	opt.tries = 1;
	opt.timeout = 1000;
	int mask = ARES_OPT_FLAGS | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS |
		   ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS;
	if (ares_init_options(ch, &opt, mask) != ARES_SUCCESS)
		return false;
	if (ares_set_servers_csv(*ch, server) != ARES_SUCCESS) {
		ares_destroy(*ch);
		return false;
	}
	return true;
}

/* c-ares on a loop thread of its own, handed each name through a pipe
 * (it is not thread-safe), and reporting there: the shape of our
 * resolver, whose answers arrive on the event loop's thread. */
class AresLoop {
public:
	bool start()
	{
		if (!ares_channel_for(kServer1, &ch_))
			return false;
		if (pipe(pipe_) != 0) {
			ares_destroy(ch_);
			return false;
		}
		t_ = std::thread([this] { run(); });
		return true;
	}
	~AresLoop()
	{
		if (!t_.joinable())
			return;
		stop_.store(true);
		(void)!write(pipe_[1], "x", 1);
		t_.join();
		ares_destroy(ch_);
		close(pipe_[0]);
		close(pipe_[1]);
	}
	void resolve(Result *r)
	{
		{
			std::lock_guard<std::mutex> g(m_);
			pending_.push_back(r);
		}
		(void)!write(pipe_[1], "x", 1);
	}

private:
	void run()
	{
		while (!stop_.load()) {
			fd_set rd, wr;
			FD_ZERO(&rd);
			FD_ZERO(&wr);
			int nfds = ares_fds(ch_, &rd, &wr);
			FD_SET(pipe_[0], &rd);
			nfds = std::max(nfds, pipe_[0] + 1);
			struct timeval max = {1, 0}, tv;
			struct timeval *tvp = ares_timeout(ch_, &max, &tv);
			if (select(nfds, &rd, &wr, nullptr, tvp) < 0)
				continue;
			if (FD_ISSET(pipe_[0], &rd)) {
				char buf[64];
				(void)!read(pipe_[0], buf, sizeof(buf));
				std::vector<Result *> reqs;
				{
					std::lock_guard<std::mutex> g(m_);
					reqs.swap(pending_);
				}
				for (Result *r : reqs)
					ares_gethostbyname(ch_, kRttName, AF_INET, ares_cb, r);
			}
			ares_process(ch_, &rd, &wr);
		}
	}

	ares_channel ch_;
	int pipe_[2] = {-1, -1};
	std::thread t_;
	std::mutex m_;
	std::vector<Result *> pending_;
	std::atomic<bool> stop_{false};
};

/*
 * The three round trips in short turns, 20 of each per turn, the one to go
 * first changing from turn to turn: a change of load on the machine weighs
 * on all of them alike, instead of on whichever ran while it lasted.
 * ours: our resolver, answers on its loop's thread; c-ares: driven on this
 * thread; c-ares loop: on a loop thread of its own.
 */
constexpr int kTurns = 100;
constexpr int kPerTurn = 20;

void BM_RoundTrips(benchmark::State &state)
{
	ares_channel ch;
	if (!ares_channel_for(kServer1, &ch)) {
		state.SkipWithError("c-ares channel");
		return;
	}
	AresLoop loop;
	if (!loop.start()) {
		ares_destroy(ch);
		state.SkipWithError("c-ares channel");
		return;
	}
	Result ours, ares, ares_thread;
	/* Dropping the answer makes the next start ask afresh. */
	auto drop = [&ours] { dns_query_free(kRttName, on_ok, on_fail, &ours); };
	drop();
	auto trip = [&](int v) {
		switch (v) {
		case 0:
			return round_trip(
				ours, [&] { dns_query_start(kRttName, on_ok, on_fail, &ours); },
				[&] { return spin_until_done(ours, 3000); }, drop);
		case 1:
			return round_trip(
				ares,
				[&] { ares_gethostbyname(ch, kRttName, AF_INET, ares_cb, &ares); },
				[&] { return ares_wait(ch, &ares); }, [] {});
		default:
			return round_trip(
				ares_thread, [&] { loop.resolve(&ares_thread); },
				[&] { return spin_until_done(ares_thread, 3000); }, [] {});
		}
	};
	static const char *const no_answer[3] = {"no answer from dnsmasq",
						 "c-ares got no answer",
						 "c-ares (loop thread) got no answer"};
	std::vector<double> us[3];
	int turn = 0;
	bool failed = false;
	for (auto _ : state) {
		for (int k = 0; k < 3 && !failed; k++) {
			int v = (turn + k) % 3;
			for (int i = 0; i < kPerTurn; i++) {
				double t = trip(v);
				if (t < 0) {
					state.SkipWithError(no_answer[v]);
					failed = true;
					break;
				}
				us[v].push_back(t);
			}
		}
		if (failed)
			break;
		turn++;
	}
	drop();
	ares_destroy(ch);
	Figures *out[3] = {&g_ours, &g_ares, &g_ares_thread};
	static const char *const names[3] = {"ours", "ares", "ares_loop"};
	for (int v = 0; v < 3; v++) {
		*out[v] = Figures{qiro_bench::percentile(us[v], 0.5),
				  qiro_bench::percentile(us[v], 0.99), us[v].size()};
		state.counters[std::string(names[v]) + "_p50_us"] = out[v]->p50;
		state.counters[std::string(names[v]) + "_p99_us"] = out[v]->p99;
	}
}
BENCHMARK(BM_RoundTrips)->Iterations(kTurns)->Unit(benchmark::kMillisecond);

void print_ratio(const char *what, const Figures &ares)
{
	if (ares.p50 <= 0 || ares.p99 <= 0)
		return;
	double r50 = g_ours.p50 / ares.p50, r99 = g_ours.p99 / ares.p99;
	printf("libutils / c-ares %s: p50 %.2f, p99 %.2f; target p50 <= %.1f (%s)\n",
	       what, r50, r99, kTargetRatio, r50 <= kTargetRatio ? "met" : "MISSED");
}

void print_comparison()
{
	printf("\n");
	printf("start served from the cache: p50 %.2f us, p99 %.2f us (%zu starts)\n",
	       g_cache.p50, g_cache.p99, g_cache.n);
	printf("round trip to dnsmasq, libutils:               p50 %.1f us, p99 %.1f us (%zu)\n",
	       g_ours.p50, g_ours.p99, g_ours.n);
	printf("round trip to dnsmasq, c-ares on this thread:  p50 %.1f us, p99 %.1f us (%zu)\n",
	       g_ares.p50, g_ares.p99, g_ares.n);
	printf("round trip to dnsmasq, c-ares on a loop thread: p50 %.1f us, p99 %.1f us (%zu)\n",
	       g_ares_thread.p50, g_ares_thread.p99, g_ares_thread.n);
	print_ratio("on this thread", g_ares);
	print_ratio("on a loop thread", g_ares_thread);
}

} /* namespace */

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	if (geteuid() != 0) {
		fprintf(stderr, "dns_bench: needs root for its private network namespace\n");
		return 1;
	}
	/* Before any thread: threads made later inherit the namespace. */
	if (!qiro_test::enter_private_net())
		return 1;

	std::string hosts;
	for (int i = 1; i <= DNS_CACHE_ADDRS; i++)
		hosts += "192.0.2." + std::to_string(i) + " " + kCacheName + "\n";
	hosts += std::string("192.0.2.50 ") + kRttName + "\n";
	qiro_test::DnsmasqProcess dnsmasq;
	std::string error;
	if (!dnsmasq.start({kServer1, kServer2}, hosts, &error)) {
		fprintf(stderr, "dns_bench: %s\n", error.c_str());
		return 1;
	}

	struct in_addr a;
	inet_pton(AF_INET, kServer1, &a);
	g_server = a.s_addr;
	if (inet_init() != 0 || dns_list_init() != 0 ||
	    register_get_dns_server_handle(servers_cb) != 0 ||
	    ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
		fprintf(stderr, "dns_bench: setup failed\n");
		return 1;
	}
	std::thread([] { inet_start_loop(); }).detach();

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	print_comparison();

	ares_library_cleanup();
	dnsmasq.stop();
	/* The default loop runs on until the process ends. */
	fflush(stdout);
	_exit(0);
}
