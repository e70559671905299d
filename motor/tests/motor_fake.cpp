// Host stand-ins of the kernel calls the driver's logic makes; see
// motor_fake.h.
#include "motor_fake.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace motor_fake {

// The whole simulated world sits in this one object: clock, work queue, timers, gpio lines, heads
// and log. Tests read it and preset failures in it directly.
State g;

// A stack, not a single value: a work that sleeps re-enters advance_ms, which may start the other
// motor's work on top of it.
static std::vector<const void *> running_owners;

void reset() {
  running_owners.clear();
  // Rebuilding in place resets each member to its initial value while g keeps its address.
  g.~State();
  new (&g) State();
}

// Counts log entries that contain the text, so two matches within one entry count once.
int log_count(const std::string &text) {
  int n = 0;
  for (const auto &l : g.log)
    if (l.find(text) != std::string::npos) n++;
  return n;
}

std::string log_text() {
  std::string s;
  for (const auto &l : g.log) s += l + "\n";
  return s;
}

void attach_head(int motor, const unsigned coil[MOTOR_COILS], unsigned pi,
                 bool opp) {
  Head &h = g.heads[motor];
  h.attached = true;
  for (int c = 0; c < MOTOR_COILS; c++) h.coil[c] = coil[c];
  h.pi = pi;
  h.opp = opp;
}

// Zero or negative rates fall back to the default and high ones are capped, so the divisor is
// positive. The division truncates: 300 Hz gives 3333 us.
static uint64_t period_us(int hz) {
  if (hz <= 0) hz = ZQ_HRTIMER_DEFAULT_HZ;
  if (hz > ZQ_HRTIMER_MAX_HZ) hz = ZQ_HRTIMER_MAX_HZ;
  return 1000000u / static_cast<unsigned>(hz);
}

// The motor a work item belongs to.
static const void *owner(const struct work_struct *w) {
  // The work function tells which member of motor_dev w is, and so which offset leads back to the
  // motor. Any function other than motor_cali_work is taken as rotate_work, so a third kind of
  // work needs its own case here.
  size_t off = w->func == motor_cali_work ? offsetof(motor_dev, cali_work)
                                           : offsetof(motor_dev, rotate_work);
  return reinterpret_cast<const char *>(w) - off;
}

static void run_work(struct work_struct *w) {
  // Cleared before the function runs, so that the work can queue itself again from inside;
  // schedule_work refuses one that is still pending.
  w->pending = 0;
  w->running = 1;
  g.work_depth++;
  running_owners.push_back(owner(w));
  w->func(w);
  running_owners.pop_back();
  g.work_depth--;
  w->running = 0;
}

// A queued work of a motor that no running work belongs to: the two
// motors' works then run side by side (one nested in the other's sleep),
// while one motor's works still run one after the other.
static struct work_struct *next_runnable() {
  for (auto *w : g.queue) {
    bool busy = false;
    for (const void *o : running_owners) busy = busy || o == owner(w);
    if (!busy) return w;
  }
  return nullptr;
}

// Only unlinks the work. The pending flag is left to the caller: run_work and cancel_work_sync
// clear it.
static void drop_queued(struct work_struct *w) {
  for (auto it = g.queue.begin(); it != g.queue.end(); ++it) {
    if (*it == w) {
      g.queue.erase(it);
      return;
    }
  }
}

// Runs the simulation up to now plus ms. Runnable works go first and take no time of their own;
// then the earliest due timer fires, and the queue is looked at again after each tick, since a
// callback may have scheduled work.
void advance_ms(unsigned ms) {
  uint64_t until = g.now_us + uint64_t(ms) * 1000;
  for (;;) {
    if (struct work_struct *w = next_runnable()) {
      drop_queued(w);
      run_work(w);
      continue;
    }
    int next = -1;
    for (int i = 0; i < ZQ_HRTIMER_COUNT; i++) {
      const Timer &t = g.timers[i];
      // The strict comparison lets the lower index win when two timers are due at the same
      // instant.
      if (t.active && t.next_us <= until &&
          (next < 0 || t.next_us < g.timers[next].next_us))
        next = i;
    }
    if (next < 0) break;
    Timer &t = g.timers[next];
    // A late timer must not turn the clock back.
    if (t.next_us > g.now_us) g.now_us = t.next_us;
    t.period_hz.push_back(t.hz);
    if (t.callback(t.arg) == 0) {
      t.active = false;
    } else {
      // Counted from the due time, not from the clock, so ticks do not drift. The rate is read
      // after the callback: if that set 500 Hz, the next tick comes 2000 us after this one was
      // due.
      t.next_us += period_us(t.hz);
    }
    if (g.after_tick) g.after_tick(next);
  }
  // A nested sleep in a work may already have moved the clock past this call's end.
  if (g.now_us < until) g.now_us = until;
}

