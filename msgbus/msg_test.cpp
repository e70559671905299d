// Message format: CRC, header layout, sealing, checking and packing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "test_support.h"

namespace {

// Checks the wire format by building messages, damaging or re-addressing them and comparing the
// outcome with independently computed values. The CRC tests come first, setting the fast routine
// against a bytewise one and a bitwise register, because the later tests lean on that CRC. The
// format tests then pin the header bytes and the trailer, and the check tests feed a table of
// altered messages to dms_msg_sanity_check. The packing tests show that dms_pack_msg depends on
// what its buffer already holds: the same source, id and length there mean that the payload is not
// copied again.
std::vector<unsigned char> sealed(uint32_t mid, const std::vector<unsigned char>& payload,
                                  uint32_t src = 7, uint32_t dst = 9) {
  std::vector<unsigned char> buf(DMS_MSG_BUF_LEN, 0);
  EXPECT_EQ(0, dms_pack_msg(buf.data(), src, mid, payload.data(),
                            (uint32_t)payload.size(), dst));
  buf.resize(DMS_MSG_LEN(payload.size()));
  return buf;
}

// Checks the two routines against a fixed value as well as against each other, so that an error
// shared by both would show.
TEST(MsgCrc, CheckValueAndEmptyInput) {
  EXPECT_EQ(0xFC891918u, dms_msg_crc32("123456789", 9));
  EXPECT_EQ(0xFC891918u, dms_msg_crc32_bytewise("123456789", 9));
  // With no input the register keeps its start value 0xFFFFFFFF, and the final inversion turns
  // that into 0.
  EXPECT_EQ(0u, dms_msg_crc32("", 0));
}

TEST(MsgCrc, FastRoutineMatchesBytewiseAtAnyLengthAndAlignment) {
  // The fixed seed repeats the same bytes, offsets and lengths on each run, so a reported failure
  // can be reproduced.
  std::mt19937 rng(12345);
  std::vector<unsigned char> data(9000);
  for (auto& b : data) b = (unsigned char)rng();
  for (int i = 0; i < 3000; i++) {
    size_t off = rng() % 16;
    // The first 64 rounds take the lengths 0 to 63 in order, so short inputs are covered without
    // relying on chance. Later lengths stay below 9000 - off, which keeps the read inside data.
    size_t len = (i < 64) ? (size_t)i : rng() % (data.size() - off);
    ASSERT_EQ(dms_msg_crc32_bytewise(&data[off], len), dms_msg_crc32(&data[off], len))
        << "offset " << off << " length " << len;
  }
}

// Every start alignment 0 to 7 and every length up to 8300 bytes, against
// a bit-at-a-time register kept here, one byte further per length.
TEST(MsgCrc, WordRoutineMatchesBitwiseAtEveryAlignmentAndLengthTo8300) {
  std::mt19937 rng(777);
  // The 8 extra bytes are needed: the last round feeds p[8300] after its comparison, which at
  // offset 7 is data[8307], the last element.
  std::vector<unsigned char> data(8300 + 8);
  for (auto& b : data) b = (unsigned char)rng();
  for (size_t off = 0; off < 8; off++) {
    const unsigned char* p = &data[off];
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t len = 0; len <= 8300; len++) {
      // At this point reg has taken in exactly len bytes, so the comparison must come before
      // p[len] is fed. Carrying the register on spares a restart from byte 0 for each length.
      ASSERT_EQ(reg ^ 0xFFFFFFFFu, dms_msg_crc32(p, len)) << "offset " << off << " length " << len;
      // The byte enters at the top of the register, and the loop shifts left, so bits are taken
      // highest first. A set top bit that leaves the register folds in the polynomial.
      reg ^= (uint32_t)p[len] << 24;
      for (int bit = 0; bit < 8; bit++) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    EXPECT_EQ(dms_msg_crc32_bytewise(p, 8300), dms_msg_crc32(p, 8300));
  }
}

// Re-addressing a sealed message corrects its CRC from the four changed
// bytes alone; the result is the CRC computed over the whole message.
TEST(MsgCrc, ReaddressEqualsAFullCrcAtAnyLengthAndDst) {
  std::mt19937 rng(4242);
  std::vector<unsigned char> payload(DMS_MAX_PAYLOAD);
  for (auto& b : payload) b = (unsigned char)rng();
  std::vector<uint32_t> lens = {0, 1, 2, 3, 4, 5, 7, 8, 63, 64, 255, 256, 1000, 4095, 4096, 8191, 8192};
  for (int i = 0; i < 200; i++) lens.push_back(rng() % (DMS_MAX_PAYLOAD + 1));
  for (uint32_t len : lens) {
    std::vector<unsigned char> buf(DMS_MSG_BUF_LEN, 0), full(DMS_MSG_BUF_LEN, 0);
    ASSERT_EQ(0, dms_pack_msg(buf.data(), rng(), 40, payload.data(), len, rng()));
    // The weight depends on the payload length alone, so one value serves the six destinations
    // below. A message of another length needs its own.
    uint32_t weight = dms_msg_dst_weight(len);
    for (uint32_t dst : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, (uint32_t)rng(), (uint32_t)rng()}) {
      // Each round starts from the message the previous one left, not from a newly packed one, so
      // an error in one correction would carry into the next.
      dms_msg_readdress(buf.data(), dst, weight);
      full = buf;
      // Spoils the copied trailer, so that dms_msg_set_crc has to produce the value itself and
      // cannot pass by leaving the old one in place.
      memset(&full[DMS_HDR_LEN + len], 0xEE, 4);
      ASSERT_EQ(0, dms_msg_set_crc(full.data()));
      ASSERT_EQ(full, buf) << "length " << len << " dst " << dst;
      ASSERT_EQ(0, dms_msg_sanity_check(buf.data(), DMS_MSG_LEN(len)));
    }
  }
}

