/*
 * hello: the smallest program of your own on the camera.  It joins the
 * bus as endpoint HELLO_UID, waits until the monitor is known to keep the
 * log (a new endpoint's first sends reach nobody until then) and puts one
 * line into the monitor's log ring, which `logread` shows.  Off the
 * camera (under qemu-arm on a PC) there is no bus: it says so and ends
 * well, so the build can be tried anywhere.
 */
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "libmsgbus.h"
#include "libutils.h"

/* A bus uid of its own: not the monitor's (5000), nor the camera's. */
#define HELLO_UID 7100

int main(void)
{
	static const char text[] = "hello from a program of your own";

	printf("hello: %s, pid %d (crc16 %04x)\n", text, (int)getpid(),
	       crc16(text, strlen(text)));
	if (msg_box_init(HELLO_UID) != 0) {
		puts("hello: no bus here (kmsgbus is not loaded): nothing logged");
		return 0;
	}
	if (msg_wait_server(MSG_MID_LOG, 3000) != 1) {
		fprintf(stderr, "hello: nobody keeps the log (no monitor?)\n");
		return 1;
	}
	if (msg_push_log(LOG_INFO, __func__, __LINE__, "%s, pid %d", text,
			 (int)getpid()) != 0) {
		fprintf(stderr, "hello: the log line was not sent\n");
		return 1;
	}
	printf("hello: logged as bus uid %d; see logread\n", HELLO_UID);
	return 0;
}
