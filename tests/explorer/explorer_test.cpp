// The public explorer on running meshd nodes over the harness PostgreSQL: the
// summary with its supply audit, the transaction list and daily series, the
// transaction detail with signatures made by lattix's library, the other lists
// and details, and the answers of the guard and the id rules.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "meshd/ledger/ledger_test_support.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "meshd/wallets/finance/balance_cache_reconciler.h"
#include "meshd/wallets/balance_caches.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"
#include "support/meshd_db_fixture.h"
#include "support/wallet_signer.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

// A dump that fails yields empty text. A JSON empty string comes out as two quote characters, so a
// failed dump cannot pass for one when the result is compared with q("").
std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "";
}

// The value at a dotted path ("pagination.total"), as JSON text; "<missing>" when absent.
std::string at(const Json& root, std::string_view path) {
  // Walks one path segment per turn. In "items.3.count" the object lookup finds items, the array
  // branch takes element 3, and the object lookup then finds count. An empty path skips the loop
  // and gives the whole root as text.
  const Json* v = &root;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    if (v->is_array()) {
      size_t i = 0;
      // The index is built before the segment is checked. For a segment such as "x" the value is
      // meaningless, but the next test rejects it before it is used to reach an element. An empty
      // segment leaves 0 and is rejected too, so it does not read as the first element.
      for (char c : key) i = i * 10 + static_cast<size_t>(c - '0');
      if (key.empty() || key.find_first_not_of("0123456789") != std::string_view::npos || i >= v->size())
        return "<missing>";
      v = &v->as_array()[i];
    } else {
      // Objects and records both answer find by key. A scalar met while path segments remain
      // counts as absent, so a path that goes too deep gives "<missing>" and not the scalar's
      // text.
      if (!v->is_object() && !v->is_record()) return "<missing>";
      v = v->find(key);
      if (!v) return "<missing>";
    }
    // The last segment has no dot, so the path must be set empty by hand. npos + 1 wraps to 0, and
    // substr(0) would return the same segment again, so the walk would look it up inside its own
    // value.
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return text(*v);
}

// Values read through at() are JSON text, so an expected string needs its quotes: q("null") is a
// string, while a bare null is the JSON null. Nothing is escaped here, so the argument must not
// hold quotes, backslashes or control characters.
std::string q(const std::string& s) {
  return "\"" + s + "\"";
}

// system_clock counts from the Unix epoch in UTC, so flooring to days gives the UTC date whatever
// the machine's time zone is. The daily series is compared with this date.
std::string todayUTC() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{today};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Microseconds since the epoch, the unit in which ttx.created_at and CreatedAtMicro hold their
// times.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One expected value. The json member is compared as serialized text, so a number is written 0, a
// string goes through q(), and a whole object or array must match in member order and spacing as
// well.
struct Expect {
  std::string path;
  std::string json;
};

// Uses EXPECT so that one run shows all the differing paths of a body. The full body is printed
// with each mismatch, because a wrong supply figure is hard to explain without the figures around
// it.
void expectAll(const Json& body, const std::vector<Expect>& want, const std::string& label) {
  for (const auto& e : want) EXPECT_EQ(at(body, e.path), e.json) << label << ": " << e.path << "\n" << text(body);
}

// ---------------------------------------------------------------------------------
// Summary and supply audit, on a database of its own.

class ExplorerSummary : public ::testing::Test {
 protected:
  // One database and node serve the whole suite, and the tests reset the tables themselves. Both
  // background settings are passed as 0 because the tests write the state row by hand and call the
  // reconciler at chosen points; a run in between would change the status they are about to check.
  static void SetUpTestSuite() {
    db_ = std::make_unique<MeshdDbFixture>();
    started_ = db_->start("explorer_summary", {{"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"},
                                               {"RELAY_WALLET_CACHE_RECONCILE_ENABLED", "0"}});
  }
  // Ends the node and its database with the suite. Left to the static pointer, they would live
  // until the program's static objects are destroyed.
  static void TearDownTestSuite() { db_.reset(); }
  // The start result is kept and asserted here, since a fatal failure in SetUp makes googletest
  // skip the test body. Without it the bodies would send requests to a node that did not start.
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static Answer get(const std::string& path) { return db_->node().request("GET", path); }

  static inline std::unique_ptr<MeshdDbFixture> db_;
  // Begins as a failure, so a test cannot pass SetUp unless start() has run and stored a success.
  static inline ::testing::AssertionResult started_ = ::testing::AssertionFailure();
};

// Every table the audit reads, present and empty.
const char* kEmptyAuditTables =
    "DELETE FROM wallet_balance_cache_state; DELETE FROM total_circulation_cache; DELETE FROM wallet_balance_cache;"
    " DELETE FROM wallet_ledger_projection; DELETE FROM wallet_balance_holds; DELETE FROM minting; DELETE FROM ttx;";

// Each case fills emptied tables with its own SQL, asks for the summary and compares just the
// paths it lists. The cases cover how the status is derived from the state row, which table
// supplies circulation, how holds count, and what unreadable amounts do to the verdict.
TEST_F(ExplorerSummary, SupplyAuditCases) {
  const std::string A(32, 'A'), B(32, 'B');
  // The tables use two scales. minting, the projection, holds and ttx count units of 0.000000001
  // QOR, so 5000000000 is 5 QOR, while wallet_balance_cache, total_circulation_cache and the
  // totals of the state row hold QOR itself and store the same amount as 5.
  const std::string mint5 = "INSERT INTO minting (receiver, amount) VALUES ('" + A + "', 5000000000);";
  // The 5 QOR minted to A, in its projection and cache as a money path leaves them.
  const std::string funded5 = mint5 + "INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + A +
                              "', 5000000000); INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" +
                              A + "', 5);";
  struct Case {
    const char* name;
    // SQL run after the tables are emptied; an empty string leaves them empty.
    std::string setup;
    // Only the paths that matter to the case. Paths left out are not checked, so a new expectation
    // has to be added to each case it concerns.
    std::vector<Expect> want;
  };
  // Some numbers behind the cases. Canonical height 10 less cache height 7 is a lag of 3. Balances
  // 2 and -1 give a positive sum of 2 and a full sum of 1, and 2 circulating less 5 minted is -3.
  // A circulation cache of 2.000000001 against 2 is stale by one unit, so the wallet sum is used.
  // State totals 6 and 5 explain a difference of 1 and leave 0 unexplained, but the ledger still
  // does not count as balanced. A time of 999999 microseconds is under one second and reads as
  // null.
  const std::vector<Case> cases = {
      {"fresh and empty",
       "",
       {{"total_minted", q("0.000000000")},
        {"total_in_circulation", q("0.000000000")},
        {"wallets_total", "0"},
        {"transactions_total", "0"},
        {"latest_tx_at", "null"},
        {"dsr_total", "0"},
        {"zk_coupons_total", "0"},
        {"zk_active_blocks_total", "0"},
        {"balance_check",
         R"({"difference":"0.000000000","history_difference":"0.000000000","is_balanced":true,)"
         R"("mismatch_reasons":[],"mismatched_coupons":{"count":0,"first":[]},)"
         R"("mismatched_wallets":{"count":0,"first":[]},"sum_negative":"0.000000000"})"},
        {"supply_audit.mismatch_reasons", "[]"},
        {"supply_audit.history_difference", q("0.000000000")},
        {"supply_audit.difference", q("0.000000000")},
        {"supply_audit.reconciliation_status", q("")},
        {"supply_audit.burned_retired", q("0.000000000")},
        {"supply_audit.circulation.source", q("wallet_balance_cache")},
        {"supply_audit.circulation.cache_status", q("missing")},
        {"supply_audit.circulation.cache_present", "false"}}},
      {"state row catching up",
       funded5 + "INSERT INTO wallet_balance_cache_state (id, canonical_height, cache_height, cache_total,"
               " canonical_total, status) VALUES (1, 10, 7, 5, 5, 'ok')",
       {{"supply_audit.reconciliation_status", q("catching_up")},
        {"supply_audit.cache_lag", "3"},
        {"supply_audit.circulation.source", q("wallet_balance_cache_state")},
        {"supply_audit.explained_difference", q("0.000000000")},
        {"balance_check.is_balanced", "true"}}},
      {"state row stale",
       funded5 + "INSERT INTO wallet_balance_cache_state (id, canonical_height, cache_height, cache_total,"
               " canonical_total, status, updated_at) VALUES (1, 4, 4, 5, 5, 'ok', now() - interval '1 hour')",
       {{"supply_audit.reconciliation_status", q("stale")}, {"supply_audit.cache_lag", "0"}}},
      {"state row rebuild required",
       funded5 + "INSERT INTO wallet_balance_cache_state (id, canonical_height, cache_height, cache_total,"
               " canonical_total, status) VALUES (1, 9, 2, 5, 5, 'rebuild_required')",
       {{"supply_audit.reconciliation_status", q("rebuild_required")}}},
      {"state row explains the cache's part",
       funded5 + "INSERT INTO wallet_balance_cache_state (id, canonical_height, cache_height, cache_total,"
               " canonical_total, status) VALUES (1, 3, 3, 6, 5, 'ok')",
       {{"supply_audit.explained_difference", q("1.000000000")},
        {"supply_audit.unexplained_difference", q("0.000000000")},
        {"supply_audit.circulation.cache_difference", q("1.000000000")},
        {"balance_check.is_balanced", "false"},
        {"balance_check.sum_negative", "null"}}},
      {"circulation cache equal to the positive sum",
       mint5 + "INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + A + "', 2), ('" + B +
           "', -1); INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + A + "', 2000000000), ('" +
           B + "', -1000000000); INSERT INTO total_circulation_cache (id, total_circulation) VALUES (1, 2)",
       {{"supply_audit.circulation.source", q("total_circulation_cache")},
        {"supply_audit.circulation.cache_status", q("ok")},
        {"supply_audit.circulation.wallet_positive", q("2.000000000")},
        {"supply_audit.circulation.wallet_all", q("1.000000000")},
        {"total_in_circulation", q("2.000000000")},
        {"supply_audit.difference", q("-3.000000000")},
        {"wallets_total", "2"}}},
      {"circulation cache one unit above",
       "INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + A +
           "', 2); INSERT INTO total_circulation_cache (id, total_circulation) VALUES (1, 2.000000001)",
       {{"supply_audit.circulation.source", q("wallet_balance_cache")},
        {"supply_audit.circulation.cache_status", q("stale")},
        {"supply_audit.circulation.cache_difference", q("0.000000001")},
        {"total_in_circulation", q("2.000000000")}}},
      {"active holds beside circulation",
       funded5 + "INSERT INTO wallet_balance_holds (hold_id, wallet_id, amount_units, status, idempotency_key)"
           " VALUES ('h1', '" + A + "', 5000000000, 'active', 'k1'), ('h2', '" + A + "', 7, 'released', 'k2')",
       {{"supply_audit.locked_reserved", q("5.000000000")},
        {"total_in_circulation", q("5.000000000")},
        {"balance_check.is_balanced", "true"}}},
      {"unreadable minted total is never balanced",
       "INSERT INTO minting (receiver, amount) VALUES ('" + A + "', 'NaN')",
       {{"supply_audit.difference", "null"},
        {"supply_audit.unexplained_difference", "null"},
        {"balance_check.is_balanced", "false"},
        {"balance_check.difference", "null"},
        {"balance_check.sum_negative", "null"}}},
      {"unreadable cached balance is never balanced",
       "INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + A + "', 'NaN')",
       {{"supply_audit.difference", "null"}, {"balance_check.is_balanced", "false"}}},
      {"newest transaction under one second",
       "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES ('\\x01', '" + A + "', '" +
           B + "', 1, '\\x00', 999999)",
       {{"latest_tx_at", "null"}, {"transactions_total", "1"}}},
      {"newest transaction at one second",
       "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES ('\\x02', '" + A + "', '" +
           B + "', 1, '\\x00', 1000000)",
       {{"latest_tx_at", q("1970-01-01T00:00:01+00:00")}}},
  };
  for (const auto& c : cases) {
    // Several tables hold a single row with id 1, so rows left from the case before would collide
    // with the next setup as well as distort its sums.
    db_->exec(kEmptyAuditTables);
    if (!c.setup.empty()) db_->exec(c.setup);
    auto a = get("/explorer/summary");
    // The case name goes into the message because all cases share this line; a status other than
    // 200 ends the test here, before its body is parsed.
    ASSERT_EQ(a.status, 200) << c.name << "\n" << a.body;
    Json body = parseBody(a);
    // The member counts pin the shape of the answer: a member added or lost changes 10 or 24 even
    // if no path in the table names it. One case is enough here, and the tests on tampered ledgers
    // count again on unbalanced answers.
    if (std::string(c.name) == "fresh and empty") {
      EXPECT_EQ(body.size(), 10u) << a.body;
      EXPECT_EQ(member(body, "supply_audit").size(), 24u) << a.body;
    }
    expectAll(body, c.want, c.name);
  }
}

