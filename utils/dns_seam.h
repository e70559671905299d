/*
 * Test hook of dns.cpp, compiled in only under QIRO_TEST_SEAMS, into the
 * static utils_testcore that the receive-path fuzzer links, so that its
 * fake servers can listen on an unprivileged loopback port.  The
 * shared library carries none of this and always uses port 53.
 */
#ifndef QIRO_DNS_SEAM_H
#define QIRO_DNS_SEAM_H

#include <stdint.h>

/* The port questions go to and answers must come from (0: back to 53). */
void qiro__test_dns_port(uint16_t port);

#endif
