/*
 * Tests the readiness record from its reason list and local checks through the verdict to the
 * cache in front of it. The fixture clears the environment settings that steer these and starts
 * from a bare App, and each test adds the piece it is about: a file as the verifier program, a
 * database, a ledger state or a stub peer. Cache tests mostly move the stored expiry by hand,
 * under its mutex, instead of waiting. Verdict tests hand chosen codes straight to the finishing
 * step, which reaches the ready and forwarding branches without a fully working node.
 */
#include "meshd/ledger/readiness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/env_test_support.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/certified_test_support.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/ledger_test_support.h"
#include "meshd/ledger/state.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

// Must match kCertifiedWalletTables in readiness.cpp name for name and in order, since
// missing_tables is compared with it as a whole. A table added there has to be added here.
const std::vector<std::string> kCertifiedTables = {"wallet_keys",
                                                   "ttx",
                                                   "minting",
                                                   "wallet_ledger_transfers",
                                                   "ledger_intents",
                                                   "ledger_mempool",
                                                   "ledger_rounds",
                                                   "ledger_votes",
                                                   "ledger_certificates",
                                                   "ledger_batches",
                                                   "ledger_batch_votes",
                                                   "ledger_applied_txs",
                                                   "ledger_apply_log",
                                                   "ledger_idempotency_keys",
                                                   "wallet_ledger_projection"};

Json texts(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// A record without a "reasons" array answers false, the same as one whose list lacks the code.
bool hasReason(const Json& record, std::string_view code) {
  const Json* list = record.find("reasons");
  if (!list || !list->is_array()) return false;
  for (const auto& r : list->as_array())
    if (r.is_string() && r.as_string() == code) return true;
  return false;
}

class ReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value left in the shell that runs the tests would otherwise change the lifetimes, the
    // apply switch or the relay address that the cases compare.
    for (auto k : {"RELAY_WALLET_WRITE_READY_CACHE_TTL", "RELAY_WALLET_WRITE_PEER_CACHE_TTL",
                   "RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "RELAY_PUBLIC_URL", "APP_URL", "LOCAL_URL",
                   "RELAY_HOT_CONFIG_CACHE_TTL"}) {
      env_.unset(k);
    }
    env_.set("RELAY_PEER_SIGNATURE_ENFORCE", "0");
  }
  void TearDown() override {
    if (!tempFile_.empty()) std::filesystem::remove(tempFile_);
  }
  // A file that exists, standing in for the lattix program.
  std::string existingFile() {
    // Made once per test and then reused. The process id in the name keeps test processes running
    // side by side off each other's file, and an empty file is enough because nothing but its
    // existence is checked.
    if (tempFile_.empty()) {
      tempFile_ =
          (std::filesystem::temp_directory_path() / ("ledger_lattix_" + std::to_string(::getpid()))).string();
      std::FILE* f = std::fopen(tempFile_.c_str(), "w");
      if (f) std::fclose(f);
    }
    return tempFile_;
  }
  frame::test_support::EnvGuard env_;
  frame::App app_;
  std::string tempFile_;
};

