/*
 * Pins the bytes, header order, statuses and log levels of the node's answers by running the
 * writers on a FakeWriter and comparing what it recorded in sent, body and status(). Tables of
 * local Case rows drive the rule checks, and each row runs on a fresh writer, request or EnvGuard
 * so that rows stay independent. Timing values change from run to run, so they are checked by form
 * and lower bound instead of by equality. Small helpers take header lists, two-decimal times and
 * generated ids apart for these checks.
 */
#include "meshd/frame/answers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "meshd/frame/fake_writer_test_support.h"

#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "meshd/frame/env_test_support.h"
#include "meshd/frame/route_registry.h"
#include "platform/json/writer.h"

namespace meshd::frame {
namespace {

using platform::http::Headers;
using platform::json::Json;
using namespace std::chrono_literals;

using test_support::FakeWriter;

// One entry per header in iteration order, so comparing with a full list fails on a missing,
// extra, repeated or moved header.
std::vector<std::string> names(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& f : h) out.push_back(f.name);
  return out;
}

// The empty check is needed because find_first_not_of gives npos on an empty view too; without it
// ".50" would pass as a number in twoDecimals.
bool allOf(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// "12.35" and "12.35ms" forms: two decimals exactly.
bool twoDecimals(std::string_view v, std::string_view suffix = "") {
  if (!v.ends_with(suffix)) return false;
  // The suffix goes first so that the length test counts decimals only: "12.35ms" becomes "12.35",
  // the dot is at 2 and 5 - 2 = 3, the dot plus two digits. "12.3" gives 2 and fails.
  v.remove_suffix(suffix.size());
  size_t dot = v.find('.');
  return dot != std::string_view::npos && allOf(v.substr(0, dot), "0123456789") && v.size() - dot == 3 &&
         allOf(v.substr(dot + 1), "0123456789");
}

// "relay-<hex>-<hex>" split into its two numbers.
bool generatedID(const std::string& id, uint64_t& time, uint64_t& counter) {
  std::string_view v = id;
  if (!v.starts_with("relay-")) return false;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return false;
  // The split is at the first dash after the prefix; a further dash would land in n and fail the
  // hex check.
  auto t = v.substr(0, dash), n = v.substr(dash + 1);
  if (!allOf(t, "0123456789abcdef") || !allOf(n, "0123456789abcdef")) return false;
  // Thanks to the digit check, stoull meets neither an empty string, on which it throws, nor a
  // stray character, at which it would stop early and return a partial number.
  time = std::stoull(std::string(t), nullptr, 16);
  counter = std::stoull(std::string(n), nullptr, 16);
  return true;
}

double number(const std::string& v) {
  return std::stod(v);
}

TEST(WriteJSON, HeaderSetOrderAndBody) {
  FakeWriter w;
  // The keys are given out of order on purpose: a plain object comes out sorted (a, b, path). The
  // value "<x>&" shows the HTML escaping, and the path shows that "/" stays plain in this form.
  Json dict = Json::obj({{"b", 1}, {"a", "<x>&"}, {"path", "/wallet/x"}});
  writeJSON(w, 201, dict, std::chrono::steady_clock::now());

  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.header_calls, 1);
  EXPECT_EQ(w.body, "{\"a\":\"\\u003cx\\u003e\\u0026\",\"b\":1,\"path\":\"/wallet/x\"}\n");
  const std::vector<std::string> want = {"Content-Type",
                                         "Cache-Control",
                                         "Pragma",
                                         "Expires",
                                         "X-Meshd",
                                         "X-Relay-Handled-By",
                                         "X-Orvek-Runtime",
                                         "X-Orvek-Backend",
                                         "X-Meshd-Execution-Time",
                                         "X-Meshd-Queue-Ms",
                                         "X-Meshd-Handler-Ms",
                                         "X-Meshd-Stage-Sum-Ms",
                                         "X-Meshd-Missing-Ms",
                                         "X-Meshd-Db-Pool-Wait-Ms",
                                         "X-Meshd-Response-Write-Ms"};
  EXPECT_EQ(names(w.sent), want);
  EXPECT_EQ(w.sent.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.sent.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(w.sent.get("Pragma"), "no-cache");
  EXPECT_EQ(w.sent.get("Expires"), "0");
  EXPECT_EQ(w.sent.get("X-Meshd"), "1");
  for (const char* h : {"X-Relay-Handled-By", "X-Orvek-Runtime", "X-Orvek-Backend"}) {
    EXPECT_EQ(w.sent.get(h), "meshd") << h;
  }
}

TEST(WriteJSON, RecordKeepsFieldOrder) {
  FakeWriter w;
  // Unlike the object above, a record is not sorted: z, a, m come out as given, and a null field
  // is still written.
  writeJSON(w, 200, Json::rec({{"z", true}, {"a", nullptr}, {"m", Json::arr({1, "x"})}}),
            std::chrono::steady_clock::now());
  EXPECT_EQ(w.body, "{\"z\":true,\"a\":null,\"m\":[1,\"x\"]}\n");
}

TEST(WriteJSON, DefaultTimingHeaders) {
  FakeWriter w;
  // Backdating the start gives a known minimum. The bound below is 12.34 and not 12.345 because
  // the header has two decimals and may show either 12.34 or 12.35.
  const auto start = std::chrono::steady_clock::now() - 12345us;
  writeJSON(w, 200, Json::object(), start);

  // The pool wait header is spelled with "DB" here but goes out as "Db" in the list above, so this
  // lookup also depends on header names ignoring case.
  for (const char* h :
       {"X-Meshd-Queue-Ms", "X-Meshd-Stage-Sum-Ms", "X-Meshd-Missing-Ms", "X-Meshd-DB-Pool-Wait-Ms"}) {
    EXPECT_EQ(w.sent.get(h), "0.00") << h;
  }
  std::string exec = w.sent.get("X-Meshd-Execution-Time");
  std::string handler = w.sent.get("X-Meshd-Handler-Ms");
  ASSERT_TRUE(twoDecimals(exec, "ms")) << exec;
  ASSERT_TRUE(twoDecimals(handler)) << handler;
  // Both measure from the start, which lies at least 12.345 ms back.
  EXPECT_GE(number(handler), 12.34);
  // The texts must agree to the last digit, which holds when one elapsed value feeds both headers;
  // two separate clock readings could differ in the second decimal.
  EXPECT_EQ(exec, handler + "ms");
  EXPECT_TRUE(twoDecimals(w.sent.get("X-Meshd-Response-Write-Ms")));
  EXPECT_EQ(w.body, "{}\n");
}

TEST(WriteJSON, HandlerTimingHeadersStayExceptWriteTime) {
  FakeWriter w;
  auto& h = w.headers();
  h.set("X-Meshd-Handler-Ms", "7.00");
  h.set("X-Meshd-Queue-Ms", "1.25");
  h.set("X-Meshd-Stage-Sum-Ms", "");  // empty counts as absent
  h.set("X-Meshd-Response-Write-Ms", "99.99");
  h.set("X-Meshd-Route", "/wallet/*");
  writeJSON(w, 200, Json::object(), std::chrono::steady_clock::now() - 50ms);

  // The start lies 50 ms back, so 7.00 cannot be a measured time: it must be the value the handler
  // set.
  EXPECT_EQ(w.sent.get("X-Meshd-Handler-Ms"), "7.00");
  EXPECT_EQ(w.sent.get("X-Meshd-Queue-Ms"), "1.25");
  EXPECT_EQ(w.sent.get("X-Meshd-Stage-Sum-Ms"), "0.00");
  EXPECT_EQ(w.sent.get("X-Meshd-Route"), "/wallet/*");
  EXPECT_NE(w.sent.get("X-Meshd-Response-Write-Ms"), "99.99");
  // The measured write time has to replace the preset one; adding it beside the old one would give
  // two values here.
  EXPECT_EQ(w.sent.values("X-Meshd-Response-Write-Ms").size(), 1u);
  // No execution time was preset, so this one is measured from the start and must cover the full
  // 50 ms.
  EXPECT_GE(number(w.sent.get("X-Meshd-Execution-Time")), 50.0);
}

TEST(WriteJSON, EncodeFailureSendsStatusAndHeadersOnly) {
  FakeWriter w;
  writeJSON(w, 200, Json::obj({{"x", std::numeric_limits<double>::quiet_NaN()}}),
            std::chrono::steady_clock::now());
  // The caller's 200 goes out even though NaN has no JSON form. writeLegacyCompatibleJSON differs:
  // it turns such a failure into a 500 with an error body.
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.wrote_header());
  EXPECT_EQ(w.sent.get("X-Meshd"), "1");
  EXPECT_EQ(w.body, "");
}

// Covers what sets this form apart: "/" is escaped in keys as well as values, "<", ">" and "&"
// stay plain, and any value may stand at the top level. Objects are still sorted and records are
// not; number_text keeps "1.50" as written, where a double would lose the zero.
TEST(WriteLegacyCompatibleJSON, FormRules) {
  struct Case {
    const char* name;
    Json value;
    std::string body;
  } cases[] = {
      {"object", Json::obj({{"b", "a/b"}, {"a", "<x>&"}}), R"({"a":"<x>&","b":"a\/b"})"},
      {"key slash", Json::obj({{"/p", 1}}), R"({"\/p":1})"},
      {"list", Json::arr({"http://h/x", 2.5, Json::number_text("1.50")}), R"(["http:\/\/h\/x",2.5,1.50])"},
      {"record", Json::rec({{"z", 1}, {"a", "q\"/"}}), R"({"z":1,"a":"q\"\/"})"},
      {"text", Json("a/b\n"), R"("a\/b\n")"},
      {"null", Json(), "null"},
  };
  for (const auto& c : cases) {
    FakeWriter w;
    writeLegacyCompatibleJSON(w, 202, c.value, std::chrono::steady_clock::now());
    EXPECT_EQ(w.status(), 202) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.sent.get("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(w.sent.get("X-Meshd-Handler-Ms").empty(), false) << c.name;
  }
}

TEST(WriteLegacyCompatibleJSON, EncodeFailureFallback) {
  FakeWriter w;
  // A preset write time must be replaced on the failure path too, not just on the normal one.
  w.headers().set("X-Meshd-Response-Write-Ms", "5.00");
  writeLegacyCompatibleJSON(w, 200, Json::arr({std::numeric_limits<double>::infinity()}),
                            std::chrono::steady_clock::now());
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, R"({"error":"failed to encode response"})");
  EXPECT_EQ(w.sent.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(w.sent.get("X-Orvek-Backend"), "meshd");
  EXPECT_NE(w.sent.get("X-Meshd-Response-Write-Ms"), "5.00");
}

TEST(LegacyDisabled, Envelope) {
  FakeWriter w;
  writeLegacyDisabled(w, 410, "LEGACY_ENDPOINT_DISABLED", "/zk/*", std::chrono::steady_clock::now());
  EXPECT_EQ(w.status(), 410);
  // The body is a plain object, so its keys are sorted at both levels: error comes before ok, and
  // code before message and reason.
  EXPECT_EQ(
      w.body,
      "{\"error\":{\"code\":\"LEGACY_ENDPOINT_DISABLED\",\"message\":\"legacy fallback is disabled; this "
      "route is Meshd-owned\",\"reason\":\"/zk/*\"},\"legacy_php_fallback\":false,\"ok\":false}\n");
  EXPECT_EQ(w.sent.get("X-Meshd"), "1");
}

// The 503 markers are tested before "disabled", so a reason holding both, such as
// "disabled_because_store_unavailable", gives 503 and not 403. A "_not_" alone is no marker:
// "money_flow_fields_not_supported_for_bind" falls through to 501.
TEST(LegacyDisabled, StatusFromReason) {
  struct Case {
    const char* reason;
    int status;
  } cases[] = {
      {"block_pubkey_lookup_failed", 503},
      {"pq_verify_failed", 503},
      {"database_not_configured", 503},
      {"  database_not_configured  ", 503},
      {"store_unavailable", 503},
      {"ledger_not_configured", 503},
      {"money_flow_fields_not_supported_for_bind", 501},
      {"mutations_disabled", 403},
      {"feature disabled by operator", 403},
      {"disabled_because_store_unavailable", 503},
      {"verify_failed_while_disabled", 503},
      {"", 501},
      {"failed", 501},  // the marker is "_failed"
  };
  for (const auto& c : cases) EXPECT_EQ(legacyDisabledStatus(c.reason), c.status) << c.reason;
}

// The caller passes no status here; it follows from the reason by the same rules as
// legacyDisabledStatus, one row for each of the three outcomes.
TEST(LegacyDisabled, MeshdDeferred) {
  struct Case {
    const char* reason;
    int status;
  } cases[] = {{"pq_verify_failed", 503}, {"governance_mutations_disabled", 403}, {"not_built_here", 501}};
  for (const auto& c : cases) {
    FakeWriter w;
    writeMeshdDeferred(w, c.reason, std::chrono::steady_clock::now());
    EXPECT_EQ(w.status(), c.status) << c.reason;
    // Doubled braces are literal braces to fmt; the single {} takes the reason.
    EXPECT_EQ(
        w.body,
        fmt::format("{{\"error\":{{\"code\":\"MESHD_ROUTE_NOT_IMPLEMENTED\",\"message\":\"legacy fallback is "
                    "disabled; this route is Meshd-owned\",\"reason\":\"{}\"}},\"legacy_php_fallback\":false,"
                    "\"ok\":false}}\n",
                    c.reason));
  }
}

TEST(LegacyDisabled, DisabledRouteRows) {
  RouteRegistry reg = NewRouteRegistry();
  auto zk = reg.Find("GET", "/zk/other");
  auto service = reg.Find("POST", "/service/other");
  // Both results are dereferenced in the table below, so the test has to stop here when either is
  // missing.
  ASSERT_TRUE(zk && service);
  auto disabledRow = [](std::string_view path, std::string_view code, int status) {
    RouteSpec r;
    r.Method = "GET";
    r.Path = path;
    r.State = "disabled";
    r.DisabledCode = code;
    r.DisabledStatus = status;
    return r;
  };
  // A blank code and a status of 0 both count as unset and bring in the defaults,
  // LEGACY_ENDPOINT_DISABLED and 501.
  RouteSpec bare = disabledRow("/x/*", "  ", 0);
  // The code is trimmed before it is written, so " GONE " answers as "GONE".
  RouteSpec padded = disabledRow("/y", " GONE ", 410);
  struct Case {
    RouteSpec row;
    int status;
    std::string code, reason;
  } cases[] = {
      {*zk, 410, "LEGACY_ENDPOINT_DISABLED", "/zk/*"},
      {*service, 403, "MUTATIONS_DISABLED", "/service/*"},
      {bare, 501, "LEGACY_ENDPOINT_DISABLED", "/x/*"},
      {padded, 410, "GONE", "/y"},
  };
  for (const auto& c : cases) {
    FakeWriter w;
    handleDisabledRoute(w, std::chrono::steady_clock::now(), c.row);
    EXPECT_EQ(w.status(), c.status) << c.row.Path;
    // Searching for the two fields is enough here, since the Envelope test pins the whole body.
    EXPECT_NE(w.body.find(fmt::format("\"code\":\"{}\"", c.code)), std::string::npos) << w.body;
    EXPECT_NE(w.body.find(fmt::format("\"reason\":\"{}\"", c.reason)), std::string::npos) << w.body;
  }
}

// The default is 3, a value no valid row parses to, so a result of 3 shows that the fallback was
// taken. Leading zeros stay decimal ("007" is 7), signs are refused, and 9223372036854775807 is
// the largest value accepted: one more falls back.
TEST(EnvIntDefault, Values) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {
      {std::nullopt, 3},
      {"", 3},
      {"   ", 3},
      {"  42  ", 42},
      {"\t7\n", 7},
      {"0", 0},
      {"007", 7},
      {"4a2", 3},
      {"-5", 3},
      {"+5", 3},
      {"4 2", 3},
      {"4\xC2\xB2", 3},  // a superscript digit is not an ASCII digit
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 3},
      {"123456789012345678901234", 3},
  };
  for (const auto& c : cases) {
    test_support::EnvGuard env;
    // A nullopt row removes the variable, while "" sets it to an empty value; both must give the
    // default.
    if (c.value) {
      env.set("MESHD_TEST_ENV_INT_DEFAULT", *c.value);
    } else {
      env.unset("MESHD_TEST_ENV_INT_DEFAULT");
    }
    EXPECT_EQ(envIntDefault("MESHD_TEST_ENV_INT_DEFAULT", 3), c.want) << c.value.value_or("<unset>");
  }
}

