// What a load run of the benchmarks measured and how it is summed up: the
// answers' latencies of every client merged and sorted, the failures, the
// wall time, and their percentiles; also the client counts of the command line.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

struct runResult {
  int64_t transfers = 0;
  int64_t failures = 0;
  double seconds = 0;
  std::vector<double> latenciesMS;  // sorted
};

// One client's latencies and failures, merged into the result of the run that began at start.
inline runResult collectRun(std::chrono::steady_clock::time_point start,
                            const std::vector<std::vector<double>>& latencies,
                            const std::vector<int64_t>& failures) {
  runResult out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (size_t c = 0; c < latencies.size(); ++c) {
    out.failures += failures[c];
    out.latenciesMS.insert(out.latenciesMS.end(), latencies[c].begin(), latencies[c].end());
  }
  out.transfers = static_cast<int64_t>(out.latenciesMS.size());
  std::sort(out.latenciesMS.begin(), out.latenciesMS.end());
  return out;
}

inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
}

}  // namespace bench
