/*
 * devwait of the device image: the start-up's wait for the device nodes
 * that the device manager makes from a driver's events.
 *
 *   devwait [-t SECONDS] NODE...
 *
 * Returns as soon as every NODE is a character device node, woken by the
 * creation of each (inotify on the nodes' directories, which must exist),
 * not by polling; at most SECONDS (default 10) pass.  Exit status 0 when
 * all are there, 1 when the time ran out (the missing ones are named on
 * standard error), 2 on a usage error.
 */
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int usage(const char *why)
{
	fprintf(stderr, "devwait: %s\nusage: devwait [-t SECONDS] NODE...\n",
		why);
	return 2;
}

static long long now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int is_chr(const char *path)
{
	struct stat st;

	return stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

/* Watches the directory of path for entries that appear or change. */
static int watch_dir(int fd, const char *path)
{
	char dir[PATH_MAX];
	const char *slash = strrchr(path, '/');
	size_t n = slash ? (size_t)(slash - path) : 1;

	if (!slash) {
		strcpy(dir, ".");
	} else if (n == 0) {
		strcpy(dir, "/");
	} else if (n < sizeof(dir)) {
		memcpy(dir, path, n);
		dir[n] = '\0';
	} else {
		errno = ENAMETOOLONG;
		return -1;
	}
	/* IN_ATTRIB: a node made under another name and mode, then fixed. */
	if (inotify_add_watch(fd, dir, IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0)
		return -1;
	return 0;
}

int main(int argc, char **argv)
{
	long seconds = 10;
	long long deadline;
	int fd, i, first = 1;

	if (argc > 1 && !strcmp(argv[1], "-t")) {
		char *end;

		if (argc < 3)
			return usage("-t needs seconds");
		errno = 0;
		seconds = strtol(argv[2], &end, 10);
		if (errno || !*argv[2] || *end || seconds < 0 || seconds > 3600)
			return usage("-t takes 0 to 3600 seconds");
		first = 3;
	}
	if (first >= argc)
		return usage("no node named");
	/* Watched before the first look: a node made in between still wakes. */
	fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
	if (fd < 0) {
		fprintf(stderr, "devwait: inotify: %s\n", strerror(errno));
		return 1;
	}
	for (i = first; i < argc; i++)
		if (watch_dir(fd, argv[i]) != 0) {
			fprintf(stderr,
				"devwait: cannot watch the directory of %s: %s\n",
				argv[i], strerror(errno));
			return 2;
		}
	deadline = now_ms() + seconds * 1000;
	for (;;) {
		char buf[4096];
		struct pollfd p = {.fd = fd, .events = POLLIN};
		long long left;
		int missing = 0;

		for (i = first; i < argc; i++)
			missing += !is_chr(argv[i]);
		if (!missing)
			return 0;
		left = deadline - now_ms();
		if (left <= 0 || poll(&p, 1, (int)left) == 0)
			break;
		/* Whatever changed, the nodes are looked at again. */
		while (read(fd, buf, sizeof(buf)) > 0)
			;
	}
	for (i = first; i < argc; i++)
		if (!is_chr(argv[i]))
			fprintf(stderr, "devwait: no %s after %ld s\n", argv[i],
				seconds);
	return 1;
}
