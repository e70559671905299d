// SPDX-License-Identifier: GPL-2.0
/*
 * The stepping engine: one half-step per period of the motor's periodic
 * timer, with the speed ramp, backlash take-up, the photo-interrupter
 * (PI) position correction and the calibration's PI stop.  A work item
 * claims the coil lines, runs the timer until the motor stands and frees
 * the lines.
 */
#include "motor_core.h"
#include "zq_hrtimer.h"

/* Half-stepping: one or two neighbouring coils energised, A B C D. */
const u8 motor_phase_table[8][MOTOR_COILS] = {
	{ 1, 0, 0, 0 },
	{ 1, 1, 0, 0 },
	{ 0, 1, 0, 0 },
	{ 0, 1, 1, 0 },
	{ 0, 0, 1, 0 },
	{ 0, 0, 1, 1 },
	{ 0, 0, 0, 1 },
	{ 1, 0, 0, 1 },
};

/* Percentages of the model's response rate, by ramp index. */
const u8 motor_speed_curve[MOTOR_RAMP_SIZE] = {
	10, 10, 10, 10, 10, 10, 10, 11, 11, 11,
	11, 11, 12, 12, 12, 12, 13, 13, 14, 14,
	14, 15, 15, 16, 16, 17, 18, 19, 19, 20,
	21, 22, 23, 24, 25, 26, 28, 29, 31, 32,
	34, 36, 38, 40, 42, 44, 46, 48, 50, 53,
	56, 59, 62, 65, 67, 69, 71, 73, 75, 77,
	79, 81, 83, 85, 86, 87, 88, 89, 90, 90,
	91, 92, 93, 93, 94, 94, 95, 95, 96, 96,
	96, 97, 97, 97, 98, 98, 98, 98, 99, 99,
	99, 99, 99, 99, 100,
};

/* Step rate of ramp index i; past the last index, the last level. */
int motor_level(const struct motor_hw *hw, int i)
{
	if (i >= hw->ramp_size)
		i = hw->ramp_size - 1;
	if (i < 0)
		i = 0;
	return hw->ramp_table[i] * hw->dev->config->model->response_freq / 100;
}

/* Steps of gear play still to cross before the head moves towards d. */
static u16 motor_backlash_left(const struct motor_config *config, int d)
{
	if (!config->max_backlash)
		return 0;
	if (d > 0)
		return config->positive_backlash;
	return (u16)(config->max_backlash - config->positive_backlash);
}

void motor_hw_timer_setup(struct motor_hw *hw, int id)
{
	hw->ramp_table = motor_speed_curve;
	hw->ramp_size = MOTOR_RAMP_SIZE;
	hw->ramp_start_freq = motor_level(hw, 0);
	hw->ramp_index = 0;
	hw->ramp_state = RAMP_NONE;
	mutex_init(&hw->timer_lock);
	/*
	 * A timer that cannot be set up does not fail the load; every
	 * movement on this motor then gives up at once (motor_run_moves).
	 */
	hw->timer_ok = zq_hrtimer_init(&hw->timer.handle, id) == 0;
	hw->timer.callback = motor_step_tick;
	hw->timer.arg = hw;
	hw->running = 0;
}

/* The device fields at load; the record comes zeroed. */
void motor_dev_load(struct motor_dev *cur_motor_dev)
{
	struct motor_config *config = cur_motor_dev->config;

	cur_motor_dev->steps = 0;
	cur_motor_dev->speed = config->max_speed;
	mutex_init(&cur_motor_dev->rotate_lock);
	cur_motor_dev->is_rotating = 0;
	cur_motor_dev->is_calibrating = 0;
	cur_motor_dev->rotate_steps = 0;
	cur_motor_dev->rotate_index = 0;
	cur_motor_dev->direction = 1;
	cur_motor_dev->last_pi = -1;
	cur_motor_dev->pi_steps = motor_angle_to_steps(config, config->pi_angle);
}