// A ledger that does not add up is reported until it is repaired, although
// every money write rewrites the state row with figures that agree: stored
// balances raised by 5 QOR (the reconciler finds them, and the next write
// keeps its verdict), and a raw history row that overdraws a wallet (the
// history's negative balance and its supply show it at once).
TEST_F(ExplorerSummary, ATamperedLedgerIsNeverBalanced) {
  const std::string A(32, 'A'), B(32, 'B');
  meshd::frame::App app;
  // The test opens its own pool on the node's database, so it can call the reconciler and the
  // state refresh in this process while the node answers over HTTP from the same rows.
  app.pool.emplace(std::move(*platform::db::Pool::create(db_->url())));
  const auto ctx = platform::Context().with_timeout(std::chrono::seconds(30));
  // Inside a lambda a failed ASSERT_TRUE returns from the lambda alone. The failure is recorded
  // and the test body goes on with its next check.
  auto reconcile = [&] { ASSERT_TRUE(meshd::wallets::runWalletBalanceCacheReconciliation(app, ctx)); };
  // A money write's own refresh of the state row.
  auto moneyWrite = [&] {
    auto conn = app.pool->acquire(ctx);
    ASSERT_TRUE(conn);
    auto tx = conn->begin(ctx);
    ASSERT_TRUE(tx);
    // Run inside a transaction and committed below. Until the commit the node, which reads over
    // its own connection, would still see the old state row.
    ASSERT_TRUE(meshd::wallets::updateWalletBalanceCacheStateTx(ctx, *tx));
    ASSERT_TRUE(tx->commit(ctx));
  };
  // Returns the verdict and the negative sum of one summary. It returns a value, and the ASSERT
  // macros compile only in functions returning void, so its checks are EXPECTs. The label is not
  // part of these messages; they print the body.
  auto check = [&](const std::string& label) {
    auto a = get("/explorer/summary");
    EXPECT_EQ(a.status, 200) << a.body;
    Json body = parseBody(a);
    EXPECT_EQ(body.size(), 10u) << a.body;
    EXPECT_EQ(member(body, "supply_audit").size(), 24u) << a.body;
    return std::make_pair(at(body, "balance_check.is_balanced"), at(body, "balance_check.sum_negative"));
  };
  // A ledger in which all the figures agree on 5 QOR: minted 5000000000 units, projection
  // 5000000000 units, cache 5, circulation 5 and state totals 5 and 5. It begins by emptying the
  // tables, so it can be run over whatever rows are there.
  const std::string sound =
      std::string(kEmptyAuditTables) + "INSERT INTO minting (receiver, amount) VALUES ('" + A +
      "', 5000000000); INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + A +
      "', 5); INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + A +
      "', 5000000000); INSERT INTO total_circulation_cache (id, total_circulation) VALUES (1, 5);"
      " INSERT INTO wallet_balance_cache_state (id, canonical_height, cache_height, cache_total, "
      "canonical_total,"
      " status) VALUES (1, 0, 0, 5, 5, 'ok')";

  db_->exec(sound);
  reconcile();
  // The sound state has to pass first. Otherwise the false verdicts further down would prove
  // nothing about the tampering.
  EXPECT_EQ(check("sound"), std::make_pair(std::string("true"), q("0.000000000")));

  // 5 QOR more in both stored balances of A.
  db_->exec("UPDATE wallet_balance_cache SET balance = balance + 5 WHERE wallet_id = '" + A +
            "'; UPDATE wallet_ledger_projection SET balance = balance + 5000000000 WHERE wallet_id = '" + A +
            "'");
  reconcile();
  // Cache and projection now both say 10 QOR for A and agree with each other, but the minting
  // history still gives 5. The reconciler counts that one wallet. query() joins the columns of the
  // row with a bar.
  EXPECT_EQ(db_->query("SELECT status, last_error FROM wallet_balance_cache_state"),
            "rebuild_required|wallet_history_mismatch_count=1");
  // Only the verdict is compared. No balance is below zero in this state, so the negative sum is
  // not what gives the tampering away.
  EXPECT_EQ(check("raised balances").first, "false");
  // The refresh recomputes figures from stored balances that agree with each other. The verdict
  // has to survive it, or any transfer after the tampering would turn the answer back to balanced.
  moneyWrite();
  EXPECT_EQ(check("raised balances after the next write").first, "false");
  // Repaired: the next reconciler run finds nothing and the audit agrees.
  db_->exec("UPDATE wallet_balance_cache SET balance = 5 WHERE wallet_id = '" + A +
            "'; UPDATE wallet_ledger_projection SET balance = 5000000000 WHERE wallet_id = '" + A + "'");
  reconcile();
  // The verdict is not permanent: once the stored balances match the history again, one reconciler
  // run is enough to clear it.
  EXPECT_EQ(check("repaired").first, "true");

  // A raw history row moves 47.5 QOR out of A's 5.
  db_->exec("INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES ('\\x42', '" +
            A + "', '" + B + "', 47500000000, '\\x00', 3000000)");
  // A was minted 5 QOR and the new row sends 47500000000 units, which is 47.5 QOR, so its history
  // stands at 5 - 47.5 = -42.5. This is read before any reconciler run or state refresh, so the
  // figure comes from the history itself while the stored balances still say 5.
  EXPECT_EQ(check("overdrawn by history"), std::make_pair(std::string("false"), q("-42.500000000")));
  moneyWrite();
  EXPECT_EQ(check("overdrawn, after the next write").first, "false");
  reconcile();
  // The raw row left cache and projection alone, yet the wallet no longer matches its history, so
  // the reconciler reaches the same verdict as it did for raised balances.
  EXPECT_EQ(db_->query("SELECT status FROM wallet_balance_cache_state"), "rebuild_required");
  EXPECT_EQ(check("overdrawn, after the reconciler").first, "false");
  // Without this row A's history is 5 again, which the untouched cache and projection already say,
  // so no stored balance needs repair.
  db_->exec("DELETE FROM ttx WHERE tx_hash = '\\x42'");
  reconcile();
  EXPECT_EQ(check("history repaired").first, "true");
}

