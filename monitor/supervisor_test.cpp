// The supervisor set-up and loop with the real threads (recycle thread,
// timer thread, the loop on its own thread), the bus on the fabric of the
// tests and the simulated system of sim_seam.h.  Run under TSan too.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "bus_fixture.h"
#include "monitor.h"
#include "sim_seam.h"
#include "test_stdout.h"

namespace {

using namespace monitor;

std::atomic<int> g_checks{0};

// The 5-s tick, shortened to 2 ms so that the timer thread runs often.
int fast_timer(zq_timer *t, uint64_t, uint64_t)
{
	g_checks++;
	return zq_set_timer(t, 2000000, 0);
}

void on_signal(int) {}

class Supervisor : public BusTest {
protected:
	void SetUp() override
	{
		BusTest::SetUp();
		char tmpl[] = "/tmp/qiro-sup-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		sim_.tmp_dir = tmpl;
		Sim::current() = &sim_;
		seam_ = sim_.seam();
		set_seam(&seam_);
	}
	void TearDown() override
	{
		supervisor_reset();
		dms_handler *h = g_monitor_handler.load();
		if (h)
			dms_destroy_handler(h);
		log_buffer_release();
		policy_reset();
		set_seam(nullptr);
		std::string rm = "rm -rf " + sim_.tmp_dir;
		EXPECT_EQ(0, system(rm.c_str()));
		BusTest::TearDown();
	}
	void script(std::vector<int> results)
	{
		std::lock_guard<std::mutex> g(sim_.lock);
		sim_.select_script = results;
	}
	int count(const std::string &text, const std::string &what)
	{
		int n = 0;
		for (size_t p = text.find(what); p != std::string::npos;
		     p = text.find(what, p + 1))
			n++;
		return n;
	}

