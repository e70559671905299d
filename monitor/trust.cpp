/*
 * Whom the monitor serves.  Any local process may send to the monitor's
 * endpoint, and ids 38, 61, 69, 70 and 71 kill, reboot or change the
 * supervision: they are acted on only for a sender whose process runs as
 * a trusted uid (a build setting; by default root and the uid of the
 * /bin/main the monitor launched).  A pid the monitor is told to supervise,
 * or is about to kill, must be that /bin/main or one of its descendants.
 * Log records stay open to every process, but a process of an untrusted
 * uid gets a share of the ring per second, not all of it.
 *
 * Everything here runs on the main thread (the bus handlers and the loop),
 * except the pid check of the recovery actions, which reads only the
 * launch record, written once at boot before the timer runs.
 */
#include "monitor.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef QIRO_MONITOR_TRUSTED_UIDS
#error "QIRO_MONITOR_TRUSTED_UIDS: the trusted uids, set by the build"
#endif
#ifndef QIRO_MONITOR_TRUST_MAIN_UID
#error "QIRO_MONITOR_TRUST_MAIN_UID: 1 to trust /bin/main's uid, set by the build"
#endif

namespace monitor {

namespace {

const uint32_t k_trusted_uids[] = {QIRO_MONITOR_TRUSTED_UIDS};
constexpr bool k_trust_main_uid = QIRO_MONITOR_TRUST_MAIN_UID != 0;

/* A parent chain longer than this is not followed to its end. */
constexpr int k_max_chain = 64;

/* Log records of one untrusted uid per second of uptime. */
constexpr uint32_t k_log_per_second = 50;
/* The uids whose records are counted; more at once share one count. */
constexpr int k_log_uids = 16;
constexpr uint32_t k_uid_unknown = 0xffffffffu;

/* The /bin/main of the boot: its pid and start time, so that a pid that
 * a later process took over is not taken for it. */
std::atomic<pid_t> g_main_pid{0};
std::atomic<unsigned long long> g_main_start{0};

/* /bin/main's uid, as last looked up. */
struct main_uid {
	int second = -1; /* uptime of the look-up */
	bool running = false;
	uint32_t uid = 0;
};
main_uid g_main_uid;

struct refusals {
	int second = -1;   /* uptime of the last line */
	uint32_t more = 0; /* refused since, not printed */
};
refusals g_refused;

struct uid_quota {
	uint32_t uid;
	int second; /* uptime of the count; -1: slot free */
	uint32_t used;
	uint32_t dropped;
};
uid_quota g_quota[k_log_uids + 1]; /* the last: every uid without a slot */
bool g_quota_ready;

bool is_main(pid_t pid, const proc_info &info)
{
	return pid == g_main_pid.load() && info.start == g_main_start.load();
}

/* The launched /bin/main as it runs now; false when it is gone. */
bool main_info(proc_info *info)
{
	pid_t pid = g_main_pid.load();
	return pid > 0 && g_seam->proc_info(pid, info) == 0 &&
	       is_main(pid, *info);
}

bool uid_trusted(uint32_t uid)
{
	if (uid == k_uid_unknown)
		return false;
	for (uint32_t t : k_trusted_uids)
		if (uid == t)
			return true;
	if (!k_trust_main_uid)
		return false;
	/* Looked up once a second: a flood of messages costs no reads of
	 * /proc each. */
	int now = g_seam->uptime();
	if (g_main_uid.second != now) {
		proc_info info = {};
		g_main_uid.running = main_info(&info);
		g_main_uid.uid = info.uid;
		g_main_uid.second = now;
	}
	return g_main_uid.running && g_main_uid.uid == uid;
}

/* One line a second at most; the lines left out are counted in the next. */
void refuse(uint32_t mid, uint32_t uid)
{
	int now = g_seam->uptime();
	if (g_refused.second == now) {
		g_refused.more++;
		return;
	}
	g_refused.second = now;
	if (uid == k_uid_unknown)
		printf("Monitor: refuse msg %u from an unknown sender.", mid);
	else
		printf("Monitor: refuse msg %u from uid %u, not trusted.", mid,
		       uid);
	if (g_refused.more)
		printf(" (%u more refused)", g_refused.more);
	putchar('\n');
	fflush(stdout);
	g_refused.more = 0;
}

uint32_t sender_uid(dms_handler *h)
{
	pid_t pid;
	uid_t uid;
	if (g_seam->sender(h, &pid, &uid) != 0)
		return k_uid_unknown;
	return static_cast<uint32_t>(uid);
}

void quota_init()
{
	for (uid_quota &q : g_quota)
		q = {0, -1, 0, 0};
	g_quota_ready = true;
}

void quota_report(uid_quota *q)
{
	if (q->dropped == 0)
		return;
	if (q == &g_quota[k_log_uids])
		printf("Monitor: %u log records of untrusted uids dropped.\n",
		       q->dropped);
	else
		printf("Monitor: %u log records of uid %u dropped.\n",
		       q->dropped, q->uid);
	fflush(stdout);
	q->dropped = 0;
}

/* The count of uid this second: its own slot, a free or finished one, or
 * the shared last slot when every one is counting this second. */
uid_quota *quota_of(uint32_t uid, int now)
{
	uid_quota *spare = nullptr;
	for (int i = 0; i < k_log_uids; i++) {
		uid_quota *q = &g_quota[i];
		if (q->second != -1 && q->uid == uid)
			return q;
		if (!spare && q->second != now)
			spare = q;
	}
	if (!spare)
		return &g_quota[k_log_uids];
	quota_report(spare);
	*spare = {uid, now, 0, 0};
	return spare;
}

} // namespace

namespace {

/* The text of a file of /proc, terminated; its length, or -1. */
ssize_t read_proc(pid_t pid, const char *name, char *buf, size_t size)
{
	char path[48];
	snprintf(path, sizeof(path), "/proc/%d/%s", static_cast<int>(pid),
		 name);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = '\0';
	return n;
}

} // namespace

int system_proc_info(pid_t pid, proc_info *info)
{
	char buf[1024];
	if (read_proc(pid, "stat", buf, sizeof(buf)) < 0)
		return -1;
	/* The name may hold anything, ')' too: the fields follow the last. */
	char *p = strrchr(buf, ')');
	if (!p)
		return -1;
	int ppid;
	unsigned long long start;
	/* state ppid pgrp session tty tpgid flags minflt cminflt majflt
	 * cmajflt utime stime cutime cstime priority nice threads
	 * itrealvalue starttime */
	if (sscanf(p + 1,
		   " %*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
		   &ppid, &start) != 2)
		return -1;

	if (read_proc(pid, "status", buf, sizeof(buf)) < 0)
		return -1;
	/* The real uid: the one the bus reports for a sender. */
	const char *u = strstr(buf, "\nUid:");
	unsigned uid;
	if (!u || sscanf(u + 5, " %u", &uid) != 1)
		return -1;
	info->ppid = ppid;
	info->uid = uid;
	info->start = start;
	return 0;
}

int system_sender(dms_handler *h, pid_t *pid, uid_t *uid)
{
	struct dms_cred cred;
	if (dms_sender_cred(h, &cred) != 0)
		return -1;
	*pid = cred.pid;
	*uid = cred.uid;
	return 0;
}

void main_launched(pid_t pid)
{
	proc_info info;
	/* The child exists until the monitor collects it: its start time is
	 * there to read, also when it has already run its program. */
	g_main_start.store(g_seam->proc_info(pid, &info) == 0 ? info.start : 0);
	g_main_pid.store(pid);
	g_main_uid = main_uid();
}

bool main_or_descendant(pid_t pid)
{
	if (g_main_pid.load() <= 0)
		return false;
	for (int i = 0; i < k_max_chain && pid > 1; i++) {
		proc_info info;
		if (g_seam->proc_info(pid, &info) != 0)
			return false;
		if (pid == g_main_pid.load())
			return is_main(pid, info);
		pid = info.ppid;
	}
	return false;
}

bool sender_trusted(dms_handler *h, uint32_t mid)
{
	uint32_t uid = sender_uid(h);
	if (uid_trusted(uid))
		return true;
	refuse(mid, uid);
	return false;
}

bool log_record_admitted(dms_handler *h)
{
	uint32_t uid = sender_uid(h);
	if (uid_trusted(uid))
		return true;
	if (!g_quota_ready)
		quota_init();
	int now = g_seam->uptime();
	log_quota_report();
	uid_quota *q = quota_of(uid, now);
	if (q->second != now) {
		q->second = now;
		q->used = 0;
	}
	if (q->used >= k_log_per_second) {
		q->dropped++;
		return false;
	}
	q->used++;
	return true;
}

void log_quota_report(void)
{
	if (!g_quota_ready)
		return;
	int now = g_seam->uptime();
	for (uid_quota &q : g_quota)
		if (q.second != -1 && q.second != now)
			quota_report(&q);
}

void trust_reset(void)
{
	g_main_pid.store(0);
	g_main_start.store(0);
	g_refused = refusals();
	g_main_uid = main_uid();
	g_quota_ready = false;
}

} // namespace monitor