/*
 * A corrected count that turns the motor round, or leaves less than the
 * slow-down, must not be run at the present rate: a motor turned round
 * or stopped at speed loses steps, exactly where the correction exists
 * to repair them.  The rest of the movement becomes a pending request to
 * its target, held back (stage 2) until the motor has slowed down over
 * ramp_index steps in its present direction, as for a reversal.
 */
static int motor_pi_resume(struct motor_dev *dev, int ramps)
{
	struct motor_hw *hw = dev->config->hw;
	int r = dev->direction * dev->rotate_steps;

	if (!ramps || dev->curr_freq <= hw->ramp_start_freq ||
	    dev->move_pending || r >= hw->ramp_index)
		return 0;
	dev->move.type = MOVE_ABS;
	dev->move.speed = dev->speed;
	dev->move.step_freq = dev->step_freq;
	dev->move.target = (s16)(dev->steps + dev->rotate_steps);
	dev->move_pending = 1;
	hw->pi_hold = 1;
	dev->rotate_steps = (s16)(dev->direction * hw->ramp_index);
	hw->ramp_state = RAMP_DECEL;
	return 1;
}

/*
 * Stage 1: the tick at which the PI turns into its start-side level is
 * where the head passes pi_steps.  The remaining count keeps the target
 * where it was (it drops by the distance the position jumped), which is
 * what a consistent PI gives when it fires, moving towards smaller step
 * numbers; moving the other way (a PI level set the wrong way round) the
 * target is kept too instead of the error being doubled.
 */
static void gpio_motor_correct_steps_by_pi(struct motor_dev *dev, int ramps)
{
	struct motor_config *config = dev->config;
	int v = motor_read_pi(config->hw);
	int away = config->pi_value_in_start == 0 ? 1 : 0;

	if (!dev->is_calibrating && v == config->pi_value_in_start &&
	    dev->last_pi == away && dev->steps != dev->pi_steps) {
		motor_print("%s L%d cur steps:%d != pi steps:%d",
		       __func__, __LINE__, dev->steps, dev->pi_steps);
		dev->rotate_steps = (s16)(dev->rotate_steps -
					  (dev->pi_steps - dev->steps));
		dev->steps = dev->pi_steps;
		if (!motor_pi_resume(dev, ramps) &&
		    dev->direction * dev->rotate_steps < 0)
			dev->direction = -dev->direction;
	}
	dev->last_pi = v;
}

/*
 * Direction of the pending request, from the same 16-bit distance that
 * starting it will use, so that both agree near the ends of the range.
 */
static int motor_request_direction(const struct motor_dev *dev)
{
	s16 d = dev->move.target;

	if (dev->move.type == MOVE_ABS)
		d = (s16)(dev->move.target - dev->steps);
	return d > 0 ? 1 : -1;
}

/* Stage 3: the pending request becomes the current movement. */
static void motor_start_request(struct motor_dev *dev, int ramps)
{
	struct motor_config *config = dev->config;
	struct motor_hw *hw = config->hw;
	int i = hw->ramp_index;
	int r;

	dev->move_pending = 0;
	switch (dev->move.type) {
	case MOVE_ABS:
	case MOVE_REL:
		if (dev->move.type == MOVE_ABS)
			dev->rotate_steps = (s16)(dev->move.target - dev->steps);
		else
			dev->rotate_steps = dev->move.target;
		dev->direction = dev->rotate_steps > 0 ? 1 : -1;
		dev->rotate_steps = (s16)(dev->rotate_steps + dev->direction *
			motor_backlash_left(config, dev->direction));
		break;
	case MOVE_RAW:
		dev->rotate_steps = dev->move.target;
		dev->direction = dev->rotate_steps > 0 ? 1 : -1;
		break;
	default:
		/* Only the driver makes requests; an unknown one moves nothing. */
		dev->rotate_steps = 0;
		break;
	}
	if (dev->rotate_steps != 0)
		dev->is_rotating = 1;
	dev->speed = dev->move.speed;
	dev->step_freq = dev->move.step_freq;
	if (!ramps) {
		hw->ramp_state = RAMP_NONE;
		dev->curr_freq = dev->step_freq;
		return;
	}
	r = abs(dev->rotate_steps);
	if (i == 0) {
		hw->ramp_state = RAMP_ACCEL;
	} else if (r <= i) {
		/* Too short to slow down from here: run the slow-down. */
		dev->rotate_steps = (s16)(dev->direction * i);
		hw->ramp_state = RAMP_DECEL;
	} else if (motor_level(hw, i) > dev->step_freq) {
		hw->ramp_state = RAMP_DECEL;
	} else if (motor_level(hw, i + 1) > dev->step_freq) {
		hw->ramp_state = RAMP_CRUISE;
	} else {
		hw->ramp_state = RAMP_ACCEL;
	}
}

