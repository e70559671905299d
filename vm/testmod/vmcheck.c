// SPDX-License-Identifier: GPL-2.0
/*
 * Smallest out-of-tree module: proves in the "platform" scenario that a
 * module built against vm/kernel-tree loads, takes a parameter and unloads.
 * With node=1 it also registers a device, /dev/vmcheck, for as long as it
 * is loaded: a device that comes and goes, on every kernel, for the device
 * manager's scenarios.
 */
#include <linux/init.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/miscdevice.h>
#include <linux/fs.h>

static int token;
module_param(token, int, 0444);
MODULE_PARM_DESC(token, "echoed in the load message");

static bool node;
module_param(node, bool, 0444);
MODULE_PARM_DESC(node, "register the device /dev/vmcheck");

static const struct file_operations vmcheck_fops = {
	.owner = THIS_MODULE,
};

static struct miscdevice vmcheck_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "vmcheck",
	.fops = &vmcheck_fops,
};

static int __init vmcheck_init(void)
{
	int ret;

	if (node) {
		ret = misc_register(&vmcheck_dev);
		if (ret)
			return ret;
	}
	pr_info("vmcheck: loaded, token=%d\n", token);
	return 0;
}

static void __exit vmcheck_exit(void)
{
	if (node)
		misc_deregister(&vmcheck_dev);
	pr_info("vmcheck: unloaded\n");
}

module_init(vmcheck_init);
module_exit(vmcheck_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("virtual device module loading check");
