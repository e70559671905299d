/* Tests of the file, cache and process helpers on real files in a
 * temporary folder, and with the real shell. */
#define _FILE_OFFSET_BITS 64

#include "libutils.h"
#include "file_seam.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

int rm_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

class Files : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/qiro-file-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		old_umask_ = umask(022);
	}
	void TearDown() override
	{
		umask(old_umask_);
		nftw(dir_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
	}

	std::string path(const std::string &name) const
	{
		return dir_ + "/" + name;
	}
	std::string write_file(const std::string &name, const std::string &data,
			       mode_t mode = 0644)
	{
		std::string p = path(name);
		int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
		EXPECT_GE(fd, 0) << p;
		EXPECT_EQ(write(fd, data.data(), data.size()),
			  static_cast<ssize_t>(data.size()));
		fchmod(fd, mode);
		close(fd);
		return p;
	}
	static std::string read_file(const std::string &p)
	{
		std::string out;
		int fd = open(p.c_str(), O_RDONLY);
		if (fd < 0)
			return "<missing>";
		char buf[4096];
		ssize_t n;
		while ((n = read(fd, buf, sizeof(buf))) > 0)
			out.append(buf, static_cast<size_t>(n));
		close(fd);
		return out;
	}
	static bool exists(const std::string &p)
	{
		struct stat st;
		return lstat(p.c_str(), &st) == 0;
	}
	static mode_t mode_of(const std::string &p)
	{
		struct stat st;
		EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
		return st.st_mode & 07777;
	}

	std::string dir_;
	mode_t old_umask_ = 0;
};

/* ---- qiro_system ---- */

TEST_F(Files, SystemRunsTheCommandAndIgnoresItsStatus)
{
	std::string mark = path("ran");
	const std::string commands[] = {
		"exit 3",
		"qiro-no-such-command-here 2>/dev/null",
		"kill -9 $$", /* the shell dies by a signal */
		"echo ran > " + mark,
	};
	for (const std::string &c : commands)
		EXPECT_EQ(qiro_system(c.c_str()), 0) << c;
	EXPECT_EQ(read_file(mark), "ran\n");
	EXPECT_EQ(qiro_system(nullptr), -1);
}

void on_signal(int) {}

struct signal_state {
	struct sigaction intr, quit;
	sigset_t mask;
};

signal_state current_signal_state()
{
	signal_state s;
	sigaction(SIGINT, nullptr, &s.intr);
	sigaction(SIGQUIT, nullptr, &s.quit);
	pthread_sigmask(SIG_BLOCK, nullptr, &s.mask);
	return s;
}

void expect_same(const signal_state &a, const signal_state &b)
{
	EXPECT_EQ(a.intr.sa_handler, b.intr.sa_handler);
	EXPECT_EQ(a.intr.sa_flags, b.intr.sa_flags);
	EXPECT_EQ(a.quit.sa_handler, b.quit.sa_handler);
	EXPECT_EQ(a.quit.sa_flags, b.quit.sa_flags);
	for (int sig = 1; sig < 32; sig++)
		EXPECT_EQ(sigismember(&a.mask, sig), sigismember(&b.mask, sig))
			<< "signal " << sig;
}

/* Puts a recognisable signal state in place and gives it back after. */
class caller_signals {
public:
	caller_signals()
	{
		struct sigaction act;
		memset(&act, 0, sizeof(act));
		act.sa_handler = on_signal;
		act.sa_flags = SA_RESTART;
		sigaction(SIGINT, &act, &old_int_);
		act.sa_handler = SIG_DFL;
		act.sa_flags = 0;
		sigaction(SIGQUIT, &act, &old_quit_);
		sigset_t usr1;
		sigemptyset(&usr1);
		sigaddset(&usr1, SIGUSR1);
		pthread_sigmask(SIG_BLOCK, &usr1, &old_mask_);
	}
	~caller_signals()
	{
		sigaction(SIGINT, &old_int_, nullptr);
		sigaction(SIGQUIT, &old_quit_, nullptr);
		pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
	}

private:
	struct sigaction old_int_, old_quit_;
	sigset_t old_mask_;
};

