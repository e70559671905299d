/*
 * Resolver tests.  The answer parsers are tested on exact-size buffers;
 * everything that sends a question runs in a child process inside a
 * network namespace of its own (only lo, up), against a scriptable fake
 * server on 127.0.0.x port 53 or a real dnsmasq, so that no packet can
 * leave the machine.  Creating the namespace needs root: without it these
 * tests fail.
 */
#include <gtest/gtest.h>

#include "libutils.h"
#include "test_netns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Addresses stay in network byte order, as inet_pton stores them, so a result compares directly
// with what the resolver returns and goes into sin_addr unchanged. EXPECT is used because a fatal
// ASSERT cannot appear in a function that returns a value.
uint32_t ip(const char *s)
{
	struct in_addr a;
	EXPECT_EQ(inet_pton(AF_INET, s, &a), 1) << s;
	return a.s_addr;
}

std::string ip_text(uint32_t a)
{
	char buf[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &a, buf, sizeof(buf));
	return buf;
}

// Taken from the monotonic clock, so a change of the wall clock cannot stretch or cut short a wait
// or a measured time-out.
uint64_t now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000ULL + (uint64_t)ts.tv_nsec / 1000000ULL;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

/* ---- DNS messages ---------------------------------------------------- */

void put16(Bytes &b, unsigned v)
{
	// High byte first, as DNS requires: 0x8180 becomes 0x81, 0x80. The casts drop whatever lies
	// above 16 bits.
	b.push_back((uint8_t)(v >> 8));
	b.push_back((uint8_t)v);
}

void put32(Bytes &b, uint32_t v)
{
	put16(b, v >> 16);
	put16(b, v & 0xFFFF);
}

void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// Builds the 12-byte header; the authority and additional counts are zero. The answer count is
// written as given and not compared with the records appended later, which lets a test claim more
// answers than it supplies.
Bytes header(unsigned id, unsigned flags, unsigned qd, unsigned an)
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

// Writes each dot-separated part behind its length byte and ends with a zero byte: "ab.c" becomes
// 2 'a' 'b' 1 'c' 0. An empty name gives the zero byte alone.
Bytes labels(const std::string &name)
{
	Bytes b;
	size_t start = 0;
	while (start < name.size()) {
		size_t dot = name.find('.', start);
		if (dot == std::string::npos)
			dot = name.size();
		b.push_back((uint8_t)(dot - start));
		b.insert(b.end(), name.begin() + start, name.begin() + dot);
		// Steps over the dot. After the last part this is name.size() + 1, which ends the loop
		// just as well.
		start = dot + 1;
	}
	b.push_back(0);
	return b;
}

// The name followed by type 1 (A) and class 1 (IN). For "ab.c" that is 6 + 4 = 10 bytes, the
// length dns_query_field_length has to report for the same name.
Bytes question(const std::string &name)
{
	Bytes b = labels(name);
	put16(b, 1);
	put16(b, 1);
	return b;
}

// A compression pointer: the two top bits mark it and the other 14 give offset 12, the first byte
// after the header, where the question's name begins.
const Bytes kPtr = {0xC0, 0x0C};

// One resource record of class IN with a TTL of 60. A non-negative rdlength is written in place of
// the true size while the data stays as it is, so a record with 4 bytes of data can claim 300.
Bytes record(const Bytes &owner, unsigned type, const Bytes &rdata,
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

Bytes a_rdata(uint32_t addr)
{
	Bytes b(4);
	memcpy(b.data(), &addr, 4);
	return b;
}

Bytes a_record(uint32_t addr, const Bytes &owner = kPtr)
{
	return record(owner, 1, a_rdata(addr));
}

/* 192.0.2.n (documentation range): answer data only, never contacted. */
uint32_t doc(int n) { return ip(("192.0.2." + std::to_string(n)).c_str()); }

/* ---- the answer parsers ---------------------------------------------- */

const char kName[] = "cam.example.test";

// One datagram for both parsers: ancount goes into the header whatever records holds, and want
// lists the addresses expected in order. An empty want means that the list parser finds nothing
// and the single-address parser returns 0.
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
	// Covers the cases that keep the default question length and cut; those that change either
	// fill in a ParseCase by hand.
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
		// Type 5 is a CNAME. It uses up one of the three counted answers without giving an
		// address, so the parser has to step over its data by length to reach the A records.
		Bytes r = record(kPtr, 5, labels("real.example.test"));
		append(r, two);
		add("a CNAME before the A records", 3, r, {doc(1), doc(2)});
	}
	{
		Bytes r;
		for (int i = 1; i <= 10; i++)
			append(r, a_record(doc(i)));
		add("ten A records: eight read", 10, r,
		    {doc(1), doc(2), doc(3), doc(4), doc(5), doc(6), doc(7), doc(8)});
	}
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
		// An A record with a pointer as owner takes 16 bytes: 2 of owner, 10 of fixed fields and 4
		// of address. Dropping 2 leaves half an address, which must not be returned, while the two
		// records before it still count.
		c.cut = 2;
		v.push_back(c);
	}
	{
		Bytes r = a_record(doc(1));
		// The four address bytes are really there, but the claimed 300 bytes run past the end, so
		// the record is refused and only the first address remains.
		append(r, record(kPtr, 1, a_rdata(doc(2)), 300));
		add("record length past the datagram", 2, r, {doc(1)});
	}
	{
		Bytes r = a_record(doc(1));
		// A pointer takes two bytes and only its first is present, so a parser that steps over
		// both without checking would leave the datagram.
		r.push_back(0xC0);
		add("pointer in the last byte", 2, r, {doc(1)});
	}
	{
		Bytes r = a_record(doc(1));
		// None of these bytes is zero or has both top bits set, so nothing ends the name before
		// the datagram does.
		for (char ch : std::string("abcdef"))
			r.push_back((uint8_t)ch);
		add("owner name that never ends", 2, r, {doc(1)});
	}
	{
		Bytes r = a_record(doc(1));
		// Owner, type and half of the class: a parser must check that all ten fixed bytes are
		// present before it reads the record length.
		append(r, Bytes{0xC0, 0x0C, 0x00, 0x01, 0x00});
		add("fixed fields cut short", 2, r, {doc(1)});
	}
	add("only a CNAME", 1, record(kPtr, 5, labels("x.example.test")), {});
	{
		ParseCase c;
		c.what = "question longer than the datagram";
		c.ancount = 2;
		c.records = two;
		c.question_length = 4000;
		v.push_back(c);
	}
	{
		ParseCase c;
		c.what = "negative question length";
		c.ancount = 2;
		c.records = two;
		c.question_length = -5;
		v.push_back(c);
	}
	return v;
}

/* The datagram in a heap block of exactly its size, so that the address
 * sanitizer catches any read past it. */
std::unique_ptr<uint8_t[]> exact(const Bytes &b)
{
	// An empty datagram still gets a one-byte block, and the copy below is skipped because data()
	// of an empty vector may be null.
	std::unique_ptr<uint8_t[]> p(new uint8_t[b.empty() ? 1 : b.size()]);
	if (!b.empty())
		memcpy(p.get(), b.data(), b.size());
	return p;
}

