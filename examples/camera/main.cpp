// camera: the demo application on the libutils event loop.  SIGUSR1 hangs
// it (no more signs of life), SIGUSR2 makes it exit, SIGHUP silences its
// module, so that the monitor's recovery can be watched; a signal takes
// effect at the next sign of life.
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

// "camera ask MID [VALUE]": one request to the running application from
// an endpoint of its own (uid 6201, one client at a time); a status
// request waits up to 3 s for the reply and prints it.
bool g_replied = false;

int on_reply(dms_handler *, void *payload, unsigned int len, int)
{
	camera::status_reply r;
	if (!payload || len != sizeof(r))
		return -1;
	memcpy(&r, payload, sizeof(r));
	printf("pid=%d uptime=%d fault=%d alive=%d heartbeats=%d pan=%d "
	       "tilt=%d motor_error=%d\n",
	       r.pid, r.uptime, r.fault, r.alive_sent, r.heartbeats_answered,
	       r.pan_angle, r.tilt_angle, r.motor_error);
	g_replied = true;
	return 0;
}

int ask_once(const camera::ask_request &req)
{
	int32_t value = req.value;
	if (msg_box_init(camera::CAMERA_CLIENT_UID) != 0) {
		fprintf(stderr, "camera: no bus endpoint\n");
		return 1;
	}
	msg_attach_handler(camera::CAMERA_MID_STATUS_REPLY, on_reply);
	// Until the application's notice answers ours, a send reaches nobody.
	// The application answers between moves only, and a whole pan at its
	// speed takes about 7 s: wait longer than that.
	if (msg_wait_server(req.mid, 15000) != 1) {
		fprintf(stderr,
			"camera: nobody serves %u: is the application "
			"running?\n",
			(unsigned)req.mid);
		return 1;
	}
	if (msg_sendto(req.mid, &value, req.has_value ? sizeof(value) : 0,
		       camera::CAMERA_UID) != 0) {
		fprintf(stderr, "camera: send failed\n");
		return 1;
	}
	if (req.mid != camera::CAMERA_MID_STATUS)
		return 0;
	uint64_t until = qiro_get_us() + 3000000;
	int fd = msg_get_fd();
	while (!g_replied && qiro_get_us() < until) {
		fd_set rs;
		FD_ZERO(&rs);
		FD_SET(fd, &rs);
		struct timeval tv = {0, 100000};
		if (select(fd + 1, &rs, nullptr, nullptr, &tv) > 0)
			msg_recv_handler(fd);
	}
	if (!g_replied)
		fprintf(stderr, "camera: no reply\n");
	return g_replied ? 0 : 1;
}

// The endpoint leaves with a delete notice, so that the others forget it
// at once rather than at their first send to it.
int ask(int argc, char **argv)
{
	camera::ask_request req;
	const char *err = nullptr;
	if (camera::parse_ask(argc, argv, &req, &err) != 0) {
		fprintf(stderr, "camera: %s\ntry 'camera --help'\n", err);
		return 2;
	}
	int rc = ask_once(req);
	if (g_msg_box_handler) {
		dms_destroy_handler(g_msg_box_handler);
		g_msg_box_handler = nullptr;
	}
	return rc;
}

} // namespace

// The application runs as "camera run", or under the name the monitor
// starts it by (/bin/main, through /usr/lib/camera/main); anything else is
// a command of the client or a mistake, never a second application.
bool runs_as_application(int argc, char **argv)
{
	const char *base = strrchr(argv[0], '/');
	base = base ? base + 1 : argv[0];
	if (argc == 1 && !strcmp(base, "main"))
		return true;
	return argc == 2 && !strcmp(argv[1], "run");
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "ask"))
		return ask(argc - 2, argv + 2);
	if (argc == 2 &&
	    (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
		fputs(camera::usage_text, stdout);
		return 0;
	}
	if (argc < 1 || !runs_as_application(argc, argv)) {
		if (argc > 1)
			fprintf(stderr, "camera: unknown command %s\n",
				argv[1]);
		fputs(camera::usage_text, stderr);
		return 2;
	}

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
	// The monitor's notice answers ours: until then the start messages
	// and the log line would reach nobody.  Without a monitor the
	// application runs on (its sends are lost, as they would be).
	msg_wait_server(MSG_MID_LOG, 2000);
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
