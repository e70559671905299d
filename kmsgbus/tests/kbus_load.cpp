// Load on the real kernel: 8 processes, one endpoint each, exchange
// TOTAL messages with msg_sendto, paced by a window per receiver so that
// no receive queue overflows; every message must arrive once, in order
// per sender and intact.  Then one receiver stops reading and the others
// overflow its queue on purpose: their sends must fail with the transport
// code, nothing may crash, and once the receiver drains, traffic flows.
//
//   kbus_load [TOTAL]        (default 100000)
//
// Pacing uses counters in shared memory (what was sent to and consumed by
// each receiver); they only pace and count, the messages go over the bus.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "libmsgbus.h"
#include "pattern.h"

namespace {

constexpr int kProcs = 8;
constexpr uint32_t kBaseUid = 7101;
constexpr int kWindow = 40;  // messages in flight per receiver
constexpr uint32_t kMidData = 60, kMidFlood = 61, kMidAfter = 62;
constexpr uint32_t kFloodLen = 8192;

struct Shared {
  std::atomic<int> created;
  std::atomic<int> phase1_done;  // senders that sent their quota
  std::atomic<int> phase1_over;  // processes that also received all
  std::atomic<int> sent_to[kProcs];
  std::atomic<int> consumed[kProcs];
  // Per receiver r and sender s (phase 1).
  int got[kProcs][kProcs];
  long long seq_sum[kProcs][kProcs];
  int out_of_order[kProcs];
  int bad[kProcs];
  int send_fail[kProcs];
  // Phase 2.
  std::atomic<int> flood_done;
  std::atomic<int> drain_go;
  std::atomic<int> after_sent;
  int flood_ok[kProcs];
  int flood_rc[kProcs];
  int flood_errno[kProcs];
  int flood_got[kProcs];
  int flood_bad;
  int after_rc[kProcs];
  int after_got;
  int side_rc, side_got;
  std::atomic<int> finished;
};

Shared* g_sh;
int g_me;
int g_next_seq[kProcs];  // expected next sequence number per sender

int index_of(int sender) {
  int i = sender - (int)kBaseUid;
  return i >= 0 && i < kProcs ? i : -1;
}

uint32_t len_of(uint32_t seq) { return 8 + (seq * 37u) % 1017u; }

int on_data(dms_handler*, void* payload, unsigned len, int sender) {
  int s = index_of(sender);
  uint32_t seq, tag;
  g_sh->consumed[g_me]++;
  if (s < 0 || !pattern_check(payload, len, &seq, &tag) || tag != (uint32_t)sender ||
      len != len_of(seq)) {
    g_sh->bad[g_me]++;
    return 0;
  }
  if ((int)seq != g_next_seq[s]) g_sh->out_of_order[g_me]++;
  g_next_seq[s] = (int)seq + 1;
  g_sh->got[g_me][s]++;
  g_sh->seq_sum[g_me][s] += seq;
  return 0;
}

int on_flood(dms_handler*, void* payload, unsigned len, int sender) {
  int s = index_of(sender);
  uint32_t seq, tag;
  if (s < 0 || len != kFloodLen || !pattern_check(payload, len, &seq, &tag))
    g_sh->flood_bad++;
  else
    g_sh->flood_got[s]++;
  return 0;
}

int on_after(dms_handler*, void*, unsigned, int) {
  if (g_me == 0)
    g_sh->after_got++;
  else
    g_sh->side_got++;
  return 0;
}

uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Dispatches what is queued; waits up to wait_ms for the first datagram.
void pump(int wait_ms) {
  struct pollfd p = {msg_get_fd(), POLLIN, 0};
  if (poll(&p, 1, wait_ms) > 0) msg_recv_handler(msg_get_fd());
}

void wait_for(std::atomic<int>& v, int want) {
  while (v.load() < want) pump(5);
}

[[noreturn]] void child(int me, int quota) {
  static unsigned char buf[DMS_MAX_PAYLOAD];
  g_me = me;
  uint32_t uid = kBaseUid + (uint32_t)me;
  if (msg_box_init(uid) < 0) _exit(3);
  msg_attach_handler(kMidData, on_data);
  msg_attach_handler(kMidFlood, on_flood);
  msg_attach_handler(kMidAfter, on_after);
  g_sh->created++;
  wait_for(g_sh->created, kProcs);

  // Phase 1: paced exchange, round robin over the other receivers.
  uint32_t seq_to[kProcs] = {};
  int sent = 0, next = me;
  bool reported = false;
  for (;;) {
    bool progress = false;
    for (int tries = 0; sent < quota && tries < kProcs - 1; tries++) {
      next = (next + 1) % kProcs;
      if (next == me) next = (next + 1) % kProcs;
      if (g_sh->sent_to[next] - g_sh->consumed[next] >= kWindow) continue;
      uint32_t seq = seq_to[next];
      uint32_t len = len_of(seq);
      pattern_fill(buf, len, seq, uid);
      g_sh->sent_to[next]++;
      if (msg_sendto(kMidData, buf, len, kBaseUid + (uint32_t)next) != 0) {
        g_sh->sent_to[next]--;
        g_sh->send_fail[me]++;
        break;
      }
      seq_to[next]++;
      sent++;
      progress = true;
      break;
    }
    if (sent == quota && !reported) {
      reported = true;
      g_sh->phase1_done++;
    }
    pump(progress ? 0 : 5);
    if (reported && g_sh->phase1_done == kProcs &&
        g_sh->consumed[me] == g_sh->sent_to[me])
      break;
  }
  g_sh->phase1_over++;
  wait_for(g_sh->phase1_over, kProcs);

  // Phase 2: process 0 stops reading; the others flood it.
  if (me == 0) {
    while (g_sh->flood_done < kProcs - 1) usleep(2000);
  } else {
    pattern_fill(buf, kFloodLen, 0, uid);
    g_sh->flood_rc[me] = 0;
    for (int i = 0; i < 2000; i++) {
      pattern_fill(buf, kFloodLen, (uint32_t)i, uid);
      errno = 0;
      int rc = msg_sendto(kMidFlood, buf, kFloodLen, kBaseUid);
      if (rc != 0) {
        g_sh->flood_rc[me] = rc;
        g_sh->flood_errno[me] = errno;
        break;
      }
      g_sh->flood_ok[me]++;
    }
    // Others still talk while 0's queue is full.
    if (me == 1) {
      g_sh->side_rc = msg_sendto(kMidAfter, buf, 16, kBaseUid + 2);
    }
    g_sh->flood_done++;
  }
  wait_for(g_sh->flood_done, kProcs - 1);
  if (me == 0) {
    // Drain what was queued, then take the messages sent after it.
    uint64_t end = now_ms() + 60000;
    int want = 0;
    for (int s = 1; s < kProcs; s++) want += g_sh->flood_ok[s];
    int have = 0;
    while (now_ms() < end) {
      have = 0;
      for (int s = 1; s < kProcs; s++) have += g_sh->flood_got[s];
      if (have >= want) break;
      pump(20);
    }
    g_sh->drain_go = 1;
    end = now_ms() + 60000;
    while (g_sh->after_got < kProcs - 1 && now_ms() < end) pump(20);
  } else {
    while (!g_sh->drain_go) pump(5);
    pattern_fill(buf, 64, 1, uid);
    g_sh->after_rc[me] = msg_sendto(kMidAfter, buf, 64, kBaseUid);
    g_sh->after_sent++;
    if (me == 2) {
      uint64_t end = now_ms() + 10000;
      while (g_sh->side_got < 1 && now_ms() < end) pump(20);
    }
  }
  g_sh->finished++;
  wait_for(g_sh->finished, kProcs);
  _exit(0);
}

int g_fails;

void check(bool ok, const char* what) {
  printf("  %s  %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) g_fails++;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  int total = argc > 1 ? atoi(argv[1]) : 100000;
  int quota = total / kProcs;
  total = quota * kProcs;
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 2;
  g_sh = new (mem) Shared();
  pid_t pids[kProcs];
  uint64_t t0 = now_ms();
  for (int i = 0; i < kProcs; i++) {
    pids[i] = fork();
    if (pids[i] == 0) child(i, quota);
  }
  int bad_exit = 0;
  for (int i = 0; i < kProcs; i++) {
    int st = 0;
    waitpid(pids[i], &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) bad_exit++;
  }
  uint64_t ms = now_ms() - t0;

  char line[256];
  long long got = 0, bad = 0, ooo = 0, fail = 0;
  bool sums_ok = true;
  for (int r = 0; r < kProcs; r++) {
    bad += g_sh->bad[r];
    ooo += g_sh->out_of_order[r];
    fail += g_sh->send_fail[r];
    for (int s = 0; s < kProcs; s++) {
      int n = g_sh->got[r][s];
      got += n;
      if (g_sh->seq_sum[r][s] != (long long)n * (n - 1) / 2) sums_ok = false;
    }
  }
  printf("phase 1: %d processes, %d messages of 8 to 1024 bytes, window %d "
         "per receiver\n",
         kProcs, total, kWindow);
  check(bad_exit == 0, "every process ran to its end");
  snprintf(line, sizeof(line), "%lld of %d messages arrived", got, total);
  check(got == total, line);
  snprintf(line, sizeof(line), "%lld corrupted, %lld out of order, %lld sends failed",
           bad, ooo, fail);
  check(bad == 0 && ooo == 0 && fail == 0, line);
  check(sums_ok, "per sender and receiver: sequence numbers 0..n-1, each once");

  puts("phase 2: process 0 stops reading, the other 7 flood it with 8 KiB");
  int flood_total = 0, got_total = 0;
  bool rc_ok = true, counts_ok = true, after_ok = true;
  for (int s = 1; s < kProcs; s++) {
    flood_total += g_sh->flood_ok[s];
    got_total += g_sh->flood_got[s];
    if (g_sh->flood_rc[s] != DMS_ERR_TRANSPORT || g_sh->flood_errno[s] != EAGAIN)
      rc_ok = false;
    if (g_sh->flood_got[s] != g_sh->flood_ok[s]) counts_ok = false;
    if (g_sh->after_rc[s] != 0) after_ok = false;
  }
  snprintf(line, sizeof(line),
           "every flooding send ended with %d (transport), errno EAGAIN "
           "(first sender: %d, %s), after %d sends in all",
           DMS_ERR_TRANSPORT, g_sh->flood_rc[1], strerror(g_sh->flood_errno[1]),
           flood_total);
  check(rc_ok, line);
  check(g_sh->side_rc == 0 && g_sh->side_got == 1,
        "meanwhile 1 -> 2 still goes through");
  snprintf(line, sizeof(line), "once draining, 0 got all %d queued (%d), %d bad",
           flood_total, got_total, g_sh->flood_bad);
  check(counts_ok && g_sh->flood_bad == 0, line);
  snprintf(line, sizeof(line), "then every sender's next send went through (%d of %d)",
           g_sh->after_got, kProcs - 1);
  check(after_ok && g_sh->after_got == kProcs - 1, line);
  printf("kbus_load: %llu ms, %d failed\n", (unsigned long long)ms, g_fails);
  return g_fails ? 1 : 0;
}
