// msgbus: lists, sends to, listens on and watches the bus from the shell.
// list and send probe through a socket of their own (bound to a port the
// kernel picks) and collect the replies, so they leave no neighbour record
// behind; listen is a real endpoint that serves its ids; watch only
// subscribes to the notice groups.  Exit status 0 on success, 1 when the
// bus refuses, 2 on a usage error.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/netlink.h>

#include <map>
#include <set>
#include <utility>

#include "libmsgbus.h"
#include "msgbus_tool.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// Started from a shell of process 1, the tool inherits its ignored (or
// blocked) signals: Ctrl-C and kill must end it all the same.  The default
// for the short commands; listen and watch catch them to leave cleanly.
void set_stop_signals(void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void catch_signals() { set_stop_signals(on_signal); }

// The protocol exists only while kmsgbus is loaded.
bool bus_present() {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_DMS);
  if (fd < 0) {
    fprintf(stderr, "msgbus: no bus: kmsgbus is not loaded (%s)\n", strerror(errno));
    return false;
  }
  close(fd);
  return true;
}

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A message buffer with the netlink header room in front.
struct wire_buf {
  alignas(4) unsigned char room[DMS_NL_HDR_LEN + DMS_MSG_BUF_LEN];
  unsigned char* msg() { return room + DMS_NL_HDR_LEN; }
};

wire_buf g_rx;
wire_buf g_tx;

// A socket of the bus protocol bound to a port the kernel chooses.
int open_port(uint32_t groups, uint32_t* port) {
  int fd = g_network_module.network_init();
  if (fd < 0) return -1;
  struct sockaddr_nl addr;
  socklen_t alen = sizeof(addr);
  memset(&addr, 0, sizeof(addr));
  if (g_network_module.network_set_nonblocking(fd) != 0 || g_network_module.network_bind(fd, 0, groups) != 0 ||
      getsockname(fd, (struct sockaddr*)&addr, &alen) != 0) {
    g_network_module.network_release(fd);
    return -1;
  }
  *port = addr.nl_pid;
  return fd;
}

// 0, or -1 with errno.  Framed here rather than by the library's send,
// which prints a line of its own on a refusal: the tool says what failed.
int send_msg(int fd, uint32_t src, uint32_t dst, uint32_t mid, const std::string& payload, uint32_t groups) {
  memset(g_tx.room, 0, sizeof(g_tx.room));
  dms_msg_build_header(g_tx.msg(), src, dst, mid, (uint32_t)payload.size());
  memcpy(g_tx.msg() + DMS_HDR_LEN, payload.data(), payload.size());
  dms_msg_set_crc(g_tx.msg());
  // The netlink header carries the length of the bus message alone and
  // the sender; the datagram is padded to four bytes with the zeroes
  // behind the message.
  uint32_t len = DMS_MSG_LEN((uint32_t)payload.size());
  size_t total = ((size_t)len + DMS_NL_HDR_LEN + 3) & ~(size_t)3;
  memcpy(g_tx.room, &len, 4);
  memcpy(g_tx.room + 12, &src, 4);
  struct sockaddr_nl addr;
  memset(&addr, 0, sizeof(addr));
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = dst;
  addr.nl_groups = groups;
  ssize_t n = sendto(fd, g_tx.room, total, 0, (struct sockaddr*)&addr, sizeof(addr));
  if (n < 0) return -1;
  if ((size_t)n != total) {
    errno = EMSGSIZE;
    return -1;
  }
  return 0;
}

const char* send_refusal(int e) {
  switch (e) {
    case ECONNREFUSED:
      return "no such endpoint";
    case EAGAIN:
      return "its queue is full";
    default:
      return strerror(e);
  }
}

// One sound message within timeout_ms: 1 with its header fields, 0 on time-out.
int recv_msg(int fd, int timeout_ms, uint32_t* sender, uint32_t* mid, const unsigned char** payload, size_t* len) {
  long deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  while (!g_stop) {
    uint32_t n = 0;
    if (g_network_module.network_receive(fd, g_rx.msg(), DMS_MSG_BUF_LEN, &n, sender) == 0) {
      // A datagram cut short reports its full length: refuse it.
      if (n > DMS_MSG_BUF_LEN || dms_msg_sanity_check(g_rx.msg(), n) != 0) continue;
      dms_msg hdr;
      memcpy(&hdr, g_rx.msg(), sizeof(hdr));
      *mid = hdr.mid;
      *payload = g_rx.msg() + DMS_HDR_LEN;
      *len = hdr.msg_len;
      return 1;
    }
    int wait = 200;
    if (timeout_ms >= 0) {
      long left = deadline - now_ms();
      if (left <= 0) return 0;
      if (left < wait) wait = (int)left;
    }
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, wait);
  }
  return 0;
}

