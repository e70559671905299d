/*
 * Resolver tests.  Everything that sends a question runs in a child
 * process inside a network namespace of its own (only lo, up), against
 * the fake server of dns_fake_server.h on 127.0.0.x port 53 or a real
 * dnsmasq, so that no packet can leave the machine.  Creating the
 * namespace needs root: without it these tests fail.
 */
#include <gtest/gtest.h>

#include "dns_fake_server.h"
#include "libutils.h"
#include "test_netns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qiro_test;

/* ---- the resolver in the child --------------------------------------- */

const char *const kBuiltin1 = QIRO_DNS_SERVER_1;
const char *const kBuiltin2 = QIRO_DNS_SERVER_2;

// The addresses servers_cb hands out, in network byte order; 0 marks an unused slot. A test body
// runs in a forked child, so what it sets here does not reach the next test.
uint32_t g_servers[3];
// A test sets this to -1 to make the callback fail. The resolver must then ignore the addresses,
// although they are filled in.
int g_servers_result = 0;
int servers_cb(uint32_t *a, uint32_t *b, uint32_t *c)
{
	*a = g_servers[0];
	*b = g_servers[1];
	*c = g_servers[2];
	return g_servers_result;
}

// Slots left out are cleared, so no server of an earlier call stays listed.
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
	// A failed ASSERT leaves this function but not the test body that called it, which then goes
	// on to its own waits and fails there.
	ASSERT_EQ(inet_init(), 0);
	ASSERT_EQ(dns_list_init(), 0);
	set_servers(a, b, c);
	// Without registration the resolver has no callback at all, which is a case of its own and not
	// the same as a callback that lists nothing.
	if (register_servers) {
		ASSERT_EQ(register_get_dns_server_handle(servers_cb), 0);
	}
	// Nothing joins this thread. The child leaves through _exit() in in_private_net(), which ends
	// it along with the process.
	std::thread([] { inet_start_loop(); }).detach();
}

// Collects the reports of the queries started with it. on_ok and on_fail append under m, often on
// the loop's thread, while the test waits or takes copies. A query keeps the raw address as its
// user value, so an Outcome must outlive every query that can still report to it.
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
	// n counts all reports since the Outcome was made, not new ones: after one report, waiting for
	// the next takes wait(2). Returns at once if they are already in, and false on time-out.
	bool wait(size_t n, int timeout_ms)
	{
		std::unique_lock<std::mutex> g(m);
		return cv.wait_for(
			g, std::chrono::milliseconds(timeout_ms),
			[&] { return ok.size() + fail.size() >= n; });
	}
	// Returns a copy, so the caller can walk it while the loop's thread adds more.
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

// user is the Outcome given to dns_query_start(). t_reports needs no lock, since each thread
// counts in its own copy.
void on_ok(uint32_t addr, void *user)
{
	t_reports++;
	Outcome *o = static_cast<Outcome *>(user);
	/* Notified under the lock: the waiter may free o once it wakes. */
	std::lock_guard<std::mutex> g(o->m);
	o->ok.push_back(addr);
	o->cv.notify_all();
}

// The user value comes first here and second in on_ok.
void on_fail(void *user, int code)
{
	t_reports++;
	Outcome *o = static_cast<Outcome *>(user);
	/* Notified under the lock: the waiter may free o once it wakes. */
	std::lock_guard<std::mutex> g(o->m);
	o->fail.push_back(code);
	o->cv.notify_all();
}

// Name, callbacks and user value together name a query, so a stop or free must pass on_ok, on_fail
// and the same Outcome to find the one started here.
int start(const char *name, Outcome &o)
{
	return dns_query_start(name, on_ok, on_fail, &o);
}

/* Addresses the cache hands out now, one start each, until a start has to
 * ask again (that query is then freed). */
std::vector<uint32_t> drain_cache(const char *name, Outcome &o)
{
	std::vector<uint32_t> got;
	// The bound keeps a resolver that never ran out of addresses from looping forever. It is above
	// the eight addresses taken from one answer.
	for (int i = 0; i < 10; i++) {
		int before = t_reports;
		EXPECT_EQ(start(name, o), 0);
		// No report on this thread means the start was not served from the cache and has sent a
		// question.
		if (t_reports == before)
			break;
		// The last entry is the address just handed out, provided no answer arrives on the loop's
		// thread meanwhile. Callers therefore wait until the servers have answered.
		got.push_back(o.oks().back());
	}
	// Drops the query with its record, so the question just sent cannot report to o later.
	dns_query_free(name, on_ok, on_fail, &o);
	return got;
}

