/* Test support: collects what is written to stdout (fd 1) between
 * construction and finish(), through a pipe drained by a thread, so no file
 * is needed and output larger than a pipe buffer cannot block the test. */
#ifndef UTILS_TEST_STDOUT_H
#define UTILS_TEST_STDOUT_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

class StdoutCapture {
public:
	StdoutCapture()
	{
		fflush(stdout);
		int fds[2];
		if (pipe(fds) != 0)
			abort();
		read_fd_ = fds[0];
		saved_fd_ = dup(1);
		dup2(fds[1], 1);
		close(fds[1]);
		reader_ = std::thread([this] {
			char buf[4096];
			ssize_t n;
			while ((n = read(read_fd_, buf, sizeof(buf))) > 0)
				text_.append(buf, static_cast<size_t>(n));
		});
	}
	std::string finish()
	{
		fflush(stdout);
		dup2(saved_fd_, 1);
		close(saved_fd_);
		reader_.join();
		close(read_fd_);
		return text_;
	}

private:
	int read_fd_, saved_fd_;
	std::thread reader_;
	std::string text_;
};

#endif
