// The certified apply entry's pieces that need no transfer: the error answers
// and their details, the retry rule's wait, the replay cache's bounds and time
// to live, and the certificate immutability check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/hot_caches.h"
#include "meshd/ledger/certified_test_support.h"
#include "meshd/ledger/ledger.h"

namespace meshd::ledger {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

// The error comes back wrapped, so the cases built from it also need the SQLSTATE, server message,
// table and constraint to be found through the wrap.
platform::Error pgError(std::string state, std::string table = "", std::string constraint = "") {
  platform::Error e(platform::ErrorCode::Database, "ERROR: boom (SQLSTATE " + state + ")");
  e.set_sqlstate(state).set_server_message("boom");
  if (!table.empty()) e.set_table(table);
  if (!constraint.empty()) e.set_constraint(constraint);
  return e.wrap("certified apply");
}

// Each row goes through both walletLedgerApplyErrorPayload and walletLedgerApplyRetryable, because
// status and retry are decided apart: SQLSTATE 40001 and 23505 both answer 503, yet only 40001 may
// be tried again. Details are compared as text, so an expected string must list its keys in the
// order jsonText writes them, alphabetical in these rows.
TEST(CertifiedEntry, ErrorAnswers) {
  struct Case {
    const char* name;
    platform::Error err;
    int status;
    const char* code;
    const char* details;  // JSON, "" for none
    bool retryable;
  };
  const Case cases[] = {
      {"quorum", certifiedWalletQuorumUnavailableError().wrap("x"), 409, "blocked_by_policy", "", false},
      {"insufficient", ledgerInsufficientBalanceError(), 409, "WALLET_INSUFFICIENT_FUNDS",
       R"({"backend":"certified_ledger","reason":"ledger_apply_failed","stage":"certified_apply"})", false},
      {"serialization", pgError("40001"), 503, "LEDGER_BACKEND_UNAVAILABLE",
       R"({"backend":"certified_ledger","backend_error":"boom","pg_code":"40001","reason":"postgres_error","stage":"certified_apply"})",
       true},
      {"unique", pgError("23505", "ttx", "ttx_pkey"), 503, "LEDGER_BACKEND_UNAVAILABLE",
       R"({"backend":"certified_ledger","backend_error":"boom","constraint":"ttx_pkey","pg_code":"23505","reason":"postgres_error","stage":"certified_apply","table":"ttx"})",
       false},
      {"deadline", platform::Error(platform::ErrorCode::Timeout, "context deadline exceeded").wrap("q"), 503,
       "LEDGER_BACKEND_UNAVAILABLE",
       R"({"backend":"certified_ledger","reason":"backend_timeout","stage":"certified_apply"})", true},
      {"hold not found", ledgerHoldNotFoundError(), 503, "LEDGER_BACKEND_UNAVAILABLE",
       R"({"backend":"certified_ledger","reason":"ledger_apply_failed","stage":"certified_apply"})", false},
      {"not found", ledgerWalletNotFoundError(), 404, "WALLET_NOT_FOUND",
       R"({"backend":"certified_ledger","reason":"ledger_apply_failed","stage":"certified_apply"})", false},
  };
  for (const auto& c : cases) {
    auto p = walletLedgerApplyErrorPayload(c.err);
    EXPECT_EQ(p.Status, c.status) << c.name;
    EXPECT_EQ(p.Code, c.code) << c.name;
    // Null details become "" here, which keeps an answer without details apart from one with an
    // empty object, whose text would be {}.
    EXPECT_EQ(p.Details.is_null() ? "" : jsonText(p.Details), c.details) << c.name;
    EXPECT_EQ(walletLedgerApplyRetryable(c.err), c.retryable) << c.name;
  }
  EXPECT_EQ(walletLedgerApplyErrorPayload(certifiedWalletQuorumUnavailableError()).Message,
            "certified wallet quorum unavailable");
}

// The first attempt's wait lasts at least 25 ms and answers true. A context that ends earlier, by
// deadline or by a stop requested before the call, has to answer false, which makes
// withWalletLedgerApplyRetry return the last error instead of trying again.
TEST(CertifiedEntry, BackoffStopsWithTheContext) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(walletLedgerBackoff(platform::Context(), 1));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
  // Attempt 2 would wait 2 x 25 = 50 ms, well past the 5 ms the context has left.
  EXPECT_FALSE(walletLedgerBackoff(platform::Context().with_timeout(5ms), 2));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(walletLedgerBackoff(platform::Context(stop.get_token()), 1));
}

