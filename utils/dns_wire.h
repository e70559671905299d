/*
 * DNS messages for the resolver's tests: a builder of answers, field by
 * field, and the reading of a question's name.  Plain C++ with no test
 * framework, so that fuzzers and benchmarks may build messages with it.
 */
#ifndef QIRO_DNS_WIRE_H
#define QIRO_DNS_WIRE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace qiro_test {

using Bytes = std::vector<uint8_t>;

/* An address in dotted form, in network order; the tests name only
 * valid ones. */
inline uint32_t ip(const char *s)
{
	struct in_addr a;
	if (inet_pton(AF_INET, s, &a) != 1) {
		fprintf(stderr, "not an address: %s\n", s);
		abort();
	}
	return a.s_addr;
}

inline std::string ip_text(uint32_t a)
{
	char buf[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &a, buf, sizeof(buf));
	return buf;
}

inline void put16(Bytes &b, unsigned v)
{
	b.push_back((uint8_t)(v >> 8));
	b.push_back((uint8_t)v);
}

inline void put32(Bytes &b, uint32_t v)
{
	put16(b, v >> 16);
	put16(b, v & 0xFFFF);
}

inline void append(Bytes &b, const Bytes &more)
{
	b.insert(b.end(), more.begin(), more.end());
}

inline Bytes header(unsigned id, unsigned flags, unsigned qd, unsigned an)
{
	Bytes b;
	put16(b, id);
	put16(b, flags);
	put16(b, qd);
	put16(b, an);
	put16(b, 0);
	put16(b, 0);
	return b;
}

inline Bytes labels(const std::string &name)
{
	Bytes b;
	size_t start = 0;
	while (start < name.size()) {
		size_t dot = name.find('.', start);
		if (dot == std::string::npos)
			dot = name.size();
		b.push_back((uint8_t)(dot - start));
		b.insert(b.end(), name.begin() + start, name.begin() + dot);
		start = dot + 1;
	}
	b.push_back(0);
	return b;
}

inline Bytes question(const std::string &name)
{
	Bytes b = labels(name);
	put16(b, 1);
	put16(b, 1);
	return b;
}

inline const Bytes kPtr = {0xC0, 0x0C};

inline Bytes record(const Bytes &owner, unsigned type, const Bytes &rdata,
		    int rdlength = -1)
{
	Bytes b = owner;
	put16(b, type);
	put16(b, 1);
	put32(b, 60);
	put16(b, rdlength < 0 ? (unsigned)rdata.size() : (unsigned)rdlength);
	append(b, rdata);
	return b;
}

inline Bytes a_rdata(uint32_t addr)
{
	Bytes b(4);
	memcpy(b.data(), &addr, 4);
	return b;
}

inline Bytes a_record(uint32_t addr, const Bytes &owner = kPtr)
{
	return record(owner, 1, a_rdata(addr));
}

/* 192.0.2.n (documentation range): answer data only, never contacted. */
inline uint32_t doc(int n)
{
	return ip(("192.0.2." + std::to_string(n)).c_str());
}

/* The name a question asks for, read from its labels. */
inline std::string decode_name(const Bytes &raw)
{
	std::string name;
	size_t off = 12;
	while (off < raw.size() && raw[off] != 0) {
		size_t n = raw[off++];
		if (!name.empty())
			name += '.';
		for (size_t i = 0; i < n && off < raw.size(); i++)
			name += (char)raw[off++];
	}
	return name;
}

} /* namespace qiro_test */

#endif
