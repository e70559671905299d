/*
 * The event loop: one thread waits with select on the registered
 * descriptors and runs millisecond timers.  Other threads may add and
 * delete at any time; a timer added from elsewhere wakes a waiting loop
 * through the loop's own datagram socket (the trigger socket).
 */
#include "libutils.h"
#include "event_loop_internal.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define INET_NAME_MAX 16
#define INET_DEFAULT_NAME "inet_loop"
/* Longest wait of one pass, and the floor of a wait on timers. */
#define INET_MAX_WAIT_US 1000000ULL
#define INET_MIN_WAIT_US 1000ULL

struct inet_timer {
	list_link link; /* first member: a node is its record */
	int id;
	int mode;
	uint64_t interval;   /* ms */
	uint64_t expiry;     /* us of the monotonic clock */
	inet_timer_cb callback; /* null once deleted */
	void *arg;
};

struct inet_socket {
	list_link link;
	int id;
	int fd; /* -1 once deleted */
	inet_socket_cb callback; /* null once deleted */
	inet_fill_hook fill_hook;
	inet_after_hook after_hook;
};

struct inet_handler {
	list_link sockets; /* newest first */
	list_link timers;  /* newest first */
	int initialized;
	int running; /* read and cleared across threads: atomic access only */
	pthread_mutex_t lock; /* recursive: callbacks may add and delete */
	pthread_mutexattr_t lock_attr;
	int trigger_fd;
	char trigger_path[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
	char name[INET_NAME_MAX + 1];
	/* The trigger file as bound, and by which process: only that file,
	 * and only that process, removes it at exit. */
	pid_t trigger_pid;
	dev_t trigger_dev;
	ino_t trigger_ino;
	inet_handler *next_loop; /* every loop with a trigger file */
};

static inet_handler *g_inet_handler;

/* Loops are never freed: the list only grows, and is walked at exit. */
static pthread_mutex_t g_loops_lock = PTHREAD_MUTEX_INITIALIZER;
static inet_handler *g_loops;

namespace {

void lock(inet_handler *h) { pthread_mutex_lock(&h->lock); }
void unlock(inet_handler *h) { pthread_mutex_unlock(&h->lock); }

/*
 * A pseudo-random id, redrawn while it is -1 or taken by any record still
 * in the list (deleted records included, so that an id never names two
 * records at once).  Called with the lock held.
 */
template <typename Record> int draw_id(list_link *head, const Record *self)
{
	for (;;) {
		uint32_t v = (uint32_t)random() ^ (uint32_t)(uintptr_t)self;
		int id = (int)(v & 0x7fffffffU);
		if (id == -1)
			continue;
		bool taken = false;
		list_link *pos;
		list_for_each(pos, head) {
			if (reinterpret_cast<const Record *>(pos)->id == id) {
				taken = true;
				break;
			}
		}
		if (!taken)
			return id;
	}
}

void fill_trigger_addr(const inet_handler *h, struct sockaddr_un *addr)
{
	memset(addr, 0, sizeof(*addr));
	addr->sun_family = AF_UNIX;
	memcpy(addr->sun_path, h->trigger_path, sizeof(addr->sun_path));
}

/*
 * The path carries this process's pid and this loop's address, so no live
 * loop owns a file found there: it was left by an earlier process of the
 * same pid that was killed before its exit step.
 * Only a socket of this user is removed: lstat does not follow a link, and
 * /tmp's sticky bit keeps anyone but its owner (and root) from swapping the
 * file between the check and the unlink.  Anything else stays, and the
 * bind that follows fails as before.
 */
void remove_stale_trigger(const char *path)
{
	struct stat st;
	if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) &&
	    st.st_uid == geteuid())
		unlink(path);
}

