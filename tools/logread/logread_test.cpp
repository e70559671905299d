// logread against a ring written by the monitor's own log-buffer code, in
// a segment of keys private to this process.
#include "logread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "monitor.h"

namespace {

class Logread : public ::testing::Test {
protected:
	void SetUp() override
	{
		shm_ = 0x52000000 + 2 * (getpid() & 0xffffff);
		sem_ = shm_ + 1;
		if (monitor::log_buffer_init_keys(shm_, sem_) != 0)
			GTEST_SKIP() << "no System V IPC here";
	}
	void TearDown() override { monitor::log_buffer_release(); }

	std::string run(bool follow, const std::atomic<bool> *stop,
			void (*during)(void) = nullptr)
	{
		char *buf = nullptr;
		size_t len = 0;
		FILE *out = open_memstream(&buf, &len);
		int rc = -1;
		std::thread t([&] { rc = logread_run(shm_, sem_, follow, true, out, stop, 5); });
		if (during)
			during();
		t.join();
		fclose(out);
		std::string s(buf, len);
		free(buf);
		EXPECT_EQ(0, rc);
		return s;
	}
	key_t shm_, sem_;
};

std::string lines(int from, int to)
{
	std::string s;
	for (int i = from; i < to; i++)
		s += "<6>" + std::to_string(i) + std::string(90, 'p') + "\n";
	return s;
}

void write_lines(int from, int to)
{
	for (int i = from; i < to; i++)
		monitor::log_buffer_write(
			("<6>" + std::to_string(i) + std::string(90, 'p')).c_str());
}

TEST_F(Logread, PrintsTheRecordsOldestFirst)
{
	EXPECT_EQ("", run(false, nullptr));
	write_lines(0, 5);
	EXPECT_EQ(lines(0, 5), run(false, nullptr));
	// Past the capacity: what the ring still holds.
	write_lines(5, 1000);
	std::string all = run(false, nullptr);
	size_t kept = std::count(all.begin(), all.end(), '\n');
	EXPECT_GT(kept, 600u);
	EXPECT_EQ(lines(static_cast<int>(1000 - kept), 1000), all);
}

std::atomic<bool> g_stop{false};

TEST_F(Logread, FollowPrintsEachNewRecordOnceAcrossDrops)
{
	write_lines(0, 3);
	g_stop = false;
	std::string got = run(true, &g_stop, [] {
		// About 700 records: more than the ring holds, about a
		// second's worth, so a slow poll still finds its last one.
		for (int i = 3; i < 700; i += 7) {
			write_lines(i, i + 7);
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		g_stop = true;
	});
	EXPECT_EQ(lines(0, 703), got);
}

// Reads what the follower wrote to the pipe until it equals want, or
// 10 s pass; the follower's pace is the machine's, not the test's.
std::string read_until(int fd, std::string got, const std::string &want)
{
	for (int waited = 0; got != want && waited < 10000; waited += 10) {
		char buf[4096];
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n > 0)
			got.append(buf, static_cast<size_t>(n));
		else
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return got;
}

TEST_F(Logread, FollowMovesToTheSegmentOfAMonitorThatStartedAgain)
{
	write_lines(0, 2);
	int p[2];
	ASSERT_EQ(0, pipe(p));
	ASSERT_EQ(0, fcntl(p[0], F_SETFL, O_NONBLOCK));
	FILE *out = fdopen(p[1], "w");
	ASSERT_NE(nullptr, out);
	setvbuf(out, nullptr, _IOLBF, BUFSIZ);
	std::atomic<bool> stop{false};
	int rc = -1;
	std::thread t([&] { rc = logread_run(shm_, sem_, true, true, out, &stop, 5); });

	std::string got = read_until(p[0], "", lines(0, 2));
	EXPECT_EQ(lines(0, 2), got);
	monitor::log_buffer_release();
	EXPECT_EQ(0, monitor::log_buffer_init_keys(shm_, sem_));
	write_lines(100, 103);
	got = read_until(p[0], got, lines(0, 2) + lines(100, 103));
	stop = true;
	t.join();
	fclose(out);
	char rest[256];
	ssize_t n = read(p[0], rest, sizeof(rest));
	if (n > 0)
		got.append(rest, static_cast<size_t>(n));
	close(p[0]);
	EXPECT_EQ(0, rc);
	EXPECT_EQ(lines(0, 2) + lines(100, 103), got);
}

TEST_F(Logread, UnknownKeyOrOptionFails)
{
	const char *argv1[] = {"logread", "-x", nullptr};
	optind = 1;
	EXPECT_EQ(2, logread_main(2, const_cast<char **>(argv1)));
	EXPECT_EQ(1, logread_run(shm_ + 100, sem_, false, true, stdout, nullptr, 5));
}

TEST_F(Logread, HelpAndOneLineErrors)
{
	const char *help[] = {"logread", "--help", nullptr};
	optind = 1;
	EXPECT_EQ(0, logread_main(2, const_cast<char **>(help)));
	const char *extra[] = {"logread", "-f", "now", nullptr};
	optind = 1;
	EXPECT_EQ(2, logread_main(3, const_cast<char **>(extra)));
	const char *nokey[] = {"logread", "-k", nullptr};
	optind = 1;
	EXPECT_EQ(2, logread_main(2, const_cast<char **>(nokey)));
}

std::string format(const std::string &rec)
{
	std::string out;
	logread_format(rec.data(), rec.size(), &out);
	return out;
}

std::string local(time_t t)
{
	struct tm tm;
	char b[32];
	localtime_r(&t, &tm);
	strftime(b, sizeof(b), "%Y-%m-%d %H:%M:%S", &tm);
	return b;
}

TEST(LogreadFormat, DateLevelWordAndEscapedText)
{
	const time_t t = 1797851123;
	const struct {
		std::string rec, want;
	} cases[] = {
		{"<6>1797851123camera up, pid 33", local(t) + " info   camera up, pid 33"},
		{"<0>1797851123", local(t) + " emerg  "},
		{"<3>1797851123pan failed", local(t) + " err    pan failed"},
		// A text that begins with digits keeps them.
		{"<7>17978511234001 asked", local(t) + " debug  4001 asked"},
		{"<12>1797851123x", local(t) + " <12>   x"},
		// Terminal controls and backslashes cannot pass as they are.
		{"<4>1797851123\x1b[2J\x1b]0;owned\x07 a\\b\tc\x7f",
		 local(t) + " warn   \\x1b[2J\\x1b]0;owned\\x07 a\\\\b\\x09c\\x7f"},
		// Not a record: shown whole, escaped.
		{"no level\x1b", "no level\\x1b"},
		{"<6>", "<6>"},
		{"<6", "<6"},
		{"<x>1797851123t", "<x>1797851123t"},
		{"<6>text", "<6>text"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.want, format(c.rec)) << c.rec;
}

TEST_F(Logread, PrintsTheReadableFormByDefault)
{
	monitor::log_buffer_write("<6>1797851123hello\x1b[1m");
	char *buf = nullptr;
	size_t len = 0;
	FILE *out = open_memstream(&buf, &len);
	EXPECT_EQ(0, logread_run(shm_, sem_, false, false, out, nullptr, 5));
	fclose(out);
	EXPECT_EQ(local(1797851123) + " info   hello\\x1b[1m\n", std::string(buf, len));
	free(buf);
}

// A follower started with SIGINT and SIGTERM ignored and blocked (as a
// shell of process 1 hands them on) still ends on each of them.
TEST_F(Logread, FollowerEndsOnSigintAndSigtermWhateverItInherits)
{
	if (access(LOGREAD_BIN, X_OK) != 0)
		GTEST_SKIP() << "no " << LOGREAD_BIN << " here";
	for (int sig : {SIGINT, SIGTERM}) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			signal(SIGINT, SIG_IGN);
			signal(SIGTERM, SIG_IGN);
			sigset_t set;
			sigemptyset(&set);
			sigaddset(&set, SIGINT);
			sigaddset(&set, SIGTERM);
			sigprocmask(SIG_BLOCK, &set, nullptr);
			int null = open("/dev/null", O_WRONLY);
			dup2(null, 1);
			std::string k = std::to_string(shm_), s = std::to_string(sem_);
			execl(LOGREAD_BIN, "logread", "-f", "-k", k.c_str(), "-s",
			      s.c_str(), static_cast<char *>(nullptr));
			_exit(127);
		}
		// Give it time to reach its loop (a signal before the reset
		// would be ignored, which is the very thing under test).
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		kill(pid, sig);
		int status = 0;
		pid_t got = 0;
		for (int waited = 0; waited < 5000 && got == 0; waited += 10) {
			got = waitpid(pid, &status, WNOHANG);
			if (got == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		if (got == 0) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			ADD_FAILURE() << "logread -f ignored signal " << sig;
			continue;
		}
		// Under a user-mode emulator a target program cannot be
		// started by exec.
		if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
			GTEST_SKIP() << "cannot exec " << LOGREAD_BIN << " here";
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
			<< "signal " << sig << ", status " << status;
	}
}

} // namespace
