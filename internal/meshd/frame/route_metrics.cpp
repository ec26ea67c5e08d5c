/*
 * Turns the headers of a finished answer into per-route counters and sample series, and reports
 * those as joined key lists and nearest-rank percentiles. A completed request enters through
 * recordRouteCompletion, which hands status, headers and elapsed time first to the metrics object
 * and then to the slow-sample log. Header texts are parsed and stage names sorted into groups
 * before a row's lock is taken; the row found for the route key is then updated under its own
 * mutex. The two report methods walk the same rows in key order and lock them one at a time, so a
 * report can combine rows read at slightly different moments.
 */
#include "meshd/frame/route_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>

#include "meshd/frame/answers.h"
#include "meshd/frame/build_info.h"
#include "meshd/frame/env.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/frame/text.h"
#include "platform/log/log.h"

namespace meshd::frame {

using platform::http::Headers;
using platform::json::Json;

namespace {

bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

std::string lowered(std::string_view name) {
  return asciiLower(trimSpace(name));
}

// Touches only the bytes a to z, so the result does not depend on the locale and other bytes pass
// through unchanged.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The timing figures' own form, "-"? digits ("." digits)?, with at most 15
// digits: the digits are an exact integer and the power of ten is exact, so
// their quotient is the correctly rounded value, as from_chars gives it.
std::optional<double> plainDecimal(std::string_view s) {
  // The index is the number of fraction digits. The 15-digit cap and the required whole part keep
  // it at 14 or less, inside the table.
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  const std::size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // Refusal here is not a verdict on the text: parseFiniteFloat then tries from_chars, which takes
  // forms such as ".5", "1e3" or longer digit strings.
  if (whole.empty() || (dot != std::string_view::npos && frac.empty()) || whole.size() + frac.size() > 15)
    return std::nullopt;
  uint64_t n = 0;
  for (std::string_view part : {whole, frac}) {
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  // "12.5" gives n = 125 with one fraction digit, so 125 / 10 = 12.5. Fifteen digits stay below
  // 2^53, which is why the conversion to double loses nothing.
  const double v = static_cast<double>(n) / kPow10[frac.size()];
  return negative ? -v : v;
}

// A finite decimal float with an optional sign; the whole text must be used.
// Infinities and NaN are refused: a sample must stay encodable in the snapshot.
std::optional<double> parseFiniteFloat(std::string_view s) {
  // from_chars does not accept a leading plus, so it is removed here. The minus check then keeps
  // "+-5" from being read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  if (auto v = plainDecimal(s)) return v;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The end check refuses trailing text such as "12x", and isfinite refuses "inf" and "nan", which
  // from_chars parses without an error.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The sorted samples' value at percentile p (nearest rank).
double percentileOfSorted(const std::vector<double>& sorted, int p) {
  if (sorted.empty()) return 0;
  const auto n = static_cast<int64_t>(sorted.size());
  // Adding 99 before the integer division rounds the rank up. With 20 samples and p = 95 this is
  // (1900 + 99) / 100 = 19, so the 19th smallest value is returned, at index 18.
  int64_t rank = (static_cast<int64_t>(p) * n + 99) / 100;
  // At p = 0 the formula gives rank 0, which would index before the first element; a p above 100
  // would run past the last. The empty case has already returned, so 1..n is a valid range.
  rank = std::clamp<int64_t>(rank, 1, n);
  return sorted[static_cast<std::size_t>(rank - 1)];
}

// The series is a deque, which is not contiguous, so its values are copied to a vector that can be
// passed as a span. Callers hold the row's mutex during the copy.
Json reportOf(const routeMetricSeries& s) {
  auto v = s.values();
  return percentileReport(v);
}

double p95Of(const routeMetricSeries& s) {
  auto v = s.values();
  return percentileSample(v, 95);
}

// Keys come out in map order, so the same counts give the same text whatever order the requests
// arrived in.
template <class Map>
std::string joinKeys(const Map& m, bool withCounts) {
  std::string out;
  for (const auto& [k, n] : m) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}", k);
    if (withCounts) out += fmt::format(":{}", n);
  }
  return out;
}

}  // namespace

// The suffix goes first and the trim second, so "12.5 ms" also reads as 12.5. A negative number is
// returned as parsed, and -1 stands for no value, so callers test the sign before using the
// result.
double parseMetricHeaderMS(std::string_view text) {
  if (text.ends_with("ms")) text.remove_suffix(2);
  text = trimSpace(text);
  if (text.empty()) return -1;
  return parseFiniteFloat(text).value_or(-1);
}

namespace {

// The items of a stages header as parseStageHeader gives them (sorted by name,
// repeated names summed in order), without building a map: a request's answer
// carries a handful of stages, recorded on every request.
struct stageItem {
  // A view into the header text given to collectStageItems; an item must not outlive that text.
  std::string_view name;
  double value = 0;
};

// Splits at commas, sorts by name, then folds equal names. "b=1, a=2, b=3" becomes a=2, b=1, b=3
// after the sort and a=2, b=4 at the end. The previous contents of the vector are dropped but its
// storage is reused.
void collectStageItems(std::string_view text, std::vector<stageItem>& out) {
  out.clear();
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view item = trimSpace(text.substr(0, comma));
    const std::size_t eq = item.find('=');
    // An item without "=" or with nothing before it is skipped, and so is one whose value does not
    // parse. The value is not trimmed again, so "a= 1" is skipped too.
    if (eq != std::string_view::npos && eq > 0) {
      if (auto v = parseFiniteFloat(item.substr(eq + 1))) out.push_back({item.substr(0, eq), *v});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.size() <= 32) {
    // Insertion sort: stable, and no buffer for the handful a header holds.
    for (std::size_t i = 1; i < out.size(); ++i) {
      // Moving only past names that are strictly greater keeps equal names in header order, which
      // the summing below relies on because floating-point addition depends on order.
      const stageItem x = out[i];
      std::size_t j = i;
      for (; j > 0 && x.name < out[j - 1].name; --j) out[j] = out[j - 1];
      out[j] = x;
    }
  } else {
    std::stable_sort(out.begin(), out.end(),
                     [](const stageItem& a, const stageItem& b) { return a.name < b.name; });
  }
  // Repeated names become one item whose value is summed from 0 in header order,
  // as the map's += does.
  std::size_t kept = 0;
  // Each pass takes one run of equal names, from i to j. The write position never gets ahead of i,
  // so compacting in place does not overwrite an item still to be read.
  for (std::size_t i = 0; i < out.size();) {
    double sum = 0;
    std::size_t j = i;
    for (; j < out.size() && out[j].name == out[i].name; ++j) sum += out[j].value;
    out[kept++] = {out[i].name, sum};
    i = j;
  }
  out.resize(kept);
}

// A missing header and an empty one both give an empty view, which parseMetricHeaderMS turns into
// -1. The view refers to the headers' own string and is valid only as long as that is.
std::string_view metricHeaderValue(const Headers& headers, std::string_view name) {
  const std::string* v = headers.find(name);
  return v ? std::string_view(*v) : std::string_view();
}

}  // namespace

std::map<std::string, double> parseStageHeader(std::string_view text) {
  std::vector<stageItem> items;
  collectStageItems(text, items);
  std::map<std::string, double> out;
  // The names are already unique after collecting, so emplace never meets an existing key and
  // drops nothing.
  for (const auto& [name, v] : items) out.emplace(std::string(name), v);
  return out;
}

namespace {

// Subtracts the declared wait only if it is positive and shorter than the wall time: 30120 with a
// wait of 30000 gives 120. A missing or unreadable wait arrives as -1 and leaves the wall time as
// it is, unrounded. The result therefore never falls to zero or below through a wait longer than
// the request.
double effectiveDurationMS(std::string_view intentionalWait, double wallMS) {
  const double wait = parseMetricHeaderMS(intentionalWait);
  if (wait <= 0 || !(wallMS > wait)) return wallMS;
  return roundTimingMS(wallMS - wait);
}

// The first value of each header the metrics read, found in one pass over
// the answer's headers instead of one pass per name.
struct metricHeaderValues {
  // Views into the answer's headers, so the struct must be used while those are alive and
  // unchanged. A header that was not found leaves its field empty.
  std::string_view intentionalWait, handler, admissionWait, poolWait, queue, responseWrite, sqlCount, pqCount,
      stages, relayCache, pqCache;
};

// Walks the headers once and matches each against a table of names paired with the field to fill.
// To read another header, add both a field and a table entry.
metricHeaderValues readMetricHeaders(const Headers& headers) {
  using member = std::string_view metricHeaderValues::*;
  static constexpr std::pair<std::string_view, member> kNames[] = {
      {"X-Meshd-Intentional-Wait-Ms", &metricHeaderValues::intentionalWait},
      {"X-Meshd-Handler-Ms", &metricHeaderValues::handler},
      {"X-Meshd-Admission-Wait-Ms", &metricHeaderValues::admissionWait},
      {"X-Meshd-DB-Pool-Wait-Ms", &metricHeaderValues::poolWait},
      {"X-Meshd-Queue-Ms", &metricHeaderValues::queue},
      {"X-Meshd-Response-Write-Ms", &metricHeaderValues::responseWrite},
      {"X-Meshd-SQL-Count", &metricHeaderValues::sqlCount},
      {"X-Meshd-PQ-Count", &metricHeaderValues::pqCount},
      {"X-Meshd-Stages", &metricHeaderValues::stages},
      {"X-Relay-Cache", &metricHeaderValues::relayCache},
      {"X-Meshd-PQ-Cache", &metricHeaderValues::pqCache},
  };
  metricHeaderValues out;
  // Kept apart from the values so that a first header with an empty value still counts as found
  // and a later duplicate cannot replace it.
  std::array<bool, std::size(kNames)> seen{};
  for (const auto& f : headers) {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      const auto& [name, field] = kNames[i];
      // The length comparison is a cheap filter that spares most of the case-insensitive
      // comparisons.
      if (seen[i] || f.name.size() != name.size() || !platform::http::iequals(f.name, name)) continue;
      out.*field = f.value;
      seen[i] = true;
      break;
    }
  }
  return out;
}

}  // namespace

