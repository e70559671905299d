// The host stand-ins behind motor_port.h: a simulated clock that moves
// only when the driver sleeps, the periodic timer helper on that clock,
// work items run in the sleeping caller, GPIO lines with a simulated
// pan/tilt head on them, user copies and a capture of the kernel log.
// One thread; every test starts from motor_fake::reset().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include "motor_core.h"
#include "zq_hrtimer.h"
}

namespace motor_fake {

constexpr int kLines = 1024;

struct Line {
  bool requested = false;
  bool input = false;
  int value = 0;
  std::string label;
};

// A geared head on four coil lines and a PI line.  The shaft moves one
// half-step when the pattern moves to a neighbouring row of the phase
// table; the head follows once the play is taken up, and stops at its end
// stops (steps against a stop are lost).  Positions are in steps.
struct Head {
  bool attached = false;
  unsigned coil[MOTOR_COILS] = {};
  unsigned pi = MOTOR_NO_PI;
  bool opp = false;
  int row = 0;           // phase row of the shaft: the driver starts at 0
  int shaft = 0;
  int head = 0;
  int play = 0;          // head = shaft - gap, gap in 0..play
  int min_pos = -100000;
  int max_pos = 100000;
  int pi_edge = 0;       // positions >= pi_edge read pi_far
  int pi_start_level = 0;
  long steps_run = 0;    // row changes seen
  long lost = 0;         // steps against an end stop
  long faults = 0;       // patterns outside the table or skipped rows
  long energised = 0;    // complete patterns with a coil on
  int PiLevel() const {
    return head >= pi_edge ? !pi_start_level : pi_start_level;
  }
};

struct Timer {
  bool inited = false;
  bool active = false;
  int (*callback)(void *) = nullptr;
  void *arg = nullptr;
  int hz = 0;
  uint64_t next_us = 0;
  std::vector<int> start_hz;     // the rate of every start
  std::vector<int> period_hz;    // the rate of every period that ran
};

struct State {
  uint64_t now_us = 0;
  Line lines[kLines];
  Head heads[MOTOR_COUNT];
  Timer timers[ZQ_HRTIMER_COUNT];
  std::vector<std::string> log;
  std::vector<struct work_struct *> queue;
  int work_depth = 0;     // works running, nested in sleeps
  int fail_timer_init = 0;       // zq_hrtimer_init fails
  int fail_request_array = 0;    // errno of the next coil claims
  long unowned_drives = 0;       // sets of lines this driver does not hold
  long bad_frees = 0;
  int lock_errors = 0;
  bool fatal_signal = false;     // the sleeping caller has been killed
  // Called after every tick, e.g. to act in the middle of a movement.
  std::function<void(int timer)> after_tick;
};

extern State g;

void reset();
// Moves the clock, running queued work (when no work runs already) and
// the timers' periods that fall due.
void advance_ms(unsigned ms);
// The captured log lines that contain text.
int log_count(const std::string &text);
std::string log_text();

void attach_head(int motor, const unsigned coil[MOTOR_COILS], unsigned pi,
                 bool opp);

}  // namespace motor_fake
