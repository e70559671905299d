/* The launcher and the boot helpers on the host: children started by path,
 * their diagnostics, the monitor's own directory helper, and the shell's
 * terminal settings applied to a pseudo-terminal. */
#include "monitor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <pty.h>
#include <stdlib.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "nl_fabric.h"
#include "sim_seam.h"
#include "test_stdout.h"

namespace {

int rm_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

class Boot : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/qiro-boot-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
	}
	void TearDown() override
	{
		nftw(dir_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
	}
	bool is_dir(const std::string &p)
	{
		struct stat st;
		return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
	}
	std::string dir_;
};

int count(const std::string &text, const std::string &what)
{
	int n = 0;
	for (size_t p = text.find(what); p != std::string::npos;
	     p = text.find(what, p + 1))
		n++;
	return n;
}

TEST_F(Boot, LauncherWaitsAndBothSidesAnnounceTheChild)
{
	const char *const argv[] = {"sh", "-c", "exit 0", nullptr};
	StdoutCapture cap;
	EXPECT_EQ(0, monitor::preinit_run_process("/bin/sh", argv, 1));
	std::string out = cap.finish();
	EXPECT_EQ(1, count(out, "create son pid=0, process=/bin/sh\n")) << out;
	EXPECT_EQ(2, count(out, "create son pid=")) << out;
	EXPECT_EQ(3, count(out, "process=/bin/sh\n")) << out;
	EXPECT_EQ(1, count(out, "monitor father collect son pid=")) << out;
	// The child's line comes before it runs its program.
	EXPECT_LT(out.find("create son pid=0"), out.rfind("process=/bin/sh\n"));
}

TEST_F(Boot, MissingProgramGivesTheThreePartDiagnosticAndStatus127)
{
	const char *const argv[] = {"/nonexistent/main", nullptr};
	StdoutCapture cap;
	EXPECT_EQ(0, monitor::preinit_run_process("/nonexistent/main", argv, 0));
	int status = 0;
	pid_t got = wait(&status);
	std::string out = cap.finish();
	ASSERT_GT(got, 0);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(PREINIT_EXEC_FAILED, WEXITSTATUS(status));
	EXPECT_NE(std::string::npos,
		  out.find("[preinit_run_process][225],execvp cmd=/nonexistent/main "
			   "error, arg_list= /nonexistent/main\nerrno=2, "))
		<< out;
	EXPECT_EQ(std::string::npos, out.find("start main error"));
}

// The shell's child without a console: it says so and still executes the
// shell.  Only where neither exists, so that no real shell takes a console.
TEST_F(Boot, ShellChildWithoutAConsoleSaysSoAndGoesOn)
{
	if (access("/bin/ash", F_OK) == 0 || access("/dev/ttySAK0", F_OK) == 0)
		GTEST_SKIP() << "a shell or the console exists here";
	const char *const argv[] = {"/bin/ash", "--login", nullptr};
	monitor::g_ash_pid.store(0);
	StdoutCapture cap;
	EXPECT_EQ(0, monitor::preinit_run_process("/bin/ash", argv, 0));
	int status = 0;
	pid_t got = wait(&status);
	std::string out = cap.finish();
	EXPECT_EQ(got, monitor::g_ash_pid.load());
	// The parent's own line may land anywhere among the child's.
	std::string parent = "create son pid=" + std::to_string(got) +
			     ", process=/bin/ash\n";
	size_t at = out.find(parent);
	EXPECT_NE(std::string::npos, at) << out;
	if (at != std::string::npos)
		out.erase(at, parent.size());
	EXPECT_NE(std::string::npos,
		  out.find("[preinit_run_process][218], /bin/ash init session\n"
			   "tty name: /dev/ttySAK0\n"
			   "can't open /dev/ttySAK0: No such file or directory\n"
			   "process=/bin/ash\n"))
		<< out;
	EXPECT_NE(std::string::npos, out.find("arg_list= /bin/ash --login\nerrno=2"));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == PREINIT_EXEC_FAILED);
}

