// Bus message throughput: pack+seal and check for 64 B, 1 KiB and 8 KiB
// payloads, and the CRC routine against its byte-wise reference.  The two
// CRC routines must agree on every length and alignment first, or the
// run stops before any figure.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <vector>

#include "dms_core.h"

namespace {

void BM_PackSeal(benchmark::State& state) {
  uint32_t n = (uint32_t)state.range(0);
  std::vector<unsigned char> payload(n, 0x5A), buf(DMS_MSG_BUF_LEN, 0);
  uint32_t dst = 0;
  for (auto _ : state) {
    buf[0] = 0;  // a fresh message each time: header and payload copy
    benchmark::DoNotOptimize(dms_pack_msg(buf.data(), 7, 40, payload.data(), n, ++dst));
  }
  state.SetBytesProcessed((int64_t)state.iterations() * DMS_MSG_LEN(n));
}

void BM_Readdress(benchmark::State& state) {
  uint32_t n = (uint32_t)state.range(0);
  std::vector<unsigned char> payload(n, 0x5A), buf(DMS_MSG_BUF_LEN, 0);
  uint32_t dst = 0;
  dms_pack_msg(buf.data(), 7, 40, payload.data(), n, dst);
  for (auto _ : state)
    benchmark::DoNotOptimize(dms_pack_msg(buf.data(), 7, 40, payload.data(), n, ++dst));
  state.SetBytesProcessed((int64_t)state.iterations() * DMS_MSG_LEN(n));
}

void BM_Check(benchmark::State& state) {
  uint32_t n = (uint32_t)state.range(0);
  std::vector<unsigned char> payload(n, 0x5A), buf(DMS_MSG_BUF_LEN, 0);
  dms_pack_msg(buf.data(), 7, 40, payload.data(), n, 9);
  for (auto _ : state)
    benchmark::DoNotOptimize(dms_msg_sanity_check(buf.data(), DMS_MSG_LEN(n)));
  state.SetBytesProcessed((int64_t)state.iterations() * DMS_MSG_LEN(n));
}

void BM_CrcBytewise(benchmark::State& state) {
  std::vector<unsigned char> data((size_t)state.range(0), 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(dms_msg_crc32_bytewise(data.data(), data.size()));
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_CrcSliced(benchmark::State& state) {
  std::vector<unsigned char> data((size_t)state.range(0), 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(dms_msg_crc32(data.data(), data.size()));
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

BENCHMARK(BM_PackSeal)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(BM_Readdress)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(BM_Check)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(BM_CrcBytewise)->Arg(64)->Arg(1024)->Arg(8216);
BENCHMARK(BM_CrcSliced)->Arg(64)->Arg(1024)->Arg(8216);

// Every length up to a little over the largest message, at every start
// offset in a word pair.
bool crc_routines_agree() {
  std::vector<unsigned char> data(8300 + 8);
  for (size_t i = 0; i < data.size(); i++) data[i] = (unsigned char)(i * 131 + 7);
  for (size_t off = 0; off < 8; off++)
    for (size_t len = 0; len <= 8300; len++) {
      uint32_t a = dms_msg_crc32(data.data() + off, len);
      uint32_t b = dms_msg_crc32_bytewise(data.data() + off, len);
      if (a != b) {
        fprintf(stderr, "msgbus_bench: the CRC routines DISAGREE at length %zu, offset %zu: "
                "%08x against the byte-wise %08x\n", len, off, a, b);
        return false;
      }
    }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!crc_routines_agree()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
