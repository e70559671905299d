// capture's decoding of datagrams as the monitor device copies them, and
// its pcap framing; the capture itself runs in the VM
// (vm/scenarios/msgbus_capture.sh).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "libmsgbus.h"
#include "msgbus_capture.h"
#include "msgbus_tool.h"

namespace {

// A datagram as a bus endpoint sends it: netlink header (length of the bus
// message alone, sender), the sealed message, padding to four bytes.
std::vector<unsigned char> datagram(uint32_t src, uint32_t dst, uint32_t mid,
				    const std::string &payload)
{
	const uint32_t len = DMS_MSG_LEN((uint32_t)payload.size());
	// Rounds the total up to four bytes: a one-byte payload gives 25 + 16 = 41, padded to 44. The
	// zero fill covers the padding and the netlink fields not set below.
	std::vector<unsigned char> d((len + DMS_NL_HDR_LEN + 3) & ~3u, 0);
	unsigned char *m = d.data() + DMS_NL_HDR_LEN;
	dms_msg_build_header(m, src, dst, mid, (uint32_t)payload.size());
	memcpy(m + DMS_HDR_LEN, payload.data(), payload.size());
	// Sealing comes last because the CRC covers the header and the payload, which must both be in
	// place.
	dms_msg_set_crc(m);
	// Offsets 0 and 12 are where the parse reads nl_len and nl_pid. The length leaves out the
	// netlink header, as the parse demands.
	memcpy(d.data(), &len, 4);
	memcpy(d.data() + 12, &src, 4);
	return d;
}

// The two lengths are separate so that a test can claim a longer datagram than was captured. The
// result's payload points into d, which must stay alive while the payload is read.
msgbus_cap parse(const std::vector<unsigned char> &d, size_t caplen,
		 size_t wirelen)
{
	msgbus_cap c;
	msgbus_cap_parse(d.data(), caplen, wirelen, &c);
	return c;
}

msgbus_cap parse(const std::vector<unsigned char> &d)
{
	return parse(d, d.size(), d.size());
}

// The time part of a line is local time; the tests look at the rest.
std::string tail(const std::string &line)
{
	// The time contains no space, so the first space ends it.
	return line.substr(line.find(' ') + 1);
}

TEST(MsgbusCaptureTest, WholeMessagesGiveTheirFieldsAndCrc)
{
	auto d = datagram(7001, 7002, 40, "hello, capture!!and more");
	msgbus_cap c = parse(d);
	EXPECT_EQ(c.status, MSGBUS_CAP_OK);
	EXPECT_EQ(c.src, 7001u);
	EXPECT_EQ(c.dst, 7002u);
	EXPECT_EQ(c.mid, 40u);
	EXPECT_EQ(c.msg_len, 24u);
	EXPECT_EQ(c.nl_pid, 7001u);
	EXPECT_TRUE(c.crc_ok);
	EXPECT_EQ(
		tail(msgbus_cap_format(0, 5, c)),
		"7001 -> 7002 mid 40 len 24 crc good  68 65 6c 6c 6f 2c 20 63 61 70 74 75 72 65 21 21 ...\n");

	// The CRC agrees with the library's own check.
	unsigned char *m = d.data() + DMS_NL_HDR_LEN;
	// The library is given the bus message alone, without the netlink header or padding, so the
	// length is 24 + 24 = 48.
	EXPECT_EQ(dms_msg_sanity_check(m, DMS_MSG_LEN(24)), 0);
	EXPECT_EQ(c.crc, c.crc_calc);

	// An empty notice, a known id's name; one flipped payload bit.
	c = parse(datagram(9, 0, 3, ""));
	// The temporary datagram is already gone here, leaving c.payload dangling; with payload_len 0
	// the formatter never reads through it.
	EXPECT_EQ(tail(msgbus_cap_format(0, 0, c)),
		  "9 -> 0 mid 3 (probe) len 0 crc good\n");
	// Turns the first payload byte from 0x68 into 0x78. The lengths still agree, so the status
	// stays OK and only the CRC comparison fails.
	d[DMS_NL_HDR_LEN + DMS_HDR_LEN] ^= 0x10;
	c = parse(d);
	EXPECT_EQ(c.status, MSGBUS_CAP_OK);
	EXPECT_FALSE(c.crc_ok);
	char want[128];
	snprintf(want, sizeof(want), "crc BAD (carried %08x, computed %08x)",
		 c.crc, c.crc_calc);
	EXPECT_NE(msgbus_cap_format(0, 0, c).find(want), std::string::npos);
	EXPECT_EQ(msgbus_cap_crc32("", 0), 0u);
	EXPECT_EQ(msgbus_cap_crc32("123456789", 9),
		  0xFC891918u); // CRC-32/BZIP2 check value
}

TEST(MsgbusCaptureTest, ShortCutAndLyingDatagramsAreMarked)
{
	// The total of 244 is already a multiple of four, so there is no padding and a capture of 242
	// bytes really loses part of the CRC.
	auto good = datagram(5000, 0, 34,
			     std::string(204, 'x')); // 244 bytes: 16 + 228
	// A field of the datagram overwritten, in native order.
	auto with = [&](size_t off, uint32_t v, int width) {
		auto d = good;
		unsigned char b[4];
		// Narrowing by value picks the low 16 bits on either byte order, which copying the first
		// two bytes of v would not.
		uint16_t half = (uint16_t)v;
		if (width == 2)
			memcpy(b, &half, 2);
		else
			memcpy(b, &v, 4);
		for (int i = 0; i < width; i++)
			d.at(off + i) = b[i];
		return d;
	};
	// The problem text is matched as a substring, so a row may give only the part that tells its
	// case apart.
	const struct {
		const char *what;
		std::vector<unsigned char> d;
		size_t caplen, wirelen;
		msgbus_cap_status status;
		const char *problem;
	} cases[] = {
		{"empty", good, 0, 0, MSGBUS_CAP_SHORT,
		 "short: 0 bytes, no whole header"},
		{"netlink header only", good, 16, 16, MSGBUS_CAP_SHORT,
		 "short: 16 bytes"},
		{"cut in the bus header", good, 30, 244, MSGBUS_CAP_CUT,
		 "cut: 30 of 244 bytes captured, no whole header"},
		{"cut in the payload", good, 100, 244, MSGBUS_CAP_CUT,
		 "cut: 100 of 244 bytes captured"},
		{"cut before the CRC", good, 242, 244, MSGBUS_CAP_CUT,
		 "cut: 242 of 244"},
		{"wrong magic", with(16, 0x21091820, 4), 244, 244,
		 MSGBUS_CAP_NOT_BUS, "not a bus message: magic 0x21091820"},
		{"wrong version", with(20, 2, 2), 244, 244, MSGBUS_CAP_NOT_BUS,
		 "version 2"},
		{"netlink length with its header", with(0, 244, 4), 244, 244,
		 MSGBUS_CAP_BAD_LEN, "netlink length 244, bus message of 228"},
		{"netlink length huge", with(0, 0xffffffffu, 4), 244, 244,
		 MSGBUS_CAP_BAD_LEN, "netlink length 4294967295"},
		{"msg_len above the datagram", with(16 + 18, 65535, 2), 244,
		 244, MSGBUS_CAP_BAD_LEN, "bus message of 65559"},
		{"datagram longer than the header says", good, 244, 248,
		 MSGBUS_CAP_BAD_LEN,
		 "datagram of 248 bytes, netlink length 228 wants 244"},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.what);
		// A copy of exactly the captured bytes: ASan sees any read past
		// them.
		unsigned char *exact = static_cast<unsigned char *>(
			malloc(k.caplen ? k.caplen : 1));
		memcpy(exact, k.d.data(), k.caplen);
		msgbus_cap c;
		msgbus_cap_parse(exact, k.caplen, k.wirelen, &c);
		EXPECT_EQ(c.status, k.status);
		// No malformed datagram may get as far as the CRC, whose position depends on msg_len.
		EXPECT_FALSE(c.crc_checked);
		EXPECT_NE(c.problem.find(k.problem), std::string::npos)
			<< c.problem;
		std::string line = msgbus_cap_format(0, 0, c);
		EXPECT_NE(line.find(" MALFORMED "), std::string::npos) << line;
		// Without a header the payload pointer stays null and has no offset to check. With msg_len
		// forged to 65535, the length must be clipped to the 244 - 36 = 208 bytes present.
		if (c.have_header) {
			EXPECT_LE((size_t)(c.payload - exact) + c.payload_len,
				  k.caplen);
		}
		free(exact);
	}
	// What can be read of a cut message is still shown.
	msgbus_cap c = parse(good, 100, 244);
	EXPECT_EQ(
		tail(msgbus_cap_format(0, 0, c)),
		"5000 -> 0 mid 34 (log) len 204 MALFORMED cut: 100 of 244 bytes captured\n");
	EXPECT_EQ(c.payload_len, 64u);
}

