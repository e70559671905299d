/*
 * Bus message format: header, CRC-32/BZIP2 trailer, pack and check.
 */
#include "dms_core.h"

#define DMS_CRC_POLY 0x04C11DB7u

/*
 * The routine that folds whole words in, chosen by instruction counts on
 * each target's CPU model.  On little-endian ARMv5 (no byte-reverse, no
 * bit-field extract) a word load XORed into a register kept byte-reversed
 * and four look-ups per word beat both the byte loop and eight look-ups
 * per eight bytes, with half the table; on the 64-bit hosts the eight
 * independent look-ups win.
 */
#if defined(__arm__) && defined(__ARMEL__)
#define DMS_CRC_WORDS 1
#else
#define DMS_CRC_WORDS 0
#endif

/*
 * The byte-wise table: entry i is i in the top byte, stepped eight times.
 * The kernel copy on ARM folds in everything through crc_rev and carries
 * no byte-wise reference, so it goes without.
 */
#if !DMS_CRC_WORDS || !defined(__KERNEL__)
#define DMS_CRC_TABLE0 1
static uint32_t crc_table0[256];
#else
#define DMS_CRC_TABLE0 0
#endif

#if DMS_CRC_WORDS
/*
 * crc_rev[k][i]: the effect of byte i followed by k zero bytes, its bytes
 * reversed, so that a register kept byte-reversed takes a native
 * little-endian word load as it is.
 */
static uint32_t crc_rev[4][256];

static uint32_t crc_swab(uint32_t v)
{
	return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) |
	       (v << 24);
}

/* A word load from the bytes of a message buffer. */
typedef uint32_t __attribute__((__may_alias__)) crc_word_t;
#define crc_t0(i) crc_swab(crc_rev[0][i])
#else
/*
 * crc_table[k][i] is the effect of byte i followed by k + 1 zero bytes,
 * which with crc_table0 lets eight bytes be folded in with eight
 * independent look-ups.
 */
static uint32_t crc_table[7][256];
#define crc_t0(i) crc_table0[i]
#endif

/*
 * x^(8 * 2^k) mod P: the effect of 2^k zero bytes on a register, for the
 * CRC change of a rewritten field (any 16-bit message length behind it).
 */
#define DMS_CRC_ZERO_POWERS 17
static uint32_t crc_zeros[DMS_CRC_ZERO_POWERS];

static dms_once_t crc_once = DMS_ONCE_INIT;

/*
 * a * b mod P, with bit i the coefficient of x^i; a taken from its top
 * bit down, without branches (the masks come from arithmetic shifts).
 */
static uint32_t crc_mulmod(uint32_t a, uint32_t b)
{
	uint32_t acc = 0;
	int i;

	for (i = 0; i < 32; i++) {
		acc = (acc << 1) ^ (DMS_CRC_POLY & (uint32_t)((int32_t)acc >> 31));
		acc ^= b & (uint32_t)((int32_t)a >> 31);
		a <<= 1;
	}
	return acc;
}

static void crc_table_init(void)
{
	uint32_t i, r;
	int bit, k;

	for (i = 0; i < 256; i++) {
		r = i << 24;
		for (bit = 0; bit < 8; bit++)
			r = (r & 0x80000000u) ? (r << 1) ^ DMS_CRC_POLY : r << 1;
#if DMS_CRC_TABLE0
		crc_table0[i] = r;
#endif
#if DMS_CRC_WORDS
		crc_rev[0][i] = crc_swab(r);
#endif
	}
	for (i = 0; i < 256; i++) {
		r = crc_t0(i);
#if DMS_CRC_WORDS
		for (k = 1; k < 4; k++) {
			r = (r << 8) ^ crc_t0(r >> 24);
			crc_rev[k][i] = crc_swab(r);
		}
#else
		for (k = 0; k < 7; k++) {
			r = (r << 8) ^ crc_t0(r >> 24);
			crc_table[k][i] = r;
		}
#endif
	}
	crc_zeros[0] = 0x100u;	/* x^8 */
	for (k = 1; k < DMS_CRC_ZERO_POWERS; k++)
		crc_zeros[k] = crc_mulmod(crc_zeros[k - 1], crc_zeros[k - 1]);
}

#if DMS_CRC_TABLE0
static uint32_t crc_bytes(uint32_t crc, const unsigned char *p, size_t len)
{
	while (len--)
		crc = crc_table0[(*p++ ^ (crc >> 24)) & 0xff] ^ (crc << 8);
	return crc;
}
#endif

#if DMS_CRC_WORDS
/*
 * Four bytes, XORed in as one word, into the byte-reversed register.  Each
 * byte is taken as a byte offset into its table, (r >> s) & 0xff scaled by
 * four in one mask of the shifted register: on ARM that is one AND with a
 * shifted operand (the mask m kept in a register) and a load without a
 * shift, one instruction a look-up fewer than a shift, a mask and a
 * scaled load.
 */
