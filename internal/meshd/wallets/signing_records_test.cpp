#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/encoding.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/state.h"
#include "meshd/wallets/wallets_test_support.h"

namespace meshd::wallets {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

TEST(WalletSigningRecord, Usable) {
  struct Case {
    walletSigningRecord record;
    bool want;
  } cases[] = {
      {{"key", "ML-DSA-65", "qor-pq-v1"}, true},
      {{"key", "", ""}, true},
      {{"key", " ml-dsa-65 ", " qor-pq-v1 "}, true},
      {{"  ", "ML-DSA-65", "qor-pq-v1"}, false},
      {{"", "", ""}, false},
      {{"key", "PQ_MLDSA65", "qor-pq-v1"}, false},
      {{"key", "ML-DSA-87", "qor-pq-v1"}, false},
      {{"key", "ML-DSA-65", "QOR-PQ-V1"}, false},
      {{"key", "ML-DSA-65", "qor-pq-v2"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.record.usable(), c.want)
        << "'" << c.record.PublicKey << "' '" << c.record.Algorithm << "' '" << c.record.CryptoProfile << "'";
  }
}

TEST(WalletSigningRecord, CacheLifetimes) {
  frame::test_support::EnvGuard env;
  const frame::test_support::DurationSetting rows[] = {
      {"RELAY_WALLET_SIGNING_CACHE_TTL", std::nullopt, 2s, walletSigningCacheTTL},
      {"RELAY_WALLET_SIGNING_CACHE_TTL", "750ms", 750ms, walletSigningCacheTTL},
      {"RELAY_WALLET_SIGNING_CACHE_TTL", "0", 2s, walletSigningCacheTTL},
      {"RELAY_WALLET_SIGNING_CACHE_TTL", "-1s", 2s, walletSigningCacheTTL},
      {"RELAY_WALLET_SIGNING_CACHE_TTL", "soon", 2s, walletSigningCacheTTL},
      {"RELAY_WALLET_SIGNING_NEGATIVE_CACHE_TTL", std::nullopt, 250ms, walletSigningNegativeCacheTTL},
      {"RELAY_WALLET_SIGNING_NEGATIVE_CACHE_TTL", "1s", 1s, walletSigningNegativeCacheTTL},
      {"RELAY_WALLET_SIGNING_NEGATIVE_CACHE_TTL", "0ms", 250ms, walletSigningNegativeCacheTTL},
      {"RELAY_WALLET_SIGNING_NEGATIVE_CACHE_TTL", "250", 250ms, walletSigningNegativeCacheTTL},
  };
  frame::test_support::expectDurationSettings(env, rows);
}

class SigningRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connectWithState(app_, "wallets_signing");
    loader_ = [this](const platform::Context& ctx, const std::vector<std::string>& ids) {
      {
        std::lock_guard lock(mu_);
        loads_.push_back(ids);
      }
      return fetchWalletSigningRecordsDB(app_, ctx, ids);
    };
  }
  platform::Result<walletSigningRecords> fetch(const std::vector<std::string>& ids,
                                               std::chrono::nanoseconds positive = 1h,
                                               std::chrono::nanoseconds negative = 1h) {
    return fetchWalletSigningRecordsCached(app_, dbTestContext(), ids, positive, negative, loader_);
  }
  std::size_t loads() {
    std::lock_guard lock(mu_);
    return loads_.size();
  }
  std::size_t cacheSize() {
    std::lock_guard lock(app_.wallets->walletSigningCacheMu);
    return app_.wallets->walletSigningCache.size();
  }
  void insertKey(const TestWallet& w, const std::string& algorithm = "ML-DSA-65") {
    execSQL(app_,
            "INSERT INTO wallet_keys (wallet_id, sign_public_key, sign_public_key_algorithm, crypto_profile)"
            " VALUES ('" +
                w.walletID + "', '" + w.signKey + "', '" + algorithm + "', 'qor-pq-v1')");
  }

  frame::App app_;
  walletSigningLoader loader_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> loads_;
};

