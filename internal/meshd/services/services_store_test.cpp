// The registry's stores over a real database: the event writer, the replay
// guard, challenge pruning, and the bounded resolve cache.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/timefmt.h"
#include "meshd/services/routes/challenges.h"
#include "meshd/services/events.h"
#include "meshd/services/replay_guard.h"
#include "meshd/services/resolve_cache.h"
#include "meshd/services/signing.h"
#include "meshd/services/state.h"

namespace meshd::services {
namespace {

using frame::test_support::dbTestContext;
using frame::test_support::execSQL;
using frame::test_support::rowsText;

// Every test gets its own app_ and service state. Several checks read whole tables, so they hold
// only if the connected database starts without another test's rows: the row that the replay test
// inserts would also match the event writer test's query on relay_sync_events.
class ServiceRegistryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    frame::test_support::connect(app_, "services_store");
    // The constructor reads the environment for the agent client and the TXT resolver, so a later
    // change to those settings does not reach this state.
    app_.services = newState();
  }
  // Gives the result as one text, with "|" between columns, ";" between rows and t or f for
  // booleans, which is the form of the expected strings below.
  std::string q(const std::string& sql) { return rowsText(*app_.hotPool(), sql); }
  frame::App app_;
};

TEST_F(ServiceRegistryStore, EventWriterStoresOneEventAndOneSyncEventPerHash) {
  serviceRegistryEventFields f;
  f.ServiceID = "orvek.telegram";
  f.PublisherWalletID = std::string(32, 'W');
  f.Payload = Json::obj({{"service_id", "orvek.telegram"}, {"note", "a<b"}});
  f.Signature = "c2ln";
  const auto ctx = dbTestContext();
  std::string hash;
  // Both passes append the same event, each in its own committed transaction. The hash comes from
  // type, payload and signature alone, so the second append must succeed with the same id and add
  // no row.
  for (int i = 0; i < 2; ++i) {
    auto conn = app_.hotPool()->acquire(ctx);
    ASSERT_TRUE(conn);
    auto tx = conn->begin(ctx);
    ASSERT_TRUE(tx);
    auto h = serviceRegistryAppendEvent(ctx, *tx, "SERVICE_REGISTER", "svc_x", f);
    ASSERT_TRUE(h) << h.error().message();
    hash = *h;
    ASSERT_TRUE(tx->commit(ctx));
  }
  EXPECT_EQ(hash, *serviceRegistryEventHash("SERVICE_REGISTER", f.Payload, "c2ln"));
  EXPECT_EQ(q("SELECT event_hash, service_uid, agent_id IS NULL, status, applied_at IS NOT NULL FROM "
              "service_registry_events"),
            hash + "|svc_x|t|applied|t");
  // The sync event takes the same hash as its id, and its stored payload carries a source key that
  // f.Payload does not have. A single row in the result shows that the repeat added none here
  // either.
  EXPECT_EQ(
      q("SELECT event_id, entity_type, entity_id, origin_signature, payload_canonical_json::jsonb->>'source'"
        " FROM relay_sync_events WHERE entity_type = 'service_registry'"),
      hash + "|service_registry|svc_x|c2ln|service_registry");
  // A payload without a JSON form has no hash and writes nothing.
  {
    auto conn = app_.hotPool()->acquire(ctx);
    auto tx = conn->begin(ctx);
    serviceRegistryEventFields bad = f;
    bad.Payload = Json::obj({{"x", std::numeric_limits<double>::quiet_NaN()}});
    EXPECT_FALSE(serviceRegistryAppendEvent(ctx, *tx, "SERVICE_UPDATE", "svc_x", bad));
    // The failed append must leave the transaction usable, so the commit still succeeds and the
    // count below stays at 1.
    EXPECT_TRUE(tx->commit(ctx));
  }
  EXPECT_EQ(q("SELECT count(*) FROM service_registry_events"), "1");
}

