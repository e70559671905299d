// The simulated head (headsim.ko) and the motor devices as the scenario
// programs see them: debugfs files of the head, ioctls of the driver, and
// the kernel log.
#ifndef HEADSIM_SIM_H
#define HEADSIM_SIM_H

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "motor_ioctl.h"

namespace sim {

inline int g_fails = 0;

// One result line: "ok", "FAIL" (counted) or "info" (shown only), the
// text and what follows it.
inline void report(const char* mark, bool counts, const char* tail, const char* fmt,
                   va_list ap) {
  char text[512];
  vsnprintf(text, sizeof(text), fmt, ap);
  printf("  %s  %s%s\n", mark, text, tail);
  fflush(stdout);
  if (counts) g_fails++;
}

inline void check(bool ok, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void check(bool ok, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report(ok ? "ok  " : "FAIL", !ok, "", fmt, ap);
  va_end(ap);
}

// A kernel with lockdep and KASAN on (the checker kernel) spends so long
// in its checkers on some ticks that a step comes up to 45 % late, where a
// real rotor would slip.  Such a run proves locking and memory, not
// timing: the rotors follow every step (main of motor_cases), and the
// checks of timing and of slips are shown but not judged.  The target
// kernel judges them.
inline bool checker_kernel() {
  static const bool on = access("/proc/lockdep", F_OK) == 0;
  return on;
}

// check() for what depends on step timing or on the rotor's slips.
inline void timed(bool ok, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void timed(bool ok, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (ok) report("ok  ", false, "", fmt, ap);
  else if (checker_kernel())
    report("info", false, " (timing not judged on a checker kernel)", fmt, ap);
  else report("FAIL", true, "", fmt, ap);
  va_end(ap);
}

inline void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  printf("        ");
  vprintf(fmt, ap);
  printf("\n");
  va_end(ap);
  fflush(stdout);
}

inline uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

inline void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---- the head ----------------------------------------------------------

inline std::string path(char head, const char* field) {
  return std::string("/sys/kernel/debug/headsim/") + head + "/" + field;
}

inline bool read_text(const std::string& p, std::string* out) {
  int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, (size_t)n);
  }
  close(fd);
  return true;
}

// A field of the head; exits on a missing file, which only a broken
// image or an unloaded module can cause.
inline long get(char head, const char* field) {
  std::string t;
  if (!read_text(path(head, field), &t)) {
    printf("  FAIL  cannot read %s: %s\n", path(head, field).c_str(), strerror(errno));
    exit(1);
  }
  return strtol(t.c_str(), nullptr, 10);
}

