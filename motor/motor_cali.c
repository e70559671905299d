// SPDX-License-Identifier: GPL-2.0
/*
 * Calibration: against the end stops, or at the photo-interrupter (PI)
 * edge with a measure of the lost steps and of the gear backlash.  It
 * runs as the motor's cali_work and issues ordinary movements, one at a
 * time, each waited for; positions change only between movements, while
 * the timer stands.
 *
 * Bound: a calibration is at most five movements, each of at most the
 * whole mechanical range plus 10 degrees (and a slow-down of at most the
 * ramp's length), at its fixed speed, so it always ends; nothing bounds
 * it in time beyond that.  A stop action does not interrupt it; unload
 * does (the running movement slows down and stops, no further one
 * starts), as does a movement that cannot run.
 */
#include "motor_core.h"

/* The whole mechanical range plus 10 degrees. */
static s16 motor_sweep(const struct motor_config *config)
{
	return (s16)(motor_angle_to_steps(config, 10) + config->phy_max_steps -
		     config->phy_min_steps);
}

/* Runs one movement and waits for it; nonzero when the calibration ends. */
static int motor_cali_move(struct motor_dev *dev, s32 type, int target,
			   u16 speed)
{
	struct motor_move req;
	unsigned long flags;

	req.type = type;
	req.speed = (s16)speed;
	req.step_freq = (s16)motor_speed_to_freq(dev->config, speed);
	req.target = (s16)target;
	local_irq_save(flags);
	dev->pi_stop_seen = 0;
	dev->move_failed = 0;
	dev->ops->set_move(dev, &req);
	local_irq_restore(flags);
	schedule_work(&dev->rotate_work);
	flush_work(&dev->rotate_work);
	return dev->move_failed || dev->exiting;
}

/*
 * While calibrating the count stays inside the physical range; a count
 * that a movement without clamp left outside it is brought in at once,
 * together with the flag, so the tick never sees one without the other.
 */
int motor_start_calibration(struct motor_dev *cur_motor_dev, int direction,
			    s16 target)
{
	const struct motor_config *config = cur_motor_dev->config;
	unsigned long flags;

	mutex_lock(&cur_motor_dev->rotate_lock);
	if (cur_motor_dev->is_calibrating) {
		mutex_unlock(&cur_motor_dev->rotate_lock);
		return -EBUSY;
	}
	cur_motor_dev->cali_direction = direction > 0 ? 1 : -1;
	cur_motor_dev->cali_target = target;
	local_irq_save(flags);
	if (cur_motor_dev->steps < config->phy_min_steps)
		cur_motor_dev->steps = config->phy_min_steps;
	if (cur_motor_dev->steps > config->phy_max_steps)
		cur_motor_dev->steps = config->phy_max_steps;
	cur_motor_dev->is_rotating = 1;
	cur_motor_dev->is_calibrating = 1;
	local_irq_restore(flags);
	schedule_work(&cur_motor_dev->cali_work);
	mutex_unlock(&cur_motor_dev->rotate_lock);
	return 0;
}

static int motor_cali_end_stop(struct motor_dev *dev)
{
	struct motor_config *config = dev->config;
	s16 sweep = motor_sweep(config);
	int forward = dev->cali_direction == config->forward_direction;

	/* The count stands still at the end while the motor presses on. */
	if (motor_cali_move(dev, MOVE_RAW, forward ? sweep : -sweep,
			    config->cali_speed))
		return -1;
	if (forward) {
		dev->steps = config->phy_max_steps;
		config->positive_backlash = 0;
	} else {
		dev->steps = config->phy_min_steps;
		config->positive_backlash = config->max_backlash;
	}
	if (dev->cali_target != dev->steps &&
	    motor_cali_move(dev, MOVE_REL, dev->cali_target - dev->steps,
			    config->cali_speed))
		return -1;
	return 0;
}

/*
 * The slow-down after a PI stop runs on past the edge.  Positions are
 * measured where the edge was seen (pi_stop_steps), and the count then
 * carries the steps run beyond it, so neither the lost steps nor the
 * backlash include the slow-down.  Without a slow-down this is exactly
 * the plain count.
 */
