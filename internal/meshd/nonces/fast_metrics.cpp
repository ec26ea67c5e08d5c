/*
 * Records how calls of the fast nonce path ended and renders the totals as JSON. The recorders
 * update atomics in the App's nonce state, plus one mutex-guarded table of fallback reasons, and
 * do nothing when the App has no such state. The snapshot loads each value on its own, so under
 * load its figures can come from slightly different moments. The switches and the slow threshold
 * are read from the environment on each call and are not kept with the counters.
 */
#include "meshd/nonces/fast_metrics.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/float_text.h"
#include "meshd/frame/text.h"
#include "meshd/nonces/nonces.h"
#include "meshd/nonces/state.h"
#include "platform/log/log.h"

namespace meshd::nonces {

using platform::json::Json;

namespace {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives nullptr for an App without nonce state; callers have to test for it.
FastNonceMetrics* metricsOf(frame::App& app) {
  return app.nonces ? &app.nonces->fastMetrics : nullptr;
}
const FastNonceMetrics* metricsOf(const frame::App& app) {
  return app.nonces ? &app.nonces->fastMetrics : nullptr;
}

// Trimming first makes " x " and "x" share one row in the reason table.
std::string reasonOrUnknown(std::string_view reason) {
  auto r = frame::trimSpace(reason);
  return r.empty() ? std::string("unknown") : std::string(r);
}

// The strict boolean spellings; nothing for any other text.
std::optional<bool> strictBool(std::string_view s) {
  // The match is exact, so "yes", "off" or "tRUE" yield nothing and the caller picks the default.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace

// Built as a record rather than an object, which keeps the fields in the order written here.
Json walletNonceFastSlowSample::json() const {
  return Json::rec({{"operation", Operation},
                    {"db_issue_ms", DBIssueMS},
                    {"item_count", ItemCount},
                    {"threshold_ms", ThresholdMS},
                    {"unix", Unix}});
}

// A non-empty RELAY_FAST_READ_NONCE_ENABLED decides alone, even if unreadable. Only when it is
// empty or unset does RELAY_NONCE_FAST_PATH count, and there just "0" turns the path off.
bool nonceFastPathEnabled() {
  std::string v = frame::envString("RELAY_FAST_READ_NONCE_ENABLED", "");
  if (v.empty()) return frame::envString("RELAY_NONCE_FAST_PATH", "") != "0";
  // Only a strict "off" spelling turns the path off; an unreadable value leaves it on.
  return strictBool(v).value_or(true);
}

void recordWalletNonceFastHit(frame::App& app, std::string_view operation) {
  auto* m = metricsOf(app);
  if (!m) return;
  if (operation.find("batch") != std::string_view::npos) {
    m->batchHitCount.fetch_add(1, std::memory_order_relaxed);
  } else {
    // Relaxed order is enough because no reader infers the state of other data from a counter; the
    // increments themselves are still never lost.
    m->hitCount.fetch_add(1, std::memory_order_relaxed);
  }
  m->updatedAtUnix.store(nowUnix(), std::memory_order_relaxed);
}

void recordWalletNonceFastFallback(frame::App& app, std::string_view reason) {
  auto* m = metricsOf(app);
  if (!m) return;
  m->fallbackCount.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(m->fallbackReasonsMu);
    // A reason seen for the first time is inserted with 0 and then raised to 1.
    ++m->fallbackReasons[reasonOrUnknown(reason)];
  }
  m->updatedAtUnix.store(nowUnix(), std::memory_order_relaxed);
}

void recordWalletNonceFastError(frame::App& app, std::string_view reason) {
  auto* m = metricsOf(app);
  if (!m) return;
  m->errorCount.fetch_add(1, std::memory_order_relaxed);
  // Swaps in a new immutable string, so a snapshot that already holds the previous one can go on
  // reading it.
  m->latestError.store(std::make_shared<const std::string>(reasonOrUnknown(reason)));
  m->updatedAtUnix.store(nowUnix(), std::memory_order_relaxed);
}

void recordWalletNonceFastSlowSample(frame::App& app, std::string_view operation, int64_t itemCount,
                                     double callMS) {
  auto* m = metricsOf(app);
  if (!m) return;
  int64_t threshold = frame::envInt("RELAY_FAST_READ_NONCE_SLOW_MS", 50);
  // The negated comparison also turns away a NaN duration, which callMS <= threshold would let
  // through.
  if (threshold <= 0 || !(callMS > static_cast<double>(threshold))) return;
  auto sample = std::make_shared<walletNonceFastSlowSample>();
  auto op = frame::trimSpace(operation);
  sample->Operation = op.empty() ? std::string("read_nonce_fast") : std::string(op);
  // Rounded only after the comparison, so a call of 50.004 ms against 50 counts as slow although
  // the sample shows 50.
  sample->DBIssueMS = frame::roundFloat(2, callMS);
  sample->ItemCount = itemCount <= 0 ? 1 : itemCount;
  sample->ThresholdMS = frame::roundFloat(2, static_cast<double>(threshold));
  // One clock reading serves both the sample and updatedAtUnix, so the two agree.
  sample->Unix = nowUnix();
  m->slowCount.fetch_add(1, std::memory_order_relaxed);
  m->latestSlowSample.store(sample);
  m->updatedAtUnix.store(sample->Unix, std::memory_order_relaxed);
  platform::log::warn("wallet nonce fast path slow db issue", {{"operation", sample->Operation},
                                                               {"db_issue_ms", sample->DBIssueMS},
                                                               {"item_count", sample->ItemCount},
                                                               {"threshold_ms", sample->ThresholdMS}});
}

Json walletNonceFastFallbackReasonsSnapshot(const frame::App& app, int limit) {
  Json out = Json::array();
  const auto* m = metricsOf(app);
  if (!m) return out;
  std::vector<std::pair<std::string, uint64_t>> rows;
  {
    // Only the copy is made under the lock; sorting and building JSON happen afterwards, so
    // recorders are not held up by them.
    std::lock_guard lock(m->fallbackReasonsMu);
    rows.assign(m->fallbackReasons.begin(), m->fallbackReasons.end());
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // Breaking ties by name gives a stable order, which the unordered map alone would not.
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  // Raised to 1 before the cast, since a negative limit would turn into a huge size_t and cut
  // nothing.
  size_t keep = static_cast<size_t>(std::max(limit, 1));
  if (rows.size() > keep) rows.resize(keep);
  for (auto& [reason, count] : rows) out.push_back(Json::obj({{"reason", reason}, {"count", count}}));
  return out;
}

Json walletNonceFastMetricsSnapshot(const frame::App& app) {
  // These defaults are what an App without nonce state reports, with the same keys as any other.
  uint64_t hits = 0, batchHits = 0, fallbacks = 0, errors = 0, slow = 0;
  int64_t updatedAt = 0;
  std::shared_ptr<const std::string> latestError;
  std::shared_ptr<const walletNonceFastSlowSample> latestSlow;
  if (const auto* m = metricsOf(app)) {
    hits = m->hitCount.load(std::memory_order_relaxed);
    batchHits = m->batchHitCount.load(std::memory_order_relaxed);
    fallbacks = m->fallbackCount.load(std::memory_order_relaxed);
    errors = m->errorCount.load(std::memory_order_relaxed);
    slow = m->slowCount.load(std::memory_order_relaxed);
    updatedAt = m->updatedAtUnix.load(std::memory_order_relaxed);
    latestError = m->latestError.load();
    latestSlow = m->latestSlowSample.load();
  }
  // Errors stay out of the rate. With 6 hits, 3 batch hits and 1 fallback it is 9 / 10 = 0.9,
  // however many errors were recorded.
  uint64_t answered = hits + batchHits;
  uint64_t total = answered + fallbacks;
  // Before the first call the total is 0, and the guard gives 0.0 where the division would give
  // NaN.
  double hitRate = total == 0 ? 0.0 : static_cast<double>(answered) / static_cast<double>(total);
  Json out = Json::object();
  out["enabled"] = nonceFastPathEnabled();
  out["fallback_enabled"] = frame::envBool("RELAY_FAST_READ_NONCE_FALLBACK", true);
  out["hit_count"] = hits;
  out["batch_hit_count"] = batchHits;
  out["fallback_count"] = fallbacks;
  out["error_count"] = errors;
  out["slow_count"] = slow;
  out["hit_rate"] = hitRate;
  // Takes the reason lock after the counters were loaded, so the rows may already include a
  // fallback that fallback_count does not.
  out["top_fallback_reasons"] = walletNonceFastFallbackReasonsSnapshot(app, 5);
  out["latest_error"] = latestError ? *latestError : std::string();
  out["latest_slow_sample"] = latestSlow ? latestSlow->json() : Json();
  out["updated_at_unix"] = updatedAt;
  return out;
}

}  // namespace meshd::nonces
