// SPDX-License-Identifier: GPL-2.0
/*
 * The motor module: its parameters, the character devices "x-motor" and
 * "y-motor" (major 151, minor = motor index), load and unload.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/slab.h>
#include <linux/fs.h>
#include "motor_core.h"

/*
 * Read once, at load; a later write through the parameter files changes
 * nothing the driver uses.
 */
static struct motor_param motor_params[MOTOR_COUNT] = {
	{ .support = 1, .gpio_pi = MOTOR_NO_PI, .forward_direction = 1 },
	{ .support = 1, .gpio_pi = MOTOR_NO_PI, .forward_direction = 1 },
};

/*
 * The 24 parameters of one motor, CONFIG_X_MOTOR_<suffix> for motor x and
 * CONFIG_Y_MOTOR_<suffix> for motor y, declared from one list.
 */
#define MOTOR_PARAMS(P)							\
	P(SUPPORT, support, int)					\
	P(INTERFACE, interface, int)					\
	P(GPIO_A, gpio[0], int)						\
	P(GPIO_B, gpio[1], int)						\
	P(GPIO_C, gpio[2], int)						\
	P(GPIO_D, gpio[3], int)						\
	P(GPIO_OPP, gpio_opp, int)					\
	P(GPIO_PI, gpio_pi, int)					\
	P(MAX_SPEED, max_speed, ushort)					\
	P(DIRECTION, direction, int)					\
	P(FORWARD_DIRECTION, forward_direction, int)			\
	P(MODEL, model, charp)						\
	P(START_ANGLE, start_angle, short)				\
	P(END_ANGLE, end_angle, short)					\
	P(PHY_START_ANGLE, phy_start_angle, short)			\
	P(PHY_END_ANGLE, phy_end_angle, short)				\
	P(CONSTRUCT_MASTER_TEETH, master_teeth, ushort)			\
	P(CONSTRUCT_SLAVE_TEETH, slave_teeth, ushort)			\
	P(ACC_AND_DEC_DISABLE, acc_and_dec_disable, int)		\
	P(BACKLASH_STEPS, backlash_steps, ushort)			\
	P(CALI_SPEED, cali_speed, ushort)				\
	P(PWM_SET, pwm_set, int)					\
	P(PI_ANGLE, pi_angle, short)					\
	P(PI_VALUE_IN_START, pi_value_in_start, short)

#define MOTOR_X_PARAM(suffix, field, type)				\
	module_param_named(CONFIG_X_MOTOR_##suffix, motor_params[0].field, \
			   type, 0644);
#define MOTOR_Y_PARAM(suffix, field, type)				\
	module_param_named(CONFIG_Y_MOTOR_##suffix, motor_params[1].field, \
			   type, 0644);

MOTOR_PARAMS(MOTOR_X_PARAM)
MOTOR_PARAMS(MOTOR_Y_PARAM)

/* The registered device of each motor; none for an absent or skipped one. */
static struct motor_dev *motor_devs[MOTOR_COUNT];

static int motor_open(struct inode *inode, struct file *file)
{
	unsigned int minor = iminor(inode);

	if (file->f_mode & FMODE_WRITE) {
		motor_print("You can't open the RO devices RW!\n");
		return -EACCES;
	}
	if (minor >= MOTOR_COUNT || !motor_devs[minor])
		return -ENODEV;
	file->private_data = motor_devs[minor];
	return 0;
}

static int motor_close(struct inode *inode, struct file *file)
{
	struct motor_dev *dev = file->private_data;

	dev->ops->release(dev);
	return 0;
}

static long motor_ioctl(struct file *file, unsigned int cmd,
			unsigned long arg)
{
	return motor_dispatch(file->private_data, cmd, arg);
}

static const struct file_operations motor_fops = {
	.owner = THIS_MODULE,
	.open = motor_open,
	.release = motor_close,
	.unlocked_ioctl = motor_ioctl,
};

/*
 * Stops whatever the motor still does: no new movement, the calibration
 * and the running movement brought to an end, the works finished, the
 * coils idle and free (the movement's own end does both), the timer off.
 */
static void motor_shutdown(struct motor_dev *dev)
{
	motor_halt(dev);
	cancel_work_sync(&dev->cali_work);
	cancel_work_sync(&dev->rotate_work);
	dev->ops->hw_deinit(dev);
}

static void motor_unregister(struct motor_dev *dev)
{
	device_destroy(dev->class, dev->devt);
	class_destroy(dev->class);
	cdev_del(&dev->cdev);
	motor_shutdown(dev);
	unregister_chrdev_region(dev->devt, 1);
	kfree(dev);
}

/*
 * Steps 2.2 to 2.10 of the load for one motor whose geometry is set.  A
 * failure skips the motor and leaves nothing of it registered.
 */
static void motor_register(struct motor_config *config)
{
	struct motor_dev *dev;
	dev_t devt = MKDEV(MOTOR_DEVICE_MAJOR, config->index);
	int ret;

	motor_present[config->index] = 0;
	dev = kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return;
	dev->config = config;
	if (register_chrdev_region(devt, 1, "motor")) {
		pr_err("can't get major %d for gpio motor\n",
		       MOTOR_DEVICE_MAJOR);
		kfree(dev);
		return;
	}
	dev->devt = devt;
	if (motor_interface_init(dev) || dev->ops->hw_init(dev) < 0) {
		pr_err("failed to init motor hw\n");
		goto fail_region;
	}
	/* Reachable once added: its lock and fields are set before. */
	motor_dev_load(dev);
	cdev_init(&dev->cdev, &motor_fops);
	dev->cdev.owner = THIS_MODULE;
	ret = cdev_add(&dev->cdev, devt, 1);
	if (ret) {
		pr_err("Error %d adding %s dev\n", ret, config->name);
		goto fail_hw;
	}
	dev->class = qiro_class_create(config->name);
	if (IS_ERR(dev->class)) {
		pr_err("failed in creating class.\n");
		goto fail_cdev;
	}
	dev->device = device_create(dev->class, NULL, devt, NULL, "%s",
				    config->name);
	if (IS_ERR(dev->device)) {
		pr_err("failed in creating device.\n");
		class_destroy(dev->class);
		goto fail_cdev;
	}
	motor_devs[config->index] = dev;
	motor_present[config->index] = 1;
	pr_info("Registered character driver %s\n", config->name);
	return;

fail_cdev:
	cdev_del(&dev->cdev);
fail_hw:
	if (dev->ops->hw_deinit)
		dev->ops->hw_deinit(dev);
fail_region:
	config->hw = NULL;
	unregister_chrdev_region(devt, 1);
	kfree(dev);
}

static void motor_unregister_all(void)
{
	int i;

	for (i = 0; i < MOTOR_COUNT; i++) {
		if (!motor_devs[i])
			continue;
		motor_unregister(motor_devs[i]);
		motor_devs[i] = NULL;
	}
}

static int __init motor_init(void)
{
	int i;

	motor_intake(motor_params);
	motor_hw_intake(motor_params);
	for (i = 0; i < MOTOR_COUNT; i++) {
		if (!motor_present[i])
			continue;
		if (motor_setup_geometry(&motor_configs[i])) {
			/* What motor x registered goes with the failed load. */
			motor_unregister_all();
			return -1;
		}
		motor_register(&motor_configs[i]);
	}
	motor_request_pi_lines();
	return 0;
}

static void __exit motor_exit(void)
{
	motor_unregister_all();
	motor_free_pi_lines();
}

module_init(motor_init);
module_exit(motor_exit);

MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("STEPMOTOR driver");
