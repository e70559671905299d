/*
 * Exception events and recovery policy: the control strings of the camera
 * application, stream presence, supervised modules and their heartbeats,
 * the table binding exception ids to recovery kinds, and the recovery
 * actions (restart by kill and reboot, or a notice on the bus).
 *
 * The application state is shared by the main thread (handlers, the loop's
 * exception-110 check) and the timer thread (periodic checks) without a
 * lock; relaxed atomics give the same behaviour without a data race.  The
 * two tables have their own locks: handle lock, then module lock, the only
 * nesting.
 */
#include "monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "libutils.h"

#ifndef QIRO_MONITOR_FACTORY_MAC
#error "QIRO_MONITOR_FACTORY_MAC: six byte values, set by the build"
#endif
#if !defined(QIRO_MONITOR_MAX_HANDLES) || !defined(QIRO_MONITOR_MAX_MODULES)
#error "QIRO_MONITOR_MAX_HANDLES, QIRO_MONITOR_MAX_MODULES: set by the build"
#endif

namespace monitor {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

constexpr uint64_t k_tick_ns = 5000000000ull;
constexpr uint64_t k_tick_us = 5000000u;
constexpr uint64_t k_stream_limit_us = 180000000u;
constexpr uint64_t k_alive_limit_us = 180000000u;
constexpr int k_default_misses = 24;
/* The wait for a killed application, on the monotonic clock: counted in
 * sleeps it lasted as long as the sleeps overran, over 64 s on a busy
 * board, with the watchdog unfed all the while. */
constexpr uint64_t k_kill_wait_us = 60000000u;
constexpr useconds_t k_kill_poll_us = 10000;
constexpr long k_daily_window = 86400;
/* Registrations come from other processes: the tables are bounded, so
 * that no sender can grow process 1 or the walk of every message. */
constexpr int k_max_handles = QIRO_MONITOR_MAX_HANDLES;
constexpr int k_max_modules = QIRO_MONITOR_MAX_MODULES;

/*
 * The factory hardware address, a build setting (QIRO_MONITOR_FACTORY_MAC).
 * While eth0 carries it the no-stream time does not grow.  The default,
 * ff:ff:ff:ff:ff:ff, is the broadcast address, which no interface can
 * carry.  A board without eth0 (the virtual device) reads no address: it
 * stays zero, which differs from the factory address, so the no-stream
 * time grows there as on a device in the field.
 */
const unsigned char k_factory_mac[6] = {QIRO_MONITOR_FACTORY_MAC};

struct auto_recovery_module {
	list_link link;
	int32_t id;
	uint32_t miss_count;
	int reported;
	int32_t threshold;
};

struct regular_check_handle {
	list_link link;
	int32_t id;
	int32_t kind;
};

list_link g_handles = {&g_handles, &g_handles};
list_link g_modules = {&g_modules, &g_modules};
pthread_mutex_t g_handle_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_module_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_handles_ready{false};
std::atomic<bool> g_modules_ready{false};
int g_handle_count;	/* under the handle lock */
int g_module_count;	/* under the module lock */

/* Only the timer thread reads the address. */
unsigned char g_eth0_mac[6];
bool g_mac_read;

class locked {
public:
	explicit locked(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
	~locked() { pthread_mutex_unlock(m_); }
	locked(const locked &) = delete;
	locked &operator=(const locked &) = delete;

private:
	pthread_mutex_t *m_;
};

void say(const char *text)
{
	puts(text);
	fflush(stdout);
}

/* Messages that end without a line break. */
void say_bare(const char *text)
{
	fputs(text, stdout);
	fflush(stdout);
}

void invalid_msg() { say("Monitor: receive invalid msg."); }
void invalid_arg() { say("Monitor: regular check handle add error, invalid arg."); }

int32_t field(const void *payload, int index)
{
	int32_t v;
	memcpy(&v, static_cast<const unsigned char *>(payload) + 4 * index,
	       sizeof(v));
	return v;
}

int monitor_send(uint32_t mid)
{
	if (mid <= DMS_RESERVED_MAX ||
	    (mid > MSG_BOX_MID_MAX && mid <= DMS_BUS_MID_MAX))
		return -1;
	dms_handler *h = g_monitor_handler.load();
	if (!h)
		return -1;
	return dms_send(h, mid, nullptr, 0);
}

void tmp_path(char *buf, size_t size, const char *name)
{
	snprintf(buf, size, "%s/%s", g_seam->tmp_dir, name);
}

/*
 * /tmp is writable by every user and the monitor runs as root: its files
 * there are opened without following a link at the name, so that nobody
 * can point process 1 at another file, and without blocking, so that a
 * FIFO at the name cannot hold process 1 in open() until someone opens
 * its other end.  Only a regular file of the monitor's own user (root on
 * the device) is used, and then blocks as usual; anything else counts as
 * "cannot create".  Truncation waits for that check: O_TRUNC at the open
 * would empty another user's file first.
 */
int open_tmp_file(const char *name, int flags)
{
	char path[256];
	tmp_path(path, sizeof(path), name);
	int fd = open(path,
		      (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
		      0666);
	if (fd < 0)
		return -1;
	struct stat st;
	int fl;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
	    st.st_uid != geteuid() || (fl = fcntl(fd, F_GETFL)) < 0 ||
	    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 ||
	    ((flags & O_TRUNC) && ftruncate(fd, 0) != 0)) {
		close(fd);
		return -1;
	}
	return fd;
}

int system_rcvbuf_force(int fd, int bytes)
{
	return setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes,
			  sizeof(bytes));
}

void system_hwaddr(unsigned char mac[6])
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		perror("socket");
		return;
	}
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strncpy(ifr.ifr_name, "eth0", sizeof(ifr.ifr_name) - 1);
	if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0)
		perror("ioctl");
	else
		memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
	close(fd);
}

