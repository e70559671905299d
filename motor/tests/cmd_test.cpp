// The command dispatcher: encodings, records, errors, ranges and limits.
#include "motor_rig.h"

namespace motor_test {
namespace {

using motor_fake::g;
using motor_fake::log_count;

// Each test starts from a freshly loaded driver with the simulated head attached and no movement
// asked for yet, so expected positions count from step 0.
class Cmd : public Rig {
 protected:
  void SetUp() override {
    Rig::SetUp();
    LoadWithHead();
  }
  // Copies the posted request before the simulated clock moves, because the work that carries it
  // out runs only once time passes. Running to idle afterwards lets the caller's next action start
  // from a motor at rest.
  motor_move Pending() {
    EXPECT_EQ(1, dev().move_pending);
    motor_move m = dev().move;
    RunUntilIdle();
    return m;
  }
};

// The checks go from coarse to fine: a wrong type byte or a number above 5 gives -ENOTTY, while a
// number in range whose direction or size does not match gives -ENOIOCTLCMD.
TEST_F(Cmd, CommandNumbers) {
  struct {
    unsigned cmd;
    long result;
    const char *message;
  } cases[] = {
      {_IOR(0xdf, 0, motor_info), -ENOTTY, "gpio motors cmd type error!"},
      {0x00000000u, -ENOTTY, "gpio motors cmd type error!"},
      {_IO(0xde, 6), -ENOTTY, "gpio motors cmd NR error!"},
      {_IO(0xde, 255), -ENOTTY, "gpio motors cmd NR error!"},
      {_IO(0xde, 5), -ENOIOCTLCMD, "unsupported gpio motors cmd"},
      {_IOW(0xde, 0, motor_info), -ENOIOCTLCMD, "unsupported gpio motors cmd"},
      {_IOR(0xde, 3, motor_action), -ENOIOCTLCMD,
       "unsupported gpio motors cmd"},
      {_IOR(0xde, 4, motor_info), -ENOIOCTLCMD, "unsupported gpio motors cmd"},
  };
  for (const auto &c : cases) {
    // Several rows expect the same message, so the log is emptied for each row to keep the count
    // of 1 exact.
    g.log.clear();
    motor_action a{};
    EXPECT_EQ(c.result, Ioctl(c.cmd, &a)) << std::hex << c.cmd;
    EXPECT_EQ(1, log_count(c.message)) << std::hex << c.cmd;
  }
  // Pins the binary interface: 0x8010de00 is direction read (top bits 10), size 0x10 = 16 bytes,
  // type 0xde, number 0. A record that grows or shrinks changes the command number and breaks
  // existing callers.
  EXPECT_EQ(0x8010de00u, MOTOR_IOC_GET_INFO);
  EXPECT_EQ(0x4010de03u, MOTOR_IOC_ACTION);
}

TEST_F(Cmd, BadAddresses) {
  for (unsigned cmd : {MOTOR_IOC_GET_INFO, MOTOR_IOC_GET_STATUS,
                       MOTOR_IOC_SET_LIMITS, MOTOR_IOC_ACTION}) {
    EXPECT_EQ(-EFAULT, Ioctl(cmd, nullptr)) << std::hex << cmd;
    EXPECT_EQ(-EFAULT, Ioctl(cmd, reinterpret_cast<void *>(16)));
  }
  // A failed copy of the action record must not leave a half-read request behind.
  EXPECT_EQ(0, dev().move_pending);
  EXPECT_EQ(0, Ioctl(MOTOR_IOC_DUMP, nullptr));
}

// The records byte by byte, little-endian, reserved bytes zero.
TEST_F(Cmd, InfoAndStatusRecords) {
  uint8_t info[16];
  // The 0xaa fill makes reserved bytes that the driver leaves unwritten show up in the comparison.
  memset(info, 0xaa, sizeof(info));
  ASSERT_EQ(0, Ioctl(MOTOR_IOC_GET_INFO, info));
  // Read as 16-bit values: 350, 300, 3982 (0x0f8e), -56 (0xffc8) and 4039 (0x0fc7).
  const uint8_t want_info[16] = {94, 1, 44, 1, 0x8e, 0x0f, 0xc8, 0xff,
                                 0xc7, 0x0f, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(0, memcmp(want_info, info, 16));

  dev().steps = -2;
  dev().direction = -1;
  // 258 is 0x0102, so its two bytes differ (2, 1) and a swapped order would be noticed.
  dev().drop_steps = 258;
  dev().pi_changed = 1;
  uint8_t st[16];
  memset(st, 0xaa, sizeof(st));
  ASSERT_EQ(0, Ioctl(MOTOR_IOC_GET_STATUS, st));
  const uint8_t want_st[16] = {0xfe, 0xff, 44, 1, 0, 0, 0xff, 0,
                               2, 1, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(want_st, st, 16));
}

TEST_F(Cmd, Limits) {
  auto set = [&](int lo, int hi) {
    motor_limits l{};
    l.limit_min = static_cast<__s16>(lo);
    l.limit_max = static_cast<__s16>(hi);
    memset(l.reserved, 0x55, sizeof(l.reserved));  // ignored
    return Ioctl(MOTOR_IOC_SET_LIMITS, &l);
  };
  ASSERT_EQ(0, set(500, 1000));
  EXPECT_EQ(500, cfg().limit_min);
  EXPECT_EQ(1000, cfg().limit_max);
  // A minimum above the maximum is refused before anything is stored, so the limits 500 and 1000
  // stay in force for the checks below.
  EXPECT_EQ(-EINVAL, set(200, 100));
  EXPECT_EQ(500, cfg().limit_min);
  EXPECT_EQ(-EINVAL, Action(ACTION_MOVE_ABS, 1001));
  EXPECT_EQ(-EINVAL, Action(ACTION_MOVE_ABS, 499));
  ASSERT_EQ(0, Action(ACTION_GO_END, -1));
  EXPECT_EQ(500, Pending().target);
  ASSERT_EQ(0, Action(ACTION_GO_END, 1));
  EXPECT_EQ(1000, Pending().target);
  // Equal limits are not a range of one position: they restore the full usable range, 0 to 3982.
  ASSERT_EQ(0, set(100, 100));
  EXPECT_EQ(0, cfg().limit_min);
  EXPECT_EQ(3982, cfg().limit_max);
  // Limits beyond the usable range are stored, and the range still ends
  // at 0 and max_steps.
  ASSERT_EQ(0, set(-300, 5000));
  ASSERT_EQ(0, Action(ACTION_GO_END, 1));
  EXPECT_EQ(3982, Pending().target);
  ASSERT_EQ(0, Action(ACTION_GO_END, -1));
  EXPECT_EQ(0, Pending().target);
}

// Relative targets are the current count plus the value, clamped to the usable range, or to the
// physical one with ACTION_FLAG_PHY: 3800 + 500 = 4300 becomes 3982 or 4039. Unclamped, 3000 +
// 30000 = 33000 wraps in 16 bits to 33000 - 65536 = -32536.
TEST_F(Cmd, MovementTargets) {
  struct {
    int type, value, flags, steps;
    int want_target;
  } cases[] = {
      {ACTION_GO_END, 1, 0, 0, 3982},
      {ACTION_GO_END, 0x0100, 0, 500, 0},  // low byte 0: the lower end
      {ACTION_GO_END, 0x00ff, 0, 500, 0},  // low byte -1
      {ACTION_GO_END, 0x017f, ACTION_FLAG_PHY, 0, 4039},
      {ACTION_GO_END, -1, ACTION_FLAG_PHY, 0, -56},
      {ACTION_MOVE_ABS, 3982, 0, 0, 3982},
      {ACTION_MOVE_ABS, 4000, ACTION_FLAG_PHY, 0, 4000},
      {ACTION_MOVE_ABS, -56, ACTION_FLAG_PHY, 0, -56},
      {ACTION_MOVE_REL, -500, 0, 100, 0},
      {ACTION_MOVE_REL, -500, ACTION_FLAG_NO_CLAMP, 100, -400},
      {ACTION_MOVE_REL, 500, 0, 3800, 3982},
      {ACTION_MOVE_REL, 500, ACTION_FLAG_PHY, 3800, 4039},
      {ACTION_MOVE_REL, 30000, 0, 3000, 3982},  // clamped before 16 bits
      {ACTION_MOVE_REL, 30000, ACTION_FLAG_NO_CLAMP, 3000, -32536},
      {ACTION_MOVE_REL, 7, 0, 10, 17},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value "
                                    << c.value << " flags " << c.flags);
    dev().steps = static_cast<s16>(c.steps);
    ASSERT_EQ(0, Action(c.type, c.value, c.flags));
    motor_move m = dev().move;
    EXPECT_EQ(MOVE_ABS, m.type);
    EXPECT_EQ(c.want_target, m.target);
    EXPECT_EQ(1, dev().is_rotating);
    // Only the posted request matters here, so the movement is stopped instead of run to its
    // target. The motor must be idle before the next row sets the count by hand.
    dev().ops->stop(devs[0]);
    RunUntilIdle();
  }
  g.log.clear();
  // Absolute targets outside the range are refused, not clamped like relative ones; each value
  // here lies one step beyond a bound.
  EXPECT_EQ(-EINVAL, Action(ACTION_MOVE_ABS, 3983));
  EXPECT_EQ(1, log_count("abs mv steps_pos:3983 invalid"));
  EXPECT_EQ(-EINVAL, Action(ACTION_MOVE_ABS, 4040, ACTION_FLAG_PHY));
  EXPECT_EQ(-EINVAL, Action(ACTION_MOVE_ABS, -1));
  EXPECT_EQ(0, dev().move_pending);
}

TEST_F(Cmd, SpeedIsCappedAtMaxSpeed) {
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 100, 0, 5000));
  motor_move m = Pending();
  EXPECT_EQ(300, m.speed);
  // The rates agree with speed * 4096 / 3600 rounded down: 300 gives 341.3 and 100 gives 113.8.
  EXPECT_EQ(341, m.step_freq);
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 200, 0, 100));
  m = Pending();
  EXPECT_EQ(100, m.speed);
  EXPECT_EQ(113, m.step_freq);
  EXPECT_EQ(100, Status().speed);
}

