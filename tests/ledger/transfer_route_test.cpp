// POST /wallet/transfer through running meshd processes: a primary that
// applies signed transfers with certified finality, the same body again as a
// replay, the refusals of a bad signature and a stale time, a node whose
// certified engine is off, a second node that forwards to the primary and then
// applies the primary's settlement event, and delegated spend under a rule.
// Wallet and node keys are made by lattix's library; signatures are checked by
// the lattix program the nodes run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/db/testing.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/meshd_db_fixture.h"
#include "support/peer_headers.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using platform::json::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

int64_t nowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

// One relay: its own database, node key, address and meshd.
struct Relay {
  std::string name;
  int port = freeLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::vector<uint8_t> seed;
  meshd::traffic::NodeSigningKey key;
  std::string keyFile;
  std::string dbURL;
  std::optional<platform::db::Pool> pool;
  std::unique_ptr<MeshdProcess> node;

  Relay(std::string n, uint8_t seedByte) : name(std::move(n)), seed(32, seedByte) {
    key = std::move(*meshd::traffic::nodeKeyFromSeed(seed));
    keyFile = (std::filesystem::temp_directory_path() /
               ("transfer_route_" + name + "_" + std::to_string(::getpid()) + ".pem"))
                  .string();
    std::ofstream(keyFile) << *meshd::traffic::encodeNodeKeyPEM(seed);
  }
  ~Relay() {
    node.reset();
    std::filesystem::remove(keyFile);
  }

  ::testing::AssertionResult database() {
    auto url = platform::db::testing::freshDatabase("transfer_route_" + name);
    if (!url) return ::testing::AssertionFailure() << url.error().message();
    dbURL = *url;
    auto p = platform::db::Pool::create(dbURL);
    if (!p) return ::testing::AssertionFailure() << p.error().message();
    pool.emplace(std::move(*p));
    return ::testing::AssertionSuccess();
  }
  void exec(const std::string& sql) {
    auto ctx = platform::Context().with_timeout(30s);
    auto conn = pool->acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().message();
    auto st = conn->exec_script(ctx, sql);
    ASSERT_TRUE(st) << st.error().message() << "\n" << sql;
  }
  std::string q(const std::string& sql) { return meshd::frame::test_support::rowsText(*pool, sql); }
  ::testing::AssertionResult start(std::map<std::string, std::string> extra) {
    auto env = dbEnv(dbURL);
    env["MESHD_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    env["RELAY_PUBLIC_URL"] = url;
    env["RELAY_NODE_PRIVATE_KEY_FILE"] = keyFile;
    env["LATTIX_PATH"] = LATTIX_BINARY_PATH;
    env["MESHD_PQ_TIMEOUT_MS"] = "10000";
    env["RELAY_LEDGER_QUORUM_REQUIRED"] = "1";
    env["RELAY_PEER_CAPABILITY_PREWARM_ENABLED"] = "off";
    env["RELAY_OUTBOX_WORKER_INTERVAL"] = "25ms";
    for (auto& [k, v] : extra) env[k] = v;
    node = std::make_unique<MeshdProcess>(env);
    if (!node->start()) return ::testing::AssertionFailure() << "meshd did not start\n" << node->log();
    return ::testing::AssertionSuccess();
  }
  std::string peerID() const { return meshd::frame::stableRelayPeerID(url); }
};

const std::map<std::string, std::string> kCertifiedSwitches = {{"RELAY_LEDGER_PRODUCTION_FINALITY", "1"},
                                                               {"RELAY_LEDGER_CERTIFIED_WRITES", "1"},
                                                               {"RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1"}};

// The network both relays see: the primary named by the configuration, the
// registered relays (with their node keys) as the financial validators with a
// threshold of 1, and alice's key and funds (as the identity and faucet
// replication would have left them).
void networkRows(Relay& r, const Relay& primary, const std::vector<const Relay*>& relays,
                 const TestWallet& alice) {
  r.exec(
      "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, status)"
      " VALUES (3, 'h3', '{\"wallet_ledger_primary_url\": \"" +
      primary.url +
      "\"}', '{\"membership_epoch\": 1, \"quorum_policy\": {\"financial_threshold\": 1}}', 'active');" +
      "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (3, 'h3');");
  for (const Relay* relay : relays)
    r.exec(
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
        " base_url, status, challenge_status) VALUES ('" +
        relay->name + "', 'relay', '" + std::string(32, 'O') + "', '" + std::string(32, 'O') + "', '" +
        meshd::frame::encodeBase64URLRaw(relay->key.publicKey) + "', '" + relay->url +
        "', 'active', 'verified')");
  r.exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + alice.walletID + "', '" +
         alice.signKey + "'); INSERT INTO minting (receiver, amount) VALUES ('" + alice.walletID +
         "', 50000000000)");
}

