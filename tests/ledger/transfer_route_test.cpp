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
#include "meshd/frame/timefmt.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/crypto/digest.h"
#include "platform/db/testing/testing.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/json_text.h"
#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/peer_headers.h"
#include "support/relay_node.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using platform::json::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

using meshd::frame::unixNowMicro;

using json_text::text;

// A relay of these tests.
struct TransferRelay : Relay {
  // Fixes the name prefix for this file's relays, so a test gives just a short name and a seed
  // byte. The relays here use different bytes, 0x71 to 0x74.
  TransferRelay(std::string n, uint8_t seedByte) : Relay("transfer_route_", std::move(n), seedByte) {}
};

// Serializes the body with text() at the moment of sending, so posting the same Json twice sends
// the same message. That is what the replay checks below depend on.
Answer post(Relay& r, const std::string& path, const Json& body, const Headers& headers = {}) {
  return r.node->request("POST", path, text(body), headers);
}

// The balance rows of the certified projection, for comparing two nodes.
std::string projection(Relay& r) {
  // The ORDER BY matters: the rows come back as one string and two nodes are compared by string
  // equality, so an unordered result could differ while the balances agree.
  return r.q("SELECT wallet_id, balance FROM wallet_ledger_projection ORDER BY wallet_id");
}

// One relay and one database serve the whole suite, so ledger rows pile up from test to test. The
// first test expects a single ttx row and ledger height 2, and the delegate test expects a single
// rule, so both count on running in the order written. A new test should compare before and after,
// or query its own rows, rather than assume empty tables.
class PrimaryRelay : public ::testing::Test {
 protected:
  // The order is database, rows, certificate, then process start, so the node finds its network
  // and wallet rows already there when it comes up. Failures are kept in started_ instead of being
  // asserted here, and the early return leaves that failure for SetUp to report.
  static void SetUpTestSuite() {
    primary_ = std::make_unique<TransferRelay>("primary", 0x71);
    started_ = primary_->database();
    if (!started_) return;
    // The relay is passed both as the database to fill and as the primary, since this network has
    // one member. The two-relay test below shows the roles apart: there the first argument changes
    // while the second stays the primary.
    certifiedNetworkRows(*primary_, *primary_, {primary_.get()}, alice_);
    // The genesis certificate: production finality needs one before the first transfer.
    primary_->exec(
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
    // The handler's own refusals, not the admission layer's early ones.
    auto env = kCertifiedLedgerSwitches;
    // With early reject left on, a stale time is answered 400 with a reason field, as the
    // engine-off test shows. The cases here expect the handler's 403 with its code and message.
    env["RELAY_EARLY_REJECT_ENABLED"] = "0";
    started_ = primary_->start(env);
  }
  // Ends the relay with the suite; as a static it would otherwise live until the program exits.
  static void TearDownTestSuite() { primary_.reset(); }
  // Repeats the suite's start result in each test, so a relay that did not come up fails the tests
  // with its own message instead of a null or dead node being used.
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static std::unique_ptr<Relay> primary_;
  // Starts out as a failure, so a setup that ends before assigning it cannot pass for a started
  // relay.
  static ::testing::AssertionResult started_;
  // Static because SetUpTestSuite, itself static, needs this wallet before any fixture object
  // exists.
  static const TestWallet alice_;
  const std::string bob_ = testWallet(0x42).walletID;
};
std::unique_ptr<Relay> PrimaryRelay::primary_;
::testing::AssertionResult PrimaryRelay::started_ = ::testing::AssertionFailure();
const TestWallet PrimaryRelay::alice_ = testWallet(0x41);

TEST_F(PrimaryRelay, SignedTransferIsFinalOnceAndRefusedWhenItsSignatureOrTimeIsWrong) {
  // The ledger has to report production_ok before a transfer is tried; asserting it first
  // separates a node that is not ready from a transfer that went wrong.
  auto status = primary_->node->request("GET", "/network/relay/ledger/status");
  ASSERT_EQ(member(parseBody(status), "ledger_status"), Json("production_ok")) << status.body;
  auto health = primary_->node->request("GET", "/wallet/transfer/health");
  ASSERT_EQ(health.status, 200) << health.body;

  // Amounts travel as whole units with nine decimals: 1500000000 units come back below as
  // "1.500000000". The body is kept in a variable because the replay has to carry the same
  // signature and time.
  const Json body = signedTransferBody(alice_, bob_, "1500000000", unixNowMicro());
  auto first = post(*primary_, "/wallet/transfer", body);
  ASSERT_EQ(first.status, 200) << first.body;
  Json a = parseBody(first);
  // The key list is compared whole, so a field added to the answer fails the test just as a
  // missing one does.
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
  // The hash is 32 lower-case hex digits, that is 16 bytes. A missing or non-string tx_hash became
  // an empty string above and fails here instead of throwing.
  EXPECT_TRUE(RE2::FullMatch(txHash, "[0-9a-f]{32}")) << txHash;
  // The genesis certificate inserted in the suite setup holds height 1, so the first transfer is
  // certified at 2.
  EXPECT_EQ(text(member(member(a, "certificate"), "ledger_height")), "2");
  EXPECT_EQ(primary_->q("SELECT count(*) FROM ttx"), "1");

  // An identical body is a replay, not an error: it answers 200 with the first hash, marks the
  // certificate as replayed and adds no row.
  auto again = post(*primary_, "/wallet/transfer", body);
  ASSERT_EQ(again.status, 200) << again.body;
  Json b = parseBody(again);
  EXPECT_EQ(member(b, "tx_hash"), Json(txHash));
  EXPECT_EQ(member(member(b, "certificate"), "replayed"), Json(true));
  EXPECT_EQ(primary_->q("SELECT count(*) FROM ttx"), "1");

  // In the first case the body asks for 2000000000 units while the signature is made for
  // 1000000000, the last argument of signedTransferBody. In the second the signature fits, but the
  // time lies 6'000'000 microseconds back, one second outside the window of 5.
  struct Case {
    const char* name;
    Json body;
    const char* code;
    const char* message;
  } refused[] = {
      {"signature for another amount",
       signedTransferBody(alice_, bob_, "2000000000", unixNowMicro(), "1000000000"),
       "WALLET_SIGNATURE_INVALID", "wallet transfer signature is invalid"},
      {"6 s old", signedTransferBody(alice_, bob_, "1000000000", unixNowMicro() - 6'000'000),
       "WALLET_TRANSFER_TIMESTAMP_INVALID",
       "signature expired: microtimestamputc must be within +/-5 seconds"},
  };
  for (const auto& c : refused) {
    auto r = post(*primary_, "/wallet/transfer", c.body);
    EXPECT_EQ(r.status, 403) << c.name << " " << r.body;
    // Held by value, because the parsed body is a temporary that ends with this statement.
    const Json e = member(parseBody(r), "error");
    EXPECT_EQ(member(e, "code"), Json(std::string(c.code))) << c.name << " " << r.body;
    EXPECT_EQ(member(e, "message"), Json(std::string(c.message))) << c.name << " " << r.body;
  }
  // Still the one row of the accepted transfer, so neither refusal wrote to ttx.
  EXPECT_EQ(primary_->q("SELECT count(*) FROM ttx"), "1");
}

// A transfer the ledger accepted verifies in its explorer detail: among the
// candidate texts is the ledger's own transfer signing text, tried after the
// generic wallet-nonce forms.
TEST_F(PrimaryRelay, ExplorerDetailVerifiesATransferMadeThroughTheRoute) {
  // The request is built by hand, not by signedTransferBody, because the test needs the exact
  // signing text to compare with the explorer's. The fields must agree with the JSON below:
  // "0.250000000" here is 250000000 units there, and time and memo are taken from r itself.
  meshd::ledger::walletTransferRequest r;
  r.FromWalletID = alice_.walletID;
  r.ToWalletID = bob_;
  r.AmountDecimal = "0.250000000";
  r.Microtimestamp = unixNowMicro();
  r.Memo = "explorer7";
  const std::string signingText = meshd::ledger::walletTransferSigningText(r);
  const Json body = Json::obj({{"from_wallet_id", alice_.walletID},
                               {"to_wallet_id", bob_},
                               {"amount_units", "250000000"},
                               {"microtimestamputc", r.Microtimestamp},
                               {"memo", r.Memo},
                               {"signature", alice_.signDigestOf(signingText)}});
  auto sent = post(*primary_, "/wallet/transfer", body);
  ASSERT_EQ(sent.status, 200) << sent.body;
  // Kept in a named variable, since the reference below may point into it.
  const Json sentBody = parseBody(sent);
  const Json& hash = member(sentBody, "tx_hash");
  const std::string txHash = hash.is_string() ? hash.as_string() : "";
  // The hash becomes the end of a URL; an empty one would ask for a different resource and give a
  // misleading failure.
  ASSERT_FALSE(txHash.empty()) << sent.body;

  auto got = primary_->node->request("GET", "/explorer/transactions/" + txHash);
  ASSERT_EQ(got.status, 200) << got.body;
  const Json detail = parseBody(got);
  const Json& verification = member(detail, "signature_verification");
  EXPECT_EQ(member(verification, "status"), Json("verified")) << text(verification);
  EXPECT_EQ(member(verification, "operation"), Json("transfer")) << text(verification);
  EXPECT_TRUE(verification.contains("public_key_algorithm")) << text(verification);
  EXPECT_TRUE(verification.contains("crypto_profile")) << text(verification);
  // A verified result carries the algorithm and profile but no reason, so a reason appearing here
  // means the verification did not simply succeed.
  EXPECT_FALSE(verification.contains("reason")) << text(verification);
  EXPECT_EQ(member(detail, "memo"), Json("explorer7"));

  // The seven generic candidates stay, in their order; the ledger's text follows.
  const Json& candidates = member(detail, "signed_payload");
  ASSERT_TRUE(candidates.is_array());
  // An assertion rather than an expectation, because the fixed indexes 0, 6 and 7 below would run
  // past a shorter array.
  ASSERT_EQ(candidates.as_array().size(), 8u) << text(candidates);
  EXPECT_EQ(member(candidates.as_array()[0], "operation"), Json("nonce_read"));
  EXPECT_EQ(member(candidates.as_array()[6], "operation"), Json("wallet_transfer"));
  const Json& ledgerText = candidates.as_array()[7];
  EXPECT_EQ(member(ledgerText, "operation"), Json("transfer"));
  EXPECT_EQ(member(ledgerText, "message"), Json(signingText));
  // The hash shown for a candidate is SHA3-256 of its message in hex, recomputed here from the
  // text that was signed.
  EXPECT_EQ(member(ledgerText, "message_hash"), Json(platform::crypto::sha3_256Hex(signingText)));

  // The row the detail read is the ledger's one row of the transfer.
  EXPECT_EQ(primary_->q("SELECT count(*) FROM ttx WHERE tx_hash = decode('" + txHash + "', 'hex')"), "1");
}

// lattix verifies a signature while the transfer is already being prepared. A
// refused one must still answer as it always did and leave nothing behind:
// a fresh message with a spoiled signature would otherwise be applied, and
// the spoiled copy of an applied message would answer its first use.
TEST_F(PrimaryRelay, ARefusedSignatureLeavesNothingBehindThoughTheTransferWasPrepared) {
  // Takes the body by value, so the caller's good copy survives for the replay at the end. The
  // character at index 100 becomes '1' if it was '0' and '0' otherwise, so it changes in either
  // case while the length stays the same. The refusal then comes from checking the signature, not
  // from a missing or shortened field.
  auto spoiled = [](Json body) {
    std::string sig = body["signature"].as_string();
    sig[100] = sig[100] == '0' ? '1' : '0';
    body["signature"] = sig;
    return body;
  };
  // Applied first, so that there is a stored answer which the spoiled copies of the same message
  // could wrongly be given.
  const Json good = signedTransferBody(alice_, bob_, "100000000", unixNowMicro());
  auto applied = post(*primary_, "/wallet/transfer", good);
  ASSERT_EQ(applied.status, 200) << applied.body;
  const Json firstTx = member(parseBody(applied), "tx_hash");

  // Seven table counts joined by '/' into one string, so a leftover in any of them shows up in a
  // single comparison: transfers, intents, certificates, ledger transfers, signed message uses,
  // outbox and idempotency keys.
  auto rows = [&] {
    return primary_->q(
        "SELECT (SELECT count(*) FROM ttx) || '/' || (SELECT count(*) FROM ledger_intents) || '/' ||"
        " (SELECT count(*) FROM ledger_certificates) || '/' || (SELECT count(*) FROM wallet_ledger_transfers)"
        " || '/' || (SELECT count(*) FROM wallet_signed_message_uses) || '/' ||"
        " (SELECT count(*) FROM relay_outbox) || '/' || (SELECT count(*) FROM ledger_idempotency_keys)");
  };
  auto balances = [&] { return projection(*primary_); };
  // Taken after the good transfer, so the baseline already includes its rows and balances.
  const std::string rowsBefore = rows();
  const std::string balancesBefore = balances();

  // The two keyed bodies cover the lookup by idempotency key, one with a message the ledger has
  // not seen and one with a message it has already applied. The keys differ so the cases cannot
  // meet each other's.
  Json keyed = spoiled(signedTransferBody(alice_, bob_, "110000000", unixNowMicro()));
  keyed["idempotency_key"] = "overlap-spoiled-1";
  Json appliedKeyed = spoiled(good);
  appliedKeyed["idempotency_key"] = "overlap-spoiled-2";
  const struct {
    const char* name;
    Json body;
  } cases[] = {
      {"fresh message, spoiled signature", spoiled(signedTransferBody(alice_, bob_, "120000000", unixNowMicro()))},
      {"fresh message with a key, spoiled signature", keyed},
      {"applied message, spoiled signature", spoiled(good)},
      {"applied message with a new key, spoiled signature", appliedKeyed},
      {"signature of another amount", signedTransferBody(alice_, bob_, "130000000", unixNowMicro(), "140000000")},
  };
  for (const auto& c : cases) {
    // Each case goes out twice, because something left by the first try, such as a reserved key or
    // a recorded use, would show as a different answer to the second.
    for (int sent = 1; sent <= 2; ++sent) {
      auto r = post(*primary_, "/wallet/transfer", c.body);
      EXPECT_EQ(r.status, 403) << c.name << " #" << sent << " " << r.body;
      const Json e = member(parseBody(r), "error");
      EXPECT_EQ(member(e, "code"), Json("WALLET_SIGNATURE_INVALID")) << c.name << " " << r.body;
      EXPECT_EQ(member(e, "message"), Json("wallet transfer signature is invalid")) << c.name << " " << r.body;
    }
  }
  // Compared before the good transfers below, which change these figures themselves.
  EXPECT_EQ(rows(), rowsBefore);
  EXPECT_EQ(balances(), balancesBefore);

  // The good one again is its first answer, and a new good one is applied.
  auto again = post(*primary_, "/wallet/transfer", good);
  ASSERT_EQ(again.status, 200) << again.body;
  // The refused copies did not displace the stored answer: the good body still gets its original
  // hash.
  EXPECT_EQ(member(parseBody(again), "tx_hash"), firstTx);
  auto next = post(*primary_, "/wallet/transfer", signedTransferBody(alice_, bob_, "150000000", unixNowMicro()));
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(member(parseBody(next), "status"), Json("ok_final"));
  // Shows that the balance comparison above can notice a change, since a transfer that is applied
  // does alter it.
  EXPECT_NE(balances(), balancesBefore);
}

// Walks one rule through its life: signed creation, a transfer it allows, transfers it refuses,
// and revocation. Each later step uses the rule id from the creation.
TEST_F(PrimaryRelay, DelegateTransfersInsideItsRuleOnly) {
  const TestWallet delegate = testWallet(0x43);
  const std::string carol = testWallet(0x44).walletID;
  const int64_t created = unixNowMicro();
  // The rule lets the delegate pay just bob, up to 3000000000 units at a time. The "pending"
  // signature is a placeholder, replaced below once the signature has been computed from this same
  // object; a field changed after that would no longer match it.
  Json create =
      Json::obj({{"wallet_id", alice_.walletID},
                 {"delegate_pubkey", delegate.signKey},
                 {"created", created},
                 {"creation_signature", "pending"},
                 {"permissions", Json::obj({{"can_transfer", true}})},
                 {"transfer_scope", "whitelist"},
                 {"allowed_wallets", Json::arr({bob_})},
                 {"limits", Json::obj({{"single_tx_limit", 3000000000}})}});
  create["creation_signature"] = meshd::wallets::test_support::dsrCreationSignature(alice_, create);
  auto made = post(*primary_, "/wallet/dsr/create", create);
  ASSERT_EQ(made.status, 200) << made.body;
  const Json ruleID = member(parseBody(made), "dsr_id");

  // The same signed creation again makes no second rule.
  auto replayed = post(*primary_, "/wallet/dsr/create", create);
  EXPECT_EQ(member(parseBody(replayed), "dsr_id"), ruleID) << replayed.body;
  EXPECT_EQ(primary_->q("SELECT count(*) FROM delegated_spend_rules"), "1");

  // The delegate signs here, not the owner. 2000000000 is under the single limit and bob is on the
  // list, so it passes and leaves one usage row with that amount, and one usage event for other
  // relays.
  auto inside = post(*primary_, "/wallet/transfer",
                     signedTransferBody(alice_, bob_, "2000000000", unixNowMicro(), "", &delegate));
  ASSERT_EQ(inside.status, 200) << inside.body;
  EXPECT_EQ(primary_->q("SELECT count(*), min(amount) FROM delegated_spend_usage"), "1|2000000000");
  EXPECT_EQ(primary_->q("SELECT count(*) FROM relay_sync_events WHERE event_type = 'WALLET_DSR_USAGE'"), "1");

  // Each case breaks one condition and keeps the others: carol is off the list but the amount
  // fits, 3000000010 is 10 units over the limit but goes to bob, and the last has a good receiver
  // and amount but the wrong signer.
  struct Case {
    const char* name;
    Json body;
    const char* code;
  } refused[] = {
      {"receiver outside the scope",
       signedTransferBody(alice_, carol, "1000000000", unixNowMicro(), "", &delegate),
       "DSR_TRANSFER_SCOPE_DENIED"},
      {"above the single limit",
       signedTransferBody(alice_, bob_, "3000000010", unixNowMicro(), "", &delegate),
       "DSR_TRANSFER_LIMIT_EXCEEDED"},
      {"signed by the owner for the delegate's key",
       [&] {
         // The owner signs first and the delegate's key is added afterwards, so the body names a
         // key that did not make the signature.
         Json b = signedTransferBody(alice_, bob_, "1000000000", unixNowMicro());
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
  // The one row is from the accepted transfer; refused attempts use up nothing of the rule.
  EXPECT_EQ(primary_->q("SELECT count(*) FROM delegated_spend_usage"), "1");

  // Revoked, the rule lets nothing through, and an old signed "active" does not bring it back.
  const int64_t revokedAt = unixNowMicro();
  // The owner signs wallet, rule id, status and time joined by '|'. The same status and time go
  // into the body and the signed text, so both must be changed together.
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
  // The time is one microsecond after the revocation, so being newer is not enough to make the
  // rule active again; the answer is a conflict, 409.
  EXPECT_EQ(status("active", revokedAt + 1).status, 409);
  // Receiver and amount would both have fitted the rule, which leaves the revocation as the cause,
  // and the code differs from the scope and limit refusals above.
  auto after = post(*primary_, "/wallet/transfer",
                    signedTransferBody(alice_, bob_, "1000000000", unixNowMicro(), "", &delegate));
  EXPECT_EQ(after.status, 403) << after.body;
  EXPECT_EQ(member(member(parseBody(after), "error"), "code"), Json("DSR_TRANSFER_NOT_ALLOWED"));
}

// Budget opens and transfers signed by one delegate, all sent at once, pass
// its rule's hourly amount together no more than one by one: each is measured
// and recorded under the rule's lock inside its own transaction.
TEST_F(PrimaryRelay, DelegateOpensAndTransfersRacingStayInsideTheRule) {
  // A fresh owner and delegate, so that the rule and usage of the previous test do not count
  // towards this one.
  const TestWallet owner = testWallet(0x47);
  const TestWallet delegate = testWallet(0x48);
  // This wallet is not part of the suite's setup, so its key and money are inserted directly. The
  // 10000000000 units far exceed the 12 calls of 100000000 (1200000000 together), so a refusal
  // cannot come from an empty balance.
  primary_->exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + owner.walletID + "', '" +
                 owner.signKey + "'); INSERT INTO minting (receiver, amount) VALUES ('" + owner.walletID +
                 "', 10000000000)");
  // The hourly limit of 300000000 is exactly three calls of 100000000. It is the one limit set, so
  // the number accepted shows directly whether the race got past it.
  Json create = Json::obj({{"wallet_id", owner.walletID},
                           {"delegate_pubkey", delegate.signKey},
                           {"created", unixNowMicro()},
                           {"creation_signature", "pending"},
                           {"permissions", Json::obj({{"can_transfer", true}})},
                           {"transfer_scope", "whitelist"},
                           {"allowed_wallets", Json::arr({bob_})},
                           {"limits", Json::obj({{"amount_per_hour_limit", 300000000}})}});
  create["creation_signature"] = meshd::wallets::test_support::dsrCreationSignature(owner, create);
  auto made = post(*primary_, "/wallet/dsr/create", create);
  ASSERT_EQ(made.status, 200) << made.body;
  // The id as JSON text, which goes unquoted into the SQL at the end.
  const std::string rule = text(member(parseBody(made), "dsr_id"));

  // The signed text repeats the body's values, so lease, units and time are set once and used in
  // both. Lease and operation ids carry i, which makes the eight opens separate operations and not
  // replays of one another.
  auto openBody = [&](int i) {
    const int64_t at = unixNowMicro();
    const std::string lease = "race-lease-" + std::to_string(i), units = "100000000";
    return Json::obj(
        {{"wallet_id", owner.walletID},
         {"amount_units", units},
         {"operation_id", "open-" + lease},
         {"lease_id", lease},
         {"receiver_wallet_id", bob_},
         {"microtimestamputc", at},
         {"delegate_pubkey", delegate.signKey},
         {"signature", delegate.signDigestOf("QORv3|op=budget_open|wallet=" + owner.walletID +
                                             "|lease_id=" + lease + "|operation_id=open-" + lease +
                                             "|amount_units=" + units + "|receiver=" + bob_ +
                                             "|microtimestamputc=" + std::to_string(at) +
                                             "|delegate_pubkey=" + delegate.signKey)}});
  };
  // Request and answer sit together so that each thread writes to its own element and needs no
  // lock.
  struct Call {
    std::string path;
    Json body;
    Answer got;
  };
  std::vector<Call> calls;
  for (int i = 0; i < 8; ++i) calls.push_back({"/wallet/session/budget/open", openBody(i)});
  // Adding i to the time keeps the four transfers distinct even if the clock returns the same
  // microsecond; two identical messages would count as one transfer and its replay.
  for (int i = 0; i < 4; ++i)
    calls.push_back({"/wallet/transfer",
                     signedTransferBody(owner, bob_, "100000000", unixNowMicro() + i, "", &delegate)});
  {
    // The vector of calls is complete before the first thread starts, because the threads hold
    // references into it that a later push_back could invalidate. The jthreads join when this
    // block ends, so the answers are finished before they are read.
    std::vector<std::jthread> threads;
    for (auto& c : calls)
      threads.emplace_back([&c] {
        c.got = post(*primary_, c.path, c.body);
      });
  }
  int accepted = 0;
  std::string answers;
  for (const auto& c : calls) {
    answers += c.path + " " + std::to_string(c.got.status) + " " + c.got.body + "\n";
    // Both 200 and 202 count as accepted; anything else has to explain itself below.
    if (c.got.status == 200 || c.got.status == 202) {
      ++accepted;
      continue;
    }
    // Refused by the rule (or, for a transfer, answered busy): never anything else.
    const Json code = member(member(parseBody(c.got), "error"), "code");
    EXPECT_TRUE(code == Json("DSR_TRANSFER_LIMIT_EXCEEDED") || c.got.status == 503 || c.got.status == 409)
        << c.path << " " << c.got.status << " " << c.got.body;
  }
  // Without a lower bound the test would pass if every call were refused. The upper one follows
  // from the limit: 300000000 / 100000000 = 3. The query after them ties the answers to the
  // database, where the rows for this rule must equal the accepted calls and their sum stay within
  // the limit.
  EXPECT_GE(accepted, 1) << answers;
  EXPECT_LE(accepted, 3) << answers;
  // What the rule recorded is what was accepted, and within its limit.
  EXPECT_EQ(primary_->q("SELECT count(*), COALESCE(sum(amount), 0) <= 300000000 FROM delegated_spend_usage"
                        " WHERE dsr_id = " + rule),
            std::to_string(accepted) + "|t")
      << answers;
}

// The relay gets the same network rows as the primary suite but starts without the certified
// ledger switches, so readiness and transfers are seen with the engine disabled.
TEST(TransferRouteEngineOff, NotReadyWithTheReasonsAndTransfersRefused) {
  TransferRelay relay("engine_off", 0x72);
  ASSERT_TRUE(relay.database());
  const TestWallet alice = testWallet(0x45);
  certifiedNetworkRows(relay, relay, {&relay}, alice);
  ASSERT_TRUE(relay.start({}));

  auto ledger = relay.node->request("GET", "/network/relay/ledger/status");
  EXPECT_EQ(member(parseBody(ledger), "ledger_status"), Json("foundation_only")) << ledger.body;
  auto health = relay.node->request("GET", "/wallet/transfer/health");
  EXPECT_EQ(health.status, 503) << health.body;
  auto diag = relay.node->request("GET", "/wallet/transfer/status");
  EXPECT_EQ(diag.status, 200) << diag.body;
  // Both routes give the same report and differ in status code: health answers 503 when not ready,
  // while the status route answers 200 so the reasons can be read. The reasons are compared as
  // text, so their order counts too.
  for (const Answer* a : {&health, &diag}) {
    Json r = parseBody(*a);
    EXPECT_EQ(member(r, "status"), Json("not_ready"));
    EXPECT_EQ(
        text(member(r, "reasons")),
        R"(["certified_apply_engine_disabled","ledger_not_production_ok","financial_writes_not_enabled"])");
  }

  // Signature and time are good, so the refusal comes from the backend's state, and its details
  // name the first of the reasons reported above.
  auto t = post(relay, "/wallet/transfer",
                signedTransferBody(alice, testWallet(0x46).walletID, "1000000000", unixNowMicro()));
  ASSERT_EQ(t.status, 503) << t.body;
  const Json e = member(parseBody(t), "error");
  EXPECT_EQ(member(e, "code"), Json("LEDGER_BACKEND_UNAVAILABLE"));
  EXPECT_EQ(member(e, "message"), Json("wallet transfer backend is not ready"));
  EXPECT_EQ(member(member(e, "details"), "reason"), Json("certified_apply_engine_disabled"));
  // With early reject on (the default) a stale time never reaches the handler.
  auto stale =
      post(relay, "/wallet/transfer",
           signedTransferBody(alice, testWallet(0x46).walletID, "1000000000", unixNowMicro() - 6'000'000));
  // A 400 here, where the primary suite sees 403 for the same 6-second-old time, because this node
  // still has the early check on.
  EXPECT_EQ(stale.status, 400) << stale.body;
  EXPECT_EQ(member(member(parseBody(stale), "error"), "reason"),
            Json(std::string("microtimestamputc_window")));
  EXPECT_EQ(relay.q("SELECT count(*) FROM ttx"), "0");
}

// The relay the forwarded copy came from signs its handing over of the event.
Headers peerHeaders(const Relay& from, const Relay& to, const std::string& path, const std::string& body) {
  // The proof is made for one path and body, so callers must send the very string they pass in
  // here.
  return signedPeerHeaders(from, to, path, body);
}

// Follows one transfer across two nodes: the second forwards it and records nothing itself, the
// primary certifies it, and the primary's event, delivered by hand, brings the second to the same
// balances.
TEST(TransferRouteTwoRelays, ForwardedOnceThenTheEventMakesBothLedgersEqual) {
  TransferRelay primary("two_primary", 0x73), second("two_second", 0x74);
  const TestWallet alice = testWallet(0x47);
  const std::string bob = testWallet(0x48).walletID;
  // Both databases get the same members, the same primary and the same funded wallet. Equal
  // starting rows are needed for the projections to be comparable at the end.
  for (Relay* r : {&primary, &second}) {
    ASSERT_TRUE(r->database());
    certifiedNetworkRows(*r, primary, {&primary, &second}, alice);
  }
  primary.exec(
      "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  ASSERT_TRUE(primary.start(kCertifiedLedgerSwitches));
  // A failed readiness probe of the primary is not kept, so a retry below asks again.
  auto secondEnv = kCertifiedLedgerSwitches;
  secondEnv["RELAY_WALLET_WRITE_PEER_CACHE_TTL"] = "10ms";
  ASSERT_TRUE(second.start(secondEnv));
  (void)primary.node->request("GET", "/network/relay/wallet-write/status");

  // On a loaded machine the forward (or the readiness probe before it) can run
  // out of its deadline; while the primary holds no transfer the transfer is
  // signed afresh and sent again.
  Answer sent;
  // Signing inside the loop gives each attempt a fresh time, as an old one would fall out of the
  // 5-second window.
  for (int attempt = 0; attempt < 5; ++attempt) {
    sent = post(second, "/wallet/transfer", signedTransferBody(alice, bob, "2500000000", unixNowMicro()));
    // A 503 alone does not prove that nothing happened: the primary may have applied the transfer
    // after the forward timed out. Sending a newly signed one then would move the money twice, so
    // the loop also stops once the primary has a row.
    if (sent.status != 503 || primary.q("SELECT count(*) FROM ttx") != "0") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(sent.status, 200) << sent.body << "\n" << second.node->log();
  Json a = parseBody(sent);
  EXPECT_EQ(member(a, "status"), Json("ok_final"));
  EXPECT_EQ(member(a, "forwarded"), Json(true));
  EXPECT_EQ(member(a, "forwarded_relay"), Json(primary.url));
  EXPECT_TRUE(a.contains("upstream_timings")) << sent.body;
  EXPECT_EQ(primary.q("SELECT count(*) FROM ttx"), "1");
  // The forwarding node answers ok_final yet has no row of its own; its ledger changes when the
  // event is applied below.
  EXPECT_EQ(second.q("SELECT count(*) FROM ttx"), "0");

  // The primary's outbox hands the event to its network event log.
  std::string row;
  // The event reaches the log some time after the transfer's answer, so this polls up to 200 times
  // with 50 ms pauses, about 10 seconds.
  for (int i = 0; i < 200 && row.empty(); ++i) {
    // COALESCE is needed because one NULL in a || chain makes the whole result NULL. The payload
    // comes last because its JSON may itself contain '|'.
    row = primary.q(
        "SELECT event_id || '|' || event_hash || '|' || payload_hash || '|' || COALESCE(operation_id, '') || "
        "'|' ||"
        " payload::text"
        " FROM relay_event_log WHERE event_domain = 'settlement'"
        " AND payload->>'event_type' = 'certified_wallet_transfer_applied'");
    if (row.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(row.empty());
  std::vector<std::string> parts;
  // Cuts off the first four fields and leaves the rest in row: "e|h|p|o|{...}" gives e, h, p and
  // o, and row becomes "{...}". Later bars in the payload are untouched, since the loop ends at
  // four parts.
  for (size_t at = 0; parts.size() < 4;) {
    size_t bar = row.find('|', at);
    parts.push_back(row.substr(at, bar - at));
    at = bar + 1;
    if (parts.size() == 4) row = row.substr(at);
  }
  auto payload = platform::json::parse(row);
  ASSERT_TRUE(payload) << row;
  Json item = Json::obj({{"event_id", parts[0]},
                         {"event_hash", parts[1]},
                         {"payload_hash", parts[2]},
                         {"operation_id", parts[3]},
                         {"event_domain", "settlement"},
                         {"source_peer_id", primary.peerID()},
                         {"payload", *payload}});
  // Serialized once, so that the proof is computed over the same bytes that are sent.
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
  // Equal balances on both nodes show that the event carried the whole effect of the transfer, not
  // just its row.
  EXPECT_EQ(projection(second), projection(primary));
  EXPECT_EQ(second.q("SELECT count(*) FROM ttx"), "1");

  // A redelivery with newly made headers is accepted with 202 but counted as a duplicate, so a
  // relay can repeat an event without moving the money again.
  auto again = second.node->request("POST", path, body, peerHeaders(primary, second, path, body));
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(text(member(member(parseBody(again), "result"), "duplicates")), "1") << again.body;
  EXPECT_EQ(projection(second), projection(primary));
  EXPECT_EQ(second.q("SELECT count(*) FROM ttx"), "1");
}

}  // namespace
}  // namespace meshd_test
