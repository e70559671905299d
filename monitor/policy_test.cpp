// The exception policy on a simulated clock: control strings, streams,
// registrations, heartbeats, the recovery kinds and their files, driven
// through the handlers and the 5-s check, with the monitor's endpoint on
// the bus fabric of the tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <sstream>

#include "bus_fixture.h"
#include "monitor.h"
#include "sim_seam.h"
#include "test_stdout.h"

namespace {

using namespace monitor;

int rm_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

constexpr int k_app = 4242;

class Policy : public BusTest {
protected:
	void SetUp() override
	{
		BusTest::SetUp();
		char tmpl[] = "/tmp/qiro-policy-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		sim_.tmp_dir = tmpl;
		Sim::current() = &sim_;
		seam_ = sim_.seam();
		set_seam(&seam_);
		h_ = create(MONITOR_UID);
		ASSERT_NE(nullptr, h_);
		g_monitor_handler.store(h_);
		regular_check_init();
		auto_recovery_init(h_);
		sim_.launch_main(k_app);
	}
	void TearDown() override
	{
		policy_reset();
		g_monitor_handler.store(nullptr);
		set_seam(nullptr);
		nftw(sim_.tmp_dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
		BusTest::TearDown();
	}

	void reseam()
	{
		seam_ = sim_.seam();
		set_seam(&seam_);
	}

	int control(const char *name, int32_t pid, unsigned len = 68)
	{
		unsigned char p[72] = {0};
		strncpy(reinterpret_cast<char *>(p), name, 64);
		memcpy(p + 64, &pid, 4);
		return control_handler(h_, p, len, 9);
	}
	int stream(int32_t v) { return stream_state_handler(h_, &v, 4, 9); }
	int status(int32_t id, int32_t flag)
	{
		int32_t p[2] = {id, flag};
		return module_status_handler(h_, p, 8, 9);
	}
	int exception(int32_t id, int32_t flag)
	{
		int32_t p[2] = {id, flag};
		return exception_handler(h_, p, 8, 9);
	}
	int reg(int32_t id, int32_t kind, int32_t module, int32_t threshold,
		int32_t remove)
	{
		int32_t p[5] = {id, kind, module, threshold, remove};
		return recovery_register_handler(h_, p, 20, 9);
	}
	// The application announced, alive and streaming: the /bin/main of
	// the boot, or a child of it.
	void announce(int pid = k_app)
	{
		sim_.launch_main(k_app);
		if (pid != k_app)
			sim_.add_proc(pid, k_app);
		sim_.alive.insert(pid);
		control("QIRO_START_DONE", pid);
	}
	// n periodic checks, 5 s apart.
	void ticks(int n)
	{
		for (int i = 0; i < n; i++) {
			sim_.uptime += 5;
			periodic_check(nullptr);
		}
	}
	// The check at which the first exception line appears (1-based), or 0.
	int ticks_until_event(int limit)
	{
		for (int i = 1; i <= limit; i++) {
			ticks(1);
			if (!events().empty())
				return i;
		}
		return 0;
	}
	std::string file(const char *name)
	{
		std::ifstream f(sim_.tmp_dir + "/" + name);
		std::stringstream ss;
		ss << f.rdbuf();
		return ss.str();
	}
	bool exists(const char *name)
	{
		return access((sim_.tmp_dir + "/" + name).c_str(), F_OK) == 0;
	}
	// "id,a,b" of each line of the exception file, the time checked.
	std::vector<std::string> events()
	{
		std::vector<std::string> out;
		std::istringstream in(file("exception_file"));
		std::string line;
		long now = time(nullptr);
		while (std::getline(in, line)) {
			size_t c = line.rfind(',');
			long t = atol(line.c_str() + c + 1);
			EXPECT_LE(std::labs(now - t), 5) << line;
			out.push_back(line.substr(0, c));
		}
		return out;
	}
	// A peer that serves 68 and 72, known to the monitor.
	int listener()
	{
		int fd = raw_peer(700);
		EXPECT_EQ(0, advertise_from(fd, 700, {MONITOR_MID_HEARTBEAT,
						      MONITOR_MID_EXCEPTION_NOTICE},
					    MONITOR_UID));
		pump(h_);
		return fd;
	}
	std::vector<uint32_t> mids(int fd)
	{
		std::vector<uint32_t> v;
		for (const WireMsg &m : drain(fd))
			v.push_back(m.mid);
		return v;
	}

	Sim sim_;
	monitor_seam seam_;
	dms_handler *h_ = nullptr;
};

TEST_F(Policy, ControlStrings)
{
	sim_.add_proc(77, k_app);	// a process of the application
	StdoutCapture cap;
	sim_.uptime = 321;
	EXPECT_EQ(0, control("QIRO_START", 55));
	EXPECT_EQ(321, g_start_time.load());
	EXPECT_EQ(0, control("QIRO_START_DONE", 0));	// changes nothing
	EXPECT_EQ(0, g_app.pid.load());
	EXPECT_EQ(321, g_start_time.load());
	EXPECT_EQ(0, control("QIRO_START_DONE", 77));
	EXPECT_EQ(77, g_app.pid.load());
	EXPECT_EQ(-1, g_start_time.load());

	g_app.alive_time.store(40000000);
	EXPECT_EQ(0, control("QIRO_MAIN_ALIVE", 78));	// another process
	EXPECT_EQ(0u, g_app.alive_time.load());
	EXPECT_FALSE(g_app.alive_seen.load());
	EXPECT_EQ(0, control("QIRO_MAIN_ALIVE", 77));
	EXPECT_TRUE(g_app.alive_seen.load());

	// Names compare exactly; an unterminated name is none of them.
	EXPECT_EQ(0, control("QIRO_START ", 1));
	EXPECT_EQ(0, control("qiro_start", 1));
	EXPECT_EQ(0, control(std::string(64, 'Q').c_str(), 1));
	EXPECT_EQ(-1, g_start_time.load());

	EXPECT_EQ(-1, control("QIRO_START", 1, 67));
	EXPECT_EQ(-1, control("QIRO_START", 1, 69));
	EXPECT_EQ(-1, control_handler(h_, nullptr, 68, 9));
	EXPECT_EQ(-1, g_start_time.load());

	sim_.uptime = 400;
	EXPECT_EQ(0, control("QIRO_NO_RESTART", 0));
	EXPECT_EQ(-1, g_app.pid.load());
	EXPECT_EQ(0, control("QIRO_START_DONE", 90));
	EXPECT_EQ(0, control("QIRO_START", 0));
	EXPECT_EQ(-1, g_app.pid.load());
	EXPECT_EQ(-1, g_start_time.load());
	EXPECT_EQ("Monitor: receive QIRO_START. (uptime:321)\n"
		  "Monitor: receive QIRO_START_DONE. pid:0\n"
		  "Monitor: receive QIRO_START_DONE. pid:77\n"
		  "Monitor: receive invalid msg.\n"
		  "Monitor: receive invalid msg.\n"
		  "Monitor: receive invalid msg.\n"
		  "Monitor: receive QIRO_NO_RESTART. (uptime:400)\n"
		  "Monitor: ignore <QIRO_START_DONE, 90> because qiro_no_restart.\n"
		  "Monitor: ignore <QIRO_START, 0> because qiro_no_restart.\n",
		  cap.finish());
}

// The timer thread stops once its update of a time has read it; the main
// thread's reset of that time comes right then.
struct StoppedUpdate {
	std::mutex m;
	std::condition_variable cv;
	std::atomic<uint64_t> *stopped = nullptr;
	bool go = false;

