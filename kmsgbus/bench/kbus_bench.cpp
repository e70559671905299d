// Benchmark of the bus on the real kernel (VM scenario bench_bus).  Prints
// figures and ratios; it never judges them, and exits non-zero only when
// it could not set up or the CRC routines disagree.
//
//   - round trip (p50, p99) and one-way throughput of msg_sendto between
//     two processes, for 64 B, 1 KiB and 8 KiB payloads;
//   - the same for raw protocol-30 netlink datagrams between two plain
//     sockets (the floor of the design), received with a blocking recv and
//     received as the bus does (poll, then recvfrom until none is left),
//     and for AF_UNIX datagram sockets;
//   - one CRC pass of the library over an 8 KiB message against a
//     byte-wise table CRC;
//   - the cost of one msg_send of 64 B and of 8 KiB fanned out to 1, 4 and
//     16 neighbours;
//   - the ratios the bus is held to.  They are meant for the instruction
//     count view (vm/run --icount), where one run gives the same figures
//     as the next; $QIRO_VM_CLOCK names the view.
//
//   kbus_bench [ROUND_TRIPS] [STREAM]   (defaults 200 and 400 per size)
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <algorithm>
#include <vector>

#include "libmsgbus.h"

namespace {

constexpr uint32_t kUidA = 7201, kUidB = 7202;
constexpr uint32_t kPortA = 7301, kPortB = 7302;  // plain
constexpr uint32_t kPortC = 7303, kPortD = 7304;  // poll, then drain
constexpr uint32_t kMidPing = 90, kMidPong = 91, kMidSink = 92, kMidAck = 93;
constexpr uint32_t kMidFan[3] = {96, 97, 98};
constexpr int kFanCounts[3] = {1, 4, 16};
constexpr int kAckEvery = 8;   // the sink acknowledges every 8 messages
constexpr int kInFlight = 16;  // a sender keeps at most 16 unacknowledged
constexpr uint32_t kSizes[3] = {64, 1024, 8192};
constexpr uint32_t kFanSizes[2] = {64, 8192};
// The sender's CPU time of a send to 16 neighbours at 8 KiB before the
// cheaper re-addressing, instruction count view (us of guest time); see
// bench/kbus_figures.md.  The target is 0.3 times this.
constexpr double kFan16BeforeUs = 1807;

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// p50: the median over turns of a turn's mean round trip.  The guest's
// clock ticks in whole microseconds (500 instructions under icount), and
// the mean of ten readings has a tenth of that error; p99 is of single
// trips.
struct Figures {
  double p50_us = 0, p99_us = 0, mib_s = 0, msg_s = 0;
};

void percentiles(std::vector<uint64_t>& ns, std::vector<double>& turn_us, Figures* f) {
  if (ns.empty() || turn_us.empty()) return;
  std::sort(ns.begin(), ns.end());
  std::sort(turn_us.begin(), turn_us.end());
  f->p50_us = turn_us[turn_us.size() / 2];
  f->p99_us = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
}

void throughput(uint64_t ns, int count, uint32_t len, Figures* f) {
  double s = ns / 1e9;
  if (s <= 0) return;
  f->msg_s = count / s;
  f->mib_s = (double)count * len / s / (1024.0 * 1024.0);
}

// Tells the parent that a child is ready, through a pipe.
void ready(int fd) {
  char c = 1;
  if (write(fd, &c, 1) != 1) _exit(3);
  close(fd);
}

bool wait_ready(int fd) {
  char c;
  struct pollfd p = {fd, POLLIN, 0};
  bool ok = poll(&p, 1, 30000) == 1 && read(fd, &c, 1) == 1;
  close(fd);
  return ok;
}

pid_t spawn(void (*body)(int), bool* ok) {
  int p[2];
  if (pipe(p) < 0) {
    *ok = false;
    return -1;
  }
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    body(p[1]);
    _exit(0);
  }
  close(p[1]);
  *ok = pid > 0 && wait_ready(p[0]);
  return pid;
}

// ---- the bus --------------------------------------------------------------

int g_sink_count;
volatile int g_pongs, g_acks;

void pump(int wait_ms) {
  struct pollfd p = {msg_get_fd(), POLLIN, 0};
  if (poll(&p, 1, wait_ms) > 0) msg_recv_handler(msg_get_fd());
}

