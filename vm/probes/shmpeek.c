/*
 * Looks at the monitor's shared-memory log ring from outside, read-only:
 * prints "size=S used=U last=B strings=N" where S is the segment's size,
 * U the offset just past the last string (the first empty one ends the
 * walk), B the value of the segment's last byte and N the strings found.
 */
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#define RING_KEY 444348

int main(void)
{
	struct shmid_ds ds;
	const unsigned char *p;
	size_t size, off = 0, n = 0;
	int id = shmget(RING_KEY, 0, 0);

	if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) {
		perror("shmpeek: no ring");
		return 1;
	}
	p = shmat(id, NULL, SHM_RDONLY);
	if (p == (void *)-1) {
		perror("shmpeek: shmat");
		return 1;
	}
	size = ds.shm_segsz;
	while (off < size && p[off]) {
		size_t len = strnlen((const char *)p + off, size - off);

		off += len + 1;
		n++;
	}
	printf("size=%zu used=%zu last=%u strings=%zu\n", size,
	       off > size ? size : off, size ? p[size - 1] : 0, n);
	return 0;
}