/* A "Sig...:" line of /proc/PID/status as a bit set. */
unsigned long long status_bits(const std::string &status, const char *key)
{
	size_t at = status.find(key);
	if (at == std::string::npos)
		return ~0ull;
	return strtoull(status.c_str() + at + strlen(key), nullptr, 16);
}

/* SIGINT and SIGQUIT as ignored by the shell's children when the shell
 * itself starts with default actions: some shells ignore SIGQUIT on
 * their own. */
unsigned long long shell_baseline_ignored(const std::string &cmd,
					  const std::string &out)
{
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGINT, SIG_DFL);
		signal(SIGQUIT, SIG_DFL);
		execl("/bin/sh", "sh", "-c", cmd.c_str(),
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	int status;
	waitpid(pid, &status, 0);
	std::string text;
	int fd = open(out.c_str(), O_RDONLY);
	if (fd >= 0) {
		char buf[4096];
		ssize_t n;
		while ((n = read(fd, buf, sizeof(buf))) > 0)
			text.append(buf, static_cast<size_t>(n));
		close(fd);
	}
	return status_bits(text, "SigIgn:");
}

TEST_F(Files, SystemRestoresSignalsAroundAndInsideTheChild)
{
	caller_signals set_up;
	signal_state before = current_signal_state();

	/* cat is a new program: what it shows is what the shell inherited. */
	std::string out = path("status");
	std::string cmd = "cat /proc/self/status > " + out;
	ASSERT_EQ(qiro_system(cmd.c_str()), 0);
	expect_same(before, current_signal_state());

	/* Ignored signals stay ignored across exec, so had the child kept
	 * the ignoring actions, cat would show them beyond what the shell
	 * does by itself.  (The mask cannot be seen this way: shells clear
	 * their own at start.) */
	std::string status = read_file(out);
	unsigned long long ignored = status_bits(status, "SigIgn:");
	unsigned long long baseline = shell_baseline_ignored(cmd, out);
	auto bit = [](int sig) { return 1ull << (sig - 1); };
	const unsigned long long both = bit(SIGINT) | bit(SIGQUIT);
	ASSERT_NE(baseline & both, both) << "the shell ignores both itself";
	EXPECT_EQ(ignored & both, baseline & both) << status;
}

TEST_F(Files, SystemClosesDescriptorsAboveStderrInTheChild)
{
	struct rlimit nofile;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
	ASSERT_GT(nofile.rlim_cur, 101u);
	int last = static_cast<int>(nofile.rlim_cur - 1);

	int fd = open(dir_.c_str(), O_RDONLY); /* no close-on-exec */
	ASSERT_GE(fd, 0);
	ASSERT_EQ(dup2(fd, 100), 100);
	ASSERT_EQ(dup2(fd, last), last);

	std::string out = path("fds");
	std::string cmd = "for f in 2 " + std::to_string(fd) + " 100 " +
			  std::to_string(last) +
			  "; do if [ -e /proc/self/fd/$f ]; then echo $f open;"
			  " else echo $f closed; fi; done > " + out;
	ASSERT_EQ(qiro_system(cmd.c_str()), 0);
	close(fd);
	close(100);
	close(last);
	EXPECT_EQ(read_file(out), "2 open\n" + std::to_string(fd) +
					  " closed\n100 closed\n" +
					  std::to_string(last) + " closed\n");
}