	static StoppedUpdate *&current()
	{
		static StoppedUpdate *s;
		return s;
	}
	static void hook(std::atomic<uint64_t> *time)
	{
		StoppedUpdate *s = current();
		std::unique_lock<std::mutex> g(s->m);
		s->stopped = time;
		s->go = false;
		s->cv.notify_all();
		s->cv.wait(g, [s] { return s->go; });
		s->stopped = nullptr;
	}
	// Waits until the timer thread stops at time, runs reset, lets it go.
	template <typename F>
	bool reset_at(std::atomic<uint64_t> *time, F reset)
	{
		std::unique_lock<std::mutex> g(m);
		if (!cv.wait_for(g, std::chrono::seconds(10),
				 [&] { return stopped == time; }))
			return false;
		reset();
		go = true;
		cv.notify_all();
		return true;
	}
};

// "QIRO_MAIN_ALIVE" and a stream report that arrive while the timer
// thread adds its tick are kept: the application is not timed from before
// them (a lost reset kills a live application as silent).
TEST_F(Policy, ResetWhileTheTimerThreadAddsItsTickIsKept)
{
	sim_.mac[0] = 2; // not the factory address: the no-stream time runs
	announce();
	EXPECT_EQ(0, control("QIRO_MAIN_ALIVE", k_app));
	EXPECT_EQ(0, stream(3));
	g_app.alive_time.store(170000000);
	g_app.no_stream_time.store(170000000);
	StdoutCapture cap;
	StoppedUpdate stop;
	StoppedUpdate::current() = &stop;
	g_time_update_hook = StoppedUpdate::hook;
	std::thread timer([] { periodic_check(nullptr); });
	bool streams = stop.reset_at(&g_app.no_stream_time,
				     [&] { EXPECT_EQ(0, stream(3)); });
	bool alive = stop.reset_at(&g_app.alive_time, [&] {
		EXPECT_EQ(0, control("QIRO_MAIN_ALIVE", k_app));
	});
	if (!streams || !alive) { // let it finish whatever happened
		std::lock_guard<std::mutex> g(stop.m);
		stop.go = true;
		stop.cv.notify_all();
	}
	timer.join();
	g_time_update_hook = nullptr;
	cap.finish();
	EXPECT_TRUE(streams && alive) << "the check did not stop at each time";
	EXPECT_EQ(0u, g_app.no_stream_time.load());
	EXPECT_EQ(0u, g_app.alive_time.load());
	// Timed from the resets: 36 more checks raise nothing.
	StdoutCapture quiet;
	ticks(36);
	quiet.finish();
	EXPECT_EQ(std::vector<std::string>{}, events());
	EXPECT_EQ(0, sim_.reboots);
}

TEST_F(Policy, StreamReportsAndTheNoStreamTime)
{
	// Reports sent before each check; the first report of all completes
	// the initial set (3) and starts the time from zero.
	struct Case {
		const char *name;
		std::vector<int32_t> each_check;
		int fires_at;	// check that raises, 0: none within 70
		const char *event;
	};
	const Case cases[] = {
		{"1 then 2", {1, 2}, 0, nullptr},
		{"3", {3}, 0, nullptr},
		{"none ever", {}, 0, nullptr},
		{"main only", {1}, 37, "107,0,1"},
		{"sub only", {2}, 37, "108,0,1"},
		{"0", {0}, 37, "108,0,1"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		policy_reset();
		regular_check_init();
		auto_recovery_init(h_);
		unlink((sim_.tmp_dir + "/exception_file").c_str());
		sim_.reboots = 0;
		announce();
		int fired = 0;
		for (int i = 1; i <= 70 && !fired; i++) {
			for (int32_t v : c.each_check)
				EXPECT_EQ(0, stream(v));
			ticks(1);
			if (!events().empty())
				fired = i;
		}
		EXPECT_EQ(c.fires_at, fired);
		if (c.event) {
			EXPECT_EQ(std::vector<std::string>{c.event}, events());
			EXPECT_EQ(1, sim_.reboots);
			EXPECT_EQ(0, g_app.pid.load());	// killed
		} else {
			EXPECT_EQ(0, sim_.reboots);
		}
	}
}

TEST_F(Policy, ACompletedSetRestartsTheNoStreamTime)
{
	announce();
	for (int i = 0; i < 20; i++) {
		stream(1);
		ticks(1);
	}
	stream(2);	// completes the set: the time starts again
	EXPECT_EQ(0u, g_app.no_stream_time.load());
	int fired = 0;
	for (int i = 1; i <= 40 && !fired; i++) {
		stream(1);
		ticks(1);
		if (!events().empty())
			fired = i;
	}
	EXPECT_EQ(37, fired);
	EXPECT_EQ(std::vector<std::string>{"107,0,1"}, events());
}

TEST_F(Policy, StopReportEndsTheStreamCheckForGood)
{
	StdoutCapture cap;
	announce();
	EXPECT_EQ(0, stream(1));
	ticks(10);
	EXPECT_EQ(-1, stream(-2));
	EXPECT_EQ(0, stream(-1));
	EXPECT_EQ(0u, g_app.no_stream_time.load());
	EXPECT_EQ(0, stream(2));
	EXPECT_EQ(0, stream(1));	// bits still kept
	EXPECT_EQ(0, ticks_until_event(45));
	std::string out = cap.finish();
	EXPECT_NE(std::string::npos, out.find("Monitor: receive invalid msg.\n"));
	EXPECT_NE(std::string::npos, out.find("Monitor: receive msg stop check stream.\n"));
}

TEST_F(Policy, FactoryAddressStopsTheNoStreamTimeAndIsReadOnce)
{
	memset(sim_.mac, 0xff, 6);
	StdoutCapture cap;
	announce();
	EXPECT_EQ(0, stream(1));
	EXPECT_EQ(0, ticks_until_event(45));
	EXPECT_EQ(0u, g_app.no_stream_time.load());
	std::string out = cap.finish();
	size_t at = out.find("Monitor: mac is ff-ff-ff-ff-ff-ff\n");
	EXPECT_NE(std::string::npos, at);
	EXPECT_EQ(std::string::npos, out.find("mac is", at + 20));
}

TEST_F(Policy, Registrations)
{
	StdoutCapture cap;
	module_view m[8];
	handle_view hv[16];
	const char *invalid = "Monitor: regular check handle add error, invalid arg.\n";
	const char *already = "Monitor: regular check handle add error, already add.\n";
	const char *dup = "Monitor: register_auto_recovery_module, module already registered.\n";

	EXPECT_EQ(0, reg(300, 5, 1, 7, 0));
	ASSERT_EQ(1, policy_modules(m, 8));
	EXPECT_EQ(300, m[0].id);
	EXPECT_EQ(7, m[0].threshold);
	ASSERT_EQ(6, policy_handles(hv, 16));
	EXPECT_EQ(300, hv[0].id);
	EXPECT_EQ(5, hv[0].kind);

	EXPECT_EQ(0, reg(300, 5, 1, 9, 0));	// new threshold, same handle
	EXPECT_EQ(0, reg(300, 5, 1, 0, 0));	// threshold 0 keeps it
	policy_modules(m, 8);
	EXPECT_EQ(9, m[0].threshold);
	EXPECT_EQ(0, reg(300, 1, 1, 9, 0));	// a second kind for it
	EXPECT_EQ(1, policy_modules(m, 8));
	EXPECT_EQ(7, policy_handles(hv, 16));

	EXPECT_EQ(0, reg(0, 5, 1, 1, 0));	// module id 0, then its handle
	EXPECT_EQ(0, reg(301, 0, 0, 0, 0));	// handle of kind 0
	EXPECT_EQ(0, reg(301, 6, 0, 0, 0));	// kinds that never act
	EXPECT_EQ(0, reg(301, -1, 0, 0, 0));
	EXPECT_EQ(0, reg(301, 4, 0, 0, 0));
	EXPECT_EQ(8, policy_handles(hv, 16));
	EXPECT_EQ(0, reg(301, 4, 0, 0, 0));
	EXPECT_EQ(0, reg(301, 0, 0, 0, 1));	// removal needs the kind
	EXPECT_EQ(0, reg(301, 4, 0, 0, 1));
	EXPECT_EQ(7, policy_handles(hv, 16));

	EXPECT_EQ(0, reg(300, 5, 1, 0, 1));	// module and one handle go
	EXPECT_EQ(0, policy_modules(m, 8));
	ASSERT_EQ(6, policy_handles(hv, 16));
	EXPECT_EQ(1, hv[0].kind);
	EXPECT_EQ(0, reg(0, 5, 1, 0, 1));

	int32_t p[6] = {0};
	EXPECT_EQ(-1, recovery_register_handler(h_, p, 19, 9));
	EXPECT_EQ(-1, recovery_register_handler(h_, p, 24, 9));
	EXPECT_EQ(std::string(dup) + already + dup + already + dup + invalid +
			  invalid + invalid + invalid + invalid + already + invalid +
			  invalid + invalid +
			  "Monitor: receive invalid msg.\nMonitor: receive invalid msg.\n",
		  cap.finish());
}

// Registrations come from other processes: both tables stop at their
// bound (the five default handles count), and a slot that a removal frees
// can be taken again.
TEST_F(Policy, TablesAreBounded)
{
	const int handles = QIRO_MONITOR_MAX_HANDLES, modules = QIRO_MONITOR_MAX_MODULES;
	const int n = std::max(handles, modules) + 6;
	StdoutCapture cap;
	for (int i = 0; i < n; i++)
		EXPECT_EQ(0, reg(1000 + i, 5, 1, 0, 0));
	std::string out = cap.finish();
	std::vector<handle_view> hv(n + 8);
	std::vector<module_view> mv(n + 8);
	EXPECT_EQ(handles, policy_handles(hv.data(), n + 8));
	EXPECT_EQ(modules, policy_modules(mv.data(), n + 8));
	const std::string invalid = "Monitor: regular check handle add error, invalid arg.\n";
	int lines = 0;
	for (size_t at = out.find(invalid); at != std::string::npos;
	     at = out.find(invalid, at + 1))
		lines++;
	EXPECT_EQ((n - (handles - 5)) + (n - modules), lines);
	EXPECT_EQ(lines * invalid.size(), out.size()) << out;

	EXPECT_EQ(0, reg(1000, 5, 1, 0, 1));	// module and handle go
	EXPECT_EQ(0, reg(2000, 5, 1, 0, 0));
	EXPECT_EQ(handles, policy_handles(hv.data(), n + 8));
	EXPECT_EQ(modules, policy_modules(mv.data(), n + 8));
	EXPECT_EQ(2000, hv[0].id);
	EXPECT_EQ(2000, mv[0].id);
}

// The messages that kill, reboot or change the supervision act only for a
// process of a trusted uid: root, or the uid of the /bin/main the boot
// started, while it runs.  Others get one refusal line a second, naming
// their uid; the lines left out are counted in the next.
TEST_F(Policy, UntrustedSendersChangeNothing)
{
	sim_.launch_main(k_app, 1000);
	sim_.alive.insert(k_app);
	auto all_refused = [&](const char *who) {
		SCOPED_TRACE(who);
		int32_t report[2] = {109, 1};
		int32_t add[5] = {700, 3, 1, 1, 0};
		int32_t remove[5] = {110, 1, 0, 0, 1};
		int32_t stop = -1;
		EXPECT_EQ(-1, control("QIRO_START_DONE", k_app));
		EXPECT_EQ(-1, control("QIRO_NO_RESTART", 0));
		EXPECT_EQ(-1, control("QIRO_START", 0));
		EXPECT_EQ(-1, stream_state_handler(h_, &stop, 4, 9));
		EXPECT_EQ(-1, module_status_handler(h_, report, 8, 9));
		EXPECT_EQ(-1, exception_handler(h_, report, 8, 9));
		EXPECT_EQ(-1, recovery_register_handler(h_, add, 20, 9));
		EXPECT_EQ(-1, recovery_register_handler(h_, remove, 20, 9));
		EXPECT_EQ(-1, control("QIRO_START", 0, 3));	// not even "invalid"
		EXPECT_EQ(0, g_app.pid.load());
		EXPECT_EQ(-1, g_start_time.load());
		EXPECT_TRUE(g_app.stream_check.load());
		handle_view hv[8];
		module_view mv[2];
		EXPECT_EQ(5, policy_handles(hv, 8));
		EXPECT_EQ(0, policy_modules(mv, 2));
		EXPECT_TRUE(sim_.kills.empty());
		EXPECT_EQ(0, sim_.reboots);
		EXPECT_TRUE(events().empty());
	};
	StdoutCapture cap;
	sim_.send_as(65534);
	all_refused("uid 65534");
	sim_.uptime++;
	sim_.send_as(1001);
	all_refused("uid 1001");
	sim_.uptime++;
	sim_.sender_rc = -1;	// the bus cannot tell
	all_refused("unknown");
	sim_.sender_rc = 0;
	sim_.uptime++;
	sim_.procs.erase(k_app);	// main's uid is trusted while it runs
	sim_.send_as(1000);
	all_refused("uid 1000 without main");
	EXPECT_EQ("Monitor: refuse msg 38 from uid 65534, not trusted.\n"
		  "Monitor: refuse msg 38 from uid 1001, not trusted. (8 more refused)\n"
		  "Monitor: refuse msg 38 from an unknown sender. (8 more refused)\n"
		  "Monitor: refuse msg 38 from uid 1000, not trusted. (8 more refused)\n",
		  cap.finish());

	// Root, and main's uid, from any process of theirs.
	for (unsigned uid : {0u, 1000u}) {
		SCOPED_TRACE(uid);
		policy_reset();
		regular_check_init();
		auto_recovery_init(h_);
		sim_.launch_main(k_app, 1000);
		sim_.send_as(uid, 31337);
		EXPECT_EQ(0, control("QIRO_START_DONE", k_app));
		EXPECT_EQ(k_app, g_app.pid.load());
		g_app.alive_time.store(40000000);
		EXPECT_EQ(0, control("QIRO_MAIN_ALIVE", 31337));
		EXPECT_EQ(0u, g_app.alive_time.load());
		EXPECT_EQ(0, reg(700, 5, 1, 1, 0));
		module_view mv[2];
		EXPECT_EQ(1, policy_modules(mv, 2));
	}
}

// On the bus, the uid is the sending process's as the transport saw it,
// not the sender uid the header claims.
TEST_F(Policy, TheSendersUidComesFromTheBus)
{
	seam_.sender = system_sender;
	set_seam(&seam_);
	int peer = raw_peer(700);
	const int32_t report[2] = {109, 1};
	StdoutCapture cap;
	nlfab::set_cred(peer, 4321, 65534, 65534);
	EXPECT_EQ(0, raw_send(peer, 0, MONITOR_MID_EXCEPTION, report, 8, MONITOR_UID));
	pump(h_);
	EXPECT_EQ(0, sim_.reboots);
	nlfab::set_cred(peer, 4321, 0, 0);
	EXPECT_EQ(0, raw_send(peer, 700, MONITOR_MID_EXCEPTION, report, 8, MONITOR_UID));
	pump(h_);
	EXPECT_EQ(1, sim_.reboots);
	std::string out = cap.finish();
	EXPECT_EQ(0u, out.find("Monitor: refuse msg 71 from uid 65534, not trusted.\n")) << out;
	// Outside a callback the bus knows no sender.
	EXPECT_EQ(-1, exception(109, 1));
}

// The pid of "QIRO_START_DONE" is the one restart A kills: it must be the
// /bin/main of the boot (the same process, not a later one with its pid)
// or a process below it.
TEST_F(Policy, StartDoneTakesOnlyMainOrItsDescendants)
{
	sim_.add_proc(501, k_app);	// main's child
	sim_.add_proc(502, 501);	// and grandchild
	sim_.add_proc(600, 1);		// a process of its own, orphaned
	sim_.add_proc(601, 600);
	sim_.add_proc(602, 602);	// its own parent, as a chain that never ends
	for (int i = 0; i < 70; i++)	// below main, but deeper than the walk goes
		sim_.add_proc(700 + i, i == 0 ? k_app : 700 + i - 1);
	struct Case {
		int pid;
		bool taken;
	};
	const Case cases[] = {
		{k_app, true}, {501, true}, {502, true}, {760, true},
		{600, false}, {601, false}, {602, false}, {769, false},
		{1, false}, {-5, false}, {99999, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.pid);
		g_app.pid.store(0);
		StdoutCapture cap;
		EXPECT_EQ(0, control("QIRO_START_DONE", c.pid));
		std::string out = cap.finish();
		EXPECT_EQ(c.taken ? c.pid : 0, g_app.pid.load());
		std::string refused = "Monitor: refuse QIRO_START_DONE, pid " +
				      std::to_string(c.pid) +
				      " is not /bin/main or its descendant.\n";
		EXPECT_EQ(!c.taken, out.find(refused) != std::string::npos) << out;
		EXPECT_NE(std::string::npos, out.find("Monitor: receive QIRO_START_DONE. pid:" +
						      std::to_string(c.pid) + "\n"));
	}

	// A later process with main's pid is not main; without a main nothing
	// is taken.
	g_app.pid.store(0);
	sim_.add_proc(k_app, 1, 0, 999);
	EXPECT_EQ(0, control("QIRO_START_DONE", k_app));
	EXPECT_EQ(0, control("QIRO_START_DONE", 501));
	EXPECT_EQ(0, g_app.pid.load());
	trust_reset();
	sim_.add_proc(k_app, 1);
	EXPECT_EQ(0, control("QIRO_START_DONE", k_app));
	EXPECT_EQ(0, g_app.pid.load());
}

// Nor does a recovery kill a pid that is no longer main's: restart A gives
// up, restart B reboots without the kill.
TEST_F(Policy, RecoveriesKillOnlyMainOrItsDescendants)
{
	announce();
	EXPECT_EQ(k_app, g_app.pid.load());
	sim_.add_proc(k_app, 1, 0, 999);	// main ended, its pid taken over
	StdoutCapture cap;
	EXPECT_EQ(-1, run_regular_check(MAIN_ALIVE_TIMEOUT_EXCEPTION));
	EXPECT_TRUE(sim_.kills.empty());
	EXPECT_EQ(0, sim_.reboots);
	EXPECT_TRUE(events().empty());
	EXPECT_EQ(0, exception(109, 1));
	EXPECT_TRUE(sim_.kills.empty());
	EXPECT_EQ(1, sim_.reboots);
	std::string line = "Monitor: refuse to kill pid " + std::to_string(k_app) +
			   ", not /bin/main or its descendant.\n";
	std::string out = cap.finish();
	size_t first = out.find(line);
	EXPECT_NE(std::string::npos, first) << out;
	EXPECT_NE(std::string::npos, out.find(line, first + 1)) << out;

	// A pid that names no process any more is no one's: the restart goes
	// on (the application is gone, exception 110).
	sim_.procs.erase(k_app);
	sim_.alive.erase(k_app);
	sim_.reboots = 0;
	EXPECT_EQ(0, run_regular_check(MAIN_EXIT_EXCEPTION));
	EXPECT_EQ(1, sim_.reboots);
}

TEST_F(Policy, HeartbeatThresholds)
{
	struct Case {
		int32_t threshold;
		int raised_at;
	};
	const Case cases[] = {{0, 25}, {-5, 25}, {3, 4}, {1, 2}};
	int peer = listener();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.threshold);
		reg(500, 5, 1, c.threshold, 0);
		unlink((sim_.tmp_dir + "/exception_file").c_str());
		drain(peer);
		EXPECT_EQ(c.raised_at, ticks_until_event(40));
		EXPECT_EQ(std::vector<std::string>{"500,0,0"}, events());
		std::vector<uint32_t> got = mids(peer);
		EXPECT_EQ(size_t(c.raised_at + 1), got.size());
		EXPECT_EQ(uint32_t(MONITOR_MID_EXCEPTION_NOTICE), got.back());
		// Raised once, until the module answers again.
		ticks(30);
		EXPECT_EQ(1u, events().size());
		EXPECT_EQ(0, status(500, 0));
		unlink((sim_.tmp_dir + "/exception_file").c_str());
		EXPECT_EQ(c.raised_at, ticks_until_event(40)) << "again";
		reg(500, 5, 1, 0, 1);
	}
	EXPECT_EQ(0, sim_.reboots);
}

// A peer that serves 68 and has stopped reading: its full queue makes the
// bus report every heartbeat as failed, which must not blind the check.
TEST_F(Policy, AStoppedPeerServingHeartbeatsDoesNotHideASilentModule)
{
	int live = listener();
	int stopped = raw_peer(701);
	ASSERT_EQ(0, g_network_module.network_set_rcvbuf(stopped, 0));
	ASSERT_EQ(0, advertise_from(stopped, 701, {MONITOR_MID_HEARTBEAT},
				    MONITOR_UID));
	pump(h_);
	int filler = raw_peer(702);
	unsigned char junk[512] = {0};
	while (raw_send(filler, 702, 40, junk, sizeof(junk), 701) == 0) {
	}
	reg(500, 5, 1, 0, 0);
	drain(live);
	StdoutCapture cap;
	EXPECT_EQ(25, ticks_until_event(40));
	cap.finish();
	EXPECT_EQ(std::vector<std::string>{"500,0,0"}, events());
	// The live peer got every request and the notice.
	std::vector<uint32_t> got = mids(live);
	ASSERT_EQ(26u, got.size());
	EXPECT_EQ(uint32_t(MONITOR_MID_EXCEPTION_NOTICE), got.back());
}

TEST_F(Policy, HeartbeatsGoOutOnlyWhileAModuleIsRegistered)
{
	int peer = listener();
	ticks(3);
	EXPECT_TRUE(mids(peer).empty());
	reg(500, 5, 1, 0, 0);
	reg(501, 5, 1, 0, 0);
	ticks(3);
	EXPECT_EQ((std::vector<uint32_t>{68, 68, 68}), mids(peer));
	module_view m[4];
	ASSERT_EQ(2, policy_modules(m, 4));
	EXPECT_EQ(3u, m[0].miss_count);
	EXPECT_EQ(0, status(501, 0));
	EXPECT_EQ(0, status(999, 0));	// not registered: nothing changes
	policy_modules(m, 4);
	EXPECT_EQ(0u, m[0].miss_count);
	EXPECT_EQ(3u, m[1].miss_count);
	// A report of an id without handles matches nothing.
	EXPECT_EQ(-1, status(999, 1));
	EXPECT_EQ(-1, exception(999, 1));
	EXPECT_EQ(0, exception(108, 0));
	EXPECT_TRUE(events().empty());
}

TEST_F(Policy, MainAliveTimeoutRestartsAndAReturningRebootResetsTheCounters)
{
	announce();
	reg(500, 5, 1, 1000, 0);
	ticks(3);
	EXPECT_EQ(0, ticks_until_event(40)) << "alive never seen";
	EXPECT_EQ(0, control("QIRO_MAIN_ALIVE", k_app));
	StdoutCapture cap;
	EXPECT_EQ(37, ticks_until_event(40));
	std::string out = cap.finish();
	EXPECT_EQ(std::vector<std::string>{"114,1,0"}, events());
	EXPECT_EQ((std::vector<std::pair<int, int>>{{k_app, SIGKILL}}), sim_.kills);
	EXPECT_TRUE(exists("main_restart"));
	EXPECT_EQ("", file("main_restart"));
	EXPECT_FALSE(exists("exception_file_lock"));
	EXPECT_EQ(1, sim_.reboots);
	EXPECT_EQ(1u, sim_.slept_s);
	EXPECT_NE(std::string::npos,
		  out.find("Monitor: event(114) happened, restart system.\n"));
	// The reboot came back: counters and module state start again.
	EXPECT_EQ(0, g_app.pid.load());
	EXPECT_EQ(0u, g_app.alive_time.load());
	EXPECT_FALSE(g_app.alive_seen.load());
	module_view m[2];
	ASSERT_EQ(1, policy_modules(m, 2));
	EXPECT_EQ(0, m[0].threshold);
	EXPECT_EQ(0, m[0].reported);
}

TEST_F(Policy, ApplicationThatOutlivesTheKillIsWaitedFor60sAndNoRestart)
{
	// The wait is 60 s of the monotonic clock, however long each 10-ms
	// sleep really takes.
	const uint64_t overruns[] = {0, 10000, 490000};
	for (uint64_t overrun : overruns) {
		SCOPED_TRACE(overrun);
		unlink((sim_.tmp_dir + "/exception_file").c_str());
		sim_.slept_us = 0;
		sim_.usleep_overrun_us = overrun;
		announce();
		sim_.survivors.insert(k_app);
		g_app.alive_seen.store(true);
		g_app.alive_time.store(180000000);
		uint64_t start = sim_.mono_us;
		ticks(1);
		uint64_t waited = sim_.mono_us - start;
		EXPECT_EQ(std::vector<std::string>{"114,1,0"}, events());
		EXPECT_GE(waited, 60000000u);
		EXPECT_LT(waited, 60000000u + 10000 + overrun);
		EXPECT_EQ(0u, sim_.slept_us % 10000); // in steps of 10 ms
		EXPECT_EQ(0, sim_.reboots);
		EXPECT_FALSE(exists("main_restart"));
		EXPECT_EQ(k_app, g_app.pid.load());
		// Restart B waits as long, then reboots all the same.
		sim_.kills.clear();
		start = sim_.mono_us;
		EXPECT_EQ(0, exception(109, 1));
		waited = sim_.mono_us - start;
		EXPECT_GE(waited, 60000000u + 1000000u); // and its 1-s pause
		EXPECT_LT(waited, 61000000u + 10000 + overrun);
		EXPECT_EQ(1, sim_.reboots);
		sim_.reboots = 0;
		g_app.pid.store(0);
	}
}

TEST_F(Policy, ExitExceptionActsOnlyOnAVanishedApplication)
{
	EXPECT_EQ(-1, run_regular_check(MAIN_EXIT_EXCEPTION));	// not announced
	announce();
	EXPECT_EQ(-1, run_regular_check(MAIN_EXIT_EXCEPTION));	// still there
	EXPECT_TRUE(events().empty());
	sim_.alive.erase(k_app);
	std::ofstream(sim_.tmp_dir + "/main_restart") << "stale";
	mode_t mask = umask(022);
	EXPECT_EQ(0, run_regular_check(MAIN_EXIT_EXCEPTION));
	umask(mask);
	EXPECT_EQ(std::vector<std::string>{"110,1,0"}, events());
	EXPECT_EQ(1, sim_.reboots);
	EXPECT_EQ("", file("main_restart"));	// truncated
	struct stat st;
	ASSERT_EQ(0, stat((sim_.tmp_dir + "/exception_file").c_str(), &st));
	EXPECT_EQ(0644u, st.st_mode & 0777u);	// 0666 under the mask, as fopen
	// Not announced again: nothing more.
	EXPECT_EQ(-1, run_regular_check(MAIN_EXIT_EXCEPTION));
	EXPECT_EQ(-1, run_regular_check(0));
}

TEST_F(Policy, NoRestartModeKeepsRestartBAndModules)
{
	announce();
	control("QIRO_NO_RESTART", 0);
	g_app.alive_seen.store(true);
	EXPECT_EQ(0, stream(1));
	EXPECT_EQ(0, ticks_until_event(45));	// stream and alive checks off
	EXPECT_EQ(-1, run_regular_check(MAIN_EXIT_EXCEPTION));
	sim_.pgrep = "echo 5151";
	reseam();
	sim_.alive.insert(5151);
	sim_.add_proc(5151, k_app);
	EXPECT_EQ(0, exception(109, 1));
	EXPECT_EQ(std::vector<std::string>{"109,0,1"}, events());
	EXPECT_EQ((std::vector<std::pair<int, int>>{{5151, SIGKILL}}), sim_.kills);
	EXPECT_EQ(0, g_app.pid.load());
	EXPECT_EQ(1, sim_.reboots);
}

TEST_F(Policy, RestartBFindsTheApplicationByNameOrRebootsWithoutIt)
{
	struct Case {
		const char *pgrep;
		int killed;
	};
	const Case cases[] = {{"printf '6161\\n7171\\n'", 6161}, {"true", 0},
			      {"echo -3", 0}, {"/nonexistent/pgrep 2>/dev/null", 0},
			      {"echo 8181", 0}};	// a "main" that is not ours
	sim_.add_proc(6161, k_app);
	sim_.add_proc(8181, 1);
	sim_.alive.insert(8181);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.pgrep);
		sim_.pgrep = c.pgrep;
		reseam();
		sim_.kills.clear();
		sim_.reboots = 0;
		sim_.alive.insert(6161);
		EXPECT_EQ(0, exception(109, 1));
		std::vector<std::pair<int, int>> want;
		if (c.killed)
			want.push_back({c.killed, SIGKILL});
		EXPECT_EQ(want, sim_.kills);
		EXPECT_EQ(1, sim_.reboots);
		EXPECT_EQ(0, g_app.pid.load());
	}
	StdoutCapture cap;
	sim_.reboot_rc = -1;
	EXPECT_EQ(-1, exception(109, 1));
	std::string out = cap.finish();
	EXPECT_NE(std::string::npos, out.find("Monitor: event(109) happened, restart "
					      "system.\nMonitor: reboot fail!"));
}