// A signed transfer body: the signature covers signedUnits (the body's own
// amount unless another is given).
Json transferBody(const TestWallet& from, const std::string& to, const std::string& units, int64_t at,
                  std::string signedUnits = "", const TestWallet* delegate = nullptr) {
  meshd::ledger::walletTransferRequest r;
  r.FromWalletID = from.walletID;
  r.ToWalletID = to;
  r.AmountDecimal = meshd::frame::formatUnitsToDecimal9(signedUnits.empty() ? units : signedUnits);
  r.Microtimestamp = at;
  if (delegate) r.DelegatePubkey = delegate->signKey;
  const TestWallet& signer = delegate ? *delegate : from;
  Json body = Json::obj({{"from_wallet_id", from.walletID},
                         {"to_wallet_id", to},
                         {"amount_units", units},
                         {"microtimestamputc", at},
                         {"signature", signer.signDigestOf(meshd::ledger::walletTransferSigningText(r))}});
  if (delegate) body["delegate_pubkey"] = delegate->signKey;
  return body;
}

Answer post(Relay& r, const std::string& path, const Json& body, const Headers& headers = {}) {
  return r.node->request("POST", path, text(body), headers);
}

// The balance rows of the certified projection, for comparing two nodes.
std::string projection(Relay& r) {
  return r.q("SELECT wallet_id, balance FROM wallet_ledger_projection ORDER BY wallet_id");
}

class PrimaryRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    primary_ = std::make_unique<Relay>("primary", 0x71);
    started_ = primary_->database();
    if (!started_) return;
    networkRows(*primary_, *primary_, {primary_.get()}, alice_);
    // The genesis certificate: production finality needs one before the first transfer.
    primary_->exec(
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
    // The handler's own refusals, not the admission layer's early ones.
    auto env = kCertifiedSwitches;
    env["RELAY_EARLY_REJECT_ENABLED"] = "0";
    started_ = primary_->start(env);
  }
  static void TearDownTestSuite() { primary_.reset(); }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static std::unique_ptr<Relay> primary_;
  static ::testing::AssertionResult started_;
  static const TestWallet alice_;
  const std::string bob_ = testWallet(0x42).walletID;
};
std::unique_ptr<Relay> PrimaryRelay::primary_;
::testing::AssertionResult PrimaryRelay::started_ = ::testing::AssertionFailure();
const TestWallet PrimaryRelay::alice_ = testWallet(0x41);

