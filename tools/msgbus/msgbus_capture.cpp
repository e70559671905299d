// Decoding and pcap framing of captured bus datagrams.  Every read is
// bounded by the bytes captured: the lengths in a datagram are what is
// being checked, never what a read trusts.
#include "msgbus_capture.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "libmsgbus.h"

namespace {

// Decodes raw captured netlink datagrams into records, renders those as text lines, and frames the
// same raw bytes for a pcap file. msgbus_cap_parse fills a msgbus_cap and msgbus_cap_format turns
// that into one line; the pcap functions take the bytes directly and need no parse first. The
// payload pointer in a msgbus_cap points into the caller's buffer, so that buffer must outlive the
// formatting. Apart from constant tables nothing is kept between calls.
const size_t kNlHdr = DMS_NL_HDR_LEN;

// Copying avoids an unaligned or wrongly typed load from the capture buffer; the value is taken in
// the host's byte order.
uint32_t rd32(const unsigned char *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

uint16_t rd16(const unsigned char *p)
{
	uint16_t v;
	memcpy(&v, p, 2);
	return v;
}

struct crc_table {
	uint32_t t[256];
	// Entry i is what a register holding only i in its top byte becomes after eight shifts, top
	// bit first. For i = 1, seven shifts give 0x80000000 and the eighth drops that bit and leaves
	// 0x04C11DB7.
	crc_table()
	{
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t r = i << 24;
			for (int k = 0; k < 8; k++)
				r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u
						      : r << 1;
			t[i] = r;
		}
	}
};

// Neither sets the starting value nor inverts the result, so calls can be chained over separate
// pieces as if they lay in one buffer. The callers do both.
uint32_t crc_step(uint32_t reg, const unsigned char *p, size_t len)
{
	static const crc_table table;
	for (size_t i = 0; i < len; i++)
		reg = table.t[(p[i] ^ (reg >> 24)) & 0xff] ^ (reg << 8);
	return reg;
}

// Each argument reaches snprintf as unsigned long, so a format may use only %lu or %lx style
// conversions, three at most. Text beyond 127 characters is cut off.
std::string fmt(const char *f, unsigned long a, unsigned long b = 0,
		unsigned long c = 0)
{
	char line[128];
	snprintf(line, sizeof(line), f, a, b, c);
	return line;
}

} // namespace

uint32_t msgbus_cap_crc32(const void *data, size_t len)
{
	if (len == 0)
		return 0;
	return crc_step(0xffffffffu, static_cast<const unsigned char *>(data),
			len) ^
	       0xffffffffu;
}

const char *msgbus_cap_mid_name(uint32_t mid)
{
	switch (mid) {
	case DMS_MID_ADVERTISE:
		return "advertise";
	case DMS_MID_DELETE:
		return "delete";
	case DMS_MID_PROBE:
		return "probe";
	case 34:
		return "log";
	case 38:
		return "control";
	case 61:
		return "stream-state";
	case 68:
		return "heartbeat";
	case 69:
		return "module-status";
	case 70:
		return "recovery-register";
	case 71:
		return "exception";
	case 72:
		return "exception-notice";
	case MSG_MID_SAVE_LOG:
		return "save-log";
	default:
		return nullptr;
	}
}

