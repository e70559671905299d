// /bin/main of the test image: a scripted stand-in for the camera
// application, and, started under its own name, any other bus process a
// scenario needs (a supervised module, a second endpoint, a log writer).
//
//   main [--uid UID] [--cmd FIFO] [--out FILE]
//
// Defaults: uid 6000, /tmp/main.cmd, /tmp/main.out; with --uid N alone,
// /tmp/agent-N.cmd and /tmp/agent-N.out.  The program creates the FIFO and
// executes one command per line written to it, in order:
//
//   control NAME [PID]     id 38: a control string, with PID (default: own)
//   stream VALUE           id 61: stream presence
//   status ID FLAG         id 69: heartbeat answer (0) or exception report
//   register ID KIND MODULE THRESHOLD REMOVE
//                          id 70: a registration
//   registers COUNT ID KIND MODULE THRESHOLD
//                          COUNT registrations, of the ids ID..
//   exception ID FLAG      id 71: an exception report
//   log LEVEL TEXT...      msg_push_log of TEXT (id 34 to the monitor)
//   logs COUNT LEVEL PAUSE_MS TEXT...
//                          COUNT records "TEXT #I", I from 0, PAUSE_MS
//                          apart (a burst overflows the monitor's queue)
//   sendto DST MID LEN     LEN bytes (pattern 'A'..) to endpoint DST
//   alive SECONDS          QIRO_MAIN_ALIVE with the own pid every SECONDS
//                          (the first one at once); 0 stops
//   answer ID | silent ID  answer (or stop answering) every heartbeat
//                          request (id 68) with status ID 0
//   spawn OUT PATH [ARG...]
//                          starts PATH as a child, its output to OUT, and
//                          writes "spawned pid=P"; children are not waited
//                          for (the kernel reaps them)
//   exit [CODE]
//
// A line may start with "@TAG "; after each command the out file gets
// "done TAG rc=N" (TAG defaults to the line's number), N being the send's
// result (0 sent).  Every bus message received is logged as
// "rx mid=M from=S len=L t=SECONDS" (the monotonic clock).  The first line of the out file is
// "ready pid=P uid=U", written once the endpoint exists.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "libmsgbus.h"
#include "standin_record.h"

namespace {

constexpr uint32_t kMidHeartbeat = 68;
constexpr uint32_t kMidControl = 38;
constexpr uint32_t kMidStream = 61;
constexpr uint32_t kMidStatus = 69;
constexpr uint32_t kMidRegister = 70;
constexpr uint32_t kMidException = 71;
constexpr uint32_t kMidNotice = 72;
constexpr int kMaxAnswers = 16;

struct Control {
  char name[64];
  int32_t pid;
};
static_assert(sizeof(Control) == 68, "control payload");

const char* g_out = "/tmp/main.out";
int g_answers[kMaxAnswers];
int g_nanswers;

void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > (int)sizeof(line) - 2) n = (int)sizeof(line) - 2;
  line[n++] = '\n';
  int fd = open(g_out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) < 0) {
    // the out file is only an observation
  }
  close(fd);
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int send_ints(uint32_t mid, const int32_t* v, int n) {
  return msg_send(mid, v, (uint32_t)(n * (int)sizeof(int32_t)));
}

int send_control(const char* name, int32_t pid) {
  Control c;
  memset(&c, 0, sizeof(c));
  snprintf(c.name, sizeof(c.name), "%s", name);
  c.pid = pid;
  return msg_send(kMidControl, &c, sizeof(c));
}

void log_rx(uint32_t mid, unsigned int len, int sender) {
  out("rx mid=%u from=%d len=%u t=%.6f", mid, sender, len, now_s());
}

int on_heartbeat(dms_handler*, void*, unsigned int len, int sender) {
  log_rx(kMidHeartbeat, len, sender);
  for (int i = 0; i < g_nanswers; i++) {
    int32_t v[2] = {g_answers[i], 0};
    send_ints(kMidStatus, v, 2);
  }
  return 0;
}

int on_notice(dms_handler*, void*, unsigned int len, int sender) {
  log_rx(kMidNotice, len, sender);
  return 0;
}

bool parse_int(const char* s, long* v) {
  if (!s || !*s) return false;
  char* end;
  errno = 0;
  *v = strtol(s, &end, 0);
  return !errno && !*end;
}

// Splits line into at most max words; the last takes the rest of the line.
int split(char* line, char** w, int max) {
  int n = 0;
  char* p = line;
  while (n < max) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    w[n++] = p;
    if (n == max) break;
    while (*p && *p != ' ' && *p != '\t') p++;
    if (*p) *p++ = '\0';
  }
  return n;
}

