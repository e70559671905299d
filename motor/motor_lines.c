// SPDX-License-Identifier: GPL-2.0
/*
 * The hardware records of the motors and their lines: the four coil
 * lines, claimed only while a movement runs, and the photo-interrupter
 * (PI) inputs, claimed from the end of the load until unload.
 */
#include "motor_core.h"

struct motor_hw motor_hws[MOTOR_COUNT];

static const char * const motor_coil_labels[MOTOR_COUNT][MOTOR_COILS] = {
	{ "x_A", "x_B", "x_C", "x_D" },
	{ "y_A", "y_B", "y_C", "y_D" },
};
static const char * const motor_pi_labels[MOTOR_COUNT] = { "x_PI", "y_PI" };

/*
 * The hardware records of the present motors, zeroed first: coil lines
 * for the GPIO interface (slot 0), the PI line whatever the interface.
 */
void motor_hw_intake(const struct motor_param params[MOTOR_COUNT])
{
	int i, c;

	memset(motor_hws, 0, sizeof(motor_hws));
	for (i = 0; i < MOTOR_COUNT; i++) {
		const struct motor_param *p = &params[i];
		struct motor_hw *hw = &motor_hws[i];

		if (!p->support)
			continue;
		/*
		 * The lines are claimed at their idle level: with inverted
		 * polarity that is high, and a claim "initially low" would
		 * energise every coil until the first step.
		 */
		if (p->interface == 0) {
			strscpy(hw->name, motor_names[i], sizeof(hw->name));
			for (c = 0; c < MOTOR_COILS; c++) {
				hw->coil_lines[c].gpio = p->gpio[c];
				hw->coil_lines[c].flags = p->gpio_opp ?
					GPIOF_OUT_INIT_HIGH :
					GPIOF_OUT_INIT_LOW;
				hw->coil_lines[c].label = motor_coil_labels[i][c];
			}
			hw->opp = p->gpio_opp;
		}
		hw->pi_line.gpio = p->gpio_pi;
		hw->pi_line.flags = GPIOF_IN;
		hw->pi_line.label = motor_pi_labels[i];
	}
}

int motor_request_coils(struct motor_dev *dev)
{
	struct motor_hw *hw = dev->config->hw;
	int c, ret;

	for (c = 0; c < MOTOR_COILS; c++) {
		if (hw->coil_lines[c].gpio > MOTOR_MAX_GPIO) {
			pr_err("invalid motor gpio %d\n",
			       (int)hw->coil_lines[c].gpio);
			return -1;
		}
	}
	ret = gpio_request_array(hw->coil_lines, MOTOR_COILS);
	if (ret) {
		pr_err("%s failed to request motor gpios errno %d\n",
		       hw->name, ret);
		return -1;
	}
	hw->coils_claimed = 1;
	return 0;
}

void motor_free_coils(struct motor_hw *hw)
{
	if (!hw->coils_claimed)
		return;
	hw->coils_claimed = 0;
	gpio_free_array(hw->coil_lines, MOTOR_COILS);
}

/*
 * Lines this driver does not hold are left alone: another owner may
 * have them, and ours rest at the idle level whenever they are freed
 * (every movement ends with this call before the lines are released).
 * A close that races with the release drives a line that is idle
 * already, which is harmless.
 */
void motor_coils_idle(struct motor_hw *hw)
{
	int c;

	if (!hw->coils_claimed)
		return;
	for (c = 0; c < MOTOR_COILS; c++)
		gpio_set_value(hw->coil_lines[c].gpio, hw->opp ? 1 : 0);
}

/*
 * The PI counts only once its line is held: a line that could not be
 * claimed (busy, or beyond the GPIO range) is never read, and its motor
 * behaves as one without a PI (no correction, end-stop calibration).
 */
int motor_has_pi(const struct motor_hw *hw)
{
	return hw->pi_line.gpio != MOTOR_NO_PI && hw->pi_claimed;
}

int motor_read_pi(struct motor_hw *hw)
{
	if (!hw->pi_claimed)
		return 0;
	return gpio_get_value(hw->pi_line.gpio) ? 1 : 0;
}

static int motor_request_pi_line(struct motor_hw *hw)
{
	unsigned int line = hw->pi_line.gpio;
	int ret;

	if (line > MOTOR_MAX_GPIO) {
		pr_err("invalid motor gpio %d\n", (int)line);
		return -1;
	}
	ret = gpio_request(line, hw->pi_line.label);
	if (ret) {
		pr_err("failed to request motor gpio[%d] errno %d\n",
		       (int)line, ret);
		return -1;
	}
	ret = gpio_direction_input(line);
	if (ret) {
		pr_err("failed to set direction output:%d\n", ret);
		gpio_free(line);
		return -1;
	}
	hw->pi_claimed = 1;
	return 0;
}

/*
 * Each motor's PI is claimed on its own: a bad or busy line of motor x
 * does not leave motor y without its PI (and so without its correction
 * and its PI calibration).  The result is -1 when any claim failed.
 */
int motor_request_pi_lines(void)
{
	int i, ret = 0;

	for (i = 0; i < MOTOR_COUNT; i++) {
		struct motor_hw *hw = &motor_hws[i];

		if (!motor_present[i] || hw->pi_line.gpio == MOTOR_NO_PI)
			continue;
		if (motor_request_pi_line(hw))
			ret = -1;
	}
	return ret;
}

void motor_free_pi_lines(void)
{
	int i;

	for (i = 0; i < MOTOR_COUNT; i++) {
		if (!motor_hws[i].pi_claimed)
			continue;
		motor_hws[i].pi_claimed = 0;
		gpio_free(motor_hws[i].pi_line.gpio);
	}
}
