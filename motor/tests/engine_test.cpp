// The stepping engine: ticks driven one by one (ramps, reversal, stops,
// backlash, phases, the PI correction) and whole movements on the
// simulated timer through the work item.
#include "motor_rig.h"

#include <algorithm>

namespace motor_test {
namespace {

using motor_fake::g;
using motor_fake::log_count;

class Engine : public Rig {
 protected:
  void SetUp() override {
    Rig::SetUp();
    params[0].backlash_steps = 0;
  }
  // Lines held and the timer "running", as inside motor_run_moves.
  void Ready(int play = 0) {
    LoadWithHead(play);
    ASSERT_EQ(0, motor_request_coils(devs[0]));
    hw().running = 1;
  }
  void Request(int type, int target, int step_freq, int speed = 300) {
    motor_move m{};
    m.type = type;
    m.target = static_cast<s16>(target);
    m.step_freq = static_cast<s16>(step_freq);
    m.speed = static_cast<s16>(speed);
    dev().ops->set_move(devs[0], &m);
  }
  int Tick() { return motor_step_tick(&hw()); }
  // Ticks until the motor stops; the rate after each step.
  std::vector<int> RunTicks(int limit = 100000) {
    std::vector<int> hz;
    for (int n = 0; n < limit; n++) {
      if (!Tick()) return hz;
      hz.push_back(dev().curr_freq);
    }
    ADD_FAILURE() << "no stop";
    return hz;
  }
  int Level(int i) { return motor_level(&hw(), i); }
};

// Neighbouring rows differ in one coil (half-stepping); the curve climbs
// from 10 % to 100 % of each model's response rate.
TEST_F(Engine, PhaseTableAndSpeedCurve) {
  for (int r = 0; r < 8; r++) {
    int on = 0, diff = 0;
    for (int c = 0; c < MOTOR_COILS; c++) {
      on += motor_phase_table[r][c];
      diff += motor_phase_table[r][c] != motor_phase_table[(r + 1) % 8][c];
    }
    EXPECT_EQ(r % 2 ? 2 : 1, on) << r;
    EXPECT_EQ(1, diff) << r;
  }
  EXPECT_TRUE(std::is_sorted(motor_speed_curve,
                             motor_speed_curve + MOTOR_RAMP_SIZE));
  EXPECT_EQ(10, motor_speed_curve[0]);
  EXPECT_EQ(56, motor_speed_curve[50]);
  EXPECT_EQ(100, motor_speed_curve[94]);
  struct {
    const char *model;
    int level0, level50, level94;
  } models[] = {{"35BYJ46_30", 70, 392, 700},
                {"24BYJ48_64", 100, 560, 1000},
                {"35BYJ212_22P3", 120, 672, 1200}};
  for (const auto &m : models) {
    params[0].model = const_cast<char *>(m.model);
    ASSERT_EQ(0, Load());
    EXPECT_EQ(m.level0, hw().ramp_start_freq) << m.model;
    EXPECT_EQ(m.level50, Level(50)) << m.model;
    EXPECT_EQ(m.level94, Level(94)) << m.model;
    EXPECT_EQ(m.level94, Level(95)) << m.model;  // past the end
  }
}

TEST_F(Engine, RampClimbsCruisesAndFalls) {
  Ready();
  Request(MOVE_REL, 300, 341);
  auto hz = RunTicks();
  ASSERT_EQ(300u, hz.size());
  EXPECT_EQ(300, dev().steps);
  EXPECT_EQ(300, head().head);
  EXPECT_EQ(Level(0), hz.front());  // 10 % of the response rate
  EXPECT_EQ(100, hz.front());
  auto top = std::max_element(hz.begin(), hz.end());
  EXPECT_EQ(340, *top);  // the last curve level not above 341 Hz
  EXPECT_TRUE(std::is_sorted(hz.begin(), top));
  EXPECT_TRUE(std::is_sorted(hz.rbegin(), std::reverse_iterator(top)));
  EXPECT_EQ(100, hz.back());
  // Cruising between the climb and the fall: 40 steps each.
  EXPECT_EQ(300 - 2 * 40, std::count(hz.begin(), hz.end(), 340));
  EXPECT_EQ(0, hw().ramp_index);
  EXPECT_EQ(0, dev().is_rotating);
  EXPECT_EQ(0, hw().running);
  for (int c = 0; c < MOTOR_COILS; c++)
    EXPECT_EQ(0, g.lines[params[0].gpio[c]].value);
  EXPECT_EQ(0, head().faults);
}

TEST_F(Engine, RampsDisabledRunAtTheRequestedRate) {
  params[0].acc_and_dec_disable = 1;
  Ready();
  Request(MOVE_REL, -50, 700);
  auto hz = RunTicks();
  ASSERT_EQ(50u, hz.size());
  for (int f : hz) EXPECT_EQ(700, f);
  EXPECT_EQ(-50, dev().steps);
  EXPECT_EQ(RAMP_NONE, hw().ramp_state);
}

// Each transition of the ramp, from a state set up by hand: one step with
// r steps left afterwards.
TEST_F(Engine, RampTransitions) {
  struct Case {
    int state, index, step_freq, r;
    int want_state, want_index, want_freq;
  } cases[] = {
      {RAMP_ACCEL, 5, 1000, 200, RAMP_ACCEL, 6, 100},     // climbs
      {RAMP_ACCEL, 94, 1000, 200, RAMP_ACCEL, 94, 1000},  // at the top
      {RAMP_ACCEL, 40, 341, 200, RAMP_CRUISE, 40, 340},   // reached
      {RAMP_ACCEL, 40, 341, 40, RAMP_DECEL, 40, 340},     // reached, short
      {RAMP_ACCEL, 10, 1000, 10, RAMP_DECEL, 10, 110},    // no room left
      {RAMP_ACCEL, 50, 200, 200, RAMP_DECEL, 50, 560},    // above the rate
      {RAMP_CRUISE, 40, 341, 41, RAMP_CRUISE, 40, 340},
      {RAMP_CRUISE, 40, 341, 40, RAMP_DECEL, 40, 340},
      {RAMP_DECEL, 41, 341, 200, RAMP_CRUISE, 40, 340},   // back to the rate
      {RAMP_DECEL, 30, 1000, 20, RAMP_DECEL, 29, 200},
      {RAMP_DECEL, 1, 50, 5, RAMP_DECEL, 0, 50},          // below level 0
      {RAMP_DECEL, 0, 1000, 5, RAMP_DECEL, 0, 100},
  };
  Ready();
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " index "
                                    << c.index << " r " << c.r);
    dev().is_rotating = 1;
    dev().direction = 1;
    dev().rotate_steps = static_cast<s16>(c.r + 1);
    dev().step_freq = static_cast<s16>(c.step_freq);
    dev().curr_freq = c.state == RAMP_ACCEL ? 0 : Level(c.index);
    hw().ramp_state = c.state;
    hw().ramp_index = c.index;
    ASSERT_EQ(1, Tick());
    EXPECT_EQ(c.want_state, hw().ramp_state);
    EXPECT_EQ(c.want_index, hw().ramp_index);
    EXPECT_EQ(c.want_freq, dev().curr_freq);
    EXPECT_EQ(c.r, dev().rotate_steps);
  }
}