int on_ping(dms_handler*, void* payload, unsigned len, int sender) {
  while (msg_sendto(kMidPong, payload, len, (uint32_t)sender) != 0) usleep(100);
  return 0;
}

int on_sink(dms_handler*, void*, unsigned, int sender) {
  if (++g_sink_count % kAckEvery == 0)
    while (msg_sendto(kMidAck, nullptr, 0, (uint32_t)sender) != 0) usleep(100);
  return 0;
}

int on_pong(dms_handler*, void*, unsigned, int) {
  g_pongs++;
  return 0;
}

int on_ack(dms_handler*, void*, unsigned, int) {
  g_acks++;
  return 0;
}

int on_nothing(dms_handler*, void*, unsigned, int) { return 0; }

void bus_peer(int ready_fd) {
  if (msg_box_init(kUidB) < 0) _exit(3);
  msg_attach_handler(kMidPing, on_ping);
  msg_attach_handler(kMidSink, on_sink);
  ready(ready_fd);
  for (;;) pump(1000);
}

int g_fan_index;

void fan_peer(int ready_fd) {
  if (msg_box_init(7400 + (uint32_t)g_fan_index) < 0) _exit(3);
  for (int k = 0; k < 3; k++)
    if (g_fan_index < kFanCounts[k]) msg_attach_handler(kMidFan[k], on_nothing);
  ready(ready_fd);
  for (;;) pump(1000);
}

// Every buffer on a cache line of its own: an unaligned one costs the raw
// baselines up to 60% at 8 KiB in a size-optimised build.
alignas(64) unsigned char g_bus_buf[DMS_MAX_PAYLOAD];

uint64_t bus_trip(uint32_t len) {
  int want = g_pongs + 1;
  uint64_t t0 = now_ns();
  if (msg_sendto(kMidPing, g_bus_buf, len, kUidB) != 0) return 0;
  while (g_pongs < want) pump(1000);
  return now_ns() - t0;
}

void bus_stream(uint32_t len, int stream, Figures* f) {
  int acks0 = g_acks, sent = 0;
  uint64_t t0 = now_ns();
  while (sent < stream) {
    if (sent - (g_acks - acks0) * kAckEvery < kInFlight &&
        msg_sendto(kMidSink, g_bus_buf, len, kUidB) == 0) {
      sent++;
      pump(0);
      continue;
    }
    pump(10);
  }
  while ((g_acks - acks0) * kAckEvery < stream) pump(10);
  throughput(now_ns() - t0, stream, len, f);
}

// ---- raw netlink, protocol 30 ---------------------------------------------

// The header's type tells a ping (1) from a stream message (2) and an
// acknowledgement (3).
int nl_socket(uint32_t port, bool polled) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_DMS);
  struct sockaddr_nl a;
  memset(&a, 0, sizeof(a));
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  int big = 0x20000;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  // Non-blocking like a bus socket: the drain ends on EAGAIN.
  if (fd >= 0 && polled) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof(a)) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

ssize_t nl_send(int fd, uint32_t dst, uint16_t type, unsigned char* dgram,
                uint32_t len) {
  struct nlmsghdr* h = (struct nlmsghdr*)dgram;
  memset(h, 0, NLMSG_HDRLEN);
  h->nlmsg_len = len;
  h->nlmsg_type = type;
  struct sockaddr_nl a;
  memset(&a, 0, sizeof(a));
  a.nl_family = AF_NETLINK;
  a.nl_pid = dst;
  return sendto(fd, dgram, NLMSG_SPACE(len), 0, (struct sockaddr*)&a, sizeof(a));
}

// Blocking: one recv per datagram, the floor of the transport.
ssize_t nl_recv_blocking(int fd, unsigned char* d, size_t size) {
  return recv(fd, d, size, 0);
}

// As an application on the bus receives: poll the descriptor (msg_get_fd),
// then msg_recv_handler's loop, recvfrom with the sender's address until
// the socket has nothing left (the last call finds nothing).  Calls on(d,
// n) for each datagram; returns how many there were, -1 when poll timed
// out.
template <class On>
int nl_recv_polled(int fd, unsigned char* d, size_t size, int wait_ms, On on) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return -1;
  int got = 0;
  for (int i = 0; i < 20; i++) {  // the bus's budget per call
    struct sockaddr_nl a;
    socklen_t alen = sizeof(a);
    ssize_t n = recvfrom(fd, d, size, MSG_TRUNC, (struct sockaddr*)&a, &alen);
    if (n < 0) break;
    got++;
    on(d, n);
  }
  return got;
}