// Each case is assembled as header, question and records, then given to both parsers. The
// single-address parser must agree with the first address of the list, or return 0 when the list
// is empty.
TEST(DnsParse, AnswersAreReadWithinTheDatagram)
{
	int qlen = dns_query_field_length(kName);
	ASSERT_EQ(qlen, (int)question(kName).size());
	for (const ParseCase &c : parse_cases()) {
		Bytes pkt = header(0x1234, 0x8180, 1, c.ancount);
		append(pkt, question(kName));
		append(pkt, c.records);
		// Cut before exact() copies it, so that the heap block ends where the shortened datagram
		// ends.
		pkt.resize(pkt.size() - c.cut);
		auto buf = exact(pkt);
		int ql = c.question_length == -1 ? qlen : c.question_length;

		uint32_t out[8];
		memset(out, 0, sizeof(out));
		unsigned n = get_muti_ip_addr_from_response_pkt_len(
			buf.get(), (int)pkt.size(), ql, out, 8);
		std::vector<uint32_t> got(out, out + n);
		EXPECT_EQ(got, c.want) << c.what;
		EXPECT_EQ(dns_query_ip_len(buf.get(), (int)pkt.size(), ql),
			  c.want.empty() ? 0u : c.want[0])
			<< c.what;
	}
}

// Cuts a good answer at each possible length. It holds an A record with a full owner name, a CNAME
// and a second A record, so the cuts fall in every kind of field the parsers walk over.
TEST(DnsParse, EveryPrefixOfAnAnswerIsSafe)
{
	Bytes pkt = header(7, 0x8180, 1, 3);
	append(pkt, question(kName));
	append(pkt, a_record(doc(1), labels(kName)));
	append(pkt, record(kPtr, 5, labels("x.example.test")));
	append(pkt, a_record(doc(2)));
	int qlen = dns_query_field_length(kName);
	// Here 12 + 22 + 32 = 66: header, question, and a record of 18 owner bytes, 10 fixed bytes and
	// 4 address bytes. The CNAME adds 28 and the last record 16, which makes 110 in all.
	size_t first_end = 12 + question(kName).size() +
			   a_record(doc(1), labels(kName)).size();
	for (size_t len = 0; len <= pkt.size(); len++) {
		Bytes part(pkt.begin(), pkt.begin() + len);
		auto buf = exact(part);
		uint32_t out[8];
		unsigned n = get_muti_ip_addr_from_response_pkt_len(buf.get(), (int)len,
								qlen, out, 8);
		// Lengths 0 to 65 give no address, 66 to 109 give one, and only the full 110 bytes give
		// both. A record counts once its last byte is present.
		unsigned want = len == pkt.size() ? 2 : (len >= first_end ? 1 : 0);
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
	// Three addresses are present but max is 1, so the count returned is the number stored and not
	// the number found.
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt_len(buf.get(), (int)pkt.size(), qlen, out, 1), 1u);
	EXPECT_EQ(out[0], doc(1));
	EXPECT_EQ(out[1], 0u) << "nothing written past max";
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt_len(buf.get(), (int)pkt.size(), qlen, out, 0), 0u);
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt_len(buf.get(), (int)pkt.size(), qlen, nullptr, 3), 0u);
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt_len(nullptr, 100, qlen, out, 3), 0u);
	EXPECT_EQ(dns_query_ip_len(nullptr, 100, qlen), 0u);
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt_len(buf.get(), -1, qlen, out, 3), 0u);
}

TEST(DnsParse, OwnerPointerFormsOfTheTwoParsers)
{
	/* The list reader takes any byte with both top bits set as a
	 * pointer; the single-address reader only 0xC0. */
	Bytes pkt = header(7, 0x8180, 1, 1);
	append(pkt, question(kName));
	// 0xC1 0x0C would point to offset 268 in a datagram of 50 bytes. That the list reader still
	// returns the address shows that it steps over an owner pointer without following it.
	append(pkt, record(Bytes{0xC1, 0x0C}, 1, a_rdata(doc(9))));
	auto buf = exact(pkt);
	int qlen = dns_query_field_length(kName);
	uint32_t out[1];
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt_len(buf.get(), (int)pkt.size(), qlen, out, 1), 1u);
	EXPECT_EQ(out[0], doc(9));
	EXPECT_EQ(dns_query_ip_len(buf.get(), (int)pkt.size(), qlen), 0u);
}

/* Without a length, the parsers take the call of applications written
 * against the plain prototypes and read within one receive buffer. */
static_assert(std::is_same<decltype(&get_muti_ip_addr_from_response_pkt),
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
	// The plain forms are given no length and may read up to DNS_RECV_BUF_LEN, so the block must
	// have that size even though the answer is much shorter.
	rx.resize(DNS_RECV_BUF_LEN, 0);
	auto buf = exact(rx);
	uint32_t out[8];
	ASSERT_EQ(get_muti_ip_addr_from_response_pkt(buf.get(), qlen, out, 8), 2u);
	EXPECT_EQ(out[0], doc(1));
	EXPECT_EQ(out[1], doc(2));
	EXPECT_EQ(dns_query_ip(buf.get(), qlen), doc(1));

	/* Counts that claim more than the buffer holds: the walk stops at
	 * its end, with the records that lie wholly in it. */
	Bytes full = header(7, 0x8180, 1, 0xFFFF);
	append(full, question(kName));
	const Bytes a = a_record(doc(3));
	// Fills the buffer with complete 16-byte records behind the 34 bytes of header and question;
	// the loop after it pads what is left with the start of one more.
	while (full.size() + a.size() <= DNS_RECV_BUF_LEN)
		append(full, a);
	unsigned whole = (unsigned)((full.size() - 12 - question(kName).size()) / a.size());
	while (full.size() < DNS_RECV_BUF_LEN)
		full.push_back(0xC0); /* a record cut by the end of the buffer */
	auto fbuf = exact(full);
	// Eight entries more than can be right: a walk that went too far would show up as a larger
	// count instead of being hidden by the output limit.
	std::vector<uint32_t> many(whole + 8);
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt(fbuf.get(), qlen, many.data(),
						     (unsigned)many.size()),
		  whole);
	Bytes zero = header(7, 0x8180, 1, 0xFFFF);
	append(zero, question(kName));
	// With 0xC0 in each byte after the question, a record's type reads as 0xC0C0, which is not the
	// A type, so no address may come out however far the walk goes.
	zero.resize(DNS_RECV_BUF_LEN, 0xC0); /* owners only, never a record */
	auto zbuf = exact(zero);
	EXPECT_EQ(dns_query_ip(zbuf.get(), qlen), 0u);
	EXPECT_EQ(get_muti_ip_addr_from_response_pkt(nullptr, qlen, out, 8), 0u);
	EXPECT_EQ(dns_query_ip(nullptr, qlen), 0u);
}

// The length covers one byte in front of each label, the labels, the closing zero and 4 bytes of
// type and class: "a" gives 1 + 1 + 1 + 4 = 7. Anything from the first slash on is ignored. A name
// that starts with a slash still gets an empty label, hence 1 + 1 + 4 = 6, while null and "" give
// 0.
TEST(DnsQuestion, FieldLength)
{
	struct {
		const char *name;
		int want;
	} cases[] = {
		{nullptr, 0}, {"", 0}, {"/", 6}, {"/index.html", 6}, {"a", 7},
		{"ab.c", 10}, {"ab.c/x", 10}, {"ab.c/x/y", 10},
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
		// The top byte in host order is the first number of the address, and 127 covers the whole
		// loopback network.
		EXPECT_EQ(ntohl(a.s_addr) >> 24, 127u) << s;
	}
}

/* ---- a private network ----------------------------------------------- */

using qiro_test::remove_dnsmasq_dir;