TEST_F(SigningRecordsTest, AnEmptyListAsksNothing) {
  frame::App noDB;  // a lookup would fail here
  auto r = fetchWalletSigningRecords(noDB, dbTestContext(), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  auto fails = fetchWalletSigningRecords(noDB, dbTestContext(), {std::string(32, 'A')});
  EXPECT_FALSE(fails);
}

TEST_F(SigningRecordsTest, RecordsAsStoredAndAbsentWallets) {
  const TestWallet a = testWallet(1), b = testWallet(2);
  insertKey(a, "ml-dsa-65");
  execSQL(app_, "INSERT INTO wallet_keys (wallet_id) VALUES ('" + b.walletID + "')");
  const std::string odd = "x\",}{\\'";  // no row can match; it must still travel safely
  auto r =
      fetchWalletSigningRecords(app_, dbTestContext(), {a.walletID, b.walletID, std::string(32, 'Z'), odd});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(a.walletID), (walletSigningRecord{a.signKey, "ml-dsa-65", "qor-pq-v1"}));
  EXPECT_TRUE(r->at(a.walletID).usable());
  // A key-less row is returned, and not usable.
  EXPECT_EQ(r->at(b.walletID), walletSigningRecord{});
  EXPECT_FALSE(r->at(b.walletID).usable());
}

// A usable record is decoded once, at its load; the cache hands out that one
// decoding, so a signature check does not decode the stored text again.
TEST_F(SigningRecordsTest, AUsableRecordCarriesItsKeyDecodedOnceThroughTheCache) {
  const TestWallet good = testWallet(1), bad = testWallet(2), other = testWallet(3);
  insertKey(good);
  execSQL(app_,
          "INSERT INTO wallet_keys (wallet_id, sign_public_key, sign_public_key_algorithm) VALUES ('" +
              bad.walletID + "', 'not a key!', 'ML-DSA-65'), ('" + other.walletID + "', '" + other.signKey +
              "', 'Ed25519')");
  const std::vector<std::string> ids{good.walletID, bad.walletID, other.walletID};
  auto first = fetch(ids);
  ASSERT_TRUE(first) << first.error().message();
  auto second = fetch(ids);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(loads(), 1u);

  const auto& key = first->at(good.walletID).DecodedKey;
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, traffic::decodeMLDSATransport(good.signKey));
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ((*key)->size(), frame::kMLDSA65PublicKeyBytes);
  EXPECT_EQ(second->at(good.walletID).DecodedKey, key) << "the cached decoding, not a new one";
  // A usable record whose text does not decode carries that answer.
  ASSERT_TRUE(first->at(bad.walletID).DecodedKey);
  EXPECT_FALSE(first->at(bad.walletID).DecodedKey->has_value());
  // An unusable record is never decoded.
  EXPECT_FALSE(first->at(other.walletID).usable());
  EXPECT_FALSE(first->at(other.walletID).DecodedKey);
}

// decodedKey() hands out the carried decoding and decodes the text only for a
// record that came without one (a registry row, a test loader).
TEST_F(SigningRecordsTest, ADecodedKeyIsTheCarriedOneElseTheTextDecoded) {
  const TestWallet a = testWallet(1), b = testWallet(2);
  const walletSigningRecord bare{a.signKey, "ML-DSA-65", ""};
  EXPECT_EQ(bare.decodedKey(), traffic::decodeMLDSATransport(a.signKey));
  EXPECT_FALSE((walletSigningRecord{"not a key!", "", ""}.decodedKey()));
  EXPECT_FALSE(walletSigningRecord{}.decodedKey());
  // The carried decoding answers, not the text: nothing is decoded again.
  walletSigningRecord carried{a.signKey, "", ""};
  carried.DecodedKey = std::make_shared<const std::optional<std::vector<std::uint8_t>>>(
      traffic::decodeMLDSATransport(b.signKey));
  EXPECT_EQ(carried.decodedKey(), traffic::decodeMLDSATransport(b.signKey));
  insertKey(a);
  auto loaded = fetch({a.walletID});
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->at(a.walletID).decodedKey(), traffic::decodeMLDSATransport(a.signKey));
}

TEST_F(SigningRecordsTest, NegativeEntriesSpareTheDatabaseForTheirLifetime) {
  const TestWallet known = testWallet(1), unknown = testWallet(2);
  insertKey(known);
  auto first = fetch({known.walletID, unknown.walletID});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 1u);
  ASSERT_EQ(loads(), 1u);

  // Registered meanwhile, but the negative entry answers until it expires.
  insertKey(unknown);
  auto again = fetch({unknown.walletID});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(loads(), 1u);

  // Short-lived negative entries: the next lookup after expiry loads only the
  // expired id and finds the new row.
  const TestWallet late = testWallet(3);
  ASSERT_TRUE(fetch({late.walletID}, 1h, 20ms));
  insertKey(late);
  std::this_thread::sleep_for(40ms);
  auto after = fetch({known.walletID, late.walletID}, 1h, 20ms);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 2u);
  ASSERT_EQ(loads(), 3u);
  EXPECT_EQ(loads_.back(), std::vector<std::string>{late.walletID});
}