TEST_F(Cmd, ActionTypesAndCalibrationTargets) {
  g.log.clear();
  EXPECT_EQ(-EINVAL, Action(6, 0));
  EXPECT_EQ(-EINVAL, Action(-1, 0));
  EXPECT_EQ(1, log_count("motor_action unknown type:-1!"));
  // Calibration needs a direction, so a low byte of 0 is refused here, whereas ACTION_GO_END takes
  // it as the lower end.
  EXPECT_EQ(-EINVAL, Action(ACTION_CALI_END, 0x0100));  // low byte 0
  EXPECT_EQ(-EINVAL, Action(ACTION_CALI_OPPOSITE, 0));
  EXPECT_EQ(0, Action(ACTION_STOP, 0));
  struct {
    int type, value;
    int want_dir, want_target;
  } cases[] = {
      {ACTION_CALI_END, 1, 1, 4039},
      {ACTION_CALI_END, 0x80, -1, -56},  // low byte read signed
      {ACTION_CALI_OPPOSITE, 1, 1, -56},
      {ACTION_CALI_OPPOSITE, 0x01ff, -1, 4039},
  };
  // The target is where the calibration finishes: ACTION_CALI_OPPOSITE with direction 1 ends at
  // the lower stop, -56. Both busy flags must be set as soon as the call returns, before any work
  // has run.
  for (const auto &c : cases) {
    ASSERT_EQ(0, Action(c.type, c.value));
    EXPECT_EQ(c.want_dir, dev().cali_direction);
    EXPECT_EQ(c.want_target, dev().cali_target);
    EXPECT_EQ(1, dev().is_calibrating);
    EXPECT_EQ(1, dev().is_rotating);
    RunUntilIdle();
  }
}

