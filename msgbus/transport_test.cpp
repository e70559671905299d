// The netlink transport, run against the in-process fabric and, where the
// kernel allows it, against the kernel's own netlink layer through the
// user-socket protocol: both must behave alike in what the bus relies on.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "network.h"
#include "nl_fabric.h"
#include "test_support.h"

namespace {

// A message buffer with the header room in front, as the endpoints have.
struct Area {
  // Zero-filled, so bytes a test does not write are known. msg() skips the header room, and tests
  // pass that pointer, not the start of the vector, to the network calls.
  std::vector<unsigned char> bytes = std::vector<unsigned char>(DMS_AREA_LEN, 0);
  unsigned char* msg() { return bytes.data() + DMS_NL_HDR_LEN; }
};

// Runs each test body twice, the parameter choosing the backend: false for the fabric, true for
// the kernel. The helpers hide the difference, so a test branches on kernel() only where it needs
// the raw datagram with its source port.
class Transport : public ::testing::TestWithParam<bool> {
 protected:
  bool kernel() const { return GetParam(); }

  void SetUp() override {
    if (kernel()) {
      // Set before any socket is opened. A skip below still leads to TearDown, which puts the
      // protocol back.
      network_protocol = NETLINK_USERSOCK;
      int fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
      if (fd < 0) {
        GTEST_SKIP() << "no kernel netlink here: " << strerror(errno);
      }
      close(fd);
    } else {
      nlfab::install();
    }
  }
  void TearDown() override {
    // Descriptors are released before uninstall, while g_network_module still points at the
    // backend that gave them out.
    for (int fd : fds_) g_network_module.network_release(fd);
    if (kernel())
      network_protocol = NETLINK_DMS;
    else
      nlfab::uninstall();
  }

  // A non-blocking socket, bound to a port of its own unless port is 0.
  int open(uint32_t p = 0, uint32_t groups = 0) {
    int fd = g_network_module.network_init();
    EXPECT_GE(fd, 0);
    // Recorded at once, so that TearDown releases the socket even when a later step of the test
    // fails.
    fds_.push_back(fd);
    EXPECT_EQ(0, g_network_module.network_set_nonblocking(fd));
    if (p) {
      EXPECT_EQ(0, g_network_module.network_bind(fd, p, groups));
    }
    return fd;
  }
  // Ports unlikely to be in use, distinct per process (tests run in parallel).
  uint32_t port(int k) const { return 0x40000000u + ((uint32_t)getpid() << 4) + (uint32_t)k; }

  // Gives 0 for a socket that has no port yet, on either backend; the kernel's answer comes from
  // getsockname.
  uint32_t port_of(int fd) {
    if (!kernel()) return nlfab::port_of(fd);
    sockaddr_nl a{};
    socklen_t l = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &l);
    return a.nl_pid;
  }
  // Goes around network_send, so the caller supplies the netlink header inside b and can make it
  // wrong on purpose. Both backends report 0 or -1.
  int send_raw(int fd, const std::vector<unsigned char>& b, uint32_t dst) {
    if (!kernel()) return nlfab::send_raw(fd, b.data(), b.size(), dst, 0);
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = dst;
    return sendto(fd, b.data(), b.size(), 0, (sockaddr*)&a, sizeof(a)) < 0 ? -1 : 0;
  }
  int recv(int fd, Area& a, uint32_t max, uint32_t* len, uint32_t* sender) {
    return g_network_module.network_receive(fd, a.msg(), max, len, sender);
  }
  // The default sender of 77 matches no port in use here, so a receiver that took the header's
  // sender field for the source port would be noticed.
  int send(int fd, Area& a, uint32_t len, uint32_t dst, uint32_t groups = 0,
           uint32_t sender = 77) {
    return g_network_module.network_send(fd, a.msg(), len, dst, groups, sender);
  }

  std::vector<int> fds_;
};

