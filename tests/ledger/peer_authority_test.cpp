// What lets a peer's certified money event move units on a receiving relay.
// Relay A (a financial validator that holds a registered key and passes the
// peer proof) delivers events to relay B through /network/relay/events/apply;
// relay C is registered but not active, so no financial validator (the
// registry's active relays are the validators). Every forged
// event is refused with balances, holds and supply unchanged on B; every
// legitimate one is applied on B as on its origin.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/timefmt.h"
#include "meshd/ledger/certificate_signature.h"
#include "meshd/ledger/certified_batch_records.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/nonces/fee_leg_text.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/wallets/transfer_hash.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/json_text.h"
#include "support/ledger_relays.h"
#include "support/relay_node.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::ledger::Bytes;
using meshd::ledger::WalletLedgerTransferMetadata;
using meshd::ledger::walletTransferRequest;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;

using meshd::frame::unixNowMicro;

using json_text::text;

std::string hexOf(const Bytes& b) {
  return platform::crypto::hexEncode(platform::crypto::ByteView(b));
}

struct AuthorityRelay : Relay {
  AuthorityRelay(std::string n, uint8_t seedByte) : Relay("peer_authority_", std::move(n), seedByte) {}
};

const std::string kDevFund = std::string(31, 'D') + "1";
const std::string kServer = std::string(31, 'S') + "1";
const std::string kFaucetGrant = "250000000";

