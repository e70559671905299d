/* Throughput of crc16 and the Internet checksum on small, medium and large
 * buffers; Google Benchmark reports bytes per second. */
#include <benchmark/benchmark.h>

#include <vector>

#include "libutils.h"

namespace {

std::vector<unsigned char> pattern(size_t n)
{
	std::vector<unsigned char> data(n);
	for (size_t i = 0; i < n; i++)
		data[i] = static_cast<unsigned char>(i * 131 + 17);
	return data;
}

void BM_crc16(benchmark::State &state)
{
	const auto data = pattern(static_cast<size_t>(state.range(0)));
	const int len = static_cast<int>(data.size());
	for (auto _ : state)
		benchmark::DoNotOptimize(crc16(data.data(), len));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void BM_checksum(benchmark::State &state)
{
	const auto data = pattern(static_cast<size_t>(state.range(0)));
	const int len = static_cast<int>(data.size());
	for (auto _ : state)
		benchmark::DoNotOptimize(checksum(data.data(), len));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

/* Odd start address: the word reads are unaligned throughout. */
void BM_checksum_unaligned(benchmark::State &state)
{
	const auto data = pattern(static_cast<size_t>(state.range(0)) + 1);
	const int len = static_cast<int>(data.size()) - 1;
	for (auto _ : state)
		benchmark::DoNotOptimize(checksum(data.data() + 1, len));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

} // namespace

BENCHMARK(BM_crc16)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_checksum)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_checksum_unaligned)->Arg(64)->Arg(1024)->Arg(64 * 1024);

BENCHMARK_MAIN();
