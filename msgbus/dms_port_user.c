/*
 * User-space side of the bus's portability layer.
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "dms_port.h"

#ifdef DMS_TEST_HOOKS
int dms_port_fail_alloc_at;
long dms_port_live_allocs;
void (*dms_port_print_hook)(const char *line);
static pthread_mutex_t hook_lock = PTHREAD_MUTEX_INITIALIZER;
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

/* One write per line, so that lines of several threads do not mix. */
static void emit(const char *line)
{
	fputs(line, stdout);
	fflush(stdout);
#ifdef DMS_TEST_HOOKS
	if (dms_port_print_hook)
		dms_port_print_hook(line);
#endif
}

void dms_print(const char *func, int line, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	int n;

	n = snprintf(buf, sizeof(buf), "[%s()]:[%d]: ", func, line);
	if (n < 0 || (size_t)n >= sizeof(buf))
		n = 0;
	va_start(ap, fmt);
	vsnprintf(buf + n, sizeof(buf) - (size_t)n, fmt, ap);
	va_end(ap);
	emit(buf);
}

void dms_vprint_stamped(const char *func, int line, const char *fmt,
			va_list ap)
{
	char buf[1024];
	struct tm tm;
	time_t now = time(NULL);
	size_t used;
	int n;

	memset(&tm, 0, sizeof(tm));
	localtime_r(&now, &tm);
	n = snprintf(buf, sizeof(buf), "[%04d-%02d-%02d %02d:%02d:%02d] %s():%d - ",
		     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
		     tm.tm_min, tm.tm_sec, func, line);
	used = (n < 0 || (size_t)n >= sizeof(buf)) ? 0 : (size_t)n;
	n = vsnprintf(buf + used, sizeof(buf) - used, fmt, ap);
	if (n > 0)
		used += (size_t)n;
	/* Always end with a line feed, even when the text was cut. */
	if (used > sizeof(buf) - 2)
		used = sizeof(buf) - 2;
	buf[used] = '\n';
	buf[used + 1] = '\0';
	emit(buf);
}

void dms_sleep_ms(unsigned int ms)
{
	usleep(ms * 1000u);
}

int32_t dms_now(void)
{
	return (int32_t)time(NULL);
}
