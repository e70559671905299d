// msgbus: lists, sends to, listens on and watches the bus from the shell.
// list and send probe through a socket of their own (bound to a port the
// kernel picks) and collect the replies, so they leave no neighbour record
// behind; listen is a real endpoint that serves its ids; watch only
// subscribes to the notice groups (and with -w keeps them in a pcap file);
// capture copies every datagram of the bus's protocol from a netlink
// monitor device of its own, where the kernel's monitor copies that
// protocol (it checks first): the kernel's own monitor leaves it out, and
// the debug module kmsgbus_tap, loaded by hand, puts it in.  Exit status 0
// on success, 1 when the bus (or the kernel) refuses, 2 on a usage error.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <map>
#include <set>
#include <utility>

#include "libmsgbus.h"
#include "msgbus_capture.h"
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

// A pcap file of link type netlink: 0 and the file (null without a name),
// or -1 with the reason printed.
int open_pcap(const std::string& file, FILE** out) {
  *out = nullptr;
  if (file.empty()) return 0;
  FILE* f = fopen(file.c_str(), "wbe");
  std::string hdr = msgbus_pcap_file_header();
  if (!f || fwrite(hdr.data(), 1, hdr.size(), f) != hdr.size() || fflush(f) != 0) {
    fprintf(stderr, "msgbus: cannot write %s: %s\n", file.c_str(), strerror(errno));
    if (f) fclose(f);
    return -1;
  }
  *out = f;
  return 0;
}

