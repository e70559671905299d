/*
 * Supervisor set-up and loop: the child-collecting thread, the bus endpoint
 * with its handlers, the recovery tables, the log buffer, the 5-s check
 * timer and the hardware watchdog; then the loop of process 1, which waits
 * for bus messages a second at a time and feeds the watchdog on every pass.
 */
#include "monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace monitor {

std::atomic<dms_handler *> g_monitor_handler{nullptr};
std::atomic<int> g_start_time{-1};
zq_timer g_check_timer;
int g_wdt_fd = -1;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int k_watchdog_timeout = 180;
constexpr int k_start_limit = 120;

std::atomic<bool> g_recycle_run{false};
pthread_t g_recycle_thread;
bool g_recycle_started;

void wdt_error(const char *step, int line)
{
	printf("err(%s,%d): %s\n", step, line, strerror(errno));
	fflush(stdout);
}

/* Steps 9 to 11 of the set-up. */
void wdt_setup()
{
	if (wdt_init() != 0)
		return;
	wdt_enable();
	wdt_set_timeout();
}

void check_start_timeout()
{
	int start = g_start_time.load(relaxed);
	if (start != -1 && g_seam->uptime() - start > k_start_limit) {
		puts("main start timeout.");
		fflush(stdout);
		g_start_time.store(-1, relaxed);
	}
}

} // namespace

int wdt_init(void)
{
	/* Close-on-exec: a child that held the descriptor could feed the
	 * watchdog for a hung monitor, or disarm it with the magic close. */
	g_wdt_fd = open(g_seam->watchdog_path, O_WRONLY | O_CLOEXEC);
	if (g_wdt_fd < 0) {
		wdt_error("wdt_init", 213);
		return -1;
	}
	return 0;
}

int wdt_enable(void)
{
	int options = WDIOS_ENABLECARD;
	if (ioctl(g_wdt_fd, WDIOC_SETOPTIONS, &options) < 0) {
		wdt_error("wdt_enable", 201);
		return -1;
	}
	return 0;
}

int wdt_set_timeout(void)
{
	int timeout = k_watchdog_timeout;
	if (ioctl(g_wdt_fd, WDIOC_SETTIMEOUT, &timeout) < 0) {
		wdt_error("wdt_set_timeout", 186);
		return -1;
	}
	return 0;
}

int wdt_keep_alive(void)
{
	int dummy = 0;
	if (ioctl(g_wdt_fd, WDIOC_KEEPALIVE, &dummy) < 0) {
		wdt_error("wdt_keep_alive", 173);
		return -1;
	}
	return 0;
}

/*
 * Every process logs to the monitor, and a sender never waits: a record
 * that finds the monitor's queue full is lost.  The library's queue holds
 * about 370 records (each queued record costs some 705 bytes of kernel
 * memory, not its 244 bytes), while a start-up burst of the device's
 * processes is a few thousand and the monitor drains about 10 000 a second.
 * 768 KiB lets the kernel queue 1.5 MiB, about 2200 records; that memory is
 * taken only while records wait.  Root may pass the system's limit on
 * queue sizes, which the library, run by any user, keeps to.
 */
int monitor_enlarge_queue(dms_handler *h)
{
	int fd = dms_get_sockfd(h);
	if (fd < 0 || g_seam->set_rcvbuf_force(fd, MONITOR_QUEUE_BYTES) != 0) {
		printf("Monitor: cannot enlarge the bus queue: %s\n",
		       strerror(errno));
		fflush(stdout);
		return -1;
	}
	return 0;
}

/*
 * SCHED_RESET_ON_FORK: whatever this thread forks (a program, popen's
 * shell, a thread) starts at the default policy and nice value, so that
 * the boost of the receiving thread reaches nobody else.
 */
int system_thread_nice(int nice)
{
	struct sched_param param;
	memset(&param, 0, sizeof(param));
	if (sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param))
		return -1;
	/* On Linux the nice value is the thread's own, not the process's. */
	id_t tid = static_cast<id_t>(syscall(SYS_gettid));
	return setpriority(PRIO_PROCESS, tid, nice);
}

/*
 * The queue holds a burst of a few thousand records; a longer one (four
 * processes logging 2000 lines each at once) outruns it when the monitor
 * drains at the senders' weight: each record costs the monitor about
 * twice what its send costs the sender, and four senders get four shares
 * of the processor to the monitor's one.  So the thread that receives, and
 * only it, runs at nice -20: a record wakes it ahead of the senders and it
 * empties the queue before they can fill it (at -10 a third of such a
 * burst was still refused, at -15 one record in thirty).  The senders
 * never wait for it (a full queue still fails their send at once); they
 * only get less of the processor while the monitor handles what they
 * send, and no more than that work, since the thread sleeps whenever the
 * queue is empty.  Not a real-time policy: with it a flood of messages
 * would keep the application all but off the processor.  The recycle and
 * timer threads keep the default, and no child inherits the boost
 * (system_thread_nice): /bin/main, the shell and everything they start
 * run as they always did.
 */