// With no pool, no ledger state and no configuration the checks fail one after another. The table
// check is the exception: it needs a pool, so certified_tables_missing is not in the list.
TEST_F(ReadinessTest, RecordWithoutDatabaseNamesEveryMissingPiece) {
  Json r = buildWalletTransferReadinessSnapshot(app_, ctx());
  // Compared as one text because the order is part of the contract. The last code is
  // quorum_unavailable because reading the validators succeeds here and finds none, which falls
  // short of a threshold of 1.
  EXPECT_EQ(jsonText(r["reasons"]),
            R"(["wallet_ledger_primary_unavailable","db_pool_missing","signature_verifier_unavailable",)"
            R"("certified_apply_engine_disabled","network_config_unavailable","ledger_not_production_ok",)"
            R"("financial_writes_not_enabled","quorum_unavailable"])");
  EXPECT_EQ(r["reason"], Json("wallet_ledger_primary_unavailable"));
  // local_backend_ready is among the false ones because it tolerates a single reason, not being
  // the primary, and eight stand here.
  for (auto key :
       {"wallet_transfer_ready", "wallet_write_ready", "ledger_write_ready", "ok", "local_backend_ready",
        "forwarding_ready", "wallet_ledger_primary", "wallet_ledger_primary_active",
        "wallet_ledger_primary_configured", "signature_verifier_ready"}) {
    EXPECT_EQ(r[key], Json(false)) << key;
  }
  EXPECT_EQ(r["status"], Json("not_ready"));
  EXPECT_EQ(r["capability"], Json("wallet_transfer"));
  EXPECT_EQ(r["backend"], Json("certified_ledger"));
  EXPECT_EQ(r["routing_mode"], Json("primary_direct_with_forward_fallback"));
  EXPECT_EQ(r["forwarding_mode"], Json("primary_only"));
  EXPECT_EQ(r["relay"], Json(""));
  EXPECT_EQ(r["wallet_ledger_primary_url"], Json(""));
  EXPECT_EQ(r["primary_candidates"], Json::array());
  EXPECT_EQ(r["ledger_status"], Json("foundation_only"));
  EXPECT_EQ(r["financial_writes"], Json("pending-only"));
  EXPECT_EQ(r["quorum_required"], Json(2));
  EXPECT_EQ(r["ledger_reason"], Json("database_not_configured"));
  // No validator at all: the threshold of one vote cannot be met.
  EXPECT_EQ(r["validators"], Json::array());
  EXPECT_EQ(r["quorum_threshold"], Json(1));
  EXPECT_EQ(r["config_epoch"], Json(0));
  // Optional keys stay out of the record instead of being null. Without a pool nothing was pinged
  // or looked up, without a primary nobody was probed, and this builder goes round the cache.
  for (auto key :
       {"db_error", "missing_tables", "primary_probe", "capabilities", "cache", "missing_services"}) {
    EXPECT_FALSE(r.contains(key)) << key;
  }

  // A bare host name comes back as a base URL, with a scheme and a closing slash.
  env_.set("RELAY_PUBLIC_URL", "node-a.example");
  EXPECT_EQ(buildWalletTransferReadinessSnapshot(app_, ctx())["relay"], Json("https://node-a.example/"));
}

// Each of the first three rows breaks one condition: a file without the configured flag, the flag
// without a path, and a path to nothing. The last row meets them all.
TEST_F(ReadinessTest, SignatureVerifierNeedsAConfiguredExistingProgram) {
  struct Case {
    bool configured;
    std::string path;
    bool ready;
  } cases[] = {
      {false, existingFile(), false},
      {true, "", false},
      {true, "/nonexistent/lattix", false},
      {true, existingFile(), true},
  };
  for (const auto& c : cases) {
    app_.cfg.PQ.Configured = c.configured;
    app_.cfg.PQ.Path = c.path;
    Json r = buildWalletTransferReadinessSnapshot(app_, ctx());
    EXPECT_EQ(r["signature_verifier_ready"], Json(c.ready)) << c.configured << " " << c.path;
    // The key and the reason code are set by separate lines of the builder, so both are held
    // against the same expected value.
    EXPECT_EQ(hasReason(r, "signature_verifier_unavailable"), !c.ready) << c.configured << " " << c.path;
  }
}

// Unset is a case of its own beside "0", and a word that is no switch value must leave the engine
// off as well.
TEST_F(ReadinessTest, CertifiedApplySwitch) {
  struct Case {
    const char* value;  // nullptr: unset
    bool disabled;
  } cases[] = {{nullptr, true}, {"0", true}, {"maybe", true}, {"1", false}, {"on", false}};
  for (auto c : cases) {
    if (c.value)
      env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", c.value);
    else
      env_.unset("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE");
    Json r = buildWalletTransferReadinessSnapshot(app_, ctx());
    EXPECT_EQ(hasReason(r, "certified_apply_engine_disabled"), c.disabled) << (c.value ? c.value : "<unset>");
    // The switch settles one check of several; turning it on does not make this bare node ready.
    EXPECT_EQ(r["wallet_transfer_ready"], Json(false));
  }
}