// The state a request starts in, with the motor already running at index i
// in the same direction (the state after that tick's own step).
TEST_F(Engine, RequestTakenOverAtTheCurrentIndex) {
  struct Case {
    int index, target, step_freq;
    int want_state, want_index, want_left;
  } cases[] = {
      {0, 100, 1000, RAMP_ACCEL, 1, 99},
      {20, 10, 1000, RAMP_DECEL, 19, 19},  // lengthened to the slow-down
      {50, 300, 200, RAMP_DECEL, 49, 299},
      {40, 300, 341, RAMP_CRUISE, 40, 299},
      {10, 300, 1000, RAMP_ACCEL, 11, 299},
  };
  Ready();
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index);
    dev().is_rotating = 1;
    dev().direction = 1;
    dev().rotate_steps = 500;
    dev().curr_freq = Level(c.index);
    hw().ramp_state = RAMP_CRUISE;
    hw().ramp_index = c.index;
    Request(MOVE_REL, c.target, c.step_freq);
    ASSERT_EQ(1, Tick());
    EXPECT_EQ(c.want_state, hw().ramp_state);
    EXPECT_EQ(c.want_index, hw().ramp_index);
    EXPECT_EQ(c.want_left, dev().rotate_steps);
    EXPECT_EQ(c.step_freq, dev().step_freq);
  }
}

