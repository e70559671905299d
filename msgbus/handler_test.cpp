// Endpoints: creation and its failure paths, handlers, dispatch, registry.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "bus_fixture.h"

namespace {

using Handler = BusTest;

TEST_F(Handler, CreateBindsAdvertisesProbesAndRegisters) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(100, dms_get_uid(h));
  // One bit for each reserved id in use: ids 1, 2 and 3 give 0x1 | 0x2 | 0x4.
  EXPECT_EQ(0x7u, h->groups);
  EXPECT_EQ(100u, nlfab::port_of(dms_get_sockfd(h)));
  EXPECT_EQ(h->log_fd, dms_get_log_sockfd(h));
  EXPECT_EQ(h, dms_find_handler(100));
  EXPECT_EQ(nullptr, dms_find_handler(101));

  // The kernel endpoint saw the advertisement of the reserved ids, then
  // the probe; each went out on its own group.
  std::vector<WireMsg> k = drain(kernel_fd_);
  ASSERT_EQ(2u, k.size());
  EXPECT_EQ(1u, k[0].mid);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), k[0].ids());
  EXPECT_EQ(3u, k[1].mid);
  EXPECT_EQ(0u, k[1].len);
  std::vector<nlfab::Delivery> d = nlfab::deliveries();
  // The fabric's own record confirms the count: two deliveries, both to the kernel endpoint, as no
  // other endpoint is open.
  ASSERT_EQ(2u, d.size());
  EXPECT_EQ(100u, d[0].from_port);
  EXPECT_EQ(0u, pc_.size());
}

TEST_F(Handler, EveryAllocationFailureOfCreateReleasesWhatWasBuilt) {
  // Allocations of a creation: endpoint, table, buckets, two locks, three
  // reserved entries, the advertisement, the registry record.
  int failed = 0;
  // The ten allocations listed above are each failed once. The rounds past the tenth find nothing
  // left to fail and show that the loop has covered them all.
  for (int k = 1; k <= 12; k++) {
    nlfab::clear_deliveries();
    dms_port_fail_alloc_at = k;
    dms_handler* h = dms_create_handler(300);
    // dms_alloc counts the hook down and fails the call that brings it to 0, so 0 here means the
    // failure did happen. It is reset at once so that a leftover count cannot hit a later
    // allocation.
    bool hit = dms_port_fail_alloc_at == 0;
    dms_port_fail_alloc_at = 0;
    if (!h) {
      failed++;
      EXPECT_TRUE(hit);
      EXPECT_EQ(nullptr, dms_find_handler(300));
      // Id 2 is the departure notice. An endpoint that was not completed must not announce that it
      // is leaving.
      for (auto& dl : nlfab::deliveries()) EXPECT_NE(2u, parse(dl.datagram).mid);
    } else {
      dms_destroy_handler(h);
    }
    // Checked after failed and successful rounds alike, so a leak in destroy would show up here as
    // well.
    EXPECT_EQ(live_at_start_, dms_port_live_allocs) << "failing allocation " << k;
    EXPECT_EQ(1, nlfab::open_sockets()) << "failing allocation " << k;
  }
  // Failures six to ten, the reserved entries, the advertisement and the registry record, still
  // yield an endpoint.
  EXPECT_EQ(5, failed) << "endpoint, table, buckets and both locks are fatal";
  EXPECT_EQ(0, nlfab::bad_releases()) << "a half-built endpoint closed a descriptor";
  EXPECT_EQ(1, pc_.count("dms_handler malloc fail."));
  // The table and its bucket array report with the same text, hence 2. The four counts add up to
  // the five fatal failures.
  EXPECT_EQ(2, pc_.count("libmsgbus hash create failed."));
  EXPECT_EQ(1, pc_.count("dms init mutex fail."));
  EXPECT_EQ(1, pc_.count("dms init log_mutex fail."));
  // The rounds that did create an endpoint sent messages to the kernel socket, which are cleared
  // away here.
  drain(kernel_fd_);
}

