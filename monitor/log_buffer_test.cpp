// The log ring: the cut of whole old records, the terminated content, the
// record handler's reading of foreign records, the segment and semaphore,
// and one log line over the bus fabric.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "monitor.h"
#include "sim_seam.h"
#include "test_stdout.h"

namespace {

using namespace monitor;

// The strings of a ring, checked to be whole and followed by zeros only.
std::vector<std::string> records(const unsigned char *base, uint32_t used)
{
	std::vector<std::string> out;
	uint32_t pos = 0;
	while (pos < used) {
		size_t n = strnlen(reinterpret_cast<const char *>(base + pos), used - pos);
		EXPECT_LT(pos + n, used) << "unterminated record";
		EXPECT_GT(n, 0u) << "empty record inside the content";
		out.emplace_back(reinterpret_cast<const char *>(base + pos), n);
		pos += static_cast<uint32_t>(n) + 1;
	}
	for (uint32_t i = used; i < LOG_SHM_SIZE; i++)
		if (base[i] != 0) {
			ADD_FAILURE() << "byte " << i << " after the content is not 0";
			break;
		}
	return out;
}

class Ring : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Exactly the segment's size, so that ASan sees any step past it.
		mem_ = static_cast<unsigned char *>(malloc(LOG_SHM_SIZE));
		log_buffer_use_memory(mem_);
		setenv("TZ", "UTC0", 1);
		tzset();
	}
	void TearDown() override
	{
		log_buffer_release();
		free(mem_);
	}
	std::vector<std::string> content() { return records(mem_, log_buffer_used()); }
	int handle(const void *payload, unsigned len)
	{
		return log_record_handler(nullptr, const_cast<void *>(payload), len, 9);
	}
	unsigned char *mem_;
};

TEST_F(Ring, FullRingDropsWholeOldRecordsAndKeepsTheLastByteZero)
{
	// 100-byte strings (101 with the terminator): 648 fit in 65535.
	std::vector<std::string> all;
	for (int i = 0; i < 700; i++) {
		char s[101];
		snprintf(s, sizeof(s), "%05d%s", i, std::string(95, 'a' + i % 26).c_str());
		all.push_back(s);
		ASSERT_EQ(0, log_buffer_write(s));
		ASSERT_EQ(0, mem_[LOG_SHM_SIZE - 1]);
	}
	std::vector<std::string> got = content();
	ASSERT_EQ(648u, got.size());
	EXPECT_EQ(std::vector<std::string>(all.end() - 648, all.end()), got);

	// A longer one drops as many as it takes to free its own length.
	std::string big(1023, 'z');
	ASSERT_EQ(0, log_buffer_write(big.c_str()));
	got = content();
	EXPECT_EQ(big, got.back());
	EXPECT_EQ(all[all.size() - 648 + 11], got.front());	// 11 x 101 >= 1024
	EXPECT_EQ(0, mem_[LOG_SHM_SIZE - 1]);
	// The longest possible string still fits, once more.
	ASSERT_EQ(0, log_buffer_write(big.c_str()));
	EXPECT_EQ(big, content().back());

	std::string too_long(1024, 'q');
	EXPECT_EQ(-1, log_buffer_write(too_long.c_str()));
}

TEST_F(Ring, ErasedTerminatorsMakeTheMonitorDropWhatItHolds)
{
	for (int i = 0; i < 700; i++)
		ASSERT_EQ(0, log_buffer_write(std::string(99, 'r').c_str()));
	// Another process overwrites the content without any terminator.
	memset(mem_, 'x', LOG_CAPACITY);
	// A record that needs room: no boundary below the used length.
	std::string fresh = "<6>1" + std::string(200, 'f');
	ASSERT_EQ(0, log_buffer_write(fresh.c_str()));
	std::vector<std::string> got = content();
	ASSERT_EQ(1u, got.size());
	EXPECT_TRUE(got[0] == fresh) << "the ring kept foreign bytes";
	EXPECT_EQ(0, mem_[LOG_SHM_SIZE - 1]);
}

TEST_F(Ring, RecordsAreFormattedPrintedAndRefusedByLength)
{
	msg_log_record r;
	memset(&r, 0, sizeof(r));
	r.level = 3;
	r.line = 77;
	r.time = 1700000000;	// 2023-11-14 22:13:20 UTC
	strcpy(r.func, "capture");
	strcpy(r.text, "frame dropped");
	StdoutCapture cap;
	EXPECT_EQ(0, handle(&r, sizeof(r)));
	r.text[0] = '\0';
	EXPECT_EQ(0, handle(&r, sizeof(r)));
	unsigned char big[205] = {0};
	EXPECT_EQ(-1, handle(big, 203));
	EXPECT_EQ(-1, handle(big, 205));
	EXPECT_EQ(-1, handle(nullptr, 204));
	EXPECT_EQ("[2023-11-14 22:13:20] capture():77 - frame dropped\n"
		  "[2023-11-14 22:13:20] capture():77 - \n"
		  "Monitor: receive invalid msg.\n"
		  "Monitor: receive invalid msg.\n"
		  "Monitor: receive invalid msg.\n",
		  cap.finish());
	EXPECT_EQ((std::vector<std::string>{"<3>1700000000frame dropped", "<3>1700000000"}),
		  content());
}

