// Buying prepaid storage nonces from running meshd nodes over one database:
// a legacy node (plain fee rows), a production node on the fast path and a
// production node with the fast path off (certified billing). Keys and leg
// signatures are made by lattix's library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/tx.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/hedged_signer.h"
#include "support/json_text.h"
#include "support/meshd_db_fixture.h"
#include "support/nonce_purchase.h"
#include "support/wallet_signer.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

const std::string& S = kNonceServerWallet;
const std::string& R = kNonceRelayWallet;

int64_t nowMicros() {
  return nonceNowMicros();
}

using json_text::text;

class NonceIssue : public ::testing::Test {
 protected:
  enum Node { Legacy = 0, Fast = 1, Certified = 2 };

  static void SetUpTestSuite() {
    db_ = std::make_unique<MeshdDbFixture>();
    const std::map<std::string, std::string> base = {{"LATTIX_PATH", LATTIX_BINARY_PATH},
                                                     {"RELAY_PUBLIC_URL", "https://relay-a.example/"}};
    started_ = db_->start("nonce_issue", base);
    if (!started_) return;
    auto production = base;
    production["RELAY_LEDGER_PRODUCTION_FINALITY"] = "1";
    started_ = db_->startAnother(production);
    if (!started_) return;
    production["RELAY_FAST_READ_NONCE_ENABLED"] = "0";
    // Without the admission's early reject, so that the issue path's own
    // answers to bad requests show.
    production["RELAY_EARLY_REJECT_ENABLED"] = "off";
    started_ = db_->startAnother(production);
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static void exec(const std::string& sql) { db_->exec(sql); }
  static std::string q(const std::string& sql) { return db_->query(sql); }
  // A registered wallet holding `units`.
  static void fund(const Signer& s, int64_t units) {
    exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + s.walletID + "', '" + s.keyHex() +
         "') ON CONFLICT DO NOTHING; INSERT INTO minting (receiver, amount) VALUES ('" + s.walletID + "', " +
         std::to_string(units) + ")");
  }
  // An active read rule of the owner for the delegate with one limit set.
  static int64_t ruleFor(const Signer& owner, const Signer& delegate, const std::string& limit,
                         int64_t value) {
    return std::stoll(
        q("INSERT INTO delegated_spend_rules (wallet_id, delegate_pubkey, created, updated, can_read, " +
          limit + ") VALUES ('" + owner.walletID + "', '" + delegate.keyHex() + "', 1, 1, 1, " +
          std::to_string(value) + ") RETURNING id"));
  }
  static Answer post(Node n, const std::string& path, const Json& body) {
    return db_->node(n).request("POST", path, text(body));
  }
  static std::string balanceUnits(const Signer& s) {
    return q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + s.walletID + "'");
  }

  static std::unique_ptr<MeshdDbFixture> db_;
  static ::testing::AssertionResult started_;
};
std::unique_ptr<MeshdDbFixture> NonceIssue::db_;
::testing::AssertionResult NonceIssue::started_ = ::testing::AssertionFailure();

TEST_F(NonceIssue, LegacyReadNonceWritesBothFeeLegsAndCountsEarlierFeesOnce) {
  const Signer payer(0x31);
  fund(payer, 8000);
  // Four nonces of 2000 units each spend exactly the 8000: the fees already paid
  // for earlier nonces are not taken off the balance a second time.
  const char* balances[] = {"0.000006000", "0.000004000", "0.000002000", "0.000000000"};
  for (int i = 0; i < 4; ++i) {
    auto a =
        post(Legacy, "/wallet/nonce/read", Purchase{&payer, nullptr, "legacy-" + std::to_string(i)}.body());
    ASSERT_EQ(a.status, 200) << a.body;
    Json b = parseBody(a);
    EXPECT_EQ(text(member(b, "balance")), text(Json(balances[i])));
    EXPECT_EQ(text(member(member(b, "fees"), "server")), text(Json("0.000001000")));
    EXPECT_FALSE(b.contains("money_path"));
  }
  EXPECT_EQ(q("SELECT receiver, sum(amount) FROM ttx WHERE sender = '" + payer.walletID +
              "' GROUP BY receiver ORDER BY receiver"),
            R + "|4000;" + S + "|4000");
  EXPECT_EQ(q("SELECT count(*), sum(amount) FROM ttx WHERE sender = '" + payer.walletID + "'"), "8|8000");
  EXPECT_EQ(q("SELECT type, finality IS NULL, billing_pending FROM wallet_nonce WHERE nonce_id = 'legacy-0'"),
            "read|t|f");
  auto refused = post(Legacy, "/wallet/nonce/read", Purchase{&payer, nullptr, "legacy-4"}.body());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(text(member(parseBody(refused), "error")), text(Json("Недостаточно средств для чтения блока.")));
  auto balance = db_->node(Legacy).request("GET", "/wallet/" + payer.walletID + "/balance");
  EXPECT_EQ(text(member(member(parseBody(balance), "balance"), "total_units")), text(Json("0")));
}

