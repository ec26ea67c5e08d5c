// ZK coupons across two running relays A and B, each over its own database:
// a coupon created, topped up and signing its block lists on A reaches B by
// pull with equal rows and checksums; events delivered again, older signings
// and the money rules of the projection as one table of cases; the coupon
// block list and its cache; and, with the background workers on, the repair of
// a payment whose transfer arrives late, the block-sign reconciliation after
// B's block rows were tampered, and the one-time replay of rows without events.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meshd/replication/checksums.h"
#include "meshd/zk/billing_repository.h"
#include "meshd/zk/routes/billing_service.h"
#include "meshd/zk/coupon_ledger.h"
#include "meshd/zk/ids.h"
#include "meshd/zk/sync_events.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"
#include "support/coupon_key.h"
#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/relay_node.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using platform::json::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A value that cannot be encoded becomes a fixed marker instead of an empty result, so a failed
// comparison still prints something. Two unencodable values compare equal under this text.
std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

// Strings come back without quotes and other values as their JSON text, so a count sent as the
// number 1 or as the string "1" both read as "1". Callers can then compare with plain strings
// whichever way the relay encodes the field.
std::string str(const Json& obj, std::string_view key) {
  const Json& v = member(obj, key);
  return v.is_string() ? v.as_string() : text(v);
}

// Polls the condition every 200 ms. The limit is looked at between calls only, so a slow
// condition, such as one that queries both databases, can run past it.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  // One more try after the deadline counts a condition that came true during the last sleep, and
  // evaluates the condition once even with a limit of zero.
  return cond();
}

// The tests of the fixture share these block ids, as well as the two databases, so a row of B1 may
// stem from an earlier test's coupon. Queries on a block have to allow for that.
const std::string B1 = "00000000000000c1", B2 = "00000000000000c2", B3 = "00000000000000c3";
const TestWallet kAlice = testWallet(0x61);
// This wallet is both the default receiver in transfer() and the DEV_FUND_WALLET_ID that
// relayEnv() hands to the relays. The two must stay the same, because a transfer to another wallet
// is refused as a top-up, as hash h1 in the projection cases shows.
const TestWallet kDevFund = testWallet(0x6d);

// Every ZK table a relay replicates, as comparable text.
const char* const kZKRows[] = {
    "SELECT id, public_key, balance, expires_at, created_at FROM zk_coupons ORDER BY id",
    "SELECT zk_id, encode(tx_hash, 'hex'), amount, created_at FROM zk_payments ORDER BY tx_hash",
    "SELECT ledger_id, zk_id, kind, amount_min_units, source_event_id, billing_day, block_id, created_at"
    " FROM zk_coupon_ledger ORDER BY ledger_id",
    "SELECT block_id, zk_id, present_today, present_next, last_signed_at, sign_deadline_at"
    " FROM zk_block_subscriptions ORDER BY block_id, zk_id",
    "SELECT block_id, zk_id, signed_at, expires_at FROM zk_blocks ORDER BY block_id",
    "SELECT zk_id, block_id, first_seen_at, last_seen_at, current, removed_at FROM zk_block_coverage"
    " ORDER BY zk_id, block_id, first_seen_at",
};
// Each name must be a key of relayChecksumDomains(), where domainChecksum() looks it up with at().
// The list differs from kZKRows: billing events are compared by checksum only, and block
// subscriptions have no domain of their own here and are compared as rows.
const char* const kZKDomains[] = {"zk_coupons",       "zk_blocks",         "zk_payments",
                                  "zk_coupon_ledger", "zk_block_coverage", "zk_billing_events"};

// Each query has its own ORDER BY, so the text depends on the stored rows and not on the order in
// which they arrived. Equal text on two relays means equal rows, times included.
std::string zkRowsOf(Relay& r) {
  std::string all;
  for (const char* sql : kZKRows) all += r.q(sql) + "\n";
  return all;
}

// Computes the checksum in the test process, through a pool of its own on the relay's database, so
// no answer of the running relay takes part. Only the pool of the App is filled in. When the pool
// fails, the empty result would compare equal to another empty one, but the EXPECT has already
// failed the test by then.
meshd::replication::relayChecksum domainChecksum(Relay& r, const std::string& domain) {
  meshd::frame::App app;
  auto pool = platform::db::Pool::create(r.dbURL);
  EXPECT_TRUE(pool) << pool.error().message();
  if (!pool) return {};
  app.pool = std::move(*pool);
  return meshd::replication::relayDomainChecksum(app, platform::Context().with_timeout(30s),
                                                 meshd::replication::relayChecksumDomains().at(domain));
}

// Count and hash are checked apart, so a failure tells missing or extra rows from rows whose
// contents differ.
void expectSameChecksums(Relay& a, Relay& b) {
  for (const char* domain : kZKDomains) {
    auto onA = domainChecksum(a, domain), onB = domainChecksum(b, domain);
    EXPECT_EQ(onA.rowCount, onB.rowCount) << domain;
    EXPECT_EQ(onA.hash, onB.hash) << domain;
  }
}

// A wallet transfer as the ledger leaves it in ttx (its replication is the
// ledger's own business).
void transfer(Relay& r, const std::string& hash, int64_t units, const std::string& memo,
              const std::string& receiver = kDevFund.walletID) {
  // The row goes straight into the table, with a single zero byte as its signature, so no wallet
  // check is involved. The hash must be hex of even length for decode(). created_at is
  // microseconds since the epoch, taken from now() at each call: the same transfer put on two
  // relays may carry two times, and equal zk_payments rows then depend on the time that came with
  // A's event.
  r.exec("INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo) VALUES (decode('" +
         hash + "', 'hex'), '" + kAlice.walletID + "', '" + receiver + "', " + std::to_string(units) +
         ", '\\x00', (extract(epoch FROM now()) * 1000000)::bigint, '" + memo + "')");
}

// The credit of one held transfer as a coupon read's top-up sync writes it on
// the relay: payment, top-up row, balance, and their events, in one transaction.
void creditTopUp(Relay& r, const std::string& zk, const std::string& hash) {
  // The events name the relay as their origin.
  ::setenv("RELAY_PUBLIC_URL", r.url.c_str(), 1);
  // One deadline of 30 seconds covers the connection, every statement and the commit. A failed
  // ASSERT below leaves only this helper; the calling test runs on with its later checks.
  auto ctx = platform::Context().with_timeout(30s);
  auto conn = r.pool->acquire(ctx);
  ASSERT_TRUE(conn) << conn.error().message();
  auto tx = conn->begin(ctx);
  ASSERT_TRUE(tx) << tx.error().message();
  // The id follows from the coupon and the transfer hash alone, so every relay that credits this
  // transfer arrives at the same ledger row. That is what keeps a top-up from being counted twice
  // when both the payment and the ledger row are replicated.
  const std::string ledgerID = meshd::zk::zkTopUpLedgerID(zk, hash);
  // ttx holds whole units and zk_payments a decimal amount: 7000000 units become 7000000 /
  // 1000000000 = 0.007. Because the values are selected from ttx, a hash that is not there inserts
  // no row and raises no error, so transfer() must have run on this relay before.
  ASSERT_TRUE(tx->exec(ctx,
                       "INSERT INTO zk_payments (zk_id, tx_hash, amount, created_at) SELECT $1, tx_hash,"
                       " amount::numeric / 1000000000, to_timestamp(created_at / 1000000.0) FROM ttx"
                       " WHERE tx_hash = decode($2, 'hex')",
                       {zk, hash}));
  // The ledger keeps the whole units undivided, 7000000 in the example above, and takes the time
  // of the transfer, not of the credit.
  ASSERT_TRUE(tx->exec(ctx,
                       "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, created_at)"
                       " SELECT $3, $1, 'topup', amount, to_timestamp(created_at / 1000000.0) FROM ttx"
                       " WHERE tx_hash = decode($2, 'hex')",
                       {zk, hash, ledgerID}));
  // This call and the next are given only a key, not the values, so the rows they announce have to
  // be written earlier in the same transaction.
  ASSERT_TRUE(meshd::zk::appendZKPaymentSyncEvent(ctx, *tx, hash));
  ASSERT_TRUE(meshd::zk::appendZKCouponLedgerSyncEventTx(ctx, *tx, ledgerID));
  // The balance is rebuilt after the top-up row is in the ledger; done earlier it would miss this
  // credit.
  ASSERT_TRUE(meshd::zk::rebuildZKCouponBalanceCacheTx(ctx, *tx, zk, ""));
  ASSERT_TRUE(tx->exec(ctx, "UPDATE zk_coupons SET payment_verified_at = now() WHERE id = $1", {zk}));
  // The coupon's event comes last, after the balance and payment_verified_at have been changed, so
  // that it is appended for the finished row.
  ASSERT_TRUE(meshd::zk::appendZKCouponSyncEvent(ctx, *tx, zk));
  // Rows and events become visible together, so a peer that pulls meanwhile cannot meet a payment
  // event without the rows behind it.
  ASSERT_TRUE(tx->commit(ctx));
}