TEST_F(Cmd, WaitReturnsWhenTheMotorStands) {
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 700, ACTION_FLAG_WAIT));
  EXPECT_EQ(0, dev().is_rotating);
  EXPECT_EQ(700, head().head);
  auto s = Status();
  EXPECT_EQ(700, s.steps);
  EXPECT_EQ(1, s.direction);
  EXPECT_EQ(0, s.is_rotating);
  ASSERT_EQ(0, Action(ACTION_CALI_END, 1, ACTION_FLAG_WAIT));
  EXPECT_EQ(0, dev().is_calibrating);
  EXPECT_EQ(4039, head().head);
}

// A killed caller stops waiting (here the fake's work runs inside its
// first sleep); the movement or calibration goes on to its end.  At MAX_SPEED 0 (1 Hz) the wait would last for hours.
TEST_F(Cmd, FatalSignalEndsTheWait) {
  int ticks = 0;
  g.after_tick = [&](int) {
    if (++ticks == 100) g.fatal_signal = true;
  };
  EXPECT_EQ(-EINTR, Action(ACTION_MOVE_ABS, 700, ACTION_FLAG_WAIT));
  g.fatal_signal = false;
  RunUntilIdle();
  EXPECT_EQ(700, head().head);

  // The hook fires only when the count equals 100, so resetting it arms the signal again for the
  // calibration.
  ticks = 0;
  EXPECT_EQ(-EINTR, Action(ACTION_CALI_END, 1, ACTION_FLAG_WAIT));
  g.fatal_signal = false;
  RunUntilIdle();
  EXPECT_EQ(4039, head().head);
  EXPECT_EQ(4039, dev().steps);
}

