// Statistics the benchmarks report beside Google Benchmark's own.
#ifndef VZ_BENCH_STATS_H
#define VZ_BENCH_STATS_H

#include <algorithm>
#include <vector>

namespace vzb {

// 95th percentile of the repetitions.
inline double p95(const std::vector<double> &v)
{
    std::vector<double> s(v);
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, (size_t)(0.95 * (double)s.size()))];
}

} // namespace vzb

#endif