// On the node without the admission's early reject, which would refuse some
// of these first with answers of its own.
TEST_F(NonceIssue, ValidationAnswers) {
  const Signer payer(0x32);
  fund(payer, 100000);
  Json noMemo = Purchase{&payer, nullptr, "val-1"}.body();
  noMemo.as_object().erase("memo");
  struct Case {
    Node node;
    std::string path;
    Json body;
    int status;
    std::string expect;  // the reason, or the error text
  } cases[] = {
      {Certified, "/wallet/nonce/read", noMemo, 400, "wallet_nonce_read_missing_memo_invalid"},
      {Certified, "/wallet/nonce/read",
       Purchase{&payer, nullptr, "val-2", "nonce_read_batch", "", "", "", 0,
                Json::obj({{"blocks_count", 65}})}
           .body(),
       400, "wallet_nonce_read_blocks_count_validation_failed"},
      {Certified, "/wallet/nonce/read",
       Purchase{&payer, nullptr, "val-3", "nonce_read", "0.000001000", "0.000001000", "",
                nowMicros() - 6'000'000}
           .body(),
       403, "Подпись просрочена (microtimestamputc должен быть в пределах ±5 секунд от текущего времени)"},
      {Certified, "/wallet/nonce/read",
       Purchase{&payer, nullptr, "val-4", "nonce_read", "0.000001000", "0.000001000", "", 0,
                Json::obj({{"blocks_count", 2}})}
           .body(),
       403, "Подпись для server_wallet_id неверна."},
  };
  for (auto& c : cases) {
    auto a = post(c.node, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    Json b = parseBody(a);
    if (c.status == 400) {
      EXPECT_EQ(text(member(member(b, "error"), "reason")), text(Json(c.expect))) << a.body;
      EXPECT_EQ(text(member(member(b, "error"), "message")), text(Json("Неверные параметры запроса nonce.")));
    } else {
      EXPECT_EQ(text(member(b, "error")), text(Json(c.expect))) << a.body;
    }
  }
  auto append = post(Certified, "/wallet/nonce/append",
                     Purchase{&payer, nullptr, "val-5", "nonce_append", "", "", "", 0,
                              Json::obj({{"blocks_count", 65}, {"total_bytes", 10}})}
                         .body());
  EXPECT_EQ(append.status, 400);
  EXPECT_EQ(text(member(parseBody(append), "code")),
            text(Json("WALLET_NONCE_READ_BLOCKS_COUNT_VALIDATION_FAILED")));
  EXPECT_EQ(q("SELECT count(*) FROM wallet_nonce WHERE wallet_id = '" + payer.walletID + "'"), "0");
}

TEST_F(NonceIssue, WalletBusyUnderItsLockAnswers423) {
  const Signer payer(0x33);
  fund(payer, 100000);
  auto ctx = platform::Context().with_timeout(30s);
  auto holder = db_->pool()->acquire(ctx);
  ASSERT_TRUE(holder);
  auto tx = holder->begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec(ctx, "SELECT pg_advisory_xact_lock(hashtext($1))", {"wallet_" + payer.walletID}));

  auto busy = post(Legacy, "/wallet/nonce/read", Purchase{&payer, nullptr, "busy-1"}.body());
  EXPECT_EQ(busy.status, 423) << busy.body;
  EXPECT_EQ(busy.headers.get("Retry-After"), "1");
  Json b = parseBody(busy);
  EXPECT_EQ(text(member(b, "code")), text(Json("WALLET_BUSY")));
  EXPECT_EQ(text(member(b, "retry_after_ms")), "250");
  ASSERT_TRUE(tx->rollback(ctx));
  EXPECT_EQ(post(Legacy, "/wallet/nonce/read", Purchase{&payer, nullptr, "busy-2"}.body()).status, 200);
}

TEST_F(NonceIssue, FastBatchOfThreeAndItsRepeat) {
  const Signer payer(0x34);
  fund(payer, 100000);
  Json items = Json::array();
  for (int i = 0; i < 3; ++i) {
    Json item = Purchase{&payer, nullptr, "fast-" + std::to_string(i)}.body();
    if (i < 2) item["id"] = "item-" + std::to_string(i);
    items.push_back(item);
  }
  const Json request = Json::obj({{"items", items}});
  auto a = post(Fast, "/batch/wallet/nonce/read", request);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("X-Meshd-Fast-Path"), "read_nonce_batch_fast");
  const Json results = member(parseBody(a), "results");
  ASSERT_EQ(results.as_array().size(), 3u) << a.body;
  std::vector<std::string> ids;
  for (size_t i = 0; i < 3; ++i) {
    const Json& r = results.as_array()[i];
    EXPECT_EQ(member(r, "success"), Json(true)) << text(r);
    const Json& d = member(r, "data");
    EXPECT_EQ(text(member(d, "money_path")), text(Json("read_nonce_fast_v1")));
    const std::string id =
        member(d, "settlement_id").is_string() ? member(d, "settlement_id").as_string() : "";
    EXPECT_EQ(text(member(d, "certificate_id")), text(Json("read_nonce_fast_v1:" + id)));
    EXPECT_FALSE(d.contains("duplicate_noop"));
    ids.push_back(id);
  }
  EXPECT_EQ(text(member(results.as_array()[2], "id")), text(Json("2")));
  EXPECT_EQ(text(member(member(results.as_array()[2], "data"), "payer_balance_after_units")),
            text(Json("94000")));
  EXPECT_EQ(q("SELECT string_agg(id::text || ':' || server_amount_units || ':' || relay_amount_units, ',' "
              "ORDER BY id)"
              " FROM relay_read_settlements WHERE wallet_id = '" +
              payer.walletID + "'"),
            ids[0] + ":1000:1000," + ids[1] + ":1000:1000," + ids[2] + ":1000:1000");
  EXPECT_EQ(
      q("SELECT count(*), min(finality), bool_or(billing_pending) FROM wallet_nonce WHERE wallet_id = '" +
        payer.walletID + "'"),
      "3|certified|f");
  EXPECT_EQ(balanceUnits(payer), "94000");

  auto again = post(Fast, "/batch/wallet/nonce/read", request);
  ASSERT_EQ(again.status, 200) << again.body;
  const Json repeated = parseBody(again);
  for (const auto& r : member(repeated, "results").as_array()) {
    EXPECT_EQ(text(member(member(r, "data"), "duplicate_noop")), "true") << text(r);
  }
  EXPECT_EQ(q("SELECT count(*) FROM relay_read_settlements WHERE wallet_id = '" + payer.walletID + "'"), "3");
  EXPECT_EQ(balanceUnits(payer), "94000");
}

TEST_F(NonceIssue, FastFunctionContractCalledDirectly) {
  const Signer payer(0x35);
  fund(payer, 1500);
  // The 26 arguments with what the contract looks at; hashes are plain bytes.
  auto call = [&](const std::string& wallet, const std::string& nonce, const std::string& requestHash,
                  int64_t serverUnits) {
    return q(
        "SELECT status, COALESCE(settlement_id, 0) > 0, idempotent FROM relay_issue_read_nonce_fast_v1('" +
        wallet + "', '" + S + "', '" + R + "', '" + nonce +
        "', 'read', 1, 0, '0.000001000', '0.000001000', " + std::to_string(serverUnits) + ", 500, md5('" +
        nonce + "'), 's', 'r', '\\x" + requestHash +
        "', '\\x01', '\\x02', '\\x03', '\\x04', '', NULL, 1, NULL, 0, '', 'read')");
  };
  EXPECT_EQ(call(std::string(32, 'X'), "direct-0", "aa", 500), "wallet_not_found|f|f");
  EXPECT_EQ(call(payer.walletID, "direct-1", "aa", 1001), "insufficient_balance|f|f");
  EXPECT_EQ(call(payer.walletID, "direct-1", "aa", 500), "ok|t|f");
  EXPECT_EQ(call(payer.walletID, "direct-1", "aa", 500), "ok|t|t");
  EXPECT_EQ(call(payer.walletID, "direct-1", "bb", 500), "conflict|t|f");
  EXPECT_EQ(balanceUnits(payer), "500");
  EXPECT_EQ(q("SELECT balance FROM wallet_balance_cache WHERE wallet_id = '" + payer.walletID + "'"),
            "0.000000500");
  EXPECT_EQ(q("SELECT count(*), min(finality) FROM wallet_nonce WHERE wallet_id = '" + payer.walletID + "'"),
            "1|certified");
}

