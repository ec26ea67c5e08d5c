// In-process cost of the lattix bridge: ML-DSA-65 verification (the hot path), signing and key generation,
// and the ML-KEM-768 operations; and what reading a daemon batch line costs per item, with the quick
// request reader and with the general JSON reader.
//
//   build/release/lattix/lattix_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "lattix/request_scan.h"

namespace {

// Key pair and signature come from a constant seed and message, so every run works on the same
// bytes. The constructor must make the keys before it signs, because signing reads sk.
struct Fixture {
  std::vector<uint8_t> seed = std::vector<uint8_t>(32, 0x42);
  std::vector<uint8_t> pk = std::vector<uint8_t>(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  std::vector<uint8_t> sk = std::vector<uint8_t>(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  std::vector<uint8_t> msg = std::vector<uint8_t>(256, 0x17);
  std::vector<uint8_t> sig = std::vector<uint8_t>(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  Fixture() {
    size_t len = 0;
    qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data());
    qor_pq_mldsa65_sign_deterministic(msg.data(), msg.size(), sk.data(), sig.data(), &len);
  }
};

void BM_MldsaVerify(benchmark::State& state) {
  // Each benchmark thread runs this function and builds its own fixture, outside the timed loop,
  // so threads share no buffers.
  const Fixture f;
  for (auto _ : state) {
    const int32_t rc =
        qor_pq_mldsa65_verify(f.msg.data(), f.msg.size(), f.sig.data(), f.sig.size(), f.pk.data());
    // A return of 0 means the signature verified; anything else marks the run as failed, so the
    // timing of a rejected signature is not reported as a result.
    if (rc != 0) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
// Runs with 1, 2, 4 and 8 threads. Rates are taken from wall time, which shows how total
// throughput scales with the threads.
BENCHMARK(BM_MldsaVerify)->ThreadRange(1, 8)->UseRealTime();

void BM_MldsaSign(benchmark::State& state) {
  Fixture f;
  size_t len = 0;
  for (auto _ : state) {
    // Each pass signs the same message with the same key and overwrites sig, so nothing is
    // allocated here by the loop itself.
    benchmark::DoNotOptimize(
        qor_pq_mldsa65_sign_deterministic(f.msg.data(), f.msg.size(), f.sk.data(), f.sig.data(), &len));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MldsaSign);

void BM_MldsaKeypair(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qor_pq_mldsa65_keypair_from_seed(f.seed.data(), f.pk.data(), f.sk.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MldsaKeypair);

void BM_MlkemEncapsDecaps(benchmark::State& state) {
  std::vector<uint8_t> seed(64, 0x01), m(32, 0x02), pk(QOR_PQ_MLKEM768_PUBLIC_KEY_BYTES),
      sk(QOR_PQ_MLKEM768_SECRET_KEY_BYTES), ct(QOR_PQ_MLKEM768_CIPHERTEXT_BYTES), ss(32), ss2(32);
  // The key pair is made once before timing; only encapsulation and decapsulation are measured.
  qor_pq_mlkem768_keypair_from_seed(seed.data(), pk.data(), sk.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(qor_pq_mlkem768_encaps_from_seed(pk.data(), m.data(), ct.data(), ss.data()));
    // Decapsulation reads the ct that the encapsulation just above wrote, so their order matters,
    // and one processed item is the pair of operations.
    benchmark::DoNotOptimize(qor_pq_mlkem768_decaps(ct.data(), sk.data(), ss2.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlkemEncapsDecaps);

// A daemon batch line of n copies of one signed item, as meshd writes it.
std::string batchLine(std::size_t n) {
  const Fixture f;
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [](const std::vector<uint8_t>& b) {
    std::string out;
    for (uint8_t x : b) {
      // High nibble first: the message byte 0x17 gives '1' and then '7', so every field is twice
      // as long as its bytes.
      out += kHex[x >> 4];
      out += kHex[x & 15];
    }
    return out;
  };
  const std::string item =
      R"({"m":")" + hex(f.msg) + R"(","s":")" + hex(f.sig) + R"(","p":")" + hex(f.pk) + "\"}";
  std::string line = R"({"op":"mldsa-verify-batch","items":[)";
  // The item is signed and encoded once and then repeated; n of 0 would leave an empty array.
  for (std::size_t i = 0; i < n; ++i) line += (i ? "," : "") + item;
  return line + "]}";
}

void BM_ScanBatchLine(benchmark::State& state) {
  const std::string line = batchLine(static_cast<std::size_t>(state.range(0)));
  // Kept outside the loop so that every scan is handed the same vector instead of a new one.
  std::vector<lattix::ItemText> items;
  for (auto _ : state) {
    if (!lattix::scan_batch_request(line, items)) state.SkipWithError("line not recognised");
    benchmark::DoNotOptimize(items.data());
  }
  // Counts batch items rather than lines, so the 32 and 256 sizes compare per item, with each
  // other and with the general parser below.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanBatchLine)->Arg(32)->Arg(256);

void BM_JsonParseBatchLine(benchmark::State& state) {
  const std::string line = batchLine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The document is built and destroyed within each pass, so both costs are in the figure.
    // Malformed input would throw here, which is why no result is checked.
    nlohmann::json doc = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_JsonParseBatchLine)->Arg(32)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
