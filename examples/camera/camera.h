// The demo camera application: the client the base layer exists for.
// It announces itself to the monitor, keeps saying it is alive, reports
// its streams, answers the heartbeats of one supervised module, and serves
// a few ids of its own (pan, tilt, status, fault).  Everything here runs
// on the thread of the libutils event loop, so the state needs no lock.
#ifndef CAMERA_H
#define CAMERA_H

#include <stdint.h>

#include "libmsgbus.h"

namespace camera {

// The application's endpoint.
constexpr uint32_t CAMERA_UID = 6200;
// The endpoint of "camera ask", the command-line client.
constexpr uint32_t CAMERA_CLIENT_UID = 6201;

// Ids served by the application (bus-wide, clear of the monitor's).
constexpr uint32_t CAMERA_MID_PAN = 4001;          // int32 angle, degrees
constexpr uint32_t CAMERA_MID_TILT = 4002;         // int32 angle, degrees
constexpr uint32_t CAMERA_MID_STATUS = 4003;       // no payload
constexpr uint32_t CAMERA_MID_STATUS_REPLY = 4004; // status_reply, unicast
constexpr uint32_t CAMERA_MID_FAULT = 4005;        // int32 fault_mode

// The monitor's endpoint and the ids of it that the application speaks.
constexpr uint32_t MONITOR_UID = 5000;
constexpr uint32_t MID_CONTROL = 38;
constexpr uint32_t MID_STREAM_STATE = 61;
constexpr uint32_t MID_HEARTBEAT = 68;
constexpr uint32_t MID_MODULE_STATUS = 69;
constexpr uint32_t MID_RECOVERY_REGISTER = 70;

// The supervised module: its id is also the exception the monitor raises
// when it stops answering; kind 1 restarts the device.
constexpr int32_t CAMERA_MODULE_ID = 4100;
constexpr int32_t CAMERA_MODULE_KIND = 1;

// Seconds between two signs of life (the monitor gives up after 180 s).
constexpr uint32_t ALIVE_PERIOD_S = 10;

enum fault_mode : int32_t {
	FAULT_NONE = 0,
	FAULT_HANG = 1,   // "QIRO_MAIN_ALIVE" stops, the process stays: 114
	FAULT_EXIT = 2,   // the process ends: 110
	FAULT_MODULE = 3, // heartbeats go unanswered: the module's id
};

struct control_msg {
	char name[64];
	int32_t pid;
};
static_assert(sizeof(control_msg) == 68, "control payload is 68 bytes");

struct register_msg {
	int32_t id;
	int32_t kind;
	int32_t module;
	int32_t threshold;
	int32_t remove;
};
static_assert(sizeof(register_msg) == 20, "register payload is 20 bytes");

struct module_status_msg {
	int32_t id;
	int32_t flag;
};
static_assert(sizeof(module_status_msg) == 8, "status payload is 8 bytes");

// Answer to CAMERA_MID_STATUS.  Angles are those the motors reached at the
// end of their last move (a failed one leaves the angle as it was);
// motor_error is 0 or the errno of the last failed motor request.
struct status_reply {
	int32_t pid;
	int32_t uptime;
	int32_t fault;
	int32_t alive_sent;
	int32_t heartbeats_answered;
	int32_t pan_angle;
	int32_t tilt_angle;
	int32_t motor_error;
};
static_assert(sizeof(status_reply) == 32, "status reply is 32 bytes");

struct config {
	const char *pan_device;      // "/dev/x-motor"
	const char *tilt_device;     // "/dev/y-motor"
	void (*exit_fn)(int status); // FAULT_EXIT ends the process through it
};

// Payload builders.  The name is cut to 63 characters.
control_msg make_control(const char *name, int32_t pid);
register_msg make_module_register();
module_status_msg make_heartbeat_answer();

// Step position of an angle on a motor (clamped to 0..max_steps).
int angle_to_steps(int angle, int step0_angle, int angle_range, int max_steps,
		   int forward_direction);

// The angle of a step position: angle_to_steps undone, to the nearest
// degree.
int steps_to_angle(int steps, int step0_angle, int angle_range, int max_steps,
		   int forward_direction);

// "camera ask MID [VALUE]": one request to the running application.
struct ask_request {
	uint32_t mid;
	bool has_value;
	int32_t value;
};
// Reads the words after "ask": 0, or -1 with the reason in err (an id the
// application does not serve, a value it does not take or one with
// characters after the number).
int parse_ask(int argc, const char *const *argv, ask_request *req,
	      const char **err);
extern const char usage_text[];

// Attaches the handlers on h, then announces the start, registers the
// module and reports the streams.  0, or -1 when a handler cannot be
// attached.
int start(dms_handler *h, const config &cfg);
// The periodic sign of life (a timer callback); silent under a fault.
void alive_tick(void *arg);
// Switches a fault on (or off with FAULT_NONE); from a signal only
// request_fault, which the next tick acts on.
void set_fault(int32_t mode);
void request_fault(int32_t mode);
status_reply status();
// Back to the state before start (for tests).
void reset();

} // namespace camera

#endif
