// POST /wallet/transfer/multiple of a running meshd with production finality,
// with transfers signed by wallet keys made by lattix: one certificate for the
// list, the same body again as a full duplicate, the refusals that apply
// nothing, and the published batch applied on a second node's database,
// where each client signature is checked again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/timefmt.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/peer_batch_apply.h"
#include "meshd/ledger/state.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/traffic.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/db/testing/testing.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/json_text.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using platform::json::Json;

using meshd::frame::test_support::dbTestContext;

using meshd::frame::unixNowMicro;

using json_text::text;

// Signs transfers with test wallets, posts them as lists to a running node and checks both the
// answers and the rows left in its database. The whole suite shares one node and one database,
// seeded with wallet keys, a minted balance, a network configuration and a genesis certificate.
// The first test compares absolute counts and balances, so it has to run before the last one adds
// transfers; the refusal tests compare the state before and after instead. This URL is the node's
// identity throughout: its public URL, the sole validator, and the peer's record of where the
// batch came from.
const std::string kSelf = "https://relay-a.example/";

class BatchRoute : public ::testing::Test {
 protected:
  // The order matters. The wallets come first because the SQL is built from them, the key file
  // must be written before the node that is given its path starts, and the rows go in once the
  // database is up.
  static void SetUpTestSuite() {
    alice_ = std::make_unique<TestWallet>(testWallet(11));
    bob_ = std::make_unique<TestWallet>(testWallet(12));
    carol_ = std::make_unique<TestWallet>(testWallet(13));
    db_ = std::make_unique<MeshdDbFixture>();
    // The node key the relay certifies with; a peer holds its public half.
    nodeKey_ = std::make_unique<meshd::traffic::NodeSigningKey>(
        std::move(*meshd::traffic::nodeKeyFromSeed(std::vector<uint8_t>(32, 0x4b))));
    // The process id in the name keeps test runs at the same time from overwriting each other's
    // key file.
    keyFile_ = (std::filesystem::temp_directory_path() /
                ("batch_route_node_" + std::to_string(::getpid()) + ".pem"))
                   .string();
    // Written from the same 32 bytes as nodeKey_, so the public key given to the peer later
    // matches the key this node signs with. The temporary stream closes at the end of the
    // statement, so the file is complete before the start.
    std::ofstream(keyFile_) << *meshd::traffic::encodeNodeKeyPEM(std::vector<uint8_t>(32, 0x4b));
    started_ = db_->start("batch_route", {{"RELAY_PUBLIC_URL", kSelf},
                                          {"RELAY_NODE_PRIVATE_KEY_FILE", keyFile_},
                                          {"LATTIX_PATH", LATTIX_BINARY_PATH},
                                          {"RELAY_LEDGER_PRODUCTION_FINALITY", "1"},
                                          {"RELAY_LEDGER_CERTIFIED_WRITES", "1"},
                                          {"RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1"},
                                          {"RELAY_LEDGER_QUORUM_REQUIRED", "1"}});
    // Nothing can be seeded without a database; SetUp then fails each case with the stored
    // message.
    if (!started_) return;
    // The mint of 100000000000 units is 100 with nine decimals, far more than all the tests send.
    // The genesis row takes height 1, so the first batch is expected at height 2.
    db_->exec(walletsSQL() + "INSERT INTO minting (receiver, amount) VALUES ('" + alice_->walletID +
              "', 100000000000);" + configSQL() +
              // The genesis certificate that production finality asks for.
              "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, payload)"
              " VALUES (1, 'genesis', 'genesis-hash', '{}')");
  }
  static void TearDownTestSuite() {
    // The node goes before the key file it was pointed to. Removing a file that is not there is no
    // error, so this also works after a failed setup.
    db_.reset();
    std::filesystem::remove(keyFile_);
  }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  // Builds the same rows for the node and for the peer, since the peer needs the public keys to
  // check the client signatures itself. The three wallets must exist before the call.
  static std::string walletsSQL() {
    std::string sql;
    for (const TestWallet* w : {alice_.get(), bob_.get(), carol_.get()})
      sql += "INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + w->walletID + "', '" +
             w->signKey + "');";
    return sql;
  }
  // One validator with a threshold of 1 lets this node certify alone, in line with the quorum of 1
  // in its environment. The epoch and hash of the active row must name the record inserted before
  // it.
  static std::string configSQL() {
    return "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, "
           "status)"
           " VALUES (4, 'h4', '{\"committee_threshold\": 1}', '{\"membership_epoch\": 2,"
           " \"financial_validators\": [\"" +
           kSelf +
           "\"], \"quorum_policy\": {\"financial_threshold\": 1}}', 'active');"
           "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (4, 'h4');";
  }

