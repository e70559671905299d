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
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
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
	fputs("usage: logread [-f] [-r] [-k shm_key] [-s sem_key]\n"
	      "  -f  follow: print new records as they come, until interrupted\n"
	      "  -r  the records as stored (<LEVEL>TIMEtext), for scripts\n"
	      "  -k  key of the shared-memory segment (default 444348)\n"
	      "  -s  key of the semaphore set (default 444347)\n"
	      "Each record is printed as local date and time, level and text;\n"
	      "control characters in the text are shown as \\xHH.\n",
	      out);
}

int bad_usage(const char *what)
{
	fprintf(stderr, "logread: %s\ntry 'logread --help'\n", what);
	return 2;
}

/* Started from a shell of process 1, logread inherits its ignored (or
 * blocked) signals: Ctrl-C and kill must still end a follower. */
void default_stop_signals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	signal(SIGINT, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

const char *const k_level_words[] = {"emerg", "alert",  "crit", "err",
				     "warn",  "notice", "info", "debug"};

void escape(const char *p, size_t n, std::string *out)
{
	for (size_t i = 0; i < n; i++) {
		unsigned char c = static_cast<unsigned char>(p[i]);
		if (c == '\\') {
			out->append("\\\\");
		} else if (c < 0x20 || c == 0x7f) {
			char hex[8];
			snprintf(hex, sizeof(hex), "\\x%02x", c);
			out->append(hex);
		} else {
			out->push_back(static_cast<char>(c));
		}
	}
}

/* A signed decimal number of at most max_digits digits at p[*pos]. */
bool take_number(const char *p, size_t len, size_t *pos, size_t max_digits,
		 long long *out)
{
	size_t i = *pos;
	bool neg = i < len && p[i] == '-';
	if (neg)
		i++;
	size_t start = i;
	long long v = 0;
	while (i < len && i - start < max_digits && p[i] >= '0' && p[i] <= '9')
		v = v * 10 + (p[i++] - '0');
	if (i == start)
		return false;
	*out = neg ? -v : v;
	*pos = i;
	return true;
}

} // namespace

void logread_format(const char *rec, size_t len, std::string *out)
{
	/* The time's digits run straight into the text; a time of this
	 * century has ten, so at most ten are taken: a text that begins
	 * with digits keeps them (unless the clock stood before 2001). */
	size_t pos = 0;
	long long level = 0, when = 0;
	if (len < 3 || rec[0] != '<' || (pos = 1, !take_number(rec, len, &pos, 4, &level)) ||
	    pos >= len || rec[pos] != '>' || (++pos, !take_number(rec, len, &pos, 10, &when))) {
		escape(rec, len, out);
		return;
	}
	time_t t = static_cast<time_t>(when);
	struct tm tm;
	char head[64];
	if (localtime_r(&t, &tm))
		strftime(head, sizeof(head), "%Y-%m-%d %H:%M:%S ", &tm);
	else
		snprintf(head, sizeof(head), "@%lld ", when);
	out->append(head);
	if (level >= 0 && level < 8)
		snprintf(head, sizeof(head), "%-6s ", k_level_words[level]);
	else
		snprintf(head, sizeof(head), "<%lld>   ", level);
	out->append(head);
	escape(rec + pos, len - pos, out);
}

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

void logread_print(const unsigned char *copy, size_t from, size_t end, bool raw,
		   FILE *out)
{
	std::string line;
	while (from < end) {
		const char *rec = reinterpret_cast<const char *>(copy + from);
		size_t n = strnlen(rec, end - from);
		if (raw) {
			fwrite(rec, 1, n, out);
		} else {
			line.clear();
			logread_format(rec, n, &line);
			fwrite(line.data(), 1, line.size(), out);
		}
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

int logread_run(key_t shm_key, key_t sem_key, bool follow, bool raw, FILE *out,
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
		logread_print(a, 0, len, raw, out);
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
			logread_print(b, from, now_len, raw, out);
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
	bool follow = false, raw = false;
	static const struct option longs[] = {{"help", no_argument, nullptr, 'h'},
					      {nullptr, 0, nullptr, 0}};
	int c;
	opterr = 0;
	while ((c = getopt_long(argc, argv, "frk:s:h", longs, nullptr)) != -1) {
		switch (c) {
		case 'f':
			follow = true;
			break;
		case 'r':
			raw = true;
			break;
		case 'k':
			if (!parse_key(optarg, &shm_key))
				return bad_usage("-k needs a key from 0 to 0x7fffffff");
			break;
		case 's':
			if (!parse_key(optarg, &sem_key))
				return bad_usage("-s needs a key from 0 to 0x7fffffff");
			break;
		case 'h':
			usage(stdout);
			return 0;
		default: {
			char what[64];
			if (optopt == 'k' || optopt == 's')
				snprintf(what, sizeof(what), "-%c needs a key", optopt);
			else if (optopt)
				snprintf(what, sizeof(what), "unknown option -%c", optopt);
			else
				snprintf(what, sizeof(what), "unknown option %s",
					 argv[optind - 1]);
			return bad_usage(what);
		}
		}
	}
	if (optind != argc)
		return bad_usage("no arguments beyond the options");
	default_stop_signals();
	return logread_run(shm_key, sem_key, follow, raw, stdout, nullptr, 250);
}
