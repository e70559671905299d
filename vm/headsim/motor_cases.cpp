// The motor driver against the simulated head, on the virtual device.
// Every movement is checked where the head really is (headsim's
// debugfs files), not only where the driver believes it to be.
//
//   motor_cases GROUP
//
// Groups (the scenario loads the modules with the parameters each needs,
// see vm/guest/motor.sh):
//   headsim    the simulation itself, driven through its own debugfs files
//              (no driver loaded)
//   ioctl      encodings, access, type and number errors, bad addresses,
//              invalid arguments, limits, the dump lines
//   moves      absolute, relative, go-end, physical range, speed, wait,
//              stop during a ramp, reversal, a second request
//   backlash   out and back with the head's play known to the driver, and
//              without
//   ramps      the rate profile from the step times (x with ramps, y
//              without)
//   cali-end   end-stop calibration, both directions, busy while it runs
//   cali-pi    photo-interrupter calibration with play and slip
//   procs      a close by a second process while a movement runs
//   both       both motors at once
//   figures    achieved step rates (printed, never asserted)
//   mends-pi, mends-sweep   the problem cases the driver's mends repair,
//              against the driver without them (second argument
//              "unmended") or with them
// Exit status 0 when every check passed.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sim.h"

using sim::check;
using sim::Motor;
using sim::note;
using sim::timed;

