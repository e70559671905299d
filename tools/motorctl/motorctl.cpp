// motorctl: drives a motor device through its five ioctls and prints the
// records by field name.  Exit status 0 on success, 1 when the device
// refuses, 2 on a usage error.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "motorctl.h"

int main(int argc, char** argv) {
  motorctl_request req;
  std::string err;
  if (argc > 1 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
    fputs(motorctl_usage, stdout);
    return 0;
  }
  if (motorctl_parse(argc - 1, argv + 1, &req, &err) != 0) {
    fprintf(stderr, "motorctl: %s\n%s", err.c_str(), motorctl_usage);
    return 2;
  }
  // The devices refuse write access.
  int fd = open(req.device, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "motorctl: %s: %s\n", req.device, strerror(errno));
    return 1;
  }
  motor_info info;
  motor_status status;
  int r = -1;
  switch (req.kind) {
    case MOTORCTL_INFO:
      r = ioctl(fd, MOTOR_IOC_GET_INFO, &info);
      if (r == 0) fputs(motorctl_format_info(info).c_str(), stdout);
      break;
    case MOTORCTL_STATUS:
      r = ioctl(fd, MOTOR_IOC_GET_STATUS, &status);
      if (r == 0) fputs(motorctl_format_status(status).c_str(), stdout);
      break;
    case MOTORCTL_LIMITS:
      r = ioctl(fd, MOTOR_IOC_SET_LIMITS, &req.limits);
      break;
    case MOTORCTL_ACTION:
      r = ioctl(fd, MOTOR_IOC_ACTION, &req.action);
      break;
    case MOTORCTL_DUMP:
      r = ioctl(fd, MOTOR_IOC_DUMP);
      break;
  }
  int e = errno;
  close(fd);
  if (r != 0) {
    const char* why = e == EBUSY ? " (calibrating)" : "";
    fprintf(stderr, "motorctl: %s on %s: %s%s\n", req.what, req.device, strerror(e), why);
    return 1;
  }
  return 0;
}
