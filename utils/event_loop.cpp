/*
 * The event loop: one thread waits with select on the registered
 * descriptors and runs millisecond timers.  Other threads may add and
 * delete at any time; a timer added from elsewhere wakes a waiting loop
 * through the loop's own datagram socket (the trigger socket).
 *
 * The wake-up rule.  A datagram costs the adder a system call and the loop
 * a pass, so one is sent only when it can shorten a wait: when the loop
 * has fixed the wait of its next select (or is in it) and no datagram is
 * queued yet.  Both flags live under the lock:
 * - `waiting` is set by the timer step as it fixes the next wait, and
 *   cleared when the loop takes the lock again after the wait.  An add
 *   while it is clear is seen by a timer step still to come, which
 *   reckons the wait from the heap as it then is.
 * - `wake_queued` is set with each datagram sent and cleared when the loop
 *   drains the trigger whole, under the lock, at the latest in its timer
 *   step: one queued datagram ends the wait as well as many would.
 * Nothing is lost between the two: an add after the wait is fixed finds
 * `waiting` set, and either sends or finds a datagram that will end the
 * select at once.
 */
#include "libutils.h"
#include "event_loop_internal.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#define INET_NAME_MAX 16
#define INET_DEFAULT_NAME "inet_loop"
/* Longest wait of one pass, and the floor of a wait on timers. */
#define INET_MAX_WAIT_US 1000000ULL
#define INET_MIN_WAIT_US 1000ULL
#define INET_UNQUEUED SIZE_MAX

struct inet_timer {
	list_link link; /* first member; on the dead list once deleted */
	int id;
	int mode;
	uint64_t interval;   /* ms */
	uint64_t expiry;     /* us of the monotonic clock */
	inet_timer_cb callback; /* null once deleted */
	void *arg;
	uint64_t seq;     /* order of the adds: due timers run newest first */
	size_t heap_pos;  /* INET_UNQUEUED while out of the heap */
	hlist_link id_link;
};

struct inet_socket {
	list_link link; /* first member; in the socket list, newest first */
	int id;
	int fd; /* -1 once deleted */
	inet_socket_cb callback; /* null once deleted */
	inet_fill_hook fill_hook;
	inet_after_hook after_hook;
	uint64_t seq;   /* order of the adds: ready ones run newest first */
	list_link dead; /* on the dead list once deleted */
	hlist_link id_link;
};

struct timer_slot {
	uint64_t expiry;
	inet_timer *timer;
};

/*
 * The ids of one kind of record, hashed: every record from its add until
 * it is freed, deleted ones included, so that an id never names two
 * records at once.  The bucket count is a power of two, at least the
 * record count.
 */
struct id_table {
	hlist_bucket *buckets;
	size_t size;
	size_t count;
};

struct inet_handler {
	list_link sockets; /* newest first; deleted records until freed */
	list_link dead_sockets;
	int initialized;
	int running; /* read and cleared across threads: atomic access only */
	pthread_mutex_t lock; /* recursive: callbacks may add and delete */
	pthread_mutexattr_t lock_attr;
	/* The trigger: the two ends of an unnamed datagram pair.  The loop
	 * waits on trigger_fd; a wake-up is sent on trigger_wake_fd. */
	int trigger_fd;
	int trigger_wake_fd;
	bool waiting;       /* the next wait is fixed: see the wake-up rule */
	bool wake_queued;   /* a wake-up datagram not yet drained */
	uint32_t id_random; /* state of the ids' source, never 0 */
	char name[INET_NAME_MAX + 1];

	/* Pending timers by expiry: a binary heap, earliest first.  Its
	 * array and the scratch array of one pass's due timers hold as many
	 * entries as there are timer records. */
	timer_slot *heap;
	size_t heap_len;
	size_t heap_cap;
	inet_timer **due;
	list_link dead_timers; /* deleted, freed by the next pass */
	uint64_t timer_seq;
	id_table timer_ids;

	/* The live record of each descriptor, and the read set they make;
	 * while no live record has a fill hook, that set is the pass's, and
	 * while none has an after hook, the ready records are found from the
	 * sets instead of walking the list. */
	inet_socket *by_fd[FD_SETSIZE];
	fd_set watched;
	int watched_max; /* -1: none */
	int fill_hooks;
	int after_hooks;
	inet_socket *ready[FD_SETSIZE];
	uint64_t socket_seq;
	id_table socket_ids;
};

