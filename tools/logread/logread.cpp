/*
 * logread: the reader side of the monitor's log ring.  The content is the
 * records as consecutive null-terminated strings from offset 0, oldest
 * first, ended by an empty string.  Following compares each copy with the
 * one before: the writer only drops whole records at the front and adds at
 * the back, so the new records are what follows the longest tail of the
 * old copy that the new one starts with.
 */
#include "logread.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <thread>
#include <chrono>

namespace {

int sem_step(int semid, short op)
{
	struct sembuf sb;
	sb.sem_num = 0;
	sb.sem_op = op;
	sb.sem_flg = SEM_UNDO;
	int rc;
	do {
		rc = semop(semid, &sb, 1);
	} while (rc != 0 && errno == EINTR);
	return rc;
}

bool parse_key(const char *text, key_t *key)
{
	char *end;
	errno = 0;
	long v = strtol(text, &end, 0);
	if (errno || end == text || *end || v < 0 || v > 0x7fffffff)
		return false;
	*key = static_cast<key_t>(v);
	return true;
}

void usage(FILE *out)
{
	fputs("usage: logread [-f] [-k shm_key] [-s sem_key]\n"
	      "  -f  follow: print new records as they come\n"
	      "  -k  key of the shared-memory segment (default 444348)\n"
	      "  -s  key of the semaphore set (default 444347)\n",
	      out);
}

} // namespace

int logread_attach(logread_ring *r, key_t shm_key, key_t sem_key, bool quiet)
{
	r->shmid = shmget(shm_key, 0, 0);
	r->semid = -1;
	r->base = nullptr;
	if (r->shmid < 0) {
		if (!quiet)
			fprintf(stderr, "logread: no log buffer (key %d): %s\n",
			static_cast<int>(shm_key), strerror(errno));
		return -1;
	}
	struct shmid_ds ds;
	if (shmctl(r->shmid, IPC_STAT, &ds) != 0 || ds.shm_segsz < LOGREAD_SIZE) {
		if (!quiet)
			fprintf(stderr, "logread: the segment of key %d is not a log buffer\n",
			static_cast<int>(shm_key));
		return -1;
	}
	r->semid = semget(sem_key, 1, 0);
	if (r->semid < 0) {
		if (!quiet)
			fprintf(stderr, "logread: no semaphore (key %d): %s\n",
			static_cast<int>(sem_key), strerror(errno));
		return -1;
	}
	void *p = shmat(r->shmid, nullptr, SHM_RDONLY);
	if (p == reinterpret_cast<void *>(-1)) {
		if (!quiet)
			fprintf(stderr, "logread: shmat: %s\n", strerror(errno));
		return -1;
	}
	r->base = static_cast<const unsigned char *>(p);
	return 0;
}

void logread_detach(logread_ring *r)
{
	if (r->base)
		shmdt(r->base);
	r->base = nullptr;
}

int logread_snapshot(const logread_ring *r, unsigned char *copy, bool quiet)
{
	if (sem_step(r->semid, -1) != 0) {
		if (!quiet)
			fprintf(stderr, "logread: semaphore: %s\n", strerror(errno));
		return -1;
	}
	memcpy(copy, r->base, LOGREAD_SIZE);
	sem_step(r->semid, 1);
	return 0;
}

size_t logread_content_len(const unsigned char *copy)
{
	size_t pos = 0;
	while (pos < LOGREAD_SIZE && copy[pos] != '\0') {
		const void *nul = memchr(copy + pos, '\0', LOGREAD_SIZE - pos);
		if (!nul)
			return pos;	/* an unterminated tail is no record */
		pos = static_cast<size_t>(static_cast<const unsigned char *>(nul) - copy) + 1;
	}
	return pos;
}

void logread_print(const unsigned char *copy, size_t from, size_t end, FILE *out)
{
	while (from < end) {
		size_t n = strnlen(reinterpret_cast<const char *>(copy + from), end - from);
		fwrite(copy + from, 1, n, out);
		fputc('\n', out);
		from += n + 1;
	}
	fflush(out);
}

size_t logread_new_from(const unsigned char *before, size_t before_len,
			const unsigned char *now, size_t now_len)
{
	size_t off = 0;
	while (off < before_len) {
		size_t tail = before_len - off;
		if (tail <= now_len && memcmp(before + off, now, tail) == 0)
			return tail;
		off += strnlen(reinterpret_cast<const char *>(before + off), tail) + 1;
	}
	return 0;
}

int logread_run(key_t shm_key, key_t sem_key, bool follow, FILE *out,
		const std::atomic<bool> *stop, unsigned int poll_ms)
{
	logread_ring r;
	if (logread_attach(&r, shm_key, sem_key, false) != 0) {
		logread_detach(&r);
		return 1;
	}
	unsigned char *a = static_cast<unsigned char *>(malloc(LOGREAD_SIZE));
	unsigned char *b = static_cast<unsigned char *>(malloc(LOGREAD_SIZE));
	int rc = 1;
	if (!a || !b || logread_snapshot(&r, a, false) != 0)
		goto out;
	{
		size_t len = logread_content_len(a);
		logread_print(a, 0, len, out);
		rc = 0;
		while (follow && !(stop && stop->load())) {
			std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
			/* A monitor that started again made a new segment:
			 * follow that one, from its start.  While there is
			 * none (or its semaphore is gone), wait for it. */
			int id = shmget(shm_key, 0, 0);
			if (id != r.shmid) {
				logread_detach(&r);
				r.shmid = -1;
				len = 0;
				/* A failed attach may have taken the new id (the
				 * segment is made before its semaphore): forget it,
				 * or the next pass would take it for attached. */
				if (id < 0 || logread_attach(&r, shm_key, sem_key, true) != 0) {
					logread_detach(&r);
					r.shmid = -1;
					continue;
				}
			}
			if (!r.base || logread_snapshot(&r, b, true) != 0)
				continue;
			size_t now_len = logread_content_len(b);
			size_t from = logread_new_from(a, len, b, now_len);
			logread_print(b, from, now_len, out);
			unsigned char *t = a;
			a = b;
			b = t;
			len = now_len;
		}
	}
out:
	free(a);
	free(b);
	logread_detach(&r);
	return rc;
}

int logread_main(int argc, char **argv)
{
	key_t shm_key = LOGREAD_SHM_KEY, sem_key = LOGREAD_SEM_KEY;
	bool follow = false;
	int c;
	while ((c = getopt(argc, argv, "fk:s:h")) != -1) {
		switch (c) {
		case 'f':
			follow = true;
			break;
		case 'k':
			if (!parse_key(optarg, &shm_key)) {
				usage(stderr);
				return 2;
			}
			break;
		case 's':
			if (!parse_key(optarg, &sem_key)) {
				usage(stderr);
				return 2;
			}
			break;
		case 'h':
			usage(stdout);
			return 0;
		default:
			usage(stderr);
			return 2;
		}
	}
	if (optind != argc) {
		usage(stderr);
		return 2;
	}
	return logread_run(shm_key, sem_key, follow, stdout, nullptr, 250);
}
