/*
 * Builds one text line from the clock, the process ids and the escaped arguments in a stack
 * buffer, then appends it to the record file with a single write.
 */
#include "standin_record.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static size_t put_arg(char *out, size_t room, const char *arg)
{
	static const char hex[] = "0123456789abcdef";
	size_t n = 0;

	if (room < 4)
		return 0;
	out[n++] = ' ';
	out[n++] = '[';
	/* An escape takes 4 bytes and the closing bracket 1, so stopping here cuts a long argument
	   short but still closes it. */
	for (; *arg && n + 6 < room; arg++) {
		unsigned char c = (unsigned char)*arg;

		if (c > 0x20 && c < 0x7f && c != '[' && c != ']' && c != '\\') {
			out[n++] = (char)c;
		} else {
			out[n++] = '\\';
			out[n++] = 'x';
			out[n++] = hex[c >> 4];
			out[n++] = hex[c & 15];
		}
	}
	out[n++] = ']';
	return n;
}

void standin_record_argv(int argc, char **argv)
{
	char line[4096];
	struct timespec ts;
	size_t n;
	int fd, i;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	n = (size_t)snprintf(line, sizeof(line), "%ld.%06ld %d %d",
			     (long)ts.tv_sec, ts.tv_nsec / 1000L, (int)getpid(),
			     (int)getppid());
	/* The 1 held back from the room keeps a byte for the newline, even when arguments fill the
	   buffer. */
	for (i = 0; i < argc && argv[i]; i++)
		n += put_arg(line + n, sizeof(line) - 1 - n, argv[i]);
	line[n++] = '\n';
	fd = open(STANDIN_RECORD_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
		  0644);
	if (fd < 0)
		return;
	/* One write per record: starts that race still give whole lines. */
	if (write(fd, line, n) < 0) {
		/* nothing to do: the record is only an observation */
	}
	close(fd);
}