TEST_P(Transport, DatagramIsPaddedHeaderCarriesDmsLengthOnly) {
  int a = open(port(1)), b = open(port(2));
  // 21 needs padding, 24 is already a multiple of 4, and 8216 is a large message that still fits
  // the 9000-byte raw buffer with its header.
  for (uint32_t len : {21u, 24u, 8216u}) {
    Area out, in;
    for (uint32_t i = 0; i < len; i++) out.msg()[i] = (unsigned char)(i + 1);
    ASSERT_EQ(0, send(a, out, len, port(2), 0, 4242)) << len;
    // Read it raw first to see the datagram itself.
    std::vector<unsigned char> raw(9000);
    long got;
    uint32_t src = 0;
    if (kernel()) {
      sockaddr_nl sa{};
      socklen_t sl = sizeof(sa);
      got = recvfrom(b, raw.data(), raw.size(), 0, (sockaddr*)&sa, &sl);
      src = sa.nl_pid;
    } else {
      got = nlfab::recv_raw(b, raw.data(), raw.size(), &src);
    }
    // The 16-byte header plus the message, rounded up to 4: for 21 that is (21 + 19) & ~3 = 40,
    // three bytes of padding; for 8216 it is 8232, with none.
    ASSERT_EQ((long)((len + 19) & ~3u), got) << len;
    EXPECT_EQ(port(1), src);
    uint32_t hlen, hsender;
    memcpy(&hlen, &raw[0], 4);
    memcpy(&hsender, &raw[12], 4);
    // The length field holds the bare message length, 21 and not 37 or 40, unlike usual netlink
    // practice, where it includes the header. The sender field at offset 12 carries the argument
    // of network_send, and the type, flags and sequence number between them stay zero.
    EXPECT_EQ(len, hlen);
    EXPECT_EQ(4242u, hsender);
    EXPECT_EQ(0, memcmp(&raw[4], "\0\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(0, memcmp(&raw[16], out.msg(), len));
    for (long i = 16 + len; i < got; i++) EXPECT_EQ(0, raw[i]) << "padding";

    // And through network_receive: length and sender port.
    ASSERT_EQ(0, send(a, out, len, port(2)));
    uint32_t rlen = 0, rsender = 0;
    ASSERT_EQ(0, recv(b, in, DMS_MSG_BUF_LEN, &rlen, &rsender));
    EXPECT_EQ(len, rlen);
    // The header of this second message says 77, yet port(1) is reported: the sender comes from
    // the datagram's source address.
    EXPECT_EQ(port(1), rsender);
    EXPECT_EQ(0, memcmp(in.msg(), out.msg(), len));
  }
}

// The padding of a message whose length is no multiple of 4 is not read
// from behind it: a message that ends at an inaccessible page still goes
// out whole (the kernel would fail a read past it with EFAULT).
TEST_P(Transport, SendReadsNothingPastTheMessage) {
  int a = open(port(1)), b = open(port(2));
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  void* m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, m);
  unsigned char* end = (unsigned char*)m + page;
  // With the second page closed to access, touching even one byte past the message faults.
  ASSERT_EQ(0, mprotect(end, page, PROT_NONE));
  for (uint32_t len : {21u, 22u, 23u}) {
    // The message ends exactly at the closed page, while the header room in front of it still lies
    // in the open one. Lengths 21, 22 and 23 need 3, 2 and 1 bytes of padding, which must
    // therefore come from elsewhere.
    unsigned char* msg = end - len;
    for (uint32_t i = 0; i < len; i++) msg[i] = (unsigned char)(0xA0 + i);
    EXPECT_EQ(0, g_network_module.network_send(a, msg, len, port(2), 0, 7)) << len;
    Area in;
    uint32_t rlen = 0, rsender = 0;
    ASSERT_EQ(0, recv(b, in, DMS_MSG_BUF_LEN, &rlen, &rsender)) << len;
    EXPECT_EQ(len, rlen);
    EXPECT_EQ(0, memcmp(in.msg(), msg, len));
  }
  munmap(m, 2 * page);
}

TEST_P(Transport, ReceiveRefusesInconsistentLengthAndKeepsCutDatagrams) {
  int a = open(port(1)), b = open(port(2));
  // Header says 30 but 40 bytes came.
  std::vector<unsigned char> raw(40, 0);
  // A length of 30 calls for 30 + 16 = 46, rounded up to 48 bytes, so a datagram of 40 does not
  // match.
  raw[0] = 30;
  ASSERT_EQ(0, send_raw(a, raw, port(2)));
  Area in;
  uint32_t len, sender;
  PrintCapture pc;
  EXPECT_EQ(-1, recv(b, in, DMS_MSG_BUF_LEN, &len, &sender));
  EXPECT_TRUE(pc.has("recv_len != NLMSG_SPACE(*recv_buflen)"));

  // A header length near 2^32 whose 32-bit NLMSG_SPACE would wrap to the
  // 16 bytes that came: refused, not taken for a huge message.
  for (uint32_t bogus : {0xFFFFFFFDu, 0xFFFFFFFFu}) {
    // Only a bare header is sent. In 32 bits 0xFFFFFFFD + 19 wraps to 16 and 0xFFFFFFFF + 19 to
    // 18, which rounds down to 16, so a wrapped comparison would accept both.
    std::vector<unsigned char> hdr(16, 0);
    memcpy(hdr.data(), &bogus, 4);
    ASSERT_EQ(0, send_raw(a, hdr, port(2)));
    pc.clear();
    EXPECT_EQ(-1, recv(b, in, DMS_MSG_BUF_LEN, &len, &sender)) << bogus;
    EXPECT_TRUE(pc.has("recv_len != NLMSG_SPACE(*recv_buflen)")) << bogus;
  }

  // A datagram cut short still reports its own length.
  Area out;
  ASSERT_EQ(0, send(a, out, 200, port(2)));
  // The call succeeds although only 100 bytes were allowed, so a caller has to compare the
  // returned length with its own limit to notice the cut.
  EXPECT_EQ(0, recv(b, in, 100, &len, &sender));
  EXPECT_EQ(200u, len);
}

TEST_P(Transport, EmptyNonBlockingSocketGivesEagainSilently) {
  int b = open(port(2));
  Area in;
  uint32_t len, sender;
  PrintCapture pc;
  // Cleared so that the EAGAIN checked below must come from this call. An empty queue is normal
  // when polling and prints nothing, whereas the null length pointer further down is a caller's
  // mistake and does print.
  errno = 0;
  EXPECT_EQ(-1, recv(b, in, DMS_MSG_BUF_LEN, &len, &sender));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(0u, pc.size());
  EXPECT_EQ(-1, g_network_module.network_receive(b, in.msg(), 10, nullptr, &sender));
  EXPECT_TRUE(pc.has("sock_receive_netlink(): invalid parameter"));
}

TEST_P(Transport, PortIdsAreUnique) {
  open(port(3));
  // Created without open(), which expects its bind to succeed; the descriptor is still added to
  // fds_ for release.
  int b = g_network_module.network_init();
  fds_.push_back(b);
  PrintCapture pc;
  errno = 0;
  EXPECT_EQ(-1, g_network_module.network_bind(b, port(3), 0));
  EXPECT_EQ(EADDRINUSE, errno);
  EXPECT_TRUE(pc.has("]: bind: "));
}

TEST_P(Transport, UnboundSocketGetsAPortOnFirstSend) {
  int b = open(port(2));
  int u1 = open(), u2 = open();
  EXPECT_EQ(0u, port_of(u1));
  Area out, in;
  ASSERT_EQ(0, send(u1, out, 24, port(2)));
  ASSERT_EQ(0, send(u2, out, 24, port(2)));
  uint32_t len, s1, s2;
  ASSERT_EQ(0, recv(b, in, DMS_MSG_BUF_LEN, &len, &s1));
  ASSERT_EQ(0, recv(b, in, DMS_MSG_BUF_LEN, &len, &s2));
  EXPECT_NE(0u, s1);
  EXPECT_NE(s1, s2);
  // The port a socket received on its first send stays its own, so replies to the reported sender
  // would reach it.
  EXPECT_EQ(port_of(u1), s1);
  EXPECT_EQ(port_of(u2), s2);
}

TEST_P(Transport, MulticastReachesLowestGroupNotSenderPlusDstCopy) {
  // Group n is bit n - 1 of the mask: 0x7 joins groups 1 to 3, 0x4 only group 3 and 0x2 only group
  // 2.
  int a = open(port(1), 0x7);  // sender, subscribed itself
  int b = open(port(2), 0x7);
  int c = open(port(3), 0x4);  // not in group 2
  int d = open(port(4));       // the dst_port copy
  int e = open(port(5), 0x2);  // subscribed and the dst_port: one copy only
  Area out, in;
  uint32_t len, sender;
  // The lowest group in 0x6 is group 2, so b and e get a copy. The sender a is left out although
  // subscribed, c is only in group 3, and d gets the unicast copy. The loop below then finds all
  // five queues empty.
  ASSERT_EQ(0, send(a, out, 24, port(4), 0x6));
  EXPECT_EQ(0, recv(b, in, DMS_MSG_BUF_LEN, &len, &sender));
  EXPECT_EQ(port(1), sender);
  EXPECT_EQ(0, recv(d, in, DMS_MSG_BUF_LEN, &len, &sender));
  EXPECT_EQ(0, recv(e, in, DMS_MSG_BUF_LEN, &len, &sender));
  for (int fd : {a, b, c, d, e}) EXPECT_EQ(-1, recv(fd, in, DMS_MSG_BUF_LEN, &len, &sender));

  // Here e qualifies twice, as a member of group 2 and as the destination port, and must still
  // receive a single copy.
  ASSERT_EQ(0, send(a, out, 24, port(5), 0x2));
  EXPECT_EQ(0, recv(e, in, DMS_MSG_BUF_LEN, &len, &sender));
  EXPECT_EQ(-1, recv(e, in, DMS_MSG_BUF_LEN, &len, &sender)) << "a second copy";
  EXPECT_EQ(0, recv(b, in, DMS_MSG_BUF_LEN, &len, &sender));

  // Without a socket at port 0 the copy to the kernel fails the send,
  // after the group has had its copies.
  EXPECT_EQ(-1, send(a, out, 24, 0, 0x1));
  // The mask 0x1 means group 1, which a and b have joined, so b holds a copy despite the failed
  // send. A failure does not tell the caller that nobody was reached.
  EXPECT_EQ(0, recv(b, in, DMS_MSG_BUF_LEN, &len, &sender));
  EXPECT_EQ(-1, send(a, out, 24, port(9)));  // nobody there
}

TEST_P(Transport, FullReceiveQueueFailsSendAtOnce) {
  int a = open(port(1)), b = open(port(2));
  // A small buffer fills after few messages of 1000 bytes; the limit of 100 sends below ends the
  // loop if the queue never fills.
  ASSERT_EQ(0, g_network_module.network_set_rcvbuf(b, 1200));
  ASSERT_EQ(0, g_network_module.network_set_sndtimeo(a, 10));
  Area out, in;
  int sent = 0;
  errno = 0;
  while (sent < 100 && send(a, out, 1000, port(2)) == 0) sent++;
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 100);
  EXPECT_EQ(EAGAIN, errno);
  uint32_t len, sender;
  ASSERT_EQ(0, recv(b, in, DMS_MSG_BUF_LEN, &len, &sender));
  EXPECT_EQ(0, send(a, out, 1000, port(2))) << "room again after a receive";
}