// The head follows the coil pattern once all four lines have been set.
static void head_pattern(Head &h) {
  int pattern[MOTOR_COILS];
  for (int c = 0; c < MOTOR_COILS; c++)
    pattern[c] = g.lines[h.coil[c]].value ^ (h.opp ? 1 : 0);
  int row = -1;
  for (int r = 0; r < 8; r++) {
    bool same = true;
    for (int c = 0; c < MOTOR_COILS; c++)
      same = same && pattern[c] == motor_phase_table[r][c];
    if (same) row = r;
  }
  bool all_off = true;
  for (int c = 0; c < MOTOR_COILS; c++) all_off = all_off && !pattern[c];
  // Counts patterns with at least one coil on, whether or not they match a row of the table.
  if (!all_off) h.energised++;
  if (row < 0) {
    if (!all_off) h.faults++;
    return;  // idle (or a fault): the shaft holds no row
  }
  // The first row seen only sets the reference, and a repeated row is no step. Idling leaves h.row
  // alone, so the next pattern is compared with the last row held.
  if (h.row < 0 || row == h.row) {
    h.row = row;
    return;
  }
  // Distance around the eight-row cycle: row 7 to 0 gives 1, a step forward; row 0 to 7 gives 7, a
  // step back. Distances 2 to 6 are skipped rows, counted as a fault with no movement.
  int d = (row - h.row + 8) % 8;
  int step = d == 1 ? 1 : d == 7 ? -1 : 0;
  if (!step) {
    h.faults++;
    h.row = row;
    return;
  }
  // Taken before the end stops are checked, so driving on against a stop counts as lost steps and
  // not as skipped rows.
  h.row = row;
  h.steps_run++;
  int shaft = h.shaft + step;
  int head = h.head;
  // Backlash: the head stays between shaft - play and shaft. With play 7, shaft 10 and head 3, a
  // step to 11 pulls the head to 4, while going back the head waits until the shaft reaches 2.
  if (shaft - head > h.play) head = shaft - h.play;
  if (shaft < head) head = shaft;
  if (head < h.min_pos || head > h.max_pos) {
    h.lost++;  // against the stop: nothing moves
    return;
  }
  h.shaft = shaft;
  h.head = head;
}

static Head *head_of_coil(unsigned line) {
  for (auto &h : g.heads)
    if (h.attached)
      for (unsigned c : h.coil)
        if (c == line) return &h;
  return nullptr;
}

static Head *head_of_pi(unsigned line) {
  for (auto &h : g.heads)
    if (h.attached && h.pi == line) return &h;
  return nullptr;
}

}  // namespace motor_fake

using motor_fake::g;

