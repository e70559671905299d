// Command-line parsing and record printing of motorctl.
#include "motorctl.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Printed by main only when -h or --help is the first argument; "info --help" is refused by the
// parser as an unknown option.
const char motorctl_usage[] =
    "usage: motorctl [-d x|y|DEVICE] COMMAND\n"
    "  info                      geometry of the motor\n"
    "  status                    position and state\n"
    "  limits MIN MAX            user limits in steps (MIN = MAX: full range)\n"
    "  move abs POS [OPTIONS]    to an absolute step position\n"
    "  move rel STEPS [OPTIONS]  by a signed number of steps\n"
    "  move end DIR [OPTIONS]    to the upper (DIR > 0) or lower end of the range\n"
    "  stop                      stop the movement\n"
    "  cali end|opposite DIR [--wait]\n"
    "                            calibrate towards DIR (not 0); end stays at the\n"
    "                            end reached, opposite goes to the other one\n"
    "  dump                      the driver's state to the kernel log\n"
    "OPTIONS: --speed S (tenths of a degree per second; default the motor's\n"
    "  maximum), --wait (return when finished), --phy (the mechanical range),\n"
    "  --no-clamp (move rel may leave the range)\n"
    "DEVICE is x, y or a path with a /; x (/dev/x-motor) by default.\n"
    "Numbers may be decimal or 0x hex; a direction is read as the device\n"
    "does, from its low byte.\n";