TEST_F(Ring, UnterminatedFieldsAreReadWithinTheirBytes)
{
	// The record at the very end of its allocation: ASan catches a read
	// past func or text.
	unsigned char *p = static_cast<unsigned char *>(malloc(204));
	msg_log_record r;
	memset(&r, 'F', sizeof(r));
	r.level = -1;
	r.line = 5;
	r.time = 0;
	memset(r.text, 'T', sizeof(r.text));
	memcpy(p, &r, 204);
	StdoutCapture cap;
	EXPECT_EQ(0, handle(p, 204));
	std::string out = cap.finish();
	free(p);
	EXPECT_EQ("[1970-01-01 00:00:00] " + std::string(32, 'F') + "():5 - " +
			  std::string(160, 'T') + "\n",
		  out);
	EXPECT_EQ(std::vector<std::string>{"<-1>0" + std::string(160, 'T')}, content());
}

// Every process may log, but a process of an untrusted uid gets a share
// of each second (50 records); what it sends beyond is counted, and the
// count is printed once when the second is over.
class LogShare : public Ring {
protected:
	void SetUp() override
	{
		Ring::SetUp();
		Sim::current() = &sim_;
		seam_ = sim_.seam();
		set_seam(&seam_);
	}
	void TearDown() override
	{
		trust_reset();
		set_seam(nullptr);
		Ring::TearDown();
	}
	// n records from a process of uid; the lines printed.
	std::string log(unsigned uid, int n)
	{
		sim_.send_as(uid);
		StdoutCapture cap;
		for (int i = 0; i < n; i++) {
			msg_log_record r;
			memset(&r, 0, sizeof(r));
			snprintf(r.text, sizeof(r.text), "%u", uid);
			EXPECT_EQ(0, handle(&r, sizeof(r)));
		}
		return cap.finish();
	}
	int kept(const std::string &text)
	{
		int n = 0;
		for (const std::string &r : content())
			n += r == "<0>0" + text;
		return n;
	}
	static int lines(const std::string &out)
	{
		return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
	}
	Sim sim_;
	monitor_seam seam_;
};

TEST_F(LogShare, UntrustedUidsGetAShareOfEachSecond)
{
	EXPECT_EQ(50, lines(log(65534, 60)));
	EXPECT_EQ(100, lines(log(0, 100)));	// root: all of it
	EXPECT_EQ(50, lines(log(1234, 50)));	// another uid: a share of its own
	EXPECT_EQ(50, kept("65534"));
	EXPECT_EQ(100, kept("0"));
	EXPECT_EQ(50, kept("1234"));

	sim_.uptime++;
	std::string out = log(65534, 1);
	EXPECT_EQ(0u, out.find("Monitor: 10 log records of uid 65534 dropped.\n")) << out;
	EXPECT_EQ(2, lines(out));
	EXPECT_EQ(51, kept("65534"));

	// The loop prints the count of a second that is over, once, also when
	// nothing more comes.
	log(65534, 54);
	sim_.uptime++;
	StdoutCapture cap;
	log_quota_report();
	log_quota_report();
	EXPECT_EQ("Monitor: 5 log records of uid 65534 dropped.\n", cap.finish());
}

TEST_F(LogShare, UidsBeyondTheTableShareOneCount)
{
	for (unsigned uid = 3000; uid < 3016; uid++)
		log(uid, 1);
	int printed = 0;
	for (unsigned uid = 2000; uid < 2010; uid++)
		printed += lines(log(uid, 10));
	EXPECT_EQ(50, printed);
	EXPECT_EQ(1, kept("3015"));
	sim_.uptime++;
	StdoutCapture cap;
	log_quota_report();
	EXPECT_EQ("Monitor: 50 log records of untrusted uids dropped.\n", cap.finish());
	// A new second: the table's slots are free again.
	EXPECT_EQ(10, lines(log(2009, 10)));
}

class Segment : public ::testing::Test {
protected:
	void SetUp() override
	{
		Sim::current() = &sim_;
		seam_ = sim_.seam();
		set_seam(&seam_);
		if (log_buffer_init() != 0)
			GTEST_SKIP() << "no System V IPC here";
	}
	void TearDown() override
	{
		log_buffer_release();
		set_seam(nullptr);
	}
	Sim sim_;
	monitor_seam seam_;
};