/*
 * Stage 2: a request against the direction of travel first slows the
 * motor down; it stays pending, and this runs again every tick, so the
 * remaining count follows the falling ramp index.
 *
 * A stop request keeps a pending request from starting: the stop drops it
 * (stage 5) and slows down in the present direction.  Starting it first
 * would turn a motor that is still running fast straight round.
 */
static void motor_take_request(struct motor_dev *dev, int ramps)
{
	struct motor_hw *hw = dev->config->hw;

	if (dev->move_pending) {
		if ((motor_request_direction(dev) * dev->direction < 0 ||
		     hw->pi_hold) && dev->rotate_steps != 0) {
			if (ramps && dev->curr_freq > hw->ramp_start_freq) {
				dev->rotate_steps = (s16)(dev->direction *
							  hw->ramp_index);
				hw->ramp_state = RAMP_DECEL;
			} else {
				dev->rotate_steps = 0;
			}
			hw->reversing = 1;
		} else {
			hw->reversing = 0;
		}
	}
	if (hw->reversing && (dev->rotate_steps == 0 || hw->stop_request == 1))
		hw->reversing = 0;
	if (!hw->reversing && dev->move_pending && !hw->stop_request) {
		hw->pi_hold = 0;
		motor_start_request(dev, ramps);
	}
}

static void motor_ramp_update(struct motor_dev *dev)
{
	struct motor_hw *hw = dev->config->hw;
	int i = hw->ramp_index;
	int r = abs(dev->rotate_steps);

	switch (hw->ramp_state) {
	case RAMP_ACCEL:
		dev->curr_freq = motor_level(hw, i);
		if (motor_level(hw, i + 1) <= dev->step_freq && r > i) {
			if (i + 1 < hw->ramp_size)
				hw->ramp_index = i + 1;
		} else if (dev->curr_freq <= dev->step_freq &&
			   dev->step_freq < motor_level(hw, i + 1)) {
			hw->ramp_state = r > i ? RAMP_CRUISE : RAMP_DECEL;
		} else if (r <= i || dev->curr_freq > dev->step_freq) {
			hw->ramp_state = RAMP_DECEL;
		}
		break;
	case RAMP_CRUISE:
		if (r <= i)
			hw->ramp_state = RAMP_DECEL;
		break;
	case RAMP_DECEL:
		if (i > 0)
			hw->ramp_index = --i;
		dev->curr_freq = motor_level(hw, i);
		if (i == 0 && dev->curr_freq > dev->step_freq)
			dev->curr_freq = dev->step_freq;
		else if (dev->curr_freq <= dev->step_freq &&
			 dev->step_freq < motor_level(hw, i + 1) && r > i)
			hw->ramp_state = RAMP_CRUISE;
		break;
	default:
		break;
	}
}