// One case: the nth call of op fails during a creation, and message is the text that must be
// printed for it.
struct TransportFailure {
  nlfab::Op op;
  int nth;
  const char* message;
};

TEST_F(Handler, EveryTransportFailureOfCreateReleasesWhatWasBuilt) {
  using nlfab::Op;
  // nth tells the sockets apart: 1 is fd, 2 is ls_fd and 3 is log_fd. dms_print ends its prefix
  // with "]: ", so the bind pattern matches only a message that starts with "bind: ".
  const TransportFailure cases[] = {
      {Op::Init, 1, "sock_create_netlink fail."},
      {Op::Init, 2, "create local send sock fail."},
      {Op::Init, 3, "create log send sock fail."},
      {Op::RcvBuf, 1, "fd sock_set_rcvbuf fail."},
      {Op::NonBlocking, 1, "fd sock set_non_blocking fail."},
      {Op::SndTimeo, 1, "fd sock_set_sndtimeo fail."},
      {Op::NonBlocking, 2, "ls_fd sock set_non_blocking fail."},
      {Op::SndTimeo, 2, "ls_fd sock_set_sndtimeo fail."},
      {Op::NonBlocking, 3, "log_fd sock set_non_blocking fail."},
      {Op::SndTimeo, 3, "log_fd sock_set_sndtimeo fail."},
      {Op::Bind, 1, "]: bind: "},
  };
  for (const auto& c : cases) {
    // Without this, text printed in an earlier round could satisfy the check for this one.
    pc_.clear();
    nlfab::clear_deliveries();
    nlfab::fail_op(c.op, c.nth, EIO);
    EXPECT_EQ(nullptr, dms_create_handler(300)) << c.message;
    EXPECT_TRUE(pc_.has(c.message)) << c.message;
    EXPECT_EQ(nullptr, dms_find_handler(300));
    EXPECT_TRUE(nlfab::deliveries().empty()) << c.message << ": nothing may be sent";
    EXPECT_EQ(1, nlfab::open_sockets()) << c.message;
    EXPECT_EQ(live_at_start_, dms_port_live_allocs) << c.message;
  }
  EXPECT_EQ(0, nlfab::bad_releases());
}

TEST_F(Handler, TakenUidFailsAtBindAndLeavesTheHolderAlone) {
  dms_handler* first = create(400);
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(0, dms_attach_event(first, 40, record_cb<1>));  // answers probes
  dms_handler* peer = create(401);
  ASSERT_NE(nullptr, peer);
  // Attaching id 40 gave the first endpoint something to answer with. Pumping both lets the probe
  // of 401 reach it and the answer come back, so that the peer lists 400.
  pump_all();
  ASSERT_TRUE(knows(peer, 400));
  pc_.clear();
  EXPECT_EQ(nullptr, dms_create_handler(400));
  EXPECT_TRUE(pc_.has("bind: Address already in use"));
  // The failed creation used the same uid, so cleaning up by uid alone would have removed the
  // holder's record.
  EXPECT_EQ(first, dms_find_handler(400)) << "the live endpoint stays registered";
  // Pumped again so that a wrongly sent departure would be handled and would remove 400 from the
  // peer's list before the check.
  pump_all();
  EXPECT_TRUE(knows(peer, 400)) << "no departure was announced for it";
}

