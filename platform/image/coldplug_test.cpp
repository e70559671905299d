/* The device manager's cold plug ends when it has caught up with the
 * kernel's count of sent events, not after a quiet time; and the events
 * it parses on the way. */
#include "coldplug.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A kernel event as the uevent socket delivers it.
std::string event(unsigned seq, const char *name = "x")
{
	std::string dev = std::string("/devices/virtual/misc/") + name;
	std::string s = "add@" + dev;
	s.push_back('\0');
	for (std::string kv :
	     {std::string("ACTION=add"), "DEVPATH=" + dev,
	      std::string("SUBSYSTEM=misc"), std::string("DEVNAME=") + name,
	      std::string("MAJOR=10"), std::string("MINOR=1"),
	      "SEQNUM=" + std::to_string(seq)}) {
		s += kv;
		// The last pair gets its NUL too: uevent_parse drops a tail without one, and here that
		// would be SEQNUM.
		s.push_back('\0');
	}
	return s;
}

// One answer of the scripted socket: a datagram, or an error.
struct step {
	std::string data;
	bool kernel = true;
	int err = 0;
};
step kev(unsigned seq) { return step{event(seq)}; }
// The data is as well formed as kev's; the cleared kernel flag alone makes take_one drop it.
step foreign(unsigned seq) { return step{event(seq), false}; }
step failure(int err) { return step{"", true, err}; }

// The socket and the kernel's count, scripted: past the script nothing
// comes, which the fake answers at once and counts as a wait sat out.
struct fake {
	std::vector<step> script;
	size_t next = 0;
	long long count = -1; // -1: the kernel gives none
	int waits_sat_out = 0;
	std::vector<unsigned long long> handled;

	static ssize_t recv(void *ctx, char *buf, size_t size, int wait_ms,
			    int *kernel)
	{
		fake *f = static_cast<fake *>(ctx);
		if (f->next == f->script.size()) {
			// A wait of 0, as in the drain after catching up, is not counted, so waits_sat_out
			// shows just the timeouts that would have cost real time.
			if (wait_ms > 0)
				f->waits_sat_out++;
			return 0;
		}
		const step &s = f->script[f->next++];
		// The step is already used up, so the call after an error gets the next one, as the retry
		// after EINTR or ENOBUFS needs.
		if (s.err) {
			errno = s.err;
			return -1;
		}
		size_t n = s.data.size() < size - 1 ? s.data.size() : size - 1;
		memcpy(buf, s.data.data(), n);
		buf[n] = '\0';
		*kernel = s.kernel;
		return (ssize_t)n;
	}
	static int sent(void *ctx, unsigned long long *count)
	{
		fake *f = static_cast<fake *>(ctx);
		if (f->count < 0)
			return -1;
		*count = (unsigned long long)f->count;
		return 0;
	}
	static void handle(const struct uevent *ev, void *arg)
	{
		// Keeps the number, not the event: its strings point into the buffer that coldplug_settle
		// frees before it returns.
		static_cast<fake *>(arg)->handled.push_back(ev->seqnum);
	}
	int settle(coldplug_result *res)
	{
		// The same object serves as ctx for recv and sent and as arg for handle; all three are
		// static to fit the C function pointers.
		uevent_source src = {recv, sent, this};
		return coldplug_settle(&src, handle, this, 500, res);
	}
};

// One script and what settling it must give. With events 4 and 5 and a count of 7, seen stops at
// 5, the third recv sits out one wait and the end is COLDPLUG_MISSING. With 4, ENOBUFS, 6 and a
// count of 6, the overflow adds 1 to lost and event 6 still ends the loop.
struct settle_case {
	const char *what;
	std::vector<step> script;
	long long count;
	coldplug_end end;
	std::vector<unsigned long long> handled;
	int waits_sat_out;
	unsigned lost;
};

