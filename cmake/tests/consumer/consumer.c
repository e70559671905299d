/*
 * Links both libraries through their installed headers and calls them:
 * a bus message built, sealed and checked, and a CRC over two pieces
 * equal to the CRC over the whole.  Exit status 0 when all hold.
 */
#include <stdio.h>
#include <string.h>

#include "libmsgbus.h"
#include "libutils.h"

int main(void)
{
	unsigned char msg[DMS_MSG_LEN(4)];
	int rc;

	memset(msg, 0, sizeof(msg));
	memcpy(msg + DMS_HDR_LEN, "ping", 4);
	if (dms_msg_build_header(msg, 1, 2, DMS_MID_ADVERTISE, 4) != 0 ||
	    dms_msg_set_crc(msg) != 0) {
		fprintf(stderr, "consumer: cannot build a message\n");
		return 1;
	}
	rc = dms_msg_sanity_check(msg, sizeof(msg));
	if (rc != 0) {
		fprintf(stderr, "consumer: sealed message refused: %d\n", rc);
		return 1;
	}
	msg[DMS_HDR_LEN] ^= 1;
	rc = dms_msg_sanity_check(msg, sizeof(msg));
	if (rc != DMS_ERR_CRC) {
		fprintf(stderr, "consumer: damaged message gave %d\n", rc);
		return 1;
	}
	if (crc16("123456789", 9) != crc16_second("1234", 4, "56789", 5)) {
		fprintf(stderr, "consumer: crc16 pieces differ\n");
		return 1;
	}
	puts("consumer: ok");
	return 0;
}
