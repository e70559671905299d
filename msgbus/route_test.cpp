// Neighbour discovery and routing of sends.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>

#include "network.h"

#include "bus_fixture.h"

namespace {

using Route = BusTest;

TEST_F(Route, BroadcastFormListsTheTableProbeReplyOnlyBusIds) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, dms_attach_event(h, 50, record_cb<1>));
  ASSERT_EQ(0, dms_attach_event(h, 40, record_cb<1>));
  std::vector<WireMsg> k = drain(kernel_fd_);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 40, 50}), k.back().ids());
  EXPECT_EQ(20u, k.back().len);
  EXPECT_EQ(0u, k.back().dst);

  int prober = raw_peer(700);
  ASSERT_EQ(0, raw_send(prober, 700, 3, nullptr, 0, 100));
  ASSERT_EQ(1, pump(h));
  std::vector<WireMsg> r = drain(prober);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(1u, r[0].mid);
  EXPECT_EQ(700u, r[0].dst);
  EXPECT_EQ(100u, r[0].src);
  EXPECT_EQ((std::vector<uint32_t>{40, 50}), r[0].ids());
}

TEST_F(Route, ProbeOfAnEndpointWithoutBusIdsGetsNoAnswer) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, dms_attach_event(h, 30000, record_cb<1>));
  int prober = raw_peer(700);
  ASSERT_EQ(0, raw_send(prober, 700, 3, nullptr, 0, 100));
  ASSERT_EQ(1, pump(h));
  EXPECT_TRUE(drain(prober).empty());
}

TEST_F(Route, AdvertisementsAddReplaceAndRefuse) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  uint32_t ok[] = {40, 50};
  EXPECT_EQ(0, dms_advertise_cb(h, ok, 8, 700));
  EXPECT_EQ((std::vector<uint32_t>{40, 50}), neighbor_ids(h, 700));
  uint32_t later[] = {60};
  EXPECT_EQ(0, dms_advertise_cb(h, later, 4, 700));
  EXPECT_EQ((std::vector<uint32_t>{60}), neighbor_ids(h, 700)) << "replaced whole";
  EXPECT_EQ(1u, neighbor_count(h));

  uint32_t zero[] = {40, 0, 50};
  EXPECT_EQ(DMS_ERR_FORMAT, dms_advertise_cb(h, zero, 12, 700));
  EXPECT_TRUE(pc_.has("dms_advertise_cb():Add neighbor failed, invalid format."));
  EXPECT_EQ((std::vector<uint32_t>{60}), neighbor_ids(h, 700)) << "left untouched";
  EXPECT_EQ(DMS_ERR_PARAM, dms_advertise_cb(h, ok, 3, 700));
  EXPECT_EQ(DMS_ERR_PARAM, dms_advertise_cb(h, nullptr, 8, 700));
  unsigned char six[6] = {45, 0, 0, 0, 9, 9};
  EXPECT_EQ(0, dms_advertise_cb(h, six, 6, 701));
  EXPECT_EQ((std::vector<uint32_t>{45}), neighbor_ids(h, 701));

  // Allocation failures leave the list as it was.
  for (int k = 1; k <= 2; k++) {
    dms_port_fail_alloc_at = k;
    EXPECT_EQ(DMS_ERR_NOMEM, dms_advertise_cb(h, ok, 8, 702)) << k;
  }
  EXPECT_FALSE(knows(h, 702));

  EXPECT_EQ(0, dms_delete_neighbor(h, nullptr, 0, 701));
  EXPECT_FALSE(knows(h, 701));
  EXPECT_EQ(DMS_ERR_TRANSPORT, dms_delete_neighbor(h, nullptr, 0, 701));
  EXPECT_EQ(1u, neighbor_count(h));
}

TEST_F(Route, EndpointsLearnEachOtherAndForgetTheDeparted) {
  dms_handler* a = create(100);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(0, dms_attach_event(a, 40, record_cb<1>));
  dms_handler* b = create(200);
  ASSERT_NE(nullptr, b);
  pump_all();
  EXPECT_EQ((std::vector<uint32_t>{40}), neighbor_ids(b, 100)) << "probe reply";
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), neighbor_ids(a, 200)) << "advertisement";
  ASSERT_EQ(0, dms_attach_event(b, 50, record_cb<2>));
  pump_all();
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 50}), neighbor_ids(a, 200));

  take_calls();
  ASSERT_EQ(0, dms_send(a, 50, "to b", 4));
  ASSERT_EQ(0, dms_send(b, 40, "to a", 4));
  pump_all();
  std::vector<Call> c = take_calls();
  ASSERT_EQ(2u, c.size());
  for (const Call& x : c) {
    if (x.cb == 2) {
      EXPECT_EQ(b, x.h);
      EXPECT_EQ(100, x.sender);
      EXPECT_EQ("to b", x.payload);
    } else {
      EXPECT_EQ(a, x.h);
      EXPECT_EQ(200, x.sender);
    }
  }
  destroy(b);
  pump(a);
  EXPECT_FALSE(knows(a, 200));
}

