// ZK coupons on running meshd nodes over the harness PostgreSQL: creation and
// reads, signed block lists (coupon keys and signatures made by lattix's
// library), and the daily billing task, live and as a preview.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/digest.h"
#include "platform/json/writer.h"
#include "support/coupon_key.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "";
}

std::string str(const Json& obj, std::string_view key) {
  const Json& v = member(obj, key);
  return v.is_string() ? v.as_string() : text(v);
}

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

const std::string B1 = "00000000000000b1", B2 = "00000000000000b2";

std::map<std::string, std::string> nodeEnv(int n, std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {{"LATTIX_PATH", LATTIX_BINARY_PATH},
                                            {"RELAY_PUBLIC_URL", "https://zk-relay-" + std::to_string(n) + ".example/"}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

class ZK : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<MeshdDbFixture>();
    started_ = db_->start("zk_routes", nodeEnv(0));
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static std::string q(const std::string& sql) { return db_->query(sql); }
  static Answer post(const std::string& path, const Json& body) { return db_->node().request("POST", path, text(body)); }
  static Answer get(const std::string& path) { return db_->node().request("GET", path); }
  static std::string createCoupon(const CouponKey& key) {
    auto a = post("/zk/coupon/create", Json::obj({{"public_key", key.pub()}}));
    EXPECT_EQ(a.status, 200) << a.body;
    return str(parseBody(a), "zk_id");
  }
  static Answer signBlocks(const std::string& zk, const Json& blocks, const std::string& sig) {
    return post("/zk/block/sign", Json::obj({{"zk_id", zk}, {"blocks", blocks}, {"signature", sig}}));
  }

  static inline std::unique_ptr<MeshdDbFixture> db_;
  static inline ::testing::AssertionResult started_ = ::testing::AssertionFailure();
};

std::string errorCode(const Answer& a) {
  return str(member(parseBody(a), "error"), "code");
}

TEST_F(ZK, CouponCreateReadAndDisabledRows) {
  CouponKey key(0x41);
  auto a = post("/zk/coupon/create", Json::obj({{"public_key", key.pub()}}));
  ASSERT_EQ(a.status, 200) << a.body;
  Json body = parseBody(a);
  const std::string id = str(body, "zk_id");
  EXPECT_EQ(str(body, "status"), "ok");
  EXPECT_TRUE(RE2::FullMatch(id, "[A-Za-z0-9]{12}")) << id;
  EXPECT_EQ(text(member(body, "payment_verified")), "true");
  EXPECT_EQ(str(body, "creation_fee_units"), "0");
  const Json& price = member(body, "storage_lease_billing");
  EXPECT_EQ(str(price, "storage_lease_block_day_units"), "1000");
  EXPECT_EQ(str(price, "storage_lease_block_day_qor"), "0.000001000");
  EXPECT_EQ(str(price, "source"), "bootstrap_defaults");
  EXPECT_TRUE(RE2::FullMatch(str(body, "expires_at"), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) << a.body;
  EXPECT_EQ(q("SELECT expires_at::date - created_at::date, public_key_algorithm, crypto_profile, balance"
              " FROM zk_coupons WHERE id = '" + id + "'"),
            "180|ML-DSA-65|qor-pq-v1|0.000000000");
  EXPECT_EQ(q("SELECT to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM zk_coupons WHERE id = '" +
              id + "'"),
            str(body, "expires_at"));

  auto dup = post("/zk/coupon/create", Json::obj({{"public_key", key.pub()}}));
  EXPECT_EQ(dup.status, 409) << dup.body;
  EXPECT_EQ(errorCode(dup), "ZK_COUPON_DUPLICATE");
  EXPECT_EQ(str(member(parseBody(dup), "error"), "message"), "ZK-купон с таким публичным ключом уже существует");

  auto read = get("/zk/coupon/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  Json coupon = parseBody(read);
  EXPECT_EQ(str(coupon, "balance"), "0.000000000");
  EXPECT_TRUE(member(coupon, "last_billing_date").is_null());
  EXPECT_TRUE(RE2::FullMatch(str(coupon, "expires_at"), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")) << read.body;
  EXPECT_EQ(str(coupon, "public_key"), key.pub());
  EXPECT_EQ(str(member(coupon, "storage_lease_billing"), "storage_lease_block_day_units"), "1000");
  auto balance = get("/zk/coupon/" + id + "/balance");
  ASSERT_EQ(balance.status, 200);
  Json balanceBody = parseBody(balance);
  EXPECT_EQ(balanceBody.size(), 2u) << balance.body;
  EXPECT_EQ(str(balanceBody, "balance"), "0.000000000");
  EXPECT_EQ(str(balanceBody, "zk_id"), id);

  EXPECT_EQ(q("SELECT count(*), min(payload_canonical_json->>'source'), min(payload_canonical_json->'row'->>'balance')"
              " FROM relay_sync_events WHERE event_type = 'ZK_COUPON_UPSERT' AND entity_id = '" + id + "'"),
            "1|zk|0.000000000");

  auto gone = get("/zk/legacy/thing");
  EXPECT_EQ(gone.status, 410) << gone.body;
  EXPECT_EQ(errorCode(gone), "LEGACY_ENDPOINT_DISABLED");
  auto refused = post("/zk/legacy/thing", Json::object());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(errorCode(refused), "MUTATIONS_DISABLED");
}

TEST_F(ZK, CouponRequestsThatAreRefused) {
  CouponKey key(0x42);
  const std::string good = key.pub();
  const std::string shortKey = meshd::frame::encodeBase64URLRaw(std::vector<uint8_t>(key.pk.begin(), key.pk.end() - 1));
  std::string standard = good;
  for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  struct Case {
    const char* name;
    Json body;
    const char* message;
  } cases[] = {
      {"another algorithm", Json::obj({{"public_key", good}, {"public_key_algorithm", "ML-DSA-87"}}),
       "Поддерживается только ML-DSA-65"},
      {"profile in upper case", Json::obj({{"public_key", good}, {"crypto_profile", "QOR-PQ-V1"}}),
       "Поддерживается только crypto_profile=qor-pq-v1"},
      {"1951 bytes", Json::obj({{"public_key", shortKey}}), "Неверный формат публичного ключа ML-DSA-65 (base64url)"},
      {"padded", Json::obj({{"public_key", good + "="}}), "Неверный формат публичного ключа ML-DSA-65 (base64url)"},
      {"standard alphabet", Json::obj({{"public_key", standard}}),
       "Неверный формат публичного ключа ML-DSA-65 (base64url)"},
      {"key as an object", Json::obj({{"public_key", Json::obj({{"k", good}})}}),
       "Неверный формат публичного ключа ML-DSA-65 (base64url)"},
  };
  ASSERT_NE(standard, good) << "the key must use - or _ for this case";
  for (const auto& c : cases) {
    auto a = post("/zk/coupon/create", c.body);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_EQ(errorCode(a), "ZK_INVALID_REQUEST") << c.name;
    EXPECT_EQ(str(member(parseBody(a), "error"), "message"), c.message) << c.name;
  }
  // A lower-case algorithm is accepted and kept as sent.
  auto lower = post("/zk/coupon/create", Json::obj({{"public_key", good}, {"public_key_algorithm", "ml-dsa-65"}}));
  ASSERT_EQ(lower.status, 200) << lower.body;
  EXPECT_EQ(q("SELECT public_key_algorithm FROM zk_coupons WHERE id = '" + str(parseBody(lower), "zk_id") + "'"),
            "ml-dsa-65");

  struct ReadCase {
    std::string path;
    int status;
  } reads[] = {{"/zk/coupon/abc", 400},      {"/zk/coupon/" + std::string(65, 'a'), 400}, {"/zk/coupon/ab.cd", 400},
               {"/zk/coupon/ab%2Ecd", 400},      {"/zk/coupon/NoSuchCoupon", 404},            {"/zk/coupon/create", 404},
               {"/zk/coupon/abcd/balance", 404}};
  for (const auto& r : reads) {
    auto a = get(r.path);
    EXPECT_EQ(a.status, r.status) << r.path << ": " << a.body;
    EXPECT_EQ(str(parseBody(a), "error"), r.status == 400 ? "invalid zk_id" : "ZK-купон не найден") << r.path;
  }
}

TEST_F(ZK, SignedBlockListsReplaceEachOther) {
  CouponKey key(0x43);
  const std::string zk = createCoupon(key);
  db_->exec("UPDATE zk_coupons SET balance = 0.000005 WHERE id = '" + zk + "'");

  auto first = signBlocks(zk, Json::arr({B2, "00000000000000B1", B1}), key.sign(zk, {B1, B2}));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(text(member(parseBody(first), "stored_blocks")), "[\"" + B1 + "\",\"" + B2 + "\"]");
  EXPECT_EQ(text(member(parseBody(first), "removed_blocks")), "[]");

  auto second = signBlocks(zk, Json::arr({B2}), key.sign(zk, {B2}));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(text(member(parseBody(second), "removed_blocks")), "[\"" + B1 + "\"]");

  const std::string coverage = "SELECT block_id, current, removed_at IS NOT NULL FROM zk_block_coverage WHERE zk_id = '" +
                               zk + "' ORDER BY block_id, current";
  const std::string subs = "SELECT block_id, present_today, present_next FROM zk_block_subscriptions WHERE zk_id = '" +
                           zk + "' ORDER BY block_id";
  const std::string signEvents =
      "SELECT count(*) FROM relay_sync_events WHERE event_type = 'ZK_BLOCK_SIGN' AND entity_id = '" + zk + "'";
  EXPECT_EQ(q(coverage), B1 + "|f|t;" + B2 + "|t|f");
  EXPECT_EQ(q(subs), B1 + "|1|0;" + B2 + "|1|1");
  EXPECT_EQ(q(signEvents), "2");
  EXPECT_EQ(q("SELECT block_id, zk_id FROM zk_active_blocks WHERE zk_id = '" + zk + "'"), B2 + "|" + zk);
  EXPECT_EQ(q("SELECT payload_canonical_json->'removed_blocks'->>0, payload_canonical_json->>'signature' ="
              " '" + key.sign(zk, {B2}) + "' FROM relay_sync_events WHERE event_type = 'ZK_BLOCK_SIGN' AND entity_id = '" +
              zk + "' AND jsonb_array_length(payload_canonical_json->'removed_blocks') = 1"),
            B1 + "|t");

  // The list signed before normalising it does not verify.
  auto unnormalised = signBlocks(zk, Json::arr({B2, B1}), key.sign(zk, {B2, B1}));
  EXPECT_EQ(unnormalised.status, 403) << unnormalised.body;
  EXPECT_EQ(errorCode(unnormalised), "ZK_SIGNATURE_INVALID");

  // A captured earlier list (published in its ZK_BLOCK_SIGN event) cannot drop the newer one.
  auto replay = signBlocks(zk, Json::arr({B1, B2}), key.sign(zk, {B1, B2}));
  EXPECT_EQ(replay.status, 403) << replay.body;
  EXPECT_EQ(errorCode(replay), "ZK_SIGNATURE_INVALID");
  EXPECT_EQ(q(subs), B1 + "|1|0;" + B2 + "|1|1");
  EXPECT_EQ(q(signEvents), "2");
  // The current list's own signature keeps it alive.
  auto keepAlive = signBlocks(zk, Json::arr({B2}), key.sign(zk, {B2}));
  ASSERT_EQ(keepAlive.status, 200) << keepAlive.body;
  EXPECT_EQ(text(member(parseBody(keepAlive), "removed_blocks")), "[]");
  EXPECT_EQ(q(signEvents), "3");
  // Going back to the earlier list takes a fresh signature.
  auto back = signBlocks(zk, Json::arr({B1, B2}), key.signHedged(zk, {B1, B2}, 0x77));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(q(coverage), B1 + "|f|t;" + B1 + "|t|f;" + B2 + "|t|f");
  EXPECT_EQ(q(subs), B1 + "|1|1;" + B2 + "|1|1");

  // An empty list drops everything.
  auto empty = signBlocks(zk, Json::array(), key.sign(zk, {}));
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(text(member(parseBody(empty), "stored_blocks")), "[]");
  EXPECT_EQ(text(member(parseBody(empty), "removed_blocks")), "[\"" + B1 + "\",\"" + B2 + "\"]");
  EXPECT_EQ(q("SELECT count(*) FROM zk_block_coverage WHERE zk_id = '" + zk + "' AND current"), "0");
}

TEST_F(ZK, BlockSignRefusals) {
  CouponKey key(0x44), other(0x45);
  const std::string zk = createCoupon(key);
  struct Case {
    const char* name;
    Json body;
    int status;
    const char* code;
  } cases[] = {
      {"short id", Json::obj({{"zk_id", "abc"}, {"blocks", Json::array()}, {"signature", "x"}}), 400,
       "ZK_INVALID_REQUEST"},
      {"blocks not a list", Json::obj({{"zk_id", zk}, {"blocks", B1}, {"signature", "x"}}), 400, "ZK_INVALID_REQUEST"},
      {"no signature", Json::obj({{"zk_id", zk}, {"blocks", Json::array()}, {"signature", " "}}), 400,
       "ZK_INVALID_REQUEST"},
      {"signature not base64url, unknown coupon",
       Json::obj({{"zk_id", "NoSuchCoupon"}, {"blocks", Json::array()}, {"signature", "a+b/"}}), 403,
       "ZK_SIGNATURE_INVALID"},
      {"unknown coupon", Json::obj({{"zk_id", "NoSuchCoupon"}, {"blocks", Json::array()}, {"signature", "AAAA"}}), 404,
       "ZK_COUPON_NOT_FOUND"},
      {"another key's signature",
       Json::obj({{"zk_id", zk}, {"blocks", Json::arr({B1})}, {"signature", other.sign(zk, {B1})}}), 403,
       "ZK_SIGNATURE_INVALID"},
  };
  for (const auto& c : cases) {
    auto a = post("/zk/block/sign", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(errorCode(a), c.code) << c.name;
  }
  db_->exec("UPDATE zk_coupons SET expires_at = now() - interval '1 second' WHERE id = '" + zk + "'");
  auto expired = signBlocks(zk, Json::arr({B1}), key.sign(zk, {B1}));
  EXPECT_EQ(expired.status, 403) << expired.body;
  EXPECT_EQ(errorCode(expired), "ZK_COUPON_EXPIRED");
  EXPECT_EQ(q("SELECT count(*) FROM zk_block_subscriptions WHERE zk_id = '" + zk + "'"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE event_type = 'ZK_BLOCK_SIGN' AND entity_id = '" + zk + "'"),
            "0");
}

// --- daily billing ----------------------------------------------------------

std::string sha3(const std::string& s) {
  return platform::crypto::sha3_256Hex(s);
}

// One database with a coupon that holds `units` and has kept B1 and B2 since
// two days ago, made through a node without billing.
struct BilledCoupon {
  MeshdDbFixture db;
  CouponKey key{0x51};
  std::string zk;
  std::string yesterday;

  ::testing::AssertionResult prepare(const std::string& name, int64_t units) {
    auto ok = db.start(name, nodeEnv(10));
    if (!ok) return ok;
    auto a = db.node().request("POST", "/zk/coupon/create", text(Json::obj({{"public_key", key.pub()}})));
    if (a.status != 200) return ::testing::AssertionFailure() << a.body;
    zk = str(parseBody(a), "zk_id");
    setBalance(units > 0 ? units : 1);
    auto s = db.node().request(
        "POST", "/zk/block/sign",
        text(Json::obj({{"zk_id", zk}, {"blocks", Json::arr({B1, B2})}, {"signature", key.sign(zk, {B1, B2})}})));
    if (s.status != 200) return ::testing::AssertionFailure() << s.body;
    if (units <= 0) setBalance(0);
    db.exec("UPDATE zk_coupons SET created_at = now() - interval '3 days' WHERE id = '" + zk + "';"
            "UPDATE zk_block_coverage SET first_seen_at = now() - interval '2 days',"
            " last_seen_at = now() - interval '2 days' WHERE zk_id = '" + zk + "'");
    yesterday = db.query("SELECT ((now() AT TIME ZONE 'UTC')::date - 1)::text");
    return ::testing::AssertionSuccess();
  }
  // The balance and a ledger row that backs it (the top-up path is another route's).
  void setBalance(int64_t units) {
    db.exec("DELETE FROM zk_coupon_ledger WHERE ledger_id = 'seed-" + zk + "';"
            "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES ('seed-" + zk + "', '" +
            zk + "', 'topup', " + std::to_string(units) + ");"
            "UPDATE zk_coupons SET balance = " + std::to_string(units) + "::numeric / 1000000000 WHERE id = '" + zk + "'");
  }
  std::string eventID(const std::string& block) const {
    return sha3("zk-billing-v1|day=" + yesterday + "|zk_id=" + zk + "|block_id=" + block +
                "|rate_id=storage_block_day_v1|amount=1000");
  }
  std::string q(const std::string& sql) { return db.query(sql); }
  // Every debit has one event and the cached balance equals the ledger.
  void expectLedgerConsistent() {
    EXPECT_EQ(q("SELECT count(*) FROM zk_coupons z WHERE z.balance * 1000000000 <>"
                " COALESCE((SELECT sum(amount_min_units) FROM zk_coupon_ledger l WHERE l.zk_id = z.id), 0)"),
              "0");
    EXPECT_EQ(q("SELECT count(*) FROM (SELECT source_event_id FROM zk_coupon_ledger WHERE source_event_id IS NOT NULL"
                " GROUP BY 1 HAVING count(*) > 1) d"),
              "0");
  }
};

std::map<std::string, std::string> liveBilling(int n, std::map<std::string, std::string> extra = {}) {
  extra["ZK_BILLING_ENABLED"] = "1";
  extra["ZK_BILLING_DRY_RUN"] = "0";
  return nodeEnv(n, extra);
}

TEST(ZKDailyBilling, BillsYesterdayOnceAcrossRestarts) {
  BilledCoupon c;
  ASSERT_TRUE(c.prepare("zk_billing_live", 5000));
  ASSERT_TRUE(c.db.startAnother(liveBilling(11)));
  ASSERT_TRUE(eventually([&] {
    return c.q("SELECT status FROM zk_billing_runs WHERE billing_day = '" + c.yesterday + "'") == "success";
  })) << c.db.node(1).log();

  EXPECT_EQ(c.q("SELECT billing_event_id, status, block_id FROM zk_billing_events ORDER BY block_id"),
            c.eventID(B1) + "|charged|" + B1 + ";" + c.eventID(B2) + "|charged|" + B2);
  EXPECT_EQ(c.q("SELECT id, blocks_count, amount, balance_before, balance_after FROM zk_billing_history"),
            "zkh_" + sha3("zk-billing-history-v1|" + c.yesterday + "|" + c.zk).substr(0, 28) +
                "|2|0.000002000|0.000005000|0.000003000");
  EXPECT_EQ(c.q("SELECT count(*), sum(amount_min_units) FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit'"),
            "2|-2000");
  // The start-up replay may also have given the test's seed top-up row its event.
  EXPECT_EQ(c.q("SELECT event_type, count(*) FROM relay_sync_events WHERE event_type IN"
                " ('ZK_BILLING_EVENT_UPSERT', 'ZK_COUPON_LEDGER_UPSERT')"
                " AND COALESCE(payload_canonical_json->'row'->>'kind', '') <> 'topup' GROUP BY 1 ORDER BY 1"),
            "ZK_BILLING_EVENT_UPSERT|2;ZK_COUPON_LEDGER_UPSERT|2");
  auto read = c.db.node().request("GET", "/zk/coupon/" + c.zk);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(str(parseBody(read), "balance"), "0.000003000");
  EXPECT_EQ(str(parseBody(read), "last_billing_date"), c.yesterday);
  EXPECT_TRUE(c.db.node(1).wait_log("msg=\"zk daily billing completed\" day=" + c.yesterday +
                                    " dry_run=false charged_events=2 pending_events=0"))
      << c.db.node(1).log();

  // A restarted node finds the day done and debits nothing more.
  c.db.node(1).signal(SIGTERM);
  EXPECT_EQ(c.db.node(1).wait_exit(), 0);
  ASSERT_TRUE(c.db.startAnother(liveBilling(12)));
  EXPECT_TRUE(c.db.node(2).wait_log("zk active block cache refreshed", 30s)) << c.db.node(2).log();
  EXPECT_EQ(c.q("SELECT count(*) FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit'"), "2");
  EXPECT_EQ(c.q("SELECT blocks_count, balance_after FROM zk_billing_history"), "2|0.000003000");
  c.expectLedgerConsistent();
}

TEST(ZKDailyBilling, TwoProcessesBillingOneDayDebitEachBlockOnce) {
  BilledCoupon c;
  ASSERT_TRUE(c.prepare("zk_billing_two", 5000));
  auto env1 = liveBilling(21, {{"ZK_BILLING_RUN_INTERVAL_SECONDS", "1"}});
  auto env2 = liveBilling(22, {{"ZK_BILLING_RUN_INTERVAL_SECONDS", "1"}});
  ASSERT_TRUE(c.db.startAnother(env1));
  ASSERT_TRUE(c.db.startAnother(env2));
  // Each time the day is marked failed both processes bill it again, each cycle a second apart.
  for (int round = 0; round < 6; ++round) {
    ASSERT_TRUE(eventually([&] {
      return c.q("SELECT status FROM zk_billing_runs WHERE billing_day = '" + c.yesterday + "'") == "success";
    })) << c.db.node(1).log() << c.db.node(2).log();
    c.db.exec("UPDATE zk_billing_runs SET status = 'failed'");
    std::this_thread::sleep_for(700ms);
  }
  ASSERT_TRUE(eventually([&] {
    return c.q("SELECT status FROM zk_billing_runs WHERE billing_day = '" + c.yesterday + "'") == "success";
  }));
  EXPECT_EQ(c.q("SELECT block_id, count(*), sum(amount_min_units) FROM zk_coupon_ledger WHERE kind ="
                " 'storage_daily_debit' GROUP BY 1 ORDER BY 1"),
            B1 + "|1|-1000;" + B2 + "|1|-1000");
  EXPECT_EQ(c.q("SELECT blocks_count, amount, balance_after FROM zk_billing_history"), "2|0.000002000|0.000003000");
  EXPECT_EQ(c.q("SELECT balance FROM zk_coupons WHERE id = '" + c.zk + "'"), "0.000003000");
  c.expectLedgerConsistent();
}

TEST(ZKDailyBilling, UnsetStartsNothingAndTheDefaultOnlyPreviews) {
  BilledCoupon c;
  ASSERT_TRUE(c.prepare("zk_billing_preview", 5000));
  // The preparing node runs without the switch: no task, no billing line.
  ASSERT_TRUE(c.db.startAnother(nodeEnv(31, {{"ZK_BILLING_ENABLED", "1"}})));
  EXPECT_TRUE(c.db.node(1).wait_log("msg=\"zk daily billing completed\" day=" + c.yesterday +
                                    " dry_run=true charged_events=0 pending_events=0",
                                    30s))
      << c.db.node(1).log();
  EXPECT_EQ(c.db.node(0).log().find("zk daily billing"), std::string::npos) << c.db.node(0).log();
  EXPECT_EQ(c.q("SELECT count(*) FROM zk_billing_runs"), "0");
  EXPECT_EQ(c.q("SELECT count(*) FROM zk_billing_events"), "0");
  EXPECT_EQ(c.q("SELECT balance FROM zk_coupons WHERE id = '" + c.zk + "'"), "0.000005000");
}

TEST(ZKDailyBilling, NoBalanceAndNoGraceExpiresTheBlocks) {
  BilledCoupon c;
  ASSERT_TRUE(c.prepare("zk_billing_unpaid", 0));
  // The paid-block rows written while the coupon still held units are still there.
  EXPECT_EQ(c.q("SELECT count(*) FROM zk_active_blocks"), "2");
  ASSERT_TRUE(c.db.startAnother(liveBilling(41, {{"ZK_BILLING_GRACE_DAYS", "0"}})));
  ASSERT_TRUE(eventually([&] {
    return c.q("SELECT status FROM zk_billing_runs WHERE billing_day = '" + c.yesterday + "'") == "success";
  })) << c.db.node(1).log();
  EXPECT_EQ(c.q("SELECT status, error_code FROM zk_billing_events ORDER BY block_id"),
            "expired_unpaid|ZK_GRACE_EXPIRED;expired_unpaid|ZK_GRACE_EXPIRED");
  EXPECT_TRUE(eventually([&] { return c.q("SELECT count(*) FROM zk_active_blocks") == "0"; }, 10s));
  EXPECT_EQ(c.q("SELECT count(*) FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit'"), "0");
  EXPECT_EQ(c.q("SELECT grace_started_at IS NULL FROM zk_coupons WHERE id = '" + c.zk + "'"), "t");
  c.expectLedgerConsistent();
}

}  // namespace
}  // namespace meshd_test
