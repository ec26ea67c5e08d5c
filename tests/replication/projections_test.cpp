// Replicated tables between two running relays A and B, each over its own
// database: block key bindings and delegated spend rules reach B by pull and
// are projected there, with the conflicts and replays that must not change
// B's rows; converged relays report equal checksums; and A's peer discovery
// and block availability reads, with a stand-in relay C among A's peers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/replication/checksums.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"
#include "support/fake_peer.h"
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

// A value that cannot be encoded yields a fixed marker instead of an error, so the result can go
// straight into a request body or a failure message.
std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

// Microseconds since the epoch. Callers read it once and keep the value, because the same number
// goes into the request and under its signature.
int64_t nowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A copy without the readiness records' cache entries, which change between two reads.
Json withoutCacheEntries(const Json& v) {
  // Arrays and objects are rebuilt recursively, so a "cache" key is dropped at any depth:
  // {"a":[{"cache":1,"b":2}]} becomes {"a":[{"b":2}]}. Other values are returned as they are.
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v.as_array()) out.push_back(withoutCacheEntries(item));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  for (const auto& [k, item] : v.as_object())
    if (k != "cache") out[k] = withoutCacheEntries(item);
  return out;
}

// The relays, their databases and C are static and live for the whole suite, so rows written by
// one test are still there in the next. Each test therefore uses its own block ids and wallet
// seeds, and removes rows that would disturb a later one.
class ProjectionTwoRelays : public ::testing::Test {
 protected:
  // Order matters here. C starts first because its base URL goes into A's database, and both
  // databases are filled before either relay runs. An early return leaves the reason in started_,
  // which SetUp then reports.
  static void SetUpTestSuite() {
    a_ = std::make_unique<Relay>("sync_projection_", "a", 0x91);
    b_ = std::make_unique<Relay>("sync_projection_", "b", 0x92);
    c_ = std::make_unique<FakePeer>();
    if (!c_->started()) {
      started_ = ::testing::AssertionFailure() << c_->error();
      return;
    }
    for (Relay* r : {a_.get(), b_.get()}) {
      started_ = r->database();
      if (!started_) return;
      certifiedNetworkRows(*r, *a_, {a_.get(), b_.get()}, alice_);
    }
    // C is known to A only, as a registered relay.
    a_->exec(
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
        "base_url,"
        " status, challenge_status) VALUES ('sync_projection_c', 'relay', '" +
        std::string(32, 'O') + "', '" + std::string(32, 'O') + "', 'k', '" + c_->baseURL() +
        "/', 'active', 'verified')");
    for (Relay* r : {a_.get(), b_.get()}) {
      // The long cache lifetime lets the discovery test probe C once and then read its readiness
      // from the cache for the rest of the test.
      started_ = r->start({{"RELAY_WALLET_WRITE_PEER_CACHE_TTL", "10m"}});
      if (!started_) return;
    }
  }
  // C goes last, so the address A holds for it stays served until both relays are gone.
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
    c_.reset();
  }
  // started_ begins as a failure and turns into a success only through the setup steps, so after a
  // broken setup each test stops here with the stored message.
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  // Headers passed in replace the default ones rather than adding to them. The body is encoded
  // here with text(), so a caller that signs its body must sign text() of the same value.
  static Answer post(Relay& r, const std::string& path, const Json& body, const Headers& h = {}) {
    Headers headers = h.empty() ? Headers{{"Content-Type", "application/json"}} : h;
    return r.node->request("POST", path, text(body), headers);
  }
  // B is the one that pulls, naming A by its peer id. The status check is an EXPECT because a
  // gtest ASSERT cannot be used in a function that returns a value.
  static Json pullFromA() {
    auto r = pullThatRan(*b_->node, text(Json::obj({{"peer_id", a_->peerID()}})));
    EXPECT_EQ(r.status, 200) << r.body;
    return parseBody(r);
  }
  // A failed ASSERT leaves only this helper, not the calling test, which goes on with the failure
  // recorded.
  static void bind(Relay& r, const std::string& blockID, const std::string& key) {
    auto a = post(r, "/block/bind", Json::obj({{"block_id", blockID}, {"pub_key", key}}));
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // A rule of alice for the delegate, created on A; its id.
  static int64_t createRule(const TestWallet& delegate) {
    const int64_t created = nowMicro();
    Json body =
        Json::obj({{"wallet_id", alice_.walletID},
                   {"delegate_pubkey", delegate.signKey},
                   {"created", created},
                   {"creation_signature", "pending"},
                   {"permissions", Json::obj({{"can_transfer", true}})},
                   {"limits", Json::obj({{"daily_limit", 1000}})}});
    // The signature is computed from the finished body and then replaces the "pending"
    // placeholder, so a new field has to be added above this line.
    body["creation_signature"] = meshd::wallets::test_support::dsrCreationSignature(alice_, body);
    auto a = post(*a_, "/wallet/dsr/create", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return meshd::frame::relayInt(member(parseBody(a), "dsr_id"));
  }
  static void setRuleStatus(int64_t id, const std::string& status) {
    const int64_t updated = nowMicro();
    // The signed text is wallet, id, status and time joined by "|", for example
    // "<wallet>|7|paused|1700000000000000". The time must equal the "updated" field sent beside
    // it.
    Json body = Json::obj({{"wallet_id", alice_.walletID},
                           {"dsr_id", id},
                           {"status", status},
                           {"updated", updated},
                           {"signature", alice_.signDigestOf(alice_.walletID + "|" + std::to_string(id) +
                                                             "|" + status + "|" + std::to_string(updated))}});
    auto a = post(*a_, "/wallet/dsr/update-status", body);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // The domain checksums a relay computes over its own database.
  static meshd::replication::relayChecksum domainChecksum(Relay& r, const std::string& domain) {
    // The checksum code is called directly in the test process, on an App given nothing but a pool
    // to the relay's database. If the pool cannot be made, a failure is recorded and an empty
    // checksum is returned.
    meshd::frame::App app;
    auto pool = platform::db::Pool::create(r.dbURL);
    EXPECT_TRUE(pool) << pool.error().message();
    if (!pool) return {};
    app.pool = std::move(*pool);
    return meshd::replication::relayDomainChecksum(app, platform::Context().with_timeout(30s),
                                                   meshd::replication::relayChecksumDomains().at(domain));
  }

  static std::unique_ptr<Relay> a_, b_;
  static std::unique_ptr<FakePeer> c_;
  static ::testing::AssertionResult started_;
  // The wallet that owns and signs the delegated spend rules; it is also passed in when both
  // databases are filled.
  static const TestWallet alice_;
};
std::unique_ptr<Relay> ProjectionTwoRelays::a_;
std::unique_ptr<Relay> ProjectionTwoRelays::b_;
std::unique_ptr<FakePeer> ProjectionTwoRelays::c_;
::testing::AssertionResult ProjectionTwoRelays::started_ = ::testing::AssertionFailure();
const TestWallet ProjectionTwoRelays::alice_ = testWallet(0x61);

TEST_F(ProjectionTwoRelays, BlockBoundOnAIsBoundOnBUnlessBBoundItOtherwise) {
  const std::string key = testWallet(0x62).signKey, other = testWallet(0x63).signKey;
  // The key is read as its md5, which keeps the compared text short. A query without a matching
  // row gives an empty string.
  const std::string row =
      "SELECT id, md5(pub_key), pub_key_algorithm, crypto_profile FROM blocks_pubkey WHERE id = ";
  bind(*a_, "0a000000000000b1", key);
  EXPECT_EQ(b_->q(row + "'0a000000000000b1'"), "");
  // B's worker, woken by A, may take the event before this pull does: what
  // counts is B's state after it, not which pull projected it.
  const std::string projected =
      "SELECT count(*) FILTER (WHERE applied_at IS NOT NULL) FROM relay_sync_events"
      " WHERE entity_type = 'block_pubkey' AND entity_id = ";
  Json pulled = pullFromA();
  // Only events with applied_at set are counted, so an event that is absent or stored but not
  // applied gives "0", and a binding projected from two events would give "2".
  EXPECT_EQ(b_->q(projected + "'0a000000000000b1'"), "1") << text(pulled);
  EXPECT_EQ(b_->q(row + "'0a000000000000b1'"), a_->q(row + "'0a000000000000b1'"));
  // Two missing rows would also compare equal above, so this makes sure there is a row at all.
  EXPECT_NE(b_->q(row + "'0a000000000000b1'"), "");

  // B binds the id first with another key; A's binding then reaches B as a conflict.
  bind(*b_, "0a000000000000b2", other);
  bind(*a_, "0a000000000000b2", key);
  pulled = pullFromA();
  EXPECT_EQ(b_->q("SELECT md5(pub_key) FROM blocks_pubkey WHERE id = '0a000000000000b2'"),
            b_->q("SELECT md5('" + other + "')"));
  // The origin filter picks A's event, since B has bound the same id itself. The expected text
  // reads: conflict reason with the block id, conflict still open, and event not applied.
  EXPECT_EQ(b_->q("SELECT c.reason, c.status, e.applied_at IS NULL FROM relay_sync_conflicts c"
                  " JOIN relay_sync_events e ON e.event_id = c.event_id"
                  " WHERE e.entity_type = 'block_pubkey' AND e.entity_id = '0a000000000000b2'"
                  " AND e.origin_node_id = '" +
                  a_->peerID() + "'"),
            "block_pubkey_conflict:0a000000000000b2|open|t");
  // The relays' key checksums tell the divergence.
  EXPECT_NE(domainChecksum(*a_, "wallet_pubkeys").hash, domainChecksum(*b_, "wallet_pubkeys").hash);
  // The two keys for this id would keep the relays' wallet_pubkeys checksums apart, and the
  // convergence test below needs them equal.
  for (Relay* r : {a_.get(), b_.get()}) r->exec("DELETE FROM blocks_pubkey WHERE id = '0a000000000000b2'");
}

TEST_F(ProjectionTwoRelays, RuleRevokedOnAStaysRevokedOnBWhenItsCreationArrivesAgain) {
  const int64_t id = createRule(testWallet(0x64));
  // createRule returns a number even when its request failed, so the id is checked before it is
  // used in queries.
  ASSERT_GT(id, 0);
  setRuleStatus(id, "revoked");
  const std::string rule =
      "SELECT wallet_id, status, updated, can_transfer, daily_limit FROM delegated_spend_rules"
      " WHERE id = " +
      std::to_string(id);
  // This pull has to bring over both the creation and the later status change, as B has neither
  // from its own clients.
  pullFromA();
  EXPECT_EQ(b_->q(rule), a_->q(rule));
  EXPECT_EQ(b_->q("SELECT status FROM delegated_spend_rules WHERE id = " + std::to_string(id)), "revoked");

  // A hands the creation event to B once more.
  auto exported = a_->node->request("GET", "/network/relay/sync/export?cursor_event_id=&limit=500");
  ASSERT_EQ(exported.status, 200) << exported.body;
  Json creation;
  const Json page = parseBody(exported);
  // The creation must lie in this one page of at most 500 events, as no further page is read.
  // Event entity ids are strings, so the numeric id is converted before comparing. Without a
  // match, creation stays null and the check below stops the test.
  for (const Json& e : member(page, "events").as_array()) {
    if (member(e, "event_type") == Json("WALLET_DSR_CREATE") &&
        member(e, "entity_id") == Json(std::to_string(id)))
      creation = e;
  }
  ASSERT_TRUE(creation.is_object()) << member(page, "count").is_null();
  const std::string path = "/network/relay/sync/apply";
  Json body = Json::obj({{"events", Json::arr({creation})}});
  // The headers are signed as A for B over this path and text(body), the same encoding that post
  // sends.
  auto applied = post(*b_, path, body, signedPeerHeaders(*a_, *b_, path, text(body)));
  ASSERT_EQ(applied.status, 200) << applied.body;
  Json summary = member(parseBody(applied), "summary");
  // B already holds the event, yet it is counted as projected too. The replay thus goes through
  // the projection again, and the unchanged row below shows that an old creation does not bring a
  // revoked rule back.
  EXPECT_EQ(text(member(summary, "existing")), "1") << applied.body;
  EXPECT_EQ(text(member(summary, "projected")), "1") << applied.body;
  EXPECT_EQ(b_->q(rule), a_->q(rule));
  EXPECT_EQ(b_->q("SELECT status FROM delegated_spend_rules WHERE id = " + std::to_string(id)), "revoked");
}

TEST_F(ProjectionTwoRelays, ConvergedRelaysReportTheSameChecksumPerDomain) {
  bind(*a_, "0a000000000000c1", testWallet(0x65).signKey);
  bind(*a_, "0a000000000000c2", testWallet(0x66).signKey);
  const int64_t id = createRule(testWallet(0x67));
  setRuleStatus(id, "paused");
  pullFromA();
  // Replicated domains, and those whose tables neither relay has yet.
  for (const char* domain : {"wallet_pubkeys", "delegated_spend_rules", "delegated_spend_usage", "zk_coupons",
                             "zk_blocks", "zk_coupon_ledger", "market_registry", "service_registry"}) {
    auto onA = domainChecksum(*a_, domain), onB = domainChecksum(*b_, domain);
    EXPECT_EQ(onA.rowCount, onB.rowCount) << domain;
    EXPECT_EQ(onA.hash, onB.hash) << domain;
    // Equal hashes would prove little if both were empty; 64 characters is the length of a SHA-256
    // in hex.
    EXPECT_EQ(onA.hash.size(), 64u) << domain;
  }
  // Lower bounds, because earlier tests in the suite leave bindings and rules behind; this test
  // alone adds two bindings and one rule.
  EXPECT_GE(domainChecksum(*b_, "wallet_pubkeys").rowCount, 2);
  EXPECT_GE(domainChecksum(*b_, "delegated_spend_rules").rowCount, 1);
  // Neither relay has usage rows: the domain hashes its one empty table.
  EXPECT_EQ(domainChecksum(*b_, "delegated_spend_usage").hash,
            platform::crypto::sha256Hex("delegated_spend_usage:0:d41d8cd98f00b204e9800998ecf8427e"));
}

TEST_F(ProjectionTwoRelays, PeerDiscoveryListsThePeersAndProbesOnlyWhenAsked) {
  // Counts the status requests C has received since it started. The count is not reset, so the
  // checks below compare totals.
  auto statusProbes = [] {
    int n = 0;
    for (const auto& r : c_->requests()) n += r.path == "/network/relay/wallet-write/status" ? 1 : 0;
    return n;
  };
  c_->answerAlways(
      {200, {{"Content-Type", "application/json"}}, R"({"ok":true,"wallet_transfer_ready":true})"});
  auto root = a_->node->request("GET", "/peer/");
  auto list = a_->node->request("GET", "/peer/list");
  ASSERT_EQ(root.status, 200) << root.body;
  ASSERT_EQ(list.status, 200) << list.body;
  Json doc = parseBody(root);
  EXPECT_EQ(text(withoutCacheEntries(doc)), text(withoutCacheEntries(parseBody(list))));
  EXPECT_EQ(member(doc, "capabilities"),
            Json::arr({"peer_discovery", "wallet_write_status", "governance_auto_finalize_v1",
                       "governance_config_events_v1"}));
  EXPECT_EQ(member(doc, "runtime"), Json("meshd"));
  EXPECT_EQ(member(doc, "wallet_transfer_ready"),
            member(member(doc, "wallet_write"), "wallet_transfer_ready"));
  // C's row was inserted with a trailing slash, and the listed base_url must match it exactly.
  const std::string cURL = c_->baseURL() + "/";
  std::map<std::string, Json> rows;
  for (const Json& row : member(doc, "peer_capabilities").as_array())
    rows[meshd::frame::relayString(member(row, "base_url"))] = row;
  // Rows are keyed by URL, so a size of three means three different peers. The contains checks
  // come before rows[...], which would otherwise insert an empty row for a missing URL.
  ASSERT_EQ(rows.size(), 3u) << root.body;
  for (const auto& url : {a_->url, b_->url, cURL}) ASSERT_TRUE(rows.contains(url)) << url << " " << root.body;
  EXPECT_TRUE(member(rows[a_->url], "wallet_write").is_object());
  for (const auto& url : {b_->url, cURL}) {
    EXPECT_TRUE(member(rows[url], "wallet_transfer_ready").is_null()) << url;
    // find tells an absent key from one that is present with a null value: an unprobed peer has a
    // null readiness but no wallet_write key.
    EXPECT_EQ(rows[url].find("wallet_write"), nullptr) << url;
  }
  EXPECT_EQ(statusProbes(), 0);
  // "fresh" by itself does not cause a probe, so C's count stays at zero.
  auto on = a_->node->request("GET", "/peer/?fresh=on");
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(statusProbes(), 0);

  // Asked for, every peer but A itself is probed; C answers ready. A probe
  // that a loaded machine did not start within the request's deadline leaves
  // the row unknown, so ask again until C's row is filled.
  auto cRow = [&](const Json& doc) {
    // Gives null when the list or C's row is missing, which lets the loop below start from an
    // empty document.
    const Json& rows = member(doc, "peer_capabilities");
    if (!rows.is_array()) return Json();
    for (const Json& row : rows.as_array())
      if (member(row, "base_url") == Json(cURL)) return row;
    return Json();
  };
  Json probedDoc;
  // The first pass always sends a request, since probedDoc is still null. After 20 tries without
  // an answer from C, the checks below fail.
  for (int i = 0; i < 20 && !member(cRow(probedDoc), "wallet_write").is_object(); ++i) {
    auto probed = a_->node->request("GET", "/peer/list?probe=yes");
    ASSERT_EQ(probed.status, 200) << probed.body;
    probedDoc = parseBody(probed);
  }
  const Json c = cRow(probedDoc);
  EXPECT_EQ(member(c, "wallet_transfer_ready"), Json(true)) << text(c);
  EXPECT_EQ(member(c, "capabilities"), Json::arr({"wallet_transfer", "wallet_write"}));
  EXPECT_EQ(member(member(c, "wallet_write"), "base_url"), Json(cURL));
  // Once C answered, its record is cached: no further request reaches it.
  const int probes = statusProbes();
  EXPECT_GE(probes, 1);
  // The expected list comes from the probed document, not from fixed URLs, so it holds whether or
  // not A and B are ready. It keeps the row order because the comparison is on text.
  Json expectReady = Json::array();
  for (const Json& row : member(probedDoc, "peer_capabilities").as_array())
    if (member(row, "wallet_transfer_ready") == Json(true)) expectReady.push_back(member(row, "base_url"));

  // The wallet-write switch narrows "peers" to the ready ones, from the cache now.
  for (const char* query :
       {"?wallet_write=TRUE", "?wallet_write=&write_ready=1", "?capability=wallet_transfer"}) {
    auto narrowed = a_->node->request("GET", std::string("/peer/") + query);
    ASSERT_EQ(narrowed.status, 200) << query;
    Json n = parseBody(narrowed);
    EXPECT_EQ(text(member(n, "peers")), text(expectReady)) << query;
    // Only "peers" is narrowed; the capability rows still cover all three relays.
    EXPECT_EQ(member(n, "peer_capabilities").size(), 3u) << query;
  }
  // "yes" turns on probe but not wallet_write, so the list stays whole.
  auto notNarrowed = a_->node->request("GET", "/peer/?wallet_write=yes");
  EXPECT_EQ(member(parseBody(notNarrowed), "peers").size(), 3u) << notNarrowed.body;
  EXPECT_EQ(statusProbes(), probes);
}

TEST_F(ProjectionTwoRelays, BlockAvailabilityAnswersForAnyBlockID) {
  // The vote from store-2 is inserted last and is a minute newer, and its signature is empty; the
  // checks on order and signature_present rest on this.
  a_->exec(
      "INSERT INTO data_availability_certificates (certificate_id, block_id, entry_hash, size_bytes)"
      " VALUES ('cert-abc', 'abc', 'e1', 42);"
      "INSERT INTO data_availability_votes (block_id, storage_node, entry_hash, vote, signature, created_at)"
      " VALUES ('abc', 'store-1', 'e1', 'available', 'sig', now() - interval '1 minute'),"
      " ('abc', 'store-2', 'e1', 'missing', '', now())");
  auto abc = a_->node->request("GET", "/block/abc/availability");
  ASSERT_EQ(abc.status, 200) << abc.body;
  Json doc = parseBody(abc);
  EXPECT_EQ(member(doc, "ok"), Json(true));
  EXPECT_EQ(member(doc, "schema"), Json("orvek.relay.block.availability.v1"));
  EXPECT_EQ(member(doc, "block_id"), Json("abc"));
  ASSERT_EQ(member(doc, "certificates").size(), 1u) << abc.body;
  EXPECT_EQ(member(member(doc, "certificates").as_array()[0], "certificate_id"), Json("cert-abc"));
  ASSERT_EQ(member(doc, "storage_votes").size(), 2u) << abc.body;
  // Votes come newest first, so store-2 is at index 0 and store-1 at index 1.
  const Json& newest = member(doc, "storage_votes").as_array()[0];
  EXPECT_EQ(member(newest, "storage_node"), Json("store-2"));
  EXPECT_EQ(member(newest, "signature_present"), Json(false));
  // The answer says only whether a signature exists and leaves the signature itself out.
  EXPECT_EQ(newest.find("signature"), nullptr);
  EXPECT_EQ(member(member(doc, "storage_votes").as_array()[1], "signature_present"), Json(true));

  // The id is everything between "/block/" and "/availability", slashes included. A block without
  // certificates or votes gets 200 with empty arrays, not 404.
  auto nested = a_->node->request("GET", "/block/a/b/availability");
  ASSERT_EQ(nested.status, 200) << nested.body;
  EXPECT_EQ(member(parseBody(nested), "block_id"), Json("a/b"));
  EXPECT_EQ(member(parseBody(nested), "certificates"), Json::array());
  EXPECT_EQ(member(parseBody(nested), "storage_votes"), Json::array());

  auto info = a_->node->request("GET", "/block/abc/info");
  EXPECT_EQ(info.status, 404);
  EXPECT_EQ(parseBody(info), Json::obj({{"ok", false}, {"error", "unknown block read endpoint"}}));
}

}  // namespace
}  // namespace meshd_test
