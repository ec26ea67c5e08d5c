/*
 * Writes JSON answers with a common set of headers and works out the statuses, request ids and log
 * levels that go with them. The three writers note their entry time, set the headers through
 * setAnswerHeaders and then send the status before the body. The refusal helpers build on each
 * other: writeMeshdDeferred and handleDisabledRoute choose status and code, writeLegacyDisabled
 * forms the body, and writeJSON sends it. Durations come from the steady clock, so a change of the
 * wall clock doesn't distort them.
 */
#include "meshd/frame/answers.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <atomic>
#include <limits>

#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "platform/json/writer.h"

namespace meshd::frame {

using platform::http::Headers;
using platform::http::ResponseWriter;
using platform::json::Json;

namespace {

constexpr std::string_view kLegacyDisabledMessage = "legacy fallback is disabled; this route is Meshd-owned";
constexpr std::string_view kEncodeFailedBody = R"({"error":"failed to encode response"})";

// A millisecond figure with two decimals, formatted on the stack.
struct TwoDecimals {
  explicit TwoDecimals(double ms, std::string_view suffix = {}) {
    fmt::format_to(std::back_inserter(buf), FMT_COMPILE("{:.2f}"), ms);
    buf.append(suffix.data(), suffix.data() + suffix.size());
  }
  // Points into buf, so the view is valid just as long as this object lives.
  std::string_view view() const { return {buf.data(), buf.size()}; }
  fmt::memory_buffer buf;
};

// Steps shared by both writers: no-cache and runtime markers, the execution
// time, default timing headers a handler did not set, and the write time.
void setAnswerHeaders(Headers& h, Instant start, Instant entry) {
  h.set("Content-Type", "application/json; charset=utf-8");
  h.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  h.set("Pragma", "no-cache");
  h.set("Expires", "0");
  h.set("X-Meshd", "1");
  h.set("X-Relay-Handled-By", "meshd");
  h.set("X-Orvek-Runtime", "meshd");
  h.set("X-Orvek-Backend", "meshd");

  // Measured once, so that the execution time and the default handler time show the same figure.
  const double execMS = elapsedMS(start);
  const TwoDecimals exec(execMS);
  h.set("X-Meshd-Execution-Time", TwoDecimals(execMS, "ms").view());

  constexpr std::string_view kDefaults[] = {"X-Meshd-Queue-Ms", "X-Meshd-Handler-Ms", "X-Meshd-Stage-Sum-Ms",
                                            "X-Meshd-Missing-Ms", "X-Meshd-DB-Pool-Wait-Ms"};
  for (std::string_view name : kDefaults) {
    // A header that is present but empty is filled in like a missing one.
    if (const std::string* v = h.find(name); v && !v->empty()) continue;
    // Without a figure from the handler, the whole time since start counts as handler time; the
    // other defaults are zero.
    h.set(name, name == "X-Meshd-Handler-Ms" ? exec.view() : std::string_view("0.00"));
  }
  // Counts from the writer's entry up to this point. For writeLegacyCompatibleJSON that includes
  // the encoding; the other two writers get here before they encode or send a body.
  h.set("X-Meshd-Response-Write-Ms", TwoDecimals(elapsedMS(entry)).view());
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Instant requestStart(const platform::http::Request& req) {
  // A default-constructed received_at counts as not set. Using it as a start would measure from
  // the clock's epoch, so the present moment is taken instead.
  return req.received_at == Instant{} ? std::chrono::steady_clock::now() : req.received_at;
}

double elapsedMS(Instant start) {
  // Cut to whole microseconds before the division: 1234567 ns become 1234 us, which is 1.234 ms.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(us.count()) / 1000.0;
}

void writeJSON(ResponseWriter& w, int status, const Json& dict, Instant start) {
  const Instant entry = std::chrono::steady_clock::now();
  setAnswerHeaders(w.headers(), start, entry);
  w.write_header(status);

  std::string body;
  platform::json::WriteOptions opts;
  opts.escape.html = true;
  opts.trailing_newline = true;
  // An encode failure leaves the body empty; the status is already out.
  if (!platform::json::write(body, dict, opts)) return;
  w.write(body);
}

void writePreencodedJSON(ResponseWriter& w, int status, std::string_view body, Instant start) {
  const Instant entry = std::chrono::steady_clock::now();
  setAnswerHeaders(w.headers(), start, entry);
  // The body goes out exactly as given, with no newline added, so its size in bytes is the length.
  w.headers().set("Content-Length", std::to_string(body.size()));
  w.write_header(status);
  w.write(body);
}

void writeLegacyCompatibleJSON(ResponseWriter& w, int status, const Json& value, Instant start) {
  const Instant entry = std::chrono::steady_clock::now();

  std::string body;
  platform::json::WriteOptions opts;
  opts.escape.html = false;
  // Every "/" is written "\/"; JSON text has no "/" outside strings, so escaping
  // inside strings and keys is the same as replacing it throughout the buffer.
  opts.escape.slash = true;
  opts.trailing_newline = false;
  // Encoding comes before the headers and the status, so a failure can still be answered with a
  // 500. The assign also discards whatever part of the body was written before the failure.
  if (!platform::json::write(body, value, opts)) {
    body.assign(kEncodeFailedBody);
    status = 500;
  }

  setAnswerHeaders(w.headers(), start, entry);
  w.write_header(status);
  w.write(body);
}

void writeLegacyDisabled(ResponseWriter& w, int status, std::string_view code, std::string_view reason,
                         Instant start) {
  Json body = Json::obj({
      {"ok", false},
      {"error", Json::obj({{"code", code}, {"message", kLegacyDisabledMessage}, {"reason", reason}})},
      {"legacy_php_fallback", false},
  });
  writeJSON(w, status, body, start);
}

int legacyDisabledStatus(std::string_view reason) {
  std::string_view r = trimSpace(reason);
  // Checked before "disabled", so a reason that holds both, such as "cache_disabled_unavailable",
  // gives 503 and not 403. The parts match anywhere in the text, and a reason that matches nothing
  // ends as 501.
  if (r == "database_not_configured" || containsAny(r, {"_failed", "_unavailable", "_not_configured"})) {
    return 503;
  }
  if (r.find("disabled") != std::string_view::npos) return 403;
  return 501;
}

void writeMeshdDeferred(ResponseWriter& w, std::string_view reason, Instant start) {
  writeLegacyDisabled(w, legacyDisabledStatus(reason), "MESHD_ROUTE_NOT_IMPLEMENTED", reason, start);
}

void handleDisabledRoute(ResponseWriter& w, Instant start, const RouteSpec& row) {
  // A blank code or a status of 0 in the row means that none was given, and the defaults step in.
  // The route's path is sent as the reason.
  std::string_view code = trimSpace(row.DisabledCode);
  if (code.empty()) code = "LEGACY_ENDPOINT_DISABLED";
  int status = row.DisabledStatus == 0 ? 501 : row.DisabledStatus;
  writeLegacyDisabled(w, status, code, row.Path, start);
}

// The text counts as a whole or not at all: "12a", "-5" and "+5" give def. Blanks around the
// digits are allowed.
int64_t envIntDefault(const std::string& key, int64_t def) {
  auto raw = lookupEnv(key);
  if (!raw) return def;
  std::string_view v = trimSpace(*raw);
  if (v.empty()) return def;
  int64_t n = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (char c : v) {
    if (c < '0' || c > '9') return def;
    int64_t d = c - '0';
    // Tested before the multiplication, because signed overflow is undefined. kMax is
    // 9223372036854775807: with n at 922337203685477580 a final 7 still passes, while an 8 lowers
    // the bound to 922337203685477579 and gives def.
    if (n > (kMax - d) / 10) return def;
    n = n * 10 + d;
  }
  return n;
}

Json batchResult::toJSON() const {
  Json out = Json::record();
  out.set("id", ID);
  out.set("success", Success);
  // A null value is left out like a missing one, so a reader finds "data" just when it holds
  // something.
  if (Data && !Data->is_null()) out.set("data", *Data);
  if (!Error.empty()) out.set("error", Error);
  return out;
}

std::string relayRequestID(const platform::http::Request& req) {
  // The order sets the preference. A blank X-Request-Id doesn't end the search: X-Trace-Id is
  // tried next, and then an id is generated.
  for (std::string_view name : {"X-Request-Id", "X-Trace-Id"}) {
    const std::string* v = req.headers.find(name);
    if (!v) continue;
    std::string_view t = trimSpace(*v);
    if (!t.empty()) return std::string(t);
  }
  // The one process-wide counter of generated ids; the first id ends in "-1".
  static std::atomic<uint64_t> counter{0};
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough, since the counter has
  // to give distinct numbers and guards no other data. It keeps ids apart that are made at the
  // same clock reading.
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("relay-{:x}-{:x}", static_cast<int64_t>(ns), n);
}

platform::log::Level relayRequestLogLevel(int status) {
  // Comes before the switch is read, so server errors are logged as errors whatever the setting
  // says.
  if (status >= 500) return platform::log::Level::Error;
  if (envBool("RELAY_REQUEST_INFO_LOG_ENABLED", false)) return platform::log::Level::Info;
  return platform::log::Level::Debug;
}

}  // namespace meshd::frame
