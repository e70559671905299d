// SPDX-License-Identifier: GPL-2.0
/*
 * kmsgbus: the bus's netlink protocol and its kernel endpoint (uid 0).
 *
 * The bus logic is the one shared with libmsgbus; this file gives it a
 * kernel transport table, feeds it what the netlink layer hands to port 0,
 * and offers the message-box calls to other kernel code.
 *
 * Serialisation.  Three kinds of callers share the one kernel endpoint:
 * processes, whose datagrams to port 0 run the input hook in their own
 * context; kernel code calling the exported msg_* functions, from any
 * number of threads; and the kernel endpoint itself, whose sends to an id
 * it serves (local delivery) come back into the input hook.
 *
 *  - input_lock lets one datagram at a time through the input hook: it
 *    guards pending_skb and the endpoint's receive buffer, and kernel
 *    callbacks run inside it.
 *  - The endpoint's own two locks (mutex, log_mutex of the shared logic)
 *    are real kernel mutexes here, so exports and reserved handlers use
 *    the handler table, the neighbour list and the send buffers one at a
 *    time, exactly as threads of a process do.  The shared logic never
 *    holds them while a callback runs.
 *  - A local delivery is never made while one of these locks is held.
 *    The send builds the datagram under the endpoint lock and queues it;
 *    it goes to port 0 when the sending task has released its last
 *    endpoint lock (still inside the send call, in the sender's context),
 *    or, when the sender is itself a callback inside the input hook,
 *    right after that hook has let go of input_lock.  So the hook is never
 *    entered by a task holding input_lock or an endpoint lock, and a kernel
 *    callback may even send to an id the kernel serves.  One task at a
 *    time delivers the queue (flush_lock), in order.
 *
 * Lock order: flush_lock, then input_lock, then log_mutex, then mutex.
 * The exports sleep; call them from process context.
 *
 * Departures.  A process that ends without its departure notice (killed,
 * crashed, or a socket that merely advertised and closed) leaves its
 * record here.  The netlink layer tells us of every released socket of the
 * protocol; the record of that port is then forgotten, by a work item, as
 * the notifier may run where the endpoint's mutex cannot be taken (an
 * atomic notifier chain on older kernels).
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/mutex.h>
#include <linux/ratelimit.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/skbuff.h>
#include <linux/netlink.h>
#include <linux/notifier.h>
#include <linux/workqueue.h>
#include <linux/moduleparam.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>

#include "dms_core.h"
#include "kmsgbus.h"
#include "qiro_compat.h"

#define KBUS_FD		1	/* the only descriptor of the kernel table */
#define KBUS_NL_TYPE	30	/* netlink type of what the kernel sends */

static struct sock *knl;
static struct mutex input_lock;
static struct sk_buff *pending_skb;	/* under input_lock */
static struct task_struct *hook_task;	/* holder of input_lock in the hook */
static int (*recv_hook)(int fd);

/* Local deliveries waiting for their sender to drop its locks. */
static struct sk_buff_head local_q;
static DEFINE_MUTEX(flush_lock);
static struct task_struct *flush_task;

/* An endpoint lock, with its holder so that a task can tell it holds one. */
struct kbus_lock {
	struct mutex lock;
	struct task_struct *owner;
	struct list_head link;
};

static LIST_HEAD(kbus_locks);
static DEFINE_SPINLOCK(kbus_locks_guard);

/*
 * The endpoint makes its mutex, then its log_mutex, and takes log_mutex
 * before mutex; each gets a lock class of its own, so that the lock
 * checker sees that order rather than one lock taken twice.
 */
static struct lock_class_key kbus_lock_keys[2];
static const char * const kbus_lock_names[2] = { "dms_mutex", "dms_log_mutex" };
static unsigned int kbus_locks_made;

/*
 * Ports released since the work item last ran.  Beyond the slots a
 * release is not queued: its record goes at the first send that finds the
 * port gone, or when a full table probes it.
 */
#define KBUS_GONE_SLOTS	256
static u32 gone_ports[KBUS_GONE_SLOTS];
static unsigned int gone_count;
static DEFINE_SPINLOCK(gone_lock);

static void kbus_forget_gone(struct work_struct *work);
static DECLARE_WORK(gone_work, kbus_forget_gone);

/* Datagrams dropped for a forged sender field; read-only parameter. */
static atomic_t forged_drops = ATOMIC_INIT(0);

static void kbus_err(const char *what)
{
	pr_err("%s | error\n", what);
}

static void kbus_flush_local(void);

/*
 * Under input_lock, as the input hook: a datagram from a port's new socket
 * is either taken in before (and took the port off the list), or after
 * its old record is gone.
 */