  // A transfer signed by its sender the way a wallet signs it.
  static Json transfer(const TestWallet& from, const TestWallet& to, const std::string& units,
                       const std::string& memo, int64_t at) {
    // Units are billionths: "1000000000" becomes "1.000000000". The signature covers the decimal
    // form, while the request carries the units.
    const std::string decimal = meshd::frame::formatUnitsToDecimal9(units);
    // The signed text holds both wallets, the amount, the time and the memo in this fixed order,
    // so changing one of them in the request afterwards makes the signature wrong. The forged
    // transfers below rely on that.
    const std::string signingText = "QORv3|op=transfer|sender=" + from.walletID + "|receiver=" + to.walletID +
                                    "|amount=" + decimal + "|microtimestamputc=" + std::to_string(at) +
                                    "|memo=" + memo;
    return Json::obj({{"from_wallet_id", from.walletID},
                      {"to_wallet_id", to.walletID},
                      {"amount_units", units},
                      {"memo", memo},
                      {"microtimestamputc", at},
                      {"signature", from.signDigestOf(signingText)}});
  }
  // Takes any JSON value as the list, so the refusal cases can send an empty list or elements that
  // are not objects.
  static Answer post(const Json& transfers) {
    return db_->node().request("POST", "/wallet/transfer/multiple",
                               text(Json::obj({{"transfers", transfers}})));
  }
  // Reads the node's database directly instead of asking the node, and returns text, which is why
  // counts are compared with strings such as "2".
  static std::string q(const std::string& sql) {
    return meshd::frame::test_support::rowsText(*db_->pool(), sql);
  }

  static std::unique_ptr<TestWallet> alice_, bob_, carol_;
  static std::unique_ptr<MeshdDbFixture> db_;
  static std::unique_ptr<meshd::traffic::NodeSigningKey> nodeKey_;
  static std::string keyFile_;
  // AssertionResult has no default constructor, so the definition below begins with a failure, and
  // SetUp lets a case run only once a successful start has replaced it.
  static ::testing::AssertionResult started_;
};
std::unique_ptr<TestWallet> BatchRoute::alice_, BatchRoute::bob_, BatchRoute::carol_;
std::unique_ptr<MeshdDbFixture> BatchRoute::db_;
std::unique_ptr<meshd::traffic::NodeSigningKey> BatchRoute::nodeKey_;
std::string BatchRoute::keyFile_;
::testing::AssertionResult BatchRoute::started_ = ::testing::AssertionFailure();