TEST_F(Cmd, Dump) {
  g.log.clear();
  ASSERT_EQ(0, Ioctl(MOTOR_IOC_DUMP, nullptr));
  ASSERT_EQ(5u, g.log.size());
  // Finding the text at position 0 checks only how the line begins; the last three lines are
  // compared whole.
  EXPECT_EQ(0u, g.log[0].find("name:x-motor, steps:0 speed:300 step_freq:0 "
                              "curr_freq:0 is_rotating:0"));
  EXPECT_EQ(0u, g.log[1].find("start_angle:0 end_angle:350 max_steps:3982 "
                              "limit_min:0 limit_max:3982"));
  EXPECT_EQ("model: name:24BYJ48_64 phase:4 teeth:8 r_ration:64 "
            "r_ration_div:1 beats:8 start_freq:500 response_freq:1000\n",
            g.log[2]);
  EXPECT_EQ("construct: phy_min_steps:-56 phy_max_steps:4039 "
            "phy_start_angle:-5 phy_end_angle:355 master teeth:10 "
            "slave teeth:10\n",
            g.log[3]);
  EXPECT_EQ("-------------------------------------------\n", g.log[4]);
}

// Absence is checked before the command is decoded: even 0x1234, which has a wrong type byte,
// returns 0 and logs nothing.
TEST_F(Cmd, AbsentMotorAnswersNothing) {
  motor_present[0] = 0;
  motor_action a{};
  a.type = ACTION_MOVE_ABS;
  a.value = 100;
  EXPECT_EQ(0, Ioctl(MOTOR_IOC_ACTION, &a));
  EXPECT_EQ(0, Ioctl(0x1234, nullptr));
  EXPECT_EQ(0, dev().move_pending);
  EXPECT_TRUE(g.log.empty());
}

}  // namespace
}  // namespace motor_test
