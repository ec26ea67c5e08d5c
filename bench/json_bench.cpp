// Reader and writer throughput on a payload shaped like a batch request.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace {

using platform::json::Json;

std::string sample_payload() {
  std::string s = R"({"items":[)";
  for (int i = 0; i < 100; ++i) {
    // A comma goes before every item but the first, since JSON allows none after the last.
    if (i) s += ',';
    s += R"({"id":"op-)" + std::to_string(i) + R"(","amount":"12345.678901","nonce":)" +
         std::to_string(1000000 + i) +
         R"(,"fee":0.0025,"memo":"transfer <to> \u00e9 \"friend\"","flags":[true,false,null]})";
  }
  s += R"(],"wallet":"w_0123456789abcdef","ts":1718000000})";
  return s;
}

void BM_Parse(benchmark::State& state) {
  const std::string text = sample_payload();
  for (auto _ : state) {
    auto v = platform::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_Dump(benchmark::State& state) {
  const Json v = platform::json::parse(sample_payload()).value();
  std::string out;
  for (auto _ : state) {
    // Emptied on each pass so that out holds one document, whose size the byte count below relies
    // on.
    out.clear();
    auto st = platform::json::write(out, v);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Dump);

void BM_FormatFloat(benchmark::State& state) {
  double x = 0.1;
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto st = platform::json::append_float(out, x);
    benchmark::DoNotOptimize(st);
    // Moves the input each pass, 0.1 becoming about 0.100010001, so one value's digits are not all
    // that is timed.
    x = x * 1.0001 + 1e-9;
  }
}
BENCHMARK(BM_FormatFloat);

}  // namespace

BENCHMARK_MAIN();