class PeerAuthority : public ::testing::Test {
 protected:
  // Builds the shared relays once for the suite. The faucet and the three relays must exist before
  // rows are written, because networkRows puts the faucet's wallet id and the urls and keys of A,
  // B and C into both databases. C gets no database and is not started; it serves as a key, a url
  // and a name to sign with.
  static void SetUpTestSuite() {
    faucet_ = std::make_unique<meshd::wallets::test_support::StandinFaucet>(
        meshd::wallets::test_support::standinFaucet(0x97));
    a_ = std::make_unique<AuthorityRelay>("a", 0x91);
    b_ = std::make_unique<AuthorityRelay>("b", 0x92);
    c_ = std::make_unique<AuthorityRelay>("c", 0x93);
    for (Relay* r : {a_.get(), b_.get()}) {
      // A failure is stored in started_ and not asserted here: the early return leaves the nodes
      // unstarted, and SetUp then fails the tests with the stored message.
      started_ = r->database();
      if (!started_) return;
      networkRows(*r);
    }
    // Only A is given a certificate at height 1. B's table is not seeded here, so the tests that
    // build a commit on B's tip first deliver events and then assert that a tip row was found.
    a_->exec(
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
    // auto makes a copy, so the shared switches stay as they are. The faucet's settings go into
    // withFaucet alone, which A is started with; B runs with env and has to judge a grant from the
    // event and its own tables.
    auto env = kCertifiedLedgerSwitches;
    env["RELAY_EARLY_REJECT_ENABLED"] = "0";
    env["DEV_FUND_WALLET_ID"] = kDevFund;
    auto withFaucet = env;
    for (const auto& [k, v] : faucet_->env(FAUCET_WALLET_TOOL_PATH)) withFaucet[k] = v;
    started_ = a_->start(withFaucet);
    if (started_) started_ = b_->start(env);
  }
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
    c_.reset();
    if (faucet_) std::filesystem::remove_all(faucet_->dir);
    faucet_.reset();
  }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  // A and B are the financial validators; C is an active relay of the registry too.
  // A grants sign-ups from the faucet, whose funds both hold but whose key only A's tool gives.
  static void networkRows(Relay& r) {
    // The epochs 3 and 1 are the pair {3, 1} that single(), batch() and the commits put into their
    // certificates, so they have to change together. With a financial_threshold of 1, the tests
    // sign with A's key alone.
    r.exec(
        "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, status)"
        " VALUES (3, 'h3', '{\"wallet_ledger_primary_url\": \"" +
        a_->url +
        "\", \"financial_finality\": {\"mode\": \"production\"}, \"faucet_policy\":"
        " {\"enabled\": true, \"grant_amount_units\": \"" +
        kFaucetGrant + "\", \"issuers\": [{\"wallet_id\": \"" + faucet_->wallet.walletID +
        "\", \"relay_base_url\": \"" + a_->url +
        "\"}]}}', '{\"membership_epoch\": 1, \"financial_validators\": [\"" + a_->url + "\", \"" + b_->url +
        "\"], \"quorum_policy\": {\"financial_threshold\": 1}}', 'active');"
        "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (3, 'h3');");
    // C's row has its real public key and a verified challenge like the others, but the status
    // 'paused', and its url is not in financial_validators. The events C signs thus test its
    // standing, not an unknown key.
    for (const Relay* relay : {a_.get(), b_.get(), c_.get()})
      r.exec(
          "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
          " base_url, status, challenge_status) VALUES ('" +
          relay->name + "', 'relay', '" + std::string(32, 'O') + "', '" + std::string(32, 'O') + "', '" +
          meshd::frame::encodeBase64URLRaw(relay->key.publicKey) + "', '" + relay->url + "', '" +
          (relay == c_.get() ? "paused" : "active") + "', 'verified')");
    // Of the wallets the tests use, this registers alice's key and no other. The faucet gets units
    // but no key, which the grant test relies on when it expects B to hold none. Both relays get
    // the same minting rows, so later differences in balance come from transfers.
    r.exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + alice_.walletID + "', '" +
           alice_.signKey + "'); INSERT INTO minting (receiver, amount) VALUES ('" + alice_.walletID +
           "', 50000000000), ('" + faucet_->wallet.walletID + "', 9000000000)");
  }

  // What a forged event must leave as it was on B.
  static std::string moneyState() {
    // One text holds the projected balances in wallet order, the count and sum of active holds,
    // the minted total and the number of ttx rows, so a single comparison covers them. The ORDER
    // BY keeps the text stable between calls, and COALESCE turns a sum over no rows into 0.
    // Certificates are not part of it; the commit checks count them separately.
    return b_->q(
        "SELECT (SELECT string_agg(wallet_id || '=' || balance, ',' ORDER BY wallet_id) FROM"
        " wallet_ledger_projection), (SELECT count(*) || ':' || COALESCE(sum(amount_units::numeric), 0) FROM"
        " wallet_balance_holds WHERE status = 'active'), (SELECT COALESCE(sum(amount), 0) FROM minting),"
        " (SELECT count(*) FROM ttx)");
  }
  static std::string projectionOf(Relay& r, const std::vector<std::string>& wallets) {
    // Builds the quoted list for IN, so two ids x and y give 'x', 'y'. The list must not be empty,
    // as IN () is not valid in PostgreSQL. A wallet without a row is left out of the answer, so
    // comparing two relays also shows a row that one of them lacks.
    std::string in;
    for (const auto& w : wallets) in += (in.empty() ? "'" : ", '") + w + "'";
    return r.q("SELECT wallet_id, balance FROM wallet_ledger_projection WHERE wallet_id IN (" + in +
               ") ORDER BY wallet_id");
  }

  // The event (a settlement event unless another domain is named) delivered
  // to B by `from` with its peer proof.
  static Answer deliver(const Relay& from, const Json& payload, const std::string& domain = "settlement",
                        const std::string& operationID = "") {
    // The counter gives deliveries without an operation id a new one: peer-authority-1,
    // peer-authority-2 and so on. An event delivered twice thus arrives as two operations, and B
    // has to know the repeat from its payload.
    static int n = 0;
    Json item = Json::obj(
        {{"event_domain", domain},
         {"operation_id", operationID.empty() ? "peer-authority-" + std::to_string(++n) : operationID},
         {"source_peer_id", from.peerID()},
         {"payload", payload}});
    const std::string body = text(Json::obj({{"items", Json::arr({item})}}));
    const std::string path = "/network/relay/events/apply";
    return b_->node->request("POST", path, body, signedPeerHeaders(from, *b_, path, body));
  }

  // The newest settlement event of the type in A's network event log.
  static Json originEvent(const std::string& type, const std::string& after) {
    // Polls, as the event may reach A's log after the request that caused it has been answered:
    // 200 tries 50 ms apart, about 10 seconds. The id in `after` keeps an earlier event of the
    // same type from being returned. On timeout the test is marked failed and goes on with an
    // empty object.
    for (int i = 0; i < 200; ++i) {
      std::string row = a_->q(
          "SELECT payload::text FROM relay_event_log WHERE event_domain = 'settlement' AND"
          " payload->>'event_type' = '" +
          type + "' AND event_id > " + after + " ORDER BY event_id DESC LIMIT 1");
      if (!row.empty()) {
        auto parsed = platform::json::parse(row);
        if (parsed) return *parsed;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no " << type << " event on A";
    return Json::object();
  }
  // An empty log gives 0, which still fits the event_id comparison in originEvent. It has to be
  // read before the request whose event is wanted.
  static std::string lastEventID() { return a_->q("SELECT COALESCE(max(event_id), 0) FROM relay_event_log"); }

  static meshd::frame::TextList validators() {
    return {meshd::frame::normalizeRelayBaseURL(a_->url), meshd::frame::normalizeRelayBaseURL(b_->url)};
  }

  // Certifier and signature as `signer`'s key makes them, naming `certifier`.
  static void signAs(Json& c, const Relay& signer, const std::string& certifier) {
    // The signing text is built from c, so event_type is taken out first, and callers that need it
    // put it back after the call. Other fields must be final by now. Taking signer and certifier
    // apart lets a test put A's url over C's signature.
    c.as_object().erase(std::string("event_type"));
    c[std::string(meshd::ledger::kCertifierRelayKey)] = meshd::frame::normalizeRelayBaseURL(certifier);
    auto textToSign = meshd::ledger::ledgerCertificateSigningText(c);
    // ASSERT_TRUE leaves this function, not its caller: the test is marked failed but goes on with
    // a certificate that has no new signature.
    ASSERT_TRUE(textToSign);
    auto sig = meshd::traffic::signMLDSA65(
        signer.key.secretKey,
        meshd::traffic::ByteView(reinterpret_cast<const uint8_t*>(textToSign->data()), textToSign->size()));
    ASSERT_TRUE(sig);
    c[std::string(meshd::ledger::kCertifierSignatureKey)] = hexOf(*sig);
  }

  static walletTransferRequest request(const std::string& from, const std::string& to,
                                       const std::string& units, const std::string& key,
                                       const std::string& reason = "wallet_transfer",
                                       const std::string& refType = "wallet_transfer",
                                       const std::string& refID = "") {
    walletTransferRequest r;
    r.FromWalletID = from;
    r.ToWalletID = to;
    r.AmountUnits = units;
    // The decimal amount is derived from the units so that the two agree: 1000 units are 0.000001
    // at nine decimal places. A test that changes AmountUnits later has to format AmountDecimal
    // again.
    r.AmountDecimal = meshd::frame::formatUnitsToDecimal9(units);
    r.Reason = reason;
    r.ReferenceType = refType;
    r.ReferenceID = refID;
    r.IdempotencyKey = key;
    return r;
  }

  // Metadata of a transfer alice signs (request gets the signature and time).
  static WalletLedgerTransferMetadata signedByAlice(walletTransferRequest& r) {
    // Order matters: the time is set before the signing text is made from r, and the transfer hash
    // is taken over the signature and the time. Because r is changed in place, this must run
    // before a certificate is built from r.
    r.Microtimestamp = unixNowMicro();
    r.Signature = alice_.signDigestOf(meshd::ledger::walletTransferSigningText(r));
    WalletLedgerTransferMetadata m;
    auto hash = meshd::wallets::walletTransferHash(r.FromWalletID, r.ToWalletID, r.AmountDecimal, r.Signature,
                                                   r.Microtimestamp);
    m.TxHash.assign(hash.begin(), hash.end());
    m.Signature = *meshd::traffic::decodeMLDSATransport(r.Signature);
    m.CreatedAtMicro = r.Microtimestamp;
    return m;
  }
  // A read nonce's server fee leg as alice signs it: its key is the once-only
  // key of the leg's signing text.
  static std::pair<walletTransferRequest, WalletLedgerTransferMetadata> feeLeg(const std::string& nonceID,
                                                                               const std::string& units) {
    // One clock reading goes into the request, the signed text and the metadata; with separate
    // readings the signature would not fit the recorded time. The request starts with an empty key
    // because the key comes from the digest of the text alice signs, which does not exist yet.
    const int64_t at = unixNowMicro();
    walletTransferRequest r =
        request(alice_.walletID, kServer, units, "", "nonce_read", "wallet_nonce", nonceID + ":server");
    r.Memo = "n1";
    r.Microtimestamp = at;
    const std::string signedText = meshd::nonces::walletNonceReadMessageText(
        "nonce_read", r.FromWalletID, r.ToWalletID, r.AmountDecimal, at, r.Memo, "");
    r.IdempotencyKey = meshd::nonces::feeLegOnceKey(r.FromWalletID, platform::crypto::sha3_256(signedText));
    WalletLedgerTransferMetadata m;
    m.TxHash = meshd::ledger::ledgerTransferTxHash("fee-" + nonceID);
    m.Signature = *meshd::traffic::decodeMLDSATransport(alice_.signDigestOf(signedText));
    m.CreatedAtMicro = at;
    m.Memo = r.Memo;
    m.MemoSet = true;
    return {r, m};
  }
  static WalletLedgerTransferMetadata systemMade(const walletTransferRequest& r) {
    // The signature stays empty, as in the join fee that B accepts; for a user's plain transfer
    // that is the defect under test. The hash depends on the idempotency key alone, so a test can
    // put the same hash into the record that justifies the transfer.
    WalletLedgerTransferMetadata m;
    m.TxHash = meshd::ledger::ledgerTransferTxHash(r.IdempotencyKey);
    m.CreatedAtMicro = unixNowMicro();
    return m;
  }

  // A single-transfer event at the height, signed by `signer` naming `certifier`.
  static Json single(const walletTransferRequest& r, const WalletLedgerTransferMetadata& m,
                     const Relay& signer, const std::string& certifier, int64_t height = 900) {
    Json c = meshd::ledger::buildCertifiedWalletCertificate(
        {3, 1}, "intent_" + r.IdempotencyKey, hexOf(m.TxHash), height, 1, r, m, "", validators());
    signAs(c, signer, certifier);
    c["event_type"] = "certified_wallet_transfer_applied";
    return c;
  }
  static Json batch(const std::vector<walletTransferRequest>& rs,
                    const std::vector<WalletLedgerTransferMetadata>& ms, const Relay& signer) {
    // rs and ms are matched by position, and rs must have at least one entry, since the batch id
    // is made from rs[0]. If preparing fails, the test is marked failed and gets an empty object.
    auto items = meshd::ledger::certifiedWalletPrepareBatch(rs, ms);
    EXPECT_TRUE(items);
    if (!items) return Json::object();
    Json c = meshd::ledger::buildCertifiedWalletBatchCertificate(
        {3, 1}, *items, "intent_batch_" + rs[0].IdempotencyKey, 950, "", validators(), 1);
    signAs(c, signer, signer.url);
    c["event_type"] = "certified_wallet_transfer_batch_applied";
    return c;
  }

  static std::unique_ptr<AuthorityRelay> a_, b_, c_;
  static std::unique_ptr<meshd::wallets::test_support::StandinFaucet> faucet_;
  static ::testing::AssertionResult started_;
  static const TestWallet alice_, mallory_;
  const std::string bob_ = testWallet(0x96).walletID;
};
std::unique_ptr<AuthorityRelay> PeerAuthority::a_, PeerAuthority::b_, PeerAuthority::c_;
std::unique_ptr<meshd::wallets::test_support::StandinFaucet> PeerAuthority::faucet_;
::testing::AssertionResult PeerAuthority::started_ = ::testing::AssertionFailure();
// The seed bytes 0x91 to 0x98 are shared out without overlap, in this order: relays A, B and C,
// alice, mallory, bob, the faucet and the wallet that signs up. A new wallet or relay needs a byte
// of its own.
const TestWallet PeerAuthority::alice_ = testWallet(0x94);
const TestWallet PeerAuthority::mallory_ = testWallet(0x95);

TEST_F(PeerAuthority, ForgedEventsAreRefusedAndMoveNothing) {
  // A genuine signed transfer of alice's, certified by A and applied on B.
  const std::string after = lastEventID();
  // Having B apply a genuine event first shows that it accepts A's deliveries at this point, so
  // the later 409 answers are about the forged content and not about the peer proof or the setup.
  auto sent = a_->node->request("POST", "/wallet/transfer",
                                text(signedTransferBody(alice_, bob_, "1500000000", unixNowMicro())));
  ASSERT_EQ(sent.status, 200) << sent.body;
  const Json genuine = originEvent("certified_wallet_transfer_applied", after);
  ASSERT_EQ(deliver(*a_, genuine).status, 202);

  // The same signature and time under another receiver: the tx hash is
  // recomputed for it, so only the signature check can refuse it.
  Json otherTransfer = meshd::frame::cloneMap(genuine);
  otherTransfer["to_wallet_id"] = mallory_.walletID;
  otherTransfer["idempotency_key"] = "forged-other";
  {
    const std::string clientSig = member(genuine, "client_signature").as_string();
    auto hash = meshd::wallets::walletTransferHash(
        alice_.walletID, mallory_.walletID, member(genuine, "amount").as_string(), clientSig,
        meshd::frame::relayInt(member(genuine, "created_at_micro")));
    otherTransfer["tx_hash"] = hexOf(Bytes(hash.begin(), hash.end()));
  }
  // A signs the altered certificate anew. With A's old signature left in place, the case could be
  // refused for the certificate and would say nothing about alice's signature.
  signAs(otherTransfer, *a_, a_->url);
  otherTransfer["event_type"] = "certified_wallet_transfer_applied";

  // A fresh transfer that alice did sign, under certificates that no validator signed.
  walletTransferRequest honest = request(alice_.walletID, bob_, "1000", "forged-cert");
  const WalletLedgerTransferMetadata honestMeta = signedByAlice(honest);
  // The four certificates carry the same properly signed transfer under one idempotency key, and
  // each has its own defect: C as certifier, C's key under A's url, no certifier signature, and no
  // votes.
  Json byStranger = single(honest, honestMeta, *c_, c_->url);
  Json nameOfValidator = single(honest, honestMeta, *c_, a_->url);
  Json unsignedCert = single(honest, honestMeta, *a_, a_->url);
  unsignedCert.as_object().erase(std::string(meshd::ledger::kCertifierSignatureKey));
  Json noVotes = meshd::frame::cloneMap(single(honest, honestMeta, *a_, a_->url));
  // The votes are emptied before A signs again. Done afterwards, the change could spoil the
  // signature as well, and the case would no longer be about votes alone.
  noVotes["votes"] = Json::array();
  signAs(noVotes, *a_, a_->url);
  noVotes["event_type"] = "certified_wallet_transfer_applied";

  const auto noSig = request(alice_.walletID, bob_, "7000", "forged-nosig");
  const auto claimsPenalty =
      request(alice_.walletID, mallory_.walletID, "7000", "governance-deposit:x:v-none:h",
              "governance_deposit_penalty", "governance_vote", "v-none");
  // This has the shape of the join fee for storage-7 that the next test expects B to apply. The
  // difference that matters is that no join request for ghost-node is entered on B.
  const auto ghostJoin =
      request(alice_.walletID, kDevFund, "7000", "network-registry-join-fee:node:ghost-node",
              "network_registry_join_fee", "network_registry_node", "ghost-node");

  // This item is properly signed, so the case shows that a batch is refused as a whole: not even
  // the 2000 units of the signed item may move.
  walletTransferRequest signedItem = request(alice_.walletID, bob_, "2000", "forged-batch-1");
  const auto signedItemMeta = signedByAlice(signedItem);
  const auto unsignedItem = request(alice_.walletID, mallory_.walletID, "3000", "forged-batch-2");
  Json oneUnsigned = batch({signedItem, unsignedItem}, {signedItemMeta, systemMade(unsignedItem)}, *a_);
  // A fee leg alice signed, paid out at ten times its signed amount.
  auto [leg, legMeta] = feeLeg("nonce-forged", "700");
  // Units and decimal are raised together after signing, so they agree with each other and the
  // mismatch is with the text alice signed, which was made from the amount for 700 units.
  leg.AmountUnits = "7000";
  leg.AmountDecimal = meshd::frame::formatUnitsToDecimal9("7000");
  Json inflatedLeg = batch({leg}, {legMeta}, *a_);

  struct Case {
    const char* name;
    Json event;
  } cases[] = {
      {"a user wallet's transfer without a signature", single(noSig, systemMade(noSig), *a_, a_->url)},
      {"the signature of another transfer", otherTransfer},
      {"a user wallet claiming a system reason",
       single(claimsPenalty, systemMade(claimsPenalty), *a_, a_->url)},
      {"a join fee naming no join", single(ghostJoin, systemMade(ghostJoin), *a_, a_->url)},
      {"a batch with one unsigned item", oneUnsigned},
      {"a fee leg paid above what its payer signed", inflatedLeg},
      {"a certificate signed by a relay that is no validator", byStranger},
      {"a validator's name under another relay's signature", nameOfValidator},
      {"a certificate without a certifier signature", unsignedCert},
      {"a certificate without votes", noVotes},
  };
  for (const auto& c : cases) {
    // The state is read anew before each case, so a forgery that does move something fails its own
    // case and not those after it.
    const std::string before = moneyState();
    auto a = deliver(*a_, c.event);
    EXPECT_EQ(a.status, 409) << c.name << ": " << a.body;
    EXPECT_EQ(moneyState(), before) << c.name;
  }

  // A commit at tip + 1 with the votes as certified apply makes them: kept
  // apart unless the validator that certified it signed it.
  const std::string tip = b_->q(
      "SELECT ledger_height || '|' || certificate_hash FROM ledger_certificates"
      " ORDER BY ledger_height DESC LIMIT 1");
  // The tip is read as height|hash. A tip of 1|g would give 2 for next and g as the hash of the
  // certificate before it.
  const auto bar = tip.find('|');
  ASSERT_NE(bar, std::string::npos) << tip;
  const int64_t next = std::stoll(tip.substr(0, bar)) + 1;
  Json commit = meshd::ledger::buildCertifiedWalletCertificate({3, 1}, "intent_commit", "00aa", next, 1,
                                                               request(alice_.walletID, bob_, "1", "commit"),
                                                               {}, tip.substr(bar + 1), validators());
  const std::string path = "/network/relay/ledger/commit";
  // A validator hands in a certificate that a relay which is none certified.
  Json byC = meshd::frame::cloneMap(commit);
  signAs(byC, *c_, c_->url);
  const std::string commitBody = text(byC);
  const std::string chainBefore = b_->q("SELECT count(*) FROM ledger_certificates");
  // The answer is 202 even though the commit does not enter the chain, so the status alone proves
  // nothing; the reason in the body and the two counts below do.
  auto stranger = b_->node->request("POST", path, commitBody, signedPeerHeaders(*a_, *b_, path, commitBody));
  ASSERT_EQ(stranger.status, 202) << stranger.body;
  EXPECT_EQ(member(parseBody(stranger), "shadow_reason"), Json("certifier_not_verified")) << stranger.body;
  EXPECT_EQ(b_->q("SELECT count(*) FROM ledger_certificates"), chainBefore);
  EXPECT_EQ(b_->q("SELECT count(*) FROM ledger_certificates WHERE ledger_height = " + std::to_string(next)),
            "0");
}

TEST_F(PeerAuthority, LegitimateEventsApplyOnThePeerAsOnTheirOrigin) {
  // A client-signed transfer.
  std::string after = lastEventID();
  auto sent =
      a_->node->request("POST", "/wallet/transfer",
                        text(signedTransferBody(alice_, mallory_.walletID, "2500000000", unixNowMicro())));
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto delivered = deliver(*a_, originEvent("certified_wallet_transfer_applied", after));
  ASSERT_EQ(delivered.status, 202) << delivered.body;
  // The relays agree here only as long as the transfers A made for these wallets have been
  // delivered to B too, including the one in the test before.
  EXPECT_EQ(projectionOf(*b_, {alice_.walletID, mallory_.walletID}),
            projectionOf(*a_, {alice_.walletID, mallory_.walletID}));

  // A batch of client-signed transfers.
  after = lastEventID();
  const int64_t at = unixNowMicro();
  Json transfers = Json::array();
  for (const char* memo : {"b1", "b2"}) {
    // The two items share wallets, amount and time and differ in the memo, which is set before the
    // signing text is made. The request below repeats the signed values, so a change here has to
    // be made there too.
    walletTransferRequest r = request(alice_.walletID, bob_, "100", "");
    r.Memo = memo;
    r.Microtimestamp = at;
    transfers.push_back(
        Json::obj({{"from_wallet_id", alice_.walletID},
                   {"to_wallet_id", bob_},
                   {"amount_units", "100"},
                   {"memo", memo},
                   {"microtimestamputc", at},
                   {"signature", alice_.signDigestOf(meshd::ledger::walletTransferSigningText(r))}}));
  }
  auto multiple =
      a_->node->request("POST", "/wallet/transfer/multiple", text(Json::obj({{"transfers", transfers}})));
  ASSERT_EQ(multiple.status, 200) << multiple.body;
  delivered = deliver(*a_, originEvent("certified_wallet_transfer_batch_applied", after));
  ASSERT_EQ(delivered.status, 202) << delivered.body << "\n" << b_->node->log();
  EXPECT_EQ(projectionOf(*b_, {alice_.walletID, bob_, mallory_.walletID}),
            projectionOf(*a_, {alice_.walletID, bob_, mallory_.walletID}));

  // A read nonce's fee leg, signed by its payer over the nonce signing text.
  auto [leg, legMeta] = feeLeg("nonce-1", "700");
  // This event is built by the test and not applied through A, so alice's balance on B is no
  // longer compared with A's. The checks that follow look at B by itself.
  delivered = deliver(*a_, batch({leg}, {legMeta}, *a_));
  ASSERT_EQ(delivered.status, 202) << delivered.body;
  EXPECT_EQ(b_->q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + kServer + "'"), "700");

  // A registry join fee, carrying out the join that B's own chain holds.
  const auto fee = request(alice_.walletID, kDevFund, "5000", "network-registry-join-fee:node:storage-7",
                           "network_registry_join_fee", "network_registry_node", "storage-7");
  // The hash is needed before the join record is written: systemMade derives it from the
  // idempotency key, and join_fee_tx_hash names it. Node id, payer, amount and hash in the record
  // match those of the fee.
  const auto feeMeta = systemMade(fee);
  Json joinNode = Json::obj({{"node_id", "storage-7"},
                             {"owner_wallet_id", alice_.walletID},
                             {"join_fee_units", "5000"},
                             {"join_fee_tx_hash", hexOf(feeMeta.TxHash)}});
  b_->exec(
      "INSERT INTO system_chain_entries (entry_id, chain_id, entry_type, revision, payload_json,"
      " payload_hash, entry_hash, created_at) VALUES ('join-7', 'registry', 'NODE_JOIN_REQUEST', 1, '" +
      text(Json::obj({{"node", joinNode}})) + "', 'p7', 'e7', now())");
  const std::string before =
      b_->q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + alice_.walletID + "'");
  delivered = deliver(*a_, single(fee, feeMeta, *a_, a_->url, 960));
  ASSERT_EQ(delivered.status, 202) << delivered.body;
  EXPECT_EQ(b_->q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + kDevFund + "'"),
            "5000");
  EXPECT_EQ(b_->q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + alice_.walletID + "'"),
            std::to_string(std::stoll(before) - 5000));

  // A ledger commit at tip + 1 certified and signed by a validator.
  const std::string tip = b_->q(
      "SELECT ledger_height || '|' || certificate_hash FROM ledger_certificates"
      " ORDER BY ledger_height DESC LIMIT 1");
  const auto bar = tip.find('|');
  ASSERT_NE(bar, std::string::npos) << tip;
  const int64_t next = std::stoll(tip.substr(0, bar)) + 1;
  Json commit = meshd::ledger::buildCertifiedWalletCertificate(
      {3, 1}, "intent_commit_ok", "00bb", next, 1, request(alice_.walletID, bob_, "1", "commit-ok"), {},
      tip.substr(bar + 1), validators());
  signAs(commit, *a_, a_->url);
  const std::string path = "/network/relay/ledger/commit";
  const std::string body = text(commit);
  auto committed = b_->node->request("POST", path, body, signedPeerHeaders(*a_, *b_, path, body));
  ASSERT_EQ(committed.status, 202) << committed.body;
  // A commit that is set aside is answered 202 as well, so stored_as and the count at this height
  // are what tell the two apart.
  EXPECT_EQ(member(parseBody(committed), "stored_as"), Json("certificate")) << committed.body;
  EXPECT_EQ(b_->q("SELECT count(*) FROM ledger_certificates WHERE ledger_height = " + std::to_string(next)),
            "1");
}

