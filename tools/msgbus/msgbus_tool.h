// msgbus: the bus seen from the shell.  Parsing and printing are apart
// from the socket calls, so the host tests drive every case without a bus.
#ifndef MSGBUS_TOOL_H
#define MSGBUS_TOOL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

enum msgbus_kind { MSGBUS_LIST, MSGBUS_SEND, MSGBUS_LISTEN, MSGBUS_WATCH, MSGBUS_CAPTURE };

enum { MSGBUS_MAX_LISTEN = 64 };

struct msgbus_request {
  msgbus_kind kind;
  bool has_uid;           // send -u: the one destination; listen -i: own uid
  uint32_t uid;
  uint32_t mids[MSGBUS_MAX_LISTEN];  // send: mids[0]; capture: the ids shown
  int mid_count;
  std::string payload;    // send: the bytes to send
  int wait_ms;            // list, send: how long probe replies are collected
  std::string file;       // capture, watch -w: the pcap file, empty for none
  unsigned long count;    // capture -c: stop after this many, 0 never
};

// Reads the arguments after the program name.  0, or -1 with a message
// (without the program name) in err.
int msgbus_parse(int argc, const char* const* argv, msgbus_request* req, std::string* err);

// A bus-wide id (33 to 20480), decimal or 0x hex.
int msgbus_parse_mid(const char* text, uint32_t* mid, std::string* err);

// Hex bytes, two digits each, optionally separated by spaces or colons.
int msgbus_parse_hex(const char* text, std::string* out, std::string* err);

// A received message: a header line, then 16 bytes a line in hex and text.
std::string msgbus_format_message(uint32_t sender, uint32_t mid, const void* payload, size_t len);

// A control notice as watch prints it.
std::string msgbus_format_notice(uint32_t sender, uint32_t mid, const void* payload, size_t len);

// A port that had advertised and is held by no socket any more.
std::string msgbus_format_release(uint32_t port);

// The bus-wide ids (33 to 20480) of an advertisement, in order, each once.
std::string msgbus_format_ids(const void* payload, size_t len);

extern const char msgbus_usage[];

#endif  // MSGBUS_TOOL_H
