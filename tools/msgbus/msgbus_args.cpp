// Command-line parsing and message printing of msgbus.
#include "msgbus_tool.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libmsgbus.h"

// Turns the command line of msgbus into a msgbus_request and renders bus messages and notices as
// text. msgbus_parse takes argv from the command word on, picks the kind, reads the options and
// then the operands, using the number, id and hex parsers below it. Parsers return 0, or -1 with a
// message in *err; nothing here prints or exits, so the caller does the output. The msgbus_format
// functions build strings from raw payload bytes and keep no state between calls. The limits in
// this text are literals, repeated in error messages below, so a changed limit has to be edited in
// each place.
const char msgbus_usage[] =
    "usage: msgbus COMMAND\n"
    "  list [-t MS]                       every endpoint (uid) and the ids it serves\n"
    "  send [-u UID] [-x] [-t MS] MID [DATA]\n"
    "                                     send DATA to every server of MID, or\n"
    "                                     with -u to the endpoint UID only\n"
    "  listen [-i UID] MID...             serve the ids and print each message\n"
    "                                     until interrupted\n"
    "  watch [-w FILE]                    print the control notices (advertise,\n"
    "                                     delete, probe) until interrupted; -w:\n"
    "                                     also into a pcap FILE\n"
    "  capture [-w FILE] [-c COUNT] [MID...]\n"
    "                                     print every bus datagram (root only);\n"
    "                                     -w: also into a pcap FILE, -c: stop\n"
    "                                     after COUNT; MIDs: only these ids;\n"
    "                                     load kmsgbus_tap first (debug module)\n"
    "DATA is sent as it stands, without a terminating zero; with -x it is hex,\n"
    "two digits a byte, spaces or colons between bytes allowed (\"01 a0:ff\").\n"
    "No DATA: an empty payload.  At most 8192 bytes.  MID is a bus-wide id,\n"
    "33 to 20480 (capture: any id, 1 to 65535).  -t: how long probe replies\n"
    "are awaited (default 500 ms).  -i: the uid to listen as (default the\n"
    "process id).  Numbers may be decimal or 0x hex.\n";