static inet_handler *g_inet_handler;

namespace {

void lock(inet_handler *h) { pthread_mutex_lock(&h->lock); }
void unlock(inet_handler *h) { pthread_mutex_unlock(&h->lock); }

template <typename Record> Record *record_of(hlist_link *node)
{
	return reinterpret_cast<Record *>(reinterpret_cast<char *>(node) -
					  offsetof(Record, id_link));
}

size_t id_bucket(const id_table *t, int id)
{
	return (size_t)(uint32_t)id & (t->size - 1);
}

/* Any record with this id, deleted or not. */
template <typename Record> Record *id_find(id_table *t, int id)
{
	if (t->size == 0)
		return nullptr;
	for (hlist_link *n = t->buckets[id_bucket(t, id)].first; n != nullptr;
	     n = n->next) {
		Record *r = record_of<Record>(n);
		if (r->id == id)
			return r;
	}
	return nullptr;
}

/* Room for one more record; false when memory is short. */
template <typename Record> bool id_reserve(id_table *t)
{
	if (t->count < t->size)
		return true;
	size_t size = t->size != 0 ? t->size * 2 : 16;
	hlist_bucket *b = static_cast<hlist_bucket *>(calloc(size, sizeof(*b)));
	if (b == nullptr)
		return false;
	hlist_bucket *old = t->buckets;
	size_t old_size = t->size;
	t->buckets = b;
	t->size = size;
	for (size_t i = 0; i < old_size; i++) {
		while (old[i].first != nullptr) {
			hlist_link *n = old[i].first;
			hlist_del(n);
			hlist_add_head(n, &b[id_bucket(t, record_of<Record>(n)->id)]);
		}
	}
	free(old);
	return true;
}

/*
 * The loop's own pseudo-random source (xorshift), seeded from random()
 * when the loop is made and drawn under its lock.  random() itself takes
 * a lock of its own per call, which on the board was a tenth of an add.
 */
uint32_t next_random(uint32_t *state)
{
	uint32_t x = *state;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	*state = x;
	return x;
}

/*
 * A pseudo-random id, redrawn while it is -1 or taken by any record of the
 * table.  Called with the lock held, after id_reserve.
 */
template <typename Record>
int draw_id(id_table *t, uint32_t *state, Record *self)
{
	for (;;) {
		uint32_t v = next_random(state) ^ (uint32_t)(uintptr_t)self;
		int id = (int)(v & 0x7fffffffU);
		if (id == -1 || id_find<Record>(t, id) != nullptr)
			continue;
		self->id = id;
		hlist_add_head(&self->id_link, &t->buckets[id_bucket(t, id)]);
		t->count++;
		return id;
	}
}

void id_remove(id_table *t, hlist_link *node)
{
	hlist_del(node);
	t->count--;
}

/* ---- the timer heap ---- */

/* Each entry keeps its timer's expiry, so that sifting compares without
 * visiting the records.  Equal expiries may leave in any order: a pass
 * takes every due timer and orders them itself. */
void heap_set(inet_handler *h, size_t i, const timer_slot &e)
{
	h->heap[i] = e;
	e.timer->heap_pos = i;
}

void heap_up(inet_handler *h, size_t i)
{
	timer_slot e = h->heap[i];
	while (i > 0) {
		size_t parent = (i - 1) / 2;
		if (h->heap[parent].expiry <= e.expiry)
			break;
		heap_set(h, i, h->heap[parent]);
		i = parent;
	}
	heap_set(h, i, e);
}

void heap_down(inet_handler *h, size_t i)
{
	timer_slot e = h->heap[i];
	for (;;) {
		size_t child = 2 * i + 1;
		if (child >= h->heap_len)
			break;
		if (child + 1 < h->heap_len &&
		    h->heap[child + 1].expiry < h->heap[child].expiry)
			child++;
		if (h->heap[child].expiry >= e.expiry)
			break;
		heap_set(h, i, h->heap[child]);
		i = child;
	}
	heap_set(h, i, e);
}

/* The heap never needs to grow here: it has room for every record. */
void heap_push(inet_handler *h, inet_timer *t)
{
	size_t i = h->heap_len++;
	h->heap[i].expiry = t->expiry;
	h->heap[i].timer = t;
	heap_up(h, i);
}

void heap_remove(inet_handler *h, inet_timer *t)
{
	size_t i = t->heap_pos;
	t->heap_pos = INET_UNQUEUED;
	size_t last = --h->heap_len;
	if (i == last)
		return;
	heap_set(h, i, h->heap[last]);
	if (i > 0 && h->heap[i].expiry < h->heap[(i - 1) / 2].expiry)
		heap_up(h, i);
	else
		heap_down(h, i);
}

/* Room in the heap and the due array for one more record. */
bool heap_reserve(inet_handler *h)
{
	if (h->timer_ids.count < h->heap_cap)
		return true;
	size_t cap = h->heap_cap != 0 ? h->heap_cap * 2 : 16;
	timer_slot *heap = static_cast<timer_slot *>(
		realloc(h->heap, cap * sizeof(*heap)));
	if (heap == nullptr)
		return false;
	h->heap = heap;
	inet_timer **due = static_cast<inet_timer **>(
		realloc(h->due, cap * sizeof(*due)));
	if (due == nullptr)
		return false; /* the larger heap is kept, unused */
	h->due = due;
	h->heap_cap = cap;
	return true;
}

/*
 * The trigger socket; prints the failing step.  Returns -1 on failure.
 * An unnamed pair, not a socket bound to a path: nothing in the file
 * system (nor in the abstract namespace, where any process may bind the
 * name first) can be planted in its way, nobody outside the process can
 * send to it, and nothing is left behind when the process ends.
 */
int open_trigger(inet_handler *h)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) < 0) {
		printf("create sock failed!\n");
		return -1;
	}
	/* Its receiving end is put into select sets: it must fit one. */
	if (sv[0] >= FD_SETSIZE) {
		printf("trigger sock %d above FD_SETSIZE!\n", sv[0]);
		close(sv[0]);
		close(sv[1]);
		return -1;
	}
	if (sock_non_block(sv[0]) < 0 || sock_non_block(sv[1]) < 0) {
		printf("udp set nonblock socket failed!\n");
		close(sv[0]);
		close(sv[1]);
		return -1;
	}
	h->trigger_fd = sv[0];
	h->trigger_wake_fd = sv[1];
	return 0;
}

