/*
 * Boot sequence of process 1 and the launcher through which it starts
 * every program.  No failure stops the sequence: each prints its message
 * and the next step follows.
 */
#include "monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace monitor {

std::atomic<int> g_ash_pid{0};

namespace {

constexpr size_t k_mkdir_buf = 128;

const char *const k_insmod[] = {"/sbin/insmod", "kmsgbus", nullptr};
const char *const k_mknod[] = {"mknod", "/dev/console", "c", "5", "1", nullptr};
const char *const k_hotplug_cold[] = {
	"/sbin/hotplug2", "--set-rules-file", "/etc/hotplug2-init.rules",
	"--no-persistent", "--set-coldplug-cmd", "/sbin/udevtrigger", nullptr};
/* The trailing "&" reaches the daemon as an argument: no shell is involved. */
const char *const k_hotplug[] = {
	"/sbin/hotplug2", "--set-rules-file", "/etc/hotplug2.rules",
	"--persistent", "--set-coldplug-cmd", "/sbin/udevtrigger",
	"--max-children", "1", "&", nullptr};
const char *const k_main[] = {"/bin/main", nullptr};
const char *const k_ash[] = {"/bin/ash", "--login", nullptr};
const char *const k_sysctl[] = {"/sbin/sysctl", "-p", "-e", nullptr};

/* The signals process 1 ignores; SIGCHLD keeps its default, so that
 * children stay collectable. */
const int k_ignored[] = {SIGINT,  SIGQUIT, SIGTERM, SIGSEGV, SIGPIPE,
			 SIGBUS,  SIGILL,  SIGABRT, SIGFPE,  SIGSYS,
			 SIGTRAP, SIGHUP,  SIGUSR1, SIGUSR2};

/* The console of the shell child, set up before it executes the shell. */
void shell_console()
{
	printf("[%s][%d], %s init session\n", "preinit_run_process", 218,
	       "/bin/ash");
	setsid();
	char path[64];
	memset(path, 0, sizeof(path));
	snprintf(path, sizeof(path), "/dev/%s", "ttySAK0");
	printf("tty name: %s\n", path);
	fflush(stdout);

	close(0);
	int fd = -1;
	for (int i = 0; i < 5 && fd < 0; i++)
		fd = open(path, O_RDWR | O_NONBLOCK, 0600);
	if (fd >= 0) {
		fcntl(fd, F_SETFL, O_RDWR);
		if (fd == 0) {
			dup2(0, 1);
			dup2(0, 2);
			preinit_console_settings(0);
			return;
		}
	}
	printf("can't open %s: %s\n", path, strerror(errno));
	fflush(stdout);
}

} // namespace

int mkdir_recursively(const char *path)
{
	if (!path) {
		puts("input dir_path null");
		return -1;
	}
	size_t len = strlen(path);
	if (len == 0)
		return -1;
	/* The buffer holds 127 characters; a longer path would overrun it. */
	if (len >= k_mkdir_buf) {
		puts("input dir_path too long");
		return -1;
	}
	char buf[k_mkdir_buf];
	memcpy(buf, path, len + 1);
	for (size_t i = 1; i < len; i++) {
		if (buf[i] != '/')
			continue;
		buf[i] = '\0';
		if (access(buf, F_OK) != 0)
			mkdir(buf, 0777);
		buf[i] = '/';
	}
	if (access(buf, F_OK) != 0)
		mkdir(buf, 0777);
	return 0;
}

int preinit_console_settings(int fd)
{
	struct termios t;
	if (tcgetattr(fd, &t) != 0)
		return -1;
	t.c_iflag = ICRNL | IXOFF;
	t.c_oflag = OPOST | ONLCR;
	t.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS;
	t.c_cflag |= CREAD | HUPCL | CLOCAL;
	t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	t.c_line = 0;
	t.c_cc[VINTR] = 3;
	t.c_cc[VQUIT] = 28;
	t.c_cc[VERASE] = 127;
	t.c_cc[VKILL] = 21;
	t.c_cc[VEOF] = 4;
	t.c_cc[VSTART] = 17;
	t.c_cc[VSTOP] = 19;
	t.c_cc[VSUSP] = 26;
	return tcsetattr(fd, TCSANOW, &t);
}