TEST(MsgbusCaptureTest, PcapFileIsNetlinkWithTheCookedHeader)
{
	std::string f = msgbus_pcap_file_header();
	ASSERT_EQ(f.size(), 24u);
	uint32_t magic, snap, link;
	memcpy(&magic, f.data(), 4);
	memcpy(&snap, f.data() + 16, 4);
	memcpy(&link, f.data() + 20, 4);
	EXPECT_EQ(magic, 0xa1b2c3d4u);
	EXPECT_EQ(snap, 65535u);
	EXPECT_EQ(link, 253u);

	auto d = datagram(7001, 0, 41, "x");
	msgbus_cooked k;
	memset(&k, 0, sizeof(k));
	k.pkttype = 4;
	k.hatype = MSGBUS_ARPHRD_NETLINK;
	k.protocol_be =
		(uint16_t)(30
			   << 8); // 30 in network order on a little-endian host
	// A one-byte payload makes a 44-byte datagram, so the record is 16 + 16 + 44 = 76 bytes and
	// both stored lengths are 60.
	std::string r = msgbus_pcap_record(1700000000, 123456, k, d.data(),
					   d.size(), d.size());
	ASSERT_EQ(r.size(), 16u + 16u + d.size());
	uint32_t w[4];
	memcpy(w, r.data(), 16);
	EXPECT_EQ(w[0], 1700000000u);
	EXPECT_EQ(w[1], 123456u);
	EXPECT_EQ(w[2], 16u + d.size());
	EXPECT_EQ(w[3], 16u + d.size());
	// Written out byte by byte to pin the big-endian order: 824 is 0x0338, stored as 03 38. The
	// last two bytes are protocol_be exactly as it lay in memory.
	const unsigned char cooked[16] = {0, 4, 0x03, 0x38, 0, 0, 0, 0,
					  0, 0, 0,    0,    0, 0, 0, 30};
	EXPECT_EQ(memcmp(r.data() + 16, cooked, 16), 0);
	EXPECT_EQ(memcmp(r.data() + 32, d.data(), d.size()), 0);

	// A cut datagram keeps its full length as the original one.
	r = msgbus_pcap_record(0, 0, k, d.data(), 20, 300);
	memcpy(w, r.data(), 16);
	EXPECT_EQ(w[2], 36u);
	EXPECT_EQ(w[3], 316u);
}