// Flushed per record: a run ended by a signal leaves a whole file.
int write_pcap(FILE* f, const std::string& file, const struct timeval& tv, const msgbus_cooked& cooked,
               const void* data, size_t caplen, size_t wirelen) {
  std::string rec = msgbus_pcap_record((uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec, cooked, data, caplen, wirelen);
  if (fwrite(rec.data(), 1, rec.size(), f) != rec.size() || fflush(f) != 0) {
    fprintf(stderr, "msgbus: writing %s: %s\n", file.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

int cmd_watch(const msgbus_request& req) {
  FILE* pcap = nullptr;
  if (open_pcap(req.file, &pcap) != 0) return 1;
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
      if (pcap) {
        // The datagram as received, behind the header a monitor device
        // would give it: to this host, netlink, the bus's protocol.
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        msgbus_cooked cooked;
        memset(&cooked, 0, sizeof(cooked));
        cooked.hatype = MSGBUS_ARPHRD_NETLINK;
        cooked.protocol_be = htons(NETLINK_DMS);
        size_t n = (DMS_NL_HDR_LEN + DMS_MSG_LEN(len) + 3) & ~(size_t)3;
        if (write_pcap(pcap, req.file, tv, cooked, g_rx.room, n, n) != 0) break;
      }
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
  if (pcap && fclose(pcap) != 0) return 1;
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

// ---- capture ----------------------------------------------------------

// One request to the routing netlink and its acknowledgement: 0, or a
// negative error number.
int rtnl_request(struct nlmsghdr* req) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -errno;
  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof(kernel));
  kernel.nl_family = AF_NETLINK;
  req->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  req->nlmsg_seq = 1;
  int rc = -EIO;
  if (sendto(fd, req, req->nlmsg_len, 0, (struct sockaddr*)&kernel, sizeof(kernel)) < 0) {
    rc = -errno;
  } else {
    alignas(4) unsigned char buf[1024];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      rc = -errno;
    } else {
      // The walk of NLMSG_OK/NLMSG_NEXT, without their mixed-sign compare.
      size_t left = (size_t)n;
      unsigned char* p = buf;
      while (left >= sizeof(struct nlmsghdr)) {
        struct nlmsghdr* h = (struct nlmsghdr*)p;
        if (h->nlmsg_len < sizeof(*h) || h->nlmsg_len > left) break;
        if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
          rc = ((struct nlmsgerr*)NLMSG_DATA(h))->error;
          break;
        }
        size_t step = NLMSG_ALIGN(h->nlmsg_len);
        if (step >= left) break;
        p += step;
        left -= step;
      }
    }
  }
  close(fd);
  return rc;
}

struct link_req {
  struct nlmsghdr nh;
  struct ifinfomsg ifi;
  alignas(4) unsigned char attrs[128];
};

struct rtattr* add_attr(struct link_req* r, uint16_t type, const void* data, size_t len) {
  struct rtattr* a = (struct rtattr*)((unsigned char*)r + NLMSG_ALIGN(r->nh.nlmsg_len));
  a->rta_type = type;
  a->rta_len = (unsigned short)RTA_LENGTH(len);
  if (len) memcpy(RTA_DATA(a), data, len);
  r->nh.nlmsg_len = NLMSG_ALIGN(r->nh.nlmsg_len) + RTA_ALIGN(a->rta_len);
  return a;
}

void init_link_req(struct link_req* r, uint16_t type, uint16_t flags) {
  memset(r, 0, sizeof(*r));
  r->nh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
  r->nh.nlmsg_type = type;
  r->nh.nlmsg_flags = flags;
  r->ifi.ifi_family = AF_UNSPEC;
}

// Creates the monitor device NAME and sets it up: 0 or a negative error.
int nlmon_create(const char* name) {
  struct link_req r;
  init_link_req(&r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  add_attr(&r, IFLA_IFNAME, name, strlen(name) + 1);
  struct rtattr* info = add_attr(&r, IFLA_LINKINFO, nullptr, 0);
  add_attr(&r, IFLA_INFO_KIND, "nlmon", 5);
  info->rta_len = (unsigned short)((unsigned char*)&r + r.nh.nlmsg_len - (unsigned char*)info);
  int rc = rtnl_request(&r.nh);
  if (rc != 0) return rc;
  unsigned idx = if_nametoindex(name);
  if (idx == 0) return -ENODEV;
  init_link_req(&r, RTM_NEWLINK, 0);
  r.ifi.ifi_index = (int)idx;
  r.ifi.ifi_flags = IFF_UP;
  r.ifi.ifi_change = IFF_UP;
  return rtnl_request(&r.nh);
}

int nlmon_delete(unsigned idx) {
  struct link_req r;
  init_link_req(&r, RTM_DELLINK, 0);
  r.ifi.ifi_index = (int)idx;
  return rtnl_request(&r.nh);
}

// A packet socket on the device that sees the bus's protocol alone: the
// device copies the datagrams of every netlink protocol, and the copy's
// protocol field is the netlink protocol.
int open_tap(unsigned idx) {
  int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // no traffic before the filter
  if (fd < 0) return -1;
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PROTOCOL)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_DMS, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  struct sock_fprog prog = {(unsigned short)(sizeof(code) / sizeof(code[0])), code};
  int rcvbuf = 1 << 20, on = 1;
  struct sockaddr_ll addr;
  memset(&addr, 0, sizeof(addr));
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = (int)idx;
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)) != 0 ||
      bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  // A larger queue rides out a burst while the console is slow; not fatal.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  return fd;
}

bool wanted(const msgbus_request& req, const msgbus_cap& c) {
  if (req.mid_count == 0) return true;
  // A datagram without a readable id matches no filter.
  if (!c.have_header || c.status == MSGBUS_CAP_NOT_BUS) return false;
  for (int i = 0; i < req.mid_count; i++)
    if (req.mids[i] == c.mid) return true;
  return false;
}

alignas(4) unsigned char g_cap_buf[65536];

// The kernel's monitor devices copy the datagrams of a fixed list of
// netlink protocols (routing, generic netlink and a few more), and a
// kernel may leave the bus's out: a datagram from a port of our own to
// itself, which no endpoint sees, tells whether this one copies it.
struct self_check {
  int fd = -1;
  uint32_t port = 0;
  long deadline = 0;
  bool seen = false;
};

