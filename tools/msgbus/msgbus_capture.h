// msgbus capture: the bus's datagrams as the netlink monitor device copies
// them, decoded for one line each and written to a pcap file.  Pure code:
// the host tests and the fuzz target drive it without a device.
#ifndef MSGBUS_CAPTURE_H
#define MSGBUS_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

enum msgbus_cap_status {
	MSGBUS_CAP_OK,      // a whole bus message; its CRC good or bad
	MSGBUS_CAP_SHORT,   // too short for the netlink and the bus header
	MSGBUS_CAP_CUT,     // fewer bytes captured than the datagram had
	MSGBUS_CAP_NOT_BUS, // wrong magic number or version
	MSGBUS_CAP_BAD_LEN, // the lengths of the headers and the datagram
			    // disagree
};

// One datagram: the netlink header, then the bus message.
struct msgbus_cap {
	msgbus_cap_status status;
	bool have_header; // the fields below up to msg_len were read
	uint32_t nl_len; // the netlink header's length: the bus message's alone
	uint16_t nl_type;
	uint32_t nl_pid;
	uint32_t magic;
	uint16_t version;
	uint32_t src, dst;
	uint16_t mid, msg_len;
	bool crc_checked; // the whole message was there
	bool crc_ok;
	uint32_t crc, crc_calc;
	const unsigned char *payload; // inside the data given to the parse
	size_t payload_len; // the payload bytes present, at most msg_len
	size_t caplen, wirelen;
	std::string problem; // what is wrong, for every status but OK
};

// data: caplen bytes of a datagram whose full length was wirelen.  Reads
// only inside data, whatever the lengths claim.
void msgbus_cap_parse(const void *data, size_t caplen, size_t wirelen,
		      msgbus_cap *out);

// The line capture prints: time, src -> dst, mid, length, CRC and the first
// payload bytes, or the datagram marked as malformed.
std::string msgbus_cap_format(long sec, long usec, const msgbus_cap &c);

// The name of a reserved or monitor id, or null.
const char *msgbus_cap_mid_name(uint32_t mid);

// CRC-32/BZIP2 as the bus seals its messages.
uint32_t msgbus_cap_crc32(const void *data, size_t len);

// The cooked header in front of every record of a netlink capture, from
// the packet socket's address of the datagram (protocol in network order).
struct msgbus_cooked {
	uint16_t pkttype;
	uint16_t hatype;
	uint16_t halen;
	unsigned char addr[8];
	uint16_t protocol_be;
};

enum {
	MSGBUS_PCAP_SNAPLEN = 65535,
	MSGBUS_LINKTYPE_NETLINK = 253,
	MSGBUS_COOKED_LEN = 16,
	MSGBUS_ARPHRD_NETLINK = 824, // a netlink monitor device's link type
};

// The 24 bytes that begin a pcap file of link type netlink.
std::string msgbus_pcap_file_header();

// One record: the cooked header and at most the snap length of the caplen
// bytes of the datagram (wirelen its full length).
std::string msgbus_pcap_record(uint32_t sec, uint32_t usec,
			       const msgbus_cooked &cooked, const void *data,
			       size_t caplen, size_t wirelen);

#endif // MSGBUS_CAPTURE_H
