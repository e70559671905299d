/*
 * ttytype TTY TEXT: types TEXT on the terminal TTY, byte by byte, as if it
 * came down the line (TIOCSTI): the line discipline takes it, so a
 * Ctrl-C (byte 3) raises SIGINT in the terminal's foreground group as a
 * key press would.  Root may type on any terminal; the terminal is not
 * made this process's own.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	const char *p;
	int fd;

	if (argc != 3) {
		fprintf(stderr, "usage: ttytype TTY TEXT\n");
		return 2;
	}
	fd = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (fd < 0) {
		perror(argv[1]);
		return 1;
	}
	for (p = argv[2]; *p; p++) {
		if (ioctl(fd, TIOCSTI, p) != 0) {
			perror("ttytype: TIOCSTI");
			close(fd);
			return 1;
		}
	}
	close(fd);
	return 0;
}
