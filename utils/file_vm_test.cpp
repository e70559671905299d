/*
 * The cache-drop control against the virtual device's kernel.  It writes
 * /proc/sys/vm/drop_caches, so this program runs only inside the VM
 * (scenario drop_caches).
 */
#include "libutils.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <sys/klog.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string kernel_log()
{
	const int read_all = 3, size_all = 10; /* SYSLOG_ACTION_* */
	int size = klogctl(size_all, nullptr, 0);
	if (size <= 0)
		return "";
	std::vector<char> buf(static_cast<size_t>(size));
	int n = klogctl(read_all, buf.data(), size);
	return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "";
}

/* The kernel logs every request, with the writer's pid and the value it
 * parsed: proof that the digit reached it and was understood. */
TEST(DropCaches, EachValueReachesTheKernel)
{
	for (int v = 1; v <= 3; v++) {
		ASSERT_EQ(change_drop_caches(v), 0) << v;
		std::string line = "(" + std::to_string(getpid()) +
				   "): drop_caches: " + std::to_string(v);
		EXPECT_NE(kernel_log().find(line), std::string::npos) << line;
	}
}

TEST(DropCaches, WithoutTheRightToWriteItSaysSo)
{
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (setuid(65534) != 0 || geteuid() == 0)
			_exit(10);
		dup2(out[1], 1);
		int rc = change_drop_caches(3);
		fflush(stdout);
		_exit(rc == -1 ? 0 : 11);
	}
	close(out[1]);
	std::string said;
	char buf[256];
	ssize_t n;
	while ((n = read(out[0], buf, sizeof(buf))) > 0)
		said.append(buf, static_cast<size_t>(n));
	close(out[0]);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(said, "open:/proc/sys/vm/drop_caches error\n");
}

} // namespace
