// msgbus's command line, payload syntax and printing; the bus side runs
// in the VM (vm/scenarios/kmsgbus_tool.sh).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbus_tool.h"

namespace {

// Checks the msgbus command line, its payload syntax and its printed text without opening a bus.
// The parsing tests pass argument lists through one small helper and look at the filled request
// or, for refusals, at the error text. The printing tests call the formatters directly and compare
// whole strings, so a change in spacing or wording shows up as a failure. Argument strings are
// passed as plain pointers and must outlive the call.
int parse(std::vector<const char*> args, msgbus_request* req, std::string* err) {
  return msgbus_parse((int)args.size(), args.data(), req, err);
}

TEST(MsgbusToolTest, SendTakesTextOrHexToAllOrOneUid) {
  msgbus_request req;
  std::string err;
  ASSERT_EQ(parse({"send", "40", "hello"}, &req, &err), 0) << err;
  EXPECT_EQ(req.kind, MSGBUS_SEND);
  EXPECT_FALSE(req.has_uid);
  EXPECT_EQ(req.mids[0], 40u);
  EXPECT_EQ(req.payload, "hello");
  EXPECT_EQ(req.wait_ms, 500);

  // Spaces and colons both separate the hex bytes, and the id 0x28 is 40. Uid 0 is accepted here,
  // though listen -i refuses it.
  ASSERT_EQ(parse({"send", "-u", "0", "-x", "-t", "50", "0x28", "00 ff:A0 1b"}, &req, &err), 0) << err;
  EXPECT_TRUE(req.has_uid);
  EXPECT_EQ(req.uid, 0u);
  EXPECT_EQ(req.wait_ms, 50);
  EXPECT_EQ(req.mids[0], 40u);
  // The explicit length is needed because the first byte is zero, at which a plain C string would
  // end.
  EXPECT_EQ(req.payload, std::string("\x00\xff\xa0\x1b", 4));

  // No data: an empty payload; "--" lets text start with a dash.
  ASSERT_EQ(parse({"send", "-u", "5000", "20480"}, &req, &err), 0) << err;
  EXPECT_EQ(req.payload, "");
  // After "--" the later -x is taken as the payload, not as the hex option.
  ASSERT_EQ(parse({"send", "--", "33", "-x"}, &req, &err), 0) << err;
  EXPECT_EQ(req.payload, "-x");

  // The largest payload accepted; RefusalsSayWhy tries one byte more.
  std::string full(8192, 'a');
  ASSERT_EQ(parse({"send", "40", full.c_str()}, &req, &err), 0) << err;
  EXPECT_EQ(req.payload.size(), 8192u);
}

TEST(MsgbusToolTest, ListenWatchAndList) {
  msgbus_request req;
  std::string err;
  ASSERT_EQ(parse({"listen", "-i", "7001", "40", "41", "40"}, &req, &err), 0) << err;
  EXPECT_EQ(req.kind, MSGBUS_LISTEN);
  EXPECT_TRUE(req.has_uid);
  EXPECT_EQ(req.uid, 7001u);
  ASSERT_EQ(req.mid_count, 2);  // one callback per id
  EXPECT_EQ(req.mids[1], 41u);
  ASSERT_EQ(parse({"watch"}, &req, &err), 0) << err;
  EXPECT_EQ(req.kind, MSGBUS_WATCH);
  ASSERT_EQ(parse({"list", "-t", "1000"}, &req, &err), 0) << err;
  EXPECT_EQ(req.kind, MSGBUS_LIST);
  EXPECT_EQ(req.wait_ms, 1000);
}

TEST(MsgbusToolTest, RefusalsSayWhy) {
  std::string too_long(8193, 'a');
  // These are 16386 characters for 8193 bytes, so the limit must count decoded bytes and not the
  // text typed.
  std::string hex_too_long;
  for (int i = 0; i < 8193; i++) hex_too_long += "ab";
  // Positions in the hex errors count from 0: "0g" fails at 1, and "01 2" at 4, just past its end,
  // where the second digit is wanted.
  const struct {
    std::vector<const char*> args;
    const char* reason;
  } cases[] = {
      {{}, "no command"},
      {{"shout"}, "unknown command: shout"},
      {{"send"}, "send: no id"},
      {{"send", "32", "x"}, "id 32 out of range (33 to 20480)"},
      {{"send", "20481"}, "id 20481 out of range (33 to 20480)"},
      {{"send", "0"}, "id 0 out of range"},
      {{"send", "forty"}, "bad id: forty"},
      {{"send", "-5"}, "unknown option -5"},
      {{"send", "40", too_long.c_str()}, "payload too long: 8193 bytes, at most 8192"},
      {{"send", "-x", "40", hex_too_long.c_str()}, "payload too long: 8193 bytes"},
      {{"send", "-x", "40", "0g"}, "bad hex data at character 1"},
      {{"send", "4003", "-u", "6200"}, "send: option -u after MID: options go before it"},
      {{"send", "-x", "40", "-t", "50"}, "send: option -t after MID"},
      {{"send", "-x", "40", "01 2"}, "bad hex data at character 4"},
      {{"send", "40", "a", "b"}, "one DATA argument at most"},
      {{"send", "-u"}, "-u needs a value"},
      {{"send", "-u", "x1", "40"}, "bad uid: x1"},
      {{"send", "-t", "0", "40"}, "bad time: 0"},
      {{"listen"}, "listen: no id"},
      {{"listen", "40", "3"}, "id 3 out of range"},
      {{"listen", "-i", "0", "40"}, "bad uid: 0"},
      {{"listen", "-u", "9", "40"}, "unknown option -u"},
      {{"watch", "40"}, "watch takes no arguments"},
      {{"list", "-x"}, "unknown option -x"},
  };
  for (const auto& c : cases) {
    msgbus_request req;
    std::string err;
    EXPECT_EQ(parse(c.args, &req, &err), -1) << c.reason;
    EXPECT_NE(err.find(c.reason), std::string::npos) << "got: " << err;
  }
}

TEST(MsgbusToolTest, MessageDumpShowsHexAndText) {
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and the digits of the text would join it. The size less the closing NUL is 10 + 2 + 10 = 22.
  const char data[] = "hello, bus\x01\xff" "0123456789";
  EXPECT_EQ(msgbus_format_message(4242, 40, data, sizeof(data) - 1),
            "from 4242 id 40 len 22\n"
            "  0000  68 65 6c 6c 6f 2c 20 62 75 73 01 ff 30 31 32 33  |hello, bus..0123|\n"
            "  0010  34 35 36 37 38 39                                |456789|\n");
  EXPECT_EQ(msgbus_format_message(0, 41, "", 0), "from 0 id 41 len 0\n");
}

TEST(MsgbusToolTest, NoticesAndIdLists) {
  // Covers each group a notice sorts ids into: 1 to 3 are below the bus-wide range, 30000 is above
  // 20480, and the rest lie within it. The repeated 40 stays double in a notice but appears once
  // in the id list.
  const uint32_t ids[] = {1, 2, 3, 40, 40, 30000, 50};
  EXPECT_EQ(msgbus_format_notice(9, 1, ids, sizeof(ids)),
            "advertise from 9: 40 40 50 (reserved: 1 2 3; in-process: 30000)\n");
  EXPECT_EQ(msgbus_format_notice(9, 1, ids + 3, 4), "advertise from 9: 40\n");
  EXPECT_EQ(msgbus_format_notice(9, 1, ids, 4), "advertise from 9: (reserved: 1)\n");
  EXPECT_EQ(msgbus_format_notice(9, 2, nullptr, 0), "delete from 9 (the endpoint left)\n");
  EXPECT_EQ(msgbus_format_release(9), "release of 9 (it ended without a delete notice)\n");
  EXPECT_EQ(msgbus_format_notice(9, 3, nullptr, 0), "probe from 9\n");
  EXPECT_EQ(msgbus_format_notice(9, 7, ids, 4), "notice 7 from 9 len 4\n");
  // list shows the bus-wide ids, each once; a trailing partial word is ignored.
  EXPECT_EQ(msgbus_format_ids(ids, sizeof(ids)), "40 50");
  // Fifteen bytes hold the ids 1, 2 and 3, which are not bus-wide, and three bytes of the first
  // 40, so nothing is left to list.
  EXPECT_EQ(msgbus_format_ids(ids, 3 * 4 + 3), "");
}

}  // namespace
