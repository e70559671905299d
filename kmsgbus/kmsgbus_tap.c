// SPDX-License-Identifier: GPL-2.0
/*
 * kmsgbus_tap: copies the bus's datagrams to the netlink monitor devices.
 *
 * A debug aid, never loaded by default.  The netlink layer copies every
 * datagram it delivers to the monitor devices (nlmon), but only for its
 * own list of protocols, which leaves the bus's out.  While a monitor
 * device is up the layer hands each delivered datagram to its tap
 * function, __netlink_deliver_tap(), before that list is consulted; a
 * probe there sees exactly what a monitor would, with the skb owned by
 * the receiving socket, and gives the copy the same form: protocol field
 * the netlink protocol, packet type PACKET_KERNEL when the kernel
 * endpoint receives it and PACKET_USER otherwise, sent out on every
 * monitor device of the receiver's namespace.
 *
 * The probe's handler runs in the exception that hit the probe, with
 * interrupts off, so it only copies the datagram (GFP_ATOMIC) into a
 * bounded queue; a work item transmits.  A full queue (or no memory)
 * drops the copy and counts it (the parameter "dropped", and a warning
 * from the work item).
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/kprobes.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <linux/rcupdate.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include <net/net_namespace.h>
#include <net/sock.h>

#include "libmsgbus.h"

/* Bounds of what waits for the work item: a burst beyond them is dropped. */
#define TAP_MAX_QUEUED	512
#define TAP_MAX_BYTES	(1024 * 1024)

/* Where the namespace of the receiving socket is kept while queued. */
struct tap_cb {
	struct net *net;
};

#define TAP_CB(skb)	((struct tap_cb *)(skb)->cb)

/*
 * tap_lock guards the room taken in the queue (taken before a copy goes
 * in, given back after it came out) and the count of drops.
 */
static DEFINE_SPINLOCK(tap_lock);
static struct sk_buff_head tap_q;
static unsigned int tap_queued;
static unsigned int tap_bytes;
static unsigned long dropped;
static unsigned long dropped_told;	/* the work item's alone */

module_param(dropped, ulong, 0444);
MODULE_PARM_DESC(dropped, "copies dropped: queue full, or no memory");

static void tap_work_fn(struct work_struct *work);
static DECLARE_WORK(tap_work, tap_work_fn);

/* The tap function's first argument is the skb, in r0. */
#ifndef CONFIG_ARM
#error "kmsgbus_tap reads the probed function's argument from ARM registers"
#endif
#define TAP_ARG0(regs)	((regs)->ARM_r0)

static void tap_free(struct sk_buff *c)
{
	put_net(TAP_CB(c)->net);
	consume_skb(c);
}

static void tap_give_back(unsigned int len)
{
	unsigned long flags;

	spin_lock_irqsave(&tap_lock, flags);
	tap_queued--;
	tap_bytes -= len;
	spin_unlock_irqrestore(&tap_lock, flags);
}

static void tap_count_drop(void)
{
	unsigned long flags;

	spin_lock_irqsave(&tap_lock, flags);
	dropped++;
	spin_unlock_irqrestore(&tap_lock, flags);
}

/*
 * A socket the kernel made for itself (the bus's kernel endpoint) holds no
 * reference on its namespace; every socket of a process does.
 */
static bool tap_kernel_sock(const struct sock *sk)
{
	return !sk->sk_net_refcnt;
}

static int tap_pre(struct kprobe *p, struct pt_regs *regs)
{
	struct sk_buff *skb = (struct sk_buff *)TAP_ARG0(regs);
	struct sock *sk = skb->sk;
	struct sk_buff *c;
	unsigned long flags;
	bool room = false;

	if (!sk || sk->sk_protocol != NETLINK_DMS)
		return 0;
	if (skb->len > TAP_MAX_BYTES) {
		tap_count_drop();
		return 0;
	}
	/* A copy, not a clone: the original's head may be vmalloc()ed. */
	c = alloc_skb(skb->len, GFP_ATOMIC);
	if (!c) {
		tap_count_drop();
		return 0;
	}
	if (skb_copy_bits(skb, 0, skb_put(c, skb->len), skb->len)) {
		kfree_skb(c);
		tap_count_drop();
		return 0;
	}
	c->protocol = htons((u16)sk->sk_protocol);
	c->pkt_type = tap_kernel_sock(sk) ? PACKET_KERNEL : PACKET_USER;
	skb_reset_network_header(c);

	spin_lock_irqsave(&tap_lock, flags);
	if (tap_queued < TAP_MAX_QUEUED &&
	    tap_bytes + c->len <= TAP_MAX_BYTES) {
		tap_queued++;
		tap_bytes += c->len;
		room = true;
	} else {
		dropped++;
	}
	spin_unlock_irqrestore(&tap_lock, flags);
	/* The receiver holds its namespace: it is not going away here. */
	TAP_CB(c)->net = room ? maybe_get_net(sock_net(sk)) : NULL;
	if (!TAP_CB(c)->net) {
		if (room)
			tap_give_back(c->len);
		kfree_skb(c);
		return 0;
	}
	skb_queue_tail(&tap_q, c);
	schedule_work(&tap_work);
	return 0;
}

static struct kprobe tap_probe = {
	.symbol_name = "__netlink_deliver_tap",
	.pre_handler = tap_pre,
};

static struct sk_buff *tap_dequeue(void)
{
	struct sk_buff *c = skb_dequeue(&tap_q);

	if (c)
		tap_give_back(c->len);
	return c;
}

/* Every monitor device that is up in the namespace gets a copy. */
static void tap_xmit(struct sk_buff *c)
{
	struct net_device *dev;
	struct sk_buff *n;

	rcu_read_lock();
	for_each_netdev_rcu(TAP_CB(c)->net, dev) {
		if (dev->type != ARPHRD_NETLINK || !netif_running(dev))
			continue;
		n = skb_clone(c, GFP_ATOMIC);
		if (!n) {
			tap_count_drop();
			break;
		}
		n->dev = dev;
		dev_queue_xmit(n);
	}
	rcu_read_unlock();
}

static void tap_work_fn(struct work_struct *work)
{
	struct sk_buff *c;
	unsigned long drops, flags;

	while ((c = tap_dequeue())) {
		tap_xmit(c);
		tap_free(c);
	}
	spin_lock_irqsave(&tap_lock, flags);
	drops = dropped;
	spin_unlock_irqrestore(&tap_lock, flags);
	if (drops != dropped_told) {
		pr_warn("kmsgbus_tap: %lu copies dropped so far\n", drops);
		dropped_told = drops;
	}
}

static int __init kmsgbus_tap_init(void)
{
	int ret;

	skb_queue_head_init(&tap_q);
	ret = register_kprobe(&tap_probe);
	if (ret) {
		pr_err("kmsgbus_tap: no probe on %s: %d\n",
		       tap_probe.symbol_name, ret);
		return ret;
	}
	pr_info("kmsgbus_tap: copying protocol %d to the netlink monitors\n",
		NETLINK_DMS);
	return 0;
}

/* No handler runs after the probe is gone, so no work is queued after it. */
static void __exit kmsgbus_tap_exit(void)
{
	struct sk_buff *c;

	unregister_kprobe(&tap_probe);
	cancel_work_sync(&tap_work);
	while ((c = tap_dequeue()))
		tap_free(c);
}

module_init(kmsgbus_tap_init);
module_exit(kmsgbus_tap_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kmsgbus_tap: the bus's datagrams on the netlink monitors");
