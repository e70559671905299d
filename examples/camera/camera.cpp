// The demo camera application's logic; main.cpp puts it on the event loop.
#include "camera.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "libutils.h"
#include "motor_ioctl.h"

namespace camera {

namespace {

struct state {
	dms_handler *h = nullptr;
	config cfg{};
	int32_t fault = FAULT_NONE;
	int32_t alive_sent = 0;
	int32_t heartbeats = 0;
	int32_t pan = 0;
	int32_t tilt = 0;
	int32_t motor_error = 0;
};

state g;
volatile sig_atomic_t g_requested_fault = FAULT_NONE;

// Straight to the monitor's endpoint, whoever else serves these ids.
int send(uint32_t mid, const void *payload, uint32_t len)
{
	return msg_sendto_by_handler_core(g.h, mid, payload, len, MONITOR_UID);
}

int send_control(const char *name)
{
	control_msg m = make_control(name, getpid());
	return send(MID_CONTROL, &m, sizeof(m));
}

// Both streams flow all the time in this demo.
void report_streams()
{
	int32_t streams = 3;
	send(MID_STREAM_STATE, &streams, sizeof(streams));
}

bool read_angle(const void *payload, unsigned int len, int32_t *angle)
{
	if (!payload || len != sizeof(int32_t))
		return false;
	memcpy(angle, payload, sizeof(*angle));
	return true;
}

// Moves one motor to an angle and waits for the move to end; 0 or errno.
int move_to(const char *device, int angle)
{
	int fd = open(device, O_RDONLY);
	if (fd < 0)
		return errno;
	motor_info info;
	int err = 0;
	if (ioctl(fd, MOTOR_IOC_GET_INFO, &info) != 0) {
		err = errno;
	} else {
		motor_action a;
		memset(&a, 0, sizeof(a));
		a.type = ACTION_MOVE_ABS;
		a.flags = ACTION_FLAG_WAIT;
		a.speed = info.max_speed;
		a.value = (int16_t)angle_to_steps(
			angle, info.step0_angle, info.angle_range,
			info.max_steps, info.forward_direction);
		if (ioctl(fd, MOTOR_IOC_ACTION, &a) != 0)
			err = errno;
	}
	close(fd);
	return err;
}

int on_move(const char *device, const char *axis, int32_t *kept, void *payload,
	    unsigned int len)
{
	int32_t angle;
	if (!read_angle(payload, len, &angle)) {
		msg_push_log(1, __func__, __LINE__,
			     "%s: bad payload (%u bytes)", axis, len);
		return -1;
	}
	*kept = angle;
	int err = move_to(device, angle);
	g.motor_error = err;
	if (err) {
		msg_push_log(1, __func__, __LINE__, "%s to %d failed: %s", axis,
			     angle, strerror(err));
		return -1;
	}
	msg_push_log(0, __func__, __LINE__, "%s at %d degrees", axis, angle);
	return 0;
}

int pan_handler(dms_handler *, void *payload, unsigned int len, int)
{
	return on_move(g.cfg.pan_device, "pan", &g.pan, payload, len);
}

int tilt_handler(dms_handler *, void *payload, unsigned int len, int)
{
	return on_move(g.cfg.tilt_device, "tilt", &g.tilt, payload, len);
}

int status_handler(dms_handler *, void *, unsigned int, int sender)
{
	status_reply r = status();
	return msg_sendto_by_handler_core(g.h, CAMERA_MID_STATUS_REPLY, &r,
					  sizeof(r), (uint32_t)sender);
}

int fault_handler(dms_handler *, void *payload, unsigned int len, int)
{
	int32_t mode;
	if (!read_angle(payload, len, &mode) ||
	    (mode != FAULT_HANG && mode != FAULT_EXIT &&
	     mode != FAULT_MODULE)) {
		msg_push_log(1, __func__, __LINE__, "fault: unknown request");
		return -1;
	}
	set_fault(mode);
	return 0;
}

// The module's fault is its own: a hung main loop still answers.
int heartbeat_handler(dms_handler *, void *, unsigned int, int)
{
	if (g.fault == FAULT_MODULE)
		return 0;
	module_status_msg m = make_heartbeat_answer();
	if (send(MID_MODULE_STATUS, &m, sizeof(m)) == 0)
		g.heartbeats++;
	return 0;
}

} // namespace

control_msg make_control(const char *name, int32_t pid)
{
	control_msg m;
	memset(&m, 0, sizeof(m));
	snprintf(m.name, sizeof(m.name), "%s", name);
	m.pid = pid;
	return m;
}

register_msg make_module_register()
{
	// Threshold 0: the monitor's default of 24 missed heartbeats.
	return register_msg{CAMERA_MODULE_ID, CAMERA_MODULE_KIND, 1, 0, 0};
}

module_status_msg make_heartbeat_answer()
{
	return module_status_msg{CAMERA_MODULE_ID, 0};
}

int angle_to_steps(int angle, int step0_angle, int angle_range, int max_steps,
		   int forward_direction)
{
	if (angle_range <= 0)
		return 0;
	long steps = (long)(angle - step0_angle) * max_steps / angle_range;
	if (forward_direction < 0)
		steps = -steps;
	if (steps < 0)
		steps = 0;
	if (steps > max_steps)
		steps = max_steps;
	return (int)steps;
}

int start(dms_handler *h, const config &cfg)
{
	g = state{};
	g.h = h;
	g.cfg = cfg;
	g_requested_fault = FAULT_NONE;

	const struct {
		uint32_t mid;
		dms_msg_cb cb;
	} served[] = {
		{MID_HEARTBEAT, heartbeat_handler},
		{CAMERA_MID_PAN, pan_handler},
		{CAMERA_MID_TILT, tilt_handler},
		{CAMERA_MID_STATUS, status_handler},
		{CAMERA_MID_FAULT, fault_handler},
	};
	for (const auto &s : served)
		if (msg_attach_handler_core(h, s.mid, s.cb) != 0)
			return -1;

	send_control("QIRO_START");
	register_msg r = make_module_register();
	send(MID_RECOVERY_REGISTER, &r, sizeof(r));
	send_control("QIRO_START_DONE");
	msg_push_log(0, __func__, __LINE__, "camera up, pid %d", (int)getpid());
	alive_tick(nullptr);
	return 0;
}

void alive_tick(void *)
{
	if (g_requested_fault != FAULT_NONE && g.fault == FAULT_NONE)
		set_fault(g_requested_fault);
	if (g.fault == FAULT_EXIT)
		return;
	// The monitor counts the streams as gone unless they are reported
	// again and again; they flow on in a hung main loop, as an encoder's
	// would.
	report_streams();
	if (g.fault == FAULT_HANG)
		return;
	if (send_control("QIRO_MAIN_ALIVE") == 0)
		g.alive_sent++;
}

void set_fault(int32_t mode)
{
	static const char *const names[] = {"off", "hang", "exit", "module"};
	g.fault = mode;
	msg_push_log(1, __func__, __LINE__, "fault switch: %s",
		     mode >= 0 && mode <= FAULT_MODULE ? names[mode] : "?");
	if (mode == FAULT_EXIT && g.cfg.exit_fn)
		g.cfg.exit_fn(1);
}

void request_fault(int32_t mode) { g_requested_fault = mode; }

status_reply status()
{
	return status_reply{(int32_t)getpid(),
			    get_sys_uptime(),
			    g.fault,
			    g.alive_sent,
			    g.heartbeats,
			    g.pan,
			    g.tilt,
			    g.motor_error};
}

void reset()
{
	g = state{};
	g_requested_fault = FAULT_NONE;
}

} // namespace camera
