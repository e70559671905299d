/*
 * The address validators and valid_domain on arbitrary values and names.
 *
 * Input: mtu (2 bytes), ip, mask and gateway (4 bytes each, taken as
 * network order), then the name.  The name is copied to the heap at
 * exactly its length plus the terminator, so a read past it is caught (a
 * NUL inside the input ends the name early).
 * Each result is checked against a small model written from the rules.
 */
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libutils.h"

namespace {

uint32_t get32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

bool model_mask(uint32_t mask)
{
	uint32_t m = ntohl(mask);
	if (m == 0)
		return false;
	int ones = 0;
	while (ones < 32 && (m & (0x80000000u >> ones)))
		ones++;
	return ones == 32 || (m << ones) == 0;
}

/* The rule as two field scans: the whole name must be one field of
 * [A-Za-z0-9_.-] (white space after it ends the scan), and each label a
 * field of 1 to 63 characters up to the next dot, with no trailing dot. */
bool model_domain(const char *s)
{
	size_t len = strlen(s);
	if (len > 255)
		return false;
	char a[255], b[255];
	memset(a, 0, sizeof(a));
	memset(b, 0, sizeof(b));
	if (sscanf(s, "%254[A-Za-z0-9_.-]%254s", a, b) != 1)
		return false;
	size_t pos = 0;
	while (pos < len) {
		memset(a, 0, sizeof(a));
		if (sscanf(s + pos, "%254[^.]%254s", a, b) < 1)
			return false;
		size_t label = strlen(a);
		if (label < 1 || label > 63)
			return false;
		pos += label + 1;
		if (pos == len)
			return false;
	}
	return true;
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 14)
		return 0;
	int mtu = (int)((data[0] << 8) | data[1]);
	uint32_t ip = get32(data + 2), mask = get32(data + 6),
		 gw = get32(data + 10);
	data += 14;
	size -= 14;

	unsigned o = ntohl(ip) >> 24;
	int cls = ip_network_id(ip);
	if (cls != (o < 128 ? 'A' : o < 192 ? 'B' : o < 224 ? 'C' : o < 240 ? 'D' : 'E'))
		abort();
	if (valid_ip_addr(ip) != (o != 0 && o != 127 && o < 240))
		abort();
	if (is_multi_ip(ip) != (o >= 224 && o <= 239))
		abort();
	if (valid_mask(mask) != (int)model_mask(mask))
		abort();

	int pair = valid_ip_mask_pair(ip, mask);
	if (pair != 0 && pair != 1)
		abort();
	if (pair) {
		/* Never the network's own address or its broadcast. */
		uint32_t h = ntohl(ip), m = ntohl(mask);
		if ((h & ~m) == 0 || (h & ~m) == ~m || !valid_ip_addr(ip) ||
		    is_multi_ip(ip))
			abort();
	}
	int param = check_valid_param(mtu, ip, mask, gw);
	bool gw_ok = gw == 0 || (valid_ip_addr(gw) && !is_multi_ip(gw));
	bool want = mtu >= 576 && mtu <= 1500 && valid_mask(mask) && pair &&
		    gw_ok;
	if (param != (want ? 0 : -1))
		abort();
	/* The low bits of mtu go negative too. */
	if (check_valid_param(-mtu - 1, ip, mask, gw) != -1)
		abort();

	char *name = static_cast<char *>(malloc(size + 1));
	memcpy(name, data, size);
	name[size] = '\0';
	if (valid_domain(name) != (int)model_domain(name))
		abort();
	free(name);
	if (valid_domain(nullptr) != 0)
		abort();
	return 0;
}
