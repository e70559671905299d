// SPDX-License-Identifier: GPL-2.0
/*
 * Motor parameters, models and geometry: the model table, the per-motor
 * configuration and hardware records, angle and speed conversions, and
 * the coil and photo-interrupter (PI) lines.
 */
#include "motor_core.h"

const struct motor_model motor_models[8] = {
	{ "24BYJ48_64", 4, 8, 8, 64, 1, 500, 1000 },
	{ "35BYJ46_30", 4, 8, 6, 30, 1, 350, 700 },
	{ "35BYJ46_31", 4, 8, 6, 31, 1, 350, 700 },
	{ "24BYJ48_25", 4, 8, 8, 25, 1, 500, 1000 },
	{ "24BYJ48_32", 4, 8, 8, 32, 1, 500, 1000 },
	{ "24BYJ48_32P97", 4, 8, 8, 3297, 100, 500, 1000 },
	{ "35BYJ46_22P3", 4, 8, 12, 223, 10, 1000, 1200 },
	{ "35BYJ212_22P3", 2, 8, 12, 223, 10, 1000, 1200 },
};

int motor_present[MOTOR_COUNT];
struct motor_config motor_configs[MOTOR_COUNT];
struct motor_hw motor_hws[MOTOR_COUNT];

static const char * const motor_names[MOTOR_COUNT] = { "x-motor", "y-motor" };
static const char * const motor_coil_labels[MOTOR_COUNT][MOTOR_COILS] = {
	{ "x_A", "x_B", "x_C", "x_D" },
	{ "y_A", "y_B", "y_C", "y_D" },
};
static const char * const motor_pi_labels[MOTOR_COUNT] = { "x_PI", "y_PI" };

const struct motor_model *motor_find_model(const char *name)
{
	size_t i;

	if (!name)
		return NULL;
	for (i = 0; i < ARRAY_SIZE(motor_models); i++)
		if (!strcmp(motor_models[i].name, name))
			return &motor_models[i];
	return NULL;
}

/*
 * The product is formed in 32-bit arithmetic that wraps as the device's
 * does, without relying on signed overflow, which C leaves undefined.
 * A zero divisor is refused at load (motor_setup_geometry); should one
 * reach here all the same, the answer is 0 steps rather than a fault.
 */
s16 motor_angle_to_steps(const struct motor_config *config, int angle)
{
	const struct motor_model *m = config->model;
	s32 num, den;

	if (!m)
		return 0;
	num = (s32)((u32)angle * m->teeth * m->r_ration * config->slave_teeth *
		    config->drive_beats);
	den = (s32)((u32)config->master_teeth * 360u * m->r_ration_div);
	if (den == 0)
		return 0;
	return (s16)(num / den);
}

/*
 * The same conversion without the 16-bit cut, for the check at load: the
 * model table's factors keep the product far inside 64 bits.
 */
static s64 motor_angle_to_steps_wide(const struct motor_config *config,
				     int angle)
{
	const struct motor_model *m = config->model;
	s64 num = (s64)angle * m->teeth * m->r_ration * config->slave_teeth *
		  config->drive_beats;

	return div_s64(num, (s32)config->master_teeth * 360 * m->r_ration_div);
}

/*
 * Positions, distances and the calibration's sweep (the mechanical range
 * plus 10 degrees) are 16-bit: a geometry whose sweep does not fit would
 * wrap, and a calibration would drive the head to the wrong end stop.
 */
static int motor_check_sweep(const struct motor_config *config)
{
	s64 sweep = motor_angle_to_steps_wide(config, 10) +
		    motor_angle_to_steps_wide(config,
			config->phy_end_angle - config->phy_start_angle);

	if (sweep <= S16_MAX)
		return 0;
	pr_err("motor %d: %d..%d degrees plus 10 take %lld steps, more than %d\n",
	       config->index, config->phy_start_angle, config->phy_end_angle,
	       (long long)sweep, S16_MAX);
	return -1;
}

