/*
 * The answer parsers, on exact-size buffers (a read past the datagram is
 * an AddressSanitizer error), and the question's field length.
 */
#include <gtest/gtest.h>

#include "dns_wire.h"
#include "libutils.h"

#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace qiro_test;

/* ---- the answer parsers ---------------------------------------------- */

const char kName[] = "cam.example.test";

// A case becomes header, question and records, minus cut bytes at the end. want serves both
// parsers: the list reader must return all of it, the single-address reader its first entry, or 0
// when it is empty.
struct ParseCase {
	const char *what;
	unsigned ancount;
	Bytes records;
	std::vector<uint32_t> want;
	int question_length = -1; /* -1: the name's */
	int cut = 0;              /* bytes dropped from the end */
};

std::vector<ParseCase> parse_cases()
{
	std::vector<ParseCase> v;
	// Leaves question_length and cut at their defaults, so a case that needs either one is built
	// by hand below.
	auto add = [&](const char *what, unsigned an, Bytes recs,
		       std::vector<uint32_t> want) {
		ParseCase c;
		c.what = what;
		c.ancount = an;
		c.records = std::move(recs);
		c.want = std::move(want);
		v.push_back(std::move(c));
	};
	Bytes two = a_record(doc(1));
	append(two, a_record(doc(2)));

	add("owners as compression pointers", 2, two, {doc(1), doc(2)});
	{
		Bytes r = a_record(doc(1), labels(kName));
		append(r, a_record(doc(2), labels(kName)));
		add("owners as full names", 2, r, {doc(1), doc(2)});
	}
	{
		// Type 5 carries no address. The reader has to step over it by its record length to reach
		// the two A records, and it uses up one of the three counted answers.
		Bytes r = record(kPtr, 5, labels("real.example.test"));
		append(r, two);
		add("a CNAME before the A records", 3, r, {doc(1), doc(2)});
	}
	{
		Bytes r;
		for (int i = 1; i <= 10; i++)
			append(r, a_record(doc(i)));
		add("ten A records: eight read", 10, r,
		    {doc(1), doc(2), doc(3), doc(4), doc(5), doc(6), doc(7),
		     doc(8)});
	}
	// Six answers are counted and two are there, so the walk has to end at the datagram's end and
	// not at the count.
	add("more answers counted than present", 6, two, {doc(1), doc(2)});
	add("no answers counted", 0, two, {});
	{
		Bytes r = two;
		append(r, a_record(doc(3)));
		ParseCase c;
		c.what = "last address cut short";
		c.ancount = 3;
		c.records = r;
		c.want = {doc(1), doc(2)};
		// Drops half of the third 4-byte address. The header still counts three records and the
		// record still claims its full length.
		c.cut = 2;
		v.push_back(c);
	}
	{
		Bytes r = a_record(doc(1));
		// The record claims 300 bytes of data and holds 4. The address bytes are there, but the
		// record as a whole is not, so it must not be read.
		append(r, record(kPtr, 1, a_rdata(doc(2)), 300));
		add("record length past the datagram", 2, r, {doc(1)});
	}
	{
		Bytes r = a_record(doc(1));
		r.push_back(0xC0);
		add("pointer in the last byte", 2, r, {doc(1)});
	}
	{
		Bytes r = a_record(doc(1));
		// No zero byte ends this name, and 'a' taken as a label length is 97 while five bytes
		// follow.
		for (char ch : std::string("abcdef"))
			r.push_back((uint8_t)ch);
		add("owner name that never ends", 2, r, {doc(1)});
	}
	{
		Bytes r = a_record(doc(1));
		// After the two-byte owner come three of the ten fixed bytes: the type and half of the
		// class.
		append(r, Bytes{0xC0, 0x0C, 0x00, 0x01, 0x00});
		add("fixed fields cut short", 2, r, {doc(1)});
	}
	add("only a CNAME", 1, record(kPtr, 5, labels("x.example.test")), {});
	{
		ParseCase c;
		c.what = "question longer than the datagram";
		c.ancount = 2;
		c.records = two;
		// Puts the first record far outside the packet. want stays empty, so both parsers must
		// find nothing.
		c.question_length = 4000;
		v.push_back(c);
	}
	{
		ParseCase c;
		c.what = "negative question length";
		c.ancount = 2;
		c.records = two;
		// Any negative value but -1 would do here, because the test replaces -1 with the real
		// length.
		c.question_length = -5;
		v.push_back(c);
	}
	return v;
}

/* The datagram in a heap block of exactly its size, so that the address
 * sanitizer catches any read past it. */