TEST(MsgFormat, HeaderLayoutAtOffsets0To23) {
  static_assert(sizeof(dms_msg) == DMS_HDR_LEN, "header is 20 bytes");
  // The record sizes are part of the format: 3 * 4 + 32 + 160 = 204, and 4 + 4 * 4 + 16 + 32 + 32
  // + 160 = 260. Padding added by a changed field would stop the build here.
  static_assert(sizeof(msg_log_record) == 204, "log record is 204 bytes");
  static_assert(sizeof(msg_save_record) == 260, "save record is 260 bytes");
  EXPECT_EQ(24, DMS_MSG_LEN(0));
  EXPECT_EQ(8216, DMS_MSG_BUF_LEN);

  unsigned char m[24];
  memset(m, 0xAA, sizeof(m));
  // The id 65576 does not fit the 16-bit field; its low half is 40, which is what the expected
  // bytes hold.
  ASSERT_EQ(0, dms_msg_build_header(m, 0x11223344, 0x55667788, 65536 + 40, 0));
  const unsigned char want[20] = {0x21, 0x09, 0x18, 0x20, 1, 0, 0xAA, 0xAA, 0x44, 0x33,
                                  0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 40, 0, 0, 0};
  // Little-endian target: magic, version, untouched reserved, src, dst,
  // mid cut to 16 bits, msg_len; the payload/CRC bytes stay as they were.
  EXPECT_EQ(0, memcmp(want, m, 20));
  for (int i = 20; i < 24; i++) EXPECT_EQ(0xAA, m[i]);

  EXPECT_EQ(DMS_ERR_PARAM, dms_msg_build_header(nullptr, 1, 2, 3, 4));
}

TEST(MsgFormat, SetCrcSealsTrailerAfterPayload) {
  PrintCapture pc;
  EXPECT_EQ(DMS_ERR_PARAM, dms_msg_set_crc(nullptr));
  EXPECT_TRUE(pc.has("[dms_msg_set_crc()]:["));
  EXPECT_TRUE(pc.has("]: message unprepared for calculate crc\n"));

  // These lengths put the trailer at offsets 20, 21, 23 and 8212, so both aligned and unaligned
  // positions occur. That is also why the stored value is read with memcpy.
  for (uint32_t n : {0u, 1u, 3u, 8192u}) {
    std::vector<unsigned char> m(DMS_MSG_LEN(n), 0x5C);
    dms_msg_build_header(m.data(), 1, 2, 40, n);
    ASSERT_EQ(0, dms_msg_set_crc(m.data()));
    uint32_t stored;
    memcpy(&stored, &m[20 + n], 4);
    // The CRC covers the whole message with its own four bytes counted as zero, so they are
    // cleared before the comparison value is computed. The 0x5C fill shows that sealing does not
    // depend on the trailer being zero beforehand.
    memset(&m[20 + n], 0, 4);
    EXPECT_EQ(dms_msg_crc32_bytewise(m.data(), m.size()), stored) << n;
  }
}