	Sim sim_;
	monitor_seam seam_;
};

TEST_F(Supervisor, LoopFeedsTheWatchdogEveryPassRetriesEintrAndEndsOnOtherFailures)
{
	StdoutCapture cap;
	ASSERT_EQ(0, monitor_init());
	EXPECT_NE(nullptr, g_monitor_handler.load());
	EXPECT_EQ(MONITOR_QUEUE_BYTES, sim_.rcvbuf_forced);
	EXPECT_EQ(1, sim_.timer_arms);
	EXPECT_EQ(5000000000ull, sim_.last_expiry);
	EXPECT_EQ(0ull, sim_.last_period);
	g_start_time.store(sim_.uptime - 121);

	script({-EINTR, -EINTR, 0, -EBADF});
	monitor_loop();
	std::string out = cap.finish();

	EXPECT_EQ(4, sim_.selects);
	EXPECT_EQ(MONITOR_RECEIVE_NICE, sim_.thread_nice);
	EXPECT_EQ(nullptr, g_monitor_handler.load());
	EXPECT_EQ(1, count(out, "Monitor: create event handler ok.\n"));
	EXPECT_EQ(1, count(out, "err(wdt_init,213): No such file or directory\n"));
	EXPECT_EQ(3, count(out, "err(wdt_keep_alive,173): "));
	EXPECT_EQ(1, count(out, "main start timeout.\n"));
	EXPECT_EQ(-1, g_start_time.load());
	EXPECT_NE(std::string::npos, out.rfind("monitor: select error, abort.\n"));
	// The log buffer went with the loop.
	EXPECT_LT(shmget(sim_.shm_key, 0, 0), 0);
}

// Exception 110 is looked at only after a second without a message: steady
// traffic holds it off, the first quiet second raises it.
TEST_F(Supervisor, VanishedApplicationIsRaisedAtTheFirstQuietSecond)
{
	StdoutCapture cap;
	ASSERT_EQ(0, monitor_init());
	unsigned char ctl[68] = {0};
	strcpy(reinterpret_cast<char *>(ctl), "QIRO_START_DONE");
	int32_t pid = 4242; // /bin/main, never alive in the simulation
	sim_.launch_main(pid);
	memcpy(ctl + 64, &pid, 4);
	EXPECT_EQ(0, control_handler(nullptr, ctl, sizeof(ctl), 9));
	// Passes 1 to 5 see traffic (a ready descriptor), pass 6 is quiet.
	script({1, 1, 1, 1, 1, 0, -EBADF});
	monitor_loop();
	std::string out = cap.finish();
	EXPECT_EQ(1, sim_.reboots);
	EXPECT_EQ(6, sim_.reboot_at_select);
	EXPECT_EQ(1, count(out,
			   "Monitor: event(110) happened, restart system.\n"));
	EXPECT_EQ(6, count(out, "err(wdt_keep_alive,173)"));
}

// The watchdog's descriptor is the monitor's alone: no child can feed it
// for a hung monitor or disarm it.
TEST_F(Supervisor, NoChildInheritsTheWatchdog)
{
	std::string wdt = sim_.tmp_dir + "/watchdog";
	{
		std::ofstream f(wdt);
	}
	sim_.watchdog_path = wdt;
	seam_ = sim_.seam();
	set_seam(&seam_);
	StdoutCapture cap;
	ASSERT_EQ(0, monitor_init());
	ASSERT_GE(g_wdt_fd, 0);
	std::string cmd = "for f in /proc/self/fd/*; do readlink $f; done";
	FILE *child = popen(cmd.c_str(), "r");
	ASSERT_NE(nullptr, child);
	std::string fds;
	char buf[512];
	while (fgets(buf, sizeof(buf), child))
		fds += buf;
	pclose(child);
	cap.finish();
	EXPECT_NE(std::string::npos, fds.find("pipe:")) << fds; // it did list
	EXPECT_EQ(std::string::npos, fds.find(wdt)) << fds;
	dms_handler *h = g_monitor_handler.load();
	policy_detach_endpoint();
	dms_destroy_handler(h);
}

// The receiving thread runs ahead of the processes that log; nothing it
// starts, child or thread, and no other thread of the process, inherits
// that: the application and the shell run as before.
TEST(ReceivePriority, OnlyTheCallingThreadAndNoneOfItsChildren)
{
	auto nice_of = [](pid_t tid) {
		errno = 0;
		int n = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
		return errno ? 99 : n;
	};
	auto tid = [] { return static_cast<pid_t>(syscall(SYS_gettid)); };
	int mine = nice_of(tid());
	int rc = -1, err = 0, boosted = 99, policy = -1, sibling = 99;
	int child[2] = {99, -1}; // nice, policy
	std::thread t([&] {
		rc = system_thread_nice(MONITOR_RECEIVE_NICE);
		err = errno;
		if (rc != 0)
			return;
		boosted = nice_of(tid());
		policy = sched_getscheduler(0);
		std::thread([&] { sibling = nice_of(tid()); }).join();
		int p[2];
		if (pipe(p) != 0)
			return;
		pid_t pid = fork();
		if (pid == 0) {
			errno = 0;
			int v[2] = {getpriority(PRIO_PROCESS, 0),
				    sched_getscheduler(0)};
			_exit(write(p[1], v, sizeof(v)) == sizeof(v) ? 0 : 1);
		}
		close(p[1]);
		if (pid > 0 && read(p[0], child, sizeof(child)) != sizeof(child))
			child[0] = 98;
		close(p[0]);
		if (pid > 0)
			waitpid(pid, nullptr, 0);
	});
	t.join();
	if (rc != 0 && (err == EPERM || err == EACCES))
		GTEST_SKIP() << "no right to raise a thread here: " << strerror(err);
	ASSERT_EQ(0, rc) << strerror(err);
	EXPECT_EQ(MONITOR_RECEIVE_NICE, boosted);
	EXPECT_EQ(SCHED_OTHER | SCHED_RESET_ON_FORK, policy);
	EXPECT_EQ(mine, nice_of(tid())) << "the process's other threads";
	EXPECT_EQ(0, sibling) << "a thread it starts";
	EXPECT_EQ(0, child[0]) << "a child it forks";
	EXPECT_EQ(SCHED_OTHER, child[1]);
}

TEST_F(Supervisor, StartTimeoutNeedsMoreThan120Seconds)
{
	StdoutCapture cap;
	ASSERT_EQ(0, monitor_init());
	g_start_time.store(sim_.uptime - 120);
	script({0, 0, -EBADF});
	monitor_loop();
	std::string out = cap.finish();
	EXPECT_EQ(0, count(out, "main start timeout."));
}

TEST_F(Supervisor, WithoutAnEndpointTheLoopKeepsFeedingTheWatchdog)
{
	int taken = raw_peer(MONITOR_UID);
	(void)taken;
	StdoutCapture cap;
	EXPECT_EQ(-1, monitor_init());
	script({0, -EINTR, -EBADF});
	for (int i = 0; i < 3; i++)
		monitor_idle_pass();
	std::string out = cap.finish();
	EXPECT_EQ(1, count(out, "Monitor: create event handler failed.\n"));
	EXPECT_EQ(3, count(out, "err(wdt_keep_alive,173)"));
	EXPECT_EQ(0, count(out, "select error"));
}

TEST_F(Supervisor, LogBufferFailureUndoesTheEndpointAndSkipsTimerAndWatchdog)
{
	// A smaller segment under the key: the monitor's cannot be made.
	int id = shmget(sim_.shm_key, 100, IPC_CREAT | 0600);
	ASSERT_GE(id, 0);
	StdoutCapture cap;
	EXPECT_EQ(-1, monitor_init());
	std::string out = cap.finish();
	shmctl(id, IPC_RMID, nullptr);
	EXPECT_EQ(nullptr, g_monitor_handler.load());
	EXPECT_EQ(0, sim_.timer_arms);
	EXPECT_EQ(1, count(out, "get share memory id failed.\ninit log buffer failed.\n"));
	EXPECT_EQ(0, count(out, "wdt_init"));
}

TEST_F(Supervisor, LoopTimerAndRecycleThreadsTogether)
{
	seam_.set_timer = fast_timer;
	g_checks = 0;
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal;
	sigaction(SIGUSR2, &sa, nullptr);

	StdoutCapture cap;
	ASSERT_EQ(0, monitor_init());
	// As the boot does, before the loop runs.
	sim_.launch_main(4242);
	dms_handler *mon = g_monitor_handler.load();
	std::atomic<bool> done{false};
	std::thread loop([&] {
		monitor_loop();
		done = true;
	});

	// Another process: registers a module, announces the application,
	// reports streams, answers heartbeats, sends log lines.
	int peer = raw_peer(700);
	auto send = [&](uint32_t mid, const void *p, uint32_t len) {
		EXPECT_EQ(0, raw_send(peer, 700, mid, p, len, MONITOR_UID));
	};
	int32_t reg[5] = {600, 5, 1, 2, 0};
	send(MONITOR_MID_RECOVERY_REGISTER, reg, sizeof(reg));
	unsigned char ctl[68] = {0};
	strcpy(reinterpret_cast<char *>(ctl), "QIRO_START_DONE");
	int32_t pid = 4242;
	memcpy(ctl + 64, &pid, 4);
	{
		std::lock_guard<std::mutex> g(sim_.lock);
		sim_.alive.insert(pid);
	}
	send(MONITOR_MID_CONTROL, ctl, sizeof(ctl));
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	int sent = 0;
	while (g_checks.load() < 60 && std::chrono::steady_clock::now() < until) {
		int32_t bits = 1 + (sent & 1);
		send(MONITOR_MID_STREAM_STATE, &bits, 4);
		int32_t answer[2] = {600, 0};
		send(MONITOR_MID_MODULE_STATUS, answer, sizeof(answer));
		msg_log_record rec;
		memset(&rec, 0, sizeof(rec));
		rec.level = 6;
		rec.time = 1700000000 + sent;
		snprintf(rec.func, sizeof(rec.func), "worker");
		snprintf(rec.text, sizeof(rec.text), "line %d", sent);
		send(MONITOR_MID_LOG, &rec, sizeof(rec));
		if (sent % 16 == 0)
			pthread_kill(loop.native_handle(), SIGUSR2);
		sent++;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	EXPECT_GE(g_checks.load(), 60);
	EXPECT_FALSE(done.load()) << "an interrupted select ended the loop";

	script({-EBADF});
	pthread_kill(loop.native_handle(), SIGUSR2);
	loop.join();
	supervisor_reset();
	std::string out = cap.finish();
	EXPECT_TRUE(done.load());
	EXPECT_EQ(1, count(out, "Monitor: receive QIRO_START_DONE. pid:4242\n"));
	EXPECT_EQ(1, count(out, "worker():0 - line 0\n"));
	EXPECT_EQ(nullptr, g_monitor_handler.load());
	(void)mon;
	signal(SIGUSR2, SIG_DFL);
}

} // namespace