TEST_F(Handler, AttachAndDetachRules) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  drain(kernel_fd_);
  EXPECT_EQ(0, dms_attach_event(h, 40, record_cb<1>));
  EXPECT_EQ(DMS_ERR_EXISTS, dms_attach_event(h, 40, record_cb<1>));
  EXPECT_TRUE(pc_.has("callback for mid(40) exists.\n"));
  // Only the pair of id and callback must be unique, so a second callback for id 40 is accepted.
  EXPECT_EQ(0, dms_attach_event(h, 40, record_cb<2>));
  EXPECT_EQ(0, dms_attach_event(h, 41, record_cb<1>));

  // These are id 0, a reserved id in use and the last one of the reserved range.
  for (uint32_t mid : {0u, 2u, 32u}) {
    pc_.clear();
    EXPECT_EQ(DMS_ERR_RESERVED, dms_attach_event(h, mid, record_cb<1>)) << mid;
    EXPECT_EQ(DMS_ERR_RESERVED, dms_detach_event(h, mid, record_cb<1>)) << mid;
    // One line from the attach and one from the detach.
    EXPECT_EQ(2, pc_.count("mid " + std::to_string(mid) + " is reserved.\n"));
  }
  EXPECT_EQ(DMS_ERR_PARAM, dms_attach_event(nullptr, 40, record_cb<1>));
  EXPECT_EQ(DMS_ERR_PARAM, dms_attach_event(h, 40, nullptr));
  EXPECT_EQ(DMS_ERR_PARAM, dms_detach_event(h, 40, nullptr));

  // Each change re-advertised the whole list.
  std::vector<WireMsg> k = drain(kernel_fd_);
  // Three attaches succeeded, so three lists went out. The refused calls sent nothing.
  ASSERT_EQ(3u, k.size());
  // Id 40 is listed once for each of its two callbacks.
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 40, 40, 41}), k[2].ids());

  pc_.clear();
  // Detaching a pair that is not attached only prints a line; the result is still 0.
  EXPECT_EQ(0, dms_detach_event(h, 50, record_cb<1>));
  EXPECT_TRUE(pc_.has("handler->id[100] msg[50] handler["));
  EXPECT_TRUE(pc_.has("] not found!\n"));
  EXPECT_EQ(1u, drain(kernel_fd_).size()) << "a miss re-advertises too";
  EXPECT_EQ(0, dms_detach_event(h, 40, record_cb<1>));
  EXPECT_TRUE(pc_.has("detach msg[40] handler["));
  k = drain(kernel_fd_);
  ASSERT_EQ(1u, k.size());
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 40, 41}), k[0].ids());
  // Three reserved entries, the remaining callback of id 40, and id 41.
  EXPECT_EQ(5u, h->hash->count);
}

TEST_F(Handler, AllocationFailuresOfAttachAndAdvertiseLoseNothing) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, dms_attach_event(h, 40, record_cb<1>));
  drain(kernel_fd_);
  const unsigned count = h->hash->count;

  // The entry itself: refused, the table and the neighbours' view unchanged.
  dms_port_fail_alloc_at = 1;
  EXPECT_EQ(DMS_ERR_NOMEM, dms_attach_event(h, 41, record_cb<1>));
  dms_port_fail_alloc_at = 0;
  EXPECT_TRUE(pc_.has("msg handlers is full.\n"));
  EXPECT_EQ(count, h->hash->count);
  EXPECT_EQ(0u, drain(kernel_fd_).size()) << "nothing to announce";

  // The advertisement's id list: the attach stands, only the notice is
  // lost, and the next advertisement carries the new id.
  pc_.clear();
  // The first allocation of an attach is the table entry and the second is the id list of the
  // advertisement, so 2 lets the entry through and fails the notice.
  dms_port_fail_alloc_at = 2;
  EXPECT_EQ(0, dms_attach_event(h, 42, record_cb<1>));
  dms_port_fail_alloc_at = 0;
  EXPECT_TRUE(pc_.has("dms_advertise():Send failed, no memory.\n"));
  EXPECT_EQ(count + 1, h->hash->count);
  EXPECT_EQ(0u, drain(kernel_fd_).size());

  // Called directly, dms_advertise allocates only the id list, so the failing allocation is now
  // the first.
  dms_port_fail_alloc_at = 1;
  EXPECT_EQ(DMS_ERR_NOMEM, dms_advertise(h));
  dms_port_fail_alloc_at = 0;
  EXPECT_EQ(0u, drain(kernel_fd_).size());

  EXPECT_EQ(0, dms_advertise(h));
  std::vector<WireMsg> k = drain(kernel_fd_);
  ASSERT_EQ(1u, k.size());
  // Id 41 is absent because its attach was refused. Id 42 is present although its own notice was
  // lost.
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 40, 42}), k[0].ids());
}

