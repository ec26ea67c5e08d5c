// ML-DSA-65 verifications per second: the bridge in process against meshd's
// batch verifier, which sends each batch to pooled lattix daemons (shared
// among them when large enough) or, with the daemon off, to a one-shot run.
// The pool (8 daemons, or VERIFY_BENCH_POOL_SIZE) is prewarmed, as meshd's
// boot does. VERIFY_BENCH_LATTIX names another lattix program to compare
// against the one built alongside.
//
//   build/release/internal/meshd/traffic/verify_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/app.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/traffic/state.h"
#include "meshd/traffic/traffic.h"

namespace {

using meshd::traffic::mldsaVerifyItem;

constexpr std::size_t kItems = 256;

// Distinct signed items, made once.
const std::vector<mldsaVerifyItem>& items() {
  static const std::vector<mldsaVerifyItem> all = [] {
    std::vector<uint8_t> seed(32, 0x42), pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES),
        sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
    qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data());
    std::vector<mldsaVerifyItem> out;
    for (std::size_t i = 0; i < kItems; ++i) {
      std::vector<uint8_t> msg(256, static_cast<uint8_t>(i));
      msg[0] = static_cast<uint8_t>(i >> 8);
      std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
      size_t len = 0;
      qor_pq_mldsa65_sign_deterministic(msg.data(), msg.size(), sk.data(), sig.data(), &len);
      sig.resize(len);
      out.push_back({msg, sig, pk});
    }
    return out;
  }();
  return all;
}

// One App per daemon setting, alive for the whole run. Results are cached for
// 1 ns, so every call really goes to lattix.
meshd::frame::App& app(bool daemon) {
  static std::once_flag once;
  static std::unique_ptr<meshd::frame::App> apps[2];
  std::call_once(once, [] {
    ::setenv("RELAY_MLDSA_VERIFY_CACHE_TTL", "1ns", 1);
    const char* other = std::getenv("VERIFY_BENCH_LATTIX");
    for (int d = 0; d < 2; ++d) {
      apps[d] = std::make_unique<meshd::frame::App>();
      auto& pq = apps[d]->cfg.PQ;
      pq.Path = other && *other ? other : LATTIX_BINARY_PATH;
      pq.Configured = true;
      pq.Daemon = d == 1;
      const char* size = std::getenv("VERIFY_BENCH_POOL_SIZE");
      pq.PoolSize = size && *size ? std::atoi(size) : 8;
      pq.RequestLimit = std::chrono::seconds(60);
      meshd::traffic::ensureAdmissionShield(*apps[d]);
      if (pq.Daemon) {
        apps[d]->traffic->mldsa.ensureMLDSAVerifierPool(pq)->prewarm(
            platform::Context().with_timeout(std::chrono::seconds(60)));
      }
    }
  });
  return *apps[daemon ? 1 : 0];
}

void BM_BridgeInProcess(benchmark::State& state) {
  const auto& all = items();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& it = all[i++ % all.size()];
    int32_t rc = qor_pq_mldsa65_verify(it.Message.data(), it.Message.size(), it.Signature.data(),
                                       it.Signature.size(), it.PublicKey.data());
    if (rc != 0) state.SkipWithError("signature did not verify");
  }
  state.counters["verifications/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BridgeInProcess)->UseRealTime();

void runBatches(benchmark::State& state, bool daemon) {
  auto& a = app(daemon);
  const auto& all = items();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::size_t offset = static_cast<std::size_t>(state.thread_index()) * n;
  std::vector<mldsaVerifyItem> batch(n);
  for (auto _ : state) {
    for (std::size_t j = 0; j < n; ++j) batch[j] = all[(offset + j) % all.size()];
    offset += n;
    auto r = meshd::traffic::verifyMLDSA65Batch(a, platform::Context().with_timeout(std::chrono::seconds(60)),
                                                batch);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    // Every item is validly signed: a path that loses results must not pass for a fast one.
    if (std::find(r->begin(), r->end(), false) != r->end()) {
      state.SkipWithError("a valid signature was not verified");
      break;
    }
  }
  state.counters["verifications/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

void BM_PoolDaemon(benchmark::State& state) {
  runBatches(state, true);
}
BENCHMARK(BM_PoolDaemon)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();
BENCHMARK(BM_PoolDaemon)->Arg(16)->Threads(8)->UseRealTime();
BENCHMARK(BM_PoolDaemon)->Arg(1)->Threads(8)->UseRealTime();

void BM_OneShot(benchmark::State& state) {
  runBatches(state, false);
}
BENCHMARK(BM_OneShot)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