// A Data that holds a JSON null is left out just like an absent one, but an empty list is kept as
// "data":[]. The ID may be any JSON value, and Success does not decide whether an error is
// written.
TEST(BatchResult, FieldsAndOrder) {
  struct Case {
    batchResult r;
    std::string want;
  } cases[] = {
      {{}, R"({"id":null,"success":false})"},
      {{.ID = "op-1", .Success = true, .Data = Json::obj({{"n", 1}})},
       R"({"id":"op-1","success":true,"data":{"n":1}})"},
      {{.ID = 7, .Success = false, .Data = std::nullopt, .Error = "nonce reused"},
       R"({"id":7,"success":false,"error":"nonce reused"})"},
      {{.ID = "x", .Success = false, .Data = Json(), .Error = ""}, R"({"id":"x","success":false})"},
      {{.ID = Json::arr({1}), .Success = true, .Data = Json::arr({}), .Error = "partial"},
       R"({"id":[1],"success":true,"data":[],"error":"partial"})"},
  };
  for (const auto& c : cases) {
    auto text = platform::json::dump(c.r.toJSON());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }
}

// Precedence goes by header name and not by arrival: with X-Trace-Id added first, X-Request-Id
// still wins. A blank X-Request-Id counts as missing and lets the trace id through.
TEST(RelayRequestID, FromHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {{{"X-Request-Id", "  abc  "}}, "abc"},
      {{{"X-Request-Id", " "}, {"X-Trace-Id", "\ttrace-1 "}}, "trace-1"},
      {{{"X-Trace-Id", "t2"}, {"X-Request-Id", "r2"}}, "r2"},
      {{{"x-request-id", "lower"}}, "lower"},
  };
  for (const auto& c : cases) {
    platform::http::Request req;
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    EXPECT_EQ(relayRequestID(req), c.want);
  }
}