/* ---- tables ------------------------------------------------------------ */

void handle_add(int32_t id, int32_t kind)
{
	/* A kind that would never act is refused rather than kept. */
	if (kind < RECOVERY_RESTART || kind > RECOVERY_REPORT || id == 0) {
		invalid_arg();
		return;
	}
	locked g(&g_handle_lock);
	list_link *p;
	list_for_each(p, &g_handles) {
		regular_check_handle *e = reinterpret_cast<regular_check_handle *>(p);
		if (e->id == id && e->kind == kind) {
			say("Monitor: regular check handle add error, already add.");
			return;
		}
	}
	if (g_handle_count >= k_max_handles) {
		invalid_arg();
		return;
	}
	regular_check_handle *e =
		static_cast<regular_check_handle *>(malloc(sizeof(*e)));
	if (!e) {
		say("Monitor: malloc handler node failed.");
		return;
	}
	e->id = id;
	e->kind = kind;
	list_add(&e->link, &g_handles);
	g_handle_count++;
}

void handle_remove(int32_t id, int32_t kind)
{
	if (kind == 0 || id == 0) {
		invalid_arg();
		return;
	}
	locked g(&g_handle_lock);
	list_link *p, *n;
	list_for_each_safe(p, n, &g_handles) {
		regular_check_handle *e = reinterpret_cast<regular_check_handle *>(p);
		if (e->id == id && e->kind == kind) {
			list_del(p);
			free(e);
			g_handle_count--;
		}
	}
}

void register_auto_recovery_module(int32_t id, int32_t threshold)
{
	if (id == 0) {
		invalid_arg();
		return;
	}
	locked g(&g_module_lock);
	list_link *p;
	list_for_each(p, &g_modules) {
		auto_recovery_module *m = reinterpret_cast<auto_recovery_module *>(p);
		if (m->id == id) {
			say("Monitor: register_auto_recovery_module, module already registered.");
			if (threshold != 0 && threshold != m->threshold)
				m->threshold = threshold;
			return;
		}
	}
	if (g_module_count >= k_max_modules) {
		invalid_arg();
		return;
	}
	auto_recovery_module *m =
		static_cast<auto_recovery_module *>(malloc(sizeof(*m)));
	if (!m) {
		say("Monitor: malloc module node failed.");
		return;
	}
	m->id = id;
	m->miss_count = 0;
	m->reported = 0;
	m->threshold = threshold;
	list_add(&m->link, &g_modules);
	g_module_count++;
}