INSTANTIATE_TEST_SUITE_P(Netlink, Transport, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           // Names the runs by backend, so a failure or a test filter shows which
                           // one is meant.
                           return std::string(i.param ? "Kernel" : "Fabric");
                         });

TEST(TransportOptions, SendTimeoutIsSplitIntoSecondsAndMicroseconds) {
  // SO_SNDTIMEO is a general socket option, so a plain UDP socket can show the split without
  // netlink: 1500 ms must read back as 1 s and 500000 us.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  struct {
    int ms;
    long sec, usec;
  } cases[] = {{1500, 1, 500000}, {3000, 3, 0}, {0, 0, 0}};  // whole jiffies
  for (auto& c : cases) {
    ASSERT_EQ(0, network_set_sndtimeo(fd, c.ms));
    timeval tv{};
    socklen_t l = sizeof(tv);
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &l));
    EXPECT_EQ(c.sec, (long)tv.tv_sec) << c.ms;
    EXPECT_EQ(c.usec, (long)tv.tv_usec) << c.ms;
  }
  EXPECT_EQ(0, network_set_nonblocking(fd));
  // The closed number is used on purpose below, so that fcntl and setsockopt fail and their
  // messages can be checked. Nothing may open a descriptor in between, as it could get the same
  // number.
  close(fd);
  PrintCapture pc;
  EXPECT_EQ(-1, network_set_nonblocking(fd));
  EXPECT_TRUE(pc.has("fcntl F_GETFL: "));
  EXPECT_EQ(-1, network_set_rcvbuf(fd, 100));
  EXPECT_TRUE(pc.has("setsockopt SO_RCVBUF: "));
  EXPECT_EQ(-1, network_send(-1, nullptr, 0, 0, 0, 0));
  EXPECT_TRUE(pc.has("sock_send_netlink(): invalid parameter"));
}

