// The certificate reconciler over a real database: a sound projection is left
// alone, tampered rows are rewritten from the applied evidence with a log row
// each, evidence that is not one complete chain blocks it, and the periodic
// entry runs at most once per gap.
#include "meshd/ledger/certificate_reconciler.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

#include "meshd/ledger/certified_test_support.h"

namespace meshd::ledger {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

class CertificateReconciler : public CertifiedTest {
 protected:
  void SetUp() override {
    openCertified("certificate_reconciler");
    registerWallets({A, B});
    mint(A, "1000");
    exec(std::string(kGenesisSQL));
  }
  // The bootstrap certificate at height 0, which the chain's first
  // certificate names as its previous one.
  static constexpr std::string_view kGenesisSQL =
      "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, payload)"
      " VALUES (0, '', 'genesis-hash', '{\"ledger_height\": 0, \"prev_ledger_hash\": \"genesis\","
      " \"certificate_hash\": \"genesis-hash\"}')";
  void transfers(int n) {
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(apply(transferRequest(A, B, "1", "r" + std::to_string(i))));
  }
  platform::Result<int64_t> reconcile() { return reconcileLedgerCertificateProjection(app_, ctx()); }
  std::string projection() {
    return q(
        "SELECT string_agg(ledger_height || ':' || (payload = (SELECT payload FROM ledger_applied_txs a"
        " WHERE a.ledger_height = c.ledger_height LIMIT 1))::text, ',' ORDER BY ledger_height)"
        " FROM ledger_certificates c WHERE ledger_height > 0");
  }
};

TEST_F(CertificateReconciler, RepairsTamperedRowsOnceAndLogsEach) {
  auto empty = reconcile();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, 0);
  transfers(4);
  auto sound = reconcile();
  ASSERT_TRUE(sound) << sound.error().message();
  EXPECT_EQ(*sound, 0);

  exec(
      "UPDATE ledger_certificates SET payload = payload || '{\"forged\": true}' WHERE ledger_height IN (1, "
      "3);"
      "UPDATE ledger_certificates SET certificate_hash = 'forged' WHERE ledger_height = 4");
  EXPECT_EQ(projection(), "1:false,2:true,3:false,4:true");
  auto repaired = reconcile();
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(*repaired, 3);
  EXPECT_EQ(projection(), "1:true,2:true,3:true,4:true");
  EXPECT_EQ(
      q("SELECT count(*) FROM ledger_certificates WHERE certificate_hash <> payload->>'certificate_hash'"),
      "0");
  EXPECT_EQ(q("SELECT string_agg(ledger_height || ':' || reason, ',' ORDER BY ledger_height)"
              " FROM ledger_certificate_repair_log"),
            "1:automatic_canonical_applied_ledger_lineage_v1,3:automatic_canonical_applied_ledger_lineage_v1,"
            "4:automatic_canonical_applied_ledger_lineage_v1");
  EXPECT_EQ(q("SELECT old_certificate_hash FROM ledger_certificate_repair_log WHERE ledger_height = 4"),
            "forged");
  auto second = reconcile();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(q("SELECT count(*) FROM ledger_certificate_repair_log"), "3");
}

