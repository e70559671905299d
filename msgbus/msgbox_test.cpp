// The message box: id ranges, receive budget, log records.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "bus_fixture.h"

namespace {

// Tests the message box, the process-wide endpoint behind g_msg_box_handler, through its public
// calls. Most tests create the box with uid 7, let a raw peer announce the ids it serves, and pump
// the box so that it learns of that peer before anything is sent. Results are then read from three
// sides: the return code, the datagrams that reached the peer, and the callbacks or printed lines
// captured in the process. The box pointer and the debug threshold outlive a test, so the fixture
// resets both at the end.
class Box : public BusTest {
 protected:
  void TearDown() override {
    // The box lives as long as a process; tests end theirs by hand.
    if (g_msg_box_handler) endpoints_.push_back(g_msg_box_handler);
    // msg_box_init keeps an existing box and its first uid, so a pointer left behind would give
    // the next test the old endpoint. It is cleared after the handler has been handed to
    // endpoints_.
    g_msg_box_handler = nullptr;
    // The threshold is shared by the whole process. DebugThreshold lowers it to 0, while other
    // tests count on 2.
    msg_set_debug_level(2);
    BusTest::TearDown();
  }
  // What reached fd, less the control notices.
  std::vector<WireMsg> bus_messages(int fd) {
    // The box sends notices with ids up to 32 on its own account, which would upset the counts of
    // messages a test sent.
    std::vector<WireMsg> v;
    for (auto& m : drain(fd))
      if (m.mid > DMS_RESERVED_MAX) v.push_back(m);
    return v;
  }
};

// No box is created here, and no endpoint has uid 77, so both the plain calls and the ones that
// look up a uid have nothing to work with.
TEST_F(Box, EveryCallRefusesWithoutABox) {
  EXPECT_EQ(-1, msg_send(40, "x", 1));
  EXPECT_EQ(-1, msg_sendto(40, "x", 1, 5));
  EXPECT_EQ(-1, msg_attach_handler(40, record_cb<1>));
  EXPECT_EQ(-1, msg_detach_handler(40, record_cb<1>));
  EXPECT_EQ(-1, msg_get_fd());
  EXPECT_EQ(-1, msg_recv_handler(3));
  EXPECT_EQ(-1, msg_debug(2, "f", 1, "x"));
  EXPECT_EQ(-1, msg_send_core(77, 40, "x", 1));
  EXPECT_EQ(-1, msg_sendto_core(77, 40, "x", 1, 5));
  // The calls up to here refuse silently; the two log calls that follow print one line each.
  EXPECT_EQ(0u, pc_.size());
  EXPECT_EQ(-1, msg_push_log(1, "f", 1, "x"));
  EXPECT_EQ(-1, msg_save_log(1, "f", 1, 0, "n", "t", 0, "x"));
  EXPECT_EQ(2, pc_.count("msgbox: do not init ready.\n"));
}

TEST_F(Box, InitOnceKeepsTheFirstUid) {
  ASSERT_EQ(0, msg_box_init(7));
  dms_handler* h = g_msg_box_handler;
  // A second call reports success but changes nothing: the uid 9 is ignored, and callers cannot
  // tell from the result that the box existed already.
  EXPECT_EQ(0, msg_box_init(9));
  EXPECT_EQ(h, g_msg_box_handler);
  EXPECT_EQ(7, dms_get_uid(h));
  EXPECT_EQ(h->fd, msg_get_fd());
  EXPECT_EQ(-1, msg_get_fd_core(nullptr));
}

TEST_F(Box, IdRanges) {
  ASSERT_EQ(0, msg_box_init(7));
  int peer = raw_peer(700);
  // A send finds its receivers through such notices. The peer announces the two ends of the
  // bus-wide range the box accepts, so that forwarding can be observed at both.
  ASSERT_EQ(0, advertise_from(peer, 700, {33, 12288}, 7));
  pump(g_msg_box_handler);
  struct {
    uint32_t mid;
    bool allowed;
  } cases[] = {{0, false},     {3, false},      {32, false},     {33, true},
               {12288, true},  {12289, false},  {20480, false},  {20481, true},
               {70000, true}};
  for (auto& c : cases) {
    // The expected result flips at the borders: 32 is refused and 33 taken, 12288 taken and 12289
    // refused, 20480 refused and 20481 taken.
    int want = c.allowed ? 0 : -1;
    EXPECT_EQ(want, msg_attach_handler(c.mid, record_cb<1>)) << c.mid;
    EXPECT_EQ(want, msg_send(c.mid, "x", 1)) << c.mid;
    EXPECT_EQ(want, msg_detach_handler(c.mid, record_cb<1>)) << c.mid;
  }
  // Forwarded where allowed: the peer got 33 and 12288.
  std::vector<WireMsg> got = bus_messages(peer);
  // Exactly two messages show that the refused ids sent nothing to the peer and that the ids from
  // 20481 up were accepted but stayed in the process.
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(33u, got[0].mid);
  EXPECT_EQ(12288u, got[1].mid);
}

TEST_F(Box, LocalIdsReachOnlyTheProcess) {
  ASSERT_EQ(0, msg_box_init(7));
  dms_handler* h = g_msg_box_handler;
  int peer = raw_peer(700);
  // The peer claims to serve a local id. The claim must have no effect, as the empty queue further
  // down confirms.
  ASSERT_EQ(0, advertise_from(peer, 700, {20481}, 7));
  ASSERT_EQ(0, msg_attach_handler(20481, record_cb<1>));
  pump(h);
  take_calls();
  nlfab::clear_deliveries();
  EXPECT_EQ(0, msg_send(20481, "a", 1));
  // A local id may be addressed to the box's own uid but not to another endpoint: 700 is refused,
  // 7 is accepted.
  EXPECT_EQ(-1, msg_sendto(20481, "b", 1, 700));
  EXPECT_EQ(0, msg_sendto(20481, "c", 1, 7));
  std::vector<nlfab::Delivery> d = nlfab::deliveries();
  ASSERT_EQ(2u, d.size());
  // The two calls leave from different sockets: msg_send from the one in ls_fd, msg_sendto from
  // the main socket, whose port is the uid 7.
  EXPECT_EQ(nlfab::port_of(h->ls_fd), d[0].from_port);
  EXPECT_EQ(7u, d[1].from_port) << "msg_sendto uses the main socket";
  EXPECT_EQ(7u, d[1].to_port);
  pump(h);
  EXPECT_EQ(2u, take_calls().size());
  EXPECT_TRUE(bus_messages(peer).empty());

  EXPECT_EQ(0, msg_send_core(7, 20481, "d", 1));
  EXPECT_EQ(0, msg_sendto_core(7, 40, "e", 1, 700));
  // One message is expected although two were sent: 20481 stays inside, and 40 goes out. The peer
  // never announced 40; msg_sendto_core reaches it because the destination is named.
  EXPECT_EQ(1u, bus_messages(peer).size());
  pump(h);
}

TEST_F(Box, ReceiveBudgetIsTwentyDatagrams) {
  ASSERT_EQ(0, msg_box_init(7));
  dms_handler* h = g_msg_box_handler;
  ASSERT_EQ(0, msg_attach_handler(40, record_cb<1>));
  int peer = raw_peer(700);
  pump(h);
  take_calls();
  for (int i = 0; i < 25; i++) ASSERT_EQ(0, raw_send(peer, 700, 40, &i, 4, 7));
  // One call handles at most 20 datagrams. With 25 queued it stops at the limit and returns 0; the
  // next call takes the other 5, finds the queue empty and returns DMS_ERR_NORECV. So 0 tells the
  // caller that more may be waiting.
  EXPECT_EQ(0, msg_recv_handler(msg_get_fd()));
  EXPECT_EQ(20u, take_calls().size());
  EXPECT_EQ(DMS_ERR_NORECV, msg_recv_handler(msg_get_fd()));
  EXPECT_EQ(5u, take_calls().size());
  // The descriptor must be the box's own; one that is off by one is refused and nothing is
  // received.
  EXPECT_EQ(-1, msg_recv_handler(msg_get_fd() + 1));
  EXPECT_TRUE(pc_.has("msg_recv_handler: invalid fd.\n"));

  // A refused datagram ends the call and leaves the rest queued.
  ASSERT_EQ(0, raw_send(peer, 700, 40, "a", 1, 7));
  std::vector<unsigned char> area(DMS_AREA_LEN, 0);
  // network_send needs DMS_NL_HDR_LEN bytes of room in front of the message, so the message starts
  // that far into the area.
  unsigned char* bad = area.data() + DMS_NL_HDR_LEN;
  dms_pack_msg(bad, 700, 40, "z", 1, 7);
  // Flips a bit of the first payload byte after sealing, so that header and length stay right and
  // the CRC alone is wrong.
  bad[20] ^= 1;
  ASSERT_EQ(0, g_network_module.network_send(peer, bad, DMS_MSG_LEN(1), 7, 0, 700));
  ASSERT_EQ(0, raw_send(peer, 700, 40, "b", 1, 7));
  EXPECT_EQ(DMS_ERR_CRC, msg_recv_handler(msg_get_fd()));
  // The queue held a, the damaged message and b. The call delivered a, stopped at the damaged one
  // with its error and left b, which the next call picks up.
  EXPECT_EQ(1u, take_calls().size());
  EXPECT_EQ(1u, nlfab::queued(msg_get_fd()));
  EXPECT_EQ(DMS_ERR_NORECV, msg_recv_handler(msg_get_fd()));
}

TEST_F(Box, DebugThreshold) {
  ASSERT_EQ(0, msg_box_init(7));
  // Level 3 is outside the accepted range, and a refused call must leave the old threshold in
  // force.
  EXPECT_EQ(-1, msg_set_debug_level(3));
  pc_.clear();
  // A message below the threshold is dropped but still returns 0, so the result does not say
  // whether a line was printed.
  EXPECT_EQ(0, msg_debug(1, "fn", 12, "low %d", 1));
  EXPECT_EQ(0u, pc_.size()) << "the threshold stayed at 2";
  EXPECT_EQ(0, msg_debug(2, "fn", 12, "shown %s", "text"));
  std::vector<std::string> l = pc_.get();
  ASSERT_EQ(1u, l.size());
  EXPECT_TRUE(std::regex_match(
      l[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] fn\(\):12 - shown text\n)")))
      << l[0];
  EXPECT_EQ(0, msg_set_debug_level(0));
  EXPECT_EQ(0, msg_debug(0, "fn", 1, "now"));
  // The captured lines were not cleared in between, so this counts the earlier line and the new
  // one.
  EXPECT_EQ(2u, pc_.size());
  EXPECT_EQ(-1, msg_debug(2, nullptr, 1, "x"));
  EXPECT_EQ(-1, msg_debug(2, "f", 1, nullptr));
}

// Standard output on a sequenced-packet socket: every write is one record,
// so the test sees how many writes a line took.
TEST_F(Box, DebugLineIsPrintedWholeInOneWrite) {
  ASSERT_EQ(0, msg_box_init(7));
  int sp[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp));
  // Makes the line more than 22000 characters long, far beyond the 1023 that remain when memory is
  // refused further down.
  const std::string func(2000, 'f'), text(20000, 't');
  // Output still waiting in the stdio buffer would otherwise go to the socket and count as a
  // record of its own.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(STDOUT_FILENO, dup2(sp[0], STDOUT_FILENO));
  pc_.clear();
  // The result is kept and judged after standard output is back in place. A failure reported in
  // between would be written to the socket and lost from the test's output.
  int rc = msg_debug(2, func.c_str(), 12, "%s|%d", text.c_str(), 5);
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(sp[0]);
  EXPECT_EQ(0, rc);

  std::vector<std::string> records;
  // A receive on this kind of socket discards what does not fit, so the buffer must hold the
  // longest record whole.
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = recv(sp[1], buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    records.emplace_back(buf.data(), (size_t)n);
  }
  close(sp[1]);
  ASSERT_EQ(1u, records.size()) << "one write for the line";
  // The expected text starts after the time stamp, which changes from run to run; the start of the
  // line is checked for its bracket alone.
  const std::string tail = "] " + func + "():12 - " + text + "|5\n";
  ASSERT_GT(records[0].size(), tail.size());
  EXPECT_EQ(tail, records[0].substr(records[0].size() - tail.size()));
  EXPECT_EQ('[', records[0][0]);
  std::vector<std::string> l = pc_.get();
  ASSERT_EQ(1u, l.size());
  EXPECT_EQ(records[0], l[0]);

  // Without memory for it the line is cut, still ended by its line feed.
  pc_.clear();
  dms_port_fail_alloc_at = 1;
  EXPECT_EQ(0, msg_debug(2, "fn", 12, "%s", text.c_str()));
  l = pc_.get();
  ASSERT_EQ(1u, l.size());
  // The cut line has 1023 characters including its line feed, so positions 1020 to 1022 hold the
  // last two letters and the line feed.
  EXPECT_EQ(1023u, l[0].size());
  EXPECT_EQ("tt\n", l[0].substr(1020));
}

TEST_F(Box, PushLogRecordGoesToTheMonitorOnly) {
  ASSERT_EQ(0, msg_box_init(7));
  dms_handler* h = g_msg_box_handler;
  const std::string func40(40, 'f'), text300(300, 't');
  nlfab::clear_deliveries();
  // The return value is 0 although nothing was sent: without a known monitor the record is
  // dropped, and the empty delivery list is the only sign of it.
  EXPECT_EQ(0, msg_push_log(3, func40.c_str(), 99, "%s", text300.c_str()));
  EXPECT_TRUE(nlfab::deliveries().empty()) << "no monitor known yet";
  EXPECT_EQ(-1, msg_push_log(3, nullptr, 99, "x"));

  int monitor = raw_peer(5000);
  ASSERT_EQ(0, advertise_from(monitor, 5000, {34}, 7));
  pump(h);
  // Taken before the call, so the time stamped into the record cannot be smaller.
  int32_t before = (int32_t)time(nullptr);
  EXPECT_EQ(0, msg_push_log(3, func40.c_str(), 99, "%s", text300.c_str()));
  std::vector<WireMsg> got = drain(monitor);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(34u, got[0].mid);
  ASSERT_EQ(204u, got[0].len);
  msg_log_record r;
  memcpy(&r, got[0].payload.data(), sizeof(r));
  EXPECT_EQ(3, r.level);
  EXPECT_EQ(99, r.line);
  EXPECT_GE(r.time, before);
  // The 32-byte field keeps 31 of the 40 characters and a terminating zero. The text keeps 158 of
  // 300, leaving the last two of its 160 bytes zero.
  EXPECT_EQ(std::string(31, 'f'), std::string(r.func));
  EXPECT_EQ(std::string(158, 't'), std::string(r.text));
  EXPECT_EQ(0, r.text[158]);
  EXPECT_EQ(0, r.text[159]);
}

// The sender never waits for a full queue at the monitor: what it could
// not send is counted per endpoint, and only that.
TEST_F(Box, LogRecordsThatCouldNotBeSentAreCounted) {
  EXPECT_EQ(0u, dms_get_log_lost(nullptr));
  ASSERT_EQ(0, msg_box_init(7));
  dms_handler* h = g_msg_box_handler;
  EXPECT_EQ(0, msg_push_log(3, "f", 1, "no monitor yet"));
  EXPECT_EQ(0u, dms_get_log_lost(h)) << "nothing was sent";

  int monitor = raw_peer(5000);
  // Asks for the smallest receive buffer, so that the monitor's queue fills before the 40 records
  // are through.
  ASSERT_EQ(0, g_network_module.network_set_rcvbuf(monitor, 0));
  // The monitor also announces 40, so that the ordinary send below meets the same full queue.
  ASSERT_EQ(0, advertise_from(monitor, 5000, {34, 40}, 7));
  pump(h);
  for (int i = 0; i < 40; i++)
    EXPECT_EQ(0, msg_push_log(3, "f", 1, "record %d", i));
  size_t queued = nlfab::queued(monitor);
  EXPECT_GT(queued, 0u);
  EXPECT_LT(queued, 40u);
  // A record is either queued or counted as lost. If 12 had fitted, the count would have to be 28.
  // msg_push_log returned 0 for both kinds, so the counter is where a loss shows.
  EXPECT_EQ(40u - queued, dms_get_log_lost(h));
  // Ordinary sends have their own result and are not log records.
  uint32_t lost = dms_get_log_lost(h);
  EXPECT_NE(0, msg_send(40, "x", 1));
  EXPECT_EQ(lost, dms_get_log_lost(h));
  // Room again: records go and the count stays.
  drain(monitor);
  EXPECT_EQ(0, msg_push_log(3, "f", 1, "after"));
  EXPECT_EQ(1u, nlfab::queued(monitor));
  EXPECT_EQ(lost, dms_get_log_lost(h));
}

TEST_F(Box, WaitServerReturnsOnceAServerIsKnown) {
  EXPECT_EQ(-1, msg_wait_server(4001, 10)) << "no box";
  ASSERT_EQ(0, msg_box_init(7));
  // The accepted ids run from 33 to 20480: 3 is a control notice and 20481 is local to the
  // process. A negative time-out is refused too.
  EXPECT_EQ(-1, msg_wait_server(3, 10));
  EXPECT_EQ(-1, msg_wait_server(20481, 10));
  EXPECT_EQ(-1, msg_wait_server(4001, -1));
  EXPECT_EQ(0, msg_wait_server(4001, 30)) << "nobody serves it yet";
  int peer = raw_peer(700);
  ASSERT_EQ(0, advertise_from(peer, 700, {4001, 4002}, 7));
  // The box is not pumped after the notice was sent. The wait finds no server at first, wakes in
  // poll, dispatches the notice itself and then sees 4002 among the ids of the new neighbour.
  EXPECT_EQ(1, msg_wait_server(4002, 1000));
  // A time-out of 0 looks once at the known neighbours and returns without polling.
  EXPECT_EQ(0, msg_wait_server(4003, 0)) << "another id is not served";
  // The send that follows reaches the server.
  nlfab::clear_deliveries();
  EXPECT_EQ(0, msg_send(4001, "x", 1));
  std::vector<WireMsg> got = bus_messages(peer);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(4001u, got[0].mid);
}

int g_saved_len;
msg_save_record g_saved;
// The payload is valid only during the call, so it is copied out. The copy is capped at the record
// size while g_saved_len keeps the real length, so a record of the wrong size is noticed.
int save_cb(dms_handler*, void* p, unsigned int len, int) {
  g_saved_len = (int)len;
  memcpy(&g_saved, p, std::min<size_t>(len, sizeof(g_saved)));
  return 0;
}

TEST_F(Box, SaveLogRecords) {
  ASSERT_EQ(0, msg_box_init(7));
  dms_handler* h = g_msg_box_handler;
  // The box serves the id itself, so its own records come back to save_cb once it is pumped.
  ASSERT_EQ(0, msg_attach_handler(MSG_MID_SAVE_LOG, save_cb));
  pump(h);
  // A null name or text is refused even for type 5, whose record does not use them.
  EXPECT_EQ(-1, msg_save_log(5, "f", 1, 0, nullptr, "t", 0, "x"));
  EXPECT_EQ(-1, msg_save_log(5, "f", 1, 0, "n", nullptr, 0, "x"));
  EXPECT_EQ(2, pc_.count("msgbox: do not init ready."));

  EXPECT_EQ(0, msg_save_log(5, "func", 10, 77, "name", "aux", -3, "t%d", 5));
  // Clears the length so that the size check cannot pass on an older value if no record arrives.
  g_saved_len = 0;
  pump(h);
  ASSERT_EQ(260, g_saved_len);
  const unsigned char* b = (const unsigned char*)&g_saved;
  // Type 5 leaves the aux fields zero although values were passed. Bytes 0 to 3 are aux_flag and
  // its padding; 16 to 67 are aux_value at 16, aux_name at 20 and aux_text at 36.
  for (int i = 0; i < 4; i++) EXPECT_EQ(0, b[i]) << i;
  for (int i = 16; i < 68; i++) EXPECT_EQ(0, b[i]) << i;
  EXPECT_EQ(5, g_saved.type);
  EXPECT_EQ(10, g_saved.line);
  EXPECT_STREQ("func", g_saved.func);
  EXPECT_STREQ("t5", g_saved.text);

  const std::string name20(20, 'n'), aux40(40, 'a');
  // With type 8 the same arguments are stored. The 20-character name is cut to 15 and the
  // 40-character text to 31, leaving room for the terminating zero in fields of 16 and 32 bytes.
  EXPECT_EQ(0, msg_save_log(MSG_LOG_TYPE_AUX, "func", 10, 77, name20.c_str(), aux40.c_str(),
                            -3, "x"));
  pump(h);
  EXPECT_EQ(-3, g_saved.aux_flag);
  EXPECT_EQ(77, g_saved.aux_value);
  EXPECT_EQ(std::string(15, 'n'), std::string(g_saved.aux_name));
  EXPECT_EQ(std::string(31, 'a'), std::string(g_saved.aux_text));
}

}  // namespace