TEST_F(PrimaryRelay, SignedTransferIsFinalOnceAndRefusedWhenItsSignatureOrTimeIsWrong) {
  auto status = primary_->node->request("GET", "/network/relay/ledger/status");
  ASSERT_EQ(member(parseBody(status), "ledger_status"), Json("production_ok")) << status.body;
  auto health = primary_->node->request("GET", "/wallet/transfer/health");
  ASSERT_EQ(health.status, 200) << health.body;

  const Json body = transferBody(alice_, bob_, "1500000000", nowMicro());
  auto first = post(*primary_, "/wallet/transfer", body);
  ASSERT_EQ(first.status, 200) << first.body;
  Json a = parseBody(first);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.as_object()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"amount", "amount_units", "certificate", "finality", "from_wallet_id",
                                      "idempotency_key", "money_path", "ok", "reference_id", "reference_type",
                                      "replay_protected", "status", "timings", "to_wallet_id", "tx_hash"}));
  EXPECT_EQ(member(a, "ok"), Json(true));
  EXPECT_EQ(member(a, "status"), Json("ok_final"));
  EXPECT_EQ(member(a, "finality"), Json("certified"));
  EXPECT_EQ(member(a, "money_path"), Json("certified_apply"));
  EXPECT_EQ(member(a, "amount"), Json("1.500000000"));
  EXPECT_EQ(member(a, "amount_units"), Json("1500000000"));
  EXPECT_EQ(member(a, "replay_protected"), Json(true));
  const std::string txHash = member(a, "tx_hash").is_string() ? member(a, "tx_hash").as_string() : "";
  EXPECT_TRUE(RE2::FullMatch(txHash, "[0-9a-f]{32}")) << txHash;
  EXPECT_EQ(text(member(member(a, "certificate"), "ledger_height")), "2");
  EXPECT_EQ(primary_->q("SELECT count(*) FROM ttx"), "1");

  auto again = post(*primary_, "/wallet/transfer", body);
  ASSERT_EQ(again.status, 200) << again.body;
  Json b = parseBody(again);
  EXPECT_EQ(member(b, "tx_hash"), Json(txHash));
  EXPECT_EQ(member(member(b, "certificate"), "replayed"), Json(true));
  EXPECT_EQ(primary_->q("SELECT count(*) FROM ttx"), "1");

  struct Case {
    const char* name;
    Json body;
    const char* code;
    const char* message;
  } refused[] = {
      {"signature for another amount", transferBody(alice_, bob_, "2000000000", nowMicro(), "1000000000"),
       "WALLET_SIGNATURE_INVALID", "wallet transfer signature is invalid"},
      {"6 s old", transferBody(alice_, bob_, "1000000000", nowMicro() - 6'000'000),
       "WALLET_TRANSFER_TIMESTAMP_INVALID",
       "signature expired: microtimestamputc must be within +/-5 seconds"},
  };
  for (const auto& c : refused) {
    auto r = post(*primary_, "/wallet/transfer", c.body);
    EXPECT_EQ(r.status, 403) << c.name << " " << r.body;
    const Json e = member(parseBody(r), "error");
    EXPECT_EQ(member(e, "code"), Json(std::string(c.code))) << c.name << " " << r.body;
    EXPECT_EQ(member(e, "message"), Json(std::string(c.message))) << c.name << " " << r.body;
  }
  EXPECT_EQ(primary_->q("SELECT count(*) FROM ttx"), "1");
}

TEST_F(PrimaryRelay, DelegateTransfersInsideItsRuleOnly) {
  const TestWallet delegate = testWallet(0x43);
  const std::string carol = testWallet(0x44).walletID;
  const int64_t created = nowMicro();
  Json create =
      Json::obj({{"wallet_id", alice_.walletID},
                 {"delegate_pubkey", delegate.signKey},
                 {"created", created},
                 {"creation_signature", alice_.signDigestOf(alice_.walletID + "|" + delegate.signKey + "|" +
                                                            std::to_string(created))},
                 {"permissions", Json::obj({{"can_transfer", true}})},
                 {"transfer_scope", "whitelist"},
                 {"allowed_wallets", Json::arr({bob_})},
                 {"limits", Json::obj({{"single_tx_limit", 3000000000}})}});
  auto made = post(*primary_, "/wallet/dsr/create", create);
  ASSERT_EQ(made.status, 200) << made.body;
  const Json ruleID = member(parseBody(made), "dsr_id");

  // The same signed creation again makes no second rule.
  auto replayed = post(*primary_, "/wallet/dsr/create", create);
  EXPECT_EQ(member(parseBody(replayed), "dsr_id"), ruleID) << replayed.body;
  EXPECT_EQ(primary_->q("SELECT count(*) FROM delegated_spend_rules"), "1");

  auto inside = post(*primary_, "/wallet/transfer",
                     transferBody(alice_, bob_, "2000000000", nowMicro(), "", &delegate));
  ASSERT_EQ(inside.status, 200) << inside.body;
  EXPECT_EQ(primary_->q("SELECT count(*), min(amount) FROM delegated_spend_usage"), "1|2000000000");
  EXPECT_EQ(primary_->q("SELECT count(*) FROM relay_sync_events WHERE event_type = 'WALLET_DSR_USAGE'"), "1");

  struct Case {
    const char* name;
    Json body;
    const char* code;
  } refused[] = {
      {"receiver outside the scope", transferBody(alice_, carol, "1000000000", nowMicro(), "", &delegate),
       "DSR_TRANSFER_SCOPE_DENIED"},
      {"above the single limit", transferBody(alice_, bob_, "3000000010", nowMicro(), "", &delegate),
       "DSR_TRANSFER_LIMIT_EXCEEDED"},
      {"signed by the owner for the delegate's key",
       [&] {
         Json b = transferBody(alice_, bob_, "1000000000", nowMicro());
         b["delegate_pubkey"] = delegate.signKey;
         return b;
       }(),
       "WALLET_SIGNATURE_INVALID"},
  };
  for (const auto& c : refused) {
    auto r = post(*primary_, "/wallet/transfer", c.body);
    EXPECT_EQ(r.status, 403) << c.name << " " << r.body;
    EXPECT_EQ(member(member(parseBody(r), "error"), "code"), Json(std::string(c.code)))
        << c.name << " " << r.body;
  }
  EXPECT_EQ(primary_->q("SELECT count(*) FROM delegated_spend_usage"), "1");

  // Revoked, the rule lets nothing through, and an old signed "active" does not bring it back.
  const int64_t revokedAt = nowMicro();
  auto status = [&](const std::string& s, int64_t at) {
    return post(*primary_, "/wallet/dsr/update-status",
                Json::obj({{"wallet_id", alice_.walletID},
                           {"dsr_id", ruleID},
                           {"status", s},
                           {"updated", at},
                           {"signature", alice_.signDigestOf(alice_.walletID + "|" + text(ruleID) + "|" + s +
                                                             "|" + std::to_string(at))}}));
  };
  ASSERT_EQ(status("revoked", revokedAt).status, 200);
  EXPECT_EQ(status("active", revokedAt + 1).status, 409);
  auto after = post(*primary_, "/wallet/transfer",
                    transferBody(alice_, bob_, "1000000000", nowMicro(), "", &delegate));
  EXPECT_EQ(after.status, 403) << after.body;
  EXPECT_EQ(member(member(parseBody(after), "error"), "code"), Json("DSR_TRANSFER_NOT_ALLOWED"));
}