// Goes from no table, to all but two, to the full set. Each stage uses a new App that takes over
// the same pool, so the same database is looked at without the earlier answers.
TEST_F(ReadinessTest, CertifiedTablesAreCheckedInTheirOrder) {
  connect(app_, "ledger_readiness_tables");
  // Start from a database without any of them, whatever the migrations made.
  std::string drop;
  // CASCADE also removes what depends on a table, so the order of the drops does not matter.
  for (const auto& t : kCertifiedTables) drop += "DROP TABLE IF EXISTS " + t + " CASCADE;";
  execSQL(app_, drop);
  Json r = buildWalletTransferReadinessSnapshot(app_, ctx());
  EXPECT_TRUE(hasReason(r, "certified_tables_missing"));
  EXPECT_FALSE(hasReason(r, "db_pool_missing"));
  // The database answers the ping, which keeps a database without tables apart from one that
  // cannot be reached.
  EXPECT_FALSE(r.contains("db_error"));
  EXPECT_EQ(r["missing_tables"], texts(kCertifiedTables));

  std::string sql;
  for (const auto& t : kCertifiedTables) {
    // One of the two tables left out stands near the front of the list and the other at its end,
    // so the next check also shows that gaps keep the order. A single column is enough, as the
    // lookup asks for the name and not the shape.
    if (t != "ttx" && t != "wallet_ledger_projection") sql += "CREATE TABLE " + t + " (id bigint);";
  }
  execSQL(app_, sql);
  // The table check is cached per App: a new App sees the new tables.
  frame::App second;
  // The pool is moved and not opened again, which keeps the test database; the reset leaves the
  // old App without a pool.
  second.pool = std::move(app_.pool);
  app_.pool.reset();
  EXPECT_EQ(certifiedWalletMissingTables(second, ctx()),
            (std::vector<std::string>{"ttx", "wallet_ledger_projection"}));
  EXPECT_EQ(buildWalletTransferReadinessSnapshot(second, ctx())["missing_tables"],
            texts({"ttx", "wallet_ledger_projection"}));

  execSQL(second, "CREATE TABLE ttx (id bigint); CREATE TABLE wallet_ledger_projection (id bigint);");
  frame::App third;
  third.pool = std::move(second.pool);
  second.pool.reset();
  EXPECT_TRUE(certifiedWalletMissingTables(third, ctx()).empty());
  Json all = buildWalletTransferReadinessSnapshot(third, ctx());
  EXPECT_FALSE(hasReason(all, "certified_tables_missing"));
  EXPECT_FALSE(all.contains("missing_tables"));
  EXPECT_EQ(all["wallet_transfer_ready"], Json(false));  // the other pieces are still missing
}

// A table lookup the database did not answer is no missing table on the
// paths that move money: they answer their retryable backend error.
TEST_F(ReadinessTest, AFailedTableLookupIsNoMissingTableOnTheMoneyPath) {
  // Switched on so that a disabled engine cannot be what causes the refusals below.
  env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1");
  // Creating the pool succeeds although nothing is expected to listen on that port; the failure
  // shows at the first use. The connect timeout keeps a silent port from holding up the test.
  auto pool = platform::db::Pool::create("postgresql://nobody@127.0.0.1:1/none?connect_timeout=1");
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  app_.pool = std::move(*pool);

  auto missing = certifiedWalletMissingTablesChecked(app_, ctx());
  EXPECT_FALSE(missing.has_value());
  // The checked form passes the failed lookup on as an error, while the plain form two lines below
  // folds it into false.
  auto ready = protocolCertifiedWalletApplyReadyChecked(app_, ctx());
  EXPECT_FALSE(ready.has_value());
  EXPECT_FALSE(protocolCertifiedWalletApplyReady(app_, ctx()));

  // Sender, receiver, amount and key are filled in so that the answer is about the backend and not
  // about an incomplete request.
  walletTransferRequest request;
  request.FromWalletID = std::string(32, 'A');
  request.ToWalletID = std::string(32, 'B');
  request.AmountUnits = "10";
  request.IdempotencyKey = "lookup-failed-1";
  auto answer = executeCertifiedWalletTransfer(app_, ctx(), request, WalletLedgerTransferMetadata{});
  ASSERT_FALSE(answer.has_value());
  // The status, code and message are fixed together: a client must be able to tell a backend that
  // did not answer from a transfer that was refused for good.
  EXPECT_EQ(answer.error().Status, 503);
  EXPECT_EQ(answer.error().Code, "LEDGER_BACKEND_UNAVAILABLE");
  EXPECT_EQ(answer.error().Message, "ledger backend is unavailable");
  EXPECT_FALSE(answer.error().Details.contains("missing_tables"))
      << platform::json::dump(answer.error().Details).value_or("");

  // The status the money path is decided on reports the failed read, not
  // missing tables, and the path answers it as the backend's failure.
  Json status = certifiedLedgerStatus(app_, ctx());
  EXPECT_FALSE(status.contains("missing_tables")) << platform::json::dump(status).value_or("");
  ASSERT_TRUE(status["db_error"].is_string()) << platform::json::dump(status).value_or("");
  EXPECT_EQ(status["financial_writes"], Json("blocked"));
  auto refusal = publicMoneyPathRefusal(app_, ctx());
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->Status, 503);
  EXPECT_EQ(refusal->Code, "LEDGER_BACKEND_UNAVAILABLE");
}

