/*
 * Takes the monitor's log semaphore (key 444347) and keeps it, as a reader
 * of the ring that hangs would: prints "held" once it has it and gives it
 * back only on SIGTERM.  Without SEM_UNDO, so that a kill -9 keeps it
 * taken for good.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#define SEM_KEY 444347

static volatile sig_atomic_t stop;

static void on_term(int sig)
{
	(void)sig;
	stop = 1;
}

int main(void)
{
	struct sembuf op = {0, -1, 0};
	struct sigaction sa;
	int id = semget(SEM_KEY, 1, 0);

	if (id < 0) {
		perror("semhold: no semaphore");
		return 1;
	}
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_term;
	sigaction(SIGTERM, &sa, NULL);
	if (semop(id, &op, 1) != 0) {
		perror("semhold: semop");
		return 1;
	}
	printf("held\n");
	fflush(stdout);
	while (!stop)
		pause();
	op.sem_op = 1;
	if (semop(id, &op, 1) != 0) {
		perror("semhold: give back");
		return 1;
	}
	return 0;
}