bool self_check_send(self_check* sc) {
  sc->fd = open_port(0, &sc->port);
  if (sc->fd < 0) return false;
  if (send_msg(sc->fd, sc->port, sc->port, 0, std::string(), 0) != 0) return false;
  sc->deadline = now_ms() + 2000;
  return true;
}

// The debug module that copies the bus's protocol to the monitors, and
// the copies it dropped so far, or -1 without it.
const char kTapModule[] = "/sys/module/kmsgbus_tap";

long tap_dropped() {
  FILE* f = fopen("/sys/module/kmsgbus_tap/parameters/dropped", "re");
  if (!f) return -1;
  unsigned long n = 0;
  int got = fscanf(f, "%lu", &n);
  fclose(f);
  return got == 1 ? (long)n : -1;
}

void say_not_copied() {
  if (access(kTapModule, F_OK) == 0) {
    fprintf(stderr,
            "msgbus: capture: this kernel's netlink monitor does not copy the bus's protocol (%d), although "
            "kmsgbus_tap is loaded: see the kernel's log\n",
            NETLINK_DMS);
    return;
  }
  struct utsname u;
  if (uname(&u) != 0) snprintf(u.release, sizeof(u.release), "RELEASE");
  fprintf(stderr,
          "msgbus: capture: this kernel's netlink monitor does not copy the bus's protocol (%d): it copies only "
          "its own list of protocols; the debug module kmsgbus_tap copies the bus's too: load it (insmod "
          "/lib/modules/%s/extra/kmsgbus_tap.ko), capture, and unload it (rmmod kmsgbus_tap)\n",
          NETLINK_DMS, u.release);
}

bool is_self_check(const self_check& sc, const msgbus_cap& c) {
  return c.status == MSGBUS_CAP_OK && c.mid == 0 && c.src == sc.port && c.dst == sc.port && c.nl_pid == sc.port;
}

int capture_loop(const msgbus_request& req, int fd, FILE* pcap, const char* name, unsigned long* shown) {
  self_check sc;
  if (!self_check_send(&sc)) {
    fprintf(stderr, "msgbus: capture: no datagram of the bus could be sent to check the device: %s\n",
            strerror(errno));
    if (sc.fd >= 0) g_network_module.network_release(sc.fd);
    return 1;
  }
  while (!g_stop && (req.count == 0 || *shown < req.count)) {
    if (!sc.seen && now_ms() > sc.deadline) {
      say_not_copied();
      g_network_module.network_release(sc.fd);
      return 1;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) continue;
    struct sockaddr_ll from;
    memset(&from, 0, sizeof(from));
    alignas(8) unsigned char control[64];
    struct iovec iov = {g_cap_buf, sizeof(g_cap_buf)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      fprintf(stderr, "msgbus: capture: %s\n", strerror(errno));
      return 1;
    }
    if (from.sll_protocol != htons(NETLINK_DMS)) continue;
    struct timeval tv = {0, 0};
    for (struct cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMP && cm->cmsg_len >= CMSG_LEN(sizeof(tv)))
        memcpy(&tv, CMSG_DATA(cm), sizeof(tv));
    if (tv.tv_sec == 0) gettimeofday(&tv, nullptr);
    // With MSG_TRUNC the result is the datagram's full length.
    size_t wirelen = (size_t)n;
    size_t caplen = wirelen < sizeof(g_cap_buf) ? wirelen : sizeof(g_cap_buf);
    msgbus_cap c;
    msgbus_cap_parse(g_cap_buf, caplen, wirelen, &c);
    if (!sc.seen && is_self_check(sc, c)) {
      sc.seen = true;
      g_network_module.network_release(sc.fd);
      sc.fd = -1;
      printf("capturing on %s\n", name);
      fflush(stdout);
      continue;
    }
    if (!wanted(req, c)) continue;
    ++*shown;
    if (fputs(msgbus_cap_format(tv.tv_sec, tv.tv_usec, c).c_str(), stdout) < 0 || fflush(stdout) != 0)
      return 1;  // the reader went away
    if (pcap) {
      msgbus_cooked cooked;
      memset(&cooked, 0, sizeof(cooked));
      cooked.pkttype = from.sll_pkttype;
      cooked.hatype = from.sll_hatype;
      cooked.halen = from.sll_halen;
      memcpy(cooked.addr, from.sll_addr, sizeof(cooked.addr));
      cooked.protocol_be = from.sll_protocol;
      if (write_pcap(pcap, req.file, tv, cooked, g_cap_buf, caplen, wirelen) != 0) return 1;
    }
  }
  if (sc.fd >= 0) g_network_module.network_release(sc.fd);
  return 0;
}

