// Benchmark of the bus on the real kernel (VM scenario bench_bus).  Prints
// figures and ratios; it never judges them, and exits non-zero only when
// it could not set up.
//
//   - round trip (p50, p99) and one-way throughput of msg_sendto between
//     two processes, for 64 B, 1 KiB and 8 KiB payloads;
//   - the same for raw protocol-30 netlink datagrams between two plain
//     sockets (the floor of the design), and for AF_UNIX datagram sockets;
//   - the cost of one dms_send fanned out to 1, 4 and 16 neighbours.
//
//   kbus_bench [ROUND_TRIPS] [STREAM]   (defaults 200 and 400 per size)
#include <errno.h>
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

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

struct Figures {
  double p50_us = 0, p99_us = 0, mib_s = 0, msg_s = 0;
};

void percentiles(std::vector<uint64_t>& ns, Figures* f) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  f->p50_us = ns[ns.size() / 2] / 1000.0;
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

unsigned char g_bus_buf[DMS_MAX_PAYLOAD];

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

// The header's type tells a ping (1) from a stream message (2).
int nl_socket(uint32_t port) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_DMS);
  struct sockaddr_nl a;
  memset(&a, 0, sizeof(a));
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  int big = 0x20000;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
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

// Receives one datagram.  Drained: wait with poll, take it without
// blocking, then try once more until nothing is left, as an application
// does with msg_get_fd() and msg_recv_handler().  The extra try is what
// ends each of msg_recv_handler's loops.
ssize_t nl_recv(int fd, unsigned char* d, size_t size, bool drained) {
  if (!drained) return recv(fd, d, size, 0);
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 1000) <= 0) return -1;
  ssize_t n = recv(fd, d, size, MSG_DONTWAIT);
  // The last try of a drain; a datagram it finds stays for the next call.
  static unsigned char spare[NLMSG_HDRLEN];
  recv(fd, spare, sizeof(spare), MSG_DONTWAIT | MSG_PEEK);
  return n;
}

bool g_nl_drained;

void nl_peer(int ready_fd) {
  static unsigned char d[NLMSG_SPACE(DMS_MSG_BUF_LEN)];
  uint32_t self = g_nl_drained ? kPortC : kPortB;
  uint32_t back = g_nl_drained ? kPortD : kPortA;
  int fd = nl_socket(self);
  if (fd < 0) _exit(3);
  ready(ready_fd);
  int sink = 0;
  for (;;) {
    ssize_t n = nl_recv(fd, d, sizeof(d), g_nl_drained);
    if (n < (ssize_t)NLMSG_HDRLEN) continue;
    struct nlmsghdr* h = (struct nlmsghdr*)d;
    if (h->nlmsg_type == 1)
      nl_send(fd, back, 1, d, h->nlmsg_len);
    else if (++sink % kAckEvery == 0)
      nl_send(fd, back, 3, d, 0);
  }
}

struct NlPath {
  int fd;
  uint32_t peer;
  bool drained;
};

uint64_t nl_trip(const NlPath& p, uint32_t len) {
  static unsigned char d[NLMSG_SPACE(DMS_MSG_BUF_LEN)];
  uint64_t t0 = now_ns();
  if (nl_send(p.fd, p.peer, 1, d, len) < 0) return 0;
  if (nl_recv(p.fd, d, sizeof(d), p.drained) < 0) return 0;
  return now_ns() - t0;
}

void nl_stream(const NlPath& p, uint32_t len, int stream, Figures* f) {
  static unsigned char d[NLMSG_SPACE(DMS_MSG_BUF_LEN)];
  memset(d, 0x5a, sizeof(d));
  int sent = 0, acks = 0;
  uint64_t t0 = now_ns();
  while (acks * kAckEvery < stream) {
    if (sent < stream && sent - acks * kAckEvery < kInFlight) {
      if (nl_send(p.fd, p.peer, 2, d, len) >= 0) sent++;
      continue;
    }
    if (nl_recv(p.fd, d, sizeof(d), p.drained) >= 0) acks++;
  }
  throughput(now_ns() - t0, stream, len, f);
}

// ---- AF_UNIX datagrams ------------------------------------------------------

int g_unix_peer_fd;

// The first byte tells a ping (1) from a stream message (2).
void unix_peer(int ready_fd) {
  static unsigned char d[DMS_MSG_BUF_LEN];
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
  static unsigned char d[DMS_MSG_BUF_LEN];
  d[0] = 1;
  uint64_t t0 = now_ns();
  if (send(fd, d, len, 0) < 0) return 0;
  if (recv(fd, d, sizeof(d), 0) < 0) return 0;
  return now_ns() - t0;
}

