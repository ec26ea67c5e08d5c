// The console writer's redaction and error shape, the section lifetimes, the
// response cache and the view model's roll-ups.
#include "meshd/console/admin_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "meshd/console/state.h"
#include "meshd/console/view_model.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/frame/inline_pass.h"
#include "platform/json/reader.h"

namespace meshd::console {
namespace {

using frame::test_support::EnvGuard;
using frame::test_support::FakeWriter;
using namespace std::chrono_literals;

// The table fixes the rule from both sides. Case and surrounding spaces do not matter, and a hash
// of a credential is as secret as the credential, while tx_hash, payload_hash and the public keys
// stay readable.
TEST(ConsoleWriter, SecretKeys) {
  struct Case {
    const char* key;
    bool secret;
  } cases[] = {
      {"password", true},        {"db_password_hash", true}, {"session_token", true},
      {" Authorization ", true}, {"DB_DSN", true},           {"private_key", true},
      {"cookie", true},          {"client_secret", true},    {"public_key", false},
      {"agent_pubkey", false},   {"sign_public_key", false}, {"tx_hash", false},
      {"payload_hash", false},   {"wallet", false},          {"settings_hash", false},
      {"token_hash", true},
  };
  for (const auto& c : cases) EXPECT_EQ(adminSecretKey(c.key), c.secret) << c.key;
}

TEST(ConsoleWriter, RedactsAtEveryDepthAndLeavesTheCallersValue) {
  // Mixes secret and plain keys at the top level and puts one secret in an object inside a list,
  // so a redaction that skips lists would fail.
  Json in = Json::obj({{"password", Json("p")},
                       {"db_password_hash", Json("$2b$10$x")},
                       {"public_key", Json("pk")},
                       {"session_token", Json("t")},
                       {"wallet", Json("w")},
                       {"list", Json::arr({Json::obj({{"secret", Json("s")}, {"x", Json(1)}})})}});
  Json out = adminRedact(in);
  EXPECT_EQ(out["password"].as_string(), "[redacted]");
  EXPECT_EQ(out["db_password_hash"].as_string(), "[redacted]");
  EXPECT_EQ(out["session_token"].as_string(), "[redacted]");
  EXPECT_EQ(out["public_key"].as_string(), "pk");
  EXPECT_EQ(out["wallet"].as_string(), "w");
  EXPECT_EQ(out["list"].as_array()[0].find("secret")->as_string(), "[redacted]");
  // adminRedact has to work on a copy: the caller's value, which may be needed again, keeps its
  // password.
  EXPECT_EQ(in["password"].as_string(), "p");
}

// Parses what the writer sent. A body that is no JSON fails the test here and reads as null from
// then on.
Json writtenBody(const FakeWriter& w) {
  auto j = platform::json::parse(w.body);
  EXPECT_TRUE(j) << w.body;
  return j ? *j : Json();
}

// Each row is an incomplete or contradictory error answer. A plain "error" string becomes the
// message, an empty dictionary gets the status's reason phrase, and a blank code is replaced by
// the default. In the 502 row the given code and message stay, but "ok": true is turned into
// false.
TEST(ConsoleWriter, CompletesErrorObjects) {
  struct Case {
    int status;
    Json dict;
    const char* code;
    const char* message;
    // Expected true for 502 and 503, false for 400 and 404.
    bool retryable;
  } cases[] = {
      {404, Json::obj({{"error", Json("no such thing")}}), "ADMIN_REQUEST_FAILED", "no such thing", false},
      {503, Json::object(), "ADMIN_REQUEST_FAILED", "Service Unavailable", true},
      {400, Json::obj({{"error", Json::obj({{"code", Json(" ")}, {"extra", Json(7)}})}}),
       "ADMIN_REQUEST_FAILED", "Bad Request", false},
      {502,
       Json::obj({{"ok", Json(true)}, {"error", Json::obj({{"code", Json("X")}, {"message", Json("m")}})}}),
       "X", "m", true},
  };
  for (const auto& c : cases) {
    FakeWriter w;
    // The spaces around the id are deliberate: the body has to carry it trimmed.
    w.headers().set("X-Relay-Request-Id", " req-1 ");
    writeAdminJSON(w, c.status, c.dict, std::chrono::steady_clock::now());
    Json b = writtenBody(w);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_FALSE(b["ok"].as_bool());
    Json& e = b["error"];
    EXPECT_EQ(e["code"].as_string(), c.code) << c.status;
    EXPECT_EQ(e["message"].as_string(), c.message) << c.status;
    EXPECT_EQ(e["request_id"].as_string(), "req-1");
    EXPECT_EQ(e["retryable"].as_bool(), c.retryable);
    // This row's error object came with a key of its own, which completing the object must not
    // drop.
    if (c.status == 400) {
      EXPECT_TRUE(e.contains("extra"));
    }
  }
  // A success answer is left alone: no "ok" is added to a 200 that did not bring one.
  FakeWriter ok;
  writeAdminJSON(ok, 200, Json::obj({{"x", Json(1)}}), std::chrono::steady_clock::now());
  EXPECT_FALSE(writtenBody(ok).contains("ok"));
}

TEST(ConsoleCache, SectionLifetimes) {
  EnvGuard env;
  for (auto k : {"RELAY_ADMIN_CACHE_TTL_DASHBOARD", "RELAY_ADMIN_CACHE_TTL_LOAD",
                 "RELAY_ADMIN_CACHE_TTL_CHECKSUMS", "RELAY_ADMIN_CACHE_TTL_EXPLORER"})
    env.unset(k);
  env.set("RELAY_ADMIN_CACHE_TTL_DASHBOARD", "30");  // no unit: not a duration
  // A value with a unit is taken, so "load" expects 20s; "dashboard" falls back to 15s because its
  // value above is not usable.
  env.set("RELAY_ADMIN_CACHE_TTL_LOAD", "20s");
  struct Case {
    const char* name;
    std::chrono::nanoseconds want;
  } cases[] = {{"dashboard", 15s}, {"nodes", 5s},   {"load", 20s},    {"stats-raw", 20s},
               {"latency", 20s},   {"sync", 5s},    {"zk", 2s},       {"transactions", 2s},
               {"deploy", 0s},     {"storage", 0s}, {"settings", 0s}, {"Dashboard", 0s}};
  // A lifetime of 0s means the section is not cached. "Dashboard" gets 0s although "dashboard" has
  // 15s, so names are matched with their case.
  for (const auto& c : cases) EXPECT_EQ(adminViewCacheTTL(c.name), c.want) << c.name;
}

// The query goes in as raw text, so the tests choose exactly what ends up in the cache key.
platform::http::Request cacheRequest(std::string method, std::string path, std::string query) {
  platform::http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  return r;
}

TEST(ConsoleCache, MissThenHitAndNothingStoredForErrors) {
  EnvGuard env;
  env.unset("RELAY_ADMIN_CACHE_MAX_ENTRIES");
  frame::App app;
  // Counts loader runs. The count also goes into the payload as "n", so a body shows which run
  // produced it.
  int calls = 0;
  auto loader = [&] {
    ++calls;
    return SectionAnswer{Json::obj({{"ok", Json(true)}, {"n", Json(calls)}}), 200};
  };
  auto r1 = adminCachedRead(app, cacheRequest("GET", "/console/api/money", "page=2"), "money", 2s, loader);
  EXPECT_EQ(r1.first["cache"]["status"].as_string(), "miss");
  // A miss reports the whole lifetime, 2 s as 2000 ms.
  EXPECT_EQ(r1.first["cache"]["ttl_ms"].as_int(), 2000);
  auto r2 = adminCachedRead(app, cacheRequest("GET", "/console/api/money", "page=2"), "money", 2s, loader);
  EXPECT_EQ(r2.first["cache"]["status"].as_string(), "hit");
  // A hit reports the time left, which depends on how fast the test runs, so a range is checked.
  EXPECT_GE(r2.first["cache"]["ttl_ms"].as_int(), 0);
  EXPECT_LE(r2.first["cache"]["ttl_ms"].as_int(), 2000);
  // Still the first run's number: the second read did not call the loader.
  EXPECT_EQ(r2.first["n"].as_int(), 1);
  // Another query is another key; a HEAD or a zero lifetime bypass the cache.
  adminCachedRead(app, cacheRequest("GET", "/console/api/money", "page=2&x=1"), "money", 2s, loader);
  EXPECT_EQ(calls, 2);
  auto head = adminCachedRead(app, cacheRequest("HEAD", "/console/api/money", "page=2"), "money", 2s, loader);
  // A read that goes around the cache carries no "cache" key, which tells it apart from a miss.
  EXPECT_FALSE(head.first.contains("cache"));
  int failing = 0;
  auto bad = [&] {
    ++failing;
    return SectionAnswer{Json::obj({{"ok", Json(false)}}), 503};
  };
  // Two rounds, because one call could not show that a failure was not stored; the count of 2
  // below shows that the loader ran both times.
  for (int i = 0; i < 2; ++i) {
    auto r = adminCachedRead(app, cacheRequest("GET", "/console/api/zk", ""), "zk", 2s, bad);
    EXPECT_EQ(r.second, 503);
    EXPECT_FALSE(r.first.contains("cache"));
  }
  EXPECT_EQ(failing, 2);
  // The entries are "page=2" and "page=2&x=1". The HEAD request and the two 503 answers left
  // nothing behind.
  EXPECT_EQ(adminCacheStats(&app)["entries"].as_int(), 2);
}

TEST(ConsoleCache, CapacityEvictsOneEntryPerStore) {
  EnvGuard env;
  frame::App app;
  auto loader = [] { return SectionAnswer{Json::obj({{"ok", Json(true)}}), 200}; };
  env.set("RELAY_ADMIN_CACHE_MAX_ENTRIES", "3");
  for (auto q : {"a", "b", "c"})
    adminCachedRead(app, cacheRequest("GET", "/console/api/zk", q), "zk", 10s, loader);
  EXPECT_EQ(adminCacheStats(&app)["entries"].as_int(), 3);
  // Values below 1 are raised to 1, and the limit is read again on each call. The loop ends with
  // "1", which is the limit in force for the store below.
  for (auto v : {"0", "-5", "1"}) {
    env.set("RELAY_ADMIN_CACHE_MAX_ENTRIES", v);
    EXPECT_EQ(adminCacheStats(&app)["max_entries"].as_int(), 1) << v;
  }
  // Lowered below the count: one store removes exactly one entry.
  adminCachedRead(app, cacheRequest("GET", "/console/api/zk", "d"), "zk", 10s, loader);
  // Three entries, less one evicted, plus the new one, is three again. Trimming down to the limit
  // would have left one.
  EXPECT_EQ(adminCacheStats(&app)["entries"].as_int(), 3);
  // Without an app the statistics still answer, with zero entries.
  EXPECT_EQ(adminCacheStats(nullptr)["entries"].as_int(), 0);
}

// The body and header names a hit is written with, beside those writeAdminJSON
// writes for the same payload with "cache" and the decorations added.
struct HitWrites {
  FakeWriter got, want;
};
// Needs a stored "stats-raw" entry for req. It produces the reference answer through the ordinary
// writer and the tested one through the cached path, from the same hit and the same start time.
HitWrites writeHitBothWays(frame::App& app, const platform::http::Request& req, const Json& payload,
                           const Json& decorations) {
  HitWrites out;
  auto hit = adminCachedSectionHit(app, req, "stats-raw", 30s);
  EXPECT_TRUE(hit);
  // The hit is dereferenced below, so a miss returns two empty answers after the failed
  // expectation.
  if (!hit) return out;
  Json dict = payload;
  // Uses the hit's own ttlMs, so time passing between the two writes cannot make the bodies
  // differ.
  dict["cache"] = Json::obj({{"status", Json("hit")}, {"ttl_ms", Json(hit->ttlMs)}});
  // Assigned last, so a decoration replaces a payload key of the same name, and the cached path
  // has to do the same.
  for (const auto& [k, v] : decorations.as_object()) dict[k] = v;
  const auto start = std::chrono::steady_clock::now();
  writeAdminJSON(out.want, 200, dict, start);
  // The hit is moved away here, so everything needed from it, such as ttlMs, has to be read
  // earlier.
  writeAdminCachedHit(out.got, std::move(*hit), decorations, start);
  return out;
}

// Returns the names in the order sent and drops the values, so the two answers may differ in a
// header's value but not in which headers they have or in what order.
std::vector<std::string> headerNames(const platform::http::Headers& h) {
  std::vector<std::string> names;
  for (const auto& f : h)
    if (f.name != "Content-Length") names.push_back(f.name);  // the server frames either answer alike
  return names;
}

TEST(ConsoleCache, AHitIsWrittenAsTheWriterWritesItsDictionary) {
  EnvGuard env;
  env.unset("RELAY_ADMIN_CACHE_MAX_ENTRIES");
  // The token contains <, & and >, characters that a JSON encoder may escape, so the added keys
  // are checked for the same escaping as the payload.
  const Json decorations = Json::obj({{"csrf", Json("tok<&>")},
                                      {"session_expires_at", Json("2026-01-31T08:00:00Z")},
                                      {"qor_build_version", Json("1.2.3")}});
  struct Case {
    const char* name;
    Json payload;
    // Whether an encoding should be left in app.console->encoded after the writes; JSON has no
    // form for NaN, so that row expects none.
    bool kept;
  } cases[] = {
      {"empty", Json::object(), true},
      {"secrets at every depth",
       Json::obj({{"password", Json("p")},
                  {"db_password_hash", Json("$2b$10$x")},
                  {"public_key", Json("pk")},
                  {"list", Json::arr({Json::obj({{"token", Json("t")}, {"x", Json(1)}})})},
                  {"nested", Json::obj({{"client_secret", Json("s")}, {"tx_hash", Json("h")}})}}),
       true},
      {"keys before, between, on and after the added ones",
       Json::obj({{"", Json(1)},
                  {"B", Json(2)},
                  {"a", Json(3)},
                  {"cache", Json("own")},
                  {"csrf", Json("own")},
                  {"d", Json(4)},
                  {"qor_build_version", Json("own")},
                  {"session_expires_at", Json("own")},
                  {"zzz", Json(5)},
                  {"\xce\xa9", Json(6)}}),
       true},
      {"every kind of value",
       Json::obj({{"html", Json("<script>&\"\\/\n\xe2\x80\xa8")},
                  {"bad_utf8", Json(std::string("\xff"))},
                  {"neg_zero", Json(-0.0)},
                  {"big", Json(1e21)},
                  {"half", Json(0.5)},
                  {"min", Json(std::numeric_limits<int64_t>::min())},
                  {"umax", Json(std::numeric_limits<uint64_t>::max())},
                  {"text", Json::number_text("1.50")},
                  {"null", Json(nullptr)},
                  {"flag", Json(true)},
                  {"empty_list", Json::array()},
                  {"empty_obj", Json::object()},
                  {"record", Json::rec({{"z", Json(1)}, {"a", Json(2)}})}}),
       true},
      // Not encodable: written as the writer writes it, nothing kept.
      {"not a finite number", Json::obj({{"a", Json(1)}, {"nan", Json(std::nan(""))}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case, so the count of kept encodings at the end belongs to this case
    // alone.
    frame::App app;
    app.console = newState();
    const auto req = cacheRequest("GET", "/console/api/stats-raw", "");
    // The loader's answer is stored by this first read, which is what makes the lookups in the
    // rounds below hits.
    adminCachedRead(app, req, "stats-raw", 30s, [&] { return SectionAnswer{c.payload, 200}; });
    for (int round = 0; round < 2; ++round) {  // encoded, then from what was kept
      HitWrites w = writeHitBothWays(app, req, c.payload, decorations);
      EXPECT_EQ(w.got.status(), w.want.status());
      // Compared as bytes, not as parsed JSON, so key order, escaping and number formatting have
      // to agree too.
      EXPECT_EQ(w.got.body, w.want.body);
      EXPECT_EQ(headerNames(w.got.sent), headerNames(w.want.sent));
      EXPECT_EQ(w.got.sent.get("Content-Type"), w.want.sent.get("Content-Type"));
    }
    // One encoding after two rounds: the second round used or replaced the first one's and did not
    // add another.
    EXPECT_EQ(app.console->encoded.size(), c.kept ? 1u : 0u);
  }
}

// The stored payload changes under one key, and each hit has to be encoded from the payload in the
// cache at that moment, not from the one before.
TEST(ConsoleCache, AKeptEncodingServesOnlyThePayloadItWasMadeFrom) {
  EnvGuard env;
  env.unset("RELAY_ADMIN_CACHE_MAX_ENTRIES");
  frame::App app;
  app.console = newState();
  const auto req = cacheRequest("GET", "/console/api/stats-raw", "");
  // The key is section, path and query with a NUL between them; the empty query leaves a NUL at
  // the end. The NULs are added as characters, since a C string "\0" would append nothing.
  const std::string key = std::string("stats-raw") + '\0' + "/console/api/stats-raw" + '\0';
  // One fixed time serves every store, so the expiry is identical each time and cannot be what
  // tells an old payload from a new one.
  const auto now = frame::AdminCacheClock::now();
  // Stored over one another with one expiry; each differs from the last only
  // where a shallow or value-only comparison would not look.
  const Json payloads[] = {
      Json::obj({{"v", Json(0.0)}}),
      Json::obj({{"v", Json(-0.0)}}),
      Json::obj({{"v", Json(int64_t{0})}}),
      Json::obj({{"v", Json::arr({Json::obj({{"deep", Json("a")}})})}}),
      Json::obj({{"v", Json::arr({Json::obj({{"deep", Json("b")}})})}}),
      Json::obj({{"v", Json::arr({Json::obj({{"deep", Json("b")}}), Json(nullptr)})}}),
      Json::obj({{"v", Json::rec({{"a", Json(1)}, {"b", Json(2)}})}}),
      Json::obj({{"v", Json::rec({{"b", Json(2)}, {"a", Json(1)}})}}),
      Json::obj({{"v", Json::number_text("1.0")}}),
      Json::obj({{"v", Json::number_text("1.00")}}),
  };
  for (const auto& p : payloads) {
    app.adminCache.store(key, now + 30s, 200, p, now);
    // The first round has to notice that the kept encoding is out of date: 0.0 and -0.0, for
    // instance, compare equal as numbers. The second checks what was kept in its place.
    for (int round = 0; round < 2; ++round) {
      HitWrites w = writeHitBothWays(app, req, p, Json::object());
      EXPECT_EQ(w.got.body, w.want.body);
    }
  }
}

TEST(ConsoleCache, HitsOfOneStoredPayloadShareItWithoutCopies) {
  EnvGuard env;
  env.unset("RELAY_ADMIN_CACHE_MAX_ENTRIES");
  frame::App app;
  app.console = newState();
  const auto now = frame::AdminCacheClock::now();
  const std::string key = std::string("stats-raw") + '\0' + "/console/api/stats-raw" + '\0';
  app.adminCache.store(key, now + 30s, 200, Json::obj({{"n", Json(1)}}), now);
  auto req = cacheRequest("GET", "/console/api/stats-raw", "");
  auto first = adminCachedSectionHit(app, req, "stats-raw", 30s);
  auto second = adminCachedSectionHit(app, req, "stats-raw", 30s);
  ASSERT_TRUE(first && first->encoded && second && second->encoded);
  // Compares the pointers, not the contents: both hits have to share a single encoded object.
  EXPECT_EQ(first->encoded, second->encoded);
  // The encoding points at the very payload the cache holds. That identity shows which stored
  // payload it was made from, and that the payload was not copied.
  EXPECT_EQ(first->encoded->source, app.adminCache.loadShared(key, now)->Payload);
  // A copy that its reader changes leaves the stored payload as it was.
  auto copy = app.adminCache.load(key, now);
  ASSERT_TRUE(copy);
  copy->Payload["x"] = Json(2);
  EXPECT_EQ(*app.adminCache.loadShared(key, now)->Payload, Json::obj({{"n", Json(1)}}));
}

// The limit of 2 applies to the kept encodings as well as to the cache entries, so three different
// queries have to leave two encodings.
TEST(ConsoleCache, KeptEncodingsAreBoundedLikeTheCache) {
  EnvGuard env;
  env.set("RELAY_ADMIN_CACHE_MAX_ENTRIES", "2");
  frame::App app;
  app.console = newState();
  const auto now = frame::AdminCacheClock::now();
  int n = 0;
  for (auto q : {"a", "b", "c"}) {
    const std::string key = std::string("stats-raw") + '\0' + "/console/api/stats-raw" + '\0' + q;
    // The expiries are 10, 11 and 12 seconds from now for a, b and c, so "a" is the first to
    // expire and the one expected to give way.
    app.adminCache.store(key, now + std::chrono::seconds(10 + n++), 200, Json::obj({{"q", Json(q)}}), now);
    // The lookup itself creates the kept encoding; storing the payload alone would not fill
    // app.console->encoded.
    ASSERT_TRUE(
        adminCachedSectionHit(app, cacheRequest("GET", "/console/api/stats-raw", q), "stats-raw", 30s));
  }
  // The size is asserted first, because the loop below would pass without checking anything if the
  // map were empty.
  ASSERT_EQ(app.console->encoded.size(), 2u);
  // The one expiring first made room.
  for (const auto& [k, e] : app.console->encoded) EXPECT_FALSE(k.ends_with('a'));
}

// Follows one request from lookup to answer: a hit is reserved, the cache entry changes, the
// request takes its reserved hit, and later reads see the new entry.
TEST(ConsoleCache, AReservedHitIsTheRequestsAnswerAndIsTakenOnce) {
  EnvGuard env;
  env.unset("RELAY_ADMIN_CACHE_MAX_ENTRIES");
  frame::App app;
  app.console = newState();
  auto req = cacheRequest("GET", "/console/api/stats-raw", "");
  int calls = 0;
  auto loader = [&] {
    ++calls;
    return SectionAnswer{Json::obj({{"n", Json(calls)}}), 200};
  };
  adminCachedRead(app, req, "stats-raw", 30s, loader);
  auto pass = std::make_shared<frame::InlinePass>();
  // The reservation is written into the pass, and the request can find it only once the pass is
  // attached as its inline_state on the next line.
  ASSERT_TRUE(adminReserveCachedRead(app, req, "stats-raw", 30s, pass->answer));
  req.inline_state = pass;
  ASSERT_NE(adminReservedHitOf(req), nullptr);
  // Replaced after the lookup: the request still gets what was reserved for it.
  const std::string key = std::string("stats-raw") + '\0' + "/console/api/stats-raw" + '\0';
  // From here on the cache holds n = 7 while the reservation still holds n = 1, so every later
  // check can tell which source was used.
  app.adminCache.store(key, frame::AdminCacheClock::now() + 30s, 200, Json::obj({{"n", Json(7)}}),
                       frame::AdminCacheClock::now());
  auto hit = adminCachedSectionHit(app, req, "stats-raw", 30s);
  ASSERT_TRUE(hit && hit->encoded);
  // The reserved payload wins over the newer one in the cache.
  EXPECT_EQ(*hit->encoded->source, Json::obj({{"n", Json(1)}}));
  // The reservation object stays attached to the request, but its entry is gone, so it cannot be
  // used a second time.
  EXPECT_FALSE(adminReservedHitOf(req)->entry);
  // Taken: a later read of the request goes to the cache.
  EXPECT_EQ(adminCachedRead(app, req, "stats-raw", 30s, loader).first["n"].as_int(), 7);
  // The loader ran just for the first read; the read above got its 7 from the cache.
  EXPECT_EQ(calls, 1);
  // The encoding kept from the reserved payload is not the cache's now.
  auto later =
      adminCachedSectionHit(app, cacheRequest("GET", "/console/api/stats-raw", ""), "stats-raw", 30s);
  // This request has no reservation. It must not be given the encoding made from the n = 1
  // payload, although that was made under the same key.
  ASSERT_TRUE(later && later->encoded);
  EXPECT_EQ(*later->encoded->source, Json::obj({{"n", Json(7)}}));
}

TEST(ConsoleViewModel, RollUps) {
  // Builds cards from id and status pairs, with the id doubling as the title and an empty summary.
  auto cards = [](std::initializer_list<std::pair<const char*, const char*>> list) {
    JsonList out;
    for (auto [id, s] : list) out.push_back(adminCard(id, id, Json(s), ""));
    return out;
  };
  // WARNING and READ_ONLY rank alike, and the earlier card decides: the first list gives WARNING,
  // the second READ_ONLY. BROKEN outranks WARNING even when it comes later.
  EXPECT_EQ(adminSectionStatus(cards({{"a", "OK"}, {"b", "WARNING"}, {"c", "READ_ONLY"}})), "WARNING");
  EXPECT_EQ(adminSectionStatus(cards({{"a", "READ_ONLY"}, {"b", "WARNING"}})), "READ_ONLY");
  EXPECT_EQ(adminSectionStatus(cards({{"a", "WARNING"}, {"b", "BROKEN"}})), "BROKEN");
  EXPECT_EQ(adminSectionStatus({}), "OK");
  // The dashboard has rules of its own: READ_ONLY counts as WARNING, and a BROKEN "updates" card
  // pulls the total down to WARNING only. On another card the word "dead" gives BROKEN.
  EXPECT_EQ(adminDashboardOverall(cards({{"a", "OK"}, {"b", "READ_ONLY"}})), "WARNING");
  EXPECT_EQ(adminDashboardOverall(cards({{"a", "OK"}, {"updates", "BROKEN"}})), "WARNING");
  EXPECT_EQ(adminDashboardOverall(cards({{"a", "OK"}, {"x", "dead"}})), "BROKEN");
  EXPECT_EQ(adminDashboardOverall({}), "OK");
  // An empty list means UNKNOWN for storage, whereas it means OK for a section and for the
  // dashboard.
  EXPECT_EQ(adminStorageRollup({}), "UNKNOWN");
  EXPECT_EQ(adminStorageRollup({Json::obj({{"status", Json("ok")}}), Json::obj({{"status", Json("")}})}),
            "WARNING");
  // A blank "status" is skipped and the next key is tried; "ledger_status" is read as well. A part
  // with none of these keys is UNKNOWN, and a plain string is taken as the status itself.
  EXPECT_EQ(adminStatusFromPart(Json::obj({{"status", Json(" ")}, {"overall_status", Json("ok")}})), "OK");
  EXPECT_EQ(adminStatusFromPart(Json::obj({{"ledger_status", Json("mismatch")}})), "BROKEN");
  EXPECT_EQ(adminStatusFromPart(Json::object()), "UNKNOWN");
  EXPECT_EQ(adminStatusFromPart(Json::obj({{"x", Json(1)}})), "UNKNOWN");
  EXPECT_EQ(adminStatusFromPart(Json("degraded")), "BROKEN");
  JsonList list = cards({{"a", "OK"}});
  EXPECT_EQ(adminFindCard(list, "a", "A")["status"].as_string(), "OK");
  // The list has no card "z", so one is made with the given id and title, the status UNKNOWN and
  // the summary for no data.
  Json& made = adminFindCard(list, "z", "Z");
  EXPECT_EQ(made["status"].as_string(), "UNKNOWN");
  EXPECT_EQ(made["summary"].as_string(), "Нет данных.");
}

TEST(ConsoleViewModel, ReasonsProblemsAndEnvelope) {
  // Codes are trimmed before the lookup but matched with their case: an unknown code comes back as
  // it is, and a blank one gets a general title.
  EXPECT_EQ(adminReasonTitle(" checksum_mismatch "), "Контрольные суммы Relay не совпадают");
  EXPECT_EQ(adminReasonTitle("Checksum_Mismatch"), "Checksum_Mismatch");
  EXPECT_EQ(adminReasonTitle("   "), "Требуется проверка");
  // Two reasons but one action: actions are paired with reasons by position, and the second reason
  // gets the default action.
  auto problems =
      adminProblemsFromReasons("nodes", {"sync_lag_detected", "x"}, {"Сделать."}, "/console/api/nodes");
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0]["action"].as_string(), "Сделать.");
  EXPECT_EQ(problems[1]["action"].as_string(), "Проверить технические детали.");
  EXPECT_EQ(problems[1]["impact"].as_string(), "Раздел nodes не полностью подтверждён.");
  // An action of spaces alone counts as missing, so the default replaces it too.
  auto blank = adminProblemsFromReasons("s", {"r"}, {"  "}, "/l");
  EXPECT_EQ(blank[0]["action"].as_string(), "Проверить технические детали.");
  EXPECT_EQ(adminProblemActions(problems),
            (std::vector<std::string>{"Сделать.", "Проверить технические детали."}));

  frame::App app;
  Json env = adminViewEnvelope(app, "dashboard", Json("healthy"), "", "/console/api/dashboard", JsonList{},
                               std::nullopt, std::nullopt, Json::object());
  // The status word is normalized on the way in, "healthy" to OK, and the empty headline is
  // replaced by the text for no data.
  EXPECT_EQ(env["status"].as_string(), "OK");
  EXPECT_EQ(env["headline"].as_string(), "Нет данных.");
  // An empty card list is written as an empty array, while absent problems are written as null, so
  // the two cases look different to a reader.
  EXPECT_TRUE(env["cards"].is_array());
  EXPECT_TRUE(env["problems"].is_null());
  EXPECT_EQ(env["freshness"]["generated_at"].as_string(), env["freshness"]["checked_at"].as_string());
  EXPECT_EQ(env["details_url"].as_string(), "/console/api/dashboard");
  // Counts the top-level keys, so adding or dropping one fails here and has to be a deliberate
  // change.
  EXPECT_EQ(env.size(), 13u);
}

}  // namespace
}  // namespace meshd::console
