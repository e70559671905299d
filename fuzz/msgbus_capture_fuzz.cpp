// msgbus capture's decoding of a captured datagram, on arbitrary bytes.
// The input is [cut][datagram]: cut's low bits shorten the captured part
// below the datagram's full length, as a snap length or a full queue would.
// Checked: every read stays inside the captured bytes (ASan sees the copy's
// end), the payload pointer and length lie inside them, a line is made.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msgbus_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	size_t wirelen = size - 1;
	size_t cut = data[0] & 0x3f;
	size_t caplen = cut < wirelen ? wirelen - cut : 0;
	// Exactly the captured bytes on the heap.
	unsigned char *copy =
		static_cast<unsigned char *>(malloc(caplen ? caplen : 1));
	if (caplen)
		memcpy(copy, data + 1, caplen);
	msgbus_cap c;
	msgbus_cap_parse(copy, caplen, wirelen, &c);
	if (c.have_header) {
		if (c.payload < copy ||
		    (size_t)(c.payload - copy) + c.payload_len > caplen)
			abort();
		if (c.payload_len > c.msg_len)
			abort();
	}
	if ((c.status == MSGBUS_CAP_OK) != c.problem.empty())
		abort();
	if (c.crc_checked != (c.status == MSGBUS_CAP_OK))
		abort();
	std::string line = msgbus_cap_format(0, 0, c);
	if (line.empty() || line.back() != '\n')
		abort();
	msgbus_cooked k{};
	std::string rec = msgbus_pcap_record(0, 0, k, copy, caplen, wirelen);
	if (rec.size() != 32 + caplen)
		abort();
	free(copy);
	return 0;
}
