/*
 * The motor driver's command dispatcher and stepping engine (host build,
 * simulated clock, timer, lines and heads) on arbitrary sequences of
 * commands with 16-byte records, interleaved with time passing, stops,
 * closes and PI flips.  After every operation: positive_backlash within
 * 0..max_backlash, the count inside the physical range while calibrating,
 * the phase row and ramp index inside their tables, and no line driven or
 * freed that the driver does not hold.  ASan and UBSan watch every access.
 *
 * Input: 4 bytes of set-up (ramps, backlash, directions, speeds), then
 * operations: an opcode byte and its operands.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "motor_fake.h"

namespace {

using motor_fake::g;

motor_dev *devs[MOTOR_COUNT];

struct Reader {
  const uint8_t *p;
  size_t n;
  bool take(void *out, size_t len) {
    if (n < len) return false;
    memcpy(out, p, len);
    p += len;
    n -= len;
    return true;
  }
  int byte() {
    uint8_t b;
    return take(&b, 1) ? b : -1;
  }
};

motor_param param(int i, const uint8_t setup[4]) {
  motor_param p{};
  p.support = 1;
  for (int c = 0; c < MOTOR_COILS; c++) p.gpio[c] = 10 + 10 * i + c;
  p.gpio_opp = setup[0] >> 7;
  p.gpio_pi = i == 0 ? 40 : MOTOR_NO_PI;  // x with a PI, y without
  p.max_speed = static_cast<unsigned short>(setup[1] * 8);
  p.cali_speed = static_cast<unsigned short>(setup[2] * 8);
  p.direction = static_cast<int8_t>(setup[3]) % 3;
  p.forward_direction = setup[3] & 0x40 ? -1 : 1;
  p.model = const_cast<char *>(i == 0 ? "24BYJ48_64" : "35BYJ46_22P3");
  p.start_angle = 0;
  p.end_angle = 90;
  p.phy_start_angle = -3;
  p.phy_end_angle = 93;
  p.master_teeth = 10;
  p.slave_teeth = 10;
  p.acc_and_dec_disable = setup[0] & 1;
  p.backlash_steps = static_cast<unsigned short>((setup[0] >> 1) & 31);
  p.pi_angle = 45;
  p.pi_value_in_start = (setup[3] >> 5) & 1;
  return p;
}

void check() {
  for (int i = 0; i < MOTOR_COUNT; i++) {
    const motor_dev *d = devs[i];
    const motor_config &c = motor_configs[i];
    const motor_hw &h = motor_hws[i];
    if (!d) continue;
    if (c.positive_backlash > c.max_backlash) abort();
    if (d->is_calibrating &&
        (d->steps < c.phy_min_steps || d->steps > c.phy_max_steps))
      abort();
    if (d->rotate_index < 0 || d->rotate_index > 7) abort();
    if (h.ramp_index < 0 || h.ramp_index >= MOTOR_RAMP_SIZE) abort();
  }
  if (g.unowned_drives || g.bad_frees || g.lock_errors) abort();
}

// Lets time run until both motors stand, with a bound.
void drain() {
  for (int n = 0; n < 100000; n++) {
    bool busy = !g.queue.empty();
    for (auto *d : devs)
      busy = busy || (d && (d->is_calibrating || d->config->hw->running));
    if (!busy) return;
    motor_fake::advance_ms(100);
    check();
  }
  abort();  // a movement or calibration that never ends
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  uint8_t setup[4];
  if (!in.take(setup, sizeof(setup))) return 0;

  motor_fake::reset();
  motor_param params[MOTOR_COUNT] = {param(0, setup), param(1, setup)};
  motor_intake(params);
  motor_hw_intake(params);
  for (int i = 0; i < MOTOR_COUNT; i++) {
    devs[i] = nullptr;
    if (motor_setup_geometry(&motor_configs[i])) abort();
    auto *d = static_cast<motor_dev *>(calloc(1, sizeof(motor_dev)));
    d->config = &motor_configs[i];
    if (motor_interface_init(d) || d->ops->hw_init(d) < 0) abort();
    motor_dev_load(d);
    devs[i] = d;
    unsigned coil[MOTOR_COILS];
    for (int c = 0; c < MOTOR_COILS; c++) coil[c] = params[i].gpio[c];
    motor_fake::attach_head(i, coil, params[i].gpio_pi, params[i].gpio_opp);
    auto &h = motor_fake::g.heads[i];
    h.min_pos = motor_configs[i].phy_min_steps;
    h.max_pos = motor_configs[i].phy_max_steps;
    h.play = params[i].backlash_steps;
    h.pi_edge = devs[i]->pi_steps;
    h.pi_start_level = params[i].pi_value_in_start;
  }
  motor_request_pi_lines();

  static const unsigned cmds[] = {MOTOR_IOC_GET_INFO, MOTOR_IOC_GET_STATUS,
                                  MOTOR_IOC_SET_LIMITS, MOTOR_IOC_ACTION,
                                  MOTOR_IOC_DUMP};
  int motor = 0;
  for (int ops = 0; ops < 64; ops++) {
    int op = in.byte();
    if (op < 0) break;
    motor_dev *d = devs[motor];
    switch (op & 7) {
    case 0:
    case 1:
    case 2: {  // a command with a record: mostly actions
      uint8_t rec[16];
      int sel = in.byte();
      if (sel < 0 || !in.take(rec, sizeof(rec))) break;
      unsigned cmd = (op & 7) ? MOTOR_IOC_ACTION : cmds[sel % 5];
      if ((op & 7) == 0 && sel >= 0xf0) {
        // Any command value, mostly with the driver's type byte.
        cmd = rec[0] | rec[1] << 8 | rec[2] << 16 | unsigned(rec[3]) << 24;
        if (!(sel & 1)) cmd = (cmd & ~0xff00u) | 0xde00u;
      }
      motor_dispatch(d, cmd, reinterpret_cast<unsigned long>(rec));
      break;
    }
    case 3: {  // time passes
      int ms = in.byte();
      if (ms >= 0) motor_fake::advance_ms(unsigned(ms) * 4);
      break;
    }
    case 4:
      d->ops->stop(d);
      break;
    case 5:
      d->ops->release(d);
      break;
    case 6:
      motor = !motor;
      break;
    case 7: {  // the head slips or the PI edge moves
      int v = in.byte();
      if (v < 0) break;
      auto &h = motor_fake::g.heads[motor];
      if (v & 1)
        h.pi_edge += (v >> 1) - 64;
      else
        h.head += (v >> 1) % 8 - 4;
      break;
    }
    }
    check();
  }

  for (auto *d : devs) motor_halt(d);
  drain();
  for (int i = 0; i < MOTOR_COUNT; i++) {
    devs[i]->ops->hw_deinit(devs[i]);
    free(devs[i]);
    devs[i] = nullptr;
  }
  motor_free_pi_lines();
  return 0;
}