TEST(TransferRouteEngineOff, NotReadyWithTheReasonsAndTransfersRefused) {
  Relay relay("engine_off", 0x72);
  ASSERT_TRUE(relay.database());
  const TestWallet alice = testWallet(0x45);
  networkRows(relay, relay, {&relay}, alice);
  ASSERT_TRUE(relay.start({}));

  auto ledger = relay.node->request("GET", "/network/relay/ledger/status");
  EXPECT_EQ(member(parseBody(ledger), "ledger_status"), Json("foundation_only")) << ledger.body;
  auto health = relay.node->request("GET", "/wallet/transfer/health");
  EXPECT_EQ(health.status, 503) << health.body;
  auto diag = relay.node->request("GET", "/wallet/transfer/status");
  EXPECT_EQ(diag.status, 200) << diag.body;
  for (const Answer* a : {&health, &diag}) {
    Json r = parseBody(*a);
    EXPECT_EQ(member(r, "status"), Json("not_ready"));
    EXPECT_EQ(
        text(member(r, "reasons")),
        R"(["certified_apply_engine_disabled","ledger_not_production_ok","financial_writes_not_enabled"])");
  }

  auto t = post(relay, "/wallet/transfer",
                transferBody(alice, testWallet(0x46).walletID, "1000000000", nowMicro()));
  ASSERT_EQ(t.status, 503) << t.body;
  const Json e = member(parseBody(t), "error");
  EXPECT_EQ(member(e, "code"), Json("LEDGER_BACKEND_UNAVAILABLE"));
  EXPECT_EQ(member(e, "message"), Json("wallet transfer backend is not ready"));
  EXPECT_EQ(member(member(e, "details"), "reason"), Json("certified_apply_engine_disabled"));
  // With early reject on (the default) a stale time never reaches the handler.
  auto stale = post(relay, "/wallet/transfer",
                    transferBody(alice, testWallet(0x46).walletID, "1000000000", nowMicro() - 6'000'000));
  EXPECT_EQ(stale.status, 400) << stale.body;
  EXPECT_EQ(member(member(parseBody(stale), "error"), "reason"),
            Json(std::string("microtimestamputc_window")));
  EXPECT_EQ(relay.q("SELECT count(*) FROM ttx"), "0");
}

