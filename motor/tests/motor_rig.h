// A loaded driver on the host: the parameters of both motors, the load
// steps up to the device records, and a simulated head on motor x's lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "motor_fake.h"

namespace motor_test {

// "24BYJ48_64" with equal gear teeth on 0..350 degrees in -5..355:
// max_steps 3982, phy -56..4039.
inline motor_param DefaultParam(int i) {
  motor_param p{};
  p.support = 1;
  p.interface = 0;
  for (int c = 0; c < MOTOR_COILS; c++) p.gpio[c] = 10 + 10 * i + c;
  p.gpio_opp = 0;
  p.gpio_pi = MOTOR_NO_PI;
  p.max_speed = 300;
  p.direction = 1;
  p.forward_direction = 1;
  p.model = const_cast<char *>("24BYJ48_64");
  p.start_angle = 0;
  p.end_angle = 350;
  p.phy_start_angle = -5;
  p.phy_end_angle = 355;
  p.master_teeth = 10;
  p.slave_teeth = 10;
  p.cali_speed = 300;
  return p;
}

class Rig : public ::testing::Test {
 protected:
  motor_param params[MOTOR_COUNT] = {DefaultParam(0), DefaultParam(1)};
  motor_dev *devs[MOTOR_COUNT] = {};

  void SetUp() override { motor_fake::reset(); }

  void TearDown() override { Unload(); }

  void Unload() {
    for (auto &h : motor_hws) motor_free_coils(&h);
    motor_free_pi_lines();
    for (auto *&d : devs) {
      if (!d) continue;
      if (d->ops && d->ops->hw_deinit) d->ops->hw_deinit(d);
      free(d);
      d = nullptr;
    }
  }

  // The load of the module, without the character devices.
  int Load() {
    Unload();
    motor_intake(params);
    motor_hw_intake(params);
    for (int i = 0; i < MOTOR_COUNT; i++) {
      if (!motor_present[i]) continue;
      if (motor_setup_geometry(&motor_configs[i])) return -1;
      auto *d = static_cast<motor_dev *>(calloc(1, sizeof(motor_dev)));
      d->config = &motor_configs[i];
      if (motor_interface_init(d) || d->ops->hw_init(d) < 0) {
        free(d);
        motor_present[i] = 0;
        continue;
      }
      motor_dev_load(d);
      devs[i] = d;
    }
    motor_request_pi_lines();
    return 0;
  }

  // Load with a head of `play` steps on motor x, standing at step 0.
  void LoadWithHead(int play = 0) {
    unsigned coil[MOTOR_COILS];
    for (int c = 0; c < MOTOR_COILS; c++) coil[c] = params[0].gpio[c];
    motor_fake::g.heads[0] = motor_fake::Head();
    motor_fake::attach_head(0, coil, params[0].gpio_pi,
                            params[0].gpio_opp != 0);
    auto &h = head();
    h.play = play;
    h.min_pos = cfg().phy_min_steps;
    h.max_pos = cfg().phy_max_steps;
    ASSERT_EQ(0, Load());
    ASSERT_NE(nullptr, devs[0]);
    h.min_pos = cfg().phy_min_steps;
    h.max_pos = cfg().phy_max_steps;
  }

  motor_dev &dev(int i = 0) { return *devs[i]; }
  motor_config &cfg(int i = 0) { return motor_configs[i]; }
  motor_hw &hw(int i = 0) { return motor_hws[i]; }
  motor_fake::Head &head(int i = 0) { return motor_fake::g.heads[i]; }

  // An ioctl on motor i.
  long Ioctl(unsigned cmd, void *arg, int i = 0) {
    return motor_dispatch(devs[i], cmd, reinterpret_cast<unsigned long>(arg));
  }
  long Action(int type, int value, int flags = 0, unsigned speed = 300,
              int i = 0) {
    motor_action a{};
    a.type = type;
    a.flags = flags;
    a.speed = static_cast<__u16>(speed);
    a.value = static_cast<__s16>(value);
    return Ioctl(MOTOR_IOC_ACTION, &a, i);
  }
  motor_status Status(int i = 0) {
    motor_status s{};
    EXPECT_EQ(0, Ioctl(MOTOR_IOC_GET_STATUS, &s, i));
    return s;
  }

  // Lets the simulated time run until motor i stands (bounded).
  void RunUntilIdle(int i = 0, unsigned limit_ms = 600000) {
    for (unsigned t = 0; t < limit_ms; t += 10) {
      if (!devs[i]->is_rotating && !devs[i]->is_calibrating &&
          !hw(i).running && motor_fake::g.queue.empty())
        return;
      motor_fake::advance_ms(10);
    }
    ADD_FAILURE() << "motor " << i << " still running";
  }
};

}  // namespace motor_test