TEST_F(Route, FanOutPacksOnceAndReaddressesPerNeighbour) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  int p[3] = {raw_peer(701), raw_peer(702), raw_peer(703)};
  ASSERT_EQ(0, advertise_from(p[0], 701, {40}, 100));
  ASSERT_EQ(0, advertise_from(p[1], 702, {41, 40}, 100));
  ASSERT_EQ(0, advertise_from(p[2], 703, {40, 42}, 100));
  int other = raw_peer(704);
  ASSERT_EQ(0, advertise_from(other, 704, {41}, 100));
  ASSERT_EQ(4, pump(h));
  for (int fd : p) drain(fd);
  nlfab::clear_deliveries();

  std::vector<unsigned char> payload(300);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (unsigned char)i;
  ASSERT_EQ(0, dms_send(h, 40, payload.data(), 300));
  std::vector<nlfab::Delivery> d = nlfab::deliveries();
  ASSERT_EQ(3u, d.size());
  // Newest neighbour first.
  EXPECT_EQ(703u, d[0].to_port);
  EXPECT_EQ(702u, d[1].to_port);
  EXPECT_EQ(701u, d[2].to_port);
  const size_t dst_at = 16 + 12, crc_at = 16 + 20 + 300;
  for (int i = 1; i < 3; i++) {
    ASSERT_EQ(d[0].datagram.size(), d[i].datagram.size());
    for (size_t b = 0; b < d[0].datagram.size(); b++) {
      bool dst = b >= dst_at && b < dst_at + 4, crc = b >= crc_at && b < crc_at + 4;
      if (!dst && !crc) {
        ASSERT_EQ(d[0].datagram[b], d[i].datagram[b]) << "byte " << b;
      }
    }
  }
  for (int i = 0; i < 3; i++) {
    WireMsg m = parse(d[i].datagram);
    EXPECT_EQ(d[i].to_port, m.dst);
    EXPECT_EQ(payload, m.payload);
    EXPECT_EQ(0, dms_msg_sanity_check((void*)(d[i].datagram.data() + 16), DMS_MSG_LEN(300)));
  }
  EXPECT_TRUE(drain(other).empty());
}