static void kbus_forget_gone(struct work_struct *work)
{
	u32 port;

	mutex_lock(&input_lock);
	WRITE_ONCE(hook_task, current);
	for (;;) {
		spin_lock(&gone_lock);
		if (gone_count == 0) {
			spin_unlock(&gone_lock);
			break;
		}
		port = gone_ports[--gone_count];
		spin_unlock(&gone_lock);
		if (g_msg_box_handler)
			dms_delete_neighbor(g_msg_box_handler, NULL, 0, port);
	}
	WRITE_ONCE(hook_task, NULL);
	mutex_unlock(&input_lock);
	kbus_flush_local();
}

static int kbus_released(struct notifier_block *nb, unsigned long event,
			 void *ptr)
{
	struct netlink_notify *n = ptr;

	if (event != NETLINK_URELEASE || n->protocol != NETLINK_DMS ||
	    !net_eq(n->net, &init_net) || n->portid == 0)
		return NOTIFY_DONE;
	spin_lock(&gone_lock);
	if (gone_count < KBUS_GONE_SLOTS)
		gone_ports[gone_count++] = n->portid;
	spin_unlock(&gone_lock);
	schedule_work(&gone_work);
	return NOTIFY_DONE;
}

static struct notifier_block kbus_release_nb = {
	.notifier_call = kbus_released,
};

/*
 * A port that speaks is alive: a new socket that took a released port
 * must not lose the record its advertisement is about to make.
 */
static void kbus_port_alive(u32 port)
{
	unsigned int i;

	spin_lock(&gone_lock);
	for (i = 0; i < gone_count; ) {
		if (gone_ports[i] == port)
			gone_ports[i] = gone_ports[--gone_count];
		else
			i++;
	}
	spin_unlock(&gone_lock);
}

static bool kbus_holds_lock(void)
{
	struct kbus_lock *l;
	bool held = false;

	spin_lock(&kbus_locks_guard);
	list_for_each_entry(l, &kbus_locks, link) {
		if (READ_ONCE(l->owner) == current) {
			held = true;
			break;
		}
	}
	spin_unlock(&kbus_locks_guard);
	return held;
}

/* Hands the queued local deliveries to port 0, when it is safe to. */
static void kbus_flush_local(void)
{
	struct sk_buff *skb;

	if (skb_queue_empty(&local_q))
		return;
	if (READ_ONCE(hook_task) == current ||
	    READ_ONCE(flush_task) == current || kbus_holds_lock())
		return;		/* the outer hook or flush delivers it */
	mutex_lock(&flush_lock);
	WRITE_ONCE(flush_task, current);
	while ((skb = skb_dequeue(&local_q)) != NULL) {
		if (knl)
			netlink_unicast(knl, skb, 0, MSG_DONTWAIT);
		else
			kfree_skb(skb);
	}
	WRITE_ONCE(flush_task, NULL);
	mutex_unlock(&flush_lock);
}

/*
 * Input hook: every datagram sent to port 0.  The header's sender field
 * must be the port of the socket that sent it: all legitimate traffic to
 * the kernel comes from an endpoint's main socket, bound to its uid, so a
 * datagram that names another uid is forged and is dropped unread.  The
 * sender's call still succeeds (the netlink layer has taken the datagram),
 * so the drop is counted and logged for whoever looks for it.
 */
static void kbus_input(struct sk_buff *skb)
{
	const struct nlmsghdr *nlh;

	if (!skb || skb->len < NLMSG_HDRLEN)
		return;
	nlh = nlmsg_hdr(skb);
	if (nlh->nlmsg_pid != NETLINK_CB(skb).portid) {
		atomic_inc(&forged_drops);
		pr_warn_ratelimited("forged sender: uid %u claimed by port %u, dropped | error\n",
				    nlh->nlmsg_pid, NETLINK_CB(skb).portid);
		return;
	}
	mutex_lock(&input_lock);
	if (READ_ONCE(gone_count))
		kbus_port_alive(nlh->nlmsg_pid);
	WRITE_ONCE(hook_task, current);
	pending_skb = skb;
	if (recv_hook)
		recv_hook(KBUS_FD);
	pending_skb = NULL;
	WRITE_ONCE(hook_task, NULL);
	mutex_unlock(&input_lock);
	kbus_flush_local();
}

static int knet_init(void)
{
	struct netlink_kernel_cfg cfg = {
		.groups = 0,
		.flags = NL_CFG_F_NONROOT_RECV | NL_CFG_F_NONROOT_SEND,
		.input = kbus_input,
	};

	if (knl)
		return KBUS_FD;
	mutex_init(&input_lock);
	knl = netlink_kernel_create(&init_net, NETLINK_DMS, &cfg);
	if (!knl) {
		kbus_err("netlink_kernel_create failed");
		return -1;
	}
	return KBUS_FD;
}