TEST_F(Files, SystemWithoutAProcessRestoresAndFails)
{
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		/* No process may be added for this user. */
		struct rlimit none = {0, 0};
		if (setrlimit(RLIMIT_NPROC, &none) != 0)
			_exit(10);
		if (geteuid() == 0 && setuid(65534) != 0)
			_exit(11);
		caller_signals set_up;
		signal_state before = current_signal_state();
		if (qiro_system("true") != -1)
			_exit(12);
		signal_state after = current_signal_state();
		if (before.intr.sa_handler != after.intr.sa_handler ||
		    before.quit.sa_handler != after.quit.sa_handler ||
		    sigismember(&after.mask, SIGCHLD) ||
		    !sigismember(&after.mask, SIGUSR1))
			_exit(13);
		_exit(0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

/* Opens the writing end of a fifo once a reader has it open; -1 after 10 s. */
int open_when_read(const std::string &fifo)
{
	for (int i = 0; i < 1000; i++) {
		int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
		if (fd >= 0 || errno != ENXIO)
			return fd;
		usleep(10000);
	}
	return -1;
}

/* Two commands at once, the first ending before the second: SIGINT and
 * SIGQUIT stay ignored until the last one ends, and are then the caller's
 * again, not the ignoring actions one call found in place of them. */
TEST_F(Files, SystemFromTwoThreadsRestoresTheSignalsOnce)
{
	caller_signals set_up;
	signal_state before = current_signal_state();
	std::string fa = path("a"), fb = path("b");
	ASSERT_EQ(mkfifo(fa.c_str(), 0600), 0);
	ASSERT_EQ(mkfifo(fb.c_str(), 0600), 0);

	/* Each command runs until its fifo's writer, held here, closes. */
	std::thread a([&] { EXPECT_EQ(qiro_system(("cat " + fa).c_str()), 0); });
	int wa = open_when_read(fa);
	ASSERT_GE(wa, 0) << strerror(errno);
	std::thread b([&] { EXPECT_EQ(qiro_system(("cat " + fb).c_str()), 0); });
	int wb = open_when_read(fb);
	ASSERT_GE(wb, 0) << strerror(errno);

	close(wa);
	a.join();
	signal_state during = current_signal_state();
	EXPECT_EQ(during.intr.sa_handler, SIG_IGN);
	EXPECT_EQ(during.quit.sa_handler, SIG_IGN);

	close(wb);
	b.join();
	expect_same(before, current_signal_state());
}

/* ---- cp_process ---- */

TEST_F(Files, CopyCopiesContentAndPermissionBits)
{
	std::string data;
	for (int i = 0; i < 3 * 4096 + 123; i++)
		data.push_back(static_cast<char>(i * 7 + i / 4096));
	struct copy_case {
		const char *name;
		std::string data;
		mode_t mode;
		mode_t umask;
		mode_t expect;
	} cases[] = {
		{"blocks", data, 0640, 0, 0640},
		{"empty", "", 0600, 0, 0600},
		{"masked", "x", 0666, 022, 0644},
		{"setid", "x", 04755 | 02000, 0, 0755},
	};
	for (const copy_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string src = write_file(std::string(c.name) + ".src",
					     c.data, c.mode);
		std::string dst = path(std::string(c.name) + ".dst");
		umask(c.umask);
		CaptureStdout();
		EXPECT_EQ(cp_process(dst.c_str(), src.c_str()), 0);
		EXPECT_EQ(GetCapturedStdout(), "");
		EXPECT_EQ(read_file(dst), c.data);
		EXPECT_EQ(mode_of(dst), c.expect);
	}
}

TEST_F(Files, CopyTruncatesALongerDestination)
{
	std::string src = write_file("short", "new");
	std::string dst = write_file("long", std::string(10000, 'o'));
	EXPECT_EQ(cp_process(dst.c_str(), src.c_str()), 0);
	EXPECT_EQ(read_file(dst), "new");
}

TEST_F(Files, CopyFailuresSayWhy)
{
	const std::string src = write_file("src", "data");
	const std::string dst = path("dst");
	const std::string missing = path("missing");
	const std::string nodir = path("nodir/dst");
	const std::string subdir = path("subdir");
	ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
	struct fail_case {
		const char *dst;
		const char *src;
		std::string message;
	} cases[] = {
		{nullptr, src.c_str(), "NULL input path\n"},
		{dst.c_str(), nullptr, "NULL input path\n"},
		{src.c_str(), src.c_str(), "dst&src path same\n"},
		{dst.c_str(), missing.c_str(), "open:" + missing + " error\n"},
		{nodir.c_str(), src.c_str(), "creat:" + nodir + " error\n"},
		/* A directory opens but does not read. */
		{dst.c_str(), subdir.c_str(), "read in_file error\n"},
		{"/dev/full", src.c_str(), "write to out_file error\n"},
	};
	for (const fail_case &c : cases) {
		SCOPED_TRACE(c.message);
		CaptureStdout();
		EXPECT_EQ(cp_process(c.dst, c.src), -1);
		EXPECT_EQ(GetCapturedStdout(), c.message);
	}
	EXPECT_EQ(read_file(src), "data");
}

TEST_F(Files, CopyOntoItselfByAnotherNameKeepsTheData)
{
	std::string src = write_file("f", "precious");
	std::string hard = path("hard");
	ASSERT_EQ(link(src.c_str(), hard.c_str()), 0);
	const std::string others[] = {dir_ + "/./f", dir_ + "//f", hard};
	for (const std::string &dst : others) {
		SCOPED_TRACE(dst);
		CaptureStdout();
		EXPECT_EQ(cp_process(dst.c_str(), src.c_str()), -1);
		EXPECT_EQ(GetCapturedStdout(), "dst&src path same\n");
		EXPECT_EQ(read_file(src), "precious");
	}
}

/* ---- change_drop_caches (the real write runs in the VM) ---- */

TEST(DropCaches, ValueOutsideOneToThreeIsRefused)
{
	for (int v : {0, 4, -1, 10}) {
		CaptureStdout();
		EXPECT_EQ(change_drop_caches(v), -1) << v;
		EXPECT_EQ(GetCapturedStdout(), "input value error\n");
	}
}

/* ---- mkdir_recursively ---- */

TEST_F(Files, MkdirCreatesEveryMissingLevelOnce)
{
	umask(027);
	std::string deep = path("a/b/c");
	ASSERT_EQ(mkdir_recursively(deep.c_str()), 0);
	for (const char *p : {"a", "a/b", "a/b/c"})
		EXPECT_EQ(mode_of(path(p)), 0750u) << p;

	struct stat first;
	ASSERT_EQ(stat(deep.c_str(), &first), 0);
	write_file("a/b/c/keep", "k");
	EXPECT_EQ(mkdir_recursively(deep.c_str()), 0);
	struct stat again;
	ASSERT_EQ(stat(deep.c_str(), &again), 0);
	EXPECT_EQ(first.st_ino, again.st_ino);
	EXPECT_EQ(read_file(path("a/b/c/keep")), "k");
}

TEST_F(Files, MkdirPathForms)
{
	/* Trailing and doubled slashes. */
	ASSERT_EQ(mkdir_recursively(path("t/u/").c_str()), 0);
	EXPECT_TRUE(exists(path("t/u")));
	ASSERT_EQ(mkdir_recursively((dir_ + "//d1//d2").c_str()), 0);
	EXPECT_TRUE(exists(path("d1/d2")));

	/* Relative to the working directory. */
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
	ASSERT_EQ(chdir(dir_.c_str()), 0);
	int rc = mkdir_recursively("r1/r2");
	ASSERT_EQ(chdir(cwd), 0);
	EXPECT_EQ(rc, 0);
	EXPECT_TRUE(exists(path("r1/r2")));

	/* A level that is a file: the creations fail, quietly. */
	write_file("plain", "");
	EXPECT_EQ(mkdir_recursively(path("plain/sub").c_str()), 0);
	EXPECT_FALSE(exists(path("plain/sub")));
}

TEST_F(Files, MkdirRefusesPathsTheBufferCannotHold)
{
	CaptureStdout();
	EXPECT_EQ(mkdir_recursively(nullptr), -1);
	EXPECT_EQ(GetCapturedStdout(), "input dir_path null\n");
	EXPECT_EQ(mkdir_recursively(""), -1);

	/* 255 characters fit; 256 and more are refused whole. */
	std::string base = path("L/");
	std::string fits = base + std::string(255 - base.size(), 'x');
	ASSERT_EQ(fits.size(), 255u);
	EXPECT_EQ(mkdir_recursively(fits.c_str()), 0);
	EXPECT_TRUE(exists(fits));
	ASSERT_EQ(rmdir(fits.c_str()), 0);
	ASSERT_EQ(rmdir(path("L").c_str()), 0);

	for (size_t len : {256u, 257u, 4000u}) {
		std::string big = base + std::string(len - base.size(), 'y');
		CaptureStdout();
		EXPECT_EQ(mkdir_recursively(big.c_str()), -1) << len;
		EXPECT_EQ(GetCapturedStdout(), "input dir_path too long\n");
		EXPECT_FALSE(exists(path("L"))) << len;
	}
}

/* ---- remove_dir ---- */

TEST_F(Files, RemoveDirRemovesTheTreeButNotWhatLinksPointAt)
{
	ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
	write_file("outside/kept", "k");
	ASSERT_EQ(mkdir_recursively(path("tree/a/b/c").c_str()), 0);
	ASSERT_EQ(mkdir_recursively(path("tree/empty").c_str()), 0);
	write_file("tree/top", "1");
	write_file("tree/a/mid", "2");
	write_file("tree/a/b/c/leaf", "3");
	ASSERT_EQ(symlink(path("outside").c_str(), path("tree/a/dirlink").c_str()),
		  0);
	ASSERT_EQ(symlink(path("outside/kept").c_str(),
			  path("tree/filelink").c_str()),
		  0);
	ASSERT_EQ(mkfifo(path("tree/a/b/fifo").c_str(), 0600), 0);

	EXPECT_EQ(remove_dir(path("tree").c_str()), 0);
	EXPECT_FALSE(exists(path("tree")));
	EXPECT_EQ(read_file(path("outside/kept")), "k");

	/* A trailing slash names the same directory. */
	ASSERT_EQ(mkdir_recursively(path("t2/x").c_str()), 0);
	EXPECT_EQ(remove_dir(path("t2/").c_str()), 0);
	EXPECT_FALSE(exists(path("t2")));
}

TEST_F(Files, RemoveDirFailures)
{
	CaptureStdout();
	EXPECT_EQ(remove_dir(nullptr), -1);
	EXPECT_EQ(GetCapturedStdout(), "input dir_path null\n");

	std::string file = write_file("plain", "p");
	const std::string bad[] = {file, path("missing"), ""};
	for (const std::string &p : bad) {
		CaptureStderr();
		EXPECT_EQ(remove_dir(p.c_str()), -1) << p;
		EXPECT_EQ(GetCapturedStderr().rfind("opendir: ", 0), 0u) << p;
	}
	EXPECT_EQ(read_file(file), "p");
}

/* An entry path cut to 255 characters can name a file outside the tree:
 * here the entry "e" of a directory whose own path is 255 characters and
 * more would be cut to the path of its neighbour "victim". */
TEST_F(Files, RemoveDirLeavesEntriesWhosePathDoesNotFit)
{
	std::string victim = dir_ + "/";
	victim += std::string(255 - victim.size(), 'v');
	std::string tree = victim + "tail";
	write_file(victim.substr(dir_.size() + 1), "victim");
	ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
	write_file(tree.substr(dir_.size() + 1) + "/e", "e");

	CaptureStdout();
	EXPECT_EQ(remove_dir(tree.c_str()), -1);
	EXPECT_EQ(GetCapturedStdout(), "dir entry path too long\n");
	EXPECT_EQ(read_file(victim), "victim");
	EXPECT_EQ(read_file(tree + "/e"), "e");

	/* An entry path of exactly 255 characters is removed. */
	std::string d = path("D");
	ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
	std::string name(255 - d.size() - 1, 'f');
	write_file("D/" + name, "fits");
	ASSERT_EQ((d + "/" + name).size(), 255u);
	EXPECT_EQ(remove_dir(d.c_str()), 0);
	EXPECT_FALSE(exists(d));
}

/* Another process swaps a directory of the tree for a link to a directory
 * outside it while the walk runs: between the entry's read and its removal,
 * at two depths.  The link is removed as a link; what it points at stays. */
std::string g_swap_root;
int g_swaps = 0;

void swap_for_link(const char *name)
{
	const std::string root = g_swap_root;
	std::string entry;
	if (strcmp(name, "sub") == 0)
		entry = root + "/tree/sub";
	else if (strcmp(name, "deep") == 0)
		entry = root + "/tree/x/deep";
	else
		return;
	std::string aside = root + "/aside-" + name;
	if (rename(entry.c_str(), aside.c_str()) != 0 ||
	    symlink((root + "/outside").c_str(), entry.c_str()) != 0)
		ADD_FAILURE() << "swap of " << entry << ": " << strerror(errno);
	g_swaps++;
}

TEST_F(Files, RemoveDirNeverFollowsALinkSwappedInDuringTheWalk)
{
	ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
	for (int i = 0; i < 5; i++)
		write_file("outside/k" + std::to_string(i), "k");
	ASSERT_EQ(mkdir_recursively(path("tree/sub").c_str()), 0);
	ASSERT_EQ(mkdir_recursively(path("tree/x/deep").c_str()), 0);
	write_file("tree/sub/s", "s");
	write_file("tree/x/deep/d", "d");
	write_file("tree/x/f", "f");

	g_swap_root = dir_;
	g_swaps = 0;
	qiro__test_remove_dir_hook(swap_for_link);
	int rc = remove_dir(path("tree").c_str());
	qiro__test_remove_dir_hook(nullptr);

	EXPECT_EQ(g_swaps, 2);
	EXPECT_EQ(rc, 0);
	EXPECT_FALSE(exists(path("tree")));
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(read_file(path("outside/k" + std::to_string(i))), "k") << i;
	/* What was moved out of the tree is no longer part of it. */
	EXPECT_EQ(read_file(path("aside-sub/s")), "s");
	EXPECT_EQ(read_file(path("aside-deep/d")), "d");
}

/* A link named as the tree itself is not walked either. */
TEST_F(Files, RemoveDirOfALinkLeavesItsTarget)
{
	ASSERT_EQ(mkdir(path("target").c_str(), 0755), 0);
	write_file("target/kept", "k");
	ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
	CaptureStderr();
	EXPECT_EQ(remove_dir(path("link").c_str()), -1);
	EXPECT_EQ(GetCapturedStderr().rfind("opendir: ", 0), 0u);
	EXPECT_EQ(read_file(path("target/kept")), "k");
	EXPECT_TRUE(exists(path("link")));
}

/* ---- drop_file_cache_range, drop_file_cache ---- */

/* A pipe has no cache to drop: fdatasync and fadvise both refuse it, so it
 * shows whether the kernel was asked at all.  Its size reads as 0. */
TEST(FileCache, WhenTheKernelIsAsked)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	struct range_case {
		int fd;
		int64_t offset, length;
		int sync;
		int expect;
	} cases[] = {
		{p[0], 0, 0, 1, 0},   {p[0], 0, -5, 1, 0}, {-1, 0, 10, 1, 0},
		{p[0], 0, 10, 0, -1}, {p[0], 0, 10, 1, -1},
	};
	for (const range_case &c : cases)
		EXPECT_EQ(drop_file_cache_range(c.fd, c.offset, c.length, c.sync),
			  c.expect)
			<< c.fd << " " << c.length << " " << c.sync;

	EXPECT_EQ(drop_file_cache(p[0], 1), 0); /* empty: not asked */
	EXPECT_EQ(drop_file_cache(-1, 0), -1);
	close(p[0]);
	close(p[1]);
	EXPECT_EQ(drop_file_cache(p[0], 0), -1); /* fstat fails */
	EXPECT_EQ(sync_file_cache(p[0]), -1);
}

bool drops_cache(const std::string &dir)
{
	struct statfs fs;
	if (statfs(dir.c_str(), &fs) != 0)
		return false;
	/* Memory-backed files have no other copy to drop to. */
	unsigned long type = static_cast<unsigned long>(fs.f_type);
	return type != TMPFS_MAGIC && type != RAMFS_MAGIC;
}

/* Pages of [offset, offset + length) of fd in the page cache. */
long resident_pages(int fd, off_t offset, size_t length)
{
	void *map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, offset);
	if (map == MAP_FAILED)
		return -1;
	long page = sysconf(_SC_PAGESIZE);
	std::vector<unsigned char> vec((length + page - 1) / page);
	long n = -1;
	if (mincore(map, length, vec.data()) == 0) {
		n = 0;
		for (unsigned char v : vec)
			n += v & 1;
	}
	munmap(map, length);
	return n;
}