// The shell's pid is stored before the parent's console line: a console
// slow enough to hold that line past the shell's end must not make the
// recycle thread take the shell for some other child.  Here the line
// cannot be written at all (a full pipe) while the pid is looked for.
TEST_F(Boot, ShellPidIsKnownBeforeTheParentsLine)
{
	if (access("/bin/ash", F_OK) == 0 || access("/dev/ttySAK0", F_OK) == 0)
		GTEST_SKIP() << "a shell or the console exists here";
	int fds[2];
	ASSERT_EQ(0, pipe(fds));
	fcntl(fds[1], F_SETFL, O_NONBLOCK);
	char chunk[4096] = {0};
	while (write(fds[1], chunk, sizeof(chunk)) > 0) {
	}
	while (write(fds[1], chunk, 1) > 0) {
	}
	fcntl(fds[1], F_SETFL, 0);
	fflush(stdout);
	int saved = dup(1);
	dup2(fds[1], 1);
	close(fds[1]);

	monitor::g_ash_pid.store(0);
	const char *const argv[] = {"/bin/ash", "--login", nullptr};
	int rc = -2;
	std::thread launch([&] {
		rc = monitor::preinit_run_process("/bin/ash", argv, 0);
	});
	int seen = 0;
	for (int i = 0; i < 200 && !seen; i++) {
		seen = monitor::g_ash_pid.load();
		usleep(10000);
	}
	std::thread drain([&] {
		char buf[4096];
		while (read(fds[0], buf, sizeof(buf)) > 0) {
		}
	});
	launch.join();
	dup2(saved, 1);
	close(saved);
	int status = 0;
	pid_t got = wait(&status);
	drain.join();
	close(fds[0]);
	EXPECT_EQ(0, rc);
	EXPECT_GT(seen, 0) << "no pid while the parent's line was held";
	EXPECT_EQ(got, seen);
	EXPECT_EQ(got, monitor::g_ash_pid.load());
}

// The whole boot in a mount namespace of its own, where /proc, /sys and
// /tmp are already mounted (as on a monitor started twice): whatever the
// mounts give, it runs to the end and, when the loop fails, says so and
// returns the shell start's result.  /etc is hidden, so that no loader of
// the host's kernel parameters runs.
TEST_F(Boot, BootOverMountedFileSystemsRunsToTheEndAndReturnsTheShellResult)
{
	if (geteuid() != 0 || access("/bin/ash", F_OK) == 0 ||
	    access("/bin/main", F_OK) == 0)
		GTEST_SKIP() << "needs root, and no shell or /bin/main here";
	int out[2];
	ASSERT_EQ(0, pipe(out));
	fflush(stdout);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		dup2(out[1], 1);
		close(out[0]);
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
			  nullptr) != 0 ||
		    mount("tmpfs", "/etc", "tmpfs", 0, "size=64k") != 0)
			_exit(77);
		// The host's insmod takes "kmsgbus" for a file: there is none
		// in an empty directory.
		if (chdir(dir_.c_str()) != 0)
			_exit(77);
		nlfab::install();
		Sim sim;
		Sim::current() = &sim;
		sim.select_script = {0, -EBADF};
		monitor::monitor_seam seam = sim.seam();
		monitor::set_seam(&seam);
		int rc = monitor::monitor_boot();
		printf("boot gave %d\n", rc);
		fflush(stdout);
		_exit(0);
	}
	close(out[1]);
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = read(out[0], buf, sizeof(buf))) > 0)
		text.append(buf, static_cast<size_t>(n));
	close(out[0]);
	int status = 0;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	ASSERT_TRUE(WIFEXITED(status));
	if (WEXITSTATUS(status) == 77)
		GTEST_SKIP() << "no mount namespace here";
	EXPECT_EQ(0, WEXITSTATUS(status)) << text;
	// Every step ran: module loader, cold plug, endpoint, application,
	// shell, loop, in this order.
	const char *steps[] = {
		"process=/sbin/insmod\n",
		"process=mknod\n",
		"process=/sbin/hotplug2\n",
		"Monitor: create event handler ok.\n",
		"process=/bin/main\n",
		"process=/bin/ash\n",
		"monitor: select error, abort.\n",
		"Error, Kernel No.1 Process, should not be here!!!\n",
		"boot gave 0\n"};
	size_t at = 0;
	for (const char *step : steps) {
		size_t p = text.find(step, at);
		EXPECT_NE(std::string::npos, p)
			<< step << " after " << at << "\n"
			<< text;
		if (p != std::string::npos)
			at = p;
	}
	EXPECT_EQ(0, count(text, "start main error"));
	EXPECT_EQ(0, count(text, "start ash error"));
	EXPECT_EQ(0, count(text, "/sbin/sysctl"));
}

