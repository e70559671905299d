/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The stepper-motor driver's records and the calls between its units,
 * each using only those above it: geometry (motor_geometry.c), the
 * hardware records and lines (motor_lines.c), the stepping engine
 * (motor_engine.c), calibration (motor_cali.c), the GPIO interface
 * (motor_gpio.c), the command dispatcher (motor_cmd.c) and the module
 * itself (motor_main.c, kernel only).
 *
 * The board has one processor.  The timer tick takes no lock; what it
 * shares with process context is kept consistent by masking local
 * interrupts (set_move, the halt at unload) and by single 8-, 16- and
 * 32-bit stores.  An SMP build would need a spinlock taken with
 * interrupts saved by the tick and by every writer of move, move_pending,
 * stop_request and is_rotating, and READ_ONCE/WRITE_ONCE on the flags
 * that process context polls (is_rotating, is_calibrating, running).
 */
#ifndef MOTOR_CORE_H
#define MOTOR_CORE_H

#if defined(__KERNEL__) && defined(CONFIG_SMP)
#error "motor assumes a single processor: its timer tick takes no lock (see motor_core.h); an SMP kernel needs that locking written first"
#endif

#include "motor_port.h"
#include "motor_ioctl.h"

#define MOTOR_COUNT		2
#define MOTOR_COILS		4
#define MOTOR_NAME_LEN		16
#define MOTOR_NO_PI		999
#define MOTOR_MAX_GPIO		511
#define MOTOR_DRIVE_BEATS	8
#define MOTOR_RAMP_SIZE		95
#define MOTOR_INTERFACES	2

/* Lines the driver prints at the default level, as their readers expect. */
#define motor_print(fmt, ...) printk(KERN_DEFAULT fmt, ##__VA_ARGS__)

/* Movement requests of the engine. */
#define MOVE_ABS	0
#define MOVE_REL	1
#define MOVE_RAW	2

#define RAMP_NONE	0
#define RAMP_ACCEL	1
#define RAMP_CRUISE	2
#define RAMP_DECEL	3

struct motor_model {
	char name[MOTOR_NAME_LEN];
	u8 phase;
	u8 beats;
	u16 teeth;
	u16 r_ration;
	u16 r_ration_div;
	u16 start_freq;
	u16 response_freq;
};

/* The module parameters of one motor, as the kernel declares them. */
struct motor_param {
	int support;
	int interface;
	int gpio[MOTOR_COILS];
	int gpio_opp;
	int gpio_pi;
	unsigned short max_speed;
	int direction;
	int forward_direction;
	char *model;
	short start_angle;
	short end_angle;
	short phy_start_angle;
	short phy_end_angle;
	unsigned short master_teeth;
	unsigned short slave_teeth;
	int acc_and_dec_disable;
	unsigned short backlash_steps;
	unsigned short cali_speed;
	int pwm_set;
	short pi_angle;
	short pi_value_in_start;
};

struct motor_hw;
struct motor_dev;

struct motor_config {
	char name[MOTOR_NAME_LEN];
	s32 index;
	const char *model_name;
	const struct motor_model *model;
	s16 phy_start_angle;
	s16 phy_end_angle;
	s16 phy_min_steps;
	s16 phy_max_steps;
	u16 master_teeth;
	u16 slave_teeth;
	u16 max_backlash;
	u16 positive_backlash;
	s32 acc_and_dec_disable;
	s32 interface;
	struct motor_hw *hw;
	u16 drive_beats;
	s16 max_steps;
	u16 max_speed;
	u16 cali_speed;
	s16 start_angle;
	s16 end_angle;
	s16 step0_angle;
	s16 limit_min;
	s16 limit_max;
	s8 coil_direction;
	s8 forward_direction;
	s16 pi_value_in_start;
	s16 pi_angle;
	s32 pwm_set;		/* stored, read by nothing */
};

struct motor_move {
	s32 type;
	s16 speed;
	s16 step_freq;
	s16 target;
};

struct motor_timer {
	void *handle;
	int (*callback)(void *arg);
	void *arg;
	s32 hz;
};

struct motor_hw {
	char name[MOTOR_NAME_LEN];
	struct gpio coil_lines[MOTOR_COILS];
	struct motor_dev *dev;
	s32 opp;
	struct gpio pi_line;
	/* Held by this driver: only then are the lines driven or freed. */
	u8 coils_claimed;
	u8 pi_claimed;
	u8 timer_ok;		/* zq_hrtimer_init succeeded */
	s32 stop_request;
	s32 reversing;
	/*
	 * The pending request is the rest of a movement that the PI
	 * correction turned round: it waits for the slow-down, in either
	 * direction (motor_pi_resume).
	 */
	s32 pi_hold;
	struct mutex timer_lock;
	s32 running;
	struct motor_timer timer;
	const u8 *ramp_table;
	s32 ramp_size;
	s32 ramp_index;
	s32 ramp_start_freq;
	s32 ramp_state;
};