TEST(MsgbusCaptureTest, CaptureArguments)
{
	msgbus_request req;
	std::string err;
	const char *a[] = {"capture", "-w", "/tmp/x.pcap", "-c",
			   "5",       "1",  "34",          "0x48"};
	// Capture takes ids below 33, unlike send and listen, and hex as well as decimal: 0x48 is 72.
	ASSERT_EQ(msgbus_parse(8, a, &req, &err), 0) << err;
	EXPECT_EQ(req.kind, MSGBUS_CAPTURE);
	EXPECT_EQ(req.file, "/tmp/x.pcap");
	EXPECT_EQ(req.count, 5u);
	ASSERT_EQ(req.mid_count, 3);
	EXPECT_EQ(req.mids[0], 1u);
	EXPECT_EQ(req.mids[2], 72u);
	const char *watch[] = {"watch", "-w", "/tmp/w.pcap"};
	ASSERT_EQ(msgbus_parse(3, watch, &req, &err), 0) << err;
	EXPECT_EQ(req.kind, MSGBUS_WATCH);
	EXPECT_EQ(req.file, "/tmp/w.pcap");
	// The request still holds the file and ids of the earlier parses, so the empty values expected
	// below show that each parse resets it.
	const char *plain[] = {"capture"};
	ASSERT_EQ(msgbus_parse(1, plain, &req, &err), 0) << err;
	EXPECT_TRUE(req.file.empty());
	EXPECT_EQ(req.count, 0u);
	EXPECT_EQ(req.mid_count, 0);

	const struct {
		std::vector<const char *> args;
		const char *reason;
	} bad[] = {
		{{"capture", "0"}, "bad id: 0 (1 to 65535)"},
		{{"capture", "65536"}, "bad id: 65536"},
		{{"capture", "-c", "0"}, "bad count: 0"},
		{{"capture", "-w"}, "-w needs a value"},
		{{"capture", "-w", ""}, "-w needs a file name"},
		{{"capture", "-u", "5"}, "unknown option -u"},
		{{"watch", "-c", "5"}, "unknown option -c"},
		{{"watch", "-w", ""}, "watch: -w needs a file name"},
	};
	// The parse must return -1 and name the reason; err is matched as a substring because it may
	// carry a prefix such as the command's name.
	for (const auto &b : bad) {
		EXPECT_EQ(msgbus_parse((int)b.args.size(), b.args.data(), &req,
				       &err),
			  -1)
			<< b.reason;
		EXPECT_NE(err.find(b.reason), std::string::npos)
			<< "got: " << err;
	}
}

} // namespace