// The buffers are cleared only as far as the last message reached, yet
// after every send and receive each holds what a clear of all of it before
// the call would have left: the message of the call and zeros, or zeros
// alone when the call packed or took nothing.
TEST_F(Route, BuffersHoldWhatAFullClearWouldLeaveAcrossVaryingLengths) {
  dms_handler* a = create(100);
  dms_handler* b = create(200);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  ASSERT_EQ(0, dms_attach_event(b, 40, record_cb<1>));
  int p1 = raw_peer(701), p2 = raw_peer(702);
  ASSERT_EQ(0, advertise_from(p1, 701, {40}, 100));
  ASSERT_EQ(0, advertise_from(p2, 702, {40, 34}, 100));
  pump_all();
  drain(p1);
  drain(p2);
  drain(kernel_fd_);

  std::mt19937 rng(99);
  std::vector<unsigned char> payload(DMS_MAX_PAYLOAD);
  for (auto& c : payload) c = (unsigned char)(rng() | 1);  // no zero byte hides a stale one
  auto sealed_in_zeros = [&](uint32_t mid, uint32_t len, uint32_t dst) {
    std::vector<unsigned char> ref(DMS_MSG_BUF_LEN, 0);
    EXPECT_EQ(0, dms_pack_msg(ref.data(), 100, mid, payload.data(), len, dst));
    return ref;
  };
  auto buffer = [](const unsigned char* p, size_t n) { return std::vector<unsigned char>(p, p + n); };
  const std::vector<unsigned char> zeros(DMS_MSG_BUF_LEN, 0), zero_area(DMS_AREA_LEN, 0);
  // b's receive area as a full clear and the last datagram to port 200 leave it.
  auto received_area = [&]() {
    std::vector<unsigned char> ref(DMS_AREA_LEN, 0), d;
    for (const nlfab::Delivery& x : nlfab::deliveries())
      if (x.to_port == 200) d = x.datagram;
    std::copy(d.begin(), d.begin() + std::min(d.size(), ref.size()), ref.begin());
    return ref;
  };

  std::vector<uint32_t> lens = {8192, 10, 0, 5000, 3, 8192, 1, 100, 7, 4097, 8191, 2};
  for (int i = 0; i < 20; i++) lens.push_back(rng() % (DMS_MAX_PAYLOAD + 1));
  for (size_t i = 0; i < lens.size(); i++) {
    uint32_t len = lens[i], other = lens[(i + 3) % lens.size()];
    SCOPED_TRACE("length " + std::to_string(len) + " then " + std::to_string(other));
    nlfab::clear_deliveries();

    ASSERT_EQ(0, dms_sendto(a, a->fd, 40, payload.data(), len, 200));
    ASSERT_EQ(sealed_in_zeros(40, len, 200), buffer(dms_send_buf(a), DMS_MSG_BUF_LEN));
    ASSERT_EQ(0, dms_receive(b));
    ASSERT_EQ(received_area(), buffer(b->recv_area, DMS_AREA_LEN));
    ASSERT_EQ(DMS_ERR_NORECV, dms_receive(b));
    ASSERT_EQ(zero_area, buffer(b->recv_area, DMS_AREA_LEN));

    // Fan-out to 702, 701 and 200 (newest first): the last address stays.
    ASSERT_EQ(0, dms_send(a, 40, payload.data(), other));
    ASSERT_EQ(sealed_in_zeros(40, other, 200), buffer(dms_send_buf(a), DMS_MSG_BUF_LEN));
    ASSERT_EQ(0, dms_send(a, 41, payload.data(), len)) << "no server";
    ASSERT_EQ(zeros, buffer(dms_send_buf(a), DMS_MSG_BUF_LEN));

    ASSERT_EQ(0, dms_log_sendto(a, a->log_fd, 34, payload.data(), len, 702));
    ASSERT_EQ(sealed_in_zeros(34, len, 702), buffer(dms_log_buf(a), DMS_MSG_BUF_LEN));
    if (i % 2) {
      ASSERT_EQ(0, dms_log_sendto(a, a->log_fd, 35, payload.data(), other, 702)) << "no server";
      ASSERT_EQ(zeros, buffer(dms_log_buf(a), DMS_MSG_BUF_LEN));
    }
    drain(p1);
    drain(p2);
    take_calls();

    ASSERT_EQ(1, pump(b));
    ASSERT_EQ(zero_area, buffer(b->recv_area, DMS_AREA_LEN));
    if (i == 4) {
      // A refused message stays as it came; a datagram the transport
      // refuses (its header says 30 bytes, 40 came) leaves none of itself.
      nlfab::clear_deliveries();
      std::vector<unsigned char> area(DMS_AREA_LEN, 0);
      ASSERT_EQ(0, dms_pack_msg(area.data() + DMS_NL_HDR_LEN, 701, 40, payload.data(), 600, 200));
      area[DMS_NL_HDR_LEN + 30] ^= 1;
      ASSERT_EQ(0, g_network_module.network_send(p1, area.data() + DMS_NL_HDR_LEN, DMS_MSG_LEN(600), 200, 0, 701));
      EXPECT_EQ(DMS_ERR_CRC, dms_receive(b));
      ASSERT_EQ(received_area(), buffer(b->recv_area, DMS_AREA_LEN));
      std::vector<unsigned char> raw(40, 0);
      raw[0] = 30;
      ASSERT_EQ(0, nlfab::send_raw(p1, raw.data(), raw.size(), 200, 0));
      EXPECT_EQ(DMS_ERR_NORECV, dms_receive(b));
      ASSERT_EQ(zero_area, buffer(b->recv_area, DMS_AREA_LEN));
    }
  }
  // A reserved notice too long to pack leaves the send buffer clear.
  std::vector<uint32_t> ids(DMS_MAX_PAYLOAD / 4 + 1, 40);
  ASSERT_EQ(DMS_ERR_PARAM, dms_send_reserved(a, 1, ids.data(), (uint32_t)ids.size() * 4));
  ASSERT_EQ(zeros, buffer(dms_send_buf(a), DMS_MSG_BUF_LEN));
}

TEST_F(Route, LocalIdsStayInsideAndLocalDeliveryUsesTheLocalSocket) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  int peer = raw_peer(700);
  ASSERT_EQ(0, advertise_from(peer, 700, {20481, 40}, 100));
  pump(h);
  nlfab::clear_deliveries();

  EXPECT_EQ(0, dms_send(h, 20481, "x", 1));
  EXPECT_TRUE(nlfab::deliveries().empty()) << "no local handler: nothing sent";

  ASSERT_EQ(0, dms_attach_event(h, 20481, record_cb<1>));
  ASSERT_EQ(0, dms_attach_event(h, 40, record_cb<2>));
  drain(kernel_fd_);
  nlfab::clear_deliveries();
  take_calls();
  ASSERT_EQ(0, dms_send(h, 20481, "y", 1));
  std::vector<nlfab::Delivery> d = nlfab::deliveries();
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ(100u, d[0].to_port);
  EXPECT_EQ(nlfab::port_of(h->ls_fd), d[0].from_port);
  EXPECT_TRUE(take_calls().empty()) << "asynchronous: runs on the next receive";
  ASSERT_EQ(1, pump(h));
  std::vector<Call> c = take_calls();
  ASSERT_EQ(1u, c.size());
  EXPECT_EQ((int)nlfab::port_of(h->ls_fd), c[0].sender);

  // A bus id served here and by the peer: once each.
  nlfab::clear_deliveries();
  ASSERT_EQ(0, dms_send(h, 40, "z", 1));
  EXPECT_EQ(2u, nlfab::deliveries().size());
  drain(peer);
  pump(h);
}

