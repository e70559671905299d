#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libutils.h"

namespace {

using Bytes = std::vector<unsigned char>;

/* An input copied to a heap block of exactly its size, so that the
 * sanitizer sees any read beyond it. */
struct Exact {
	explicit Exact(const Bytes &b) : size((int)b.size()), p(new unsigned char[b.size()])
	{
		if (!b.empty())
			memcpy(p.get(), b.data(), b.size());
	}
	int size;
	std::unique_ptr<unsigned char[]> p;
};

const unsigned char kFill = 0xA5;

struct Result {
	int count;
	Bytes out; /* the first count bytes */
};

/* Runs a string converter into a buffer of outsize bytes plus guard bytes,
 * and checks that nothing beyond the reported count was touched. */
template <typename Fn>
Result run(Fn fn, int outsize, const Bytes &in, int inlen = -1)
{
	Exact src(in);
	const int guard = 16;
	std::vector<unsigned char> buf((outsize > 0 ? outsize : 0) + guard, kFill);
	int n = fn(buf.data(), outsize, src.p.get(), inlen < 0 ? src.size : inlen);
	EXPECT_GE(n, 0);
	EXPECT_LE(n, outsize > 0 ? outsize : 0);
	if (n < 0 || n > (int)buf.size())
		return {n, {}};
	for (size_t i = (size_t)n; i < buf.size(); i++) {
		EXPECT_EQ(buf[i], kFill) << "byte " << i << " past the count written";
		if (buf[i] != kFill)
			break;
	}
	return {n, Bytes(buf.begin(), buf.begin() + n)};
}

std::string hex(const Bytes &b)
{
	std::string s;
	char tmp[4];
	for (unsigned char c : b) {
		snprintf(tmp, sizeof(tmp), "%02X ", c);
		s += tmp;
	}
	return s;
}

Bytes units(std::initializer_list<unsigned> us)
{
	Bytes b;
	for (unsigned u : us) {
		b.push_back((unsigned char)(u & 0xFF));
		b.push_back((unsigned char)(u >> 8));
	}
	return b;
}

/* ---- The GB2312 layout, written out independently of the tables ---- */

/* Defined cell ranges of a row, as the published EUC-CN layout has them. */
std::vector<std::pair<int, int>> defined_cells(int lead)
{
	switch (lead) {
	case 0xA2: return {{0xB1, 0xE2}, {0xE5, 0xEE}, {0xF1, 0xFC}};
	case 0xA4: return {{0xA1, 0xF3}};
	case 0xA5: return {{0xA1, 0xF6}};
	case 0xA6: return {{0xA1, 0xB8}, {0xC1, 0xD8}};
	case 0xA7: return {{0xA1, 0xC1}, {0xD1, 0xF1}};
	case 0xA8: return {{0xA1, 0xBA}, {0xC5, 0xE9}};
	case 0xA9: return {{0xA4, 0xEF}};
	case 0xD7: return {{0xA1, 0xF9}};
	default:
		if (lead >= 0xAA && lead <= 0xAF)
			return {};
		return {{0xA1, 0xFE}};
	}
}

/* All defined codes in code order: position n is gUCS2Table index n. */
std::vector<uint16_t> defined_codes()
{
	std::vector<uint16_t> codes;
	for (int lead = 0xA1; lead <= 0xF7; lead++)
		for (auto r : defined_cells(lead))
			for (int t = r.first; t <= r.second; t++)
				codes.push_back((uint16_t)(lead << 8 | t));
	return codes;
}

TEST(CharsetTables, SectionsFollowTheLayout)
{
	std::vector<uint16_t> codes = defined_codes();
	ASSERT_EQ(codes.size(), (size_t)GB2312_CHARS);
	int next = 0;
	for (int lead = 0xA1; lead <= 0xF7; lead++) {
		const gb2312_section &s = gSectionTable[lead - 0xA1];
		int count = 0;
		for (auto r : defined_cells(lead))
			count += r.second - r.first + 1;
		if (count == 0) {
			EXPECT_EQ(s.first, 0xFFFF) << std::hex << lead;
			EXPECT_EQ(s.last, -1) << std::hex << lead;
			continue;
		}
		EXPECT_EQ(s.first, next) << std::hex << lead;
		EXPECT_EQ(s.last, next + count - 1) << std::hex << lead;
		next += count;
	}
	EXPECT_EQ(next, GB2312_CHARS);
	/* Anchors of the published mapping. */
	struct {
		uint16_t code, unit;
	} anchors[] = {{0xA1A4, 0x30FB}, {0xA1AA, 0x2015}, {0xB0A1, 0x554A},
		       {0xF7FE, 0x9F44}, {0xA2B1, 0x2488}, {0xD6D0, 0x4E2D}};
	for (auto a : anchors) {
		size_t i = 0;
		while (i < codes.size() && codes[i] != a.code)
			i++;
		ASSERT_LT(i, codes.size());
		EXPECT_EQ(gUCS2Table[i], a.unit) << std::hex << a.code;
	}
}

/* Every one of the 87 x 94 cells: a defined code gives its table value, an
 * undefined one (gap cell, cell past a short row, empty row) is two stray
 * bytes: FFFF for the lead, and the trail as last byte ends the text. */
TEST(CharsetTables, EveryCellConvertsToUCS2AsTheLayoutSays)
{
	std::vector<uint16_t> codes = defined_codes();
	size_t index = 0;
	for (int lead = 0xA1; lead <= 0xF7; lead++) {
		for (int trail = 0xA1; trail <= 0xFE; trail++) {
			unsigned char in[2] = {(unsigned char)lead, (unsigned char)trail};
			unsigned char out[8];
			memset(out, kFill, sizeof(out));
			int n = charsetGB2312ToUCS2String(out, sizeof(out), in, 2);
			bool defined = index < codes.size() &&
				       codes[index] == (lead << 8 | trail);
			ASSERT_EQ(n, 4) << std::hex << lead << trail;
			unsigned got = out[0] | out[1] << 8;
			unsigned want = defined ? gUCS2Table[index] : 0xFFFF;
			ASSERT_EQ(got, want) << std::hex << lead << " " << trail;
			ASSERT_EQ(out[2] | out[3], 0);
			if (defined)
				index++;
		}
	}
	EXPECT_EQ(index, codes.size());
}

/* The reverse index against a front-to-back search of gUCS2Table, for all
 * 65536 units, through the public converter.  (A backward pass that keeps
 * overwriting leaves the first index of each value, as the search would.) */
TEST(CharsetTables, ReverseIndexMatchesLinearSearchForEveryUnit)
{
	std::vector<uint16_t> codes = defined_codes();
	std::vector<unsigned> first_code(0x10000, 0xFFFF);
	for (size_t i = GB2312_CHARS; i-- > 0;)
		first_code[gUCS2Table[i]] = codes[i];
	for (unsigned u = 1; u <= 0xFFFF; u++) {
		unsigned char in[2] = {(unsigned char)(u & 0xFF), (unsigned char)(u >> 8)};
		unsigned char out[4];
		int n = charsetUCS2ToGB2312String(out, sizeof(out), in, 2);
		if (u < 0x80) {
			ASSERT_EQ(n, 2);
			ASSERT_EQ(out[0], u);
			continue;
		}
		unsigned want = first_code[u];
		ASSERT_EQ(n, 3) << std::hex << u;
		ASSERT_EQ((unsigned)(out[0] << 8 | out[1]), want) << std::hex << u;
		ASSERT_EQ(out[2], 0);
	}
}

/* ---- Single sequences and units ---- */

TEST(CharsetUTF8, StringLen)
{
	struct {
		const char *text;
		int want;
	} cases[] = {
		{"\xEF\xBB\xBF" "A\xC3\xA9", 2},
		{"A\x80" "B", 1},               /* stops at a stray continuation */
		{"", 0},
		{"\xEF\xBB\xBF", 0},
		{"\xEF\xBB", 0},                 /* too short for a mark: a cut lead */
		{"\xF0\x9F\x98\x80" "A", 2},     /* a 4-byte sequence counts once */
		{"A\xE4\xB8", 1},                /* cut-off last character */
		{"\xE4\xB8\xAD\xE6\x96\x87", 2},
	};
	for (auto &c : cases)
		EXPECT_EQ(charsetUTF8StringLen(c.text), c.want) << hex(Bytes(c.text, c.text + strlen(c.text)));
	EXPECT_EQ(charsetUTF8StringLen(nullptr), 0);
}

TEST(CharsetUTF8, OneSequenceToUnit)
{
	struct {
		Bytes in;
		unsigned unit;
		int len;
	} cases[] = {
		{{0x41}, 0x0041, 1},
		{{0x00}, 0x0000, 1},
		{{0xC3, 0xA9}, 0x00E9, 2},
		{{0xE4, 0xB8, 0xAD}, 0x4E2D, 3},
		{{0xC3, 0x41}, 0x00C1, 2},       /* XOR 0x80, not a mask */
		{{0xE4, 0x38, 0x2D}, 0x6EAD, 3}, /* not checked: 0x4000 | 0xB8 << 6 | 0xAD */
		{{0xC3, 0x00}, 0xFFFF, 2},
		{{0xE4, 0x00}, 0xFFFF, 3},       /* b2 is not read past the NUL */
		{{0xE4, 0xB8, 0x00}, 0xFFFF, 3},
		{{0xF0, 0x9F, 0x98, 0x80}, 0xFFFF, 4},
		{{0x80}, 0xFFFF, 1},
	};
	for (auto &c : cases) {
		Exact in(c.in);
		unsigned char out[2] = {kFill, kFill};
		EXPECT_EQ(charsetUTF8ToUCS2(out, in.p.get()), c.len) << hex(c.in);
		EXPECT_EQ((unsigned)(out[0] | out[1] << 8), c.unit) << hex(c.in);
	}
}

TEST(CharsetUTF8, OneUnitToUTF8)
{
	struct {
		uint16_t unit;
		Bytes want;
	} cases[] = {
		{0x0041, {0x41}},
		{0x007F, {0x7F}},
		{0x0080, {0xC2, 0x80}},
		{0x07FF, {0xDF, 0xBF}},
		{0x0800, {0xE0, 0xA0, 0x80}},
		{0x4E2D, {0xE4, 0xB8, 0xAD}},
		{0xD800, {0xED, 0xA0, 0x80}}, /* no surrogate handling */
		{0xFFFF, {0xEF, 0xBF, 0xBF}},
	};
	for (auto &c : cases) {
		unsigned char out[4] = {kFill, kFill, kFill, kFill};
		int n = charsetUCS2ToUTF8(out, c.unit);
		EXPECT_EQ(Bytes(out, out + n), c.want) << std::hex << c.unit;
		EXPECT_EQ(out[n], kFill);
	}
}

/* ---- String converters ---- */

struct Case {
	const char *what;
	Bytes in;
	int outsize;
	Bytes want; /* bytes written, terminator included; empty: none */
};

template <typename Fn>
void check_cases(Fn fn, const std::vector<Case> &cases)
{
	for (auto &c : cases) {
		Result r = run(fn, c.outsize, c.in);
		EXPECT_EQ(r.count, (int)c.want.size()) << c.what;
		EXPECT_EQ(hex(r.out), hex(c.want)) << c.what;
	}
}

TEST(CharsetUTF8, ToUCS2String)
{
	check_cases(charsetUTF8ToUCS2String, {
		{"mixed", {0x41, 0xE4, 0xB8, 0xAD, 0x42}, 16,
		 {0x41, 0, 0x2D, 0x4E, 0x42, 0, 0, 0}},
		{"broken in the middle stays", {0x41, 0x80, 0x42}, 16,
		 {0x41, 0, 0xFF, 0xFF, 0x42, 0, 0, 0}},
		{"broken at the end is dropped", {0x41, 0x80}, 16, {0x41, 0, 0, 0}},
		{"cut-off last character", {0x41, 0xE4, 0xB8}, 16, {0x41, 0, 0, 0}},
		{"cut-off 2-byte at the end", {0x41, 0xC3}, 16, {0x41, 0, 0, 0}},
		{"4-byte at the end", {0x41, 0xF0, 0x9F, 0x98, 0x80}, 16, {0x41, 0, 0, 0}},
		{"4-byte in the middle", {0xF0, 0x9F, 0x98, 0x80, 0x41}, 16,
		 {0xFF, 0xFF, 0x41, 0, 0, 0}},
		{"real U+FFFF at the end is kept", {0x41, 0xEF, 0xBF, 0xBF}, 16,
		 {0x41, 0, 0xFF, 0xFF, 0, 0}},
		{"mark skipped", {0xEF, 0xBB, 0xBF, 0x41}, 16, {0x41, 0, 0, 0}},
		{"NUL ends the text", {0x41, 0x00, 0x42}, 16, {0x41, 0, 0, 0}},
		{"outsize 5 is 4", {0x41, 0x42}, 5, {0x41, 0, 0, 0}},
		{"outsize limits", {0x41, 0x42, 0x43, 0x44}, 6, {0x41, 0, 0x42, 0, 0, 0}},
		{"outsize 2", {0x41}, 2, {0, 0}},
		{"outsize 1", {0x41}, 1, {}},
		{"outsize negative", {0x41}, -4, {}},
		{"empty input", {}, 16, {0, 0}},
		{"leading NUL: empty", {0x00, 0x41}, 16, {0, 0}},
		{"only a mark", {0xEF, 0xBB, 0xBF}, 16, {0, 0}},
	});
	unsigned char out[4];
	EXPECT_EQ(charsetUTF8ToUCS2String(out, 4, nullptr, 3), 0);
	EXPECT_EQ(charsetUTF8ToUCS2String(nullptr, 4, (const unsigned char *)"A", 1), 0);
}

TEST(CharsetUCS2, ToUTF8String)
{
	check_cases(charsetUCS2ToUTF8String, {
		{"mixed", units({0x41, 0xE9, 0x4E2D, 0}), 16,
		 {0x41, 0xC3, 0xA9, 0xE4, 0xB8, 0xAD, 0}},
		{"3 bytes do not fit in outsize 3", units({0x4E2D, 0}), 3, {0}},
		{"3 bytes fit in outsize 4", units({0x4E2D, 0}), 4, {0xE4, 0xB8, 0xAD, 0}},
		{"stops before a character that does not fit",
		 units({0x41, 0xE9, 0x42}), 3, {0x41, 0}},
		{"0x0000 ends the text", units({0x41, 0, 0x42}), 16, {0x41, 0}},
		{"inlen ends the text", units({0x41, 0x42}), 16, {0x41, 0x42, 0}},
		{"odd byte: its missing high byte reads as zero", {0x41, 0x00, 0x42}, 16,
		 {0x41, 0x42, 0}},
		{"inlen 1 still gives the first unit", {0x41}, 16, {0x41, 0}},
		{"inlen 0 is an empty text", {}, 16, {0}},
		{"outsize 1", units({0x41}), 1, {0}},
		{"outsize 0", units({0x41}), 0, {}},
	});
	/* Units at an odd address: read byte by byte. */
	Bytes odd = {0xEE, 0x2D, 0x4E, 0x41, 0x00};
	Exact src(odd);
	unsigned char out[8];
	EXPECT_EQ(charsetUCS2ToUTF8String(out, sizeof(out), src.p.get() + 1, 4), 5);
	EXPECT_EQ(hex(Bytes(out, out + 5)), hex({0xE4, 0xB8, 0xAD, 0x41, 0}));
	EXPECT_EQ(charsetUCS2ToUTF8String(out, sizeof(out), nullptr, 4), 0);
}

TEST(CharsetGB2312, ToUCS2String)
{
	check_cases(charsetGB2312ToUCS2String, {
		{"hanzi", {0xD6, 0xD0, 0xCE, 0xC4}, 16, units({0x4E2D, 0x6587, 0})},
		{"gap row", {0xA2, 0xB1}, 16, units({0x2488, 0})},
		{"mixed", {0x41, 0xB0, 0xA1, 0x42}, 16, units({0x41, 0x554A, 0x42, 0})},
		{"stray byte in the middle", {0x41, 0x80, 0x42}, 16,
		 units({0x41, 0xFFFF, 0x42, 0})},
		{"stray lead at the end is dropped", {0x41, 0xD6}, 16, units({0x41, 0})},
		{"undefined cell past a short row", {0xD7, 0xFA, 0x41}, 16,
		 units({0xFFFF, 0xFFFF, 0x41, 0})},
		{"undefined gap cell", {0xA2, 0xA1, 0x41}, 16,
		 units({0xFFFF, 0xFFFF, 0x41, 0})},
		{"empty row", {0xAA, 0xA1}, 16, units({0xFFFF, 0})},
		{"lead then ASCII", {0xD6, 0x41}, 16, units({0xFFFF, 0x41, 0})},
		{"NUL ends the text", {0x41, 0x00, 0x42}, 16, units({0x41, 0})},
		{"outsize 5 is 4", {0x41, 0x42}, 5, units({0x41, 0})},
		{"outsize 2", {0x41}, 2, units({0})},
		{"outsize 1", {0x41}, 1, {}},
		{"inlen 0", {}, 16, {}},
	});
	unsigned char out[4];
	EXPECT_EQ(charsetGB2312ToUCS2String(out, 4, nullptr, 2), 0);
	EXPECT_EQ(charsetGB2312ToUCS2String(nullptr, 4, (const unsigned char *)"A", 1), 0);
}

TEST(CharsetUCS2, ToGB2312String)
{
	check_cases(charsetUCS2ToGB2312String, {
		{"hanzi", units({0x4E2D, 0x6587}), 16, {0xD6, 0xD0, 0xCE, 0xC4, 0}},
		{"gap row", units({0x2488}), 16, {0xA2, 0xB1, 0}},
		{"not in GB2312", units({0x20AC}), 16, {0xFF, 0xFF, 0}},
		{"mixed", units({0x41, 0x4E2D, 0x42}), 16, {0x41, 0xD6, 0xD0, 0x42, 0}},
		{"0x0000 ends the text", units({0x41, 0, 0x42}), 16, {0x41, 0}},
		{"odd last byte is not a unit", {0x41, 0x00, 0x42}, 16, {0x41, 0}},
		{"inlen 1", {0x41}, 16, {0}},
		{"outsize 2 holds only the NUL", units({0x41}), 2, {0}},
		{"outsize 3", units({0x4E2D, 0x6587}), 3, {0xD6, 0xD0, 0}},
		{"outsize 4", units({0x4E2D, 0x6587}), 4, {0xD6, 0xD0, 0}},
		{"outsize 4, ASCII", units({0x41, 0x42, 0x43}), 4, {0x41, 0x42, 0}},
		{"outsize 1", units({0x41}), 1, {}},
	});
	unsigned char out[4];
	EXPECT_EQ(charsetUCS2ToGB2312String(out, 4, nullptr, 2), 0);
	EXPECT_EQ(charsetUCS2ToGB2312String(nullptr, 4, (const unsigned char *)"A\0", 2), 0);
}

/* The GB2312 converters count in int16_t: a large output buffer is used only
 * as far as the count can say, never wrapping into a negative result. */
TEST(CharsetGB2312, CountsNeverWrap)
{
	const int big = 70000;
	Bytes ascii(40000, 'a');
	Result r = run(charsetGB2312ToUCS2String, big, ascii);
	EXPECT_EQ(r.count, 32766);
	EXPECT_EQ(r.out[32762], 'a');
	EXPECT_EQ(r.out[32764] | r.out[32765], 0);

	Bytes wide;
	for (int i = 0; i < 40000; i++) {
		wide.push_back(0x2D); /* U+4E2D, two GB2312 bytes each */
		wide.push_back(0x4E);
	}
	r = run(charsetUCS2ToGB2312String, big, wide);
	EXPECT_EQ(r.count, 32767);
	EXPECT_EQ(r.out[32764], 0xD6);
	EXPECT_EQ(r.out[32765], 0xD0);
	EXPECT_EQ(r.out[32766], 0);

	/* 32768 is the first size whose count would wrap. */
	r = run(charsetGB2312ToUCS2String, 32768, ascii);
	EXPECT_EQ(r.count, 32766);
	r = run(charsetUCS2ToGB2312String, 32768, wide);
	EXPECT_EQ(r.count, 32767);

	unsigned char in[4] = {0x41, 0, 0, 0}, out[4];
	EXPECT_EQ(charsetUCS2ToGB2312String(out, INT_MAX, in, 4), 2);
	EXPECT_EQ(charsetGB2312ToUCS2String(out, INT_MAX, in, 1), 4);
}

TEST(CharsetChained, ThroughTheUCS2Buffer)
{
	check_cases(charsetUTF8ToGB2312String, {
		{"hanzi", {0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87}, 16,
		 {0xD6, 0xD0, 0xCE, 0xC4, 0}},
		{"mark and ASCII", {0xEF, 0xBB, 0xBF, 0x41}, 16, {0x41, 0}},
		{"not in GB2312", {0xE2, 0x82, 0xAC}, 16, {0xFF, 0xFF, 0}},
		{"outsize 1", {0x41}, 1, {}},
	});
	check_cases(charsetGB2312ToUTF8String, {
		{"hanzi", {0xD6, 0xD0, 0xCE, 0xC4}, 16,
		 {0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87, 0}},
		{"stray byte", {0x41, 0x80, 0x42}, 16, {0x41, 0xEF, 0xBF, 0xBF, 0x42, 0}},
		{"first step writes nothing", {}, 16, {}},
		{"outsize 0", {0x41}, 0, {}},
	});
	/* The 256-byte buffer holds 127 characters and the terminator. */
	Bytes many(200, 'a');
	Result r = run(charsetUTF8ToGB2312String, 400, many);
	EXPECT_EQ(r.count, 128);
	r = run(charsetGB2312ToUTF8String, 400, many);
	EXPECT_EQ(r.count, 128);
	EXPECT_EQ(charsetUTF8ToGB2312String(nullptr, 16, many.data(), 10), 0);
	EXPECT_EQ(charsetGB2312ToUTF8String(nullptr, 16, many.data(), 10), 0);
}

/* ---- Detection ---- */

TEST(CharsetDetect, UTF8Byte)
{
	struct {
		Bytes p;
		int remaining, want;
	} cases[] = {
		{{0x41}, 0, 0}, /* nothing after it: never counts */
		{{0x41, 0}, 1, 1},
		{{0x00, 0}, 1, 1},
		{{0x7F, 0}, 1, 0},
		{{0xC3, 0xA9}, 1, 2},
		{{0xC1, 0x81}, 1, 0}, /* overlong */
		{{0xC3, 0x41}, 1, 0},
		{{0xE4, 0xB8, 0xAD}, 2, 3},
		{{0xE4, 0xB8}, 1, 0}, /* too short */
		{{0xE0, 0x80, 0x80}, 2, 0}, /* overlong */
		{{0xE4, 0x41, 0xAD}, 2, 0},
		{{0xF0, 0x9F, 0x98, 0x80}, 3, 0},
		{{0x80, 0x80}, 1, 0},
	};
	for (auto &c : cases) {
		Exact p(c.p);
		EXPECT_EQ(isUTF8Byte(p.p.get(), c.remaining), c.want) << hex(c.p);
	}
	EXPECT_EQ(isUTF8Byte(nullptr, 3), 0);
}

TEST(CharsetDetect, UTF8Bytes)
{
	struct {
		Bytes p;
		int want;
	} cases[] = {
		{{0x41}, 0},
		{{0xEF, 0xBB, 0xBF, 0xD6}, 1},
		{{0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87}, 1},
		{{0xD6, 0xD0, 0xCE, 0xC4}, 0},
		{{0x61, 0x62}, 1},       /* the last byte never scores: 1 > 0 */
		/* Score 2 is not above 8 / 4; score 3 is. */
		{{0xD6, 0xD0, 0xCE, 0xC4, 0x61, 0x62, 0xD6, 0xD0}, 0},
		{{0xD6, 0xD0, 0xCE, 0xC4, 0x61, 0x62, 0x63, 0xD0}, 1},
		/* C4 B0 is a valid 2-byte character inside GB2312 text. */
		{{0xD6, 0xD0, 0xCE, 0xC4, 0xB0, 0xA1, 0x61, 0x62}, 1},
	};
	for (auto &c : cases) {
		Exact p(c.p);
		EXPECT_EQ(isUTF8Bytes(p.p.get(), p.size), c.want) << hex(c.p);
	}
	EXPECT_EQ(isUTF8Bytes(nullptr, 4), 0);
}

TEST(CharsetDetect, GB2312Byte)
{
	struct {
		Bytes p;
		int remaining, want;
	} cases[] = {
		{{0xD6, 0xD0}, 1, 2},
		{{0xD6}, 0, 0},
		{{0xA1, 0xA1}, 1, 2},
		{{0xA9, 0xFE}, 1, 2},
		{{0xB0, 0xA1}, 1, 2},
		{{0xF7, 0xFE}, 1, 2},
		{{0xAA, 0xA1}, 1, 0}, /* empty rows refused */
		{{0xAF, 0xA1}, 1, 0},
		{{0xF8, 0xA1}, 1, 0},
		{{0xA0, 0xA1}, 1, 0},
		{{0xD6, 0xA0}, 1, 0},
		{{0xD6, 0xFF}, 1, 0},
	};
	for (auto &c : cases) {
		Exact p(c.p);
		EXPECT_EQ(isGB2312Byte(p.p.get(), c.remaining), c.want) << hex(c.p);
	}
}

TEST(CharsetDetect, GB2312Bytes)
{
	struct {
		Bytes p;
		int want;
	} cases[] = {
		{{0xD6, 0xD0, 0xCE, 0xC4}, 1},
		{{0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87}, 0},
		{{0x61, 0x62, 0xD6, 0xD0}, 1},
		{{0xD6, 0xD0, 0xE4, 0xB8, 0xAD}, 0}, /* UTF-8 after GB2312 still wins */
		{{0x61, 0x62}, 0},
		{{0xD6}, 0},
		{{0x61, 0xD6}, 0},                   /* lead with no trail */
		{{0xEF, 0xBB, 0xBF, 0xD6, 0xD0}, 0}, /* a mark says UTF-8 */
		{{0xE4, 0xB8}, 1},                   /* too short to be seen as UTF-8 */
	};
	for (auto &c : cases) {
		Exact p(c.p);
		EXPECT_EQ(isGB2312Bytes(p.p.get(), p.size), c.want) << hex(c.p);
	}
	EXPECT_EQ(isGB2312Bytes(nullptr, 4), 0);
}

/* ---- Cutting ---- */

TEST(CharsetUTF8, Truncate)
{
	struct {
		const char *text;
		int maxlen, want;
	} cases[] = {
		{"h\xC3\xA9llo", 2, 1},
		{"h\xC3\xA9llo", 3, 3},
		{"abc", 5, 3},
		{"abc", 3, 3},
		{"abcdef", 0, 0},
		{"abcdef", -2, 0},
		{"a\xFE\x80\x80", 3, 3},                 /* 0xFE lead: cut at maxlen */
		{"a\x80\x80\x80\x80\x80", 5, 0},         /* six bytes examined */
		{"a\x80\x80\x80\x80\x80\x80", 6, 6},     /* all six continuation */
		{"\x80\x80\x80", 2, 2},                  /* start of the string */
		{"\xE4\xB8\xAD\xE6\x96\x87", 4, 3},
	};
	for (auto &c : cases) {
		std::string s(c.text);
		std::vector<char> buf(s.begin(), s.end());
		buf.push_back('\0');
		int n = utf8_truncate(buf.data(), c.maxlen);
		EXPECT_EQ(n, c.want) << c.text << " " << c.maxlen;
		EXPECT_EQ(strlen(buf.data()), (size_t)c.want) << c.text << " " << c.maxlen;
		EXPECT_EQ(memcmp(buf.data(), c.text, (size_t)c.want), 0);
	}
	EXPECT_EQ(utf8_truncate(nullptr, 3), 0);
}

} // namespace