TEST_F(NonceIssue, CertifiedBillingWhenTheFastPathIsOff) {
  const Signer payer(0x36), poor(0x37);
  fund(payer, 10000);
  fund(poor, 1500);
  const Json body = Purchase{&payer, nullptr, "cert-1"}.body();
  auto a = post(Certified, "/wallet/nonce/read", body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("X-Meshd-Fast-Path"), "disabled");
  Json b = parseBody(a);
  EXPECT_EQ(text(member(b, "money_path")), text(Json("certified_settlement")));
  EXPECT_EQ(text(member(b, "duplicate_noop")), text(Json(false)));
  EXPECT_EQ(text(member(b, "balance")), text(Json("0.000008000")));
  ASSERT_EQ(member(b, "settlements").as_array().size(), 2u);
  EXPECT_EQ(text(member(member(b, "settlements").as_array()[1], "reference_id")), text(Json("cert-1:relay")));
  EXPECT_EQ(q("SELECT finality, billing_pending, certificate_id IS NOT NULL FROM wallet_nonce WHERE nonce_id "
              "= 'cert-1'"),
            "certified|f|t");
  EXPECT_EQ(q("SELECT count(*) FROM wallet_ledger_transfers WHERE reference_id LIKE 'cert-1:%'"), "2");

  auto again = post(Certified, "/wallet/nonce/read", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(text(member(parseBody(again), "duplicate_noop")), text(Json(true)));
  EXPECT_EQ(q("SELECT count(*) FROM ttx WHERE sender = '" + payer.walletID + "'"), "2");

  auto refused = post(Certified, "/wallet/nonce/read", Purchase{&poor, nullptr, "cert-2"}.body());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(text(member(parseBody(refused), "error")), text(Json("Недостаточно средств для операции.")));
  EXPECT_EQ(q("SELECT count(*) FROM wallet_nonce WHERE nonce_id = 'cert-2'"), "0");
}

TEST_F(NonceIssue, DelegateOverItsPerTransactionLimit) {
  const Signer owner(0x38), delegate(0x39);
  fund(owner, 100000);
  ruleFor(owner, delegate, "single_tx_limit", 1000);
  Purchase p{&owner, &delegate, "dsr-single"};
  p.amount = "0.000001001";
  p.serverFee = "0.000001001";
  for (Node n : {Legacy, Fast}) {
    p.nonceID = "dsr-single-" + std::to_string(n);
    auto a = post(n, "/wallet/nonce/read", p.body());
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(member(parseBody(a), "error"),
              Json("Превышен лимит на одну транзакцию: 0.000001001 > 0.000001000"));
  }
  p.amount = "";
  p.serverFee = "0.000001000";
  p.nonceID = "dsr-single-ok";
  auto ok = post(Legacy, "/wallet/nonce/read", p.body());
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(q("SELECT operation_type, amount FROM delegated_spend_usage WHERE wallet_id = '" +
              owner.walletID + "'"),
            "read|1000");
}

// A delegate purchase that the certified billing refuses (the owner cannot
// pay) leaves no usage row and no usage event: it counts against no limit,
// here or on another relay.
TEST_F(NonceIssue, RefusedCertifiedBillingLeavesNoDelegatedSpendUsage) {
  const Signer owner(0x3a), delegate(0x3b);
  fund(owner, 1500);
  const int64_t rule = ruleFor(owner, delegate, "tx_per_hour_limit", 5);
  Purchase p{&owner, &delegate, "dsr-refused"};
  auto a = post(Certified, "/wallet/nonce/read", p.body());
  EXPECT_NE(a.status, 200) << a.body;
  EXPECT_EQ(q("SELECT count(*) FROM delegated_spend_usage WHERE dsr_id = " + std::to_string(rule)), "0");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE event_type = 'WALLET_DSR_USAGE'"
              " AND payload_canonical_json::text LIKE '%" +
              owner.walletID + "%'"),
            "0");
  EXPECT_EQ(q("SELECT count(*) FROM wallet_nonce WHERE wallet_id = '" + owner.walletID + "'"), "0");
}

// Concurrent delegate issues under one rule with an hourly count of 2: on every
// path exactly two pass, each recorded once with its replication event.
TEST_F(NonceIssue, IssuesUnderOneRuleAreSerialised) {
  for (Node n : {Fast, Certified, Legacy}) {
    const Signer owner(static_cast<std::uint8_t>(0x40 + n)), delegate(static_cast<std::uint8_t>(0x50 + n));
    fund(owner, 1000000);
    const int64_t rule = ruleFor(owner, delegate, "tx_per_hour_limit", 2);
    constexpr int kRequests = 6;
    std::vector<std::string> bodies;
    for (int i = 0; i < kRequests; ++i) {
      bodies.push_back(
          text(Purchase{&owner, &delegate, "race-" + std::to_string(n) + "-" + std::to_string(i)}.body()));
    }
    std::atomic<int> ok{0}, limited{0}, busy{0};
    std::vector<std::string> other(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        platform::http::Client client;
        platform::http::ClientRequest r;
        r.method = "POST";
        r.url = db_->node(n).base_url() + "/wallet/nonce/read";
        r.body = bodies[i];
        r.timeout = 10s;
        auto res = client.do_request(r);
        if (!res) {
          other[i] = res.error().message();
        } else if (res->status == 200) {
          ++ok;
        } else if (res->status == 423) {
          ++busy;
        } else if (res->status == 403 &&
                   res->body.find("Превышен лимит операций в час: 2/2") != std::string::npos) {
          ++limited;
        } else {
          other[i] = std::to_string(res->status) + " " + res->body;
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& o : other) EXPECT_EQ(o, "") << "node " << n;
    // The legacy path also turns concurrent issues of one wallet away as busy.
    if (n == Legacy) {
      EXPECT_LE(ok.load(), 2);
      EXPECT_GE(ok.load(), 1);
    } else {
      EXPECT_EQ(ok.load(), 2) << "node " << n;
    }
    EXPECT_EQ(ok + limited + busy, kRequests) << "node " << n;
    EXPECT_EQ(q("SELECT count(*) FROM delegated_spend_usage WHERE dsr_id = " + std::to_string(rule)),
              std::to_string(ok.load()));
    EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE event_type = 'WALLET_DSR_USAGE'"
                " AND payload_canonical_json -> 'payload' ->> 'dsr_id' = '" +
                std::to_string(rule) + "'"),
              std::to_string(ok.load()));
  }
}