/* Wakes a loop that waits, or is about to, unless a wake-up is already
 * queued (the rule at the top).  Called with the lock held. */
void wake(inet_handler *h)
{
	if (!h->waiting || h->wake_queued || h->trigger_wake_fd < 0)
		return;
	/* A failed send leaves the flag clear, so the next add tries again. */
	if (send(h->trigger_wake_fd, " ", 1, MSG_DONTWAIT) == 1)
		h->wake_queued = true;
}

/* Empties the trigger's queue, however many datagrams it holds.  Called
 * by the loop with the lock held. */
void drain_trigger(inet_handler *h)
{
	char buf[32];
	while (recv(h->trigger_fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
	}
	h->wake_queued = false;
}

/* The waits of a pass are at most INET_MAX_WAIT_US: split in 32 bits, as a
 * 64-bit division is a long library call on ARMv5. */
struct timeval to_timeval(uint64_t us)
{
	uint32_t v = (uint32_t)std::min<uint64_t>(us, INET_MAX_WAIT_US);
	struct timeval tv;
	tv.tv_sec = (time_t)(v / 1000000U);
	tv.tv_usec = (suseconds_t)(v % 1000000U);
	return tv;
}

void sleep_us(uint64_t us)
{
	struct timeval tv = to_timeval(us);
	struct timespec ts;
	ts.tv_sec = tv.tv_sec;
	ts.tv_nsec = (long)tv.tv_usec * 1000L;
	while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
	}
}

/* Records deleted since the last pass; no walk is under way. */
void free_dead_sockets(inet_handler *h)
{
	list_link *pos, *n;
	list_for_each_safe(pos, n, &h->dead_sockets) {
		inet_socket *s = reinterpret_cast<inet_socket *>(
			reinterpret_cast<char *>(pos) - offsetof(inet_socket, dead));
		list_del(&s->dead);
		list_del(&s->link);
		id_remove(&h->socket_ids, &s->id_link);
		free(s);
	}
}