// One alteration of a sealed message and its expected outcome. mutate may change the bytes, the
// received length or both, but must not leave len larger than m. A null message means that the
// check must print nothing.
struct CheckCase {
  const char* what;
  void (*mutate)(std::vector<unsigned char>& m, uint32_t& len);
  int result;
  const char* message;
};

// The cases start from a 29-byte message with a 5-byte payload. They fix the order of the checks
// as magic, version, length, CRC: where two things are wrong, the earlier check gives the result.
const CheckCase kCheckCases[] = {
    {"intact", [](std::vector<unsigned char>&, uint32_t&) {}, 0, nullptr},
    {"wrong magic before a wrong length",
     [](std::vector<unsigned char>& m, uint32_t& len) { m[3] = 0x21; len = 7; },
     DMS_ERR_FORMAT, "receive message with wrong magic number"},
    {"version 2", [](std::vector<unsigned char>& m, uint32_t&) { m[4] = 2; },
     DMS_ERR_FORMAT, "receive message with wrong dms version"},
    {"one byte too many", [](std::vector<unsigned char>& m, uint32_t& len) {
       // The vector grows together with len, because the test copies len bytes out of it.
       m.push_back(0);
       len++;
     },
     DMS_ERR_LENGTH, "receive message with wrong length"},
    {"flipped payload bit", [](std::vector<unsigned char>& m, uint32_t&) { m[21] ^= 0x10; },
     DMS_ERR_CRC, "receive message with wrong CRC"},
    {"reserved bytes set and covered by the CRC",
     [](std::vector<unsigned char>& m, uint32_t&) {
       // Sealing again after the change makes the message valid, which shows that the reserved
       // field is not itself checked. Without the new CRC this would be a CRC failure.
       m[6] = 0xAB;
       m[7] = 0xCD;
       dms_msg_set_crc(m.data());
     },
     0, nullptr},
    // Cut short: a field that is not all there does not hold the value it
    // is checked for, so the checks keep their order.
    {"no magic at all", [](std::vector<unsigned char>&, uint32_t& len) { len = 0; },
     DMS_ERR_FORMAT, "receive message with wrong magic number"},
    {"3 bytes of magic", [](std::vector<unsigned char>&, uint32_t& len) { len = 3; },
     DMS_ERR_FORMAT, "receive message with wrong magic number"},
    {"magic and half a version", [](std::vector<unsigned char>&, uint32_t& len) { len = 5; },
     DMS_ERR_FORMAT, "receive message with wrong dms version"},
    {"magic and version, shorter than a header",
     [](std::vector<unsigned char>&, uint32_t& len) { len = 6; },
     DMS_ERR_LENGTH, "receive message with wrong length"},
    {"a header without its CRC", [](std::vector<unsigned char>&, uint32_t& len) { len = 20; },
     DMS_ERR_LENGTH, "receive message with wrong length"},
};

TEST(MsgCheck, TableOfCases) {
  for (const auto& c : kCheckCases) {
    std::vector<unsigned char> m = sealed(40, {1, 2, 3, 4, 5});
    uint32_t len = (uint32_t)m.size();
    c.mutate(m, len);
    // Exactly sized heap copy (even of 0 bytes, which is not null): the
    // check must not read past recv_len.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[len]);
    std::copy(m.begin(), m.begin() + len, exact.get());
    PrintCapture pc;
    EXPECT_EQ(c.result, dms_msg_sanity_check(exact.get(), len)) << c.what;
    // Since the CRC counts the trailer as zero, a check that cleared it in place to compute the
    // sum would be caught here.
    EXPECT_TRUE(std::equal(m.begin(), m.begin() + len, exact.get()))
        << c.what << ": the message must stay unchanged";
    if (c.message)
      EXPECT_TRUE(pc.has(c.message)) << c.what;
    else
      EXPECT_EQ(0u, pc.size()) << c.what;
  }
  EXPECT_EQ(DMS_ERR_PARAM, dms_msg_sanity_check(nullptr, 24));
}

