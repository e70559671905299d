// A simulated system for the monitor's tests: uptime and sleeps on a
// counter, kills and reboots recorded, processes that exist by table, the
// /tmp files in a private directory.  Nothing is killed or rebooted.
#ifndef MONITOR_SIM_SEAM_H
#define MONITOR_SIM_SEAM_H

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/select.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "monitor.h"

struct Sim {
	std::mutex lock;
	int uptime = 1000;
	uint64_t slept_us = 0;
	// The monotonic clock, moved by the sleeps; each usleep costs
	// usleep_overrun_us more than it asked, as on a busy system.
	uint64_t mono_us = 5000000;
	uint64_t usleep_overrun_us = 0;
	int rcvbuf_forced = 0;	// last size given, 0: none
	int thread_nice = 0;	// last nice value given
	bool fail_shmat = false, fail_semget = false;
	unsigned slept_s = 0;
	std::vector<std::pair<int, int>> kills;  // signal 0 probes left out
	std::set<int> alive;                     // processes that exist
	std::set<int> survivors;                 // ... and outlive SIGKILL
	int reboots = 0;
	int reboot_at_select = 0;	// selects made before the last reboot
	int reboot_rc = 0;
	int timer_arms = 0;
	uint64_t last_expiry = 0, last_period = 1;
	unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
	int selects = 0;
	// Results select gives before it becomes the real one: -errno or n.
	std::vector<int> select_script;
	std::string tmp_dir, pgrep = "true";
	int watchdog_opened = 0;
	std::string watchdog_path = "/nonexistent/watchdog";
	// Keys of this process alone: tests run side by side.
	key_t shm_key = 0x51000000 + 2 * (getpid() & 0xffffff);
	key_t sem_key = shm_key + 1;
	// The sender of the message being handled (by default root), and
	// the processes that /proc shows.
	int sender_rc = 0;
	int sender_pid = 9999;
	unsigned sender_uid = 0;
	std::map<int, monitor::proc_info> procs;

	// The /bin/main that the boot started, a child of process 1.
	void launch_main(int pid, unsigned uid = 0)
	{
		{
			std::lock_guard<std::mutex> g(lock);
			procs[pid] = {1, uid, 100};
		}
		monitor::main_launched(pid);
	}
	void add_proc(int pid, int ppid, unsigned uid = 0, unsigned long long start = 200)
	{
		std::lock_guard<std::mutex> g(lock);
		procs[pid] = {ppid, uid, start};
	}
	void send_as(unsigned uid, int pid = 9999)
	{
		std::lock_guard<std::mutex> g(lock);
		sender_uid = uid;
		sender_pid = pid;
	}

	static Sim *&current()
	{
		static Sim *s;
		return s;
	}

	static int uptime_fn()
	{
		std::lock_guard<std::mutex> g(current()->lock);
		return current()->uptime;
	}
	static int set_timer_fn(zq_timer *, uint64_t e, uint64_t p)
	{
		std::lock_guard<std::mutex> g(current()->lock);
		current()->timer_arms++;
		current()->last_expiry = e;
		current()->last_period = p;
		return 0;
	}
	static int kill_fn(pid_t pid, int sig)
	{
		Sim *s = current();
		std::lock_guard<std::mutex> g(s->lock);
		if (sig != 0)
			s->kills.push_back({pid, sig});
		if (!s->alive.count(pid)) {
			errno = ESRCH;
			return -1;
		}
		if (sig == SIGKILL && !s->survivors.count(pid))
			s->alive.erase(pid);
		return 0;
	}
	static int reboot_fn(int)
	{
		std::lock_guard<std::mutex> g(current()->lock);
		current()->reboots++;
		current()->reboot_at_select = current()->selects;
		errno = EPERM;
		return current()->reboot_rc;
	}
	static unsigned sleep_fn(unsigned s)
	{
		std::lock_guard<std::mutex> g(current()->lock);
		current()->slept_s += s;
		current()->uptime += static_cast<int>(s);
		current()->mono_us += 1000000ull * s;
		return 0;
	}
	static int usleep_fn(useconds_t us)
	{
		std::lock_guard<std::mutex> g(current()->lock);
		current()->slept_us += us;
		current()->mono_us += us + current()->usleep_overrun_us;
		return 0;
	}
	static int select_fn(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
	{
		Sim *s = current();
		int scripted = 0;
		bool have = false;
		{
			std::lock_guard<std::mutex> g(s->lock);
			s->selects++;
			if (!s->select_script.empty()) {
				scripted = s->select_script.front();
				s->select_script.erase(s->select_script.begin());
				have = true;
			}
		}
		if (!have)
			return ::select(n, r, w, e, tv);
		if (scripted < 0) {
			errno = -scripted;
			return -1;
		}
		if (scripted == 0 && r)
			FD_ZERO(r);
		return scripted;
	}
	static uint64_t mono_fn()
	{
		std::lock_guard<std::mutex> g(current()->lock);
		return current()->mono_us;
	}
	// The fabric's queue stands for the kernel's: it takes the size.
	static int rcvbuf_force_fn(int fd, int bytes)
	{
		{
			std::lock_guard<std::mutex> g(current()->lock);
			current()->rcvbuf_forced = bytes;
		}
		return g_network_module.network_set_rcvbuf(fd, bytes);
	}
	static int nice_fn(int nice)
	{
		std::lock_guard<std::mutex> g(current()->lock);
		current()->thread_nice = nice;
		return 0;
	}
	static void *shmat_fn(int id, const void *addr, int flags)
	{
		if (current()->fail_shmat) {
			errno = EINVAL;
			return reinterpret_cast<void *>(-1);
		}
		return ::shmat(id, addr, flags);
	}
	static int semget_fn(key_t key, int n, int flags)
	{
		if (current()->fail_semget) {
			errno = ENOSPC;
			return -1;
		}
		return ::semget(key, n, flags);
	}
	static void hwaddr_fn(unsigned char mac[6])
	{
		std::lock_guard<std::mutex> g(current()->lock);
		memcpy(mac, current()->mac, 6);
	}

	static int sender_fn(dms_handler *, pid_t *pid, uid_t *uid)
	{
		Sim *s = current();
		std::lock_guard<std::mutex> g(s->lock);
		*pid = s->sender_pid;
		*uid = s->sender_uid;
		return s->sender_rc;
	}
	static int proc_fn(pid_t pid, monitor::proc_info *info)
	{
		Sim *s = current();
		std::lock_guard<std::mutex> g(s->lock);
		auto it = s->procs.find(pid);
		if (it == s->procs.end())
			return -1;
		*info = it->second;
		return 0;
	}

	monitor::monitor_seam seam()
	{
		return {uptime_fn, set_timer_fn, kill_fn, reboot_fn, sleep_fn,
			usleep_fn, select_fn, hwaddr_fn, tmp_dir.c_str(),
			pgrep.c_str(), watchdog_path.c_str(), shm_key, sem_key,
			sender_fn, proc_fn, mono_fn, rcvbuf_force_fn, shmat_fn,
			semget_fn, nice_fn};
	}
};

#endif
