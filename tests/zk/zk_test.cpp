// ZK coupons on running meshd nodes over the harness PostgreSQL: creation and
// reads, signed block lists (coupon keys and signatures made by lattix's
// library), the daily billing task, live and as a preview, top-ups paid by
// direct ledger transfers, the paid-block reads with their cleanup verdict and
// the operator routes of billing.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "lattix/seeded_randomness.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/ledger/ledger_test_support.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"
#include "support/coupon_key.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

// A value that cannot be written gives an empty string, so the comparison fails instead of reading
// an absent result. A JSON string keeps its quotes here, which is why expected lists are spelled
// like ["00000000000000b1"] with the quotes inside, and a boolean reads as true or false.
std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "";
}

// Gives a string member without quotes and anything else as its JSON text. The number 1 and the
// string "1" therefore both compare equal to "1": a check through this helper pins the value, not
// the JSON type. Use text(member(...)) where the type matters.
std::string str(const Json& obj, std::string_view key) {
  const Json& v = member(obj, key);
  return v.is_string() ? v.as_string() : text(v);
}

// Polls every 100 ms against the steady clock, so a change of the wall clock cannot shorten or
// stretch the limit. The condition usually queries the database, so it runs many times and must
// not change anything itself.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One more look after the deadline: a condition that came true during the last sleep still
  // counts, and the condition is evaluated at least once even with a limit of zero.
  return cond();
}

// Two block ids in their normal form, 16 lower-case hex digits. B1 sorts before B2, and the
// expected lists and the ORDER BY block_id results below depend on that order.
const std::string B1 = "00000000000000b1", B2 = "00000000000000b2";