// The leg texts a Purchase body's signatures cover.
std::string legText(const Signer& payer, const std::string& receiver, const std::string& fee, int64_t at,
                    const std::string& memo) {
  return nonceLegText("nonce_read", payer.walletID, receiver, fee, at, memo);
}

// One signed purchase sent again in every other form its legs can take, on
// the legacy and the certified path: each is answered as the first purchase
// (its nonce id, its certificate) and nothing is billed or issued again.
TEST_F(NonceIssue, SignedLegsPayOnceWhateverFormTheyComeIn) {
  for (Node n : {Legacy, Fast, Certified}) {
    const Signer payer(static_cast<std::uint8_t>(0x60 + n));
    fund(payer, 10000);
    const std::string id = "once-" + std::to_string(n);
    const int64_t at = nowMicros();
    const Json first = Purchase{&payer, nullptr, id, "nonce_read", "0.000001000", "0.000001000", "", at}.body();
    auto a = post(n, "/wallet/nonce/read", first);
    ASSERT_EQ(a.status, 200) << a.body;
    const Json paid = parseBody(a);
    const std::string sign = member(first, "sign").as_string(), relay = member(first, "sign_relay").as_string();

    auto with = [&](std::string nonceID, std::string s, std::string r) {
      Json b = first;
      b["nonce_id"] = nonceID;
      b["sign"] = s;
      b["sign_relay"] = r;
      return b;
    };
    struct Case {
      std::string name;
      Json body;
    } cases[] = {
        {"upper-case hex", with(id, upperHex(sign), relay)},
        {"0x and base64url", with(id, "0x" + sign, base64urlOfHex(relay))},
        {"another nonce id", with(id + "-b", sign, relay)},
        {"signed again", with(id + "-c", signHedged(payer, legText(payer, S, "0.000001000", at, id), 7),
                              signHedged(payer, legText(payer, R, "0.000001000", at, id), 9))},
        // The relay leg presented as the server leg and the other way round:
        // the same two signed texts, so the same purchase.
        {"roles swapped",
         [&] {
           Json b = with(id + "-d", relay, sign);
           b["server_wallet_id"] = R;
           b["relay_wallet_id"] = S;
           return b;
         }()},
        {"roles swapped, re-encoded",
         [&] {
           Json b = with(id, base64urlOfHex(relay), upperHex(sign));
           b["server_wallet_id"] = R;
           b["relay_wallet_id"] = S;
           return b;
         }()},
    };
    for (const auto& c : cases) {
      auto again = post(n, "/wallet/nonce/read", c.body);
      ASSERT_EQ(again.status, 200) << c.name << ": " << again.body;
      Json b = parseBody(again);
      EXPECT_EQ(text(member(b, "duplicate_noop")), "true") << c.name;
      EXPECT_EQ(text(member(b, "nonce_id")), text(Json(id))) << c.name;
      if (n != Legacy) {
        EXPECT_EQ(text(member(b, "certificate_id")), text(member(paid, "certificate_id"))) << c.name;
      } else {
        EXPECT_EQ(text(member(b, "server_tx_hash")).size(), 34u) << c.name << ": " << again.body;
      }
    }
    EXPECT_EQ(balanceUnits(payer).empty() ? q("SELECT units FROM wallet_history_balances WHERE wallet_id = '" +
                                              payer.walletID + "'")
                                          : balanceUnits(payer),
              "8000")
        << "node " << n;
    EXPECT_EQ(q("SELECT count(*) FROM wallet_nonce WHERE wallet_id = '" + payer.walletID + "'"), "1");
    if (n == Fast) {
      EXPECT_EQ(q("SELECT count(*) FROM relay_read_settlements WHERE wallet_id = '" + payer.walletID + "'"),
                "1");
    } else {
      EXPECT_EQ(q("SELECT count(*) FROM ttx WHERE sender = '" + payer.walletID + "'"), "2");
    }
  }
}