// The pid in the pattern keeps this to the files of one child, so tests running at the same time
// do not lose theirs.
void remove_trigger_files(pid_t pid)
{
	std::string pattern = "/tmp/inet_triger_" + std::to_string(pid) + "_*";
	glob_t g;
	if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
		for (size_t i = 0; i < g.gl_pathc; i++)
			unlink(g.gl_pathv[i]);
	}
	globfree(&g);
}

/*
 * Runs body in a forked child inside a new network namespace holding only
 * lo.  The child has a resolver and a default loop of its own; its
 * failures fail the test.  A child that overruns limit_s is killed.
 */
void in_private_net(const std::function<void()> &body, int limit_s = 40)
{
	ASSERT_EQ(geteuid(), 0u)
		<< "this test creates a private network namespace and needs root";
	// Text still buffered at the fork would exist in both processes and be printed twice, since
	// the child flushes too.
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// SIGALRM is left at its default action, which ends the child. The parent then finds that
		// it did not exit normally and reports the signal.
		alarm((unsigned)limit_s);
		// Status 90 tells a failed namespace setup from a failed expectation, which gives 1. The
		// body must not run without the namespace, as its packets would use the machine's own
		// network.
		if (!qiro_test::enter_private_net())
			_exit(90);
		body();
		fflush(stdout);
		fflush(stderr);
		remove_trigger_files(getpid());
		// The parent's test framework cannot see failures recorded in the child, so the exit
		// status carries them. _exit runs no exit handlers or static destructors, which matters
		// because the resolver's loop thread may still be running; it also flushes nothing, hence
		// the two flushes above. A failed ASSERT only returns from the body and still ends up
		// here.
		_exit(::testing::Test::HasFailure() ? 1 : 0);
	}
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	// Repeated in the parent because a child that was killed did not reach its own cleanup.
	remove_trigger_files(pid);
	remove_dnsmasq_dir(pid);
	// Must come before the exit status is read, which has a meaning only for a child that exited.
	ASSERT_TRUE(WIFEXITED(st)) << "child killed by signal " << WTERMSIG(st);
	EXPECT_EQ(WEXITSTATUS(st), 0) << "see the child's failures above";
}

// The caller owns the descriptor and closes it. A failed bind is recorded as a test failure, but
// the descriptor is returned all the same.
int udp_bound(const char *addr, uint16_t port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	EXPECT_GE(fd, 0);
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = ip(addr);
	EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0)
		<< addr << ":" << port << ": " << strerror(errno);
	return fd;
}

// The count includes "." and ".." and the descriptor opendir itself uses, so it serves only for
// comparison with another call. -1 means the directory could not be opened.
int open_fds()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return -1;
	while (readdir(d) != nullptr)
		n++;
	closedir(d);
	return n;
}

/* ---- the fake server ------------------------------------------------- */

struct Question {
	// The whole datagram with its header; the answer builders copy everything from byte 12 on as
	// the question.
	Bytes raw;
	unsigned id = 0;
	std::string name;
	struct sockaddr_in from;
	int index = 0; /* 0 for the first question this server saw */
};

// What a script wants sent: the server thread holds it until delay_ms has passed and then sends it
// to the address the question came from.
struct Reply {
	Bytes bytes;
	// Another socket makes the answer come from a wrong address or port. It is only borrowed:
	// FakeDns does not close it, so it has to stay open longer than the server.
	int via_fd = -1; /* -1: the server's own socket */
	int delay_ms = 0;
};

using Script = std::function<std::vector<Reply>(const Question &)>;

/* Answers q with addrs (owners as pointers to the question). */
Bytes answer(const Question &q, const std::vector<uint32_t> &addrs,
	     unsigned flags = 0x8180)
{
	// Repeating the id and the question makes the answer match what was asked; tests that want a
	// mismatch alter the bytes afterwards. The copy from byte 12 needs a raw datagram of at least
	// that size, which FakeDns::receive ensures.
	Bytes b = header(q.id, flags, 1, (unsigned)addrs.size());
	b.insert(b.end(), q.raw.begin() + 12, q.raw.end());
	for (uint32_t a : addrs)
		append(b, a_record(a));
	return b;
}

// Like answer(), but the count and the record bytes are given separately, so that they may
// disagree or the bytes may be no records at all.
Bytes answer_with(const Question &q, unsigned ancount, const Bytes &records,
		  unsigned flags = 0x8180)
{
	Bytes b = header(q.id, flags, 1, ancount);
	b.insert(b.end(), q.raw.begin() + 12, q.raw.end());
	append(b, records);
	return b;
}

// Joins the labels behind the header with dots. Both loops also stop at the end of the data, so a
// truncated question gives the part of the name that is there. Pointers are not followed.
std::string decode_name(const Bytes &raw)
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

// A DNS server on port 53 of one loopback address, with a thread of its own. run() polls the
// socket, receive() records each question and asks the script for replies, and run() sends those
// when they are due. Without a script, questions are recorded but not answered. Tests read the
// record through the locked accessors.
class FakeDns {
public:
	explicit FakeDns(const char *addr, Script script = nullptr)
		: fd_(udp_bound(addr, 53)), script_(std::move(script)),
		  thread_([this] { run(); })
	{
	}
	// The thread is joined before the socket is closed, so it cannot poll or send on a closed or
	// reused descriptor. Replies still waiting for their delay are dropped.
	~FakeDns()
	{
		stop_ = true;
		thread_.join();
		close(fd_);
	}
	void set_script(Script s)
	{
		std::lock_guard<std::mutex> g(m_);
		script_ = std::move(s);
	}
	std::vector<Question> questions()
	{
		std::lock_guard<std::mutex> g(m_);
		return seen_;
	}
	size_t count()
	{
		std::lock_guard<std::mutex> g(m_);
		return seen_.size();
	}
	// Returns whether at least n questions have arrived, counted since the server was created.
	// Extra ones do not make it fail, so tests that need an exact number check count() after a
	// pause.
	bool wait_questions(size_t n, int timeout_ms)
	{
		uint64_t end = now_ms() + (uint64_t)timeout_ms;
		while (count() < n && now_ms() < end)
			sleep_ms(2);
		return count() >= n;
	}

private:
	struct Pending {
		uint64_t due;
		Reply reply;
		struct sockaddr_in to;
	};

	void run()
	{
		std::vector<Pending> pending;
		while (!stop_) {
			struct pollfd p = {fd_, POLLIN, 0};
			// The 5 ms limit bounds how late a delayed reply goes out and how long the destructor
			// waits for the thread to see stop_.
			if (poll(&p, 1, 5) > 0 && (p.revents & POLLIN))
				receive(pending);
			uint64_t now = now_ms();
			// The whole list is walked because delays differ and it is not sorted by due time.
			// erase() returns the next element, so the iterator is advanced by hand only for
			// replies that stay.
			for (auto it = pending.begin(); it != pending.end();) {
				if (it->due > now) {
					++it;
					continue;
				}
				int via = it->reply.via_fd >= 0 ? it->reply.via_fd : fd_;
				sendto(via, it->reply.bytes.data(), it->reply.bytes.size(), 0,
				       reinterpret_cast<sockaddr *>(&it->to), sizeof(it->to));
				it = pending.erase(it);
			}
		}
	}

