/*
 * The two public headers, together, compile as C (here) and as C++
 * (public_headers.cpp, which includes this file) with the project's
 * warnings; the program links against both libraries and does nothing.
 */
#include "libmsgbus.h"
#include "libutils.h"

int main(void)
{
	int (*uid_of)(dms_handler *h) = dms_get_uid;
	int (*valid)(uint32_t ip) = valid_ip_addr;

	return uid_of && valid ? 0 : 1;
}
