/*
 * Bus message format: header, CRC-32/BZIP2 trailer, pack and check.
 */
#include "dms_core.h"

#define DMS_CRC_POLY 0x04C11DB7u

/*
 * crc_table[0] is the byte-wise table; crc_table[k][i] is the effect of
 * byte i followed by k zero bytes, which lets eight bytes be folded in
 * with eight independent look-ups.
 */
static uint32_t crc_table[8][256];
static dms_once_t crc_once = DMS_ONCE_INIT;

static void crc_table_init(void)
{
	uint32_t i, r;
	int bit, k;

	for (i = 0; i < 256; i++) {
		r = i << 24;
		for (bit = 0; bit < 8; bit++)
			r = (r & 0x80000000u) ? (r << 1) ^ DMS_CRC_POLY : r << 1;
		crc_table[0][i] = r;
	}
	for (k = 1; k < 8; k++)
		for (i = 0; i < 256; i++) {
			r = crc_table[k - 1][i];
			crc_table[k][i] = (r << 8) ^ crc_table[0][r >> 24];
		}
}

static uint32_t crc_bytes(uint32_t crc, const unsigned char *p, size_t len)
{
	while (len--)
		crc = crc_table[0][(*p++ ^ (crc >> 24)) & 0xff] ^ (crc << 8);
	return crc;
}

/* Bytes are read one by one: no alignment or byte-order assumption. */
static uint32_t crc_update(uint32_t crc, const unsigned char *p, size_t len)
{
	while (len >= 8) {
		crc ^= (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 |
		       (uint32_t)p[2] << 8 | p[3];
		crc = crc_table[7][crc >> 24] ^
		      crc_table[6][(crc >> 16) & 0xff] ^
		      crc_table[5][(crc >> 8) & 0xff] ^
		      crc_table[4][crc & 0xff] ^
		      crc_table[3][p[4]] ^ crc_table[2][p[5]] ^
		      crc_table[1][p[6]] ^ crc_table[0][p[7]];
		p += 8;
		len -= 8;
	}
	return crc_bytes(crc, p, len);
}

/* The byte-wise reference; the tests hold dms_msg_crc32 to it. */
uint32_t dms_msg_crc32_bytewise(const void *data, size_t len)
{
	dms_once(&crc_once, crc_table_init);
	return crc_bytes(0xFFFFFFFFu, data, len) ^ 0xFFFFFFFFu;
}

uint32_t dms_msg_crc32(const void *data, size_t len)
{
	dms_once(&crc_once, crc_table_init);
	return crc_update(0xFFFFFFFFu, data, len) ^ 0xFFFFFFFFu;
}

/* CRC of a message as if its trailer were zero, without touching it. */
static uint32_t msg_crc(const unsigned char *msg, uint32_t msg_len)
{
	static const unsigned char zero[DMS_CRC_LEN];
	uint32_t crc;

	dms_once(&crc_once, crc_table_init);
	crc = crc_update(0xFFFFFFFFu, msg, DMS_HDR_LEN + msg_len);
	crc = crc_bytes(crc, zero, sizeof(zero));
	return crc ^ 0xFFFFFFFFu;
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
