// Stores into meshd's ML-DSA verify cache while it holds more live entries
// than its prune threshold, as on a replica taking a page of certificates a
// few seconds after the last: each store used to scan the whole cache.
//
//   build/release/bench/mldsa_verify_cache_bench
#include <benchmark/benchmark.h>

#include <string>

#include "meshd/traffic/mldsa_verify.h"

namespace {

using meshd::traffic::MLDSAVerifier;

void BM_StoreAboveThreshold(benchmark::State& state) {
  const auto live = static_cast<std::size_t>(state.range(0));
  MLDSAVerifier v;
  const auto t0 = MLDSAVerifier::Clock::now();
  for (std::size_t i = 0; i < live; ++i)
    v.storeMLDSAVerifyCache("live" + std::to_string(i), true, t0 + std::chrono::hours(1), t0);
  std::size_t n = 0;
  for (auto _ : state) {
    // Short-lived entries: each goes at a later store's prune.
    v.storeMLDSAVerifyCache("k" + std::to_string(n), true, t0 + std::chrono::microseconds(n + 1),
                            t0 + std::chrono::microseconds(n));
    ++n;
  }
  state.counters["entries"] = static_cast<double>(v.cacheSize());
}
BENCHMARK(BM_StoreAboveThreshold)->Arg(5000)->Arg(20000)->Arg(80000);

}  // namespace

BENCHMARK_MAIN();
