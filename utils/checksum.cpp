/*
 * CRC-16/ARC, the Internet checksum, hex text conversions, 64-bit byte
 * swaps and a hex dump of memory.  Pure functions: no allocation, no state.
 */
#include "libutils.h"

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

/* Reflected table of the polynomial 0x8005 (0xA001 bit-reversed). */
struct crc_table {
	uint16_t entry[256];

	constexpr crc_table() : entry()
	{
		for (unsigned i = 0; i < 256; i++) {
			unsigned crc = i;
			for (int bit = 0; bit < 8; bit++)
				crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
			entry[i] = static_cast<uint16_t>(crc);
		}
	}
};

constexpr crc_table kCrcTable;
static_assert(kCrcTable.entry[1] == 0xC0C1, "reflected 0xA001 table");
static_assert(kCrcTable.entry[128] == 0xA001, "reflected 0xA001 table");

uint16_t crc_update(uint16_t crc, const void *data, size_t len)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);

	while (len--)
		crc = static_cast<uint16_t>(kCrcTable.entry[(crc ^ *p++) & 0xFF] ^
					    (crc >> 8));
	return crc;
}

int hex_value(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* Two hex digits at p, high first; -1 if either is not a hex digit. */
int hex_pair(const char *p)
{
	int hi = hex_value(static_cast<unsigned char>(p[0]));
	if (hi < 0)
		return -1;
	int lo = hex_value(static_cast<unsigned char>(p[1]));
	if (lo < 0)
		return -1;
	return hi << 4 | lo;
}

} // namespace

extern "C" {

uint16_t crc16(const void *data, int len)
{
	if (!data || len <= 0)
		return 0;
	return crc_update(0, data, static_cast<size_t>(len));
}

uint16_t crc16_second(const void *data1, int len1, const void *data2,
		      int len2)
{
	if (!data1 || !data2 || len1 <= 0 || len2 <= 0)
		return 0;
	uint16_t crc = crc_update(0, data1, static_cast<size_t>(len1));
	return crc_update(crc, data2, static_cast<size_t>(len2));
}

uint16_t crc16v(const crc16_segment *segments, int count)
{
	if (!segments || count <= 0)
		return 0;
	uint16_t crc = 0;
	for (int i = 0; i < count; i++) {
		if (segments[i].len == 0)
			continue;
		/* A null segment is refused like a null buffer in the other
		 * two forms, rather than dereferenced. */
		if (!segments[i].data)
			return 0;
		crc = crc_update(crc, segments[i].data, segments[i].len);
	}
	return crc;
}

uint16_t checksum(const void *data, int len)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	/* 64 bits: a 32-bit sum could wrap on buffers above 128 KiB. */
	uint64_t sum = 0;

	if (!p)
		len = 0;
	for (; len > 1; len -= 2, p += 2) {
		uint16_t word;
		memcpy(&word, p, sizeof(word)); /* may be unaligned */
		sum += word;
	}
	if (len == 1) {
		const unsigned char last[2] = {p[0], 0};
		uint16_t word;
		memcpy(&word, last, sizeof(word));
		sum += word;
	}
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<uint16_t>(~sum);
}

int mac_to_hex(const char *text, unsigned char *mac)
{
	if (!text || !mac)
		return -1;
	for (int i = 0; i < 6; i++) {
		if (*text == '-')
			text++;
		int byte = hex_pair(text);
		if (byte < 0)
			return -1;
		mac[i] = static_cast<unsigned char>(byte);
		text += 2;
	}
	return 0;
}

int hex_to_mac(char *buf, int size, const unsigned char *mac)
{
	if (!buf || !mac || size < 18)
		return -1;
	snprintf(buf, static_cast<size_t>(size),
		 "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
		 mac[3], mac[4], mac[5]);
	return 0;
}

int bytes_to_hex_str(const unsigned char *data, int n, char *dst, int dstsize)
{
	static const char digits[] = "0123456789ABCDEF";

	/* 64-bit size check: 2n + 1 must not wrap for large n. */
	if (!data || !dst || n < 0 || 2 * static_cast<int64_t>(n) + 1 > dstsize)
		return -1;
	for (int i = 0; i < n; i++) {
		*dst++ = digits[data[i] >> 4];
		*dst++ = digits[data[i] & 0x0F];
	}
	*dst = '\0';
	return 0;
}

int hex_str_to_bytes(unsigned char *out, const char *text, int n)
{
	if (!out || !text || n < 0)
		return -1;
	size_t need = 2 * static_cast<size_t>(n);
	/* Bounded: nothing past the 2n characters is read. */
	if (strnlen(text, need) < need)
		return -1;
	memset(out, 0, static_cast<size_t>(n));
	for (int i = 0; i < n; i++) {
		int byte = hex_pair(text + 2 * i);
		if (byte < 0)
			return -1;
		out[i] = static_cast<unsigned char>(byte);
	}
	return 0;
}

uint64_t htonll(uint64_t x) { return __builtin_bswap64(x); }

uint64_t ntohll(uint64_t x) { return __builtin_bswap64(x); }

int mem_dump(const void *addr, int size)
{
	if (size > 0x4000) {
		printf("\r\nWarning:max segment is 16K, show only first 4K.\r\n");
		size = 4096;
	}
	if (size < 0)
		size = 0; /* nothing to show, like an empty range */
	if (!addr && size > 0)
		return -1; /* nothing readable there */

	const unsigned char *bytes = static_cast<const unsigned char *>(addr);
	const uintptr_t begin = reinterpret_cast<uintptr_t>(addr);
	const uintptr_t end = begin + static_cast<uintptr_t>(size);
	const uintptr_t first_line = begin & ~static_cast<uintptr_t>(15);
	const uintptr_t last_line =
		size ? (end - 1) & ~static_cast<uintptr_t>(15) : first_line;
	int printed = 0;

	for (uintptr_t line = first_line;; line += 16) {
		char text[18];
		int t = 0;

		printf("%08" PRIXPTR ":  ", line);
		for (int i = 0; i < 16; i++) {
			uintptr_t at = line + static_cast<uintptr_t>(i);
			if (at >= begin && at < end) {
				unsigned char c = bytes[at - begin];
				printf("%02X ", c);
				text[t++] = (c >= 0x20 && c <= 0x7F)
						    ? static_cast<char>(c)
						    : '.';
			} else {
				printf("   ");
				text[t++] = ' ';
			}
			if (i == 7) {
				printf("- ");
				text[t++] = ' ';
			}
		}
		text[t] = '\0';
		printed = printf("\t  %s\n", text);
		if (line == last_line)
			break;
	}
	return printed;
}

} // extern "C"