int motor_speed_to_freq(const struct motor_config *config, int speed)
{
	const struct motor_model *m = config->model;
	int f, cap;

	if (!m || !m->beats)
		return 1;
	f = motor_angle_to_steps(config, abs(speed)) / 10;
	if (f == 0)
		f = 1;
	cap = config->drive_beats * m->response_freq / m->beats;
	if (f > cap || f < 0)
		return cap;
	return f;
}

void motor_intake(const struct motor_param params[MOTOR_COUNT])
{
	int i, c;

	memset(motor_configs, 0, sizeof(motor_configs));
	memset(motor_hws, 0, sizeof(motor_hws));
	for (i = 0; i < MOTOR_COUNT; i++) {
		const struct motor_param *p = &params[i];
		struct motor_config *config = &motor_configs[i];
		struct motor_hw *hw = &motor_hws[i];

		motor_present[i] = p->support;
		if (!p->support)
			continue;
		strscpy(config->name, motor_names[i], sizeof(config->name));
		config->index = i;
		config->model_name = p->model;
		config->phy_start_angle = p->phy_start_angle;
		config->phy_end_angle = p->phy_end_angle;
		config->master_teeth = p->master_teeth;
		config->slave_teeth = p->slave_teeth;
		config->max_backlash = p->backlash_steps;
		config->acc_and_dec_disable = p->acc_and_dec_disable;
		config->interface = p->interface;
		config->drive_beats = MOTOR_DRIVE_BEATS;
		config->max_speed = p->max_speed;
		config->cali_speed = p->cali_speed;
		config->start_angle = p->start_angle;
		config->end_angle = p->end_angle;
		config->coil_direction = (s8)p->direction;
		config->forward_direction = (s8)p->forward_direction;
		config->pi_value_in_start = p->pi_value_in_start;
		config->pi_angle = p->pi_angle;
		config->pwm_set = p->pwm_set;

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

static int motor_init_failed(const struct motor_config *config)
{
	pr_err("motor %d init failed\n", config->index);
	return -1;
}

int motor_setup_geometry(struct motor_config *config)
{
	config->model = motor_find_model(config->model_name);
	if (!config->model) {
		pr_err("motor model %s match failed\n",
		       config->model_name ? config->model_name : "(null)");
		return motor_init_failed(config);
	}
	/*
	 * Both divisors of the conversions: a zero would leave every
	 * position and rate undefined, so such a motor is not loaded.
	 */
	if (!config->master_teeth || !config->model->r_ration_div) {
		pr_err("motor %d: master teeth %u and reduction divisor %u must not be 0\n",
		       config->index, config->master_teeth,
		       config->model->r_ration_div);
		return motor_init_failed(config);
	}
	if (config->phy_start_angle > config->start_angle ||
	    config->end_angle > config->phy_end_angle) {
		pr_err("motor angle error: phy start:%d phy end:%d usr start:%d usr end:%d\n",
		       config->phy_start_angle, config->phy_end_angle,
		       config->start_angle, config->end_angle);
		return motor_init_failed(config);
	}
	if (motor_check_sweep(config))
		return motor_init_failed(config);
	if (config->forward_direction == 1) {
		config->phy_min_steps = motor_angle_to_steps(config,
			(s16)(config->phy_start_angle - config->start_angle));
		config->phy_max_steps = motor_angle_to_steps(config,
			(s16)(config->phy_end_angle - config->start_angle));
	} else {
		config->phy_min_steps = -motor_angle_to_steps(config,
			(s16)(config->phy_end_angle - config->end_angle));
		config->phy_max_steps = -motor_angle_to_steps(config,
			(s16)(config->phy_start_angle - config->end_angle));
	}
	config->max_steps = motor_angle_to_steps(config,
			(s16)(config->end_angle - config->start_angle));
	config->limit_max = config->max_steps;
	config->limit_min = 0;
	config->step0_angle = config->forward_direction == 1 ?
			      config->start_angle : config->end_angle;
	return 0;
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