/* The trigger socket; prints the failing step.  Returns -1 on failure. */
int open_trigger(inet_handler *h)
{
	/* The path carries the process id and the handler's address, so that
	 * loops of one process and of processes alive together never share
	 * it.  The full address is used, also where pointers are 64-bit. */
	snprintf(h->trigger_path, sizeof(h->trigger_path),
		 "/tmp/inet_triger_%d_%lu", (int)getpid(),
		 (unsigned long)(uintptr_t)h);

	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	if (fd < 0) {
		printf("create sock failed!\n");
		return -1;
	}
	/* It is put into select sets: it must fit one. */
	if (fd >= FD_SETSIZE) {
		printf("trigger sock %d above FD_SETSIZE!\n", fd);
		close(fd);
		return -1;
	}
	if (sock_non_block(fd) < 0) {
		printf("udp set nonblock socket failed!\n");
		close(fd);
		return -1;
	}
	remove_stale_trigger(h->trigger_path);
	struct sockaddr_un addr;
	fill_trigger_addr(h, &addr);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr),
		 sizeof(addr)) < 0) {
		printf("udp set bind socket failed!\n");
		close(fd);
		return -1;
	}
	h->trigger_fd = fd;
	struct stat st;
	if (lstat(h->trigger_path, &st) == 0) {
		h->trigger_pid = getpid();
		h->trigger_dev = st.st_dev;
		h->trigger_ino = st.st_ino;
		pthread_mutex_lock(&g_loops_lock);
		h->next_loop = g_loops;
		g_loops = h;
		pthread_mutex_unlock(&g_loops_lock);
	}
	return 0;
}

/*
 * At exit (the only end of a loop), each loop's trigger file goes, if it
 * is still the one its bind made.  A forked child that exits leaves its
 * parent's files alone.  A process that is killed leaves its files, which
 * remove_stale_trigger clears for the next process of that pid.
 */
__attribute__((destructor)) void remove_trigger_files(void)
{
	pid_t self = getpid();
	pthread_mutex_lock(&g_loops_lock);
	for (inet_handler *h = g_loops; h != nullptr; h = h->next_loop) {
		struct stat st;
		if (h->trigger_pid == self && lstat(h->trigger_path, &st) == 0 &&
		    S_ISSOCK(st.st_mode) && st.st_dev == h->trigger_dev &&
		    st.st_ino == h->trigger_ino)
			unlink(h->trigger_path);
	}
	pthread_mutex_unlock(&g_loops_lock);
}

/* Wakes a loop waiting in select.  Called with the lock held. */
void wake(inet_handler *h)
{
	if (h->trigger_fd < 0)
		return;
	struct sockaddr_un addr;
	fill_trigger_addr(h, &addr);
	/* A full queue already holds a wake-up: the result does not matter. */
	(void)sendto(h->trigger_fd, " ", 1, MSG_DONTWAIT,
		     reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
}

struct timeval to_timeval(uint64_t us)
{
	struct timeval tv;
	tv.tv_sec = (time_t)(us / 1000000ULL);
	tv.tv_usec = (suseconds_t)(us % 1000000ULL);
	return tv;
}

void sleep_us(uint64_t us)
{
	struct timespec ts;
	ts.tv_sec = (time_t)(us / 1000000ULL);
	ts.tv_nsec = (long)(us % 1000000ULL) * 1000L;
	while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
	}
}

/* Steps 1-3 of a pass: the descriptor sets.  Returns the highest fd. */
int build_sets(inet_handler *h, fd_set *rd, fd_set *wr)
{
	int highest = -1;
	lock(h);
	list_link *pos, *n;
	list_for_each_safe(pos, n, &h->sockets) {
		inet_socket *s = reinterpret_cast<inet_socket *>(pos);
		if (s->callback == nullptr) {
			list_del(pos);
			free(s);
			continue;
		}
		highest = sock_fd_add(s->fd, highest, rd);
		if (s->fill_hook != nullptr) {
			int r = s->fill_hook(highest, rd, wr);
			/* select could not be told about a higher descriptor
			 * without reading past the sets. */
			if (r < FD_SETSIZE)
				highest = r;
		}
	}
	if (h->trigger_fd >= 0)
		highest = sock_fd_add(h->trigger_fd, highest, rd);
	unlock(h);
	return highest;
}

/* Step 5: callbacks of the ready descriptors, then every after hook. */
void dispatch_sockets(inet_handler *h, fd_set *rd, fd_set *wr)
{
	if (h->trigger_fd >= 0 && FD_ISSET(h->trigger_fd, rd)) {
		char buf[32];
		(void)recv(h->trigger_fd, buf, sizeof(buf), MSG_DONTWAIT);
	}
	lock(h);
	list_link *pos, *n;
	list_for_each_safe(pos, n, &h->sockets) {
		inet_socket *s = reinterpret_cast<inet_socket *>(pos);
		if (s->callback == nullptr) {
			list_del(pos);
			free(s);
			continue;
		}
		if (s->fd >= 0 && s->fd < FD_SETSIZE &&
		    (FD_ISSET(s->fd, rd) || FD_ISSET(s->fd, wr)))
			s->callback(s->fd);
		/* Also when the callback has just deleted its own record: a
		 * deletion only marks it, and records are freed only by the
		 * walks of this thread, so it is still allocated here. */
		if (s->after_hook != nullptr)
			s->after_hook(rd);
	}
	unlock(h);
}