// A network whose units all sit in genesis wallets that nothing has moved yet
// is balanced: those units are counted, before and after the reconciler runs,
// and after the first movement of one of them while the other stays put.
TEST_F(ExplorerSummary, AFreshNetworkIsBalanced) {
  // F and G are the genesis wallets, and N is new: it has no minting row and receives F's first
  // transfer.
  const std::string F(32, 'F'), G(32, 'G'), N(32, 'N');
  meshd::frame::App app;
  app.pool.emplace(std::move(*platform::db::Pool::create(db_->url())));
  const auto ctx = platform::Context().with_timeout(std::chrono::seconds(30));
  db_->exec(std::string(kEmptyAuditTables) +
            "INSERT INTO wallet_balance_cache_state (id) VALUES (1);"
            " INSERT INTO total_circulation_cache (id, total_circulation) VALUES (1, 0);"
            " INSERT INTO minting (receiver, amount) VALUES ('" + F + "', 1000000000000000), ('" + G +
            "', 5000000000)");
  // Runs the same six checks at each stage. They can stay the same because a transfer only moves
  // units between wallets: 1000000 QOR of F and 5 QOR of G make 1000005 before and after. The body
  // is returned for the one figure that does change.
  auto audit = [&](const std::string& label) {
    auto a = get("/explorer/summary");
    EXPECT_EQ(a.status, 200) << a.body;
    Json body = parseBody(a);
    expectAll(body,
              {{"balance_check.is_balanced", "true"},
               {"total_in_circulation", q("1000005.000000000")},
               {"supply_audit.difference", q("0.000000000")},
               {"supply_audit.unexplained_difference", q("0.000000000")},
               {"supply_audit.mismatch_reasons", "[]"},
               {"supply_audit.history_difference", q("0.000000000")}},
              label);
    return body;
  };
  Json before = audit("before any movement");
  // No wallet has a cache or projection row yet, and the stored circulation is 0. The full 1000005
  // QOR are known from the history alone and must be counted from there, or the audit would report
  // all minted units as missing.
  EXPECT_EQ(at(before, "supply_audit.circulation.history_only_total"), q("1000005.000000000"));
  ASSERT_TRUE(meshd::wallets::runWalletBalanceCacheReconciliation(app, ctx));
  // Wallets without stored balances are not a mismatch to the reconciler; treating them as one
  // would mark a fresh network as needing a rebuild.
  EXPECT_EQ(db_->query("SELECT status FROM wallet_balance_cache_state"), "ok");
  audit("after the reconciler");

  // F's first movement, written as a money path writes it: both projection
  // rows seeded from the history, moved, cached, and the supply refreshed.
  db_->exec("INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + F + "', 1000000000000000), ('" +
            N + "', 0); UPDATE wallet_ledger_projection SET balance = balance - 10000000000 WHERE wallet_id = '" + F +
            "'; UPDATE wallet_ledger_projection SET balance = balance + 10000000000 WHERE wallet_id = '" + N +
            "'; INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES ('\\x51', '" + F +
            "', '" + N + "', 10000000000, '\\x00', 4000000); INSERT INTO wallet_balance_cache (wallet_id, balance)"
            " VALUES ('" + F + "', 999990), ('" + N + "', 10); UPDATE total_circulation_cache SET total_circulation"
            " = 1000000");
  {
    // The inner scope ends the transaction and gives up the connection before the next summary is
    // requested. The refresh is committed with the rows above already in place, so it sees the
    // moved balances.
    auto conn = app.pool->acquire(ctx);
    ASSERT_TRUE(conn);
    auto tx = conn->begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(meshd::wallets::updateWalletBalanceCacheStateTx(ctx, *tx));
    ASSERT_TRUE(tx->commit(ctx));
  }
  Json after = audit("after F's first movement");
  // F now has stored balances and leaves the history-only part, so G's 5 QOR remain in it. The
  // audit still adds up: 999990 for F, 10 for N and 5 for G are 1000005. Counting F in both parts,
  // or G in neither, would break this sum.
  EXPECT_EQ(at(after, "supply_audit.circulation.history_only_total"), q("5.000000000"));
  ASSERT_TRUE(meshd::wallets::runWalletBalanceCacheReconciliation(app, ctx));
  EXPECT_EQ(db_->query("SELECT status FROM wallet_balance_cache_state"), "ok");
  audit("after the next reconciler run");
}

// A ledger changed behind the money paths is reported by the next summary,
// before the reconciler runs, with its reason and the difference it makes;
// the reconciler's run then names the wallet.
TEST_F(ExplorerSummary, AChangedLedgerIsReportedBeforeTheReconcilerRuns) {
  const std::string A(32, 'A'), B(32, 'B');
  meshd::frame::App app;
  app.pool.emplace(std::move(*platform::db::Pool::create(db_->url())));
  const auto ctx = platform::Context().with_timeout(std::chrono::seconds(30));
  // The baseline on which all wallet figures agree on 5 QOR. It is run again before each change,
  // so the differences expected below come from that one change.
  const std::string sound =
      std::string(kEmptyAuditTables) + "INSERT INTO minting (receiver, amount) VALUES ('" + A +
      "', 5000000000); INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + A +
      "', 5); INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + A +
      "', 5000000000); INSERT INTO total_circulation_cache (id, total_circulation) VALUES (1, 5);"
      " INSERT INTO wallet_balance_cache_state (id, canonical_height, cache_height, cache_total, canonical_total,"
      " status) VALUES (1, 0, 0, 5, 5, 'ok')";
  // One change made by plain SQL, with the reasons expected on both sides of a reconciler run. The
  // reasons are whole JSON arrays, so their order is part of the expectation.
  struct Case {
    const char* name;
    std::string change;
    std::string reasons;            // before the reconciler runs
    std::string historyDifference;  // projection minus history
    std::string reconciledReasons;  // after it ran
  };
  // How the differences arise from 5 QOR. Cache and projection at 6 agree with each other but are
  // 1 above the history. A cache of 6 over a projection of 5 is a cache mismatch with a history
  // difference of 0. A projection of 3 is 2 below the history and also differs from the cache. In
  // the last case the history puts 4 with A and 1 with B while the projection still has 5 for A
  // alone, which gives 1.
  const std::vector<Case> cases = {
      {"projection and cache raised together",
       "UPDATE wallet_balance_cache SET balance = balance + 1 WHERE wallet_id = '" + A +
           "'; UPDATE wallet_ledger_projection SET balance = balance + 1000000000 WHERE wallet_id = '" + A + "'",
       R"(["history_circulation_mismatch"])", q("1.000000000"),
       R"(["rebuild_required","history_circulation_mismatch"])"},
      {"cache raised alone", "UPDATE wallet_balance_cache SET balance = balance + 1 WHERE wallet_id = '" + A + "'",
       R"(["cache_mismatch"])", q("0.000000000"),
       // the reconciler's run puts the raised cache in the circulating figure
       R"(["rebuild_required","history_circulation_mismatch","cache_mismatch"])"},
      {"projection lowered alone",
       "UPDATE wallet_ledger_projection SET balance = balance - 2000000000 WHERE wallet_id = '" + A + "'",
       R"(["history_circulation_mismatch","cache_mismatch"])", q("-2.000000000"),
       R"(["rebuild_required","history_circulation_mismatch","cache_mismatch"])"},
      {"history moved alone",
       "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES ('\\x61', '" + A + "', '" +
           B + "', 1000000000, '\\x00', 5000000)",
       R"(["history_circulation_mismatch"])", q("1.000000000"),
       R"(["rebuild_required","history_circulation_mismatch"])"},
  };
  for (const auto& c : cases) {
    db_->exec(sound);
    // Run on the sound rows first, so the state row carries the reconciler's own verdict and not
    // just the values inserted by hand. The check that follows shows that verdict to be balanced.
    ASSERT_TRUE(meshd::wallets::runWalletBalanceCacheReconciliation(app, ctx)) << c.name;
    Json body = parseBody(get("/explorer/summary"));
    expectAll(body, {{"balance_check.is_balanced", "true"}, {"supply_audit.mismatch_reasons", "[]"}},
              std::string(c.name) + ", sound");
    db_->exec(c.change);
    // No reconciler has run since the change, so the reasons must come from the summary's own
    // comparison. The list of mismatched wallets is still empty, because naming wallets is left to
    // the reconciler.
    body = parseBody(get("/explorer/summary"));
    expectAll(body,
              {{"balance_check.is_balanced", "false"},
               {"supply_audit.mismatch_reasons", c.reasons},
               {"balance_check.mismatch_reasons", c.reasons},
               {"supply_audit.history_difference", c.historyDifference},
               {"supply_audit.mismatched_wallets", R"({"count":0,"first":[]})"}},
              std::string(c.name) + ", before the reconciler");
    // The reconciler reports and does not repair: the history difference stays as it was, and
    // rebuild_required joins the reasons at the front. A is the one wallet named, also in the last
    // case, where the history gives B a unit of balance it has no stored row for.
    ASSERT_TRUE(meshd::wallets::runWalletBalanceCacheReconciliation(app, ctx)) << c.name;
    body = parseBody(get("/explorer/summary"));
    expectAll(body,
              {{"balance_check.is_balanced", "false"},
               {"supply_audit.reconciliation_status", q("rebuild_required")},
               {"supply_audit.mismatch_reasons", c.reconciledReasons},
               {"supply_audit.history_difference", c.historyDifference},
               {"supply_audit.mismatched_wallets", R"({"count":1,"first":[")" + A + R"("]})"}},
              std::string(c.name) + ", after the reconciler");
  }
  // The last case puts a row into ttx, and no further baseline follows the loop to clear it.
  db_->exec("DELETE FROM ttx");
}