// The same kind of dead address seen by the readiness record, which reports the failure as a code
// with the error text instead of returning an error. The pool object exists, so db_pool_missing
// must not appear.
TEST_F(ReadinessTest, UnreachableDatabaseIsReportedWithItsError) {
  auto pool = platform::db::Pool::create("postgresql://nobody@127.0.0.1:1/none?connect_timeout=1");
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  app_.pool = std::move(*pool);
  Json r = buildWalletTransferReadinessSnapshot(app_, ctx());
  EXPECT_TRUE(hasReason(r, "db_ping_failed"));
  // Asserted first, because the next line reads the value as a string.
  ASSERT_TRUE(r["db_error"].is_string());
  EXPECT_FALSE(r["db_error"].as_string().empty());
  EXPECT_FALSE(hasReason(r, "db_pool_missing"));
}

TEST_F(ReadinessTest, NetworkConfigurationAndShardCount) {
  connect(app_, "ledger_readiness_config");
  app_.cfg.DB.Configured = true;
  // The committee size comes from the node's own settings, while the threshold and the shard count
  // come from the stored policy; the expected sharding object below holds 7 beside 2 and 4.
  app_.cfg.FastFinance.CommitteeSize = 7;
  execSQL(app_,
          "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json) "
          "VALUES (3, 'h3', '{\"shard_count\": 4, \"committee_threshold\": 2}', "
          "'{\"active_relays\": [\"a.example\"]}');"
          "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (3, 'h3');"
          "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
          "base_url, "
          "status) VALUES ('n1', 'relay', 'o', 'w', 'k', 'https://a.example', 'active');");
  Json r = buildWalletTransferReadinessSnapshot(app_, ctx());
  EXPECT_FALSE(hasReason(r, "network_config_unavailable")) << jsonText(r["reasons"]);
  EXPECT_EQ(r["config_epoch"], Json(3));
  EXPECT_EQ(r["wallet_shard_count"], Json(4));
  // The text has its keys in alphabetical order, not in the order in which the builder lists them.
  EXPECT_EQ(
      jsonText(r["wallet_write_sharding"]),
      R"({"committee_size":7,"committee_threshold":2,"mode":"wallet_hash",)"
      R"("routing_note":"wallet writes remain primary-routed until shard-primary membership is explicitly )"
      R"(published","shard_count":4})");

  // A policy without a shard count takes the configured one, and at least 1.
  execSQL(app_, "UPDATE network_config_records SET policy_json = '{\"shard_count\": 0}'");
  // The policy now says 0, so the node's setting decides: 0 and -3 are both raised to 1, and 8 is
  // taken as it is.
  for (auto [configured, want] : {std::pair<int64_t, int64_t>{0, 1}, {-3, 1}, {8, 8}}) {
    app_.cfg.FastFinance.ShardCount = configured;
    Json s = buildWalletTransferReadinessSnapshot(app_, ctx());
    EXPECT_EQ(s["wallet_shard_count"], Json(want)) << configured;
    EXPECT_EQ(s["wallet_write_sharding"]["shard_count"], Json(want)) << configured;
    // The new policy no longer names a committee threshold, and an absent number reads as 0.
    EXPECT_EQ(s["wallet_write_sharding"]["committee_threshold"], Json(0)) << configured;
  }

  // A configuration that is not in order is named.
  execSQL(app_, "DELETE FROM network_config_active");
  // The configuration record itself is still stored; without the row that makes it active it does
  // not count.
  EXPECT_TRUE(hasReason(buildWalletTransferReadinessSnapshot(app_, ctx()), "network_config_unavailable"));
}