struct State {
  double alive_every = 0;
  double next_alive = 0;
  bool quit = false;
  int exit_code = 0;
};

int run_command(State& st, char* line) {
  char* w[8];
  long v[6];
  // The text of "log" is the rest of the line.
  int n = split(line, w, !strncmp(line, "log ", 4) ? 3 : !strncmp(line, "logs ", 5) ? 5 : 8);
  if (n == 0) return -100;
  const char* cmd = w[0];
  auto ints = [&](int first, int count) {
    if (n != first + count) return false;
    for (int i = 0; i < count; i++)
      if (!parse_int(w[first + i], &v[i])) return false;
    return true;
  };
  if (!strcmp(cmd, "control") && (n == 2 || n == 3)) {
    long pid = getpid();
    if (n == 3 && !parse_int(w[2], &pid)) return -100;
    return send_control(w[1], (int32_t)pid);
  }
  if (!strcmp(cmd, "stream") && ints(1, 1)) {
    int32_t a[1] = {(int32_t)v[0]};
    return send_ints(kMidStream, a, 1);
  }
  if ((!strcmp(cmd, "status") || !strcmp(cmd, "exception")) && ints(1, 2)) {
    int32_t a[2] = {(int32_t)v[0], (int32_t)v[1]};
    return send_ints(cmd[0] == 's' ? kMidStatus : kMidException, a, 2);
  }
  if (!strcmp(cmd, "register") && ints(1, 5)) {
    int32_t a[5];
    for (int i = 0; i < 5; i++) a[i] = (int32_t)v[i];
    return send_ints(kMidRegister, a, 5);
  }
  if (!strcmp(cmd, "registers") && ints(1, 5)) {
    if (v[0] < 0) return -100;
    int rc = 0;
    for (long i = 0; i < v[0] && rc == 0; i++) {
      // Paced, so that the monitor's queue takes them all.
      if (i) usleep(2000);
      int32_t a[5] = {(int32_t)(v[1] + i), (int32_t)v[2], (int32_t)v[3], (int32_t)v[4], 0};
      rc = send_ints(kMidRegister, a, 5);
    }
    return rc;
  }
  if (!strcmp(cmd, "log") && n >= 3) {
    if (!parse_int(w[1], &v[0])) return -100;
    return msg_push_log((int)v[0], "busagent", __LINE__, "%s", w[2]);
  }
  if (!strcmp(cmd, "logs") && n >= 5) {
    if (!parse_int(w[1], &v[0]) || !parse_int(w[2], &v[1]) || !parse_int(w[3], &v[2]) ||
        v[0] < 0 || v[2] < 0)
      return -100;
    int rc = 0;
    for (long i = 0; i < v[0] && rc == 0; i++) {
      if (i && v[2]) usleep((useconds_t)v[2] * 1000);
      rc = msg_push_log((int)v[1], "busagent", __LINE__, "%s #%ld", w[4], i);
    }
    return rc;
  }
  if (!strcmp(cmd, "sendto") && ints(1, 3)) {
    if (v[2] < 0 || v[2] > 8192) return -100;
    static char buf[8192];
    for (long i = 0; i < v[2]; i++) buf[i] = (char)('A' + i % 26);
    return msg_sendto((uint32_t)v[1], buf, (uint32_t)v[2], (uint32_t)v[0]);
  }
  if (!strcmp(cmd, "alive") && ints(1, 1)) {
    st.alive_every = (double)v[0];
    st.next_alive = now_s();
    return 0;
  }
  if ((!strcmp(cmd, "answer") || !strcmp(cmd, "silent")) && ints(1, 1)) {
    int i = 0;
    while (i < g_nanswers && g_answers[i] != v[0]) i++;
    if (cmd[0] == 'a' && i == g_nanswers) {
      if (g_nanswers == kMaxAnswers) return -100;
      g_answers[g_nanswers++] = (int)v[0];
    } else if (cmd[0] == 's' && i < g_nanswers) {
      g_answers[i] = g_answers[--g_nanswers];
    }
    return 0;
  }
  if (!strcmp(cmd, "spawn") && n >= 3) {
    signal(SIGCHLD, SIG_IGN);
    pid_t p = fork();
    if (p < 0) return -1;
    if (p == 0) {
      signal(SIGCHLD, SIG_DFL);
      int fd = open(w[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int nul = open("/dev/null", O_RDONLY);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      if (nul >= 0) dup2(nul, 0);
      char* args[8];
      for (int i = 2; i < n; i++) args[i - 2] = w[i];
      args[n - 2] = nullptr;
      execv(w[2], args);
      _exit(127);
    }
    out("spawned pid=%d", (int)p);
    return 0;
  }
  if (!strcmp(cmd, "exit") && (n == 1 || ints(1, 1))) {
    st.quit = true;
    st.exit_code = n == 2 ? (int)v[0] : 0;
    return 0;
  }
  return -100;  // not a command: reported, never sent
}

void handle_line(State& st, char* line, long seq) {
  char tag[64];
  snprintf(tag, sizeof(tag), "%ld", seq);
  if (line[0] == '@') {
    char* sp = strchr(line, ' ');
    size_t len = sp ? (size_t)(sp - line - 1) : strlen(line) - 1;
    if (len >= sizeof(tag)) len = sizeof(tag) - 1;
    memcpy(tag, line + 1, len);
    tag[len] = '\0';
    line = sp ? sp + 1 : line + strlen(line);
  }
  int rc = run_command(st, line);
  out("done %s rc=%d", tag, rc);
}

}  // namespace

int main(int argc, char** argv) {
  standin_record_argv(argc, argv);
  long uid = 6000;
  const char* cmd_path = nullptr;
  const char* out_path = nullptr;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--uid") && i + 1 < argc && parse_int(argv[i + 1], &uid) &&
        uid > 0) {
      i++;
    } else if (!strcmp(argv[i], "--cmd") && i + 1 < argc) {
      cmd_path = argv[++i];
    } else if (!strcmp(argv[i], "--out") && i + 1 < argc) {
      out_path = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [--uid UID] [--cmd FIFO] [--out FILE]\n", argv[0]);
      return 2;
    }
  }
  static char cmd_buf[64], out_buf[64];
  if (!cmd_path) {
    if (uid == 6000)
      snprintf(cmd_buf, sizeof(cmd_buf), "/tmp/main.cmd");
    else
      snprintf(cmd_buf, sizeof(cmd_buf), "/tmp/agent-%ld.cmd", uid);
    cmd_path = cmd_buf;
  }
  if (!out_path) {
    if (uid == 6000)
      snprintf(out_buf, sizeof(out_buf), "/tmp/main.out");
    else
      snprintf(out_buf, sizeof(out_buf), "/tmp/agent-%ld.out", uid);
    out_path = out_buf;
  }
  g_out = out_path;

  if (mkfifo(cmd_path, 0600) != 0 && errno != EEXIST) {
    fprintf(stderr, "%s: mkfifo %s: %s\n", argv[0], cmd_path, strerror(errno));
    return 1;
  }
  // Opened for writing too, so the FIFO never reads end of file.
  int cfd = open(cmd_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (cfd < 0) {
    fprintf(stderr, "%s: open %s: %s\n", argv[0], cmd_path, strerror(errno));
    return 1;
  }
  if (msg_box_init((uint32_t)uid) != 0) {
    fprintf(stderr, "%s: no bus endpoint %ld\n", argv[0], uid);
    return 1;
  }
  msg_attach_handler(kMidHeartbeat, on_heartbeat);
  msg_attach_handler(kMidNotice, on_notice);
  int bfd = msg_get_fd();
  out("ready pid=%d uid=%ld", (int)getpid(), uid);

  State st;
  char pending[1024];
  size_t used = 0;
  long seq = 0;
  while (!st.quit) {
    int timeout = -1;
    if (st.alive_every > 0) {
      double left = st.next_alive - now_s();
      timeout = left <= 0 ? 0 : (int)(left * 1000) + 1;
    }
    pollfd p[2] = {{cfd, POLLIN, 0}, {bfd, POLLIN, 0}};
    int r = poll(p, 2, timeout);
    if (r < 0 && errno != EINTR) break;
    if (st.alive_every > 0 && now_s() >= st.next_alive) {
      int rc = send_control("QIRO_MAIN_ALIVE", (int32_t)getpid());
      if (rc != 0) out("alive rc=%d", rc);
      st.next_alive += st.alive_every;
    }
    if (r > 0 && (p[1].revents & POLLIN)) msg_recv_handler(bfd);
    if (r > 0 && (p[0].revents & POLLIN)) {
      ssize_t got = read(cfd, pending + used, sizeof(pending) - 1 - used);
      if (got > 0) used += (size_t)got;
      char* nl;
      while (!st.quit && (nl = (char*)memchr(pending, '\n', used))) {
        *nl = '\0';
        handle_line(st, pending, ++seq);
        size_t rest = used - (size_t)(nl + 1 - pending);
        memmove(pending, nl + 1, rest);
        used = rest;
      }
      if (used == sizeof(pending) - 1) used = 0;  // an endless line: dropped
    }
  }
  return st.exit_code;
}