// A coupon whose cached balance is not its ledger's sum: the reconciler finds
// it, and the audit names it until the cache is its ledger again.
TEST_F(ExplorerSummary, ARaisedCouponCacheIsReported) {
  // Z is the id of the only coupon. No wallet holds a balance and nothing is minted, so whatever
  // unbalances the audit here comes from the coupon.
  const std::string A(32, 'A'), Z = "ZKCOUPON0001";
  meshd::frame::App app;
  app.pool.emplace(std::move(*platform::db::Pool::create(db_->url())));
  const auto ctx = platform::Context().with_timeout(std::chrono::seconds(30));
  db_->exec(std::string(kEmptyAuditTables) + "DELETE FROM zk_coupon_ledger; DELETE FROM zk_coupons;"
            " INSERT INTO wallet_balance_cache_state (id) VALUES (1);"
            " INSERT INTO zk_coupons (id, public_key, balance, expires_at) VALUES ('" + Z +
            "', 'pk-z', 5, now() + interval '30 days');"
            " INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES ('l1', '" + Z +
            "', 'topup', 7000000000), ('l2', '" + Z + "', 'storage_adjustment', -2000000000)");
  auto r = meshd::wallets::runWalletBalanceCacheReconciliation(app, ctx);
  ASSERT_TRUE(r);
  // The ledger rows sum to 7000000000 - 2000000000 = 5000000000 units, which is the 5 QOR in the
  // coupon's balance. The coupon balance is in QOR and its ledger in units, as with the wallets.
  EXPECT_EQ(r->MismatchCoupons, 0);
  EXPECT_EQ(at(parseBody(get("/explorer/summary")), "balance_check.is_balanced"), "true");

  db_->exec("UPDATE zk_coupons SET balance = balance + 1 WHERE id = '" + Z + "'");
  r = meshd::wallets::runWalletBalanceCacheReconciliation(app, ctx);
  ASSERT_TRUE(r);
  // The balance is now 6 against a ledger of 5.
  EXPECT_EQ(r->MismatchCoupons, 1);
  EXPECT_EQ(r->MismatchedCoupons, std::vector<std::string>{Z});
  EXPECT_EQ(r->Status, "ok");  // the wallets' caches are sound
  // The coupon has a reason and a list of its own. The wallet list stays empty and the
  // reconciler's status stays ok, so the audit must take the coupon result into account separately
  // to arrive at false.
  Json body = parseBody(get("/explorer/summary"));
  expectAll(body,
            {{"balance_check.is_balanced", "false"},
             {"supply_audit.mismatch_reasons", R"(["coupon_cache_mismatch"])"},
             {"supply_audit.mismatched_coupons", R"({"count":1,"first":[")" + Z + R"("]})"},
             {"supply_audit.mismatched_wallets", R"({"count":0,"first":[]})"}},
            "raised coupon cache");

  db_->exec("UPDATE zk_coupons SET balance = 5 WHERE id = '" + Z + "'");
  r = meshd::wallets::runWalletBalanceCacheReconciliation(app, ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MismatchCoupons, 0);
  EXPECT_EQ(at(parseBody(get("/explorer/summary")), "supply_audit.mismatched_coupons"), R"({"count":0,"first":[]})");
  // kEmptyAuditTables does not cover the coupon tables, so the test takes its own rows away; the
  // empty case of the audit expects a coupon total of 0.
  db_->exec("DELETE FROM zk_coupon_ledger; DELETE FROM zk_coupons");
}

// The summary reads its tables in one round trip; when that fails, each read
// runs alone and keeps its own fallback. Here the table-existence cache still
// holds tables that are gone, so the batched read fails.
TEST_F(ExplorerSummary, AFailingSideReadLeavesTheAnswerOfTheSingleReads) {
  // The 5 minted QOR are split as 4.999999999 for A and 0.000000001 for B, after a transfer of one
  // unit. No state row is inserted.
  const std::string A(32, 'A'), B(32, 'B');
  db_->exec(
      std::string(kEmptyAuditTables) + "INSERT INTO minting (receiver, amount) VALUES ('" + A +
      "', 5000000000); INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + A +
      "', 4.999999999), ('" + B + "', 0.000000001); INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" +
      A + "', 4999999999), ('" + B + "', 1); INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES"
      " ('\\x03', '" +
      A + "', '" + B + "', 1, '\\x00', 2000000)");
  // This request does two things: it gives the figures to compare with, and it lets the node learn
  // that the tables exist. The renames below have to come after it, or the node would know the
  // tables are gone and would not try to read them.
  auto first = get("/explorer/summary");
  ASSERT_EQ(first.status, 200) << first.body;
  const Json before = parseBody(first);
  // 4999999999 + 1 units are 5 QOR. The total must be filled in here for its loss further down to
  // mean something.
  EXPECT_EQ(at(before, "supply_audit.circulation.ledger_projection_total"), q("5.000000000")) << first.body;
  EXPECT_EQ(at(before, "latest_tx_at"), q("1970-01-01T00:00:02+00:00")) << first.body;

  // A count that fails counts 0, as before; every other figure stays.
  db_->exec("ALTER TABLE zk_active_blocks RENAME TO zk_active_blocks_away");
  auto a = get("/explorer/summary");
  ASSERT_EQ(a.status, 200) << a.body;
  Json body = parseBody(a);
  // The whole body can be compared because zk_active_blocks was empty: the true count and the
  // fallback for a failed count are both 0. With rows in the table the two answers would differ.
  EXPECT_EQ(text(body), text(before));

  // A failing ledger projection read (read with the wallet sums when there is
  // no state row) leaves only its own total empty.
  db_->exec("ALTER TABLE wallet_ledger_projection RENAME TO wallet_ledger_projection_away");
  a = get("/explorer/summary");
  ASSERT_EQ(a.status, 200) << a.body;
  body = parseBody(a);
  // An empty string marks the total as not read. A zero would look like a projection that holds
  // nothing.
  EXPECT_EQ(at(body, "supply_audit.circulation.ledger_projection_total"), q("")) << a.body;
  // These figures come from tables that are still there. If one failed read spoiled the others,
  // totals or the verdict would differ from the first answer.
  for (const char* path : {"total_minted", "total_in_circulation", "wallets_total", "transactions_total",
                           "latest_tx_at", "balance_check.is_balanced", "balance_check.difference",
                           "supply_audit.circulation.wallet_positive"})
    EXPECT_EQ(at(body, path), at(before, path)) << path;
  db_->exec(
      "ALTER TABLE wallet_ledger_projection_away RENAME TO wallet_ledger_projection;"
      "ALTER TABLE zk_active_blocks_away RENAME TO zk_active_blocks");
}

// Last of the suite: it drops a table.
TEST_F(ExplorerSummary, WithoutMintingTheAuditFails) {
  // The table is not put back, and kEmptyAuditTables deletes from it, so a test of this suite
  // placed after this one would fail in its setup. googletest runs the tests of a suite in the
  // order they are defined unless told to shuffle.
  db_->exec("DROP TABLE minting CASCADE");
  auto a = get("/explorer/summary");
  // Minting is the base of the audit, so its loss fails the request with an error code. The reads
  // in the test above fall back one by one and still answer 200.
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(at(parseBody(a), "error.code"), q("EXPLORER_SUMMARY_SUPPLY_AUDIT_FAILED")) << a.body;
}

// ---------------------------------------------------------------------------------
// Lists and details over one small set of rows.

const Signer& alice() {
  // A static inside the function is built on first use and then shared, so the wallet id and key
  // stored by seed() are the same ones the tests ask for.
  static const Signer s(0x51);
  return s;
}
const Signer& walletW() {
  static const Signer s(0x52);
  return s;
}
// Wallets made of one repeated letter. seed() stores them with NULL keys, so transfers from them
// have no key a client signature could be checked against, and receiver_keys is null where kOther
// receives.
const std::string kPayer(32, 'P'), kOther(32, 'O');
// The same value goes into the signed text and into created_at of the row. They must be equal,
// because the text is rebuilt from the row when the signature is checked.
constexpr int64_t kSignedMicros = 1765000000123456;  // 2025-12-06, a fixed moment