static int knet_fd_op(int fd)
{
	return 0;
}

static int knet_fd_int_op(int fd, int value)
{
	return 0;
}

static int knet_bind(int fd, uint32_t uid, uint32_t groups)
{
	return 0;
}

static int knet_send(int fd, void *msg, uint32_t len, uint32_t dst_port,
		     uint32_t groups, uint32_t sender)
{
	struct sk_buff *skb;
	struct nlmsghdr *nlh;
	int ret;

	if (fd != KBUS_FD || !msg || !knl) {
		kbus_err("network_send():invalid parameter");
		return -1;
	}
	/* Process context, under mutexes only (see dms_alloc). */
	skb = nlmsg_new(len, GFP_KERNEL);
	if (!skb) {
		kbus_err("nlmsg_new() failed");
		return -1;
	}
	/* nlmsg_put fails on a buffer with less room than NLMSG_SPACE(len). */
	nlh = nlmsg_put(skb, 0, 0, KBUS_NL_TYPE, len, 0);
	if (!nlh) {
		kfree_skb(skb);
		kbus_err("nlmsg_put() failed");
		return -1;
	}
	/* The bus's length field holds the message alone. */
	nlh->nlmsg_len = len;
	memcpy(nlmsg_data(nlh), msg, len);

	if (groups) {
		ret = netlink_broadcast(knl, skb, 0, ffs(groups), GFP_KERNEL);
		/* A notice that no process listens to has still gone out. */
		if (ret == -ESRCH)
			ret = 0;
	} else if (dst_port == 0) {
		/* To ourselves: delivered once our locks are dropped. */
		skb_queue_tail(&local_q, skb);
		ret = 0;
	} else {
		ret = netlink_unicast(knl, skb, dst_port, MSG_DONTWAIT);
	}
	if (ret < 0) {
		kbus_err("error:sock_send_netlink return < 0");
		/* The one failure the bus logic tells apart: a port gone. */
		return ret == -ECONNREFUSED ? ret : -1;
	}
	return 0;
}

/*
 * Takes the datagram the input hook holds.  Only the task running the
 * hook may: a kernel caller of msg_recv_handler elsewhere finds nothing.
 */
static int knet_receive(int fd, void *buf, uint32_t max, uint32_t *len,
			uint32_t *sender)
{
	const struct nlmsghdr *nlh;
	struct sk_buff *skb;

	if (fd != KBUS_FD || !buf || !len || !sender)
		return -1;
	if (READ_ONCE(hook_task) != current || !pending_skb)
		return -1;
	skb = pending_skb;
	pending_skb = NULL;
	nlh = nlmsg_hdr(skb);
	/* Checked before anything is copied. */
	if (nlh->nlmsg_len > max || nlh->nlmsg_len > skb->len - NLMSG_HDRLEN)
		return -1;
	memcpy(buf, nlmsg_data(nlh), nlh->nlmsg_len);
	/* The padding a user datagram carries, so that the tail is clean. */
	memset((u8 *)buf + nlh->nlmsg_len, 0,
	       min_t(u32, NLMSG_ALIGN(nlh->nlmsg_len), max) - nlh->nlmsg_len);
	*len = nlh->nlmsg_len;
	*sender = nlh->nlmsg_pid;
	return 0;
}

static int knet_release(int fd)
{
	if (knl) {
		netlink_kernel_release(knl);
		knl = NULL;
	}
	return 0;
}

static int knet_init_mutex(void **handle)
{
	struct kbus_lock *l;

	if (!handle)
		return -1;
	l = kzalloc(sizeof(*l), GFP_KERNEL);
	if (!l)
		return -1;
	__mutex_init(&l->lock, kbus_lock_names[kbus_locks_made % 2],
		     &kbus_lock_keys[kbus_locks_made % 2]);
	kbus_locks_made++;
	spin_lock(&kbus_locks_guard);
	list_add(&l->link, &kbus_locks);
	spin_unlock(&kbus_locks_guard);
	*handle = l;
	return 0;
}

static int knet_destroy_mutex(void **handle)
{
	struct kbus_lock *l;

	if (!handle)
		return -1;
	l = *handle;
	if (l) {
		spin_lock(&kbus_locks_guard);
		list_del(&l->link);
		spin_unlock(&kbus_locks_guard);
		mutex_destroy(&l->lock);
		kfree(l);
	}
	*handle = NULL;
	return 0;
}