TEST_F(Policy, DailyGuard)
{
	long now = time(nullptr);
	struct Case {
		const char *name;
		std::string reboot_file;	// "-": no file
		int32_t kind;
		const char *event;
		int reboots;
	};
	auto line = [](int id, long t) {
		return std::to_string(id) + "," + std::to_string(t) + "\n";
	};
	const Case cases[] = {
		{"no file, A", "-", 2, "200,1,0", 1},
		{"no file, B", "-", 4, "200,0,1", 1},
		{"recent, A", line(200, now - 100), 2, "200,0,0", 0},
		{"recent, B", line(200, now - 86000), 4, "200,0,0", 0},
		{"old, A", line(200, now - 86401), 2, "200,1,0", 1},
		{"old, B", line(200, now - 90000), 4, "200,0,1", 1},
		{"other id", line(201, now), 2, "200,1,0", 1},
		{"first line decides", line(7, now) + line(200, now - 90000) +
					       line(200, now), 2, "200,1,0", 1},
		{"first line decides, recent", line(200, now) + line(200, now - 90000),
		 4, "200,0,0", 0},
	};
	int peer = listener();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string rf = sim_.tmp_dir + "/exception_reboot";
		unlink(rf.c_str());
		unlink((sim_.tmp_dir + "/exception_file").c_str());
		if (c.reboot_file != "-")
			std::ofstream(rf) << c.reboot_file;
		announce();
		drain(peer);
		sim_.reboots = 0;
		reg(200, c.kind, 0, 0, 0);
		StdoutCapture cap;
		exception(200, 1);
		std::string out = cap.finish();
		EXPECT_EQ(std::vector<std::string>{c.event}, events());
		EXPECT_EQ(c.reboots, sim_.reboots);
		EXPECT_EQ(c.reboots ? std::vector<uint32_t>{}
				    : std::vector<uint32_t>{MONITOR_MID_EXCEPTION_NOTICE},
			  mids(peer));
		EXPECT_EQ(c.reboot_file == "-",
			  out.find("Fail to open file /tmp/exception_reboot") !=
				  std::string::npos);
		reg(200, c.kind, 0, 0, 1);
	}
}