// By default both workers are off, so in the shared fixture events reach B through the pulls and
// applies the tests make themselves, and a query right after one is not racing a background
// worker.
std::map<std::string, std::string> relayEnv(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {{"DEV_FUND_WALLET_ID", kDevFund.walletID},
                                            {"RELAY_SYNC_EVENT_WORKER_ENABLED", "0"},
                                            {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}};
  // Assignment lets the caller's value replace a default, which is how the last test turns the
  // workers on. An insert() would keep the "0" already in the map.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// Given headers replace the default one instead of joining it, so a caller with its own list must
// bring the content type along. The body is sent as text(body), and a caller that signs the
// request must sign exactly that text.
Answer postJSON(Relay& r, const std::string& path, const Json& body, const Headers& h = {}) {
  Headers headers = h.empty() ? Headers{{"Content-Type", "application/json"}} : h;
  return r.node->request("POST", path, text(body), headers);
}

// Returns the id the relay chose. The status check is an EXPECT, since a fatal ASSERT cannot be
// used in a function that returns a value; after a refusal the test therefore runs on with
// whatever the answer held under zk_id.
std::string createCoupon(Relay& r, const CouponKey& key) {
  auto a = postJSON(r, "/zk/coupon/create", Json::obj({{"public_key", key.pub()}}));
  EXPECT_EQ(a.status, 200) << a.body;
  return str(parseBody(a), "zk_id");
}

// The signature is an argument and not made here, so a test can send an old one again. The blocks
// go out in the order given, and callers pass the same list in the same order to CouponKey::sign.
Answer signList(Relay& r, const std::string& zk, const std::vector<std::string>& blocks,
                const std::string& sig) {
  Json list = Json::array();
  for (const auto& b : blocks) list.push_back(b);
  return postJSON(r, "/zk/block/sign", Json::obj({{"zk_id", zk}, {"blocks", list}, {"signature", sig}}));
}

// Every event of the relay's log, in log order.
std::vector<Json> exportAll(Relay& r) {
  std::vector<Json> out;
  std::string cursor;
  // Reads at most 50 pages of 500 events, 25000 in all. A longer log would be cut off there
  // without an error, so the bound must stay above what the suite writes.
  for (int page = 0; page < 50; ++page) {
    auto a = r.node->request("GET", "/network/relay/sync/export?limit=500&cursor_event_id=" + cursor);
    EXPECT_EQ(a.status, 200) << a.body;
    Json doc = parseBody(a);
    for (const Json& e : member(doc, "events").as_array()) out.push_back(e);
    cursor = str(doc, "next_cursor");
    // An empty cursor is the one the first page is asked with, so going on with it would read the
    // log from the start again.
    if (member(doc, "has_more") != Json(true) || cursor.empty()) break;
  }
  return out;
}

// Runs two relays once for the whole suite and keeps their databases between tests, with A as the
// source and B as the one that pulls or is handed events. Tests therefore use coupon keys and ids
// of their own. The test that compares whole tables is defined first, before others put rows on B
// that A does not have; moving it behind them would break its comparisons.
class ZKTwoRelays : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = std::make_unique<Relay>("zk_sync_", "a", 0xa1);
    b_ = std::make_unique<Relay>("zk_sync_", "b", 0xa2);
    // Both databases get their network rows before either node starts. An early return leaves the
    // failure in started_, where SetUp reads it, since nothing here fails a test directly.
    for (Relay* r : {a_.get(), b_.get()}) {
      started_ = r->database();
      if (!started_) return;
      certifiedNetworkRows(*r, *a_, {a_.get(), b_.get()}, kAlice);
    }
    for (Relay* r : {a_.get(), b_.get()}) {
      started_ = r->start(relayEnv());
      if (!started_) return;
    }
  }
  // The relays are static members and would otherwise live until the program ends, past the last
  // test that needs them.
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
  }
  // A fatal failure in SetUp makes the framework skip the test body, so no test uses a relay that
  // did not start. TearDown still runs in that case, which is why it checks both the relay and its
  // node before asking for a log.
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }
  // MESHD_ZK_RELAYS_LOG_DIR keeps each relay's log of a failed test.
  void TearDown() override {
    const char* dir = std::getenv("MESHD_ZK_RELAYS_LOG_DIR");
    if (!HasFailure() || !dir || !*dir) return;
    // The relays are shared by the suite, so the test's name, with the process id, keeps one
    // failure's files from overwriting those of another.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (Relay* r : {a_.get(), b_.get()})
      if (r && r->node)
        std::ofstream(std::filesystem::path(dir) / (r->name + "_" + test + "_" + std::to_string(::getpid()) + ".log"))
            << r->node->log();
  }

  // Pulls until the answer no longer says has_more, but at most ten times, and returns the last
  // answer. The bound keeps a relay that reports more without end from hanging the test.
  static Json pullFromA() {
    Json last;
    for (int i = 0; i < 10; ++i) {
      auto r = postJSON(*b_, "/network/relay/sync/pull", Json::obj({{"peer_id", a_->peerID()}}));
      EXPECT_EQ(r.status, 200) << r.body;
      last = parseBody(r);
      if (text(member(last, "has_more")) != "true") break;
    }
    return last;
  }
  // A signs the request as the delivering peer, while the events inside may name another origin,
  // as those of zkEvent() do. Returns the summary, whose imported and existing counts tell new
  // events from ones B already held.
  static Json applyOnB(const std::vector<Json>& events) {
    const std::string path = "/network/relay/sync/apply";
    Json list = Json::array();
    for (const Json& e : events) list.push_back(e);
    Json body = Json::obj({{"events", list}});
    // The signature covers the path and the body text, and postJSON() encodes the body a second
    // time, so both encodings must give the same bytes.
    auto r = postJSON(*b_, path, body, signedPeerHeaders(*a_, *b_, path, text(body)));
    EXPECT_EQ(r.status, 200) << r.body;
    return member(parseBody(r), "summary");
  }
  // What became of one event on B: the reason of its open projection conflict,
  // else "projected" once applied.
  static std::string outcome(const std::string& eventID) {
    // An open conflict wins over applied_at. string_agg over no rows is NULL, so COALESCE then
    // falls through to the CASE. Several open conflicts come back joined by commas and so fail a
    // comparison with a single reason, and an event B does not hold gives no row at all.
    return b_->q(
        "SELECT COALESCE((SELECT string_agg(reason, ',') FROM relay_sync_conflicts WHERE event_id = '" +
        eventID +
        "' AND local_hash = 'projection' AND status = 'open'), CASE WHEN applied_at IS NULL THEN"
        " 'unapplied' ELSE 'projected' END) FROM relay_sync_events WHERE event_id = '" +
        eventID + "'");
  }

  static inline std::unique_ptr<Relay> a_, b_;
  // Starts as a failure, so a setup that never got as far as starting a relay is not taken for a
  // success.
  static inline ::testing::AssertionResult started_ = ::testing::AssertionFailure();
};