	void receive(std::vector<Pending> &pending)
	{
		uint8_t buf[1600];
		Question q;
		socklen_t fl = sizeof(q.from);
		ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0,
				     reinterpret_cast<sockaddr *>(&q.from), &fl);
		// Also covers the -1 of a failed receive. Anything shorter than a header is not recorded,
		// so later code may rely on 12 bytes being there.
		if (n < 12)
			return;
		q.raw.assign(buf, buf + n);
		q.id = ((unsigned)buf[0] << 8) | buf[1];
		q.name = decode_name(q.raw);
		// The script is copied under the lock but called without it, so it may run for a while or
		// use this server's accessors without a deadlock.
		Script script;
		{
			std::lock_guard<std::mutex> g(m_);
			// Taken before the question is stored, so the first one gets 0.
			q.index = (int)seen_.size();
			seen_.push_back(q);
			script = script_;
		}
		if (!script)
			return;
		for (Reply &r : script(q))
			pending.push_back({now_ms() + (uint64_t)r.delay_ms, r, q.from});
	}

	int fd_;
	// Guards script_ and seen_, which the server thread and the test's threads share. The list of
	// pending replies needs no lock, as it lives inside run().
	std::mutex m_;
	Script script_;
	std::vector<Question> seen_;
	std::atomic<bool> stop_{false};
	// Declared last on purpose: members are initialised in the order of declaration, and the
	// thread uses the others as soon as it starts.
	std::thread thread_;
};

Script answers(std::vector<uint32_t> addrs, int delay_ms = 0)
{
	// Captured by value, because the script runs on the server thread long after this function has
	// returned.
	return [addrs, delay_ms](const Question &q) {
		return std::vector<Reply>{{answer(q, addrs), -1, delay_ms}};
	};
}

Script name_error()
{
	return [](const Question &q) {
		// In 0x8183 the low four bits hold response code 3, the name error; 0x8180 is the same
		// kind of response with code 0.
		return std::vector<Reply>{{answer(q, {}, 0x8183)}};
	};
}

/* ---- the resolver in the child --------------------------------------- */

const char *const kBuiltin1 = QIRO_DNS_SERVER_1;
const char *const kBuiltin2 = QIRO_DNS_SERVER_2;

// Kept in globals because the server callback has no user argument to carry them. A slot of 0
// means no server.
uint32_t g_servers[3];
// What servers_cb returns; a test sets it to -1 to act as an application that cannot supply its
// servers.
int g_servers_result = 0;
int servers_cb(uint32_t *a, uint32_t *b, uint32_t *c)
{
	*a = g_servers[0];
	*b = g_servers[1];
	*c = g_servers[2];
	return g_servers_result;
}

void set_servers(uint32_t a, uint32_t b = 0, uint32_t c = 0)
{
	g_servers[0] = a;
	g_servers[1] = b;
	g_servers[2] = c;
}

/* Default loop on its own thread, resolver ready, servers as given. */
void start_resolver(uint32_t a, uint32_t b = 0, uint32_t c = 0,
		    bool register_servers = true)
{
	// Everything is set up before the loop thread exists, so the loop does not run on a half-made
	// state.
	ASSERT_EQ(inet_init(), 0);
	ASSERT_EQ(dns_list_init(), 0);
	set_servers(a, b, c);
	if (register_servers) {
		ASSERT_EQ(register_get_dns_server_handle(servers_cb), 0);
	}
	// Detached because the loop is not stopped by the tests: it runs until the child leaves
	// through _exit.
	std::thread([] { inet_start_loop(); }).detach();
}

// Collects the reports of the queries started with its address as user value. The resolver holds
// only that raw pointer, so an Outcome must outlive its queries, or they must be freed first.
struct Outcome {
	std::mutex m;
	std::condition_variable cv;
	std::vector<uint32_t> ok;
	std::vector<int> fail;

	size_t reports()
	{
		std::lock_guard<std::mutex> g(m);
		return ok.size() + fail.size();
	}
	// Counts successes and failures together since the object was made, so wait(4, ...) means the
	// fourth report overall and not four more. Returns false at the time-out.
	bool wait(size_t n, int timeout_ms)
	{
		std::unique_lock<std::mutex> g(m);
		return cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
				   [&] { return ok.size() + fail.size() >= n; });
	}
	std::vector<uint32_t> oks()
	{
		std::lock_guard<std::mutex> g(m);
		return ok;
	}
	std::vector<int> fails()
	{
		std::lock_guard<std::mutex> g(m);
		return fail;
	}
};

/* Reports made on this thread: a start served at once reports on the
 * caller's thread, an answer on the loop's. */
thread_local int t_reports = 0;

void on_ok(uint32_t addr, void *user)
{
	// Needs no lock, since each thread has its own counter; drain_cache() uses it to tell a report
	// made inside its own start from one made on the loop.
	t_reports++;
	Outcome *o = static_cast<Outcome *>(user);
	/* Notified under the lock: the waiter may free o once it wakes. */
	std::lock_guard<std::mutex> g(o->m);
	o->ok.push_back(addr);
	o->cv.notify_all();
}

void on_fail(void *user, int code)
{
	t_reports++;
	Outcome *o = static_cast<Outcome *>(user);
	/* Notified under the lock: the waiter may free o once it wakes. */
	std::lock_guard<std::mutex> g(o->m);
	o->fail.push_back(code);
	o->cv.notify_all();
}

// A query is looked up by its user value as well as its name, so a later stop or free has to pass
// the same Outcome along with the same callbacks.
int start(const char *name, Outcome &o) { return dns_query_start(name, on_ok, on_fail, &o); }

/* Addresses the cache hands out now, one start each, until a start has to
 * ask again (that query is then freed). */
std::vector<uint32_t> drain_cache(const char *name, Outcome &o)
{
	std::vector<uint32_t> got;
	// An upper limit, so that a cache that never ran dry would show as too many addresses and not
	// as an endless loop.
	for (int i = 0; i < 10; i++) {
		// A start served from the cache reports before it returns, on this thread. If the count is
		// unchanged the query went to the servers, and a report from the loop thread cannot be
		// mistaken for a cached one.
		int before = t_reports;
		EXPECT_EQ(start(name, o), 0);
		if (t_reports == before)
			break;
		got.push_back(o.oks().back());
	}
	dns_query_free(name, on_ok, on_fail, &o);
	return got;
}

// For comparisons where the order of addresses does not matter. Duplicates vanish here, so tests
// that care about them also compare sizes.
std::set<uint32_t> as_set(const std::vector<uint32_t> &v) { return {v.begin(), v.end()}; }

/* ---- questions on the wire ------------------------------------------- */