namespace {

// A whole number within lo..hi, decimal or 0x hex.
bool parse_number(const char* text, unsigned long lo, unsigned long hi, unsigned long* out) {
  // strtoul accepts a sign and wraps "-1" round to a huge value, so a leading sign is refused
  // before the call.
  if (!text || !*text || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 0);
  // errno catches overflow of unsigned long, which the hi test cannot see where that type has 32
  // bits. *end rejects trailing text: "12a" stops at the a, and a bare "0x" stops at the x. *out
  // is written only on success.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stores the message and yields -1, so that a caller can report and leave in one return statement.
int fail(std::string* err, const std::string& text) {
  *err = text;
  return -1;
}

}  // namespace

// Parses with the full 32-bit range first, so that the two failures get different messages: "12z"
// is a bad id, while 20481 is a number but out of range. *mid is left alone on failure.
int msgbus_parse_mid(const char* text, uint32_t* mid, std::string* err) {
  unsigned long v;
  if (!parse_number(text, 0, 0xffffffffUL, &v)) return fail(err, std::string("bad id: ") + text);
  if (v <= DMS_RESERVED_MAX || v > DMS_BUS_MID_MAX)
    return fail(err, std::string("id ") + text + " out of range (33 to 20480)");
  *mid = (uint32_t)v;
  return 0;
}

// Decodes pairs of hex digits into bytes: "01 a0:ff" gives the three bytes 01, a0 and ff.
// Separators are skipped only between pairs, so "0 1" fails at character 1. The result is gathered
// in a local string and *out is assigned only when the whole text is good.
int msgbus_parse_hex(const char* text, std::string* out, std::string* err) {
  std::string bytes;
  for (const char* p = text; *p;) {
    if (*p == ' ' || *p == ':') {
      p++;
      continue;
    }
    int hi = hex_digit(p[0]);
    // p[1] is read only after p[0] proved to be a digit; at worst it is the terminating zero,
    // which is no digit. An odd last digit is thus an error: "01 a" fails at character 4.
    int lo = hi < 0 ? -1 : hex_digit(p[1]);
    if (lo < 0) {
      char at[16];
      snprintf(at, sizeof(at), "%d", (int)(p - text) + 1);
      return fail(err, std::string("bad hex data at character ") + at + ": two hex digits a byte");
    }
    bytes.push_back((char)(hi << 4 | lo));
    p += 2;
  }
  *out = bytes;
  return 0;
}

// Fills *req from argv, where argv[0] is the command word and not the program name. Options come
// first and stop at the first operand; each command then checks its own operands. On failure *req
// may be partly filled, so it is usable only after a return of 0.
int msgbus_parse(int argc, const char* const* argv, msgbus_request* req, std::string* err) {
  // Every optional field gets its default here, so a request can be reused. The entries of mids
  // are not cleared; only those below mid_count mean anything.
  req->has_uid = false;
  req->uid = 0;
  req->mid_count = 0;
  req->payload.clear();
  req->wait_ms = 500;
  req->file.clear();
  req->count = 0;
  if (argc < 1) return fail(err, "no command");
  const char* cmd = argv[0];
  if (!strcmp(cmd, "list"))
    req->kind = MSGBUS_LIST;
  else if (!strcmp(cmd, "send"))
    req->kind = MSGBUS_SEND;
  else if (!strcmp(cmd, "listen"))
    req->kind = MSGBUS_LISTEN;
  else if (!strcmp(cmd, "watch"))
    req->kind = MSGBUS_WATCH;
  else if (!strcmp(cmd, "capture"))
    req->kind = MSGBUS_CAPTURE;
  else
    return fail(err, std::string("unknown command: ") + cmd);

  bool hex = false, dashdash = false;
  int i = 1;
  // A lone "-" is not an option and ends the loop as an operand. When an option is repeated, the
  // last value wins.
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
    const char* opt = argv[i];
    if (!strcmp(opt, "--")) {
      dashdash = true;
      i++;
      break;
    }
    bool takes_value = true;
    if (!strcmp(opt, "-x") && req->kind == MSGBUS_SEND) {
      hex = true;
      takes_value = false;
    } else if (!(!strcmp(opt, "-u") && req->kind == MSGBUS_SEND) &&
               !(!strcmp(opt, "-i") && req->kind == MSGBUS_LISTEN) &&
               !(!strcmp(opt, "-w") && (req->kind == MSGBUS_CAPTURE || req->kind == MSGBUS_WATCH)) &&
               !(!strcmp(opt, "-c") && req->kind == MSGBUS_CAPTURE) &&
               !(!strcmp(opt, "-t") && (req->kind == MSGBUS_SEND || req->kind == MSGBUS_LIST))) {
      return fail(err, std::string(cmd) + ": unknown option " + opt);
    }
    if (!takes_value) continue;
    if (i + 1 >= argc) return fail(err, std::string(cmd) + ": " + opt + " needs a value");
    unsigned long v;
    // The next argument is taken as the value whatever it looks like, even with a leading "-". The
    // extra step of i keeps the loop from reading it again as an option.
    const char* val = argv[++i];
    if (!strcmp(opt, "-w")) {
      if (!*val) return fail(err, std::string(cmd) + ": -w needs a file name");
      req->file = val;
    } else if (!strcmp(opt, "-c")) {
      if (!parse_number(val, 1, 100000000UL, &v)) return fail(err, std::string("bad count: ") + val + " (1 or more)");
      req->count = v;
    } else if (!strcmp(opt, "-t")) {
      if (!parse_number(val, 1, 60000, &v)) return fail(err, std::string("bad time: ") + val + " (1 to 60000 ms)");
      req->wait_ms = (int)v;
    } else if (!strcmp(opt, "-u")) {
      // Port 0 is the kernel endpoint: a valid destination.
      if (!parse_number(val, 0, 0xffffffffUL, &v)) return fail(err, std::string("bad uid: ") + val);
      req->has_uid = true;
      req->uid = (uint32_t)v;
    } else {
      // Own uid: 0 is the kernel's, and a bind to port 0 would pick one.
      if (!parse_number(val, 1, 0xffffffffUL, &v)) return fail(err, std::string("bad uid: ") + val + " (1 or more)");
      req->has_uid = true;
      req->uid = (uint32_t)v;
    }
  }
  int rest = argc - i;
  const char* const* args = argv + i;
  switch (req->kind) {
    case MSGBUS_LIST:
    case MSGBUS_WATCH:
      if (rest != 0) return fail(err, std::string(cmd) + " takes no arguments");
      return 0;
    case MSGBUS_SEND:
      if (rest < 1) return fail(err, "send: no id");
      // Without this check "send 40 -x" would send the text "-x" as DATA. A "--" before MID lifts
      // it: "send -- 40 -x" does send those two characters.
      for (int k = 1; k < rest && !dashdash; k++)
        if (!strcmp(args[k], "-u") || !strcmp(args[k], "-x") || !strcmp(args[k], "-t"))
          return fail(err, std::string("send: option ") + args[k] +
                               " after MID: options go before it (DATA that begins with - goes after --)");
      if (rest > 2) return fail(err, "send: one DATA argument at most (quote it)");
      if (msgbus_parse_mid(args[0], &req->mids[0], err) != 0) return -1;
      req->mid_count = 1;
      if (rest == 2) {
        if (hex) {
          if (msgbus_parse_hex(args[1], &req->payload, err) != 0) return -1;
        } else {
          // The argument ends at its first zero byte, so a payload that contains zero bytes has to
          // come through -x.
          req->payload = args[1];
        }
      }
      // Checked after decoding, so the limit counts payload bytes and not hex digits: 8192 bytes
      // may be 16384 digits.
      if (req->payload.size() > DMS_MAX_PAYLOAD) {
        char n[24];
        snprintf(n, sizeof(n), "%zu", req->payload.size());
        return fail(err, std::string("payload too long: ") + n + " bytes, at most 8192");
      }
      return 0;
    case MSGBUS_LISTEN:
      if (rest < 1) return fail(err, "listen: no id");
      // The bound is on the arguments before duplicates are dropped. It keeps the writes to mids
      // below within MSGBUS_MAX_LISTEN entries.
      if (rest > MSGBUS_MAX_LISTEN) return fail(err, "listen: at most 64 ids");
      for (int k = 0; k < rest; k++) {
        uint32_t mid;
        if (msgbus_parse_mid(args[k], &mid, err) != 0) return -1;
        bool seen = false;
        for (int j = 0; j < req->mid_count; j++) seen = seen || req->mids[j] == mid;
        // One callback per id: a second attach of the pair would be refused.
        if (!seen) req->mids[req->mid_count++] = mid;
      }
      return 0;
    case MSGBUS_CAPTURE:
      if (rest > MSGBUS_MAX_LISTEN) return fail(err, "capture: at most 64 ids");
      // With no ids the loop does nothing and mid_count stays 0. Repeated ids are kept here,
      // unlike in listen.
      for (int k = 0; k < rest; k++) {
        // Any id the wire can carry, the notices too.
        unsigned long v;
        if (!parse_number(args[k], 1, 0xffff, &v))
          return fail(err, std::string("bad id: ") + args[k] + " (1 to 65535)");
        req->mids[req->mid_count++] = (uint32_t)v;
      }
      return 0;
  }
  return fail(err, "no command");
}