void unregister_auto_recovery_module(int32_t id)
{
	if (id == 0) {
		invalid_arg();
		return;
	}
	locked g(&g_module_lock);
	list_link *p, *n;
	list_for_each_safe(p, n, &g_modules) {
		auto_recovery_module *m = reinterpret_cast<auto_recovery_module *>(p);
		if (m->id == id) {
			list_del(p);
			free(m);
			g_module_count--;
		}
	}
}

/* ---- actions ----------------------------------------------------------- */

/* True when pid is gone within 60 s (tested every 10 ms). */
bool wait_gone(int pid)
{
	uint64_t start = g_seam->monotonic_us();
	for (;;) {
		if (g_seam->kill(pid, 0) != 0)
			return true;
		if (g_seam->monotonic_us() - start >= k_kill_wait_us)
			return false;
		g_seam->usleep(k_kill_poll_us);
	}
}

/* Process 1 kills nothing but the application it started, or what that
 * started: a pid that was announced or found by name is checked first. */
bool may_kill(int pid)
{
	/* A pid that names no process any more: the kill finds nothing. */
	proc_info info;
	if (g_seam->proc_info(pid, &info) != 0 || main_or_descendant(pid))
		return true;
	printf("Monitor: refuse to kill pid %d, not /bin/main or its descendant.\n",
	       pid);
	fflush(stdout);
	return false;
}

void announce_restart(int id)
{
	printf("Monitor: event(%d) happened, restart system.\n", id);
	fflush(stdout);
	g_seam->sleep(1);
}

int restart_a(int id)
{
	int pid = g_app.pid.load(relaxed);
	if (pid <= 0)
		return -1;
	if (id == MAIN_EXIT_EXCEPTION && g_seam->kill(pid, 0) == 0)
		return -1;
	if (!may_kill(pid))
		return -1;
	record_exception_event(id, 1, 0);
	g_seam->kill(pid, SIGKILL);
	if (!wait_gone(pid))
		return 0;
	g_app.pid.store(0, relaxed);

	int fd = open_tmp_file("main_restart", O_WRONLY | O_CREAT | O_TRUNC);
	if (fd < 0)
		say_bare("Fail to create file /tmp/main_restart");
	else
		close(fd);
	announce_restart(id);
	g_seam->reboot(RB_AUTOBOOT);

	/* Only when the reboot call came back. */
	g_app.alive_time.store(0, relaxed);
	g_app.no_stream_time.store(0, relaxed);
	g_app.alive_seen.store(false, relaxed);
	locked g(&g_module_lock);
	list_link *p;
	list_for_each(p, &g_modules) {
		auto_recovery_module *m = reinterpret_cast<auto_recovery_module *>(p);
		m->threshold = 0;
		m->reported = 0;
	}
	return 0;
}

/*
 * The application by name.  pclose may find its child already collected
 * by the recycle thread (every child of process 1 reaches it); the output
 * has been read by then, which is all that counts.
 */
int pgrep_main()
{
	char buf[64];
	memset(buf, 0, sizeof(buf));
	FILE *f = popen(g_seam->pgrep_command, "r");
	if (!f)
		return 0;
	size_t n = fread(buf, 1, sizeof(buf) - 1, f);
	pclose(f);
	if (n > 0 && buf[n - 1] == '\n')
		buf[n - 1] = '\0';
	return atoi(buf);
}

int restart_b(int id)
{
	record_exception_event(id, 0, 1);
	int pid = g_app.pid.load(relaxed);
	if (pid <= 0)
		pid = pgrep_main();
	if (pid <= 0) {
		g_app.pid.store(0, relaxed);
	} else if (may_kill(pid)) {
		g_seam->kill(pid, SIGKILL);
		if (wait_gone(pid))
			g_app.pid.store(0, relaxed);
	}
	announce_restart(id);
	if (g_seam->reboot(RB_AUTOBOOT) != 0) {
		say_bare("Monitor: reboot fail!");
		return -1;
	}
	return 0;
}

int report(int id)
{
	record_exception_event(id, 0, 0);
	return monitor_send(MONITOR_MID_EXCEPTION_NOTICE);
}

/* A restart that this exception caused less than a day ago becomes a
 * report. */