// The number gives each node on a shared database a public URL of its own. Entries in extra are
// assigned last and so replace the defaults, the reverse of liveBilling, whose own switches win
// over extra.
std::map<std::string, std::string> nodeEnv(int n, std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {{"LATTIX_PATH", LATTIX_BINARY_PATH},
                                            {"RELAY_PUBLIC_URL", "https://zk-relay-" + std::to_string(n) + ".example/"}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// The dev-fund wallet top-ups are paid to, and the wallet that pays them.
const std::string kDevFund(32, 'D'), kPayer(32, 'P'), kElsewhere(32, 'E');

// Registers the payer, the dev fund and another wallet, and mints the payer's units.
void openWallets(MeshdDbFixture& db) {
  // ON CONFLICT covers the wallet rows alone. The minting insert has no such guard, so a second
  // call on the same database would mint the payer's units again; call it once per database. The
  // amount is 1000000000 units, which is 1 QOR at nine decimals.
  db.exec("INSERT INTO wallet_keys (wallet_id) VALUES ('" + kDevFund + "'), ('" + kPayer + "'), ('" + kElsewhere +
          "') ON CONFLICT DO NOTHING;"
          "INSERT INTO minting (receiver, amount) VALUES ('" + kPayer + "', 1000000000)");
}

// A direct ledger transfer from the payer with the memo as given; its hash hex.
std::string payTransfer(MeshdDbFixture& db, const std::string& memo, int64_t units, const std::string& key,
                        const std::string& to = kDevFund) {
  // Writes through the ledger repository on the fixture's pool instead of a node's HTTP route, so
  // the transfer exists without any coupon having been credited. The crediting is left to whatever
  // the test does next: a coupon read or a billing run.
  meshd::ledger::SQLWalletLedgerRepository store(db.pool(), true);
  meshd::ledger::WalletLedgerTransferMetadata md;
  md.Memo = memo;
  md.MemoSet = true;
  // The lambda can run more than once when a running node touches the same rows. Each attempt
  // carries the same reference and the same key, so callers must pass a key that is unique to the
  // transfer they mean.
  auto r = meshd::ledger::test_support::retryingSerialization([&] {
    return store.TransferWithMetadata(platform::Context().with_timeout(60s), kPayer, to, std::to_string(units),
                                      "zk top-up", "", "ref-" + key, key, md);
  });
  // A fatal assertion cannot be used in a function that returns a value, so a failed transfer is
  // reported here and an empty hash goes back to the caller.
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->TxID : "";
}

// One node and one database serve every test of this suite, so rows of earlier tests are still
// there. Two habits keep the tests apart: each filters its queries by its own coupon id, and each
// uses key seeds no other test of the suite uses, because a second coupon for the same public key
// is answered with 409. Tests that rename tables or need a particular billing state start a
// database of their own.
class ZK : public ::testing::Test {
 protected:
  // Runs once before the first test. The start result is kept rather than asserted here, so that
  // SetUp can report it for each test. The wallets are opened here and not in SetUp because
  // opening them mints units.
  static void SetUpTestSuite() {
    db_ = std::make_unique<MeshdDbFixture>();
    // Billing is left unset, so this node runs no daily task and the tests control the charges.
    // The dev fund wallet is where top-ups must arrive, the three grace days come back in the
    // active-ids answer, and the rebuild switch is what makes the rebuild-balances route answer
    // 202 instead of refusing.
    started_ = db_->start("zk_routes", nodeEnv(0, {{"DEV_FUND_WALLET_ID", kDevFund},
                                                   {"ZK_BILLING_GRACE_DAYS", "3"},
                                                   {"ZK_BILLING_REBUILD_BALANCES_ENABLED", "1"},
                                                   {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
    if (started_) openWallets(*db_);
  }
  // Ends the node and its database with the suite instead of leaving them to static destruction at
  // process exit.
  static void TearDownTestSuite() { db_.reset(); }
  // A fatal failure in SetUp keeps the test body from running, so no test talks to a node that did
  // not start.
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static std::string q(const std::string& sql) { return db_->query(sql); }
  static Answer post(const std::string& path, const Json& body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return db_->node().request("POST", path, text(body), headers);
  }
  static Answer get(const std::string& path) { return db_->node().request("GET", path); }
  // Expects rather than asserts because it returns a value; after a failed create the test goes on
  // with whatever id the answer held, and its later checks fail too.
  static std::string createCoupon(const CouponKey& key) {
    auto a = post("/zk/coupon/create", Json::obj({{"public_key", key.pub()}}));
    EXPECT_EQ(a.status, 200) << a.body;
    return str(parseBody(a), "zk_id");
  }
  // Sends the list and the signature exactly as given and does not normalise either. That lets a
  // test sign one list and send another spelling of it, or send a signature made by a different
  // key.
  static Answer signBlocks(const std::string& zk, const Json& blocks, const std::string& sig) {
    return post("/zk/block/sign", Json::obj({{"zk_id", zk}, {"blocks", blocks}, {"signature", sig}}));
  }

  // GoogleTest builds a new fixture object for each test, so what is shared between tests has to
  // be static.
  static inline std::unique_ptr<MeshdDbFixture> db_;
  // Begins as a failure, so SetUp refuses to run a test unless the suite's start has replaced it
  // with a success.
  static inline ::testing::AssertionResult started_ = ::testing::AssertionFailure();
};

// Reads the nested form {"error":{"code":...}}. Some coupon and block reads answer with a plain
// string under error; those tests read it with str directly. The parsed temporary lives until the
// end of the full expression and str returns a copy, so no reference outlives it.
std::string errorCode(const Answer& a) {
  return str(member(parseBody(a), "error"), "code");
}

// Follows one coupon through the create answer, the stored row, both reads and the sync event, so
// that a format or value changed in one of them shows up against the others.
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
  // A reference into body, so body has to stay a named variable for as long as price is used.
  const Json& price = member(body, "storage_lease_billing");
  // The same price in two units: 1000 units divided by 1000000000 units per QOR is 0.000001000.
  EXPECT_EQ(str(price, "storage_lease_block_day_units"), "1000");
  EXPECT_EQ(str(price, "storage_lease_block_day_qor"), "0.000001000");
  EXPECT_EQ(str(price, "source"), "bootstrap_defaults");
  // The create answer writes the time with a blank and no zone, while the coupon read further down
  // uses a T and +00:00. The two forms differ on purpose in these checks and must not be unified
  // in just one place.
  EXPECT_TRUE(RE2::FullMatch(str(body, "expires_at"), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) << a.body;
  // The query helper's result joins columns with | and rows with ; and prints booleans as t and f,
  // which is the form expected throughout. Subtracting the two dates gives whole days: a new
  // coupon runs 180 days.
  EXPECT_EQ(q("SELECT expires_at::date - created_at::date, public_key_algorithm, crypto_profile, balance"
              " FROM zk_coupons WHERE id = '" + id + "'"),
            "180|ML-DSA-65|qor-pq-v1|0.000000000");
  // Converting to UTC in the query keeps the comparison independent of the time zone of the
  // database session.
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
  // Exactly two members, so anything added to the balance answer fails here even if both known
  // members are right.
  EXPECT_EQ(balanceBody.size(), 2u) << balance.body;
  EXPECT_EQ(str(balanceBody, "balance"), "0.000000000");
  EXPECT_EQ(str(balanceBody, "zk_id"), id);

  // One event in total: the create wrote it, and neither the refused duplicate nor the two reads
  // added another. The event carries the whole row, from which the balance is checked in its
  // nine-decimal form.
  EXPECT_EQ(q("SELECT count(*), min(payload_canonical_json->>'source'), min(payload_canonical_json->'row'->>'balance')"
              " FROM relay_sync_events WHERE event_type = 'ZK_COUPON_UPSERT' AND entity_id = '" + id + "'"),
            "1|zk|0.000000000");

  // The same retired path answers by method: a read gets 410, while a write is turned away earlier
  // with 403 and another code.
  auto gone = get("/zk/legacy/thing");
  EXPECT_EQ(gone.status, 410) << gone.body;
  EXPECT_EQ(errorCode(gone), "LEGACY_ENDPOINT_DISABLED");
  auto refused = post("/zk/legacy/thing", Json::object());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(errorCode(refused), "MUTATIONS_DISABLED");
}

// Each refused body is wrong in one respect and otherwise uses a valid key, so the message shows
// which check caught it. All refusals share one code, and the message is what tells them apart.
TEST_F(ZK, CouponRequestsThatAreRefused) {
  CouponKey key(0x42);
  const std::string good = key.pub();
  // Dropping the last byte leaves well-formed base64url of 1951 bytes, one short of an ML-DSA-65
  // public key, so this case reaches the length check rather than the alphabet check.
  const std::string shortKey = meshd::frame::encodeBase64URLRaw(std::vector<uint8_t>(key.pk.begin(), key.pk.end() - 1));
  std::string standard = good;
  // Rewrites the key from the URL alphabet to the standard one: - becomes +, _ becomes / and other
  // characters stay. The bytes it stands for are unchanged; only the spelling is what the node
  // must refuse.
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
  // A key whose text happened to contain neither character would leave both strings equal, and the
  // case would then send a valid key and expect a refusal.
  ASSERT_NE(standard, good) << "the key must use - or _ for this case";
  for (const auto& c : cases) {
    auto a = post("/zk/coupon/create", c.body);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_EQ(errorCode(a), "ZK_INVALID_REQUEST") << c.name;
    EXPECT_EQ(str(member(parseBody(a), "error"), "message"), c.message) << c.name;
  }
  // A lower-case algorithm is accepted and kept as sent.
  auto lower = post("/zk/coupon/create", Json::obj({{"public_key", good}, {"public_key_algorithm", "ml-dsa-65"}}));
  // This also shows that none of the refused requests stored the key: had one of them created a
  // coupon, the same key would be answered here with 409.
  ASSERT_EQ(lower.status, 200) << lower.body;
  EXPECT_EQ(q("SELECT public_key_algorithm FROM zk_coupons WHERE id = '" + str(parseBody(lower), "zk_id") + "'"),
            "ml-dsa-65");

  // The form of an id is checked before it is looked up. Three characters, 65 characters and a
  // dot, plain or percent-encoded, give 400; abcd has four letters, passes the form check and gets
  // 404 because no such coupon exists.
  struct ReadCase {
    std::string path;
    int status;
  } reads[] = {{"/zk/coupon/abc", 400},      {"/zk/coupon/" + std::string(65, 'a'), 400}, {"/zk/coupon/ab.cd", 400},
               {"/zk/coupon/ab%2Ecd", 400},      {"/zk/coupon/NoSuchCoupon", 404},
               {"/zk/coupon/abcd/balance", 404}};
  for (const auto& r : reads) {
    auto a = get(r.path);
    EXPECT_EQ(a.status, r.status) << r.path << ": " << a.body;
    EXPECT_EQ(str(parseBody(a), "error"), r.status == 400 ? "invalid zk_id" : "ZK-купон не найден") << r.path;
  }
  // The write path is no coupon id: a read of it is the wrong method.
  auto create = get("/zk/coupon/create");
  EXPECT_EQ(create.status, 405) << create.body;
  EXPECT_EQ(create.headers.get("Allow"), "POST");
}

// The steps build on each other and must stay in this order: the block states, the event counts
// and the question of which signature is current all come from the requests before.
TEST_F(ZK, SignedBlockListsReplaceEachOther) {
  CouponKey key(0x43);
  const std::string zk = createCoupon(key);
  // 0.000005 QOR is 5000 units. The balance is set before the first signing so that the signed
  // blocks count as paid and show up in zk_active_blocks, which is checked further down.
  db_->exec("UPDATE zk_coupons SET balance = 0.000005 WHERE id = '" + zk + "'");

  // The list arrives unsorted, with B1 twice, once in capitals. The node lower-cases, drops the
  // repeat and sorts, giving B1, B2, and the signature has to be over that result, as it is here.
  auto first = signBlocks(zk, Json::arr({B2, "00000000000000B1", B1}), key.sign(zk, {B1, B2}));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(text(member(parseBody(first), "stored_blocks")), "[\"" + B1 + "\",\"" + B2 + "\"]");
  EXPECT_EQ(text(member(parseBody(first), "removed_blocks")), "[]");

  // A signed list replaces the previous one rather than adding to it, so leaving B1 out is how a
  // block is dropped.
  auto second = signBlocks(zk, Json::arr({B2}), key.sign(zk, {B2}));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(text(member(parseBody(second), "removed_blocks")), "[\"" + B1 + "\"]");

  // Coverage keeps history: a dropped block's row stays, with current false and removed_at set,
  // and a block that comes back gets a new row. Sorting by current as well puts the closed row,
  // false, before the open one.
  const std::string coverage = "SELECT block_id, current, removed_at IS NOT NULL FROM zk_block_coverage WHERE zk_id = '" +
                               zk + "' ORDER BY block_id, current";
  const std::string subs = "SELECT block_id, present_today, present_next FROM zk_block_subscriptions WHERE zk_id = '" +
                           zk + "' ORDER BY block_id";
  const std::string signEvents =
      "SELECT count(*) FROM relay_sync_events WHERE event_type = 'ZK_BLOCK_SIGN' AND entity_id = '" + zk + "'";
  EXPECT_EQ(q(coverage), B1 + "|f|t;" + B2 + "|t|f");
  // B1 was in a list signed earlier today, so it still counts for today but no longer for the next
  // day; B2 counts for both. Dropping a block therefore does not erase the day on which it was
  // kept.
  EXPECT_EQ(q(subs), B1 + "|1|0;" + B2 + "|1|1");
  EXPECT_EQ(q(signEvents), "2");
  EXPECT_EQ(q("SELECT block_id, zk_id FROM zk_active_blocks WHERE zk_id = '" + zk + "'"), B2 + "|" + zk);
  // Picks the second event through the length of its removed list, since the first event removed
  // nothing. Signing the same list again must give the same bytes for the signature comparison to
  // hold, so key.sign has to stay deterministic.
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
  // The signature is byte for byte the one accepted in the first step and is valid for this list
  // and key. It is refused because a newer list has since replaced it, and the unchanged
  // subscriptions and event count show that nothing was written.
  EXPECT_EQ(replay.status, 403) << replay.body;
  EXPECT_EQ(errorCode(replay), "ZK_SIGNATURE_INVALID");
  EXPECT_EQ(q(subs), B1 + "|1|0;" + B2 + "|1|1");
  EXPECT_EQ(q(signEvents), "2");
  // The current list's own signature keeps it alive.
  auto keepAlive = signBlocks(zk, Json::arr({B2}), key.sign(zk, {B2}));
  // Repeating the current list with its own signature is accepted and recorded as a third event,
  // although no block is added or removed.
  ASSERT_EQ(keepAlive.status, 200) << keepAlive.body;
  EXPECT_EQ(text(member(parseBody(keepAlive), "removed_blocks")), "[]");
  EXPECT_EQ(q(signEvents), "3");
  // Going back to the earlier list takes a fresh signature.
  auto back = signBlocks(zk, Json::arr({B1, B2}), key.signHedged(zk, {B1, B2}, 0x77));
  // signHedged mixes in a seed, so the signature over the same list differs from the used one and
  // is taken as a new statement. B1 then has two coverage rows, the closed one from before and a
  // new open one.
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(q(coverage), B1 + "|f|t;" + B1 + "|t|f;" + B2 + "|t|f");
  EXPECT_EQ(q(subs), B1 + "|1|1;" + B2 + "|1|1");

  // An empty list drops everything.
  auto empty = signBlocks(zk, Json::array(), key.sign(zk, {}));
  // The signature over an empty list is still required and checked. Dropped blocks are reported as
  // removed, and their coverage rows are closed rather than deleted.
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(text(member(parseBody(empty), "stored_blocks")), "[]");
  EXPECT_EQ(text(member(parseBody(empty), "removed_blocks")), "[\"" + B1 + "\",\"" + B2 + "\"]");
  EXPECT_EQ(q("SELECT count(*) FROM zk_block_coverage WHERE zk_id = '" + zk + "' AND current"), "0");
}

// The cases also pin the order of the checks. For the same unknown coupon, a signature that is not
// base64url gives 403 while a decodable one gives 404, so the signature's form is looked at before
// the coupon is.
TEST_F(ZK, BlockSignRefusals) {
  // The second key never gets a coupon. It signs the right coupon id and the right list, so that
  // case fails on the key alone.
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
  // Moves the expiry into the past directly in the row. The signature sent next is a valid one for
  // this list, so expiry is the one reason left to refuse it.
  db_->exec("UPDATE zk_coupons SET expires_at = now() - interval '1 second' WHERE id = '" + zk + "'");
  auto expired = signBlocks(zk, Json::arr({B1}), key.sign(zk, {B1}));
  EXPECT_EQ(expired.status, 403) << expired.body;
  EXPECT_EQ(errorCode(expired), "ZK_COUPON_EXPIRED");
  // Covers the whole test: neither the table of bad requests nor the expired one left a
  // subscription or an event behind.
  EXPECT_EQ(q("SELECT count(*) FROM zk_block_subscriptions WHERE zk_id = '" + zk + "'"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE event_type = 'ZK_BLOCK_SIGN' AND entity_id = '" + zk + "'"),
            "0");
}

// --- daily billing ----------------------------------------------------------

std::string sha3(const std::string& s) {
  // Used to recompute the ids that the node derives by hashing, which pins the exact input text,
  // including field order and separators.
  return platform::crypto::sha3_256Hex(s);
}

// One database with a coupon that holds `units` and has kept B1 and B2 since
// two days ago, made through a node without billing.
struct BilledCoupon {
  // Each test passes prepare a database name of its own, so the fixed key seed can be reused from
  // test to test without meeting the duplicate-key refusal.
  MeshdDbFixture db;
  CouponKey key{0x51};
  std::string zk;
  std::string yesterday;

  ::testing::AssertionResult prepare(const std::string& name, int64_t units) {
    // The preparing node has no billing switch. It is node 0 in each of these tests and stays up,
    // and the nodes started after it are the ones that bill.
    auto ok = db.start(name, nodeEnv(10));
    if (!ok) return ok;
    auto a = db.node().request("POST", "/zk/coupon/create", text(Json::obj({{"public_key", key.pub()}})));
    if (a.status != 200) return ::testing::AssertionFailure() << a.body;
    zk = str(parseBody(a), "zk_id");
    // The coupon needs some balance while it signs, or no paid-block rows would be written. For a
    // test that wants an empty coupon, one unit is lent here and taken away again after the
    // signing.
    setBalance(units > 0 ? units : 1);
    auto s = db.node().request(
        "POST", "/zk/block/sign",
        text(Json::obj({{"zk_id", zk}, {"blocks", Json::arr({B1, B2})}, {"signature", key.sign(zk, {B1, B2})}})));
    if (s.status != 200) return ::testing::AssertionFailure() << s.body;
    if (units <= 0) setBalance(0);
    // Coupon and blocks were made moments ago. They are moved back so that both existed before
    // yesterday began, which makes yesterday the day with two blocks to bill.
    db.exec("UPDATE zk_coupons SET created_at = now() - interval '3 days' WHERE id = '" + zk + "';"
            "UPDATE zk_block_coverage SET first_seen_at = now() - interval '2 days',"
            " last_seen_at = now() - interval '2 days' WHERE zk_id = '" + zk + "'");
    // Taken from the database clock, the same one that dated the rows above, and in UTC, because
    // the billing day is a UTC day. The text form goes unchanged into the hashed ids below.
    yesterday = db.query("SELECT ((now() AT TIME ZONE 'UTC')::date - 1)::text");
    return ::testing::AssertionSuccess();
  }
  // The balance and a ledger row that backs it (the top-up path is another route's).
  void setBalance(int64_t units) {
    // Deleting the fixed seed row first makes a repeated call replace the balance instead of
    // adding to it. Ledger and cached balance are written together, since expectLedgerConsistent
    // compares them. The cast to numeric matters: 5000::numeric / 1000000000 is 0.000005, while
    // integer division would give 0. A balance of 0 still leaves a top-up row of 0 units.
    db.exec("DELETE FROM zk_coupon_ledger WHERE ledger_id = 'seed-" + zk + "';"
            "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES ('seed-" + zk + "', '" +
            zk + "', 'topup', " + std::to_string(units) + ");"
            "UPDATE zk_coupons SET balance = " + std::to_string(units) + "::numeric / 1000000000 WHERE id = '" + zk + "'");
  }
  // The id is a hash of day, coupon, block, rate and amount and holds no time or node. Any process
  // billing the same block for the same day arrives at the same id, and that is how a repeated run
  // can recognise a charge already made.
  std::string eventID(const std::string& block) const {
    return sha3("zk-billing-v1|day=" + yesterday + "|zk_id=" + zk + "|block_id=" + block +
                "|rate_id=storage_block_day_v1|amount=1000");
  }
  std::string q(const std::string& sql) { return db.query(sql); }
  // Every debit has one event and the cached balance equals the ledger.
  void expectLedgerConsistent() {
    // A coupon without ledger rows counts as a sum of 0 through COALESCE; without it the
    // comparison would yield null and the coupon would slip through unexamined.
    EXPECT_EQ(q("SELECT count(*) FROM zk_coupons z WHERE z.balance * 1000000000 <>"
                " COALESCE((SELECT sum(amount_min_units) FROM zk_coupon_ledger l WHERE l.zk_id = z.id), 0)"),
              "0");
    // Top-ups carry no source event and are left out. What remains are debits, and two of them for
    // one event would mean that a block was charged twice.
    EXPECT_EQ(q("SELECT count(*) FROM (SELECT source_event_id FROM zk_coupon_ledger WHERE source_event_id IS NOT NULL"
                " GROUP BY 1 HAVING count(*) > 1) d"),
              "0");
  }
};

// Both switches are needed to move money: with just ZK_BILLING_ENABLED a node only previews. They
// are set after extra has been copied in, so a caller can add settings but cannot undo these two.
std::map<std::string, std::string> liveBilling(int n, std::map<std::string, std::string> extra = {}) {
  extra["ZK_BILLING_ENABLED"] = "1";
  extra["ZK_BILLING_DRY_RUN"] = "0";
  return nodeEnv(n, extra);
}

TEST(ZKDailyBilling, BillsYesterdayOnceAcrossRestarts) {
  BilledCoupon c;
  ASSERT_TRUE(c.prepare("zk_billing_live", 5000));
  ASSERT_TRUE(c.db.startAnother(liveBilling(11)));
  // The run's status is the signal to wait for. The queries that follow read rows written by that
  // run, and reading them earlier would race with it.
  ASSERT_TRUE(eventually([&] {
    return c.q("SELECT status FROM zk_billing_runs WHERE billing_day = '" + c.yesterday + "'") == "success";
  })) << c.db.node(1).log();

  EXPECT_EQ(c.q("SELECT billing_event_id, status, block_id FROM zk_billing_events ORDER BY block_id"),
            c.eventID(B1) + "|charged|" + B1 + ";" + c.eventID(B2) + "|charged|" + B2);
  // The history id is zkh_ and the first 28 hex digits of a hash over day and coupon, so a day has
  // one history row per coupon. Two blocks at 1000 units take 5000 down to 3000.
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
  // Asked of node 0, which did no billing: the new balance and billing date have to come out of
  // the shared database.
  auto read = c.db.node().request("GET", "/zk/coupon/" + c.zk);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(str(parseBody(read), "balance"), "0.000003000");
  EXPECT_EQ(str(parseBody(read), "last_billing_date"), c.yesterday);
  EXPECT_TRUE(c.db.node(1).wait_log("msg=\"zk daily billing completed\" day=" + c.yesterday +
                                    " dry_run=false charged_events=2 pending_events=0"))
      << c.db.node(1).log();

  // A restarted node finds the day done and debits nothing more.
  c.db.node(1).signal(SIGTERM);
  // The first billing node must have ended before the next one starts, so that whatever changes
  // afterwards can be put down to the new node alone.
  EXPECT_EQ(c.db.node(1).wait_exit(), 0);
  ASSERT_TRUE(c.db.startAnother(liveBilling(12)));
  // With the day already done there is no table change to wait for, so a log line shows that the
  // new node got through its start-up work before the debits are counted again.
  EXPECT_TRUE(c.db.node(2).wait_log("zk active block cache refreshed", 30s)) << c.db.node(2).log();
  EXPECT_EQ(c.q("SELECT count(*) FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit'"), "2");
  EXPECT_EQ(c.q("SELECT blocks_count, balance_after FROM zk_billing_history"), "2|0.000003000");
  c.expectLedgerConsistent();
}

// Two processes compete for the same day over and over. What is under test is that the debits stay
// at one per block however their runs overlap.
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
    // Marking the day failed makes it due again, although its charges are already in the ledger,
    // so each new run has to notice them and leave the balance alone.
    c.db.exec("UPDATE zk_billing_runs SET status = 'failed'");
    // Shorter than the one-second billing interval, so the resets do not fall in step with the
    // cycles of the two processes.
    std::this_thread::sleep_for(700ms);
  }
  // The last round ended by marking the day failed once more. Waiting for another success keeps
  // the checks below from reading the tables in the middle of a run.
  ASSERT_TRUE(eventually([&] {
    return c.q("SELECT status FROM zk_billing_runs WHERE billing_day = '" + c.yesterday + "'") == "success";
  }));
  EXPECT_EQ(c.q("SELECT block_id, count(*), sum(amount_min_units) FROM zk_coupon_ledger WHERE kind ="
                " 'storage_daily_debit' GROUP BY 1 ORDER BY 1"),
            B1 + "|1|-1000;" + B2 + "|1|-1000");
  // A repeated run that found nothing to charge must not rewrite the history row either: it still
  // shows both blocks and the balance after the first charge.
  EXPECT_EQ(c.q("SELECT blocks_count, amount, balance_after FROM zk_billing_history"), "2|0.000002000|0.000003000");
  EXPECT_EQ(c.q("SELECT balance FROM zk_coupons WHERE id = '" + c.zk + "'"), "0.000003000");
  c.expectLedgerConsistent();
}

// Node 0 has no switch and node 1 only ZK_BILLING_ENABLED. The first must not run the task at all,
// and the second must run it without writing.
TEST(ZKDailyBilling, UnsetStartsNothingAndTheDefaultOnlyPreviews) {
  BilledCoupon c;
  ASSERT_TRUE(c.prepare("zk_billing_preview", 5000));
  // The preparing node runs without the switch: no task, no billing line.
  ASSERT_TRUE(c.db.startAnother(nodeEnv(31, {{"ZK_BILLING_ENABLED", "1"}})));
  // Waiting for this line first is what gives the zero counts below their meaning: the preview
  // pass has completed, and still no run, event or debit was stored.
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
  // With no grace days a charge that cannot be paid is not left pending but ends at once, which is
  // the state checked next. An unpaid block does not make the run itself fail, so its status is
  // still success.
  ASSERT_TRUE(c.db.startAnother(liveBilling(41, {{"ZK_BILLING_GRACE_DAYS", "0"}})));
  ASSERT_TRUE(eventually([&] {
    return c.q("SELECT status FROM zk_billing_runs WHERE billing_day = '" + c.yesterday + "'") == "success";
  })) << c.db.node(1).log();
  EXPECT_EQ(c.q("SELECT status, error_code FROM zk_billing_events ORDER BY block_id"),
            "expired_unpaid|ZK_GRACE_EXPIRED;expired_unpaid|ZK_GRACE_EXPIRED");
  // The paid-block rows may go a little after the run is marked as done, so this is polled rather
  // than read once.
  EXPECT_TRUE(eventually([&] { return c.q("SELECT count(*) FROM zk_active_blocks") == "0"; }, 10s));
  EXPECT_EQ(c.q("SELECT count(*) FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit'"), "0");
  // No grace period is opened when none is configured; a start date here would suggest that the
  // coupon still had time to pay.
  EXPECT_EQ(c.q("SELECT grace_started_at IS NULL FROM zk_coupons WHERE id = '" + c.zk + "'"), "t");
  c.expectLedgerConsistent();
}

// --- top-ups ------------------------------------------------------------------

std::string yesterdayUTC(MeshdDbFixture& db) {
  // The day by the database clock, in the same form as BilledCoupon uses, for tests that have no
  // such coupon.
  return db.query("SELECT ((now() AT TIME ZONE 'UTC')::date - 1)::text");
}

// Walks one coupon through two top-ups: 5000 units that are simply credited, then 3000 more that
// make a waiting charge of 6000 payable. It ends with 5000 + 3000 - 6000 = 2000 units.
TEST_F(ZK, TopUpIsCreditedOnceByTheReadAndPaysAPendingCharge) {
  CouponKey key(0x61);
  const std::string zk = createCoupon(key);
  // The memo zk01 followed by the coupon id is what ties a transfer to its coupon; the transfer
  // itself names just the dev fund as receiver.
  const std::string h1 = payTransfer(*db_, "zk01" + zk, 5000, "topup-" + zk + "-1");
  ASSERT_FALSE(h1.empty());

  // The read does the crediting. Nothing else in this suite looks for the transfer, so the balance
  // and payment_sync in this one answer show the work being done.
  auto first = get("/zk/coupon/" + zk);
  ASSERT_EQ(first.status, 200) << first.body;
  Json body = parseBody(first);
  EXPECT_EQ(str(body, "balance"), "0.000005000");
  const Json& sync = member(body, "payment_sync");
  EXPECT_EQ(str(sync, "zk_id"), zk) << first.body;
  EXPECT_EQ(str(sync, "memo"), "zk01" + zk);
  EXPECT_EQ(str(sync, "receiver"), kDevFund);
  EXPECT_EQ(str(sync, "credited_count"), "1");
  EXPECT_EQ(str(sync, "credited_amount"), "0.000005000");
  EXPECT_EQ(str(sync, "credited_hashes"), h1);
  EXPECT_EQ(str(sync, "balance"), "0.000005000");
  // Money arrived, so the pending charges were looked at: there were none.
  const Json& firstRetry = member(sync, "pending_retry");
  EXPECT_EQ(str(firstRetry, "zk_id"), zk);
  EXPECT_EQ(str(firstRetry, "scanned_events"), "0");
  EXPECT_EQ(str(firstRetry, "balance_after_units"), "5000");

  // A second read finds nothing new: no credit, no event, one payment row.
  const std::string eventsSQL = "SELECT event_type, count(*) FROM relay_sync_events WHERE entity_id IN ('" + zk +
                                "', '" + h1 + "', (SELECT ledger_id FROM zk_coupon_ledger WHERE zk_id = '" + zk +
                                "' AND kind = 'topup')) GROUP BY 1 ORDER BY 1";
  // Covers three entities: the coupon, the payment under its transaction hash and the ledger row.
  // The coupon has two events, from its creation and from the credit. The subquery must yield a
  // single row, so this SQL works only while the coupon has one top-up; it is not used again after
  // the second transfer.
  const std::string eventsAfterCredit = q(eventsSQL);
  EXPECT_EQ(eventsAfterCredit, "ZK_COUPON_LEDGER_UPSERT|1;ZK_COUPON_UPSERT|2;ZK_PAYMENT_UPSERT|1");
  auto second = get("/zk/coupon/" + zk);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(str(parseBody(second), "balance"), "0.000005000");
  EXPECT_TRUE(member(parseBody(second), "payment_sync").is_null()) << second.body;
  EXPECT_EQ(q("SELECT count(*), sum(amount) FROM zk_payments WHERE zk_id = '" + zk + "'"), "1|0.000005000");
  EXPECT_EQ(q("SELECT count(*), sum(amount_min_units) FROM zk_coupon_ledger WHERE zk_id = '" + zk + "'"), "1|5000");
  EXPECT_EQ(q(eventsSQL), eventsAfterCredit);

  // A charge waiting under grace is paid as soon as the money for it arrives.
  const std::string day = yesterdayUTC(*db_);
  // A charge as billing would leave it when the balance falls short: 6000 units against 5000. It
  // is inserted by hand because this node bills nothing, and the coupon is put under grace to
  // match.
  db_->exec("UPDATE zk_coupons SET grace_started_at = now() - interval '1 day' WHERE id = '" + zk + "';"
            "INSERT INTO zk_billing_events (billing_event_id, billing_day, zk_id, block_id, rate_id, amount_min_units,"
            " status, selected_by_rule, payload_hash, error_code) VALUES ('pending-" + zk + "', '" + day + "', '" + zk +
            "', '00000000000000e1', 'storage_block_day_v1', 6000, 'pending_insufficient_funds',"
            " 'expires_at_desc_zk_id_asc', 'h', 'ZK_INSUFFICIENT_FUNDS')");
  const std::string h2 = payTransfer(*db_, "zk01" + zk, 3000, "topup-" + zk + "-2");
  auto paid = get("/zk/coupon/" + zk);
  ASSERT_EQ(paid.status, 200) << paid.body;
  Json paidBody = parseBody(paid);
  EXPECT_EQ(str(paidBody, "balance"), "0.000002000");
  const Json& retry = member(member(paidBody, "payment_sync"), "pending_retry");
  EXPECT_EQ(str(retry, "charged_events"), "1") << paid.body;
  // The balance reported by payment_sync is the one after the pending charge was paid, not the one
  // right after the credit, so the two figures must agree.
  EXPECT_EQ(str(retry, "balance_after"), str(member(paidBody, "payment_sync"), "balance"));
  EXPECT_EQ(str(member(paidBody, "payment_sync"), "credited_hashes"), h2);
  EXPECT_EQ(q("SELECT status, charged_at IS NOT NULL FROM zk_billing_events WHERE billing_event_id = 'pending-" + zk +
              "'"),
            "charged|t");
  // Paying the last waiting charge also ends the grace period and moves the billing date to the
  // day of that charge.
  EXPECT_EQ(q("SELECT balance, grace_started_at IS NULL, last_billing_date::text FROM zk_coupons WHERE id = '" + zk +
              "'"),
            "0.000002000|t|" + day);
  EXPECT_EQ(q("SELECT kind, count(*), sum(amount_min_units) FROM zk_coupon_ledger WHERE zk_id = '" + zk +
              "' GROUP BY 1 ORDER BY 1"),
            "storage_daily_debit|1|-6000;topup|2|8000");
}

// Four reads at once may each find the same uncredited transfer. Just one may credit it, yet each
// of them has to answer with the balance after the credit.
TEST_F(ZK, ConcurrentReadsCreditATopUpOnce) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    CouponKey key(static_cast<uint8_t>(0x70 + round));
    const std::string zk = createCoupon(key);
    const std::string hash = payTransfer(*db_, "zk01" + zk, 7000, "concurrent-" + zk);
    constexpr int kReaders = 4;
    // Sized before the threads start, so each thread writes an element of its own and the vector
    // never moves; no lock is needed.
    std::vector<Answer> answers(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.emplace_back([&, i] { answers[i] = get("/zk/coupon/" + zk); });
    // Joined before anything is asserted: a fatal assertion returns from the test, and destroying
    // a thread that is still joinable would end the process.
    for (auto& t : readers) t.join();
    int credits = 0;
    for (const auto& a : answers) {
      ASSERT_EQ(a.status, 200) << a.body;
      Json body = parseBody(a);
      EXPECT_EQ(str(body, "balance"), "0.000007000") << a.body;
      // Only the read that did the crediting reports payment_sync; for the others the member reads
      // as null. Counting them shows which reader won without caring which one it was.
      if (!member(body, "payment_sync").is_null()) {
        ++credits;
        EXPECT_EQ(str(member(body, "payment_sync"), "credited_count"), "1");
      }
    }
    EXPECT_EQ(credits, 1);
    EXPECT_EQ(q("SELECT count(*) FROM zk_payments WHERE zk_id = '" + zk + "'"), "1");
    EXPECT_EQ(q("SELECT count(*), sum(amount_min_units) FROM zk_coupon_ledger WHERE zk_id = '" + zk + "'"), "1|7000");
    EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE event_type = 'ZK_PAYMENT_UPSERT' AND entity_id = '" +
                hash + "'"),
              "1");
    EXPECT_EQ(q("SELECT balance FROM zk_coupons WHERE id = '" + zk + "'"), "0.000007000");
  }
}

// Each case varies one thing about a transfer, and the expected columns say what the read makes of
// it. Blanks around the memo are ignored, while the prefix must be in lower case.
TEST_F(ZK, WhichTransfersPayACoupon) {
  CouponKey otherKey(0x80);
  const std::string other = createCoupon(otherKey);
  struct Case {
    const char* name;
    // A function, because the coupon id is not known until the loop has created the coupon for
    // that case.
    std::function<std::string(const std::string&)> memo;
    int64_t units;
    std::string receiver;
    bool legacyRow;       // a ledger row under the earlier "zk-topup:" id exists
    const char* balance;  // after the read
    const char* payments;
    // Whether this read itself adds the money. It differs from payments in the last case: the
    // missing payment row is recorded, so payments is 1, but the units were credited before, so
    // the answer has no payment_sync.
    bool credited;
  } cases[] = {
      {"memo with blanks", [](const std::string& id) { return "  zk01" + id + "\t "; }, 5000, kDevFund, false,
       "0.000005000", "1", true},
      {"prefix in capitals", [](const std::string& id) { return "ZK01" + id; }, 5000, kDevFund, false, "0.000000000",
       "0", false},
      {"another coupon's memo", [&](const std::string&) { return "zk01" + other; }, 5000, kDevFund, false,
       "0.000000000", "0", false},
      {"amount 0", [](const std::string& id) { return "zk01" + id; }, 0, kDevFund, false, "0.000000000", "0", false},
      {"another receiver", [](const std::string& id) { return "zk01" + id; }, 5000, kElsewhere, false, "0.000000000",
       "0", false},
      {"credited earlier under the zk-topup: id", [](const std::string& id) { return "zk01" + id; }, 5000, kDevFund,
       true, "0.000005000", "1", false},
  };
  // Counts up from 0x81 because 0x80 belongs to the other coupon; the six cases use seeds up to
  // 0x86.
  uint8_t seed = 0x81;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CouponKey key(seed++);
    const std::string zk = createCoupon(key);
    std::string hash;
    if (c.units > 0) {
      hash = payTransfer(*db_, c.memo(zk), c.units, std::string("match-") + zk, c.receiver);
    } else {
      // The direct transfer refuses 0 units; such a row can still be in the table.
      hash = sha3("zero-" + zk);
      // The hash is 64 hex digits and becomes 32 bytes through decode. created_at holds
      // microseconds since the epoch, hence the factor of one million.
      db_->exec("INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo) VALUES (decode('" +
                hash + "', 'hex'), '" + kPayer + "', '" + c.receiver + "', 0, '\\x00', " +
                "(extract(epoch FROM now()) * 1000000)::bigint, '" + c.memo(zk) + "')");
    }
    if (c.legacyRow) {
      // Recreates the state after an earlier credit: ledger row and balance are there, but no
      // payment row. The read must find the row under the older id, or it would credit the 5000
      // units a second time.
      db_->exec("INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES ('zk-topup:" + hash +
                "', '" + zk + "', 'topup', 5000); UPDATE zk_coupons SET balance = 0.000005 WHERE id = '" + zk + "'");
    }
    auto a = get("/zk/coupon/" + zk);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(str(parseBody(a), "balance"), c.balance);
    EXPECT_EQ(member(parseBody(a), "payment_sync").is_null(), !c.credited) << a.body;
    EXPECT_EQ(q("SELECT count(*) FROM zk_payments WHERE zk_id = '" + zk + "'"), c.payments);
    // One ledger row either way: written by this read or already there. Two would mean that the
    // earlier credit was not recognised.
    EXPECT_EQ(q("SELECT count(*) FROM zk_coupon_ledger WHERE zk_id = '" + zk + "'"),
              c.credited || c.legacyRow ? "1" : "0");
    EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE event_type = 'ZK_PAYMENT_UPSERT' AND entity_id = '" +
                hash + "'"),
              c.payments);
  }
  // The other coupon's read credits the transfer that named it.
  auto o = get("/zk/coupon/" + other + "/balance");
  // The transfer was made by the case with another coupon's memo and was left untouched by that
  // case's own read. It also shows that the balance route credits top-ups just as the full coupon
  // read does.
  EXPECT_EQ(str(parseBody(o), "balance"), "0.000005000") << o.body;
}