TEST_F(BatchRoute, SignedItemsApplyUnderOneCertificateAndTheSameBodyIsADuplicate) {
  const int64_t at = unixNowMicro();
  Json list = Json::array();
  list.push_back(transfer(*alice_, *bob_, "1000000000", "first", at));
  // One microsecond later than the first, so the two transfers differ in time as well as in
  // receiver, amount and memo.
  list.push_back(transfer(*alice_, *carol_, "2000000000", "second", at + 1));
  auto a = post(list);
  ASSERT_EQ(a.status, 200) << a.body;
  Json body = parseBody(a);
  EXPECT_EQ(member(body, "status"), Json("ok_final"));
  EXPECT_EQ(member(body, "finality"), Json("certified"));
  EXPECT_EQ(member(body, "duplicate_noop"), Json(false));
  const Json& certificate = member(body, "certificate");
  EXPECT_EQ(member(certificate, "operation"), Json("wallet_transfer_multiple"));
  // Height 1 is the genesis certificate. Two transfers move the ledger up by one step only,
  // because they share a certificate.
  EXPECT_EQ(text(member(body, "ledger_height")), "2");
  EXPECT_EQ(member(body, "operation_id"), member(certificate, "intent_id"));
  const auto& results = member(body, "results").as_array();
  ASSERT_EQ(results.size(), 2u);
  for (const Json& r : results) {
    EXPECT_EQ(member(r, "status"), Json("applied"));
    EXPECT_EQ(member(r, "transfer_status"), Json("settled"));
    // Each item points to the certificate of the whole list, not to one of its own.
    EXPECT_EQ(member(r, "certificate_id"), member(body, "certificate_id"));
    EXPECT_EQ(member(r, "tx_hash").as_string().size(), 32u);
  }
  EXPECT_EQ(q("SELECT count(*) FROM ttx"), "2");
  // 100000000000 minted less 1000000000 and 2000000000 sent leaves 97000000000, so nothing else
  // was charged.
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + alice_->walletID + "'"),
            "97000000000");

  // The list is unchanged, so its times and signatures are the same too, which is what makes it a
  // duplicate rather than a new batch.
  auto again = post(list);
  ASSERT_EQ(again.status, 200) << again.body;
  Json replay = parseBody(again);
  EXPECT_EQ(member(replay, "duplicate_noop"), Json(true));
  EXPECT_EQ(member(member(replay, "certificate"), "replayed"), Json(true));
  // The replay answers with the first certificate instead of issuing another.
  EXPECT_EQ(member(replay, "certificate_id"), member(body, "certificate_id"));
  for (const Json& r : member(replay, "results").as_array())
    EXPECT_EQ(member(r, "duplicate_noop"), Json(true));
  EXPECT_EQ(q("SELECT count(*) FROM ttx"), "2");
  // Still one event after two requests: the duplicate must not be published to peers again.
  EXPECT_EQ(
      q("SELECT count(*) FROM relay_outbox WHERE event_type = 'certified_wallet_transfer_batch_applied'"),
      "1");

  // The published batch on a second node: only from a relay, each client signature checked again.
  meshd::frame::test_support::EnvGuard env;
  env.set("RELAY_PUBLIC_URL", kSelf);
  // The peer is an App inside the test process with a database of its own, so the batch can be
  // applied by a direct call and its result read at once.
  meshd::frame::App peer;
  meshd::frame::test_support::connect(peer, "batch_route_peer");
  peer.ledger = meshd::ledger::newState(peer);
  meshd::wallets::test_support::enableSignatureVerifier(peer, LATTIX_BINARY_PATH);
  // The same mint as on the first node makes the final balances comparable. The network_nodes row
  // ties the origin's URL to the public half of the key it certifies with.
  meshd::frame::test_support::execSQL(peer, walletsSQL() +
                                                "INSERT INTO minting (receiver, amount) VALUES ('" +
                                                alice_->walletID + "', 100000000000);" +
                                                "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id,"
                                                " node_wallet_id, sign_pubkey, base_url, status, challenge_status)"
                                                " VALUES ('relay-a', 'relay', '" + std::string(32, 'O') + "', '" +
                                                std::string(32, 'O') + "', '" +
                                                platform::crypto::hexEncode(nodeKey_->publicKey) + "', '" + kSelf +
                                                "', 'active', 'verified')");
  // Takes the event the first node really stored for publishing, and only the inner payload of the
  // row.
  auto event =
      platform::json::parse(q("SELECT payload_json->'payload' FROM relay_outbox WHERE event_type = "
                              "'certified_wallet_transfer_batch_applied'"));
  ASSERT_TRUE(event);
  const auto origin = meshd::ledger::peerEventOrigin::fromPulledPeer(kSelf);
  // The forged event is built from clones, items included, because the original must stay intact
  // to be applied afterwards.
  Json forged = meshd::frame::cloneMap(*event);
  Json items = Json::array();
  for (const Json& item : forged["items"].as_array()) items.push_back(meshd::frame::cloneMap(item));
  // Both forms of the amount are changed to the same value, so they agree with each other and only
  // the signature, made for 2.000000000, speaks against them.
  items.as_array()[1]["amount"] = "9.000000000";
  items.as_array()[1]["amount_units"] = "9000000000";
  forged["items"] = items;
  EXPECT_FALSE(meshd::ledger::applyCertifiedWalletTransferBatchEvent(peer, dbTestContext(), forged, origin));
  // The first item was left as signed, so a count of 0 shows that one bad item stops the whole
  // batch.
  EXPECT_EQ(meshd::frame::test_support::rowsText(*peer.hotPool(), "SELECT count(*) FROM ttx"), "0");
  // Applied after the forged one to show that the refusal left nothing behind that blocks the real
  // event.
  ASSERT_TRUE(meshd::ledger::applyCertifiedWalletTransferBatchEvent(peer, dbTestContext(), *event, origin));
  EXPECT_EQ(meshd::frame::test_support::rowsText(
                *peer.hotPool(),
                "SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + alice_->walletID + "'"),
            "97000000000");
  EXPECT_EQ(meshd::frame::test_support::rowsText(*peer.hotPool(), "SELECT count(*) FROM ttx"), "2");
}