TEST_F(ServiceRegistryStore, ReplayGuardRefusesUsedSignaturesStaleAndOldCreated) {
  // Seeds an event that came from another node, so the guard has to find signatures that reached
  // this relay through sync as well as its own.
  execSQL(
      app_,
      "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
      " payload_canonical_json, payload_hash, origin_node_id, origin_signature, schema_version, applied_at)"
      " VALUES ('ev_peer', 'SERVICE_AGENT_ALLOW', 'service_registry', 'svc:a', now(), '{}', 'h', 'peer',"
      " 'peerSignature', 1, now())");
  const auto ctx = dbTestContext();
  auto conn = app_.hotPool()->acquire(ctx);
  auto tx = conn->begin(ctx);
  auto used = serviceRegistryCheckSignatureUnusedTx(ctx, *tx, "peerSignature");
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().Code, "SERVICE_SIGNATURE_REPLAYED");
  EXPECT_EQ(used.error().Status, 409);
  EXPECT_TRUE(serviceRegistryCheckSignatureUnusedTx(ctx, *tx, "freshSignature"));

  const int64_t now = frame::unixNow();
  struct row {
    int64_t created;
    bool fresh;
  };
  // The same instant is accepted in seconds, milliseconds or microseconds. An age of 299 seconds
  // passes, while 400 seconds either way fails, as does a millisecond value 600 seconds old. The
  // 12 is a time long past in any of these units.
  const row cases[] = {
      {now, true},        {now - 299, true},     {now - 400, false},          {now + 400, false},
      {now * 1000, true}, {now * 1000000, true}, {(now - 600) * 1000, false}, {12, false}};
  for (const auto& c : cases)
    EXPECT_EQ(serviceRegistryCheckFreshCreated(c.created, "created").has_value(), c.fresh) << c.created;
  // With no earlier time stored, any created value passes. Otherwise it must be strictly later:
  // against a stored 10, 11 passes while 10 and 9 fail.
  EXPECT_TRUE(serviceRegistryCheckLaterCreated(11, Json()));
  EXPECT_TRUE(serviceRegistryCheckLaterCreated(11, Json(int64_t{10})));
  EXPECT_FALSE(serviceRegistryCheckLaterCreated(10, Json(int64_t{10})));
  EXPECT_FALSE(serviceRegistryCheckLaterCreated(9, Json(int64_t{10})));
}

TEST_F(ServiceRegistryStore, PruningDropsOnlyOldChallengeRowsInBatches) {
  // Five challenge rows are older than the cutoff. The success row is just as old and shares the
  // id old1, so it shows that status decides, and the new challenge shows that age does.
  execSQL(
      app_,
      "INSERT INTO service_registry_health_checks (agent_id, service_uid, checked_at, status, challenge_id)"
      " SELECT 'agent_a', 'svc_a', now() - interval '2 days', 'challenge', 'old' || g FROM "
      "generate_series(1, 5) g;"
      " INSERT INTO service_registry_health_checks (agent_id, service_uid, checked_at, status, challenge_id)"
      " VALUES ('agent_a', 'svc_a', now() - interval '2 days', 'success', 'old1'),"
      " ('agent_a', 'svc_a', now(), 'challenge', 'new')");
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24);
  auto first = pruneServiceRegistryChallenges(app_, dbTestContext(), cutoff, 3);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 3);
  // With a batch limit of 3, the five old rows go as 3, then 2, then 0, so a caller can repeat the
  // call until it returns 0.
  EXPECT_EQ(*pruneServiceRegistryChallenges(app_, dbTestContext(), cutoff, 3), 2);
  EXPECT_EQ(*pruneServiceRegistryChallenges(app_, dbTestContext(), cutoff, 3), 0);
  EXPECT_EQ(q("SELECT status, challenge_id FROM service_registry_health_checks ORDER BY checked_at"),
            "success|old1;challenge|new");
}

TEST_F(ServiceRegistryStore, ResolveCacheIsBoundedAndKeyedByEveryParameter) {
  frame::test_support::EnvGuard env;
  // A long lifetime keeps entries from expiring during the size checks, so the bound alone removes
  // them.
  env.set("RELAY_SERVICE_RESOLVE_CACHE_TTL", "60s");
  const Json answer = Json::obj({{"status", "ok"}});
  const std::string a = serviceRegistryResolveCacheKey(" orvek.telegram ", Json::obj({{"limit", "2"}}));
  const std::string b =
      serviceRegistryResolveCacheKey("orvek.telegram", Json::obj({{"limit", "2"}, {"x", "1"}}));
  EXPECT_NE(a, b);
  EXPECT_EQ(a, std::string("orvek.telegram") + '\0' + R"({"limit":"2"})");
  // Stores 1074 keys, k0 to k1073, against a limit of 1024. The newest must survive, and k1000
  // below is among the last 74 stored, far from the entries that expire first.
  for (size_t i = 0; i < kServiceResolveCacheMaxEntries + 50; ++i)
    storeServiceRegistryResolve(app_, "k" + std::to_string(i), answer);
  EXPECT_EQ(serviceRegistryResolveCacheSize(app_), kServiceResolveCacheMaxEntries);
  EXPECT_TRUE(cachedServiceRegistryResolve(app_, "k" + std::to_string(kServiceResolveCacheMaxEntries + 49)));
  // A hit is a copy: changing it leaves the cache alone.
  auto hit = cachedServiceRegistryResolve(app_, "k1000");
  ASSERT_TRUE(hit);
  (*hit)["status"] = "changed";
  EXPECT_EQ(*cachedServiceRegistryResolve(app_, "k1000"), answer);
  invalidateServiceRegistryResolveCache(app_);
  EXPECT_EQ(serviceRegistryResolveCacheSize(app_), 0u);
  // The new lifetime must apply to the same App, so it cannot be fixed when the state is built.
  // The 20 ms sleep is well past the 1 ms lifetime.
  env.set("RELAY_SERVICE_RESOLVE_CACHE_TTL", "1ms");
  storeServiceRegistryResolve(app_, "short", answer);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(cachedServiceRegistryResolve(app_, "short"));
}

}  // namespace
}  // namespace meshd::services
