// Calibration against the end stops and at the PI edge, on the simulated
// head: where the head really ends, and what the driver measured.
#include "motor_rig.h"

namespace motor_test {
namespace {

using motor_fake::g;
using motor_fake::log_count;

class Cali : public Rig {
 protected:
  // Head and count at the same position, the play taken up towards
  // larger step numbers (as positive_backlash 0 says).
  void At(int pos) {
    head().head = pos;
    head().shaft = pos + head().play;
    dev().steps = static_cast<s16>(pos);
  }
  long Cali_(int type, int dir, int flags = ACTION_FLAG_WAIT) {
    return Action(type, dir & 0xff, flags);
  }
};

// 113 + 4039 + 56 = 4208 steps towards the upper stop; the count stands at
// the end while the motor presses on.
TEST_F(Cali, EndStopForward) {
  LoadWithHead();
  At(1000);
  ASSERT_EQ(0, Cali_(ACTION_CALI_END, 1));
  EXPECT_EQ(4208, head().steps_run);
  EXPECT_EQ(4039, head().head);
  EXPECT_EQ(4208 - 3039, head().lost);
  EXPECT_EQ(4039, dev().steps);
  EXPECT_EQ(0, cfg().positive_backlash);
  EXPECT_EQ(0, dev().is_calibrating);
  EXPECT_EQ(0, dev().is_rotating);
  EXPECT_EQ((std::vector<int>{0}), g.timers[0].start_hz);
}

// Then to the other end, crossing the gear play first.
TEST_F(Cali, EndStopOppositeWithPlay) {
  params[0].backlash_steps = 5;
  LoadWithHead(5);
  At(1000);
  ASSERT_EQ(0, Cali_(ACTION_CALI_OPPOSITE, 1));
  EXPECT_EQ(4208 + 4095 + 5, head().steps_run);
  EXPECT_EQ(-56, head().head);
  EXPECT_EQ(-56, dev().steps);
  EXPECT_EQ(5, cfg().positive_backlash);
}

TEST_F(Cali, EndStopBackwards) {
  params[0].backlash_steps = 4;
  LoadWithHead();
  At(100);
  ASSERT_EQ(0, Cali_(ACTION_CALI_END, -1));
  EXPECT_EQ(4208, head().steps_run);
  EXPECT_EQ(-56, head().head);
  EXPECT_EQ(-56, dev().steps);
  EXPECT_EQ(4, cfg().positive_backlash);

  ASSERT_EQ(0, Cali_(ACTION_CALI_OPPOSITE, -1));
  EXPECT_EQ(4039, dev().steps);
  EXPECT_EQ(4039, head().head);
}

class PiCali : public Cali {
 protected:
  void SetUp() override {
    Cali::SetUp();
    params[0].gpio_pi = 40;
    params[0].pi_angle = 100;  // pi_steps 1137
    params[0].pi_value_in_start = 0;
    params[0].max_speed = 300;
  }
  void Head(int play, int count, int slip) {
    params[0].backlash_steps = static_cast<unsigned short>(play);
    Unload();
    motor_fake::reset();
    LoadWithHead(play);
    head().pi_edge = 1137;
    head().pi_start_level = 0;
    At(count);
    // The head lost `slip` steps that the count still has.
    head().head -= slip;
    head().shaft -= slip;
  }
};

// Searching downwards for the start-side level; the slow-downs after each
// PI stop do not enter the measures.
TEST_F(PiCali, MeasuresPlayAndLostSteps) {
  for (int play : {0, 6, 25}) {
    for (int slip : {0, 17, -9}) {
      SCOPED_TRACE(testing::Message() << "play " << play << " slip " << slip);
      Head(play, 2500, slip);
      ASSERT_EQ(0, Cali_(ACTION_CALI_END, 1));
      EXPECT_EQ(play, cfg().max_backlash);
      EXPECT_EQ(-slip, dev().drop_steps);
      EXPECT_EQ(1, dev().pi_changed);
      EXPECT_EQ(0, dev().steps);
      EXPECT_EQ(0, head().head);
      EXPECT_EQ(play, cfg().positive_backlash);
      EXPECT_EQ(5u, g.timers[0].start_hz.size());  // all five movements
      EXPECT_EQ(1, log_count("x-motor drop steps:" +
                             std::to_string(-slip)));
      EXPECT_EQ(1, log_count("x-motor baclash steps: " +
                             std::to_string(play)));
    }
  }
}

// Upwards for the far level: the edge is then met from above, at the last
// start-side position, one step below the first far-side one that the
// downward search meets; that position becomes pi_steps, so the lost steps
// and the final position differ from the downward search by that step.
TEST_F(PiCali, SearchUpwards) {
  Head(6, 300, 10);
  ASSERT_EQ(0, Cali_(ACTION_CALI_END, -1));
  EXPECT_EQ(6, cfg().max_backlash);
  EXPECT_EQ(1 - 10, dev().drop_steps);
  EXPECT_EQ(-1, head().head);
  EXPECT_EQ(0, dev().steps);
  EXPECT_EQ(6, cfg().positive_backlash);
}

TEST_F(PiCali, AlreadyAtTheSoughtLevelSkipsTheApproach) {
  Head(0, 800, 0);  // start side: level 0 is sought going down
  ASSERT_EQ(0, Cali_(ACTION_CALI_END, 1));
  EXPECT_EQ(3u, g.timers[0].start_hz.size());
  EXPECT_EQ(0, head().head);
  EXPECT_EQ(0, dev().drop_steps);
}

// A PI that never changes: each search runs its sweep, pi_changed shows
// it, and no backlash is made up from the sweep.
TEST_F(PiCali, StuckPi) {
  Head(0, 800, 0);
  head().pi = MOTOR_NO_PI;  // the line reads its own level: 0
  ASSERT_EQ(0, Cali_(ACTION_CALI_END, 1));
  EXPECT_EQ(0, dev().pi_changed);
  EXPECT_EQ(0, cfg().max_backlash);
  EXPECT_EQ(0, cfg().positive_backlash);
  EXPECT_EQ(0, dev().steps);

  g.lines[40].value = 1;
  ASSERT_EQ(0, Cali_(ACTION_CALI_END, 1));
  EXPECT_EQ(0, dev().pi_changed);
  EXPECT_EQ(1, log_count("PI edge not found"));
  EXPECT_LE(cfg().positive_backlash, cfg().max_backlash);
}

TEST_F(PiCali, BusyWhileCalibrating) {
  Head(0, 2500, 0);
  ASSERT_EQ(0, Cali_(ACTION_CALI_END, 1, 0));
  EXPECT_EQ(1, dev().is_calibrating);
  EXPECT_EQ(-EBUSY, Cali_(ACTION_CALI_END, 1, 0));
  EXPECT_EQ(-EBUSY, Action(ACTION_MOVE_ABS, 10));
  EXPECT_EQ(-EBUSY, Action(ACTION_STOP, 0));
  EXPECT_EQ(-EBUSY, motor_start_calibration(devs[0], 1, 0));
  EXPECT_EQ(1, Status().is_calibrating);
  // Stops are ignored while it runs, and the count keeps inside the
  // physical range.
  int ticks = 0;
  g.after_tick = [&](int) {
    ticks++;
    dev().ops->stop(devs[0]);
    EXPECT_GE(dev().steps, cfg().phy_min_steps);
    EXPECT_LE(dev().steps, cfg().phy_max_steps);
  };
  RunUntilIdle();
  EXPECT_GT(ticks, 2000);
  EXPECT_EQ(0, dev().is_calibrating);
  EXPECT_EQ(0, head().head);
}

TEST_F(PiCali, MovementThatCannotRunEndsIt) {
  Head(0, 2500, 0);
  g.fail_request_array = EBUSY;
  ASSERT_EQ(0, Cali_(ACTION_CALI_END, 1));
  EXPECT_EQ(0, dev().is_calibrating);
  EXPECT_EQ(0, dev().is_rotating);
  EXPECT_EQ(1, log_count("x-motor calibration given up"));
  EXPECT_EQ(2500, dev().steps);
  EXPECT_EQ(0, g.unowned_drives);
}

// Unload during a calibration: the movement slows down, no other starts.
TEST_F(PiCali, HaltEndsIt) {
  Head(0, 2500, 0);
  int ticks = 0;
  g.after_tick = [&](int) {
    if (++ticks == 300) motor_halt(devs[0]);
  };
  ASSERT_EQ(0, Cali_(ACTION_CALI_END, 1, 0));
  RunUntilIdle();
  EXPECT_LT(ticks, 400);
  EXPECT_EQ(0, dev().is_calibrating);
  EXPECT_EQ(0, dev().is_rotating);
  EXPECT_EQ(1, log_count("calibration given up"));
  EXPECT_FALSE(g.lines[params[0].gpio[0]].requested);
}

TEST_F(PiCali, WorkStartedWithoutTheFlagWarns) {
  Head(0, 800, 0);
  schedule_work(&dev().cali_work);
  RunUntilIdle();
  EXPECT_EQ(1, log_count("x-motor is not in calibrating!"));
  EXPECT_EQ(0, dev().is_calibrating);
  EXPECT_EQ(0, dev().is_rotating);
}

}  // namespace
}  // namespace motor_test
