/*
 * The event loop against things planted at the path its trigger file once
 * had, for the loop_trigger scenario:
 *
 *   utils_loop_vm_probe
 *       makes a loop and prints "path=/tmp/inet_triger_PID_ADDRESS" (the
 *       old path of its trigger), then "ok" once a timer added from another
 *       thread has woken it, or "failed" when the loop cannot be made
 *   utils_loop_vm_probe plant FIRST COUNT ADDRESS
 *       at the old paths of the pids FIRST.. and ADDRESS: empty files for
 *       the first half, sockets for the second; for every one a socket
 *       bound to the same name in the abstract namespace, held until the
 *       process is killed; prints "planted N" when all are in place
 *   utils_loop_vm_probe burn N
 *       uses up N pids (N children that end at once)
 */
#include "libutils.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<bool> g_fired{false};
inet_handler *g_loop; /* loops are never freed */

void stop_cb(void *arg)
{
	g_fired = true;
	inet_stop_loop_core(static_cast<inet_handler *>(arg));
}

int run_loop()
{
	alarm(20);
	/* First thing: the loop's address depends only on the program. */
	inet_handler *h = g_loop = inet_init_core(nullptr, "probe");
	if (h == nullptr) {
		printf("failed\n");
		return 1;
	}
	printf("path=/tmp/inet_triger_%d_%lu\n", (int)getpid(),
	       (unsigned long)(uintptr_t)h);
	fflush(stdout);
	std::thread t([h] { inet_start_loop_core(h); });
	/* The loop is in its 1-s wait by now; the timer's wake-up ends it. */
	usleep(200000);
	inet_add_high_precision_timer_core(h, stop_cb, h, 10, INET_TIMER_ONCE);
	t.join();
	puts(g_fired ? "ok" : "failed");
	fflush(stdout);
	return g_fired ? 0 : 1;
}

int bind_name(const char *name, bool abstract)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un a;
	memset(&a, 0, sizeof(a));
	a.sun_family = AF_UNIX;
	snprintf(a.sun_path + (abstract ? 1 : 0), sizeof(a.sun_path) - 1, "%s", name);
	socklen_t len = abstract ? (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 +
					       strlen(name))
				 : (socklen_t)sizeof(a);
	if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), len) != 0) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

int plant(int first, int count, const char *addr)
{
	int n = 0;
	for (int i = 0; i < count; i++) {
		char path[108];
		snprintf(path, sizeof(path), "/tmp/inet_triger_%d_%s", first + i, addr);
		if (i < count / 2) {
			int fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0644);
			if (fd >= 0 && close(fd) == 0)
				n++;
		} else {
			int fd = bind_name(path, false);
			if (fd >= 0 && close(fd) == 0)
				n++;
		}
		if (bind_name(path, true) >= 0)
			n++;
	}
	printf("planted %d\n", n);
	fflush(stdout);
	for (;;)
		pause();
}

int burn(int n)
{
	for (int i = 0; i < n; i++) {
		pid_t p = fork();
		if (p == 0)
			_exit(0);
		if (p > 0)
			waitpid(p, nullptr, 0);
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 1)
		return run_loop();
	if (argc == 5 && strcmp(argv[1], "plant") == 0)
		return plant(atoi(argv[2]), atoi(argv[3]), argv[4]);
	if (argc == 3 && strcmp(argv[1], "burn") == 0)
		return burn(atoi(argv[2]));
	fprintf(stderr, "usage: %s [plant FIRST COUNT ADDRESS | burn N]\n", argv[0]);
	return 2;
}