/* Steps 1-3 of a pass: the descriptor sets.  Returns the highest fd. */
int build_sets(inet_handler *h, fd_set *rd, fd_set *wr)
{
	int highest = -1;
	lock(h);
	free_dead_sockets(h);
	if (h->fill_hooks == 0) {
		/* The same set as the walk below would make. */
		*rd = h->watched;
		highest = h->watched_max;
	} else {
		list_link *pos;
		list_for_each(pos, &h->sockets) {
			inet_socket *s = reinterpret_cast<inet_socket *>(pos);
			if (s->callback == nullptr)
				continue; /* deleted by a hook of this walk */
			highest = sock_fd_add(s->fd, highest, rd);
			if (s->fill_hook != nullptr) {
				int r = s->fill_hook(highest, rd, wr);
				/* select could not be told about a higher
				 * descriptor without reading past the sets. */
				if (r < FD_SETSIZE)
					highest = r;
			}
		}
	}
	if (h->trigger_fd >= 0)
		highest = sock_fd_add(h->trigger_fd, highest, rd);
	unlock(h);
	return highest;
}

typedef unsigned long fd_word;
#define FD_WORD_BITS (8 * sizeof(fd_word))
static_assert(sizeof(fd_set) * 8 == FD_SETSIZE && FD_SETSIZE % FD_WORD_BITS == 0,
	      "fd_set is a plain bit array");

/*
 * The live records whose descriptor is set in either set, newest first.
 * All of both sets is read: a fill hook may have set descriptors that
 * select was not told about, and those stay set as the hook left them.
 */
size_t find_ready(inet_handler *h, const fd_set *rd, const fd_set *wr)
{
	fd_word r[FD_SETSIZE / FD_WORD_BITS], w[FD_SETSIZE / FD_WORD_BITS];
	memcpy(r, rd, sizeof(r));
	memcpy(w, wr, sizeof(w));
	size_t n = 0;
	for (size_t i = 0; i < FD_SETSIZE / FD_WORD_BITS; i++) {
		for (fd_word bits = r[i] | w[i]; bits != 0; bits &= bits - 1) {
			size_t fd = i * FD_WORD_BITS + (size_t)__builtin_ctzl(bits);
			if (h->by_fd[fd] != nullptr)
				h->ready[n++] = h->by_fd[fd];
		}
	}
	std::sort(h->ready, h->ready + n,
		  [](const inet_socket *a, const inet_socket *b) { return a->seq > b->seq; });
	return n;
}

/* Step 5: callbacks of the ready descriptors, then every after hook. */
void dispatch_sockets(inet_handler *h, fd_set *rd, fd_set *wr)
{
	lock(h);
	h->waiting = false;
	if (h->trigger_fd >= 0 && FD_ISSET(h->trigger_fd, rd))
		drain_trigger(h);
	if (h->after_hooks == 0) {
		/* Without after hooks, only the ready records are visited, in
		 * the order of the list.  One deleted by an earlier callback
		 * is skipped; one added by a callback waits for the next
		 * pass, as in the walk. */
		size_t n = find_ready(h, rd, wr);
		for (size_t i = 0; i < n; i++) {
			inet_socket *s = h->ready[i];
			if (s->callback != nullptr)
				s->callback(s->fd);
		}
		unlock(h);
		return;
	}
	list_link *pos, *n;
	list_for_each_safe(pos, n, &h->sockets) {
		inet_socket *s = reinterpret_cast<inet_socket *>(pos);
		if (s->callback == nullptr)
			continue; /* freed by the next pass */
		if (s->fd >= 0 && s->fd < FD_SETSIZE &&
		    (FD_ISSET(s->fd, rd) || FD_ISSET(s->fd, wr)))
			s->callback(s->fd);
		/* Also when the callback has just deleted its own record: a
		 * deletion only marks it, and records are freed only by this
		 * thread at the start of a pass, so it is still allocated. */
		if (s->after_hook != nullptr)
			s->after_hook(rd);
	}
	unlock(h);
}

/* Records deleted since the last pass; no call of them is under way. */
void free_dead_timers(inet_handler *h)
{
	list_link *pos, *n;
	list_for_each_safe(pos, n, &h->dead_timers) {
		inet_timer *t = reinterpret_cast<inet_timer *>(pos);
		list_del(pos);
		id_remove(&h->timer_ids, &t->id_link);
		free(t);
	}
}