// One received "zk" row event as a peer hands it over.
Json zkEvent(const std::string& id, const std::string& type, const std::string& entity, const Json& row) {
  // The event id also serves as entity_id and signature, so a conflict from such an event is found
  // by its event id, as outcome() does, and not by the coupon or block in the row. The origin is
  // neither A nor B.
  return Json::obj({{"event_id", id},
                    {"event_type", type},
                    {"entity_type", entity},
                    {"entity_id", id},
                    {"payload", Json::obj({{"source", "zk"}, {"event_type", type}, {"row", row}})},
                    {"origin_node_id", "zk-case-peer"},
                    {"origin_signature", id},
                    {"schema_version", 1}});
}

TEST_F(ZKTwoRelays, CouponToppedUpAndSigningOnAIsTheSameOnB) {
  CouponKey key(0x31);
  const std::string zk = createCoupon(*a_, key);
  ASSERT_TRUE(meshd::zk::isZKCouponID(zk)) << zk;
  // The digest has the 64 hex digits of a transaction hash, and including the coupon id gives each
  // coupon a different one.
  const std::string hash = platform::crypto::sha256Hex("top-up-1-" + zk);
  // The transfer is put on both relays because B checks a payment against its own ttx; without it
  // the payment would end as zk_payment_transfer_missing. The blanks around the memo are part of
  // the case: it must still name the coupon.
  for (Relay* r : {a_.get(), b_.get()}) transfer(*r, hash, 7000000, "  zk01" + zk + " ");
  // Only A credits the coupon. B has to reach the same payment, ledger row and balance from the
  // events.
  creditTopUp(*a_, zk, hash);
  ASSERT_EQ(signList(*a_, zk, {B1, B2}, key.sign(zk, {B1, B2})).status, 200);
  // The second list drops B1, keeps B2 and adds B3, so the pull below carries a removed, a kept
  // and a new block.
  ASSERT_EQ(signList(*a_, zk, {B2, B3}, key.sign(zk, {B2, B3})).status, 200);
  ASSERT_EQ(a_->q("SELECT balance, zk_id FROM zk_coupons, zk_blocks WHERE id = '" + zk +
                  "' AND block_id = '" + B2 + "'"),
            "0.007000000|" + zk);

  pullFromA();
  EXPECT_EQ(zkRowsOf(*b_), zkRowsOf(*a_));
  // B1 was in the first list only: it stays present for today and is gone from the next day, hence
  // 1 and 0.
  EXPECT_EQ(
      b_->q("SELECT present_today, present_next FROM zk_block_subscriptions WHERE block_id = '" + B1 + "'"),
      "1|0");
  EXPECT_EQ(
      b_->q("SELECT count(*) FROM relay_sync_conflicts WHERE status = 'open' AND entity_id = '" + zk + "'"),
      "0");
  expectSameChecksums(*a_, *b_);
  // B holds the digests of A's signatures, so the first one, captured from the
  // log and replayed on B, cannot bring the old list back there.
  const std::string digests =
      "SELECT signature_sha3 FROM zk_block_sign_signatures WHERE zk_id = '" + zk + "' ORDER BY 1";
  EXPECT_EQ(b_->q(digests), a_->q(digests));
  // The signature is genuine and B itself never received it as a request, so only the digest that
  // came with the pull can make B refuse it.
  auto replay = signList(*b_, zk, {B1, B2}, key.sign(zk, {B1, B2}));
  EXPECT_EQ(replay.status, 403) << replay.body;
  EXPECT_EQ(str(member(parseBody(replay), "error"), "code"), "ZK_SIGNATURE_INVALID");
  EXPECT_EQ(zkRowsOf(*b_), zkRowsOf(*a_));

  // Every event once more, then the oldest signing alone, and an older signing
  // B has never seen: nothing changes on B.
  const std::string before = zkRowsOf(*b_);
  // The export holds everything in A's log, not just this coupon's events, and B has pulled all of
  // it. So nothing may count as imported, and existing must equal the full number.
  std::vector<Json> all = exportAll(*a_);
  Json summary = applyOnB(all);
  EXPECT_EQ(str(summary, "imported"), "0") << text(summary);
  EXPECT_EQ(str(summary, "existing"), std::to_string(all.size())) << text(summary);
  // Keeps the first match in log order, which is the signing of B1 and B2 when this test runs
  // first. The ASSERT below catches a log without a signing, where this value would still not be
  // an object.
  Json firstSign;
  for (const Json& e : all)
    if (str(e, "event_type") == "ZK_BLOCK_SIGN" && !firstSign.is_object()) firstSign = e;
  ASSERT_TRUE(firstSign.is_object());
  applyOnB({firstSign});
  Json older = firstSign;
  // A new id is needed, or B would treat the event as one it already holds and would not compare
  // the signing times at all.
  older["event_id"] = "zk_sign_older_" + zk;
  Json payload = member(firstSign, "payload");
  payload["block_ids"] = Json::arr({B1});
  // The time lies before any signing the test made, so projecting this list would replace a newer
  // one.
  payload["signed_at"] = "2020-01-01T00:00:00Z";
  payload["expires_at"] = "2020-01-01T01:00:00Z";
  older["payload"] = payload;
  // The copied hash belongs to the payload before the edit and must not travel with the changed
  // one.
  older["payload_hash"] = "";
  applyOnB({older});
  // "projected" says that B has dealt with the event, not that a row changed. The comparison after
  // it shows that the old list had no effect.
  EXPECT_EQ(outcome("zk_sign_older_" + zk), "projected");
  EXPECT_EQ(zkRowsOf(*b_), before);
  expectSameChecksums(*a_, *b_);
}

TEST_F(ZKTwoRelays, BlockListAnswersFromItsCacheUntilASigningHere) {
  CouponKey key(0x32);
  const std::string zk = createCoupon(*a_, key);
  ASSERT_EQ(signList(*a_, zk, {B1}, key.sign(zk, {B1})).status, 200);
  // The body alone cannot show where an answer came from, so the tests read the X-Relay-Cache
  // header of each one.
  auto read = [&](const std::string& query = "") {
    return a_->node->request("GET", "/zk/block/list/" + zk + query);
  };
  // The declarations run from left to right, so the first read fills the cache and the second
  // finds it filled.
  auto first = read(), second = read();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.get("X-Relay-Cache"), "zk-block-list-miss");
  EXPECT_EQ(second.headers.get("X-Relay-Cache"), "zk-block-list-hit");
  EXPECT_EQ(second.body, first.body);
  Json doc = parseBody(first);
  EXPECT_EQ(text(member(doc, "block_ids")), text(Json::arr({B1})));
  EXPECT_EQ(str(doc, "count"), "1");
  // The time must have whole seconds and a written offset; a fraction or a closing Z would not
  // match.
  EXPECT_TRUE(RE2::FullMatch(str(member(doc, "blocks").as_array()[0], "signed_at"),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))
      << first.body;

  ASSERT_EQ(signList(*a_, zk, {B2, B3}, key.sign(zk, {B2, B3})).status, 200);
  auto afterSign = read();
  EXPECT_EQ(afterSign.headers.get("X-Relay-Cache"), "zk-block-list-miss");
  // Only the lengths are compared, so the order of the ids in the answer does not matter: two ids
  // of 16 digits give the same length either way.
  EXPECT_EQ(text(member(parseBody(afterSign), "block_ids")).size(), text(Json::arr({B2, B3})).size());
  EXPECT_EQ(read().headers.get("X-Relay-Cache"), "zk-block-list-hit");
  // Asked twice, because a first miss could also come from an empty cache; here the entry was a
  // hit just before, so both answers show that fresh=1 passes it by. The value true in the next
  // check does not have that effect.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read("?fresh=1").headers.get("X-Relay-Cache"), "zk-block-list-miss");
  EXPECT_EQ(read("?fresh=true").headers.get("X-Relay-Cache"), "zk-block-list-hit");

  auto missing = a_->node->request("GET", "/zk/block/list/NoSuchCoupon");
  EXPECT_EQ(missing.status, 404) << missing.body;
  // The path ends in an incomplete percent escape, which is answered as a bad request and not as
  // an unknown coupon.
  EXPECT_EQ(a_->node->request("GET", "/zk/block/list/a%2").status, 400);
}