// Probes and collects the probe replies: uid -> the ids it serves.
bool probe(int fd, uint32_t port, int wait_ms, std::map<uint32_t, std::string>* served) {
  if (send_msg(fd, port, 0, DMS_MID_PROBE, std::string(), 1u << (DMS_MID_PROBE - 1)) != 0) {
    fprintf(stderr, "msgbus: the probe could not be sent\n");
    return false;
  }
  long deadline = now_ms() + wait_ms;
  for (;;) {
    long left = deadline - now_ms();
    if (left <= 0) break;
    uint32_t sender, mid;
    const unsigned char* payload;
    size_t len;
    if (recv_msg(fd, (int)left, &sender, &mid, &payload, &len) != 1) break;
    if (mid == DMS_MID_ADVERTISE) (*served)[sender] = msgbus_format_ids(payload, len);
  }
  return true;
}

bool serves(const std::string& ids, uint32_t mid) {
  char want[16];
  snprintf(want, sizeof(want), "%u", (unsigned)mid);
  std::string padded = " " + ids + " ";
  return padded.find(std::string(" ") + want + " ") != std::string::npos;
}

int cmd_list(const msgbus_request& req) {
  uint32_t port;
  int fd = open_port(0, &port);
  if (fd < 0) return 1;
  std::map<uint32_t, std::string> served;
  bool ok = probe(fd, port, req.wait_ms, &served);
  g_network_module.network_release(fd);
  if (!ok) return 1;
  // The kernel endpoint lives as long as the protocol, and answers only
  // when kernel code serves ids of its own; endpoints without bus-wide ids
  // do not answer at all.
  if (!served.count(0)) served[0] = "";
  for (const auto& e : served)
    printf("%u%s: %s\n", (unsigned)e.first, e.first == 0 ? " (kernel)" : "", e.second.empty() ? "-" : e.second.c_str());
  return 0;
}

int cmd_send(const msgbus_request& req) {
  uint32_t port;
  int fd = open_port(0, &port);
  if (fd < 0) return 1;
  uint32_t mid = req.mids[0];
  int rc = 0;
  if (req.has_uid) {
    if (send_msg(fd, port, req.uid, mid, req.payload, 0) != 0) {
      fprintf(stderr, "msgbus: send id %u to uid %u failed: %s\n", (unsigned)mid, (unsigned)req.uid,
              send_refusal(errno));
      rc = 1;
    } else {
      printf("sent id %u (%zu bytes) to %u\n", (unsigned)mid, req.payload.size(), (unsigned)req.uid);
    }
  } else {
    std::map<uint32_t, std::string> served;
    bool probed = probe(fd, port, req.wait_ms, &served);
    if (!probed) rc = 1;
    int sent = 0;
    // Every server is tried: one with a full queue does not cost the others.
    for (const auto& e : served) {
      if (!probed || !serves(e.second, mid)) continue;
      if (send_msg(fd, port, e.first, mid, req.payload, 0) != 0) {
        fprintf(stderr, "msgbus: send id %u to uid %u failed: %s\n", (unsigned)mid, (unsigned)e.first,
                send_refusal(errno));
        rc = 1;
        continue;
      }
      printf("sent id %u (%zu bytes) to %u\n", (unsigned)mid, req.payload.size(), (unsigned)e.first);
      sent++;
    }
    if (probed && rc == 0 && sent == 0) {
      fprintf(stderr, "msgbus: no endpoint serves id %u\n", (unsigned)mid);
      rc = 1;
    }
  }
  g_network_module.network_release(fd);
  return rc;
}

// The ports of the bus protocol that some socket holds, from the kernel's
// table of netlink sockets; false when it cannot be read.
bool held_ports(std::set<uint32_t>* ports) {
  FILE* f = fopen("/proc/net/netlink", "r");
  if (!f) return false;
  char line[256];
  // sk Eth Pid ...: the protocol and the port of each socket.
  if (!fgets(line, sizeof(line), f)) {
    fclose(f);
    return false;
  }
  while (fgets(line, sizeof(line), f)) {
    unsigned long long sk;
    int proto;
    unsigned long port;
    if (sscanf(line, "%llx %d %lu", &sk, &proto, &port) == 3 && proto == NETLINK_DMS) ports->insert((uint32_t)port);
  }
  fclose(f);
  return true;
}