struct motor_hw_ops {
	int (*hw_init)(struct motor_dev *dev);
	void (*hw_deinit)(struct motor_dev *dev);
	void (*stop)(struct motor_dev *dev);
	void (*release)(struct motor_dev *dev);
	void (*get_status)(struct motor_status *out, struct motor_dev *dev);
	void (*set_move)(struct motor_dev *dev, const struct motor_move *req);
};

struct motor_dev {
	struct motor_config *config;
	struct cdev cdev;
#ifdef __cplusplus
	void *class_;		/* a keyword there; the tests never use it */
#else
	struct class *class;
#endif
	struct device *device;
	dev_t devt;
	struct motor_move move;
	u8 move_pending;
	s16 steps;
	s16 rotate_steps;
	s16 speed;
	s8 is_rotating;
	s8 is_calibrating;
	s8 rotate_index;
	s8 direction;
	s8 cali_direction;
	s16 step_freq;
	s32 curr_freq;
	s16 cali_target;
	s16 pi_stop_level;
	s16 drop_steps;
	u8 pi_changed;
	s16 pi_steps;
	s16 last_pi;
	/*
	 * Where the calibration's stop level was first seen during the
	 * current movement: the slow-down after it runs on, and the
	 * calibration measures from the edge, not from where it stood.
	 */
	u8 pi_stop_seen;
	s16 pi_stop_steps;
	/* The last movement could not run (lines or timer missing). */
	u8 move_failed;
	/* Unload is under way: no new movement is taken. */
	u8 exiting;
	struct mutex rotate_lock;
	const struct motor_hw_ops *ops;
	struct work_struct rotate_work;
	struct work_struct cali_work;
};

/* motor_geometry.c: pure conversions and the checks at load */
extern const struct motor_model motor_models[8];
extern const char * const motor_names[MOTOR_COUNT];
extern int motor_present[MOTOR_COUNT];
extern struct motor_config motor_configs[MOTOR_COUNT];

const struct motor_model *motor_find_model(const char *name);
s16 motor_angle_to_steps(const struct motor_config *config, int angle);
int motor_speed_to_freq(const struct motor_config *config, int speed);
void motor_intake(const struct motor_param params[MOTOR_COUNT]);
int motor_setup_geometry(struct motor_config *config);

/* motor_lines.c: the hardware records, coil and PI lines */
extern struct motor_hw motor_hws[MOTOR_COUNT];

void motor_hw_intake(const struct motor_param params[MOTOR_COUNT]);
int motor_request_coils(struct motor_dev *dev);
void motor_free_coils(struct motor_hw *hw);
void motor_coils_idle(struct motor_hw *hw);
int motor_read_pi(struct motor_hw *hw);
int motor_has_pi(const struct motor_hw *hw);
int motor_request_pi_lines(void);
void motor_free_pi_lines(void);

/* motor_engine.c: uses the geometry and the lines */
extern const u8 motor_phase_table[8][MOTOR_COILS];
extern const u8 motor_speed_curve[MOTOR_RAMP_SIZE];

void motor_hw_timer_setup(struct motor_hw *hw, int id);
void motor_dev_load(struct motor_dev *cur_motor_dev);
int motor_level(const struct motor_hw *hw, int i);
int motor_step_tick(void *arg);
void motor_rotate_work(struct work_struct *work);
void motor_run_moves(struct motor_dev *dev);
int motor_wait_rotating(struct motor_dev *dev);
int motor_wait_calibrating(struct motor_dev *dev);
void motor_halt(struct motor_dev *dev);
void motor_gpio_stop(struct motor_dev *cur_motor_dev);
void motor_gpio_get_status(struct motor_status *out,
			   struct motor_dev *cur_motor_dev);
void motor_gpio_set_move(struct motor_dev *dev, const struct motor_move *req);

/* motor_cali.c */
int motor_start_calibration(struct motor_dev *dev, int direction, s16 target);
void motor_cali_work(struct work_struct *work);

/* motor_gpio.c: the GPIO interface, joining lines, engine and calibration */
extern const struct motor_hw_ops motor_gpio_ops;

int motor_hw_init(struct motor_dev *dev);
int motor_interface_init(struct motor_dev *dev);

/* motor_cmd.c */
long motor_dispatch(struct motor_dev *dev, unsigned int cmd,
		    unsigned long arg);
void motor_dump(struct motor_dev *dev);

#endif /* MOTOR_CORE_H */
