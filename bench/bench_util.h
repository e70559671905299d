/* Helpers shared by the benchmarks. */
#ifndef QIRO_BENCH_UTIL_H
#define QIRO_BENCH_UTIL_H

#include <glob.h>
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

/* Event loops are never freed: at the end a benchmark removes the trigger
 * files of its own process. */
inline void remove_trigger_files()
{
	std::string pattern = "/tmp/inet_triger_" + std::to_string(getpid()) + "_*";
	glob_t g;
	if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
		for (size_t i = 0; i < g.gl_pathc; i++)
			unlink(g.gl_pathv[i]);
	}
	globfree(&g);
}

} /* namespace qiro_bench */

#endif