std::unique_ptr<uint8_t[]> exact(const Bytes &b)
{
	// An empty datagram still gets a one-byte block, so the parsers see a valid pointer with
	// length 0. The copy is skipped because data() of an empty vector may be null.
	std::unique_ptr<uint8_t[]> p(new uint8_t[b.empty() ? 1 : b.size()]);
	if (!b.empty())
		memcpy(p.get(), b.data(), b.size());
	return p;
}

TEST(DnsParse, AnswersAreReadWithinTheDatagram)
{
	int qlen = dns_query_field_length(kName);
	// The parsers find the first answer at 12 + qlen, so the two encodings must agree: 16
	// characters give 16 + 6 = 22 bytes.
	ASSERT_EQ(qlen, (int)question(kName).size());
	for (const ParseCase &c : parse_cases()) {
		Bytes pkt = header(0x1234, 0x8180, 1, c.ancount);
		append(pkt, question(kName));
		append(pkt, c.records);
		// Cut after assembly, so that the answer count in the header stays as it was.
		pkt.resize(pkt.size() - c.cut);
		auto buf = exact(pkt);
		int ql = c.question_length == -1 ? qlen : c.question_length;

		uint32_t out[8];
		memset(out, 0, sizeof(out));
		unsigned n = get_muti_ip_addr_from_response_pkt_len(
			buf.get(), (int)pkt.size(), ql, out, 8);
		// Comparing whole vectors checks the count, the order and the values at once.
		std::vector<uint32_t> got(out, out + n);
		EXPECT_EQ(got, c.want) << c.what;
		EXPECT_EQ(dns_query_ip_len(buf.get(), (int)pkt.size(), ql),
			  c.want.empty() ? 0u : c.want[0])
			<< c.what;
	}
}

// Cuts one answer at every length from 0 to the whole, each in a block of its own size, so a check
// missing at any offset shows up as a wrong count or a sanitizer error.
TEST(DnsParse, EveryPrefixOfAnAnswerIsSafe)
{
	Bytes pkt = header(7, 0x8180, 1, 3);
	append(pkt, question(kName));
	append(pkt, a_record(doc(1), labels(kName)));
	append(pkt, record(kPtr, 5, labels("x.example.test")));
	append(pkt, a_record(doc(2)));
	int qlen = dns_query_field_length(kName);
	// End of the first A record: 12 for the header, 22 for the question and 32 for the record with
	// its full owner name, 66 in all.
	size_t first_end = 12 + question(kName).size() +
			   a_record(doc(1), labels(kName)).size();
	for (size_t len = 0; len <= pkt.size(); len++) {
		Bytes part(pkt.begin(), pkt.begin() + len);
		auto buf = exact(part);
		uint32_t out[8];
		unsigned n = get_muti_ip_addr_from_response_pkt_len(
			buf.get(), (int)len, qlen, out, 8);
		// The CNAME in the middle adds no address, and the second A record ends with the packet's
		// last byte, so the count goes from 1 to 2 at the full length alone.
		unsigned want =
			len == pkt.size() ? 2 : (len >= first_end ? 1 : 0);
		EXPECT_EQ(n, want) << len;
		(void)dns_query_ip_len(buf.get(), (int)len, qlen);
	}
}

TEST(DnsParse, OutputLimitAndNullArguments)
{
	Bytes pkt = header(7, 0x8180, 1, 3);
	append(pkt, question(kName));
	for (int i = 1; i <= 3; i++)
		append(pkt, a_record(doc(i)));
	auto buf = exact(pkt);
	int qlen = dns_query_field_length(kName);
	uint32_t out[3] = {0, 0, 0};
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt_len(
			  buf.get(), (int)pkt.size(), qlen, out, 1),
		  1u);
	EXPECT_EQ(out[0], doc(1));
	EXPECT_EQ(out[1], 0u) << "nothing written past max";
	// With no room or no output array the result is 0, although three addresses are there to be
	// read.
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt_len(
			  buf.get(), (int)pkt.size(), qlen, out, 0),
		  0u);
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt_len(
			  buf.get(), (int)pkt.size(), qlen, nullptr, 3),
		  0u);
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt_len(nullptr, 100, qlen,
							 out, 3),
		  0u);
	EXPECT_EQ(dns_query_ip_len(nullptr, 100, qlen), 0u);
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt_len(buf.get(), -1, qlen,
							 out, 3),
		  0u);
}

TEST(DnsParse, OwnerPointerFormsOfTheTwoParsers)
{
	/* The list reader takes any byte with both top bits set as a
	 * pointer; the single-address reader only 0xC0. */
	Bytes pkt = header(7, 0x8180, 1, 1);
	append(pkt, question(kName));
	// This pointer leads to offset 0x10C = 268, outside the 50-byte packet. The list reader is
	// still expected to return the address, so an owner is stepped over and not followed.
	append(pkt, record(Bytes{0xC1, 0x0C}, 1, a_rdata(doc(9))));
	auto buf = exact(pkt);
	int qlen = dns_query_field_length(kName);
	uint32_t out[1];
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt_len(
			  buf.get(), (int)pkt.size(), qlen, out, 1),
		  1u);
	EXPECT_EQ(out[0], doc(9));
	EXPECT_EQ(dns_query_ip_len(buf.get(), (int)pkt.size(), qlen), 0u);
}

