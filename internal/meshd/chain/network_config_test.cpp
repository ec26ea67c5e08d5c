/*
 * Checks the configuration records at three levels: the pure builders with documents written in
 * the test, the cache and flight group with threads, and whole reads against a test database. The
 * fixture clears the environment switches and sets fixed committee figures, on which the expected
 * numbers rest. The database tests connect the app and create its chain state first, then insert
 * rows and compare the cached with the freshly built record.
 */
#include "meshd/chain/network_config.h"

#include <gtest/gtest.h>

#include "meshd/frame/hot_caches.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "meshd/chain/chain_test_support.h"
#include "meshd/chain/state.h"
#include "meshd/frame/env_test_support.h"

namespace meshd::chain {
namespace {

using namespace test_support;

// The empty answer isn't authoritative, so the membership given in the test is left as written.
RegistryRelayMembership noRegistry(const TextList&) {
  return {};
}

class NetworkConfigTest : public ::testing::Test {
 protected:
  // Switches set in the surrounding environment would change the finality, write and URL results,
  // so they are removed before each test. The configured committee of 7 with a threshold of 5 is
  // the base of the size tables below.
  void SetUp() override {
    for (auto k : {"RELAY_LEDGER_PRODUCTION_FINALITY", "RELAY_LEDGER_CERTIFIED_WRITES",
                   "RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "RELAY_HOT_CONFIG_CACHE_TTL", "RELAY_PUBLIC_URL",
                   "APP_URL", "LOCAL_URL"}) {
      env_.unset(k);
    }
    app_.cfg.FastFinance.CommitteeSize = 7;
    app_.cfg.FastFinance.CommitteeThreshold = 5;
    app_.cfg.FastFinance.BudgetLeaseMaxQOR = "25";
  }
  // Runs protocolConfigRecord without a database, on a row of epoch 3. The default behind it knows
  // one relay, a.example, so that relay in a result shows that the default membership was used.
  // The fractional second in the time is there to be dropped.
  Json record(std::string policy, std::string membership,
              std::function<RegistryRelayMembership(const TextList&)> reg = noRegistry) {
    activeConfigRow row{3, "network_config_abc", std::move(policy), std::move(membership),
                        "2025-01-02 03:04:05.5+00"};
    return protocolConfigRecord(row, defaultNetworkConfigFrom(app_, {"https://a.example/"}, 0), reg);
  }
  frame::test_support::EnvGuard env_;
  frame::App app_;
};

TEST_F(NetworkConfigTest, CommitteeSizeAndThresholdByRelayCount) {
  struct Case {
    // Covers each branch: 0 keeps the configured figures, 1 and 2 need all relays, 3 and 4 cut
    // both figures to the count, 6 cuts only the size, and 12 exceeds the committee and changes
    // nothing.
    int64_t n, size, threshold;
  } cases[] = {{0, 7, 5}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {6, 6, 5}, {12, 7, 5}};
  for (auto c : cases) {
    Json p = defaultFastFinancePolicy(app_, c.n, 0);
    EXPECT_EQ(p["committee_size"], Json(c.size)) << c.n;
    EXPECT_EQ(p["committee_threshold"], Json(c.threshold)) << c.n;
    EXPECT_EQ(p["sync_threshold"], Json(c.threshold)) << c.n;
    EXPECT_EQ(p["financial_finality"]["threshold"], Json(c.threshold)) << c.n;
  }
  Json p = defaultFastFinancePolicy(app_, 3, 4);
  EXPECT_EQ(p["mode"], Json("shadow"));
  EXPECT_EQ(p["config_epoch"], Json(4));
  EXPECT_EQ(p["max_instant_budget_qor"], Json("25"));  // falls back to the lease maximum
  EXPECT_EQ(p["financial_finality"]["certificate_apply_required"], Json(true));
  // Fixes the number of keys, so adding or dropping one in the policy has to be repeated here.
  EXPECT_EQ(p.size(), 25u);
}

// The committee follows from the peer list alone. In the first case commas, a semicolon and a path
// are mixed and this node is named twice, yet three relays remain. In the last case the node has
// no URL of its own and only the two known peers count.
TEST_F(NetworkConfigTest, NodeWithoutConfigurationTakesItsCommitteeFromTheSyncPeers) {
  struct Case {
    const char* self;
    const char* known;
    std::string relays;
    int64_t size, threshold;
  } cases[] = {
      {"https://self.example", "b.example, c.example; self.example/peer/ping",
       R"(["https://b.example/","https://c.example/","https://self.example/"])", 3, 3},
      {"https://self.example", "b.example", R"(["https://b.example/","https://self.example/"])", 2, 2},
      {"https://self.example", "", R"(["https://self.example/"])", 1, 1},
      {"", "b.example c.example", R"(["https://b.example/","https://c.example/"])", 2, 2},
  };
  for (const auto& c : cases) {
    env_.set("RELAY_PUBLIC_URL", c.self);
    env_.set("KNOWN_PEERS", c.known);
    // No pool is connected in this test, so the build ends at the local default.
    Json rec = buildActiveNetworkConfig(app_, ctx());
    std::string label = std::string(c.self) + " + " + c.known;
    EXPECT_EQ(rec["status"], Json("bootstrap_fallback")) << label;
    for (auto key : {"active_relays", "sync_relays", "financial_nodes"}) {
      EXPECT_EQ(jsonText(rec[key]), c.relays) << label << " " << key;
    }
    EXPECT_EQ(jsonText(rec["membership"]["financial_validators"]), c.relays) << label;
    EXPECT_EQ(rec["policy"]["committee_size"], Json(c.size)) << label;
    EXPECT_EQ(rec["policy"]["committee_threshold"], Json(c.threshold)) << label;
    // The snapshot must list the same relays as the record, since both draw on
    // ledgerFallbackActiveRelays.
    EXPECT_EQ(jsonText(ledgerMembershipSnapshot(app_, ctx())["active_relays"]), c.relays) << label;
  }
}

TEST_F(NetworkConfigTest, TheThreeForms) {
  // Passed in reverse order to show that the record sorts its relays.
  Json def = defaultNetworkConfigFrom(app_, {"https://b.example/", "https://a.example/"}, 0);
  EXPECT_EQ(def.size(), 13u);
  EXPECT_EQ(def["status"], Json("bootstrap_fallback"));
  EXPECT_EQ(def["source"], Json("local_protocol_default"));
  EXPECT_EQ(def["config_hash"], Json("local_protocol_default"));
  EXPECT_EQ(jsonText(def["active_relays"]), R"(["https://a.example/","https://b.example/"])");
  EXPECT_EQ(def["membership"]["two_relay_special_case"], Json(true));
  // Two relays give a threshold of 2 although 5 is configured.
  EXPECT_EQ(def["membership"]["quorum_policy"]["financial_threshold"], Json(2));
  // The default says nothing about financial writes, so a reader can't expect the key in each
  // form.
  EXPECT_FALSE(def.contains("financial_writes"));

  Json broken = protocolConfigBroken(kReasonActiveMissing);
  EXPECT_EQ(broken.size(), 18u);
  EXPECT_EQ(broken["ok"], Json(false));
  EXPECT_TRUE(broken["config_epoch"].is_null());
  EXPECT_EQ(broken["financial_writes"], Json("blocked"));
  EXPECT_EQ(broken["accept_user_writes"], Json(false));
  EXPECT_EQ(broken["traffic_policy"]["schema"], Json("orvek.relay.traffic_policy.v1"));

  Json rec =
      record(R"({"network_id":" n1 ","protocol_version":3,"shard_count":"8"})",
             R"({"active_relays":["b.example","https://a.example/peer"],"sync_participants":["a.example"]})");
  EXPECT_EQ(rec.size(), 34u);
  EXPECT_EQ(rec["status"], Json("active"));
  EXPECT_EQ(rec["network_id"], Json("n1"));
  EXPECT_EQ(rec["protocol_version"], Json(3));
  EXPECT_EQ(rec["shard_count"], Json(8));
  EXPECT_EQ(rec["activated_at"], Json("2025-01-02T03:04:05+00:00"));
  EXPECT_EQ(jsonText(rec["active_relays"]), R"(["https://a.example/","https://b.example/"])");
  EXPECT_EQ(jsonText(rec["sync_relays"]), R"(["https://a.example/"])");
  EXPECT_EQ(rec["sync_participant_count"], Json(1));
  // The stored policy has neither a finality document nor a mode, which leaves an empty mode and
  // not "shadow".
  EXPECT_EQ(rec["financial_finality"], Json::obj({{"mode", ""}}));
  EXPECT_EQ(rec["faucet_policy"], defaultFaucetPolicy());
  EXPECT_EQ(rec["membership_source"], Json("network_config"));
}

// An empty policy takes the default policy whole, so its "shadow" finality shows at the top too.
// network_id stays empty because the default has none to give.
TEST_F(NetworkConfigTest, EmptyStoredDocumentsTakeTheLocalDefaults) {
  Json rec = record("{}", "{}");
  EXPECT_EQ(rec["policy"]["mode"], Json("shadow"));
  EXPECT_EQ(jsonText(rec["policy"]["commit_levels"]), R"(["instant","budgeted","majority","final"])");
  EXPECT_EQ(rec["network_id"], Json(""));
  EXPECT_EQ(jsonText(rec["active_relays"]), R"(["https://a.example/"])");
  EXPECT_EQ(rec["financial_finality"]["mode"], Json("shadow"));
}

TEST_F(NetworkConfigTest, StoredDocumentsThatAreNotObjectsBreakTheConfiguration) {
  // Each pair has one unusable document beside a valid empty one, so either side alone must be
  // enough to break the record. The text null is valid JSON but still no object.
  for (auto [policy, membership] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "{}"}, {"{}", "\"x\""}, {"not json", "{}"}, {"{}", "null"}}) {
    Json rec = record(policy, membership);
    EXPECT_EQ(rec["status"], Json("broken")) << policy << " " << membership;
    EXPECT_EQ(rec["reason"], Json(kReasonActiveInvalid));
  }
}

TEST_F(NetworkConfigTest, SwitchesAndFlags) {
  struct Case {
    std::string syncPolicy;
    // The pairs that look alike are the point: "0" as text is a flag and turns writes off, while
    // the number 0 and the text "no" aren't flags and leave the default of true.
    bool accept;
  } cases[] = {{R"({"accept_user_writes":"no"})", true},     {R"({"accept_user_writes":"0"})", false},
               {R"({"accept_user_writes":false})", false},   {R"({"accept_user_writes":0})", true},
               {R"({"accept_user_writes":"False"})", false}, {"{}", true}};
  for (const auto& c : cases) {
    Json rec = record(R"({"mode":"x","sync_policy":)" + c.syncPolicy + "}", "{}");
    EXPECT_EQ(rec["accept_user_writes"], Json(c.accept)) << c.syncPolicy;
  }

  // The stored finality says shadow, so any "production" in the result can come only from the
  // environment switch.
  std::string shadow = R"({"financial_finality":{"mode":"shadow"}})";
  env_.set("RELAY_LEDGER_PRODUCTION_FINALITY", "true");
  Json rec = record(shadow, "{}");
  EXPECT_EQ(rec["financial_finality"]["mode"], Json("production"));
  EXPECT_EQ(rec["financial_finality"]["certified_apply_required"], Json(true));
  // The override must stay out of the stored policy, which is returned beside it.
  EXPECT_EQ(rec["policy"]["financial_finality"]["mode"], Json("shadow"));
  // Production mode alone doesn't open financial writes; both certified switches are still unset
  // at this point.
  EXPECT_EQ(rec["financial_writes"], Json("blocked_until_certified_apply"));
  env_.set("RELAY_LEDGER_CERTIFIED_WRITES", "1");
  // "on" is accepted here because the environment reader has its own rules; parseFlagText would
  // not take it.
  env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "on");
  EXPECT_EQ(record(shadow, "{}")["financial_writes"], Json("certified_apply_enabled"));
}

// The answer is authoritative only when relay rows exist and each configured relay has one,
// whatever its status. A suspended a.example is known, so the answer counts and is empty;
// c.example has no row, so the list containing a.example is returned but doesn't count. With
// nothing configured, the rows alone decide.
TEST_F(NetworkConfigTest, RegistryMembershipRules) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Rows rows;
    TextList configured;
    bool authoritative;
    TextList relays;
  } cases[] = {
      {"no relay rows", {}, {"https://a.example/"}, false, {}},
      {"all known, none active", {{"a.example", "suspended"}}, {"https://a.example/"}, true, {}},
      {"unknown configured relay",
       {{"a.example", "active"}},
       {"https://a.example/", "c.example"},
       false,
       {"https://a.example/"}},
      {"empty configured list",
       {{"b.example", "active"}, {"a.example", "pending"}},
       {},
       true,
       {"https://b.example/"}},
  };
  for (const auto& c : cases) {
    auto got = registryRelayMembershipFromRows(c.rows, c.configured);
    EXPECT_EQ(got.authoritative, c.authoritative) << c.name;
    EXPECT_EQ(got.relays, c.relays) << c.name;
  }
  // Known but empty must break the record even though the stored membership names a relay.
  auto none = [](const TextList&) { return RegistryRelayMembership{{}, true}; };
  EXPECT_EQ(record("{}", R"({"active_relays":["a.example"]})", none)["reason"], Json(kReasonRegistryEmpty));
  auto two = [](const TextList&) {
    return RegistryRelayMembership{{"https://x.example/", "https://y.example/"}, true};
  };
  // The registry's two relays replace the empty stored list and reach the validators too, and the
  // two-relay flag is worked out for the new list.
  Json rec = record("{}", R"({"active_relays":[]})", two);
  EXPECT_EQ(rec["membership_source"], Json("network_registry"));
  EXPECT_EQ(rec["membership"]["two_relay_special_case"], Json(true));
  EXPECT_EQ(jsonText(rec["financial_validators"]), R"(["https://x.example/","https://y.example/"])");
}

TEST_F(NetworkConfigTest, CacheCopiesAndSingleFlight) {
  Json d = Json::obj({{"a", Json::obj({{"b", 1}})}});
  // Read before the stores: an entry stored afterwards for 5 s is fresh at this
  // time however long the steps between take.
  const auto before = std::chrono::system_clock::now();
  // A lifetime of zero leaves nothing to hit, not even at a time before the store.
  frame::storeActiveNetworkConfig(&app_, d, std::chrono::nanoseconds(0));
  EXPECT_FALSE(frame::cachedActiveNetworkConfig(&app_, before));
  frame::storeActiveNetworkConfig(&app_, d, std::chrono::seconds(5));
  // Changing the source after the store, and further down the returned hit, must not reach the
  // entry; otherwise one caller's "cache" marker would show up in another's record.
  d["a"]["b"] = 2;
  auto hit = frame::cachedActiveNetworkConfig(&app_, before);
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["a"]["b"], Json(1));
  (*hit)["cache"] = "changed";
  EXPECT_FALSE(frame::cachedActiveNetworkConfig(&app_, before)->contains("cache"));
  // Six seconds ahead is past the five-second lifetime, which tests expiry without waiting.
  EXPECT_FALSE(
      frame::cachedActiveNetworkConfig(&app_, std::chrono::system_clock::now() + std::chrono::seconds(6)));

  // Every asker that arrives while the first build runs shares it. An asker the
  // scheduler starts only after the build was let go may build again: that is a
  // later miss, not a concurrent one, and it gets the value of its own flight.
  frame::SingleFlight<int, std::shared_ptr<const Json>> group;
  // builds counts only the builds begun before the release, and arrived tells the main thread when
  // all eight askers are running.
  std::atomic<int> builds{0}, arrived{0};
  std::atomic<bool> release{false};
  std::mutex mu;
  std::shared_ptr<const Json> firstValue;
  std::set<const Json*> laterValues;
  std::vector<std::shared_ptr<const Json>> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ++arrived;
      results[i] = group.run(0, [&] {
        // Read once at the start of the build, which decides whether this is the first flight or a
        // later one. The first then holds its flight open until the release, so that others can
        // join it.
        const bool later = release;
        if (!later) {
          ++builds;
          while (!release) std::this_thread::yield();
        }
        auto v = std::make_shared<const Json>(Json::obj({{"ok", true}}));
        // Later flights may finish on several threads, so the set and the first value are guarded.
        // The pointers in the set stay distinct because the results vector keeps each value alive
        // until the comparison.
        std::lock_guard lock(mu);
        if (later) {
          laterValues.insert(v.get());
        } else {
          firstValue = v;
        }
        return v;
      });
    });
  }
  while (builds == 0 || arrived < 8) std::this_thread::yield();
  // arrived is raised just before group.run, so having arrived doesn't yet mean having joined. The
  // pause gives the threads time to get in; a late one is still covered by laterValues.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds, 1);
  ASSERT_TRUE(firstValue);
  int shared = 0;
  for (const auto& r : results) {
    if (r == firstValue) {
      ++shared;
    } else {
      EXPECT_TRUE(laterValues.contains(r.get()));
    }
  }
  // The builder itself holds the first value, so two holders are needed to prove that another
  // asker shared it.
  EXPECT_GE(shared, 2) << "no asker joined the running build";
}

TEST_F(NetworkConfigTest, CacheTimeAndMarkers) {
  struct Case {
    const char* value;
    // Zero, a negative duration and a text that is no duration all give the 5000 ms default; only
    // 250ms is taken as set.
    int64_t ms;
  } cases[] = {{"0", 5000}, {"-1s", 5000}, {"soon", 5000}, {"250ms", 250}};
  for (auto c : cases) {
    env_.set("RELAY_HOT_CONFIG_CACHE_TTL", c.value);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(hotConfigCacheTTL()).count(), c.ms)
        << c.value;
  }
  env_.unset("RELAY_HOT_CONFIG_CACHE_TTL");
  // Without a database: the local default, cached.
  app_.chain = newState(app_);
  // The first call builds and reports a miss with its lifetime, and the second finds the stored
  // record. A hit carries no ttl_ms.
  Json first = activeNetworkConfig(app_, ctx());
  EXPECT_EQ(first["status"], Json("bootstrap_fallback"));
  EXPECT_EQ(first["cache"], Json::obj({{"status", "miss"}, {"ttl_ms", 5000}}));
  EXPECT_EQ(activeNetworkConfig(app_, ctx())["cache"], Json::obj({{"status", "hit"}}));
  // The direct build must stay unmarked even while a cached record exists.
  EXPECT_FALSE(buildActiveNetworkConfig(app_, ctx()).contains("cache"));
  Json policy = policyFromActiveConfig(app_, ctx());
  EXPECT_EQ(policy["source"], Json("local_protocol_default"));
  EXPECT_EQ(policy["config_hash"], Json("local_protocol_default"));
  EXPECT_EQ(policy["mode"], Json("shadow"));
}

TEST_F(NetworkConfigTest, DatabaseWithoutActiveRowIsBrokenAndNeverCached) {
  connect(app_, "netconfig_unit");
  app_.cfg.DB.Configured = true;
  app_.chain = newState(app_);
  // Asked twice because a stored broken record would show only on the second call, as a hit.
  for (int i = 0; i < 2; ++i) {
    Json rec = activeNetworkConfig(app_, ctx());
    EXPECT_EQ(rec["reason"], Json(kReasonActiveMissing));
    EXPECT_EQ(rec["cache"]["status"], Json("miss"));
  }
  // The stored membership names only a.example, but the registry rows hold two active relays. Both
  // being listed afterwards shows that the registry's answer replaced the stored one.
  execSQL(app_,
          "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json) "
          "VALUES (2, 'h2', '{\"shard_count\": 2}', '{\"active_relays\": [\"a.example\"]}');"
          "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (2, 'h2');"
          "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
          "base_url, "
          "status) VALUES ('n1', 'relay', 'o', 'w', 'k', 'https://a.example', 'active'), "
          "('n2', 'relay', 'o', 'w', 'k', 'https://b.example/', 'active');");
  Json rec = activeNetworkConfig(app_, ctx());
  EXPECT_EQ(rec["status"], Json("active"));
  EXPECT_EQ(rec["config_epoch"], Json(2));
  EXPECT_EQ(rec["membership_source"], Json("network_registry"));
  EXPECT_EQ(jsonText(rec["active_relays"]), R"(["https://a.example/","https://b.example/"])");
  execSQL(app_, "UPDATE network_config_records SET policy_json = '[1]'");
  // Built directly because the sound record read just before may still be in the cache and would
  // hide the changed row.
  EXPECT_EQ(buildActiveNetworkConfig(app_, ctx())["reason"], Json(kReasonActiveInvalid));
}

// An asker that joins a build which runs out of its builder's time (no
// connection was to be had before that deadline) reads the record itself in
// its own time, instead of taking the builder's broken one for the network's.
TEST_F(NetworkConfigTest, AnAskerJoiningABuildThatRanOutOfItsBuildersTimeReadsForItself) {
  auto url = platform::db::testing::freshDatabase("netconfig_shared_miss");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  platform::db::PoolOptions one;
  // With a single connection, holding it blocks the builder and the asker alike, which makes the
  // builder's timeout certain.
  one.max_conns = 1;
  auto pool = platform::db::Pool::create(*url, one);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  app_.pool = std::move(*pool);
  app_.cfg.DB.Configured = true;
  app_.chain = newState(app_);
  execSQL(app_,
          "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json) "
          "VALUES (2, 'h2', '{}', '{\"active_relays\": [\"https://a.example/\"]}');"
          "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (2, 'h2');");
  // The pool's one connection is held past the builder's deadline.
  auto held = app_.hotPool()->acquire(ctx());
  ASSERT_TRUE(held.has_value());
  Json builderGot, askerGot;
  // The builder starts first and has 400 ms. The asker starts at about 150 ms and joins the
  // running build, which gives up at about 400 ms. The connection is released at about 800 ms,
  // when only the asker still has time to use it.
  std::thread builder(
      [&] { builderGot = activeNetworkConfig(app_, platform::Context().with_timeout(400ms)); });
  std::this_thread::sleep_for(150ms);
  std::thread asker([&] { askerGot = activeNetworkConfig(app_, ctx()); });
  std::this_thread::sleep_for(650ms);
  held->release();
  builder.join();
  asker.join();
  // The builder keeps the broken record that its own deadline caused.
  EXPECT_EQ(builderGot["ok"], Json(false)) << jsonText(builderGot);
  EXPECT_EQ(builderGot["cache"]["status"], Json("miss"));
  EXPECT_EQ(askerGot["status"], Json("active")) << jsonText(askerGot);
  EXPECT_EQ(askerGot["config_epoch"], Json(2));
  // The asker reports a miss, as its record came from its own read and not from the cache.
  EXPECT_EQ(askerGot["cache"]["status"], Json("miss"));
  // The sound record is the one kept.
  EXPECT_EQ(activeNetworkConfig(app_, ctx())["cache"], Json::obj({{"status", "hit"}}));
}

}  // namespace
}  // namespace meshd::chain