// A peer's certificate applied in its own transaction is tried again after a
// lost serialization race, and only then.
TEST(CertifiedEntry, PeerApplyRetriesOnlyWhatTheRetryRuleRetries) {
  // The code is Internal, neither Database nor Timeout, so the retry decision in these cases has
  // to come from the SQLSTATE alone.
  auto sqlError = [](const char* state) {
    return platform::Error(platform::ErrorCode::Internal, "apply").set_sqlstate(state);
  };
  struct Case {
    const char* name;
    std::vector<const char*> failures;  // SQLSTATEs of the failing attempts, in order
    int attempts;
    bool ok;
  } cases[] = {
      {"first attempt applies", {}, 1, true},
      {"a serialization failure, then applied", {"40001"}, 2, true},
      {"a deadlock and a serialization failure, then applied", {"40P01", "40001"}, 3, true},
      {"three serialization failures", {"40001", "40001", "40001"}, 3, false},
      {"a full predicate lock table, then applied", {"53200"}, 2, true},
      {"a refusal is not retried", {"23505"}, 1, false},
  };
  for (const auto& c : cases) {
    int n = 0;
    // Call number i fails with the i-th listed state and succeeds once the list is used up. For
    // {"40P01", "40001"} calls 1 and 2 fail, with waits of 25 and 50 ms after them, and call 3
    // applies, so n ends at 3. With three failures the third error is returned with no further
    // wait, since n has reached kWalletLedgerApplyAttempts.
    platform::Status st = withWalletLedgerApplyRetry(platform::Context(), [&]() -> platform::Status {
      const size_t i = static_cast<size_t>(n++);
      if (i < c.failures.size()) return std::unexpected(sqlError(c.failures[i]));
      return {};
    });
    EXPECT_EQ(n, c.attempts) << c.name;
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
  }
}

// An app with ledger state but no database opened, which is enough for the replay cache. The fast
// path switch has to be on for the stores to be kept, as the last lines of the bounds test show.
class ReplayCache : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("RELAY_TRANSFER_FAST_PATH", "1");
    app_.ledger = newState(app_);
  }
  frame::test_support::EnvGuard env_;
  frame::App app_;
};

// The range is 1 s to 300 s: 500ms is raised to 1 s and 10m, which is 600 s, is cut to 300 s. An
// unset value and one that does not parse both give the default of 30 s.
TEST_F(ReplayCache, TimeToLiveIsClamped) {
  const frame::test_support::DurationSetting rows[] = {
      {"RELAY_TRANSFER_FAST_PATH_TTL", std::nullopt, 30s, walletTransferReplayTTL},
      {"RELAY_TRANSFER_FAST_PATH_TTL", "500ms", 1s, walletTransferReplayTTL},
      {"RELAY_TRANSFER_FAST_PATH_TTL", "10m", 300s, walletTransferReplayTTL},
      {"RELAY_TRANSFER_FAST_PATH_TTL", "abc", 30s, walletTransferReplayTTL},
  };
  frame::test_support::expectDurationSettings(env_, rows);
}

