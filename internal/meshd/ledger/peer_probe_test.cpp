/*
 * Exercises the wallet-transfer probe against a local peer with a scripted answer, and its cache
 * both through the public functions and by reaching into the ledger state. Tests count the peer's
 * calls to tell a cached answer from a fresh one. Where they touch the cache map directly they
 * hold its mutex in a short scope, which must end before the next probe or lookup takes the same
 * lock.
 */
#include <gtest/gtest.h>

#include <string>

#include "meshd/frame/env_test_support.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/ledger_test_support.h"
#include "meshd/ledger/state.h"
#include "platform/json/reader.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

// Bad JSON is recorded as a test failure but does not stop the test; the caller goes on with a
// default Json value.
Json parse(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Each test gets its own ledger state, so its cache starts empty, and runs with the default
// lifetime unless it sets the variable itself.
class PeerProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("RELAY_WALLET_WRITE_PEER_CACHE_TTL");
    env_.set("RELAY_PEER_SIGNATURE_ENFORCE", "0");
    app_.ledger = newState(app_);
  }
  // Takes the cache lock itself, so call it outside any scope that already holds that lock.
  std::size_t cacheSize() {
    std::lock_guard lock(app_.ledger->walletWritePeerCacheMu);
    return app_.ledger->walletWritePeerCache.size();
  }
  frame::test_support::EnvGuard env_;
  frame::App app_;
};