TEST_F(Boot, ArgumentVectorReachesTheProgramUnchanged)
{
	std::string file = dir_ + "/args";
	std::string script = "printf '%s|' \"$0\" \"$@\" >" + file;
	const char *const argv[] = {"sh", "-c", script.c_str(), "a b", "&", nullptr};
	StdoutCapture cap;
	EXPECT_EQ(0, monitor::preinit_run_process("sh", argv, 1));
	cap.finish();
	FILE *f = fopen(file.c_str(), "r");
	ASSERT_NE(nullptr, f);
	char buf[128] = {0};
	ASSERT_NE(nullptr, fgets(buf, sizeof(buf), f));
	fclose(f);
	EXPECT_STREQ("a b|&|", buf);
}

TEST_F(Boot, MkdirCreatesAncestorsAndRefusesWhatDoesNotFit)
{
	std::string p = dir_ + "/a/b/c";
	EXPECT_EQ(0, monitor::mkdir_recursively(p.c_str()));
	EXPECT_TRUE(is_dir(dir_ + "/a") && is_dir(dir_ + "/a/b") && is_dir(p));
	EXPECT_EQ(0, monitor::mkdir_recursively(p.c_str()));
	EXPECT_EQ(0, monitor::mkdir_recursively((dir_ + "/t/").c_str()));
	EXPECT_TRUE(is_dir(dir_ + "/t"));

	StdoutCapture cap;
	EXPECT_EQ(-1, monitor::mkdir_recursively(nullptr));
	EXPECT_EQ(-1, monitor::mkdir_recursively(""));
	// 127 characters fit the 128-byte buffer; 128 do not.
	std::string fits = dir_ + "/";
	fits += std::string(127 - fits.size(), 'x');
	std::string too_long = fits + "y";
	EXPECT_EQ(0, monitor::mkdir_recursively(fits.c_str()));
	EXPECT_TRUE(is_dir(fits));
	EXPECT_EQ(-1, monitor::mkdir_recursively(too_long.c_str()));
	EXPECT_FALSE(is_dir(too_long));
	EXPECT_EQ("input dir_path null\ninput dir_path too long\n", cap.finish());
}

TEST_F(Boot, ShellTerminalSettings)
{
	int master, slave;
	ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
	struct termios before;
	ASSERT_EQ(0, tcgetattr(slave, &before));
	ASSERT_EQ(0, monitor::preinit_console_settings(slave));
	struct termios t;
	ASSERT_EQ(0, tcgetattr(slave, &t));
	EXPECT_EQ(tcflag_t(ICRNL | IXOFF), t.c_iflag);
	EXPECT_EQ(tcflag_t(OPOST | ONLCR), t.c_oflag);
	tcflag_t kept = CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS;
	EXPECT_EQ((before.c_cflag & kept) | CREAD | HUPCL | CLOCAL, t.c_cflag);
	EXPECT_EQ(tcflag_t(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN),
		  t.c_lflag);
	EXPECT_EQ(0, t.c_line);
	const struct {
		int index;
		cc_t value;
	} cc[] = {{VINTR, 3}, {VQUIT, 28}, {VERASE, 127}, {VKILL, 21},
		  {VEOF, 4},  {VSTART, 17}, {VSTOP, 19},  {VSUSP, 26}};
	for (const auto &c : cc)
		EXPECT_EQ(c.value, t.c_cc[c.index]) << c.index;
	EXPECT_EQ(before.c_cc[VMIN], t.c_cc[VMIN]);
	EXPECT_EQ(before.c_cc[VWERASE], t.c_cc[VWERASE]);
	close(slave);
	close(master);
}

} // namespace