TEST_F(Policy, HandlesRunNewestFirstAndTheLastResultCounts)
{
	handle_view hv[8];
	ASSERT_EQ(5, policy_handles(hv, 8));
	const int32_t order[] = {110, 114, 109, 107, 108};
	const int32_t kinds[] = {1, 1, 3, 3, 3};
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(order[i], hv[i].id);
		EXPECT_EQ(kinds[i], hv[i].kind);
	}
	// Restart B reboots (the simulated reboot returns 0), then the
	// report gives the send's result; added the other way round, the
	// last to run is restart A without an application: -1.
	reg(200, 5, 0, 0, 0);
	reg(200, 3, 0, 0, 0);
	reg(200, 99, 0, 0, 0);	// refused: it would never act
	EXPECT_EQ(0, exception(200, 1));
	EXPECT_EQ((std::vector<std::string>{"200,0,1", "200,0,0"}), events());
	reg(201, 1, 0, 0, 0);
	reg(201, 5, 0, 0, 0);
	unlink((sim_.tmp_dir + "/exception_file").c_str());
	EXPECT_EQ(-1, exception(201, 1));
	EXPECT_EQ((std::vector<std::string>{"201,0,0"}), events());
	reg(202, 99, 0, 0, 0);
	EXPECT_EQ(-1, exception(202, 1));
}