TEST_F(Engine, ReversalSlowsDownFirst) {
  Ready();
  Request(MOVE_REL, 1000, 1000);
  for (int n = 0; n < 60; n++) ASSERT_EQ(1, Tick());
  int i = hw().ramp_index;
  int at = dev().steps;
  ASSERT_GT(i, 40);
  Request(MOVE_REL, -100, 1000);
  std::vector<int> dirs, hz;
  while (Tick()) {
    dirs.push_back(dev().direction);
    hz.push_back(dev().curr_freq);
  }
  // Forward while slowing, until the rate is down to the ramp's start
  // (index 6, the last of the equal first levels), then the request.
  int slow = i - 6;
  ASSERT_EQ(static_cast<size_t>(slow + 100), dirs.size());
  EXPECT_TRUE(std::all_of(dirs.begin(), dirs.begin() + slow,
                          [](int d) { return d == 1; }));
  EXPECT_TRUE(std::all_of(dirs.begin() + slow, dirs.end(),
                          [](int d) { return d == -1; }));
  EXPECT_TRUE(std::is_sorted(hz.rbegin() + 100, hz.rend()));
  EXPECT_EQ(hw().ramp_start_freq, hz[slow]);
  EXPECT_EQ(at + slow - 100, dev().steps);
  EXPECT_EQ(dev().steps, head().head);
  EXPECT_EQ(0, head().faults);
}

TEST_F(Engine, ReversalAtTheStartRateIsImmediate) {
  Ready();
  Request(MOVE_REL, 1000, 1000);
  for (int n = 0; n < 3; n++) Tick();
  ASSERT_EQ(100, dev().curr_freq);
  Request(MOVE_REL, -10, 1000);
  ASSERT_EQ(1, Tick());
  EXPECT_EQ(-1, dev().direction);
  RunTicks();
  EXPECT_EQ(3 - 10, dev().steps);
}

TEST_F(Engine, StopRunsTheSlowDown) {
  Ready();
  Request(MOVE_REL, 1000, 1000);
  for (int n = 0; n < 50; n++) Tick();
  int i = hw().ramp_index;
  int at = dev().steps;
  dev().ops->stop(devs[0]);
  auto hz = RunTicks();
  EXPECT_EQ(static_cast<size_t>(i), hz.size());
  EXPECT_EQ(at + i, dev().steps);
  EXPECT_TRUE(std::is_sorted(hz.rbegin(), hz.rend()));
}

TEST_F(Engine, StopAtTheStartRateOrWithoutRampsIsImmediate) {
  Ready();
  Request(MOVE_REL, 1000, 1000);
  for (int n = 0; n < 4; n++) Tick();
  dev().ops->stop(devs[0]);
  EXPECT_EQ(0, Tick());
  EXPECT_EQ(4, dev().steps);
  // The next short move starts from the ramp's start, not the index the
  // stop left: one step, not four.
  hw().running = 1;
  Request(MOVE_REL, 1, 1000);
  EXPECT_EQ(1u, RunTicks().size());

  params[0].acc_and_dec_disable = 1;
  Ready();
  Request(MOVE_REL, 1000, 1000);
  for (int n = 0; n < 60; n++) Tick();
  dev().ops->stop(devs[0]);
  EXPECT_EQ(0, Tick());
  EXPECT_EQ(60, dev().steps);
}

// A stop while the motor slows down for a reversal drops the reversed
// request rather than turning round at speed.
TEST_F(Engine, StopDuringReversalDoesNotTurnRound) {
  Ready();
  Request(MOVE_REL, 1000, 1000);
  for (int n = 0; n < 60; n++) Tick();
  int i = hw().ramp_index;
  int at = dev().steps;
  Request(MOVE_REL, -100, 1000);
  ASSERT_EQ(1, Tick());
  dev().ops->stop(devs[0]);
  while (Tick()) EXPECT_EQ(1, dev().direction);
  EXPECT_EQ(at + i, dev().steps);
  EXPECT_EQ(0, dev().move_pending);
}

TEST_F(Engine, StopIsIgnoredWhileCalibratingOrIdle) {
  Ready();
  dev().ops->stop(devs[0]);
  EXPECT_EQ(0, hw().stop_request);
  dev().is_rotating = 1;
  dev().is_calibrating = 1;
  dev().ops->stop(devs[0]);
  EXPECT_EQ(0, hw().stop_request);
}