// A configuration that cannot be read names no validators and no quorum: read
// as none, the fallback relays (this node) were shown as the validators with a
// quorum of 1 the node never read.
TEST_F(ReadinessTest, AConfigurationThatCannotBeReadNamesNoValidators) {
  // This node's address is neither of the two validators stored below, so a fallback to itself
  // would be visible in the record.
  env_.set("RELAY_PUBLIC_URL", "https://relay-a.example/");
  connect(app_, "ledger_readiness_unread_config");
  app_.cfg.DB.Configured = true;
  execSQL(app_,
          "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json) "
          "VALUES (3, 'h3', '{}', '{\"financial_validators\": [\"https://relay-b.example/\","
          " \"https://relay-c.example/\"], \"quorum_policy\": {\"financial_threshold\": 2}}');"
          "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (3, 'h3')");
  // First a read that works, which shows that the stored configuration is good and that the empty
  // list further down comes from the failed read alone.
  Json read = buildWalletTransferReadinessSnapshot(app_, ctx());
  EXPECT_EQ(jsonText(read["validators"]), R"(["https://relay-b.example/","https://relay-c.example/"])");
  EXPECT_EQ(read["quorum_threshold"], Json(2));

  // The row stays in place; from here on reading the table fails.
  failReadsOf(app_, "network_config_active");
  Json r = buildWalletTransferReadinessSnapshot(app_, ctx());
  EXPECT_EQ(jsonText(r["validators"]), "[]");
  EXPECT_EQ(r["quorum_threshold"], Json(0));
  EXPECT_TRUE(hasReason(r, "network_config_unavailable")) << jsonText(r["reasons"]);
  // quorum_unavailable would be a statement about validators that were counted, and none were. The
  // failed read has the code of the configuration instead.
  EXPECT_FALSE(hasReason(r, "quorum_unavailable")) << jsonText(r["reasons"]);
  EXPECT_EQ(r["wallet_transfer_ready"], Json(false));
}

TEST_F(ReadinessTest, CachedReadHitsWithinItsLifetime) {
  // A lifetime no step of this test comes near (the default of 1 s could run
  // out between two reads on a busy machine); its end is set by hand below.
  env_.set("RELAY_WALLET_WRITE_READY_CACHE_TTL", "10m");
  // Without a ledger state the snapshot is built on each call and nothing is kept.
  app_.ledger = newState(app_);
  Json first = walletTransferReadinessSnapshot(app_, ctx());
  // A miss shows the whole lifetime: 10 minutes are 600000 ms.
  EXPECT_EQ(jsonText(first["cache"]), R"({"status":"miss","ttl_ms":600000})");
  EXPECT_TRUE(hasReason(first, "certified_apply_engine_disabled"));
  first["diagnostic"] = true;  // the caller's copy only

  // A change of the switch is not seen while the record is fresh.
  env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1");
  Json second = walletTransferReadinessSnapshot(app_, ctx());
  EXPECT_EQ(second["cache"]["status"], Json("hit"));
  ASSERT_TRUE(second["cache"]["ttl_ms"].is_int());
  // A hit shows the time left and not the lifetime, so the exact number depends on the machine;
  // only its bounds are checked.
  EXPECT_LE(second["cache"]["ttl_ms"].as_int(), 600000);
  EXPECT_GT(second["cache"]["ttl_ms"].as_int(), 0);
  EXPECT_TRUE(hasReason(second, "certified_apply_engine_disabled"));
  // The key added to the first answer must not show up here, or callers would be sharing one
  // stored object.
  EXPECT_FALSE(second.contains("diagnostic"));

  // Once expired, the record is built again.
  {
    std::lock_guard lock(app_.ledger->walletWriteCacheMu);
    // An expiry equal to the present counts as expired, because a hit needs one later than the
    // clock reading of the call.
    app_.ledger->walletWriteCache.ExpiresAt = std::chrono::steady_clock::now();
  }
  Json third = walletTransferReadinessSnapshot(app_, ctx());
  EXPECT_EQ(third["cache"]["status"], Json("miss"));
  EXPECT_FALSE(hasReason(third, "certified_apply_engine_disabled"));
  {
    std::lock_guard lock(app_.ledger->walletWriteCacheMu);
    EXPECT_FALSE(app_.ledger->walletWriteCache.Payload->contains("cache"));  // stored without the marker
  }
}

// Zero, a negative value, an unreadable text and an empty one all give the default of 1000 ms, so
// the cache cannot be switched off through this setting.
TEST_F(ReadinessTest, CacheLifetimeFromEnvironment) {
  struct Case {
    const char* value;
    int64_t ms;
  } cases[] = {{"250ms", 250}, {"2s", 2000}, {"0", 1000}, {"abc", 1000}, {"-2s", 1000}, {"", 1000}};
  for (auto c : cases) {
    env_.set("RELAY_WALLET_WRITE_READY_CACHE_TTL", c.value);
    // A new App per case starts with an empty cache. With a shared one, later cases would hit the
    // record of an earlier case and not show their own lifetime.
    frame::App app;
    app.ledger = newState(app);
    EXPECT_EQ(jsonText(walletTransferReadinessSnapshot(app, ctx())["cache"]),
              R"({"status":"miss","ttl_ms":)" + std::to_string(c.ms) + "}")
        << c.value;
  }
  // A short lifetime runs out.
  env_.set("RELAY_WALLET_WRITE_READY_CACHE_TTL", "20ms");
  frame::App app;
  app.ledger = newState(app);
  EXPECT_EQ(walletTransferReadinessSnapshot(app, ctx())["cache"]["status"], Json("miss"));
  // The sleep lasts at least 40 ms, twice the lifetime, and the lifetime counts from the start of
  // the first call, so the second read cannot still be a hit.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(walletTransferReadinessSnapshot(app, ctx())["cache"]["status"], Json("miss"));
  // Without ledger state there is no cache and no marker.
  frame::App bare;
  EXPECT_FALSE(walletTransferReadinessSnapshot(bare, ctx()).contains("cache"));
}

// Every transfer reads the record: when it ran out, all requests of that
// moment built it at once. In its last quarter one reader builds it anew
// while the others still read the fresh one.
TEST_F(ReadinessTest, ARecordInItsLastQuarterIsBuiltAgainByOneReader) {
  env_.set("RELAY_WALLET_WRITE_READY_CACHE_TTL", "10m");
  app_.ledger = newState(app_);
  EXPECT_EQ(walletTransferReadinessSnapshot(app_, ctx())["cache"]["status"], Json("miss"));
  // Turned on after the first build, so the old and the new record can be told apart by this one
  // reason.
  env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1");
  {
    std::lock_guard lock(app_.ledger->walletWriteCacheMu);
    // One minute is less than a quarter of ten minutes, which is 2.5 minutes, and still in the
    // future: the record is due for a refresh but may be served meanwhile.
    app_.ledger->walletWriteCache.ExpiresAt = std::chrono::steady_clock::now() + 1min;
  }
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to its own element and the vector never moves.
  std::vector<Json> got(16);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = walletTransferReadinessSnapshot(app_, ctx()); });
  for (auto& t : threads) t.join();
  int misses = 0;
  for (auto& r : got) {
    if (r["cache"]["status"] == Json("miss")) {
      ++misses;
      EXPECT_FALSE(hasReason(r, "certified_apply_engine_disabled"));
    } else {
      EXPECT_EQ(r["cache"]["status"], Json("hit"));
    }
  }
  // The first reader to take the lock claims the refresh. The others find the flag set, or come
  // after the store and find a record with most of ten minutes left; both are hits.
  EXPECT_EQ(misses, 1);
  // The new record is stored with a whole lifetime.
  Json next = walletTransferReadinessSnapshot(app_, ctx());
  EXPECT_EQ(next["cache"]["status"], Json("hit"));
  // More than nine minutes cannot come from the one minute set by hand, so the expiry is that of
  // the new store.
  EXPECT_GT(next["cache"]["ttl_ms"].as_int(), 9 * 60 * 1000);
  EXPECT_FALSE(hasReason(next, "certified_apply_engine_disabled"));
}

