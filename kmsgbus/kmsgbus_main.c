// SPDX-License-Identifier: GPL-2.0
/*
 * kmsgbus: the bus's netlink protocol and its kernel endpoint.
 *
 * For now the module carries the shared bus logic and a transport table
 * whose operations all fail, so no endpoint can come up yet; the kernel
 * transport takes its place.
 */
#include <linux/module.h>
#include <linux/init.h>

#include "dms_core.h"

static int knet_init(void)
{
	return -1;
}

static int knet_fd_op(int fd)
{
	return -1;
}

static int knet_fd_int_op(int fd, int value)
{
	return -1;
}

static int knet_bind(int fd, uint32_t uid, uint32_t groups)
{
	return -1;
}

static int knet_send(int fd, void *msg, uint32_t len, uint32_t dst_port,
		     uint32_t groups, uint32_t sender)
{
	return -1;
}

static int knet_receive(int fd, void *buf, uint32_t max, uint32_t *len,
			uint32_t *sender)
{
	return -1;
}

static int knet_mutex_op(void **handle)
{
	if (!handle)
		return -1;
	*handle = NULL;
	return 0;
}

static void knet_lock_op(void *handle)
{
}

network_module g_network_module = {
	.network_init = knet_init,
	.network_set_nonblocking = knet_fd_op,
	.network_set_rcvbuf = knet_fd_int_op,
	.network_set_sndtimeo = knet_fd_int_op,
	.network_bind = knet_bind,
	.network_send = knet_send,
	.network_receive = knet_receive,
	.network_release = knet_fd_op,
	.init_mutex = knet_mutex_op,
	.destroy_mutex = knet_mutex_op,
	.send_mutex_lock = knet_lock_op,
	.send_mutex_unlock = knet_lock_op,
};

static int __init kmsgbus_init(void)
{
	return 0;
}

static void __exit kmsgbus_exit(void)
{
}

module_init(kmsgbus_init);
module_exit(kmsgbus_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kmsgbus");