// The rules of the coupon, ledger, billing and payment projections, and the
// refusal of a replicated time B would otherwise take from its own clock, as
// events a peer hands to B. Cases build on the rows of the cases before them.
TEST_F(ZKTwoRelays, ProjectionRulesOfReplicatedCouponMoney) {
  // The second key lets the coupon without an expiry fail for its time. With the first key it
  // could be refused for the key conflict of the case before.
  const CouponKey k1(0x33), k2(0x34);
  const std::string C1 = "CaseCouponA1", C2 = "CaseCouponA2", BLK = "00000000000000d1";
  auto coupon = [&](const std::string& id, const CouponKey& k, const std::string& balance,
                    const std::string& expires) {
    // The balance is just what the peer claims. The first case sends 5, 1 and 9 and still expects
    // 0.000000000, because C1 has no ledger rows on B yet.
    return Json::obj({{"id", id},
                      {"public_key", k.pub()},
                      {"public_key_algorithm", "ML-DSA-65"},
                      {"crypto_profile", "qor-pq-v1"},
                      {"balance", balance},
                      {"created_at", "2026-01-01 00:00:00+00"},
                      {"expires_at", expires},
                      {"last_billing_date", ""},
                      {"payment_verified_at", ""}});
  };
  // The amount is text, so a case can send -01000, the same number as -1000 in another spelling.
  auto ledger = [&](const std::string& id, const std::string& amount) {
    return Json::obj({{"ledger_id", id},
                      {"zk_id", C1},
                      {"kind", "storage_daily_debit"},
                      {"amount_min_units", amount},
                      {"source_event_id", "src-" + id},
                      {"billing_day", "2024-05-01"},
                      {"block_id", BLK},
                      {"created_at", "2024-05-02 00:00:00+00"},
                      {"created_by_peer_id", "zk-case-peer"}});
  };
  auto billing = [&](const std::string& status, const std::string& hash, const std::string& chargedAt) {
    // The payload hash is whatever the caller gives and is not computed from the fields. That lets
    // the status change under one hash, "hh", and lets a case bring a different hash for the same
    // billing event.
    return Json::obj({{"billing_event_id", "case-billing-1"},
                      {"billing_day", "2024-05-01"},
                      {"zk_id", C1},
                      {"block_id", BLK},
                      {"rate_id", "storage_block_day_v1"},
                      {"amount_min_units", "1000"},
                      {"status", status},
                      {"selected_by_rule", "expires_at_desc_zk_id_asc"},
                      {"coupon_expires_at", ""},
                      {"created_by_peer_id", "zk-case-peer"},
                      {"created_at", "2024-05-02 00:00:00+00"},
                      {"charged_at", chargedAt},
                      {"error_code", status == "charged" ? "" : "ZK_INSUFFICIENT_FUNDS"},
                      {"error_message", ""},
                      {"payload_hash", hash}});
  };
  // The amount is fixed at 0.000005, which is 5000 units, so a transfer of 4999 units does not
  // match it.
  auto payment = [&](const std::string& hash) {
    return Json::obj(
        {{"zk_id", C1}, {"tx_hash", hash}, {"amount", "0.000005"}, {"created_at", "2026-02-01 00:00:00+00"}});
  };
  auto block = [&](const std::string& signedAt, const std::string& payer) {
    return Json::obj({{"block_id", BLK},
                      {"zk_id", payer},
                      {"signed_at", signedAt},
                      {"expires_at", "2026-03-01 01:00:00+00"},
                      {"deletion_scheduled_at", ""}});
  };
  const std::string BLK2 = "00000000000000d2";
  // Uses a block of its own, so the payer chosen for equal signing times does not mix with the row
  // that the signed_at case left for the first block.
  auto sameTime = [&](const std::string& payer) {
    Json b = block("2026-03-01 00:00:00+00", payer);
    b["block_id"] = BLK2;
    return b;
  };
  // present is both flags; the deadline is an hour after the signing.
  auto subscription = [&](int64_t present, const std::string& signedAt) {
    // Replaces the two hour digits: "2026-03-02 00:00:00+00" becomes "2026-03-02 01:00:00+00".
    // This is an hour later only for times at hour 00. An empty time is kept apart because
    // substr(13) throws on it.
    std::string deadline = signedAt.empty() ? "" : signedAt.substr(0, 11) + "01" + signedAt.substr(13);
    return Json::obj({{"block_id", BLK2},
                      {"zk_id", C1},
                      {"present_today", present},
                      {"present_next", present},
                      {"last_signed_at", signedAt},
                      {"sign_deadline_at", deadline},
                      {"created_at", "2026-01-01 00:00:00+00"}});
  };
  const std::string h1 = std::string(62, '0') + "a1", h2 = std::string(62, '0') + "a2",
                    h3 = std::string(62, '0') + "a3", h4 = std::string(62, '0') + "a4",
                    held = std::string(62, '0') + "b1";
  // Each of these transfers but the last breaks one condition of a top-up: h1 goes to Alice and
  // not to the fund, h2 writes the memo prefix in capitals, and h3 is one unit short. h4 gets no
  // transfer at all. The held one is right, with a leading blank in its memo.
  transfer(*b_, h1, 5000, "zk01" + C1, kAlice.walletID);
  transfer(*b_, h2, 5000, "ZK01" + C1);
  transfer(*b_, h3, 4999, "zk01" + C1);
  transfer(*b_, held, 5000, " zk01" + C1);
  // The payment of the held transfer makes B write a top-up row under this id, so the replicated
  // ledger row in the same case meets an existing row and the count stays 1.
  const std::string topUpID = meshd::zk::zkTopUpLedgerID(C1, held);

  // outcomes runs parallel to events and needs one entry for each, since the loop indexes it by
  // the event's position. The check query runs once, after all events of the case.
  struct Case {
    const char* name;
    std::vector<Json> events;
    std::vector<std::string> outcomes;  // per event
    std::string check;                  // a query on B
    std::string want;
  };
  // The whole table is built before the first case is applied. The count of zk_payments in one
  // expected value is therefore the count from before the cases, and the four refused payments
  // must not raise it. The order matters too: the coupon C1 has to exist first, the charged
  // billing row has to be there before the mismatch, and the refused payments come before the one
  // that is credited.
  const Case cases[] = {
      {"a coupon replayed with a later expiry and another balance: the expiry grows, the balance is B's own",
       {zkEvent("case-c1", "ZK_COUPON_UPSERT", "zk_coupon", coupon(C1, k1, "5", "2030-01-01 00:00:00+00")),
        zkEvent("case-c2", "ZK_COUPON_UPSERT", "zk_coupon", coupon(C1, k1, "1", "2031-01-01 00:00:00+00")),
        zkEvent("case-c3", "ZK_COUPON_UPSERT", "zk_coupon", coupon(C1, k1, "9", "2029-01-01 00:00:00+00"))},
       {"projected", "projected", "projected"},
       "SELECT expires_at = '2031-01-01 00:00:00+00', balance, public_key = '" + k1.pub() +
           "' FROM zk_coupons"
           " WHERE id = '" +
           C1 + "'",
       "t|0.000000000|t"},
      {"a second coupon with the same key is refused",
       {zkEvent("case-c4", "ZK_COUPON_UPSERT", "zk_coupon", coupon(C2, k1, "0", "2030-01-01 00:00:00+00"))},
       {"zk_coupon_public_key_conflict:" + C1},
       "SELECT count(*) FROM zk_coupons WHERE id = '" + C2 + "'",
       "0"},
      {"a coupon whose expiry is missing is refused, not stamped with B's clock",
       {zkEvent("case-c5", "ZK_COUPON_UPSERT", "zk_coupon", coupon(C2, k2, "0", ""))},
       {"zk_coupon_invalid_time:" + C2},
       "SELECT count(*) FROM zk_coupons WHERE id = '" + C2 + "'",
       "0"},
      {"a debit of a billing event B does not hold is refused, however often it comes",
       {zkEvent("case-l1", "ZK_COUPON_LEDGER_UPSERT", "zk_coupon_ledger", ledger("case-debit-1", "-1000")),
        zkEvent("case-l1b", "ZK_COUPON_LEDGER_UPSERT", "zk_coupon_ledger", ledger("case-debit-1", "-1000")),
        zkEvent("case-l2", "ZK_COUPON_LEDGER_UPSERT", "zk_coupon_ledger", ledger("case-debit-1", "-01000"))},
       {"zk_coupon_ledger_debit_no_billing_event:case-debit-1", "zk_coupon_ledger_debit_no_billing_event:case-debit-1",
        "zk_coupon_ledger_debit_no_billing_event:case-debit-1"},
       "SELECT (SELECT count(*) FROM zk_coupon_ledger WHERE zk_id = '" + C1 +
           "'), balance FROM"
           " zk_coupons WHERE id = '" +
           C1 + "'",
       "0|0.000000000"},
      {"a billing status only strengthens",
       {zkEvent("case-b1", "ZK_BILLING_EVENT_UPSERT", "zk_billing_event",
                billing("pending_insufficient_funds", "hh", "")),
        zkEvent("case-b2", "ZK_BILLING_EVENT_UPSERT", "zk_billing_event",
                billing("charged", "hh", "2024-05-02 01:00:00+00")),
        zkEvent("case-b3", "ZK_BILLING_EVENT_UPSERT", "zk_billing_event",
                billing("pending_insufficient_funds", "hh", ""))},
       {"projected", "projected", "projected"},
       "SELECT status, error_code IS NULL, charged_at = '2024-05-02 01:00:00+00' FROM zk_billing_events"
       " WHERE billing_event_id = 'case-billing-1'",
       "charged|t|t"},
      {"a payload mismatch over a charged row is a conflict that leaves it charged",
       {zkEvent("case-b4", "ZK_BILLING_EVENT_UPSERT", "zk_billing_event",
                billing("pending_insufficient_funds", "other", ""))},
       {"zk_billing_event_payload_conflict:case-billing-1"},
       "SELECT status, payload_hash FROM zk_billing_events WHERE billing_event_id = 'case-billing-1'",
       "charged|hh"},
      {"a charged billing event that does not say when is refused",
       {zkEvent("case-b5", "ZK_BILLING_EVENT_UPSERT", "zk_billing_event",
                [&] {
                  // The row gets its own id and day, so it does not touch the charged
                  // case-billing-1, and the empty charged_at is the one thing wrong with it.
                  Json b = billing("charged", "hh2", "");
                  b["billing_event_id"] = "case-billing-2";
                  b["billing_day"] = "2024-05-02";
                  return b;
                }())},
       {"zk_billing_event_invalid_time:case-billing-2"},
       "SELECT count(*) FROM zk_billing_events WHERE billing_event_id = 'case-billing-2'",
       "0"},
      {"a block upsert without signed_at is refused and leaves the newer row",
       {zkEvent("case-k1", "ZK_BLOCK_UPSERT", "zk_block", block("2026-03-01 00:00:00+00", C1)),
        zkEvent("case-k2", "ZK_BLOCK_UPSERT", "zk_block", block("", "")),
        zkEvent("case-k3", "ZK_BLOCK_UPSERT", "zk_block", block("not a time", ""))},
       {"projected", "zk_block_invalid_time:" + BLK, "zk_block_invalid_time:" + BLK},
       "SELECT zk_id, signed_at = '2026-03-01 00:00:00+00' FROM zk_blocks WHERE block_id = '" + BLK + "'",
       C1 + "|t"},
      {"a payment whose transfer B does not hold as a top-up of that coupon moves nothing",
       {zkEvent("case-p1", "ZK_PAYMENT_UPSERT", "zk_payment", payment(h1)),
        zkEvent("case-p2", "ZK_PAYMENT_UPSERT", "zk_payment", payment(h2)),
        zkEvent("case-p3", "ZK_PAYMENT_UPSERT", "zk_payment", payment(h3)),
        zkEvent("case-p4", "ZK_PAYMENT_UPSERT", "zk_payment", payment(h4)),
        zkEvent("case-p5", "ZK_COUPON_LEDGER_UPSERT", "zk_coupon_ledger",
                Json::obj({{"ledger_id", meshd::zk::zkTopUpLedgerID(C1, h4)},
                           {"zk_id", C1},
                           {"kind", "topup"},
                           {"amount_min_units", "5000"},
                           {"created_at", "2026-02-01 00:00:00+00"}}))},
       {"zk_payment_transfer_missing:" + h1, "zk_payment_transfer_missing:" + h2,
        "zk_payment_transfer_missing:" + h3, "zk_payment_transfer_missing:" + h4,
        "zk_coupon_ledger_topup_unbacked:" + meshd::zk::zkTopUpLedgerID(C1, h4)},
       "SELECT (SELECT count(*) FROM zk_payments), (SELECT count(*) FROM zk_coupon_ledger WHERE kind = "
       "'topup'"
       " AND zk_id = '" +
           C1 + "'), balance FROM zk_coupons WHERE id = '" + C1 + "'",
       b_->q("SELECT count(*) FROM zk_payments") + "|0|0.000000000"},
      {"a payment of a held transfer credits the coupon once, its own top-up row included",
       {zkEvent("case-p6", "ZK_PAYMENT_UPSERT", "zk_payment", payment(held)),
        zkEvent("case-p6", "ZK_PAYMENT_UPSERT", "zk_payment", payment(held)),
        zkEvent("case-p7", "ZK_COUPON_LEDGER_UPSERT", "zk_coupon_ledger",
                Json::obj({{"ledger_id", topUpID},
                           {"zk_id", C1},
                           {"kind", "topup"},
                           {"amount_min_units", "5000"},
                           {"created_at", "2026-02-01 00:00:00+00"}}))},
       {"projected", "projected", "projected"},
       "SELECT (SELECT count(*) FROM zk_coupon_ledger WHERE kind = 'topup' AND zk_id = '" + C1 +
           "'), balance FROM zk_coupons WHERE id = '" + C1 + "'",
       "1|0.000005000"},
      {"two block upserts of one signing time: the greater payer id wins in either order",
       {zkEvent("case-k4", "ZK_BLOCK_UPSERT", "zk_block", sameTime("CaseCouponA1")),
        zkEvent("case-k5", "ZK_BLOCK_UPSERT", "zk_block", sameTime("CaseCouponZ9")),
        zkEvent("case-k6", "ZK_BLOCK_UPSERT", "zk_block", sameTime("CaseCouponA0"))},
       {"projected", "projected", "projected"},
       "SELECT zk_id FROM zk_blocks WHERE block_id = '" + BLK2 + "'",
       "CaseCouponZ9"},
      {"an older subscription row raises the flags but keeps the newer deadline",
       {zkEvent("case-s1", "ZK_SUBSCRIPTION_UPSERT", "zk_subscription",
                subscription(0, "2026-03-02 00:00:00+00")),
        zkEvent("case-s2", "ZK_SUBSCRIPTION_UPSERT", "zk_subscription",
                subscription(1, "2026-03-01 00:00:00+00")),
        zkEvent("case-s3", "ZK_SUBSCRIPTION_UPSERT", "zk_subscription", subscription(1, ""))},
       {"projected", "projected", "zk_subscription_invalid_time:" + BLK2 + ":" + C1},
       "SELECT present_today, present_next, sign_deadline_at = '2026-03-02 01:00:00+00' FROM "
       "zk_block_subscriptions"
       " WHERE block_id = '" +
           BLK2 + "' AND zk_id = '" + C1 + "'",
       "1|1|t"},
      {"a newer subscription row lowers the flags and takes its deadline",
       {zkEvent("case-s4", "ZK_SUBSCRIPTION_UPSERT", "zk_subscription",
                subscription(0, "2026-03-03 00:00:00+00"))},
       {"projected"},
       "SELECT present_today, present_next, sign_deadline_at = '2026-03-03 01:00:00+00' FROM "
       "zk_block_subscriptions"
       " WHERE block_id = '" +
           BLK2 + "' AND zk_id = '" + C1 + "'",
       "0|0|t"},
      {"a billing event of no units is refused",
       {zkEvent("case-b6", "ZK_BILLING_EVENT_UPSERT", "zk_billing_event",
                [&] {
                  Json b = billing("pending_insufficient_funds", "hh3", "");
                  b["billing_event_id"] = "case-billing-3";
                  // Day, coupon and block stay those of case-billing-1, yet the reason expected is
                  // the amount.
                  b["amount_min_units"] = "0";
                  return b;
                }())},
       {"zk_billing_event_invalid_amount:case-billing-3"},
       "SELECT count(*) FROM zk_billing_events WHERE billing_event_id = 'case-billing-3'",
       "0"},
  };
  for (const auto& c : cases) {
    // All events of a case go in one request, so they are projected as one delivery and outcomes
    // are read only after the last. An event listed twice, like case-p6, thus shows one shared
    // outcome.
    applyOnB(c.events);
    for (size_t i = 0; i < c.events.size(); ++i)
      EXPECT_EQ(outcome(str(c.events[i], "event_id")), c.outcomes[i]) << c.name << " #" << i;
    EXPECT_EQ(b_->q(c.check), c.want) << c.name;
  }
}