// Here the cache starts empty, and readers that miss do not wait for one another, so several may
// build at once.
TEST_F(ReadinessTest, ConcurrentReadersEachGetACompleteRecord) {
  app_.ledger = newState(app_);
  std::vector<std::thread> threads;
  std::vector<Json> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [&, i] { got[static_cast<size_t>(i)] = walletTransferReadinessSnapshot(app_, ctx()); });
  }
  for (auto& t : threads) t.join();
  for (auto& r : got) {
    EXPECT_EQ(r["status"], Json("not_ready"));
    // How many hit and how many miss depends on timing. What has to hold is that each reader gets
    // a finished record with its marker.
    EXPECT_TRUE(r["cache"]["status"] == Json("hit") || r["cache"]["status"] == Json("miss"));
  }
}

TEST_F(ReadinessTest, ResolvedPrimaryIsShownAndSetsTheFirstReason) {
  // The primary is handed in and not resolved, so these fields must reach the record just as they
  // are written here.
  walletTransferPrimaryRecord remote{"https://me.example/",
                                     "https://primary.example/",
                                     "network_config",
                                     {"https://primary.example/"},
                                     false};
  Json r = buildWalletTransferReadinessRecord(app_, ctx(), remote);
  EXPECT_EQ(r["reason"], Json("not_wallet_ledger_primary"));
  EXPECT_EQ(r["wallet_ledger_primary_url"], Json("https://primary.example/"));
  EXPECT_EQ(r["primary_source"], Json("network_config"));
  EXPECT_EQ(r["primary_candidates"], texts({"https://primary.example/"}));
  EXPECT_EQ(r["wallet_ledger_primary_configured"], Json(false));
  EXPECT_FALSE(r.contains("primary_probe"));  // other checks fail: no probe

  walletTransferPrimaryRecord local{"https://me.example/",
                                    "https://me.example/",
                                    "RELAY_LEDGER_PRIMARY_URL",
                                    {"https://me.example/"},
                                    true};
  Json l = buildWalletTransferReadinessRecord(app_, ctx(), local);
  EXPECT_EQ(l["wallet_ledger_primary_configured"], Json(true));
  EXPECT_FALSE(hasReason(l, "not_wallet_ledger_primary"));
  EXPECT_FALSE(hasReason(l, "wallet_ledger_primary_unavailable"));
  // With the primary on this node the first check passes, and the next failure, the missing pool,
  // moves up to be the reason.
  EXPECT_EQ(l["reason"], Json("db_pool_missing"));
}

