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

#define X (motor_params[0])
#define Y (motor_params[1])
module_param_named(CONFIG_X_MOTOR_SUPPORT, X.support, int, 0644);
module_param_named(CONFIG_X_MOTOR_INTERFACE, X.interface, int, 0644);
module_param_named(CONFIG_X_MOTOR_GPIO_A, X.gpio[0], int, 0644);
module_param_named(CONFIG_X_MOTOR_GPIO_B, X.gpio[1], int, 0644);
module_param_named(CONFIG_X_MOTOR_GPIO_C, X.gpio[2], int, 0644);
module_param_named(CONFIG_X_MOTOR_GPIO_D, X.gpio[3], int, 0644);
module_param_named(CONFIG_X_MOTOR_GPIO_OPP, X.gpio_opp, int, 0644);
module_param_named(CONFIG_X_MOTOR_GPIO_PI, X.gpio_pi, int, 0644);
module_param_named(CONFIG_X_MOTOR_MAX_SPEED, X.max_speed, ushort, 0644);
module_param_named(CONFIG_X_MOTOR_DIRECTION, X.direction, int, 0644);
module_param_named(CONFIG_X_MOTOR_FORWARD_DIRECTION, X.forward_direction,
		   int, 0644);
module_param_named(CONFIG_X_MOTOR_MODEL, X.model, charp, 0644);
module_param_named(CONFIG_X_MOTOR_START_ANGLE, X.start_angle, short, 0644);
module_param_named(CONFIG_X_MOTOR_END_ANGLE, X.end_angle, short, 0644);
module_param_named(CONFIG_X_MOTOR_PHY_START_ANGLE, X.phy_start_angle, short,
		   0644);
module_param_named(CONFIG_X_MOTOR_PHY_END_ANGLE, X.phy_end_angle, short,
		   0644);
module_param_named(CONFIG_X_MOTOR_CONSTRUCT_MASTER_TEETH, X.master_teeth,
		   ushort, 0644);
module_param_named(CONFIG_X_MOTOR_CONSTRUCT_SLAVE_TEETH, X.slave_teeth,
		   ushort, 0644);
module_param_named(CONFIG_X_MOTOR_ACC_AND_DEC_DISABLE, X.acc_and_dec_disable,
		   int, 0644);
module_param_named(CONFIG_X_MOTOR_BACKLASH_STEPS, X.backlash_steps, ushort,
		   0644);
module_param_named(CONFIG_X_MOTOR_CALI_SPEED, X.cali_speed, ushort, 0644);
module_param_named(CONFIG_X_MOTOR_PWM_SET, X.pwm_set, int, 0644);
module_param_named(CONFIG_X_MOTOR_PI_ANGLE, X.pi_angle, short, 0644);
module_param_named(CONFIG_X_MOTOR_PI_VALUE_IN_START, X.pi_value_in_start,
		   short, 0644);

module_param_named(CONFIG_Y_MOTOR_SUPPORT, Y.support, int, 0644);
module_param_named(CONFIG_Y_MOTOR_INTERFACE, Y.interface, int, 0644);
module_param_named(CONFIG_Y_MOTOR_GPIO_A, Y.gpio[0], int, 0644);
module_param_named(CONFIG_Y_MOTOR_GPIO_B, Y.gpio[1], int, 0644);
module_param_named(CONFIG_Y_MOTOR_GPIO_C, Y.gpio[2], int, 0644);
module_param_named(CONFIG_Y_MOTOR_GPIO_D, Y.gpio[3], int, 0644);
module_param_named(CONFIG_Y_MOTOR_GPIO_OPP, Y.gpio_opp, int, 0644);
module_param_named(CONFIG_Y_MOTOR_GPIO_PI, Y.gpio_pi, int, 0644);
module_param_named(CONFIG_Y_MOTOR_MAX_SPEED, Y.max_speed, ushort, 0644);
module_param_named(CONFIG_Y_MOTOR_DIRECTION, Y.direction, int, 0644);
module_param_named(CONFIG_Y_MOTOR_FORWARD_DIRECTION, Y.forward_direction,
		   int, 0644);
module_param_named(CONFIG_Y_MOTOR_MODEL, Y.model, charp, 0644);
module_param_named(CONFIG_Y_MOTOR_START_ANGLE, Y.start_angle, short, 0644);
module_param_named(CONFIG_Y_MOTOR_END_ANGLE, Y.end_angle, short, 0644);
module_param_named(CONFIG_Y_MOTOR_PHY_START_ANGLE, Y.phy_start_angle, short,
		   0644);
module_param_named(CONFIG_Y_MOTOR_PHY_END_ANGLE, Y.phy_end_angle, short,
		   0644);
module_param_named(CONFIG_Y_MOTOR_CONSTRUCT_MASTER_TEETH, Y.master_teeth,
		   ushort, 0644);
module_param_named(CONFIG_Y_MOTOR_CONSTRUCT_SLAVE_TEETH, Y.slave_teeth,
		   ushort, 0644);
module_param_named(CONFIG_Y_MOTOR_ACC_AND_DEC_DISABLE, Y.acc_and_dec_disable,
		   int, 0644);
module_param_named(CONFIG_Y_MOTOR_BACKLASH_STEPS, Y.backlash_steps, ushort,
		   0644);
module_param_named(CONFIG_Y_MOTOR_CALI_SPEED, Y.cali_speed, ushort, 0644);
module_param_named(CONFIG_Y_MOTOR_PWM_SET, Y.pwm_set, int, 0644);
module_param_named(CONFIG_Y_MOTOR_PI_ANGLE, Y.pi_angle, short, 0644);
module_param_named(CONFIG_Y_MOTOR_PI_VALUE_IN_START, Y.pi_value_in_start,
		   short, 0644);
#undef X
#undef Y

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