int daily_guard(int id, int (*restart)(int))
{
	time_t now = time(nullptr);
	int fd = open_tmp_file("exception_reboot", O_RDONLY);
	FILE *f = fd < 0 ? nullptr : fdopen(fd, "r");
	if (!f) {
		if (fd >= 0)
			close(fd);
		say_bare("Fail to open file /tmp/exception_reboot");
		return restart(id);
	}
	int eid;
	long when;
	while (fscanf(f, "%d,%ld\n", &eid, &when) == 2) {
		if (eid != id)
			continue;
		fclose(f);
		if (static_cast<long>(now) - when > k_daily_window)
			return restart(id);
		return report(id);
	}
	fclose(f);
	return restart(id);
}

int run_action(int32_t kind, int id, bool *acted)
{
	*acted = true;
	switch (kind) {
	case RECOVERY_RESTART:
		return restart_a(id);
	case RECOVERY_RESTART_DAILY:
		return daily_guard(id, restart_a);
	case RECOVERY_FORCE_RESTART:
		return restart_b(id);
	case RECOVERY_FORCE_RESTART_DAILY:
		return daily_guard(id, restart_b);
	case RECOVERY_REPORT:
		return report(id);
	default:
		/* Accepted at registration, never acts. */
		*acted = false;
		return -1;
	}
}

/* ---- periodic checks --------------------------------------------------- */

/*
 * The timer thread adds its tick to the alive and no-stream times while
 * the main thread may reset them to 0 ("QIRO_MAIN_ALIVE", a stream
 * report).  One read-modify-write: a reset cannot fall between a read and
 * a write and be lost, which would let an application that just said it
 * is alive be killed as silent.
 */
uint64_t advance_time(std::atomic<uint64_t> &time)
{
	uint64_t t = time.fetch_add(k_tick_us, relaxed) + k_tick_us;
	if (g_time_update_hook)
		g_time_update_hook(&time);
	return t;
}

int stream_check()
{
	if (g_app.pid.load(relaxed) <= 0 || !g_app.stream_check.load(relaxed))
		return 0;
	if (!g_mac_read) {
		g_seam->get_hwaddr(g_eth0_mac);
		printf("Monitor: mac is %x-%x-%x-%x-%x-%x\n", g_eth0_mac[0],
		       g_eth0_mac[1], g_eth0_mac[2], g_eth0_mac[3],
		       g_eth0_mac[4], g_eth0_mac[5]);
		fflush(stdout);
		g_mac_read = true;
	}
	uint64_t t = g_app.no_stream_time.load(relaxed);
	if (memcmp(g_eth0_mac, k_factory_mac, sizeof(k_factory_mac)) != 0)
		t = advance_time(g_app.no_stream_time);
	if (t <= k_stream_limit_us)
		return 0;
	int bits = g_app.stream_bits.load(relaxed);
	if (!(bits & 1)) {
		printf("Monitor: NO_MAIN_STREAM_EXCEPTION, chn is %d\n", 0);
		fflush(stdout);
		return NO_MAIN_STREAM_EXCEPTION;
	}
	if (!(bits & 2)) {
		printf("Monitor: NO_SUB_STREAM_EXCEPTION, chn is %d\n", 0);
		fflush(stdout);
		return NO_SUB_STREAM_EXCEPTION;
	}
	return 0;
}

int heartbeat_check()
{
	if (!g_modules_ready.load())
		return 0;
	{
		locked g(&g_module_lock);
		/*
		 * A request that went out is a request a module may miss,
		 * whatever the send gave: the bus reports the first
		 * neighbour's failure, so one stopped peer serving 68 with a
		 * full queue would otherwise blind the check for every
		 * module.  Only a send never made (no endpoint) counts none.
		 */
		if (!list_empty(&g_modules) && g_monitor_handler.load()) {
			monitor_send(MONITOR_MID_HEARTBEAT);
			list_link *p;
			list_for_each(p, &g_modules)
				reinterpret_cast<auto_recovery_module *>(p)->miss_count++;
		}
	}
	locked g(&g_module_lock);
	list_link *p;
	list_for_each(p, &g_modules) {
		auto_recovery_module *m = reinterpret_cast<auto_recovery_module *>(p);
		if (m->reported)
			continue;
		int32_t limit = m->threshold > 0 ? m->threshold : k_default_misses;
		if (m->miss_count > static_cast<uint32_t>(limit)) {
			m->reported = 1;
			return m->id;
		}
	}
	return 0;
}

