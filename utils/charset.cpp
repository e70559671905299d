/*
 * Character set conversion between UTF-8, UCS-2 (16-bit units, low byte
 * first) and GB2312 (EUC-CN), and guesses at which one a byte string is.
 *
 * Bad input never fails loudly: it becomes the unit 0xFFFF or the bytes
 * FF FF, or ends the conversion.  Bytes outside [in, in + inlen) are never
 * read, even where the algorithm looks at "the next byte": one beyond the
 * input reads as the NUL that a well-formed string would have there.  UCS-2
 * buffers are read and written byte by byte: they need not be aligned.
 */
#include <string.h>

#include "charset_tables.h"
#include "libutils.h"

namespace {

/* UTF-8 sequence length by the high four bits of the lead byte. */
const uint8_t kSeqLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};

const uint16_t kBadUnit = 0xFFFF;

/* The GB2312 converters return int16_t counts: larger outputs would wrap. */
const int kMaxGB2312ToUCS2Out = 32766; /* even */
const int kMaxUCS2ToGB2312Out = 32767;

/* The intermediate UCS-2 buffer of the chained conversions. */
const int kChainBuffer = 256;

inline void put_unit(unsigned char *p, unsigned unit)
{
	p[0] = (unsigned char)(unit & 0xFF);
	p[1] = (unsigned char)(unit >> 8);
}

inline bool has_bom(const unsigned char *p, size_t len)
{
	return len > 2 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
}

/*
 * Decodes one sequence at in, of which avail bytes (at least 1) may be read;
 * stores the unit and returns the length consumed.  Continuation bytes are
 * combined with XOR 0x80 and not checked.  A byte past avail reads as NUL,
 * and b2 is not read once b1 is NUL (it may be the terminator).
 */
int decode_utf8(const unsigned char *in, int avail, uint16_t *unit)
{
	unsigned b0 = in[0];
	unsigned b1, b2;

	switch (kSeqLen[b0 >> 4]) {
	case 1:
		*unit = (uint16_t)b0;
		return 1;
	case 2:
		b1 = avail > 1 ? in[1] : 0;
		*unit = b1 == 0 ? kBadUnit
				: (uint16_t)(((b0 & 0x1F) << 6) | (b1 ^ 0x80));
		return 2;
	case 3:
		b1 = avail > 1 ? in[1] : 0;
		b2 = (b1 != 0 && avail > 2) ? in[2] : 0;
		*unit = (b1 == 0 || b2 == 0)
				? kBadUnit
				: (uint16_t)((b0 << 12) | ((b1 ^ 0x80) << 6) |
					     (b2 ^ 0x80));
		return 3;
	case 4:
		*unit = kBadUnit;
		return 4;
	default: /* a continuation byte as lead */
		*unit = kBadUnit;
		return 1;
	}
}

inline int utf8_length(unsigned unit)
{
	return unit <= 0x7F ? 1 : unit <= 0x7FF ? 2 : 3;
}

int encode_utf8(unsigned char *out, unsigned unit)
{
	if (unit <= 0x7F) {
		out[0] = (unsigned char)unit;
		return 1;
	}
	if (unit < 0x800) {
		out[0] = (unsigned char)(0xC0 | (unit >> 6));
		out[1] = (unsigned char)(0x80 | (unit & 0x3F));
		return 2;
	}
	out[0] = (unsigned char)(0xE0 | (unit >> 12));
	out[1] = (unsigned char)(0x80 | ((unit >> 6) & 0x3F));
	out[2] = (unsigned char)(0x80 | (unit & 0x3F));
	return 3;
}

/* Unicode value of the GB2312 code lead/trail, or 0 if it is undefined. */
unsigned gb2312_to_unit(unsigned lead, unsigned trail)
{
	if (lead < 0xA1 || lead > 0xF7 || trail < 0xA1 || trail > 0xFE)
		return 0;
	unsigned row = lead - 0xA1;
	unsigned cell = trail - 0xA1;
	const gb2312_section &s = gSectionTable[row];
	if (s.last < 0)
		return 0;
	unsigned index;
	unsigned slot = charset_gap_slot[row];
	if (slot != CHARSET_NO_GAP) {
		/* Rows with holes: count the defined cells before this one. */
		unsigned before = charset_gap_cell[slot][cell];
		if (before == CHARSET_UNDEFINED_CELL)
			return 0;
		index = s.first + before;
	} else {
		/* A row filled from 0xA1 on, maybe ending early. */
		if (cell > (unsigned)(s.last - s.first))
			return 0;
		index = s.first + cell;
	}
	return gUCS2Table[index];
}

/* No popcount instruction on ARMv5; this avoids a libgcc call. */
inline unsigned popcount32(uint32_t v)
{
	v = v - ((v >> 1) & 0x55555555U);
	v = (v & 0x33333333U) + ((v >> 2) & 0x33333333U);
	v = (v + (v >> 4)) & 0x0F0F0F0FU;
	return (v * 0x01010101U) >> 24;
}

