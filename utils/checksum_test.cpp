/*
 * Pins the exact results of helpers from libutils.h: CRC-16, a ones' complement checksum, hex and
 * MAC text conversion, 64-bit byte swapping and a memory dump. The conversion tests fill the
 * output with a marker byte first, so they can tell which bytes a call wrote and which it left
 * alone. The dump tests send standard output through StdoutCapture and compare the text with lines
 * rebuilt from address() and blank cells. Several expected values hold only on a little-endian
 * host.
 */
#include <gtest/gtest.h>

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "libutils.h"
#include "test_stdout.h"

namespace {

// The array holds ten bytes, the nine digits and a NUL, so callers pass 9 to keep the terminator
// out of the sum.
const unsigned char kDigits[] = "123456789";

TEST(Crc16, CheckValueInAllThreeForms)
{
	EXPECT_EQ(crc16(kDigits, 9), 0xBB3D);
	EXPECT_EQ(crc16_second(kDigits, 3, kDigits + 3, 6), 0xBB3D);

	// An empty segment may have a null pointer and adds nothing; the CRC state must carry across
	// it unchanged.
	const crc16_segment segs[] = {
		{kDigits, 4}, {nullptr, 0}, {kDigits + 4, 5}};
	EXPECT_EQ(crc16v(segs, 3), 0xBB3D);
}

TEST(Crc16, SplitAnywhereEqualsWhole)
{
	// The factor 7 is odd, so the pattern repeats only after 256 bytes and a byte skipped or taken
	// twice at a cut is likely to show.
	std::vector<unsigned char> data(300);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<unsigned char>(i * 7 + 3);
	const int n = static_cast<int>(data.size());
	const uint16_t whole = crc16(data.data(), n);

	// The cuts stop short of 0 and 300 because crc16_second answers 0 when either part is empty,
	// which would not match the whole.
	for (int cut = 1; cut < n; cut++) {
		EXPECT_EQ(crc16_second(data.data(), cut, data.data() + cut, n - cut),
			  whole)
			<< "cut at " << cut;
		const crc16_segment segs[] = {
			{data.data(), static_cast<uint32_t>(cut)},
			{data.data() + cut, static_cast<uint32_t>(n - cut)}};
		EXPECT_EQ(crc16v(segs, 2), whole) << "cut at " << cut;
	}
}

TEST(Crc16, RefusedInputGivesZero)
{
	// Refusal has no separate error code: 0 is also a possible CRC, so a caller cannot tell the
	// two apart from the result alone.
	EXPECT_EQ(crc16(nullptr, 9), 0);
	EXPECT_EQ(crc16(kDigits, 0), 0);
	EXPECT_EQ(crc16(kDigits, -1), 0);
	EXPECT_EQ(crc16_second(nullptr, 3, kDigits, 3), 0);
	EXPECT_EQ(crc16_second(kDigits, 3, nullptr, 3), 0);
	EXPECT_EQ(crc16_second(kDigits, 3, kDigits, 0), 0);
	EXPECT_EQ(crc16_second(kDigits, 0, kDigits, 3), 0);

	const crc16_segment segs[] = {{kDigits, 9}};
	EXPECT_EQ(crc16v(nullptr, 1), 0);
	EXPECT_EQ(crc16v(segs, 0), 0);
	EXPECT_EQ(crc16v(segs, -1), 0);
	/* A null segment that claims bytes is not dereferenced. */
	const crc16_segment bad[] = {{kDigits, 4}, {nullptr, 5}};
	// One bad segment voids the whole result; the CRC of the four good bytes before it is not
	// returned.
	EXPECT_EQ(crc16v(bad, 2), 0);
}

TEST(Checksum, KnownValues)
{
	// On a little-endian host the words are 0x6261 and 0x0063, the odd last byte being padded with
	// zero. They add up to 0x62C4, whose complement is 0x9D3B.
	EXPECT_EQ(checksum("abc", 3), 0x9D3B);
	// An empty sum is 0 and its complement 0xFFFF; null and negative lengths give the same value.
	EXPECT_EQ(checksum("", 0), 0xFFFF);
	EXPECT_EQ(checksum(nullptr, 4), 0xFFFF);
	EXPECT_EQ(checksum("abc", -3), 0xFFFF);

	/* The worked example of RFC 1071: network-order field 22 0D. */
	const unsigned char rfc[] = {0x00, 0x01, 0xf2, 0x03,
				     0xf4, 0xf5, 0xf6, 0xf7};
	const uint16_t sum = checksum(rfc, sizeof(rfc));
	unsigned char field[2];
	// Copying the result out as bytes checks it as it would lie in a packet, without a byte swap:
	// the sum is already in the order in which it is stored.
	memcpy(field, &sum, sizeof(field));
	EXPECT_EQ(field[0], 0x22);
	EXPECT_EQ(field[1], 0x0D);
}

TEST(Checksum, UnalignedStartAndStoredFieldVerify)
{
	/* An IPv4-like header at an odd address; with its checksum stored
	 * in place, the checksum over it is zero. */
	unsigned char raw[1 + 20] = {};
	unsigned char *hdr = raw + 1;
	const unsigned char fields[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00,
					  0x40, 0x00, 0x40, 0x11, 0x00, 0x00,
					  0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8,
					  0x00, 0xc7};
	memcpy(hdr, fields, sizeof(fields));
	// Bytes 10 and 11, the checksum field, are still zero here, as they must be while the sum is
	// computed.
	const uint16_t sum = checksum(hdr, 20);
	EXPECT_EQ(sum, checksum(fields, 20));
	memcpy(hdr + 10, &sum, 2);
	EXPECT_EQ(hdr[10], 0xb8);
	EXPECT_EQ(hdr[11], 0x61);
	// With the complement stored, the folded words add up to 0xFFFF, so the checksum comes out as
	// 0.
	EXPECT_EQ(checksum(hdr, 20), 0);
}

TEST(Checksum, LargeBufferDoesNotLoseCarries)
{
	/* 256 KiB of 0xFF: the word sum passes 2^32 before folding. */
	std::vector<unsigned char> ff(256 * 1024, 0xFF);
	// 131072 words of 0xFFFF add up to 0x1FFFE0000, which folds to 0xFFFF and complements to 0. A
	// 32-bit sum that dropped its carry would fold to 0xFFFE and give 1.
	EXPECT_EQ(checksum(ff.data(), static_cast<int>(ff.size())), 0x0000);
	ff.back() = 0xFE;
	// The last byte is the high half of its word on a little-endian host, so the folded sum drops
	// by 0x100 to 0xFEFF.
	EXPECT_EQ(checksum(ff.data(), static_cast<int>(ff.size())), 0x0100);
}

// The mac field is the whole buffer expected after the call, on failure too, with 0xEE where
// nothing may be written.
struct mac_case {
	const char *text;
	int result;
	unsigned char mac[6];
};

TEST(MacToHex, Table)
{
	// The accepted rows show that one dash may stand before any byte, even the first, or be left
	// out, and that text after the twelfth digit is ignored. A colon, a doubled dash or a lone
	// last digit fails.
	const mac_case cases[] = {
		{"00-1A-2b-3C-4d-5E", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
		{"001A2B3C4D5E", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
		{"-001A-2B3C4D-5E", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
		{"FFFFFFFFFFFF:trailing", 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
		/* failures keep the bytes converted so far; 0xEE is untouched */
		{"00:1A:2B:3C:4D:5E", -1, {0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
		{"00-1A-2B", -1, {0x00, 0x1A, 0x2B, 0xEE, 0xEE, 0xEE}},
		{"00--1A2B3C4D5E", -1, {0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
		{"0G1A2B3C4D5E", -1, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
		{"001A2B3C4D5", -1, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xEE}},
		{"", -1, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
	};
	for (const mac_case &c : cases) {
		unsigned char mac[6];
		// No row converts to 0xEE, so a byte that still has this value was not written.
		memset(mac, 0xEE, sizeof(mac));
		EXPECT_EQ(mac_to_hex(c.text, mac), c.result) << c.text;
		EXPECT_EQ(0, memcmp(mac, c.mac, 6)) << c.text;
	}
	unsigned char mac[6];
	EXPECT_EQ(mac_to_hex(nullptr, mac), -1);
	EXPECT_EQ(mac_to_hex("001A2B3C4D5E", nullptr), -1);
}

TEST(HexToMac, FormatsAndRoundTrips)
{
	const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xff};
	// Eighteen is the exact need: twelve digits, five dashes and the NUL. A size of 17 must be
	// refused before anything is written.
	char buf[18];
	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(hex_to_mac(buf, 17, mac), -1);
	EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(18, '#'));

	ASSERT_EQ(hex_to_mac(buf, 18, mac), 0);
	EXPECT_STREQ(buf, "00-1A-2B-C3-D4-FF");
	unsigned char back[6];
	ASSERT_EQ(mac_to_hex(buf, back), 0);
	EXPECT_EQ(0, memcmp(back, mac, 6));

	EXPECT_EQ(hex_to_mac(nullptr, 18, mac), -1);
	EXPECT_EQ(hex_to_mac(buf, 18, nullptr), -1);
}

TEST(BytesToHexStr, SizeAndFormat)
{
	const unsigned char data[3] = {0x0a, 0xff, 0x10};
	// Three bytes need 2 * 3 + 1 = 7 characters; the eighth stays '#' to expose a write past the
	// given size.
	char dst[8];
	memset(dst, '#', sizeof(dst));
	EXPECT_EQ(bytes_to_hex_str(data, 3, dst, 6), -1);
	EXPECT_EQ(dst[0], '#');

	ASSERT_EQ(bytes_to_hex_str(data, 3, dst, 7), 0);
	EXPECT_STREQ(dst, "0AFF10");
	EXPECT_EQ(dst[7], '#');

	// No input is valid, but the NUL still needs one character, so size 1 succeeds and size 0
	// fails.
	ASSERT_EQ(bytes_to_hex_str(data, 0, dst, 1), 0);
	EXPECT_STREQ(dst, "");
	EXPECT_EQ(bytes_to_hex_str(data, 0, dst, 0), -1);
	EXPECT_EQ(bytes_to_hex_str(data, -1, dst, 8), -1);
	EXPECT_EQ(bytes_to_hex_str(nullptr, 3, dst, 8), -1);
	EXPECT_EQ(bytes_to_hex_str(data, 3, nullptr, 8), -1);
	/* 2n + 1 must not wrap into a small value */
	EXPECT_EQ(bytes_to_hex_str(data, 0x7FFFFFFF, dst, 8), -1);
}

TEST(HexStrToBytes, ConvertsAndRefuses)
{
	unsigned char out[3];
	memset(out, 0xEE, sizeof(out));
	// The last argument counts output bytes, not characters: 2 consumes four digits and leaves
	// out[2] alone.
	ASSERT_EQ(hex_str_to_bytes(out, "0aFf", 2), 0);
	EXPECT_EQ(out[0], 0x0A);
	EXPECT_EQ(out[1], 0xFF);
	EXPECT_EQ(out[2], 0xEE);

	memset(out, 0xEE, sizeof(out));
	EXPECT_EQ(hex_str_to_bytes(out, "0aFf", 3), -1); /* too short */
	// A short string is refused before the first byte is stored, unlike a bad digit, which is met
	// only during conversion.
	EXPECT_EQ(out[0], 0xEE);

	/* a bad digit: bytes before it converted, the rest cleared */
	memset(out, 0xEE, sizeof(out));
	EXPECT_EQ(hex_str_to_bytes(out, "0a0gFF", 3), -1);
	EXPECT_EQ(out[0], 0x0A);
	EXPECT_EQ(out[1], 0x00);
	EXPECT_EQ(out[2], 0x00);

	EXPECT_EQ(hex_str_to_bytes(out, "", 0), 0);
	EXPECT_EQ(hex_str_to_bytes(out, "00", -1), -1);
	EXPECT_EQ(hex_str_to_bytes(nullptr, "00", 1), -1);
	EXPECT_EQ(hex_str_to_bytes(out, nullptr, 1), -1);
}

// Text need not end in a NUL, yet a shorter terminated string must be refused, so a length check
// has to stop at 2n characters; a plain strlen would run past the buffer.
TEST(HexStrToBytes, ReadsNoFurtherThanTwoNCharacters)
{
	/* Exactly 2n characters on the heap and no NUL: ASan reports any
	 * read past them. */
	const char digits[] = {'1', '2', 'a', 'B'};
	std::vector<char> text(digits, digits + 4);
	unsigned char out[2];
	ASSERT_EQ(hex_str_to_bytes(out, text.data(), 2), 0);
	EXPECT_EQ(out[0], 0x12);
	EXPECT_EQ(out[1], 0xAB);
}

TEST(ByteSwap64, ReversesAllEightBytes)
{
	// These values assume a little-endian host, where both functions reverse the bytes.
	EXPECT_EQ(htonll(0x0102030405060708ull), 0x0807060504030201ull);
	EXPECT_EQ(ntohll(0x0807060504030201ull), 0x0102030405060708ull);
	EXPECT_EQ(ntohll(htonll(0xFEDCBA9876543210ull)), 0xFEDCBA9876543210ull);
}

// Pads to at least eight digits but grows with larger addresses, so tests measure its length
// instead of assuming a column.
std::string address(const void *p)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%08" PRIXPTR,
		 reinterpret_cast<uintptr_t>(p));
	return buf;
}

// As wide as one "XX " hex cell, for bytes outside the dumped range.
const std::string kBlank = "   ";

class MemDumpTest : public ::testing::Test {
protected:
	std::string dump(const void *p, int size, int *result = nullptr)
	{
		StdoutCapture capture;
		int r = mem_dump(p, size);
		if (result)
			*result = r;
		return capture.finish();
	}
	// The alignment makes buf start a dump line, so offsets in buf equal cell numbers. Each test
	// gets a new fixture and thus a zeroed buffer.
	alignas(16) unsigned char buf[64] = {};
};

TEST_F(MemDumpTest, FullAlignedLine)
{
	for (int i = 0; i < 16; i++)
		buf[i] = static_cast<unsigned char>(0x41 + i);
	int result = 0;
	EXPECT_EQ(dump(buf, 16, &result),
		  address(buf) + ":  41 42 43 44 45 46 47 48 - "
				 "49 4A 4B 4C 4D 4E 4F 50 \t  ABCDEFGH IJKLMNOP\n");
	// The same 21 is expected for the two-byte and empty dumps below, so the result does not count
	// the bytes shown.
	EXPECT_EQ(result, 21);
}

TEST_F(MemDumpTest, PartialLineLeavesBlankCells)
{
	buf[3] = 'a';
	buf[4] = 'b';
	// Bytes 3 and 4 fill the middle of the first half: three blank cells, two values, three blank
	// cells. The zero bytes around them must not appear as 00.
	std::string blanks3 = kBlank + kBlank + kBlank;
	std::string blanks8;
	for (int i = 0; i < 8; i++)
		blanks8 += kBlank;
	int result = 0;
	EXPECT_EQ(dump(buf + 3, 2, &result),
		  address(buf) + ":  " + blanks3 + "61 62 " + blanks3 + "- " +
			  blanks8 + "\t     ab            \n");
	EXPECT_EQ(result, 21);
}

TEST_F(MemDumpTest, TextColumnShowsOnlyPrintables)
{
	// The values sit on the edges of the shown range: 0x20 and 0x7F pass through unchanged, while
	// 0x1F and 0x80 become dots.
	const unsigned char bytes[16] = {0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF, 0x00,
					 '.', 'z', '0', 0x0A, 0x09, 'A', 'B', 'C', 'D'};
	memcpy(buf, bytes, sizeof(bytes));
	const std::string out = dump(buf, 16);
	EXPECT_EQ(out.substr(out.find("\t  ")),
		  std::string("\t  . ~\x7F...") + ". z0..ABCD\n");
}

TEST_F(MemDumpTest, RangeAcrossLineBoundaries)
{
	for (int i = 0; i < 64; i++)
		buf[i] = static_cast<unsigned char>(i);
	// Twenty bytes would fit in two lines, but lines start at multiples of 16, so this range
	// touches three.
	const std::string out = dump(buf + 14, 20); /* bytes 14..33 */
	std::vector<std::string> lines;
	for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos;
	     at = nl + 1)
		lines.push_back(out.substr(at, nl - at));
	ASSERT_EQ(lines.size(), 3u);
	const size_t cells = address(buf).size() + 3; /* after "ADDR:  " */
	EXPECT_EQ(lines[0].substr(0, cells), address(buf) + ":  ");
	EXPECT_EQ(lines[1].substr(0, cells), address(buf + 16) + ":  ");
	EXPECT_EQ(lines[2].substr(0, cells), address(buf + 32) + ":  ");
	/* first line: cells 14 and 15 only; last line: cells 0 and 1 only */
	EXPECT_EQ(lines[0].substr(cells, 8 * 3 + 2 + 6 * 3 + 6),
		  std::string(8 * 3, ' ') + "- " + std::string(6 * 3, ' ') +
			  "0E 0F ");
	EXPECT_EQ(lines[2].substr(cells, 6 + 6 * 3 + 2 + 8 * 3),
		  "20 21 " + std::string(6 * 3, ' ') + "- " +
			  std::string(8 * 3, ' '));
}

TEST_F(MemDumpTest, EmptyRangePrintsTheLineOfTheAddress)
{
	// Eight blank cells make one half of the line; the text column is 17 blanks, two halves of
	// eight and the gap between them.
	std::string cells;
	for (int i = 0; i < 8; i++)
		cells += kBlank;
	int result = 0;
	EXPECT_EQ(dump(buf + 5, 0, &result), address(buf) + ":  " + cells + "- " +
						   cells + "\t  " +
						   std::string(17, ' ') + "\n");
	EXPECT_EQ(result, 21);
	/* a negative size shows nothing of memory either */
	EXPECT_EQ(dump(buf + 5, -7), dump(buf + 5, 0));
	/* a null address with bytes to show is refused, nothing printed */
	EXPECT_EQ(dump(nullptr, 16, &result), "");
	EXPECT_EQ(result, -1);
}

TEST(MemDump, LargeSizeWarnsAndShowsOnly4K)
{
	alignas(16) static unsigned char big[20000];
	StdoutCapture capture;
	mem_dump(big, 20000);
	const std::string out = capture.finish();

	const std::string warning =
		"\r\nWarning:max segment is 16K, show only first 4K.\r\n";
	// This has to stop the test on failure, since substr below throws if the output is shorter
	// than the warning.
	ASSERT_EQ(out.compare(0, warning.size(), warning), 0);
	const std::string rest = out.substr(warning.size());
	size_t lines = 0;
	for (char c : rest)
		lines += c == '\n';
	// 4096 bytes at 16 a line; the warning's own newlines were cut off with it.
	EXPECT_EQ(lines, 256u);
	EXPECT_EQ(rest.substr(0, address(big).size() + 3), address(big) + ":  ");
	// Offset 4080 starts the last line of the first 4096 bytes, and 4096 would start the first
	// line left out.
	EXPECT_NE(rest.find(address(big + 4080) + ":  "), std::string::npos);
	EXPECT_EQ(rest.find(address(big + 4096) + ":  "), std::string::npos);
}

TEST(MemDump, SixteenKilobytesIsShownWhole)
{
	alignas(16) static unsigned char block[16384];
	StdoutCapture capture;
	mem_dump(block, 16384);
	const std::string out = capture.finish();
	size_t lines = 0;
	for (char c : out)
		lines += c == '\n';
	// 16384 / 16 = 1024 lines: a size of exactly 16K is still within the limit and is not cut to
	// 4K.
	EXPECT_EQ(lines, 1024u);
	EXPECT_EQ(out.find("Warning"), std::string::npos);
}

} // namespace