inline std::string coils(char head) {
  std::string t;
  read_text(path(head, "coils"), &t);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

inline bool set(char head, const char* field, long value) {
  int fd = open(path(head, field).c_str(), O_WRONLY);
  if (fd < 0) {
    printf("  FAIL  cannot open %s: %s\n", path(head, field).c_str(), strerror(errno));
    exit(1);
  }
  char b[32];
  int n = snprintf(b, sizeof(b), "%ld\n", value);
  bool ok = write(fd, b, (size_t)n) == n;
  close(fd);
  return ok;
}

inline int chip_base() {
  std::string t;
  if (!read_text("/sys/kernel/debug/headsim/base", &t)) return -1;
  return atoi(t.c_str());
}

struct Step {
  uint64_t ns;
  int dir;
  char kind;  // h head moved, p inside the play, l lost at a stop
  unsigned span_ns;  // coil A to coil D written
  unsigned tick_ns;  // last PI read to coil D written
};

inline std::vector<Step> times(char head) {
  std::string t;
  std::vector<Step> v;
  if (!read_text(path(head, "times"), &t)) return v;
  const char* p = t.c_str();
  while (*p) {
    Step s;
    char* e;
    s.ns = strtoull(p, &e, 10);
    s.dir = (int)strtol(e, &e, 10);
    while (*e == ' ') e++;
    s.kind = *e;
    if (*e) e++;
    s.span_ns = (unsigned)strtoul(e, &e, 10);
    s.tick_ns = (unsigned)strtoul(e, &e, 10);
    while (*e && *e != '\n') e++;
    if (*e) e++;
    p = e;
    v.push_back(s);
  }
  return v;
}

// Intervals between consecutive steps, in microseconds.
inline std::vector<double> intervals_us(const std::vector<Step>& s) {
  std::vector<double> d;
  for (size_t i = 1; i < s.size(); i++) d.push_back((double)(s[i].ns - s[i - 1].ns) / 1000.0);
  return d;
}

// Steps the rotor did not follow (too fast a start, a rate change beyond
// what it takes, a reversal or a release at speed), counted across the
// resets that clear the head's own counter.
inline long g_missed[2] = {0, 0};

// Clears the head's counters and ring, keeping the count of missed steps.
inline void reset(char head) {
  g_missed[head == 'y'] += get(head, "missed");
  set(head, "reset", 1);
}

// Missed steps since the program started.
inline long missed(char head) { return g_missed[head == 'y'] + get(head, "missed"); }

// The head at rest: where the test wants it, play taken up pushing
// forward (as the driver assumes at load), counters and ring cleared.
inline void place(char head, long position, long play = 0) {
  set(head, "play", play);
  set(head, "offset", play);
  set(head, "position", position);
  reset(head);
}

// ---- the kernel log -----------------------------------------------------

// Lines of the kernel log written after construction.
class Kmsg {
 public:
  Kmsg() {
    fd_ = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd_ >= 0) lseek(fd_, 0, SEEK_END);
  }
  ~Kmsg() {
    if (fd_ >= 0) close(fd_);
  }
  Kmsg(const Kmsg&) = delete;
  Kmsg& operator=(const Kmsg&) = delete;
  // The messages (without their prefix) logged since the last call.
  std::vector<std::string> lines() {
    std::vector<std::string> v;
    char buf[8192];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof(buf) - 1);
      if (n < 0 && errno == EPIPE) continue;  // overwritten records
      if (n <= 0) break;
      buf[n] = 0;
      const char* semi = strchr(buf, ';');
      std::string m = semi ? semi + 1 : buf;
      size_t nl = m.find('\n');
      if (nl != std::string::npos) m.resize(nl);
      v.push_back(m);
    }
    return v;
  }
  // True when a message since the last call contains text.
  bool saw(const char* text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  int fd_ = -1;
};

// ---- the device -----------------------------------------------------------

class Motor {
 public:
  explicit Motor(char head) : head_(head) {
    std::string dev = std::string("/dev/") + head + "-motor";
    fd_ = open(dev.c_str(), O_RDONLY);
    if (fd_ < 0) {
      printf("  FAIL  cannot open %s: %s\n", dev.c_str(), strerror(errno));
      exit(1);
    }
  }
  ~Motor() {
    if (fd_ >= 0) close(fd_);
  }
  Motor(const Motor&) = delete;
  Motor& operator=(const Motor&) = delete;
  int fd() const { return fd_; }
  char head() const { return head_; }

  // ioctl result: 0 or -errno.
  int io(unsigned long cmd, void* arg) {
    return ioctl(fd_, cmd, arg) == 0 ? 0 : -errno;
  }
  motor_info info() {
    motor_info i;
    memset(&i, 0xa5, sizeof(i));
    if (io(MOTOR_IOC_GET_INFO, &i) != 0) check(false, "%c: GET_INFO", head_);
    return i;
  }
  motor_status status() {
    motor_status s;
    memset(&s, 0xa5, sizeof(s));
    if (io(MOTOR_IOC_GET_STATUS, &s) != 0) check(false, "%c: GET_STATUS", head_);
    return s;
  }
  int action(int type, int flags, unsigned speed, int value) {
    motor_action a;
    memset(&a, 0, sizeof(a));
    a.type = type;
    a.flags = flags;
    a.speed = (uint16_t)speed;
    a.value = (int16_t)value;
    return io(MOTOR_IOC_ACTION, &a);
  }
  int limits(int lo, int hi) {
    motor_limits l;
    memset(&l, 0, sizeof(l));
    l.limit_min = (int16_t)lo;
    l.limit_max = (int16_t)hi;
    return io(MOTOR_IOC_SET_LIMITS, &l);
  }
  // Polls until the motor neither rotates nor calibrates; false on time-out.
  bool wait_idle(int timeout_ms = 60000) {
    uint64_t end = now_ms() + (uint64_t)timeout_ms;
    for (;;) {
      motor_status s = status();
      if (!s.is_rotating && !s.is_calibrating) return true;
      if (now_ms() > end) return false;
      sleep_ms(5);
    }
  }
  int steps() { return status().steps; }

 private:
  char head_;
  int fd_ = -1;
};

}  // namespace sim

#endif  // HEADSIM_SIM_H