TEST(Coldplug, EndsWhenCaughtUpWithTheKernelsCount)
{
	// clang-format off
	const settle_case cases[] = {
		{"all replayed events queued: ends at the last, no wait sat out",
		 {kev(4), kev(5), kev(6)}, 6, COLDPLUG_CAUGHT_UP, {4, 5, 6}, 0, 0},
		{"events queued past the count are handled before the end",
		 {kev(4), kev(5), kev(6), kev(7)}, 5, COLDPLUG_CAUGHT_UP, {4, 5, 6, 7}, 0, 0},
		{"the kernel never sent any event: nothing to wait for",
		 {}, 0, COLDPLUG_CAUGHT_UP, {}, 0, 0},
		{"the last counted event never comes: one wait, then the end",
		 {kev(4), kev(5)}, 7, COLDPLUG_MISSING, {4, 5}, 1, 0},
		{"another process's message neither counts nor makes a node",
		 {kev(4), foreign(9)}, 6, COLDPLUG_MISSING, {4}, 1, 0},
		{"an overflow loses what it dropped, the rest still ends it",
		 {kev(4), failure(ENOBUFS), kev(6)}, 6, COLDPLUG_CAUGHT_UP, {4, 6}, 0, 1},
		{"an interrupted wait is waited again",
		 {kev(4), failure(EINTR), kev(5)}, 5, COLDPLUG_CAUGHT_UP, {4, 5}, 0, 0},
		{"without the kernel's count: a quiet time ends it",
		 {kev(4), kev(5)}, -1, COLDPLUG_QUIET, {4, 5}, 1, 0},
	};
	// clang-format on
	for (const settle_case &c : cases) {
		SCOPED_TRACE(c.what);
		fake f;
		f.script = c.script;
		f.count = c.count;
		coldplug_result res;
		ASSERT_EQ(0, f.settle(&res));
		EXPECT_EQ(c.end, res.end);
		EXPECT_EQ(c.handled, f.handled);
		EXPECT_EQ(c.handled.size(), res.handled);
		EXPECT_EQ(c.waits_sat_out, f.waits_sat_out);
		EXPECT_EQ(c.lost, res.lost);
		// With a count of -1 sent fails and target stays 0, which the cast of -1 would not match.
		if (c.count >= 0) {
			EXPECT_EQ((unsigned long long)c.count, res.target);
		}
	}
}

TEST(Coldplug, AReceiveErrorIsReported)
{
	fake f;
	// Event 1 leaves seen below the count of 3, so the loop receives again and meets an error that
	// take_one does not retry.
	f.script = {kev(1), failure(EBADF)};
	f.count = 3;
	coldplug_result res;
	errno = 0;
	EXPECT_EQ(-1, f.settle(&res));
	EXPECT_EQ(EBADF, errno);
	EXPECT_EQ(1u, res.handled);
}

TEST(Coldplug, ParsesTheKernelsEvents)
{
	std::string e = event(42, "x-motor");
	uevent ev;
	ASSERT_EQ(0, uevent_parse(&e[0], e.size(), &ev));
	EXPECT_STREQ("add", ev.action);
	EXPECT_STREQ("x-motor", ev.devname);
	EXPECT_STREQ("misc", ev.subsystem);
	EXPECT_STREQ("10", ev.major);
	EXPECT_STREQ("1", ev.minor);
	EXPECT_EQ(nullptr, ev.devmode);
	EXPECT_EQ(42u, ev.seqnum);

	const struct {
		const char *what;
		std::string data;
		int rc;
		unsigned long long seqnum;
	} cases[] = {
		{"no header: not the kernel's",
		 std::string("ACTION=add\0SEQNUM=3\0", 20), -1, 0},
		{"no action", std::string("add@/x\0SEQNUM=3\0", 16), -1, 0},
		{"a SEQNUM that is no number counts as none",
		 std::string("add@/x\0ACTION=add\0SEQNUM=3x\0", 28), 0, 0},
		{"a SEQNUM past 64 bits counts as none",
		 std::string(
			 "add@/x\0ACTION=add\0SEQNUM=99999999999999999999\0",
			 46),
		 0, 0},
		{"an unterminated last key is left out",
		 std::string("add@/x\0ACTION=add\0SEQNUM=7", 26), 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string d = c.data;
		d.push_back('\0'); // the reader's terminator past the end
		// The length leaves out the added NUL. In the last case the tail SEQNUM=7 starts at 18 and
		// runs 8 bytes to 26, the whole length, so it counts as unterminated and seqnum stays 0.
		EXPECT_EQ(c.rc, uevent_parse(&d[0], c.data.size(), &ev));
		// A refused message may leave fields set: the one without an action still yields seqnum 3.
		if (c.rc == 0) {
			EXPECT_EQ(c.seqnum, ev.seqnum);
		}
	}
}

TEST(Coldplug, ReadsTheKernelsCount)
{
	char path[] = "/tmp/coldplug_test.XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	const struct {
		const char *text;
		int rc;
		unsigned long long count;
	} cases[] = {
		{"1234\n", 0, 1234}, {"0\n", 0, 0},   {"", -1, 0},
		{"x\n", -1, 0},      {"-1\n", -1, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		FILE *f = fopen(path, "w");
		ASSERT_NE(nullptr, f);
		fputs(c.text, f);
		fclose(f);
		// A value no row expects, so a read that succeeds without storing a count shows up.
		unsigned long long got = 99;
		// The text -1 is refused by the check for a leading digit; strtoull alone would accept it
		// and wrap to a huge count.
		EXPECT_EQ(c.rc, uevent_seqnum_read(path, &got));
		if (c.rc == 0) {
			EXPECT_EQ(c.count, got);
		}
	}
	unlink(path);
	unsigned long long got;
	EXPECT_EQ(-1, uevent_seqnum_read(path, &got)) << "no such file";
}

} // namespace