TEST_F(Route, SendLimitsAndFailures) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  std::vector<unsigned char> big(8193);
  EXPECT_EQ(DMS_ERR_LENGTH, dms_send(h, 40, big.data(), 8193));
  EXPECT_TRUE(pc_.has("mlen 8193 is longer than 8192"));
  EXPECT_EQ(DMS_ERR_LENGTH, dms_sendto(h, h->fd, 40, big.data(), 8193, 5));
  EXPECT_EQ(DMS_ERR_PARAM, dms_send_reserved(h, 33, nullptr, 0));
  EXPECT_TRUE(pc_.has("can't use reserved interface to send unicast mid[33]."));
  EXPECT_EQ(0, dms_send(h, 40, "nobody", 6)) << "no server: nothing, and success";

}

// An endpoint killed between two live servers of one id: it ended without
// its departure notice, so its record stays until a send finds its port
// gone.  That send still serves the live ones and succeeds, as every live
// server got it (a caller that retried would duplicate); the dead record
// is forgotten.  A live server's failure is still the send's.
TEST_F(Route, ADeadServerNeitherStopsASendNorStays) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  int p1 = raw_peer(701);
  ASSERT_EQ(0, advertise_from(p1, 701, {40}, 100));
  int dead = raw_peer(702);
  ASSERT_EQ(0, advertise_from(dead, 702, {40, 41}, 100));
  int p3 = raw_peer(703);
  ASSERT_EQ(0, advertise_from(p3, 703, {40}, 100));
  ASSERT_EQ(3, pump(h));
  g_network_module.network_release(dead);
  raw_.erase(std::find(raw_.begin(), raw_.end(), dead));
  ASSERT_TRUE(knows(h, 702));

  pc_.clear();
  EXPECT_EQ(0, dms_send(h, 40, "x", 1));
  EXPECT_EQ(0, pc_.count("msg mid(40) mlen(1) send failed"));
  EXPECT_EQ(1u, drain(p3).size()) << "served before the dead one";
  EXPECT_EQ(1u, drain(p1).size()) << "served after the dead one";
  EXPECT_FALSE(knows(h, 702)) << "forgotten, as a departure notice would have";
  EXPECT_EQ(2u, h->neighbor_count);

  pc_.clear();
  EXPECT_EQ(0, dms_send(h, 40, "y", 1));
  EXPECT_EQ(0u, pc_.size());
  EXPECT_EQ(1u, drain(p3).size());
  EXPECT_EQ(1u, drain(p1).size());

  // A queue that is merely full is not a departure: the record stays.
  nlfab::fail_op(nlfab::Op::Send, 1, EAGAIN);
  EXPECT_EQ(DMS_ERR_TRANSPORT, dms_send(h, 40, "z", 1));
  EXPECT_TRUE(knows(h, 703));
  EXPECT_EQ(1u, drain(p1).size());
  drain(p3);
}

// The single-destination sends forget a neighbour whose port is gone too.
TEST_F(Route, SendsToOneDeadNeighbourForgetIt) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  struct Case {
    const char* path;
    int (*send)(dms_handler*, uint32_t dst);
  } cases[] = {
      {"dms_sendto", [](dms_handler* e, uint32_t dst) {
         return dms_sendto(e, e->fd, 40, "x", 1, dst);
       }},
      {"dms_log_sendto", [](dms_handler* e, uint32_t dst) {
         return dms_log_sendto(e, e->log_fd, 34, "x", 1, dst);
       }},
  };
  int live = raw_peer(5000);
  ASSERT_EQ(0, advertise_from(live, 5000, {34}, 100));
  for (const Case& c : cases) {
    uint32_t ids[] = {40, 34};
    ASSERT_EQ(0, dms_advertise_cb(h, ids, 8, 799)) << c.path;  // no socket: gone
    pump(h);
    ASSERT_TRUE(knows(h, 799)) << c.path;
    EXPECT_EQ(DMS_ERR_TRANSPORT, c.send(h, 799)) << c.path;
    EXPECT_FALSE(knows(h, 799)) << c.path;
    EXPECT_TRUE(knows(h, 5000)) << c.path;
  }
}