int monitor_receive_priority(void)
{
	if (g_seam->thread_nice(MONITOR_RECEIVE_NICE) != 0) {
		printf("Monitor: cannot raise the receiving thread: %s\n",
		       strerror(errno));
		fflush(stdout);
		return -1;
	}
	return 0;
}

int restart_ash(void)
{
	static const char *const argv[] = {"/bin/ash", "--login", nullptr};
	if (preinit_run_process("/bin/ash", argv, 0) < 0) {
		printf("[%s][%d], start ash error\n", "restart_ash", 262);
		fflush(stdout);
		return -1;
	}
	return 0;
}

void *recycle_pid_thread(void *)
{
	while (g_recycle_run.load(relaxed)) {
		pid_t pid = waitpid(-1, nullptr, WNOHANG);
		if (pid > 0 && pid == g_ash_pid.load(relaxed))
			restart_ash();
		sleep(1);
	}
	return nullptr;
}

int monitor_init(void)
{
	prctl(PR_SET_NAME, "Monitor", 0, 0, 0);

	g_recycle_run.store(true, relaxed);
	if (pthread_create(&g_recycle_thread, nullptr, recycle_pid_thread,
			   nullptr) != 0) {
		g_recycle_run.store(false, relaxed);
		fputs("FATAL!!Monitor create recycle pid thread fail!!!", stdout);
		fflush(stdout);
		return -1;
	}
	g_recycle_started = true;

	dms_handler *h = dms_create_handler(MONITOR_UID);
	if (!h) {
		puts("Monitor: create event handler failed.");
		fflush(stdout);
		return -1;
	}
	puts("Monitor: create event handler ok.");
	fflush(stdout);
	g_monitor_handler.store(h);
	monitor_enlarge_queue(h);

	dms_attach_event(h, MONITOR_MID_LOG, log_record_handler);
	dms_attach_event(h, MONITOR_MID_CONTROL, control_handler);
	regular_check_init();
	auto_recovery_init(h);

	if (log_buffer_init() != 0) {
		policy_detach_endpoint();
		dms_destroy_handler(h);
		return -1;
	}

	/* A timer that cannot be made leaves the device without periodic
	 * checks, silently. */
	g_check_timer.callback = periodic_check;
	g_check_timer.arg = nullptr;
	if (zq_create_timer(&g_check_timer) == 0)
		g_seam->set_timer(&g_check_timer, 5000000000ull, 0);

	wdt_setup();
	return 0;
}

/*
 * Without an endpoint (the set-up failed) process 1 still must not end: it
 * opens the watchdog if the set-up did not get that far, feeds it once a
 * second and looks for exception 110 after each second, as the loop does
 * on a quiet second.  Nothing stops this but a reboot.
 */
void monitor_idle_pass(void)
{
	struct timeval tv = {1, 0};
	g_seam->select(0, nullptr, nullptr, nullptr, &tv);
	wdt_keep_alive();
	check_start_timeout();
	run_regular_check(MAIN_EXIT_EXCEPTION);
}

void monitor_loop(void)
{
	dms_handler *h = g_monitor_handler.load();
	if (!h) {
		if (g_wdt_fd < 0)
			wdt_setup();
		for (;;)
			monitor_idle_pass();
	}

	monitor_receive_priority();
	int fd = dms_get_sockfd(h);
	for (;;) {
		fd_set rs;
		FD_ZERO(&rs);
		FD_SET(fd, &rs);
		struct timeval tv = {1, 0};
		int n = g_seam->select(fd + 1, &rs, nullptr, nullptr, &tv);
		/* A signal is no reason to end process 1: only other
		 * failures leave the loop.  An interrupted pass still feeds
		 * the watchdog, as every pass does, and then waits again. */
		if (n < 0 && errno != EINTR)
			break;
		wdt_keep_alive();
		check_start_timeout();
		log_quota_report();
		if (n == 0)
			run_regular_check(MAIN_EXIT_EXCEPTION);
		else if (n > 0 && FD_ISSET(fd, &rs))
			dms_receive(h);
	}

	puts("monitor: select error, abort.");
	fflush(stdout);
	if (g_recycle_run.load(relaxed)) {
		g_recycle_run.store(false, relaxed);
		if (g_recycle_started)
			pthread_join(g_recycle_thread, nullptr);
		g_recycle_started = false;
	}
	log_buffer_release();
	policy_detach_endpoint();
	dms_destroy_handler(h);
}

void supervisor_reset(void)
{
	if (g_recycle_started) {
		g_recycle_run.store(false, relaxed);
		pthread_join(g_recycle_thread, nullptr);
		g_recycle_started = false;
	}
	if (g_check_timer.priv)
		zq_delete_timer(&g_check_timer);
	if (g_wdt_fd >= 0)
		close(g_wdt_fd);
	g_wdt_fd = -1;
	g_monitor_handler.store(nullptr);
	g_start_time.store(-1);
}

} // namespace monitor
