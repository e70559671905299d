/*
 * /sbin/insmod of the device image: loads one kernel module.
 *
 *   insmod NAME|PATH [PARAM=VALUE ...]
 *
 * A bare NAME (no '/') is looked up in the image's module directory,
 * /lib/modules/<release>/NAME.ko (NAME may carry the .ko already), which
 * is how the boot sequence names the bus module.  A PATH is loaded as it
 * stands.  The remaining arguments are the module's parameters.  Exit
 * status 0 when the kernel took the module, 1 otherwise, with a message.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "standin_record.h"

#ifndef STANDIN_MODULE_ROOT
#define STANDIN_MODULE_ROOT "/lib/modules"
#endif

static int module_path(char *out, size_t size, const char *name)
{
	struct utsname u;
	size_t len = strlen(name);
	const char *ext = len > 3 && !strcmp(name + len - 3, ".ko") ? "" : ".ko";
	int n;

	if (strchr(name, '/')) {
		n = snprintf(out, size, "%s", name);
	} else {
		if (uname(&u) != 0)
			return -1;
		n = snprintf(out, size, "%s/%s/%s%s", STANDIN_MODULE_ROOT,
			     u.release, name, ext);
	}
	return n > 0 && (size_t)n < size ? 0 : -1;
}

/* The parameters as one string, separated by spaces, as the kernel wants. */
static char *join_params(int argc, char **argv)
{
	size_t len = 1;
	char *s;
	int i;

	for (i = 0; i < argc; i++)
		len += strlen(argv[i]) + 1;
	s = calloc(1, len);
	if (!s)
		return NULL;
	for (i = 0; i < argc; i++) {
		if (i)
			strcat(s, " ");
		strcat(s, argv[i]);
	}
	return s;
}

static int load_by_copy(int fd, const char *params)
{
	struct stat st;
	char *image;
	size_t got = 0;
	int rc;

	if (fstat(fd, &st) != 0)
		return -1;
	image = malloc(st.st_size ? (size_t)st.st_size : 1);
	if (!image)
		return -1;
	while (got < (size_t)st.st_size) {
		ssize_t r = read(fd, image + got, (size_t)st.st_size - got);

		if (r <= 0) {
			free(image);
			errno = r < 0 ? errno : EIO;
			return -1;
		}
		got += (size_t)r;
	}
	rc = (int)syscall(SYS_init_module, image, (unsigned long)got, params);
	free(image);
	return rc;
}

int main(int argc, char **argv)
{
	char path[512];
	char *params;
	int fd, rc;

	standin_record_argv(argc, argv);
	if (argc < 2 || !argv[1][0]) {
		fprintf(stderr, "usage: insmod NAME|PATH [PARAM=VALUE ...]\n");
		return 1;
	}
	if (module_path(path, sizeof(path), argv[1]) != 0) {
		fprintf(stderr, "insmod: bad module name '%s'\n", argv[1]);
		return 1;
	}
	params = join_params(argc - 2, argv + 2);
	if (!params) {
		fprintf(stderr, "insmod: out of memory\n");
		return 1;
	}
	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "insmod: can't open '%s': %s\n", path,
			strerror(errno));
		free(params);
		return 1;
	}
	rc = (int)syscall(SYS_finit_module, fd, params, 0);
	if (rc != 0 && errno == ENOSYS)
		rc = load_by_copy(fd, params);
	if (rc != 0)
		fprintf(stderr, "insmod: can't insert '%s': %s\n", path,
			strerror(errno));
	close(fd);
	free(params);
	return rc == 0 ? 0 : 1;
}
