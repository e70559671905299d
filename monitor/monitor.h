/*
 * The monitor's units and what they share: boot and launcher (boot.cpp),
 * supervisor loop and watchdog (supervisor.cpp), exception policy
 * (policy.cpp), shared-memory log buffer (log_buffer.cpp).  Process 1
 * exports nothing; these declarations serve the units and their tests.
 */
#ifndef MONITOR_H
#define MONITOR_H

#include <atomic>
#include <stdint.h>
#include <sys/select.h>
#include <sys/types.h>

#include "libmsgbus.h"
#include "zqtimer.h"

#define MONITOR_UID			5000
#define MONITOR_MID_LOG			34
#define MONITOR_MID_CONTROL		38
#define MONITOR_MID_STREAM_STATE	61
#define MONITOR_MID_HEARTBEAT		68
#define MONITOR_MID_MODULE_STATUS	69
#define MONITOR_MID_RECOVERY_REGISTER	70
#define MONITOR_MID_EXCEPTION		71
#define MONITOR_MID_EXCEPTION_NOTICE	72

#define NO_SUB_STREAM_EXCEPTION		107
#define NO_MAIN_STREAM_EXCEPTION	108
#define MAIN_EXIT_EXCEPTION		110
#define MAIN_ALIVE_TIMEOUT_EXCEPTION	114

#define RECOVERY_RESTART		1
#define RECOVERY_RESTART_DAILY		2
#define RECOVERY_FORCE_RESTART		3
#define RECOVERY_FORCE_RESTART_DAILY	4
#define RECOVERY_REPORT			5

