// Counters of the fast read-nonce path: how often it answered, fell back, failed
// or was slow, the fallback reasons and the latest error and slow call. They
// live in the App for the life of the process and start at zero.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "meshd/frame/app.h"
#include "platform/json/value.h"

namespace meshd::nonces {

// One slow call of the fast path.
struct walletNonceFastSlowSample {
  std::string Operation;
  double DBIssueMS = 0;  // rounded to 2 decimals
  int64_t ItemCount = 0;
  double ThresholdMS = 0;  // rounded to 2 decimals
  int64_t Unix = 0;

  // {"operation", "db_issue_ms", "item_count", "threshold_ms", "unix"}.
  platform::json::Json json() const;
};

// Recording takes no lock except the reason table's, and only for a fallback.
struct FastNonceMetrics {
  std::atomic<uint64_t> hitCount{0};
  std::atomic<uint64_t> batchHitCount{0};
  std::atomic<uint64_t> fallbackCount{0};
  std::atomic<uint64_t> errorCount{0};
  std::atomic<uint64_t> slowCount{0};
  std::atomic<int64_t> updatedAtUnix{0};
  std::atomic<std::shared_ptr<const std::string>> latestError;
  std::atomic<std::shared_ptr<const walletNonceFastSlowSample>> latestSlowSample;

  mutable std::mutex fallbackReasonsMu;
  std::unordered_map<std::string, uint64_t> fallbackReasons;
};

// An operation name containing "batch" counts as a batch hit.
void recordWalletNonceFastHit(frame::App& app, std::string_view operation);
// A blank reason is counted under "unknown".
void recordWalletNonceFastFallback(frame::App& app, std::string_view reason);
// A blank reason is stored as "unknown".
void recordWalletNonceFastError(frame::App& app, std::string_view reason);
// Counts the call as slow when it took longer than RELAY_FAST_READ_NONCE_SLOW_MS
// (default 50; 0 or less turns it off) and logs a warning.
void recordWalletNonceFastSlowSample(frame::App& app, std::string_view operation, int64_t itemCount,
                                     double callMS);

// The reason table as [{"reason", "count"}], most frequent first, ties by reason
// in byte order; at most max(limit, 1) rows.
platform::json::Json walletNonceFastFallbackReasonsSnapshot(const frame::App& app, int limit);

}  // namespace meshd::nonces
