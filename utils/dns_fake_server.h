/*
 * The fake name server of the resolver's tests, and the private network
 * it runs in: a scriptable server on port 53 of a loopback address, in a
 * forked child inside a network namespace of its own (only lo, up), so
 * that no packet can leave the machine.  Creating the namespace needs
 * root.
 */
#ifndef QIRO_DNS_FAKE_SERVER_H
#define QIRO_DNS_FAKE_SERVER_H

#include <gtest/gtest.h>

#include "dns_wire.h"
#include "test_netns.h"

#include <dirent.h>
#include <errno.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qiro_test {

inline uint64_t now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000ULL +
	       (uint64_t)ts.tv_nsec / 1000000ULL;
}

inline void sleep_ms(int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* ---- a private network ----------------------------------------------- */

/*
 * Runs body in a forked child inside a new network namespace holding only
 * lo.  The child has a resolver and a default loop of its own; its
 * failures fail the test.  A child that overruns limit_s is killed.
 */
inline void in_private_net(const std::function<void()> &body, int limit_s = 40)
{
	ASSERT_EQ(geteuid(), 0u)
		<< "this test creates a private network namespace and needs root";
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		alarm((unsigned)limit_s);
		if (!qiro_test::enter_private_net())
			_exit(90);
		body();
		fflush(stdout);
		fflush(stderr);
		_exit(::testing::Test::HasFailure() ? 1 : 0);
	}
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	remove_dnsmasq_dir(pid);
	ASSERT_TRUE(WIFEXITED(st)) << "child killed by signal " << WTERMSIG(st);
	EXPECT_EQ(WEXITSTATUS(st), 0) << "see the child's failures above";
}

inline int udp_bound(const char *addr, uint16_t port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	EXPECT_GE(fd, 0);
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = ip(addr);
	EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0)
		<< addr << ":" << port << ": " << strerror(errno);
	return fd;
}

inline int open_fds()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return -1;
	while (readdir(d) != nullptr)
		n++;
	closedir(d);
	return n;
}

/* ---- the fake server ------------------------------------------------- */

struct Question {
	Bytes raw;
	unsigned id = 0;
	std::string name;
	struct sockaddr_in from;
	int index = 0; /* 0 for the first question this server saw */
};

struct Reply {
	Bytes bytes;
	int via_fd = -1; /* -1: the server's own socket */
	int delay_ms = 0;
};

using Script = std::function<std::vector<Reply>(const Question &)>;

/* Answers q with addrs (owners as pointers to the question). */
inline Bytes answer(const Question &q, const std::vector<uint32_t> &addrs,
		    unsigned flags = 0x8180)
{
	Bytes b = header(q.id, flags, 1, (unsigned)addrs.size());
	b.insert(b.end(), q.raw.begin() + 12, q.raw.end());
	for (uint32_t a : addrs)
		append(b, a_record(a));
	return b;
}

inline Bytes answer_with(const Question &q, unsigned ancount,
			 const Bytes &records, unsigned flags = 0x8180)
{
	Bytes b = header(q.id, flags, 1, ancount);
	b.insert(b.end(), q.raw.begin() + 12, q.raw.end());
	append(b, records);
	return b;
}

class FakeDns {
public:
	explicit FakeDns(const char *addr, Script script = nullptr)
		: fd_(udp_bound(addr, 53)), script_(std::move(script)),
		  thread_([this] { run(); })
	{}
	~FakeDns()
	{
		stop_ = true;
		thread_.join();
		close(fd_);
	}
	void set_script(Script s)
	{
		std::lock_guard<std::mutex> g(m_);
		script_ = std::move(s);
	}
	std::vector<Question> questions()
	{
		std::lock_guard<std::mutex> g(m_);
		return seen_;
	}
	size_t count()
	{
		std::lock_guard<std::mutex> g(m_);
		return seen_.size();
	}
	bool wait_questions(size_t n, int timeout_ms)
	{
		uint64_t end = now_ms() + (uint64_t)timeout_ms;
		while (count() < n && now_ms() < end)
			sleep_ms(2);
		return count() >= n;
	}

private:
	struct Pending {
		uint64_t due;
		Reply reply;
		struct sockaddr_in to;
	};

	void run()
	{
		std::vector<Pending> pending;
		while (!stop_) {
			struct pollfd p = {fd_, POLLIN, 0};
			if (poll(&p, 1, 5) > 0 && (p.revents & POLLIN))
				receive(pending);
			uint64_t now = now_ms();
			for (auto it = pending.begin(); it != pending.end();) {
				if (it->due > now) {
					++it;
					continue;
				}
				int via = it->reply.via_fd >= 0
						  ? it->reply.via_fd
						  : fd_;
				sendto(via, it->reply.bytes.data(),
				       it->reply.bytes.size(), 0,
				       reinterpret_cast<sockaddr *>(&it->to),
				       sizeof(it->to));
				it = pending.erase(it);
			}
		}
	}

	void receive(std::vector<Pending> &pending)
	{
		uint8_t buf[1600];
		Question q;
		socklen_t fl = sizeof(q.from);
		ssize_t n =
			recvfrom(fd_, buf, sizeof(buf), 0,
				 reinterpret_cast<sockaddr *>(&q.from), &fl);
		if (n < 12)
			return;
		q.raw.assign(buf, buf + n);
		q.id = ((unsigned)buf[0] << 8) | buf[1];
		q.name = decode_name(q.raw);
		Script script;
		{
			std::lock_guard<std::mutex> g(m_);
			q.index = (int)seen_.size();
			seen_.push_back(q);
			script = script_;
		}
		if (!script)
			return;
		for (Reply &r : script(q))
			pending.push_back(
				{now_ms() + (uint64_t)r.delay_ms, r, q.from});
	}

	int fd_;
	std::mutex m_;
	Script script_;
	std::vector<Question> seen_;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

inline Script answers(std::vector<uint32_t> addrs, int delay_ms = 0)
{
	return [addrs, delay_ms](const Question &q) {
		return std::vector<Reply>{{answer(q, addrs), -1, delay_ms}};
	};
}

inline Script name_error()
{
	return [](const Question &q) {
		return std::vector<Reply>{{answer(q, {}, 0x8183)}};
	};
}

} /* namespace qiro_test */

#endif