TEST_F(Policy, LinksAtTheTmpNamesAreNotFollowed)
{
	const char *names[] = {"exception_file", "exception_file_lock", "main_restart"};
	for (const char *name : names) {
		SCOPED_TRACE(name);
		std::string victim = sim_.tmp_dir + "/victim";
		std::ofstream(victim) << "keep\n";
		std::string link = sim_.tmp_dir + "/" + name;
		ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
		announce();
		sim_.alive.erase(k_app);
		sim_.reboots = 0;
		StdoutCapture cap;
		run_regular_check(MAIN_EXIT_EXCEPTION);
		std::string out = cap.finish();
		EXPECT_NE(std::string::npos,
			  out.find(std::string("Fail to create file /tmp/") + name))
			<< out;
		EXPECT_EQ(1, sim_.reboots);	// the action goes on
		EXPECT_EQ("keep\n", file("victim"));
		struct stat st;
		ASSERT_EQ(0, lstat(link.c_str(), &st));
		EXPECT_TRUE(S_ISLNK(st.st_mode));
		unlink(link.c_str());
		unlink((sim_.tmp_dir + "/exception_file").c_str());
		unlink((sim_.tmp_dir + "/main_restart").c_str());
	}
}

// A FIFO at a name would hold process 1 in open() until someone opened its
// other end; a file of another user is not the monitor's.  Either is
// "cannot create" (or "cannot open"), the action goes on, and the thing
// at the name is left as it was.
TEST_F(Policy, FifosAndOtherUsersFilesAtTheTmpNamesAreNotUsed)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to make a file of another user";
	struct Case {
		const char *name;
		bool fifo;
	};
	const Case cases[] = {
		{"exception_file", true},      {"exception_file", false},
		{"exception_file_lock", true}, {"exception_file_lock", false},
		{"main_restart", true},        {"main_restart", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.name) +
			     (c.fifo ? " fifo" : " file"));
		std::string at = sim_.tmp_dir + "/" + c.name;
		if (c.fifo)
			ASSERT_EQ(0, mkfifo(at.c_str(), 0666));
		else
			std::ofstream(at) << "theirs\n";
		ASSERT_EQ(0, chown(at.c_str(), 65534, 65534));
		announce();
		sim_.alive.erase(k_app);
		sim_.reboots = 0;
		StdoutCapture cap;
		auto act = std::async(std::launch::async, [] {
			return run_regular_check(MAIN_EXIT_EXCEPTION);
		});
		if (act.wait_for(std::chrono::seconds(10)) !=
		    std::future_status::ready) {
			// Let the blocked open go, then fail.
			int fd = open(at.c_str(), O_RDWR | O_NONBLOCK);
			std::this_thread::sleep_for(
				std::chrono::milliseconds(200));
			close(fd);
			act.wait();
			cap.finish();
			ADD_FAILURE() << "the action blocked on " << c.name;
		} else {
			std::string out = cap.finish();
			EXPECT_NE(
				std::string::npos,
				out.find(std::string(
						 "Fail to create file /tmp/") +
					 c.name))
				<< out;
			EXPECT_EQ(1, sim_.reboots); // the action goes on
		}
		struct stat st;
		ASSERT_EQ(0, lstat(at.c_str(), &st));
		EXPECT_EQ(c.fifo, S_ISFIFO(st.st_mode));
		EXPECT_EQ(65534u, st.st_uid);
		if (!c.fifo) {
			EXPECT_EQ("theirs\n", file(c.name));
		}
		unlink(at.c_str());
		unlink((sim_.tmp_dir + "/exception_file").c_str());
		unlink((sim_.tmp_dir + "/main_restart").c_str());
	}
}