TEST_F(Handler, DispatchRunsEveryCallbackOfTheIdNewestFirst) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, dms_attach_event(h, 40, record_cb<1>));
  ASSERT_EQ(0, dms_attach_event(h, 40, record_cb<2>));
  ASSERT_EQ(0, dms_attach_event(h, 167, record_cb<3>));      // same bucket
  // A message header holds 16 bits of the id, and 65576 cut to 16 bits is 40. The entry keeps the
  // full value, so a message of id 40 must not reach this callback.
  ASSERT_EQ(0, dms_attach_event(h, 65536 + 40, record_cb<4>));  // never runs
  int peer = raw_peer(700);
  // Empties the endpoint's socket first, so that the single dms_receive below takes the test
  // message and not earlier bus traffic.
  pump(h);
  take_calls();

  ASSERT_EQ(0, raw_send(peer, 700, 40, "hello", 5, 100));
  ASSERT_EQ(0, dms_receive(h));
  std::vector<Call> c = take_calls();
  ASSERT_EQ(2u, c.size());
  EXPECT_EQ(2, c[0].cb);
  EXPECT_EQ(1, c[1].cb);
  EXPECT_EQ("hello", c[0].payload);
  EXPECT_EQ(700, c[0].sender);
  EXPECT_EQ(h, c[0].h);

  ASSERT_EQ(0, raw_send(peer, 700, 167, nullptr, 0, 100));
  ASSERT_EQ(0, dms_receive(h));
  c = take_calls();
  ASSERT_EQ(1u, c.size());
  // Ids 40 and 167 share a bucket, so this shows that dispatch compares the id and does not run
  // the whole bucket.
  EXPECT_EQ(3, c[0].cb);

  pc_.clear();
  EXPECT_EQ(DMS_ERR_NORECV, dms_receive(h));
  EXPECT_EQ(0u, pc_.size()) << "an empty socket is the usual case";
  EXPECT_EQ(DMS_ERR_PARAM, dms_receive(nullptr));
}

TEST_F(Handler, BadDatagramsAreRefusedAndTheEndpointGoesOn) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, dms_attach_event(h, 40, record_cb<1>));
  int peer = raw_peer(700);
  pump(h);

  std::vector<unsigned char> area(DMS_AREA_LEN + 2000, 0);
  // The message starts DMS_NL_HDR_LEN bytes into the area, leaving room in front for the netlink
  // header. The extra 2000 bytes cover the overlong datagram sent below.
  unsigned char* msg = area.data() + DMS_NL_HDR_LEN;
  dms_pack_msg(msg, 700, 40, "x", 1, 100);
  msg[20] ^= 1;  // CRC no longer matches
  // Sent directly, because packing the message again would set a matching CRC. The changed byte
  // leaves magic, version and length valid, as those are checked first and would give another
  // error.
  ASSERT_EQ(0, g_network_module.network_send(peer, msg, DMS_MSG_LEN(1), 100, 0, 700));
  pc_.clear();
  EXPECT_EQ(DMS_ERR_CRC, dms_receive(h));
  EXPECT_TRUE(pc_.has("msg sanity check fail."));

  // Longer than any bus message, with a consistent netlink header.
  ASSERT_EQ(0, g_network_module.network_send(peer, msg, DMS_MSG_BUF_LEN + 100, 100, 0, 700));
  EXPECT_EQ(DMS_ERR_LENGTH, dms_receive(h));
  EXPECT_TRUE(pc_.has("receive message len beyond maxlen."));

  // Too short to hold a magic number.
  ASSERT_EQ(0, g_network_module.network_send(peer, msg, 2, 100, 0, 700));
  pc_.clear();
  // Two bytes cannot hold the four of the magic number, so the sanity check fails at its first
  // step and not at the length.
  EXPECT_EQ(DMS_ERR_FORMAT, dms_receive(h));
  EXPECT_TRUE(pc_.has("receive message with wrong magic number"));

  ASSERT_EQ(0, raw_send(peer, 700, 40, "ok", 2, 100));
  EXPECT_EQ(0, dms_receive(h));
  // Nothing was taken from the call record earlier, so a count of 1 also proves that none of the
  // three bad datagrams reached the callback.
  EXPECT_EQ(1u, take_calls().size());
}