namespace monitor {

/* What /proc tells of a process. */
struct proc_info {
	pid_t ppid;
	uint32_t uid;			/* real uid */
	unsigned long long start;	/* start time, clock ticks after boot */
};

/*
 * What the supervisor and the policy take from the system, in one table so
 * that host tests can run them on a simulated clock without killing,
 * rebooting or sleeping for real.  The program uses k_system_seam only.
 */
struct monitor_seam {
	int (*uptime)(void);			/* get_sys_uptime */
	int (*set_timer)(zq_timer *t, uint64_t expiry_ns, uint64_t period_ns);
	int (*kill)(pid_t pid, int sig);
	int (*reboot)(int cmd);
	unsigned int (*sleep)(unsigned int seconds);
	int (*usleep)(useconds_t us);
	int (*select)(int nfds, fd_set *r, fd_set *w, fd_set *e,
		      struct timeval *timeout);
	/* Reads eth0's hardware address; prints its own failure. */
	void (*get_hwaddr)(unsigned char mac[6]);
	const char *tmp_dir;			/* "/tmp" */
	const char *pgrep_command;		/* "pgrep main" */
	const char *watchdog_path;		/* "/dev/watchdog" */
	key_t log_shm_key;			/* 444348 */
	key_t log_sem_key;			/* 444347 */
	/* The process behind the message being handled (dms_sender_cred):
	 * 0, or -1 when the bus cannot tell. */
	int (*sender)(dms_handler *h, pid_t *pid, uid_t *uid);
	/* A process from /proc: 0, or -1 when there is none. */
	int (*proc_info)(pid_t pid, proc_info *info);
	uint64_t (*monotonic_us)(void);		/* qiro_get_us */
	/* Enlarges a socket's receive queue past the system's limit. */
	int (*set_rcvbuf_force)(int fd, int bytes);
	void *(*shmat)(int id, const void *addr, int flags);
	int (*semget)(key_t key, int nsems, int flags);
	/* Gives the calling thread a nice value; its children and threads
	 * start at the default (system_thread_nice). */
	int (*thread_nice)(int nice);
};

extern const monitor_seam k_system_seam;
extern const monitor_seam *g_seam;
/* Null puts the system's table back. */
void set_seam(const monitor_seam *seam);

/* ---- boot.cpp ---------------------------------------------------------- */

int monitor_boot(void);
int preinit_mount(void);
int preinit_run_process(const char *path, const char *const argv[], int wait);
/* The monitor's own copy of the library helper, with a 128-byte buffer. */
int mkdir_recursively(const char *path);
/* The shell's terminal settings, applied to fd. */
int preinit_console_settings(int fd);
/* Exit status of a child whose program could not be executed. */
#define PREINIT_EXEC_FAILED	127
extern std::atomic<int> g_ash_pid;

/* ---- supervisor.cpp ---------------------------------------------------- */

int monitor_init(void);
void monitor_loop(void);
int restart_ash(void);
void *recycle_pid_thread(void *arg);
int wdt_init(void);
int wdt_enable(void);
int wdt_set_timeout(void);
int wdt_keep_alive(void);
/* Gives the endpoint's main socket the queue of a log burst; 0 or -1. */
int monitor_enlarge_queue(dms_handler *h);
#define MONITOR_QUEUE_BYTES	(768 * 1024)
/* Puts the calling thread, the one that receives, ahead of the processes
 * that log to it; 0 or -1. */
int monitor_receive_priority(void);
#define MONITOR_RECEIVE_NICE	(-20)
int system_thread_nice(int nice);
/* One pass of the loop without an endpoint. */
void monitor_idle_pass(void);
/* Test support: stops the recycle thread and the check timer, closes the
 * watchdog, forgets the endpoint (without destroying it). */
void supervisor_reset(void);

extern std::atomic<dms_handler *> g_monitor_handler;
/* Seconds of uptime of "QIRO_START"; -1 while no start is awaited. */
extern std::atomic<int> g_start_time;
extern zq_timer g_check_timer;
extern int g_wdt_fd;

/* ---- policy.cpp -------------------------------------------------------- */

struct app_supervision {
	/* 0 not announced, -1 no-restart mode, else the announced pid. */
	std::atomic<int> pid{0};
	std::atomic<bool> alive_seen{false};
	std::atomic<uint64_t> alive_time{0};		/* us */
	std::atomic<bool> stream_check{true};
	std::atomic<int> stream_bits{3};
	std::atomic<uint64_t> no_stream_time{0};	/* us */
};
extern app_supervision g_app;

int regular_check_init(void);
int auto_recovery_init(dms_handler *h);
int run_regular_check(int id);
int periodic_check(void *arg);
int record_exception_event(int id, int a, int b);
int control_handler(dms_handler *h, void *payload, unsigned int len, int sender);
int stream_state_handler(dms_handler *h, void *payload, unsigned int len,
			 int sender);
int module_status_handler(dms_handler *h, void *payload, unsigned int len,
			  int sender);
int recovery_register_handler(dms_handler *h, void *payload, unsigned int len,
			      int sender);
int exception_handler(dms_handler *h, void *payload, unsigned int len,
		      int sender);
/* Clears the policy's endpoint under both table locks, so that no action
 * or heartbeat of the timer thread sends on an endpoint being destroyed. */
void policy_detach_endpoint(void);
/* Test support: frees both tables and puts every state back. */
void policy_reset(void);
/* Test support: called on the timer thread once its update of the alive
 * or no-stream time has read it (null in the program). */
extern void (*g_time_update_hook)(std::atomic<uint64_t> *time);

/* Views of the tables, for tests and the fuzz target. */
struct handle_view {
	int32_t id;
	int32_t kind;
};
struct module_view {
	int32_t id;
	uint32_t miss_count;
	int reported;
	int32_t threshold;
};
int policy_handles(handle_view *out, int max);
int policy_modules(module_view *out, int max);

/* ---- trust.cpp --------------------------------------------------------- */

int system_proc_info(pid_t pid, proc_info *info);
int system_sender(dms_handler *h, pid_t *pid, uid_t *uid);
/* Records the /bin/main that the boot started. */
void main_launched(pid_t pid);
/* pid is that /bin/main, or one of its descendants. */
bool main_or_descendant(pid_t pid);
/* The sender of the message being handled runs as a trusted uid; else
 * prints the (rate-limited) refusal naming mid and the uid. */
bool sender_trusted(dms_handler *h, uint32_t mid);
/* A log record may be kept: always from a trusted uid, else within the
 * uid's share of the second. */
bool log_record_admitted(dms_handler *h);
/* Prints the counts of the records dropped in seconds that are over. */
void log_quota_report(void);
/* Test support: forgets /bin/main, the counts and the refusals. */
void trust_reset(void);

/* ---- log_buffer.cpp ---------------------------------------------------- */

#define LOG_SHM_KEY		444348
#define LOG_SEM_KEY		444347
#define LOG_SHM_SIZE		65536
#define LOG_CAPACITY		(LOG_SHM_SIZE - 1)
#define LOG_LINE_MAX		1024

int log_buffer_init(void);
int log_buffer_init_keys(key_t shm_key, key_t sem_key);
int log_buffer_write(const char *string);
/* Longest wait for the semaphore, in milliseconds. */
#define LOG_SEM_WAIT_MS		100
void log_buffer_release(void);
int log_record_handler(dms_handler *h, void *payload, unsigned int len,
		       int sender);
/* The ring algorithm on any memory: appends the n bytes of s (its
 * terminator included) and gives the new used length. */
uint32_t log_ring_put(unsigned char *base, uint32_t capacity, uint32_t used,
		      const char *s, uint32_t n);
/* Test support: the ring in ordinary memory of LOG_SHM_SIZE bytes,
 * without a semaphore. */
void log_buffer_use_memory(unsigned char *mem);
const unsigned char *log_buffer_base(void);
uint32_t log_buffer_used(void);

} // namespace monitor

#endif /* MONITOR_H */