TEST(ReadinessReasons, EachCodeOnce) {
  readinessReasons r;
  for (auto code : {"a", "b", "a", "c", "b"}) r.record(code);
  EXPECT_EQ(r.list(), (std::vector<std::string>{"a", "b", "c"}));
  // Three codes stand in the list, so the answer is no whatever they are.
  EXPECT_FALSE(r.onlyNonPrimary());
  readinessReasons np;
  np.record("not_wallet_ledger_primary");
  np.record("not_wallet_ledger_primary");
  // The code was recorded twice but kept once; counting repeats would give 2 and stop a node from
  // forwarding.
  EXPECT_TRUE(np.onlyNonPrimary());
}

// The verdict once every local check has passed.
class ReadinessVerdictTest : public ReadinessTest {
 protected:
  // Starts from an empty object, so whatever the result holds was written by the finishing step
  // and can be compared as a whole.
  Json finish(std::vector<std::string> codes, const walletTransferPrimaryRecord& primary) {
    Json r = Json::object();
    readinessReasons reasons;
    for (const auto& c : codes) reasons.record(c);
    finishWalletTransferReadiness(app_, ctx(), r, reasons, primary);
    return r;
  }
  // The primary is another node and is its own sole candidate.
  static walletTransferPrimaryRecord remote(const std::string& url) {
    return {"https://me.example/", url, "network_config", {url}, false};
  }
};

TEST_F(ReadinessVerdictTest, LocalPrimaryWithNoReasonIsReady) {
  app_.ledger = newState(app_);
  Json r = finish(
      {}, {"https://me.example/", "https://me.example/", "network_registry", {"https://me.example/"}, true});
  // The full text also shows what is absent: there is no "reason", and no "primary_probe" because
  // a local primary needs nobody to be asked.
  EXPECT_EQ(
      jsonText(r),
      R"({"capabilities":["wallet_transfer","wallet_write"],"forwarding_ready":false,)"
      R"("ledger_write_ready":true,"local_backend_ready":true,"ok":true,"reasons":[],"status":"ready",)"
      R"("wallet_ledger_primary":true,"wallet_ledger_primary_active":true,"wallet_transfer_ready":true,)"
      R"("wallet_write_ready":true})");
}