// Money a relay cannot check stays out of its coupons: a peer's "adjustment"
// of a whole QOR is held as an open conflict, and when both relays have billed
// one block-day to different coupons, each keeps its own debit and holds the
// other's as a conflict, so no coupon pays a block-day twice on either relay.
TEST_F(ZKTwoRelays, UncheckableCreditsAndSecondDebitsOfABlockDayStayOut) {
  const std::string X = "MoneyCpnOnA1", Y = "MoneyCpnOnB1", BLK = "00000000000000e1", day = "2025-03-09";
  // Both relays get both coupons by plain inserts, which append no events, so a pull has nothing
  // to bring about them. The seed row of 5000 units matches the balance 0.000005, so a balance
  // rebuilt from the ledger starts from the same figure.
  for (Relay* r : {a_.get(), b_.get()}) {
    for (const auto& id : {X, Y})
      r->exec("INSERT INTO zk_coupons (id, public_key, balance, expires_at, created_at) VALUES ('" + id +
              "', 'pk-" + id +
              "', 0.000005, '2030-01-01 00:00:00+00', '2025-01-01 00:00:00+00');"
              "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES ('seed-" +
              id + "', '" + id + "', 'topup', 5000)");
  }
  // Each relay bills the block-day to the coupon it sees paying.
  auto bill = [&](Relay& r, const std::string& zk) -> std::string {
    ::setenv("RELAY_PUBLIC_URL", r.url.c_str(), 1);
    // The variable set above holds for the whole process and keeps the URL of the relay billed
    // last, so every call sets it again before it writes as r.
    meshd::zk::SQLZKBillingRepository repo(&*r.pool, r.peerID());
    auto e = meshd::zk::newZKBillingEvent(day, zk, BLK, "storage_block_day_v1", "1000",
                                          std::chrono::system_clock::now() + std::chrono::hours(24 * 365),
                                          r.peerID());
    auto applied = repo.ApplyBillingEvent(platform::Context().with_timeout(30s), e);
    EXPECT_TRUE(applied) << applied.error().message();
    // A pending billing event would also be a successful answer, but only a charged one writes the
    // debit this test needs.
    if (applied) EXPECT_TRUE(applied->Charged);
    // A billing event's id depends on its coupon, so the debits of X and Y get different ids. They
    // clash on the block and day, not on the ledger id.
    return meshd::zk::zkBillingLedgerID(e.BillingEventID);
  };
  const std::string debitOnA = bill(*a_, X);
  const std::string debitOnB = bill(*b_, Y);
  pullFromA();
  // The event's id is not known to the test, so it is looked up in A's log by the ledger row it
  // stands for.
  const std::string ledgerEventOfA = a_->q(
      "SELECT event_id FROM relay_sync_events WHERE event_type = 'ZK_COUPON_LEDGER_UPSERT' AND entity_id = "
      "'" +
      debitOnA + "'");
  // With an empty id the outcome query would match no event, and the next failure would not say
  // why.
  ASSERT_FALSE(ledgerEventOfA.empty());
  EXPECT_EQ(outcome(ledgerEventOfA), "zk_coupon_ledger_block_day_debited:" + debitOnA);
  EXPECT_EQ(b_->q("SELECT ledger_id, zk_id FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit'"
                  " AND billing_day = '" +
                  day + "' AND block_id = '" + BLK + "'"),
            debitOnB + "|" + Y);
  // X keeps its 5000 units, since A's debit was held back, and Y has paid B's own: 5000 - 1000 =
  // 4000 units, or 0.000004000.
  EXPECT_EQ(b_->q("SELECT id, balance FROM zk_coupons WHERE id IN ('" + X + "', '" + Y + "') ORDER BY id"),
            X + "|0.000005000;" + Y + "|0.000004000");

  // A peer's adjustment (and refund) of 10^9 units: nothing here can authorize it.
  for (const char* kind : {"adjustment", "refund"}) {
    const std::string id = std::string("peer-") + kind + "-1";
    applyOnB({zkEvent("case-" + id, "ZK_COUPON_LEDGER_UPSERT", "zk_coupon_ledger",
                      Json::obj({{"ledger_id", id},
                                 {"zk_id", Y},
                                 {"kind", kind},
                                 {"amount_min_units", "1000000000"},
                                 {"created_at", "2026-02-01 00:00:00+00"}}))});
    EXPECT_EQ(outcome("case-" + id), "zk_coupon_ledger_" + std::string(kind) + "_unverified:" + id);
  }
  // Balance and ledger are read side by side, so a credit that reached only one of them would
  // show: 0.000004 is the same 4000 units as the sum.
  EXPECT_EQ(b_->q("SELECT balance, (SELECT sum(amount_min_units) FROM zk_coupon_ledger WHERE zk_id = '" + Y +
                  "') FROM zk_coupons WHERE id = '" + Y + "'"),
            "0.000004000|4000");
}