TEST_F(ReplayCache, HitsOnlyTheSameHashAndStaysWithinItsBounds) {
  Json answer = Json::obj({{"ok", true}, {"tx_hash", "aa"}});
  storeWalletTransferReplay(app_, "k", "aa", answer);
  auto hit = cachedWalletTransferReplay(app_, "k", "aa");
  ASSERT_TRUE(hit);
  (*hit)["timings"] = "changed";
  // A hit is the caller's own copy: the "timings" key added to the first one must not show up in
  // the next answer for the same key.
  EXPECT_EQ(jsonText(*cachedWalletTransferReplay(app_, "k", "aa")), R"({"ok":true,"tx_hash":"aa"})");
  // The key alone is not enough. The same key with another hash misses, so a key reused for a
  // different transfer is not answered with the earlier result.
  EXPECT_FALSE(cachedWalletTransferReplay(app_, "k", "bb"));
  EXPECT_FALSE(cachedWalletTransferReplay(app_, "other", "aa"));

  // Entries: the bound holds and the newest stay.
  for (size_t i = 0; i < State::kReplayCacheMaxEntries + 10; ++i)
    storeWalletTransferReplay(app_, "key" + std::to_string(i), "aa", answer);
  // With "k" from above, 11 entries more than the bound were stored. The size must end exactly at
  // the bound, with the last key still there and key0, one of the oldest, gone.
  EXPECT_EQ(app_.ledger->walletTransferReplay.size(), State::kReplayCacheMaxEntries);
  EXPECT_TRUE(
      cachedWalletTransferReplay(app_, "key" + std::to_string(State::kReplayCacheMaxEntries + 9), "aa"));
  EXPECT_FALSE(cachedWalletTransferReplay(app_, "key0", "aa"));

  // Bytes: large answers push the total down below the byte bound.
  Json big = Json::obj({{"ok", true}, {"pad", std::string(1 << 20, 'x')}});
  // Forty answers of a little over 1 MiB each come to more than 40 MiB, while their number is far
  // below what the entry loop stored. What pushes big0 out here is therefore the byte bound, not
  // the entry bound.
  for (int i = 0; i < 40; ++i) storeWalletTransferReplay(app_, "big" + std::to_string(i), "aa", big);
  EXPECT_LE(app_.ledger->walletTransferReplayBytes, State::kReplayCacheMaxBytes);
  EXPECT_TRUE(cachedWalletTransferReplay(app_, "big39", "aa"));
  EXPECT_FALSE(cachedWalletTransferReplay(app_, "big0", "aa"));
  // The entries and their expiry index must shrink together. An eviction that removed from only
  // one of them would leave the two sizes apart.
  EXPECT_EQ(app_.ledger->walletTransferReplay.size(), app_.ledger->walletTransferReplayByExpiry.size());

  // The switch is turned off after the state was built and still counts, so it is read when an
  // answer is stored and not just once at the start.
  env_.set("RELAY_TRANSFER_FAST_PATH", "0");
  storeWalletTransferReplay(app_, "off", "aa", answer);
  EXPECT_FALSE(app_.ledger->walletTransferReplay.contains("off"));
}

class CertificateRecords : public CertifiedTest {
 protected:
  void SetUp() override { openCertified("certificate_records"); }
};

// The stored document is compared as JSON, not as text: the same members in another order pass. A
// height without a row passes too, as there is nothing to conflict with. A changed value or a
// changed hash at a stored height is refused.
TEST_F(CertificateRecords, StoredCertificateCannotChange) {
  exec(
      "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, payload)"
      " VALUES (4, 'r', 'h', '{\"a\": 1, \"b\": [2]}')");
  // Each check runs in a transaction of its own that is not committed, so one check leaves nothing
  // behind for the next.
  auto check = [&](int64_t height, const std::string& hash, const std::string& doc) {
    auto conn = app_.hotPool()->acquire(ctx());
    EXPECT_TRUE(conn);
    auto tx = conn->begin(ctx());
    EXPECT_TRUE(tx);
    return ensureLedgerCertificateImmutableTx(ctx(), *tx, height, hash, doc);
  };
  EXPECT_TRUE(check(4, "h", R"({"b":[2],"a":1})"));
  EXPECT_TRUE(check(5, "other", "{}"));
  auto differs = check(4, "h", R"({"a":2,"b":[2]})");
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message(), "ledger certificate conflict at height 4");
  // The document matches here and only the hash differs, which shows that the hash is compared in
  // its own right.
  EXPECT_FALSE(check(4, "h2", R"({"a":1,"b":[2]})"));
}