/* Step 6: due timers.  Returns the time to the next expiry, capped at 1 s;
 * *empty tells whether the list is empty afterwards. */
uint64_t run_timers(inet_handler *h, bool *empty)
{
	uint64_t limit = INET_MAX_WAIT_US;
	lock(h);
	list_link *pos, *n;
	list_for_each_safe(pos, n, &h->timers) {
		inet_timer *t = reinterpret_cast<inet_timer *>(pos);
		uint64_t now = qiro_get_us();
		if (t->callback == nullptr) {
			list_del(pos);
			free(t);
			continue;
		}
		if (now < t->expiry) {
			if (t->expiry - now < limit)
				limit = t->expiry - now;
			continue;
		}
		if (t->mode == INET_TIMER_REPEAT) {
			/* One call per period missed, back to back; the next
			 * expiry stays on the grid of the first one. */
			uint64_t period = t->interval * 1000ULL;
			uint64_t late = now - t->expiry;
			uint64_t calls = late / period + 1;
			uint64_t next = period - late % period;
			if (next < limit)
				limit = next;
			t->expiry = now + next;
			for (uint64_t i = 0; i < calls; i++) {
				inet_timer_cb cb = t->callback;
				if (cb == nullptr)
					break; /* deleted by itself or another */
				cb(t->arg);
			}
		} else {
			t->callback(t->arg);
			list_del(pos);
			free(t);
		}
	}
	*empty = list_empty(&h->timers) != 0;
	unlock(h);
	return limit;
}

template <typename Record> Record *find_live(list_link *head, int id)
{
	list_link *pos;
	list_for_each(pos, head) {
		Record *r = reinterpret_cast<Record *>(pos);
		if (r->id == id && r->callback != nullptr)
			return r;
	}
	return nullptr;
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
	snprintf(h->name, sizeof(h->name), "%s",
		 name != nullptr ? name : INET_DEFAULT_NAME);

	INIT_LIST_HEAD(&h->sockets);
	INIT_LIST_HEAD(&h->timers);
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
	uint64_t now = qiro_get_us();
	/* An interval whose expiry does not fit 64-bit microseconds would
	 * wrap and fire at once: refused. */
	if (interval_ms > (UINT64_MAX - now) / 1000ULL)
		return -1;

	lock(h);
	inet_timer *t = static_cast<inet_timer *>(calloc(1, sizeof(*t)));
	if (t == nullptr) {
		unlock(h);
		return -1;
	}
	t->id = draw_id(&h->timers, t);
	t->mode = mode;
	t->interval = interval_ms;
	t->callback = callback;
	t->arg = arg;
	t->expiry = qiro_get_us() + interval_ms * 1000ULL;
	list_add(&t->link, &h->timers);
	wake(h);
	int id = t->id;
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
	inet_timer *t = find_live<inet_timer>(&h->timers, id);
	if (t != nullptr)
		t->callback = nullptr;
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
	list_link *pos;
	list_for_each(pos, &h->sockets) {
		inet_socket *s = reinterpret_cast<inet_socket *>(pos);
		if (s->callback != nullptr && s->fd == fd) {
			unlock(h);
			printf("inet_add_socket_core():sock %d add failed, "
			       "duplicate.\n",
			       fd);
			return -1;
		}
	}
	inet_socket *s = static_cast<inet_socket *>(calloc(1, sizeof(*s)));
	if (s == nullptr) {
		unlock(h);
		return -1;
	}
	s->id = draw_id(&h->sockets, s);
	s->fd = fd;
	s->callback = callback;
	s->fill_hook = fill_hook;
	s->after_hook = after_hook;
	list_add(&s->link, &h->sockets);
	int id = s->id;
	unlock(h);
	return id;
}

int inet_del_socket_core(inet_handler *h, int id)
{
	if (h == nullptr)
		return -1;
	lock(h);
	inet_socket *s = find_live<inet_socket>(&h->sockets, id);
	if (s != nullptr) {
		s->callback = nullptr;
		s->fd = -1;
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
