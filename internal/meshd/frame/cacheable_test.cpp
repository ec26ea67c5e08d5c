/*
 * Checks the cacheable answer from its helpers up to complete responses caught in a fake writer.
 * The tag and duration tables pin the text rules; the later tests run the whole writer and look at
 * status, headers and body together. One of them feeds the tag of a first answer back as
 * If-None-Match, so the tag is tested as a client would use it.
 */
#include "meshd/frame/cacheable.h"

#include <gtest/gtest.h>

#include <cmath>

#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/frame/text.h"
#include "platform/crypto/digest.h"

namespace meshd::frame {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;
using test_support::FakeWriter;

// Besides plain equality the rows cover doubled quotes, inner spaces and a bare tag. Two empty
// tags must not match, or a blank header could produce a 304.
TEST(CacheableJSON, RelayETagMatches) {
  struct Case {
    std::string header, tag;
    bool want;
  } cases[] = {
      {"\"abc\"", "\"abc\"", true}, {"abc", "\"abc\"", true},        {"\"\"abc\"\"", "abc", true},
      {"\" abc \"", "abc", true},   {"W/\"abc\"", "\"abc\"", false}, {"\"abc\", \"def\"", "\"abc\"", false},
      {"*", "\"abc\"", false},      {"\"abd\"", "\"abc\"", false},   {"\"ABC\"", "\"abc\"", false},
      {"", "\"\"", false},          {"\"\"", "\"\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(relayETagMatches(c.header, c.tag), c.want) << c.header;
}

// The rows sit on both sides of the unit steps: 1500ns is written in µs, 1500us in ms and 1500ms
// in s. The 3661s + 1ns row needs all nine decimal places.
TEST(CacheableJSON, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {5s, "5s"},        {90s, "1m30s"},
      {1h, "1h0m0s"},    {1500ms, "1.5s"},
      {250ms, "250ms"},  {1500us, "1.5ms"},
      {1500ns, "1.5µs"}, {40ns, "40ns"},
      {0ns, "0s"},       {3661s + 1ns, "1h1m1.000000001s"},
      {-2s, "-2s"},      {120s, "2m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want);
}

struct Answer {
  FakeWriter w;
  std::string etag;
};

// Status 200 and the current time are fixed here, so a test varies only the request, value,
// lifetime and policy.
void writeWith(FakeWriter& w, const platform::http::Request* req, const Json& value,
               std::chrono::nanoseconds ttl, std::string_view policy) {
  writeCacheableJSONWithPolicy(w, req, 200, value, ttl, policy, std::chrono::steady_clock::now());
}

TEST(CacheableJSON, HeadersAndBody) {
  // Zero and negative lifetimes both become 5 seconds. The 1500ms row shows the rounding: max-age
  // is cut to 1, the stale window is 3 and the TTL text keeps 1.5s. "Public" with a capital gets
  // no stale window, since the policy is compared exactly.
  struct Case {
    std::chrono::nanoseconds ttl;
    std::string policy, cacheControl, ttlText;
  } cases[] = {
      {0s, "public", "public, max-age=5, stale-while-revalidate=10", "5s"},
      {-3s, "private", "private, max-age=5", "5s"},
      {1500ms, "public", "public, max-age=1, stale-while-revalidate=3", "1.5s"},
      {2min, "private", "private, max-age=120", "2m0s"},
      {30s, "Public", "Public, max-age=30", "30s"},
  };
  // Keys are given as b, a but must come out sorted, and the slash and angle brackets must stay
  // unescaped. The expected body ends with a newline, which is part of the tagged bytes.
  Json value = Json::obj({{"b", "x/y<z>"}, {"a", 1}});
  const std::string body = "{\"a\":1,\"b\":\"x/y<z>\"}\n";
  for (const auto& c : cases) {
    // A new writer for each row keeps headers of an earlier row from satisfying a check.
    FakeWriter w;
    writeWith(w, nullptr, value, c.ttl, c.policy);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body, body);
    EXPECT_EQ(w.sent.get("ETag"), "\"" + platform::crypto::sha256Hex(body) + "\"");
    EXPECT_EQ(w.sent.get("Cache-Control"), c.cacheControl);
    EXPECT_EQ(w.sent.get("X-Orvek-Cache-TTL"), c.ttlText);
    EXPECT_EQ(w.sent.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.sent.get("X-Meshd"), "1");
    EXPECT_EQ(w.sent.get("X-Relay-Handled-By"), "meshd");
    EXPECT_EQ(w.sent.get("X-Orvek-Runtime"), "meshd");
    EXPECT_EQ(w.sent.get("X-Orvek-Backend"), "meshd");
    // The elapsed time varies between runs, so only its unit is checked.
    EXPECT_TRUE(w.sent.get("X-Relay-Execution-Time").ends_with("ms"));
    for (auto absent : {"Pragma", "Expires", "X-Meshd-Execution-Time", "X-Meshd-Handler-Ms"}) {
      EXPECT_FALSE(w.sent.has(absent)) << absent;
    }
  }
  // The header order of the answer.
  FakeWriter w;
  writeWith(w, nullptr, value, 10s, "private");
  std::vector<std::string> names;
  // Lowering the names makes this a check of order alone, not of letter case.
  for (const auto& f : w.sent) names.push_back(asciiLower(f.name));
  EXPECT_EQ(names, (std::vector<std::string>{"etag", "cache-control", "x-orvek-cache-ttl", "content-type",
                                             "x-meshd", "x-relay-handled-by", "x-orvek-runtime",
                                             "x-orvek-backend", "x-relay-execution-time"}));
}

TEST(CacheableJSON, NotModifiedOnlyForTheCurrentTag) {
  Json value = Json::obj({{"k", "v"}});
  FakeWriter first;
  writeWith(first, nullptr, value, 10s, "private");
  const std::string tag = first.sent.get("ETag");
  // Drops one quotation mark from each end, leaving the bare digest.
  const std::string bare = tag.substr(1, tag.size() - 2);
  struct Case {
    std::string ifNoneMatch;
    int status;
  } cases[] = {
      {tag, 304}, {bare, 304},        {"W/" + tag, 200}, {tag + ", \"other\"", 200},
      {"*", 200}, {"\"other\"", 200}, {"", 200},
  };
  for (const auto& c : cases) {
    platform::http::Request req;
    // The empty row sends no If-None-Match header at all, not an empty one.
    if (!c.ifNoneMatch.empty()) req.headers.set("If-None-Match", c.ifNoneMatch);
    FakeWriter w;
    writeWith(w, &req, value, 10s, "private");
    EXPECT_EQ(w.status(), c.status) << c.ifNoneMatch;
    // Tag and policy are expected on the 304 rows as well as on the 200 rows.
    EXPECT_EQ(w.sent.get("ETag"), tag);
    EXPECT_EQ(w.sent.get("Cache-Control"), "private, max-age=10");
    EXPECT_EQ(w.body.empty(), c.status == 304) << c.ifNoneMatch;
  }
  // A changed value gets another tag; the old tag then gets the full body.
  platform::http::Request req;
  req.headers.set("If-None-Match", tag);
  FakeWriter changed;
  writeWith(changed, &req, Json::obj({{"k", "w"}}), 10s, "private");
  EXPECT_EQ(changed.status(), 200);
  EXPECT_NE(changed.sent.get("ETag"), tag);
}

TEST(CacheableJSON, EncodeFailureAnswers500WithoutCaching) {
  FakeWriter w;
  // NaN has no JSON form, so encoding fails and 500 replaces the 200 passed in by the helper.
  writeWith(w, nullptr, Json::obj({{"bad", std::nan("")}}), 10s, "public");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "{\"error\":\"failed to encode response\",\"ok\":false}\n");
  EXPECT_EQ(w.sent.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_FALSE(w.sent.has("ETag"));
}

}  // namespace
}  // namespace meshd::frame