// Pins the exact form of fields that feed the ids: the amount "010" is written as "10", the relay
// address gains its trailing slash, the priority is the text "0", and dsr_rule_id is left out when
// the metadata names no rule.
TEST(CertificateRecipes, IntentAndHeightOneCertificate) {
  frame::test_support::EnvGuard env;
  env.set("RELAY_PUBLIC_URL", "https://relay-a.example");
  auto r = transferRequest(walletOf('A'), walletOf('B'), "010", "k");
  WalletLedgerTransferMetadata m;
  Json intent = certifiedWalletIntentPayload("abcd", r, m);
  EXPECT_EQ(intent["priority"], Json("0"));
  EXPECT_EQ(intent["amount_units"], Json("10"));
  EXPECT_EQ(intent["source_relay"], Json("https://relay-a.example/"));
  EXPECT_FALSE(intent.contains("dsr_rule_id"));
  Json numeric = intent;
  // Number 0 in place of text "0" gives another intent id, so changing a field's JSON type changes
  // the id just as changing its value does.
  numeric["priority"] = int64_t{0};
  EXPECT_NE(frame::stablePayloadID("intent", numeric).value(),
            frame::stablePayloadID("intent", intent).value());

  // At height 1 the previous hash is passed as "" and must be written as null, while the missing
  // signature stays an empty string. The second certificate differs from this one in its height
  // only, so both the round id and the certificate hash have to depend on the height.
  Json c =
      buildCertifiedWalletCertificate({}, "intent_x", "abcd", 1, 1, r, m, "", {"https://relay-a.example/"});
  EXPECT_TRUE(c["prev_ledger_hash"].is_null());
  EXPECT_EQ(c["signature_hex"], Json(""));
  Json at2 =
      buildCertifiedWalletCertificate({}, "intent_x", "abcd", 2, 1, r, m, "", {"https://relay-a.example/"});
  EXPECT_NE(c["round_id"], at2["round_id"]);
  EXPECT_NE(c["certificate_hash"], at2["certificate_hash"]);
}

}  // namespace
}  // namespace meshd::ledger