// A node over one set of rows that seed() writes once. The tests compare exact counts, sums and
// positions: ttx holds 27 rows, 22 of them touching wallet W. A test that adds transfers, or a new
// row in seed(), shifts those numbers for the others. The tests here only read the ledger; what
// they change is the planner's row estimate and the number of running nodes.
class ExplorerData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<MeshdDbFixture>();
    started_ = db_->start("explorer_data", {{"LATTIX_PATH", LATTIX_BINARY_PATH},
                                            {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}});
    // Seeding uses the database pool, so it runs only after a successful start. If the start
    // failed, SetUp reports that for each test.
    if (started_) seed();
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  // Node 0 is the one started with the suite. Index 1 exists once the detail test has started
  // another node on the same database.
  static Answer get(const std::string& path, std::size_t node = 0) { return db_->node(node).request("GET", path); }

  // Writes a transfer through the ledger repository, without going through the node, so the rows
  // carry metadata the test chooses: a signature, a time or a memo. It returns the transaction
  // hash in hex, or an empty string after a recorded failure. Callers pass a different key each
  // time, and the reference is made from it.
  static std::string transfer(const std::string& from, const std::string& to, int64_t units, const std::string& key,
                              meshd::ledger::WalletLedgerTransferMetadata md = {}) {
    meshd::ledger::SQLWalletLedgerRepository store(db_->pool(), true);
    // A serializable transaction can be refused by PostgreSQL because of concurrent work and has
    // to be run again from the start; the helper repeats the whole lambda for that.
    auto r = meshd::ledger::test_support::retryingSerialization([&] {
      return store.TransferWithMetadata(platform::Context().with_timeout(60s), from, to, std::to_string(units),
                                        "explorer test", "", "ref-" + key, key, md);
    });
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->TxID : "";
  }

  // The order matters. Keys and minted balances come first so the wallets can pay, then the
  // transfers, then the rows that refer to their hashes, and last the statistics on the filled
  // table.
  static void seed() {
    const std::string W = walletW().walletID, S = alice().walletID;
    db_->exec("INSERT INTO wallet_keys (wallet_id, sign_public_key, sign_public_key_algorithm, crypto_profile) VALUES"
              " ('" + S + "', '" + alice().keyHex() + "', 'ML-DSA-65', 'qor-pq-v1'),"
              " ('" + W + "', '" + walletW().keyHex() + "', 'ML-DSA-65', 'qor-pq-v1'),"
              " ('" + kPayer + "', NULL, NULL, NULL), ('" + kOther + "', NULL, NULL, NULL);"
              "INSERT INTO minting (receiver, amount) VALUES ('" + kPayer + "', 1000000000000), ('" + S +
              "', 1000000000)");
    // W receives 21 transfers (10, 20, ... 210 units) and sends one.
    for (int i = 0; i < 21; ++i)
      transfer(kPayer, W, 10 * (i + 1), "fill-" + std::to_string(i));
    // Possible only after the fills: W has received 10 + 20 + ... + 210 = 2310 units and returns 5
    // of them. As the last transfer of W it is also its newest, which the wallet detail test
    // expects at the top with direction out.
    transfer(W, kPayer, 5, "back");
    // Three days ago, for the daily series.
    meshd::ledger::WalletLedgerTransferMetadata old;
    // 86400000000 microseconds are one day. Three days back lands on index 3 of a seven-day series
    // whose last index, 6, is today, and this is the only transfer of that day.
    old.CreatedAtMicro = nowMicros() - 3 * 86400000000LL;
    transfer(kPayer, kOther, 70, "old", old);

    // A transfer whose stored signature is alice's over the nonce_read text.
    const std::string message = fmt::format(
        "QORv3|op=nonce_read|sender={}|receiver={}|amount=0.000000100|microtimestamputc={}|memo=signed read", S,
        kOther, kSignedMicros);
    // The signer returns hex, while the ledger stores the raw signature bytes.
    auto sig = platform::crypto::hexDecode(alice().sign(message));
    ASSERT_TRUE(sig);
    meshd::ledger::WalletLedgerTransferMetadata signedMD;
    signedMD.Signature = *sig;
    // Time and memo repeat what the signed text says, and so do the sender, the receiver and the
    // 100 units, written there as 0.000000100. A difference in one of them changes the rebuilt
    // text, and the signature would no longer verify.
    signedMD.CreatedAtMicro = kSignedMicros;
    signedMD.Memo = "signed read";
    // Memo presence is a separate flag, set here together with the text.
    signedMD.MemoSet = true;
    signedTx_ = transfer(S, kOther, 100, "signed", signedMD);

    // Fee legs whose stored signature is a 32-byte digest: one recorded by a
    // read settlement, one recorded with another digest, one not recorded.
    auto digestLeg = [](const std::string& key, const std::string& digestHex) {
      meshd::ledger::WalletLedgerTransferMetadata md;
      // 64 hex digits become 32 bytes, so the stored signature has the length of a digest and not
      // that of an ML-DSA-65 signature.
      md.Signature = *platform::crypto::hexDecode(digestHex);
      return transfer(kPayer, kOther, 50, key, md);
    };
    // Both settlement rows below carry d1 as their sign_relay_hash. The first leg is signed with
    // d1 and matches; the second is signed with d2, so its row is found by transaction hash but
    // the digest differs.
    const std::string d1 = platform::crypto::sha3_256Hex("leg one"), d2 = platform::crypto::sha3_256Hex("leg two");
    digestTx_ = digestLeg("digest-1", d1);
    mismatchTx_ = digestLeg("digest-2", d2);
    // No settlement row names this transaction, which gives the third outcome: a digest without a
    // source. Its hash must stay out of the insert below.
    unrecordedTx_ = digestLeg("digest-3", platform::crypto::sha3_256Hex("leg three"));
    db_->exec(fmt::format(
        "INSERT INTO relay_read_settlements (nonce_id, wallet_id, server_wallet_id, relay_wallet_id,"
        " server_amount_units, relay_amount_units, balance_after_units, created_micro, relay_tx_hash,"
        " sign_relay_hash, blocks_count, request_hash) VALUES"
        " ('nonce-one', '{0}', '{1}', '{1}', 0, 50, 0, {2}, decode('{3}', 'hex'), decode('{4}', 'hex'), 1, '\\x00'),"
        " ('nonce-two', '{0}', '{1}', '{1}', 0, 50, 0, {2}, decode('{5}', 'hex'), decode('{4}', 'hex'), 1, '\\x01')",
        kPayer, kOther, kSignedMicros, digestTx_, d1, mismatchTx_));

    // A delegated spend rule of W with two uses, a coupon with a payment and
    // two active blocks.
    db_->exec("INSERT INTO delegated_spend_rules (id, wallet_id, delegate_pubkey, status, created, updated,"
              " creation_signature, can_read, can_write, can_transfer, transfer_scope, allowed_wallets,"
              " tx_per_hour_limit, single_tx_limit) VALUES (7, '" + W + "', 'dk', 'active', 1714564800000000,"
              " 1714564800000000, '\\xabcd', 0, 1, 2, 'relay_only', NULL, NULL, 1500000000);"
              "INSERT INTO delegated_spend_usage (dsr_id, wallet_id, delegate_pubkey, operation_type, amount,"
              " created_at) VALUES (7, '" + W + "', 'dk', 'nonce_read', 10, 1714564900000000),"
              " (7, '" + W + "', 'dk', 'nonce_read', NULL, 1714565000000000);"
              "INSERT INTO zk_coupons (id, public_key, public_key_algorithm, crypto_profile, balance, expires_at)"
              " VALUES ('zkAbCdEf0123', 'pk-one', 'ML-DSA-65', 'qor-pq-v1', 2.5, now() + interval '30 days');"
              "INSERT INTO zk_payments (zk_id, tx_hash, amount) VALUES ('zkAbCdEf0123', decode('" + signedTx_ +
              "', 'hex'), 1.25);"
              "INSERT INTO zk_active_blocks (block_id, zk_id, signed_at, expires_at, balance, coupon_expires_at,"
              " coupon_created_at) VALUES ('00000000000000b1', 'zkAbCdEf0123', now(), now() + interval '1 day', 9,"
              " now(), now()), ('00000000000000b2', 'zkAbCdEf0123', now() - interval '1 hour', now(), 10, now(), now())");
    // Refreshes PostgreSQL's row estimate once the rows are in. The tests that expect an
    // approximate total on unfiltered pages depend on it.
    db_->exec("ANALYZE ttx");
  }

  static inline std::unique_ptr<MeshdDbFixture> db_;
  static inline ::testing::AssertionResult started_ = ::testing::AssertionFailure();
  // Transaction hashes in hex, filled by seed(): one with a client signature, then the recorded,
  // the differing and the unrecorded digest.
  static inline std::string signedTx_, digestTx_, mismatchTx_, unrecordedTx_;
};

