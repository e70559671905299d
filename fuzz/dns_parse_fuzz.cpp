/*
 * The two answer parsers on arbitrary datagrams and question lengths.
 *
 * Input: two bytes of question length (signed, big-endian, so negative and
 * oversized lengths are tried too), one byte of output room (0-15), then
 * the datagram.  The datagram and the output array sit on the heap at
 * exactly their sizes, so that ASan sees any read past the bytes received
 * and any write past the room given.
 *
 * Checks beyond the sanitizers: the count never exceeds the room, the
 * addresses found with a smaller room are the first ones found with a
 * larger room, and the forms without a length read one receive buffer.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "libutils.h"

namespace {

/* Parses with room max; returns a heap copy of what was found. */
uint32_t *parse(const unsigned char *pkt, int len, int qlen, unsigned max,
		unsigned *count)
{
	uint32_t *out = static_cast<uint32_t *>(malloc(max ? max * 4 : 1));
	if (max)
		memset(out, 0xEE, max * 4);
	*count = get_muti_ip_addr_from_response_pkt_len(pkt, len, qlen, out, max);
	if (*count > max)
		abort();
	return out;
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	int qlen = (int16_t)(uint16_t)((data[0] << 8) | data[1]);
	unsigned room = data[2] & 0x0F;
	data += 3;
	size -= 3;

	/* An empty datagram still gets a buffer of its own. */
	unsigned char *pkt = static_cast<unsigned char *>(malloc(size ? size : 1));
	memcpy(pkt, data, size);
	const int len = (int)size;

	unsigned n_small = 0, n_big = 0;
	uint32_t *small = parse(pkt, len, qlen, room, &n_small);
	uint32_t *big = parse(pkt, len, qlen, DNS_CACHE_ADDRS * 2, &n_big);
	if (n_small > n_big || memcmp(small, big, n_small * 4) != 0)
		abort();
	free(small);
	free(big);

	(void)dns_query_ip_len(pkt, len, qlen);
	/* Fewer bytes than the buffer holds: still nothing past len is read
	 * (shows up as a different result only if it were). */
	if (len > 0) {
		uint32_t a = dns_query_ip_len(pkt, len - 1, qlen);
		size_t n = (size_t)len - 1;
		unsigned char *shorter =
			static_cast<unsigned char *>(malloc(n ? n : 1));
		memcpy(shorter, pkt, n);
		if (dns_query_ip_len(shorter, len - 1, qlen) != a)
			abort();
		free(shorter);
	}
	/* The plain forms over a receive buffer holding the datagram: they
	 * read nothing past the buffer, and find what the bounded forms find
	 * in the whole buffer. */
	if (size <= DNS_RECV_BUF_LEN) {
		unsigned char *rx =
			static_cast<unsigned char *>(calloc(1, DNS_RECV_BUF_LEN));
		memcpy(rx, pkt, size);
		uint32_t p8[DNS_CACHE_ADDRS], b8[DNS_CACHE_ADDRS];
		unsigned np = get_muti_ip_addr_from_response_pkt(rx, qlen, p8, DNS_CACHE_ADDRS);
		unsigned nb = get_muti_ip_addr_from_response_pkt_len(
			rx, DNS_RECV_BUF_LEN, qlen, b8, DNS_CACHE_ADDRS);
		if (np != nb || memcmp(p8, b8, np * 4) != 0 ||
		    dns_query_ip(rx, qlen) != dns_query_ip_len(rx, DNS_RECV_BUF_LEN, qlen))
			abort();
		free(rx);
	}
	/* Null packet and null output are refused, not read. */
	uint32_t one;
	if (get_muti_ip_addr_from_response_pkt_len(nullptr, len, qlen, &one, 1) != 0 ||
	    get_muti_ip_addr_from_response_pkt_len(pkt, len, qlen, nullptr, 4) != 0 ||
	    dns_query_ip_len(nullptr, len, qlen) != 0)
		abort();
	free(pkt);
	return 0;
}