TEST_F(Segment, CreatedClearedGuardedAndRemoved)
{
	int shm = shmget(sim_.shm_key, 0, 0);
	int sem = semget(sim_.sem_key, 1, 0);
	ASSERT_GE(shm, 0);
	ASSERT_GE(sem, 0);
	struct shmid_ds ds;
	ASSERT_EQ(0, shmctl(shm, IPC_STAT, &ds));
	EXPECT_EQ(size_t(LOG_SHM_SIZE), ds.shm_segsz);
	EXPECT_EQ(0666, ds.shm_perm.mode & 0777);
	EXPECT_EQ(1, semctl(sem, 0, GETVAL));
	ASSERT_EQ(0, log_buffer_write("<1>2x"));
	EXPECT_EQ(1, semctl(sem, 0, GETVAL));
	EXPECT_EQ(std::vector<std::string>{"<1>2x"}, records(log_buffer_base(), log_buffer_used()));

	// A semaphore that cannot be taken: printed, nothing stored.
	ASSERT_EQ(0, semctl(sem, 0, IPC_RMID));
	StdoutCapture cap;
	EXPECT_EQ(-1, log_buffer_write("<1>3y"));
	EXPECT_EQ("wait for semaphore failed.\n", cap.finish());
	EXPECT_EQ(6u, log_buffer_used());

	log_buffer_release();
	EXPECT_LT(shmget(sim_.shm_key, 0, 0), 0);
}

TEST_F(Segment, AnotherMonitorStartReusesAndClearsTheSegment)
{
	ASSERT_EQ(0, log_buffer_write("<1>2old"));
	int shm = shmget(sim_.shm_key, 0, 0);
	ASSERT_EQ(0, log_buffer_init());
	EXPECT_EQ(shm, shmget(sim_.shm_key, 0, 0));
	EXPECT_EQ(0u, log_buffer_used());
	EXPECT_EQ(0, log_buffer_base()[0]);
}

// Any process may take the 0666 semaphore and keep it.  The monitor waits
// a bounded time, prints, stores nothing and goes on; once it is given
// back, records are stored again.
TEST_F(Segment, AHolderThatNeverLetsGoCostsABoundedWaitPerRecord)
{
	int sem = semget(sim_.sem_key, 1, 0);
	ASSERT_GE(sem, 0);
	struct sembuf take = {0, -1, 0};
	ASSERT_EQ(0, semop(sem, &take, 1));
	StdoutCapture cap;
	auto t0 = std::chrono::steady_clock::now();
	auto write = std::async(std::launch::async, [] {
		int a = log_buffer_write("<1>2held");
		int b = log_buffer_write("<1>3held");
		return a == -1 && b == -1;
	});
	bool bounded = write.wait_for(std::chrono::seconds(5)) ==
		       std::future_status::ready;
	struct sembuf give = {0, 1, 0};
	ASSERT_EQ(0, semop(sem, &give, 1));
	EXPECT_TRUE(bounded) << "the write waited for the holder";
	EXPECT_TRUE(write.get());
	auto waited = std::chrono::steady_clock::now() - t0;
	std::string out = cap.finish();
	EXPECT_EQ("wait for semaphore failed.\nwait for semaphore failed.\n",
		  out);
	// 4.4 counts the limit in scheduler ticks (10 ms on the board), and a
	// wait may end up to one tick early.
	EXPECT_GE(waited, std::chrono::milliseconds(2 * (LOG_SEM_WAIT_MS - 10)));
	EXPECT_EQ(0u, log_buffer_used());
	ASSERT_EQ(0, log_buffer_write("<1>4free"));
	EXPECT_EQ(std::vector<std::string>{"<1>4free"},
		  records(log_buffer_base(), log_buffer_used()));
	EXPECT_EQ(1, semctl(sem, 0, GETVAL));
}

