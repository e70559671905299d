/*
 * Every charset converter and detector on arbitrary bytes.
 *
 * Input: two bytes that choose the output size, then the text.  The text is
 * copied into a heap block of exactly its length (and a NUL-terminated copy
 * for the calls that take a string), the output goes into a heap block of
 * exactly the output size, so the sanitizer sees any access outside either.
 * The output is pre-filled: nothing past the count a call reports may change.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "libutils.h"

namespace {

const unsigned char kFill = 0xA5;

#define CHECK(cond)                    \
	do {                           \
		if (!(cond))           \
			__builtin_trap(); \
	} while (0)

const int kMaxOut = 8191;

const unsigned char *fill_block()
{
	static unsigned char block[kMaxOut];
	static bool ready = false;
	if (!ready) {
		memset(block, kFill, sizeof(block));
		ready = true;
	}
	return block;
}

struct Out {
	explicit Out(int size) : size(size), p(new unsigned char[size > 0 ? size : 0]) {}
	void fill() { memset(p.get(), kFill, size > 0 ? (size_t)size : 0); }
	/* The count is within the size and nothing past it was touched. */
	void check(int count) const
	{
		CHECK(count >= 0);
		CHECK(count <= (size > 0 ? size : 0));
		/* One memcmp, not a compare per byte: those are instrumented. */
		if (count < size)
			CHECK(memcmp(p.get() + count, fill_block(), (size_t)(size - count)) == 0);
	}
	int size;
	std::unique_ptr<unsigned char[]> p;
};

typedef int (*converter)(unsigned char *, int, const unsigned char *, int);

int gb2312_to_ucs2(unsigned char *out, int outsize, const unsigned char *in, int inlen)
{
	return charsetGB2312ToUCS2String(out, outsize, in, inlen);
}

int ucs2_to_gb2312(unsigned char *out, int outsize, const unsigned char *in, int inlen)
{
	return charsetUCS2ToGB2312String(out, outsize, in, inlen);
}

struct Conv {
	converter fn;
	int unit; /* 2: UCS-2 output, ended by a 0x0000 unit; 1: bytes and a NUL */
};

const Conv kConverters[] = {
	{charsetUTF8ToUCS2String, 2}, {charsetUCS2ToUTF8String, 1},
	{gb2312_to_ucs2, 2},          {ucs2_to_gb2312, 1},
	{charsetUTF8ToGB2312String, 1}, {charsetGB2312ToUTF8String, 1},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 65536)
		return 0;
	/* 0..8191 bytes of output; the top bit asks for a negative size. */
	int outsize = data[0] | (data[1] & 0x1F) << 8;
	if (data[1] & 0x80)
		outsize = -outsize;
	const int n = (int)(size - 2);

	std::unique_ptr<unsigned char[]> in(new unsigned char[n]);
	memcpy(in.get(), data + 2, (size_t)n);
	std::unique_ptr<char[]> str(new char[n + 1]);
	memcpy(str.get(), data + 2, (size_t)n);
	str[n] = '\0';
	const int slen = (int)strlen(str.get());

	Out out(outsize);
	for (const Conv &c : kConverters) {
		out.fill();
		int r = c.fn(out.p.get(), outsize, in.get(), n);
		out.check(r);
		if (r > 0 && c.unit == 2)
			CHECK(r % 2 == 0 && out.p[r - 2] == 0 && out.p[r - 1] == 0);
		else if (r > 0)
			CHECK(out.p[r - 1] == 0);
	}

	CHECK(charsetUTF8StringLen(str.get()) <= slen);

	/* One sequence at each offset of the string: never past its NUL. */
	Out unit(2);
	for (int i = 0; i < slen; i++) {
		int len = charsetUTF8ToUCS2(unit.p.get(), (const unsigned char *)str.get() + i);
		CHECK(len >= 1 && len <= 4);
	}
	Out utf8(3);
	for (int i = 0; i + 1 < n; i += 2) {
		utf8.fill();
		int len = charsetUCS2ToUTF8(utf8.p.get(), (uint16_t)(in[i] | in[i + 1] << 8));
		CHECK(len >= 1 && len <= 3);
		utf8.check(len);
	}

	for (int i = 0; i < n; i++) {
		int u = isUTF8Byte(in.get() + i, n - i - 1);
		CHECK(u >= 0 && u <= 3 && u <= n - i);
		int g = isGB2312Byte(in.get() + i, n - i - 1);
		CHECK(g == 0 || (g == 2 && i + 2 <= n));
	}
	int u8 = isUTF8Bytes(in.get(), n);
	int gb = isGB2312Bytes(in.get(), n);
	CHECK((u8 == 0 || u8 == 1) && (gb == 0 || gb == 1));

	/* Cutting: the result is a prefix no longer than maxlen. */
	std::unique_ptr<char[]> cut(new char[slen + 1]);
	memcpy(cut.get(), str.get(), (size_t)slen + 1);
	int maxlen = outsize;
	int len = utf8_truncate(cut.get(), maxlen);
	CHECK(len >= 0 && len <= slen && (int)strlen(cut.get()) == len);
	CHECK(len <= (maxlen > 0 ? maxlen : 0));
	CHECK(memcmp(cut.get(), str.get(), (size_t)len) == 0);
	return 0;
}