void msgbus_cap_parse(const void *data, size_t caplen, size_t wirelen,
		      msgbus_cap *out)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	msgbus_cap c{};
	c.caplen = caplen;
	// A full length below the captured one is raised to it, so the datagram counts as cut exactly
	// when the two differ.
	c.wirelen = wirelen < caplen ? caplen : wirelen;
	const bool cut = c.wirelen > caplen;
	// This check covers the fixed-offset header reads below and keeps the later subtractions of
	// header sizes from wrapping below zero.
	if (!p || caplen < kNlHdr + DMS_HDR_LEN) {
		c.status = cut ? MSGBUS_CAP_CUT : MSGBUS_CAP_SHORT;
		c.problem = fmt(
			cut ? "cut: %lu of %lu bytes captured, no whole header"
			    : "short: %lu bytes, no whole header",
			(unsigned long)caplen, (unsigned long)c.wirelen);
		*out = c;
		return;
	}
	c.nl_len = rd32(p);
	c.nl_type = rd16(p + 4);
	c.nl_pid = rd32(p + 12);
	const unsigned char *m = p + kNlHdr;
	c.magic = rd32(m);
	c.version = rd16(m + 4);
	c.src = rd32(m + 8);
	c.dst = rd32(m + 12);
	c.mid = rd16(m + 16);
	c.msg_len = rd16(m + 18);
	c.have_header = true;
	const size_t avail = caplen - kNlHdr; // bus message bytes present
	size_t in_payload = avail - DMS_HDR_LEN;
	c.payload = m + DMS_HDR_LEN;
	// The payload length is clipped to what was captured: 100 bytes of a datagram whose msg_len is
	// 204 leave 100 - 16 - 20 = 64.
	c.payload_len = in_payload < c.msg_len ? in_payload : c.msg_len;
	if (c.magic != DMS_MAGIC || c.version != DMS_VERSION) {
		c.status = MSGBUS_CAP_NOT_BUS;
		c.problem = fmt("not a bus message: magic %#lx version %lu",
				c.magic, c.version);
		*out = c;
		return;
	}
	// The bus's netlink length is the bus message's alone; the datagram is
	// that plus the header, padded to four bytes.
	const unsigned long long want =
		DMS_MSG_LEN((unsigned long long)c.msg_len);
	// Computed in 64 bits so that a netlink length near the 32-bit maximum cannot wrap to a small
	// size. A length of 228 gives 228 + 16 = 244, already a multiple of four.
	const unsigned long long space =
		((unsigned long long)c.nl_len + kNlHdr + 3) & ~3ull;
	// Contradictory lengths are reported before a cut, since the captured size says nothing useful
	// until the headers agree. The cut test then looks at the message alone, so a capture missing
	// only the final padding still counts as whole.
	if (c.nl_len != want) {
		c.status = MSGBUS_CAP_BAD_LEN;
		c.problem = fmt(
			"bad length: netlink length %lu, bus message of %lu",
			c.nl_len, (unsigned long)want);
	} else if (space != c.wirelen) {
		c.status = MSGBUS_CAP_BAD_LEN;
		c.problem = fmt(
			"bad length: datagram of %lu bytes, netlink length %lu wants %lu",
			(unsigned long)c.wirelen, c.nl_len,
			(unsigned long)space);
	} else if (avail < want) {
		c.status = MSGBUS_CAP_CUT;
		c.problem =
			fmt("cut: %lu of %lu bytes captured",
			    (unsigned long)caplen, (unsigned long)c.wirelen);
	} else {
		c.status = MSGBUS_CAP_OK;
	}
	if (c.status == MSGBUS_CAP_OK) {
		// Sealed over the whole message with the CRC bytes as zero.
		const size_t body = DMS_HDR_LEN + c.msg_len;
		static const unsigned char zero[4] = {0, 0, 0, 0};
		c.crc = rd32(m + body);
		// The four zero bytes stand in for the CRC field through a second chained step, which
		// leaves the captured data unmodified.
		c.crc_calc = crc_step(crc_step(0xffffffffu, m, body), zero, 4) ^
			     0xffffffffu;
		c.crc_checked = true;
		c.crc_ok = c.crc == c.crc_calc;
	}
	*out = c;
}