int ignore_cb(dms_handler*, void*, unsigned int, int) { return 0; }

// An endpoint created with standard input closed, in a child process of
// its own in a private network namespace (the notices reach no other
// test), over the kernel's netlink layer.  The child's exit status names
// the first check that failed.
enum StdinClosed {
  kPassed = 0,
  // The failures count up from 10 in the order of the test's what[] table, which is indexed by
  // code - kCreateFailed. Codes from 100 on mean that the environment lacks something, and lead to
  // a skip.
  kCreateFailed = 10,
  kReservedAccepted,
  kNoReadvertise,
  kOnDescriptorZero,
  kNoCloseOnExec,
  kDescriptorZeroTaken,
  kNoNetns = 100,
  kNoKernelNetlink,
};

int endpoint_with_stdin_closed() {
  if (unshare(CLONE_NEWNET) != 0) return kNoNetns;
  network_protocol = NETLINK_USERSOCK;
  // Opened while descriptor 0 is still taken, since it would otherwise land there itself. It is
  // non-blocking so that the loops reading it end once the queue is empty.
  int listener = socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK, NETLINK_USERSOCK);
  if (listener < 0) return kNoKernelNetlink;
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = 0x7000;
  a.nl_groups = 1u << (DMS_MID_ADVERTISE - 1);
  if (bind(listener, (sockaddr*)&a, sizeof(a)) != 0) return kNoKernelNetlink;
  // From here on 0 is the lowest free descriptor, the one the system hands out next.
  close(STDIN_FILENO);

  const uint32_t uid = 0x7001;
  dms_handler* h = dms_create_handler(uid);
  if (!h) return kCreateFailed;
  if (dms_attach_event(h, DMS_MID_ADVERTISE, ignore_cb) != DMS_ERR_RESERVED)
    return kReservedAccepted;
  unsigned char buf[DMS_AREA_LEN];
  // Discards what creating the endpoint sent, so that an advertisement found later must come from
  // the attach of id 40.
  while (recv(listener, buf, sizeof(buf), 0) > 0) {
  }
  dms_attach_event(h, 40, ignore_cb);
  bool advertised = false;
  sockaddr_nl from{};
  socklen_t flen = sizeof(from);
  long n;
  while ((n = recvfrom(listener, buf, sizeof(buf), 0, (sockaddr*)&from, &flen)) > 0) {
    const unsigned char* m = buf + DMS_NL_HDR_LEN;
    uint32_t len = dms_get16(m, DMS_OFF_LEN);
    // Counts only advertisements from this endpoint's own port; their payload is read as a list of
    // 32-bit ids, in which 40 is looked for.
    if (from.nl_pid != uid || dms_get16(m, DMS_OFF_MID) != DMS_MID_ADVERTISE) continue;
    for (uint32_t i = 0; i + 4 <= len; i += 4)
      if (dms_get32(m, DMS_HDR_LEN + i) == 40) advertised = true;
  }
  if (!advertised) return kNoReadvertise;
  for (int fd : {h->fd, h->ls_fd, h->log_fd}) {
    if (fd == 0) return kOnDescriptorZero;
    if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) return kNoCloseOnExec;
  }
  // Descriptor 0 must still be closed: a socket moved to a higher number with its original left
  // open would be caught here.
  if (fcntl(STDIN_FILENO, F_GETFD) != -1) return kDescriptorZeroTaken;
  dms_destroy_handler(h);
  return kPassed;
}