int main_alive_check()
{
	if (g_app.pid.load(relaxed) < 1 || !g_app.alive_seen.load(relaxed))
		return 0;
	uint64_t t = advance_time(g_app.alive_time);
	return t > k_alive_limit_us ? MAIN_ALIVE_TIMEOUT_EXCEPTION : 0;
}

bool control_is(const char *name, size_t n, const char *want)
{
	return n == strlen(want) && memcmp(name, want, n) == 0;
}

} // namespace

const monitor_seam k_system_seam = {
	get_sys_uptime, zq_set_timer, ::kill, ::reboot, ::sleep, ::usleep,
	::select, system_hwaddr, "/tmp", "pgrep main", "/dev/watchdog",
	LOG_SHM_KEY, LOG_SEM_KEY, system_sender, system_proc_info, qiro_get_us,
	system_rcvbuf_force, ::shmat, ::semget, system_thread_nice,
};
const monitor_seam *g_seam = &k_system_seam;
void (*g_time_update_hook)(std::atomic<uint64_t> *time);

void set_seam(const monitor_seam *seam) { g_seam = seam ? seam : &k_system_seam; }

app_supervision g_app;

int regular_check_init(void)
{
	/* The locks are static: they exist before either table. */
	INIT_LIST_HEAD(&g_handles);
	g_handle_count = 0;
	g_handles_ready.store(true);
	/* Each goes to the front: they are visited 110, 114, 109, 107, 108. */
	handle_add(NO_MAIN_STREAM_EXCEPTION, RECOVERY_FORCE_RESTART);
	handle_add(NO_SUB_STREAM_EXCEPTION, RECOVERY_FORCE_RESTART);
	handle_add(109, RECOVERY_FORCE_RESTART);
	handle_add(MAIN_ALIVE_TIMEOUT_EXCEPTION, RECOVERY_RESTART);
	handle_add(MAIN_EXIT_EXCEPTION, RECOVERY_RESTART);
	return 0;
}

int auto_recovery_init(dms_handler *h)
{
	INIT_LIST_HEAD(&g_modules);
	g_module_count = 0;
	g_modules_ready.store(true);
	dms_attach_event(h, MONITOR_MID_STREAM_STATE, stream_state_handler);
	dms_attach_event(h, MONITOR_MID_MODULE_STATUS, module_status_handler);
	dms_attach_event(h, MONITOR_MID_RECOVERY_REGISTER,
			 recovery_register_handler);
	dms_attach_event(h, MONITOR_MID_EXCEPTION, exception_handler);
	return 0;
}

int run_regular_check(int id)
{
	if (id == 0) {
		invalid_arg();
		return -1;
	}
	/* Without the table (a set-up that failed early) nothing matches. */
	if (!g_handles_ready.load())
		return -1;
	int result = -1;
	locked g(&g_handle_lock);
	list_link *p;
	list_for_each(p, &g_handles) {
		regular_check_handle *e = reinterpret_cast<regular_check_handle *>(p);
		if (e->id != id)
			continue;
		bool acted;
		int r = run_action(e->kind, id, &acted);
		if (acted)
			result = r;
	}
	return result;
}

int periodic_check(void *)
{
	int id = stream_check();
	if (id)
		run_regular_check(id);
	id = heartbeat_check();
	if (id)
		run_regular_check(id);
	id = main_alive_check();
	if (id)
		run_regular_check(id);
	g_seam->set_timer(&g_check_timer, k_tick_ns, 0);
	return 0;
}