std::string msgbus_cap_format(long sec, long usec, const msgbus_cap &c)
{
	char line[256];
	struct tm tm;
	time_t t = (time_t)sec;
	if (!localtime_r(&t, &tm))
		memset(&tm, 0, sizeof(tm));
	int n = snprintf(line, sizeof(line), "%02d:%02d:%02d.%06ld ",
			 tm.tm_hour, tm.tm_min, tm.tm_sec, usec);
	std::string out(line, n);
	// For a datagram that is not a bus message the decoded numbers mean nothing, so only the
	// problem text is printed.
	if (c.have_header && c.status != MSGBUS_CAP_NOT_BUS) {
		const char *name = msgbus_cap_mid_name(c.mid);
		n = snprintf(line, sizeof(line), "%u -> %u mid %u%s%s%s len %u",
			     (unsigned)c.src, (unsigned)c.dst, (unsigned)c.mid,
			     name ? " (" : "", name ? name : "",
			     name ? ")" : "", (unsigned)c.msg_len);
		out.append(line, n);
	}
	if (c.status != MSGBUS_CAP_OK)
		return out +
		       (c.have_header && c.status != MSGBUS_CAP_NOT_BUS ? " "
									: "") +
		       "MALFORMED " + c.problem + "\n";
	if (c.crc_ok) {
		out += " crc good";
	} else {
		n = snprintf(line, sizeof(line),
			     " crc BAD (carried %08x, computed %08x)",
			     (unsigned)c.crc, (unsigned)c.crc_calc);
		out.append(line, n);
	}
	if (c.payload_len > 0) {
		// This space and the one leading each byte make the double gap between the CRC and the
		// payload.
		out += " ";
		const size_t show = c.payload_len < 16 ? c.payload_len : 16;
		for (size_t i = 0; i < show; i++) {
			n = snprintf(line, sizeof(line), " %02x", c.payload[i]);
			out.append(line, n);
		}
		if (c.payload_len > show)
			out += " ...";
	}
	return out + "\n";
}

namespace {

void put32(std::string *s, uint32_t v)
{
	s->append(reinterpret_cast<const char *>(&v), 4);
}
void put16(std::string *s, uint16_t v)
{
	s->append(reinterpret_cast<const char *>(&v), 2);
}
void put16_be(std::string *s, uint16_t v)
{
	s->push_back((char)(v >> 8));
	s->push_back((char)(v & 0xff));
}

} // namespace

std::string msgbus_pcap_file_header()
{
	// Native byte order and microseconds: readers learn both from the
	// magic.
	std::string s;
	put32(&s, 0xa1b2c3d4u);
	put16(&s, 2);
	put16(&s, 4);
	put32(&s, 0); // time zone
	put32(&s, 0); // accuracy
	put32(&s, MSGBUS_PCAP_SNAPLEN);
	put32(&s, MSGBUS_LINKTYPE_NETLINK);
	return s;
}

std::string msgbus_pcap_record(uint32_t sec, uint32_t usec,
			       const msgbus_cooked &cooked, const void *data,
			       size_t caplen, size_t wirelen)
{
	const size_t room = MSGBUS_PCAP_SNAPLEN - MSGBUS_COOKED_LEN;
	// The snap length includes the cooked header, so at most 65535 - 16 = 65519 datagram bytes are
	// kept.
	const size_t keep = caplen < room ? caplen : room;
	if (wirelen < caplen)
		wirelen = caplen;
	std::string s;
	put32(&s, sec);
	put32(&s, usec);
	// Both lengths count the cooked header: 20 captured bytes of a 300-byte datagram are recorded
	// as 36 and 316.
	put32(&s, (uint32_t)(keep + MSGBUS_COOKED_LEN));
	put32(&s, (uint32_t)(wirelen + MSGBUS_COOKED_LEN));
	// The cooked header is big-endian but for the protocol, which the
	// packet socket gives in network order already.
	put16_be(&s, cooked.pkttype);
	put16_be(&s, cooked.hatype);
	put16_be(&s, cooked.halen);
	// All eight address bytes are written whatever halen says, which keeps the header at 2 + 2 + 2
	// + 8 + 2 = 16 bytes.
	s.append(reinterpret_cast<const char *>(cooked.addr), 8);
	s.append(reinterpret_cast<const char *>(&cooked.protocol_be), 2);
	if (keep)
		s.append(static_cast<const char *>(data), keep);
	return s;
}