TEST_F(CertificateReconciler, EvidenceThatIsNotOneChainBlocksEveryWrite) {
  transfers(3);
  exec("UPDATE ledger_certificates SET payload = payload || '{\"forged\": true}' WHERE ledger_height = 2");
  struct Case {
    std::string name, breakSQL, undoSQL, error;
  } cases[] = {
      {"two certificates at the tip",
       "INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload)"
       " SELECT 'other', 3, 'other', payload || '{\"certificate_hash\": \"other\"}' FROM ledger_applied_txs"
       " WHERE ledger_height = 3",
       "DELETE FROM ledger_applied_txs WHERE tx_hash = 'other'",
       "ledger certificate reconciliation blocked: non-unique chain (tip=3 rows=4 heights=3 first=1)"},
      {"broken link",
       "UPDATE ledger_applied_txs SET payload = payload || '{\"prev_ledger_hash\": \"nowhere\"}'"
       " WHERE ledger_height = 3",
       "UPDATE ledger_applied_txs a SET payload = c.payload FROM ledger_certificates c"
       " WHERE a.ledger_height = 3 AND c.ledger_height = 3",
       "ledger certificate reconciliation blocked: non-unique chain (tip=3 rows=1 heights=1 first=3)"},
      {"payload without its height",
       "UPDATE ledger_applied_txs SET payload = payload - 'ledger_height' WHERE ledger_height = 3",
       "UPDATE ledger_applied_txs a SET payload = c.payload FROM ledger_certificates c"
       " WHERE a.ledger_height = 3 AND c.ledger_height = 3",
       "ledger certificate reconciliation blocked: invalid evidence (payload=1 missing=0 genesis=1)"},
  };
  for (const auto& c : cases) {
    exec(c.breakSQL);
    auto out = reconcile();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.error) << c.name;
    EXPECT_EQ(q("SELECT count(*) FROM ledger_certificate_repair_log"), "0") << c.name;
    exec(c.undoSQL);
  }
  auto repaired = reconcile();
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(*repaired, 1);
}

TEST_F(CertificateReconciler, ChainStartsAtTheGenesisRow) {
  transfers(2);
  EXPECT_EQ(q("SELECT payload->>'prev_ledger_hash' FROM ledger_certificates WHERE ledger_height = 1"),
            "genesis-hash");
  exec("UPDATE ledger_certificates SET payload = payload || '{\"forged\": true}' WHERE ledger_height = 2");
  // Without the genesis row, or with a first certificate that names another
  // one, the chain has no anchor: nothing is rewritten.
  struct Case {
    std::string name, breakSQL, undoSQL;
  } cases[] = {
      {"no genesis row", "DELETE FROM ledger_certificates WHERE ledger_height = 0", std::string(kGenesisSQL)},
      {"first certificate names another genesis",
       "UPDATE ledger_certificates SET certificate_hash = 'other-genesis' WHERE ledger_height = 0",
       "UPDATE ledger_certificates SET certificate_hash = 'genesis-hash' WHERE ledger_height = 0"},
  };
  for (const auto& c : cases) {
    exec(c.breakSQL);
    auto out = reconcile();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(),
              "ledger certificate reconciliation blocked: invalid evidence (payload=0 missing=0 genesis=0)")
        << c.name;
    EXPECT_EQ(q("SELECT count(*) FROM ledger_certificate_repair_log"), "0") << c.name;
    exec(c.undoSQL);
  }
  auto repaired = reconcile();
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(*repaired, 1);
  // The genesis row only anchors the chain; it is never rewritten.
  EXPECT_EQ(q("SELECT certificate_hash FROM ledger_certificates WHERE ledger_height = 0"), "genesis-hash");
}

// After a sync batch only the chain from the tip down to the batch's lowest
// height is walked: it repairs what lies there, leaves what lies below to
// the whole walk, and hands over to it when the segment proves nothing.
TEST_F(CertificateReconciler, ASegmentFromTheNewEvidenceRepairsItsRowsOrHandsOverToTheWholeChain) {
  transfers(6);
  auto from = [&](int64_t h) { return reconcileLedgerCertificateProjectionFrom(app_, ctx(), h); };
  auto sound = from(5);
  ASSERT_TRUE(sound) << sound.error().message();
  EXPECT_EQ(*sound, 0);

  exec(
      "UPDATE ledger_certificates SET payload = payload || '{\"forged\": true}'"
      " WHERE ledger_height IN (2, 5, 6)");
  auto segment = from(5);
  ASSERT_TRUE(segment) << segment.error().message();
  EXPECT_EQ(*segment, 2);
  EXPECT_EQ(projection(), "1:true,2:false,3:true,4:true,5:true,6:true");

  // The anchor below the segment differs: the whole chain is walked.
  exec("UPDATE ledger_certificates SET payload = payload || '{\"forged\": true}' WHERE ledger_height = 4");
  auto whole = from(5);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, 2);
  EXPECT_EQ(projection(), "1:true,2:true,3:true,4:true,5:true,6:true");
  EXPECT_EQ(q("SELECT string_agg(ledger_height::text, ',' ORDER BY ledger_height)"
              " FROM ledger_certificate_repair_log"),
            "2,4,5,6");

  // From the first height, and on evidence that is not one chain, the whole
  // walk answers with its own refusal.
  exec("UPDATE ledger_certificates SET payload = payload || '{\"forged\": true}' WHERE ledger_height = 6");
  exec(
      "INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload)"
      " SELECT 'other', 6, 'other', payload || '{\"certificate_hash\": \"other\"}' FROM ledger_applied_txs"
      " WHERE ledger_height = 6");
  for (int64_t h : {1, 6}) {
    auto out = from(h);
    ASSERT_FALSE(out) << h;
    EXPECT_EQ(out.error().message(),
              "ledger certificate reconciliation blocked: non-unique chain (tip=6 rows=7 heights=6 first=1)")
        << h;
  }
}