// Advertisements from more endpoints than the table holds: the ones beyond
// it are refused whole (one line a second), the known records stay and
// still take their updates.  A full table first asks its records, by
// unicast probe, whether they are still there: a port that is gone makes
// room.
TEST_F(Route, TheNeighbourTableIsBounded) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  std::vector<int> peers;
  for (uint32_t i = 0; i < DMS_MAX_NEIGHBORS; i++) {
    peers.push_back(raw_peer(1000 + i));
    ASSERT_EQ(0, advertise_from(peers.back(), 1000 + i, {40}, 100));
  }
  ASSERT_EQ((int)DMS_MAX_NEIGHBORS, pump(h));
  ASSERT_EQ((size_t)DMS_MAX_NEIGHBORS, neighbor_count(h));
  long allocs = dms_port_live_allocs;

  std::vector<uint32_t> many(2048);
  for (size_t i = 0; i < many.size(); i++) many[i] = 33 + (uint32_t)i;
  // Both refusals below within one second of the clock.
  for (int32_t t = dms_now(); dms_now() == t;) usleep(1000);
  pc_.clear();
  nlfab::clear_deliveries();
  EXPECT_EQ(DMS_ERR_NOMEM, dms_advertise_cb(h, many.data(), 8192, 9000));
  EXPECT_EQ(DMS_ERR_NOMEM, dms_advertise_cb(h, many.data(), 8192, 9001));
  EXPECT_FALSE(knows(h, 9000));
  EXPECT_FALSE(knows(h, 9001));
  EXPECT_EQ(allocs, dms_port_live_allocs) << "a refusal allocates nothing";
  EXPECT_EQ(1, pc_.count("neighbour table full (" + std::to_string(DMS_MAX_NEIGHBORS) +
                         "), advertisement of 9000 refused"));
  EXPECT_EQ(1u, pc_.size()) << "one line a second";
  // Each live record was asked once, within this second.
  std::vector<nlfab::Delivery> d = nlfab::deliveries();
  EXPECT_EQ((size_t)DMS_MAX_NEIGHBORS, d.size());
  for (const nlfab::Delivery& x : d) EXPECT_EQ(3u, parse(x.datagram).mid);
  uint32_t one[] = {41};
  EXPECT_EQ(0, dms_advertise_cb(h, one, 4, 1005)) << "known: still replaced";
  EXPECT_EQ((std::vector<uint32_t>{41}), neighbor_ids(h, 1005));

  // Two of them end without a notice; a second later the full table finds
  // them gone and takes the newcomer.
  for (int k : {3, 7}) {
    g_network_module.network_release(peers[k]);
    raw_.erase(std::find(raw_.begin(), raw_.end(), peers[k]));
  }
  for (list_link* p = h->neighbors.next; p != &h->neighbors; p = p->next)
    list_entry(p, dms_neighbor, link)->next_probe -= 2;
  EXPECT_EQ(0, dms_advertise_cb(h, many.data(), 8192, 9000));
  EXPECT_TRUE(knows(h, 9000));
  EXPECT_FALSE(knows(h, 1003));
  EXPECT_FALSE(knows(h, 1007));
  EXPECT_EQ((size_t)DMS_MAX_NEIGHBORS - 1, neighbor_count(h));
  EXPECT_EQ(neighbor_count(h), (size_t)h->neighbor_count);
  for (int fd : peers) drain(fd);
}

// A handler asks who sent the message it runs for: the credentials the
// transport recorded of the sending socket, not what the message claims.
// Nowhere else: outside a callback, on another thread, or for a datagram
// that came without them.
struct CredSeen {
  int rc = 99;
  dms_cred cred{};
  int other_thread_rc = 99;
};
CredSeen g_seen;
int cred_cb(dms_handler* h, void*, unsigned int, int) {
  g_seen.rc = dms_sender_cred(h, &g_seen.cred);
  std::thread t([h] {
    dms_cred c{};
    g_seen.other_thread_rc = dms_sender_cred(h, &c);
  });
  t.join();
  return 0;
}

TEST_F(Route, SenderCredentialsOnlyInsideTheCallback) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, dms_attach_event(h, 40, cred_cb));
  int peer = raw_peer(701);
  nlfab::set_cred(peer, 4321, 65534, 65533);
  // The header names uid 5000; the sender is still the one who sent it.
  ASSERT_EQ(0, raw_send(peer, 5000, 40, "x", 1, 100));
  g_seen = CredSeen();
  ASSERT_EQ(1, pump(h));
  EXPECT_EQ(0, g_seen.rc);
  EXPECT_EQ(4321, g_seen.cred.pid);
  EXPECT_EQ(65534u, g_seen.cred.uid);
  EXPECT_EQ(65533u, g_seen.cred.gid);
  EXPECT_EQ(-1, g_seen.other_thread_rc);

  dms_cred c{7, 7, 7};
  EXPECT_EQ(-1, dms_sender_cred(h, &c)) << "outside a callback";
  EXPECT_EQ(7u, c.uid) << "untouched";
  EXPECT_EQ(DMS_ERR_PARAM, dms_sender_cred(nullptr, &c));
  EXPECT_EQ(DMS_ERR_PARAM, dms_sender_cred(h, nullptr));

  // A transport that gives none: the call says so.
  int (*real)(int, void*, uint32_t, uint32_t*, uint32_t*) =
      g_network_module.network_receive;
  static int (*s_real)(int, void*, uint32_t, uint32_t*, uint32_t*);
  s_real = real;
  g_network_module.network_receive = [](int fd, void* b, uint32_t m, uint32_t* l,
                                        uint32_t* snd) {
    int rc = s_real(fd, b, m, l, snd);
    network_note_cred(fd, nullptr);
    return rc;
  };
  ASSERT_EQ(0, raw_send(peer, 701, 40, "y", 1, 100));
  g_seen = CredSeen();
  ASSERT_EQ(1, pump(h));
  g_network_module.network_receive = real;
  EXPECT_EQ(-1, g_seen.rc);
}