// The daily guard's file: a FIFO cannot hold the check, and another user's
// file cannot turn a restart into a notice.
TEST_F(Policy, TheDailyGuardReadsOnlyTheMonitorsOwnRebootFile)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to make a file of another user";
	std::string at = sim_.tmp_dir + "/exception_reboot";
	for (bool fifo : {true, false}) {
		SCOPED_TRACE(fifo ? "fifo" : "file");
		if (fifo)
			ASSERT_EQ(0, mkfifo(at.c_str(), 0666));
		else
			std::ofstream(at) << "200," << time(nullptr) << "\n";
		ASSERT_EQ(0, chown(at.c_str(), 65534, 65534));
		announce();
		sim_.reboots = 0;
		reg(200, RECOVERY_RESTART_DAILY, 0, 0, 0);
		StdoutCapture cap;
		auto act = std::async(std::launch::async,
				      [this] { return exception(200, 1); });
		if (act.wait_for(std::chrono::seconds(10)) !=
		    std::future_status::ready) {
			int fd = open(at.c_str(), O_RDWR | O_NONBLOCK);
			std::this_thread::sleep_for(
				std::chrono::milliseconds(200));
			close(fd);
			act.wait();
			cap.finish();
			ADD_FAILURE() << "the guard blocked";
		} else {
			std::string out = cap.finish();
			EXPECT_NE(
				std::string::npos,
				out.find(
					"Fail to open file /tmp/exception_reboot"));
			EXPECT_EQ(std::vector<std::string>{"200,1,0"},
				  events());
			EXPECT_EQ(1, sim_.reboots);
		}
		reg(200, RECOVERY_RESTART_DAILY, 0, 0, 1);
		unlink(at.c_str());
		unlink((sim_.tmp_dir + "/exception_file").c_str());
	}
}

TEST_F(Policy, PeriodicCheckRearmsItself)
{
	periodic_check(nullptr);
	periodic_check(nullptr);
	EXPECT_EQ(2, sim_.timer_arms);
	EXPECT_EQ(5000000000ull, sim_.last_expiry);
	EXPECT_EQ(0ull, sim_.last_period);
}

} // namespace