bool g_nl_polled;

void nl_peer(int ready_fd) {
  alignas(64) static unsigned char d[NLMSG_SPACE(DMS_MSG_BUF_LEN)];
  uint32_t self = g_nl_polled ? kPortC : kPortB;
  uint32_t back = g_nl_polled ? kPortD : kPortA;
  int fd = nl_socket(self, g_nl_polled);
  if (fd < 0) _exit(3);
  ready(ready_fd);
  int sink = 0;
  auto on = [&](unsigned char* m, ssize_t n) {
    if (n < (ssize_t)NLMSG_HDRLEN) return;
    struct nlmsghdr* h = (struct nlmsghdr*)m;
    if (h->nlmsg_type == 1)
      nl_send(fd, back, 1, m, h->nlmsg_len);
    else if (++sink % kAckEvery == 0)
      nl_send(fd, back, 3, m, 0);
  };
  for (;;) {
    if (g_nl_polled) {
      nl_recv_polled(fd, d, sizeof(d), 1000, on);
    } else {
      ssize_t n = nl_recv_blocking(fd, d, sizeof(d));
      if (n > 0) on(d, n);
    }
  }
}

struct NlPath {
  int fd;
  uint32_t peer;
  bool polled;
};

alignas(64) unsigned char g_nl_buf[NLMSG_SPACE(DMS_MSG_BUF_LEN)];

uint64_t nl_trip(const NlPath& p, uint32_t len) {
  unsigned char* d = g_nl_buf;
  uint64_t t0 = now_ns();
  if (nl_send(p.fd, p.peer, 1, d, len) < 0) return 0;
  if (!p.polled) {
    if (nl_recv_blocking(p.fd, d, sizeof(g_nl_buf)) < 0) return 0;
  } else {
    int pongs = 0;
    while (pongs == 0)
      if (nl_recv_polled(p.fd, d, sizeof(g_nl_buf), 1000, [&](unsigned char*, ssize_t) {
            pongs++;
          }) < 0)
        return 0;
  }
  return now_ns() - t0;
}

// The same window as bus_stream; the polled path also looks for
// acknowledgements after each send, as bus_stream's pump(0) does.
void nl_stream(const NlPath& p, uint32_t len, int stream, Figures* f) {
  alignas(64) static unsigned char out[NLMSG_SPACE(DMS_MSG_BUF_LEN)];
  unsigned char* in = g_nl_buf;
  memset(out, 0x5a, sizeof(out));
  int sent = 0, acks = 0;
  auto ack = [&](unsigned char*, ssize_t) { acks++; };
  uint64_t t0 = now_ns();
  while (acks * kAckEvery < stream) {
    if (sent < stream && sent - acks * kAckEvery < kInFlight) {
      if (nl_send(p.fd, p.peer, 2, out, len) >= 0) sent++;
      if (p.polled) nl_recv_polled(p.fd, in, sizeof(g_nl_buf), 0, ack);
      continue;
    }
    if (!p.polled) {
      if (nl_recv_blocking(p.fd, in, sizeof(g_nl_buf)) >= 0) acks++;
    } else {
      nl_recv_polled(p.fd, in, sizeof(g_nl_buf), 10, ack);
    }
  }
  throughput(now_ns() - t0, stream, len, f);
}

// ---- AF_UNIX datagrams ------------------------------------------------------

int g_unix_peer_fd;

// The first byte tells a ping (1) from a stream message (2).
void unix_peer(int ready_fd) {
  alignas(64) static unsigned char d[DMS_MSG_BUF_LEN];
  int fd = g_unix_peer_fd;
  ready(ready_fd);
  int sink = 0;
  for (;;) {
    ssize_t n = recv(fd, d, sizeof(d), 0);
    if (n <= 0) continue;
    if (d[0] == 1)
      send(fd, d, (size_t)n, 0);
    else if (++sink % kAckEvery == 0)
      send(fd, d, 1, 0);
  }
}

uint64_t unix_trip(int fd, uint32_t len) {
  alignas(64) static unsigned char d[DMS_MSG_BUF_LEN];
  d[0] = 1;
  uint64_t t0 = now_ns();
  if (send(fd, d, len, 0) < 0) return 0;
  if (recv(fd, d, sizeof(d), 0) < 0) return 0;
  return now_ns() - t0;
}

