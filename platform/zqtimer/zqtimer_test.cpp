/* The timer stand-in: what the monitor relies on (one run per arming, on
 * another thread, re-arming from inside the callback, a callback that
 * blocks), and the periodic and disarm forms. */
#include "zqtimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>

namespace {

using clk = std::chrono::steady_clock;
constexpr uint64_t k_ms = 1000000u;

// Shared by the test's thread and the timer's. The two atomics are read while callbacks may run;
// the plain fields are set before the timer is created.
struct probe {
	std::atomic<int> runs{0};
	std::atomic<bool> other_thread{true};
	pthread_t creator = pthread_self();
	zq_timer *timer = nullptr;
	int rearm_left = 0;
	int block_ms = 0;
};

int on_expiry(void *arg)
{
	probe *p = static_cast<probe *>(arg);
	if (pthread_equal(pthread_self(), p->creator))
		p->other_thread = false;
	if (p->block_ms)
		std::this_thread::sleep_for(std::chrono::milliseconds(p->block_ms));
	// Counted after the block, so a run still sleeping is not yet visible to the test.
	p->runs++;
	if (p->rearm_left > 0) {
		p->rearm_left--;
		zq_set_timer(p->timer, 5 * k_ms, 0);
	}
	return 0;
}

// Polls every millisecond; the count is read once more at the end, so a run that lands right at
// the limit still counts.
bool wait_runs(probe &p, int n, int limit_ms = 5000)
{
	auto end = clk::now() + std::chrono::milliseconds(limit_ms);
	while (p.runs.load() < n && clk::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	return p.runs.load() >= n;
}

class Timer : public ::testing::Test {
protected:
	void SetUp() override
	{
		rec_.callback = on_expiry;
		rec_.arg = &p_;
		p_.timer = &rec_;
	}
	// Runs after a failed ASSERT too, and joins the timer's thread before p_, which the callback
	// uses, is destroyed.
	void TearDown() override
	{
		if (rec_.priv) {
			EXPECT_EQ(0, zq_delete_timer(&rec_));
		}
	}
	zq_timer rec_{};
	probe p_;
};

TEST_F(Timer, CreateRefusesAnIncompleteRecordAndLeavesTheCallersFields)
{
	EXPECT_EQ(-1, zq_create_timer(nullptr));
	zq_timer bare{};
	EXPECT_EQ(-1, zq_create_timer(&bare));
	// The refused create left priv null, which is what makes this call fail.
	EXPECT_EQ(-1, zq_set_timer(&bare, k_ms, 0));

	ASSERT_EQ(0, zq_create_timer(&rec_));
	EXPECT_NE(nullptr, rec_.priv);
	EXPECT_EQ(&on_expiry, rec_.callback);
	EXPECT_EQ(&p_, rec_.arg);
}

TEST_F(Timer, OneShotRunsOnceOnAnotherThreadAfterItsExpiry)
{
	ASSERT_EQ(0, zq_create_timer(&rec_));
	auto start = clk::now();
	ASSERT_EQ(0, zq_set_timer(&rec_, 30 * k_ms, 0));
	ASSERT_TRUE(wait_runs(p_, 1));
	EXPECT_GE(clk::now() - start, std::chrono::milliseconds(30));
	// Leaves time for a wrong second run to show up.
	std::this_thread::sleep_for(std::chrono::milliseconds(80));
	EXPECT_EQ(1, p_.runs.load());
	EXPECT_TRUE(p_.other_thread.load());
}

TEST_F(Timer, CallbackRearmsItselfAndMayBlock)
{
	p_.rearm_left = 3;
	p_.block_ms = 20;
	ASSERT_EQ(0, zq_create_timer(&rec_));
	ASSERT_EQ(0, zq_set_timer(&rec_, 5 * k_ms, 0));
	// The first run plus 3 re-arms makes 4. Each re-arm counts its 5 ms from the end of the 20 ms
	// block, so the 60 ms below would cover a fifth run.
	ASSERT_TRUE(wait_runs(p_, 4));
	std::this_thread::sleep_for(std::chrono::milliseconds(60));
	EXPECT_EQ(4, p_.runs.load());
}

TEST_F(Timer, PeriodicUntilDisarmed)
{
	ASSERT_EQ(0, zq_create_timer(&rec_));
	ASSERT_EQ(0, zq_set_timer(&rec_, 5 * k_ms, 5 * k_ms));
	ASSERT_TRUE(wait_runs(p_, 3));
	ASSERT_EQ(0, zq_set_timer(&rec_, 0, 0));
	// A callback already under way at the disarm may still add a run; let it finish before taking
	// the count.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	int n = p_.runs.load();
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(n, p_.runs.load());
}

TEST_F(Timer, DeleteWaitsForARunningCallback)
{
	p_.block_ms = 50;
	ASSERT_EQ(0, zq_create_timer(&rec_));
	ASSERT_EQ(0, zq_set_timer(&rec_, k_ms, 0));
	// The timer expires after 1 ms and its callback blocks for 50, so at 20 ms the delete should
	// meet it asleep with runs still 0. A count of 1 afterwards shows that the delete waited.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	ASSERT_EQ(0, zq_delete_timer(&rec_));
	EXPECT_EQ(1, p_.runs.load());
	EXPECT_EQ(nullptr, rec_.priv);
}

} // namespace