TEST(TransportDescriptors, EndpointWithStandardInputClosedKeepsOffDescriptorZero) {
  // Flushed before the fork, so the child holds no copy of pending output. The child leaves
  // through _exit and so runs none of the test program's exit handlers; its closed input,
  // namespace and protocol setting end with it.
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(endpoint_with_stdin_closed());
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  if (code == kNoNetns) GTEST_SKIP() << "no private network namespace here";
  if (code == kNoKernelNetlink) GTEST_SKIP() << "no kernel netlink here";
  const char* what[] = {"endpoint not created", "reserved id attached after creation",
                        "no advertisement after an attach", "a socket on descriptor 0",
                        "a socket lost close-on-exec", "descriptor 0 taken"};
  EXPECT_EQ(kPassed, code) << (code >= kCreateFailed && code <= kDescriptorZeroTaken
                                   ? what[code - kCreateFailed]
                                   : "unexpected status");
}

// Over the kernel's netlink layer, in a private network namespace: a
// handler sees the true uid, gid and pid of a process that dropped to
// 65534 before it sent, whatever its message claims.
int g_cred_rc = 99;
dms_cred g_cred{};
int cred_cb(dms_handler* h, void*, unsigned int, int) {
  // Asks during the callback, the only time an answer is expected; g_cred_rc keeps its 99 if the
  // handler never runs.
  g_cred_rc = dms_sender_cred(h, &g_cred);
  return 0;
}