// A purchase whose two legs name one wallet at one fee carries one text for
// both legs (so one signature, sent as the same bytes or re-encoded). Every
// path pays both legs, each with a ledger row and hash of its own, and the
// payer's projection equals its history once the legs are materialized.
TEST_F(NonceIssue, LegsNamingOneWalletPayBothLegsOnEveryPath) {
  struct Case {
    const char* name;
    Node node;
    std::string path;
    std::string op, fee;
    bool batch = false, reencoded = false;
  } cases[] = {
      {"fast read", Fast, "/wallet/nonce/read", "nonce_read", "0.000001000"},
      {"fast write", Fast, "/wallet/nonce/write", "storage_write", "0.000010000"},
      {"batch item", Fast, "/batch/wallet/nonce/read", "nonce_read", "0.000001000", true},
      {"basic path", Certified, "/wallet/nonce/read", "nonce_read", "0.000001000"},
      {"sign_relay re-encoded", Fast, "/wallet/nonce/read", "nonce_read", "0.000001000", false, true},
      {"sign_relay re-encoded, basic path", Certified, "/wallet/nonce/read", "nonce_read", "0.000001000",
       false, true},
  };
  std::uint8_t seed = 0x70;
  for (const auto& c : cases) {
    const Signer payer(seed++);
    fund(payer, 1000000);
    Purchase p{&payer, nullptr, std::string("one-wallet-") + std::to_string(seed), c.op, c.fee, c.fee};
    p.relayWallet = S;
    Json body = p.body();
    ASSERT_EQ(body["sign"], body["sign_relay"]) << c.name;
    if (c.reencoded) body["sign_relay"] = upperHex(body["sign_relay"].as_string());
    const Json request = c.batch ? Json::obj({{"items", Json::arr({body})}}) : body;
    auto a = post(c.node, c.path, request);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    if (c.batch) {
      EXPECT_EQ(member(member(parseBody(a), "results").as_array()[0], "success"), Json(true))
          << c.name << ": " << a.body;
    }
    const std::string units = std::to_string(std::stoll(
        q("SELECT (" + std::string(c.fee) + " * 1000000000)::bigint")));
    const std::string left = std::to_string(1000000 - 2 * std::stoll(units));
    // The fast path's legs reach the history through the materializer.
    std::string history;
    for (int i = 0; i < 200; ++i) {
      history = q("SELECT units FROM wallet_history_balances WHERE wallet_id = '" + payer.walletID + "'");
      if (history == left) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(balanceUnits(payer), left) << c.name;
    EXPECT_EQ(history, left) << c.name;
    EXPECT_EQ(q("SELECT count(DISTINCT tx_hash) FROM ttx WHERE sender = '" + payer.walletID + "'"), "2")
        << c.name;
  }
}

// A nonce consumed and its purchase resent: the resend is a replay, the
// nonce is not issued again and nothing moves.
TEST_F(NonceIssue, ConsumedNonceResentIsAReplay) {
  for (Node n : {Legacy, Certified}) {
    const Signer payer(static_cast<std::uint8_t>(0x64 + n));
    fund(payer, 10000);
    // A projection row, so that a fee row skipped as a duplicate would show.
    exec("INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height) VALUES ('" + payer.walletID +
         "', 10000, 0) ON CONFLICT DO NOTHING");
    const std::string id = "used-" + std::to_string(n);
    const Json body = Purchase{&payer, nullptr, id}.body();
    ASSERT_EQ(post(n, "/wallet/nonce/read", body).status, 200);
    exec("DELETE FROM wallet_nonce WHERE nonce_id = '" + id + "'");  // what a consume leaves
    auto again = post(n, "/wallet/nonce/read", body);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(text(member(parseBody(again), "duplicate_noop")), "true");
    EXPECT_EQ(q("SELECT count(*) FROM wallet_nonce WHERE nonce_id = '" + id + "'"), "0");
    EXPECT_EQ(balanceUnits(payer), "8000") << "node " << n;
    EXPECT_EQ(q("SELECT units FROM wallet_history_balances WHERE wallet_id = '" + payer.walletID + "'"), "8000");
  }
}

// Concurrent purchases by a wallet that can pay one: one is paid whole, every
// other is refused with nothing of it left, no leg taken and no row unpaid.
TEST_F(NonceIssue, ConcurrentPurchasesOfAWalletThatCanPayOne) {
  const Signer payer(0x68);
  fund(payer, 3000);
  constexpr int kBuyers = 4;
  std::vector<std::string> bodies;
  for (int i = 0; i < kBuyers; ++i) bodies.push_back(text(Purchase{&payer, nullptr, "one-of-" + std::to_string(i)}.body()));
  std::vector<int> statuses(kBuyers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBuyers; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = db_->node(Certified).request("POST", "/wallet/nonce/read", bodies[i]).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), kBuyers - 1);
  EXPECT_EQ(q("SELECT count(*), sum(amount_units) FROM wallet_ledger_transfers WHERE sender = '" +
              payer.walletID + "'"),
            "2|2000");
  EXPECT_EQ(q("SELECT count(*), bool_or(billing_pending) FROM wallet_nonce WHERE wallet_id = '" +
              payer.walletID + "'"),
            "1|f");
  EXPECT_EQ(balanceUnits(payer), "1000");
  // Both legs under one certificate.
  EXPECT_EQ(q("SELECT count(DISTINCT a.certificate_hash) FROM ledger_applied_txs a JOIN wallet_ledger_transfers t"
              " ON a.tx_hash = encode(t.tx_hash, 'hex') WHERE t.sender = '" +
              payer.walletID + "'"),
            "1");
}

// Copies of one signed purchase sent together, through a barrier, in every
// form a wallet's retries take: each copy is answered 200 as the first one
// (its nonce id; on the certified path its certificate) and the legs are
// charged once, on the basic path of both money paths.
TEST_F(NonceIssue, ConcurrentCopiesOfOnePurchaseAreAllAnsweredAsTheFirst) {
  constexpr int kCopies = 20;
  for (Node n : {Certified, Legacy}) {
    // Seeds no other test of the suite uses: its wallets live in one database.
    const Signer payer(static_cast<std::uint8_t>(0x90 + n));
    fund(payer, 10000);
    const std::string id = "copies-" + std::to_string(n);
    const int64_t at = nowMicros();
    const Json first =
        Purchase{&payer, nullptr, id, "nonce_read", "0.000001000", "0.000001000", "", at}.body();
    const std::string sign = member(first, "sign").as_string(),
                      relay = member(first, "sign_relay").as_string();
    auto with = [&](std::string nonceID, std::string s, std::string r, bool swapped = false) {
      Json b = first;
      b["nonce_id"] = nonceID;
      b["sign"] = s;
      b["sign_relay"] = r;
      if (swapped) {
        b["server_wallet_id"] = R;
        b["relay_wallet_id"] = S;
      }
      return b;
    };
    auto again = [&](const std::string& receiver, std::uint64_t salt) {
      return signHedged(payer, legText(payer, receiver, "0.000001000", at, id), salt);
    };
    struct Kind {
      std::string name;
      Json body;
    };
    // Six encodings under the first one's nonce id, then other nonce ids and
    // signatures made again.
    const std::vector<Kind> kinds = {
        {"the same body", first},
        {"upper-case hex", with(id, upperHex(sign), relay)},
        {"0x and base64url", with(id, "0x" + sign, base64urlOfHex(relay))},
        {"base64url", with(id, base64urlOfHex(sign), base64urlOfHex(relay))},
        {"upper-case relay leg", with(id, sign, upperHex(relay))},
        {"roles swapped", with(id, relay, sign, true)},
        {"roles swapped, re-encoded", with(id, base64urlOfHex(relay), upperHex(sign), true)},
        {"another nonce id", with(id + "-b", sign, relay)},
        {"signed again", with(id, again(S, 11), again(R, 12))},
        {"signed again, another nonce id", with(id + "-c", again(S, 13), again(R, 14))},
    };
    std::vector<std::string> bodies;
    for (int i = 0; i < kCopies; ++i) bodies.push_back(text(kinds[i % kinds.size()].body));
    std::vector<Answer> answers(kCopies);
    {
      std::barrier start(kCopies);
      std::vector<std::jthread> senders;
      for (int i = 0; i < kCopies; ++i)
        senders.emplace_back([&, i] {
          start.arrive_and_wait();
          answers[i] = db_->node(n).request("POST", "/wallet/nonce/read", bodies[i]);
        });
    }
    // The first: the one answer that paid.
    int paid = -1;
    for (int i = 0; i < kCopies; ++i)
      if (answers[i].status == 200 && text(member(parseBody(answers[i]), "duplicate_noop")) != "true") {
        EXPECT_EQ(paid, -1) << "node " << n << ": two copies paid";
        paid = i;
      }
    ASSERT_NE(paid, -1) << "node " << n << ": " << answers[0].status << " " << answers[0].body;
    const Json firstAnswer = parseBody(answers[paid]);
    for (int i = 0; i < kCopies; ++i) {
      const std::string& kind = kinds[i % kinds.size()].name;
      ASSERT_EQ(answers[i].status, 200)
          << "node " << n << ", " << kind << ": " << answers[i].body.substr(0, 600);
      const Json b = parseBody(answers[i]);
      EXPECT_EQ(text(member(b, "nonce_id")), text(member(firstAnswer, "nonce_id"))) << n << ", " << kind;
      if (n == Certified) {
        EXPECT_EQ(text(member(b, "certificate_id")), text(member(firstAnswer, "certificate_id")))
            << kind << ": " << answers[i].body.substr(0, 600);
        EXPECT_EQ(text(member(b, "settlement_id")), text(member(firstAnswer, "settlement_id"))) << kind;
      }
    }
    EXPECT_EQ(q("SELECT count(*), sum(amount) FROM ttx WHERE sender = '" + payer.walletID + "'"), "2|2000")
        << "node " << n;
    EXPECT_EQ(q("SELECT count(*), bool_or(billing_pending) FROM wallet_nonce WHERE wallet_id = '" +
                payer.walletID + "'"),
              "1|f")
        << "node " << n;
    if (n == Certified) {
      EXPECT_EQ(balanceUnits(payer), "8000");
    }
  }
}