// No process uid but 0 holds more than its share of a table; others still
// get in.  A port that changes hands is taken for its new owner.
TEST_F(Route, NoUidHoldsMoreThanItsShare) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  std::vector<int> hostile;
  for (uint32_t i = 0; i < DMS_UID_SHARE + 8; i++) {
    hostile.push_back(raw_peer(2000 + i));
    nlfab::set_cred(hostile.back(), 900, 65534, 65534);
    ASSERT_EQ(0, advertise_from(hostile.back(), 2000 + i, {38}, 100));
  }
  pc_.clear();
  pump(h);
  EXPECT_EQ((size_t)DMS_UID_SHARE, neighbor_count(h));
  EXPECT_EQ(1, pc_.count("uid 65534 holds its share (" + std::to_string(DMS_UID_SHARE) +
                         ") of the neighbour table, advertisement of " +
                         std::to_string(2000 + DMS_UID_SHARE) + " refused"));
  EXPECT_TRUE(h->waiting_count == 0) << "not remembered: room is not what it lacked";

  int genuine = raw_peer(3000);
  nlfab::set_cred(genuine, 901, 1000, 1000);
  ASSERT_EQ(0, advertise_from(genuine, 3000, {38}, 100));
  int root = raw_peer(3001);
  ASSERT_EQ(0, advertise_from(root, 3001, {38}, 100));
  pump(h);
  EXPECT_TRUE(knows(h, 3000));
  EXPECT_TRUE(knows(h, 3001));

  // A known record of the hostile uid still takes its updates.
  ASSERT_EQ(0, advertise_from(hostile[0], 2000, {39}, 100));
  pump(h);
  EXPECT_EQ((std::vector<uint32_t>{39}), neighbor_ids(h, 2000));
  // Port 2001 passes to uid 1000: the record is the new owner's.
  g_network_module.network_release(hostile[1]);
  raw_.erase(std::find(raw_.begin(), raw_.end(), hostile[1]));
  int taken = raw_peer(2001);
  nlfab::set_cred(taken, 902, 1000, 1000);
  ASSERT_EQ(0, advertise_from(taken, 2001, {40}, 100));
  pump(h);
  EXPECT_EQ((std::vector<uint32_t>{40}), neighbor_ids(h, 2001));
  // And its slot of uid 65534's share is free for another of its ports.
  ASSERT_EQ(0, advertise_from(hostile.back(), 2000 + DMS_UID_SHARE + 7, {38}, 100));
  pump(h);
  EXPECT_TRUE(knows(h, 2000 + DMS_UID_SHARE + 7));
  for (int fd : hostile) drain(fd);
}

// A full table remembers the ports it refused; when a slot frees (a
// departure notice, a send or probe that finds a port gone), each is asked
// by unicast probe to advertise again, and gets in at once.
TEST_F(Route, RefusedPortsAreAskedBackWhenASlotFrees) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  std::vector<int> holders;
  for (uint32_t i = 0; i < DMS_MAX_NEIGHBORS; i++) {
    holders.push_back(raw_peer(1000 + i));
    ASSERT_EQ(0, advertise_from(holders.back(), 1000 + i, {40}, 100));
  }
  ASSERT_EQ((int)DMS_MAX_NEIGHBORS, pump(h));
  int g1 = raw_peer(9000), g2 = raw_peer(9001);
  ASSERT_EQ(0, advertise_from(g1, 9000, {41}, 100));
  ASSERT_EQ(0, advertise_from(g2, 9001, {41}, 100));
  pump(h);
  EXPECT_FALSE(knows(h, 9000));
  EXPECT_EQ(2u, h->waiting_count);
  for (int fd : holders) drain(fd);

  struct Case {
    const char* how;
    void (*free_slot)(Route* t, dms_handler* h, int holder);
  } cases[] = {
      {"departure notice", [](Route* t, dms_handler* e, int holder) {
         t->raw_send(holder, 0, DMS_MID_DELETE, nullptr, 0, e->id);
         t->pump(e);
       }},
      {"a send finds the port gone", [](Route* t, dms_handler* e, int holder) {
         t->close_peer(holder);
         EXPECT_EQ(0, dms_send(e, 40, "x", 1));
       }},
      {"a sweep finds the port gone", [](Route* t, dms_handler* e, int holder) {
         t->close_peer(holder);
         e->swept = dms_now() - 1;
         for (list_link* p = e->neighbors.next; p != &e->neighbors; p = p->next)
           list_entry(p, dms_neighbor, link)->next_probe = dms_now();
         int any = t->raw_peer(9100);
         t->raw_send(any, 9100, 3, nullptr, 0, e->id);  // any datagram
         t->pump(e);
       }},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    int g = k == 0 ? g1 : g2;
    uint32_t gport = nlfab::port_of(g);
    if (k == 2) {  // both are in; a third waits
      g = raw_peer(9002);
      gport = 9002;
      ASSERT_EQ(0, advertise_from(g, 9002, {41}, 100));
      pump(h);
      ASSERT_FALSE(knows(h, 9002));
    }
    nlfab::clear_deliveries();
    c.free_slot(this, h, holders[(size_t)k]);
    bool probed = false;
    for (const nlfab::Delivery& d : nlfab::deliveries())
      if (d.to_port == gport && !d.multicast && parse(d.datagram).mid == DMS_MID_PROBE)
        probed = true;
    EXPECT_TRUE(probed) << "the waiting port was asked back";
    drain(g);
    ASSERT_EQ(0, advertise_from(g, gport, {41}, 100));  // its answer
    pump(h);
    EXPECT_TRUE(knows(h, gport));
    // The others asked back answer too; no room: remembered again.
    if (k == 0) {
      drain(g2);
      ASSERT_EQ(0, advertise_from(g2, 9001, {41}, 100));
      pump(h);
      EXPECT_FALSE(knows(h, 9001));
      EXPECT_EQ(1u, h->waiting_count);
    }
    k++;
  }
  EXPECT_EQ((size_t)DMS_MAX_NEIGHBORS, neighbor_count(h));
  for (int fd : holders) drain(fd);
}

