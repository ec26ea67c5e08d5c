// ML-DSA-65 verifications per second on one core: PQClean's verify as the project built it before (plain
// build-type flags, no key cache) beside the bridge's verification path, for keys whose expansion is cached
// and for new keys, with the portable and the AVX2 matrix sampler. All in one run; the ratios to the
// reference (medians over the repetitions) are printed at the end.
//
//   build/release/lattix/mldsa_verify_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "lattix/mldsa65_key_cache.h"
#include "lattix/mldsa65_sampler_x4.h"
#include "lattix/mldsa65_verify.h"
#include "lattix/qor_pq_bridge.h"
#include "pqclean_reference.h"

namespace {

using lattix::mldsa65::KeyCache;
using lattix::mldsa65::Sampler;

constexpr size_t kKeys = 64;
constexpr size_t kMessagesPerKey = 4;
constexpr uint8_t kEmpty[1] = {0};

struct Item {
  std::vector<uint8_t> message, signature, public_key;
};

// kKeys keys, each with kMessagesPerKey signed 256-byte messages, ordered so that consecutive items have
// different keys.
const std::vector<Item>& items() {
  static const std::vector<Item> all = [] {
    std::vector<Item> out(kKeys * kMessagesPerKey);
    for (size_t k = 0; k < kKeys; ++k) {
      std::vector<uint8_t> seed(32, static_cast<uint8_t>(k)), pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES),
          sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
      seed[31] = 0x5A;
      qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data());
      for (size_t m = 0; m < kMessagesPerKey; ++m) {
        Item& it = out[m * kKeys + k];
        it.message.assign(256, static_cast<uint8_t>(m * 31 + k));
        it.signature.resize(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
        size_t len = 0;
        qor_pq_mldsa65_sign_deterministic(it.message.data(), it.message.size(), sk.data(),
                                          it.signature.data(), &len);
        it.public_key = pk;
      }
    }
    return out;
  }();
  return all;
}

template <class Verify>
void run(benchmark::State& state, Verify verify) {
  const auto& all = items();
  size_t i = 0;
  for (auto _ : state) {
    const Item& it = all[i++ % all.size()];
    if (verify(it) != 0) {
      state.SkipWithError("a valid signature did not verify");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Reference(benchmark::State& state) {
  run(state, [](const Item& it) {
    return reference_mldsa65_verify_ctx(it.signature.data(), it.signature.size(), it.message.data(),
                                        it.message.size(), kEmpty, 0, it.public_key.data());
  });
}

// Every key in the cache: only the work that depends on the signature and the message is left.
void BM_CachedKey(benchmark::State& state) {
  KeyCache cache(kKeys);
  for (const Item& it : items()) {
    cache.insert(it.public_key.data(),
                 lattix::mldsa65::expand_public_key(it.public_key.data(), lattix::mldsa65::best_sampler()));
  }
  run(state, [&](const Item& it) {
    return lattix::mldsa65::verify(it.message, it.signature, it.public_key.data(), &cache,
                                   lattix::mldsa65::best_sampler());
  });
}

// The keys take turns through a cache of an eighth of them, so every call expands and keeps its key as a
// key never seen before would.
void newKey(benchmark::State& state, Sampler sampler) {
  KeyCache cache(kKeys / 8);
  run(state, [&](const Item& it) {
    return lattix::mldsa65::verify(it.message, it.signature, it.public_key.data(), &cache, sampler);
  });
}

// The bridge as lattix and meshd call it: its own key cache holds all kKeys keys.
void BM_Bridge(benchmark::State& state) {
  run(state, [](const Item& it) {
    return qor_pq_mldsa65_verify(it.message.data(), it.message.size(), it.signature.data(),
                                 it.signature.size(), it.public_key.data());
  });
}

// Collects the rate of every repetition and prints the medians' ratios to the reference.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.run_name.function_name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() {
    const double ref = median("reference");
    if (ref <= 0) return;
    std::printf("\nverifications/s per core (median of %zu), ratio to PQClean as built before:\n",
                rates_["reference"].size());
    for (const auto& [name, values] : rates_) {
      const double m = median(name);
      std::printf("  %-24s %10.0f  %5.2fx\n", name.c_str(), m, m / ref);
    }
  }

 private:
  double median(const std::string& name) {
    std::vector<double> v = rates_[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("reference", BM_Reference);
  benchmark::RegisterBenchmark("cached key", BM_CachedKey);
  benchmark::RegisterBenchmark("new key, portable", newKey, Sampler::Portable);
  if (lattix::mldsa65::avx2_supported()) benchmark::RegisterBenchmark("new key, avx2", newKey, Sampler::Avx2);
  benchmark::RegisterBenchmark("bridge (cached keys)", BM_Bridge);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  items();  // keys and signatures are made before anything is timed
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