// A copy of a paid purchase whose read of the stored certificate does not
// finish in its time is not answered as that purchase without the
// certificate: it fails, and once the read can finish the copy is answered
// with the certificate the purchase paid under.
TEST_F(NonceIssue, ACopyWhoseCertificateReadFailsIsNotAnsweredWithoutTheCertificate) {
  const Signer payer(0x9a);
  fund(payer, 10000);
  const int64_t at = nowMicros();
  const Json first = Purchase{&payer, nullptr, "slow-read", "nonce_read", "0.000001000", "0.000001000", "", at}.body();
  auto paid = post(Certified, "/wallet/nonce/read", first);
  ASSERT_EQ(paid.status, 200) << paid.body;
  const std::string certificate = text(member(parseBody(paid), "certificate_id"));
  ASSERT_NE(certificate, text(Json())) << paid.body;
  Json copy = first;
  copy["nonce_id"] = "slow-read-b";
  {
    // The table stays locked until the copy has its answer (longer than a
    // purchase's own time), then goes free at once: the copy's signed time
    // is still fresh for the second send.
    auto ctx = platform::Context().with_timeout(60s);
    auto gate = db_->pool()->acquire(ctx);
    ASSERT_TRUE(gate) << gate.error().message();
    ASSERT_TRUE(gate->query(ctx, "SELECT pg_advisory_lock(8989)"));
    std::jthread holder([] {
      exec("BEGIN; LOCK TABLE ledger_applied_txs IN ACCESS EXCLUSIVE MODE; SELECT pg_advisory_xact_lock(8989);"
           " COMMIT");
    });
    for (int i = 0; i < 200 && q("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation"
                                 " WHERE c.relname = 'ledger_applied_txs' AND l.mode = 'AccessExclusiveLock'"
                                 " AND l.granted AND l.database = (SELECT oid FROM pg_database"
                                 " WHERE datname = current_database())") != "1";
         ++i)
      std::this_thread::sleep_for(10ms);
    auto slow = post(Certified, "/wallet/nonce/read", copy);
    EXPECT_TRUE(gate->query(ctx, "SELECT pg_advisory_unlock(8989)"));
    if (slow.status == 200)
      EXPECT_EQ(text(member(parseBody(slow), "certificate_id")), certificate) << slow.body;
  }
  auto again = post(Certified, "/wallet/nonce/read", copy);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(text(member(parseBody(again), "certificate_id")), certificate) << again.body;
  EXPECT_EQ(text(member(parseBody(again), "nonce_id")), text(Json("slow-read")));
  EXPECT_EQ(q("SELECT count(*), sum(amount) FROM ttx WHERE sender = '" + payer.walletID + "'"), "2|2000");
}

