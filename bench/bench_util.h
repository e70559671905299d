/* Helpers shared by the benchmarks. */
#ifndef QIRO_BENCH_UTIL_H
#define QIRO_BENCH_UTIL_H

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qiro_bench {

/* The p-quantile (0..1) of v, nearest rank; 0 for no samples. */
inline double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
	return v[std::min(i, v.size() - 1)];
}

} /* namespace qiro_bench */

#endif