/* A sparse file with spans of 16 pages written at given offsets, page by
 * page (the kernel drops only whole cached blocks, and one large write may
 * be cached in blocks of many pages), flushed. */
class CachedFile : public Files {
protected:
	void SetUp() override
	{
		Files::SetUp();
		if (!drops_cache(dir_))
			GTEST_SKIP() << "memory-backed file system";
		page_ = sysconf(_SC_PAGESIZE);
		span_ = 16 * page_;
		fd_ = open(path("sparse").c_str(), O_CREAT | O_RDWR, 0644);
		ASSERT_GE(fd_, 0);
	}
	void TearDown() override
	{
		if (fd_ >= 0)
			close(fd_);
		Files::TearDown();
	}
	void fill(off_t at, char c)
	{
		std::string data(page_, c);
		for (size_t i = 0; i < span_; i += page_)
			ASSERT_EQ(pwrite(fd_, data.data(), page_, at + i), page_);
	}
	/* The first byte at offset, read through a mapping. */
	char mapped_byte(off_t at)
	{
		void *map = mmap(nullptr, page_, PROT_READ, MAP_SHARED, fd_, at);
		if (map == MAP_FAILED)
			return 0;
		char c = *static_cast<const char *>(map);
		munmap(map, page_);
		return c;
	}
	long pages(off_t at, size_t len) { return resident_pages(fd_, at, len); }
	long all() const { return static_cast<long>(span_ / page_); }