int preinit_run_process(const char *path, const char *const argv[], int wait)
{
	/* Nothing buffered may be printed twice, by parent and child. */
	fflush(stdout);
	pid_t pid = fork();
	bool is_ash = strcmp(path, "/bin/ash") == 0;
	/* Before the line below: a write to a slow console can outlast a
	 * shell that ends at once, and the recycle thread must know the
	 * child it collects is the shell, or no shell is started again. */
	if (pid > 0 && is_ash)
		g_ash_pid.store(pid, std::memory_order_relaxed);
	if (pid > 0 && strcmp(path, "/bin/main") == 0)
		main_launched(pid);
	printf("create son pid=%d, process=%s\n", static_cast<int>(pid), path);
	fflush(stdout);
	if (pid < 0) {
		printf("[%s][%d], fork error\n", "preinit_run_process", 211);
		fflush(stdout);
		return -1;
	}
	if (pid > 0) {
		if (wait) {
			pid_t got = waitpid(pid, nullptr, 0);
			printf("monitor father collect son pid=%d\n",
			       static_cast<int>(got));
			fflush(stdout);
		}
		return 0;
	}

	/*
	 * The signals process 1 ignores stay ignored across exec.  The
	 * console shell is an interactive login: it and what it runs get the
	 * default dispositions, so that Ctrl-C interrupts a foreground
	 * program.  Every other program keeps what it inherits; /bin/main in
	 * particular has always run with SIGPIPE ignored and may rely on it.
	 */
	if (is_ash) {
		for (int sig : k_ignored)
			signal(sig, SIG_DFL);
		shell_console();
	}
	printf("process=%s\n", path);
	fflush(stdout);
	execvp(path, const_cast<char *const *>(argv));

	int err = errno;
	printf("[%s][%d],execvp cmd=%s error, ", "preinit_run_process", 225, path);
	printf("arg_list=");
	for (int i = 0; argv[i]; i++)
		printf(" %s", argv[i]);
	printf("\nerrno=%d, %s\n", err, strerror(err));
	fflush(stdout);
	/*
	 * 127, as a shell reports a command it could not run.  _exit: the
	 * child is a copy of process 1 and must run none of its exit work.
	 */
	_exit(PREINIT_EXEC_FAILED);
}

int preinit_mount(void)
{
	if (mount("proc", "/proc", "proc", MS_NOATIME, nullptr) != 0)
		printf("[%s][%d], mount proc error\n", "preinit_mount", 261);
	if (mount("sysfs", "/sys", "sysfs", MS_NOATIME, nullptr) != 0)
		printf("[%s][%d], mount sysfs error\n", "preinit_mount", 267);
	if (mount("tmpfs", "/tmp", "tmpfs", MS_NOATIME,
		  "size=5242880,mode=1777") != 0)
		printf("[%s][%d], mount tmpfs to /tmp error\n", "preinit_mount",
		       273);
	fflush(stdout);
	return 0;
}

int monitor_boot(void)
{
	/* The console is a terminal, so lines go out as they end; the few
	 * messages without a line break are flushed where they are printed.
	 * A size of 0 leaves uClibc's stdout without a buffer, each piece of
	 * a line a write of its own that children's lines can split. */
	setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

	preinit_mount();
	mkdir_recursively("/var/run");
	mkdir_recursively("/var/log");
	mkdir_recursively("/var/lock");
	mkdir_recursively("/tmp/usbdisk");
	preinit_run_process("/sbin/insmod", k_insmod, 1);
	preinit_run_process("mknod", k_mknod, 1);
	preinit_run_process("/sbin/hotplug2", k_hotplug_cold, 1);
	preinit_run_process("/sbin/hotplug2", k_hotplug, 0);
	mkdir_recursively("/dev/shm");
	for (int sig : k_ignored)
		signal(sig, SIG_IGN);

	monitor_init();

	if (preinit_run_process("/bin/main", k_main, 0) < 0) {
		printf("[%s][%d], start main error\n", "main", 662);
		fflush(stdout);
	}
	int ash = preinit_run_process("/bin/ash", k_ash, 0);
	if (ash < 0) {
		printf("[%s][%d], start ash error\n", "main", 670);
		fflush(stdout);
	}
	if (access("/etc/sysctl.conf", F_OK) == 0)
		preinit_run_process("/sbin/sysctl", k_sysctl, 0);

	monitor_loop();

	puts("Error, Kernel No.1 Process, should not be here!!!");
	fflush(stdout);
	return ash;
}

} // namespace monitor