// Covers the fresh probe only. Readiness needs both a 2xx status and a flag that reads as true:
// "true" and "T" do, while "yes" and the number 1 do not. A body that is not a JSON object leaves
// no flag, so a 200 alone is not enough.
TEST_F(PeerProbeTest, ReadyOnlyFor2xxWithReadyFlag) {
  struct Case {
    int status;
    std::string body;
    bool ready;
    std::string reason;  // "" when ready
  } cases[] = {
      {200, R"({"wallet_transfer_ready":true,"status":"ready"})", true, ""},
      {200, R"({"wallet_transfer_ready":"true"})", true, ""},
      {201, R"({"wallet_transfer_ready":"T"})", true, ""},
      {200, R"({"wallet_transfer_ready":"yes"})", false, "wallet_transfer_not_ready"},
      {200, R"({"wallet_transfer_ready":1})", false, "wallet_transfer_not_ready"},
      {200, R"({"wallet_transfer_ready":false,"reasons":["certified_apply_engine_disabled","x"]})", false,
       "certified_apply_engine_disabled"},
      {503, R"({"wallet_transfer_ready":true,"reason":"quorum_unavailable"})", false, "quorum_unavailable"},
      {503, R"({"wallet_transfer_ready":false,"reason":"not_wallet_ledger_primary"})", false,
       "not_wallet_ledger_primary"},
      {200, "not json at all", false, "wallet_transfer_not_ready"},
      {200, R"(["wallet_transfer_ready",true])", false, "wallet_transfer_not_ready"},
      {404, "", false, "wallet_transfer_not_ready"},
      {500, R"({"error":{"code":"LEDGER_BACKEND_UNAVAILABLE","message":"m"}})", false,
       "LEDGER_BACKEND_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // A new peer per case starts its call count at zero, so the count of one below belongs to this
    // case alone.
    StatusPeer peer(c.status, c.body);
    auto [ready, record] = probeWalletTransferPeerFresh(app_, ctx(), peer.baseURL());
    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(peer.calls(), 1);
    EXPECT_EQ(peer.lastMethod(), "GET");
    EXPECT_EQ(peer.lastPath(), "/network/relay/wallet-write/status");
    // Equality here also shows that baseURL() is already in normalized form, which the direct
    // cache lookup further down depends on.
    EXPECT_EQ(record["base_url"], Json(peer.baseURL()));
    EXPECT_EQ(record["http_status"], Json(c.status));
    EXPECT_FALSE(record.contains("cache"));  // a fresh record
    if (c.ready) {
      EXPECT_FALSE(record.contains("reason"));
    } else {
      EXPECT_EQ(record["reason"], Json(c.reason));
    }
    // The stored copy carries this node's cache marker.
    auto cached = cachedWalletTransferPeerProbe(app_, peer.baseURL());
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ((*cached)["cache"]["status"], Json("hit"));
  }
}

// The peer sends its own "base_url" and "cache" to show that both are overridden, while fields the
// probe does not know, such as config_epoch, pass through.
TEST_F(PeerProbeTest, PeerAnswerIsKeptButCannotRenameItself) {
  StatusPeer peer(200, R"({"wallet_transfer_ready":true,"base_url":"https://evil.example/","relay":"r",)"
                       R"("cache":{"status":"hit","ttl_ms":5},"config_epoch":7})");
  auto [ready, record] = probeWalletTransferPeerFresh(app_, ctx(), peer.baseURL());
  EXPECT_TRUE(ready);
  EXPECT_EQ(record["base_url"], Json(peer.baseURL()));
  EXPECT_EQ(record["relay"], Json("r"));
  EXPECT_EQ(jsonText(record["config_epoch"]), "7");
  EXPECT_FALSE(record.contains("cache"));
}

// With no HTTP answer the record has no http_status, which is how a reader can tell a transport
// failure from a refusal by the peer.
TEST_F(PeerProbeTest, NoAnswerGivesTheTransportError) {
  std::string url = silentBaseURL();
  auto [ready, record] = probeWalletTransferPeerFresh(app_, ctx(), url);
  EXPECT_FALSE(ready);
  EXPECT_EQ(record["ok"], Json(false));
  EXPECT_FALSE(record.contains("http_status"));
  // Only the presence of a text is checked, because its wording comes from the transport.
  ASSERT_TRUE(record["reason"].is_string());
  EXPECT_FALSE(record["reason"].as_string().empty());
  // Failures are cached too.
  EXPECT_TRUE(cachedWalletTransferPeerProbe(app_, url).has_value());
}

// An empty string, blanks and a scheme other than HTTP all normalize to nothing. Both probes then
// answer before any request or store, with a record that has neither base_url nor cache marker.
TEST_F(PeerProbeTest, BlankURLStoresNothing) {
  for (std::string url : {"", "   ", "ftp://x/"}) {
    auto [ready, record] = probeWalletTransferPeerFresh(app_, ctx(), url);
    EXPECT_FALSE(ready);
    EXPECT_EQ(jsonText(record), R"({"ok":false,"reason":"peer_url_missing"})") << url;
    auto [ready2, record2] = probeWalletTransferPeer(app_, ctx(), url);
    EXPECT_FALSE(ready2);
    EXPECT_EQ(jsonText(record2), R"({"ok":false,"reason":"peer_url_missing"})") << url;
  }
  EXPECT_EQ(cacheSize(), 0u);
}

TEST_F(PeerProbeTest, CachedProbeServesWithinItsLifetime) {
  // A lifetime no step of this test comes near, so every read below is within it.
  env_.set("RELAY_WALLET_WRITE_PEER_CACHE_TTL", "10m");
  StatusPeer peer(200, R"({"wallet_transfer_ready":true})");
  // The URL is normalised: a trailing "/peer/ping" names the same relay.
  std::string spelled = "http://127.0.0.1:" + std::to_string(peer.port()) + "/peer/ping";
  auto [ready, fresh] = probeWalletTransferPeer(app_, ctx(), spelled);
  EXPECT_TRUE(ready);
  EXPECT_EQ(peer.calls(), 1);
  EXPECT_FALSE(fresh.contains("cache"));

  // A different spelling of the same relay has to find the entry stored by the first call, since
  // both normalize to one key.
  auto [again, hit] = probeWalletTransferPeer(app_, ctx(), peer.baseURL());
  EXPECT_TRUE(again);
  EXPECT_EQ(peer.calls(), 1);  // served from the cache
  EXPECT_EQ(hit["cache"]["status"], Json("hit"));
  ASSERT_TRUE(hit["cache"]["ttl_ms"].is_int());
  // ttl_ms is the time left rather than the configured lifetime, so it can be anything above zero
  // up to ten minutes, 600000 ms.
  EXPECT_LE(hit["cache"]["ttl_ms"].as_int(), 600000);
  EXPECT_GT(hit["cache"]["ttl_ms"].as_int(), 0);

  // The stored copy is marked as a miss with the whole lifetime, and changing a
  // returned copy leaves it alone.
  {
    std::lock_guard lock(app_.ledger->walletWritePeerCacheMu);
    auto& entry = app_.ledger->walletWritePeerCache.at(peer.baseURL());
    EXPECT_EQ(jsonText(entry.Payload->find("cache") ? *entry.Payload->find("cache") : Json()),
              R"({"status":"miss","ttl_ms":600000})");
  }
  hit["wallet_transfer_ready"] = false;
  // Still ready although the returned copy was just set to false, so the stored record was not
  // shared with the caller.
  EXPECT_TRUE(probeWalletTransferPeer(app_, ctx(), peer.baseURL()).first);

  // The fresh probe always asks.
  probeWalletTransferPeerFresh(app_, ctx(), peer.baseURL());
  // One call from the first probe and one from the fresh probe; the cached reads in between added
  // none.
  EXPECT_EQ(peer.calls(), 2);
}

TEST_F(PeerProbeTest, ExpiredEntryIsNotServed) {
  StatusPeer peer(200, R"({"wallet_transfer_ready":true})");
  // The stored record says not ready while the peer says ready, so a true result below can only
  // have come from asking the peer.
  storeWalletTransferPeerProbe(app_, peer.baseURL(), parse(R"({"wallet_transfer_ready":false})"));
  {
    std::lock_guard lock(app_.ledger->walletWritePeerCacheMu);
    // No sleep is needed: the lookup reads the clock later than this, and an expiry at or before
    // its reading counts as expired.
    app_.ledger->walletWritePeerCache.at(peer.baseURL()).ExpiresAt = std::chrono::steady_clock::now();
  }
  EXPECT_FALSE(cachedWalletTransferPeerProbe(app_, peer.baseURL()).has_value());
  EXPECT_TRUE(probeWalletTransferPeer(app_, ctx(), peer.baseURL()).first);
  EXPECT_EQ(peer.calls(), 1);
}

// Zero, negative, unreadable and empty values all fall back to the default of 5000 ms. The
// variable is read on every store, so one key can be overwritten again and again within the test.
TEST_F(PeerProbeTest, CacheLifetimeFromEnvironment) {
  struct Case {
    const char* value;
    int64_t ms;
  } cases[] = {{"250ms", 250}, {"2s", 2000}, {"0", 5000}, {"abc", 5000}, {"-1s", 5000}, {"", 5000}};
  for (auto c : cases) {
    env_.set("RELAY_WALLET_WRITE_PEER_CACHE_TTL", c.value);
    storeWalletTransferPeerProbe(app_, "https://a.example/", parse(R"({"x":1})"));
    std::lock_guard lock(app_.ledger->walletWritePeerCacheMu);
    const Json& stored = *app_.ledger->walletWritePeerCache.at("https://a.example/").Payload;
    EXPECT_EQ(jsonText(*stored.find("cache")), R"({"status":"miss","ttl_ms":)" + std::to_string(c.ms) + "}")
        << c.value;
  }
}

// Stores ten entries more than the limit, each under a new key, so every store past the limit has
// to evict. The last index is the limit plus nine: with a limit of 1024 that is p1033, the entry
// with the latest expiry and so the last choice for eviction.
TEST_F(PeerProbeTest, CacheIsBounded) {
  for (std::size_t i = 0; i < State::kPeerCacheMaxEntries + 10; ++i) {
    storeWalletTransferPeerProbe(app_, "https://p" + std::to_string(i) + ".example/", parse(R"({"x":1})"));
  }
  EXPECT_EQ(cacheSize(), State::kPeerCacheMaxEntries);
  // The newest entries stay; replacing an entry does not grow the cache.
  EXPECT_TRUE(cachedWalletTransferPeerProbe(app_, "https://p1033.example/").has_value());
  // The map is full here, and replacing a present key must neither evict nor add.
  storeWalletTransferPeerProbe(app_, "https://p1033.example/", parse(R"({"x":2})"));
  EXPECT_EQ(cacheSize(), State::kPeerCacheMaxEntries);
  // Without ledger state nothing is stored or found.
  frame::App bare;
  // An App without a ledger is accepted quietly: the store returns at once and the lookup finds
  // nothing.
  storeWalletTransferPeerProbe(bare, "https://a.example/", parse(R"({"x":1})"));
  EXPECT_FALSE(cachedWalletTransferPeerProbe(bare, "https://a.example/").has_value());
}

// Texts are trimmed before they are judged blank, so a code of one space is skipped and " C " is
// returned as "C". The fourth row pins the early end: an error object with only blank texts gives
// a blank reason even though "reasons" holds r1. An empty error object, or an error that is plain
// text, does let the search go on to "reasons".
TEST(WalletTransferResponseReason, FirstThatApplies) {
  struct Case {
    const char* answer;
    const char* reason;
  } cases[] = {
      {R"({"reason":"  quorum_unavailable "})", "quorum_unavailable"},
      {R"({"reason":"","error":{"code":" C ","message":"m"}})", "C"},
      {R"({"reason":null,"error":{"code":"","message":"backend down"}})", "backend down"},
      {R"({"error":{"code":" ","message":""},"reasons":["r1"]})", ""},
      {R"({"error":{},"reasons":["r1","r0"]})", "r1"},
      {R"({"error":"text","reasons":[""," r2 "]})", "r2"},
      {R"({"reasons":[]})", "wallet_transfer_not_ready"},
      {R"({})", "wallet_transfer_not_ready"},
  };
  for (auto c : cases) EXPECT_EQ(walletTransferResponseReason(parse(c.answer)), c.reason) << c.answer;
}

}  // namespace
}  // namespace meshd::ledger