TEST_F(Engine, Backlash) {
  struct Case {
    int type, target, positive;
    int want_ticks, want_steps, want_positive;
  } cases[] = {
      {MOVE_REL, 10, 20, 30, 10, 0},    // play first, then the head
      {MOVE_RAW, 10, 20, 10, 0, 10},    // inside the play only
      {MOVE_REL, -10, 0, 30, -10, 20},
      {MOVE_RAW, -30, 0, 30, -10, 20},
      {MOVE_ABS, 0, 5, 15, 0, 20},      // same position: the play left
      {MOVE_ABS, 0, 20, 0, 0, 20},      // nothing left: no step
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " target "
                                    << c.target);
    params[0].backlash_steps = 20;
    params[0].acc_and_dec_disable = 1;
    Ready(20);
    // The head's play taken up as the record says.
    head().head = c.positive ? 0 : -20;
    cfg().positive_backlash = static_cast<u16>(c.positive);
    Request(c.type, c.target, 500);
    auto hz = RunTicks();
    EXPECT_EQ(static_cast<size_t>(c.want_ticks), hz.size());
    EXPECT_EQ(c.want_steps, dev().steps);
    EXPECT_EQ(c.want_positive, cfg().positive_backlash);
    EXPECT_EQ(0, dev().is_rotating);
  }
}

TEST_F(Engine, PhasesAndPolarity) {
  params[0].direction = 0;
  Ready();
  Request(MOVE_REL, 20, 500);
  RunTicks();
  EXPECT_EQ(20, dev().steps);  // counted as if it turned
  EXPECT_EQ(0, dev().rotate_index);
  EXPECT_EQ(0, head().steps_run);

  params[0].direction = -1;
  Ready();
  Request(MOVE_REL, 20, 500);
  RunTicks();
  EXPECT_EQ(20, dev().steps);
  EXPECT_EQ(-20, head().head);

  // Out-of-range values still pick rows inside the table.
  params[0].direction = -9;
  Ready();
  Request(MOVE_REL, 30, 500);
  while (Tick()) {
    EXPECT_GE(dev().rotate_index, 0);
    EXPECT_LT(dev().rotate_index, 8);
  }

  params[0].direction = 1;
  params[0].gpio_opp = 1;
  Ready();
  Request(MOVE_REL, 20, 500);
  Tick();
  EXPECT_EQ(1, dev().rotate_index);  // row 1: A and B on, drawn low
  EXPECT_EQ(0, g.lines[params[0].gpio[0]].value);
  EXPECT_EQ(0, g.lines[params[0].gpio[1]].value);
  EXPECT_EQ(1, g.lines[params[0].gpio[2]].value);
  RunTicks();
  EXPECT_EQ(20, head().head);
  for (int c = 0; c < MOTOR_COILS; c++)
    EXPECT_EQ(1, g.lines[params[0].gpio[c]].value);
  EXPECT_EQ(0, head().faults);
}

TEST_F(Engine, SameTargetRunsNoStep) {
  Ready();
  Request(MOVE_ABS, 0, 500);
  EXPECT_EQ(1, dev().is_rotating);
  EXPECT_EQ(0, Tick());
  EXPECT_EQ(0, dev().is_rotating);
  EXPECT_EQ(0, head().steps_run);
}

TEST_F(Engine, CalibratingHoldsThePhysicalRange) {
  Ready();
  dev().is_calibrating = 1;
  dev().steps = cfg().phy_min_steps + 5;
  Request(MOVE_RAW, -50, 500);
  RunTicks();
  EXPECT_EQ(cfg().phy_min_steps, dev().steps);
  dev().steps = cfg().phy_max_steps - 5;
  hw().running = 1;
  Request(MOVE_RAW, 50, 500);
  RunTicks();
  EXPECT_EQ(cfg().phy_max_steps, dev().steps);
}

class PiEngine : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    params[0].gpio_pi = 40;
    params[0].pi_angle = 10;  // pi_steps 113
    params[0].pi_value_in_start = 0;
  }
};

