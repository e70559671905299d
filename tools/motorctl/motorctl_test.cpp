// motorctl's command line: what each command sends, and the refusals.
#include <gtest/gtest.h>

#include <vector>

#include "motorctl.h"

namespace {

// Takes the vector by value so that a test can pass a braced list. The strings are literals, so
// req->what stays valid after the vector is gone.
int parse(std::vector<const char*> args, motorctl_request* req, std::string* err) {
  return motorctl_parse((int)args.size(), args.data(), req, err);
}

// The expected numbers are plain ints, wider than the request's fields; value is cut to int16_t
// when compared.
struct ActionCase {
  std::vector<const char*> args;
  int type, flags, speed, value;
};

// The rows also put options before, between and after the words, and check that a field the
// command does not use is 0: stop and cali expect speed 0, while a move without --speed expects
// 0xffff.
TEST(MotorctlTest, ActionsCarryTypeFlagsSpeedAndValue) {
  const ActionCase cases[] = {
      {{"move", "abs", "500"}, ACTION_MOVE_ABS, 0, 0xffff, 500},
      {{"move", "abs", "-56", "--phy", "--speed", "300"}, ACTION_MOVE_ABS, ACTION_FLAG_PHY, 300, -56},
      {{"--wait", "move", "rel", "-500", "--no-clamp"}, ACTION_MOVE_REL,
       ACTION_FLAG_WAIT | ACTION_FLAG_NO_CLAMP, 0xffff, -500},
      {{"move", "end", "1", "--speed", "0"}, ACTION_GO_END, 0, 0, 1},
      // The device reads a direction from the low byte: 0x0100 is "down".
      {{"move", "end", "0x0100"}, ACTION_GO_END, 0, 0xffff, 0x0100},
      {{"move", "end", "65535"}, ACTION_GO_END, 0, 0xffff, -1},
      {{"stop"}, ACTION_STOP, 0, 0, 0},
      {{"cali", "end", "-1", "--wait"}, ACTION_CALI_END, ACTION_FLAG_WAIT, 0, -1},
      {{"cali", "opposite", "1"}, ACTION_CALI_OPPOSITE, 0, 0, 1},
  };
  for (const auto& c : cases) {
    motorctl_request req;
    std::string err;
    // ASSERT ends the test at the first line that does not parse, since the fields checked below
    // would then mean nothing.
    ASSERT_EQ(parse(c.args, &req, &err), 0) << c.args[0] << " " << err;
    EXPECT_EQ(req.kind, MOTORCTL_ACTION);
    EXPECT_EQ(req.action.type, c.type);
    EXPECT_EQ(req.action.flags, c.flags);
    EXPECT_EQ(req.action.speed, c.speed);
    EXPECT_EQ(req.action.value, (int16_t)c.value);
    // No row names a device, so each must get the default.
    EXPECT_STREQ(req.device, "/dev/x-motor");
  }
}

// One request is reused throughout, so each parse must replace what the one before left. The
// device option is tried both before and after the command, and a path is accepted without being
// opened.
TEST(MotorctlTest, OtherCommandsAndDevices) {
  motorctl_request req;
  std::string err;
  ASSERT_EQ(parse({"-d", "y", "limits", "-10", "200"}, &req, &err), 0);
  EXPECT_EQ(req.kind, MOTORCTL_LIMITS);
  EXPECT_EQ(req.limits.limit_min, -10);
  EXPECT_EQ(req.limits.limit_max, 200);
  EXPECT_STREQ(req.device, "/dev/y-motor");
  ASSERT_EQ(parse({"info", "-d", "/tmp/node"}, &req, &err), 0);
  EXPECT_EQ(req.kind, MOTORCTL_INFO);
  EXPECT_STREQ(req.device, "/tmp/node");
  ASSERT_EQ(parse({"status"}, &req, &err), 0);
  EXPECT_EQ(req.kind, MOTORCTL_STATUS);
  ASSERT_EQ(parse({"dump"}, &req, &err), 0);
  EXPECT_EQ(req.kind, MOTORCTL_DUMP);
}

// Several rows sit one past a limit: 32768 for a position, 65536 for a direction, -1 for a speed.
// Others have a word too few or too many, or an option that belongs to another command.
TEST(MotorctlTest, RefusedCommandLines) {
  const std::vector<std::vector<const char*>> bad = {
      {},
      {"spin"},
      {"info", "extra"},
      {"limits", "1"},
      {"limits", "1", "40000"},
      {"move", "abs"},
      {"move", "abs", "32768"},
      {"move", "abs", "12x"},
      {"move", "fly", "1"},
      {"move", "end", "65536"},
      {"move", "abs", "1", "--no-clamp"},
      {"move", "rel", "1", "--speed"},
      {"move", "rel", "1", "--speed", "-1"},
      {"move", "rel", "1", "--fast"},
      {"cali", "end"},
      {"cali", "middle", "1"},
      {"cali", "end", "1", "--speed", "10"},
      {"status", "--wait"},
      {"stop", "--phy"},
      {"-d"},
      {"-d", "z", "status"},
  };
  for (const auto& args : bad) {
    motorctl_request req;
    std::string err;
    // The first row is an empty list, so args[0] may be read only after the empty check.
    EXPECT_EQ(parse(args, &req, &err), -1) << (args.empty() ? "(none)" : args[0]);
    EXPECT_FALSE(err.empty());
  }
}

// The exact text matters here: a name without a slash must be answered with the valid names, not
// tried as a file.
TEST(MotorctlTest, AMotorIsXOrY) {
  motorctl_request req;
  std::string err;
  EXPECT_EQ(parse({"-d", "z", "status"}, &req, &err), -1);
  EXPECT_EQ(err, "no motor z: use x or y (or a device path)");
}

// Each of these lines must parse, as it is the device that refuses them. Move abs 5000 appears
// with and without the motor's record: with it the answer names 0 to 3982, without it the answer
// is empty. MIN 10 above MAX 5 needs no record.
TEST(MotorctlTest, RefusalsNameTheDevicesRange) {
  const motor_info pan = {350, 600, 3982, -56, 4039, 0, 1, {0, 0, 0}};
  const struct {
    std::vector<const char*> args;
    bool info;
    const char* want;
  } cases[] = {
      {{"move", "abs", "5000"}, true, "position 5000 outside 0 to 3982, or outside the limits set (--phy: -56 to 4039)"},
      {{"move", "abs", "5000", "--phy"}, true, "position 5000 outside the mechanical range -56 to 4039"},
      {{"move", "abs", "5000"}, false, ""},
      {{"limits", "10", "5"}, false, "MIN 10 is above MAX 5"},
      {{"limits", "10", "5000"}, true, "steps 0 to 3982 (MIN = MAX: the full range)"},
      {{"cali", "end", "0x100"}, true, "a direction whose low byte is 0"},
      {{"move", "rel", "5"}, true, ""},
  };
  for (const auto& c : cases) {
    motorctl_request req;
    std::string err;
    ASSERT_EQ(parse(c.args, &req, &err), 0) << err;
    // Printing args[2] relies on every row having at least three words; keep that when adding one.
    EXPECT_EQ(motorctl_explain_refusal(req, c.info ? &pan : nullptr), c.want) << c.args[0] << " " << c.args[2];
  }
}

// Negative values check that the signed fields print with their sign.
TEST(MotorctlTest, RecordsPrintByFieldName) {
  motor_info i = {350, 600, 3982, -56, 4039, 350, -1, {0, 0, 0}};
  EXPECT_EQ(motorctl_format_info(i),
            "angle_range=350\nmax_speed=600\nmax_steps=3982\nphy_min_steps=-56\n"
            "phy_max_steps=4039\nstep0_angle=350\nforward_direction=-1\n");
  // The sixth value and the closing group of zeroes have no line in the expected text; -9 is the
  // one printed as drop_steps.
  motor_status s = {-40, 600, 1, 0, -1, 0, -9, 1, {0, 0, 0, 0, 0}};
  EXPECT_EQ(motorctl_format_status(s),
            "steps=-40\nspeed=600\nis_rotating=1\nis_calibrating=0\ndirection=-1\n"
            "drop_steps=-9\npi_changed=1\n");
}

}  // namespace
