/*
 * User-space side of the bus's portability layer.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "dms_port.h"

#ifdef DMS_TEST_HOOKS
int dms_port_fail_alloc_at;
long dms_port_live_allocs;
void (*dms_port_print_hook)(const char *line);
int dms_port_print_limit;
static pthread_mutex_t hook_lock = PTHREAD_MUTEX_INITIALIZER;
#define PRINT_LIMITED() dms_port_print_limit
#else
#define PRINT_LIMITED() 1
#endif

void *dms_alloc(size_t n)
{
	void *p;

#ifdef DMS_TEST_HOOKS
	pthread_mutex_lock(&hook_lock);
	if (dms_port_fail_alloc_at > 0 && --dms_port_fail_alloc_at == 0) {
		pthread_mutex_unlock(&hook_lock);
		return NULL;
	}
	pthread_mutex_unlock(&hook_lock);
#endif
	p = malloc(n ? n : 1);
#ifdef DMS_TEST_HOOKS
	if (p) {
		pthread_mutex_lock(&hook_lock);
		dms_port_live_allocs++;
		pthread_mutex_unlock(&hook_lock);
	}
#endif
	return p;
}

void dms_free(void *p)
{
#ifdef DMS_TEST_HOOKS
	if (p) {
		pthread_mutex_lock(&hook_lock);
		dms_port_live_allocs--;
		pthread_mutex_unlock(&hook_lock);
	}
#endif
	free(p);
}

/*
 * One write per line, so that lines of several threads and processes do
 * not mix: stdio would split a line longer than its buffer.  The stdout
 * lock keeps the order with what stdio holds, which goes out first.
 */
static void emit(const char *line, size_t len)
{
	size_t done = 0;
	ssize_t n;
	int fd;

	flockfile(stdout);
	fflush(stdout);
	fd = fileno(stdout);
	if (fd < 0) {
		fputs(line, stdout);	/* a stream without a descriptor */
		fflush(stdout);
	}
	while (fd >= 0 && done < len) {
		n = write(fd, line + done, len - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		done += (size_t)n;
	}
	funlockfile(stdout);
#ifdef DMS_TEST_HOOKS
	if (dms_port_print_hook)
		dms_port_print_hook(line);
#endif
}

/*
 * The console carries what a flood of failures prints: a line from the
 * same place in the code as one printed less than a second ago is counted
 * instead, and the next line printed from there says how many were
 * suppressed.  The places are kept in a small table, the least recently
 * printed one making way.
 */
#define PRINT_SITES		32
#define PRINT_QUIET_MS		1000

struct print_site {
	const char *func;
	int line;
	uint64_t last_ms;
	unsigned int suppressed;
};

static struct print_site print_sites[PRINT_SITES];
static pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;

static uint64_t mono_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/*
 * 0: the line is suppressed.  Otherwise 1, with *before the number of
 * lines of this place suppressed since the last one printed.
 */
static int print_admit(const char *func, int line, unsigned int *before)
{
	struct print_site *s, *oldest = &print_sites[0];
	uint64_t now = mono_ms();
	int i, ok = 1;

	*before = 0;
	pthread_mutex_lock(&print_lock);
	for (i = 0; i < PRINT_SITES; i++) {
		s = &print_sites[i];
		if (s->func == func && s->line == line)
			break;
		if (s->last_ms < oldest->last_ms)
			oldest = s;
	}
	if (i == PRINT_SITES) {
		s = oldest;
		s->func = func;
		s->line = line;
		s->suppressed = 0;
	} else if (now - s->last_ms < PRINT_QUIET_MS) {
		s->suppressed++;
		ok = 0;
	}
	if (ok) {
		*before = s->suppressed;
		s->suppressed = 0;
		s->last_ms = now;
	}
	pthread_mutex_unlock(&print_lock);
	return ok;
}

void dms_print(const char *func, int line, const char *fmt, ...)
{
	char buf[600];
	unsigned int before = 0;
	va_list ap;
	int n = 0;

	if (PRINT_LIMITED() && !print_admit(func, line, &before))
		return;
	if (before) {
		n = snprintf(buf, sizeof(buf),
			     "[%s()]:[%d]: (%u more lines from here suppressed)\n",
			     func, line, before);
		if (n < 0 || (size_t)n >= sizeof(buf) / 2)
			n = 0;
	}
	n += snprintf(buf + n, sizeof(buf) - (size_t)n, "[%s()]:[%d]: ", func,
		      line);
	if (n < 0 || (size_t)n >= sizeof(buf))
		n = 0;
	va_start(ap, fmt);
	vsnprintf(buf + n, sizeof(buf) - (size_t)n, fmt, ap);
	va_end(ap);
	emit(buf, strlen(buf));
}

#define STAMP_FMT "[%04d-%02d-%02d %02d:%02d:%02d] %s():%d - "
#define STAMP_ARGS(tm, func, line) (tm).tm_year + 1900, (tm).tm_mon + 1, \
	(tm).tm_mday, (tm).tm_hour, (tm).tm_min, (tm).tm_sec, func, line

/*
 * The line is as long as its text: a buffer on the stack for the usual
 * line, one of the exact size for a longer one.  Only when that cannot be
 * had is the line cut, still ended by its line feed.
 */
void dms_vprint_stamped(const char *func, int line, const char *fmt,
			va_list ap)
{
	char small[1024], *buf = small;
	size_t size = sizeof(small), used;
	struct tm tm;
	time_t now = time(NULL);
	va_list aq;
	int pre, text;

	memset(&tm, 0, sizeof(tm));
	localtime_r(&now, &tm);
	pre = snprintf(NULL, 0, STAMP_FMT, STAMP_ARGS(tm, func, line));
	va_copy(aq, ap);
	text = vsnprintf(NULL, 0, fmt, aq);
	va_end(aq);
	if (pre < 0)
		pre = 0;
	if (text < 0)
		text = 0;
	if ((size_t)pre + (size_t)text + 2 > size) {
		buf = dms_alloc((size_t)pre + (size_t)text + 2);
		if (buf)
			size = (size_t)pre + (size_t)text + 2;
		else
			buf = small;
	}
	snprintf(buf, size, STAMP_FMT, STAMP_ARGS(tm, func, line));
	used = strlen(buf);
	vsnprintf(buf + used, size - used, fmt, ap);
	used += strlen(buf + used);
	if (used > size - 2)
		used = size - 2;
	buf[used] = '\n';
	buf[used + 1] = '\0';
	emit(buf, used + 1);
	if (buf != small)
		dms_free(buf);
}

void dms_sleep_ms(unsigned int ms)
{
	usleep(ms * 1000u);
}

int32_t dms_now(void)
{
	return (int32_t)time(NULL);
}