// Forgets order and repeats. A test that cares about repeats compares sizes as well.
std::set<uint32_t> as_set(const std::vector<uint32_t> &v)
{
	return {v.begin(), v.end()};
}

/* ---- questions on the wire ------------------------------------------- */

TEST(DnsWire, QuestionLayout)
{
	in_private_net([] {
		// Without a script the server records questions and sends nothing back.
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
		// A marker value: a refused call must leave the caller's descriptor as it was.
		int bad = -7;
		EXPECT_EQ(dns_query_async(nullptr, to, &bad), -1);
		EXPECT_EQ(dns_query_async("ab.c", 0, &bad), -1);
		EXPECT_EQ(dns_query_async("", to, &bad), -1);
		EXPECT_EQ(dns_query_async("ab.c", to, nullptr), -1);
		EXPECT_EQ(bad, -7);
		// The count includes the descriptor that reads the directory, but it does so both times,
		// so the comparison holds.
		int before = open_fds();
		EXPECT_EQ(dns_query_async(too_long.c_str(), to, &bad), -1);
		EXPECT_EQ(open_fds(), before)
			<< "socket of a failed send closed";

		// Five sends were accepted: three plain, one asynchronous and the longest name. The pause
		// afterwards gives a refused one time to show up, which the exact size check would catch.
		ASSERT_TRUE(srv.wait_questions(5, 3000));
		sleep_ms(100);
		std::vector<Question> q = srv.questions();
		ASSERT_EQ(q.size(), 5u);
		// Bytes 2 to 11 of the header: flags 0x0100, which asks for recursion, one question, and
		// no records in the other three sections. The id before them differs per question and is
		// left out.
		const Bytes head = {0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
		const Bytes abc = {0x02, 'a',  'b',  0x01, 'c',
				   0x00, 0x00, 0x01, 0x00, 0x01};
		for (const Question &x : q)
			EXPECT_EQ(Bytes(x.raw.begin() + 2, x.raw.begin() + 12),
				  head);
		EXPECT_EQ(q[0].raw.size(), 22u);
		EXPECT_EQ(Bytes(q[0].raw.begin() + 12, q[0].raw.end()), abc);
		EXPECT_EQ(Bytes(q[1].raw.begin() + 12, q[1].raw.end()), abc);
		// With an empty host the name is a zero length byte and the closing zero, followed by type
		// 1 and class 1.
		EXPECT_EQ(Bytes(q[2].raw.begin() + 12, q[2].raw.end()),
			  (Bytes{0, 0, 0, 1, 0, 1}));
		EXPECT_EQ(q[3].name, "cam.example.test");
		// The 6 bytes beyond the name are its leading length byte, the closing zero, type and
		// class.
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
			ASSERT_EQ(send_dns_query_packet("id.example.test",
							ip("127.0.0.2"), fd),
				  0);
			if (i % 16 ==
			    15) { /* keep within the server's buffer */
				ASSERT_TRUE(srv.wait_questions((size_t)i + 1,
							       3000));
			}
		}
		ASSERT_TRUE(srv.wait_questions(n, 5000));
		std::vector<Question> q = srv.questions();
		// 256 random ids make 32640 pairs, each equal with a chance of 1 in 65536, so about half a
		// repeat is expected. Allowing six lost ids leaves ample room.
		std::set<unsigned> ids;
		int steps = 0;
		unsigned highest = 0;
		for (size_t i = 0; i < q.size(); i++) {
			ids.insert(q[i].id);
			highest = std::max(highest, q[i].id);
			// The mask makes 65535 followed by 0 count as a step too.
			if (i > 0 && q[i].id == ((q[i - 1].id + 1) & 0xFFFF))
				steps++;
		}
		/* Random 16-bit ids: a few repeats at most, no counter, and
		 * the top of the range (above 59999) is used. */
		EXPECT_GE(ids.size(), (size_t)n - 6);
		EXPECT_LE(steps, 3);
		// The chance that 256 random ids all stay below 60000 is about 1 in 10^10.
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
		// The second report is checked without a wait, because a literal is reported inside the
		// start.
		EXPECT_EQ(start("224.0.0.1", lit), 0);
		EXPECT_EQ(lit.reports(), 2u);

		// These look like addresses but are expected to go out as questions, so the server's
		// doc(1) comes back and not the number itself.
		const char *names[] = {"0.1.2.3", "127.0.0.1", "250.1.1.1"};
		for (const char *name : names) {
			Outcome o;
			EXPECT_EQ(start(name, o), 0);
			ASSERT_TRUE(o.wait(1, 3000)) << name;
			EXPECT_EQ(o.oks(), std::vector<uint32_t>{doc(1)})
				<< name;
			// Nothing listens on the built-in addresses here, so the query may still be waiting
			// for them. It is freed before o goes out of scope.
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
		// dup() returns the lowest free descriptor, so getting 0 shows that the resolver no longer
		// holds it.
		int next = dup(1);
		EXPECT_EQ(next, 0) << "descriptor 0 was left free again";
		close(next);
	});
}

TEST(DnsResolver, BuiltInServersAreAskedUnlessTheApplicationListsThem)
{
	in_private_net([] {
		// None of the three answers, so the query stays open and the counts show the questions of
		// a single start.
		FakeDns app("127.0.0.2"), b1(kBuiltin1), b2(kBuiltin2);
		start_resolver(ip("127.0.0.2"), ip(kBuiltin1), ip("127.0.0.2"));
		Outcome o;
		start("ask.example.test", o);
		ASSERT_TRUE(app.wait_questions(2, 3000));
		ASSERT_TRUE(b2.wait_questions(1, 3000));
		sleep_ms(200);
		/* Each listed slot is asked, a built-in one only once. */
		EXPECT_EQ(app.count(), 2u);
		// The first built-in server is also in the application's list and must not get a second
		// question for that. The other is not listed and is asked all the same.
		EXPECT_EQ(b1.count(), 1u);
		EXPECT_EQ(b2.count(), 1u);
		std::vector<Question> q = app.questions();
		// Two different servers saw the same source port, so both questions left through one
		// socket.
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

		// One answer brings three addresses: the first is reported and two stay in the cache for
		// the next starts.
		start(name, o);
		ASSERT_TRUE(o.wait(1, 3000));
		/* The second and third starts are served at once, in turn. */
		start(name, o);
		// Checked without a wait, since a start served from the cache reports before it returns.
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
		// Two addresses of the last answer are still unused at this point. The new list must win
		// over them, and doc(9) can come from the second server alone.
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
		// Answers 100 ms after the name errors, so the failures are in first and must be held back
		// while a server is still open.
		FakeDns second("127.0.0.3", answers({doc(7)}, 100));
		FakeDns b1(kBuiltin1, name_error()),
			b2(kBuiltin2, name_error());
		start_resolver(ip("127.0.0.2"), ip("127.0.0.3"));
		Outcome o;
		start("mixed.example.test", o);
		ASSERT_TRUE(o.wait(1, 3000));
		sleep_ms(400); /* every answer is in */
		EXPECT_EQ(o.oks(), std::vector<uint32_t>{doc(7)});
		EXPECT_TRUE(o.fails().empty());

		/* All name errors: one failure, after the last answer. */
		Outcome all;
		// With the built-in servers as the list, no other server is asked and both answer with a
		// name error.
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
	// Builds the answer to a question; server is 0 or 1, for the first or the second built-in
	// server.
	std::function<Bytes(const Question &, int server)> reply;
	// There may be more than one right result because either server's answer can arrive first.
	// Each set is what one answer alone leaves, counting the address already reported.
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
	std::vector<AnswerCase> cases = {
		{"pointers.example.test",
		 [&](const Question &q, int) {
			 return answer_with(q, 2, two(0));
		 },
		 {{doc(1), doc(2)}},
		 0},
		{"full-owners.example.test",
		 [](const Question &q, int) {
			 Bytes r = a_record(doc(1), labels(q.name));
			 append(r, a_record(doc(2), labels(q.name)));
			 return answer_with(q, 2, r);
		 },
		 {{doc(1), doc(2)}},
		 0},
		{"cname.example.test",
		 [&](const Question &q, int) {
			 Bytes r = record(kPtr, 5, labels("real.example.test"));
			 append(r, two(0));
			 return answer_with(q, 3, r);
		 },
		 {{doc(1), doc(2)}},
		 0},
		{"ten.example.test",
		 [](const Question &q, int server) {
			 std::vector<uint32_t> a;
			 // Server 0 sends doc(1) to doc(10), server 1 doc(101) to doc(110). Eight are kept,
			 // and all eight must come from the answer that arrived first.
			 for (int i = 1; i <= 10; i++)
				 a.push_back(doc(server * 100 + i));
			 return answer(q, a);
		 },
		 {{doc(1), doc(2), doc(3), doc(4), doc(5), doc(6), doc(7),
		   doc(8)},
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
		 {{doc(1), doc(2)}},
		 0},
		{"overlong.example.test",
		 [](const Question &q, int) {
			 Bytes r = a_record(doc(1));
			 append(r, record(kPtr, 1, a_rdata(doc(2)), 600));
			 return answer_with(q, 2, r);
		 },
		 {{doc(1)}},
		 0},
		{"counted.example.test",
		 [&](const Question &q, int) {
			 return answer_with(q, 9, two(0));
		 },
		 {{doc(1), doc(2)}},
		 0},
		{"repeats.example.test",
		 [](const Question &q, int) {
			 // Sends one address twice and a zero address; a single doc(5) must remain.
			 return answer(q, {doc(5), doc(5), 0});
		 },
		 {{doc(5)}},
		 0},
		{"cname-only.example.test",
		 [](const Question &q, int) {
			 return answer_with(
				 q, 1,
				 record(kPtr, 5, labels("x.example.test")));
		 },
		 {},
		 DNS_ERR_NO_RECORD},
		{"empty.example.test",
		 [](const Question &q, int) { return answer(q, {}); },
		 {},
		 DNS_ERR_NO_RECORD},
		{"garbage.example.test",
		 [](const Question &q, int) {
			 return answer_with(
				 q, 4, Bytes{'j', 'u', 'n', 'k', 'j', 'u'});
		 },
		 {},
		 DNS_ERR_NO_RECORD},
		{"nxdomain.example.test",
		 [](const Question &q, int) {
			 // The low four bits of the flags are 3, a name error, so the address that comes along
			 // must be ignored.
			 return answer(q, {doc(1)}, 0x8183);
		 },
		 {},
		 DNS_ERR_RESPONSE},
		{"not-a-response.example.test",
		 [](const Question &q, int) {
			 // 0x0100 lacks the top bit that marks a response: these are the flags of a question.
			 return answer(q, {doc(1)}, 0x0100);
		 },
		 {},
		 DNS_ERR_RESPONSE},
	};
	in_private_net([&] {
		auto script = [&](int server) {
			// server is copied, because it is a parameter that is gone by the time the server
			// thread runs this lambda. cases outlives the servers and is taken by reference.
			return [&, server](const Question &q) {
				for (const AnswerCase &c : cases)
					if (q.name == c.name)
						return std::vector<Reply>{
							{c.reply(q, server)}};
				return std::vector<Reply>{};
			};
		};
		FakeDns b1(kBuiltin1, script(0)), b2(kBuiltin2, script(1));
		start_resolver(ip(kBuiltin1), ip(kBuiltin2));
		for (const AnswerCase &c : cases) {
			Outcome o;
			start(c.name, o);
			ASSERT_TRUE(o.wait(1, 3000)) << c.name;
			// Both answers have to be in before the cache is drained, since a late one could still
			// change what the starts below find.
			sleep_ms(100); /* the other answer */
			if (c.cached.empty()) {
				// Both servers failed, yet exactly one failure is expected.
				EXPECT_EQ(o.fails(), std::vector<int>{c.code})
					<< c.name;
				EXPECT_TRUE(o.oks().empty()) << c.name;
				continue;
			}
			ASSERT_EQ(o.oks().size(), 1u) << c.name;
			std::vector<uint32_t> all = o.oks();
			for (uint32_t a : drain_cache(c.name, o))
				all.push_back(a);
			// The set drops repeats, so equal sizes mean that no address was handed out twice.
			EXPECT_EQ(all.size(), as_set(all).size())
				<< c.name << ": each once";
			bool match = false;
			// A whole alternative has to match. Addresses mixed from both answers equal neither
			// set and fail.
			for (const auto &want : c.cached)
				match = match || as_set(all) == want;
			EXPECT_TRUE(match)
				<< c.name << ": cache of " << all.size();
			EXPECT_TRUE(o.fails().empty()) << c.name;
		}
	});
}

TEST(DnsResolver, ForgedAndRepeatedAnswersAreDropped)
{
	in_private_net([] {
		/* Declared first: closed after the servers that use them. */
		struct Sockets {
			// One socket has the right address and the wrong port, the other the right port and
			// the wrong address, so each tests one half of the sender check.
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
			// XOR with a nonzero value always changes the byte, so this id can never match the
			// question's.
			forged_id[0] ^= 0x5A;
			// The three forged answers go out at once and the genuine one 30 ms later, so a
			// resolver that accepted a forged one would report it first.
			return std::vector<Reply>{
				{forged_id},
				{answer(q, {doc(12)}), wrong.port},
				{answer(q, {doc(13)}), wrong.addr},
				{answer(q, {doc(14)}), -1, 30},
				/* the same question answered again */
				{answer(q, {doc(15)}), -1, 60},
			};
		});
		// Late on purpose: the repeat at 60 ms must not count as this server's answer and close
		// the query before it arrives.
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
			// Eight bytes are fewer than the 12 of a header. Such a datagram must not count as an
			// answer, or the query would end before its time-out.
			return std::vector<Reply>{
				{Bytes{1, 2, 3, 4, 5, 6, 7, 8}}};
		});
		start_resolver(ip(kBuiltin1), ip(kBuiltin2));
		int fds = open_fds();
		Outcome o;
		uint64_t t0 = now_ms();
		start("silent.example.test", o);
		// One more descriptor although two servers are asked.
		EXPECT_EQ(open_fds(), fds + 1);
		// Waits longer than the limit checked below, so a report that is somewhat late fails with
		// its measured time and not as a missing one.
		ASSERT_TRUE(o.wait(1, 10000));
		uint64_t took = now_ms() - t0;
		EXPECT_EQ(o.fails(), std::vector<int>{DNS_ERR_TIMEOUT});
		EXPECT_GE(took, 4000u);
		EXPECT_LE(took, 8000u);
		// Read right after the report, so the socket has to be closed before on_fail runs.
		EXPECT_EQ(open_fds(), fds);
		sleep_ms(1200);
		EXPECT_EQ(o.reports(), 1u) << "the timer is gone";
	});
}

TEST(DnsResolver, SecondStartInFlightRestartsWithOneReport)
{
	in_private_net(
		[] {
			/* The first round of questions is never answered. */
			auto later = [](const Question &q) {
				// Each server counts its own questions, so both leave their first one unanswered.
				if (q.index == 0)
					return std::vector<Reply>{};
				return std::vector<Reply>{
					{answer(q, {doc(5)})}};
			};
			FakeDns b1(kBuiltin1, later), b2(kBuiltin2, later);
			start_resolver(ip(kBuiltin1), ip(kBuiltin2));
			Outcome o;
			const char *name = "again.example.test";
			start(name, o);
			// The first round has to reach both servers before the restart. Otherwise the indexes
			// would not tell the rounds apart.
			ASSERT_TRUE(b1.wait_questions(1, 3000));
			ASSERT_TRUE(b2.wait_questions(1, 3000));
			start(name, o);
			ASSERT_TRUE(o.wait(1, 3000));
			EXPECT_TRUE(b1.wait_questions(2, 3000));
			EXPECT_TRUE(b2.wait_questions(2, 3000));
			EXPECT_NE(b1.questions()[0].from.sin_port,
				  b1.questions()[1].from.sin_port)
				<< "a fresh socket";
			/* Past the first start's time-out: still the one
			 * report. */
			sleep_ms(5500);
			EXPECT_EQ(o.oks(), std::vector<uint32_t>{doc(5)});
			EXPECT_TRUE(o.fails().empty());
		},
		60);
}

TEST(DnsResolver, NoServersAndBadArguments)
{
	in_private_net([] {
		FakeDns b1(kBuiltin1, answers({doc(1)}));
		start_resolver(ip(kBuiltin1), 0, 0, /*register_servers=*/false);
		Outcome o;
		const char *name = "cam.example.test";
		start(name, o);
		// The built-in servers are not used as a fallback: without a callback nothing is asked.
		EXPECT_EQ(o.fails(), std::vector<int>{DNS_ERR_NO_SERVER})
			<< "no callback";

		ASSERT_EQ(register_get_dns_server_handle(servers_cb), 0);
		g_servers_result = -1;
		start(name, o);
		// Restored so that the next start fails for its empty list alone.
		g_servers_result = 0;
		set_servers(0, 0, 0);
		start(name, o);
		// One failure each for the missing callback, the failing callback and the list of zeros.
		EXPECT_EQ(o.fails(), std::vector<int>(3, DNS_ERR_NO_SERVER));

		set_servers(ip(kBuiltin1));
		Outcome bad;
		// dns_query_start() takes names of up to 127 characters, fewer than the 253 that
		// send_dns_query_packet() accepts.
		std::string longest(127, 'n'), too_long(128, 'n');
		dns_query_start(nullptr, on_ok, on_fail, &bad);
		dns_query_start(name, nullptr, on_fail, &bad);
		dns_query_start(too_long.c_str(), on_ok, on_fail, &bad);
		// Has no failure callback to report to, so four calls give three failures. The call just
		// has to return.
		dns_query_start(nullptr, on_ok, nullptr, &bad);
		EXPECT_EQ(bad.fails(), std::vector<int>(3, DNS_ERR_BAD_ARGS));
		Outcome empty;
		start("", empty);
		// An empty name passes the argument check and fails at the send, hence the other code.
		EXPECT_EQ(empty.fails(), std::vector<int>{DNS_ERR_SEND});

		Outcome ok;
		start(longest.c_str(), ok);
		ASSERT_TRUE(ok.wait(1, 3000));
		EXPECT_EQ(ok.oks(), std::vector<uint32_t>{doc(1)});
		EXPECT_EQ(b1.questions().back().name, longest);
		// The one question is that of the longest name, so none of the refused starts above
		// reached the network.
		EXPECT_EQ(b1.count(), 1u) << "nothing else was sent";

		EXPECT_EQ(dns_query_stop(nullptr, on_ok, on_fail, &ok), -1);
		EXPECT_EQ(dns_query_free(nullptr, on_ok, on_fail, &ok), -1);
		EXPECT_EQ(dns_query_stop("unknown.example.test", on_ok, on_fail,
					 &ok),
			  -1);
		EXPECT_EQ(dns_query_stop(longest.c_str(), on_ok, on_fail, &bad),
			  -1)
			<< "the user value is part of the query";
		EXPECT_EQ(dns_query_stop(too_long.c_str(), on_ok, on_fail, &ok),
			  -1);
	});
}

TEST(DnsResolver, StopKeepsTheRecordAndFreeDropsIt)
{
	in_private_net([] {
		FakeDns b1(kBuiltin1, answers({doc(1)}, 300)),
			b2(kBuiltin2, answers({doc(2)}, 300));
		start_resolver(ip(kBuiltin1), ip(kBuiltin2));
		const char *name = "stop.example.test";
		int fds = open_fds();
		Outcome o;
		start(name, o);
		EXPECT_EQ(dns_query_stop(name, on_ok, on_fail, &o), 0);
		EXPECT_EQ(open_fds(), fds) << "socket closed at once";
		// Twice the servers' delay, so an answer that still found its way would be seen.
		sleep_ms(600); /* the answers reach no socket */
		EXPECT_EQ(o.reports(), 0u);

		start(name, o);
		ASSERT_TRUE(o.wait(1, 3000));
		sleep_ms(400);
		/* Both answers are in: the query is closed and its record
		 * keeps the second address for the next start. */
		EXPECT_EQ(open_fds(), fds);
		// Stopping a query that has already closed still succeeds, because its record exists until
		// it is freed.
		EXPECT_EQ(dns_query_stop(name, on_ok, on_fail, &o), 0);
		start(name, o);
		EXPECT_EQ(o.reports(), 2u) << "served from the stopped record";
		EXPECT_EQ(as_set(o.oks()), as_set({doc(1), doc(2)}));

		EXPECT_EQ(dns_query_free(name, on_ok, on_fail, &o), 0);
		// The first free removed the record, so a second free or a stop finds nothing.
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
		// Built at its final size: an Outcome holds a mutex and cannot be moved, and the queries
		// keep the addresses of the elements.
		std::vector<Outcome> outcomes(threads);
		std::vector<std::thread> workers;
		for (int t = 0; t < threads; t++) {
			workers.emplace_back([t, &outcomes] {
				for (int i = 0; i < rounds; i++) {
					// The workers share five names, but each has its own Outcome, so their queries
					// stay separate.
					std::string name =
						"host" + std::to_string(i % 5) +
						".example.test";
					start(name.c_str(), outcomes[t]);
					// Stops, frees and pauses come at different intervals, so they meet the five
					// names in changing combinations. At i = 10, for example, host0 is started,
					// stopped and freed in one round.
					if (i % 3 == 1)
						dns_query_stop(name.c_str(),
							       on_ok, on_fail,
							       &outcomes[t]);
					if (i % 7 == 3)
						dns_query_free(name.c_str(),
							       on_ok, on_fail,
							       &outcomes[t]);
					if (i % 4 == 0)
						sleep_ms(1);
				}
			});
		}
		for (auto &w : workers)
			w.join();
		sleep_ms(300);
		/* A loaded machine may take longer to answer the last starts.
		 */
		for (int t = 0; t < threads; t++)
			outcomes[t].wait(1, 5000);
		for (int t = 0; t < threads; t++) {
			for (int i = 0; i < 5; i++) {
				std::string name = "host" + std::to_string(i) +
						   ".example.test";
				// The result is ignored, since a worker may have freed this query already. What is
				// left must go before outcomes is destroyed.
				dns_query_free(name.c_str(), on_ok, on_fail,
					       &outcomes[t]);
			}
			EXPECT_GT(outcomes[t].oks().size(), 0u);
			for (uint32_t a : outcomes[t].oks())
				EXPECT_TRUE(a == doc(1) || a == doc(2) ||
					    a == doc(3))
					<< ip_text(a);
			// Both servers answer any name with addresses, and a stop or free reports nothing, so
			// no failure can be right here.
			EXPECT_TRUE(outcomes[t].fails().empty());
		}
	});
}

/* ---- the resolver against dnsmasq ------------------------------------ */

class Dnsmasq {
public:
	Dnsmasq(const std::vector<const char *> &listen,
		const std::string &hosts)
	{
		std::string error;
		// EXPECT and not ASSERT, because a fatal assertion returns from its function, which a
		// constructor does not allow. If the start fails, the body goes on and its first wait
		// fails too.
		EXPECT_TRUE(proc_.start(listen, hosts, &error)) << error;
	}
	std::string log() const { return proc_.log(); }

private:
	qiro_test::DnsmasqProcess proc_;
};

TEST(DnsDnsmasq, ResolvesFromItsHostsFile)
{
	in_private_net([] {
		// One process serves both built-in addresses, so each question gets the same answer twice.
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
		// Both servers sent all three addresses, so a count of three shows that the second answer
		// added no repeats.
		EXPECT_EQ(all.size(), 3u);

		Outcome single;
		// The part from the slash on is not asked for, so this finds the plain host name in the
		// file.
		start("single.example.test/index.html", single);
		ASSERT_TRUE(single.wait(1, 3000));
		EXPECT_EQ(single.oks(), std::vector<uint32_t>{doc(20)});

		Outcome missing;
		start("missing.example.test", missing);
		ASSERT_TRUE(missing.wait(1, 3000));
		// Gives a second failure time to show up; the two negative answers must make one report.
		sleep_ms(200);
		EXPECT_EQ(missing.fails(), std::vector<int>{DNS_ERR_RESPONSE});
		EXPECT_TRUE(missing.oks().empty());
	});
}

} /* namespace */
