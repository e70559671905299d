/*
 * pgrep of the device image (the image's busybox has none): prints, one
 * per line in ascending order, the ids of the processes whose name (as in
 * /proc/PID/comm) matches the extended regular expression PATTERN, leaving
 * out itself.  Exit status 0 when one matched, 1 when none did, 2 on bad
 * use.  This is what restart B runs as "pgrep main".
 *
 *   pgrep PATTERN
 */
#include <ctype.h>
#include <dirent.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "standin_record.h"

static int by_number(const void *a, const void *b)
{
	long x = *(const long *)a, y = *(const long *)b;

	return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
	regex_t re;
	DIR *d;
	struct dirent *e;
	long *pids = NULL, self = (long)getpid();
	size_t n = 0, cap = 0, i;

	standin_record_argv(argc, argv);
	if (argc != 2 || regcomp(&re, argv[1], REG_EXTENDED | REG_NOSUB) != 0) {
		fprintf(stderr, "usage: pgrep PATTERN (an extended regular expression)\n");
		return 2;
	}
	d = opendir("/proc");
	if (!d) {
		perror("pgrep: /proc");
		return 2;
	}
	while ((e = readdir(d))) {
		char path[64], comm[64];
		FILE *f;
		char *end;
		long pid = strtol(e->d_name, &end, 10);

		if (!isdigit((unsigned char)e->d_name[0]) || *end || pid == self)
			continue;
		snprintf(path, sizeof(path), "/proc/%ld/comm", pid);
		f = fopen(path, "r");
		if (!f)
			continue;	/* ended meanwhile */
		if (!fgets(comm, sizeof(comm), f))
			comm[0] = '\0';
		fclose(f);
		comm[strcspn(comm, "\n")] = '\0';
		if (regexec(&re, comm, 0, NULL, 0) != 0)
			continue;
		if (n == cap) {
			long *more = realloc(pids, (cap = cap ? 2 * cap : 16) * sizeof(*pids));

			if (!more)
				break;
			pids = more;
		}
		pids[n++] = pid;
	}
	closedir(d);
	if (n)
		qsort(pids, n, sizeof(*pids), by_number);
	for (i = 0; i < n; i++)
		printf("%ld\n", pids[i]);
	free(pids);
	regfree(&re);
	return n ? 0 : 1;
}
