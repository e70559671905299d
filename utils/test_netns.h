/*
 * Test and benchmark support (never part of the library): a private
 * network namespace holding only lo, and a dnsmasq serving a hosts file
 * inside it with no upstream.  Both need root.
 */
#ifndef QIRO_TEST_NETNS_H
#define QIRO_TEST_NETNS_H

#include "libutils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qiro_test {

inline bool lo_up()
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		return false;
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
	bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
	ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
	ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
	close(fd);
	if (!ok)
		fprintf(stderr, "bringing lo up: %s\n", strerror(errno));
	return ok;
}

/* Moves the calling process (all its threads must be started later) into
 * a new network namespace with lo up.  Nothing sent there can leave. */
inline bool enter_private_net()
{
	if (unshare(CLONE_NEWNET) != 0) {
		fprintf(stderr, "unshare(CLONE_NEWNET): %s\n", strerror(errno));
		return false;
	}
	return lo_up();
}

/* dnsmasq's files, named after the process that started it, so that a
 * parent can clean up after a child that was killed. */
inline std::string dnsmasq_dir(pid_t pid)
{
	return "/tmp/qiro-dnsmasq-" + std::to_string(pid);
}

inline void remove_dnsmasq_dir(pid_t pid)
{
	std::string dir = dnsmasq_dir(pid);
	for (const char *f : {"/hosts", "/pid", "/log"})
		unlink((dir + f).c_str());
	rmdir(dir.c_str());
}

/* A dnsmasq on port 53 of the given addresses, answering from hosts for
 * the .example.test domain only; stopped by its pid. */
class DnsmasqProcess {
public:
	DnsmasqProcess() = default;
	DnsmasqProcess(const DnsmasqProcess &) = delete;
	DnsmasqProcess &operator=(const DnsmasqProcess &) = delete;
	~DnsmasqProcess() { stop(); }

	/* Starts it and waits until it answers on every address; on failure
	 * *error says why. */
	bool start(const std::vector<const char *> &listen,
		   const std::string &hosts, std::string *error)
	{
		dir_ = dnsmasq_dir(getpid());
		if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
			*error = "mkdir " + dir_ + ": " + strerror(errno);
			return false;
		}
		FILE *f = fopen((dir_ + "/hosts").c_str(), "w");
		if (f == nullptr) {
			*error = "hosts file: " + std::string(strerror(errno));
			return false;
		}
		fputs(hosts.c_str(), f);
		fclose(f);
		std::vector<std::string> args = {
			"/usr/sbin/dnsmasq", "--keep-in-foreground",
			"--conf-file=/dev/null", "--no-hosts",
			"--addn-hosts=" + dir_ + "/hosts", "--no-resolv",
			"--local=/example.test/", "--bind-interfaces", "--port=53",
			"--pid-file=" + dir_ + "/pid", "--user=root", "--group=root",
			"--log-facility=" + dir_ + "/log"};
		for (const char *a : listen)
			args.push_back(std::string("--listen-address=") + a);
		fflush(stdout);
		fflush(stderr);
		pid_t parent = getpid();
		pid_ = fork();
		if (pid_ == 0) {
			/* Never outlive the process that started it. */
			prctl(PR_SET_PDEATHSIG, SIGTERM);
			if (getppid() != parent)
				_exit(126);
			std::vector<char *> argv;
			for (std::string &a : args)
				argv.push_back(&a[0]);
			argv.push_back(nullptr);
			execv(argv[0], argv.data());
			_exit(127);
		}
		if (pid_ < 0) {
			*error = "fork: " + std::string(strerror(errno));
			return false;
		}
		for (const char *a : listen) {
			if (!answers_at(a)) {
				*error = std::string("dnsmasq not answering on ") + a +
					 "; log: " + log();
				return false;
			}
		}
		return true;
	}

	void stop()
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
			pid_ = -1;
		}
		if (!dir_.empty()) {
			remove_dnsmasq_dir(getpid());
			dir_.clear();
		}
	}

	std::string log() const
	{
		std::string text;
		FILE *f = fopen((dir_ + "/log").c_str(), "r");
		if (f == nullptr)
			return text;
		char buf[256];
		while (fgets(buf, sizeof(buf), f) != nullptr)
			text += buf;
		fclose(f);
		return text;
	}

private:
	/* Waits until the server answers a question at addr. */
	static bool answers_at(const char *addr)
	{
		struct in_addr a;
		if (inet_pton(AF_INET, addr, &a) != 1)
			return false;
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		if (fd < 0)
			return false;
		bool ok = false;
		for (int i = 0; i < 100 && !ok; i++) {
			send_dns_query_packet("probe.example.test", a.s_addr, fd);
			struct pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 100) > 0) {
				unsigned char buf[512];
				ok = recv(fd, buf, sizeof(buf), 0) >= 12;
			}
		}
		close(fd);
		return ok;
	}

	std::string dir_;
	pid_t pid_ = -1;
};

} /* namespace qiro_test */

#endif
