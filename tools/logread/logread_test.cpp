// logread against a ring written by the monitor's own log-buffer code, in
// a segment of keys private to this process.
#include "logread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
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
		std::thread t([&] { rc = logread_run(shm_, sem_, follow, out, stop, 5); });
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
	std::thread t([&] { rc = logread_run(shm_, sem_, true, out, &stop, 5); });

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
	EXPECT_EQ(1, logread_run(shm_ + 100, sem_, false, stdout, nullptr, 5));
}

} // namespace