// The count is 20 ahead of the head; passing the PI edge downwards sets
// it right, and the movement still ends at its target.
// The correction takes the first start-side position met going down as
// pi_steps, so the head's edge lies just above it.
TEST_F(PiEngine, EdgeCorrectsTheCount) {
  LoadWithHead();
  head().pi_edge = 114;
  head().pi_start_level = 0;
  head().head = head().shaft = 130;
  dev().steps = 150;
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 50, ACTION_FLAG_WAIT));
  EXPECT_EQ(1, log_count("gpio_motor_correct_steps_by_pi L"));
  EXPECT_EQ(1, log_count("cur steps:133 != pi steps:113"));
  EXPECT_EQ(50, dev().steps);
  EXPECT_EQ(50, head().head);

  // Going up through the edge corrects nothing.
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 300, ACTION_FLAG_WAIT));
  EXPECT_EQ(1, log_count("cur steps:"));
}

// A PI that reads the other way round fires moving up: the target is kept
// there too (the written formula doubled the error: 278 instead of 300).
TEST_F(PiEngine, CorrectionMovingUpKeepsTheTarget) {
  LoadWithHead();
  head().pi_edge = 114;
  head().pi_start_level = 1;  // the driver's start level 0 lies above
  dev().steps = 10;           // the count 10 ahead of the head
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 300, ACTION_FLAG_WAIT));
  EXPECT_EQ(1, log_count("cur steps:124 != pi steps:113"));
  EXPECT_EQ(300, dev().steps);
  EXPECT_EQ(301, head().head);  // the edge lies between 113 and 114
}

// Steps of a movement as the shaft made them, with the rate of each.
struct ShaftStep {
  int dir;
  int hz;
};

// Where the shaft turned round or stopped, the rates on either side: a
// motor does that only from about its start rate without losing steps.
static int HardestTurn(const std::vector<ShaftStep> &v) {
  int worst = 0;
  for (size_t k = 0; k < v.size(); k++) {
    bool last = k + 1 == v.size();
    if (last || v[k + 1].dir != v[k].dir) {
      worst = std::max(worst, v[k].hz);
      if (!last) worst = std::max(worst, v[k + 1].hz);
    }
  }
  return worst;
}

// The correction at speed: the count far ahead, so the rest turns the
// motor round (500 ahead, down to 120) or is shorter than the slow-down
// (90 ahead, down to 100).  The motor slows down along its ramp first,
// then runs the rest; it never turns or stops at speed.
TEST_F(PiEngine, CorrectionAtSpeedSlowsDownFirst) {
  params[0].max_speed = 900;  // 1000 Hz
  struct Case {
    int ahead, target;
  } cases[] = {{500, 120}, {90, 100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ahead);
    motor_fake::reset();
    LoadWithHead();
    head().pi_edge = 114;
    head().head = head().shaft = 700;
    dev().steps = static_cast<s16>(700 + c.ahead);
    std::vector<ShaftStep> steps;
    int shaft = head().shaft;
    g.after_tick = [&](int) {
      if (head().shaft != shaft)
        steps.push_back({head().shaft - shaft, g.timers[0].period_hz.back()});
      shaft = head().shaft;
    };
    ASSERT_EQ(0, Action(ACTION_MOVE_ABS, c.target, ACTION_FLAG_WAIT, 900));
    EXPECT_EQ(1, log_count("!= pi steps:113"));
    EXPECT_EQ(c.target, dev().steps);
    EXPECT_EQ(c.target, head().head);
    EXPECT_LE(HardestTurn(steps), cfg().model->start_freq);
    EXPECT_EQ(0, hw().pi_hold);
  }
}

TEST_F(PiEngine, NoCorrectionOnTheFirstTickOrWhileCalibrating) {
  Ready();
  head().pi_edge = 113;
  head().head = head().shaft = 100;  // start side already
  dev().steps = 150;
  Request(MOVE_REL, -1, 500);
  RunTicks();
  EXPECT_EQ(0, log_count("cur steps:"));
  EXPECT_EQ(0, dev().last_pi);

  dev().last_pi = 1;
  dev().is_calibrating = 1;
  hw().running = 1;
  Request(MOVE_REL, -1, 500);
  RunTicks();
  EXPECT_EQ(0, log_count("cur steps:"));
}