/*
 * Step 6: due timers.  Returns the time to the next expiry, capped at 1 s;
 * *empty tells whether no timer is pending afterwards.  The clock is read
 * once: a read is a system call on the board, and every due timer and the
 * catch-up of a repeating one are reckoned from that one reading.  The
 * due timers leave the heap first and run in the order of the adds,
 * newest first; a timer that falls due while they run waits for the next
 * pass, which its expiry shortens.
 */
uint64_t run_timers(inet_handler *h, bool *empty)
{
	uint64_t limit = INET_MAX_WAIT_US;
	lock(h);
	/* Callbacks below add without wake-ups.  One that came after the
	 * last select returned is drained here rather than by a pass. */
	h->waiting = false;
	if (h->wake_queued)
		drain_trigger(h);
	free_dead_timers(h);
	uint64_t now = qiro_get_us();
	size_t n = 0;
	while (h->heap_len > 0 && h->heap[0].expiry <= now) {
		inet_timer *t = h->heap[0].timer;
		heap_remove(h, t);
		h->due[n++] = t;
	}
	std::sort(h->due, h->due + n,
		  [](const inet_timer *a, const inet_timer *b) { return a->seq > b->seq; });
	for (size_t i = 0; i < n; i++) {
		inet_timer *t = h->due[i];
		if (t->callback == nullptr)
			continue; /* deleted by an earlier callback */
		if (t->mode == INET_TIMER_REPEAT) {
			/* One call per period missed, back to back; the next
			 * expiry stays on the grid of the first one. */
			uint64_t period = t->interval * 1000ULL;
			uint64_t late = now - t->expiry;
			uint64_t calls = 1, next = period - late;
			/* A period or more behind is rare: no division
			 * otherwise. */
			if (late >= period) {
				calls = late / period + 1;
				next = period - late % period;
			}
			t->expiry = now + next;
			heap_push(h, t);
			for (uint64_t c = 0; c < calls; c++) {
				inet_timer_cb cb = t->callback;
				if (cb == nullptr)
					break; /* deleted by itself or another */
				cb(t->arg);
			}
		} else {
			t->callback(t->arg);
			/* Unless the callback deleted it (then it waits on
			 * the dead list), it goes now. */
			if (t->callback != nullptr) {
				id_remove(&h->timer_ids, &t->id_link);
				free(t);
			}
		}
	}
	if (h->heap_len > 0) {
		uint64_t next = h->heap[0].expiry;
		uint64_t wait = next > now ? next - now : 0;
		if (wait < limit)
			limit = wait;
	}
	*empty = h->heap_len == 0;
	/* The wait is fixed now; from here on an add must wake the loop. */
	h->waiting = true;
	unlock(h);
	return limit;
}

template <typename Record> Record *find_live(id_table *t, int id)
{
	Record *r = id_find<Record>(t, id);
	return r != nullptr && r->callback != nullptr ? r : nullptr;
}

} /* namespace */