TEST_F(ReadinessVerdictTest, RemotePrimaryThatAnswersReadyMakesTheNodeForward) {
  app_.ledger = newState(app_);
  StatusPeer peer(200, R"({"wallet_transfer_ready":true,"status":"ready"})");
  // Not being the primary is the one reason that does not stand in the way of the probe.
  Json r = finish({"not_wallet_ledger_primary"}, remote(peer.baseURL()));
  EXPECT_EQ(peer.calls(), 1);
  EXPECT_EQ(r["wallet_transfer_ready"], Json(true));
  EXPECT_EQ(r["forwarding_ready"], Json(true));
  // Transfers are ready by way of the other node, but nothing may be written to the ledger here;
  // the two flags must not be merged.
  EXPECT_EQ(r["ledger_write_ready"], Json(false));
  EXPECT_EQ(r["wallet_ledger_primary"], Json(false));
  EXPECT_EQ(r["wallet_ledger_primary_active"], Json(true));
  EXPECT_EQ(r["local_backend_ready"], Json(true));
  EXPECT_EQ(r["wallet_ledger_primary_reachable"], Json(true));
  // The code passed in is cleared from the answer, since a node that can forward has nothing to
  // report.
  EXPECT_EQ(r["reasons"], Json::array());
  EXPECT_FALSE(r.contains("reason"));
  EXPECT_EQ(r["primary_probe"]["base_url"], Json(peer.baseURL()));
  EXPECT_EQ(r["primary_probe"]["http_status"], Json(200));
  // The probe went into the peer cache.
  EXPECT_TRUE(cachedWalletTransferPeerProbe(app_, peer.baseURL()).has_value());
}

// A primary can fail to be ready by saying so or by not answering, and both must give the same
// verdict and the same reasons.
TEST_F(ReadinessVerdictTest, RemotePrimaryThatIsNotReady) {
  app_.ledger = newState(app_);
  StatusPeer down(503, R"({"wallet_transfer_ready":false,"reason":"quorum_unavailable"})");
  std::string silent = silentBaseURL();
  for (const std::string& url : {down.baseURL(), silent}) {
    SCOPED_TRACE(url);
    Json r = finish({"not_wallet_ledger_primary"}, remote(url));
    EXPECT_EQ(jsonText(r["reasons"]), R"(["not_wallet_ledger_primary","wallet_ledger_primary_not_ready"])");
    EXPECT_EQ(r["reason"], Json("not_wallet_ledger_primary"));
    EXPECT_EQ(r["status"], Json("not_ready"));
    EXPECT_EQ(r["wallet_transfer_ready"], Json(false));
    EXPECT_EQ(r["wallet_ledger_primary_reachable"], Json(false));
    // Stays true although two reasons are listed: it was settled before the probe added the
    // second.
    EXPECT_EQ(r["local_backend_ready"], Json(true));
    EXPECT_TRUE(r["primary_probe"].is_object());
  }
  // The one call belongs to the loop's first round; the second round went to the other address.
  EXPECT_EQ(down.calls(), 1);
}

// The peer would answer that it is ready, so the count of zero calls shows that the second code
// alone prevents the probe.
TEST_F(ReadinessVerdictTest, RemotePrimaryIsNotAskedWhileOwnChecksFail) {
  app_.ledger = newState(app_);
  StatusPeer peer(200, R"({"wallet_transfer_ready":true})");
  Json r = finish({"not_wallet_ledger_primary", "certified_apply_engine_disabled"}, remote(peer.baseURL()));
  EXPECT_EQ(peer.calls(), 0);
  EXPECT_FALSE(r.contains("primary_probe"));
  EXPECT_EQ(r["local_backend_ready"], Json(false));
  EXPECT_EQ(r["wallet_transfer_ready"], Json(false));
  EXPECT_EQ(r["reason"], Json("not_wallet_ledger_primary"));

  // A local primary with a failed check is not ready either, and nobody is asked.
  Json l = finish({"db_ping_failed"}, {"https://me.example/", "https://me.example/", "x", {}, true});
  // A single reason is not enough for readiness by itself; it has to be the one about the primary,
  // and db_ping_failed is not.
  EXPECT_EQ(l["ledger_write_ready"], Json(false));
  EXPECT_EQ(l["reason"], Json("db_ping_failed"));
  // Capabilities are listed for a positive verdict and left out otherwise, not shown as an empty
  // list.
  EXPECT_FALSE(l.contains("capabilities"));
}

}  // namespace
}  // namespace meshd::ledger