// A peer's storage debit moves a coupon's money here only when B's own rows
// authorize it: the billing event it pays (for that coupon, block, day and
// amount), the price of a block-day, the coupon's coverage of the block on
// that day, and a balance that pays it. Every other debit stays an open
// conflict and the coupon's balance stays.
TEST_F(ZKTwoRelays, APeerDebitIsTakenOnlyWhenThisRelayAuthorizesIt) {
  const std::string day = "2025-03-09", rate = "storage_block_day_v1";
  const std::string P = "DebitCpnP001", R = "DebitCpnR001", Q = "DebitCpnQ001";
  // P keeps blocks 1 and 7 since January and block 3 until March 1st, R has
  // less than a block-day left, Q expired on March 5th.
  auto couponOnB = [&](const std::string& id, int64_t units, const std::string& expires) {
    // The cast to numeric matters: 5000 / 1000000000 in whole numbers would be 0. The seed row
    // holds the same units, so the balance and the ledger agree before the first debit.
    b_->exec("INSERT INTO zk_coupons (id, public_key, balance, expires_at, created_at) VALUES ('" + id + "', 'pk-" +
             id + "', " + std::to_string(units) + "::numeric / 1000000000, '" + expires +
             "', '2025-01-01 00:00:00+00');"
             "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES ('seed-" + id +
             "', '" + id + "', 'topup', " + std::to_string(units) + ")");
  };
  couponOnB(P, 5000, "2030-01-01 00:00:00+00");
  couponOnB(R, 500, "2030-01-01 00:00:00+00");
  couponOnB(Q, 5000, "2025-03-05 00:00:00+00");
  // The prefix has 15 characters, so n must be a single digit to give a block id of 16.
  auto block = [](int n) { return "00000000000000f" + std::to_string(n); };
  auto cover = [&](const std::string& zk, int n, const std::string& removed) {
    // removed is pasted in as SQL, either NULL or a literal with its own quotes.
    b_->exec("INSERT INTO zk_block_coverage (zk_id, block_id, first_seen_at, removed_at) VALUES ('" + zk + "', '" +
             block(n) + "', '2025-01-01 00:00:00+00', " + removed + ")");
  };
  cover(P, 1, "NULL");
  cover(P, 7, "NULL");
  cover(P, 3, "'2025-03-01 00:00:00+00'");
  // R covers block 5 and Q covers block 4, so their cases fail for the balance and the expiry and
  // not for a missing coverage row.
  cover(R, 5, "NULL");
  cover(Q, 4, "NULL");
  // A billing event as B holds it (its own or projected earlier): the id is
  // the one its fields give.
  auto billingEvent = [&](const std::string& zk, int n, const std::string& amount) {
    // The amount is part of the id, so an event of 2000 for a block is another one than that of
    // 1000. Asking again with the same values gives the same id, and ON CONFLICT keeps the row
    // already there.
    const std::string id = meshd::zk::zkBillingEventID(day, zk, block(n), rate, amount);
    b_->exec("INSERT INTO zk_billing_events (billing_event_id, billing_day, zk_id, block_id, rate_id,"
             " amount_min_units, status, selected_by_rule, payload_hash) VALUES ('" + id + "', '" + day + "', '" +
             zk + "', '" + block(n) + "', '" + rate + "', " + amount +
             ", 'pending_insufficient_funds', 'expires_at_desc_zk_id_asc', 'ph-" + id + "')"
             " ON CONFLICT DO NOTHING");
    return id;
  };
  // The ledger id and the source are free, so a case can name a billing event that does not exist
  // or belongs to another coupon.
  auto debit = [&](const std::string& ledgerID, const std::string& zk, int n, const std::string& source,
                   const std::string& amount) {
    return zkEvent("case-" + ledgerID, "ZK_COUPON_LEDGER_UPSERT", "zk_coupon_ledger",
                   Json::obj({{"ledger_id", ledgerID},
                              {"zk_id", zk},
                              {"kind", "storage_daily_debit"},
                              {"amount_min_units", amount},
                              {"source_event_id", source},
                              {"billing_day", day},
                              {"block_id", block(n)},
                              {"created_at", "2025-03-10 00:00:05+00"},
                              {"created_by_peer_id", "zk-case-peer"}}));
  };
  // Most cases break a single condition. The first has a billing event of 2000 that agrees with
  // the debit and a covered block, so the day's price alone stands against it. The one with
  // -10000000 also names block 6, which P does not cover, and still reports the missing billing
  // event. The billing rows are written while the table is built, so they are all there before the
  // first debit arrives.
  struct Case {
    const char* name;
    Json event;
    std::string outcome;
  } cases[] = {
      {"another amount than the day's rate", debit("dbt-rate", P, 7, billingEvent(P, 7, "2000"), "-2000"),
       "zk_coupon_ledger_debit_rate_mismatch:dbt-rate"},
      {"a block the coupon does not cover", debit("dbt-block", P, 2, billingEvent(P, 2, "1000"), "-1000"),
       "zk_coupon_ledger_debit_not_covered:dbt-block"},
      {"a block the coupon stopped covering before the day",
       debit("dbt-removed", P, 3, billingEvent(P, 3, "1000"), "-1000"),
       "zk_coupon_ledger_debit_not_covered:dbt-removed"},
      {"a day after the coupon expired", debit("dbt-expired", Q, 4, billingEvent(Q, 4, "1000"), "-1000"),
       "zk_coupon_ledger_debit_not_covered:dbt-expired"},
      {"more than the balance", debit("dbt-balance", R, 5, billingEvent(R, 5, "1000"), "-1000"),
       "zk_coupon_ledger_debit_over_balance:dbt-balance"},
      {"no billing event", debit("dbt-none", P, 1, "no-such-billing-event", "-1000"),
       "zk_coupon_ledger_debit_no_billing_event:dbt-none"},
      {"ten thousand block-day prices with no billing event",
       debit("dbt-huge", P, 6, "forged-event", "-10000000"), "zk_coupon_ledger_debit_no_billing_event:dbt-huge"},
      {"another coupon's billing event", debit("dbt-other", R, 1, billingEvent(P, 1, "1000"), "-1000"),
       "zk_coupon_ledger_debit_billing_event_mismatch:dbt-other"},
  };
  // Gives one entry per coupon as id=balance/ledger sum, for example 0.000005000/5000, so a debit
  // that changes one figure without the other is seen.
  const std::string balances =
      "SELECT string_agg(id || '=' || balance || '/' || (SELECT sum(amount_min_units) FROM zk_coupon_ledger l"
      " WHERE l.zk_id = z.id), ',' ORDER BY id) FROM zk_coupons z WHERE id IN ('" + P + "', '" + Q + "', '" + R +
      "')";
  const std::string before = b_->q(balances);
  EXPECT_EQ(before, P + "=0.000005000/5000," + Q + "=0.000005000/5000," + R + "=0.000000500/500");
  for (const auto& c : cases) {
    applyOnB({c.event});
    EXPECT_EQ(outcome(str(c.event, "event_id")), c.outcome) << c.name;
    // Compared after every case and not just at the end, so the failure names the debit that moved
    // money.
    EXPECT_EQ(b_->q(balances), before) << c.name;
  }
  EXPECT_EQ(b_->q("SELECT count(*) FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit' AND zk_id IN ('" + P +
                  "', '" + Q + "', '" + R + "')"),
            "0");

  // The debit B's rows authorize is taken, once; replayed with the amount
  // written otherwise it is a conflict.
  const std::string paid = billingEvent(P, 1, "1000");
  // This is the billing event that R's refused debit named before. The refusal must not have used
  // it up, or P's rightful debit would fail here.
  applyOnB({debit("dbt-good", P, 1, paid, "-1000")});
  EXPECT_EQ(outcome("case-dbt-good"), "projected");
  // Both repeat the ledger id dbt-good, one with identical fields and one with the amount spelled
  // -01000. The new event ids make B project them instead of dropping them as events it has.
  Json again = debit("dbt-good", P, 1, paid, "-1000"), other = debit("dbt-good", P, 1, paid, "-01000");
  again["event_id"] = "case-dbt-good-again";
  other["event_id"] = "case-dbt-good-01000";
  applyOnB({again, other});
  EXPECT_EQ(outcome("case-dbt-good-again"), "projected");
  EXPECT_EQ(outcome("case-dbt-good-01000"), "zk_coupon_ledger_conflict:dbt-good");
  // Three debits of 1000 arrived and one was taken: P goes from 5000 to 4000 units, while Q and R
  // stay as they were.
  EXPECT_EQ(b_->q(balances), P + "=0.000004000/4000," + Q + "=0.000005000/5000," + R + "=0.000000500/500");
}