// A certified faucet grant is signed by the faucet wallet. B learns that
// wallet's key the way it learns any wallet's: from the identity operation
// the origin recorded when its grant registered the faucet. Until then B
// holds no key to check the grant with and refuses it; offered again, it is
// applied as on A, and once only.
TEST_F(PeerAuthority, CertifiedFaucetGrantAppliesOnThePeerWithTheFaucetKeyFromTheOrigin) {
  const std::string faucet = faucet_->wallet.walletID;
  const TestWallet fresh = testWallet(0x98);
  const std::string after = lastEventID();
  // The sign-up goes to A, which was started with the faucet's settings. The wallet is not among
  // the rows networkRows inserts, so its balance afterwards is the grant alone.
  auto signup =
      a_->node->request("POST", "/wallet/signup",
                        text(Json::obj({{"wallet_id", fresh.walletID}, {"sign_public_key", fresh.signKey}})));
  ASSERT_EQ(signup.status, 200) << signup.body;
  ASSERT_EQ(member(member(parseBody(signup), "faucet"), "status"), Json("granted")) << signup.body;
  const Json grant = originEvent("certified_wallet_transfer_applied", after);
  ASSERT_EQ(member(grant, "from_wallet_id"), Json(faucet)) << text(grant);
  const std::vector<std::string> wallets = {faucet, fresh.walletID};

  // Guards the refusal below: if B already held the key, a 409 would have another cause.
  ASSERT_EQ(b_->q("SELECT count(*) FROM wallet_keys WHERE wallet_id = '" + faucet + "'"), "0");
  std::string before = moneyState();
  EXPECT_EQ(deliver(*a_, grant).status, 409);
  EXPECT_EQ(moneyState(), before);

  // The identity operations A's log holds for the faucet and the new wallet.
  for (const std::string& w : wallets) {
    // The operation id is passed on to deliver, so the identity arrives at B under the id it has
    // in A's log and not under one from the counter.
    const std::string op = "wallet_identity:" + w;
    const std::string row = a_->q(
        "SELECT payload::text FROM relay_event_log WHERE event_domain = 'operation'"
        " AND operation_id = '" +
        op + "' ORDER BY event_id DESC LIMIT 1");
    auto payload = platform::json::parse(row);
    ASSERT_TRUE(payload) << "A recorded no identity of " << w;
    auto applied = deliver(*a_, *payload, "operation", op);
    EXPECT_EQ(applied.status, 202) << applied.body;
  }
  EXPECT_EQ(b_->q("SELECT sign_public_key FROM wallet_keys WHERE wallet_id = '" + faucet + "'"),
            faucet_->wallet.signKey);

  // deliver gives the unchanged payload a fresh operation id, so this is a new operation with the
  // same content as the refused one.
  auto delivered = deliver(*a_, grant);
  ASSERT_EQ(delivered.status, 202) << delivered.body << "\n" << b_->node->log();
  EXPECT_EQ(projectionOf(*b_, wallets), projectionOf(*a_, wallets));
  // 9000000000 less 250000000 leaves 8750000000. The amounts are checked as well as the equality,
  // since two relays could agree on a wrong balance.
  EXPECT_EQ(projectionOf(*b_, {faucet}),
            faucet + "|" + std::to_string(9000000000 - std::stoll(kFaucetGrant)));
  EXPECT_EQ(projectionOf(*b_, {fresh.walletID}), fresh.walletID + "|" + kFaucetGrant);
  before = moneyState();
  EXPECT_EQ(deliver(*a_, grant).status, 202);
  EXPECT_EQ(moneyState(), before) << "the grant moved twice";
}

}  // namespace
// Transfers one after another in one page are applied as a run; each item
// still gets its own outcome: a forged one in the middle is refused alone,
// and a repeat of the page's first is a duplicate. (Last of the suite: its
// transfers are B's alone, so the balances of A and B differ after it.)
TEST_F(PeerAuthority, ARunOfTransfersInOnePageGivesEachItsOwnOutcome) {
  std::vector<Json> honest;
  std::vector<std::string> hashes;
  for (int i = 0; i < 3; ++i) {
    // The amounts 1100, 1200 and 1300 add up to 3600, the gain checked below.
    walletTransferRequest r = request(alice_.walletID, bob_, std::to_string(1100 + 100 * i), "run-" + std::to_string(i));
    const auto m = signedByAlice(r);
    honest.push_back(single(r, m, *a_, a_->url, 970 + i));
    hashes.push_back(hexOf(m.TxHash));
  }
  const auto noSig = request(alice_.walletID, bob_, "7000", "run-forged");
  const Json forged = single(noSig, systemMade(noSig), *a_, a_->url, 975);
  // The outer COALESCE gives 0 when bob has no row yet, as can happen when this test runs alone;
  // std::stoll below needs a number.
  const std::string bobsBalance =
      "SELECT COALESCE((SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + bob_ + "'), 0)";
  const std::string before = b_->q(bobsBalance);

  Json items = Json::array();
  // The forged item stands second, so transfers before and after it are covered. The last entry
  // repeats both the payload and the operation id of the first, whereas a second deliver() without
  // an id would make up a new one.
  const std::pair<const Json*, const char*> page[] = {
      {&honest[0], "run-0"}, {&forged, "run-f"}, {&honest[1], "run-1"}, {&honest[2], "run-2"}, {&honest[0], "run-0"}};
  for (const auto& [payload, operation] : page)
    items.push_back(Json::obj({{"event_domain", "settlement"},
                               {"operation_id", std::string("peer-authority-") + operation},
                               {"source_peer_id", a_->peerID()},
                               {"payload", *payload}}));
  const std::string body = text(Json::obj({{"items", items}}));
  const std::string path = "/network/relay/events/apply";
  auto answer = b_->node->request("POST", path, body, signedPeerHeaders(*a_, *b_, path, body));
  // One peer proof covers the whole page. The page is answered 202 though one item is refused,
  // while the forged events sent singly above get 409.
  ASSERT_EQ(answer.status, 202) << answer.body;
  const Json summary = member(parseBody(answer), "result");
  // The counts overlap: applied takes in the three new transfers and the repeat, 3 + 1 = 4, and
  // duplicates counts the repeat again. With the one conflict that makes the five items of the
  // page.
  EXPECT_EQ(text(member(summary, "applied")), "4") << answer.body;
  EXPECT_EQ(text(member(summary, "duplicates")), "1") << answer.body;
  EXPECT_EQ(text(member(summary, "conflicts")), "1") << answer.body;
  EXPECT_EQ(b_->q(bobsBalance), std::to_string(std::stoll(before) + 3600));
  for (const auto& h : hashes)
    EXPECT_EQ(b_->q("SELECT count(*) FROM ttx WHERE tx_hash = decode('" + h + "', 'hex')"), "1") << h;
  // The forged item's key, run-forged, matches the pattern too, so 3 shows that neither it nor the
  // repeat was logged.
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_event_log WHERE payload->>'idempotency_key' LIKE 'run-%'"), "3");
}

}  // namespace meshd_test
