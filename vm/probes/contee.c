/*
 * Console capture of the monitor's boot mode.  Process 1 writes to the
 * console, which nothing in the guest can read back; this tool takes over
 * what is written to /dev/console (TIOCCONS onto a pseudo-terminal), passes
 * every byte on to the serial port unchanged, so the host log still shows
 * it, and keeps a copy with each line stamped with the monotonic clock
 * (the kernel's uptime), "[SECONDS.MICROS] text", for the scenarios.
 *
 *   contee start LOG         take over the console; returns once it has
 *   contee wait LOG ERE SECONDS [FIRST]
 *                            waits until a line of LOG from line number
 *                            FIRST on (default 1) matches the extended
 *                            regular expression ERE (the text after the
 *                            stamp); prints "LINENO [STAMP] text", exit 0;
 *                            exit 1 when SECONDS pass first
 *
 * The redirection stays non-blocking: if the copy stalls, writes to the
 * console fail instead of blocking process 1.  Unlike a descriptor of the
 * serial port, the console survives the hang-up that the end of the login
 * shell brings, so the scenarios write their own lines to it as well.
 */
#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <linux/magic.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define SERIAL "/dev/ttyAMA0"

static double now_s(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);

		if (w < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		p += w;
		n -= (size_t)w;
	}
	return 0;
}

/*
 * The serial port is hung up whenever the console's session leader (the
 * login shell) ends; a fresh open works again.
 */
static void to_serial(int *serial, const char *p, size_t n)
{
	if (*serial >= 0 && write_all(*serial, p, n) == 0)
		return;
	if (*serial >= 0)
		close(*serial);
	*serial = open(SERIAL, O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (*serial >= 0)
		write_all(*serial, p, n);
}

/*
 * The pseudo-terminal master.  Newer kernels give every devpts mount its
 * own /dev/pts/ptmx; 4.4 (without multiple instances) has one devpts, no
 * ptmx inside it and no ptmxmode= option, and its masters come from
 * /dev/ptmx (5, 2), which the bare /dev of process 1 may lack.
 */
static int open_ptmx(void)
{
	struct statfs fs;

	if (statfs("/dev/pts", &fs) != 0 || fs.f_type != DEVPTS_SUPER_MAGIC) {
		mkdir("/dev/pts", 0755);
		if (mount("devpts", "/dev/pts", "devpts", 0,
			  "ptmxmode=0666,mode=0620") != 0 &&
		    (errno != EINVAL ||
		     mount("devpts", "/dev/pts", "devpts", 0, "mode=0620") != 0))
			return -1;
	}
	if (access("/dev/pts/ptmx", F_OK) == 0)
		return open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (access("/dev/ptmx", F_OK) != 0 &&
	    mknod("/dev/ptmx", S_IFCHR | 0666, makedev(5, 2)) != 0)
		return -1;
	return open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

static int open_pty(int *slave)
{
	int m;
	char name[64];
	unsigned int n;
	struct termios t;

	m = open_ptmx();
	if (m < 0)
		return -1;
	if (ioctl(m, TIOCGPTN, &n) != 0) {
		close(m);
		return -1;
	}
	n = 0;
	if (ioctl(m, TIOCSPTLCK, &n) != 0) {
		close(m);
		return -1;
	}
	if (ioctl(m, TIOCGPTN, &n) != 0) {
		close(m);
		return -1;
	}
	snprintf(name, sizeof(name), "/dev/pts/%u", n);
	*slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (*slave < 0) {
		close(m);
		return -1;
	}
	/* Bytes pass as written: the serial port adds its own line ends. */
	if (tcgetattr(*slave, &t) == 0) {
		cfmakeraw(&t);
		tcsetattr(*slave, TCSANOW, &t);
	}
	return m;
}

static int start(const char *log)
{
	int master, slave, serial, out, ready[2];
	char line[4096];
	size_t used = 0;
	double stamp = 0;
	pid_t pid;

	master = open_pty(&slave);
	if (master < 0) {
		perror("contee: pseudo-terminal");
		return 1;
	}
	serial = open(SERIAL, O_WRONLY | O_NOCTTY | O_CLOEXEC);
	out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (serial < 0 || out < 0) {
		perror("contee: open");
		return 1;
	}
	if (pipe(ready) != 0)
		return 1;
	pid = fork();
	if (pid < 0)
		return 1;
	if (pid > 0) {
		char c;

		close(ready[1]);
		return read(ready[0], &c, 1) == 1 ? 0 : 1;
	}
	setsid();
	signal(SIGHUP, SIG_IGN);
	signal(SIGTERM, SIG_IGN);
	signal(SIGINT, SIG_IGN);
	if (ioctl(slave, TIOCCONS) != 0) {
		perror("contee: TIOCCONS");
		_exit(1);
	}
	write_all(ready[1], "r", 1);
	close(ready[1]);
	for (;;) {
		char buf[1024];
		ssize_t n = read(master, buf, sizeof(buf));
		ssize_t i;

		if (n < 0) {
			if (errno == EINTR || errno == EAGAIN)
				continue;
			if (errno == EIO) {	/* no slave open: cannot happen */
				sleep(1);
				continue;
			}
			_exit(1);
		}
		to_serial(&serial, buf, (size_t)n);
		for (i = 0; i < n; i++) {
			char c = buf[i];

			if (used == 0)
				stamp = now_s();
			if (c == '\r')
				continue;
			if (c != '\n' && used < sizeof(line) - 1) {
				line[used++] = c;
				continue;
			}
			if (c == '\n') {
				char head[32];
				int h = snprintf(head, sizeof(head), "[%12.6f] ",
						 stamp);

				line[used++] = '\n';
				write_all(out, head, (size_t)h);
				write_all(out, line, used);
				used = 0;
			}
		}
	}
}

static int wait_for(const char *log, const char *ere, double seconds,
		    long first)
{
	double end = now_s() + seconds;
	regex_t re;
	long lineno = 0;
	char line[4200];
	FILE *f = NULL;

	if (regcomp(&re, ere, REG_EXTENDED | REG_NOSUB) != 0) {
		fprintf(stderr, "contee: bad expression '%s'\n", ere);
		return 2;
	}
	for (;;) {
		if (!f)
			f = fopen(log, "r");
		if (f) {
			long pos = ftell(f);

			while (fgets(line, sizeof(line), f)) {
				size_t len = strlen(line);
				const char *text = strchr(line, ']');

				if (len == 0 || line[len - 1] != '\n') {
					/* partly written: read it again */
					fseek(f, pos, SEEK_SET);
					break;
				}
				pos = ftell(f);
				lineno++;
				line[len - 1] = '\0';
				text = text && text[1] == ' ' ? text + 2 : line;
				if (lineno >= first &&
				    regexec(&re, text, 0, NULL, 0) == 0) {
					printf("%ld %s\n", lineno, line);
					return 0;
				}
			}
			clearerr(f);
		}
		if (now_s() >= end)
			return 1;
		usleep(50000);
	}
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "start"))
		return start(argv[2]);
	if ((argc == 5 || argc == 6) && !strcmp(argv[1], "wait"))
		return wait_for(argv[2], argv[3], atof(argv[4]),
				argc == 6 ? atol(argv[5]) : 1);
	fprintf(stderr, "usage: contee start LOG | contee wait LOG ERE SECONDS [FIRST]\n");
	return 2;
}