// Whole movements on the simulated timer, through the work item.
TEST_F(Engine, MovementThroughTheWork) {
  LoadWithHead();
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 1000, ACTION_FLAG_WAIT, 300));
  EXPECT_EQ(1000, head().head);
  EXPECT_EQ(1000, dev().steps);
  EXPECT_EQ(0, dev().is_rotating);
  for (int c = 0; c < MOTOR_COILS; c++)
    EXPECT_FALSE(g.lines[params[0].gpio[c]].requested);
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 0, ACTION_FLAG_WAIT, 100));
  EXPECT_EQ(0, head().head);
  // The first start after load has no rate yet (0); later ones start at
  // the previous movement's rate.
  EXPECT_EQ((std::vector<int>{0, 341}), g.timers[0].start_hz);
  EXPECT_EQ(0, g.unowned_drives);
  EXPECT_EQ(0, head().faults);
}

TEST_F(Engine, MovementThatCannotRunIsDropped) {
  LoadWithHead();
  g.fail_request_array = EBUSY;
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 1000, ACTION_FLAG_WAIT));
  EXPECT_EQ(0, dev().is_rotating);
  EXPECT_EQ(0, dev().move_pending);
  EXPECT_EQ(0, dev().steps);
  EXPECT_EQ(1, log_count("x-motor failed to request motor gpios errno -16"));
  EXPECT_EQ(0, g.unowned_drives);
  EXPECT_EQ(0, g.bad_frees);
  EXPECT_TRUE(g.timers[0].start_hz.empty());

  g.fail_request_array = 0;
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 10, ACTION_FLAG_WAIT));
  EXPECT_EQ(10, head().head);
}

TEST_F(Engine, MissingTimerDropsEveryMovement) {
  g.fail_timer_init = 1;
  LoadWithHead();
  EXPECT_FALSE(hw().timer_ok);
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 1000, ACTION_FLAG_WAIT));
  EXPECT_EQ(0, dev().is_rotating);
  EXPECT_EQ(1, log_count("x-motor has no step timer"));
  EXPECT_FALSE(g.lines[params[0].gpio[0]].requested);
}

// The two motors run at once on their own timers and lines.
TEST_F(Engine, BothMotorsMoveIndependently) {
  LoadWithHead();
  ASSERT_NE(nullptr, devs[1]);
  long both = 0;
  g.after_tick = [&](int) {
    both += g.timers[0].active && g.timers[1].active;
  };
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 2000, 0, 300, 0));
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 500, 0, 100, 1));
  RunUntilIdle(0);
  RunUntilIdle(1);
  EXPECT_EQ(2000, dev(0).steps);
  EXPECT_EQ(2000, head().head);
  EXPECT_EQ(500, dev(1).steps);
  EXPECT_GT(both, 1000);  // y's 500 steps ran while x's 2000 did
  EXPECT_EQ(0, g.unowned_drives);
}

// A close during a movement drives the coils idle; the movement goes on.
TEST_F(Engine, ReleaseIdlesTheCoilsOnlyWhileHeld) {
  LoadWithHead();
  dev().ops->release(devs[0]);
  EXPECT_EQ(0, g.unowned_drives);
  int ticks = 0;
  bool idle_seen = false;
  g.after_tick = [&](int) {
    if (++ticks != 50) return;
    dev().ops->release(devs[0]);
    idle_seen = true;
    for (int c = 0; c < MOTOR_COILS; c++)
      idle_seen = idle_seen && g.lines[params[0].gpio[c]].value == 0;
  };
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 200, ACTION_FLAG_WAIT));
  EXPECT_TRUE(idle_seen);
  EXPECT_EQ(200, dev().steps);
  EXPECT_EQ(0, g.unowned_drives);
}

// Unload in the middle of a movement: it slows down and stops, nothing
// new is taken, the lines are free and the timer is gone.
TEST_F(Engine, HaltEndsTheMovement) {
  LoadWithHead();
  int ticks = 0;
  g.after_tick = [&](int) {
    if (++ticks == 200) motor_halt(devs[0]);
  };
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 3000));
  RunUntilIdle();
  EXPECT_LT(dev().steps, 300);
  int stopped = dev().steps;
  ASSERT_EQ(0, Action(ACTION_MOVE_ABS, 0));
  RunUntilIdle();
  EXPECT_EQ(stopped, dev().steps);
  EXPECT_FALSE(g.lines[params[0].gpio[0]].requested);
  dev().ops->hw_deinit(devs[0]);
  EXPECT_FALSE(g.timers[0].inited);
}

}  // namespace
}  // namespace motor_test