TEST(RelayRequestID, GeneratedIdsCountUp) {
  platform::http::Request req;
  // A blank header must not be used as the id, so both calls have to generate one.
  req.headers.add("X-Request-Id", "   ");
  uint64_t t1 = 0, t2 = 0, n1 = 0, n2 = 0;
  std::string a = relayRequestID(req), b = relayRequestID(req);
  ASSERT_TRUE(generatedID(a, t1, n1)) << a;
  ASSERT_TRUE(generatedID(b, t2, n2)) << b;
  // The counter is shared by the whole process, so the exact step of one holds only while no other
  // thread asks for an id between the two calls.
  EXPECT_EQ(n2, n1 + 1);
  EXPECT_GE(n1, 1u);
  // Nanoseconds since 1970: a value of this century.
  EXPECT_GT(t1, uint64_t{1600000000} * 1000000000);
}

TEST(RelayRequestID, UniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // The jthreads join when this block closes, so got is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        platform::http::Request req;
        // No lock is needed: got has its full size before the threads start, and each thread
        // appends only to its own element.
        for (int i = 0; i < kEach; ++i) got[t].push_back(relayRequestID(req));
      });
    }
  }
  std::set<std::string> counters;
  for (const auto& ids : got) {
    // Only the part from the last dash, the counter, goes into the set. Whole ids could differ by
    // their time alone and hide a repeated counter.
    for (const auto& id : ids) counters.insert(id.substr(id.rfind('-')));
  }
  EXPECT_EQ(counters.size(), size_t{kThreads * kEach});
}