void unix_stream(int fd, uint32_t len, int stream, Figures* f) {
  alignas(64) static unsigned char d[DMS_MSG_BUF_LEN];
  int sent = 0, acks = 0;
  uint64_t t0 = now_ns();
  while (acks * kAckEvery < stream) {
    if (sent < stream && sent - acks * kAckEvery < kInFlight) {
      d[0] = 2;
      if (send(fd, d, len, MSG_DONTWAIT) >= 0) {
        sent++;
        continue;
      }
    }
    if (recv(fd, d, sizeof(d), 0) >= 0) acks++;
  }
  throughput(now_ns() - t0, stream, len, f);
}

// ---- CRC ----------------------------------------------------------------------

// The byte-wise table CRC of the message format (CRC-32/BZIP2 over header,
// payload and a zero trailer), the yardstick of the library's routine.
// On the heap, so that the loop holds the table's address in a register
// as a library routine does (a static table took one more instruction a
// byte to address).
std::vector<uint32_t> g_crc_table(256);
volatile uint32_t g_crc_sink;

void crc_table_init() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t r = i << 24;
    for (int b = 0; b < 8; b++) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    g_crc_table[i] = r;
  }
}

uint32_t crc_bytewise(const unsigned char* p, size_t len) {
  const uint32_t* table = g_crc_table.data();
  uint32_t crc = 0xFFFFFFFFu;
  while (len--) crc = table[(*p++ ^ (crc >> 24)) & 0xff] ^ (crc << 8);
  return crc ^ 0xFFFFFFFFu;
}

alignas(64) unsigned char g_crc_buf[DMS_MSG_BUF_LEN + 64];

// A message of len payload bytes at g_crc_buf + offset, trailer zero.
unsigned char* crc_message(size_t offset, uint32_t len) {
  unsigned char* m = g_crc_buf + offset;
  dms_msg_build_header(m, kUidA, kUidB, kMidPing, len);
  for (uint32_t i = 0; i < len; i++) m[DMS_HDR_LEN + i] = (unsigned char)(i * 131 + 7);
  memset(m + DMS_HDR_LEN + len, 0, DMS_CRC_LEN);
  return m;
}

// The library's trailer (dms_msg_set_crc, the routine every send and
// check runs) equals the byte-wise CRC for every alignment of the message
// and a spread of lengths, or no CRC figure means anything.
bool crc_agree() {
  static const uint32_t lens[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 63, 64,
                                  65, 255, 1023, 1024, 1025, 4093, 8187, 8191, 8192};
  for (size_t off = 0; off < 8; off++) {
    for (uint32_t len : lens) {
      unsigned char* m = crc_message(off, len);
      uint32_t want = crc_bytewise(m, DMS_MSG_LEN(len)), got;
      dms_msg_set_crc(m);
      memcpy(&got, m + DMS_HDR_LEN + len, sizeof(got));
      if (got != want || dms_msg_sanity_check(m, DMS_MSG_LEN(len)) != 0) {
        printf("bench-bus: CRC DISAGREES: payload %u B at offset %zu: library %08x, "
               "byte-wise %08x\n",
               len, off, got, want);
        return false;
      }
    }
  }
  return true;
}

// Microseconds of one pass over an 8 KiB message, best of three rounds.
template <class Pass>
double crc_pass_us(Pass pass) {
  double best = 1e30;
  for (int r = 0; r < 3; r++) {
    const int n = 20;
    uint64_t t0 = now_ns();
    for (int i = 0; i < n; i++) pass();
    best = std::min(best, (now_ns() - t0) / 1000.0 / n);
  }
  return best;
}

// ---- fan-out ------------------------------------------------------------------

struct Fan {
  double mean_us = 0, p50_us = 0, cpu_us = 0;
  int failed = 0;
};