TEST_F(BatchRoute, RefusalsApplyNothing) {
  const int64_t at = unixNowMicro();
  Json tooMany = Json::array();
  // Counts from 0 to 100, which makes 101 items, one more than the limit of 100.
  for (int i = 0; i < 101; ++i)
    tooMany.push_back(transfer(*alice_, *bob_, "10", "m" + std::to_string(i), at));
  // The forged item stands between two good ones, so a batch applied in part would show up in the
  // row count.
  Json oneBad = Json::array();
  oneBad.push_back(transfer(*alice_, *bob_, "10", "good1", at));
  Json forged = transfer(*alice_, *carol_, "20", "good2", at);
  forged["amount_units"] = "30";  // signed for another amount
  oneBad.push_back(forged);
  oneBad.push_back(transfer(*alice_, *bob_, "40", "good3", at));
  Json badMemo = Json::array();
  badMemo.push_back(transfer(*alice_, *bob_, "10", "ok1", at));
  badMemo.push_back(transfer(*alice_, *bob_, "10", "ok2", at));
  // Seven characters, so the length is within the limit; the space and the exclamation mark are
  // what must be refused. It comes last, after two good items.
  badMemo.push_back(transfer(*alice_, *bob_, "10", "not ok!", at));
  Json strings = Json::array();
  strings.push_back("transfer");
  struct Case {
    std::string name;
    Json transfers;
    int status;
    // Empty details mean that the case does not look at them.
    std::string code, message, details;
  } cases[] = {
      {"101 items", tooMany, 400, "WALLET_TRANSFER_AMOUNT_INVALID", "transfers array is too large",
       R"({"max_items":100})"},
      {"one forged signature", oneBad, 403, "WALLET_SIGNATURE_INVALID",
       "wallet transfer signature is invalid", ""},
      {"bad memo last", badMemo, 400, "WALLET_TRANSFER_AMOUNT_INVALID",
       "memo must contain 0..16 ASCII alphanumeric characters", ""},
      {"empty list", Json::array(), 400, "WALLET_TRANSFER_AMOUNT_INVALID", "transfers array is required", ""},
      {"string element", strings, 400, "WALLET_TRANSFER_AMOUNT_INVALID", "each transfer must be an object",
       ""},
  };
  // Taken as a starting value, because earlier tests in the suite may already have applied
  // transfers.
  const std::string before = q("SELECT count(*) FROM ttx");
  for (const auto& c : cases) {
    auto a = post(c.transfers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    Json error = member(parseBody(a), "error");
    EXPECT_EQ(member(error, "code"), Json(c.code)) << c.name;
    EXPECT_EQ(member(error, "message"), Json(c.message)) << c.name;
    if (!c.details.empty()) {
      EXPECT_EQ(text(member(error, "details")), c.details) << c.name;
    }
  }
  EXPECT_EQ(q("SELECT count(*) FROM ttx"), before);
}

// lattix verifies a batch's items while the batch is prepared, yet the answer
// is still the first refused item's, as when each item was checked whole in
// turn, and a refused batch leaves nothing behind though it was prepared.
TEST_F(BatchRoute, TheFirstRefusedItemAnswersThoughSignaturesAreVerifiedWhileTheBatchIsPrepared) {
  // One time for all the transfers, so the memo is what sets apart those with the same wallets and
  // amount. Each call therefore uses a memo of its own.
  const int64_t at = unixNowMicro();
  const TestWallet stranger = testWallet(14);  // no key registered
  auto forged = [&](const std::string& memo) {
    Json t = transfer(*alice_, *carol_, "20", memo, at);
    t["amount_units"] = "30";  // signed for another amount
    return t;
  };
  // The field is present but empty, which must be told apart from a signature that is there and
  // wrong.
  auto unsigned_ = [&](const std::string& memo) {
    Json t = transfer(*alice_, *bob_, "10", memo, at);
    t["signature"] = "";
    return t;
  };
  auto list = [](std::vector<Json> items) {
    Json out = Json::array();
    for (auto& item : items) out.push_back(std::move(item));
    return out;
  };
  const std::string invalid = "wallet transfer signature is invalid";
  // The mixed pairs are what the test is about. Forged before unknown must answer for the forged
  // item, and the swapped pair for the unknown sender, so the position in the list decides and not
  // which check finishes first.
  struct Case {
    std::string name;
    Json transfers;
    std::string code, message;
  } cases[] = {
      {"forged, then an unknown sender", list({forged("f1"), transfer(stranger, *bob_, "10", "s1", at)}),
       "WALLET_SIGNATURE_INVALID", invalid},
      {"an unknown sender, then forged", list({transfer(stranger, *bob_, "10", "s2", at), forged("f2")}),
       "WALLET_SIGNATURE_INVALID", "sender is not registered in PQ runtime"},
      {"forged, then unsigned", list({forged("f3"), unsigned_("u1")}), "WALLET_SIGNATURE_INVALID", invalid},
      {"good, then unsigned", list({transfer(*alice_, *bob_, "10", "g1", at), unsigned_("u2")}),
       "WALLET_SIGNATURE_REQUIRED", "wallet transfer signature is required"},
      {"good, then forged", list({transfer(*alice_, *bob_, "10", "g2", at), forged("f4")}),
       "WALLET_SIGNATURE_INVALID", invalid},
      {"forged, then good", list({forged("f5"), transfer(*alice_, *bob_, "10", "g3", at)}),
       "WALLET_SIGNATURE_INVALID", invalid},
  };
  // Gathers seven row counts and all projected balances in one text, so a single comparison
  // notices a leftover in these tables. Ordering by wallet keeps the text stable, and COALESCE
  // gives an empty text instead of null when there are no balances.
  const std::string rows =
      "SELECT (SELECT count(*) FROM ttx), (SELECT count(*) FROM ledger_intents),"
      " (SELECT count(*) FROM ledger_certificates), (SELECT count(*) FROM wallet_ledger_transfers),"
      " (SELECT count(*) FROM wallet_signed_message_uses), (SELECT count(*) FROM relay_outbox),"
      " (SELECT count(*) FROM ledger_idempotency_keys),"
      " (SELECT COALESCE(string_agg(balance::text, ',' ORDER BY wallet_id), '') FROM wallet_ledger_projection)";
  const std::string before = q(rows);
  for (const auto& c : cases) {
    // The same body is sent twice, since a refused batch must be refused again with the same
    // answer and not be taken for a duplicate.
    for (int round = 0; round < 2; ++round) {
      auto a = post(c.transfers);
      EXPECT_EQ(a.status, 403) << c.name << ": " << a.body;
      Json error = member(parseBody(a), "error");
      EXPECT_EQ(member(error, "code"), Json(c.code)) << c.name << ": " << a.body;
      EXPECT_EQ(member(error, "message"), Json(c.message)) << c.name << ": " << a.body;
    }
    // Compared after both rounds of each case, so a leftover is reported under the name of the
    // case that made it.
    EXPECT_EQ(q(rows), before) << c.name;
  }
  // A good batch after them all is applied.
  auto good = post(list({transfer(*alice_, *bob_, "10", "g4", at), transfer(*alice_, *carol_, "10", "g5", at)}));
  // Twelve refused requests came before this one. Its success shows that they did not block the
  // sender's later transfers.
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(member(parseBody(good), "status"), Json("ok_final"));
}

}  // namespace
}  // namespace meshd_test