// Runs in a child of the test and forks again: the inner process drops its ids and sends, while
// this one receives and compares. Codes 10 to 16 name the failed step and are spelled out in the
// test's message.
int cred_over_kernel() {
  if (unshare(CLONE_NEWNET) != 0) return kNoNetns;
  network_protocol = NETLINK_USERSOCK;
  int probe = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
  if (probe < 0) return kNoKernelNetlink;
  close(probe);
  dms_handler* h = dms_create_handler(0x7101);
  if (!h) return 10;
  if (dms_attach_event(h, 40, cred_cb) != 0) return 11;
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    int fd = network_init();
    if (fd < 0 || network_bind(fd, 0x7102, 0) != 0) _exit(2);
    unsigned char area[DMS_AREA_LEN] = {};
    unsigned char* msg = area + DMS_NL_HDR_LEN;
    dms_pack_msg(msg, 0, 40, "x", 1, 0x7101);  // claims uid 0
    _exit(network_send(fd, msg, DMS_MSG_LEN(1), 0x7101, 0, 0) == 0 ? 0 : 3);
  }
  int status = 0;
  // Once the sender has exited with 0, its message has been sent and only has to be received.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 12;
  int got = 0;
  // Tries for about 100 ms at most and stops after the first round that received something.
  for (int i = 0; i < 100 && got == 0; i++) {
    while (dms_receive(h) == 0) got++;
    usleep(1000);
  }
  if (g_cred_rc != 0) return 13;
  if (g_cred.uid != 65534 || g_cred.gid != 65534) return 14;
  if (g_cred.pid != pid) return 15;
  dms_cred c{};
  // The same request after the callback has returned must fail, so a handler has to copy what it
  // wants to keep.
  if (dms_sender_cred(h, &c) != -1) return 16;
  dms_destroy_handler(h);
  return kPassed;
}

TEST(TransportCredentials, HandlerSeesTheTrueUidOfASenderThatDroppedIt) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop to 65534";
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(cred_over_kernel());
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  if (code == kNoNetns) GTEST_SKIP() << "no private network namespace here";
  if (code == kNoKernelNetlink) GTEST_SKIP() << "no kernel netlink here";
  EXPECT_EQ(kPassed, code) << "10 create, 11 attach, 12 sender, 13 no credentials, "
                              "14 wrong uid/gid, 15 wrong pid, 16 outside a callback";
}

TEST(TransportLocks, InitTwiceAndDestroyTwice) {
  PrintCapture pc;
  void* h = nullptr;
  EXPECT_EQ(-1, init_mutex(nullptr));
  EXPECT_TRUE(pc.has("mutex is null!\n"));
  ASSERT_EQ(0, init_mutex(&h));
  void* first = h;
  // A second init on a live handle is refused and leaves the pointer as it was; replacing it would
  // lose the first mutex.
  EXPECT_EQ(-1, init_mutex(&h));
  EXPECT_TRUE(pc.has("mutex cannot be initialized twice!"));
  EXPECT_EQ(first, h);
  send_mutex_lock(h);
  send_mutex_unlock(h);
  ASSERT_EQ(0, destroy_mutex(&h));
  EXPECT_EQ(nullptr, h);
  // The first destroy set the handle to null, which is how the second one is recognised and
  // refused.
  EXPECT_EQ(-1, destroy_mutex(&h));
  EXPECT_TRUE(pc.has("pthread_mutex_t is null"));
  pc.clear();
  send_mutex_lock(nullptr);
  EXPECT_TRUE(pc.has("mutex is null!"));

  // Makes the next allocation fail; the handle must stay null, so it does not look like an
  // initialised mutex.
  dms_port_fail_alloc_at = 1;
  EXPECT_EQ(-1, init_mutex(&h));
  EXPECT_TRUE(pc.has("malloc pthread_mutex_t: "));
  EXPECT_EQ(nullptr, h);
}

}  // namespace