/* GB2312 code (lead << 8 | trail) of a unit, or 0 if GB2312 lacks it. */
unsigned unit_to_gb2312(unsigned unit)
{
	unsigned page = charset_rev_page[unit >> 8];
	if (page == 0)
		return 0;
	unsigned k = (page - 1) * CHARSET_PAGE_WORDS + ((unit >> 5) & 7);
	uint32_t word = charset_rev_bits[k];
	unsigned bit = unit & 31;
	if (((word >> bit) & 1) == 0)
		return 0;
	uint32_t below = word & ((1U << bit) - 1);
	return charset_rev_code[charset_rev_base[k] + popcount32(below)];
}

} // namespace

int charsetUTF8StringLen(const char *text)
{
	if (!text)
		return 0;
	const unsigned char *p = (const unsigned char *)text;
	size_t len = strlen(text);
	size_t pos = has_bom(p, len) ? 3 : 0;
	int count = 0;
	while (pos < len) {
		size_t n = kSeqLen[p[pos] >> 4];
		if (n == 0 || n > len - pos)
			break;
		count++;
		pos += n;
	}
	return count;
}

int charsetUTF8ToUCS2(unsigned char *out, const unsigned char *in)
{
	if (!out || !in)
		return 0;
	uint16_t unit;
	/* At most three bytes, never past a NUL. */
	int len = decode_utf8(in, 3, &unit);
	put_unit(out, unit);
	return len;
}

int charsetUCS2ToUTF8(unsigned char *out, uint16_t unit)
{
	if (!out)
		return 0;
	return encode_utf8(out, unit);
}

int charsetUTF8ToUCS2String(unsigned char *out, int outsize,
			    const unsigned char *in, int inlen)
{
	if (!out || !in)
		return 0;
	if (inlen < 0)
		inlen = 0;
	if (has_bom(in, (size_t)inlen)) {
		in += 3;
		inlen -= 3;
	}
	if (outsize < 2)
		return 0;
	outsize &= ~1;
	if (inlen == 0 || in[0] == 0 || outsize == 2) {
		put_unit(out, 0);
		return 2;
	}

	int written = 0;
	int off = 0;
	for (;;) {
		uint16_t unit;
		int avail = inlen - off;
		int len = decode_utf8(in + off, avail, &unit);
		/* A broken last sequence is dropped; a real U+FFFF is not. */
		if (len >= avail && unit == kBadUnit &&
		    !(avail >= 3 && in[off] == 0xEF && in[off + 1] == 0xBF &&
		      in[off + 2] == 0xBF))
			break;
		put_unit(out + written, unit);
		written += 2;
		off += len;
		if (off >= inlen || in[off] == 0 || written >= outsize - 2)
			break;
	}
	put_unit(out + written, 0);
	return written + 2;
}

int charsetUCS2ToUTF8String(unsigned char *out, int outsize,
			    const unsigned char *in, int inlen)
{
	if (!out || !in || outsize < 1)
		return 0;
	unsigned len = inlen > 0 ? (unsigned)inlen : 0;
	int written = 0;
	/* The first unit is read even when inlen is below 2: its missing
	 * bytes read as zero, so an empty input is an empty text. */
	for (unsigned off = 0;; off += 2) {
		unsigned lo = off < len ? in[off] : 0;
		unsigned hi = off + 1 < len ? in[off + 1] : 0;
		unsigned unit = lo | (hi << 8);
		if (unit == 0)
			break;
		int n = utf8_length(unit);
		if (written + n >= outsize) /* keep room for the NUL */
			break;
		written += encode_utf8(out + written, unit);
		if (off + 2 >= len || written >= outsize - 1)
			break;
	}
	out[written] = 0;
	return written + 1;
}

int16_t charsetGB2312ToUCS2String(unsigned char *out, int outsize,
				  const unsigned char *in, int inlen)
{
	if (!in || !out || inlen <= 0 || outsize < 2)
		return 0;
	if (outsize > kMaxGB2312ToUCS2Out)
		outsize = kMaxGB2312ToUCS2Out;
	outsize &= ~1;

	int written = 0;
	int i = 0;
	while (i < inlen && written < outsize - 2) {
		unsigned b = in[i];
		if (b == 0)
			break;
		if (b < 0x80) {
			put_unit(out + written, b);
			written += 2;
			i++;
			continue;
		}
		bool last = i + 1 >= inlen;
		unsigned unit = last ? 0 : gb2312_to_unit(b, in[i + 1]);
		if (unit != 0) {
			put_unit(out + written, unit);
			written += 2;
			i += 2;
			continue;
		}
		if (last)
			break;
		put_unit(out + written, kBadUnit);
		written += 2;
		i++;
	}
	put_unit(out + written, 0);
	return (int16_t)(written + 2);
}

