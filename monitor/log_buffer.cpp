/*
 * The shared-memory log ring: records sent with id 34 by any process are
 * printed on the console and kept, as consecutive null-terminated strings
 * oldest first, in a 64 KiB System V segment that any program may attach
 * and read under the semaphore.  The oldest whole strings make room for new
 * ones; the last byte of the segment is never written, so the content is
 * always terminated.
 *
 * The segment is writable by every process (0666).  The monitor keeps its
 * own used length and never trusts the content beyond it: the search for
 * a record boundary stops at the used length, so a segment whose
 * terminators were erased makes the monitor drop what it holds, never read
 * or move past its capacity.
 */
#include "monitor.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

static_assert(sizeof(msg_log_record) == 204, "the record of id 34 is 204 bytes");

namespace monitor {

namespace {

struct log_writer {
	int shmid = -1;
	int semid = -1;
	unsigned char *base = nullptr;
	uint32_t capacity = 0;
	uint32_t used = 0;
	bool shared = false;	/* false: ordinary memory of a test */
};

log_writer g_log;

/*
 * The semaphore is 0666 (readers take it), so any process can hold it for
 * as long as it likes.  The main thread feeds the watchdog and serves the
 * bus, so the wait for it is bounded, well inside the loop's second: a
 * record that cannot be stored in LOG_SEM_WAIT_MS is printed only.
 * SEM_UNDO on both steps gives the semaphore back if the monitor dies
 * holding it.
 */
int sem_step(int semid, short op)
{
	struct sembuf sb;
	sb.sem_num = 0;
	sb.sem_op = op;
	sb.sem_flg = SEM_UNDO;
	if (op > 0)
		return semop(semid, &sb, 1);
	struct timespec limit = {0, LOG_SEM_WAIT_MS * 1000000L};
	int rc;
	do {
		rc = semtimedop(semid, &sb, 1, &limit);
	} while (rc != 0 && errno == EINTR);
	return rc;
}

void init_failed(const char *why)
{
	puts(why);
	puts("init log buffer failed.");
	fflush(stdout);
	g_log.shmid = -1;
}

} // namespace

uint32_t log_ring_put(unsigned char *base, uint32_t capacity, uint32_t used,
		      const char *s, uint32_t n)
{
	if (n == 0 || n > capacity || used > capacity)
		return used;
	uint32_t pos = used;
	if (used + n > capacity) {
		/* The smallest record boundary at least n bytes from the
		 * start; without one below the used length, all goes. */
		uint32_t cut = used;
		for (uint32_t i = n - 1; i < used; i++) {
			if (base[i] == '\0') {
				cut = i + 1;
				break;
			}
		}
		memmove(base, base + cut, used - cut);
		pos = used - cut;
	}
	memcpy(base + pos, s, n);
	uint32_t end = pos + n;
	memset(base + end, 0, capacity - end);
	return end;
}

int log_buffer_init_keys(key_t shm_key, key_t sem_key)
{
	g_log.base = nullptr;
	g_log.capacity = 0;
	g_log.used = 0;
	g_log.shared = true;

	int id = shmget(shm_key, LOG_SHM_SIZE, IPC_CREAT | 0666);
	if (id < 0) {
		init_failed("get share memory id failed.");
		return -1;
	}
	void *p = g_seam->shmat(id, nullptr, 0);
	if (p == reinterpret_cast<void *>(-1)) {
		init_failed("shmat failed.");
		return -1;
	}
	g_log.shmid = id;
	g_log.base = static_cast<unsigned char *>(p);
	memset(g_log.base, 0, LOG_SHM_SIZE);
	g_log.capacity = LOG_CAPACITY;

	int sem = g_seam->semget(sem_key, 1, IPC_CREAT | 0666);
	if (sem < 0 || semctl(sem, 0, SETVAL, 1) < 0) {
		puts("failed to init sem.");
		fflush(stdout);
		shmdt(g_log.base);
		shmctl(id, IPC_RMID, nullptr);
		g_log.base = nullptr;
		g_log.capacity = 0;
		g_log.shmid = -1;
		return -1;
	}
	g_log.semid = sem;
	return 0;
}

int log_buffer_init(void)
{
	return log_buffer_init_keys(g_seam->log_shm_key, g_seam->log_sem_key);
}

void log_buffer_use_memory(unsigned char *mem)
{
	g_log = log_writer();
	g_log.base = mem;
	memset(mem, 0, LOG_SHM_SIZE);
	g_log.capacity = LOG_CAPACITY;
}

int log_buffer_write(const char *string)
{
	if (!g_log.base)
		return -1;
	uint32_t n = static_cast<uint32_t>(strnlen(string, LOG_LINE_MAX)) + 1;
	if (n > LOG_LINE_MAX)
		return -1;
	if (g_log.shared && sem_step(g_log.semid, -1) != 0) {
		puts("wait for semaphore failed.");
		fflush(stdout);
		return -1;
	}
	uint32_t used = log_ring_put(g_log.base, g_log.capacity, g_log.used,
				     string, n);
	if (g_log.shared)
		sem_step(g_log.semid, 1);
	g_log.used = used;
	return 0;
}

void log_buffer_release(void)
{
	if (g_log.shared) {
		if (g_log.base) {
			shmdt(g_log.base);
			shmctl(g_log.shmid, IPC_RMID, nullptr);
		}
		if (g_log.semid >= 0)
			semctl(g_log.semid, 0, IPC_RMID);
	}
	g_log = log_writer();
}

int log_record_handler(dms_handler *h, void *payload, unsigned int len, int)
{
	/* Every process may log, but none may take the whole ring (or the
	 * console) from the others: a share per untrusted uid. */
	if (!log_record_admitted(h))
		return 0;
	if (!payload || len != sizeof(msg_log_record)) {
		puts("Monitor: receive invalid msg.");
		fflush(stdout);
		return -1;
	}
	/* func and text come from any process and need not be terminated:
	 * each is read within its own bytes. */
	msg_log_record r;
	memcpy(&r, payload, sizeof(r));
	int func_len = static_cast<int>(strnlen(r.func, sizeof(r.func)));
	int text_len = static_cast<int>(strnlen(r.text, sizeof(r.text)));

	char line[LOG_LINE_MAX];
	memset(line, 0, sizeof(line));
	snprintf(line, sizeof(line), "<%d>%d%.*s", r.level, r.time, text_len,
		 r.text);

	time_t when = r.time;
	struct tm tm;
	memset(&tm, 0, sizeof(tm));
	localtime_r(&when, &tm);
	printf("[%04d-%02d-%02d %02d:%02d:%02d] %.*s():%d - %.*s\n",
	       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
	       tm.tm_min, tm.tm_sec, func_len, r.func, r.line, text_len, r.text);
	fflush(stdout);

	log_buffer_write(line);
	return 0;
}

const unsigned char *log_buffer_base(void) { return g_log.base; }
uint32_t log_buffer_used(void) { return g_log.used; }

} // namespace monitor