	int fd_ = -1;
	long page_ = 0;
	size_t span_ = 0;
};

TEST_F(CachedFile, DroppedRangesLeaveThePageCache)
{
	const off_t a = 1 << 20, b = 64 << 20;
	fill(a, 'a');
	fill(b, 'b');
	ASSERT_EQ(fdatasync(fd_), 0);
	if (pages(a, span_) != all() || pages(b, span_) != all())
		GTEST_SKIP() << "written pages not kept in the cache";

	EXPECT_EQ(drop_file_cache_range(fd_, b, span_ / 2, 0), 0);
	EXPECT_EQ(pages(b, span_ / 2), 0);
	EXPECT_EQ(pages(b + span_ / 2, span_ / 2), all() / 2);
	EXPECT_EQ(pages(a, span_), all());

	/* Dirty pages are only dropped once flushed: sync first. */
	fill(a, 'A');
	EXPECT_EQ(drop_file_cache(fd_, 1), 0);
	EXPECT_EQ(pages(a, span_), 0);
	EXPECT_EQ(pages(b, span_), 0);
	EXPECT_EQ(mapped_byte(a), 'A');
}

/* Offsets and sizes past 4 GiB on the 32-bit target: cut to 32 bits the
 * drop would hit the low span instead of the high one. */
TEST_F(CachedFile, OffsetsPastFourGiB)
{
	const off_t low = off_t(1) << 30;
	const off_t high = (off_t(1) << 32) + low;
	fill(low, 'l');
	fill(high, 'h');
	ASSERT_EQ(fdatasync(fd_), 0);
	if (mapped_byte(high) != 'h')
		GTEST_SKIP() << "file mappings past 4 GiB are wrong here "
				"(qemu-user); the drop itself is not checked";
	if (pages(low, span_) != all() || pages(high, span_) != all())
		GTEST_SKIP() << "written pages not kept in the cache";

	EXPECT_EQ(drop_file_cache_range(fd_, high, span_, 0), 0);
	EXPECT_EQ(pages(high, span_), 0);
	EXPECT_EQ(pages(low, span_), all());

	fill(high, 'H');
	EXPECT_EQ(drop_file_cache(fd_, 1), 0); /* size above 4 GiB */
	EXPECT_EQ(pages(high, span_), 0);
	EXPECT_EQ(pages(low, span_), 0);
}

} // namespace
