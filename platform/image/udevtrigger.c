/*
 * /sbin/udevtrigger of the device image: the cold-plug trigger.  Writes
 * "add" to the uevent file of every device under /sys/devices, so that the
 * kernel sends the "add" event of each device present again; a device
 * manager listening on the uevent socket then creates the nodes that a
 * boot without devtmpfs lacks.  Takes no arguments; exit status 0 when
 * /sys/devices could be walked.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "standin_record.h"

static void trigger(const char *uevent)
{
	int fd = open(uevent, O_WRONLY | O_CLOEXEC);

	if (fd < 0)
		return;
	if (write(fd, "add", 3) < 0) {
		/* a device that refuses the event has none to replay */
	}
	close(fd);
}

/* Depth first; symbolic links are not followed, so each device is seen once. */
static void walk(char *path, size_t len, int depth)
{
	DIR *d;
	struct dirent *e;

	if (depth > 32)
		return;
	d = opendir(path);
	if (!d)
		return;
	while ((e = readdir(d))) {
		struct stat st;
		size_t n = strlen(e->d_name);

		if (e->d_name[0] == '.' || len + 1 + n >= PATH_MAX)
			continue;
		path[len] = '/';
		memcpy(path + len + 1, e->d_name, n + 1);
		if (lstat(path, &st) == 0) {
			if (S_ISREG(st.st_mode) && !strcmp(e->d_name, "uevent"))
				trigger(path);
			else if (S_ISDIR(st.st_mode))
				walk(path, len + 1 + n, depth + 1);
		}
		path[len] = '\0';
	}
	closedir(d);
}

int main(int argc, char **argv)
{
	char path[PATH_MAX] = "/sys/devices";
	struct stat st;

	standin_record_argv(argc, argv);
	if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
		fprintf(stderr, "udevtrigger: no %s (sysfs not mounted?)\n", path);
		return 1;
	}
	walk(path, strlen(path), 0);
	return 0;
}