TEST_F(ExplorerData, TransactionListDirectionsFiltersAndPages) {
  const std::string W = walletW().walletID;
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::vector<Expect> want;
  };
  // W's 21 incoming rows at 10 a page make 3 pages, the last with a single row: the oldest, of 10
  // units. Sorted as text, 100 would come before 20. The amount range takes a comma or a point and
  // means 200 to 210 units, both ends included, which is two rows. Page 9 of 3 is an empty page
  // with true totals, but 100 rows a page at page 100000 is an offset of 9999900 and is refused.
  const std::vector<Case> cases = {
      {"third page of what W received",
       "wallet_id=" + W + "&direction=IN&per_page=10&page=3",
       200,
       {{"items.0.direction", q("in")},
        {"items.0.receiver", q(W)},
        {"pagination", R"({"page":3,"pages":3,"per_page":10,"total":21,"total_mode":"exact"})"}}},
      {"the single item is the oldest", "wallet_id=" + W + "&direction=in&per_page=10&page=3", 200,
       {{"items.0.amount_units", q("10")}, {"items.0.amount", q("0.000000010")}}},
      {"amounts sort as numbers", "wallet_id=" + W + "&direction=in&sort=amount_asc&per_page=3", 200,
       {{"items.0.amount_units", q("10")}, {"items.1.amount_units", q("20")}, {"items.2.amount_units", q("30")}}},
      {"amounts descending", "wallet_id=" + W + "&direction=incoming&sort=amount&dir=desc&per_page=2", 200,
       {{"items.0.amount_units", q("210")}, {"items.1.amount_units", q("200")}}},
      {"both directions", "wallet_id=" + W + "&per_page=1", 200,
       {{"pagination.total", "22"}, {"pagination.pages", "22"}}},
      {"out", "wallet_id=" + W + "&direction=out", 200,
       {{"items.0.direction", q("out")}, {"pagination.total", "1"}}},
      {"direction without a wallet", "direction=out", 400,
       {{"error.code", q("TRANSACTION_DIRECTION_REQUIRES_WALLET")},
        {"error.message", q("wallet_id is required when direction is set")}}},
      {"direction word unknown", "wallet_id=" + W + "&direction=up", 400,
       {{"error.code", q("TRANSACTION_DIRECTION_INVALID")}}},
      {"short sender", "sender=abc", 400,
       {{"error.code", q("WALLET_ID_INVALID")}, {"error.message", q("sender_wallet_id must be a valid wallet id")}}},
      {"bad hash is an exact empty page", "tx_hash=xyz", 200,
       {{"items", "[]"}, {"pagination.total", "0"}, {"pagination.total_mode", q("exact")}}},
      {"by hash", "tx_hash=" + signedTx_, 200, {{"items.0.tx_hash", q(signedTx_)}, {"items.0.memo", q("signed read")}}},
      {"memo contains", "memo=signed", 200, {{"pagination.total", "1"}}},
      {"amount range", "amount_min=0,0000002&amount_max=0.00000021", 200,
       {{"pagination.total", "2"}, {"items.0.amount_units", q("210")}}},
      {"a page past the last", "wallet_id=" + W + "&direction=in&per_page=10&page=9", 200,
       {{"items", "[]"}, {"pagination.total", "21"}, {"pagination.pages", "3"}}},
      {"a page past the offset limit", "per_page=100&page=100000", 400,
       {{"error.code", q("EXPLORER_PAGE_OUT_OF_RANGE")}}},
  };
  for (const auto& c : cases) {
    auto a = get("/explorer/transactions?" + c.query);
    ASSERT_EQ(a.status, c.status) << c.name << "\n" << a.body;
    expectAll(parseBody(a), c.want, c.name);
    if (a.status == 200) {
      // The page is written straight from its rows: it is exactly writeJSON's form of itself.
      platform::json::WriteOptions opts;
      // These options must match the ones the server writes with: HTML characters escaped and a
      // newline at the end. The comparison is byte for byte.
      opts.escape.html = true;
      opts.trailing_newline = true;
      // Parsing the body and writing it again must give the same bytes. A wrong separator, number
      // form or escape from the direct writer would show up here even where the parsed values are
      // right.
      EXPECT_EQ(a.body, platform::json::dump(parseBody(a), opts).value_or("?")) << c.name;
    }
  }
}

// Unfiltered pages by time keep one plan for every size and offset; each page,
// asked for more often than the server takes to settle on a plan, holds the
// table's own rows in the table's own order.
TEST_F(ExplorerData, UnfilteredPagesByTimeHoldTheTablesRowsAtEverySizeAndOffset) {
  // The query as sent, and the same page spelled out for SQL. Order, size and page repeat what the
  // query means, including the defaults when it leaves them out.
  struct Case {
    std::string query;
    std::string order;
    int perPage;
    int page;
  };
  // An empty query means 25 rows, page 1, newest first. Turning the time order round leaves the
  // tie-break on tx_hash descending. Page 40 at 10 rows starts at offset 390, far past the 27
  // rows, and must come back empty.
  const std::vector<Case> cases = {
      {"", "created_at DESC, tx_hash DESC", 25, 1},
      {"per_page=7&page=2", "created_at DESC, tx_hash DESC", 7, 2},
      {"per_page=1&page=3&sort=date", "created_at DESC, tx_hash DESC", 1, 3},
      {"per_page=5&sort=created_at_asc", "created_at ASC, tx_hash DESC", 5, 1},
      {"per_page=4&page=3&sort=created_at&dir=asc", "created_at ASC, tx_hash DESC", 4, 3},
      {"per_page=10&page=40", "created_at DESC, tx_hash DESC", 10, 40},
  };
  // PostgreSQL plans the first five executions of a prepared statement for their own values and
  // may then switch to one generic plan. Eight rounds go past that point, so a page that changes
  // with the plan would be caught.
  for (int round = 0; round < 8; ++round) {
    for (const auto& c : cases) {
      auto a = get("/explorer/transactions?" + c.query);
      ASSERT_EQ(a.status, 200) << c.query << "\n" << a.body;
      Json body = parseBody(a);
      std::string hashes;
      for (const Json& item : body.find("items")->as_array()) {
        if (!hashes.empty()) hashes += ",";
        hashes += item.find("tx_hash")->as_string();
      }
      // row_number() keeps the order in which the inner query returns its rows, and string_agg
      // joins the hashes by that number. Page 3 at 4 rows reads from offset (3 - 1) * 4 = 8.
      // COALESCE turns the NULL of an empty page into the empty string that the loop above leaves.
      EXPECT_EQ(hashes,
                db_->query(fmt::format("SELECT COALESCE(string_agg(h, ',' ORDER BY n), '') FROM"
                                       " (SELECT encode(tx_hash, 'hex') AS h, row_number() OVER () AS n"
                                       " FROM (SELECT tx_hash FROM ttx ORDER BY {} LIMIT {} OFFSET {}) t) s",
                                       c.order, c.perPage, (c.page - 1) * c.perPage)))
          << c.query << " round " << round;
      EXPECT_EQ(at(body, "pagination.total_mode"), q("approximate")) << c.query;
    }
  }
}

// Pages read by the I/O threads themselves, many at once, beside pages that
// go to the lane: every answer is the page the same request gets alone.
TEST_F(ExplorerData, ConcurrentPagesEachGetTheirOwnRows) {
  const std::string W = walletW().walletID;
  const std::vector<std::string> paths = {
      "/explorer/transactions",
      "/explorer/transactions?per_page=3&page=2",
      "/explorer/transactions?per_page=5&sort=created_at_asc",
      "/explorer/transactions?per_page=10&page=9",
      "/explorer/transactions?wallet_id=" + W + "&per_page=4",
      "/explorer/transactions?sort=amount&per_page=6",
  };
  // The reference answers are fetched one after another before any thread starts. Nothing writes
  // to the tables meanwhile, so whole bodies can be compared, totals included.
  std::vector<std::string> want;
  for (const auto& p : paths) {
    auto a = get(p);
    ASSERT_EQ(a.status, 200) << p << "\n" << a.body;
    want.push_back(a.body);
  }
  constexpr int kThreads = 8, kRounds = 30;
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed,
  // and an empty string means no failure so far.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is copied because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds && failures[t].empty(); ++i) {
        // Threads start at different paths and step through all six: thread 2 begins at index 2
        // and reaches index 0 at i = 4. Different pages are thus in flight together, and a row
        // from another request's page would show as a different body.
        const size_t k = static_cast<size_t>(t + i) % paths.size();
        auto a = get(paths[k]);
        if (a.status != 200 || a.body != want[k])
          failures[t] = fmt::format("{} -> {}\n{}", paths[k], a.status, a.body);
      }
    });
  }
  // The failures are read only after all threads have ended, and the checks then run on the main
  // thread.
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST_F(ExplorerData, HostileFilterTextStaysAParameter) {
  const std::string hostile = "%27%3B%20DROP%20TABLE%20ttx%3B%20--";  // '; DROP TABLE ttx; --
  // Covers filters and the sort word on several routes. They all answer 200: unknown text is
  // matched against the data or, for sort, does not turn into an error.
  for (const std::string& path :
       {"/explorer/transactions?memo=" + hostile, "/explorer/transactions?sort=" + hostile,
        "/explorer/transactions/daily?memo=" + hostile, "/explorer/wallets?wallet=" + hostile,
        "/explorer/dsr?status=" + hostile, "/explorer/zk/coupons?zk_id=" + hostile + "&wallet=" + hostile,
        "/explorer/zk/active-blocks?block_id=" + hostile}) {
    auto a = get(path);
    EXPECT_EQ(a.status, 200) << path << "\n" << a.body;
  }
  // to_regclass gives NULL for a name that does not exist, so "t" means the table is still there
  // after all the requests.
  EXPECT_EQ(db_->query("SELECT to_regclass('ttx') IS NOT NULL"), "t");
  // The text was searched for as an ordinary memo and matched nothing. A total above 0 would mean
  // that the filter had been dropped or had changed the query.
  auto a = get("/explorer/transactions?memo=" + hostile);
  EXPECT_EQ(at(parseBody(a), "pagination.total"), "0") << a.body;
}