static s16 motor_cali_edge(const struct motor_dev *dev)
{
	return dev->pi_stop_seen ? dev->pi_stop_steps : dev->steps;
}

static int motor_cali_pi(struct motor_dev *dev)
{
	struct motor_config *config = dev->config;
	struct motor_hw *hw = config->hw;
	int start_level = config->pi_value_in_start;
	int far_level = start_level == 0 ? 1 : 0;
	u16 speed = config->max_speed;
	s16 sweep = motor_sweep(config);
	s16 three = motor_angle_to_steps(config, 3);
	int s, level, p0, measured;
	s16 edge;

	if (dev->cali_direction == config->forward_direction) {
		s = -1;
		level = start_level;
	} else {
		s = 1;
		level = far_level;
	}

	/* Approach: onto the sought level, then a little beyond the edge. */
	if (motor_read_pi(hw) != level) {
		dev->pi_stop_level = level;
		if (motor_cali_move(dev, MOVE_RAW, s * sweep, speed))
			return -1;
		dev->pi_stop_level = -1;
		if (motor_cali_move(dev, MOVE_RAW, s * three, speed))
			return -1;
	}

	/* The edge, from the far side. */
	p0 = motor_read_pi(hw);
	dev->pi_stop_level = level == 0 ? 1 : 0;
	if (motor_cali_move(dev, MOVE_RAW, -s * sweep, speed))
		return -1;
	dev->pi_changed = motor_read_pi(hw) != p0;

	/* Position: what the count had lost by the time the edge came. */
	edge = motor_cali_edge(dev);
	dev->drop_steps = (s16)(dev->pi_steps - edge);
	motor_print("%s drop steps:%d (%d == %d)!\n", config->name,
	       dev->drop_steps, edge, dev->pi_steps);
	dev->steps = (s16)(dev->pi_steps + (dev->steps - edge));
	config->max_backlash = 0;
	config->positive_backlash = 0;

	/* Backlash: back until the edge shows again, less the edge's step. */
	dev->pi_stop_level = level;
	if (motor_cali_move(dev, MOVE_RAW, s * sweep, speed))
		return -1;
	if (dev->pi_stop_seen) {
		edge = dev->pi_stop_steps;
		measured = s * (edge - dev->pi_steps) - 1;
		config->max_backlash = measured > 0 ? measured : 0;
		dev->steps = (s16)(dev->pi_steps + s + (dev->steps - edge));
		config->positive_backlash = s == 1 ? 0 : config->max_backlash;
	} else {
		/*
		 * The edge did not come back within the sweep: there is no
		 * measure, so the backlash stays 0 and the count as it is.
		 */
		pr_err("%s: PI edge not found, backlash not measured\n",
		       config->name);
	}
	motor_print("%s baclash steps: %d\n", config->name,
	       config->max_backlash);

	/* Home. */
	dev->pi_stop_level = -1;
	if (motor_cali_move(dev, MOVE_ABS, 0, speed))
		return -1;
	return 0;
}

void motor_cali_work(struct work_struct *work)
{
	struct motor_dev *cur_motor_dev = container_of(work, struct motor_dev,
						       cali_work);
	int ret;

	if (!cur_motor_dev->is_calibrating)
		pr_warn("%s is not in calibrating!\n",
			cur_motor_dev->config->name);
	if (motor_has_pi(cur_motor_dev->config->hw))
		ret = motor_cali_pi(cur_motor_dev);
	else
		ret = motor_cali_end_stop(cur_motor_dev);
	if (ret)
		pr_err("%s calibration given up\n",
		       cur_motor_dev->config->name);
	/*
	 * Every movement was waited for, so the motor stands, even when the
	 * calibration gave up before its first one.
	 */
	mutex_lock(&cur_motor_dev->rotate_lock);
	if (!cur_motor_dev->move_pending && !cur_motor_dev->config->hw->running)
		cur_motor_dev->is_rotating = 0;
	cur_motor_dev->is_calibrating = 0;
	mutex_unlock(&cur_motor_dev->rotate_lock);
}
