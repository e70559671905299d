// The demo camera application's logic; main.cpp puts it on the event loop.
#include "camera.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "libutils.h"
#include "motor_ioctl.h"

namespace camera {

namespace {

// Everything the handlers, the tick and status() share. start() and reset() replace the whole
// object, so a new field needs only a default here to begin clean.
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

// The levels of the log ring, as logread names them.
enum { LOG_ERR = 3, LOG_WARNING = 4, LOG_INFO = 6 };

state g;
// Kept outside state as a volatile sig_atomic_t, so a signal handler may write it. alive_tick()
// turns the request into a real fault on the main loop.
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

// Takes exactly four bytes and refuses a null or differently sized payload. fault_handler uses it
// for its mode too. The copy by memcpy makes no demand on the payload's alignment.
bool read_angle(const void *payload, unsigned int len, int32_t *angle)
{
	if (!payload || len != sizeof(int32_t))
		return false;
	memcpy(angle, payload, sizeof(*angle));
	return true;
}

// Moves one motor to an angle and waits for the move to end; 0 or errno,
// and the angle the motor stands at then (the range may have cut it).
int move_to(const char *device, int angle, int32_t *reached)
{
	// The device is opened for each move and closed on each path after that. On failure *reached
	// is left as the caller set it.
	int fd = open(device, O_RDONLY);
	if (fd < 0)
		return errno;
	motor_info info;
	int err = 0;
	if (ioctl(fd, MOTOR_IOC_GET_INFO, &info) != 0) {
		// Saved at once, since close() below may overwrite errno.
		err = errno;
	} else {
		motor_action a;
		memset(&a, 0, sizeof(a));
		a.type = ACTION_MOVE_ABS;
		// With the wait flag the status read below describes the finished move, not a position on
		// the way.
		a.flags = ACTION_FLAG_WAIT;
		a.speed = info.max_speed;
		// The step count is already clamped to 0..max_steps, so the narrowing keeps the value as
		// long as max_steps fits 16 bits.
		a.value = (int16_t)angle_to_steps(
			angle, info.step0_angle, info.angle_range,
			info.max_steps, info.forward_direction);
		motor_status st;
		if (ioctl(fd, MOTOR_IOC_ACTION, &a) != 0)
			err = errno;
		else if (ioctl(fd, MOTOR_IOC_GET_STATUS, &st) != 0)
			err = errno;
		else
			*reached = steps_to_angle(
				st.steps, info.step0_angle, info.angle_range,
				info.max_steps, info.forward_direction);
	}
	close(fd);
	return err;
}

// Shared by pan and tilt; kept points at the axis's angle in g and changes only after a successful
// move, so status() goes on reporting the last known position after a failure.
int on_move(const char *device, const char *axis, int32_t *kept, void *payload,
	    unsigned int len)
{
	int32_t angle;
	if (!read_angle(payload, len, &angle)) {
		msg_push_log(LOG_ERR, __func__, __LINE__,
			     "%s: bad payload (%u bytes)", axis, len);
		return -1;
	}
	int32_t reached = *kept;
	int err = move_to(device, angle, &reached);
	// Holds the result of the latest attempted move on either axis: a success clears an earlier
	// error, while a bad payload leaves it alone.
	g.motor_error = err;
	if (err) {
		msg_push_log(LOG_ERR, __func__, __LINE__, "%s to %d failed: %s",
			     axis, angle, strerror(err));
		return -1;
	}
	*kept = reached;
	if (reached != angle)
		msg_push_log(LOG_INFO, __func__, __LINE__,
			     "%s at %d degrees (asked %d)", axis, reached,
			     angle);
	else
		msg_push_log(LOG_INFO, __func__, __LINE__, "%s at %d degrees",
			     axis, reached);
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
	// FAULT_NONE is refused as well, so a message can set a fault but not clear one.
	if (!read_angle(payload, len, &mode) ||
	    (mode != FAULT_HANG && mode != FAULT_EXIT &&
	     mode != FAULT_MODULE)) {
		msg_push_log(LOG_ERR, __func__, __LINE__,
			     "fault: unknown request");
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
	// The whole struct goes out on the bus, so the bytes after a short name must be zero rather
	// than leftover stack contents. snprintf cuts a long name and still terminates it.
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
	// Multiplies before dividing to keep precision. With 7000 steps over 350 degrees from 0, angle
	// 90 gives 90 * 7000 / 350 = 1800. A reversed motor with step 0 at 350 gets -260 * 7000 / 350
	// = -5200, negated below to 5200.
	long steps = (long)(angle - step0_angle) * max_steps / angle_range;
	if (forward_direction < 0)
		steps = -steps;
	// An angle before step 0 stops at 0 and one past the range stops at max_steps, which is why
	// the angle reached can differ from the one asked.
	if (steps < 0)
		steps = 0;
	if (steps > max_steps)
		steps = max_steps;
	return (int)steps;
}

int steps_to_angle(int steps, int step0_angle, int angle_range, int max_steps,
		   int forward_direction)
{
	if (max_steps <= 0)
		return step0_angle;
	long s = forward_direction < 0 ? -(long)steps : steps;
	long num = s * angle_range;
	// Rounds to the nearest degree, because angle_to_steps truncates. With 2000 steps over 350
	// degrees, angle 100 becomes step 571; back again, 571 * 350 = 199850, plus 1000, over 2000
	// gives 100, where plain division would give 99. Negative values are mirrored so they round
	// the same way.
	long half = max_steps / 2;
	long off = num >= 0 ? (num + half) / max_steps
			    : -((-num + half) / max_steps);
	return (int)(step0_angle + off);
}

const char usage_text[] =
	"usage: camera run                the application (as /bin/main starts it)\n"
	"       camera ask MID [VALUE]    one request to the running application:\n"
	"  ask 4001 DEGREES   pan (0..350; the motor stops at its range's end)\n"
	"  ask 4002 DEGREES   tilt (0..90)\n"
	"  ask 4003           its status: pid, uptime, fault, angles reached\n"
	"  ask 4005 MODE      a fault: 1 hang, 2 exit, 3 silence the module\n"
	"Numbers may be decimal or 0x hex.\n";

namespace {

bool whole_number(const char *s, long lo, long hi, long *out)
{
	if (!s || !*s)
		return false;
	char *end = nullptr;
	// strtol sets errno on overflow but does not clear it on success, so an old value would reject
	// a good number. The *end test refuses trailing characters such as "12x".
	errno = 0;
	long v = strtol(s, &end, 0);
	if (errno || *end || v < lo || v > hi)
		return false;
	*out = v;
	return true;
}

} // namespace

int parse_ask(int argc, const char *const *argv, ask_request *req,
	      const char **err)
{
	*req = ask_request{0, false, 0};
	long mid, v;
	if (argc < 1 || argc > 2) {
		*err = "ask takes MID and at most one VALUE";
		return -1;
	}
	if (!whole_number(argv[0], 1, 0x7fffffff, &mid) ||
	    (mid != CAMERA_MID_PAN && mid != CAMERA_MID_TILT &&
	     mid != CAMERA_MID_STATUS && mid != CAMERA_MID_FAULT)) {
		*err = "MID is one of 4001 4002 4003 4005";
		return -1;
	}
	req->mid = (uint32_t)mid;
	// Status is the one request without a value; has_value stays false from the reset above.
	if (mid == CAMERA_MID_STATUS) {
		if (argc == 2) {
			*err = "4003 takes no VALUE";
			return -1;
		}
		return 0;
	}
	if (argc != 2) {
		*err = "4001, 4002 and 4005 need a VALUE";
		return -1;
	}
	if (!whole_number(argv[1], INT32_MIN, INT32_MAX, &v)) {
		*err = "VALUE is a whole number (decimal or 0x hex)";
		return -1;
	}
	if (mid == CAMERA_MID_FAULT && (v < FAULT_HANG || v > FAULT_MODULE)) {
		*err = "4005 takes 1 (hang), 2 (exit) or 3 (module)";
		return -1;
	}
	req->has_value = true;
	req->value = (int32_t)v;
	return 0;
}

int start(dms_handler *h, const config &cfg)
{
	// Counters, angles and any fault from an earlier run are dropped first. g.h must be set before
	// the first send(), which uses it.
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
	// Handlers are attached before the module registers, so a heartbeat that follows the
	// registration finds its handler in place.
	for (const auto &s : served)
		if (msg_attach_handler_core(h, s.mid, s.cb) != 0)
			return -1;

	send_control("QIRO_START");
	register_msg r = make_module_register();
	send(MID_RECOVERY_REGISTER, &r, sizeof(r));
	send_control("QIRO_START_DONE");
	msg_push_log(LOG_INFO, __func__, __LINE__, "camera up, pid %d",
		     (int)getpid());
	// The first tick runs at once, so streams and the alive message are reported without waiting
	// for a timer.
	alive_tick(nullptr);
	return 0;
}

void alive_tick(void *)
{
	// A request is taken up only while no fault is active, so it cannot replace one already set.
	if (g_requested_fault != FAULT_NONE && g.fault == FAULT_NONE)
		set_fault(g_requested_fault);
	// Reached with this fault when exit_fn is unset or has returned: the process stays but goes
	// silent here.
	if (g.fault == FAULT_EXIT)
		return;
	// The monitor counts the streams as gone unless they are reported
	// again and again; they flow on in a hung main loop, as an encoder's
	// would.
	report_streams();
	if (g.fault == FAULT_HANG)
		return;
	// Counts only the messages that were sent successfully.
	if (send_control("QIRO_MAIN_ALIVE") == 0)
		g.alive_sent++;
}

void set_fault(int32_t mode)
{
	static const char *const names[] = {"off", "hang", "exit", "module"};
	g.fault = mode;
	// Logged before exit_fn runs, as that call may not return. The bounds check guards the names
	// table, whose order must match the fault values.
	msg_push_log(LOG_WARNING, __func__, __LINE__, "fault switch: %s",
		     mode >= 0 && mode <= FAULT_MODULE ? names[mode] : "?");
	if (mode == FAULT_EXIT && g.cfg.exit_fn)
		g.cfg.exit_fn(1);
}

// Only stores the value, with no logging or sending, which keeps it usable from a signal handler.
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

// Clears the state, including the handler pointer, but detaches nothing from the bus; start() must
// run again before anything is sent.
void reset()
{
	g = state{};
	g_requested_fault = FAULT_NONE;
}

} // namespace camera