namespace {

// The geometry every scenario loads for x (and y unless it says
// otherwise): "24BYJ48_64", equal gear teeth, 0..350 degrees usable,
// -5..355 mechanical, so max_steps 3982, phy -56..4039.
constexpr int kMaxSteps = 3982;
constexpr int kPhyMin = -56;
constexpr int kPhyMax = 4039;
constexpr int kResponse = 1000;  // Hz, the model's response_freq

const int kCurve[95] = {
    10, 10, 10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 14,
    14, 14, 15, 15, 16, 16, 17, 18, 19, 19, 20, 21, 22, 23, 24, 25, 26, 28, 29,
    31, 32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 53, 56, 59, 62, 65, 67, 69, 71,
    73, 75, 77, 79, 81, 83, 85, 86, 87, 88, 89, 90, 90, 91, 92, 93, 93, 94, 94,
    95, 95, 96, 96, 96, 97, 97, 97, 98, 98, 98, 98, 99, 99, 99, 99, 99, 99, 100};

int level(int i) { return kCurve[i] * kResponse / 100; }

// Step rate of a speed for the standard geometry (steps(s) / 10, capped).
int freq_of(int speed) {
  int q = (int16_t)(speed * 8 * 64 * 8 / 360);
  int f = q / 10;
  if (f == 0) return 1;
  return f > kResponse || f < 0 ? kResponse : f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
  return v[i];
}

// Runs a movement with the wait flag and checks that it ends where asked,
// in the driver and in the head.
void move_to(Motor& m, int type, int flags, unsigned speed, int value, int expect,
             const char* what) {
  int r = m.action(type, flags | ACTION_FLAG_WAIT, speed, value);
  motor_status s = m.status();
  long pos = sim::get(m.head(), "position");
  check(r == 0 && s.steps == expect && pos == expect && !s.is_rotating,
        "%s: driver at %d, head at %ld (want %d; result %d)", what, s.steps, pos, expect, r);
}

// Waits until the head has taken at least n shaft steps since its reset.
bool wait_head_steps(char head, long n, int timeout_ms = 20000) {
  uint64_t end = sim::now_ms() + (uint64_t)timeout_ms;
  while (sim::get(head, "steps") < n) {
    if (sim::now_ms() > end) return false;
    sim::sleep_ms(1);
  }
  return true;
}

// ---- headsim: the simulation through its debugfs files ---------------------
// The device's kernel has no GPIO character device: "drive" sets the coils
// as the driver's writes do, four at once (the chip's multiple-line set) or
// one line, and "pi" reads the PI as the driver does.

const uint8_t kRows[8] = {0x8, 0xc, 0x4, 0x6, 0x2, 0x3, 0x1, 0x9};

bool drive(char head, const std::string& what) {
  int fd = open(sim::path(head, "drive").c_str(), O_WRONLY);
  if (fd < 0) return false;
  std::string line = what + "\n";
  bool ok = write(fd, line.data(), line.size()) == (ssize_t)line.size();
  close(fd);
  return ok;
}

// Pattern A..D (A in bit 3) as the four levels "ABCD".
std::string levels(uint8_t pattern) {
  std::string l;
  for (int i = 3; i >= 0; i--) l += ((pattern >> i) & 1) ? '1' : '0';
  return l;
}

bool put(char head, uint8_t pattern) { return drive(head, levels(pattern)); }

// Coil c (0 for A ... 3 for D) alone.
bool put_line(char head, int c, int level) {
  return drive(head, std::string(1, (char)('A' + c)) + (level ? " 1" : " 0"));
}

int read_pi(char head) { return (int)sim::get(head, "pi"); }

// The rotor's limits of a head: pull-in and slew rate (Hz), acceleration
// (steps/s^2).
void limits(char head, long pull_in, long slew, long accel) {
  sim::set(head, "pull_in", pull_in);
  sim::set(head, "slew", slew);
  sim::set(head, "accel", accel);
}

// Steps of a head, one row each, with a pause of gap_us before each.
int step_rows(char head, int row, int n, int dir, int gap_us) {
  for (int i = 0; i < n; i++) {
    if (gap_us) {
      struct timespec ts = {0, (long)gap_us * 1000L};
      nanosleep(&ts, nullptr);
    }
    row = (row + (dir > 0 ? 1 : 7)) % 8;
    put(head, kRows[row]);
  }
  return row;
}

// What the rotor can follow, with limits small enough for steps timed by
// a sleeping process: pull-in 100 Hz, slew 400 Hz, 20000 steps/s^2 (from
// 100 Hz at most 224 Hz in one step).
void headsim_dynamics() {
  limits('x', 100, 400, 20000);
  sim::place('x', 0);
  int row = (int)sim::get('x', "phase");
  put('x', kRows[row]);
  row = step_rows('x', row, 5, 1, 20000);  // 50 Hz from rest
  check(sim::get('x', "position") == 5 && sim::get('x', "missed") == 0,
        "50 Hz from rest: followed (position %ld, missed %ld)", sim::get('x', "position"),
        sim::get('x', "missed"));
  row = step_rows('x', row, 5, 1, 0);  // as fast as writes go
  check(sim::get('x', "position") == 5 && sim::get('x', "missed") == 5 &&
            sim::get('x', "faults") == 0,
        "then far above the slew rate: all 5 missed, the shaft stays (position %ld, missed "
        "%ld, faults %ld)",
        sim::get('x', "position"), sim::get('x', "missed"), sim::get('x', "faults"));
  std::vector<sim::Step> t = sim::times('x');
  check(t.size() == 10 && t.back().kind == 'm', "the ring marks them m (%zu, last %c)", t.size(),
        t.empty() ? '-' : t.back().kind);

  // Up along a ramp the rotor takes (100, 200, 250, 300 Hz), then turned
  // round at 300 Hz: the reversal is missed; so is a release at speed.
  sim::sleep_ms(50);
  sim::reset('x');
  row = step_rows('x', row, 2, 1, 10000);
  row = step_rows('x', row, 1, 1, 5000);
  row = step_rows('x', row, 1, 1, 4000);
  row = step_rows('x', row, 3, 1, 3333);
  check(sim::get('x', "missed") == 0 && sim::get('x', "position") == 12,
        "a ramp to 300 Hz: followed (position %ld, missed %ld)", sim::get('x', "position"),
        sim::get('x', "missed"));
  row = step_rows('x', row, 1, -1, 3333);
  check(sim::get('x', "missed") == 1 && sim::get('x', "position") == 12,
        "turned round at 300 Hz: missed (%ld)", sim::get('x', "missed"));
  sim::sleep_ms(50);
  row = step_rows('x', row, 2, 1, 10000);
  row = step_rows('x', row, 3, 1, 5000);
  put('x', 0);
  check(sim::get('x', "missed") == 2, "released at 200 Hz, above pull-in: missed (%ld)",
        sim::get('x', "missed"));
  sim::sleep_ms(50);
  put('x', kRows[row]);
  row = step_rows('x', row, 3, 1, 10000);
  row = step_rows('x', row, 3, -1, 10000);
  put('x', 0);
  check(sim::get('x', "missed") == 2 && sim::get('x', "position") == 17,
        "at 100 Hz a reversal and a release are followed (position %ld, missed %ld)",
        sim::get('x', "position"), sim::get('x', "missed"));
  // Abrupt slow-down: from 300 Hz to 50 Hz in one step.
  sim::sleep_ms(50);
  sim::reset('x');
  put('x', kRows[row]);
  row = step_rows('x', row, 2, 1, 10000);
  row = step_rows('x', row, 1, 1, 5000);
  row = step_rows('x', row, 1, 1, 4000);
  row = step_rows('x', row, 3, 1, 3333);
  row = step_rows('x', row, 1, 1, 20000);
  put('x', 0);
  check(sim::get('x', "missed") == 1, "300 Hz to 50 Hz in one step: missed (%ld)",
        sim::get('x', "missed"));
  check(!sim::set('x', "pull_in", 0), "a rate of 0 is refused");
  limits('x', 600, 1000, 25000);
  check(sim::get('x', "pull_in") == 600 && sim::get('y', "slew") == 1000 &&
            sim::get('y', "accel") == 25000,
        "defaults: pull-in 600 Hz, slew 1000 Hz, 25000 steps/s^2");
  sim::place('x', 0);
}

void group_headsim() {
  check(sim::chip_base() >= 0, "base readable: %d", sim::chip_base());
  // The stepping itself first, with the rotor's limits out of the way.
  limits('x', 1000000, 1000000, 1000000);
  limits('y', 1000000, 1000000, 1000000);

  // x: all four coils at once (the chip's multiple-line set).
  sim::place('x', 0);
  sim::reset('x');
  int row = 0;
  put('x', kRows[row]);
  for (int i = 0; i < 16; i++) {
    row = (row + 1) % 8;
    put('x', kRows[row]);
  }
  check(sim::get('x', "position") == 16 && sim::get('x', "faults") == 0,
        "16 rows forward: position %ld, faults %ld", sim::get('x', "position"),
        sim::get('x', "faults"));
  for (int i = 0; i < 5; i++) {
    row = (row + 7) % 8;
    put('x', kRows[row]);
  }
  check(sim::get('x', "position") == 11, "5 rows back: position %ld", sim::get('x', "position"));
  put('x', kRows[(row + 2) % 8]);
  check(sim::get('x', "position") == 11 && sim::get('x', "faults") == 1,
        "a skipped row is a fault and moves nothing: faults %ld", sim::get('x', "faults"));
  row = (row + 2) % 8;
  check(!drive('x', "1O10") && !drive('x', "E 1") && !drive('x', "A 2") && !drive('x', "10100"),
        "drive refuses what is not four levels or one line of A..D");
  put('x', 0xa);
  check(sim::get('x', "faults") == 2, "a pattern outside the table is a fault");
  put('x', 0);
  check(sim::get('x', "idles") == 1, "all coils off counts one release");
  put('x', kRows[row]);
  check(sim::get('x', "position") == 11, "the same row again after a release: no step");
  row = (row + 1) % 8;
  put('x', kRows[row]);
  check(sim::get('x', "position") == 12, "then the next row steps: position %ld",
        sim::get('x', "position"));

  // Play: 3 steps of the shaft turn nothing when the direction changes.
  sim::set('x', "play", 3);  // taken up pushing back
  sim::set('x', "position", 0);
  for (int i = 0; i < 5; i++) {
    row = (row + 1) % 8;
    put('x', kRows[row]);
  }
  check(sim::get('x', "position") == 2 && sim::get('x', "offset") == 3,
        "play 3: 5 steps forward move the head 2 (position %ld offset %ld)",
        sim::get('x', "position"), sim::get('x', "offset"));
  for (int i = 0; i < 4; i++) {
    row = (row + 7) % 8;
    put('x', kRows[row]);
  }
  check(sim::get('x', "position") == 1 && sim::get('x', "offset") == 0,
        "then 4 back move it 1 (position %ld offset %ld)", sim::get('x', "position"),
        sim::get('x', "offset"));

  // End stop at 3: of 4 steps forward from 1, two move and two are lost.
  sim::set('x', "play", 0);
  sim::set('x', "max", 3);
  sim::reset('x');
  for (int i = 0; i < 4; i++) {
    row = (row + 1) % 8;
    put('x', kRows[row]);
  }
  check(sim::get('x', "position") == 3 && sim::get('x', "lost") == 2,
        "end stop at 3: position %ld, lost %ld", sim::get('x', "position"),
        sim::get('x', "lost"));
  sim::set('x', "max", 100000);
  std::vector<sim::Step> t = sim::times('x');
  check(t.size() == 4 && t[0].kind == 'h' && t[3].kind == 'l' && t[3].ns >= t[0].ns,
        "the ring holds the 4 steps in order, the last one lost (%zu)", t.size());

  // dir -1 turns the other way; slip moves the head behind the back.
  sim::set('x', "dir", -1);
  row = (row + 1) % 8;
  put('x', kRows[row]);
  check(sim::get('x', "position") == 2, "dir -1: the next row steps back");
  sim::set('x', "dir", 1);
  sim::set('x', "slip", -7);
  check(sim::get('x', "position") == -5, "slip -7: position %ld", sim::get('x', "position"));

  // PI: start level below the edge, the other one from the edge up.
  sim::set('x', "pi_edge", -3);
  sim::set('x', "pi_start", 1);
  int below = read_pi('x');
  sim::set('x', "position", -3);
  int at = read_pi('x');
  check(below == 1 && at == 0, "PI: %d below the edge, %d at it", below, at);

  // y: line by line, so each coil arrives alone (A, B, C, D); inverted
  // polarity: a low line energises its coil.
  sim::set('y', "opp", 1);
  sim::place('y', 0);
  int yrow = 0;
  for (int i = 0; i < 9; i++) {
    for (int c = 0; c < 4; c++) put_line('y', c, ((kRows[yrow] >> (3 - c)) & 1) ? 0 : 1);
    yrow = (yrow + 1) % 8;
  }
  // The first pattern only places the rotor.
  check(sim::get('y', "position") == 8 && sim::get('y', "faults") == 0,
        "y, line by line, inverted: 8 steps, position %ld faults %ld",
        sim::get('y', "position"), sim::get('y', "faults"));
  for (int c = 0; c < 4; c++) put_line('y', c, 1);
  check(sim::coils('y') == "1111" && sim::get('y', "idles") == 1,
        "y released: lines high (%s)", sim::coils('y').c_str());
  sim::set('y', "opp", 0);
  limits('y', 600, 1000, 25000);
  headsim_dynamics();
}

// ---- ioctl ------------------------------------------------------------------

void group_ioctl() {
  // Open modes.
  int rw = open("/dev/x-motor", O_RDWR);
  int rw_err = errno;
  int wo = open("/dev/x-motor", O_WRONLY);
  int wo_err = errno;
  check(rw < 0 && rw_err == EACCES, "read-write open refused with EACCES (%d)", rw_err);
  check(wo < 0 && wo_err == EACCES, "write-only open refused with EACCES (%d)", wo_err);
  if (rw >= 0) close(rw);
  if (wo >= 0) close(wo);

  Motor m('x');
  sim::Kmsg log;
  unsigned char buf[16];

  // The encodings, as numbers: the header's macros are checked at compile
  // time, these are what a caller without the header sends.
  memset(buf, 0xa5, sizeof(buf));
  check(m.io(0x8010de00ul, buf) == 0, "0x8010de00 reads the info");
  check(buf[13] == 0 && buf[14] == 0 && buf[15] == 0, "info: reserved bytes zero");
  int16_t max_steps;
  memcpy(&max_steps, buf + 4, 2);
  check(max_steps == kMaxSteps, "info: max_steps at offset 4 = %d", max_steps);
  memset(buf, 0xa5, sizeof(buf));
  check(m.io(0x8010de01ul, buf) == 0, "0x8010de01 reads the status");
  check(buf[7] == 0 && buf[11] == 0 && buf[15] == 0, "status: reserved bytes zero");
  memset(buf, 0, sizeof(buf));
  int16_t lim[2] = {10, 20};
  memcpy(buf, lim, 4);
  memset(buf + 4, 0xff, 12);  // reserved: ignored
  check(m.io(0x4010de02ul, buf) == 0, "0x4010de02 sets limits (reserved bytes ignored)");
  check(m.limits(0, 0) == 0, "equal limits restore the full range");
  check(m.io(0x0000de04ul, nullptr) == 0, "0x0000de04 dumps");

  // Type and number errors as a caller sees them: the driver's -515 for an
  // unsupported command reaches user space as ENOTTY.
  struct {
    unsigned long cmd;
    const char* msg;
    const char* what;
  } bad[] = {
      {_IOR(0xdf, 0, motor_info), "gpio motors cmd type error!", "type 0xdf"},
      {_IOR(0x00, 1, motor_status), "gpio motors cmd type error!", "type 0"},
      {_IOR(0xde, 6, motor_info), "gpio motors cmd NR error!", "number 6"},
      {_IO(0xde, 255), "gpio motors cmd NR error!", "number 255"},
      {_IO(0xde, 5), "unsupported gpio motors cmd", "number 5"},
      {_IOWR(0xde, 0, motor_info), "unsupported gpio motors cmd", "number 0, read-write"},
      {_IOR(0xde, 3, motor_action), "unsupported gpio motors cmd", "action as a read"},
      {_IOR(0xde, 0, int), "unsupported gpio motors cmd", "info with a 4-byte size"},
  };
  for (auto& b : bad) {
    memset(buf, 0, sizeof(buf));
    int r = m.io(b.cmd, buf);
    check(r == -ENOTTY && log.saw(b.msg), "%s (0x%08lx): ENOTTY (%d), \"%s\"", b.what, b.cmd, r,
          b.msg);
  }

  // Bad addresses.
  void* bad_ptr[] = {nullptr, (void*)1, (void*)0xc0000000ul, (void*)0xfffffff8ul};
  for (void* p : bad_ptr) {
    check(m.io(MOTOR_IOC_GET_INFO, p) == -EFAULT, "GET_INFO to %p: EFAULT", p);
    check(m.io(MOTOR_IOC_GET_STATUS, p) == -EFAULT, "GET_STATUS to %p: EFAULT", p);
    check(m.io(MOTOR_IOC_SET_LIMITS, p) == -EFAULT, "SET_LIMITS from %p: EFAULT", p);
    check(m.io(MOTOR_IOC_ACTION, p) == -EFAULT, "ACTION from %p: EFAULT", p);
  }
  check(!m.status().is_rotating && m.steps() == 0, "nothing moved on a bad address");

  // Invalid arguments.
  log.lines();
  check(m.action(6, 0, 100, 0) == -EINVAL && log.saw("motor_action unknown type:6!"),
        "action type 6: EINVAL, \"motor_action unknown type:6!\"");
  check(m.action(-1, 0, 100, 0) == -EINVAL && log.saw("motor_action unknown type:-1!"),
        "action type -1: EINVAL");
  check(m.action(ACTION_MOVE_ABS, 0, 100, kMaxSteps + 1) == -EINVAL &&
            log.saw("abs mv steps_pos:3983 invalid"),
        "absolute move to max_steps + 1: EINVAL, \"abs mv steps_pos:3983 invalid\"");
  check(m.action(ACTION_MOVE_ABS, 0, 100, -1) == -EINVAL, "absolute move to -1: EINVAL");
  check(m.action(ACTION_MOVE_ABS, ACTION_FLAG_PHY, 100, kPhyMax + 1) == -EINVAL,
        "absolute move to phy_max + 1 with the physical flag: EINVAL");
  check(m.action(ACTION_CALI_END, 0, 100, 0) == -EINVAL, "calibration direction 0: EINVAL");
  check(m.action(ACTION_CALI_OPPOSITE, 0, 100, 0x0100) == -EINVAL,
        "calibration direction with low byte 0 (0x0100): EINVAL");
  check(m.limits(200, 100) == -EINVAL, "limits 200..100: EINVAL");
  check(!m.status().is_rotating && m.steps() == 0 && sim::get('x', "steps") == 0,
        "nothing moved on invalid arguments");

  // Limits: the user range of moves is max(min, 0) .. min(max, max_steps).
  check(m.limits(100, 200) == 0, "limits 100..200");
  check(m.action(ACTION_MOVE_ABS, 0, 900, 250) == -EINVAL, "absolute 250 outside 100..200: EINVAL");
  move_to(m, ACTION_GO_END, 0, 900, 1, 200, "go-end up within limits 100..200");
  move_to(m, ACTION_MOVE_REL, 0, 900, -500, 100, "relative -500 clamps to the lower limit 100");
  move_to(m, ACTION_MOVE_ABS, ACTION_FLAG_PHY, 900, 20, 20,
          "the physical flag ignores the user limits (abs 20)");
  check(m.limits(150, 150) == 0, "limits 150..150 restore the full range");
  move_to(m, ACTION_MOVE_ABS, 0, 900, 0, 0, "absolute 0 accepted again");
  check(m.limits(-50, 5000) == 0, "limits -50..5000 are stored as given");
  move_to(m, ACTION_MOVE_REL, 0, 900, -30, 0, "yet relative -30 stops at 0");
  check(m.limits(0, 0) == 0, "full range again");

  // The five dump lines.
  log.lines();
  check(m.io(MOTOR_IOC_DUMP, nullptr) == 0, "dump");
  std::vector<std::string> l = log.lines();
  const char* want[] = {
      "name:x-motor, steps:0 speed:",
      "start_angle:0 end_angle:350 max_steps:3982 limit_min:0 limit_max:3982 "
      "forward_direction:1 step0_angle:0 max_speed:",
      "model: name:24BYJ48_64 phase:4 teeth:8 r_ration:64 r_ration_div:1 beats:8 "
      "start_freq:500 response_freq:1000",
      "construct: phy_min_steps:-56 phy_max_steps:4039 phy_start_angle:-5 phy_end_angle:355 "
      "master teeth:10 slave teeth:10",
      "-------------------------------------------",
  };
  size_t at = 0;
  for (const auto& line : l) {
    if (at < 5 && line.compare(0, strlen(want[at]), want[at]) == 0) at++;
  }
  check(at == 5, "dump: the five lines in order (%zu matched of %zu logged)", at, l.size());
  if (at < 5)
    for (const auto& line : l) note("log: %s", line.c_str());
  check(!l.empty() && l[0].find("max_backlash:0 positive_backlash:0") != std::string::npos,
        "dump line 1 ends with the backlash fields");

  // Busy while calibrating: every action, calibrations included; the
  // status still answers.
  sim::place('x', 0);
  sim::set('x', "min", kPhyMin);
  sim::set('x', "max", kPhyMax);
  check(m.action(ACTION_CALI_END, 0, 0, 1) == 0, "end-stop calibration starts");
  motor_status s = m.status();
  check(s.is_calibrating == 1 && s.is_rotating == 1, "status while calibrating: calibrating %d",
        s.is_calibrating);
  for (int type = 0; type <= 5; type++)
    check(m.action(type, 0, 100, 1) == -EBUSY, "action %d while calibrating: EBUSY", type);
  check(m.limits(10, 20) == 0 && m.limits(0, 0) == 0, "limits are still accepted");
  check(m.wait_idle(), "the calibration ends");
  check(m.steps() == kPhyMax && sim::get('x', "position") == kPhyMax,
        "it ends at the upper stop (driver %d, head %ld)", m.steps(), sim::get('x', "position"));
  move_to(m, ACTION_MOVE_ABS, 0, 900, 0, 0, "and moves again after it");
}

// ---- moves ------------------------------------------------------------------

// Sends a stop once the head has taken n steps of the current movement;
// returns the head's step count at the moment the stop was sent.
long stop_after(Motor& m, long n) {
  wait_head_steps(m.head(), n);
  long at = sim::get(m.head(), "steps");
  m.action(ACTION_STOP, 0, 0, 0);
  return at;
}

void group_moves() {
  Motor m('x');
  motor_info info = m.info();
  int max_speed = info.max_speed;
  sim::place('x', 0);
  sim::set('x', "min", kPhyMin);
  sim::set('x', "max", kPhyMax);

  move_to(m, ACTION_MOVE_ABS, 0, 900, 500, 500, "absolute 500");
  move_to(m, ACTION_MOVE_REL, 0, 900, 100, 600, "relative +100");
  move_to(m, ACTION_MOVE_REL, 0, 900, -700, 0, "relative -700 clamps to 0");
  move_to(m, ACTION_MOVE_REL, ACTION_FLAG_NO_CLAMP, 900, -40, -40,
          "relative -40 without clamp leaves the range");
  move_to(m, ACTION_MOVE_REL, 0, 900, 100, 60, "relative +100 from -40");
  move_to(m, ACTION_MOVE_ABS, ACTION_FLAG_PHY, 900, kPhyMin, kPhyMin,
          "absolute phy_min with the physical flag");
  move_to(m, ACTION_MOVE_ABS, 0, 900, 60, 60, "absolute 60");
  move_to(m, ACTION_MOVE_ABS, 0, 900, 60, 60, "absolute to where it stands");
  sim::reset('x');
  move_to(m, ACTION_MOVE_REL, 0, 900, 0, 60, "relative 0");
  check(sim::get('x', "steps") == 0, "no step for a move to the current position");
  move_to(m, ACTION_GO_END, 0, 900, 0x0100, 0, "go-end with low byte 0 (0x0100) goes down");
  move_to(m, ACTION_GO_END, 0, 900, 0x7f, kMaxSteps, "go-end up to max_steps");
  move_to(m, ACTION_GO_END, ACTION_FLAG_PHY, 900, 1, kPhyMax, "go-end up, physical range");
  move_to(m, ACTION_GO_END, 0, 900, -1, 0, "go-end down");
  check(sim::get('x', "faults") == 0 && sim::get('x', "lost") == 0, "no fault, no lost step");
  check(sim::coils('x') == "0000", "coils released at rest (%s)", sim::coils('x').c_str());

  // Wait flag: without it the call returns at once, the motor running.
  int r = m.action(ACTION_MOVE_ABS, 0, 900, 1000);
  motor_status s = m.status();
  check(r == 0 && s.is_rotating == 1, "without the wait flag the call returns while rotating");
  check(m.wait_idle() && m.steps() == 1000 && sim::get('x', "position") == 1000,
        "and the movement ends at 1000");

  // Speed above max_speed runs at max_speed.
  sim::reset('x');
  r = m.action(ACTION_MOVE_REL, 0, 0xffff, 300);
  sim::sleep_ms(50);
  s = m.status();
  check(r == 0 && s.speed == max_speed, "speed 65535 runs at max_speed %d (status %d)",
        max_speed, s.speed);
  m.wait_idle();
  std::vector<double> d = sim::intervals_us(sim::times('x'));
  if (d.size() > 200) {
    double cruise = median(std::vector<double>(d.begin() + 120, d.begin() + 180));
    double want = 1e6 / freq_of(max_speed);
    timed(cruise > want * 0.85 && cruise < want * 1.3,
          "its cruise period %.0f us, max_speed's %.0f us", cruise, want);
  }
  move_to(m, ACTION_MOVE_ABS, 0, 900, 0, 0, "back to 0");

  // Stop during the acceleration: as many steps again as the ramp climbed.
  sim::reset('x');
  m.action(ACTION_MOVE_REL, 0, 900, 3000);
  long at = stop_after(m, 40);
  m.wait_idle();
  long total = sim::get('x', "steps");
  check(total >= 2 * at && total <= 2 * at + 60,
        "stop after %ld steps of the ramp: %ld steps in all (about twice)", at, total);
  d = sim::intervals_us(sim::times('x'));
  if (d.size() > 10) {
    size_t h = d.size() / 2;
    double last = median(std::vector<double>(d.end() - 3, d.end()));
    double mid = median(std::vector<double>(d.begin() + h - 3, d.begin() + h + 4));
    check(last > 2 * mid, "it slows down to the end (last period %.0f us, middle %.0f us)", last,
          mid);
  }
  check(m.steps() == sim::get('x', "position") && m.steps() == total,
        "driver and head agree after the stop (%d)", m.steps());

  // Stop below the ramp's start rate: at once.
  sim::reset('x');
  m.action(ACTION_MOVE_REL, 0, 40, 500);  // 45 Hz, below level(0)
  at = stop_after(m, 5);
  m.wait_idle();
  total = sim::get('x', "steps");
  check(total >= at && total <= at + 3, "slow stop: %ld steps after %ld at the stop", total, at);
  move_to(m, ACTION_MOVE_ABS, 0, 900, 0, 0, "back to 0");

  // Reversal while moving fast: slow down first, then come back.
  sim::reset('x');
  m.action(ACTION_MOVE_ABS, 0, 900, 2000);
  wait_head_steps('x', 300);
  long turn_at = sim::get('x', "position");
  m.action(ACTION_MOVE_ABS, ACTION_FLAG_WAIT, 900, 100);
  std::vector<sim::Step> t = sim::times('x');
  size_t fwd = 0;
  while (fwd < t.size() && t[fwd].dir > 0) fwd++;
  size_t back = 0;
  bool one_turn = true;
  for (size_t i = fwd; i < t.size(); i++) {
    if (t[i].dir < 0) back++;
    else one_turn = false;
  }
  long over = (long)fwd - turn_at;
  check(one_turn && over > 10 && over < 100,
        "reversal: %ld more steps forward while slowing (from %ld), then back", over, turn_at);
  d = sim::intervals_us(t);
  if (fwd > 3 && fwd + 2 < d.size() && turn_at > 10 && (size_t)turn_at < fwd) {
    // Periods around the turn against those before the reversal request.
    double slow = median(std::vector<double>(d.begin() + fwd - 3, d.begin() + fwd + 2));
    double fast = median(std::vector<double>(d.begin() + turn_at - 8, d.begin() + turn_at - 1));
    check(slow > 3 * fast, "the turn comes at low speed (%.0f us against %.0f us)", slow, fast);
  }
  check(m.steps() == 100 && sim::get('x', "position") == 100 && back == fwd - 100,
        "and ends at 100 (driver %d, head %ld)", m.steps(), sim::get('x', "position"));

  // A stop while slowing down for a reversal drops the reversed request:
  // the motor stands without turning round.
  sim::reset('x');
  m.action(ACTION_MOVE_ABS, 0, 900, 2000);
  wait_head_steps('x', 200);
  long s0 = sim::get('x', "steps");
  m.action(ACTION_MOVE_ABS, 0, 900, 0);
  long s1 = sim::get('x', "steps");
  m.action(ACTION_STOP, 0, 0, 0);
  long s2 = sim::get('x', "steps");
  m.wait_idle();
  t = sim::times('x');
  bool any_back = false;
  for (auto& st : t) any_back = any_back || st.dir < 0;
  long all = sim::get('x', "steps");
  // About ramp_index (54 at 682 Hz) more steps, a few more for the time
  // the two calls took.
  check(!any_back && m.steps() == sim::get('x', "position") && all > s2 && all < s1 + 54 + 30,
        "stop during a reversal's slow-down: %ld steps in all without turning (reversed "
        "after %ld, stopped after %ld)",
        all, s0, s2);
  move_to(m, ACTION_MOVE_ABS, 0, 900, 100, 100, "back to 100");

  // A second request in the same direction is taken over without a stop.
  sim::reset('x');
  m.action(ACTION_MOVE_ABS, 0, 300, 3000);
  wait_head_steps('x', 150);
  m.action(ACTION_MOVE_ABS, ACTION_FLAG_WAIT, 900, 800);
  t = sim::times('x');
  bool forward = true;
  for (auto& st : t) forward = forward && st.dir > 0;
  d = sim::intervals_us(t);
  // Slowing down to a stand and starting again would take some 20 steps
  // in a row at under half the first rate on either side; the late ticks
  // of a loaded emulator come alone, each followed by a quick one.
  int slow = 0, run = 0;
  for (size_t i = 100; i + 100 < d.size(); i++) {
    run = d[i] > 2e6 / freq_of(300) ? run + 1 : 0;
    slow = std::max(slow, run);
  }
  check(forward && m.steps() == 800 && sim::get('x', "position") == 800,
        "second request: straight on to 800 (driver %d, head %ld)", m.steps(),
        sim::get('x', "position"));
  check(slow <= 5, "no stop in between (at most %d slow periods in a row mid-way)", slow);
  if (d.size() > 600) {
    double before = median(std::vector<double>(d.begin() + 100, d.begin() + 140));
    double after = median(std::vector<double>(d.end() - 200, d.end() - 150));
    check(after < before * 0.7, "it speeds up to the second request's rate (%.0f -> %.0f us)",
          before, after);
  }
  move_to(m, ACTION_MOVE_ABS, 0, 900, 0, 0, "back to 0");
  check(sim::get('x', "faults") == 0, "no stepping fault in all the moves");
}

// ---- backlash ---------------------------------------------------------------

// x knows a backlash of 8 (BACKLASH_STEPS 8), y does not (0); both heads
// have a play of 8.
void group_backlash() {
  constexpr int kPlay = 8;
  for (char h : {'x', 'y'}) {
    Motor m(h);
    sim::place(h, 0, kPlay);
    bool knows = h == 'x';
    int ok_moves = 0;
    for (int round = 0; round < 2; round++) {
      for (int target : {300, 100, 250, 250, 40}) {
        m.action(ACTION_MOVE_ABS, ACTION_FLAG_WAIT, 900, target);
        long pos = sim::get(h, "position");
        if (knows ? pos == target : true) ok_moves++;
      }
    }
    long pos = sim::get(h, "position");
    if (knows) {
      check(ok_moves == 10 && pos == 40 && m.steps() == 40,
            "%c with BACKLASH_STEPS %d: the head reaches every target (%d of 10), ends at %ld",
            h, kPlay, ok_moves, pos);
    } else {
      // The last move went down: the play was crossed without the head.
      check(m.steps() == 40 && pos == 40 + kPlay,
            "%c without compensation: driver at %d, head %ld steps short", h, m.steps(),
            pos - 40);
    }
  }
}

// ---- ramps ------------------------------------------------------------------

// The rates of a movement of n steps from a stand at step_freq, as the
// engine's ramp sets them: entry k is the rate of the period after step
// k + 1, so the interval between steps k + 1 and k + 2.
std::vector<int> ramp_profile(int n, int step_freq) {
  enum { kAccel, kCruise, kDecel } state = kAccel;
  auto lv = [](int i) { return level(std::min(i, 94)); };
  std::vector<int> hz;
  int i = 0, curr = 0;
  for (int step = 1; step <= n; step++) {
    int r = n - step;
    if (state == kAccel) {
      curr = lv(i);
      if (lv(i + 1) <= step_freq && r > i) {
        if (i + 1 < 95) i++;
      } else if (curr <= step_freq && step_freq < lv(i + 1)) {
        state = r > i ? kCruise : kDecel;
      } else if (r <= i || curr > step_freq) {
        state = kDecel;
      }
    } else if (state == kCruise) {
      if (r <= i) state = kDecel;
    } else {
      if (i > 0) i--;
      curr = lv(i);
      if (i == 0 && curr > step_freq) curr = step_freq;
      else if (curr <= step_freq && step_freq < lv(i + 1) && r > i) state = kCruise;
    }
    hz.push_back(curr);
  }
  return hz;
}

// Checks the intervals of one movement against the rates it should have
// run at: every one within 2 % (the instruction count makes them exact
// but for the tick's own cost), none under half its length.
void check_profile(const char* what, const std::vector<double>& us, const std::vector<int>& hz) {
  size_t n = std::min(us.size(), hz.size()), within = 0, runts = 0;
  double worst = 0;
  for (size_t k = 0; k < n; k++) {
    double want = 1e6 / hz[k], dev = std::fabs(us[k] - want) / want;
    worst = std::max(worst, dev);
    if (dev <= 0.02) within++;
    if (us[k] < want / 2) runts++;
  }
  check(n > 0 && runts == 0, "%s: %zu intervals, %zu under half", what, n, runts);
  timed(within == n, "%s: %zu of %zu intervals within 2%% of the curve's, worst %.2f%%", what,
        within, n, worst * 100);
}

void group_ramps() {
  // x with ramps: the first movement after load starts at the helper's
  // default rate, so the measured ones come after it.
  Motor x('x');
  x.action(ACTION_MOVE_REL, ACTION_FLAG_WAIT, 900, 20);
  for (int speed : {900, 300}) {
    int want = freq_of(speed);
    int top = 0;
    while (top + 1 < 95 && level(top + 1) <= want) top++;
    sim::place('x', x.steps());
    x.action(ACTION_MOVE_REL, ACTION_FLAG_WAIT, speed, 500);
    std::vector<double> d = sim::intervals_us(sim::times('x'));
    check(d.size() == 499, "%d Hz: 500 steps (%zu intervals)", want, d.size());
    if (d.size() < 499) continue;
    char what[64];
    snprintf(what, sizeof(what), "%d Hz, 500 steps", want);
    std::vector<int> hz = ramp_profile(500, want);
    check_profile(what, d, hz);
    check(hz.front() == level(0) && hz.back() == level(0) && hz[250] == level(top),
          "%d Hz: the curve starts and ends at %d Hz (10%% of response_freq) and cruises at "
          "level(%d) = %d Hz",
          want, level(0), top, level(top));
    double cruise = 1e6 / median(std::vector<double>(d.begin() + 200, d.begin() + 300));
    timed(std::fabs(cruise - level(top)) <= level(top) * 0.01,
          "%d Hz: measured cruise %.1f Hz, within 1%% of %d Hz", want, cruise, level(top));
    check(sim::get('x', "missed") == 0 && sim::get('x', "position") == x.steps(),
          "%d Hz: the rotor follows every step (missed %ld)", want, sim::get('x', "missed"));
  }

  // y without ramps: every step at the requested rate.  From a stand the
  // 28BYJ-48 pulls in no faster than 600 Hz, so without ramps a rate above
  // that loses steps (MAX_SPEED above 527 for this gear; README).
  Motor y('y');
  y.action(ACTION_MOVE_REL, ACTION_FLAG_WAIT, 900, 20);
  long pull_in = sim::get('y', "pull_in");
  for (int speed : {900, 500, 300}) {
    int want = freq_of(speed);
    sim::place('y', sim::get('y', "position"));
    int from = y.steps();
    y.action(ACTION_MOVE_REL, ACTION_FLAG_WAIT, speed, 300);
    std::vector<double> d = sim::intervals_us(sim::times('y'));
    check(d.size() == 299, "no ramps, %d Hz: 300 steps (%zu intervals)", want, d.size());
    if (d.size() < 299) continue;
    char what[64];
    snprintf(what, sizeof(what), "no ramps, %d Hz", want);
    check_profile(what, d, std::vector<int>(d.size(), want));
    long missed = sim::get('y', "missed");
    if (want > pull_in)
      timed(missed > 0 && y.steps() == from + 300,
            "no ramps, %d Hz, above the pull-in rate %ld Hz: the rotor misses %ld of 300 steps, "
            "unseen by the driver",
            want, pull_in, missed);
    else
      check(missed == 0, "no ramps, %d Hz, within the pull-in rate: no step missed (%ld)", want,
            missed);
  }
}

// ---- end-stop calibration ---------------------------------------------------

void group_cali_end() {
  Motor m('x');
  // The head stands somewhere the driver does not know.
  sim::place('x', 2000);
  sim::set('x', "min", kPhyMin);
  sim::set('x', "max", kPhyMax);
  check(m.action(ACTION_CALI_END, ACTION_FLAG_WAIT, 0, 1) == 0, "calibrate to the end, +1");
  long steps = sim::get('x', "steps"), lost = sim::get('x', "lost");
  check(steps == 4208, "the sweep is 113 + 4095 = 4208 steps (%ld)", steps);
  check(lost == 4208 - (kPhyMax - 2000), "all but %d of them pressed on the stop (%ld lost)",
        kPhyMax - 2000, lost);
  check(m.steps() == kPhyMax && sim::get('x', "position") == kPhyMax,
        "driver and head at the upper stop, %d (head %ld)", m.steps(), sim::get('x', "position"));
  check(!m.status().is_calibrating && !m.status().is_rotating, "calibration over");
  // The sweep ran at CALI_SPEED (900: 1000 Hz) along the curve.
  {
    std::vector<double> d = sim::intervals_us(sim::times('x'));
    if (d.size() >= 4207) {
      std::vector<int> hz = ramp_profile(4208, freq_of(900));
      check_profile("the sweep at CALI_SPEED 900", d, hz);
    } else {
      check(false, "the sweep's step times: %zu intervals", d.size());
    }
  }

  sim::reset('x');
  check(m.action(ACTION_CALI_OPPOSITE, ACTION_FLAG_WAIT, 0, 1) == 0, "calibrate opposite, +1");
  check(sim::get('x', "lost") == 4208, "the sweep all against the stop (%ld lost)",
        sim::get('x', "lost"));
  check(m.steps() == kPhyMin && sim::get('x', "position") == kPhyMin,
        "then to the other end, %d (head %ld)", m.steps(), sim::get('x', "position"));

  sim::reset('x');
  sim::set('x', "slip", 700);
  check(m.action(ACTION_CALI_END, ACTION_FLAG_WAIT, 0, -1) == 0, "calibrate to the end, -1");
  check(sim::get('x', "steps") == 4208 && sim::get('x', "lost") == 4208 - 700,
        "down from 644: 4208 steps, %ld lost", sim::get('x', "lost"));
  check(m.steps() == kPhyMin && sim::get('x', "position") == kPhyMin,
        "driver and head at the lower stop (head %ld)", sim::get('x', "position"));
  move_to(m, ACTION_MOVE_ABS, 0, 900, 0, 0, "then a move to 0 lands on 0");

  // A calibration asked for while a movement runs stops it first.
  sim::reset('x');
  m.action(ACTION_MOVE_ABS, 0, 900, 3000);
  wait_head_steps('x', 100);
  check(m.action(ACTION_CALI_END, ACTION_FLAG_WAIT, 0, 1) == 0, "calibrate while moving");
  check(m.steps() == kPhyMax && sim::get('x', "position") == kPhyMax,
        "at the upper stop all the same (head %ld)", sim::get('x', "position"));
  check(sim::get('x', "faults") == 0, "no stepping fault");

  // y turns its coils the other way, drives them inverted and knows the
  // head's play of 6 (BACKLASH_STEPS 6): the opposite end is reached
  // exactly, the play crossed first.
  Motor y('y');
  sim::place('y', 300, 6);
  sim::set('y', "min", kPhyMin);
  sim::set('y', "max", kPhyMax);
  check(y.action(ACTION_CALI_OPPOSITE, ACTION_FLAG_WAIT, 0, 1) == 0, "y: calibrate opposite, +1");
  check(y.steps() == kPhyMin && sim::get('y', "position") == kPhyMin,
        "y: at the lower end, driver %d, head %ld", y.steps(), sim::get('y', "position"));
  move_to(y, ACTION_MOVE_ABS, 0, 900, 100, 100, "y: then up to 100");
  move_to(y, ACTION_MOVE_ABS, 0, 900, 50, 50, "y: and down to 50");
  check(sim::get('y', "faults") == 0, "y: no stepping fault");
}

// ---- PI calibration -----------------------------------------------------------

// x and y have a PI (edge at pi_steps); x's MAX_SPEED runs below the
// ramp's start rate, so its PI stops are immediate; y's is fast.
void cali_pi_one(char h, int dir, long play, long slip) {
  Motor m(h);
  motor_info info = m.info();
  bool toward_start = dir == info.forward_direction;  // search downwards
  sim::set(h, "slip", slip);
  sim::reset(h);
  sim::Kmsg log;
  int r = m.action(ACTION_CALI_END, ACTION_FLAG_WAIT, 0, dir);
  motor_status s = m.status();
  long pos = sim::get(h, "position");
  // drop: the head's lead over the count; searching upwards the edge is
  // met from above, one position lower (an edge lies between two steps).
  long want_drop = toward_start ? slip : slip + 1;
  check(r == 0 && !s.is_calibrating, "%c: PI calibration %+d with play %ld, slip %ld", h, dir,
        play, slip);
  check(std::labs(s.drop_steps - slip) <= 1 && s.drop_steps == want_drop,
        "%c: drop_steps %d (slip %ld)", h, s.drop_steps, slip);
  check(s.pi_changed == 1, "%c: pi_changed 1", h);
  bool backlash_logged = false, drop_logged = false;
  char want_b[64], want_d[64];
  snprintf(want_b, sizeof(want_b), "%c-motor baclash steps: %ld", h, play);
  snprintf(want_d, sizeof(want_d), "%c-motor drop steps:%d", h, s.drop_steps);
  for (const auto& l : log.lines()) {
    if (l.find(want_b) != std::string::npos) backlash_logged = true;
    if (l.find(want_d) != std::string::npos) drop_logged = true;
  }
  check(backlash_logged, "%c: measured backlash = play: \"%s\"", h, want_b);
  check(drop_logged, "%c: \"%s\" logged", h, want_d);
  check(s.steps == 0 && std::labs(pos) <= 1 && pos == (toward_start ? 0 : -1),
        "%c: ends at step 0, head at %ld", h, pos);
}

void group_cali_pi() {
  constexpr int kPiSteps = 227;  // steps(20)
  for (char h : {'x', 'y'}) {
    sim::place(h, 0, 6);
    sim::set(h, "pi_edge", kPiSteps);
    sim::set(h, "min", kPhyMin);
    sim::set(h, "max", kPhyMax);
  }
  Motor x('x');
  // Out to 600 first (the head's play taken up forward), then slip.
  move_to(x, ACTION_MOVE_ABS, 0, 0xffff, 600, 600, "x to 600");
  cali_pi_one('x', 1, 6, 9);
  // Again from below the edge, searching upwards, with the play now known.
  cali_pi_one('x', -1, 6, 15);

  // Outside calibration a movement down across the edge resets the count
  // to pi_steps: a head 5 steps ahead comes back in step (up to the
  // edge's one step).
  sim::set('x', "slip", 5);
  long ahead = sim::get('x', "position") - x.steps();
  x.action(ACTION_MOVE_ABS, ACTION_FLAG_WAIT, 0xffff, 600);
  check(x.steps() == 600 && sim::get('x', "position") == 600 + ahead,
        "x up across the edge: no correction (head %ld ahead)",
        sim::get('x', "position") - x.steps());
  sim::Kmsg log;
  x.action(ACTION_MOVE_ABS, ACTION_FLAG_WAIT, 0xffff, 0);
  long pos = sim::get('x', "position");
  check(x.steps() == 0 && pos == -1, "x down across the edge: driver 0, head %ld (was %ld ahead)",
        pos, ahead);
  // The message has no line end: the next one (the dump's) completes it.
  x.io(MOTOR_IOC_DUMP, nullptr);
  char want[64];
  snprintf(want, sizeof(want), "cur steps:%ld != pi steps:227", 226 - ahead);
  check(log.saw(want), "the correction is logged: \"%s\"", want);
  check(sim::get('x', "faults") == 0, "x: no stepping fault");

  // y calibrates at 682 Hz: each PI stop slows down over the ramp, yet
  // the figures are those where the edge was seen.
  Motor y('y');
  move_to(y, ACTION_MOVE_ABS, 0, 0xffff, 600, 600, "y to 600");
  sim::set('y', "slip", 9);
  sim::Kmsg ylog;
  y.action(ACTION_CALI_END, ACTION_FLAG_WAIT, 0, 1);
  y.io(MOTOR_IOC_DUMP, nullptr);
  std::string backlash = "?";
  for (const auto& l : ylog.lines()) {
    size_t at = l.find("baclash steps: ");
    if (at != std::string::npos) backlash = l.substr(at + 15);
  }
  motor_status ys = y.status();
  long ypos = sim::get('y', "position");
  check(ys.drop_steps == 9 && backlash == "6" && ys.steps == 0 && ypos == 0,
        "y at 682 Hz, play 6, slip 9: drop_steps %d, backlash %s, driver at %d, head at %ld",
        ys.drop_steps, backlash.c_str(), ys.steps, ypos);
  check(sim::get('y', "faults") == 0, "y: no stepping fault");
}

// ---- two processes -------------------------------------------------------------

void group_procs() {
  Motor m('x');
  sim::place('x', 0);
  check(m.action(ACTION_MOVE_ABS, 0, 300, 1500) == 0, "a long move starts");
  wait_head_steps('x', 50);
  long idles = sim::get('x', "idles");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open("/dev/x-motor", O_RDONLY);
    motor_status s;
    int r = fd >= 0 ? ioctl(fd, MOTOR_IOC_GET_STATUS, &s) : -1;
    if (fd >= 0) close(fd);
    _exit(r == 0 && s.is_rotating ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  check(WIFEXITED(st) && WEXITSTATUS(st) == 0, "a second process sees the motor rotating");
  check(sim::get('x', "idles") == idles + 1, "its close released the coils (%ld releases)",
        sim::get('x', "idles") - idles);
  check(m.wait_idle(), "the first process's movement goes on");
  check(m.steps() == 1500 && sim::get('x', "position") == 1500,
        "and ends at 1500 (head %ld, faults %ld)", sim::get('x', "position"),
        sim::get('x', "faults"));
  check(sim::coils('x') == "0000", "coils released at the end");

  // A process that starts a movement and closes: the movement runs on.
  pid = fork();
  if (pid == 0) {
    int fd = open("/dev/x-motor", O_RDONLY);
    motor_action a;
    memset(&a, 0, sizeof(a));
    a.type = ACTION_MOVE_ABS;
    a.speed = 900;
    a.value = 200;
    int r = fd >= 0 ? ioctl(fd, MOTOR_IOC_ACTION, &a) : -1;
    _exit(r == 0 ? 0 : 1);
  }
  waitpid(pid, &st, 0);
  check(WIFEXITED(st) && WEXITSTATUS(st) == 0, "a process starts a move and exits");
  check(m.wait_idle() && m.steps() == 200 && sim::get('x', "position") == 200,
        "the move still ends at 200 (head %ld)", sim::get('x', "position"));
}

// ---- both motors -------------------------------------------------------------

void group_both() {
  Motor x('x'), y('y');
  sim::place('x', x.steps());
  sim::place('y', y.steps());
  check(x.action(ACTION_MOVE_ABS, 0, 900, 1200) == 0, "x starts");
  check(y.action(ACTION_MOVE_ABS, 0, 300, 600) == 0, "y starts");
  check(x.wait_idle() && y.wait_idle(), "both end");
  std::vector<sim::Step> tx = sim::times('x'), ty = sim::times('y');
  check(x.steps() == 1200 && sim::get('x', "position") == 1200, "x at 1200 (head %ld)",
        sim::get('x', "position"));
  check(y.steps() == 600 && sim::get('y', "position") == 600, "y at 600 (head %ld)",
        sim::get('y', "position"));
  check(!tx.empty() && !ty.empty() && ty.front().ns < tx.back().ns &&
            tx.front().ns < ty.back().ns,
        "their movements overlapped in time");
  check(sim::get('x', "faults") == 0 && sim::get('y', "faults") == 0, "no stepping fault");
  check(sim::coils('y') == "1111", "y (inverted) rests with its lines high (%s)",
        sim::coils('y').c_str());
  // A stop of one leaves the other alone.
  sim::reset('x');
  sim::reset('y');
  x.action(ACTION_MOVE_ABS, 0, 900, 0);
  y.action(ACTION_MOVE_ABS, 0, 900, 0);
  wait_head_steps('y', 20);
  y.action(ACTION_STOP, 0, 0, 0);
  check(x.wait_idle() && y.wait_idle(), "x runs on while y stops");
  check(x.steps() == 0 && sim::get('x', "position") == 0, "x at 0");
  check(y.steps() > 0 && y.steps() == sim::get('y', "position"),
        "y stopped on the way, where its head is (%d)", y.steps());
}

// ---- the problem cases, with and without the driver's mends ------------------

// The PI correction far from the truth, at speed (MAX_SPEED 900: 1000 Hz,
// pi_steps 113, the head's edge at 114): the count 500 ahead on a move
// down to 120 turns the motor round at the edge, 90 ahead on a move to
// 100 leaves fewer steps than the slow-down.  The unmended driver runs
// the rest at speed and the rotor misses steps; the mended one slows
// down first.
void group_mends_pi(bool mended) {
  Motor x('x');
  sim::set('x', "reset", 1);  // what the run before this driver left
  struct {
    int ahead, target;
  } cases[] = {{500, 120}, {90, 100}};
  for (auto& c : cases) {
    // Out beyond the edge, then the count ahead of the head.
    sim::reset('x');
    x.action(ACTION_MOVE_ABS, ACTION_FLAG_WAIT, 900, 700 + c.ahead);
    note("set-up: driver at %d, %ld steps missed on the way", x.steps(),
         sim::get('x', "missed"));
    sim::set('x', "position", 700);
    sim::reset('x');
    x.action(ACTION_MOVE_ABS, ACTION_FLAG_WAIT, 900, c.target);
    long missed = sim::get('x', "missed"), pos = sim::get('x', "position");
    if (mended)
      check(missed == 0 && pos == c.target && x.steps() == c.target,
            "mended, %d ahead, to %d: no step missed, head at %ld, driver at %d", c.ahead,
            c.target, pos, x.steps());
    else
      timed(missed > 0,
            "unmended, %d ahead, to %d: the rotor misses %ld steps (head at %ld, the driver "
            "says %d)",
            c.ahead, c.target, missed, pos, x.steps());
  }
}

// Slave 80 / master 10 teeth: the sweep (33677 steps) does not fit 16
// bits.  Unmended, the end-stop calibration upwards wraps to a move down:
// the head ends at the lower stop while the driver records the upper one.
void group_mends_sweep() {
  Motor x('x');
  motor_info info = x.info();
  sim::place('x', 1000);
  sim::set('x', "min", info.phy_min_steps);
  sim::set('x', "max", info.phy_max_steps);
  x.action(ACTION_CALI_END, ACTION_FLAG_WAIT, 0, 1);
  long pos = sim::get('x', "position");
  check(x.steps() == info.phy_max_steps && pos == info.phy_min_steps,
        "unmended: calibrated to the upper stop %d, the driver says %d, the head is at %ld (the "
        "lower stop)",
        info.phy_max_steps, x.steps(), pos);
}

// ---- figures ------------------------------------------------------------------

// Achieved cruise rates from the head's step times, and the time the
// tick takes to write its four coils (a part of its cost).
void figures_rates(Motor& m, const char* model, int hz_for_speed(int), int response,
                   bool has_pi, std::vector<int> speeds) {
  m.action(ACTION_MOVE_REL, ACTION_FLAG_WAIT, 0xffff, 20);
  for (int speed : speeds) {
    sim::place(m.head(), m.steps());
    m.action(ACTION_MOVE_REL, ACTION_FLAG_WAIT, speed, 600);
    std::vector<sim::Step> t = sim::times(m.head());
    std::vector<double> d = sim::intervals_us(t);
    if (d.size() < 400) continue;
    // The cruise: the middle of the move, clear of both ramps.
    std::vector<double> mid(d.begin() + 150, d.end() - 150);
    std::vector<double> span, tick;
    for (auto& st : t) {
      span.push_back(st.span_ns / 1000.0);
      tick.push_back(st.tick_ns / 1000.0);
    }
    // A late tick followed at once by the next: a step no motor follows.
    int want = hz_for_speed(speed), shorts = 0;
    for (double us : mid)
      if (us < 250000.0 / want) shorts++;
    printf("  %c %s, requested %4d Hz (response_freq %d): median %.0f Hz, p1 %.0f Hz, "
           "p99 %.0f Hz, %d of %zu periods under a quarter\n",
           m.head(), model, want, response, 1e6 / median(mid), 1e6 / percentile(mid, 0.99),
           1e6 / percentile(mid, 0.01), shorts, mid.size());
    printf("      rotor: %ld of %zu steps missed\n", sim::get(m.head(), "missed"), t.size());
    printf("      tick: coil writes p50 %.1f us, p99 %.1f us", percentile(span, 0.5),
           percentile(span, 0.99));
    if (has_pi)
      printf("; PI read to last coil p50 %.1f us, p99 %.1f us", percentile(tick, 0.5),
             percentile(tick, 0.99));
    printf("\n");
  }
}

// "35BYJ46_22P3" with equal gears: steps(a) = a * 12 * 223 * 8 / (360 * 10).
int freq_22p3(int speed) {
  int f = (int16_t)(speed * 12 * 223 * 8 / 3600) / 10;
  return f > 1200 ? 1200 : f;
}

void group_figures() {
  printf("step rates from the simulated head (600-step moves, cruise); x has a PI\n"
         "that never changes, so the time from its read, first in the tick, to the\n"
         "last coil write is the tick's cost up to its coils (time stamps ~1 us each):\n");
  Motor x('x'), y('y');
  // y's head stands for the faster model at its own table rates (no data
  // sheet at hand): slew at its response_freq, acceleration scaled with it.
  limits('y', 600, 1200, 36000);
  figures_rates(x, "24BYJ48_64", freq_of, kResponse, true, {616, 880});
  figures_rates(y, "35BYJ46_22P3", freq_22p3, 1200, false, {2100});
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: motor_cases GROUP [mended|unmended]\n");
    return 2;
  }
  std::string g = argv[1];
  bool mended = argc < 3 || std::string(argv[2]) != "unmended";
  if (sim::checker_kernel() && g != "headsim") {
    note("a checker kernel: the rotors follow every step");
    limits('x', 1000000, 1000000, 1000000);
    limits('y', 1000000, 1000000, 1000000);
  }
  if (g == "headsim") group_headsim();
  else if (g == "ioctl") group_ioctl();
  else if (g == "moves") group_moves();
  else if (g == "backlash") group_backlash();
  else if (g == "ramps") group_ramps();
  else if (g == "cali-end") group_cali_end();
  else if (g == "cali-pi") group_cali_pi();
  else if (g == "procs") group_procs();
  else if (g == "both") group_both();
  else if (g == "figures") group_figures();
  else if (g == "mends-pi") group_mends_pi(mended);
  else if (g == "mends-sweep") group_mends_sweep();
  else {
    fprintf(stderr, "motor_cases: unknown group %s\n", g.c_str());
    return 2;
  }
  // The rotor kept up with every step the driver made: its ramps, stops
  // and reversals are within what the motor can do.  (headsim tests the
  // judgement itself; ramps counts its own, some on purpose.)
  if (g != "headsim" && g != "ramps" && !(g.rfind("mends", 0) == 0 && !mended))
    check(sim::missed('x') == 0 && sim::missed('y') == 0,
          "no step missed by the rotors (x %ld, y %ld)", sim::missed('x'), sim::missed('y'));
  printf("motor_cases %s: %d check(s) failed\n", g.c_str(), sim::g_fails);
  return sim::g_fails == 0 ? 0 : 1;
}
