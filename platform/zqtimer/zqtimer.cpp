/*
 * Timer stand-in: one thread per timer, sleeping on a condition variable of
 * the monotonic clock until the next expiry, so that setting the wall clock
 * moves no timer.
 *
 * Decisions where the callers fix nothing:
 *  - the callback runs without the timer's lock, so it may block (for a
 *    minute if need be) and may re-arm or disarm its own timer;
 *  - a periodic timer fires on multiples of its period from the first
 *    expiry; expiries that pass while a callback blocks are not queued,
 *    the next one is the first still ahead;
 *  - a re-arm made while a callback runs takes effect when it returns;
 *  - the thread blocks every signal, so no signal meant for the process
 *    lands on it.
 */
#include "zqtimer.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

struct timer_state {
	pthread_mutex_t lock;
	pthread_cond_t wake;
	pthread_t thread;
	zq_timer *record;
	bool armed;
	bool stop;
	uint64_t deadline_ns;	/* monotonic */
	uint64_t period_ns;
};

uint64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
	       static_cast<uint64_t>(ts.tv_nsec);
}

struct timespec to_timespec(uint64_t ns)
{
	struct timespec ts;
	ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
	ts.tv_nsec = static_cast<long>(ns % 1000000000u);
	return ts;
}

void *timer_thread(void *arg)
{
	timer_state *s = static_cast<timer_state *>(arg);

	pthread_mutex_lock(&s->lock);
	while (!s->stop) {
		if (!s->armed) {
			pthread_cond_wait(&s->wake, &s->lock);
			continue;
		}
		uint64_t now = now_ns();
		if (now < s->deadline_ns) {
			struct timespec ts = to_timespec(s->deadline_ns);
			pthread_cond_timedwait(&s->wake, &s->lock, &ts);
			continue;
		}
		if (s->period_ns) {
			uint64_t late = now - s->deadline_ns;
			s->deadline_ns += (late / s->period_ns + 1) * s->period_ns;
		} else {
			s->armed = false;
		}
		zq_timer *t = s->record;
		pthread_mutex_unlock(&s->lock);
		t->callback(t->arg);
		pthread_mutex_lock(&s->lock);
	}
	pthread_mutex_unlock(&s->lock);
	return nullptr;
}

} // namespace

extern "C" {

int zq_create_timer(zq_timer *t)
{
	if (!t || !t->callback)
		return -1;
	timer_state *s = static_cast<timer_state *>(calloc(1, sizeof(*s)));
	if (!s)
		return -1;
	s->record = t;
	pthread_condattr_t ca;
	pthread_condattr_init(&ca);
	pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
	pthread_mutex_init(&s->lock, nullptr);
	pthread_cond_init(&s->wake, &ca);
	pthread_condattr_destroy(&ca);

	/* The thread starts with every signal blocked and keeps them so. */
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	int rc = pthread_create(&s->thread, nullptr, timer_thread, s);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (rc != 0) {
		pthread_cond_destroy(&s->wake);
		pthread_mutex_destroy(&s->lock);
		free(s);
		return -1;
	}
	t->priv = s;
	return 0;
}

int zq_set_timer(zq_timer *t, uint64_t expiry_ns, uint64_t period_ns)
{
	if (!t || !t->priv)
		return -1;
	timer_state *s = static_cast<timer_state *>(t->priv);
	pthread_mutex_lock(&s->lock);
	if (expiry_ns == 0) {
		s->armed = false;
	} else {
		s->armed = true;
		s->deadline_ns = now_ns() + expiry_ns;
		s->period_ns = period_ns;
	}
	pthread_cond_signal(&s->wake);
	pthread_mutex_unlock(&s->lock);
	return 0;
}

int zq_delete_timer(zq_timer *t)
{
	if (!t || !t->priv)
		return -1;
	timer_state *s = static_cast<timer_state *>(t->priv);
	pthread_mutex_lock(&s->lock);
	s->stop = true;
	pthread_cond_signal(&s->wake);
	pthread_mutex_unlock(&s->lock);
	pthread_join(s->thread, nullptr);
	pthread_cond_destroy(&s->wake);
	pthread_mutex_destroy(&s->lock);
	free(s);
	t->priv = nullptr;
	return 0;
}

} // extern "C"