uint64_t cpu_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// One msg_send to every server of the id, timed alone; the receivers get
// time to take each message before the next.  On one CPU a receiver woken
// by a send may run before the send returns, so the elapsed time also
// holds receivers' work; the sender's own CPU time is what re-addressing
// costs.
Fan fan_out(uint32_t mid, uint32_t len, int sends, int gap_us) {
  std::vector<uint64_t> ns;
  uint64_t cpu = 0;
  Fan f;
  for (int i = 0; i < sends; i++) {
    uint64_t c0 = cpu_ns(), t0 = now_ns();
    int rc = msg_send(mid, g_bus_buf, len);
    ns.push_back(now_ns() - t0);
    cpu += cpu_ns() - c0;
    if (rc != 0) f.failed++;
    pump(0);
    usleep(gap_us);
  }
  uint64_t sum = 0;
  for (uint64_t t : ns) sum += t;
  std::sort(ns.begin(), ns.end());
  f.mean_us = sum / 1000.0 / ns.size();
  f.p50_us = ns[ns.size() / 2] / 1000.0;
  f.cpu_us = cpu / 1000.0 / ns.size();
  return f;
}

double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0; }

void row(const char* what, uint32_t len, const Figures& f) {
  printf("  %-8s %5u B   rtt p50 %8.1f us  p99 %8.1f us   one-way %8.0f msg/s %7.2f MiB/s\n",
         what, len, f.p50_us, f.p99_us, f.msg_s, f.mib_s);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  signal(SIGPIPE, SIG_IGN);
  int trips = argc > 1 ? atoi(argv[1]) : 200;
  int stream = argc > 2 ? atoi(argv[2]) : 400;
  // Whole acknowledgement windows, so that every stream ends.
  stream = std::max(kAckEvery, stream / kAckEvery * kAckEvery);
  trips = std::max(1, trips);
  const char* clock = getenv("QIRO_VM_CLOCK");
  bool icount = clock && strcmp(clock, "icount") == 0;

  crc_table_init();
  if (!crc_agree()) return 1;

  std::vector<pid_t> kids;
  bool ok = true, all = true;
  kids.push_back(spawn(bus_peer, &ok));
  all = all && ok;
  for (bool polled : {false, true}) {
    g_nl_polled = polled;
    kids.push_back(spawn(nl_peer, &ok));
    all = all && ok;
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) < 0) return 2;
  g_unix_peer_fd = sv[1];
  kids.push_back(spawn(unix_peer, &ok));
  all = all && ok;
  close(sv[1]);
  // Fan-out: 16 receivers; id 96 is served by 1, 97 by 4, 98 by all 16.
  // All peers start before this process's endpoint (a fork would share
  // it); its probe makes them answer with their ids.
  for (g_fan_index = 0; g_fan_index < 16; g_fan_index++) {
    kids.push_back(spawn(fan_peer, &ok));
    all = all && ok;
  }
  if (msg_box_init(kUidA) < 0) all = false;
  msg_attach_handler(kMidPong, on_pong);
  msg_attach_handler(kMidAck, on_ack);
  NlPath plain = {nl_socket(kPortA, false), kPortB, false};
  NlPath polled = {nl_socket(kPortD, true), kPortC, true};
  if (!all || plain.fd < 0 || polled.fd < 0) {
    printf("bench-bus: set-up failed\n");
    for (pid_t p : kids)
      if (p > 0) kill(p, SIGKILL);
    return 2;
  }

  printf("bench-bus: %d round trips and %d streamed messages per size; clock: %s\n",
         trips, stream, icount ? "instruction count (1 us = 500 instructions)" : "wall");
  // Round trips in short turns of ten of each transport, so that a change
  // of load on the host running the emulator weighs on all of them alike.
  enum { kBus, kRaw, kRawPolled, kUnix, kKinds };
  const char* names[kKinds] = {"bus", "netlink", "nl-poll", "unix"};
  Figures fig[kKinds][3];
  for (int i = 0; i < 3; i++) {
    uint32_t len = kSizes[i];
    std::vector<uint64_t> rtt[kKinds];
    std::vector<double> turns[kKinds];
    for (int done = 0; done < trips; done += 10) {
      for (int k = 0; k < kKinds; k++) {
        uint64_t sum = 0;
        int n = 0;
        for (int j = 0; j < 10; j++) {
          uint64_t t = k == kBus         ? bus_trip(len)
                       : k == kRaw       ? nl_trip(plain, len)
                       : k == kRawPolled ? nl_trip(polled, len)
                                         : unix_trip(sv[0], len);
          if (!t) continue;
          rtt[k].push_back(t);
          sum += t;
          n++;
        }
        if (n) turns[k].push_back(sum / 1000.0 / n);
      }
    }
    for (int k = 0; k < kKinds; k++) percentiles(rtt[k], turns[k], &fig[k][i]);
    bus_stream(len, stream, &fig[kBus][i]);
    nl_stream(plain, len, stream, &fig[kRaw][i]);
    nl_stream(polled, len, stream, &fig[kRawPolled][i]);
    unix_stream(sv[0], len, stream, &fig[kUnix][i]);
    for (int k = 0; k < kKinds; k++) row(names[k], len, fig[k][i]);
  }
  Figures *bus = fig[kBus], *raw = fig[kRaw], *pol = fig[kRawPolled], *uds = fig[kUnix];
  puts("netlink: raw protocol 30, blocking recv; nl-poll: received as the bus does\n"
       "(poll, then recvfrom until none is left): the bus's system calls per message");
  puts("ratios (bus / raw netlink)");
  for (int i = 0; i < 3; i++)
    printf("  %5u B   rtt p50 vs nl-poll %.2fx   vs netlink %.2fx   vs unix %.2fx   "
           "one-way time vs nl-poll %.2fx   vs netlink %.2fx\n",
           kSizes[i], ratio(bus[i].p50_us, pol[i].p50_us), ratio(bus[i].p50_us, raw[i].p50_us),
           ratio(bus[i].p50_us, uds[i].p50_us), ratio(pol[i].msg_s, bus[i].msg_s),
           ratio(raw[i].msg_s, bus[i].msg_s));

  // One CRC pass over a whole 8 KiB message (header, payload, trailer).
  const uint32_t crc_len = DMS_MSG_LEN(DMS_MAX_PAYLOAD);
  unsigned char* m = crc_message(0, DMS_MAX_PAYLOAD);
  double crc_lib = crc_pass_us([m] { dms_msg_set_crc(m); });
  double crc_byte = crc_pass_us([m, crc_len] { g_crc_sink = crc_bytewise(m, crc_len); });
  printf("CRC pass over %u B: library (dms_msg_set_crc) %.1f us, byte-wise table %.1f us\n",
         crc_len, crc_lib, crc_byte);

  for (int i = 0; i < 50; i++) pump(20);  // take the answers to the probe
  Fan fan[2][3];
  for (int s = 0; s < 2; s++) {
    uint32_t len = kFanSizes[s];
    printf("msg_send of %u B fanned out (per call: elapsed mean and p50, the sender's CPU)\n",
           len);
    for (int k = 0; k < 3; k++) {
      // 8 KiB: each receiver takes a while over its check.
      fan[s][k] = len > 1024 ? fan_out(kMidFan[k], len, 40, 30000)
                             : fan_out(kMidFan[k], len, 100, 2000);
      const Fan& f = fan[s][k];
      printf("  %2d neighbour(s): mean %8.1f us  p50 %8.1f us  cpu %8.1f us  per neighbour "
             "%7.1f us cpu%s\n",
             kFanCounts[k], f.mean_us, f.p50_us, f.cpu_us, f.cpu_us / kFanCounts[k],
             f.failed ? "  (some sends failed)" : "");
    }
  }

  // The bus's targets, set in the instruction count view.
  printf("targets (%s)\n", icount ? "instruction count: these are the figures to judge"
                                  : "wall clock: judge them in the instruction count view");
  double r64 = ratio(bus[0].p50_us, pol[0].p50_us);
  printf("  64 B   bus rtt / nl-poll rtt:                       %.2fx  (target <= 1.5x)\n", r64);
  double floor8k = pol[2].p50_us + 4 * crc_lib;
  printf("  8 KiB  bus rtt / (nl-poll rtt + 4 CRC passes %.1f us): %.2fx  (target <= 1.1x)\n",
         4 * crc_lib, ratio(bus[2].p50_us, floor8k));
  printf("  8 KiB  CRC in use / byte-wise table:                %.2fx  (target <= 0.75x)\n",
         ratio(crc_lib, crc_byte));
  printf("  8 KiB  fan-out to 16, the sender's CPU: %.1f us", fan[1][2].cpu_us);
  if (icount && kFan16BeforeUs > 0)
    printf(", %.2fx of %.1f us before  (target <= 0.3x)\n",
           ratio(fan[1][2].cpu_us, kFan16BeforeUs), kFan16BeforeUs);
  else
    printf("  (target <= 0.3x of the figure before, instruction count view)\n");

  for (pid_t p : kids) {
    if (p > 0) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  return 0;
}
