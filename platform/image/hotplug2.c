/*
 * /sbin/hotplug2 of the device image: a small device manager.
 *
 *   hotplug2 [--set-rules-file FILE] [--persistent | --no-persistent]
 *            [--set-coldplug-cmd CMD] [--no-coldplug] [--max-children N]
 *            [--override] [&]
 *
 * It listens on the kernel's uevent netlink socket and keeps /dev in step
 * with the kernel: an "add" event that carries DEVNAME, MAJOR and MINOR
 * creates the node (block for SUBSYSTEM=block, else character; DEVMODE or
 * 0600), a "remove" event deletes it.  Before that it runs the cold-plug
 * command (which makes the kernel replay an "add" event for every device
 * present, see udevtrigger) and waits for it.  The cold plug is over when
 * the events the kernel had sent by the trigger's end are handled (its
 * count, /sys/kernel/uevent_seqnum, against the events' SEQNUM; see
 * coldplug.h), not after a quiet time.  With --no-persistent it then
 * ends; with --persistent it goes on for as long as it lives, in the
 * foreground.
 *
 * The rules file is only checked for readability (a missing one is
 * reported and the built-in node rule applies alone); the stand-in has
 * no rule language.  Events are handled one at a time, so --max-children
 * is accepted and has nothing to limit.  A last argument "&", as a
 * launcher without a shell passes it, is ignored.  Every node made or
 * removed is logged to HOTPLUG2_LOG, and the end of the cold plug with
 * its time on the monotonic clock.  Messages from anything but the kernel
 * (another process on the same group) are ignored.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "coldplug.h"
#include "standin_record.h"

#define HOTPLUG2_LOG "/tmp/hotplug2.log"
#define DEV_ROOT "/dev"
/*
 * How long the cold plug waits for an event it counts on: past this, the
 * event was not for this socket (or was dropped) and the cold plug ends.
 * Without the kernel's count, the quiet time that ends it.
 */
#define WAIT_MS 500

static void note(const char *fmt, ...)
{
	char line[512];
	va_list ap;
	int fd, n;

	va_start(ap, fmt);
	n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	if (n > (int)sizeof(line) - 2)
		n = (int)sizeof(line) - 2;
	line[n++] = '\n';
	fd = open(HOTPLUG2_LOG, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	if (write(fd, line, (size_t)n) < 0) {
		/* the log is only an observation */
	}
	close(fd);
}

static int open_uevent_socket(void)
{
	struct sockaddr_nl sa;
	int fd, size = 4 << 20;

	fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC,
		    NETLINK_KOBJECT_UEVENT);
	if (fd < 0)
		return -1;
	/* Cold plug replays every device at once: room for all of them. */
	if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)))
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
	memset(&sa, 0, sizeof(sa));
	sa.nl_family = AF_NETLINK;
	sa.nl_groups = 1;
	if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

static int number(const char *s, unsigned long max, unsigned long *out)
{
	char *end;

	if (!s || !*s)
		return -1;
	errno = 0;
	*out = strtoul(s, &end, 10);
	return errno || *end || *out > max ? -1 : 0;
}

/* DEVNAME stays under /dev: no "..", no absolute name. */
static int node_path(char *out, size_t size, const char *devname)
{
	int n;

	if (!devname[0] || devname[0] == '/' || strstr(devname, ".."))
		return -1;
	n = snprintf(out, size, "%s/%s", DEV_ROOT, devname);
	return n > 0 && (size_t)n < size ? 0 : -1;
}

static void make_parents(char *path)
{
	char *p;

	for (p = path + strlen(DEV_ROOT) + 1; (p = strchr(p, '/')); p++) {
		*p = '\0';
		mkdir(path, 0755);
		*p = '/';
	}
}

static void handle(const struct uevent *ev, void *arg)
{
	char path[PATH_MAX];
	unsigned long maj, min, mode = 0600;
	struct stat st;
	mode_t type;
	dev_t dev;

	(void)arg;
	if (!ev->devname || number(ev->major, 4095, &maj) ||
	    number(ev->minor, 1048575, &min))
		return;
	if (node_path(path, sizeof(path), ev->devname))
		return;
	type = ev->subsystem && !strcmp(ev->subsystem, "block") ? S_IFBLK
								 : S_IFCHR;
	dev = makedev(maj, min);
	if (!strcmp(ev->action, "remove")) {
		if (lstat(path, &st) == 0 && (st.st_mode & S_IFMT) == type &&
		    st.st_rdev == dev && unlink(path) == 0)
			note("remove %s %c %lu %lu", path,
			     type == S_IFBLK ? 'b' : 'c', maj, min);
		return;
	}
	if (strcmp(ev->action, "add"))
		return;
	if (ev->devmode) {
		char *end;
		unsigned long m = strtoul(ev->devmode, &end, 8);

		if (!*end && m <= 07777)
			mode = m;
	}
	if (lstat(path, &st) == 0) {
		if ((st.st_mode & S_IFMT) == type && st.st_rdev == dev)
			return;	/* already there, e.g. from the image */
		unlink(path);
	}
	make_parents(path);
	if (mknod(path, type | (mode_t)mode, dev) != 0) {
		note("add %s failed: %s", path, strerror(errno));
		return;
	}
	chmod(path, (mode_t)mode);	/* past the umask */
	note("add %s %c %lu %lu", path, type == S_IFBLK ? 'b' : 'c', maj, min);
}