extern "C" {

void printk(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  g.log.push_back(buf);
}

void mutex_init(struct mutex *m) { m->held = 0; }

void mutex_lock(struct mutex *m) {
  if (m->held) {
    // One thread: waiting here would never end.
    fprintf(stderr, "motor_fake: mutex taken twice\n");
    abort();
  }
  m->held = 1;
}

// An unlock without a lock is counted for the test to check, where a double lock aborts.
void mutex_unlock(struct mutex *m) {
  if (!m->held) g.lock_errors++;
  m->held = 0;
}

int schedule_work(struct work_struct *work) {
  if (work->pending) return 0;
  work->pending = 1;
  g.queue.push_back(work);
  return 1;
}

// Runs the work in the caller, again if it requeued itself. A work flushing itself is skipped, as
// it would recurse.
int flush_work(struct work_struct *work) {
  int ran = 0;
  while (work->pending && !work->running) {
    motor_fake::drop_queued(work);
    motor_fake::run_work(work);
    ran = 1;
  }
  return ran;
}

int cancel_work_sync(struct work_struct *work) {
  if (!work->pending) return 0;
  motor_fake::drop_queued(work);
  work->pending = 0;
  return 1;
}

void msleep(unsigned int ms) { motor_fake::advance_ms(ms); }

// The full time passes before the signal is looked at, so works and timers run even when -EINTR is
// returned.
int motor_sleep_killable(unsigned int ms) {
  motor_fake::advance_ms(ms);
  return g.fatal_signal ? -EINTR : 0;
}

int gpio_request_array(const struct gpio *array, size_t num) {
  if (g.fail_request_array) return -g.fail_request_array;
  // All lines are checked before the first is claimed, so a refused request leaves none of them
  // taken.
  for (size_t i = 0; i < num; i++)
    if (array[i].gpio >= motor_fake::kLines || g.lines[array[i].gpio].requested)
      return -EBUSY;
  for (size_t i = 0; i < num; i++) {
    auto &l = g.lines[array[i].gpio];
    // Must precede gpio_set_value, which counts a drive of an unclaimed line as unowned and drops
    // it.
    l.requested = true;
    l.input = (array[i].flags & GPIOF_DIR_IN) != 0;
    l.label = array[i].label;
    if (!l.input)
      gpio_set_value(array[i].gpio, (array[i].flags & GPIOF_OUT_INIT_HIGH) != 0);
  }
  return 0;
}

void gpio_free_array(const struct gpio *array, size_t num) {
  for (size_t i = 0; i < num; i++) gpio_free(array[i].gpio);
}

int gpio_request(unsigned int gpio, const char *label) {
  if (gpio >= motor_fake::kLines || g.lines[gpio].requested) return -EBUSY;
  g.lines[gpio].requested = true;
  g.lines[gpio].label = label;
  return 0;
}

int gpio_direction_input(unsigned int gpio) {
  if (gpio >= motor_fake::kLines) return -EINVAL;
  g.lines[gpio].input = true;
  return 0;
}

void gpio_free(unsigned int gpio) {
  if (gpio >= motor_fake::kLines || !g.lines[gpio].requested) {
    g.bad_frees++;
    return;
  }
  // The level is kept, so a test can still read what the line was left at.
  g.lines[gpio].requested = false;
  g.lines[gpio].label.clear();
}

void gpio_set_value(unsigned int gpio, int value) {
  if (gpio >= motor_fake::kLines || !g.lines[gpio].requested) {
    g.unowned_drives++;
    return;
  }
  g.lines[gpio].value = value ? 1 : 0;
  // The driver sets A, B, C, D in turn; the pattern counts once D is set
  // (idling a two-coil row one line at a time passes a neighbour row for
  // an instant, which moves no real shaft).
  auto *h = motor_fake::head_of_coil(gpio);
  if (h && gpio == h->coil[MOTOR_COILS - 1]) motor_fake::head_pattern(*h);
}

int gpio_get_value(unsigned int gpio) {
  if (gpio >= motor_fake::kLines) return 0;
  // A line wired to a head's PI reads from the head's position; the stored value serves the other
  // lines.
  if (auto *h = motor_fake::head_of_pi(gpio)) return h->PiLevel();
  return g.lines[gpio].value;
}

int qiro_access_ok(const void *addr, unsigned long size) {
  (void)size;
  return reinterpret_cast<uintptr_t>(addr) >= 4096;
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
  memcpy(to, from, n);
  return 0;
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n) {
  memcpy(to, from, n);
  return 0;
}

int zq_hrtimer_init(void **handle, int id) {
  if (g.fail_timer_init) return -ENOMEM;
  if (!handle || id < 0 || id >= ZQ_HRTIMER_COUNT) return -EINVAL;
  if (g.timers[id].inited) return -EBUSY;
  g.timers[id].inited = true;
  *handle = &g.timers[id];
  return 0;
}

int zq_hrtimer_start(void *handle, int (*callback)(void *), void *arg,
                     int hz) {
  auto *t = static_cast<motor_fake::Timer *>(handle);
  if (!t || !callback) return -EINVAL;
  t->callback = callback;
  t->arg = arg;
  t->hz = hz;
  t->active = true;
  t->start_hz.push_back(hz);
  t->next_us = g.now_us + motor_fake::period_us(hz);
  return 0;
}

// The tick already due keeps its time; the new rate counts from the period after it.
int zq_hrtimer_set_hz(void *handle, int hz) {
  auto *t = static_cast<motor_fake::Timer *>(handle);
  if (!t) return -EINVAL;
  t->hz = hz;
  return 0;
}

void zq_hrtimer_deinit(void *handle) {
  auto *t = static_cast<motor_fake::Timer *>(handle);
  if (!t) return;
  t->active = false;
  t->inited = false;
}

}  // extern "C"