TEST_F(ExplorerData, UnfilteredTotalsAreEstimatedOnlyWhenTheEstimateHoldsThePage) {
  // A planner estimate of 0 on a filled table: counted exactly, so the later
  // pages stay reachable.
  db_->exec("UPDATE pg_class SET reltuples = 0 WHERE oid = 'ttx'::regclass");
  auto a = get("/explorer/transactions?per_page=10");
  ASSERT_EQ(a.status, 200) << a.body;
  Json body = parseBody(a);
  // The true row count, taken from the table, is the measure for all three states of the estimate.
  const std::string count = db_->query("SELECT COUNT(*) FROM ttx");
  EXPECT_EQ(at(body, "pagination.total"), count) << a.body;
  EXPECT_EQ(at(body, "pagination.total_mode"), q("exact"));
  // A full page of rows beside the total: believing the estimate of 0 would have made the list
  // look empty.
  EXPECT_EQ(body.find("items")->size(), 10u);
  // Never measured (-1): exact as well.
  db_->exec("UPDATE pg_class SET reltuples = -1 WHERE oid = 'ttx'::regclass");
  a = get("/explorer/transactions?per_page=10");
  EXPECT_EQ(at(parseBody(a), "pagination.total_mode"), q("exact")) << a.body;
  // Measured: the estimate stands.
  db_->exec("ANALYZE ttx");
  // ANALYZE reads a table this small completely, so the estimate equals the count and the two can
  // be compared exactly even in approximate mode. It also puts back the statistics the other
  // unfiltered page tests rely on.
  a = get("/explorer/transactions?per_page=10&page=2");
  body = parseBody(a);
  EXPECT_EQ(at(body, "pagination.total_mode"), q("approximate")) << a.body;
  EXPECT_EQ(at(body, "pagination.total"), count) << a.body;
  a = get("/explorer/summary");
  EXPECT_EQ(at(parseBody(a), "transactions_total"), count) << a.body;
}