std::string msgbus_format_release(uint32_t port) {
  char line[96];
  snprintf(line, sizeof(line), "release of %u (it ended without a delete notice)\n", (unsigned)port);
  return line;
}

// Gives a header line and then rows of 16 bytes in hex and as text. An empty payload gives the
// header alone, and payload is not read.
std::string msgbus_format_message(uint32_t sender, uint32_t mid, const void* payload, size_t len) {
  // Unsigned bytes matter: a signed char of 0xff would be widened to a negative int and print as
  // ffffffff.
  const unsigned char* p = static_cast<const unsigned char*>(payload);
  char line[96];
  snprintf(line, sizeof(line), "from %u id %u len %zu\n", (unsigned)sender, (unsigned)mid, len);
  std::string out = line;
  for (size_t off = 0; off < len; off += 16) {
    // A full row with a four-digit offset takes 7 + 48 + 3 + 16 + 2 = 76 characters, and 88 with a
    // 16-digit offset, so it fits in the 96 of line. Recount when changing the layout, as the text
    // column is stored without a bounds check.
    int n = snprintf(line, sizeof(line), "  %04zx ", off);
    for (size_t k = 0; k < 16; k++) {
      if (off + k < len)
        n += snprintf(line + n, sizeof(line) - n, " %02x", p[off + k]);
      else
        n += snprintf(line + n, sizeof(line) - n, "   ");
    }
    n += snprintf(line + n, sizeof(line) - n, "  |");
    for (size_t k = 0; k < 16 && off + k < len; k++) {
      unsigned char c = p[off + k];
      line[n++] = (c >= 0x20 && c < 0x7f) ? (char)c : '.';
    }
    line[n++] = '|';
    line[n++] = '\n';
    // The appended length is explicit because the direct stores above overwrote the terminating
    // zero.
    out.append(line, n);
  }
  return out;
}