// A record that does not answer is probed again only after 1, 2, 4, ...
// seconds, at most 64; one that answers is back to once a second.  A
// record is forgotten only when its port is gone, never for being quiet.
TEST_F(Route, ProbesOfSilentRecordsBackOff) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  std::vector<int> holders;
  for (uint32_t i = 0; i < DMS_MAX_NEIGHBORS; i++) {
    holders.push_back(raw_peer(1000 + i));
    ASSERT_EQ(0, advertise_from(holders.back(), 1000 + i, {40}, 100));
  }
  pump(h);
  auto rec = [&](uint32_t id) {
    for (list_link* p = h->neighbors.next; p != &h->neighbors; p = p->next)
      if (list_entry(p, dms_neighbor, link)->id == id) return list_entry(p, dms_neighbor, link);
    return (dms_neighbor*)nullptr;
  };
  // Only 1000 comes due: on a slow board the others may have come due
  // while the table filled.
  for (list_link* p = h->neighbors.next; p != &h->neighbors; p = p->next)
    list_entry(p, dms_neighbor, link)->next_probe = dms_now() + 1000;
  const int32_t want[] = {1, 2, 4, 8, 16, 32, 64, 64, 64};
  for (int round = 0; round < 9; round++) {
    int32_t before = dms_now();
    rec(1000)->next_probe = before;  // due now, the others not
    nlfab::clear_deliveries();
    uint32_t ids[] = {41};
    EXPECT_EQ(DMS_ERR_NOMEM, dms_advertise_cb(h, ids, 4, 9000 + round));
    bool turned = dms_now() != before;  // the call may have seen either second
    size_t probes = nlfab::deliveries().size();
    EXPECT_EQ(1u, probes) << "round " << round << ": only the due record";
    int32_t delay = rec(1000)->next_probe - before;
    if (turned && delay == want[round] + 1) delay = want[round];
    EXPECT_EQ(want[round], delay) << "round " << round;
  }
  EXPECT_TRUE(knows(h, 1000)) << "silent, not gone: kept";
  ASSERT_EQ(0, advertise_from(holders[0], 1000, {40}, 100));
  pump(h);
  EXPECT_EQ(0, rec(1000)->missed);
  EXPECT_EQ(0, rec(1000)->awaiting);
  for (int fd : holders) drain(fd);
}

// 10 000 failed sends print a line or two of each kind, not 20 000; the
// next line printed from the same place, a second later, says how many
// were suppressed, and the texts stay as they are.
TEST_F(Route, FailureLinesAreRateLimited) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  dms_port_print_limit = 1;
  usleep(1100 * 1000);  // lines of the creation are a second old
  pc_.clear();
  // Each place prints at most once a second, so the bound follows the time
  // the sends took (under an emulator that can be several seconds).
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (int i = 0; i < 10000; i++)
    ASSERT_EQ(DMS_ERR_TRANSPORT, dms_sendto(h, h->fd, 40, "x", 1, 799));
  clock_gettime(CLOCK_MONOTONIC, &t1);
  unsigned seconds = (unsigned)(t1.tv_sec - t0.tv_sec) + 1;
  std::vector<std::string> during = pc_.get();
  EXPECT_LE(during.size(), 2u * (seconds + 1));
  EXPECT_GE(pc_.count("sendto error"), 1);
  EXPECT_GE(pc_.count("msg mid(40) mlen(1) send failed"), 1);
  usleep(1100 * 1000);
  pc_.clear();
  EXPECT_EQ(DMS_ERR_TRANSPORT, dms_sendto(h, h->fd, 40, "x", 1, 799));
  std::vector<std::string> l = pc_.get();
  dms_port_print_limit = 0;
  ASSERT_EQ(2u, l.size());
  for (const std::string& x : l) {
    EXPECT_NE(std::string::npos, x.find("more lines from here suppressed)\n")) << x;
    EXPECT_TRUE(x.find("send failed\n") != std::string::npos ||
                x.find("sendto error: Connection refused\n") != std::string::npos)
        << x;
  }
  // Every line not printed is counted once, in a later line of its place.
  unsigned total = 0;
  for (const std::vector<std::string>* v : {&during, &l})
    for (const std::string& x : *v)
      if (x.find("more lines from here suppressed)") != std::string::npos)
        total += (unsigned)std::stoul(x.substr(x.find("]: (") + 4));
  EXPECT_EQ(2u * 10000u - (unsigned)during.size(), total) << "every line is accounted for";
}

