// SPDX-License-Identifier: GPL-2.0
/*
 * The GPIO interface of a motor: its initialisation at load (hw_init),
 * its operation table and the table of hardware interfaces.  It joins
 * the lines, the stepping engine and the calibration.
 */
#include "motor_core.h"
#include "zq_hrtimer.h"

/*
 * GPIO interface initialisation (hw_init): links the records, sets up the
 * timer and ramp, and leaves the coils de-energised and the lines free.
 */
int motor_hw_init(struct motor_dev *dev)
{
	struct motor_hw *hw;
	int id;

	if (!strcmp(dev->config->name, motor_hws[0].name) &&
	    motor_hws[0].name[0]) {
		id = 0;
	} else if (!strcmp(dev->config->name, motor_hws[1].name) &&
		   motor_hws[1].name[0]) {
		id = 1;
	} else {
		return -1;
	}
	hw = &motor_hws[id];
	dev->config->hw = hw;
	hw->dev = dev;
	motor_hw_timer_setup(hw, id);
	if (motor_request_coils(dev) == 0) {
		motor_coils_idle(hw);
		motor_free_coils(hw);
	}
	return 0;
}

static void motor_gpio_hw_deinit(struct motor_dev *dev)
{
	struct motor_hw *hw = dev->config->hw;

	if (hw->timer_ok)
		zq_hrtimer_deinit(hw->timer.handle);
	hw->timer_ok = 0;
}

static void motor_gpio_release(struct motor_dev *dev)
{
	motor_coils_idle(dev->config->hw);
}

const struct motor_hw_ops motor_gpio_ops = {
	.hw_init = motor_hw_init,
	.hw_deinit = motor_gpio_hw_deinit,
	.stop = motor_gpio_stop,
	.release = motor_gpio_release,
	.get_status = motor_gpio_get_status,
	.set_move = motor_gpio_set_move,
};

static void motor_gpio_interface(struct motor_dev *dev)
{
	dev->ops = &motor_gpio_ops;
	INIT_WORK(&dev->rotate_work, motor_rotate_work);
	INIT_WORK(&dev->cali_work, motor_cali_work);
}

/* Slot 1 is empty: a motor that names it is not set up. */
static void (* const motor_interfaces[MOTOR_INTERFACES])(struct motor_dev *) = {
	motor_gpio_interface,
	NULL,
};

int motor_interface_init(struct motor_dev *dev)
{
	s32 slot = dev->config->interface;

	if (slot < 0 || slot >= MOTOR_INTERFACES || !motor_interfaces[slot]) {
		pr_err("%s: hardware interface %d is empty\n",
		       dev->config->name, slot);
		return -1;
	}
	motor_interfaces[slot](dev);
	return 0;
}
