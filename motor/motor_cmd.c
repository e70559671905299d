// SPDX-License-Identifier: GPL-2.0
/*
 * The command dispatcher of the motor devices: geometry and status reads,
 * user limits, movements, stops and calibrations, and the status dump.
 */
#include "motor_core.h"

// All four records are 16 bytes, which motor_ioctl.h asserts at compile time, so one constant
// serves each copy in motor_dispatch.
#define MOTOR_REC_SIZE 16

// Leaves the reserved bytes alone; they read as zero because motor_dispatch clears the record
// first.
static void motor_get_info(struct motor_info *info,
			   const struct motor_config *config)
{
	info->angle_range = (u16)(config->end_angle - config->start_angle);
	info->max_speed = config->max_speed;
	info->max_steps = config->max_steps;
	info->phy_min_steps = config->phy_min_steps;
	info->phy_max_steps = config->phy_max_steps;
	info->step0_angle = config->step0_angle;
	info->forward_direction = config->forward_direction;
}

// Stores the limits as given, even beyond 0..max_steps; motor_action_move narrows them when it
// picks its range. A refused pair leaves the old limits in place.
static int motor_set_limits(struct motor_dev *cur_motor_dev,
			    const struct motor_limits *limits)
{
	struct motor_config *config = cur_motor_dev->config;

	if (limits->limit_min > limits->limit_max)
		return -EINVAL;
	mutex_lock(&cur_motor_dev->rotate_lock);
	// Any equal pair resets, not just 0 and 0: 500/500 also gives 0..max_steps.
	if (limits->limit_min == limits->limit_max) {
		config->limit_min = 0;
		config->limit_max = config->max_steps;
	} else {
		config->limit_min = limits->limit_min;
		config->limit_max = limits->limit_max;
	}
	mutex_unlock(&cur_motor_dev->rotate_lock);
	return 0;
}

/* Types 0-2: one absolute request inside the chosen range. */
static int motor_action_move(struct motor_dev *cur_motor_dev,
			     const struct motor_action *action)
{
	struct motor_config *config = cur_motor_dev->config;
	struct motor_move req;
	int lo, hi, target;
	u16 speed;

	if (action->flags & ACTION_FLAG_PHY) {
		lo = config->phy_min_steps;
		hi = config->phy_max_steps;
	} else {
		// The user's limits can only narrow 0..max_steps: with max_steps 800, limits of -100 and
		// 900 give 0..800.
		lo = config->limit_min > 0 ? config->limit_min : 0;
		hi = config->limit_max < config->max_steps ?
		     config->limit_max : config->max_steps;
	}
	if (action->type == ACTION_GO_END) {
		// Only the low byte counts, as a signed number: 0x01 goes to hi, 0xff (-1) goes to lo, and
		// so does 0.
		target = (s8)(action->value & 0xff) > 0 ? hi : lo;
	} else if (action->type == ACTION_MOVE_ABS) {
		// An absolute position outside the range is refused, while a relative move is shortened to
		// fit.
		if (action->value < lo || action->value > hi) {
			pr_err("abs mv steps_pos:%d invalid\n", action->value);
			return -EINVAL;
		}
		target = action->value;
	} else {
		/*
		 * Clamped before the sum is cut to 16 bits, so a long step
		 * count ends at the near end of the range, not the far one.
		 */
		target = cur_motor_dev->steps + action->value;
		// With steps 700, a count of 32767 and hi 800, the sum 33467 becomes 800; cut to 16 bits
		// first it would be -32069 and end at lo.
		if (!(action->flags & ACTION_FLAG_NO_CLAMP)) {
			if (target > hi)
				target = hi;
			else if (target < lo)
				target = lo;
		}
	}
	speed = action->speed < config->max_speed ?
		action->speed : config->max_speed;
	// The target is already worked out, so all three action types reach the engine as an absolute
	// move.
	req.type = MOVE_ABS;
	req.target = (s16)target;
	req.speed = (s16)speed;
	req.step_freq = (s16)motor_speed_to_freq(config, speed);

	/* A calibration cannot start between the busy check and the request. */
	mutex_lock(&cur_motor_dev->rotate_lock);
	// motor_do_action tested this flag without the lock, so a calibration may have started since;
	// motor_start_calibration sets it under this same lock.
	if (cur_motor_dev->is_calibrating) {
		mutex_unlock(&cur_motor_dev->rotate_lock);
		return -EBUSY;
	}
	/* set_move marks the motor rotating with the request itself. */
	cur_motor_dev->ops->set_move(cur_motor_dev, &req);
	// Released before the wait, which would otherwise block motor_set_limits and
	// motor_start_calibration for the whole movement.
	mutex_unlock(&cur_motor_dev->rotate_lock);
	schedule_work(&cur_motor_dev->rotate_work);
	if (action->flags & ACTION_FLAG_WAIT)
		return motor_wait_rotating(cur_motor_dev);
	return 0;
}

// Turns the direction byte into a sweep direction and a final position, then hands both to the
// calibration work. The final position matters only for a motor without a PI: motor_cali_pi ends
// at step 0 instead.
static int motor_action_cali(struct motor_dev *dev,
			     const struct motor_action *action)
{
	const struct motor_config *config = dev->config;
	u8 byte = action->value & 0xff;
	int d, forward, ret;
	s16 target;

	// Tests the low byte alone, so a value of 0x0100 is refused too.
	if (!byte)
		return -EINVAL;
	d = (s8)byte > 0 ? 1 : -1;
	forward = d == config->forward_direction;
	// With forward_direction 1 and byte 1, ACTION_CALI_END finishes at phy_max_steps and
	// ACTION_CALI_OPPOSITE at phy_min_steps; byte 0xff swaps the two.
	if (action->type == ACTION_CALI_OPPOSITE)
		target = forward ? config->phy_min_steps : config->phy_max_steps;
	else
		target = forward ? config->phy_max_steps : config->phy_min_steps;
	dev->ops->stop(dev);
	ret = motor_start_calibration(dev, d, target);
	// Waits only for a calibration that this call started; -EBUSY from a competing one is returned
	// at once.
	if (!ret && (action->flags & ACTION_FLAG_WAIT))
		ret = motor_wait_calibrating(dev);
	return ret;
}