// Lists the bus-wide ids of an advertise payload, separated by blanks, in order of first
// appearance. The words 1, 40, 40, 50 give "40 50"; a payload without such ids gives an empty
// string. One to three trailing bytes are ignored.
std::string msgbus_format_ids(const void* payload, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(payload);
  std::string out;
  uint32_t seen[2048];
  size_t count = 0;
  for (size_t off = 0; off + 4 <= len && count < 2048; off += 4) {
    uint32_t id;
    // memcpy because the payload need not be aligned for a uint32_t; the word is taken in host
    // byte order.
    memcpy(&id, p + off, 4);
    // Filtering comes before the duplicate check, so skipped ids use no slots of seen.
    if (id <= DMS_RESERVED_MAX || id > DMS_BUS_MID_MAX) continue;
    bool dup = false;
    for (size_t k = 0; k < count && !dup; k++) dup = seen[k] == id;
    if (dup) continue;
    seen[count++] = id;
    char n[16];
    snprintf(n, sizeof(n), "%s%u", out.empty() ? "" : " ", (unsigned)id);
    out += n;
  }
  return out;
}

// Renders one notice as a single line. Only the advertise case reads the payload, and unlike
// msgbus_format_ids it keeps duplicates.
std::string msgbus_format_notice(uint32_t sender, uint32_t mid, const void* payload, size_t len) {
  char line[64];
  switch (mid) {
    case DMS_MID_ADVERTISE: {
      // All words as sent, the bus-wide ones first; the reserved ones
      // (each endpoint's handlers of the notices) and the process-local
      // ones are marked, since no message of another endpoint reaches them.
      const unsigned char* p = static_cast<const unsigned char*>(payload);
      snprintf(line, sizeof(line), "advertise from %u:", (unsigned)sender);
      // Three lists are filled in one pass and joined afterwards. The words 1, 40, 30000 from uid
      // 7 give "advertise from 7: 40 (reserved: 1; in-process: 30000)".
      std::string out = line, reserved, local;
      for (size_t off = 0; off + 4 <= len; off += 4) {
        uint32_t id;
        memcpy(&id, p + off, 4);
        snprintf(line, sizeof(line), " %u", (unsigned)id);
        if (id <= DMS_RESERVED_MAX)
          reserved += line;
        else if (id > DMS_BUS_MID_MAX)
          local += line;
        else
          out += line;
      }
      if (!reserved.empty() || !local.empty()) {
        out += " (";
        if (!reserved.empty()) out += "reserved:" + reserved;
        if (!reserved.empty() && !local.empty()) out += "; ";
        if (!local.empty()) out += "in-process:" + local;
        out += ")";
      }
      return out + "\n";
    }
    case DMS_MID_DELETE:
      snprintf(line, sizeof(line), "delete from %u (the endpoint left)\n", (unsigned)sender);
      return line;
    case DMS_MID_PROBE:
      snprintf(line, sizeof(line), "probe from %u\n", (unsigned)sender);
      return line;
    default:
      snprintf(line, sizeof(line), "notice %u from %u len %zu\n", (unsigned)mid, (unsigned)sender, len);
      return line;
  }
}