/* Stage 6: one half-step (or one step inside the gear play). */
static void motor_step(struct motor_dev *dev, int ramps)
{
	struct motor_config *config = dev->config;
	struct motor_hw *hw = config->hw;
	int c, row;

	/* Any DIRECTION value keeps the row inside the table. */
	row = (dev->rotate_index + dev->direction * config->coil_direction) % 8;
	dev->rotate_index = (s8)((row + 8) % 8);
	dev->rotate_steps = (s16)(dev->rotate_steps - dev->direction);
	if (motor_backlash_left(config, dev->direction)) {
		config->positive_backlash -= dev->direction;
	} else {
		dev->steps = (s16)(dev->steps + dev->direction);
		if (dev->is_calibrating) {
			if (dev->steps < config->phy_min_steps)
				dev->steps = config->phy_min_steps;
			if (dev->steps > config->phy_max_steps)
				dev->steps = config->phy_max_steps;
		}
	}
	if (hw->coils_claimed) {
		for (c = 0; c < MOTOR_COILS; c++)
			gpio_set_value(hw->coil_lines[c].gpio,
				       motor_phase_table[dev->rotate_index][c] ^
				       (hw->opp ? 1 : 0));
	}
	if (ramps)
		motor_ramp_update(dev);
}

/*
 * The timer callback, in hard interrupt context: 1 goes on, 0 stops.
 * Every tick runs the stages in order: 1 the PI correction, 2 a pending
 * request (a reversal slows down first), 3 its start, 4 the calibration's
 * PI stop, 5 a stop request, 6 one step, or 7 the end of the movement.
 */
int motor_step_tick(void *arg)
{
	struct motor_hw *hw = arg;
	struct motor_dev *dev = hw->dev;
	struct motor_config *config = dev->config;
	int ramps = !config->acc_and_dec_disable;

	if (motor_has_pi(hw))
		gpio_motor_correct_steps_by_pi(dev, ramps);
	motor_take_request(dev, ramps);
	/* Stage 4. */
	if (dev->is_calibrating && motor_has_pi(hw) &&
	    motor_read_pi(hw) == dev->pi_stop_level) {
		if (!dev->pi_stop_seen) {
			dev->pi_stop_seen = 1;
			dev->pi_stop_steps = dev->steps;
		}
		hw->stop_request = 1;
	}
	/* Stage 5: slow down over as many steps as the ramp has climbed. */
	if (hw->stop_request) {
		dev->move_pending = 0;
		hw->pi_hold = 0;
		if (ramps && dev->curr_freq > hw->ramp_start_freq) {
			dev->rotate_steps = (s16)(dev->direction *
						  hw->ramp_index);
			hw->ramp_state = RAMP_DECEL;
		} else {
			dev->rotate_steps = 0;
		}
		hw->stop_request = 0;
	}
	if (dev->is_rotating == 1 && dev->rotate_steps != 0) {
		motor_step(dev, ramps);
		hw->timer.hz = dev->curr_freq;
		zq_hrtimer_set_hz(hw->timer.handle, dev->curr_freq);
		return 1;
	}
	/* Stage 7. */
	motor_coils_idle(hw);
	hw->running = 0;
	dev->is_rotating = 0;
	dev->rotate_steps = 0;
	/*
	 * The motor stands, so the next movement ramps up from the start.
	 * A leftover index (a stop at the start rate, where the first
	 * levels are equal) would otherwise lengthen the next short move
	 * to that many steps, even one to the position it stands at.
	 */
	hw->ramp_index = 0;
	return 0;
}

/*
 * A movement that cannot run (coil lines or timer missing) is dropped
 * whole, so that nobody waits for it: the pending request, the rotating
 * flag and the remaining count clear, and the calibration sees it failed.
 */
static void motor_give_up(struct motor_dev *dev)
{
	struct motor_hw *hw = dev->config->hw;
	unsigned long flags;

	local_irq_save(flags);
	dev->move_pending = 0;
	dev->rotate_steps = 0;
	dev->is_rotating = 0;
	dev->move_failed = 1;
	hw->stop_request = 0;
	hw->reversing = 0;
	hw->pi_hold = 0;
	local_irq_restore(flags);
}

void motor_run_moves(struct motor_dev *dev)
{
	struct motor_hw *hw = dev->config->hw;

	if (!dev->move_pending)
		return;
	do {
		mutex_lock(&hw->timer_lock);
		hw->running = 1;
		hw->timer.hz = dev->step_freq;
		if (!hw->timer_ok ||
		    zq_hrtimer_start(hw->timer.handle, hw->timer.callback,
				     hw->timer.arg, dev->step_freq)) {
			hw->running = 0;
			mutex_unlock(&hw->timer_lock);
			pr_err("%s has no step timer\n", hw->name);
			motor_give_up(dev);
			return;
		}
		while (READ_ONCE(hw->running))
			msleep(1);
		mutex_unlock(&hw->timer_lock);
	} while (READ_ONCE(dev->move_pending));
}

