/*
 * logread: prints the monitor's shared-memory log ring, oldest record
 * first, and with -f follows it.  It attaches the segment read-only and
 * copies it under the semaphore, as any reader must; it never writes it.
 * -r prints the records as stored, for scripts.
 */
#ifndef LOGREAD_H
#define LOGREAD_H

#include <atomic>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

#define LOGREAD_SHM_KEY		444348
#define LOGREAD_SEM_KEY		444347
#define LOGREAD_SIZE		65536

struct logread_ring {
	int shmid;
	int semid;
	const unsigned char *base;
};

/* 0, or -1 with a message on stderr unless quiet. */
int logread_attach(logread_ring *r, key_t shm_key, key_t sem_key, bool quiet);
void logread_detach(logread_ring *r);
/* Copies the segment under the semaphore; 0 or -1. */
int logread_snapshot(const logread_ring *r, unsigned char *copy, bool quiet);
/* Length of the records of a copy: from offset 0 up to the first empty
 * string, never past the copy. */
size_t logread_content_len(const unsigned char *copy);
/* One stored record ("<LEVEL>TIMEtext") as a person reads it: local date
 * and time, the level as a word, and the text with control characters and
 * backslashes escaped (\xHH; a backslash doubled), so no record can drive the
 * terminal.  What does not parse as a record is shown escaped, whole. */
void logread_format(const char *rec, size_t len, std::string *out);
/* Prints the records of copy[from, end) one per line: as stored with raw,
 * else through logread_format. */
void logread_print(const unsigned char *copy, size_t from, size_t end, bool raw,
		   FILE *out);
/* Where the records of now that were not in before begin. */
size_t logread_new_from(const unsigned char *before, size_t before_len,
			const unsigned char *now, size_t now_len);
/* Prints the ring, then, with follow, each new record until stop is set
 * (never, from the command line), moving to the new segment of a monitor
 * that started again.  0, or 1 when the ring cannot be read at first. */
int logread_run(key_t shm_key, key_t sem_key, bool follow, bool raw, FILE *out,
		const std::atomic<bool> *stop, unsigned int poll_ms);
int logread_main(int argc, char **argv);

#endif /* LOGREAD_H */