const char* nlmon_refusal(int e) {
  switch (e) {
    case EOPNOTSUPP:
      return "the kernel has no netlink monitor device (CONFIG_NLMON)";
    case EPERM:
      return "not permitted (CAP_NET_ADMIN)";
    default:
      return strerror(e);
  }
}

int cmd_capture(const msgbus_request& req) {
  if (geteuid() != 0) {
    fprintf(stderr, "msgbus: capture needs root: it creates a network device and reads it with a packet socket\n");
    return 1;
  }
  if (!bus_present()) return 1;
  // Before the device exists, so that a signal in between still removes it.
  catch_signals();
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);  // a closed reader ends the loop instead

  FILE* pcap = nullptr;
  if (open_pcap(req.file, &pcap) != 0) return 1;
  // A capture killed without its clean-up leaves its device behind: the
  // next one takes the next name.
  char name[IFNAMSIZ];
  int rc = -EEXIST;
  for (int i = 0; i < 10 && rc == -EEXIST; i++) {
    snprintf(name, sizeof(name), i ? "nlmon-qiro%d" : "nlmon-qiro", i);
    rc = nlmon_create(name);
  }
  unsigned idx = if_nametoindex(name);
  if (rc != 0) {
    fprintf(stderr, "msgbus: capture: no monitor device %s: %s\n", name, nlmon_refusal(-rc));
    // Created but not set up: not left behind.
    if (rc != -EEXIST && idx) nlmon_delete(idx);
    if (pcap) fclose(pcap);
    return 1;
  }
  int status = 0;
  int fd = open_tap(idx);
  unsigned long shown = 0;
  long tap_before = tap_dropped();
  if (fd < 0) {
    fprintf(stderr, "msgbus: capture: packet socket on %s: %s\n", name, strerror(errno));
    status = 1;
  } else {
    status = capture_loop(req, fd, pcap, name, &shown);
    struct tpacket_stats st;
    socklen_t sl = sizeof(st);
    if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0 && st.tp_drops)
      fprintf(stderr, "msgbus: capture: %u datagrams dropped by the kernel (queue full)\n", st.tp_drops);
    long tap_after = tap_dropped();
    if (tap_before >= 0 && tap_after > tap_before)
      fprintf(stderr, "msgbus: capture: %ld datagrams dropped by kmsgbus_tap (queue full, or no memory)\n",
              tap_after - tap_before);
    close(fd);
  }
  int drc = nlmon_delete(idx);
  if (drc != 0) {
    fprintf(stderr, "msgbus: capture: removing %s: %s\n", name, strerror(-drc));
    status = 1;
  }
  if (pcap && fclose(pcap) != 0) status = 1;
  fprintf(stderr, "msgbus: %lu message%s captured\n", shown, shown == 1 ? "" : "s");
  return status;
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
  if (req.kind == MSGBUS_CAPTURE) return cmd_capture(req);
  if (!bus_present()) return 1;
  switch (req.kind) {
    case MSGBUS_LIST:
      return cmd_list(req);
    case MSGBUS_SEND:
      return cmd_send(req);
    case MSGBUS_LISTEN:
      return cmd_listen(req);
    case MSGBUS_WATCH:
      return cmd_watch(req);
    case MSGBUS_CAPTURE:
      break;
  }
  return 2;
}