TEST_F(ExplorerData, DailySeries) {
  const std::string W = walletW().walletID;
  const std::string today = todayUTC();
  // Counted in the database and not written as a number, because most seeded transfers are stamped
  // at the time they run. date_trunc gives midnight UTC in seconds, and the factor 1000000 turns
  // it into the microseconds of created_at.
  const std::string todayCount = db_->query(
      "SELECT COUNT(*) FROM ttx WHERE created_at >= (extract(epoch FROM date_trunc('day', now() AT TIME ZONE 'UTC'))"
      " * 1000000)::bigint");
  struct Case {
    std::string query;
    size_t days;
    std::vector<Expect> want;
  };
  // In a series of 7 days index 6 is today and index 3 holds the one transfer of 70 units made
  // three days ago; days without transfers are present with 0. The number of days is held between
  // 1 and 365, so 0 and -3 give 1 and 366 gives 365, while a word gives 30. A direction without a
  // wallet has no effect here, though the list refuses it.
  const std::vector<Case> cases = {
      {"days=7", 7, {{"items.6.date", q(today)}, {"items.6.count", todayCount}, {"items.3.count", "1"},
                     {"items.3.amount", q("0.000000070")}, {"items.0.count", "0"}, {"items.0.amount", q("0.000000000")}}},
      {"days=1", 1, {{"items.0.date", q(today)}}},
      {"days=0", 1, {}},
      {"days=-3", 1, {}},
      {"days=abc", 30, {}},
      {"days=366", 365, {}},
      {"days=2&wallet_id=" + W + "&direction=in", 2, {{"items.1.count", "21"}, {"items.1.amount", q("0.000002310")}}},
      {"days=2&direction=out", 2, {{"items.1.count", todayCount}}},
  };
  for (const auto& c : cases) {
    auto a = get("/explorer/transactions/daily?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << "\n" << a.body;
    Json body = parseBody(a);
    // Must stop the test when items is absent, since the next line goes through the pointer.
    ASSERT_NE(body.find("items"), nullptr) << a.body;
    EXPECT_EQ(body.find("items")->size(), c.days) << c.query;
    // Whatever the length, the last entry is today, so the series runs from old to new.
    EXPECT_EQ(at(body, "items." + std::to_string(c.days - 1) + ".date"), q(today)) << c.query;
    expectAll(body, c.want, c.query);
  }
}

TEST_F(ExplorerData, TransactionDetailAndSignatureProofs) {
  std::string upper = signedTx_;
  // toupper is defined only for values of unsigned char and EOF, which is why the character is
  // cast first. The request then carries the hash in upper case, and the answer must give it in
  // lower case as stored.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto a = get("/explorer/transactions/" + upper);
  ASSERT_EQ(a.status, 200) << a.body;
  Json body = parseBody(a);
  // The row does not say which operation was signed, so the server tries a list of candidate
  // texts; nonce_read is at index 0 and wallet_transfer at index 6. The signature fits the first.
  // There is no direction because no wallet is given from whose side to see the transfer.
  expectAll(body,
            {{"tx_hash", q(signedTx_)},
             {"sender", q(alice().walletID)},
             {"amount", q("0.000000100")},
             {"direction", "<missing>"},
             {"signature_verification.status", q("verified")},
             {"signature_verification.operation", q("nonce_read")},
             {"signature_verification.mode", q("best_effort_wallet_nonce_candidates")},
             {"signature_verification.public_key_algorithm", q("ML-DSA-65")},
             {"signature_verification.crypto_profile", q("qor-pq-v1")},
             {"signed_payload.0.operation", q("nonce_read")},
             {"signed_payload.6.operation", q("wallet_transfer")},
             {"sender_keys.sign_public_key_algorithm", q("ML-DSA-65")},
             {"receiver_keys.sign_public_key", "null"},
             {"zk.payments.0.zk_id", q("zkAbCdEf0123")},
             {"zk.payments.0.amount", q("1.250000000")},
             {"zk.creation_fee", "null"},
             {"zk.memo_zk_id", "null"}},
            "signed detail");
  // Built as in seed() from the same wallets, amount, time and memo. If either text is changed
  // alone, the signature in the row and the message expected here no longer belong together.
  const std::string message = fmt::format(
      "QORv3|op=nonce_read|sender={}|receiver={}|amount=0.000000100|microtimestamputc={}|memo=signed read",
      alice().walletID, kOther, kSignedMicros);
  EXPECT_EQ(at(body, "signed_payload.0.message"), q(message));
  EXPECT_EQ(at(body, "signed_payload.0.message_hash"), q(platform::crypto::sha3_256Hex(message)));

  struct Case {
    const char* name;
    std::string hash;
    std::vector<Expect> want;
  };
  // Three outcomes for a stored digest. The first is confirmed by its settlement row, but as a
  // source digest and not as a client signature, hence client_signature false and no signed
  // payload. The second has a row with another digest. The third has no row, so the source member
  // is left out altogether.
  const std::vector<Case> digests = {
      {"recorded digest", digestTx_,
       {{"signature_verification.status", q("source_verified")},
        {"signature_verification.reason", q("source_digest_matched")},
        {"signature_verification.fee_role", q("relay_fee")},
        {"signature_verification.nonce_id", q("nonce-one")},
        {"signature_verification.client_signature", "false"},
        {"signed_payload", "[]"},
        {"transaction_origin.0.source", q("relay_read_settlements")},
        {"transaction_origin.0.fee_role", q("relay_fee")},
        {"transaction_origin.0.total_amount_units", q("50")}}},
      {"other digest", mismatchTx_,
       {{"signature_verification.status", q("not_verified")},
        {"signature_verification.reason", q("source_digest_mismatch")}}},
      {"unrecorded digest", unrecordedTx_,
       {{"signature_verification.status", q("source_not_found")},
        {"signature_verification.reason", q("source_not_found_for_digest")},
        {"signature_verification.source", "<missing>"}}},
  };
  for (const auto& c : digests) {
    auto d = get("/explorer/transactions/" + c.hash);
    ASSERT_EQ(d.status, 200) << c.name << "\n" << d.body;
    expectAll(parseBody(d), c.want, c.name);
  }

  // A node without lattix cannot check the client signature and says why.
  ASSERT_TRUE(db_->startAnother({{"LATTIX_PATH", "/nonexistent/lattix"},
                                 {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
  // The same transaction, read by the second node. The request still succeeds with its details;
  // just the verification is reported as unavailable, which is different from a signature that was
  // checked and failed.
  a = get("/explorer/transactions/" + signedTx_, 1);
  ASSERT_EQ(a.status, 200) << a.body;
  expectAll(parseBody(a),
            {{"signature_verification.status", q("unavailable")},
             {"signature_verification.reason", q("lattix is not configured")}},
            "without lattix");
}

TEST_F(ExplorerData, IdRulesAndMissingRows) {
  struct Case {
    std::string path;
    int status;
    std::string body;  // the whole answer, or a "error.code" value when it starts with '"'
  };
  // A malformed id gives 400 and a well-formed id without a row gives 404: 63 or 40 characters are
  // no hash, while 64 times e is one. A rule id must be a positive integer that fits;
  // 99999999999999999999 is beyond 64 bits. %252B7 becomes %2B7 and then +7, which is rule 7.
  // "daily" is a route of its own and is not read as a hash.
  const std::vector<Case> cases = {
      {"/explorer/transactions/" + std::string(63, 'a'), 400, R"({"error":"invalid tx_hash"})"},
      {"/explorer/transactions/" + std::string(40, 'a'), 400, R"({"error":"invalid tx_hash"})"},
      {"/explorer/transactions/", 400, R"({"error":"invalid tx_hash"})"},
      {"/explorer/transactions/" + std::string(64, 'e'), 404, R"({"error":"transaction not found"})"},
      {"/explorer/wallets/abcdefgh/x", 400, R"({"error":"invalid wallet_id"})"},
      {"/explorer/wallets/abcdefgh", 404, R"({"error":"wallet not found"})"},
      {"/explorer/dsr/0", 400, R"({"error":"invalid dsr id"})"},
      {"/explorer/dsr/-3", 400, R"({"error":"invalid dsr id"})"},
      {"/explorer/dsr/1.5", 400, R"({"error":"invalid dsr id"})"},
      {"/explorer/dsr/99999999999999999999", 400, R"({"error":"invalid dsr id"})"},
      {"/explorer/dsr/8", 404, R"({"error":"dsr not found"})"},
      {"/explorer/dsr/%252B7", 200, ""},  // "+7" after two decodings
      {"/explorer/zk/coupons/unknown1", 404, R"({"error":"zk coupon not found"})"},
      {"/explorer/zk/coupons/a%20b", 400, R"({"error":"invalid zk_id"})"},
      {"/explorer/zk/coupons/abc", 400, R"({"error":"invalid zk_id"})"},
      {"/explorer/nope", 410, q("LEGACY_ENDPOINT_DISABLED")},
      {"/explorer/transactions/daily", 200, ""},
  };
  for (const auto& c : cases) {
    auto a = get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path << "\n" << a.body;
    // Cases that end in a real page check the status alone.
    if (c.body.empty()) continue;
    // A leading quote marks an expected error code; otherwise the answer must be the exact error
    // object and nothing more.
    if (c.body[0] == '"')
      EXPECT_EQ(at(parseBody(a), "error.code"), c.body) << c.path << "\n" << a.body;
    else
      EXPECT_EQ(text(parseBody(a)), c.body) << c.path;
  }
}

TEST_F(ExplorerData, WalletsRulesCouponsAndBlocks) {
  const std::string W = walletW().walletID;
  struct Case {
    const char* name;
    std::string path;
    std::vector<Expect> want;
  };
  // Some values trace back to seed(). The permissions 0, 1 and 2 read as false, true and true. Two
  // uses, one of 10 units and one NULL, count 2 and sum to 0.000000010, and the NULL one is newer
  // and listed first. Rule status is compared with case, coupon status without. The coupon is
  // found through alice because its payment is her transfer. Balance 9 sorts before 10 as a
  // number, and block b2, signed an hour earlier, comes first by creation.
  const std::vector<Case> cases = {
      {"wallet detail", "/explorer/wallets/" + W,
       {{"wallet_id", q(W)},
        {"stats.transactions_total", "22"},
        {"stats.received_count", "21"},
        {"stats.sent_count", "1"},
        {"stats.received_amount", q("0.000002310")},
        {"stats.sent_amount", q("0.000000005")},
        {"keys.crypto_profile", q("qor-pq-v1")},
        {"keys.kem_public_key", "null"},
        {"transactions.0.direction", q("out")},
        {"dsr_rules.0.id", "7"},
        {"zk_transactions", "[]"}}},
      {"wallet only in wallet_keys", "/explorer/wallets/" + alice().walletID,
       {{"stats.sent_count", "1"}, {"transactions.0.direction", q("out")}}},
      {"wallet list filtered", "/explorer/wallets?wallet=" + W.substr(2, 10),
       {{"items.0.wallet_id", q(W)},
        {"items.0.received_count", "21"},
        {"items.0.sent_count", "1"},
        {"items.0.transactions_count", "22"},
        {"pagination.total_mode", q("exact")}}},
      {"rule list", "/explorer/dsr?wallet_id=" + W,
       {{"items.0.id", "7"},
        {"items.0.permissions", R"({"can_read":false,"can_transfer":true,"can_write":true})"},
        {"items.0.usage_count", "2"},
        {"items.0.usage_amount", q("0.000000010")},
        {"items.0.allowed_wallets", "null"},
        {"items.0.limits.tx_per_hour_limit", "null"},
        {"items.0.limits.single_tx_limit", q("1.500000000")},
        {"items.0.created_at", q("2024-05-01T12:00:00+00:00")},
        {"pagination.total", "1"}}},
      {"rule list, status compared as written", "/explorer/dsr?status=ACTIVE",
       {{"items", "[]"}, {"pagination.pages", "1"}}},
      {"rule detail", "/explorer/dsr/+7",
       {{"usage_stats.usage_count", "2"},
        {"operation_stats.0.type", q("nonce_read")},
        {"operation_stats.0.count", "2"},
        {"recent_usage.0.amount", "null"},
        {"recent_usage.1.amount", q("0.000000010")}}},
      {"coupon list", "/explorer/zk/coupons?status=ACTIVE&wallet=" + alice().walletID,
       {{"items.0.zk_id", q("zkAbCdEf0123")},
        {"items.0.status", q("active")},
        {"items.0.payments_count", "1"},
        {"items.0.payments_sum", q("1.250000000")},
        {"items.0.active_blocks_count", "2"},
        {"items.0.blocks_count", "0"},
        {"items.0.balance", q("2.500000000")}}},
      {"expired coupons", "/explorer/zk/coupons?status=expired", {{"pagination.total", "0"}}},
      {"coupon detail", "/explorer/zk/coupons/zkAbCdEf0123",
       {{"payments.0.tx_hash", q(signedTx_)}, {"blocks", "[]"}, {"active_blocks.0.block_id", q("00000000000000b1")}}},
      {"active blocks by balance", "/explorer/zk/active-blocks?sort=balance&dir=asc",
       {{"items.0.balance", q("9.000000000")}, {"items.1.balance", q("10.000000000")}, {"pagination.total", "2"}}},
      {"active blocks by created_at", "/explorer/zk/active-blocks?sort=created_at_asc&blockid=b",
       {{"items.0.block_id", q("00000000000000b2")}}},
  };
  for (const auto& c : cases) {
    auto a = get(c.path);
    ASSERT_EQ(a.status, 200) << c.name << "\n" << a.body;
    expectAll(parseBody(a), c.want, c.name);
  }
}

// ---------------------------------------------------------------------------------
// A node without a database.

TEST(ExplorerWithoutDatabase, EveryRouteNamesItsSection) {
  // The node gets no database setting and must still start and answer. It is a process of this
  // test alone, apart from the fixtures above.
  MeshdProcess node(std::map<std::string, std::string>{{"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}});
  ASSERT_TRUE(node.start()) << node.log();
  // Some ids here are malformed, such as zz for a hash and abc for a rule. They would give 400 on
  // a node with a database; here the database check comes first, so all routes answer 503.
  const std::pair<const char*, const char*> cases[] = {
      {"/explorer/summary", "summary"},
      {"/explorer/transactions", "transactions"},
      {"/explorer/transactions/daily", "transactions_daily"},
      {"/explorer/transactions/zz", "transaction_detail"},
      {"/explorer/wallets", "wallets"},
      {"/explorer/wallets/x", "wallet_detail"},
      {"/explorer/dsr", "dsr"},
      {"/explorer/dsr/abc", "dsr_detail"},
      {"/explorer/zk/coupons", "zk_coupons"},
      {"/explorer/zk/coupons/x", "zk_coupon_detail"},
      {"/explorer/zk/active-blocks", "zk_active_blocks"},
  };
  for (const auto& [path, section] : cases) {
    auto a = node.request("GET", path);
    EXPECT_EQ(a.status, 503) << path << "\n" << a.body;
    Json body = parseBody(a);
    EXPECT_EQ(at(body, "error.code"), q("DATABASE_NOT_CONFIGURED")) << path;
    // The section name in the message shows which handler answered, so a route wired to the wrong
    // one is noticed even though code and status are the same for all.
    EXPECT_EQ(at(body, "error.message"), q(std::string("database is required for explorer ") + section)) << path;
  }
}

}  // namespace
}  // namespace meshd_test
