// Money writes sent to a replica: a primary A and a relay B that is not the
// wallet-ledger primary, each over its own database. A one-item multiple
// transfer and a nonce purchase posted to B at the same time as their twins
// go to A move the money once, on A; B answers with A's answer (forwarded)
// or with the error that names the primary, never a refusal about funds A
// holds, and B's chain never gets a certificate of its own.
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/ledger/transfer_forward.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/reader.h"
#include "support/json_text.h"
#include "support/ledger_relays.h"
#include "support/nonce_purchase.h"
#include "support/relay_node.h"
#include "support/two_relays.h"
#include "support/wallet_signer.h"

namespace meshd_test {
namespace {

using json_text::text;
using meshd::wallets::test_support::testWallet;

std::string str(const Json& v) {
  return v.is_string() ? v.as_string() : text(v);
}

class ReplicaWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<Relay>("replica_writes_", "a", 0xa3);
    b_ = std::make_unique<Relay>("replica_writes_", "b", 0xb4);
    for (Relay* r : {a_.get(), b_.get()}) {
      ASSERT_TRUE(r->database());
      certifiedNetworkRows(*r, *a_, {a_.get(), b_.get()}, alice_);
      // The purchase payer's key and funds, as replication leaves them on both.
      r->exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + payer_.walletID + "', '" +
              payer_.keyHex() + "'); INSERT INTO minting (receiver, amount) VALUES ('" + payer_.walletID +
              "', 1000000)");
    }
    a_->exec(
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
    auto env = kCertifiedLedgerSwitches;
    env["RELAY_EARLY_REJECT_ENABLED"] = "0";
    // A bills purchases through certified apply: the path where copies meet.
    env["RELAY_FAST_READ_NONCE_ENABLED"] = "0";
    ASSERT_TRUE(a_->start(env));
    env["KNOWN_PEERS"] = a_->url;
    ASSERT_TRUE(b_->start(env));
  }

  // The same body to B and to A through one barrier: B's answer, then A's.
  std::pair<Answer, Answer> twins(const std::string& path, const Json& body) {
    std::pair<Answer, Answer> out;
    std::barrier start(2);
    {
      std::jthread viaB([&] {
        start.arrive_and_wait();
        out.first = b_->node->request("POST", path, text(body));
      });
      std::jthread viaA([&] {
        start.arrive_and_wait();
        out.second = a_->node->request("POST", path, text(body));
      });
    }
    return out;
  }

  // B's certificates that are not A's at the same height.
  std::string replicaOwnCertificates() {
    std::set<std::string> onA;
    const std::string rowsA =
        a_->q("SELECT ledger_height || ':' || certificate_hash FROM ledger_certificates");
    for (size_t at = 0; at <= rowsA.size();) {
      size_t end = rowsA.find(';', at);
      if (end == std::string::npos) end = rowsA.size();
      onA.insert(rowsA.substr(at, end - at));
      at = end + 1;
    }
    std::string own;
    const std::string rowsB =
        b_->q("SELECT ledger_height || ':' || certificate_hash FROM ledger_certificates");
    for (size_t at = 0; at < rowsB.size();) {
      size_t end = rowsB.find(';', at);
      if (end == std::string::npos) end = rowsB.size();
      std::string row = rowsB.substr(at, end - at);
      if (!row.empty() && !onA.contains(row)) own += row + " ";
      at = end + 1;
    }
    return own;
  }

  static inline const meshd::wallets::test_support::TestWallet alice_ = testWallet(0x81);
  const Signer payer_{0x82};
  std::unique_ptr<Relay> a_, b_;
};

TEST_F(ReplicaWrites, MultipleTransferAndPurchaseThroughTheReplicaMoveOnceOnThePrimary) {
  const std::string bob = testWallet(0x83).walletID;
  const Json transfer = signedTransferBody(alice_, bob, "250000000", nonceNowMicros());
  const Json multiple = Json::obj({{"transfers", Json::arr({transfer})}});
  auto [viaB, viaA] = twins("/wallet/transfer/multiple", multiple);
  ASSERT_EQ(viaA.status, 200) << viaA.body.substr(0, 600);
  ASSERT_EQ(viaB.status, 200) << viaB.body.substr(0, 600);
  const Json fromA = body(viaA), fromB = body(viaB);
  EXPECT_EQ(str(member(fromB, "forwarded")), "true") << viaB.body.substr(0, 600);
  EXPECT_EQ(str(member(fromB, "certificate_id")), str(member(fromA, "certificate_id")));
  EXPECT_EQ(str(member(member(fromB, "results").as_array().at(0), "tx_hash")),
            str(member(member(fromA, "results").as_array().at(0), "tx_hash")));
  EXPECT_EQ(a_->q("SELECT count(*), sum(amount) FROM ttx WHERE sender = '" + alice_.walletID + "'"),
            "1|250000000");

  const Json purchase = Purchase{&payer_, nullptr, "replica-nonce-1"}.body();
  auto [nonceB, nonceA] = twins("/wallet/nonce/read", purchase);
  ASSERT_EQ(nonceA.status, 200) << nonceA.body.substr(0, 600);
  ASSERT_EQ(nonceB.status, 200) << nonceB.body.substr(0, 600);
  const Json boughtA = body(nonceA), boughtB = body(nonceB);
  EXPECT_EQ(str(member(boughtB, "forwarded")), "true") << nonceB.body.substr(0, 600);
  EXPECT_EQ(str(member(boughtB, "nonce_id")), "replica-nonce-1");
  EXPECT_EQ(str(member(boughtB, "certificate_id")), str(member(boughtA, "certificate_id")));
  EXPECT_EQ(a_->q("SELECT count(*), sum(amount) FROM ttx WHERE sender = '" + payer_.walletID + "'"),
            "2|2000");
  EXPECT_EQ(a_->q("SELECT count(*) FROM wallet_nonce WHERE wallet_id = '" + payer_.walletID + "'"), "1");

  // B moved nothing of its own and certified nothing.
  EXPECT_EQ(b_->q("SELECT count(*) FROM wallet_nonce"), "0");
  EXPECT_EQ(b_->q("SELECT count(*) FROM ttx t WHERE NOT EXISTS (SELECT 1 FROM ledger_applied_txs a"
                  " WHERE a.tx_hash = encode(t.tx_hash, 'hex'))"),
            "0");
  EXPECT_EQ(replicaOwnCertificates(), "");
}