int cmd_watch() {
  uint32_t port;
  int fd = open_port((1u << (DMS_MID_ADVERTISE - 1)) | (1u << (DMS_MID_DELETE - 1)) | (1u << (DMS_MID_PROBE - 1)),
                     &port);
  if (fd < 0) return 1;
  catch_signals();
  printf("watching as %u\n", (unsigned)port);
  fflush(stdout);
  // An endpoint that ends without destroying itself sends no delete
  // notice; its port's release is seen in the socket table instead.
  std::set<uint32_t> known;
  long next_check = now_ms() + 1000;
  while (!g_stop) {
    uint32_t sender, mid;
    const unsigned char* payload;
    size_t len;
    int wait = (int)(next_check - now_ms());
    if (wait > 0 && recv_msg(fd, wait, &sender, &mid, &payload, &len) == 1) {
      fputs(msgbus_format_notice(sender, mid, payload, len).c_str(), stdout);
      fflush(stdout);
      if (mid == DMS_MID_ADVERTISE && sender != 0) known.insert(sender);
      if (mid == DMS_MID_DELETE) known.erase(sender);
      continue;
    }
    next_check = now_ms() + 1000;
    std::set<uint32_t> held;
    if (known.empty() || !held_ports(&held)) continue;
    for (auto it = known.begin(); it != known.end();) {
      if (held.count(*it)) {
        ++it;
        continue;
      }
      fputs(msgbus_format_release(*it).c_str(), stdout);
      fflush(stdout);
      it = known.erase(it);
    }
  }
  g_network_module.network_release(fd);
  return 0;
}

// A callback does not learn the id it runs for, so each listened id gets
// a callback of its own: slot N prints for g_listen_mids[N].
uint32_t g_listen_mids[MSGBUS_MAX_LISTEN];

template <int N>
int on_message(dms_handler*, void* payload, unsigned int len, int sender) {
  fputs(msgbus_format_message((uint32_t)sender, g_listen_mids[N], payload, len).c_str(), stdout);
  fflush(stdout);
  return 0;
}

template <int... N>
struct callbacks {
  static constexpr dms_msg_cb table[] = {&on_message<N>...};
};
template <int... N>
constexpr dms_msg_cb callbacks<N...>::table[];

template <int... N>
const dms_msg_cb* make_table(std::integer_sequence<int, N...>) {
  return callbacks<N...>::table;
}

int cmd_listen(const msgbus_request& req) {
  uint32_t uid = req.has_uid ? req.uid : (uint32_t)getpid();
  dms_handler* h = dms_create_handler(uid);
  if (!h) {
    fprintf(stderr, "msgbus: no endpoint with uid %u (is the uid taken?)\n", (unsigned)uid);
    return 1;
  }
  const dms_msg_cb* table = make_table(std::make_integer_sequence<int, MSGBUS_MAX_LISTEN>());
  for (int i = 0; i < req.mid_count; i++) {
    g_listen_mids[i] = req.mids[i];
    int rc = dms_attach_event(h, req.mids[i], table[i]);
    if (rc != 0) {
      fprintf(stderr, "msgbus: attach id %u: %d\n", (unsigned)req.mids[i], rc);
      dms_destroy_handler(h);
      return 1;
    }
  }
  catch_signals();
  printf("listening as %u\n", (unsigned)uid);
  fflush(stdout);
  int fd = dms_get_sockfd(h);
  while (!g_stop) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    while (!g_stop && dms_receive(h) != DMS_ERR_NORECV) {
    }
  }
  // Announces the departure, so the servers' neighbours forget this one.
  dms_destroy_handler(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  msgbus_request req;
  std::string err;
  if (argc > 1 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
    fputs(msgbus_usage, stdout);
    return 0;
  }
  if (msgbus_parse(argc - 1, argv + 1, &req, &err) != 0) {
    fprintf(stderr, "msgbus: %s\ntry 'msgbus --help'\n", err.c_str());
    return 2;
  }
  set_stop_signals(SIG_DFL);
  if (!bus_present()) return 1;
  switch (req.kind) {
    case MSGBUS_LIST:
      return cmd_list(req);
    case MSGBUS_SEND:
      return cmd_send(req);
    case MSGBUS_LISTEN:
      return cmd_listen(req);
    case MSGBUS_WATCH:
      return cmd_watch();
  }
  return 2;
}