// The two late failures of the set-up: nothing is left attached, the
// segment made for the monitor goes when the semaphore cannot be had, and
// later writes and the release are harmless.
TEST(SegmentSetUp, ShmatAndSemaphoreFailuresPrintAndCleanUp)
{
	struct Case {
		bool shmat, semget;
		const char *out;
		bool segment_left;
	};
	const Case cases[] = {
		{true, false, "shmat failed.\ninit log buffer failed.\n", true},
		{false, true, "failed to init sem.\n", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.out);
		Sim sim;
		Sim::current() = &sim;
		sim.fail_shmat = c.shmat;
		sim.fail_semget = c.semget;
		monitor_seam seam = sim.seam();
		set_seam(&seam);
		StdoutCapture cap;
		EXPECT_EQ(-1, log_buffer_init());
		EXPECT_EQ(-1, log_buffer_write("<1>2x"));
		std::string out = cap.finish();
		EXPECT_EQ(c.out, out);
		EXPECT_EQ(nullptr, log_buffer_base());
		int shm = shmget(sim.shm_key, 0, 0);
		EXPECT_EQ(c.segment_left, shm >= 0);
		if (shm >= 0) {
			struct shmid_ds ds;
			ASSERT_EQ(0, shmctl(shm, IPC_STAT, &ds));
			EXPECT_EQ(0u, ds.shm_nattch);
			shmctl(shm, IPC_RMID, nullptr);
		}
		EXPECT_LT(semget(sim.sem_key, 1, 0), 0);
		log_buffer_release();
		set_seam(nullptr);
	}
}

// One log line end to end: a process's log send, the monitor's dispatch,
// the ring.
class LogRoad : public BusTest {
protected:
	void SetUp() override
	{
		BusTest::SetUp();
		mem_ = static_cast<unsigned char *>(malloc(LOG_SHM_SIZE));
		log_buffer_use_memory(mem_);
	}
	void TearDown() override
	{
		log_buffer_release();
		free(mem_);
		BusTest::TearDown();
	}
	unsigned char *mem_;
};

TEST_F(LogRoad, LinesFromSeveralEndpointsReachTheRing)
{
	dms_handler *mon = create(MONITOR_UID);
	ASSERT_NE(nullptr, mon);
	ASSERT_EQ(0, dms_attach_event(mon, MONITOR_MID_LOG, log_record_handler));
	dms_handler *a = create(701), *b = create(702);
	ASSERT_TRUE(a && b);
	pump_all();
	StdoutCapture cap;
	for (int i = 0; i < 3; i++) {
		for (dms_handler *h : {a, b}) {
			msg_log_record r;
			memset(&r, 0, sizeof(r));
			r.level = dms_get_uid(h);
			r.time = i;
			snprintf(r.text, sizeof(r.text), "n%d", i);
			EXPECT_EQ(0, dms_log_sendto(h, dms_get_log_sockfd(h), MONITOR_MID_LOG,
						    &r, sizeof(r), MONITOR_UID));
		}
	}
	EXPECT_EQ(6, pump(mon));
	cap.finish();
	EXPECT_EQ((std::vector<std::string>{"<701>0n0", "<702>0n0", "<701>1n1", "<702>1n1",
					    "<701>2n2", "<702>2n2"}),
		  records(mem_, log_buffer_used()));
}

// A burst: 4 processes of 500 records each, sent at once while the monitor
// is busy.  Its enlarged queue takes them all; the library's own size
// would lose most, and the senders' counts show what they lost.
TEST_F(LogRoad, TheMonitorsQueueTakesABurstOf2000Records)
{
	Sim sim;
	Sim::current() = &sim;
	monitor_seam seam = sim.seam();
	set_seam(&seam);
	for (bool enlarged : {false, true}) {
		SCOPED_TRACE(enlarged ? "enlarged" : "library size");
		dms_handler *mon = create(MONITOR_UID);
		ASSERT_NE(nullptr, mon);
		ASSERT_EQ(0, dms_attach_event(mon, MONITOR_MID_LOG,
					      log_record_handler));
		if (enlarged) {
			ASSERT_EQ(0, monitor_enlarge_queue(mon));
			EXPECT_EQ(MONITOR_QUEUE_BYTES, sim.rcvbuf_forced);
		}
		std::vector<dms_handler *> senders;
		for (uint32_t u = 701; u <= 704; u++)
			senders.push_back(create(u));
		pump_all();
		for (int i = 0; i < 500; i++) {
			for (dms_handler *h : senders) {
				msg_log_record r;
				memset(&r, 0, sizeof(r));
				r.level = 6;
				snprintf(r.text, sizeof(r.text), "%d", i);
				dms_log_sendto(h, dms_get_log_sockfd(h),
					       MONITOR_MID_LOG, &r, sizeof(r),
					       MONITOR_UID);
			}
		}
		uint32_t lost = 0;
		for (dms_handler *h : senders)
			lost += dms_get_log_lost(h);
		StdoutCapture cap;
		int got = pump(mon);
		cap.finish();
		EXPECT_EQ(2000u, got + lost);
		if (enlarged) {
			EXPECT_EQ(2000, got);
		} else {
			EXPECT_LT(got, 1500);
		}
		for (dms_handler *h : senders)
			destroy(h);
		destroy(mon);
		log_buffer_use_memory(mem_);
	}
	set_seam(nullptr);
}

} // namespace
