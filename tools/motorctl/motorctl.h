// motorctl: the motor devices' five ioctls from the command line.
// Parsing and printing are apart from the device calls, so the host tests
// drive every case without a device.
#ifndef MOTORCTL_H
#define MOTORCTL_H

#include <stddef.h>

#include <string>

#include "motor_ioctl.h"

enum motorctl_kind { MOTORCTL_INFO, MOTORCTL_STATUS, MOTORCTL_LIMITS, MOTORCTL_ACTION, MOTORCTL_DUMP };

struct motorctl_request {
  motorctl_kind kind;
  char device[64];        // path of the device node
  motor_limits limits;    // MOTORCTL_LIMITS
  motor_action action;    // MOTORCTL_ACTION
  const char* what;       // the command as named in messages, e.g. "move abs"
};

// Reads the arguments after the program name.  0, or -1 with a message
// (without the program name) in err.
int motorctl_parse(int argc, const char* const* argv, motorctl_request* req, std::string* err);

// The records, one "field=value" line per field.
std::string motorctl_format_info(const motor_info& info);
std::string motorctl_format_status(const motor_status& status);

// Why the device refused a request with EINVAL, in its own terms (the
// range it takes, from info when it could be read); empty when unknown.
std::string motorctl_explain_refusal(const motorctl_request& req, const motor_info* info);

extern const char motorctl_usage[];

#endif  // MOTORCTL_H