double routeEffectiveDurationMS(const Headers& headers, double wallMS) {
  return effectiveDurationMS(metricHeaderValue(headers, "X-Meshd-Intentional-Wait-Ms"), wallMS);
}

namespace {

// The stage rules over a name already trimmed and lower-cased.
bool loweredStageIsDB(std::string_view n) {
  // The group and counter items of the stages header are not database stages.
  if (n == "db_wait" || n == "db_query" || n == "sql_count") return false;
  return n.starts_with("db_") || containsAny(n, {"_tx_", "_lock", "_balance", "_existing", "_insert",
                                                 "_commit", "_persist", "_event", "_height"});
}

bool loweredStageIsPQ(std::string_view n) {
  // "pq_count" is a counter rather than a time and would match the "pq_" prefix below. An item
  // such as "pq_verify" is still counted.
  if (n == "pq" || n == "pq_count") return false;
  return n.starts_with("pq_") || containsAny(n, {"pq_verify", "cert_validate"});
}

bool loweredStageIsSnapshot(std::string_view n) {
  return containsAny(n, {"snapshot", "readiness"}) || n.starts_with("sync_");
}

bool loweredStageIsSerialize(std::string_view n) {
  return containsAny(n, {"serialize", "response"});
}

bool loweredStageIsCache(std::string_view n) {
  return n.find("cache") != std::string_view::npos;
}

// lowered(name) into out, reusing its room.
void lowerStageNameInto(std::string& out, std::string_view name) {
  out.assign(trimSpace(name));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// What the five stage rules say of one lowered name.
struct stageClass {
  // The flags are independent, so one stage can count in several groups: "sync_cache_hit" is both
  // snapshot and cache. The group sums of a request may therefore add up to more than its
  // duration.
  bool db = false, pq = false, snapshot = false, serialize = false, cache = false;
};

// The values are given by position, so their order must match the order in which stageClass
// declares its flags.
stageClass classifyLoweredStage(std::string_view n) {
  return {loweredStageIsDB(n), loweredStageIsPQ(n), loweredStageIsSnapshot(n), loweredStageIsSerialize(n),
          loweredStageIsCache(n)};
}

// The items every stages header carries (the group sums and counters) and
// the commonest stage names, classified once by the same rules.
stageClass classOfLoweredStage(std::string_view n) {
  static constexpr std::string_view kFixed[] = {"parse",
                                                "auth",
                                                "cache",
                                                "db_wait",
                                                "db_query",
                                                "pq",
                                                "snapshot",
                                                "serialize",
                                                "handler",
                                                "sql_count",
                                                "pq_count",
                                                "total",
                                                "response",
                                                "snapshot_cache_hit",
                                                "sync_cache_hit",
                                                "sync_cache_lookup",
                                                "sync_cache_join_hit",
                                                "sync_cache_bypass"};
  // Built on the first call and read-only afterwards; the language guards the initialisation of a
  // local static against concurrent first calls. Entry i belongs to kFixed[i].
  static const auto kClasses = [] {
    std::array<stageClass, std::size(kFixed)> out{};
    for (std::size_t i = 0; i < std::size(kFixed); ++i) out[i] = classifyLoweredStage(kFixed[i]);
    return out;
  }();
  for (std::size_t i = 0; i < std::size(kFixed); ++i) {
    if (kFixed[i] == n) return kClasses[i];
  }
  return classifyLoweredStage(n);
}

}  // namespace

bool stageLooksLikeDB(std::string_view name) {
  return loweredStageIsDB(lowered(name));
}

bool stageLooksLikePQ(std::string_view name) {
  return loweredStageIsPQ(lowered(name));
}

bool stageLooksLikeSnapshot(std::string_view name) {
  return loweredStageIsSnapshot(lowered(name));
}

bool stageLooksLikeSerialize(std::string_view name) {
  return loweredStageIsSerialize(lowered(name));
}

bool stageLooksLikeCache(std::string_view name) {
  return loweredStageIsCache(lowered(name));
}

std::string routeMetricMethods(const std::map<std::string, int64_t>& methods) {
  return joinKeys(methods, false);
}

std::string routeMetricStatuses(const std::map<int, int64_t>& statuses) {
  return joinKeys(statuses, false);
}

std::string routeMetricStrings(const std::map<std::string, int64_t>& counts) {
  return joinKeys(counts, true);
}

// Sorts a private copy, so the caller's samples keep their arrival order. No samples give 0, which
// cannot be told apart from a real 0.
double percentileSample(std::span<const double> samples, int p) {
  std::vector<double> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  return percentileOfSorted(sorted, p);
}

Json percentileReport(std::span<const double> samples) {
  // Without samples the percentiles are left out altogether, so a reader can tell "nothing
  // measured" from a measured 0.
  if (samples.empty()) return Json::obj({{"count", 0}});
  std::vector<double> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  return Json::obj({{"count", sorted.size()},
                    {"p50", percentileOfSorted(sorted, 50)},
                    {"p95", percentileOfSorted(sorted, 95)},
                    {"p99", percentileOfSorted(sorted, 99)}});
}

canaryMetrics::canaryMetrics(SysSeconds processStart, std::span<const std::string_view> routeKeys)
    : processStart_(processStart) {
  for (std::string_view key : routeKeys) {
    // The same key may be given more than once, for instance when several routes share a path;
    // they then share one row. The key is copied into the map, so the caller's views need not
    // outlive the constructor.
    if (!fixed_.contains(key)) fixed_.emplace(std::string(key), std::make_unique<row>());
  }
}

// Finds the row for a key, creating it in the side table if it is new. The returned reference
// stays valid after the lock is released, because rows are heap objects held by pointer and are
// not erased while the metrics object exists.
canaryMetrics::row& canaryMetrics::rowFor(std::string_view routeKey) {
  // No lock is needed for this lookup because the map is not modified after construction. Adding
  // to it later would break the concurrent readers.
  if (auto it = fixed_.find(routeKey); it != fixed_.end()) return *it->second;
  std::lock_guard lock(extraMu_);
  auto it = extra_.find(routeKey);
  if (it == extra_.end()) it = extra_.emplace(std::string(routeKey), std::make_unique<row>()).first;
  return *it->second;
}

// The returned keys and pointers refer into the maps and are valid while the metrics object lives.
// Only the list is built here; a caller must still lock each row before reading its metrics.
std::vector<std::pair<std::string_view, const canaryMetrics::row*>> canaryMetrics::rowsInOrder() const {
  std::vector<std::pair<std::string_view, const row*>> out;
  out.reserve(fixed_.size());
  for (const auto& [key, r] : fixed_) out.emplace_back(key, r.get());
  {
    std::lock_guard lock(extraMu_);
    for (const auto& [key, r] : extra_) out.emplace_back(key, r.get());
  }
  // Both maps are sorted and share no key; the merge keeps the byte order.
  std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(fixed_.size()), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Parses everything into locals first, then finds the row and applies all updates under one lock,
// so a report sees either the whole request or none of it.
void canaryMetrics::recordMeshdRequest(std::string_view routeKey, std::string_view method, int status,
                                       bool fallback, const Headers& headers, double wallMS) {
  // Headers are read in place before taking the lock; only the updates need it.
  const metricHeaderValues hv = readMetricHeaders(headers);
  const double effective = effectiveDurationMS(hv.intentionalWait, wallMS);
  const std::string upperMethod = asciiUpper(trimSpace(method));
  const double handler = parseMetricHeaderMS(hv.handler);
  const double admissionWait = parseMetricHeaderMS(hv.admissionWait);
  const double poolWait = parseMetricHeaderMS(hv.poolWait);
  const double queue = parseMetricHeaderMS(hv.queue);
  const double responseWrite = parseMetricHeaderMS(hv.responseWrite);
  const double sqlCount = parseMetricHeaderMS(hv.sqlCount);
  const double pqCount = parseMetricHeaderMS(hv.pqCount);

  double db = 0, pq = 0, snap = 0, serialize = 0, cache = 0;
  {
    std::vector<stageItem> items;
    items.reserve(32);
    collectStageItems(hv.stages, items);
    std::string n;
    // With "db_lock=2,cache=1,parse=4" the sums become db 2 and cache 1, while parse belongs to no
    // group and is ignored. Names differing only in letter case are separate items here but land
    // in the same groups.
    for (const auto& [name, v] : items) {
      lowerStageNameInto(n, name);
      const stageClass c = classOfLoweredStage(n);
      if (c.db) db += v;
      if (c.pq) pq += v;
      if (c.snapshot) snap += v;
      if (c.serialize) serialize += v;
      if (c.cache) cache += v;
    }
  }

  // The relay's status takes precedence; the other header is consulted only when the first is
  // missing or blank, so a request adds at most one cache status.
  std::string_view cacheStatus = trimSpace(hv.relayCache);
  if (cacheStatus.empty()) cacheStatus = trimSpace(hv.pqCache);

  row& r = rowFor(routeKey);
  std::lock_guard lock(r.mu);
  // A row exists before its first request, but its metrics do not. Creating them under the row's
  // mutex keeps a concurrent report from seeing a half-made object, and the reports skip rows
  // where this is still null.
  if (!r.m) r.m = std::make_unique<routeMetrics>();
  routeMetrics& m = *r.m;
  ++m.MeshdRequests;
  if (fallback) ++m.LegacyFallbacks;
  if (!upperMethod.empty()) ++m.Methods[upperMethod];
  if (status > 0) ++m.StatusCodes[status];

  // This series gets one sample per request, while the ones below get a sample only when the
  // answer supplied a value. Their counts can therefore be lower than the request count.
  m.TotalMS.push(effective);
  // Zero is a real measurement and is kept; -1, meaning missing or unreadable, is dropped.
  auto pushParsed = [](routeMetricSeries& s, double v) {
    if (v >= 0) s.push(v);
  };
  pushParsed(m.HandlerMS, handler);
  pushParsed(m.AdmissionWaitMS, admissionWait);
  pushParsed(m.DBAcquireMS, poolWait);
  pushParsed(m.QueueMS, queue);
  pushParsed(m.ResponseWriteMS, responseWrite);
  // A stage sum starts at 0 and stays there when no stage of the group appeared, so 0 is treated
  // as absent and does not pull the percentiles down.
  auto pushPositive = [](routeMetricSeries& s, double v) {
    if (v > 0) s.push(v);
  };
  pushPositive(m.DBMS, db);
  pushPositive(m.PQMS, pq);
  pushPositive(m.SnapshotMS, snap);
  pushPositive(m.SerializeMS, serialize);
  pushPositive(m.CacheMS, cache);
  pushParsed(m.SQLCounts, sqlCount);
  pushParsed(m.PQCounts, pqCount);
  if (!cacheStatus.empty()) ++m.CacheStatus[std::string(cacheStatus)];
}

Json canaryMetrics::snapshot() const {
  Json routes = Json::object();
  // Each row stays locked while its series are copied and sorted, which holds up requests of that
  // route only.
  for (const auto& [key, r] : rowsInOrder()) {
    std::lock_guard lock(r->mu);
    if (!r->m) continue;
    const routeMetrics& m = *r->m;
    // Some series appear under two names: total_ms and meshd_ms, db_acquire_ms and db_wait_ms,
    // pq_ms and pq_verify_ms. A change to one of a pair should be made to the other as well if
    // they are to stay equal.
    routes[key] = Json::obj({
        {"meshd_requests", m.MeshdRequests},
        {"legacy_fallbacks", m.LegacyFallbacks},
        {"mismatches", m.Mismatches},
        {"method", routeMetricMethods(m.Methods)},
        {"status", routeMetricStatuses(m.StatusCodes)},
        {"total_ms", reportOf(m.TotalMS)},
        {"meshd_ms", reportOf(m.TotalMS)},
        {"handler_ms", reportOf(m.HandlerMS)},
        {"admission_wait_ms", reportOf(m.AdmissionWaitMS)},
        {"db_acquire_ms", reportOf(m.DBAcquireMS)},
        {"db_ms", reportOf(m.DBMS)},
        {"db_wait_ms", reportOf(m.DBAcquireMS)},
        {"pq_ms", reportOf(m.PQMS)},
        {"pq_verify_ms", reportOf(m.PQMS)},
        {"snapshot_ms", reportOf(m.SnapshotMS)},
        {"serialize_ms", reportOf(m.SerializeMS)},
        {"cache_ms", reportOf(m.CacheMS)},
        {"sql_count", reportOf(m.SQLCounts)},
        {"pq_count", reportOf(m.PQCounts)},
        {"cache_status", routeMetricStrings(m.CacheStatus)},
        {"queue_ms", reportOf(m.QueueMS)},
        {"response_write_ms", reportOf(m.ResponseWriteMS)},
    });
  }
  return Json::obj({{"ok", true},
                    {"process_start_at", rfc3339UTC(processStart_)},
                    {"scope", "process_since_start"},
                    {"routes", std::move(routes)}});
}

std::vector<routeMetricCounter> canaryMetrics::routeCounters() const {
  std::vector<routeMetricCounter> out;
  for (const auto& [key, r] : rowsInOrder()) {
    std::lock_guard lock(r->mu);
    if (!r->m) continue;
    const routeMetrics& m = *r->m;
    // The values are positional and must follow the field order of routeMetricCounter. The p95
    // fields have the same type, so swapping two would compile without complaint. A series without
    // samples reports 0.
    out.push_back(routeMetricCounter{
        std::string(key), m.MeshdRequests, m.LegacyFallbacks, m.Mismatches, routeMetricMethods(m.Methods),
        routeMetricStatuses(m.StatusCodes), p95Of(m.TotalMS), p95Of(m.HandlerMS), p95Of(m.DBAcquireMS),
        p95Of(m.DBMS), p95Of(m.PQMS), p95Of(m.QueueMS), p95Of(m.ResponseWriteMS)});
  }
  return out;
}

AreaState<canaryMetrics> newCanaryMetrics(std::chrono::system_clock::time_point start,
                                          std::span<const std::string_view> routeKeys) {
  using namespace std::chrono;
  // The clock's epoch serves as the "not given" value, which is what the overload below passes
  // when its optional is empty.
  const system_clock::time_point t = start != system_clock::time_point{} ? start : system_clock::now();
  // Rounds down to whole seconds, so the reported start is never later than the time given. The
  // deleter passed along matches the plain new.
  return AreaState<canaryMetrics>(new canaryMetrics(floor<seconds>(t), routeKeys),
                                  [](canaryMetrics* m) { delete m; });
}

AreaState<canaryMetrics> newCanaryMetrics(std::optional<std::chrono::system_clock::time_point> start) {
  // The dispatcher records under the row's path, so the registry's paths are all the keys it uses.
  const RouteRegistry registry = NewRouteRegistry();
  std::vector<std::string_view> keys;
  // The views are needed only until the constructor has copied the keys, and the registry lives
  // until this function returns. Methods sharing a path yield repeated keys, which the constructor
  // folds into one row.
  for (const RouteSpec& r : registry.routes()) keys.push_back(r.Path);
  return newCanaryMetrics(start.value_or(std::chrono::system_clock::time_point{}), keys);
}

// Compares the effective duration rather than the wall time, so a long poll that mostly waited on
// purpose is not reported as slow.
void logSlowRouteSample(std::string_view routeKey, std::string_view method, int status,
                        const Headers& headers, double wallMS) {
  const int64_t threshold = envInt("RELAY_SLOW_SAMPLE_MS", 100);
  if (threshold <= 0) return;
  const double effective = routeEffectiveDurationMS(headers, wallMS);
  // The comparison is strict: with a threshold of 100, exactly 100 ms is not logged, 100.5 is
  // written as Info, and anything above 1000 as Warn.
  if (!(effective > static_cast<double>(threshold))) return;
  // A sample a little over the threshold is a figure to read (a sign-up that
  // runs the faucet wallet tool twice takes about that long); one ten times
  // over it is for the operator to look at.
  const auto level = effective > 10.0 * static_cast<double>(threshold) ? platform::log::Level::Warn
                                                                       : platform::log::Level::Info;
  platform::log::write(level, "relay slow route sample",
                       {{"route", routeKey},
                        {"method", method},
                        {"status", status},
                        {"handler_ms", roundTimingMS(effective)},
                        {"wall_ms", roundTimingMS(wallMS)},
                        {"intentional_wait_ms", headers.get("X-Meshd-Intentional-Wait-Ms")},
                        {"stages", headers.get("X-Meshd-Stages")},
                        {"sql_count", headers.get("X-Meshd-SQL-Count")},
                        {"pq_count", headers.get("X-Meshd-PQ-Count")},
                        {"cache", headers.get("X-Relay-Cache")}});
}

// To be called once the handler is done, since the status, headers and elapsed time are read at
// this point. Calling it twice for one answer would count the request twice.
void recordRouteCompletion(App& app, const RouteSpec& row, std::string_view method,
                           platform::http::ResponseWriter& w, Instant start) {
  const double ms = elapsedMS(start);
  const int status = w.status();
  // The fallback flag is fixed to false, so requests recorded this way do not raise
  // LegacyFallbacks.
  if (app.metrics) app.metrics->recordMeshdRequest(row.Path, method, status, false, w.headers(), ms);
  // Runs even when the App has no metrics, since the log needs only the headers and the elapsed
  // time.
  logSlowRouteSample(row.Path, method, status, w.headers(), ms);
}

void recordRouteCompletion(App& app, const RouteSpec& row, platform::http::ResponseWriter& w, Instant start) {
  recordRouteCompletion(app, row, row.Method, w, start);
}

}  // namespace meshd::frame
