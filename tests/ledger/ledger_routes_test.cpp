// The wallet balance and history routes of a running meshd: over a database
// with minted units and direct transfers written beside the node, and on a
// node without a database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/ledger_test_support.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "platform/db/tx.h"
#include "platform/json/writer.h"
#include "support/json_text.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

// A to F are registered as wallets below. NODE is stored only as the wallet_id setting, and the
// legacy balance answer shows it.
const std::string A(32, 'A'), B(32, 'B'), C(32, 'C'), D(32, 'D'), E(32, 'E'), F(32, 'F'), NODE(32, 'N');

using json_text::text;

using meshd::frame::test_support::dbTestContext;

// The tests share one database and node and depend on their order. The first expects A's minted
// amount untouched, the second moves 100 + 101 + 102 + 103 + 104 = 510 units from A to E, and the
// third adds up all six wallets, where such moves cancel out.
class LedgerRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<MeshdDbFixture>();
    // The cache lifetime is cut to 1 ms because transfers are written beside the node, and a
    // balance cached for longer could hide them from the routes.
    started_ = db_->start("ledger_routes",
                          {{"MESHD_LEDGER_WRITES_ENABLED", "1"}, {"RELAY_WALLET_BALANCE_CACHE_TTL", "1ms"}});
    if (!started_) return;
    // The two mints add up to 1500001000 units, the sum that the concurrent test expects to find
    // again.
    exec("INSERT INTO wallet_keys (wallet_id) VALUES ('" + A + "'), ('" + B + "'), ('" + C + "'), ('" + D +
         "'), ('" + E + "'), ('" + F +
         "');"
         "INSERT INTO settings VALUES ('wallet_id', '" +
         NODE +
         "');"
         // An operator's mint: 1.5 tokens to A, 1000 units to B.
         "INSERT INTO minting (receiver, amount) VALUES ('" +
         A + "', 1500000000), ('" + B + "', 1000)");
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static void exec(const std::string& sql) {
    auto conn = db_->pool()->acquire(dbTestContext());
    ASSERT_TRUE(conn);
    auto st = conn->exec_script(dbTestContext(), sql);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Writes go straight to the database through the fixture's pool and bypass the node, so its
  // routes have to find them in the tables.
  static meshd::ledger::SQLWalletLedgerRepository store() { return {db_->pool(), true}; }
  static MeshdProcess& node() { return db_->node(); }
  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. The body is
  // parsed even when the status is wrong.
  static Json get(const std::string& path, int want = 200) {
    auto a = node().request("GET", path);
    EXPECT_EQ(a.status, want) << path << " " << a.body;
    return parseBody(a);
  }

  static std::unique_ptr<MeshdDbFixture> db_;
  static ::testing::AssertionResult started_;
};
std::unique_ptr<MeshdDbFixture> LedgerRoutes::db_;
::testing::AssertionResult LedgerRoutes::started_ = ::testing::AssertionFailure();

