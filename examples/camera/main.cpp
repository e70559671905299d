// camera: the demo application on the libutils event loop.  SIGUSR1 hangs
// it (no more signs of life), SIGUSR2 makes it exit, SIGHUP silences its
// module, so the monitor's
// recovery can be watched; a signal takes effect at the next sign of life.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "camera.h"
#include "libmsgbus.h"
#include "libutils.h"

namespace {

void on_signal(int sig)
{
	camera::request_fault(sig == SIGUSR2  ? camera::FAULT_EXIT
			      : sig == SIGHUP ? camera::FAULT_MODULE
					      : camera::FAULT_HANG);
}

} // namespace

int main()
{
	if (inet_init() != 0 || msg_box_init(camera::CAMERA_UID) != 0) {
		fprintf(stderr, "camera: no event loop or no bus endpoint\n");
		return 1;
	}
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal;
	sigaction(SIGUSR1, &sa, nullptr);
	sigaction(SIGUSR2, &sa, nullptr);
	sigaction(SIGHUP, &sa, nullptr);

	camera::config cfg{"/dev/x-motor", "/dev/y-motor", exit};
	if (inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, nullptr) <
		    0 ||
	    camera::start(g_msg_box_handler, cfg) != 0 ||
	    inet_add_timer(camera::alive_tick, nullptr, camera::ALIVE_PERIOD_S,
			   INET_TIMER_REPEAT) < 0) {
		fprintf(stderr, "camera: start failed\n");
		return 1;
	}
	inet_start_loop();
	return 0;
}