int16_t charsetUCS2ToGB2312String(unsigned char *out, int outsize,
				  const unsigned char *in, int inlen)
{
	if (!out || outsize <= 1 || !in)
		return 0;
	if (inlen < 2) {
		out[0] = 0;
		return 1;
	}
	if (outsize > kMaxUCS2ToGB2312Out)
		outsize = kMaxUCS2ToGB2312Out;

	int written = 0;
	for (int i = 0; inlen - i >= 2; i += 2) {
		unsigned unit = in[i] | ((unsigned)in[i + 1] << 8);
		if (unit == 0 || written >= outsize - 2)
			break;
		if (unit < 0x80) {
			out[written++] = (unsigned char)unit;
			continue;
		}
		unsigned code = unit_to_gb2312(unit);
		if (code == 0)
			code = 0xFFFF;
		out[written++] = (unsigned char)(code >> 8);
		out[written++] = (unsigned char)(code & 0xFF);
	}
	out[written] = 0;
	return (int16_t)(written + 1);
}

int charsetUTF8ToGB2312String(unsigned char *out, int outsize,
			      const unsigned char *in, int inlen)
{
	unsigned char ucs2[kChainBuffer];
	memset(ucs2, 0, sizeof(ucs2));
	int n = charsetUTF8ToUCS2String(ucs2, kChainBuffer, in, inlen);
	if (n <= 0)
		return 0;
	return charsetUCS2ToGB2312String(out, outsize, ucs2, n);
}

int charsetGB2312ToUTF8String(unsigned char *out, int outsize,
			      const unsigned char *in, int inlen)
{
	unsigned char ucs2[kChainBuffer];
	memset(ucs2, 0, sizeof(ucs2));
	int n = charsetGB2312ToUCS2String(ucs2, kChainBuffer, in, inlen);
	if (n <= 0)
		return 0;
	return charsetUCS2ToUTF8String(out, outsize, ucs2, n);
}

int isUTF8Byte(const unsigned char *p, int remaining)
{
	if (!p || remaining <= 0)
		return 0;
	unsigned b0 = p[0];
	if (b0 <= 0x7E)
		return 1;
	if (b0 >= 0xE0 && b0 <= 0xEF) {
		if (remaining < 2)
			return 0;
		unsigned b1 = p[1];
		unsigned b2 = p[2];
		if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80)
			return 0;
		unsigned v = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) |
			     (b2 & 0x3F);
		return v >= 0x800 ? 3 : 0;
	}
	if (b0 >= 0xC0 && b0 <= 0xDF) {
		unsigned b1 = p[1];
		if ((b1 & 0xC0) != 0x80)
			return 0;
		unsigned v = ((b0 & 0x1F) << 6) | (b1 & 0x3F);
		return v >= 0x80 ? 2 : 0;
	}
	return 0;
}

int isUTF8Bytes(const unsigned char *p, int len)
{
	if (!p || len < 2)
		return 0;
	if (len > 3 && has_bom(p, (size_t)len))
		return 1;
	int score = 0;
	for (int pos = 0; pos < len;) {
		int n = isUTF8Byte(p + pos, len - pos - 1);
		if (n) {
			score += n;
			pos += n;
		} else {
			pos++;
		}
	}
	return score > len / 4 ? 1 : 0;
}

int isGB2312Byte(const unsigned char *p, int remaining)
{
	if (!p || remaining <= 0)
		return 0;
	unsigned lead = p[0];
	unsigned trail = p[1];
	bool row = (lead >= 0xA1 && lead <= 0xA9) || (lead >= 0xB0 && lead <= 0xF7);
	return row && trail >= 0xA1 && trail <= 0xFE ? 2 : 0;
}

int isGB2312Bytes(const unsigned char *p, int len)
{
	if (!p || len < 2)
		return 0;
	if (len > 3 && has_bom(p, (size_t)len))
		return 0;
	int seen = 0;
	for (int pos = 0; pos < len;) {
		if (p[pos] <= 0x7E) {
			pos++;
			continue;
		}
		int remaining = len - pos - 1;
		if (len - pos > 2 && isUTF8Byte(p + pos, remaining) == 3)
			return 0;
		if (isGB2312Byte(p + pos, remaining) == 2) {
			pos += 2;
			seen = 1;
		} else {
			pos++;
		}
	}
	return seen;
}

int utf8_truncate(char *text, int maxlen)
{
	if (!text)
		return 0;
	if (maxlen < 0)
		maxlen = 0;
	size_t len = strnlen(text, (size_t)maxlen + 1);
	if (len <= (size_t)maxlen)
		return (int)len;

	unsigned char *p = (unsigned char *)text;
	int stop = maxlen > 5 ? maxlen - 5 : 0;
	for (int k = maxlen; k >= stop; k--) {
		if ((p[k] & 0xC0) == 0x80)
			continue;
		if (p[k] < 0xFE) {
			p[k] = 0;
			return k;
		}
		break;
	}
	p[maxlen] = 0;
	return maxlen;
}
