// Models, conversions, the geometry checks at load, and the coil and PI
// lines.
#include "motor_rig.h"

namespace motor_test {
namespace {

using motor_fake::g;
using motor_fake::log_count;

class Geometry : public Rig {};

TEST_F(Geometry, AngleAndSpeedConversions) {
  ASSERT_EQ(0, Load());
  struct {
    int angle;
    int steps;
  } angles[] = {{1, 11}, {10, 113}, {360, 4096}, {-5, -56}, {0, 0},
                {-360, -4096}, {350, 3982}};
  for (auto c : angles)
    EXPECT_EQ(c.steps, motor_angle_to_steps(&cfg(), c.angle)) << c.angle;
  struct {
    int speed;
    int hz;
  } speeds[] = {{100, 113}, {300, 341}, {-300, 341}, {0, 1}, {1, 1}, {5, 5},
                {880, 1000}, {10000, 1000}};
  for (auto c : speeds)
    EXPECT_EQ(c.hz, motor_speed_to_freq(&cfg(), c.speed)) << c.speed;
}

// The 32-bit product wraps as on the device instead of being undefined;
// a 16-bit result truncates.  Such a gear is refused at load (its sweep
// is far beyond 16 bits); the conversions still never fault.
TEST_F(Geometry, LargeProductsWrapWithoutFault) {
  params[0].slave_teeth = 65535;
  params[0].master_teeth = 1;
  ASSERT_EQ(-1, Load());
  int32_t num = static_cast<int32_t>(uint32_t(1000) * 8 * 64 * 65535 * 8);
  EXPECT_EQ(static_cast<int16_t>(num / 360), motor_angle_to_steps(&cfg(), 1000));
  int f = motor_speed_to_freq(&cfg(), 65535);
  EXPECT_GE(f, 1);
  EXPECT_LE(f, 1000);
}

TEST_F(Geometry, ModelLookupIsExact) {
  for (const auto &m : motor_models) EXPECT_EQ(&m, motor_find_model(m.name));
  EXPECT_EQ(nullptr, motor_find_model("24byj48_64"));
  EXPECT_EQ(nullptr, motor_find_model("24BYJ48_6"));
  EXPECT_EQ(nullptr, motor_find_model("24BYJ48_64 "));
  EXPECT_EQ(nullptr, motor_find_model(""));
  EXPECT_EQ(nullptr, motor_find_model(nullptr));
  // The reduction with a divisor.
  EXPECT_EQ(3297, motor_find_model("24BYJ48_32P97")->r_ration);
  EXPECT_EQ(1200, motor_find_model("35BYJ212_22P3")->response_freq);
}

TEST_F(Geometry, RangesInBothForwardDirections) {
  params[1].forward_direction = -1;
  ASSERT_EQ(0, Load());
  for (int i = 0; i < MOTOR_COUNT; i++) {
    EXPECT_EQ(3982, cfg(i).max_steps);
    EXPECT_EQ(-56, cfg(i).phy_min_steps);
    EXPECT_EQ(4039, cfg(i).phy_max_steps);
    EXPECT_EQ(0, cfg(i).limit_min);
    EXPECT_EQ(3982, cfg(i).limit_max);
    EXPECT_EQ(8, cfg(i).drive_beats);
    EXPECT_EQ(0, cfg(i).positive_backlash);
  }
  EXPECT_EQ(0, cfg(0).step0_angle);
  EXPECT_EQ(350, cfg(1).step0_angle);
  EXPECT_STREQ("x-motor", cfg(0).name);
  EXPECT_STREQ("y-motor", cfg(1).name);
  EXPECT_EQ(1, cfg(1).index);
}

TEST_F(Geometry, LoadFailures) {
  struct Case {
    const char *what;
    void (*change)(motor_param &);
    const char *message;
  } cases[] = {
      {"default model", [](motor_param &p) { p.model = nullptr; },
       "motor model (null) match failed"},
      {"case differs",
       [](motor_param &p) { p.model = const_cast<char *>("24byj48_64"); },
       "motor model 24byj48_64 match failed"},
      {"phy start inside", [](motor_param &p) { p.phy_start_angle = 1; },
       "motor angle error: phy start:1 phy end:355 usr start:0 usr end:350"},
      {"phy end inside", [](motor_param &p) { p.phy_end_angle = 349; },
       "motor angle error: phy start:-5 phy end:349 usr start:0 usr end:350"},
      {"zero master teeth", [](motor_param &p) { p.master_teeth = 0; },
       "master teeth 0"},
      // 16-bit steps: slave 80 / master 10 gives max_steps 31857 and a
      // sweep of 33678, which would wrap to a move the wrong way.
      {"sweep above 16 bits", [](motor_param &p) { p.slave_teeth = 80; },
       "-5..355 degrees plus 10 take 33678 steps, more than 32767"},
  };
  for (const auto &c : cases) {
    for (int motor = 0; motor < MOTOR_COUNT; motor++) {
      motor_fake::reset();
      params[0] = DefaultParam(0);
      params[1] = DefaultParam(1);
      c.change(params[motor]);
      EXPECT_EQ(-1, Load()) << c.what;
      EXPECT_EQ(1, log_count(c.message)) << c.what << "\n"
                                        << motor_fake::log_text();
      EXPECT_EQ(1, log_count("motor " + std::to_string(motor) +
                             " init failed"))
          << c.what;
      TearDown();
    }
  }
}

// The largest sweep still fits and loads.
TEST_F(Geometry, SweepJustInside16Bits) {
  params[0].slave_teeth = 77;
  params[0].master_teeth = 10;
  ASSERT_EQ(0, Load());
  EXPECT_EQ(32415, motor_angle_to_steps(&cfg(), 10) + cfg().phy_max_steps -
                       cfg().phy_min_steps);
}

TEST_F(Geometry, AbsentMotorAndInterfaces) {
  params[0].support = 0;
  params[1].interface = 1;
  ASSERT_EQ(0, Load());
  EXPECT_EQ(nullptr, devs[0]);
  EXPECT_EQ(nullptr, devs[1]);
  EXPECT_EQ(0, motor_present[0]);
  EXPECT_STREQ("", cfg(0).name);
  EXPECT_EQ(1, log_count("y-motor: hardware interface 1 is empty"));
  // The empty slot left no coil lines in the record.
  EXPECT_EQ(0u, hw(1).coil_lines[0].gpio);

  motor_fake::reset();
  params[0] = DefaultParam(0);
  params[1] = DefaultParam(1);
  params[0].interface = -3;
  ASSERT_EQ(0, Load());
  EXPECT_EQ(nullptr, devs[0]);
  ASSERT_NE(nullptr, devs[1]);
  EXPECT_EQ(&motor_hws[1], cfg(1).hw);
  EXPECT_EQ(devs[1], hw(1).dev);
}

TEST_F(Geometry, CoilLinesAtLoad) {
  params[0].gpio_opp = 1;
  ASSERT_EQ(0, Load());
  EXPECT_STREQ("x_A", hw(0).coil_lines[0].label);
  EXPECT_STREQ("y_D", hw(1).coil_lines[3].label);
  EXPECT_STREQ("x_PI", hw(0).pi_line.label);
  // Claimed, set idle and released again: high with opp, low without.
  for (int c = 0; c < MOTOR_COILS; c++) {
    EXPECT_FALSE(g.lines[params[0].gpio[c]].requested);
    EXPECT_EQ(1, g.lines[params[0].gpio[c]].value);
    EXPECT_EQ(0, g.lines[params[1].gpio[c]].value);
  }
  EXPECT_EQ(0, g.unowned_drives);
}

// With inverted polarity the lines are claimed high, their idle level: a
// claim "initially low" would energise all four coils until the first
// step, at load and at the start of every movement.
TEST_F(Geometry, InvertedCoilsAreClaimedAtRest) {
  params[0].gpio_opp = 1;
  LoadWithHead();
  EXPECT_EQ(0, head().energised);
  ASSERT_EQ(0, motor_request_coils(devs[0]));
  EXPECT_EQ(0, head().energised);
  for (int c = 0; c < MOTOR_COILS; c++)
    EXPECT_EQ(1, g.lines[params[0].gpio[c]].value);
  motor_free_coils(&hw());
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 20, ACTION_FLAG_WAIT));
  EXPECT_EQ(20, head().head);
  EXPECT_EQ(20, head().energised);  // one pattern per step, none before
  EXPECT_EQ(0, head().faults);
}

