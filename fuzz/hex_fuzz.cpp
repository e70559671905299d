/*
 * mac_to_hex and hex_str_to_bytes on arbitrary text, every buffer on the
 * heap at exactly its size so that ASan sees any access outside it.
 *
 * Input: a byte n (signed, so negative counts are tried too), a scale byte
 * (bit 0: n times 64, for long texts), then the text.  When the text holds
 * at least 2n characters it is passed without a NUL, since nothing past
 * those 2n may be read.  Results are checked by formatting them back.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "libutils.h"

namespace {

int hex_digit(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

char upper(char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; }

void check_mac(const char *text, size_t len)
{
	char *copy = static_cast<char *>(malloc(len + 1));
	memcpy(copy, text, len);
	copy[len] = '\0';
	unsigned char *mac = static_cast<unsigned char *>(malloc(6));
	memset(mac, 0xEE, 6);

	const int r = mac_to_hex(copy, mac);

	/* The model: before each pair at most one dash, then two digits. */
	char digits[12];
	bool ok = true;
	const char *p = copy;
	for (int i = 0; i < 6 && ok; i++) {
		if (*p == '-')
			p++;
		for (int k = 0; k < 2 && ok; k++, p++) {
			ok = hex_digit(static_cast<unsigned char>(*p)) >= 0;
			if (ok)
				digits[2 * i + k] = upper(*p);
		}
	}
	if (r != (ok ? 0 : -1))
		abort();
	if (r == 0) {
		char *formatted = static_cast<char *>(malloc(18));
		if (hex_to_mac(formatted, 18, mac) != 0)
			abort();
		for (int i = 0; i < 6; i++)
			if (formatted[3 * i] != digits[2 * i] ||
			    formatted[3 * i + 1] != digits[2 * i + 1])
				abort();
		free(formatted);
	}
	free(mac);
	free(copy);
}

void check_bytes(const char *text, size_t len, int n)
{
	const size_t need = n > 0 ? 2 * static_cast<size_t>(n) : 0;
	const bool terminated = len < need;
	char *copy = static_cast<char *>(malloc(len + (terminated ? 1 : 0)));
	memcpy(copy, text, len);
	if (terminated)
		copy[len] = '\0';
	const size_t out_size = n > 0 ? static_cast<size_t>(n) : 0;
	unsigned char *out = static_cast<unsigned char *>(malloc(out_size));

	const int r = hex_str_to_bytes(out, copy, n);

	const size_t text_len = strnlen(copy, len);
	bool ok = n >= 0 && text_len >= need;
	for (size_t i = 0; ok && i < need; i++)
		ok = hex_digit(static_cast<unsigned char>(copy[i])) >= 0;
	if (r != (ok ? 0 : -1))
		abort();
	if (r == 0) {
		const int dst_size = 2 * n + 1;
		char *hex = static_cast<char *>(malloc(static_cast<size_t>(dst_size)));
		if (bytes_to_hex_str(out, n, hex, dst_size - 1) != -1)
			abort();
		if (bytes_to_hex_str(out, n, hex, dst_size) != 0)
			abort();
		for (size_t i = 0; i < need; i++)
			if (hex[i] != upper(copy[i]))
				abort();
		if (hex[need] != '\0')
			abort();
		free(hex);
	}
	free(out);
	free(copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	int n = static_cast<int8_t>(data[0]);
	if (data[1] & 1)
		n *= 64;
	const char *text = reinterpret_cast<const char *>(data + 2);
	const size_t len = size - 2;

	check_mac(text, len);
	check_bytes(text, len, n);
	return 0;
}