namespace {

// A whole number within lo..hi.
bool number(const char* s, long lo, long hi, long* out) {
  // An empty string must be refused here: strtol would give 0 and stop at the terminator, which
  // passes the checks below.
  if (!s || !*s) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older error would make a
  // good number fail.
  errno = 0;
  // Base 0 lets the prefix choose: 0x100 reads as 256, and a leading 0 means octal, so 010 reads
  // as 8.
  long v = strtol(s, &end, 0);
  // errno refuses what does not fit a long, *end refuses trailing text such as "12x", and both
  // bounds are themselves allowed.
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Returns -1 so that the parser can set the message and leave in one statement. The request may be
// partly filled by then.
int fail(std::string* err, const std::string& text) {
  *err = text;
  return -1;
}

}  // namespace

int motorctl_parse(int argc, const char* const* argv, motorctl_request* req, std::string* err) {
  // Whatever a command does not set stays 0: stop goes out with no flags, speed 0 and value 0, and
  // cali with speed 0.
  memset(req, 0, sizeof(*req));
  snprintf(req->device, sizeof(req->device), "/dev/x-motor");
  // Options first, wherever they stand; the rest are the command's words.
  const char* words[8];
  // The longest command has three words. The spare room lets "info extra" get its own message
  // instead of the general one about too many arguments.
  int nwords = 0;
  bool wait = false, phy = false, no_clamp = false, have_speed = false;
  // The speed sent by a move without --speed. Since --speed 65535 gives the same number,
  // have_speed records whether the option was given.
  long speed = 0xffff;
  for (int i = 0; i < argc; i++) {
    const char* a = argv[i];
    if (!strcmp(a, "-d") || !strcmp(a, "--device")) {
      // Stepping i here consumes the value, so the loop does not take it for a command word. With
      // several -d options the last one wins.
      if (++i >= argc) return fail(err, "-d needs a device");
      const char* d = argv[i];
      if (!strcmp(d, "x") || !strcmp(d, "y"))
        snprintf(req->device, sizeof(req->device), "/dev/%s-motor", d);
      else if (!strchr(d, '/'))
        // A bare name is meant as a motor, not as a file here.
        return fail(err, std::string("no motor ") + d + ": use x or y (or a device path)");
      else if (strlen(d) < sizeof(req->device))
        snprintf(req->device, sizeof(req->device), "%s", d);
      else
        return fail(err, "device path too long");
    } else if (!strcmp(a, "--speed")) {
      // The count is tested first, so argv is not read past its end when --speed comes last. The
      // range is that of the 16-bit speed field.
      if (++i >= argc || !number(argv[i], 0, 0xffff, &speed))
        return fail(err, "--speed needs a number from 0 to 65535");
      have_speed = true;
    } else if (!strcmp(a, "--wait")) {
      wait = true;
    } else if (!strcmp(a, "--phy")) {
      phy = true;
    } else if (!strcmp(a, "--no-clamp")) {
      no_clamp = true;
    } else if (a[0] == '-' && a[1] == '-') {
      // Only a double dash marks an unknown option. A single dash falls through to the words,
      // because "move rel -500" needs its negative number; a stray "-v" is then refused as an
      // unknown command.
      return fail(err, std::string("unknown option ") + a);
    } else {
      if (nwords == 8) return fail(err, "too many arguments");
      words[nwords++] = a;
    }
  }
  if (nwords == 0) return fail(err, "no command");

  const char* cmd = words[0];
  bool moves = !strcmp(cmd, "move");
  bool calibrates = !strcmp(cmd, "cali");
  // These checks wait until the loop has ended because options may come before the command, as in
  // "--wait move rel -500".
  if ((have_speed || phy) && !moves) return fail(err, "--speed and --phy go with move only");
  if (wait && !moves && !calibrates) return fail(err, "--wait goes with move and cali only");
  // The nwords test must come before words[1], which is not set when "move" stands alone.
  if (no_clamp && !(moves && nwords > 1 && !strcmp(words[1], "rel")))
    return fail(err, "--no-clamp goes with move rel only");

  // The count includes the command itself, so 3 means a command and two arguments.
  auto words_are = [&](int n) { return nwords == n; };
  long v = 0, v2 = 0;
  // This points into argv, so the argument strings must outlive the request. The move and cali
  // branches replace it with a literal of two words.
  req->what = cmd;
  if (!strcmp(cmd, "info") || !strcmp(cmd, "status") || !strcmp(cmd, "dump") ||
      !strcmp(cmd, "stop")) {
    if (!words_are(1)) return fail(err, std::string(cmd) + " takes no argument");
    if (!strcmp(cmd, "info")) req->kind = MOTORCTL_INFO;
    else if (!strcmp(cmd, "status")) req->kind = MOTORCTL_STATUS;
    else if (!strcmp(cmd, "dump")) req->kind = MOTORCTL_DUMP;
    else {
      req->kind = MOTORCTL_ACTION;
      req->action.type = ACTION_STOP;
    }
    return 0;
  }
  if (!strcmp(cmd, "limits")) {
    // The bounds are those of int16_t, so the casts below keep the value. MIN above MAX is let
    // through: the device judges it, and motorctl_explain_refusal finds the words afterwards.
    if (!words_are(3) || !number(words[1], -32768, 32767, &v) ||
        !number(words[2], -32768, 32767, &v2))
      return fail(err, "limits needs MIN and MAX, steps from -32768 to 32767");
    req->kind = MOTORCTL_LIMITS;
    req->limits.limit_min = (int16_t)v;
    req->limits.limit_max = (int16_t)v2;
    return 0;
  }
  req->kind = MOTORCTL_ACTION;
  // The option checks above have already refused flags that do not go with the command, so here
  // they are simply combined.
  req->action.flags = (wait ? ACTION_FLAG_WAIT : 0) | (phy ? ACTION_FLAG_PHY : 0) |
                      (no_clamp ? ACTION_FLAG_NO_CLAMP : 0);
  if (moves) {
    if (!words_are(3)) return fail(err, "move needs abs POS, rel STEPS or end DIR");
    const char* how = words[1];
    req->action.speed = (uint16_t)speed;
    if (!strcmp(how, "abs")) {
      req->what = "move abs";
      req->action.type = ACTION_MOVE_ABS;
      if (!number(words[2], -32768, 32767, &v))
        return fail(err, "move abs needs a position from -32768 to 32767");
    } else if (!strcmp(how, "rel")) {
      req->what = "move rel";
      req->action.type = ACTION_MOVE_REL;
      if (!number(words[2], -32768, 32767, &v))
        return fail(err, "move rel needs a step count from -32768 to 32767");
    } else if (!strcmp(how, "end")) {
      req->what = "move end";
      req->action.type = ACTION_GO_END;
      // The range covers both the signed and the unsigned way to write 16 bits, so -1 and 65535
      // name the same direction.
      if (!number(words[2], -32768, 65535, &v))
        return fail(err, "move end needs a direction (a 16-bit number)");
    } else {
      return fail(err, std::string("unknown movement ") + how + " (abs, rel or end)");
    }
    // Going through uint16_t keeps the low 16 bits: 65535 becomes 0xffff and then -1, while 0x0100
    // stays 256. Positions and step counts already fit, so they do not change.
    req->action.value = (int16_t)(uint16_t)v;
    return 0;
  }
  if (calibrates) {
    if (!words_are(3)) return fail(err, "cali needs end or opposite and a direction");
    if (!strcmp(words[1], "end")) {
      req->what = "cali end";
      req->action.type = ACTION_CALI_END;
    } else if (!strcmp(words[1], "opposite")) {
      req->what = "cali opposite";
      req->action.type = ACTION_CALI_OPPOSITE;
    } else {
      return fail(err, std::string("unknown calibration ") + words[1] + " (end or opposite)");
    }
    // A zero low byte is not refused here: 0x100 parses and goes to the device, and
    // motorctl_explain_refusal names the reason if it is turned down.
    if (!number(words[2], -32768, 65535, &v))
      return fail(err, "cali needs a direction (a 16-bit number, low byte not 0)");
    req->action.value = (int16_t)(uint16_t)v;
    return 0;
  }
  return fail(err, std::string("unknown command ") + cmd);
}

// main calls this only after EINVAL. It infers the reason from the request and the motor's ranges,
// as the ioctl returns no more than the error number.
std::string motorctl_explain_refusal(const motorctl_request& req, const motor_info* info) {
  char b[192];
  if (req.kind == MOTORCTL_LIMITS) {
    // Tested before info because it can be told from the request alone, even when the motor's
    // record could not be read.
    if (req.limits.limit_min > req.limits.limit_max) {
      snprintf(b, sizeof(b), "MIN %d is above MAX %d", req.limits.limit_min, req.limits.limit_max);
    } else if (info) {
      snprintf(b, sizeof(b), "steps 0 to %d (MIN = MAX: the full range)", info->max_steps);
    } else {
      return "";
    }
    return b;
  }
  // Without info there is no range to name, so the request falls through to the empty answer. So
  // do move rel and move end.
  if (req.kind == MOTORCTL_ACTION && req.action.type == ACTION_MOVE_ABS && info) {
    if (req.action.flags & ACTION_FLAG_PHY)
      snprintf(b, sizeof(b), "position %d outside the mechanical range %d to %d", req.action.value,
               info->phy_min_steps, info->phy_max_steps);
    else
      snprintf(b, sizeof(b), "position %d outside %d to %d, or outside the limits set (--phy: %d to %d)",
               req.action.value, 0, info->max_steps, info->phy_min_steps, info->phy_max_steps);
    return b;
  }
  // Looks at the byte the device reads as the direction: 0x100 & 0xff is 0, while -1 & 0xff is
  // 255.
  if (req.kind == MOTORCTL_ACTION &&
      (req.action.type == ACTION_CALI_END || req.action.type == ACTION_CALI_OPPOSITE) &&
      (req.action.value & 0xff) == 0)
    return "a direction whose low byte is 0";
  return "";
}

// Scripts and the tests see these names and their order, so a change here changes the tool's
// output format.
std::string motorctl_format_info(const motor_info& i) {
  char b[256];
  snprintf(b, sizeof(b),
           "angle_range=%u\nmax_speed=%u\nmax_steps=%d\nphy_min_steps=%d\nphy_max_steps=%d\n"
           "step0_angle=%d\nforward_direction=%d\n",
           i.angle_range, i.max_speed, i.max_steps, i.phy_min_steps, i.phy_max_steps,
           i.step0_angle, i.forward_direction);
  return b;
}

std::string motorctl_format_status(const motor_status& s) {
  char b[256];
  snprintf(b, sizeof(b),
           "steps=%d\nspeed=%d\nis_rotating=%u\nis_calibrating=%u\ndirection=%d\n"
           "drop_steps=%d\npi_changed=%u\n",
           s.steps, s.speed, s.is_rotating, s.is_calibrating, s.direction, s.drop_steps,
           s.pi_changed);
  return b;
}