void unix_stream(int fd, uint32_t len, int stream, Figures* f) {
  static unsigned char d[DMS_MSG_BUF_LEN];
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
  std::vector<pid_t> kids;
  bool ok = true, all = true;

  kids.push_back(spawn(bus_peer, &ok));
  all = all && ok;
  for (bool drained : {false, true}) {
    g_nl_drained = drained;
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
  NlPath plain = {nl_socket(kPortA), kPortB, false};
  NlPath drained = {nl_socket(kPortD), kPortC, true};
  if (!all || plain.fd < 0 || drained.fd < 0) {
    printf("bench-bus: set-up failed\n");
    for (pid_t p : kids)
      if (p > 0) kill(p, SIGKILL);
    return 2;
  }

  printf("bench-bus: %d round trips and %d streamed messages per size\n", trips,
         stream);
  // Round trips in short turns of each transport, so that a change of load
  // on the host running the emulator weighs on all of them alike.
  enum { kBus, kRaw, kRawDrained, kUnix, kKinds };
  const char* names[kKinds] = {"bus", "netlink", "nl-drain", "unix"};
  Figures fig[kKinds][3];
  for (int i = 0; i < 3; i++) {
    uint32_t len = kSizes[i];
    std::vector<uint64_t> rtt[kKinds];
    for (int done = 0; done < trips; done += 10) {
      for (int j = 0; j < 10; j++) {
        uint64_t t[kKinds] = {bus_trip(len), nl_trip(plain, len),
                              nl_trip(drained, len), unix_trip(sv[0], len)};
        for (int k = 0; k < kKinds; k++)
          if (t[k]) rtt[k].push_back(t[k]);
      }
    }
    for (int k = 0; k < kKinds; k++) percentiles(rtt[k], &fig[k][i]);
    bus_stream(len, stream, &fig[kBus][i]);
    nl_stream(plain, len, stream, &fig[kRaw][i]);
    nl_stream(drained, len, stream, &fig[kRawDrained][i]);
    unix_stream(sv[0], len, stream, &fig[kUnix][i]);
    for (int k = 0; k < kKinds; k++) row(names[k], len, fig[k][i]);
  }
  Figures *bus = fig[kBus], *raw = fig[kRaw], *uds = fig[kUnix];
  puts("nl-drain: raw netlink received as msg_recv_handler does (poll, receive,\n"
       "one more try): the same system calls per message as the bus");
  puts("ratios (bus / raw netlink; targets: rtt 1.3x at 64 B, 1.5x at 8 KiB)");
  for (int i = 0; i < 3; i++) {
    double r = raw[i].p50_us > 0 ? bus[i].p50_us / raw[i].p50_us : 0;
    double t = bus[i].msg_s > 0 ? raw[i].msg_s / bus[i].msg_s : 0;
    double u = uds[i].p50_us > 0 ? bus[i].p50_us / uds[i].p50_us : 0;
    double d = fig[kRawDrained][i].p50_us > 0
                   ? bus[i].p50_us / fig[kRawDrained][i].p50_us
                   : 0;
    const char* target = i == 0 ? " (target 1.3x)" : i == 2 ? " (target 1.5x)" : "";
    printf("  %5u B   rtt p50 %.2fx%s   one-way time %.2fx   rtt vs nl-drain "
           "%.2fx   vs unix %.2fx\n",
           kSizes[i], r, target, t, d, u);
  }

  for (int i = 0; i < 50; i++) pump(20);  // take the answers to the probe
  puts("dms_send of 64 B fanned out (mean and p50 per call)");
  static unsigned char buf[64];
  for (int k = 0; k < 3; k++) {
    std::vector<uint64_t> ns;
    int failed = 0;
    for (int i = 0; i < 100; i++) {
      uint64_t t0 = now_ns();
      int rc = msg_send(kMidFan[k], buf, sizeof(buf));
      uint64_t t = now_ns() - t0;
      if (rc != 0) failed++;
      ns.push_back(t);
      pump(0);
      usleep(2000);  // let the receivers keep up
    }
    uint64_t sum = 0;
    for (uint64_t t : ns) sum += t;
    std::sort(ns.begin(), ns.end());
    printf("  %2d neighbour(s): mean %8.1f us  p50 %8.1f us  per neighbour %7.1f us%s\n",
           kFanCounts[k], sum / 1000.0 / ns.size(), ns[ns.size() / 2] / 1000.0,
           sum / 1000.0 / ns.size() / kFanCounts[k],
           failed ? "  (some sends failed)" : "");
  }

  for (pid_t p : kids) {
    if (p > 0) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  return 0;
}