// A replica's first catch-up leaves its ledger tables without statistics (and
// autovacuum has not come yet): the walk of a segment at the tip still reads
// the rows of its segment, not every row of the table at each step.
TEST_F(CertificateReconciler, ASegmentWalkWithoutStatisticsReadsOnlyItsSegment) {
  const std::string n = "5000";
  exec(
      "ALTER TABLE ledger_applied_txs SET (autovacuum_enabled = off);"
      " ALTER TABLE ledger_certificates SET (autovacuum_enabled = off);"
      " INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload)"
      " SELECT 'tx' || h, h, 'c' || h, jsonb_build_object('ledger_height', h::text, 'certificate_hash', 'c' "
      "|| h,"
      " 'prev_ledger_hash', CASE WHEN h = 1 THEN 'genesis-hash' ELSE 'c' || (h - 1) END,"
      " 'votes', jsonb_build_array(repeat('v', 2000)))"
      " FROM generate_series(1, " +
      n +
      ") AS h;"
      " INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, payload)"
      " SELECT ledger_height, 'r', certificate_hash, payload FROM ledger_applied_txs;"
      " SELECT pg_stat_force_next_flush()");
  ASSERT_EQ(
      q("SELECT count(*) FROM pg_stats WHERE tablename IN ('ledger_applied_txs', 'ledger_certificates')"),
      "0");
  // Rows read from the table, by scans and index fetches, as the server has
  // counted them so far (a backend reports its counts when it idles).
  const std::string readSQL =
      "SELECT seq_scan + COALESCE(idx_scan, 0) || ' ' || seq_tup_read + COALESCE(idx_tup_fetch, 0)"
      " FROM pg_stat_user_tables WHERE relname = 'ledger_applied_txs'";
  auto counted = [&] {
    const std::string t = q(readSQL);
    return std::pair<int64_t, int64_t>{std::stoll(t.substr(0, t.find(' '))),
                                       std::stoll(t.substr(t.find(' ') + 1))};
  };
  std::pair<int64_t, int64_t> before = counted();
  for (int i = 0; i < 80; ++i) {  // the insert's own report
    std::this_thread::sleep_for(250ms);
    if (counted() == before) break;
    before = counted();
  }
  auto walked = reconcileLedgerCertificateProjectionFrom(app_, ctx(), std::stoll(n) - 5);
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(*walked, 0);
  std::pair<int64_t, int64_t> after = counted();
  for (int i = 0; i < 80 && after.first == before.first; ++i) {
    std::this_thread::sleep_for(250ms);
    after = counted();
  }
  ASSERT_GT(after.first, before.first) << "the walk's reads were never reported";
  EXPECT_LT(after.second - before.second, 200) << "rows read for a segment of 7 heights in " << n;
}