// A refused purchase removes its unpaid row even when the row is held a
// moment longer than a second (as a busy database holds it): nothing else
// would remove it later.
TEST_F(NonceIssue, ARefusedPurchaseRemovesItsRowWhenTheRowIsHeldAMoment) {
  const Signer poor(0x9b);
  fund(poor, 1500);
  auto ctx = platform::Context().with_timeout(60s);
  auto walletHolder = db_->pool()->acquire(ctx);
  auto rowHolder = db_->pool()->acquire(ctx);
  ASSERT_TRUE(walletHolder && rowHolder);
  // The billing waits on the wallet's row while the purchase's own row is taken.
  ASSERT_TRUE(walletHolder->exec_script(
      ctx, "BEGIN; SELECT 1 FROM wallet_keys WHERE wallet_id = '" + poor.walletID + "' FOR UPDATE"));
  Answer refused;
  std::jthread buyer([&] { refused = post(Certified, "/wallet/nonce/read", Purchase{&poor, nullptr, "held-row"}.body()); });
  ASSERT_TRUE(rowHolder->exec_script(ctx, "BEGIN"));
  bool taken = false;
  for (int i = 0; i < 500 && !taken; ++i) {
    auto rows = rowHolder->query(ctx, "SELECT 1 FROM wallet_nonce WHERE nonce_id = 'held-row' FOR UPDATE");
    ASSERT_TRUE(rows);
    taken = !rows->empty();
    if (!taken) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(walletHolder->exec_script(ctx, "COMMIT"));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(rowHolder->exec_script(ctx, "COMMIT"));
  buyer.join();
  ASSERT_TRUE(taken) << "the purchase's row never appeared";
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(q("SELECT count(*) FROM wallet_nonce WHERE nonce_id = 'held-row'"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM ttx WHERE sender = '" + poor.walletID + "'"), "0");
}

// A refused purchase whose unpaid row or held rule use cannot be removed (a
// delete that fails, as when the pool or a lock stays busy past the clean-up's
// time) is no refusal yet: the answer is to send it again, and what could not
// go stays for the resend, which is refused with nothing left once it can go.
TEST_F(NonceIssue, ARefusedPurchaseWhoseRowsCannotGoIsAnsweredToBeSentAgain) {
  const Signer poor(0x9d), owner(0x9e), delegate(0x9f);
  fund(poor, 1500);
  fund(owner, 1500);
  const std::string rule = std::to_string(ruleFor(owner, delegate, "tx_per_hour_limit", 5));
  exec(
      "CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS"
      " $$ BEGIN RAISE EXCEPTION 'delete refused'; END $$");
  struct Case {
    std::string name;
    Purchase purchase;
    std::string table, when;
    std::string left;  // rows of the purchase and uses of its wallet after the first answer
  } cases[] = {
      {"its row", Purchase{&poor, nullptr, "stuck-row"}, "wallet_nonce", "OLD.nonce_id = 'stuck-row'", "1|0"},
      {"its held use", Purchase{&owner, &delegate, "stuck-use"}, "delegated_spend_usage",
       "OLD.dsr_id = " + rule, "0|1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed ahead: the resend is still inside the signature's time window.
    c.purchase.at = nowMicros() + 3'000'000;
    const Json body = c.purchase.body();
    const std::string wallet = c.purchase.payer->walletID;
    const std::string left =
        "SELECT (SELECT count(*) FROM wallet_nonce WHERE nonce_id = '" + c.purchase.nonceID +
        "') || '|' || (SELECT count(*) FROM delegated_spend_usage WHERE wallet_id = '" + wallet + "')";
    exec("CREATE TRIGGER stuck BEFORE DELETE ON " + c.table + " FOR EACH ROW WHEN (" + c.when +
         ") EXECUTE FUNCTION refuse_delete()");
    auto first = post(Certified, "/wallet/nonce/read", body);
    EXPECT_EQ(first.status, 503) << first.body;
    EXPECT_EQ(first.headers.get("Retry-After"), "1");
    EXPECT_NE(first.body.find("certified_settlement_unconfirmed"), std::string::npos) << first.body;
    EXPECT_EQ(q(left), c.left);
    exec("DROP TRIGGER stuck ON " + c.table);

    auto again = post(Certified, "/wallet/nonce/read", body);
    EXPECT_EQ(again.status, 403) << again.body;
    EXPECT_EQ(text(member(parseBody(again), "error")), text(Json("Недостаточно средств для операции.")));
    EXPECT_EQ(q(left), "0|0");
    EXPECT_EQ(q("SELECT count(*) FROM ttx WHERE sender = '" + wallet + "'"), "0");
    EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE event_type = 'WALLET_DSR_USAGE'"
                " AND payload_canonical_json::text LIKE '%" +
                wallet + "%'"),
              "0");
  }
}

// A purchase whose billing cannot finish in the request's time (it waits in
// the certified applier behind a movement held by a lock past that time, as
// on a busy applier under load) paid nothing: it is told to send it again,
// with its row kept, never refused. The resend pays.
TEST_F(NonceIssue, APurchaseWhoseBillingRunsOutOfTimeIsAnsweredToBeSentAgain) {
  const Signer payer(0x9b);
  fund(payer, 10000);
  // A paid purchase first, so that the payer's balance row is there to lock.
  auto paid = post(Certified, "/wallet/nonce/read", Purchase{&payer, nullptr, "in-time"}.body());
  ASSERT_EQ(paid.status, 200) << paid.body;
  Purchase purchase{&payer, nullptr, "out-of-time"};
  // Signed ahead: the resend is still inside the signature's time window.
  purchase.at = nowMicros() + 4'000'000;
  const Json body = purchase.body();
  const std::string rows =
      "SELECT (SELECT count(*) FROM wallet_nonce WHERE nonce_id = 'out-of-time') || '|' ||"
      " (SELECT count(*) FROM wallet_ledger_transfers WHERE reference_type = 'wallet_nonce'"
      " AND reference_id LIKE 'out-of-time:%')";

  // The billing's movement waits on the payer's balance row, held elsewhere
  // past the request's time.
  auto ctx = platform::Context().with_timeout(60s);
  auto holder = db_->pool()->acquire(ctx);
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(holder->exec(ctx, "BEGIN"));
  ASSERT_TRUE(holder->query(ctx, "SELECT 1 FROM wallet_ledger_projection WHERE wallet_id = $1 FOR UPDATE",
                            {payer.walletID}));
  Answer first;
  {
    std::jthread send([&] { first = post(Certified, "/wallet/nonce/read", body); });
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(holder->exec(ctx, "ROLLBACK"));
  }
  EXPECT_EQ(first.status, 503) << first.body;
  EXPECT_EQ(first.headers.get("Retry-After"), "1");
  EXPECT_NE(first.body.find("certified_settlement_unconfirmed"), std::string::npos) << first.body;
  EXPECT_EQ(q(rows), "1|0");
  // The node says why, with the nonce.
  const std::string log = db_->node(Certified).log();
  const size_t said = log.find("nonce billing: the certified settlement failed");
  ASSERT_NE(said, std::string::npos);
  EXPECT_NE(log.find("out-of-time", said), std::string::npos);

  auto again = post(Certified, "/wallet/nonce/read", body);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(q(rows), "1|2");
}

// A delegate's purchase that paid while its rule use's event cannot be written
// is not answered as done: peers would never count the use. The row stays
// unmarked and the client is told to send it again; the resend answers from
// what paid and writes the event, once.
TEST_F(NonceIssue, APaidPurchaseWhoseRuleUseCannotBePublishedIsAnsweredToBeSentAgain) {
  const Signer owner(0x98), delegate(0x99);
  fund(owner, 10000);
  const std::string rule = std::to_string(ruleFor(owner, delegate, "tx_per_hour_limit", 5));
  Purchase purchase{&owner, &delegate, "unpublished-use"};
  // Signed ahead: the resend is still inside the signature's time window.
  purchase.at = nowMicros() + 3'000'000;
  const Json body = purchase.body();
  const std::string state =
      "SELECT (SELECT count(*) FROM wallet_nonce WHERE nonce_id = 'unpublished-use' AND NOT billing_pending)"
      " || '|' || (SELECT count(*) FROM wallet_ledger_transfers WHERE reference_type = 'wallet_nonce'"
      " AND sender = '" + owner.walletID + "') || '|' || (SELECT count(*) FROM delegated_spend_usage"
      " WHERE dsr_id = " + rule + ") || '|' || (SELECT count(*) FROM relay_sync_events"
      " WHERE event_type = 'WALLET_DSR_USAGE' AND payload_canonical_json::text LIKE '%" + owner.walletID + "%')";
  exec(
      "CREATE FUNCTION refuse_usage_event() RETURNS trigger LANGUAGE plpgsql AS"
      " $$ BEGIN RAISE EXCEPTION 'event refused'; END $$;"
      " CREATE TRIGGER unpublished BEFORE INSERT ON relay_sync_events FOR EACH ROW"
      " WHEN (NEW.event_type = 'WALLET_DSR_USAGE') EXECUTE FUNCTION refuse_usage_event()");
  auto first = post(Certified, "/wallet/nonce/read", body);
  EXPECT_EQ(first.status, 503) << first.body;
  EXPECT_EQ(first.headers.get("Retry-After"), "1");
  EXPECT_NE(first.body.find("certified_settlement_unconfirmed"), std::string::npos) << first.body;
  // Paid, unmarked, the use held, no event.
  EXPECT_EQ(q(state), "0|2|1|0");
  exec("DROP TRIGGER unpublished ON relay_sync_events");

  auto again = post(Certified, "/wallet/nonce/read", body);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(q(state), "1|2|1|1");
  auto repeat = post(Certified, "/wallet/nonce/read", body);
  EXPECT_EQ(repeat.status, 200) << repeat.body;
  EXPECT_EQ(q(state), "1|2|1|1");
}

// A resend of a purchase that paid, while the paid legs cannot be read in the
// resend's own time (a busy database): it gets the answer of what it paid, or,
// when even that read cannot be made, an answer to send it again, never the
// refusal an unpaid purchase gets. The first send's mark is taken away, as
// when the node went down between billing and mark.
TEST_F(NonceIssue, AResentPaidPurchaseIsNeverAnsweredAsUnpaid) {
  const Signer payer(0x9c);
  fund(payer, 10000);
  // The read of the legs' rows waiting on the lock, as pid and start; empty when none.
  const std::string reader =
      "SELECT COALESCE(max(pid::text || '@' || query_start::text), '') FROM pg_stat_activity"
      " WHERE datname = current_database() AND wait_event_type = 'Lock'"
      " AND query LIKE 'SELECT idempotency_key, encode(tx_hash%'";
  auto readerOtherThan = [&](const std::string& seen, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(2ms))
      if (auto r = q(reader); !r.empty() && r != seen) return r;
    return std::string();
  };
  struct paidOnce {
    Json body;
    std::string certificate;
  };
  // Signed `ahead` in the future, so that a resend after both reads' times
  // is still inside the signature window.
  auto payAndForgetTheMark = [&](const std::string& id, int64_t ahead) {
    Purchase purchase{&payer, nullptr, id};
    purchase.at = nowMicros() + ahead;
    paidOnce p{purchase.body(), ""};
    auto paid = post(Certified, "/wallet/nonce/read", p.body);
    EXPECT_EQ(paid.status, 200) << paid.body;
    p.certificate = text(member(parseBody(paid), "certificate_id"));
    exec("UPDATE wallet_nonce SET finality = NULL, certificate_id = NULL, settlement_id = NULL,"
         " billing_pending = true WHERE nonce_id = '" + id + "'");
    return p;
  };
  // Resends `body` while wallet_ledger_transfers is locked; `release` says
  // when the lock goes (before the answer), or never (after it).
  auto resendLocked = [&](const Json& body, const std::function<void()>& release) {
    auto ctx = platform::Context().with_timeout(60s);
    auto gate = db_->pool()->acquire(ctx);
    EXPECT_TRUE(gate && gate->query(ctx, "SELECT pg_advisory_lock(8990)"));
    std::jthread holder([] {
      exec("BEGIN; LOCK TABLE wallet_ledger_transfers IN ACCESS EXCLUSIVE MODE;"
           " SELECT pg_advisory_xact_lock(8990); COMMIT");
    });
    for (int i = 0; i < 500 && q("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation"
                                 " WHERE c.relname = 'wallet_ledger_transfers' AND l.mode = 'AccessExclusiveLock'"
                                 " AND l.granted AND l.database = (SELECT oid FROM pg_database"
                                 " WHERE datname = current_database())") != "1";
         ++i)
      std::this_thread::sleep_for(10ms);
    Answer a;
    {
      std::jthread resend([&] { a = post(Certified, "/wallet/nonce/read", body); });
      if (release) {
        release();
        EXPECT_TRUE(gate->query(ctx, "SELECT pg_advisory_unlock(8990)"));
      }
    }
    if (!release) EXPECT_TRUE(gate->query(ctx, "SELECT pg_advisory_unlock(8990)"));
    return a;
  };

  // The billing's read of the legs runs out of the request's time; the legs
  // are read again in a time of their own, and the lock goes meanwhile.
  const auto first = payAndForgetTheMark("resent-paid", 0);
  auto answered = resendLocked(first.body, [&] {
    const std::string billing = readerOtherThan("", 10s);
    EXPECT_NE(billing, "") << "the billing never read the legs";
    readerOtherThan(billing, 6s);
  });
  ASSERT_EQ(answered.status, 200) << answered.body << db_->node(Certified).log();
  Json b = parseBody(answered);
  EXPECT_EQ(text(member(b, "certificate_id")), first.certificate);
  EXPECT_EQ(text(member(b, "duplicate_noop")), text(Json(true)));
  EXPECT_EQ(q("SELECT finality, billing_pending FROM wallet_nonce WHERE nonce_id = 'resent-paid'"), "certified|f");

  // Neither read can be made: a retryable answer, the row stays, and the
  // next resend gets the paid answer.
  const auto second = payAndForgetTheMark("resent-unread", 4000000);
  auto unread = resendLocked(second.body, nullptr);
  EXPECT_EQ(unread.status, 503) << unread.body;
  EXPECT_EQ(unread.headers.get("Retry-After"), "1");
  EXPECT_EQ(unread.body.find("certified_settlement_unconfirmed") != std::string::npos, true) << unread.body;
  EXPECT_EQ(q("SELECT count(*) FROM wallet_nonce WHERE nonce_id = 'resent-unread'"), "1");
  auto again = post(Certified, "/wallet/nonce/read", second.body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(text(member(parseBody(again), "certificate_id")), second.certificate);
  EXPECT_EQ(q("SELECT count(*), sum(amount) FROM ttx WHERE sender = '" + payer.walletID + "'"), "4|4000");
}

}  // namespace
}  // namespace meshd_test