#define CRC_LOOK(t, off) \
	(*(const uint32_t *)(const void *)((const unsigned char *)(t) + (off)))
#define CRC_REV_WORD(r, m) \
	(CRC_LOOK(t3, ((r) << 2) & (m)) ^ CRC_LOOK(t2, ((r) >> 6) & (m)) ^ \
	 CRC_LOOK(t1, ((r) >> 14) & (m)) ^ t0[(r) >> 24])

static uint32_t crc_update(uint32_t crc, const unsigned char *p, size_t len)
{
	const uint32_t *t0 = crc_rev[0], *t1 = crc_rev[1], *t2 = crc_rev[2],
		       *t3 = crc_rev[3];
	const crc_word_t *w, *end;
	uint32_t r = crc_swab(crc);
	uint32_t m = 0xffu << 2;

	/*
	 * Four base registers: left to itself the compiler addresses the
	 * tables from one anchor, an add more per look-up.  The mask too
	 * stays in a register, or the compiler shifts and masks apart.
	 */
	dms_hide_ptr(t0);
	dms_hide_ptr(t1);
	dms_hide_ptr(t2);
	dms_hide_ptr(t3);
	dms_hide_ptr(m);
	while (len && ((uintptr_t)p & 3)) {
		r = t0[(r ^ *p++) & 0xff] ^ (r >> 8);
		len--;
	}
	/* Aligned now: plain word loads, no byte assembly. */
	w = (const crc_word_t *)(const void *)p;
	end = w + (len >> 3) * 2;
	while (w != end) {
		r ^= w[0];
		r = CRC_REV_WORD(r, m);
		r ^= w[1];
		r = CRC_REV_WORD(r, m);
		w += 2;
	}
	len &= 7;
	if (len >= 4) {
		r ^= *w++;
		r = CRC_REV_WORD(r, m);
		len -= 4;
	}
	p = (const unsigned char *)w;
	while (len--)
		r = t0[(r ^ *p++) & 0xff] ^ (r >> 8);
	return crc_swab(r);
}
#else
/* Bytes are read one by one: no alignment or byte-order assumption. */
static uint32_t crc_update(uint32_t crc, const unsigned char *p, size_t len)
{
	while (len >= 8) {
		crc ^= (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 |
		       (uint32_t)p[2] << 8 | p[3];
		crc = crc_table[6][crc >> 24] ^
		      crc_table[5][(crc >> 16) & 0xff] ^
		      crc_table[4][(crc >> 8) & 0xff] ^
		      crc_table[3][crc & 0xff] ^
		      crc_table[2][p[4]] ^ crc_table[1][p[5]] ^
		      crc_table[0][p[6]] ^ crc_table0[p[7]];
		p += 8;
		len -= 8;
	}
	return crc_bytes(crc, p, len);
}
#endif

#ifndef __KERNEL__
/* The byte-wise reference; the tests hold dms_msg_crc32 to it. */
uint32_t dms_msg_crc32_bytewise(const void *data, size_t len)
{
	dms_once(&crc_once, crc_table_init);
	return crc_bytes(0xFFFFFFFFu, data, len) ^ 0xFFFFFFFFu;
}
#endif

uint32_t dms_msg_crc32(const void *data, size_t len)
{
	dms_once(&crc_once, crc_table_init);
	return crc_update(0xFFFFFFFFu, data, len) ^ 0xFFFFFFFFu;
}

/* CRC of a message as if its trailer were zero, without touching it. */
static uint32_t msg_crc(const unsigned char *msg, uint32_t msg_len)
{
	static const uint32_t zero;
	uint32_t crc;

	dms_once(&crc_once, crc_table_init);
	crc = crc_update(0xFFFFFFFFu, msg, DMS_HDR_LEN + msg_len);
	crc = crc_update(crc, (const unsigned char *)&zero, DMS_CRC_LEN);
	return crc ^ 0xFFFFFFFFu;
}

/*
 * CRC-32 is linear: when the four dst bytes of a sealed message change by
 * d (the XOR of old and new), its CRC changes by the CRC, from a zero
 * register, of d followed by the bytes behind the field taken as zeros,
 * that is d * x^(8 * (4 + n)) mod P for n bytes behind; init and final
 * XOR cancel out.  The power depends on the length alone: it is computed
 * once per message, in O(log n) products, and each re-address then costs
 * one product.
 */
uint32_t dms_msg_dst_weight(uint32_t msg_len)
{
	uint32_t e = DMS_MSG_LEN(msg_len) - DMS_OFF_DST, w = 1;
	int k;

	dms_once(&crc_once, crc_table_init);
	for (k = 0; e && k < DMS_CRC_ZERO_POWERS; k++, e >>= 1)
		if (e & 1)
			w = crc_mulmod(w, crc_zeros[k]);
	return w;
}

/*
 * A sealed message (as dms_msg_set_crc left it) to another dst, with the
 * weight of its length: the CRC is corrected for the four changed bytes
 * instead of computed again over the whole message, which is what makes
 * a fan-out to many neighbours cheap.  The result equals
 * dms_msg_set_crc's.
 */
void dms_msg_readdress(void *msg, uint32_t dst, uint32_t weight)
{
	unsigned char d[4];
	uint32_t len, crc, dbe;

	len = dms_get16(msg, DMS_OFF_LEN);
	dms_put32(d, 0, dms_get32(msg, DMS_OFF_DST) ^ dst);
	/* The bytes most significant first, as the CRC takes them. */
	dbe = (uint32_t)d[0] << 24 | (uint32_t)d[1] << 16 |
	      (uint32_t)d[2] << 8 | d[3];
	crc = dms_get32(msg, DMS_HDR_LEN + len) ^ crc_mulmod(dbe, weight);
	dms_put32(msg, DMS_OFF_DST, dst);
	dms_put32(msg, DMS_HDR_LEN + len, crc);
}

int dms_msg_build_header(void *msg, uint32_t src, uint32_t dst, uint32_t mid,
			 uint32_t msg_len)
{
	if (!msg)
		return DMS_ERR_PARAM;
	dms_put32(msg, DMS_OFF_MAGIC, DMS_MAGIC);
	dms_put16(msg, DMS_OFF_VERSION, DMS_VERSION);
	dms_put32(msg, DMS_OFF_SRC, src);
	dms_put32(msg, DMS_OFF_DST, dst);
	dms_put16(msg, DMS_OFF_MID, (uint16_t)mid);
	dms_put16(msg, DMS_OFF_LEN, (uint16_t)msg_len);
	return 0;
}

int dms_msg_set_crc(void *msg)
{
	uint32_t len;

	if (!msg) {
		DMS_PR("message unprepared for calculate crc\n");
		return DMS_ERR_PARAM;
	}
	len = dms_get16(msg, DMS_OFF_LEN);
	dms_put32(msg, DMS_HDR_LEN + len, msg_crc(msg, len));
	return 0;
}

/*
 * A field is only read when it lies inside recv_len bytes, so a caller may
 * pass a buffer of exactly the received size, however short.  A field cut
 * off by the end does not hold the right value: a datagram too short for
 * its magic number fails as a wrong magic number, as the checks go in
 * order.
 */
int dms_msg_sanity_check(void *msg, uint32_t recv_len)
{
	uint32_t len = 0;

	if (!msg)
		return DMS_ERR_PARAM;
	if (recv_len < 4 || dms_get32(msg, DMS_OFF_MAGIC) != DMS_MAGIC) {
		DMS_PR("receive message with wrong magic number\n");
		return DMS_ERR_FORMAT;
	}
	if (recv_len < 6 || dms_get16(msg, DMS_OFF_VERSION) != DMS_VERSION) {
		DMS_PR("receive message with wrong dms version\n");
		return DMS_ERR_FORMAT;
	}
	if (recv_len >= DMS_HDR_LEN)
		len = dms_get16(msg, DMS_OFF_LEN);
	if (recv_len < DMS_MSG_LEN(0) || recv_len != DMS_MSG_LEN(len)) {
		DMS_PR("receive message with wrong length\n");
		DMS_PR("hdr->msg_len[%u]; DMS_MSG_LEN(hdr->msg_len)[%zu];recv_msg_len[%u]\n",
		       len, (size_t)DMS_MSG_LEN(len), recv_len);
		return DMS_ERR_LENGTH;
	}
	if (msg_crc(msg, len) != dms_get32(msg, DMS_HDR_LEN + len)) {
		DMS_PR("receive message with wrong CRC\n");
		return DMS_ERR_CRC;
	}
	return 0;
}

int dms_pack_msg(void *buf, uint32_t src, uint32_t mid, const void *payload,
		 uint32_t len, uint32_t dst)
{
	int ret;

	if (len > DMS_MAX_PAYLOAD || !buf) {
		DMS_PR("params sanity check failed\n");
		return DMS_ERR_PARAM;
	}
	if (!payload)
		len = 0;
	/* Same message for a further neighbour: re-address, keep payload. */
	if (dms_get32(buf, DMS_OFF_MAGIC) == DMS_MAGIC &&
	    dms_get16(buf, DMS_OFF_VERSION) == DMS_VERSION &&
	    dms_get16(buf, DMS_OFF_MID) == mid &&
	    dms_get16(buf, DMS_OFF_LEN) == len &&
	    dms_get32(buf, DMS_OFF_SRC) == src) {
		dms_put32(buf, DMS_OFF_DST, dst);
	} else {
		dms_msg_build_header(buf, src, dst, mid, len);
		if (len > 0)
			memcpy((unsigned char *)buf + DMS_HDR_LEN, payload,
			       len);
	}
	ret = dms_msg_set_crc(buf);
	return ret < 0 ? ret : 0;
}
