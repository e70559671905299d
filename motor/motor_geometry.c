// SPDX-License-Identifier: GPL-2.0
/*
 * Motor parameters, models and geometry: the model table, the per-motor
 * configuration records, the angle and speed conversions and the checks
 * made at load.  Pure conversions: nothing here touches the hardware.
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
const char * const motor_names[MOTOR_COUNT] = { "x-motor", "y-motor" };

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

/* The parameters of the present motors into their configuration records. */
void motor_intake(const struct motor_param params[MOTOR_COUNT])
{
	int i;

	memset(motor_configs, 0, sizeof(motor_configs));
	for (i = 0; i < MOTOR_COUNT; i++) {
		const struct motor_param *p = &params[i];
		struct motor_config *config = &motor_configs[i];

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