// The relay the forwarded copy came from signs its handing over of the event.
Headers peerHeaders(const Relay& from, const Relay& to, const std::string& path, const std::string& body) {
  auto h =
      meshd::traffic::signPeerRequest(from.key.secretKey,
                                      {.peerID = from.peerID(),
                                       .receiverID = to.peerID(),
                                       .method = "POST",
                                       .pathAndQuery = path,
                                       .timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count(),
                                       .nonce = *meshd::traffic::newPeerRequestNonce()},
                                      body);
  EXPECT_TRUE(h) << h.error().message();
  return h ? peerProofHeaders(*h) : Headers{};
}

TEST(TransferRouteTwoRelays, ForwardedOnceThenTheEventMakesBothLedgersEqual) {
  Relay primary("two_primary", 0x73), second("two_second", 0x74);
  const TestWallet alice = testWallet(0x47);
  const std::string bob = testWallet(0x48).walletID;
  for (Relay* r : {&primary, &second}) {
    ASSERT_TRUE(r->database());
    networkRows(*r, primary, {&primary, &second}, alice);
  }
  primary.exec(
      "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  ASSERT_TRUE(primary.start(kCertifiedSwitches));
  ASSERT_TRUE(second.start(kCertifiedSwitches));

  auto sent = post(second, "/wallet/transfer", transferBody(alice, bob, "2500000000", nowMicro()));
  ASSERT_EQ(sent.status, 200) << sent.body << "\n" << second.node->log();
  Json a = parseBody(sent);
  EXPECT_EQ(member(a, "status"), Json("ok_final"));
  EXPECT_EQ(member(a, "forwarded"), Json(true));
  EXPECT_EQ(member(a, "forwarded_relay"), Json(primary.url));
  EXPECT_TRUE(a.contains("upstream_timings")) << sent.body;
  EXPECT_EQ(primary.q("SELECT count(*) FROM ttx"), "1");
  EXPECT_EQ(second.q("SELECT count(*) FROM ttx"), "0");

  // The primary's outbox hands the event to its network event log.
  std::string row;
  for (int i = 0; i < 200 && row.empty(); ++i) {
    row = primary.q(
        "SELECT event_id || '|' || event_hash || '|' || payload_hash || '|' || payload::text"
        " FROM relay_event_log WHERE event_domain = 'settlement'"
        " AND payload->>'event_type' = 'certified_wallet_transfer_applied'");
    if (row.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(row.empty());
  std::vector<std::string> parts;
  for (size_t at = 0; parts.size() < 3;) {
    size_t bar = row.find('|', at);
    parts.push_back(row.substr(at, bar - at));
    at = bar + 1;
    if (parts.size() == 3) row = row.substr(at);
  }
  auto payload = platform::json::parse(row);
  ASSERT_TRUE(payload) << row;
  Json item = Json::obj({{"event_id", parts[0]},
                         {"event_hash", parts[1]},
                         {"payload_hash", parts[2]},
                         {"event_domain", "settlement"},
                         {"source_peer_id", primary.peerID()},
                         {"payload", *payload}});
  const std::string body = text(Json::obj({{"items", Json::arr({item})}}));
  const std::string path = "/network/relay/events/apply";

  // Without the proof of a relay, nothing is applied.
  auto anonymous = second.node->request("POST", path, body, {{"Content-Type", "application/json"}});
  EXPECT_EQ(anonymous.status, 403) << anonymous.body;
  EXPECT_EQ(second.q("SELECT count(*) FROM ttx"), "0");

  auto delivered = second.node->request("POST", path, body, peerHeaders(primary, second, path, body));
  ASSERT_EQ(delivered.status, 202) << delivered.body;
  EXPECT_EQ(text(member(parseBody(delivered), "result")),
            R"({"applied":1,"conflicts":0,"duplicates":0,"received":1,"status":"applied"})");
  EXPECT_EQ(projection(second), projection(primary));
  EXPECT_EQ(second.q("SELECT count(*) FROM ttx"), "1");

  auto again = second.node->request("POST", path, body, peerHeaders(primary, second, path, body));
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(text(member(member(parseBody(again), "result"), "duplicates")), "1") << again.body;
  EXPECT_EQ(projection(second), projection(primary));
  EXPECT_EQ(second.q("SELECT count(*) FROM ttx"), "1");
}

}  // namespace
}  // namespace meshd_test