// ---- with the background workers on ----------------------------------------

TEST(ZKTwoRelaysWorking, ReplayRepairAndReconciliation) {
  // This test has relays of its own, because the workers write at any time and would upset the
  // exact row checks of the shared pair.
  Relay a("zk_work_", "a", 0xb1), b("zk_work_", "b", 0xb2);
  for (Relay* r : {&a, &b}) {
    ASSERT_TRUE(r->database());
    certifiedNetworkRows(*r, a, {&a, &b}, kAlice);
  }
  // A holds ZK rows that were written before events existed: a coupon with a
  // payment of a transfer both relays hold, a signed block and a billing event.
  CouponKey key(0x35);
  const std::string zk = "BackfillCpn1", hash = std::string(62, '0') + "c1";
  // B gets the transfer before it starts, so the replayed payment can be projected without a
  // conflict. The later part of the test leaves this out on purpose.
  for (Relay* r : {&a, &b}) transfer(*r, hash, 9000, "zk01" + zk);
  // Plain inserts leave the rows without events, the state the replay is for. The public key is
  // that of a real CouponKey, since the same coupon signs a block list further down. 9000 units in
  // the ledger match the balance 0.000009.
  a.exec(
      "INSERT INTO zk_coupons (id, public_key, public_key_algorithm, crypto_profile, balance, created_at, "
      "expires_at)"
      " VALUES ('" +
      zk + "', '" + key.pub() +
      "', 'ML-DSA-65', 'qor-pq-v1', 0.000009, now() - interval '1 day',"
      " now() + interval '100 days');"
      "INSERT INTO zk_payments (zk_id, tx_hash, amount, created_at) VALUES ('" +
      zk + "', decode('" + hash +
      "', 'hex'), 0.000009, now() - interval '1 hour');"
      "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, created_at) VALUES ('" +
      meshd::zk::zkTopUpLedgerID(zk, hash) + "', '" + zk +
      "', 'topup', 9000, now() - interval '1 hour');"
      "INSERT INTO zk_block_subscriptions (block_id, zk_id, present_today, present_next, last_signed_at,"
      " sign_deadline_at, created_at) VALUES ('" +
      B1 + "', '" + zk +
      "', 1, 1, now() - interval '1 hour',"
      " now(), now() - interval '1 hour');"
      "INSERT INTO zk_blocks (block_id, zk_id, signed_at, expires_at) VALUES ('" +
      B1 + "', '" + zk + "', now() - interval '1 hour', now());");
  // With the rows above this is 1 + 1 + 1 + 1 + 1 * 2 = 6. The check takes one off, because the
  // two subscription events coincide, and so expects 5 events.
  const std::string rowsBefore =
      "SELECT (SELECT count(*) FROM zk_coupons) + (SELECT count(*) FROM zk_payments) +"
      " (SELECT count(*) FROM zk_coupon_ledger) + (SELECT count(*) FROM zk_blocks) +"
      " (SELECT count(*) FROM zk_block_subscriptions) * 2";
  // Intervals of one second let every worker run many times within the limits of eventually().
  // These values replace the zeros that relayEnv() sets.
  const std::map<std::string, std::string> working = {
      {"RELAY_SYNC_EVENT_WORKER_ENABLED", "1"},        {"RELAY_SYNC_EVENT_WORKER_INTERVAL", "1s"},
      {"RELAY_SYNC_EVENT_MAINTENANCE_INTERVAL", "1s"}, {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "1"},
      {"RELAY_SYNC_OBSERVABILITY_INTERVAL", "1s"},     {"RELAY_SYNC_REMOTE_CHECKSUM_FRESH", "1"},
      {"RELAY_SYNC_CHECKSUM_FORCE_MIN_INTERVAL", "1s"}};
  for (Relay* r : {&a, &b}) ASSERT_TRUE(r->start(relayEnv(working)));

  // The replay: one event per row (a subscription twice, once per replay), and
  // each marker once, also after a restart.
  const std::string zkEvents =
      "SELECT count(*) FROM relay_sync_events WHERE origin_node_id = '" + a.peerID() +
      "' AND payload_canonical_json->>'source' = 'zk' AND event_type NOT LIKE '%BACKFILL%'";
  const std::string markers =
      "SELECT event_type, count(*) FROM relay_sync_events WHERE event_type LIKE"
      " 'ZK_%BACKFILL_COMPLETE' AND origin_node_id = '" +
      a.peerID() + "' GROUP BY 1 ORDER BY 1";
  // Each marker must appear exactly once; a replay that ran again would show a count of 2.
  const std::string wantMarkers = "ZK_BACKFILL_COMPLETE|1;ZK_SUBSCRIPTION_BACKFILL_COMPLETE|1";
  ASSERT_TRUE(eventually([&] { return a.q(markers) == wantMarkers; })) << a.q(markers) << "\n"
                                                                       << a.node->log();
  // The two replays' subscription events are one event: ids are content digests.
  EXPECT_EQ(a.q(zkEvents), std::to_string(std::stoi(a.q(rowsBefore)) - 1));
  // The node is stopped before it is started again on the same database, so the markers already
  // stored are what must hold back a second replay.
  a.node.reset();
  ASSERT_TRUE(a.start(relayEnv(working)));
  // A's own events: B's markers may reach A's log at any time.
  const std::string ownEvents = "SELECT count(*) FROM relay_sync_events WHERE origin_node_id = '" + a.peerID() + "'";
  const std::string afterRestart = a.q(ownEvents);
  // Three seconds cover several worker intervals, enough for a repeated replay to show in the
  // counts below.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(a.q(markers), wantMarkers);
  EXPECT_EQ(a.q(ownEvents), afterRestart);

  // B pulls the replayed rows by itself.
  ASSERT_TRUE(eventually([&] { return zkRowsOf(b) == zkRowsOf(a); })) << zkRowsOf(b) << "\n" << zkRowsOf(a);

  // A live top-up whose transfer reaches B only later: B refuses the payment
  // until the transfer is there, and repair then credits it once.
  const std::string late = std::string(62, '0') + "c2";
  transfer(a, late, 1000, "zk01" + zk);
  creditTopUp(a, zk, late);
  // The reason carries the transfer's hash, so a conflict of another payment is not counted.
  const std::string paymentConflict =
      "SELECT count(*) FROM relay_sync_conflicts WHERE status = 'open' AND reason = "
      "'zk_payment_transfer_missing:" +
      late + "'";
  // Waiting for the refusal shows that the payment event came before the transfer. Without this
  // step the transfer could win the race, and the repair would not be tested.
  ASSERT_TRUE(eventually([&] { return b.q(paymentConflict) == "1"; })) << b.node->log();
  EXPECT_EQ(b.q("SELECT balance FROM zk_coupons WHERE id = '" + zk + "'"), "0.000009000");
  // Only the transfer is added; the test does not send the payment again, so B has to take up the
  // refused event by itself.
  transfer(b, late, 1000, "zk01" + zk);
  // The balance goes from 9000 to 10000 units, that is 0.000010000. A second credit would give
  // 0.000011000, and the comparison of all rows below would fail.
  ASSERT_TRUE(eventually([&] {
    return b.q("SELECT balance FROM zk_coupons WHERE id = '" + zk + "'") == "0.000010000";
  })) << b.node->log();
  EXPECT_TRUE(eventually([&] { return b.q(paymentConflict) == "0"; }));
  EXPECT_TRUE(eventually([&] { return zkRowsOf(b) == zkRowsOf(a); })) << zkRowsOf(b) << "\n" << zkRowsOf(a);

  // A signing on A, then B's block rows tampered: the checksums disagree until
  // B's reconciliation has replayed the coupon's newest signing.
  ASSERT_EQ(signList(a, zk, {B1, B2}, key.sign(zk, {B1, B2})).status, 200);
  // B must be level before its rows are changed; otherwise a late pull of this signing could write
  // over the tampering and hide it.
  ASSERT_TRUE(eventually([&] { return zkRowsOf(b) == zkRowsOf(a); })) << zkRowsOf(b) << "\n" << zkRowsOf(a);
  // Clears the payer of every block but deletes the subscriptions of B2 alone, so the repair has
  // to both correct rows and bring missing ones back.
  b.exec("UPDATE zk_blocks SET zk_id = NULL; DELETE FROM zk_block_subscriptions WHERE block_id = '" + B2 +
         "'");
  // Makes sure the tampering shows in the checksum, the difference the reconciliation is meant to
  // settle.
  EXPECT_NE(domainChecksum(a, "zk_blocks").hash, domainChecksum(b, "zk_blocks").hash);
  // Waits for the relay's own log text, so a change to that message has to be made here as well.
  // The rows are checked afterwards, since the message alone does not show that they are right
  // again.
  ASSERT_TRUE(b.node->wait_log("zk block snapshot reconciliation completed", 90s)) << b.node->log();
  ASSERT_TRUE(eventually([&] { return zkRowsOf(b) == zkRowsOf(a); })) << zkRowsOf(b) << "\n" << zkRowsOf(a);
  expectSameChecksums(a, b);
}

}  // namespace
}  // namespace meshd_test