// A copy that already went through one relay is not sent on again: on a relay
// that is not the primary it is answered with the error naming the primary.
TEST_F(ReplicaWrites, AForwardedWriteOnAReplicaIsAnsweredWithTheNamedError) {
  const std::string bob = testWallet(0x84).walletID;
  struct Case {
    std::string path, mark;
    Json body;
  } cases[] = {
      {"/wallet/transfer/multiple", std::string(meshd::ledger::kWalletTransferForwardedHeader),
       Json::obj(
           {{"transfers", Json::arr({signedTransferBody(alice_, bob, "120000000", nonceNowMicros())})}})},
      {"/wallet/nonce/read", "X-Orvek-Wallet-Nonce-Forwarded",
       Purchase{&payer_, nullptr, "replica-nonce-2"}.body()},
  };
  for (const auto& c : cases) {
    const std::string sent = text(c.body);
    auto headers = signedPeerHeaders(*a_, *b_, c.path, sent);
    headers.emplace_back(c.mark, "1");
    headers.emplace_back("Content-Type", "application/json");
    Answer a = b_->node->request("POST", c.path, sent, headers);
    EXPECT_EQ(a.status, 409) << c.path << ": " << a.body.substr(0, 600);
    const Json e = member(body(a), "error");
    EXPECT_EQ(str(member(e, "code")), "NOT_WALLET_LEDGER_PRIMARY") << c.path << ": " << a.body.substr(0, 600);
    EXPECT_EQ(str(member(member(e, "details"), "wallet_ledger_primary_url")),
              meshd::frame::normalizeRelayBaseURL(a_->url))
        << a.body.substr(0, 600);
  }
  EXPECT_EQ(b_->q("SELECT count(*) FROM ttx"), "0");
  EXPECT_EQ(b_->q("SELECT count(*) FROM wallet_nonce"), "0");
  EXPECT_EQ(replicaOwnCertificates(), "");
}

// With the primary gone, a replica refuses a purchase as it refuses a transfer:
// 503 with its readiness record and the forward it tried, writing nothing.
TEST_F(ReplicaWrites, AReplicaThatCannotReachThePrimaryRefusesEveryWriteAlike) {
  a_->node.reset();
  const std::string bob = testWallet(0x85).walletID;
  const std::string primary = meshd::frame::normalizeRelayBaseURL(a_->url);
  struct Case {
    std::string path;
    Json body;
  } cases[] = {
      {"/wallet/transfer/multiple",
       Json::obj(
           {{"transfers", Json::arr({signedTransferBody(alice_, bob, "120000000", nonceNowMicros())})}})},
      {"/wallet/nonce/read", Purchase{&payer_, nullptr, "replica-nonce-gone"}.body()},
  };
  for (const auto& c : cases) {
    Answer a = b_->node->request("POST", c.path, text(c.body));
    ASSERT_EQ(a.status, 503) << c.path << ": " << a.body.substr(0, 900);
    const Json e = member(body(a), "error");
    EXPECT_EQ(str(member(e, "code")), "LEDGER_BACKEND_UNAVAILABLE") << c.path;
    EXPECT_EQ(str(member(e, "message")), "wallet transfer backend is not ready") << c.path;
    const Json& details = member(e, "details");
    EXPECT_EQ(str(member(details, "wallet_ledger_primary_url")), primary) << a.body.substr(0, 900);
    const Json& forwarding = member(details, "forwarding");
    EXPECT_EQ(text(member(forwarding, "primary_candidates")), text(Json::arr({a_->url})))
        << a.body.substr(0, 900);
    const Json& attempts = member(forwarding, "forward_attempts");
    ASSERT_TRUE(attempts.is_array() && attempts.as_array().size() == 1) << a.body.substr(0, 900);
    EXPECT_EQ(str(member(attempts.as_array()[0], "base_url")), primary);
    EXPECT_EQ(member(attempts.as_array()[0], "ok"), Json(false));
  }
  EXPECT_EQ(b_->q("SELECT count(*) FROM ttx"), "0");
  EXPECT_EQ(b_->q("SELECT count(*) FROM wallet_nonce"), "0");
  EXPECT_EQ(replicaOwnCertificates(), "");
}

}  // namespace
}  // namespace meshd_test