int record_exception_event(int id, int a, int b)
{
	time_t now = time(nullptr);
	struct tm tm;
	localtime_r(&now, &tm);
	printf("[%04d-%02d-%02d %02d:%02d:%02d] exception event(type:%d) happened.\n",
	       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
	       tm.tm_min, tm.tm_sec, id);
	fflush(stdout);

	int lock_fd = open_tmp_file("exception_file_lock",
				    O_WRONLY | O_CREAT | O_TRUNC);
	if (lock_fd < 0)
		say_bare("Fail to create file /tmp/exception_file_lock");
	int result = 0;
	int fd = open_tmp_file("exception_file", O_WRONLY | O_CREAT | O_APPEND);
	if (fd < 0) {
		say_bare("Fail to create file /tmp/exception_file");
		result = -1;
	} else {
		char line[80];
		int n = snprintf(line, sizeof(line), "%d,%d,%d,%ld\n", id, a, b,
				 static_cast<long>(now));
		/* One write: an append of a whole line. */
		if (write(fd, line, static_cast<size_t>(n)) != n)
			result = -1;
		close(fd);
	}
	if (lock_fd >= 0) {
		close(lock_fd);
		char path[256];
		tmp_path(path, sizeof(path), "exception_file_lock");
		unlink(path);
	}
	return result;
}

/* ---- handlers ---------------------------------------------------------- */

int control_handler(dms_handler *h, void *payload, unsigned int len, int)
{
	if (!sender_trusted(h, MONITOR_MID_CONTROL))
		return -1;
	if (!payload || len != 68) {
		invalid_msg();
		return -1;
	}
	/* The name comes from any process: read it within its 64 bytes. */
	char name[64];
	memcpy(name, payload, sizeof(name));
	size_t n = strnlen(name, sizeof(name));
	int32_t pid = field(payload, 16);

	if (g_app.pid.load(relaxed) == -1) {
		printf("Monitor: ignore <%.*s, %d> because qiro_no_restart.\n",
		       static_cast<int>(n), name, pid);
		fflush(stdout);
		return 0;
	}
	if (n == sizeof(name))
		return 0;	/* no terminated string: names nothing */
	if (control_is(name, n, "QIRO_NO_RESTART")) {
		printf("Monitor: receive QIRO_NO_RESTART. (uptime:%ld)\n",
		       static_cast<long>(g_seam->uptime()));
		fflush(stdout);
		g_app.pid.store(-1, relaxed);
	} else if (control_is(name, n, "QIRO_START")) {
		int now = g_seam->uptime();
		g_start_time.store(now, relaxed);
		printf("Monitor: receive QIRO_START. (uptime:%d)\n", now);
		fflush(stdout);
	} else if (control_is(name, n, "QIRO_START_DONE")) {
		printf("Monitor: receive QIRO_START_DONE. pid:%d\n", pid);
		fflush(stdout);
		/* The pid is the one restart A kills: only the application the
		 * boot started, or one of its own processes, is taken. */
		if (pid != 0 && !main_or_descendant(pid)) {
			printf("Monitor: refuse QIRO_START_DONE, pid %d is not /bin/main or its descendant.\n",
			       pid);
			fflush(stdout);
		} else if (pid != 0) {
			g_app.pid.store(pid, relaxed);
			g_start_time.store(-1, relaxed);
		}
	} else if (control_is(name, n, "QIRO_MAIN_ALIVE")) {
		if (pid == g_app.pid.load(relaxed))
			g_app.alive_seen.store(true, relaxed);
		g_app.alive_time.store(0, relaxed);
	}
	return 0;
}

int stream_state_handler(dms_handler *h, void *payload, unsigned int len, int)
{
	if (!sender_trusted(h, MONITOR_MID_STREAM_STATE))
		return -1;
	if (!payload || len != 4) {
		invalid_msg();
		return -1;
	}
	int32_t v = field(payload, 0);
	if (v < -1) {
		invalid_msg();
		return -1;
	}
	if (v == -1) {
		g_app.stream_check.store(false, relaxed);
		g_app.no_stream_time.store(0, relaxed);
		say("Monitor: receive msg stop check stream.");
		return 0;
	}
	int bits = (v | g_app.stream_bits.load(relaxed)) & 3;
	if (bits == 3) {
		g_app.stream_bits.store(0, relaxed);
		g_app.no_stream_time.store(0, relaxed);
	} else {
		g_app.stream_bits.store(bits, relaxed);
	}
	return 0;
}

/*
 * The {id, flag} reports of ids 69 and 71: a set flag runs the id's
 * regular check.  Gives 1 when the report is an answer for the caller to
 * take (flag clear), else the handler's result in *rc.
 */