TEST(RelayRequestLogLevel, Levels) {
  using platform::log::Level;
  // The status is decided first: 500 and above is Error whatever the flag says, and 499 is the
  // last status the flag governs. "1", "true", "on" and "YES" switch it on; "0" and an unknown
  // word such as "maybe" leave Debug.
  struct Case {
    std::optional<std::string> flag;
    int status;
    Level want;
  } cases[] = {
      {std::nullopt, 500, Level::Error}, {"1", 500, Level::Error},     {"on", 503, Level::Error},
      {std::nullopt, 200, Level::Debug}, {"true", 200, Level::Info},   {"YES", 404, Level::Info},
      {"0", 200, Level::Debug},          {"maybe", 200, Level::Debug}, {"on", 499, Level::Info},
  };
  for (const auto& c : cases) {
    test_support::EnvGuard env;
    if (c.flag) {
      env.set("RELAY_REQUEST_INFO_LOG_ENABLED", *c.flag);
    } else {
      env.unset("RELAY_REQUEST_INFO_LOG_ENABLED");
    }
    EXPECT_EQ(relayRequestLogLevel(c.status), c.want) << c.flag.value_or("<unset>") << " " << c.status;
  }
}

TEST(ElapsedMS, WholeMicroseconds) {
  double ms = elapsedMS(std::chrono::steady_clock::now() - 1500us);
  EXPECT_GE(ms, 1.5);
  double us = ms * 1000.0;
  // Dividing whole microseconds by 1000 and multiplying back leaves only rounding error, far below
  // 1e-6. A leftover part of a microsecond, such as 1500.25, would fail.
  EXPECT_NEAR(us, std::round(us), 1e-6);
}

}  // namespace
}  // namespace meshd::frame