// Steps of the slow callback: 0 not started, 1 inside it, 2 allowed by the test to finish, 3 about
// to return.
std::atomic<int> g_stage{0};
int slow_cb(dms_handler*, void*, unsigned int, int) {
  g_stage = 1;
  while (g_stage != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The pause between 2 and 3 gives a detach that fails to wait the time to return and read 2,
  // which the test would notice.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  g_stage = 3;
  return 0;
}

// A dispatch of one message of id 40 to slow_cb on a thread of its own,
// held inside the callback until the test lets it go on.
class HandlerDetach : public BusTest {
 protected:
  void start_slow_dispatch(dms_handler* h) {
    ASSERT_EQ(0, dms_attach_event(h, 40, slow_cb));
    int peer = raw_peer(700);
    pump(h);
    ASSERT_EQ(0, raw_send(peer, 700, 40, nullptr, 0, 100));
    // Must come before the thread starts. Set later, it could overwrite the callback's 1, and the
    // wait below would not end.
    g_stage = 0;
    rx_ = std::thread([h] { dms_receive(h); });
    while (g_stage != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void let_callback_end_after(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    g_stage = 2;
  }
  void TearDown() override {
    // Joined before the base class tears down, since the thread is still using the endpoint.
    // Destroying a std::thread that is still joinable would also end the process.
    if (rx_.joinable()) rx_.join();
    BusTest::TearDown();
  }
  std::thread rx_;
};

TEST_F(HandlerDetach, WaitsForTheRunningCallback) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  start_slow_dispatch(h);
  int stage_when_detached = -1;
  std::thread det([&] {
    dms_detach_event(h, 40, slow_cb);
    stage_when_detached = g_stage;
  });
  // The 20 ms let the other thread get into dms_detach_event while the callback is still held at
  // stage 1.
  let_callback_end_after(20);
  det.join();
  EXPECT_EQ(3, stage_when_detached) << "detach returned before the callback";
}

// Two detaches of the same pair while its callback runs: the one that takes
// the entry frees it, and the other, still waiting, must not touch it again.
TEST_F(HandlerDetach, TwoDetachesOfOnePairDuringItsCallback) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  // Taken before the attach, so it counts only the entries the endpoint made for itself and serves
  // as the baseline at the end.
  const uint32_t reserved = h->hash->count;
  start_slow_dispatch(h);
  pc_.clear();
  std::thread d1([&] { dms_detach_event(h, 40, slow_cb); });
  std::thread d2([&] { dms_detach_event(h, 40, slow_cb); });
  let_callback_end_after(30);
  d1.join();
  d2.join();
  // Exactly one detach may remove the entry. The other must look the pair up again after its wait
  // and report it as missing.
  EXPECT_EQ(1, pc_.count("detach msg[40]"));
  EXPECT_EQ(1, pc_.count("not found!"));
  EXPECT_EQ(reserved, h->hash->count);
}

// A callback detaching its own entry, on the thread that receives: the
// detach does not wait for the dispatch it is part of.  The dispatch goes
// on to the entry behind it, and the entry is out of the table at once.
int g_self_detach_rc = 1;
int self_detach_cb(dms_handler* h, void* payload, unsigned int len, int sender) {
  record_cb<9>(h, payload, len, sender);
  // The result is kept for the test to check after the join. Its starting value of 1 differs from
  // success, so a callback that did not run would show.
  g_self_detach_rc = dms_detach_event(h, 40, self_detach_cb);
  return 0;
}

TEST_F(Handler, ACallbackDetachingItselfDoesNotWaitForItself) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  const uint32_t reserved = h->hash->count;
  // Newest first: 2, the self-detaching one, then 1.
  ASSERT_EQ(0, dms_attach_event(h, 40, record_cb<1>));
  ASSERT_EQ(0, dms_attach_event(h, 40, self_detach_cb));
  ASSERT_EQ(0, dms_attach_event(h, 40, record_cb<2>));
  int peer = raw_peer(700);
  pump(h);
  drain(kernel_fd_);
  ASSERT_EQ(0, raw_send(peer, 700, 40, "a", 1, 100));
  ASSERT_EQ(0, raw_send(peer, 700, 40, "b", 1, 100));
  take_calls();

  // The receive runs on its own thread behind a future, so a callback that waits for itself shows
  // up as a timeout instead of hanging the whole test program.
  std::packaged_task<int()> rx([&] { return pump(h); });
  std::future<int> got = rx.get_future();
  std::thread t(std::move(rx));
  if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the callback's detach waits for its own dispatch";
    // _exit does not flush stdio, so without this the failure text could be lost.
    fflush(nullptr);
    _exit(1);  // the receiving thread never returns
  }
  t.join();
  EXPECT_EQ(2, got.get());
  EXPECT_EQ(0, g_self_detach_rc);
  std::vector<int> order;
  for (const Call& c : take_calls()) order.push_back(c.cb);
  // Message "a" runs 2, then 9, which detaches itself, then 1 behind it. Message "b" finds only 2
  // and 1.
  EXPECT_EQ((std::vector<int>{2, 9, 1, 2, 1}), order);
  EXPECT_EQ(reserved + 2, h->hash->count);
  // The detach re-advertised without the entry; it can be attached again.
  std::vector<WireMsg> k = drain(kernel_fd_);
  ASSERT_FALSE(k.empty());
  // Only the last list counts here: it was sent from inside the callback and has two entries for
  // id 40 where there were three.
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 40, 40}), k.back().ids());
  EXPECT_EQ(0, dms_attach_event(h, 40, self_detach_cb));
  EXPECT_EQ(0, dms_detach_event(h, 40, self_detach_cb));
}

