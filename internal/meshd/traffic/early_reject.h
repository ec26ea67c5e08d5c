// Early reject: cheap shape checks of the hot routes' payloads before any
// signature check or database work, and the short-lived negative cache that
// answers a repeated bad request from memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::traffic {

using Instant = std::chrono::steady_clock::time_point;

struct NegativeEntry {
  std::string reason;
  int status = 0;
  Instant expiresAt{};
};

// Refusals keyed by request hash. RELAY_NEGATIVE_CACHE_ENABLED and
// RELAY_NEGATIVE_CACHE_TTL_MS are read at each store and snapshot.
class NegativeCache {
 public:
  // A store while more than kPruneAbove entries are held prunes first: expired
  // entries, then any entries down to kPruneTo.
  static constexpr std::size_t kPruneAbove = 4096;
  static constexpr std::size_t kPruneTo = 2048;

  // The live entry for the key; an expired one is dropped. An empty key is not
  // looked up and counts nothing.
  std::optional<NegativeEntry> get(std::string_view key, Instant now);
  // Stores (or replaces) the refusal for the lifetime setting. Nothing for an
  // empty key, with the cache switched off, or a lifetime of 0 or less.
  void set(std::string_view key, std::string_view reason, int status, Instant now);
  std::size_t size() const;
  // {"enabled", "ttl_ms", "size", "hits", "misses", "sets", "hit_rate"}.
  platform::json::Json snapshot() const;

  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> sets{0};

 private:
  void pruneLocked(Instant now);

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, NegativeEntry, KeyHash, std::equal_to<>> items_;
};

// The RELAY_NEGATIVE_CACHE_TTL_MS setting (default 250), as read now.
int64_t negativeCacheTTLms();

// The reason code of the first failed check for the route (compared exactly),
// or "" when the payload passes or the route has no checks. The timestamp rule
// compares against nowUnixMicros.
std::string earlyRejectReason(std::string_view route, const platform::json::Json& payload,
                              int64_t nowUnixMicros);
// The same against the current clock.
std::string earlyRejectReason(std::string_view route, const platform::json::Json& payload);

// The checks of one payload dictionary; "" when it passes.
std::string earlyRejectWalletTransfer(const platform::json::Json& payload, int64_t nowUnixMicros);
std::string earlyRejectNonceItem(const platform::json::Json& payload, int64_t nowUnixMicros);
std::string earlyRejectNonceVerify(const platform::json::Json& payload);
std::string earlyRejectBlockValidate(const platform::json::Json& payload);

// 400 {"ok": false, "error": {"code": "INVALID_REQUEST", "message", "reason"}}
// (with the given status) and X-Meshd-Overload-Reason "early_reject:<reason>".
void writeEarlyReject(platform::http::ResponseWriter& w, int status, std::string_view reason, Instant start);

}  // namespace meshd::traffic