static int id_flag_report(void *payload, unsigned int len, int32_t *id, int *rc)
{
	if (!payload || len != 8) {
		invalid_msg();
		*rc = -1;
		return 0;
	}
	*id = field(payload, 0);
	if (field(payload, 1) != 0) {
		*rc = run_regular_check(*id);
		return 0;
	}
	*rc = 0;
	return 1;
}

int module_status_handler(dms_handler *h, void *payload, unsigned int len, int)
{
	if (!sender_trusted(h, MONITOR_MID_MODULE_STATUS))
		return -1;
	int32_t id;
	int rc;
	if (!id_flag_report(payload, len, &id, &rc))
		return rc;
	locked g(&g_module_lock);
	list_link *p;
	list_for_each(p, &g_modules) {
		auto_recovery_module *m = reinterpret_cast<auto_recovery_module *>(p);
		if (m->id == id) {
			m->miss_count = 0;
			m->reported = 0;
		}
	}
	return 0;
}

int recovery_register_handler(dms_handler *h, void *payload, unsigned int len,
			      int)
{
	if (!sender_trusted(h, MONITOR_MID_RECOVERY_REGISTER))
		return -1;
	if (!payload || len != 20) {
		invalid_msg();
		return -1;
	}
	int32_t id = field(payload, 0), kind = field(payload, 1);
	int32_t module = field(payload, 2), threshold = field(payload, 3);
	int32_t remove = field(payload, 4);

	if (!remove) {
		if (module)
			register_auto_recovery_module(id, threshold);
		handle_add(id, kind);
	} else {
		if (module)
			unregister_auto_recovery_module(id);
		handle_remove(id, kind);
	}
	return 0;
}

int exception_handler(dms_handler *h, void *payload, unsigned int len, int)
{
	if (!sender_trusted(h, MONITOR_MID_EXCEPTION))
		return -1;
	int32_t id;
	int rc;
	id_flag_report(payload, len, &id, &rc);
	return rc;
}

/* ---- teardown and test support ----------------------------------------- */

void policy_detach_endpoint(void)
{
	bool handles = g_handles_ready.load(), modules = g_modules_ready.load();
	if (handles)
		pthread_mutex_lock(&g_handle_lock);
	if (modules)
		pthread_mutex_lock(&g_module_lock);
	g_monitor_handler.store(nullptr);
	if (modules)
		pthread_mutex_unlock(&g_module_lock);
	if (handles)
		pthread_mutex_unlock(&g_handle_lock);
}

void policy_reset(void)
{
	{
		locked g(&g_handle_lock);
		list_link *p, *n;
		list_for_each_safe(p, n, &g_handles) {
			list_del(p);
			free(p);
		}
	}
	{
		locked g(&g_module_lock);
		list_link *p, *n;
		list_for_each_safe(p, n, &g_modules) {
			list_del(p);
			free(p);
		}
	}
	g_handle_count = 0;
	g_module_count = 0;
	g_handles_ready.store(false);
	g_modules_ready.store(false);
	trust_reset();
	g_app.pid.store(0);
	g_app.alive_seen.store(false);
	g_app.alive_time.store(0);
	g_app.stream_check.store(true);
	g_app.stream_bits.store(3);
	g_app.no_stream_time.store(0);
	g_start_time.store(-1);
	g_mac_read = false;
	memset(g_eth0_mac, 0, sizeof(g_eth0_mac));
}

int policy_handles(handle_view *out, int max)
{
	locked g(&g_handle_lock);
	int n = 0;
	list_link *p;
	list_for_each(p, &g_handles) {
		regular_check_handle *e = reinterpret_cast<regular_check_handle *>(p);
		if (n < max)
			out[n] = {e->id, e->kind};
		n++;
	}
	return n;
}

int policy_modules(module_view *out, int max)
{
	locked g(&g_module_lock);
	int n = 0;
	list_link *p;
	list_for_each(p, &g_modules) {
		auto_recovery_module *m = reinterpret_cast<auto_recovery_module *>(p);
		if (n < max)
			out[n] = {m->id, m->miss_count, m->reported, m->threshold};
		n++;
	}
	return n;
}

} // namespace monitor