void motor_rotate_work(struct work_struct *work)
{
	struct motor_dev *dev = container_of(work, struct motor_dev,
					     rotate_work);

	if (motor_request_coils(dev)) {
		/* The lines are not ours: neither driven nor freed. */
		motor_give_up(dev);
		return;
	}
	motor_run_moves(dev);
	motor_free_coils(dev->config->hw);
}

/* The poll period of the waiters: the time the rest takes, 1 to 500 ms. */
static unsigned int motor_poll_ms(const struct motor_dev *dev)
{
	unsigned int r = abs(dev->rotate_steps);
	unsigned int t = r;

	if (dev->step_freq > 0)
		t = r * 1000 / dev->step_freq;
	if (t < 1)
		t = 1;
	if (t > 500)
		t = 500;
	return t;
}

/*
 * A waiting caller can be killed: at 1 Hz a full sweep takes more than an
 * hour.  The movement goes on; the wait returns -EINTR to a process that
 * is dying anyway.  Other signals do not end the wait.
 */
int motor_wait_rotating(struct motor_dev *dev)
{
	while (READ_ONCE(dev->is_rotating) == 1)
		if (motor_sleep_killable(motor_poll_ms(dev)))
			return -EINTR;
	return 0;
}

int motor_wait_calibrating(struct motor_dev *dev)
{
	while (READ_ONCE(dev->is_calibrating) == 1)
		if (motor_sleep_killable(motor_poll_ms(dev)))
			return -EINTR;
	return 0;
}

/*
 * Unload: no movement is taken from now on, a pending one is dropped and
 * a running one slows down and stops (the tick honours this stop even
 * while calibrating); the calibration gives up before its next movement.
 */
void motor_halt(struct motor_dev *dev)
{
	unsigned long flags;

	local_irq_save(flags);
	dev->exiting = 1;
	dev->move_pending = 0;
	dev->config->hw->pi_hold = 0;
	dev->config->hw->stop_request = 1;
	local_irq_restore(flags);
}

void motor_gpio_stop(struct motor_dev *cur_motor_dev)
{
	mutex_lock(&cur_motor_dev->rotate_lock);
	if (cur_motor_dev->is_rotating && !cur_motor_dev->is_calibrating)
		cur_motor_dev->config->hw->stop_request = 1;
	mutex_unlock(&cur_motor_dev->rotate_lock);
}

void motor_gpio_get_status(struct motor_status *out,
				  struct motor_dev *cur_motor_dev)
{
	memset(out, 0, sizeof(*out));
	mutex_lock(&cur_motor_dev->rotate_lock);
	out->steps = cur_motor_dev->steps;
	out->speed = cur_motor_dev->speed;
	out->is_rotating = cur_motor_dev->is_rotating;
	out->is_calibrating = cur_motor_dev->is_calibrating;
	out->direction = cur_motor_dev->direction;
	out->drop_steps = cur_motor_dev->drop_steps;
	out->pi_changed = cur_motor_dev->pi_changed;
	mutex_unlock(&cur_motor_dev->rotate_lock);
}

/*
 * The request, its pending flag and the cleared stop are written with
 * interrupts masked, so the tick sees all or none of them.  is_rotating
 * is set here too: a movement that had just ended could otherwise clear
 * the flag its caller set, and a waiter would return before its own
 * movement ran.
 */
void motor_gpio_set_move(struct motor_dev *dev,
				const struct motor_move *req)
{
	unsigned long flags;

	local_irq_save(flags);
	if (!dev->exiting) {
		dev->move = *req;
		dev->move_pending = 1;
		dev->is_rotating = 1;
		dev->config->hw->stop_request = 0;
		dev->config->hw->pi_hold = 0;
	}
	local_irq_restore(flags);
}
