// SPDX-License-Identifier: GPL-2.0
/*
 * Smallest out-of-tree module: proves in the "platform" scenario that a
 * module built against vm/kernel-tree loads, takes a parameter and unloads.
 */
#include <linux/init.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

static int token;
module_param(token, int, 0444);
MODULE_PARM_DESC(token, "echoed in the load message");

static int __init vmcheck_init(void)
{
	pr_info("vmcheck: loaded, token=%d\n", token);
	return 0;
}

static void __exit vmcheck_exit(void)
{
	pr_info("vmcheck: unloaded\n");
}

module_init(vmcheck_init);
module_exit(vmcheck_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("virtual device module loading check");
