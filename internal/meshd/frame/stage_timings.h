// Per-request stage timings: a handler marks named stages as it goes, then writes
// them as the X-Meshd-* timing headers (and, when asked, a "timings" payload).
//
// The header names and value forms are read back by the route metrics and by
// operators' tools, so they are a contract: two-decimal millisecond texts, the
// comma-joined stage items in X-Meshd-Stages.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::frame {

using Instant = std::chrono::steady_clock::time_point;

// Rounds milliseconds to 2 decimals, halves away from zero.
double roundTimingMS(double ms);

// Milliseconds between two instants: whole microseconds divided by 1000.
double timingMSBetween(Instant from, Instant to);

// One marked stage (or a filler of the payload).
struct stageTimingEntry {
  std::string Name;
  double DurationMS = 0;    // since the previous mark, 2 decimals
  double SinceStartMS = 0;  // since the record's start, 2 decimals
  std::string Status;       // empty for marked stages, "not_reached" for fillers

  // {"name", "duration_ms", "since_start_ms", "status" (left out when empty)}.
  platform::json::Json toJSON() const;
};

// The stage groups summed in X-Meshd-Stages, in their fixed order.
inline constexpr std::array<std::string_view, 8> kTimingStageGroups = {
    "parse", "auth", "cache", "db_wait", "db_query", "pq", "snapshot", "serialize"};

// The group of a stage name (trimmed, lower-cased), or none.
std::optional<std::string_view> timingStageGroup(std::string_view stageName);

// The stages of one request. Used by the task serving that request only: it has
// no lock. The plain fields below are set directly by handlers.
class stageTimings {
 public:
  // newStageTimings: start and last mark are `start`.
  explicit stageTimings(Instant start) : start_(start), last_(start) {}

  bool FastPath = false;
  std::string FastPathName;
  std::string FastPathReason;
  std::string RouteState;
  int64_t SQLCount = 0;
  int64_t SQLRows = 0;
  int64_t PQCount = 0;
  double DBMS = 0;
  std::string PoolClass;
  std::string PQCache;
  std::string CacheStatus;

  // Records a stage: the time since the previous mark under the name.
  void mark(std::string_view name) { markAt(name, std::chrono::steady_clock::now()); }
  void markAt(std::string_view name, Instant now);
  // Records the last stage and the total; later calls do nothing (marks still record).
  void finish(std::string_view name) { finishAt(name, std::chrono::steady_clock::now()); }
  void finishAt(std::string_view name, Instant now);

  // Writes the timing headers onto the answer's header set (the status is not
  // sent). Nothing when no stage was marked.
  void writeHeader(platform::http::ResponseWriter& w) const {
    writeHeaderAt(w.headers(), std::chrono::steady_clock::now());
  }
  void writeHeaderAt(platform::http::Headers& h, Instant now) const;

  // A fast-path answer: name (trimmed, "read_nonce_fast" when blank), route
  // state "fast-read-nonce-v1"; the SQL figures are replaced, not added.
  void markNamedFastPath(std::string_view name, int64_t sqlCount, int64_t sqlRows, double dbMS);
  void markFastPathFallback(std::string_view reason);
  void markFastPathDisabled();
  void addSQL(int64_t statements, int64_t rows);
  void setPoolClass(std::string_view name);
  void setCacheStatus(std::string_view text);

  // Where the read-settlement materializer keeps its lag (microseconds); read
  // when the fast-path header is written. Without one the lag shows as 0.
  void setMaterializerLagSource(const std::atomic<int64_t>* lagMicros) { lagMicros_ = lagMicros; }

  // The sum of the entries' durations, rounded to 2 decimals.
  double stageSumMS() const;
  // The items of X-Meshd-Stages: stage texts, the eight group sums, handler,
  // sql_count, pq_count and cache_status (when set).
  std::vector<std::string> extendedValues(double handlerMS) const;
  // The "timings" dictionary, padded with "not_reached" fillers to minStages entries.
  platform::json::Json responsePayload(std::size_t minStages) const {
    return responsePayloadAt(minStages, std::chrono::steady_clock::now());
  }
  platform::json::Json responsePayloadAt(std::size_t minStages, Instant now) const;

  Instant start() const { return start_; }
  const std::vector<std::string>& stageTexts() const { return texts_; }
  const std::vector<stageTimingEntry>& entries() const { return entries_; }
  double totalMS() const { return total_; }
  bool finished() const { return finished_; }

 private:
  Instant start_;
  Instant last_;
  std::vector<std::string> texts_;
  std::vector<stageTimingEntry> entries_;
  double total_ = 0;
  bool finished_ = false;
  const std::atomic<int64_t>* lagMicros_ = nullptr;
};

inline stageTimings newStageTimings(Instant start) {
  return stageTimings(start);
}

// The dictionary (an empty one when null) with "timings" = responsePayload(5);
// a "timings" already there moves to "upstream_timings". Unchanged without a record.
platform::json::Json withStageTimings(platform::json::Json dict, const stageTimings* record);

// writeJSON of withStageTimings(dict, record). Handlers call writeHeader first;
// this writes no timing headers of its own.
void writeJSONWithTimings(platform::http::ResponseWriter& w, int status, platform::json::Json dict,
                          Instant start, const stageTimings* record);

}  // namespace meshd::frame