TEST_F(SigningRecordsTest, PositiveEntriesHideAChangeForTheirLifetime) {
  const TestWallet w = testWallet(1);
  insertKey(w);
  // The entry lives 30 ms from its load. An update on a busy machine can take
  // longer than that, so the test holds the entry fresh while it changes the
  // row, and then lets it run out.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(fetch({w.walletID}, 30ms));
  const auto after = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(app_.wallets->walletSigningCacheMu);
    auto& entry = app_.wallets->walletSigningCache.at(w.walletID);
    EXPECT_GE(entry.ExpiresAt, before + 30ms);
    EXPECT_LE(entry.ExpiresAt, after + 30ms);
    entry.ExpiresAt = std::chrono::steady_clock::now() + 1h;
  }
  execSQL(app_, "UPDATE wallet_keys SET crypto_profile = 'changed'");
  auto cached = fetch({w.walletID}, 30ms);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->at(w.walletID).CryptoProfile, "qor-pq-v1");
  {
    std::lock_guard lock(app_.wallets->walletSigningCacheMu);
    app_.wallets->walletSigningCache.at(w.walletID).ExpiresAt = std::chrono::steady_clock::now();
  }
  auto fresh = fetch({w.walletID}, 30ms);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->at(w.walletID).CryptoProfile, "changed");
  EXPECT_EQ(loads(), 2u);
}

TEST_F(SigningRecordsTest, FailedLoadsAreNotCached) {
  int calls = 0;
  walletSigningLoader failing = [&](const platform::Context&, const std::vector<std::string>&) {
    ++calls;
    return platform::Result<walletSigningRecords>(
        platform::fail(platform::ErrorCode::Database, "wallet_keys unreadable"));
  };
  const std::vector<std::string> ids{std::string(32, 'Q')};
  for (int i = 0; i < 2; ++i) {
    auto r = fetchWalletSigningRecordsCached(app_, dbTestContext(), ids, 1h, 1h, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "wallet_keys unreadable");
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cacheSize(), 0u);

  // The database's own error on a node without the table.
  execSQL(app_, "DROP TABLE wallet_keys");
  auto r = fetchWalletSigningRecords(app_, dbTestContext(), ids);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("wallet_keys"), std::string::npos) << r.error().message();
}

TEST_F(SigningRecordsTest, ConcurrentMissesShareOneLoad) {
  const TestWallet w = testWallet(1);
  insertKey(w);
  std::atomic<int> running{0};
  walletSigningLoader slow = [&](const platform::Context& ctx, const std::vector<std::string>& ids) {
    running.fetch_add(1);
    std::this_thread::sleep_for(100ms);  // long enough for every asker to arrive
    return loader_(ctx, ids);
  };
  constexpr int kAskers = 8;
  std::barrier start(kAskers);
  std::vector<std::thread> askers;
  std::atomic<int> found{0};
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&, i] {
      // The same set in another order is the same load.
      std::vector<std::string> ids = i % 2 ? std::vector<std::string>{w.walletID, std::string(32, 'N')}
                                           : std::vector<std::string>{std::string(32, 'N'), w.walletID};
      start.arrive_and_wait();
      auto r = fetchWalletSigningRecordsCached(app_, dbTestContext(), ids, 1h, 1h, slow);
      if (r && r->size() == 1 && r->contains(w.walletID)) found.fetch_add(1);
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(found.load(), kAskers);
  EXPECT_EQ(loads(), 1u);
  EXPECT_EQ(running.load(), 1);
}

TEST_F(SigningRecordsTest, SweepAboveTheBoundDropsOnlyExpiredEntries) {
  auto ids = [](char prefix, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  const walletSigningRecords none;
  // Exactly at the bound nothing is swept, expired or not.
  storeWalletSigningRecords(app_, ids('e', kWalletSigningCacheSweepAbove), none, 1h, 1ns);
  std::this_thread::sleep_for(1ms);
  EXPECT_EQ(cacheSize(), kWalletSigningCacheSweepAbove);
  // Above it the expired entries go, and the live ones stay.
  storeWalletSigningRecords(app_, ids('l', 10), none, 1h, 1h);
  EXPECT_EQ(cacheSize(), 10u);
  // Live entries above the bound are never evicted.
  storeWalletSigningRecords(app_, ids('m', kWalletSigningCacheSweepAbove), none, 1h, 1h);
  EXPECT_EQ(cacheSize(), kWalletSigningCacheSweepAbove + 10);
}

}  // namespace
}  // namespace meshd::wallets