// --- paid blocks --------------------------------------------------------------

void seedActiveBlocks(MeshdDbFixture& db, const std::string& zk, const std::vector<std::string>& blocks) {
  // Fixed dates let the answers be compared as whole strings. The quarter second in signed_at is
  // there to be dropped: the payment status shows 10:00:00. updated_at, midnight UTC on 2 March
  // 2025, is 1740873600 as the epoch seconds seen in the block statistics. Ids go in as given, so
  // a test can also store capitals or a malformed id.
  for (const auto& b : blocks) {
    db.exec("INSERT INTO zk_active_blocks (block_id, zk_id, signed_at, expires_at, balance, coupon_expires_at,"
            " coupon_created_at, updated_at) VALUES ('" + b + "', '" + zk + "', '2025-03-01 10:00:00.25+00',"
            " '2025-03-08 10:00:00+00', 0.000005, '2025-09-01 00:00:00+00', '2025-02-01 00:00:00+00',"
            " '2025-03-02 00:00:00+00')");
  }
}

TEST_F(ZK, ActiveIdPagesAndPaymentStatus) {
  const std::string P = "00000000000000f1", P2 = "00000000000000f2", U = "00000000000000f9";
  // Other tests of the suite leave paid blocks behind. The counts and pages here are exact, so the
  // table has to start empty.
  db_->exec("DELETE FROM zk_active_blocks");
  seedActiveBlocks(*db_, "PAIDCOUPON01", {P, P2});
  // The count the verdict reads follows every write of the table.
  const std::string counted = "SELECT (SELECT count(*) FROM zk_active_blocks) = (SELECT COALESCE(sum(delta), 0)"
                              " FROM zk_active_block_count_deltas)";
  EXPECT_EQ(q(counted), "t");

  auto page = get("/zk/block/active-ids?limit=1");
  ASSERT_EQ(page.status, 200) << page.body;
  Json b = parseBody(page);
  EXPECT_EQ(str(b, "schema"), "orvek.relay.zk-block-active-ids.v3");
  EXPECT_EQ(str(b, "status"), "ok");
  EXPECT_EQ(str(b, "source"), "zk_active_blocks_billing_eligible");
  EXPECT_EQ(text(member(b, "block_ids")), "[\"" + P + "\"]");
  EXPECT_EQ(str(b, "count"), "1");
  EXPECT_EQ(str(b, "limit"), "1");
  EXPECT_EQ(str(b, "cursor"), "");
  // The cursor for the next page is the last id of this one. It is filled in on the final page
  // too, so has_more, not next_cursor, tells a client when to stop.
  EXPECT_EQ(str(b, "next_cursor"), P);
  EXPECT_EQ(text(member(b, "has_more")), "true");
  // This node bills nothing (and has no run of yesterday): never safe to delete.
  EXPECT_EQ(text(member(b, "cleanup_safe")), "false");
  EXPECT_EQ(str(b, "unpaid_delete_after_hours"), "24");
  EXPECT_EQ(str(b, "cleanup_min_relay_confirmations"), "2");
  EXPECT_EQ(str(b, "grace_days"), "3");
  EXPECT_TRUE(RE2::FullMatch(str(b, "generated_at"), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << page.body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : b.as_object()) keys.push_back(k);
  // The same number of members as kOrder lists below; a member added to the answer has to be added
  // in both places.
  EXPECT_EQ(keys.size(), 19u) << page.body;

  // The next page, asked with the cursor in capitals, ends the list.
  auto last = get("/zk/block/active-ids?limit=1&cursor=00000000000000F1");
  ASSERT_EQ(last.status, 200) << last.body;
  Json lb = parseBody(last);
  EXPECT_EQ(str(lb, "cursor"), P);
  EXPECT_EQ(text(member(lb, "block_ids")), "[\"" + P2 + "\"]");
  EXPECT_EQ(str(lb, "next_cursor"), P2);
  EXPECT_EQ(text(member(lb, "has_more")), "false");
  // Past the end the page is empty and so is next_cursor. A limit that is no number falls back to
  // 50000, and one above the maximum is cut to 100000 rather than refused.
  auto beyond = get("/zk/block/active-ids?cursor=" + P2 + "&limit=x");
  Json bb = parseBody(beyond);
  EXPECT_EQ(text(member(bb, "block_ids")), "[]");
  EXPECT_EQ(str(bb, "next_cursor"), "");
  EXPECT_EQ(str(bb, "limit"), "50000");
  EXPECT_EQ(str(parseBody(get("/zk/block/active-ids?limit=200000")), "limit"), "100000");

  auto badCursor = get("/zk/block/active-ids?cursor=" + std::string(15, 'a'));
  EXPECT_EQ(badCursor.status, 400) << badCursor.body;
  EXPECT_EQ(badCursor.body, "{\"error\":\"invalid cursor\"}\n");

  // Of four entries two are checked: the repeated P counts once and the entry that is not hex is
  // left out without an error. P is paid and U, which was never stored, is unpaid.
  auto status = post("/zk/block/payment-status", Json::obj({{"block_ids", Json::arr({P, U, P, "nothex"})}}));
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body,
            "{\"schema\":\"orvek.relay.zk-block-payment-status.v1\",\"status\":\"ok\",\"checked_count\":2,"
            "\"paid_count\":1,\"unpaid_count\":1,\"paid_block_ids\":[\"" + P + "\"],\"unpaid_block_ids\":[\"" + U +
                "\"],\"paid_blocks\":[{\"block_id\":\"" + P + "\",\"zk_id\":\"PAIDCOUPON01\","
                "\"signed_at\":\"2025-03-01T10:00:00+00:00\",\"expires_at\":\"2025-03-08T10:00:00+00:00\","
                "\"balance\":\"0.000005000\",\"coupon_expires_at\":\"2025-09-01T00:00:00+00:00\","
                "\"coupon_created_at\":\"2025-02-01T00:00:00+00:00\",\"updated_at\":\"2025-03-02T00:00:00+00:00\"}]}\n");
  // block_ids is not a list here, so the node falls back to the list under blocks.
  auto fromBlocks = post("/zk/block/payment-status", Json::obj({{"block_ids", "x"}, {"blocks", Json::arr({P2})}}));
  EXPECT_EQ(str(parseBody(fromBlocks), "paid_count"), "1") << fromBlocks.body;

  Json many = Json::array();
  // Padding to 16 hex digits makes each number a valid, distinct block id: 255 becomes
  // 00000000000000ff. With 5001 of them the request is one over the limit.
  for (int i = 0; i < 5001; ++i) many.push_back(Json(fmt::format("{:016x}", i)));
  auto tooMany = post("/zk/block/payment-status", Json::obj({{"block_ids", many}}));
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(tooMany.body, "{\"error\":\"too many block_ids\",\"received\":5001,\"limit\":5000}\n");
  // Malformed entries are dropped first. When none is left the request is refused instead of being
  // answered with zero counts.
  auto none = post("/zk/block/payment-status", Json::obj({{"block_ids", Json::arr({"xyz"})}}));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(str(parseBody(none), "error"), "block_ids must contain at least one 16-hex block id");

  auto active = get("/zk/block/active");
  ASSERT_EQ(active.status, 200) << active.body;
  EXPECT_EQ(str(parseBody(active), "count"), "2");
  EXPECT_EQ(str(parseBody(active), "last_updated"), "1740873600");
  auto stats = get("/zk/block/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(stats.body, "{\"total_blocks\":2,\"total_coupons\":1,\"last_updated\":1740873600,\"by_coupon\":[{\"zk_id\":"
                        "\"PAIDCOUPON01\",\"blocks_count\":2,\"last_updated\":1740873600,\"coupon_expires_at\":"
                        "\"2025-09-01T00:00:00+00:00\"}]}\n");
  // Deleting one row and then the rest shows that the running count follows removals as well as
  // inserts. It also leaves the table empty for the tests that share it.
  db_->exec("DELETE FROM zk_active_blocks WHERE block_id = '" + P + "'");
  EXPECT_EQ(q(counted), "t");
  db_->exec("DELETE FROM zk_active_blocks");
  EXPECT_EQ(q(counted), "t");
}

// The answer's members in their declared order, written back as the node writes JSON.
std::string activeIDsRewritten(const Json& b) {
  static const char* kOrder[] = {"schema",
                                 "status",
                                 "source",
                                 "block_ids",
                                 "count",
                                 "limit",
                                 "cursor",
                                 "next_cursor",
                                 "has_more",
                                 "cleanup_safe",
                                 "reconciliation_status",
                                 "snapshot_revision",
                                 "settings_revision",
                                 "generated_at",
                                 "billing_complete_through",
                                 "pending_payment_count",
                                 "grace_days",
                                 "unpaid_delete_after_hours",
                                 "cleanup_min_relay_confirmations"};
  Json out = Json::record();
  // A member missing from kOrder is left out of the copy, so an answer with an extra or moved
  // member no longer equals its rewritten form.
  for (const char* k : kOrder) out.set(k, member(b, k));
  std::string body;
  platform::json::WriteOptions opts;
  // These must match how the node writes its answers, since the result is compared byte for byte:
  // HTML characters escaped and a newline at the end.
  opts.escape.html = true;
  opts.trailing_newline = true;
  EXPECT_TRUE(platform::json::write(body, out, opts));
  return body;
}

// Pages are written straight from the rows, beside a verdict read in the same
// round trip; a verdict read that fails ends only the verdict.
TEST(ZKActiveIds, PagesFromRawRowsAndVerdictReadsThatFail) {
  // A database of its own, because the test renames tables that the shared suite needs.
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("zk_active_ids_pages", {{"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
  const std::string yesterday = yesterdayUTC(db);
  // An id in capitals counts in lower case; one not in block id form is skipped, also for has_more.
  db.exec("DELETE FROM zk_active_blocks");
  // The first id is stored in capitals and must come back as 00000000000000e4. The last one is not
  // hex and sorts after the others, which is the position where it could wrongly set has_more.
  seedActiveBlocks(
      db, "PAIDCOUPON01",
      {"00000000000000E4", "00000000000000f1", "00000000000000f2", "00000000000000f3", "zzzzzzzzzzzzzzzz"});
  db.exec(
      "INSERT INTO zk_billing_runs (run_id, billing_day, status, started_at, finished_at, code_version)"
      " VALUES ('run', '" +
      yesterday + "', 'success', now(), now(), 'dev')");

  // With a limit of 2 the first page is e4, f1 and more follows; from cursor f1 the page is f2, f3
  // and has_more is false, although the malformed row still lies behind it.
  struct Case {
    std::string query, ids, next, hasMore;
  } pages[] = {
      {"limit=2", R"(["00000000000000e4","00000000000000f1"])", "00000000000000f1", "true"},
      {"limit=2&cursor=00000000000000f1", R"(["00000000000000f2","00000000000000f3"])", "00000000000000f3",
       "false"},
      {"", R"(["00000000000000e4","00000000000000f1","00000000000000f2","00000000000000f3"])",
       "00000000000000f3", "false"},
      {"cursor=00000000000000f3", "[]", "", "false"},
  };
  // Kept from the pages that succeed and compared later, to show that the settings part of the
  // answer does not depend on the billing tables.
  std::string settingsRevision;
  for (const auto& c : pages) {
    SCOPED_TRACE(c.query);
    auto a = db.node().request("GET", "/zk/block/active-ids?" + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    Json b = parseBody(a);
    EXPECT_EQ(text(member(b, "block_ids")), c.ids);
    EXPECT_EQ(str(b, "next_cursor"), c.next);
    EXPECT_EQ(text(member(b, "has_more")), c.hasMore);
    EXPECT_EQ(str(b, "reconciliation_status"), "billing_not_live");
    EXPECT_EQ(str(b, "billing_complete_through"), yesterday);
    EXPECT_EQ(str(b, "snapshot_revision").size(), 64u);
    EXPECT_EQ(a.body, activeIDsRewritten(b));
    settingsRevision = str(b, "settings_revision");
  }

  // Pages of different sizes at once: the answer buffers the route reuses
  // never carry one page's bytes into another's answer.
  std::vector<std::thread> clients;
  // One slot per thread, filled only when something is wrong. The threads record text instead of
  // asserting, and the slots are checked after the join.
  std::vector<std::string> wrong(8);
  for (size_t i = 0; i < wrong.size(); ++i) {
    clients.emplace_back([&, i] {
      // Eight threads over four queries, so each query is asked by two threads while differently
      // sized pages are being written beside it.
      const Case& c = pages[i % std::size(pages)];
      for (int round = 0; round < 5 && wrong[i].empty(); ++round) {
        auto a = db.node().request("GET", "/zk/block/active-ids?" + c.query);
        // The answer is checked against itself for damaged bytes and then against its own query,
        // since another page's complete answer would pass the first check.
        if (a.status != 200 || a.body != activeIDsRewritten(parseBody(a)) ||
            text(member(parseBody(a), "block_ids")) != c.ids)
          wrong[i] = c.query + ": " + a.body;
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& w : wrong) EXPECT_EQ(w, "");

  // Each failing read of the verdict: the page is still served, the verdict ends unsafe where it stands.
  struct Failure {
    const char* table;
    std::string pending;  // pending_payment_count as far as it was read
  } failures[] = {
      {"zk_billing_runs", "0"}, {"zk_billing_events", "0"}, {"zk_active_block_count_deltas", "1"}};
  // A pending charge from a long past day gives the count something to find. The verdict reads
  // runs, then events, then the block count: a failure in the first two leaves the pending count
  // at 0, while a failure in the third comes after the 1 was read.
  db.exec(
      "INSERT INTO zk_billing_events (billing_event_id, billing_day, zk_id, block_id, rate_id,"
      " amount_min_units, status, selected_by_rule, payload_hash) VALUES ('old', '2024-01-01', "
      "'PAIDCOUPON01',"
      " '00000000000000f1', 'r', 1000, 'pending_insufficient_funds', 'x', 'h')");
  for (const auto& f : failures) {
    SCOPED_TRACE(f.table);
    db.exec(fmt::format("ALTER TABLE {0} RENAME TO {0}_gone", f.table));
    auto a = db.node().request("GET", "/zk/block/active-ids?limit=1");
    // Renamed back before anything is asserted, so a failed check cannot leave the table missing
    // for the steps that follow.
    db.exec(fmt::format("ALTER TABLE {0}_gone RENAME TO {0}", f.table));
    ASSERT_EQ(a.status, 200) << a.body;
    Json b = parseBody(a);
    EXPECT_EQ(text(member(b, "block_ids")), R"(["00000000000000e4"])");
    EXPECT_EQ(text(member(b, "cleanup_safe")), "false");
    EXPECT_EQ(str(b, "reconciliation_status"), "billing_state_unavailable");
    // Cleared even when the run had been read, as in the case where just the block count fails: an
    // unavailable verdict claims no completed day.
    EXPECT_EQ(str(b, "billing_complete_through"), "");
    EXPECT_EQ(str(b, "snapshot_revision"), "");
    EXPECT_EQ(str(b, "pending_payment_count"), f.pending);
    EXPECT_EQ(str(b, "settings_revision"), settingsRevision);
    EXPECT_EQ(a.body, activeIDsRewritten(b));
  }
  // With the tables back the verdict recovers without a restart. The pending charge is counted
  // now, but a node that does not bill reports that first.
  auto pending = db.node().request("GET", "/zk/block/active-ids?limit=1");
  EXPECT_EQ(str(parseBody(pending), "reconciliation_status"), "billing_not_live") << pending.body;
  EXPECT_EQ(str(parseBody(pending), "pending_payment_count"), "1") << pending.body;

  // Without the table the page itself fails, with the text its own read gives.
  db.exec("ALTER TABLE zk_active_blocks RENAME TO zk_active_blocks_gone");
  auto gone = db.node().request("GET", "/zk/block/active-ids");
  db.exec("ALTER TABLE zk_active_blocks_gone RENAME TO zk_active_blocks");
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body,
            "{\"error\":{\"code\":\"ZK_BLOCK_ACTIVE_IDS_FAILED\",\"message\":\"zk_active_blocks is "
            "unavailable\"}}\n");
}

// --- operator routes ----------------------------------------------------------

TEST_F(ZK, BillingOperatorRoutes) {
  const std::string yesterday = yesterdayUTC(*db_);
  const std::string today = db_->query("SELECT ((now() AT TIME ZONE 'UTC')::date)::text");
  const std::string tomorrow = db_->query("SELECT ((now() AT TIME ZONE 'UTC')::date + 1)::text");
  const std::string dry = "/network/storage-lease/zk-billing/dry-run";

  auto plain = post(dry, Json::object());
  ASSERT_EQ(plain.status, 200) << plain.body;
  Json pb = parseBody(plain);
  EXPECT_EQ(str(pb, "count"), "1");
  EXPECT_EQ(text(member(pb, "dry_run")), "true");
  // Fatal, since the lines below index the first report.
  ASSERT_EQ(member(pb, "reports").size(), 1u);
  EXPECT_EQ(str(member(pb, "reports").as_array()[0], "billing_day"), yesterday);
  EXPECT_EQ(text(member(member(pb, "reports").as_array()[0], "dry_run")), "true");
  EXPECT_TRUE(member(pb, "warning").is_null());

  // The day is judged against the current UTC day: yesterday is complete, today needs explicit
  // permission and a future day is refused whatever is asked.
  struct Refusal {
    std::string day;
    std::string message;
  } refusals[] = {{today, "current incomplete UTC billing day requires allow_incomplete=true"},
                  {tomorrow, "future UTC billing day is not allowed"}};
  for (const auto& r : refusals) {
    auto a = post(dry, Json::obj({{"day", r.day}}));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(errorCode(a), "ZK_BILLING_INVALID_DAY");
    EXPECT_EQ(str(member(parseBody(a), "error"), "message"), r.message);
  }
  // The permission is accepted from the query string while the day comes from the body, and the
  // answer then carries a warning that the day is not over.
  auto todayAllowed = post(dry + "?allow_incomplete=1", Json::obj({{"day", today}}));
  EXPECT_EQ(todayAllowed.status, 200) << todayAllowed.body;
  EXPECT_EQ(str(parseBody(todayAllowed), "warning"), "incomplete_utc_day");

  const std::string runsBefore = q("SELECT count(*) FROM zk_billing_runs");
  auto runDue = post("/network/storage-lease/zk-billing/run-due", Json::object());
  EXPECT_EQ(runDue.status, 403) << runDue.body;
  EXPECT_EQ(errorCode(runDue), "ZK_BILLING_MANUAL_RUN_DISABLED");
  EXPECT_EQ(str(member(parseBody(runDue), "error"), "message"), "manual zk billing run is disabled");
  EXPECT_EQ(q("SELECT count(*) FROM zk_billing_runs"), runsBefore);

  // A cached balance that drifted from the ledger is put back.
  CouponKey key(0x90);
  const std::string zk = createCoupon(key);
  // The ledger says 4200 units while the cached balance is set to 9 QOR. The rebuild must trust
  // the ledger and give 0.000004200.
  db_->exec("INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES ('rebuild-" + zk + "', '" +
            zk + "', 'topup', 4200); UPDATE zk_coupons SET balance = 9 WHERE id = '" + zk + "'");
  auto rebuilt = post("/network/storage-lease/zk-billing/rebuild-balances", Json::object());
  ASSERT_EQ(rebuilt.status, 202) << rebuilt.body;
  Json rb = parseBody(rebuilt);
  EXPECT_EQ(str(rb, "status"), "ok");
  EXPECT_EQ(str(member(member(rb, "result"), "balances"), zk), "0.000004200") << rebuilt.body;
  // The rebuild covers all coupons in the database, not just the one that drifted. Balances that
  // other tests set without a ledger row are reset as well, so no test may rely on such a balance
  // across this call.
  EXPECT_EQ(str(member(rb, "result"), "updated_coupons"), q("SELECT count(*) FROM zk_coupons"));
  EXPECT_EQ(q("SELECT balance FROM zk_coupons WHERE id = '" + zk + "'"), "0.000004200");

  // From elsewhere none of the three is accepted, and nothing is written.
  db_->exec("UPDATE zk_coupons SET balance = 9 WHERE id = '" + zk + "'");
  for (std::string route : {"dry-run", "run-due", "rebuild-balances"}) {
    // The connection is local, but the forwarding header makes the request count as coming from
    // elsewhere. run-due answers with the local-only code here, not with the disabled one it gave
    // above, so the origin is checked before the switch.
    auto a = post("/network/storage-lease/zk-billing/" + route, Json::object(), {{"X-Forwarded-For", "203.0.113.9"}});
    EXPECT_EQ(a.status, 403) << route << ": " << a.body;
    EXPECT_EQ(errorCode(a), "ZK_BILLING_LOCAL_ONLY") << route;
  }
  EXPECT_EQ(q("SELECT balance FROM zk_coupons WHERE id = '" + zk + "'"), "9.000000000");
  db_->exec("DELETE FROM zk_coupon_ledger WHERE ledger_id = 'rebuild-" + zk + "'");
}

TEST(ZKOperatorRoutes, DisabledRunNeedsNoDatabase) {
  // Nothing listens on port 1: the switch is read before any database work.
  MeshdProcess node({{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}, {"DB_NAME", "meshd"}, {"DB_USER", "meshd"}});
  // The node has to start and serve although its database cannot be reached; the two refusals that
  // follow depend on that.
  ASSERT_TRUE(node.start()) << node.log();
  auto a = node.request("POST", "/network/storage-lease/zk-billing/run-due", "{}");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(errorCode(a), "ZK_BILLING_MANUAL_RUN_DISABLED");
  // The rebuild route has a switch of its own, off when unset, and it too is read before the
  // database is needed.
  auto r = node.request("POST", "/network/storage-lease/zk-billing/rebuild-balances", "{}");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(errorCode(r), "ZK_BILLING_REBUILD_DISABLED");
}

// --- billing credits what was paid --------------------------------------------

TEST(ZKDailyBilling, ACouponPaidButNeverReadIsChargedNotExpired) {
  BilledCoupon c;
  ASSERT_TRUE(c.prepare("zk_billing_unread_topup", 0));
  // The suite's wallets live in another database, so this one needs its own, and it must already
  // be running, hence after prepare.
  openWallets(c.db);
  // Paid after its balance ran out, and nobody has read the coupon since.
  payTransfer(c.db, "zk01" + c.zk, 5000, "unread-" + c.zk);
  // The transfer alone changes no coupon: the balance is still zero when the billing node starts,
  // so the credit has to come from the billing run.
  EXPECT_EQ(c.q("SELECT balance FROM zk_coupons WHERE id = '" + c.zk + "'"), "0.000000000");
  // Zero grace days make the order visible. If the run judged the balance before looking for
  // payments, both blocks would expire as in the unpaid test; crediting first gives 5000 - 2000 =
  // 3000 units.
  ASSERT_TRUE(c.db.startAnother(liveBilling(51, {{"ZK_BILLING_GRACE_DAYS", "0"}, {"DEV_FUND_WALLET_ID", kDevFund}})));
  ASSERT_TRUE(eventually([&] {
    return c.q("SELECT status FROM zk_billing_runs WHERE billing_day = '" + c.yesterday + "'") == "success";
  })) << c.db.node(1).log();
  EXPECT_EQ(c.q("SELECT status FROM zk_billing_events ORDER BY block_id"), "charged;charged");
  EXPECT_EQ(c.q("SELECT balance FROM zk_coupons WHERE id = '" + c.zk + "'"), "0.000003000");
  EXPECT_EQ(c.q("SELECT count(*) FROM zk_payments WHERE zk_id = '" + c.zk + "'"), "1");
  EXPECT_EQ(c.q("SELECT block_id FROM zk_active_blocks ORDER BY block_id"), B1 + ";" + B2);
  // The rebuild folded the table's count into one row.
  EXPECT_EQ(c.q("SELECT count(*), sum(delta) FROM zk_active_block_count_deltas"), "1|2");
  c.expectLedgerConsistent();
  // The read that follows credits nothing more.
  auto read = c.db.node().request("GET", "/zk/coupon/" + c.zk);
  EXPECT_TRUE(member(parseBody(read), "payment_sync").is_null()) << read.body;
  // Two rows: the seed top-up of 0 units that prepare leaves behind and the real one of 5000.
  EXPECT_EQ(c.q("SELECT count(*) FROM zk_coupon_ledger WHERE zk_id = '" + c.zk + "' AND kind = 'topup'"), "2");
}

// --- cleanup verdict ----------------------------------------------------------

TEST(ZKCleanupVerdict, EachStatusFromRunsEventsAndChecksums) {
  MeshdDbFixture db;
  // The node is given its URL with a trailing slash, while the peer id below is computed without
  // one. The ready case needs both spellings to give the same id, or the node would not find its
  // own checksums.
  const std::string self = "https://zk-verdict-a.example", peer = "https://zk-verdict-b.example";
  std::map<std::string, std::string> base = {{"RELAY_PUBLIC_URL", self + "/"},
                                             {"KNOWN_PEERS", peer},
                                             {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}};
  auto live = base;
  live["ZK_BILLING_ENABLED"] = "1";
  live["ZK_BILLING_DRY_RUN"] = "0";
  ASSERT_TRUE(db.start("zk_cleanup_verdict", live));
  const std::string yesterday = yesterdayUTC(db);
  // The node bills by itself at start-up. Each case below replaces the run rows, so that first run
  // has to be finished before the baseline is written.
  ASSERT_TRUE(eventually([&] {
    return db.query("SELECT status FROM zk_billing_runs WHERE billing_day = '" + yesterday + "'") == "success";
  })) << db.node(0).log();
  auto dry = base;
  dry["ZK_BILLING_ENABLED"] = "1";
  ASSERT_TRUE(db.startAnother(dry));  // node 1: billing previews only
  auto alone = live;
  alone["KNOWN_PEERS"] = "";
  ASSERT_TRUE(db.startAnother(alone));  // node 2: knows no other relay
  const std::string a = meshd::frame::stableRelayPeerID(self), b = meshd::frame::stableRelayPeerID(peer);

  // Both relays agree on all five domains, computed just now; yesterday's run finished; nothing pending.
  const std::string baseline =
      "DELETE FROM relay_sync_checksums; DELETE FROM zk_billing_events;"
      "DELETE FROM zk_billing_runs; INSERT INTO zk_billing_runs (run_id, billing_day, status, started_at, finished_at,"
      " code_version) VALUES ('run', '" + yesterday + "', 'success', now(), now(), 'dev');"
      "INSERT INTO relay_sync_checksums (domain, peer_id, row_count, data_hash, calculated_at)"
      " SELECT d, p, 3, 'hash-' || d, now() FROM unnest(ARRAY['zk_coupons', 'zk_blocks', 'zk_billing_events',"
      " 'zk_coupon_ledger', 'zk_block_coverage', 'zk_payments']) d, unnest(ARRAY['" + a + "', '" + b + "']) p;";
  // Each case starts from the full baseline and changes one thing, so the reported status points
  // to that change. The entry with the renamed table must stay last, because the baseline itself
  // writes to that table.
  struct Case {
    const char* status;
    // Index of the node that is asked: 0 bills and knows a peer, 1 only previews, 2 bills but
    // knows no other relay. The last two differ by their settings, so their cases need no change
    // to the data.
    size_t node;
    std::string change;  // after the baseline
  } cases[] = {
      {"ready", 0, ""},
      {"billing_not_live", 1, ""},
      {"billing_state_unavailable", 0, "UPDATE zk_billing_runs SET billing_day = billing_day - 1"},
      {"billing_incomplete", 0, "UPDATE zk_billing_runs SET status = 'partial'"},
      {"billing_incomplete", 0, "UPDATE zk_billing_runs SET finished_at = NULL"},
      {"pending_payment", 0,
       "INSERT INTO zk_billing_events (billing_event_id, billing_day, zk_id, block_id, rate_id, amount_min_units,"
       " status, selected_by_rule, payload_hash) VALUES ('old', '2024-01-01', 'NOSUCHCOUPON', '00000000000000d1', 'r',"
       " 1000, 'pending_insufficient_funds', 'x', 'h')"},
      {"relay_quorum_unavailable", 2, ""},
      {"relay_checksums_incomplete", 0,
       "DELETE FROM relay_sync_checksums WHERE domain = 'zk_block_coverage' AND peer_id = '" + b + "'"},
      {"relay_checksums_stale", 0,
       "UPDATE relay_sync_checksums SET calculated_at = now() - interval '16 minutes' WHERE domain = 'zk_blocks'"
       " AND peer_id = '" + a + "'"},
      {"relay_projection_mismatch", 0,
       "UPDATE relay_sync_checksums SET data_hash = 'other' WHERE domain = 'zk_coupon_ledger' AND peer_id = '" + b +
           "'"},
      // A peer the network does not count, and the domain that is not examined, change nothing.
      {"ready", 0,
       "INSERT INTO relay_sync_checksums (domain, peer_id, row_count, data_hash) VALUES ('zk_blocks', 'stranger', 9,"
       " 'x'); UPDATE relay_sync_checksums SET data_hash = 'other' WHERE domain = 'zk_payments' AND peer_id = '" + b +
           "'"},
      {"relay_checksums_unavailable", 0, "ALTER TABLE relay_sync_checksums RENAME TO relay_sync_checksums_gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.change);
    db.exec(baseline + c.change);
    auto page = db.node(c.node).request("GET", "/zk/block/active-ids");
    ASSERT_EQ(page.status, 200) << page.body;
    Json body = parseBody(page);
    EXPECT_EQ(str(body, "reconciliation_status"), c.status) << page.body;
    // Ready is the one status that permits deletion; any other must leave cleanup_safe false.
    EXPECT_EQ(text(member(body, "cleanup_safe")), std::string(c.status) == "ready" ? "true" : "false");
    // Moving the run back a day leaves yesterday without a run, and then neither the day nor a
    // revision is reported. In the other cases, even a partial or unfinished run, both are still
    // filled in.
    const bool runRead = std::string(c.status) != "billing_state_unavailable";
    EXPECT_EQ(str(body, "billing_complete_through"), runRead ? yesterday : "");
    EXPECT_EQ(str(body, "snapshot_revision").size(), runRead ? 64u : 0u);
  }
  // Undoes the rename of the last case, so the nodes still running find their table again.
  db.exec("ALTER TABLE relay_sync_checksums_gone RENAME TO relay_sync_checksums");
}

}  // namespace
}  // namespace meshd_test
