#include <benchmark/benchmark.h>
#include "libutils.h"

BENCHMARK_MAIN();