// The busy test comes before the switch, so during a calibration even ACTION_STOP gets -EBUSY.
static int motor_do_action(struct motor_dev *dev,
			const struct motor_action *action)
{
	if (dev->is_calibrating)
		return -EBUSY;
	switch (action->type) {
	case ACTION_GO_END:
	case ACTION_MOVE_ABS:
	case ACTION_MOVE_REL:
		return motor_action_move(dev, action);
	case ACTION_STOP:
		dev->ops->stop(dev);
		return 0;
	case ACTION_CALI_OPPOSITE:
	case ACTION_CALI_END:
		return motor_action_cali(dev, action);
	default:
		pr_err("motor_action unknown type:%d!\n", action->type);
		return -EINVAL;
	}
}

void motor_dump(struct motor_dev *dev)
{
	const struct motor_config *config = dev->config;
	const struct motor_model *m = config->model;

	motor_print("name:%s, steps:%d speed:%d step_freq:%d curr_freq:%d is_rotating:%d is_calibrating:%d rotate_steps:%d rotate_index:%d direction:%d max_backlash:%d positive_backlash:%d\n",
	       config->name, dev->steps, dev->speed, dev->step_freq,
	       dev->curr_freq, dev->is_rotating, dev->is_calibrating,
	       dev->rotate_steps, dev->rotate_index, dev->direction,
	       config->max_backlash, config->positive_backlash);
	motor_print("start_angle:%d end_angle:%d max_steps:%d limit_min:%d limit_max:%d forward_direction:%d step0_angle:%d max_speed:%d\n",
	       config->start_angle, config->end_angle, config->max_steps,
	       config->limit_min, config->limit_max,
	       config->forward_direction, config->step0_angle,
	       config->max_speed);
	motor_print("model: name:%s phase:%d teeth:%u r_ration:%d r_ration_div:%d beats:%d start_freq:%u response_freq:%u\n",
	       m->name, m->phase, m->teeth, m->r_ration, m->r_ration_div,
	       m->beats, m->start_freq, m->response_freq);
	motor_print("construct: phy_min_steps:%d phy_max_steps:%d phy_start_angle:%d phy_end_angle:%d master teeth:%d slave teeth:%d\n",
	       config->phy_min_steps, config->phy_max_steps,
	       config->phy_start_angle, config->phy_end_angle,
	       config->master_teeth, config->slave_teeth);
	motor_print("-------------------------------------------\n");
}

long motor_dispatch(struct motor_dev *dev, unsigned int cmd,
		    unsigned long arg)
{
	void __user *uarg = (void __user *)arg;
	union {
		struct motor_info info;
		struct motor_status status;
		struct motor_limits limits;
		struct motor_action action;
	} rec;

	// For an absent motor every command succeeds without effect, and a read leaves the caller's
	// buffer untouched.
	if (!motor_present[dev->config->index])
		return 0;
	if (_IOC_TYPE(cmd) != MOTOR_IOC_TYPE) {
		pr_err("gpio motors cmd type error!\n");
		return -ENOTTY;
	}
	if (_IOC_NR(cmd) > 5) {
		pr_err("gpio motors cmd NR error!\n");
		return -ENOTTY;
	}
	// The read commands copy the whole record out, so bytes that nobody fills must be zero rather
	// than old stack contents.
	memset(&rec, 0, sizeof(rec));
	// Compares the full command, including direction and record size, so a known number with a
	// different size falls to the default.
	switch (cmd) {
	case MOTOR_IOC_GET_INFO:
		if (!qiro_access_ok(uarg, MOTOR_REC_SIZE))
			return -EFAULT;
		motor_get_info(&rec.info, dev->config);
		if (copy_to_user(uarg, &rec.info, MOTOR_REC_SIZE))
			return -EFAULT;
		return 0;
	case MOTOR_IOC_GET_STATUS:
		if (!qiro_access_ok(uarg, MOTOR_REC_SIZE))
			return -EFAULT;
		if (!dev->ops->get_status)
			return 0;
		dev->ops->get_status(&rec.status, dev);
		if (copy_to_user(uarg, &rec.status, MOTOR_REC_SIZE))
			return -EFAULT;
		return 0;
	case MOTOR_IOC_SET_LIMITS:
		// The checks further down work on this kernel copy, which the caller can no longer change.
		if (!qiro_access_ok(uarg, MOTOR_REC_SIZE) ||
		    copy_from_user(&rec.limits, uarg, MOTOR_REC_SIZE))
			return -EFAULT;
		return motor_set_limits(dev, &rec.limits);
	case MOTOR_IOC_ACTION:
		if (!qiro_access_ok(uarg, MOTOR_REC_SIZE) ||
		    copy_from_user(&rec.action, uarg, MOTOR_REC_SIZE))
			return -EFAULT;
		return motor_do_action(dev, &rec.action);
	case MOTOR_IOC_DUMP:
		msleep(1);
		motor_dump(dev);
		return 0;
	default:
		pr_err("unsupported gpio motors cmd\n");
		return -ENOIOCTLCMD;
	}
}