inet_handler *inet_init_core(void *reserved, const char *name)
{
	(void)reserved;
	inet_handler *h = static_cast<inet_handler *>(calloc(1, sizeof(*h)));
	if (h == nullptr)
		return nullptr;
	h->initialized = 0;
	h->running = 0;
	h->trigger_fd = -1;
	h->trigger_wake_fd = -1;
	h->id_random = (uint32_t)random() | 1U;
	snprintf(h->name, sizeof(h->name), "%s",
		 name != nullptr ? name : INET_DEFAULT_NAME);

	INIT_LIST_HEAD(&h->sockets);
	INIT_LIST_HEAD(&h->dead_sockets);
	INIT_LIST_HEAD(&h->dead_timers);
	FD_ZERO(&h->watched);
	h->watched_max = -1;
	pthread_mutexattr_init(&h->lock_attr);
	pthread_mutexattr_settype(&h->lock_attr, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(&h->lock, &h->lock_attr);
	h->initialized = 1;

	if (open_trigger(h) < 0) {
		printf("init timer_triger_fd error.\n");
		pthread_mutex_destroy(&h->lock);
		pthread_mutexattr_destroy(&h->lock_attr);
		free(h);
		return nullptr;
	}
	return h;
}

void inet_start_loop_core(inet_handler *h)
{
	if (h == nullptr)
		return;
	__atomic_store_n(&h->running, 1, __ATOMIC_SEQ_CST);
	prctl(PR_SET_NAME, h->name, 0, 0, 0);
	/* The first wait is fixed already. */
	lock(h);
	h->waiting = true;
	unlock(h);

	struct timeval wait = to_timeval(INET_MIN_WAIT_US);
	do {
		fd_set rd, wr;
		FD_ZERO(&rd);
		FD_ZERO(&wr);
		int highest = build_sets(h, &rd, &wr);

		int result = -1;
		if (highest > 0)
			result = select(highest + 1, &rd, &wr, nullptr, &wait);
		if (result > 0)
			dispatch_sockets(h, &rd, &wr);

		bool empty = false;
		uint64_t limit = run_timers(h, &empty);
		if (empty)
			wait = to_timeval(INET_MAX_WAIT_US);
		else
			wait = to_timeval(limit > INET_MIN_WAIT_US - 1 ? limit
								    : INET_MIN_WAIT_US);
		if (result == -1)
			sleep_us(limit);
	} while (__atomic_load_n(&h->running, __ATOMIC_SEQ_CST) == 1);
	/* Stopped: adds until the next start need no wake-up. */
	lock(h);
	h->waiting = false;
	unlock(h);
}

void inet_stop_loop_core(inet_handler *h)
{
	if (h != nullptr)
		__atomic_store_n(&h->running, 0, __ATOMIC_SEQ_CST);
}

int inet_add_high_precision_timer_core(inet_handler *h, inet_timer_cb callback,
				       void *arg, uint64_t interval_ms,
				       int mode)
{
	if (h == nullptr || callback == nullptr || interval_ms == 0 ||
	    (mode != INET_TIMER_REPEAT && mode != INET_TIMER_ONCE))
		return -1;
	lock(h);
	uint64_t now = qiro_get_us();
	/* An interval whose expiry does not fit 64-bit microseconds would
	 * wrap and fire at once: refused.  Tested without dividing: a 64-bit
	 * division is a long library call on ARMv5, the most of an add. */
	if (interval_ms > UINT64_MAX / 1000ULL ||
	    interval_ms * 1000ULL > UINT64_MAX - now) {
		unlock(h);
		return -1;
	}
	inet_timer *t = nullptr;
	/* malloc and a cleared record, not calloc: with uClibc calloc
	 * takes the allocator's lock twice and clears through a call. */
	if (id_reserve<inet_timer>(&h->timer_ids) && heap_reserve(h))
		t = static_cast<inet_timer *>(malloc(sizeof(*t)));
	if (t == nullptr) {
		unlock(h);
		return -1;
	}
	*t = inet_timer();
	int id = draw_id(&h->timer_ids, &h->id_random, t);
	t->mode = mode;
	t->interval = interval_ms;
	t->callback = callback;
	t->arg = arg;
	t->expiry = now + interval_ms * 1000ULL;
	t->seq = ++h->timer_seq;
	heap_push(h, t);
	wake(h);
	unlock(h);
	return id;
}

int inet_add_timer_core(inet_handler *h, inet_timer_cb callback, void *arg,
			uint32_t seconds, int mode)
{
	return inet_add_high_precision_timer_core(h, callback, arg,
						  (uint64_t)seconds * 1000ULL,
						  mode);
}

int inet_del_timer_core(inet_handler *h, int id)
{
	if (h == nullptr)
		return -1;
	lock(h);
	/* Only a live timer is found: deleting twice gives -1. */
	inet_timer *t = find_live<inet_timer>(&h->timer_ids, id);
	if (t != nullptr) {
		/* Marked, out of the heap; freed by the next pass, since
		 * the loop may be calling it, or about to. */
		t->callback = nullptr;
		if (t->heap_pos != INET_UNQUEUED)
			heap_remove(h, t);
		list_add(&t->link, &h->dead_timers);
	}
	unlock(h);
	return t != nullptr ? 0 : -1;
}

int inet_add_socket_core(inet_handler *h, int fd, inet_socket_cb callback,
			 inet_fill_hook fill_hook, inet_after_hook after_hook)
{
	if (h == nullptr || callback == nullptr || fd < 0)
		return -1;
	if (fd >= FD_SETSIZE) {
		/* It could never be put into a select set. */
		printf("inet_add_socket_core():sock %d add failed, above "
		       "FD_SETSIZE %d.\n",
		       fd, FD_SETSIZE);
		return -1;
	}
	lock(h);
	if (h->by_fd[fd] != nullptr) {
		unlock(h);
		printf("inet_add_socket_core():sock %d add failed, "
		       "duplicate.\n",
		       fd);
		return -1;
	}
	inet_socket *s = nullptr;
	if (id_reserve<inet_socket>(&h->socket_ids))
		s = static_cast<inet_socket *>(calloc(1, sizeof(*s)));
	if (s == nullptr) {
		unlock(h);
		return -1;
	}
	int id = draw_id(&h->socket_ids, &h->id_random, s);
	s->fd = fd;
	s->callback = callback;
	s->fill_hook = fill_hook;
	s->after_hook = after_hook;
	s->seq = ++h->socket_seq;
	list_add(&s->link, &h->sockets);
	h->by_fd[fd] = s;
	h->watched_max = sock_fd_add(fd, h->watched_max, &h->watched);
	h->fill_hooks += fill_hook != nullptr;
	h->after_hooks += after_hook != nullptr;
	unlock(h);
	return id;
}

int inet_del_socket_core(inet_handler *h, int id)
{
	if (h == nullptr)
		return -1;
	lock(h);
	inet_socket *s = find_live<inet_socket>(&h->socket_ids, id);
	if (s != nullptr) {
		int fd = s->fd;
		s->callback = nullptr;
		s->fd = -1;
		h->by_fd[fd] = nullptr;
		if (fd > 0) {
			FD_CLR(fd, &h->watched);
			while (h->watched_max > 0 && !FD_ISSET(h->watched_max, &h->watched))
				h->watched_max--;
			if (h->watched_max == 0)
				h->watched_max = -1;
		}
		h->fill_hooks -= s->fill_hook != nullptr;
		h->after_hooks -= s->after_hook != nullptr;
		/* Freed by the next pass: a walk may hold it. */
		list_add(&s->dead, &h->dead_sockets);
	}
	unlock(h);
	return s != nullptr ? 0 : -1;
}

int inet_init(void)
{
	if (g_inet_handler != nullptr) {
		if (g_inet_handler->initialized) {
			printf("inetd has been initialized.\n");
			return 0;
		}
		printf("g_inet_handler init error.\n");
		return -1;
	}
	inet_handler *h = inet_init_core(nullptr, INET_DEFAULT_NAME);
	if (h == nullptr) {
		printf("inet_init_core failed.\n");
		return -1;
	}
	__atomic_store_n(&g_inet_handler, h, __ATOMIC_RELEASE);
	return 0;
}

void inet_start_loop(void) { inet_start_loop_core(g_inet_handler); }

int inet_add_high_precision_timer(inet_timer_cb callback, void *arg,
				  uint64_t interval_ms, int mode)
{
	return inet_add_high_precision_timer_core(g_inet_handler, callback,
						  arg, interval_ms, mode);
}

int inet_add_timer(inet_timer_cb callback, void *arg, uint32_t seconds,
		   int mode)
{
	return inet_add_timer_core(g_inet_handler, callback, arg, seconds,
				   mode);
}

int inet_del_timer(int id) { return inet_del_timer_core(g_inet_handler, id); }

int inet_add_socket(int fd, inet_socket_cb callback, inet_fill_hook fill_hook,
		    inet_after_hook after_hook)
{
	return inet_add_socket_core(g_inet_handler, fd, callback, fill_hook,
				    after_hook);
}

int inet_del_socket(int id)
{
	return inet_del_socket_core(g_inet_handler, id);
}

int inetd_debug(const char *function, int line, const char *format, ...)
{
	if (format == nullptr || function == nullptr)
		return -1;
	char buf[500];
	memset(buf, 0, sizeof(buf));
	va_list ap;
	va_start(ap, format);
	vsnprintf(buf, sizeof(buf), format, ap);
	va_end(ap);
	printf("[%s()]:[%d]:%s", function, line, buf);
	return 0;
}

inet_handler *inet_lock_default(void)
{
	inet_handler *h = __atomic_load_n(&g_inet_handler, __ATOMIC_ACQUIRE);
	if (h != nullptr)
		lock(h);
	return h;
}

void inet_unlock_handler(inet_handler *h)
{
	if (h != nullptr)
		unlock(h);
}