// After a sync apply the walk is the reconciler worker's while it runs: the
// apply comes back without walking, the worker walks once from the lowest
// height asked for, and repairs there; without the worker the apply walks.
TEST_F(CertificateReconciler, AWalkAfterASyncApplyIsTheRunningWorkersAndTakesTheLowestHeight) {
  transfers(6);
  auto tamper = [&](int64_t h) {
    exec("UPDATE ledger_certificates SET payload = payload || '{\"forged\": true}' WHERE ledger_height = " +
         std::to_string(h));
  };
  tamper(6);
  auto inline_ = reconcileLedgerCertificateProjectionAfterApply(app_, ctx(), 6);
  ASSERT_TRUE(inline_) << inline_.error().message();
  EXPECT_EQ(*inline_, 1) << "without the worker the apply walks itself";
  EXPECT_EQ(projection(), "1:true,2:true,3:true,4:true,5:true,6:true");

  // The worker's whole walk has just run (so it waits the gap): what it
  // walks now is what the applies ask for.
  env_.set("RELAY_LEDGER_CERTIFICATE_RECONCILE_MIN_GAP", "1h");
  {
    std::lock_guard lock(app_.ledger->syncLedgerReconcileMu);
    app_.ledger->syncLedgerReconciledAt = std::chrono::steady_clock::now();
  }
  startLedgerCertificateReconciler(app_);
  const auto repairs = [&] { return std::stoll(q("SELECT count(*) FROM ledger_certificate_repair_log")); };
  const int64_t before = repairs();
  tamper(4);
  tamper(5);
  for (int64_t h : {5, 3}) {
    auto left = reconcileLedgerCertificateProjectionAfterApply(app_, ctx(), h);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(*left, 0) << "the apply walked while the worker runs";
  }
  for (int i = 0; i < 200 && projection() != "1:true,2:true,3:true,4:true,5:true,6:true"; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(projection(), "1:true,2:true,3:true,4:true,5:true,6:true")
      << "the worker did not repair from height 3";
  EXPECT_EQ(repairs() - before, 2);
  // One walk when both requests came before it woke, else two.
  const int64_t walks = app_.ledger->ledgerWalksAfterApply.load();
  EXPECT_GE(walks, 1);
  EXPECT_LE(walks, 2);
}

// The periodic walk after its first reads what changed since, not the chain:
// a walk after N new heights reads about N rows, and a change deep in the old
// chain is found (and repaired, or refused) as the whole walk finds it, at the
// cost of the few heights around it.
TEST_F(CertificateReconciler, ThePeriodicWalkReadsWhatChangedSinceTheLastAndFindsDeepChanges) {
  constexpr int64_t n = 5000;
  const auto evidence = [](int64_t from, int64_t to) {
    return "INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload)"
           " SELECT 'tx' || h, h, 'c' || h, jsonb_build_object('ledger_height', h::text, 'certificate_hash',"
           " 'c' || h, 'prev_ledger_hash', CASE WHEN h = 1 THEN 'genesis-hash' ELSE 'c' || (h - 1) END,"
           " 'votes', jsonb_build_array(repeat('v', 2000))) FROM generate_series(" +
           std::to_string(from) + ", " + std::to_string(to) +
           ") AS h;"
           " INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, payload)"
           " SELECT ledger_height, 'r', certificate_hash, payload FROM ledger_applied_txs"
           " WHERE ledger_height BETWEEN " +
           std::to_string(from) + " AND " + std::to_string(to) + ";";
  };
  exec(
      "ALTER TABLE ledger_applied_txs SET (autovacuum_enabled = off);"
      " ALTER TABLE ledger_certificates SET (autovacuum_enabled = off);"
      " DELETE FROM ledger_applied_txs; DELETE FROM ledger_certificates WHERE ledger_height > 0;" +
      evidence(1, n) + " ANALYZE ledger_applied_txs; ANALYZE ledger_certificates");
  // Rows read from both ledger tables by scans and index fetches, once the
  // server's counts have settled (a backend reports its counts when it idles).
  const auto counted = [&] {
    return q(
        "SELECT sum(seq_scan + COALESCE(idx_scan, 0)) || ' ' ||"
        " sum(seq_tup_read + COALESCE(idx_tup_fetch, 0))"
        " FROM pg_stat_user_tables WHERE relname IN ('ledger_applied_txs', 'ledger_certificates')");
  };
  const auto rowsOf = [](const std::string& t) { return std::stoll(t.substr(t.find(' ') + 1)); };
  const auto settled = [&](const std::string& from) {
    std::string last = counted();
    int steady = 0;
    for (int i = 0; i < 120 && (steady < 6 || last == from); ++i) {
      std::this_thread::sleep_for(250ms);
      const std::string now = counted();
      steady = now == last ? steady + 1 : 0;
      last = now;
    }
    return last;
  };
  auto at = std::chrono::steady_clock::now();
  const auto walk = [&] {
    const std::string before = settled("");
    at += 301s;
    EXPECT_TRUE(runLedgerCertificateProjectionReconciliationAt(app_, ctx(), at));
    const std::string after = settled(before);
    EXPECT_NE(after, before) << "the walk's reads were never reported";
    return rowsOf(after) - rowsOf(before);
  };
  const auto repairs = [&] { return std::stoll(q("SELECT count(*) FROM ledger_certificate_repair_log")); };
  const auto equal = [&] {
    return q(
        "SELECT count(*) FROM ledger_certificates c JOIN ledger_applied_txs a USING (ledger_height)"
        " WHERE a.payload IS DISTINCT FROM c.payload OR a.certificate_hash <> c.certificate_hash");
  };

  EXPECT_GE(walk(), n) << "the first walk is the whole chain's";
  exec(evidence(n + 1, n + 20));
  EXPECT_LT(walk(), 300) << "a walk after 20 new heights on a chain of " << n;
  EXPECT_LT(walk(), 50) << "a walk after nothing changed";

  struct Case {
    std::string name, changeSQL;
    int64_t repaired;     // rows the walk rewrote, with a log row each
    bool wholeChain;      // the change is one the walk cannot place, so it reads everything
    std::string undoSQL;  // run after the walk
  } cases[] = {
      {"an evidence document rewritten deep down",
       "UPDATE ledger_applied_txs SET payload = payload || '{\"resent\": true}' WHERE ledger_height = 1200",
       1, false, ""},
      {"another transaction of an old certificate, arriving late",
       "INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload)"
       " SELECT 'late', ledger_height, certificate_hash, payload FROM ledger_applied_txs"
       " WHERE ledger_height = 4000",
       0, false, ""},
      {"a second document of an old certificate (refused: not one chain)",
       "INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload)"
       " SELECT 'fork', ledger_height, certificate_hash, payload || '{\"fork\": true}'"
       " FROM ledger_applied_txs WHERE ledger_height = 2500;"
       " UPDATE ledger_certificates SET payload = payload || '{\"forged\": true}' WHERE ledger_height = 2600",
       0, true, "DELETE FROM ledger_applied_txs WHERE tx_hash = 'fork'"},
      {"a projection row changed deep down (after the refused case: its own row too)",
       "UPDATE ledger_certificates SET certificate_hash = 'forged' WHERE ledger_height = 3000", 2, true, ""},
      {"an old document rewritten and new heights beside it",
       "UPDATE ledger_applied_txs SET payload = payload || '{\"resent\": true}' WHERE ledger_height = 700;" +
           evidence(n + 21, n + 30),
       1, false, ""},
  };
  for (const auto& c : cases) {
    const int64_t repairedBefore = repairs();
    exec(c.changeSQL);
    const int64_t read = walk();
    EXPECT_EQ(repairs() - repairedBefore, c.repaired) << c.name;
    if (c.wholeChain) {
      EXPECT_GE(read, n) << c.name;
    } else {
      EXPECT_LT(read, 300) << c.name;
      EXPECT_EQ(equal(), "0") << c.name;
    }
    if (!c.undoSQL.empty()) exec(c.undoSQL);
  }
  EXPECT_EQ(equal(), "0");
  // The whole walk finds nothing the walks of what changed left behind.
  auto whole = reconcile();
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, 0);
}

TEST_F(CertificateReconciler, PeriodicRunWaitsTheGap) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(runLedgerCertificateProjectionReconciliationAt(app_, ctx(), t0));
  EXPECT_FALSE(runLedgerCertificateProjectionReconciliationAt(app_, ctx(), t0 + 299s));
  EXPECT_TRUE(runLedgerCertificateProjectionReconciliationAt(app_, ctx(), t0 + 300s));
}

}  // namespace
}  // namespace meshd::ledger