static void knet_lock(void *handle)
{
	struct kbus_lock *l = handle;

	if (!l)
		return;
	mutex_lock(&l->lock);
	WRITE_ONCE(l->owner, current);
}

static void knet_unlock(void *handle)
{
	struct kbus_lock *l = handle;

	if (!l)
		return;
	WRITE_ONCE(l->owner, NULL);
	mutex_unlock(&l->lock);
	kbus_flush_local();
}

network_module g_network_module = {
	.network_init = knet_init,
	.network_set_nonblocking = knet_fd_op,
	.network_set_rcvbuf = knet_fd_int_op,
	.network_set_sndtimeo = knet_fd_int_op,
	.network_bind = knet_bind,
	.network_send = knet_send,
	.network_receive = knet_receive,
	.network_release = knet_release,
	.init_mutex = knet_init_mutex,
	.destroy_mutex = knet_destroy_mutex,
	.send_mutex_lock = knet_lock,
	.send_mutex_unlock = knet_unlock,
};

s32 k_time(s32 *t)
{
	s32 now;

	if (!t)
		return 0;
	now = (s32)ktime_get_real_seconds();
	*t = now;
	return now;
}
EXPORT_SYMBOL(k_time);

struct tm *k_localtime(const s32 *t, struct tm *tm)
{
	struct tm v;

	if (!t || !tm)
		return NULL;
	qiro_time_to_tm((s64)*t, K_TZ_OFFSET, &v);
	tm->tm_sec = v.tm_sec;
	tm->tm_min = v.tm_min;
	tm->tm_hour = v.tm_hour;
	tm->tm_mday = v.tm_mday;
	tm->tm_mon = v.tm_mon;
	tm->tm_year = v.tm_year;
	return tm;
}
EXPORT_SYMBOL(k_localtime);

/* The message-box calls of the shared logic, on the kernel endpoint. */
EXPORT_SYMBOL(msg_attach_handler);
EXPORT_SYMBOL(msg_detach_handler);
EXPORT_SYMBOL(msg_get_fd);
EXPORT_SYMBOL(msg_recv_handler);
EXPORT_SYMBOL(msg_send);
EXPORT_SYMBOL(msg_sendto);
EXPORT_SYMBOL(msg_push_log);
EXPORT_SYMBOL(msg_debug);

static int forged_drops_get(char *buf, const struct kernel_param *kp)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", atomic_read(&forged_drops));
}

static const struct kernel_param_ops forged_drops_ops = {
	.get = forged_drops_get,
};
module_param_cb(forged_drops, &forged_drops_ops, NULL, 0444);
MODULE_PARM_DESC(forged_drops, "datagrams dropped for a forged sender");

/* Records of other endpoints the kernel endpoint holds; read-only. */
static int neighbors_get(char *buf, const struct kernel_param *kp)
{
	struct dms_handler *h = g_msg_box_handler;
	unsigned int n = 0;

	if (h) {
		knet_lock(h->mutex);
		n = h->neighbor_count;
		knet_unlock(h->mutex);
	}
	return scnprintf(buf, PAGE_SIZE, "%u\n", n);
}

static const struct kernel_param_ops neighbors_ops = {
	.get = neighbors_get,
};
module_param_cb(neighbors, &neighbors_ops, NULL, 0444);
MODULE_PARM_DESC(neighbors, "records of other endpoints held");

static int __init kmsgbus_init(void)
{
	int ret;

	skb_queue_head_init(&local_q);
	recv_hook = msg_recv_handler;
	if (msg_box_init(0) < 0) {
		/* A creation that failed has released the socket. */
		knet_release(KBUS_FD);
		return -ENOMEM;
	}
	ret = netlink_register_notifier(&kbus_release_nb);
	if (ret < 0) {
		dms_destroy_handler(g_msg_box_handler);
		g_msg_box_handler = NULL;
		knet_release(KBUS_FD);
		return ret;
	}
	return 0;
}

/*
 * Unload destroys the kernel endpoint, not only the socket: its records
 * are freed and nothing of it outlives the module.  Its departure notice
 * reaches nobody, as every open bus socket holds a reference on this
 * module: unload is possible only once no process has one.
 */
static void __exit kmsgbus_exit(void)
{
	/* No notice runs after this, and no work item after the cancel. */
	netlink_unregister_notifier(&kbus_release_nb);
	cancel_work_sync(&gone_work);
	dms_destroy_handler(g_msg_box_handler);
	g_msg_box_handler = NULL;
	knet_release(KBUS_FD);
	skb_queue_purge(&local_q);
}

module_init(kmsgbus_init);
module_exit(kmsgbus_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kmsgbus");