TEST(DnsWire, QuestionLayout)
{
	in_private_net([] {
		FakeDns srv("127.0.0.2");
		uint32_t to = ip("127.0.0.2");
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(send_dns_query_packet("ab.c", to, fd), 0);
		ASSERT_EQ(send_dns_query_packet("ab.c/x", to, fd), 0);
		ASSERT_EQ(send_dns_query_packet("/index.html", to, fd), 0);
		int afd = -1;
		ASSERT_EQ(dns_query_async("cam.example.test", to, &afd), 0);
		ASSERT_GE(afd, 0);
		// The descriptor passes to the caller, who closes it at the end of the test; non-blocking,
		// so a read from it cannot hold up a loop.
		EXPECT_TRUE(fcntl(afd, F_GETFL) & O_NONBLOCK);
		std::string longest(253, 'a');
		ASSERT_EQ(send_dns_query_packet(longest.c_str(), to, fd), 0);

		/* Refused before anything is sent. */
		std::string too_long(254, 'a');
		EXPECT_EQ(send_dns_query_packet(nullptr, to, fd), -1);
		EXPECT_EQ(send_dns_query_packet("ab.c", 0, fd), -1);
		EXPECT_EQ(send_dns_query_packet("", to, fd), -1);
		EXPECT_EQ(send_dns_query_packet("ab.c", to, -1), -1);
		EXPECT_EQ(send_dns_query_packet(too_long.c_str(), to, fd), -1);
		// A marker value: it is still there after the refusals that were handed this variable,
		// which shows that they stored nothing.
		int bad = -7;
		EXPECT_EQ(dns_query_async(nullptr, to, &bad), -1);
		EXPECT_EQ(dns_query_async("ab.c", 0, &bad), -1);
		EXPECT_EQ(dns_query_async("", to, &bad), -1);
		EXPECT_EQ(dns_query_async("ab.c", to, nullptr), -1);
		EXPECT_EQ(bad, -7);
		int before = open_fds();
		EXPECT_EQ(dns_query_async(too_long.c_str(), to, &bad), -1);
		EXPECT_EQ(open_fds(), before) << "socket of a failed send closed";

		ASSERT_TRUE(srv.wait_questions(5, 3000));
		// Gives any surplus question time to arrive, so that the exact count of five proves the
		// refused calls sent nothing.
		sleep_ms(100);
		std::vector<Question> q = srv.questions();
		ASSERT_EQ(q.size(), 5u);
		// Everything in the header after the id, which differs from question to question: flags
		// 0x0100 (recursion desired), one question, and zero for the other counts.
		const Bytes head = {0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
		const Bytes abc = {0x02, 'a', 'b', 0x01, 'c', 0x00, 0x00, 0x01, 0x00, 0x01};
		for (const Question &x : q)
			EXPECT_EQ(Bytes(x.raw.begin() + 2, x.raw.begin() + 12), head);
		EXPECT_EQ(q[0].raw.size(), 22u);
		EXPECT_EQ(Bytes(q[0].raw.begin() + 12, q[0].raw.end()), abc);
		EXPECT_EQ(Bytes(q[1].raw.begin() + 12, q[1].raw.end()), abc);
		// The host part is empty: a zero-length label and the closing zero, then type 1 and class
		// 1.
		EXPECT_EQ(Bytes(q[2].raw.begin() + 12, q[2].raw.end()),
			  (Bytes{0, 0, 0, 1, 0, 1}));
		EXPECT_EQ(q[3].name, "cam.example.test");
		// A name without dots travels as a single label, so it adds a length byte, a closing zero
		// and 4 bytes of type and class: 12 + 253 + 6 = 271.
		EXPECT_EQ(q[4].raw.size(), 12u + 253 + 6);
		close(fd);
		close(afd);
	});
}

TEST(DnsWire, QuestionIdsAreUnpredictable)
{
	in_private_net([] {
		FakeDns srv("127.0.0.2");
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		const int n = 256;
		for (int i = 0; i < n; i++) {
			ASSERT_EQ(send_dns_query_packet("id.example.test", ip("127.0.0.2"), fd), 0);
			if (i % 16 == 15) { /* keep within the server's buffer */
				ASSERT_TRUE(srv.wait_questions((size_t)i + 1, 3000));
			}
		}
		ASSERT_TRUE(srv.wait_questions(n, 5000));
		std::vector<Question> q = srv.questions();
		std::set<unsigned> ids;
		int steps = 0;
		unsigned highest = 0;
		for (size_t i = 0; i < q.size(); i++) {
			ids.insert(q[i].id);
			highest = std::max(highest, q[i].id);
			// Counts ids that follow directly on the one before, including the wrap from 0xFFFF to
			// 0, as a plain counter would give.
			if (i > 0 && q[i].id == ((q[i - 1].id + 1) & 0xFFFF))
				steps++;
		}
		/* Random 16-bit ids: a few repeats at most, no counter, and
		 * the top of the range (above 59999) is used. */
		EXPECT_GE(ids.size(), (size_t)n - 6);
		EXPECT_LE(steps, 3);
		EXPECT_GE(highest, 60000u);
		close(fd);
	});
}

/* ---- the resolver against the fake server ---------------------------- */

TEST(DnsResolver, AddressLiteralsAndNamesThatLookLikeThem)
{
	in_private_net([] {
		FakeDns srv("127.0.0.2", answers({doc(1)}));
		start_resolver(ip("127.0.0.2"));

		Outcome lit;
		EXPECT_EQ(start("192.168.1.10", lit), 0);
		EXPECT_EQ(lit.oks(), std::vector<uint32_t>{ip("192.168.1.10")})
			<< "reported before the start returns";
		EXPECT_EQ(start("224.0.0.1", lit), 0);
		EXPECT_EQ(lit.reports(), 2u);

		// All three parse as dotted addresses, yet they must be sent out as names. The server's
		// answer of doc(1) shows that the text was not converted.
		const char *names[] = {"0.1.2.3", "127.0.0.1", "250.1.1.1"};
		for (const char *name : names) {
			Outcome o;
			EXPECT_EQ(start(name, o), 0);
			ASSERT_TRUE(o.wait(1, 3000)) << name;
			EXPECT_EQ(o.oks(), std::vector<uint32_t>{doc(1)}) << name;
			dns_query_free(name, on_ok, on_fail, &o);
		}
		std::vector<Question> q = srv.questions();
		ASSERT_EQ(q.size(), 3u) << "no question for the literals";
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(q[i].name, names[i]);
	});
}

TEST(DnsResolver, ResolvesWithStandardInputClosed)
{
	in_private_net([] {
		FakeDns srv("127.0.0.2", answers({doc(1)}));
		start_resolver(ip("127.0.0.2"));
		/* 0 is now the first descriptor a query socket could get. */
		close(0);
		Outcome o;
		EXPECT_EQ(start("stdin.example.test", o), 0);
		ASSERT_TRUE(o.wait(1, 3000)) << "the answer was not lost";
		EXPECT_EQ(o.oks(), std::vector<uint32_t>{doc(1)});
		dns_query_free("stdin.example.test", on_ok, on_fail, &o);
		// dup() takes the lowest free descriptor, so a result of 0 proves that freeing the query
		// closed the socket that had taken it.
		int next = dup(1);
		EXPECT_EQ(next, 0) << "descriptor 0 was left free again";
		close(next);
	});
}

TEST(DnsResolver, BuiltInServersAreAskedUnlessTheApplicationListsThem)
{
	in_private_net([] {
		FakeDns app("127.0.0.2"), b1(kBuiltin1), b2(kBuiltin2);
		// The first and third slots name the same server, which is asked twice. The second slot is
		// a built-in server, so it is not added again, while the other built-in one is added
		// though it is not listed.
		start_resolver(ip("127.0.0.2"), ip(kBuiltin1), ip("127.0.0.2"));
		Outcome o;
		start("ask.example.test", o);
		ASSERT_TRUE(app.wait_questions(2, 3000));
		ASSERT_TRUE(b2.wait_questions(1, 3000));
		sleep_ms(200);
		/* Each listed slot is asked, a built-in one only once. */
		EXPECT_EQ(app.count(), 2u);
		EXPECT_EQ(b1.count(), 1u);
		EXPECT_EQ(b2.count(), 1u);
		std::vector<Question> q = app.questions();
		EXPECT_EQ(q[0].from.sin_port, b1.questions()[0].from.sin_port)
			<< "one socket per query";
		dns_query_free("ask.example.test", on_ok, on_fail, &o);
		EXPECT_EQ(o.reports(), 0u);
	});
}

TEST(DnsResolver, CacheServesInTurnAndChangedServersRestart)
{
	in_private_net([] {
		const std::vector<uint32_t> three = {doc(1), doc(2), doc(3)};
		FakeDns srv("127.0.0.2", answers(three));
		FakeDns other("127.0.0.3", answers({doc(9)}));
		start_resolver(ip("127.0.0.2"));
		const char *name = "cam.example.test";
		Outcome o;

		// The answer brings three addresses. This start reports one and leaves two in the cache,
		// enough for exactly two more starts without a question.
		start(name, o);
		ASSERT_TRUE(o.wait(1, 3000));
		/* The second and third starts are served at once, in turn. */
		start(name, o);
		// Checked without waiting: a start served from the cache has already reported when it
		// returns.
		EXPECT_EQ(o.reports(), 2u);
		start(name, o);
		EXPECT_EQ(o.reports(), 3u);
		EXPECT_EQ(as_set(o.oks()), as_set(three));
		EXPECT_EQ(srv.count(), 1u);

		/* The fourth asks again. */
		start(name, o);
		ASSERT_TRUE(srv.wait_questions(2, 3000));
		ASSERT_TRUE(o.wait(4, 3000));

		/* Other servers restart the query though its cache is valid. */
		set_servers(ip("127.0.0.3"));
		// The fourth start's answer left two addresses unused, so this start would have been
		// served at once had the servers not changed.
		start(name, o);
		ASSERT_TRUE(other.wait_questions(1, 3000));
		ASSERT_TRUE(o.wait(5, 3000));
		EXPECT_EQ(o.oks().back(), doc(9));
		EXPECT_TRUE(o.fails().empty());
		dns_query_free(name, on_ok, on_fail, &o);
	});
}

TEST(DnsResolver, NameErrorFromOneServerAddressFromAnother)
{
	in_private_net([] {
		FakeDns first("127.0.0.2", name_error());
		// The delay puts the address behind the name errors, so a resolver that gave up at the
		// first error would report a failure here.
		FakeDns second("127.0.0.3", answers({doc(7)}, 100));
		FakeDns b1(kBuiltin1, name_error()), b2(kBuiltin2, name_error());
		start_resolver(ip("127.0.0.2"), ip("127.0.0.3"));
		Outcome o;
		start("mixed.example.test", o);
		ASSERT_TRUE(o.wait(1, 3000));
		sleep_ms(400); /* every answer is in */
		EXPECT_EQ(o.oks(), std::vector<uint32_t>{doc(7)});
		EXPECT_TRUE(o.fails().empty());

		/* All name errors: one failure, after the last answer. */
		Outcome all;
		// Listing only the built-in servers leaves no other server to ask, so both answers are
		// name errors.
		set_servers(ip(kBuiltin1), ip(kBuiltin2));
		start("none.example.test", all);
		ASSERT_TRUE(all.wait(1, 3000));
		sleep_ms(300);
		EXPECT_EQ(all.fails(), std::vector<int>{DNS_ERR_RESPONSE});
		EXPECT_TRUE(all.oks().empty());
	});
}

/* Both built-in servers answer alike (the second from another range), so
 * every case ends as soon as both answers are in. */
struct AnswerCase {
	const char *name;
	std::function<Bytes(const Question &, int server)> reply;
	// Several sets are allowed because either server's answer may arrive first and fill the cache.
	// An empty list means that a failure with code is expected instead.
	std::vector<std::set<uint32_t>> cached; /* any one of these */
	int code;                               /* when nothing is cached */
};

TEST(DnsResolver, MalformedAndOddAnswers)
{
	auto two = [](int base) {
		Bytes r = a_record(doc(base + 1));
		append(r, a_record(doc(base + 2)));
		return r;
	};
	// The failing cases separate two kinds: a proper response without a usable address gives
	// DNS_ERR_NO_RECORD, while an error code in the flags, or flags without the response bit,
	// gives DNS_ERR_RESPONSE even though an address follows. A repeated address and the address 0
	// must not enter the cache.
	std::vector<AnswerCase> cases = {
		{"pointers.example.test",
		 [&](const Question &q, int) { return answer_with(q, 2, two(0)); },
		 {{doc(1), doc(2)}}, 0},
		{"full-owners.example.test",
		 [](const Question &q, int) {
			 Bytes r = a_record(doc(1), labels(q.name));
			 append(r, a_record(doc(2), labels(q.name)));
			 return answer_with(q, 2, r);
		 },
		 {{doc(1), doc(2)}}, 0},
		{"cname.example.test",
		 [&](const Question &q, int) {
			 Bytes r = record(kPtr, 5, labels("real.example.test"));
			 append(r, two(0));
			 return answer_with(q, 3, r);
		 },
		 {{doc(1), doc(2)}}, 0},
		{"ten.example.test",
		 [](const Question &q, int server) {
			 std::vector<uint32_t> a;
			 for (int i = 1; i <= 10; i++)
				 a.push_back(doc(server * 100 + i));
			 // Server 0 sends doc(1) to doc(10) and server 1 doc(101) to doc(110), so the cached
			 // set shows which answer was used and that the two were not mixed.
			 return answer(q, a);
		 },
		 {{doc(1), doc(2), doc(3), doc(4), doc(5), doc(6), doc(7), doc(8)},
		  {doc(101), doc(102), doc(103), doc(104), doc(105), doc(106),
		   doc(107), doc(108)}},
		 0},
		{"cut.example.test",
		 [&](const Question &q, int) {
			 Bytes r = two(0);
			 append(r, a_record(doc(3)));
			 r.resize(r.size() - 2);
			 return answer_with(q, 3, r);
		 },
		 {{doc(1), doc(2)}}, 0},
		{"overlong.example.test",
		 [](const Question &q, int) {
			 Bytes r = a_record(doc(1));
			 append(r, record(kPtr, 1, a_rdata(doc(2)), 600));
			 return answer_with(q, 2, r);
		 },
		 {{doc(1)}}, 0},
		{"counted.example.test",
		 [&](const Question &q, int) { return answer_with(q, 9, two(0)); },
		 {{doc(1), doc(2)}}, 0},
		{"repeats.example.test",
		 [](const Question &q, int) { return answer(q, {doc(5), doc(5), 0}); },
		 {{doc(5)}}, 0},
		{"cname-only.example.test",
		 [](const Question &q, int) {
			 return answer_with(q, 1, record(kPtr, 5, labels("x.example.test")));
		 },
		 {}, DNS_ERR_NO_RECORD},
		{"empty.example.test",
		 [](const Question &q, int) { return answer(q, {}); }, {}, DNS_ERR_NO_RECORD},
		{"garbage.example.test",
		 [](const Question &q, int) {
			 return answer_with(q, 4, Bytes{'j', 'u', 'n', 'k', 'j', 'u'});
		 },
		 {}, DNS_ERR_NO_RECORD},
		{"nxdomain.example.test",
		 [](const Question &q, int) { return answer(q, {doc(1)}, 0x8183); },
		 {}, DNS_ERR_RESPONSE},
		{"not-a-response.example.test",
		 [](const Question &q, int) { return answer(q, {doc(1)}, 0x0100); },
		 {}, DNS_ERR_RESPONSE},
	};
	in_private_net([&] {
		auto script = [&](int server) {
			// server is captured by value because the script outlives this call; the table of
			// cases is captured by reference and exists throughout the body.
			return [&, server](const Question &q) {
				for (const AnswerCase &c : cases)
					if (q.name == c.name)
						return std::vector<Reply>{{c.reply(q, server)}};
				return std::vector<Reply>{};
			};
		};
		FakeDns b1(kBuiltin1, script(0)), b2(kBuiltin2, script(1));
		start_resolver(ip(kBuiltin1), ip(kBuiltin2));
		for (const AnswerCase &c : cases) {
			Outcome o;
			start(c.name, o);
			ASSERT_TRUE(o.wait(1, 3000)) << c.name;
			sleep_ms(100); /* the other answer */
			if (c.cached.empty()) {
				// Both servers sent the same bad answer, yet one failure is expected: it is
				// reported for the query and not for each answer.
				EXPECT_EQ(o.fails(), std::vector<int>{c.code}) << c.name;
				EXPECT_TRUE(o.oks().empty()) << c.name;
				continue;
			}
			ASSERT_EQ(o.oks().size(), 1u) << c.name;
			// The address already reported plus those drained make up what the answer put into the
			// cache.
			std::vector<uint32_t> all = o.oks();
			for (uint32_t a : drain_cache(c.name, o))
				all.push_back(a);
			EXPECT_EQ(all.size(), as_set(all).size()) << c.name << ": each once";
			bool match = false;
			for (const auto &want : c.cached)
				match = match || as_set(all) == want;
			EXPECT_TRUE(match) << c.name << ": cache of " << all.size();
			EXPECT_TRUE(o.fails().empty()) << c.name;
		}
	});
}

TEST(DnsResolver, ForgedAndRepeatedAnswersAreDropped)
{
	in_private_net([] {
		/* Declared first: closed after the servers that use them. */
		struct Sockets {
			// The right address with a wrong source port; the next one has the right port but a
			// wrong address.
			int port = udp_bound(kBuiltin1, 5353);
			int addr = udp_bound("127.0.0.9", 53);
			~Sockets()
			{
				close(port);
				close(addr);
			}
		} wrong;
		FakeDns b1(kBuiltin1, [&](const Question &q) {
			Bytes forged_id = answer(q, {doc(11)});
			// XOR with a non-zero value changes the id whatever it was. The three forged answers
			// carry no delay, so they go out before the genuine one at 30 ms.
			forged_id[0] ^= 0x5A;
			return std::vector<Reply>{
				{forged_id},
				{answer(q, {doc(12)}), wrong.port},
				{answer(q, {doc(13)}), wrong.addr},
				{answer(q, {doc(14)}), -1, 30},
				/* the same question answered again */
				{answer(q, {doc(15)}), -1, 60},
			};
		});
		FakeDns b2(kBuiltin2, answers({doc(16)}, 300));
		start_resolver(ip(kBuiltin1), ip(kBuiltin2));
		Outcome o;
		const char *name = "forged.example.test";
		start(name, o);
		ASSERT_TRUE(o.wait(1, 3000));
		EXPECT_EQ(o.oks(), std::vector<uint32_t>{doc(14)});
		sleep_ms(600);
		/* The repeat did not end the query early: the second server's
		 * answer was taken; nothing forged was cached. */
		EXPECT_EQ(drain_cache(name, o), std::vector<uint32_t>{doc(16)});
		EXPECT_TRUE(o.fails().empty());
	});
}

TEST(DnsResolver, NoAnswerTimesOutAfterFiveTicksAndClosesTheSocket)
{
	in_private_net([] {
		/* One server sends only a datagram too short to be an answer,
		 * the other nothing at all. */
		FakeDns b1(kBuiltin1, [](const Question &) {
			// Eight bytes are less than a DNS header, so this must neither count as an answer nor
			// end the query.
			return std::vector<Reply>{{Bytes{1, 2, 3, 4, 5, 6, 7, 8}}};
		});
		start_resolver(ip(kBuiltin1), ip(kBuiltin2));
		int fds = open_fds();
		Outcome o;
		uint64_t t0 = now_ms();
		start("silent.example.test", o);
		EXPECT_EQ(open_fds(), fds + 1);
		ASSERT_TRUE(o.wait(1, 10000));
		uint64_t took = now_ms() - t0;
		EXPECT_EQ(o.fails(), std::vector<int>{DNS_ERR_TIMEOUT});
		EXPECT_GE(took, 4000u);
		EXPECT_LE(took, 8000u);
		// Compared right after the report, without a pause, so the resolver has to close the
		// socket before it calls the failure callback.
		EXPECT_EQ(open_fds(), fds);
		sleep_ms(1200);
		EXPECT_EQ(o.reports(), 1u) << "the timer is gone";
	});
}

TEST(DnsResolver, SecondStartInFlightRestartsWithOneReport)
{
	in_private_net([] {
		/* The first round of questions is never answered. */
		auto later = [](const Question &q) {
			// The index is counted by each server, so each one leaves its first question open and
			// answers the later ones.
			if (q.index == 0)
				return std::vector<Reply>{};
			return std::vector<Reply>{{answer(q, {doc(5)})}};
		};
		FakeDns b1(kBuiltin1, later), b2(kBuiltin2, later);
		start_resolver(ip(kBuiltin1), ip(kBuiltin2));
		Outcome o;
		const char *name = "again.example.test";
		start(name, o);
		ASSERT_TRUE(b1.wait_questions(1, 3000));
		ASSERT_TRUE(b2.wait_questions(1, 3000));
		start(name, o);
		ASSERT_TRUE(o.wait(1, 3000));
		EXPECT_TRUE(b1.wait_questions(2, 3000));
		EXPECT_TRUE(b2.wait_questions(2, 3000));
		// Different source ports show that the restart opened a new socket, on which a late answer
		// to the first round could no longer arrive.
		EXPECT_NE(b1.questions()[0].from.sin_port, b1.questions()[1].from.sin_port)
			<< "a fresh socket";
		/* Past the first start's time-out: still the one report. */
		sleep_ms(5500);
		EXPECT_EQ(o.oks(), std::vector<uint32_t>{doc(5)});
		EXPECT_TRUE(o.fails().empty());
	}, 60);
}

TEST(DnsResolver, NoServersAndBadArguments)
{
	in_private_net([] {
		FakeDns b1(kBuiltin1, answers({doc(1)}));
		start_resolver(ip(kBuiltin1), 0, 0, /*register_servers=*/false);
		Outcome o;
		const char *name = "cam.example.test";
		start(name, o);
		EXPECT_EQ(o.fails(), std::vector<int>{DNS_ERR_NO_SERVER}) << "no callback";

		ASSERT_EQ(register_get_dns_server_handle(servers_cb), 0);
		// A second way to have no server: the callback exists but fails. Further down it succeeds
		// with all slots zero, which makes three failures of the same kind.
		g_servers_result = -1;
		start(name, o);
		g_servers_result = 0;
		set_servers(0, 0, 0);
		start(name, o);
		// The parentheses matter: this is three copies of the code, where braces would make a list
		// of two different numbers.
		EXPECT_EQ(o.fails(), std::vector<int>(3, DNS_ERR_NO_SERVER));

		set_servers(ip(kBuiltin1));
		Outcome bad;
		// A started query takes a name of up to 127 characters, fewer than the 253 that
		// send_dns_query_packet accepts.
		std::string longest(127, 'n'), too_long(128, 'n');
		dns_query_start(nullptr, on_ok, on_fail, &bad);
		dns_query_start(name, nullptr, on_fail, &bad);
		dns_query_start(too_long.c_str(), on_ok, on_fail, &bad);
		// Nobody can be told of this failure, so four bad calls leave three reports; the call must
		// simply not go through the null callback.
		dns_query_start(nullptr, on_ok, nullptr, &bad);
		EXPECT_EQ(bad.fails(), std::vector<int>(3, DNS_ERR_BAD_ARGS));
		Outcome empty;
		start("", empty);
		// An empty name gets past the argument check and is refused only when the question is
		// sent, hence another code than for a null name.
		EXPECT_EQ(empty.fails(), std::vector<int>{DNS_ERR_SEND});

		Outcome ok;
		start(longest.c_str(), ok);
		ASSERT_TRUE(ok.wait(1, 3000));
		EXPECT_EQ(ok.oks(), std::vector<uint32_t>{doc(1)});
		EXPECT_EQ(b1.questions().back().name, longest);
		EXPECT_EQ(b1.count(), 1u) << "nothing else was sent";

		EXPECT_EQ(dns_query_stop(nullptr, on_ok, on_fail, &ok), -1);
		EXPECT_EQ(dns_query_free(nullptr, on_ok, on_fail, &ok), -1);
		EXPECT_EQ(dns_query_stop("unknown.example.test", on_ok, on_fail, &ok), -1);
		EXPECT_EQ(dns_query_stop(longest.c_str(), on_ok, on_fail, &bad), -1)
			<< "the user value is part of the query";
		EXPECT_EQ(dns_query_stop(too_long.c_str(), on_ok, on_fail, &ok), -1);
	});
}

TEST(DnsResolver, StopKeepsTheRecordAndFreeDropsIt)
{
	in_private_net([] {
		// Both answers are held back for 300 ms, so that the stop below comes before them.
		FakeDns b1(kBuiltin1, answers({doc(1)}, 300)),
			b2(kBuiltin2, answers({doc(2)}, 300));
		start_resolver(ip(kBuiltin1), ip(kBuiltin2));
		const char *name = "stop.example.test";
		int fds = open_fds();
		Outcome o;
		start(name, o);
		EXPECT_EQ(dns_query_stop(name, on_ok, on_fail, &o), 0);
		EXPECT_EQ(open_fds(), fds) << "socket closed at once";
		sleep_ms(600); /* the answers reach no socket */
		EXPECT_EQ(o.reports(), 0u);

		start(name, o);
		ASSERT_TRUE(o.wait(1, 3000));
		sleep_ms(400);
		/* Both answers are in: the query is closed and its record
		 * keeps the second address for the next start. */
		EXPECT_EQ(open_fds(), fds);
		EXPECT_EQ(dns_query_stop(name, on_ok, on_fail, &o), 0);
		start(name, o);
		// Read without waiting, so the second address came from the cache, which the stop had left
		// in place.
		EXPECT_EQ(o.reports(), 2u) << "served from the stopped record";
		EXPECT_EQ(as_set(o.oks()), as_set({doc(1), doc(2)}));

		EXPECT_EQ(dns_query_free(name, on_ok, on_fail, &o), 0);
		EXPECT_EQ(dns_query_free(name, on_ok, on_fail, &o), -1);
		EXPECT_EQ(dns_query_stop(name, on_ok, on_fail, &o), -1);
	});
}

/* Threads start, stop and free queries while answers arrive on the loop
 * thread: the locks are always taken in one order. */
TEST(DnsResolver, QueriesFromOtherThreadsWhileAnswersArrive)
{
	in_private_net([] {
		FakeDns b1(kBuiltin1, answers({doc(1), doc(2)})),
			b2(kBuiltin2, answers({doc(3)}, 2));
		start_resolver(ip(kBuiltin1), ip(kBuiltin2));
		const int threads = 3, rounds = 150;
		// Created at full size and not grown afterwards, because the queries keep the addresses of
		// the elements.
		std::vector<Outcome> outcomes(threads);
		std::vector<std::thread> workers;
		for (int t = 0; t < threads; t++) {
			workers.emplace_back([t, &outcomes] {
				for (int i = 0; i < rounds; i++) {
					// Five names are used over and over, so starts often meet a query that is in
					// flight, stopped or cached. Each thread passes its own Outcome and so works
					// on its own queries.
					std::string name = "host" + std::to_string(i % 5) + ".example.test";
					start(name.c_str(), outcomes[t]);
					// The steps of 3, 7 and 4 fall in and out of line with each other, so a start
					// is followed by a stop, a free, both or neither, with and without a pause.
					if (i % 3 == 1)
						dns_query_stop(name.c_str(), on_ok, on_fail, &outcomes[t]);
					if (i % 7 == 3)
						dns_query_free(name.c_str(), on_ok, on_fail, &outcomes[t]);
					if (i % 4 == 0)
						sleep_ms(1);
				}
			});
		}
		for (auto &w : workers)
			w.join();
		sleep_ms(300);
		/* A loaded machine may take longer to answer the last starts. */
		for (int t = 0; t < threads; t++)
			outcomes[t].wait(1, 5000);
		for (int t = 0; t < threads; t++) {
			for (int i = 0; i < 5; i++) {
				std::string name = "host" + std::to_string(i) + ".example.test";
				// Frees what the workers left behind before the outcomes go away; a query that is
				// already gone only returns -1, which does not matter here.
				dns_query_free(name.c_str(), on_ok, on_fail, &outcomes[t]);
			}
			EXPECT_GT(outcomes[t].oks().size(), 0u);
			for (uint32_t a : outcomes[t].oks())
				EXPECT_TRUE(a == doc(1) || a == doc(2) || a == doc(3)) << ip_text(a);
			EXPECT_TRUE(outcomes[t].fails().empty());
		}
	});
}

/* ---- the resolver against dnsmasq ------------------------------------ */

class Dnsmasq {
public:
	Dnsmasq(const std::vector<const char *> &listen, const std::string &hosts)
	{
		std::string error;
		// A failed start is recorded with its reason, but the body goes on; the test then fails at
		// its first wait.
		EXPECT_TRUE(proc_.start(listen, hosts, &error)) << error;
	}
	std::string log() const { return proc_.log(); }

private:
	qiro_test::DnsmasqProcess proc_;
};

TEST(DnsDnsmasq, ResolvesFromItsHostsFile)
{
	in_private_net([] {
		Dnsmasq server({kBuiltin1, kBuiltin2},
			       "192.0.2.10 cam.example.test\n"
			       "192.0.2.11 cam.example.test\n"
			       "192.0.2.12 cam.example.test\n"
			       "192.0.2.20 single.example.test\n");
		start_resolver(ip(kBuiltin1), ip(kBuiltin2));

		Outcome cam;
		start("cam.example.test", cam);
		ASSERT_TRUE(cam.wait(1, 3000)) << server.log();
		sleep_ms(200);
		std::vector<uint32_t> all = cam.oks();
		for (uint32_t a : drain_cache("cam.example.test", cam))
			all.push_back(a);
		EXPECT_EQ(as_set(all), as_set({doc(10), doc(11), doc(12)}));
		// Both listening addresses serve the same hosts file, so the second answer repeats the
		// first. Three in total shows that the repeats were not cached again.
		EXPECT_EQ(all.size(), 3u);

		Outcome single;
		// The path is cut off before the question is sent; the hosts file knows only the bare
		// name.
		start("single.example.test/index.html", single);
		ASSERT_TRUE(single.wait(1, 3000));
		EXPECT_EQ(single.oks(), std::vector<uint32_t>{doc(20)});

		Outcome missing;
		start("missing.example.test", missing);
		ASSERT_TRUE(missing.wait(1, 3000));
		sleep_ms(200);
		EXPECT_EQ(missing.fails(), std::vector<int>{DNS_ERR_RESPONSE});
		EXPECT_TRUE(missing.oks().empty());
	});
}

} /* namespace */
