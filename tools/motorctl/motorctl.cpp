// motorctl: drives a motor device through its five ioctls and prints the
// records by field name.  Exit status 0 on success, 1 when the device
// refuses, 2 on a usage error.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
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
    fprintf(stderr, "motorctl: %s\ntry 'motorctl --help'\n", err.c_str());
    return 2;
  }
  // Started from a shell of process 1, the tool inherits its ignored (or
  // blocked) signals: Ctrl-C and kill must end a --wait all the same (the
  // driver's wait itself runs to the end of the movement).
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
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
  if (r != 0) {
    std::string why;
    if (e == EBUSY) {
      why = " (calibrating)";
    } else if (e == EINVAL) {
      bool have_info = ioctl(fd, MOTOR_IOC_GET_INFO, &info) == 0;
      std::string text = motorctl_explain_refusal(req, have_info ? &info : nullptr);
      if (!text.empty()) why = ": " + text;
    }
    close(fd);
    fprintf(stderr, "motorctl: %s on %s: %s%s\n", req.what, req.device, strerror(e), why.c_str());
    return 1;
  }
  close(fd);
  return 0;
}