namespace meshd::ledger {
namespace {

using namespace test_support;

// A node whose configuration, ledger status and switches allow public money.
class MoneyPath : public CertifiedTest {
 protected:
  void SetUp() override {
    openCertified("ledger_money_path");
    enablePublicMoneyPath();
  }
  // Ends the kept decision at once instead of sleeping through its lifetime. The lock is needed
  // because callers of the money path share this field under the same mutex.
  void expire() {
    std::lock_guard lock(app_.ledger->publicMoneyPathMu);
    app_.ledger->publicMoneyPathExpiresAt = std::chrono::steady_clock::now();
  }
};

TEST_F(MoneyPath, DecisionIsKeptForItsLifetimeExceptTheEngineSwitch) {
  ASSERT_TRUE(publicCertifiedMoneyPathEnabled(app_, ctx())) << jsonText(certifiedLedgerStatus(app_, ctx()));
  // Within the lifetime the ledger status is not built again ...
  env_.set("RELAY_LEDGER_CERTIFIED_WRITES", "0");
  EXPECT_TRUE(publicCertifiedMoneyPathEnabled(app_, ctx()));
  {
    std::lock_guard lock(app_.ledger->publicMoneyPathMu);
    auto left = app_.ledger->publicMoneyPathExpiresAt - std::chrono::steady_clock::now();
    EXPECT_LE(left, State::kPublicMoneyPathCacheTTL);
  }
  // ... but the engine switch is read at every call.
  env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "0");
  EXPECT_FALSE(publicCertifiedMoneyPathEnabled(app_, ctx()));
  // The writes switch is still "0" at this point, yet the answer is yes again. The refusal caused
  // by the engine switch must therefore not have replaced the kept decision.
  env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1");
  EXPECT_TRUE(publicCertifiedMoneyPathEnabled(app_, ctx()));
  // Once the lifetime is over the changed switch counts.
  expire();
  EXPECT_FALSE(publicCertifiedMoneyPathEnabled(app_, ctx()));
  env_.set("RELAY_LEDGER_CERTIFIED_WRITES", "1");
  EXPECT_FALSE(publicCertifiedMoneyPathEnabled(app_, ctx()));  // a refusal is kept too
  expire();
  EXPECT_TRUE(publicCertifiedMoneyPathEnabled(app_, ctx()));
}

// A ledger table too large to count within the status's 0.7 s limit (here a
// view whose every row takes 10 ms) leaves the money path open: the switches
// read the verdict, which never counts rows.
TEST_F(MoneyPath, ALedgerTooLargeToCountInTimeKeepsItOpen) {
  // The view takes the table's old name, so readers meet it unchanged. Counting its 100 rows at 10
  // ms each takes about 1 s, longer than the 0.7 s limit.
  exec(
      "ALTER TABLE ledger_apply_log RENAME TO ledger_apply_log_rows;"
      " INSERT INTO ledger_apply_log_rows (ledger_height, certificate_hash, apply_status)"
      " SELECT g, 'h' || g, 'applied' FROM generate_series(1, 100) g;"
      " CREATE VIEW ledger_apply_log AS SELECT * FROM ledger_apply_log_rows WHERE pg_sleep(0.01) IS NOT "
      "NULL");
  expire();
  EXPECT_TRUE(publicCertifiedMoneyPathEnabled(app_, ctx())) << jsonText(certifiedLedgerStatus(app_, ctx()));
  Json readiness = buildWalletTransferReadinessSnapshot(app_, ctx());
  EXPECT_EQ(readiness["ledger_status"], Json("production_ok")) << jsonText(readiness);
  EXPECT_EQ(readiness["financial_writes"], Json("enabled")) << jsonText(readiness);
}

// A configuration read that fails (here a view that errors on every other
// read) reads as no configuration; with the database answering, that closed
// path was kept for its lifetime and every transfer of that second refused.
TEST_F(MoneyPath, AConfigurationReadThatFailsOnceIsNoClosedPathToKeep) {
  // The first read draws 1 from the sequence: 1 % 2 - 1 is 0 and the division fails. The second
  // draws 2: 0 - 1 is -1, 1 / -1 is not 0, and the row is returned. With one active row, odd reads
  // fail and even ones succeed.
  exec(
      "CREATE SEQUENCE money_path_reads;"
      " ALTER TABLE network_config_active RENAME TO network_config_active_rows;"
      " CREATE VIEW network_config_active AS SELECT * FROM network_config_active_rows"
      " WHERE 1 / (nextval('money_path_reads') % 2 - 1) <> 0");
  expire();
  // Replaces the configuration held in memory by an empty one with no lifetime, so that the next
  // decision has to go to the view. That first read fails, hence a yes below needs a second read
  // within the same call.
  frame::storeActiveNetworkConfig(&app_, Json::object(), std::chrono::nanoseconds(0));
  EXPECT_TRUE(publicCertifiedMoneyPathEnabled(app_, ctx())) << jsonText(certifiedLedgerStatus(app_, ctx()));
}

// Eight threads with 50 calls each must give 400 times yes. A caller that saw a half-written
// decision, or a no while another thread was deciding, would leave the count short.
TEST_F(MoneyPath, ConcurrentCallersShareOneDecision) {
  std::vector<std::thread> threads;
  std::atomic<int> yes{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 50; ++n)
        if (publicCertifiedMoneyPathEnabled(app_, ctx())) ++yes;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(yes.load(), 400);
}

}  // namespace
}  // namespace meshd::ledger