/* The uevent socket as the cold plug's source of events. */
static ssize_t socket_recv(void *ctx, char *buf, size_t size, int wait_ms,
			   int *kernel)
{
	struct pollfd p = {.fd = *(int *)ctx, .events = POLLIN};
	struct sockaddr_nl from;
	socklen_t flen = sizeof(from);
	ssize_t n;
	int r = poll(&p, 1, wait_ms);

	if (r <= 0)
		return r; /* -1 with errno, EINTR included; 0: none came */
	n = recvfrom(p.fd, buf, size - 1, 0, (struct sockaddr *)&from, &flen);
	if (n < 0)
		return -1;
	if (n == 0) {
		/* an empty datagram is nobody's event; 0 means none came */
		errno = EAGAIN;
		return -1;
	}
	buf[n] = '\0';
	/* Only the kernel's own events make nodes. */
	*kernel = from.nl_pid == 0;
	return n;
}

static int kernel_sent(void *ctx, unsigned long long *count)
{
	(void)ctx;
	return uevent_seqnum_read(UEVENT_SEQNUM_FILE, count);
}

static double uptime_s(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Handles the events of the cold plug that has just run. */
static void settle(int fd)
{
	struct uevent_source src = {socket_recv, kernel_sent, &fd};
	struct coldplug_result res;

	if (coldplug_settle(&src, handle, NULL, WAIT_MS, &res) != 0) {
		fprintf(stderr, "hotplug2: uevent socket: %s\n",
			strerror(errno));
		return;
	}
	if (res.lost)
		note("uevent queue overflowed %u times: events lost", res.lost);
	switch (res.end) {
	case COLDPLUG_CAUGHT_UP:
		note("cold plug done at %.6f: caught up with event %llu, %u handled",
		     uptime_s(), res.target, res.handled);
		break;
	case COLDPLUG_MISSING:
		note("cold plug done at %.6f: event %llu never came (last %llu), %u handled",
		     uptime_s(), res.target, res.seen, res.handled);
		break;
	case COLDPLUG_QUIET:
		note("cold plug done at %.6f: no event count, quiet for %d ms, %u handled",
		     uptime_s(), WAIT_MS, res.handled);
		break;
	}
}

/* Handles events as they come, for as long as the socket lives. */
static int follow(int fd)
{
	char buf[8192 + 1];
	struct uevent ev;

	for (;;) {
		int kernel = 0;
		ssize_t n = socket_recv(&fd, buf, sizeof(buf), -1, &kernel);

		if (n < 0) {
			if (errno == EINTR || errno == EAGAIN)
				continue;
			if (errno == ENOBUFS) {
				note("uevent queue overflowed: events lost");
				continue;
			}
			return -1;
		}
		if (n > 0 && kernel && uevent_parse(buf, (size_t)n, &ev) == 0)
			handle(&ev, NULL);
	}
}

static int run_coldplug(const char *cmd)
{
	int status;
	pid_t pid = fork();

	if (pid < 0)
		return -1;
	if (pid == 0) {
		char *argv[] = { (char *)cmd, NULL };

		execv(cmd, argv);
		fprintf(stderr, "hotplug2: cannot run %s: %s\n", cmd,
			strerror(errno));
		_exit(127);
	}
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

static int usage(const char *why)
{
	fprintf(stderr, "hotplug2: %s\n"
		"usage: hotplug2 [--set-rules-file FILE] [--persistent|--no-persistent]\n"
		"                [--set-coldplug-cmd CMD] [--no-coldplug]\n"
		"                [--max-children N] [--override] [&]\n", why);
	return 2;
}

int main(int argc, char **argv)
{
	const char *rules = "/etc/hotplug2.rules";
	const char *coldplug = "/sbin/udevtrigger";
	int persistent = 0, do_coldplug = 1, fd, i;
	unsigned long children;

	standin_record_argv(argc, argv);
	/* A launcher without a shell passes the "&" along. */
	if (argc > 1 && !strcmp(argv[argc - 1], "&"))
		argc--;
	for (i = 1; i < argc; i++) {
		const char *a = argv[i];
		const char *val = i + 1 < argc ? argv[i + 1] : NULL;

		if (!strcmp(a, "--persistent")) {
			persistent = 1;
		} else if (!strcmp(a, "--no-persistent")) {
			persistent = 0;
		} else if (!strcmp(a, "--no-coldplug")) {
			do_coldplug = 0;
		} else if (!strcmp(a, "--override")) {
			/* rules are built in: nothing to override */
		} else if (!strcmp(a, "--set-rules-file")) {
			if (!val)
				return usage("--set-rules-file needs a file");
			rules = val;
			i++;
		} else if (!strcmp(a, "--set-coldplug-cmd")) {
			if (!val || !val[0])
				return usage("--set-coldplug-cmd needs a command");
			coldplug = val;
			i++;
		} else if (!strcmp(a, "--max-children")) {
			if (number(val, INT_MAX, &children) || !children)
				return usage("--max-children needs a count");
			i++;
		} else {
			fprintf(stderr, "hotplug2: unknown argument '%s'\n", a);
			return usage("bad arguments");
		}
	}
	if (access(rules, R_OK) != 0)
		fprintf(stderr, "hotplug2: rules file %s: %s (built-in rule only)\n",
			rules, strerror(errno));

	fd = open_uevent_socket();
	if (fd < 0) {
		fprintf(stderr, "hotplug2: uevent socket: %s\n", strerror(errno));
		return 1;
	}
	note("start pid %d %s", (int)getpid(),
	     persistent ? "persistent" : "cold plug");
	/* The socket is bound first, so no replayed event is missed. */
	if (do_coldplug && run_coldplug(coldplug) != 0)
		fprintf(stderr, "hotplug2: cold-plug command %s failed\n",
			coldplug);
	/* Without a trigger there is no replay to wait for. */
	if (do_coldplug)
		settle(fd);
	if (!persistent) {
		close(fd);
		return 0;
	}
	for (;;)
		if (follow(fd) < 0) {
			fprintf(stderr, "hotplug2: uevent socket: %s\n",
				strerror(errno));
			sleep(1);
		}
}