TEST_F(LedgerRoutes, BothBalanceFormsAnswerTheMintedUnits) {
  auto legacy = node().request("GET", "/wallet/balance?wallet_id=" + A);
  ASSERT_EQ(legacy.status, 200) << legacy.body;
  // The legacy form answers in tokens with nine decimals, so 1500000000 units read "1.500000000".
  // Its wallet_id is the node's own from settings, not the wallet that was asked for.
  EXPECT_EQ(text(parseBody(legacy)), R"({"balance":"1.500000000","wallet_id":")" + NODE + R"("})");
  EXPECT_NE(legacy.headers.get("X-Meshd-Stages").find("parse"), std::string::npos);
  auto posted = node().request("POST", "/wallet/balance", R"({"wallet_id":")" + B + R"("})",
                               {{"Content-Type", "application/json"}});
  ASSERT_EQ(posted.status, 200) << posted.body;
  // 1000 units at nine decimals.
  EXPECT_EQ(member(parseBody(posted), "balance"), Json("0.000001000"));

  Json ledger = get("/wallet/" + A + "/balance");
  EXPECT_EQ(member(ledger, "ok"), Json(true));
  const Json& b = member(ledger, "balance");
  EXPECT_EQ(member(b, "total_units"), Json("1500000000"));
  EXPECT_EQ(member(b, "available_units"), Json("1500000000"));
  EXPECT_EQ(member(b, "locked_units"), Json("0"));
  EXPECT_EQ(member(b, "source"), Json("legacy_ttx_minting"));
  EXPECT_EQ(
      text(member(ledger, "ledger")),
      R"({"direct_writes_enabled":true,"source":"legacy_ttx_minting","write_mode":"direct","writes_enabled":true})");

  // A well-formed but unknown wallet gets 200 with balance false from the legacy form and 404 from
  // the ledger form. A malformed id gets 400 from both, each with its own message and body shape.
  // The last two paths show that an extra or a missing segment matches no route.
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/wallet/balance", 400, R"({"error":"wallet_id обязателен"})"},
      {"/wallet/balance?wallet_id=short", 400,
       R"({"error":"wallet_id должен содержать 32 латинских букв или цифр"})"},
      {"/wallet/balance?wallet_id=ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", 200, R"({"balance":false})"},
      {"/wallet/ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ/balance", 404,
       R"({"error":{"code":"WALLET_NOT_FOUND","message":"wallet not found"},"ok":false})"},
      {"/wallet/short/balance", 400,
       R"({"error":{"code":"WALLET_NOT_FOUND","message":"wallet_id must be 32 ASCII alphanumeric bytes"},"ok":false})"},
      {"/wallet/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/balance/extra", 404, R"({"error":"Not found"})"},
      {"/wallet/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 404, R"({"error":"Not found"})"},
  };
  for (const auto& c : cases) {
    auto a = node().request("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(text(parseBody(a)), c.body) << c.path;
  }
}

TEST_F(LedgerRoutes, HistoryPagesFollowTheirCursor) {
  for (int i = 0; i < 5; ++i) {
    meshd::ledger::WalletLedgerTransferMetadata md;
    // The offsets are 0, 0, 1, 1, 2. Newest first in pages of two, the first page holds 104 and
    // one row of the middle pair, the second holds the other row and one of the oldest pair, the
    // third the last row. Each page break thus splits a pair, and a cursor made of the time alone
    // would skip or repeat a row.
    md.CreatedAtMicro = 1800000000000000 + (i / 2);  // pairs share a microsecond
    // Each retry uses the same "history:" key, so a repeated attempt cannot pay twice.
    auto r = meshd::ledger::test_support::retryingSerialization([&] {
      return store().TransferWithMetadata(dbTestContext(), A, E, std::to_string(100 + i), "history", "", "h",
                                          "history:" + std::to_string(i), md);
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  std::vector<std::string> amounts;
  std::string cursor;
  // Three pages are enough for five rows. The bound of five stops a cursor that never ends, and
  // the size check below then catches the surplus rows.
  for (int page = 0; page < 5; ++page) {
    Json p = get("/wallet/" + E + "/transactions?limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
    const Json& ledger = member(p, "ledger");
    EXPECT_EQ(member(ledger, "source"), Json("legacy_wallet_transaction_index"));
    for (const auto& t : member(ledger, "transactions").as_array()) {
      EXPECT_EQ(member(t, "direction"), Json("in"));
      EXPECT_EQ(member(t, "counterparty_wallet_id"), Json(A));
      amounts.push_back(member(t, "amount_units").as_string());
    }
    const Json& next = member(ledger, "next_cursor");
    if (next.is_null()) break;
    cursor = next.as_string();
  }
  // Newest first; of one microsecond, by hash: every row once, none skipped.
  ASSERT_EQ(amounts.size(), 5u);
  EXPECT_EQ(amounts[0], "104");
  // 100 and 101 share a microsecond, so their order rests on the transaction hash. That hash comes
  // from the key, which keeps the result the same on every run.
  EXPECT_EQ(amounts[4], "100");
  // The order inside the middle pair is not asserted. Sorting checks only that each amount came
  // back exactly once.
  std::sort(amounts.begin(), amounts.end());
  EXPECT_EQ(amounts, (std::vector<std::string>{"100", "101", "102", "103", "104"}));

  // A limit that is not a number is not refused: the answer is 200 with all five rows.
  Json viaQuery = get("/wallet/transactions?wallet_id=" + E + "&limit=abc");
  EXPECT_EQ(member(member(viaQuery, "ledger"), "transactions").size(), 5u);
  // A negative cursor and one that is not a number are both refused with the amount error code, on
  // the query form and the path form alike.
  struct Case {
    std::string path;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {"/wallet/transactions", 400, "WALLET_NOT_FOUND", "wallet_id is required"},
      {"/wallet/transactions?wallet_id=" + C + "&cursor=-1", 400, "WALLET_TRANSFER_AMOUNT_INVALID",
       "wallet transfer amount is invalid"},
      {"/wallet/" + C + "/transactions?cursor=abc", 400, "WALLET_TRANSFER_AMOUNT_INVALID",
       "wallet transfer amount is invalid"},
      {"/wallet/" + std::string(32, 'Z') + "/transactions", 404, "WALLET_NOT_FOUND", "wallet not found"},
  };
  for (const auto& c : cases) {
    Json e = get(c.path, c.status);
    EXPECT_EQ(member(e, "ok"), Json(false)) << c.path;
    EXPECT_EQ(member(member(e, "error"), "code"), Json(c.code)) << c.path;
    EXPECT_EQ(member(member(e, "error"), "message"), Json(c.message)) << c.path;
  }
  // A registered wallet without transfers gets an empty list, not a 404, and the next_cursor key
  // is left out altogether.
  Json empty = get("/wallet/" + F + "/transactions");
  EXPECT_EQ(text(member(member(empty, "ledger"), "transactions")), "[]");
  EXPECT_FALSE(member(empty, "ledger").contains("next_cursor"));
}

TEST_F(LedgerRoutes, ConcurrentTransfersKeepEveryBalanceRouteSummingToTheMint) {
  // Twenty direct transfers at once between four wallets.
  const std::string ws[] = {A, B, C, D};
  std::atomic<int> applied{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      const std::string& from = i % 2 ? B : A;
      // Even i sends from A to B, C or D, odd i from B to C, D or A: for i = 5 the index is (1 + 1
      // + 2) % 4 = 0, which is A. No wallet pays itself. B sends 2 + 4 + ... + 20 = 110 of its
      // 1000 units, so no order of the threads can run it out of funds.
      const std::string& to = ws[(i % 2 + 1 + i % 3) % 4];
      auto s = store();
      auto r = meshd::ledger::test_support::transferRetrying(
          s, dbTestContext(), from, to, std::to_string(1 + i), "race:" + std::to_string(i));
      if (r) {
        ++applied;
      } else {
        ADD_FAILURE() << r.error().message();
      }
    });
  }
  // The threads use locals of this test by reference, so they must finish before the count is
  // read.
  for (auto& t : threads) t.join();
  ASSERT_EQ(applied.load(), 20);
  // Same key again: applied once, same tx id.
  auto again = meshd::ledger::test_support::retryingSerialization(
      [&] { return store().Transfer(dbTestContext(), A, ws[1], "1", "concurrent", "", "ref", "race:0"); });
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->TxID, meshd::ledger::ledgerTransferTxHashHex("race:0"));

  std::this_thread::sleep_for(5ms);  // past the answer cache's lifetime
  meshd::frame::BigInt units = 0, tokens = 0;
  for (const auto& w : {A, B, C, D, E, F}) {
    Json ledger = get("/wallet/" + w + "/balance");
    units += meshd::frame::BigInt(member(member(ledger, "balance"), "total_units").as_string());
    Json legacy = get("/wallet/balance?wallet_id=" + w);
    // Token amounts are parsed back into units, so both routes are held to the same minted sum.
    tokens += *meshd::frame::parseQORAmountUnits(member(legacy, "balance").as_string());
  }
  EXPECT_EQ(units, meshd::frame::BigInt(1500001000));
  EXPECT_EQ(tokens, meshd::frame::BigInt(1500001000));
}

TEST(LedgerRoutesWithoutDatabase, AnswerTheUnavailableBodies) {
  MeshdProcess node;
  ASSERT_TRUE(node.start()) << node.log();
  // The wallet id is well formed, so the 503 cannot be confused with the 400 for a bad id.
  auto legacy = node.request("GET", "/wallet/balance?wallet_id=" + A);
  EXPECT_EQ(legacy.status, 503);
  EXPECT_EQ(
      text(parseBody(legacy)),
      R"({"error":{"code":"MESHD_ROUTE_NOT_IMPLEMENTED","message":"legacy fallback is disabled; this route )"
      R"(is Meshd-owned","reason":"database_not_configured"},"legacy_php_fallback":false,"ok":false})");
  // The path and query forms share one body, which differs from that of the legacy balance route
  // above.
  for (const std::string& path : {"/wallet/" + A + "/balance", "/wallet/" + A + "/transactions",
                                  "/wallet/transactions?wallet_id=" + A}) {
    auto a = node.request("GET", path);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(text(parseBody(a)),
              R"({"error":{"code":"LEDGER_BACKEND_UNAVAILABLE","message":"ledger backend is unavailable"},)"
              R"("ok":false})")
        << path;
  }
}

}  // namespace
}  // namespace meshd_test