TEST_F(Geometry, CoilClaimFailures) {
  params[0].gpio[2] = 512;
  g.fail_request_array = 0;
  ASSERT_EQ(0, Load());
  EXPECT_EQ(1, log_count("invalid motor gpio 512"));
  // A failed claim does not fail the set-up, and nothing is driven.
  ASSERT_NE(nullptr, devs[0]);
  EXPECT_EQ(0, g.unowned_drives);
  EXPECT_EQ(0, g.bad_frees);

  g.lines[params[1].gpio[1]].requested = true;  // someone else's line
  EXPECT_EQ(-1, motor_request_coils(devs[1]));
  EXPECT_EQ(1, log_count("y-motor failed to request motor gpios errno -16"));
  motor_coils_idle(&hw(1));
  motor_free_coils(&hw(1));
  EXPECT_EQ(0, g.unowned_drives);
  EXPECT_EQ(0, g.bad_frees);
  EXPECT_TRUE(g.lines[params[1].gpio[1]].requested);
}

TEST_F(Geometry, PiLines) {
  params[0].gpio_pi = 40;
  params[1].gpio_pi = 41;
  ASSERT_EQ(0, Load());
  EXPECT_TRUE(g.lines[40].requested && g.lines[40].input);
  EXPECT_EQ("y_PI", g.lines[41].label);
  EXPECT_TRUE(motor_has_pi(&hw(0)));
  motor_free_pi_lines();
  EXPECT_FALSE(g.lines[40].requested || g.lines[41].requested);
  EXPECT_EQ(0, g.bad_frees);

  // A bad line on x leaves y's PI claimed all the same; the motor without
  // its PI line behaves as one without a PI.
  motor_fake::reset();
  params[0].gpio_pi = 600;
  ASSERT_EQ(0, Load());
  EXPECT_EQ(1, log_count("invalid motor gpio 600"));
  EXPECT_TRUE(g.lines[41].requested);
  EXPECT_FALSE(motor_has_pi(&hw(0)));
  EXPECT_TRUE(motor_has_pi(&hw(1)));
  motor_free_pi_lines();
  EXPECT_FALSE(g.lines[41].requested);
  EXPECT_EQ(0, g.bad_frees);

  motor_fake::reset();
  params[0].gpio_pi = 40;
  g.lines[40].requested = true;
  ASSERT_EQ(0, Load());
  EXPECT_EQ(1, log_count("failed to request motor gpio[40] errno -16"));
  motor_free_pi_lines();
  EXPECT_TRUE(g.lines[40].requested);  // not ours, not freed

  // 999: no PI, nothing claimed.
  motor_fake::reset();
  params[0] = DefaultParam(0);
  params[1] = DefaultParam(1);
  ASSERT_EQ(0, Load());
  EXPECT_FALSE(g.lines[999].requested);
  EXPECT_FALSE(motor_has_pi(&hw(0)));
}

TEST_F(Geometry, DeviceFieldsAtLoad) {
  params[0].pi_angle = 10;
  params[0].backlash_steps = 7;
  ASSERT_EQ(0, Load());
  EXPECT_EQ(113, dev().pi_steps);
  EXPECT_EQ(300, dev().speed);
  EXPECT_EQ(1, dev().direction);
  EXPECT_EQ(-1, dev().last_pi);
  EXPECT_EQ(7, cfg().max_backlash);
  EXPECT_EQ(100, hw().ramp_start_freq);
  EXPECT_EQ(95, hw().ramp_size);
  EXPECT_EQ(RAMP_NONE, hw().ramp_state);
  EXPECT_TRUE(hw().timer_ok);
  EXPECT_EQ(motor_step_tick, hw().timer.callback);
  EXPECT_EQ(&hw(), hw().timer.arg);
}

}  // namespace
}  // namespace motor_test