// A null payload with a length is an empty message on every send path: the
// datagram agrees with its header and carries nothing from behind it.
TEST_F(Route, NullPayloadWithALengthSendsAnEmptyMessage) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  int peer = raw_peer(701);
  ASSERT_EQ(0, advertise_from(peer, 701, {40, 34}, 100));
  pump(h);
  drain(peer);
  struct Case {
    const char* path;
    int (*send)(dms_handler*);
  } cases[] = {
      {"dms_send", [](dms_handler* e) { return dms_send(e, 40, nullptr, 100); }},
      {"dms_sendto", [](dms_handler* e) { return dms_sendto(e, e->fd, 40, nullptr, 100, 701); }},
      {"dms_log_sendto",
       [](dms_handler* e) { return dms_log_sendto(e, e->log_fd, 34, nullptr, 100, 701); }},
  };
  for (const Case& c : cases) {
    nlfab::clear_deliveries();
    ASSERT_EQ(0, c.send(h)) << c.path;
    std::vector<nlfab::Delivery> d = nlfab::deliveries();
    ASSERT_EQ(1u, d.size()) << c.path;
    EXPECT_EQ(40u, d[0].datagram.size()) << c.path << ": NLMSG_SPACE(24)";
    std::vector<WireMsg> m = drain(peer);
    ASSERT_EQ(1u, m.size()) << c.path;
    EXPECT_EQ(0u, m[0].len) << c.path;
  }
  // The reserved path (a probe, id 3) the same way.
  nlfab::clear_deliveries();
  ASSERT_EQ(0, dms_send_reserved(h, 3, nullptr, 100));
  std::vector<nlfab::Delivery> d = nlfab::deliveries();
  ASSERT_FALSE(d.empty());
  for (const nlfab::Delivery& x : d) EXPECT_EQ(40u, x.datagram.size());
  drain(peer);
}

// Id 0 names no group: refused like the ids above the reserved range,
// before anything is sent.
TEST_F(Route, ReservedSendRefusesIdZero) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  nlfab::clear_deliveries();
  pc_.clear();
  EXPECT_EQ(DMS_ERR_PARAM, dms_send_reserved(h, 0, "x", 1));
  EXPECT_TRUE(pc_.has("can't use reserved interface to send unicast mid[0]."));
  EXPECT_TRUE(nlfab::deliveries().empty());
}

TEST_F(Route, LogSendGoesOnlyWhileSomeoneServesTheId) {
  dms_handler* h = create(100);
  ASSERT_NE(nullptr, h);
  int monitor = raw_peer(5000);
  msg_log_record rec{};
  nlfab::clear_deliveries();
  EXPECT_EQ(0, dms_log_sendto(h, h->log_fd, 34, &rec, sizeof(rec), 5000));
  EXPECT_TRUE(nlfab::deliveries().empty());
  EXPECT_EQ(DMS_ERR_PARAM, dms_log_sendto(nullptr, 0, 34, &rec, sizeof(rec), 5000));

  ASSERT_EQ(0, advertise_from(monitor, 5000, {34}, 100));
  pump(h);
  nlfab::clear_deliveries();
  EXPECT_EQ(0, dms_log_sendto(h, h->log_fd, 34, &rec, sizeof(rec), 5000));
  std::vector<nlfab::Delivery> d = nlfab::deliveries();
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ(nlfab::port_of(h->log_fd), d[0].from_port);
  WireMsg m = parse(d[0].datagram);
  EXPECT_EQ(100u, m.src);
  EXPECT_EQ(204u, m.len);
  uint32_t hdr_sender;
  memcpy(&hdr_sender, &d[0].datagram[12], 4);
  EXPECT_EQ(100u, hdr_sender) << "the netlink header names the uid";
  // Local ids need no neighbour.
  EXPECT_EQ(0, dms_log_sendto(h, h->log_fd, 20481, &rec, 4, 100));
  pump(h);
}

}  // namespace