TEST_F(Handler, DestroySendsOneDepartureBeforeClosing) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, dms_attach_event(h, 40, record_cb<1>));
  dms_handler* other = create(200);
  ASSERT_NE(nullptr, other);
  // Lets the endpoint 200 learn of 100 first. Otherwise the check after the departure would pass
  // without proving anything.
  pump_all();
  ASSERT_TRUE(knows(other, 100));
  drain(kernel_fd_);
  destroy(h);
  std::vector<WireMsg> k = drain(kernel_fd_);
  ASSERT_EQ(1u, k.size());
  EXPECT_EQ(2u, k[0].mid);
  EXPECT_EQ(nullptr, dms_find_handler(100));
  pump(other);
  EXPECT_FALSE(knows(other, 100));

  pc_.clear();
  EXPECT_EQ(DMS_ERR_PARAM, dms_get_sockfd(nullptr));
  EXPECT_EQ(DMS_ERR_PARAM, dms_get_uid(nullptr));
  EXPECT_EQ(DMS_ERR_PARAM, dms_get_log_sockfd(nullptr));
  // Each of the three getters prints the line once. The NULL destroy below is checked only by its
  // returning normally.
  EXPECT_EQ(3, pc_.count("params sanity check failed.\n"));
  dms_destroy_handler(nullptr);
}

}  // namespace
