/*
 * Prints the terminal of descriptor 0 as its owner sees it (tcgetattr),
 * one line: "pid=P tty=PATH rdev=MAJ:MIN iflag=X oflag=X cflag=X lflag=X
 * line=N cc=C0,C1,..." (flags in hex, cc in decimal, P the parent: the
 * shell whose profile runs this).  "tty=none" when 0 is no terminal.
 */
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

int main(void)
{
	struct termios t;
	struct stat st;
	char path[256];
	ssize_t n;
	unsigned int i;

	n = readlink("/proc/self/fd/0", path, sizeof(path) - 1);
	path[n > 0 ? n : 0] = '\0';
	if (tcgetattr(0, &t) != 0 || fstat(0, &st) != 0) {
		printf("pid=%d tty=none\n", (int)getppid());
		return 1;
	}
	printf("pid=%d tty=%s rdev=%u:%u iflag=%x oflag=%x cflag=%x lflag=%x line=%d cc=",
	       (int)getppid(), path, major(st.st_rdev), minor(st.st_rdev),
	       (unsigned)t.c_iflag, (unsigned)t.c_oflag, (unsigned)t.c_cflag,
	       (unsigned)t.c_lflag, (int)t.c_line);
	for (i = 0; i < NCCS; i++)
		printf("%s%u", i ? "," : "", (unsigned)t.c_cc[i]);
	printf("\n");
	return 0;
}
