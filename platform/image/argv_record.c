/*
 * Records its start like the other stand-ins and then runs the busybox
 * applet of the same name with the same argument vector.  Installed in a
 * test image in place of an applet link ("mknod", "/sbin/sysctl") whose
 * exact arguments a scenario checks.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "standin_record.h"

#ifndef STANDIN_BUSYBOX
#define STANDIN_BUSYBOX "/bin/busybox"
#endif

int main(int argc, char **argv)
{
	standin_record_argv(argc, argv);
	if (argc < 1)
		return 127;
	execv(STANDIN_BUSYBOX, argv);
	fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], STANDIN_BUSYBOX,
		strerror(errno));
	return 127;
}