TEST(MsgCheck, LengthMismatchPrintsBothLines) {
  std::vector<unsigned char> m = sealed(40, {});
  // The sealed message is 24 bytes long; the extra byte makes the received length 25 while msg_len
  // still says 0.
  m.push_back(0);  // 25 bytes, header says 0
  PrintCapture pc;
  EXPECT_EQ(DMS_ERR_LENGTH, dms_msg_sanity_check(m.data(), 25));
  EXPECT_TRUE(pc.has("receive message with wrong length\n"));
  EXPECT_TRUE(pc.has(
      "hdr->msg_len[0]; DMS_MSG_LEN(hdr->msg_len)[24];recv_msg_len[25]\n"));
}

TEST(MsgPack, LimitsAndArguments) {
  std::vector<unsigned char> buf(DMS_MSG_BUF_LEN, 0);
  std::vector<unsigned char> big(8193, 0x42);
  PrintCapture pc;
  // 8192 is the largest payload and fills the buffer exactly, 20 + 8192 + 4 = 8216; one byte more
  // is refused below.
  EXPECT_EQ(0, dms_pack_msg(buf.data(), 1, 40, big.data(), 8192, 2));
  EXPECT_EQ(0, dms_msg_sanity_check(buf.data(), 8216));
  EXPECT_EQ(0u, pc.size());
  EXPECT_EQ(DMS_ERR_PARAM, dms_pack_msg(buf.data(), 1, 40, big.data(), 8193, 2));
  EXPECT_EQ(DMS_ERR_PARAM, dms_pack_msg(nullptr, 1, 40, nullptr, 0, 2));
  EXPECT_EQ(2, pc.count("[dms_pack_msg()]:[") );
  EXPECT_EQ(2, pc.count("params sanity check failed\n"));

  // A null payload counts as none.
  std::fill(buf.begin(), buf.end(), 0);
  // The given length of 100 is dropped along with the null payload. The next check passes only if
  // msg_len is 0, since 24 bytes is a header and trailer alone.
  EXPECT_EQ(0, dms_pack_msg(buf.data(), 1, 40, nullptr, 100, 2));
  EXPECT_EQ(0, dms_msg_sanity_check(buf.data(), 24));
}

TEST(MsgPack, FurtherDestinationRewritesOnlyDstAndCrc) {
  std::vector<unsigned char> payload(1000);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (unsigned char)(i * 7);
  // The buffer starts zeroed, so the first call finds no earlier message in it and builds a
  // complete one.
  std::vector<unsigned char> buf(DMS_MSG_BUF_LEN, 0);
  ASSERT_EQ(0, dms_pack_msg(buf.data(), 5, 40, payload.data(), 1000, 100));
  std::vector<unsigned char> first = buf;

  // The payload is not copied again: a changed source buffer goes unseen.
  std::vector<unsigned char> changed = payload;
  // Only the caller's copy changes. If the second call copied the payload again, byte 30 of the
  // message (20 + 10) would differ and the loop would report it.
  changed[10] ^= 0xFF;
  ASSERT_EQ(0, dms_pack_msg(buf.data(), 5, 40, changed.data(), 1000, 200));
  for (size_t i = 0; i < buf.size(); i++) {
    // dst lies at 4 + 2 + 2 + 4 = 12, and the trailer of a 1000-byte payload at 20 + 1000 = 1020.
    bool dst = i >= 12 && i < 16, crc = i >= 1020 && i < 1024;
    if (!dst && !crc) {
      ASSERT_EQ(first[i], buf[i]) << "byte " << i;
    }
  }
  uint32_t dst;
  memcpy(&dst, &buf[12], 4);
  EXPECT_EQ(200u, dst);
  // 100 and 200 differ within a single byte, and a CRC-32 cannot give equal sums for so short a
  // change, so this cannot fail by coincidence.
  EXPECT_NE(0, memcmp(&first[1020], &buf[1020], 4));
  EXPECT_EQ(0, dms_msg_sanity_check(buf.data(), DMS_MSG_LEN(1000)));

  // Another source, id or length builds the message anew.
  ASSERT_EQ(0, dms_pack_msg(buf.data(), 6, 40, changed.data(), 1000, 200));
  // Source 6 instead of 5 forces a full build, so the altered payload byte now arrives at 20 + 10.
  EXPECT_EQ(changed[10], buf[30]);
}

}  // namespace
