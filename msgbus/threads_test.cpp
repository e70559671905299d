// Sends, attaches and log calls from several threads while one thread
// receives; meant for ThreadSanitizer (preset tsan) as much as for results.
#include <atomic>
#include <chrono>
#include <thread>

#include "bus_fixture.h"

namespace {

std::atomic<int> g_received{0};
int count_cb(dms_handler*, void*, unsigned int, int) {
  g_received++;
  return 0;
}
// Attached only to ids 41 to 60, to which nothing here sends; it lets handler registrations change
// while messages are arriving.
int other_cb(dms_handler*, void*, unsigned int, int) { return 0; }

class Threads : public BusTest {
 protected:
  // msg_box_init leaves its endpoint in the global, so that is moved into endpoints_ before the
  // base teardown runs, and the global is cleared.
  void TearDown() override {
    if (g_msg_box_handler) endpoints_.push_back(g_msg_box_handler);
    g_msg_box_handler = nullptr;
    BusTest::TearDown();
  }
};

TEST_F(Threads, SendersAttachersAndLoggersBesideOneReceiver) {
  ASSERT_EQ(0, msg_box_init(7));
  dms_handler* box = g_msg_box_handler;
  ASSERT_EQ(0, msg_attach_handler(40, count_cb));
  dms_handler* peer = create(8);  // learns the box's 40 from its probe
  ASSERT_NE(nullptr, peer);
  int monitor = raw_peer(5000);
  ASSERT_EQ(0, advertise_from(monitor, 5000, {34}, 7));
  for (int r = 0; r < 3; r++) {
    pump(box);
    pump(peer);
  }
  ASSERT_FALSE(neighbor_ids(peer, 7).empty());
  g_received = 0;

  constexpr int kSenders = 3, kPerSender = 150;
  std::atomic<int> sent{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> t;
  // Sender 0 uses the box while senders 1 and 2 share peer, so one endpoint also has two threads
  // sending on it. Together they try 3 * 150 = 450 sends.
  for (int s = 0; s < kSenders; s++)
    t.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; i++) {
        int v = s * 1000 + i;
        // From the other endpoint, and from the box itself (local path).
        if (dms_send(s == 0 ? box : peer, 40, &v, sizeof(v)) == 0) sent++;
      }
    });
  t.emplace_back([&] {
    for (int i = 0; i < 100; i++) {
      // Goes through 41 to 60 five times and leaves out 40, so count_cb stays attached throughout.
      uint32_t mid = 41 + (uint32_t)(i % 20);
      msg_attach_handler(mid, other_cb);
      msg_detach_handler(mid, other_cb);
    }
  });
  t.emplace_back([&] {
    for (int i = 0; i < 100; i++) msg_push_log(1, __func__, __LINE__, "line %d", i);
  });
  t.emplace_back([&] {  // the monitor's side: keep its queue moving
    std::vector<unsigned char> buf(DMS_AREA_LEN);
    uint32_t src;
    while (!done) {
      if (nlfab::recv_raw(monitor, buf.data(), buf.size(), &src) < 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread rx([&] {
    // The deadline turns a lost message into a wrong count instead of a hang. Before it, the loop
    // ends only on an empty queue with done set, when sent no longer grows.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (msg_recv_handler(msg_get_fd()) == DMS_ERR_NORECV) {
        if (done && g_received >= sent) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  // The monitor's thread is left out: it runs until done is set, so joining it here would block
  // for good.
  for (size_t i = 0; i + 1 < t.size(); i++) t[i].join();
  done = true;
  t.back().join();
  rx.join();
  EXPECT_EQ(kSenders * kPerSender, sent.load()) << "the queues had room for all";
  EXPECT_EQ(sent.load(), g_received.load());
  pump(peer);
}

}  // namespace