/* Without a length, the parsers take the call of applications written
 * against the plain prototypes and read within one receive buffer. */
static_assert(
	std::is_same<decltype(&get_muti_ip_addr_from_response_pkt),
		     unsigned (*)(const void *, int, uint32_t *,
				  unsigned)>::value,
	"get_muti_ip_addr_from_response_pkt(packet, question_length, out, max)");
static_assert(std::is_same<decltype(&dns_query_ip),
			   uint32_t (*)(const void *, int)>::value,
	      "dns_query_ip(packet, question_length)");

TEST(DnsParse, PlainFormsReadOneReceiveBuffer)
{
	int qlen = dns_query_field_length(kName);
	Bytes pkt = header(7, 0x8180, 1, 3);
	append(pkt, question(kName));
	append(pkt, record(kPtr, 5, labels("x.example.test")));
	for (int i = 1; i <= 2; i++)
		append(pkt, a_record(doc(i)));
	/* As received: the datagram at the start of a zeroed buffer. */
	Bytes rx(pkt);
	// The plain forms get no packet length and may read up to DNS_RECV_BUF_LEN, so the block has
	// to be that big whatever the datagram's size.
	rx.resize(DNS_RECV_BUF_LEN, 0);
	auto buf = exact(rx);
	uint32_t out[8];
	ASSERT_EQ(get_muti_ip_addr_from_response_pkt(buf.get(), qlen, out, 8),
		  2u);
	EXPECT_EQ(out[0], doc(1));
	EXPECT_EQ(out[1], doc(2));
	EXPECT_EQ(dns_query_ip(buf.get(), qlen), doc(1));

	/* Counts that claim more than the buffer holds: the walk stops at
	 * its end, with the records that lie wholly in it. */
	Bytes full = header(7, 0x8180, 1, 0xFFFF);
	append(full, question(kName));
	const Bytes a = a_record(doc(3));
	// Adds records while a whole one still fits, so the buffer never grows past its limit.
	while (full.size() + a.size() <= DNS_RECV_BUF_LEN)
		append(full, a);
	// The space after header and question holds nothing but whole records at this point, so the
	// division leaves no remainder.
	unsigned whole =
		(unsigned)((full.size() - 12 - question(kName).size()) /
			   a.size());
	while (full.size() < DNS_RECV_BUF_LEN)
		full.push_back(
			0xC0); /* a record cut by the end of the buffer */
	auto fbuf = exact(full);
	// Eight slots more than there are records, so that the end of the buffer stops the walk and
	// not max.
	std::vector<uint32_t> many(whole + 8);
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt(
			  fbuf.get(), qlen, many.data(), (unsigned)many.size()),
		  whole);
	Bytes zero = header(7, 0x8180, 1, 0xFFFF);
	append(zero, question(kName));
	// Read as a record, this filler has type 0xC0C0, which is not an address record, however many
	// answers the header counts.
	zero.resize(DNS_RECV_BUF_LEN, 0xC0); /* owners only, never a record */
	auto zbuf = exact(zero);
	EXPECT_EQ(dns_query_ip(zbuf.get(), qlen), 0u);
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt(nullptr, qlen, out, 8),
		  0u);
	EXPECT_EQ(dns_query_ip(nullptr, qlen), 0u);
}

// The length is that of the text before the first slash plus 6: a leading length byte, the closing
// zero, and two bytes each for type and class. "ab.c/x" gives 4 + 6 = 10 and "/" gives 0 + 6. Null
// and the empty string give 0.
TEST(DnsQuestion, FieldLength)
{
	struct {
		const char *name;
		int want;
	} cases[] = {
		{nullptr, 0}, {"", 0},      {"/", 6},       {"/index.html", 6},
		{"a", 7},     {"ab.c", 10}, {"ab.c/x", 10}, {"ab.c/x/y", 10},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dns_query_field_length(c.name), c.want)
			<< (c.name ? c.name : "(null)");
}

TEST(DnsConfig, BuiltInServersOfTestBuildsAreLoopback)
{
	/* No test may ask a public resolver. */
	for (const char *s : {QIRO_DNS_SERVER_1, QIRO_DNS_SERVER_2}) {
		struct in_addr a;
		ASSERT_EQ(inet_pton(AF_INET, s, &a), 1) << s;
		EXPECT_EQ(ntohl(a.s_addr) >> 24, 127u) << s;
	}
}

} /* namespace */
