/*
 * Measures the gaps between successive marks of one request and renders them as header texts or as
 * a JSON payload. Each mark appends a formatted text and a rounded entry, then moves the last-mark
 * instant forward, so marks have to come in time order for durations not to be negative. Finishing
 * adds one closing mark and a total. The header writer reads both lists, sums the entries into
 * groups chosen by substring rules on the stage name, and reports the handler time that no mark
 * accounts for. The payload makes the same comparison against the total and pads its stage list to
 * a minimum length.
 */
#include "meshd/frame/stage_timings.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "meshd/frame/answers.h"
#include "meshd/frame/text.h"

namespace meshd::frame {

using platform::http::Headers;
using platform::json::Json;

namespace {

// Formats are compiled: the same text as the runtime form, without parsing
// the format on each of the dozen figures a request writes.
std::string twoDecimals(double ms) {
  return fmt::format(FMT_COMPILE("{:.2f}"), ms);
}

// A plain case-sensitive substring search: a part also matches inside a longer word, as "auth"
// does in "author".
bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Index of a group in kTimingStageGroups.
std::optional<std::size_t> groupIndex(std::string_view stageName) {
  auto g = timingStageGroup(stageName);
  // A stage without a group, such as "apply", adds to no group sum, yet its duration still counts
  // in stageSumMS().
  if (!g) return std::nullopt;
  for (std::size_t i = 0; i < kTimingStageGroups.size(); ++i) {
    if (kTimingStageGroups[i] == *g) return i;
  }
  return std::nullopt;
}

// A member of an object or a field of a record.
const Json* member(const Json& dict, std::string_view key) {
  if (dict.is_object()) return dict.find(key);
  if (dict.is_record()) {
    for (const auto& [k, v] : dict.as_record().fields) {
      if (k == key) return &v;
    }
  }
  return nullptr;
}

}  // namespace

double roundTimingMS(double ms) {
  // Scaling to hundredths first lets std::round settle the tie: 0.125 becomes 12.5, then 13, then
  // 0.13.
  return std::round(ms * 100) / 100;
}

double timingMSBetween(Instant from, Instant to) {
  // The cast drops the part below a microsecond instead of rounding it: 1999 ns count as 1 µs,
  // which gives 0.001.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from);
  return static_cast<double>(us.count()) / 1000.0;
}

Json stageTimingEntry::toJSON() const {
  Json out = Json::rec({{"name", Name}, {"duration_ms", DurationMS}, {"since_start_ms", SinceStartMS}});
  if (!Status.empty()) out.set("status", Status);
  return out;
}

namespace {

// Expects a lower-cased name. The first rule that matches wins, so the order of the lines is part
// of the result: "sync_cache_hit" fits both the cache and the snapshot rule and is grouped as
// cache.
std::optional<std::string_view> loweredStageGroup(std::string_view n) {
  if (containsAny(n, {"parse", "decode"})) return "parse";
  if (containsAny(n, {"auth", "guard", "preflight"})) return "auth";
  if (containsAny(n, {"cache"})) return "cache";
  // Waits go before the database-query rule: db_wait_pool is a wait.
  if (containsAny(n, {"wait", "acquire"})) return "db_wait";
  // These fragments start with "_", so they need something before them: "wallet_tx_apply" matches
  // and "tx_apply" does not. As this rule stands before the pq one, "pq_lookup" counts as a
  // database query.
  if (n.starts_with("db_") || containsAny(n, {"_tx_", "_lookup", "_insert", "_consume", "_persist", "_event",
                                              "_commit", "_height", "_balance", "_ledger", "_config"}))
    return "db_query";
  if (containsAny(n, {"pq", "mldsa", "cert_validate"})) return "pq";
  if (containsAny(n, {"snapshot", "readiness", "sync_"})) return "snapshot";
  if (containsAny(n, {"serialize", "response"})) return "serialize";
  return std::nullopt;
}

// The stages marked on the most frequent answers, grouped once by the same rules.
std::optional<std::optional<std::string_view>> knownStageGroup(std::string_view n) {
  static constexpr std::string_view kKnown[] = {
      "response",          "snapshot_cache_hit",  "sync_cache_hit",
      "sync_cache_lookup", "sync_cache_join_hit", "sync_cache_bypass"};
  // Filled on the first call by the rules themselves, so the shortcut cannot disagree with them
  // when a rule changes. The language makes this initialization safe across threads.
  static const auto kGroups = [] {
    std::array<std::optional<std::string_view>, std::size(kKnown)> out{};
    for (std::size_t i = 0; i < std::size(kKnown); ++i) out[i] = loweredStageGroup(kKnown[i]);
    return out;
  }();
  for (std::size_t i = 0; i < std::size(kKnown); ++i) {
    if (kKnown[i] == n) return kGroups[i];
  }
  // An empty outer optional means the name is not in the list and the rules must run; an empty
  // inner one would mean a listed name without a group.
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> timingStageGroup(std::string_view stageName) {
  const std::string_view trimmed = trimSpace(stageName);
  // Lowered on the stack: stage names are short.
  std::array<char, 64> buf{};
  std::string heap;
  std::string_view n;
  // n views either buf or heap, which is why both are declared outside the branches and live until
  // the lookup is done.
  if (trimmed.size() <= buf.size()) {
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
      const char c = trimmed[i];
      // Lowers ASCII letters alone, without regard to the locale; other bytes pass unchanged.
      buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    n = std::string_view(buf.data(), trimmed.size());
  } else {
    heap = asciiLower(trimmed);
    n = heap;
  }
  // Both paths return views of string literals, not of buf or heap, so the result outlives this
  // call.
  if (auto known = knownStageGroup(n)) return *known;
  return loweredStageGroup(n);
}

void stageTimings::markAt(std::string_view name, Instant now) {
  const double elapsed = timingMSBetween(last_, now);
  // The text is formatted from the raw figure; the entry keeps the rounded one.
  texts_.push_back(fmt::format(FMT_COMPILE("{}={:.2f}"), name, elapsed));
  entries_.push_back(stageTimingEntry{
      std::string(name), roundTimingMS(elapsed), roundTimingMS(timingMSBetween(start_, now)), {}});
  // Moved after both figures are taken. Each stage begins where the one before it ended, so marks
  // at 1000 and 3000 µs give durations of 1.00 and 2.00.
  last_ = now;
}

void stageTimings::finishAt(std::string_view name, Instant now) {
  if (finished_) return;
  markAt(name, now);
  // Taken from the start to now, not by adding the entries, so their rounding errors do not pile
  // up in it.
  total_ = roundTimingMS(timingMSBetween(start_, now));
  // The total goes into the texts but not into the entries; as an entry it would be counted again
  // in the stage and group sums.
  texts_.push_back("total=" + twoDecimals(total_));
  finished_ = true;
}

void stageTimings::writeHeaderAt(Headers& h, Instant now) const {
  if (texts_.empty()) return;
  // Measured up to now even on a finished record, so the time between finishing and writing the
  // headers shows up as missing.
  const double handler = roundTimingMS(timingMSBetween(start_, now));
  const double sum = stageSumMS();
  const double missing = roundTimingMS(handler - sum);

  // extendedValues joined with ',', written straight into one text.
  std::string stages;
  stages.reserve(256);
  auto item = [&stages](std::string_view text) {
    if (!stages.empty()) stages.push_back(',');
    stages += text;
  };
  // The items keep the order and number formats of extendedValues(); a change here needs the same
  // change there.
  for (const auto& text : texts_) item(text);
  std::array<double, kTimingStageGroups.size()> sums{};
  for (const auto& e : entries_) {
    if (auto i = groupIndex(e.Name)) sums[*i] += e.DurationMS;
  }
  for (std::size_t i = 0; i < kTimingStageGroups.size(); ++i) {
    // item() puts the comma and the label, then the figure is appended directly so that no comma
    // splits the pair.
    item(kTimingStageGroups[i]);
    fmt::format_to(std::back_inserter(stages), FMT_COMPILE("={:.2f}"), roundTimingMS(sums[i]));
  }
  item("handler=");
  fmt::format_to(std::back_inserter(stages), FMT_COMPILE("{:.2f}"), handler);
  item("sql_count=");
  fmt::format_to(std::back_inserter(stages), FMT_COMPILE("{}"), SQLCount);
  item("pq_count=");
  fmt::format_to(std::back_inserter(stages), FMT_COMPILE("{}"), PQCount);
  if (!CacheStatus.empty()) {
    item("cache_status=");
    stages += CacheStatus;
  }
  h.set("X-Meshd-Stages", stages);

  if (!FastPathName.empty() || FastPath) {
    h.set("X-Meshd-Fast-Path", FastPathName.empty() ? std::string_view("1") : std::string_view(FastPathName));
    // A relaxed load is enough, since no other data is read on the strength of this number. The
    // atomic belongs to the caller and must still exist here. 2500 µs is written as "2.50", and a
    // negative lag as "0.00".
    const int64_t lag = lagMicros_ ? lagMicros_->load(std::memory_order_relaxed) : 0;
    h.set("X-Meshd-Materializer-Lag-Ms", twoDecimals(std::max(0.0, static_cast<double>(lag) / 1000.0)));
  }
  if (!FastPathReason.empty()) h.set("X-Meshd-Fast-Path-Reason", FastPathReason);
  // An empty text or a zero count leaves its header alone, so a value the handler set earlier
  // survives.
  if (!RouteState.empty()) h.set("X-Meshd-Route-State", RouteState);
  if (DBMS > 0) {
    h.set("X-Meshd-DB-Issue-Fast-Ms", twoDecimals(DBMS));
    h.set("X-Meshd-DB-Ms", twoDecimals(DBMS));
  }
  if (!PoolClass.empty()) h.set("X-Meshd-Pool-Class", PoolClass);
  if (SQLCount > 0) h.set("X-Meshd-SQL-Count", fmt::format("{}", SQLCount));
  if (PQCount > 0) h.set("X-Meshd-PQ-Count", fmt::format("{}", PQCount));
  if (SQLRows > 0) h.set("X-Meshd-SQL-Rows", fmt::format("{}", SQLRows));
  if (!PQCache.empty()) h.set("X-Meshd-PQ-Cache", PQCache);
  if (!CacheStatus.empty()) h.set("X-Relay-Cache", CacheStatus);
  h.set("X-Meshd-Handler-Ms", twoDecimals(handler));
  h.set("X-Meshd-Stage-Sum-Ms", twoDecimals(sum));
  // Rounded stages can add up to slightly more than the rounded handler time, so a negative rest
  // is cut to zero.
  h.set("X-Meshd-Missing-Ms", twoDecimals(std::max(0.0, missing)));
  // These figures are not measured here: a value already present stays, and an absent or empty one
  // becomes "0.00".
  for (std::string_view name : {"X-Meshd-Queue-Ms", "X-Meshd-DB-Pool-Wait-Ms", "X-Meshd-Response-Write-Ms"}) {
    if (const std::string* v = h.find(name); !v || v->empty()) h.set(name, "0.00");
  }
}

void stageTimings::markNamedFastPath(std::string_view name, int64_t sqlCount, int64_t sqlRows, double dbMS) {
  FastPath = true;
  std::string_view n = trimSpace(name);
  FastPathName = n.empty() ? std::string("read_nonce_fast") : std::string(n);
  RouteState = "fast-read-nonce-v1";
  DBMS = roundTimingMS(dbMS);
  // Counts from earlier addSQL() calls are dropped, while later calls add to these.
  SQLCount = sqlCount;
  SQLRows = sqlRows;
}

// RouteState and the SQL figures keep what they had, unlike in markNamedFastPath().
void stageTimings::markFastPathFallback(std::string_view reason) {
  FastPath = true;
  FastPathName = "fallback";
  FastPathReason = std::string(trimSpace(reason));
}

void stageTimings::markFastPathDisabled() {
  FastPath = true;
  FastPathName = "disabled";
  FastPathReason = "feature_flag_disabled";
}

void stageTimings::addSQL(int64_t statements, int64_t rows) {
  SQLCount += statements;
  SQLRows += rows;
}

void stageTimings::setPoolClass(std::string_view name) {
  PoolClass = std::string(trimSpace(name));
}

// Trimming turns a blank text into an empty one, which counts as unset and writes neither the item
// nor the header.
void stageTimings::setCacheStatus(std::string_view text) {
  CacheStatus = std::string(trimSpace(text));
}

double stageTimings::stageSumMS() const {
  double sum = 0;
  for (const auto& e : entries_) sum += e.DurationMS;
  // Rounded again because two-decimal figures are not exact in binary and their sum can drift.
  return roundTimingMS(sum);
}

std::vector<std::string> stageTimings::extendedValues(double handlerMS) const {
  std::vector<std::string> out = texts_;
  std::array<double, kTimingStageGroups.size()> sums{};
  for (const auto& e : entries_) {
    if (auto i = groupIndex(e.Name)) sums[*i] += e.DurationMS;
  }
  for (std::size_t i = 0; i < kTimingStageGroups.size(); ++i) {
    out.push_back(fmt::format("{}={:.2f}", kTimingStageGroups[i], roundTimingMS(sums[i])));
  }
  out.push_back("handler=" + twoDecimals(handlerMS));
  out.push_back(fmt::format("sql_count={}", SQLCount));
  out.push_back(fmt::format("pq_count={}", PQCount));
  if (!CacheStatus.empty()) out.push_back("cache_status=" + CacheStatus);
  return out;
}

Json stageTimings::responsePayloadAt(std::size_t minStages, Instant now) const {
  // A total of 0 counts as not set, and the time so far is used.
  const double total = total_ != 0 ? total_ : roundTimingMS(timingMSBetween(start_, now));
  Json stages = Json::array();
  for (const auto& e : entries_) stages.push_back(e.toJSON());
  // Fillers are numbered from 1 whatever the number of marks: two marks and a minimum of 5 give
  // not_reached_1 to not_reached_3. No mark is cut when there are more than the minimum.
  for (std::size_t filler = 1; stages.size() < minStages; ++filler) {
    stages.push_back(
        stageTimingEntry{fmt::format("not_reached_{}", filler), 0, total, "not_reached"}.toJSON());
  }
  const double sum = stageSumMS();
  // Read before the array is moved into the payload below.
  const std::size_t count = stages.size();
  return Json::obj({{"schema", "orvek.relay.timings.v1"},
                    {"total_ms", total},
                    {"stage_sum_ms", sum},
                    {"missing_ms", std::max(0.0, roundTimingMS(total - sum))},
                    {"stage_count", count},
                    {"actual_stage_count", entries_.size()},
                    {"stages", std::move(stages)}});
}

Json withStageTimings(Json dict, const stageTimings* record) {
  // Done before the record check, so null becomes an empty object even without a record.
  if (dict.is_null()) dict = Json::object();
  if (!record || !(dict.is_object() || dict.is_record())) return dict;
  if (const Json* earlier = member(dict, "timings")) {
    // Copied first because earlier points into dict, which set() is about to change.
    Json copy = *earlier;
    dict.set("upstream_timings", std::move(copy));
  }
  dict.set("timings", record->responsePayload(5));
  return dict;
}

void writeJSONWithTimings(platform::http::ResponseWriter& w, int status, Json dict, Instant start,
                          const stageTimings* record) {
  writeJSON(w, status, withStageTimings(std::move(dict), record), start);
}

}  // namespace meshd::frame
