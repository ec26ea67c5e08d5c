// Certified transfers and fast nonce purchases on the same three wallets at
// once, for a bounded time, on a running meshd with certified finality: no
// answer tells of a lost race (a 503 or a 409 with nothing wrong with the
// request) and neither the node nor PostgreSQL meets a deadlock. The money
// moved is what the clients saw applied, and every projection is its history.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/ledger/transfer_signature.h"
#include "platform/json/reader.h"
#include "support/json_text.h"
#include "support/ledger_relays.h"
#include "support/nonce_purchase.h"
#include "support/relay_node.h"
#include "support/two_relays.h"
#include "support/wallet_signer.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using json_text::text;

int64_t counted(const std::string& log, std::string_view what) {
  int64_t n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

class NonceContention : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<Relay>("nonce_contention_", "a", 0x5c);
    ASSERT_TRUE(relay_->database());
    certifiedNetworkRows(*relay_, *relay_, {relay_.get()}, meshd::wallets::test_support::testWallet(0x5d));
    relay_->exec(
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
    for (auto& w : wallets_)
      relay_->exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + w.walletID + "', '" +
                   w.keyHex() + "'); INSERT INTO minting (receiver, amount) VALUES ('" + w.walletID +
                   "', 100000000000)");
    auto env = kCertifiedLedgerSwitches;
    env["RELAY_EARLY_REJECT_ENABLED"] = "0";
    ASSERT_TRUE(relay_->start(env));
  }

  Json transferBody(const Signer& from, const Signer& to, int64_t units) {
    meshd::ledger::walletTransferRequest r;
    r.FromWalletID = from.walletID;
    r.ToWalletID = to.walletID;
    r.AmountDecimal = meshd::frame::formatUnitsToDecimal9(std::to_string(units));
    r.Microtimestamp = nonceNowMicros();
    return Json::obj({{"from_wallet_id", from.walletID},
                      {"to_wallet_id", to.walletID},
                      {"amount_units", std::to_string(units)},
                      {"microtimestamputc", r.Microtimestamp},
                      {"signature", from.sign(meshd::ledger::walletTransferSigningText(r))}});
  }

  std::unique_ptr<Relay> relay_;
  std::vector<Signer> wallets_{Signer(0x61), Signer(0x62), Signer(0x63)};
};

TEST_F(NonceContention, TransfersAndFastPurchasesOnTheSameWalletsLoseNoRaceAndNeverDeadlock) {
  const std::string deadlocksBefore =
      relay_->q("SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()");
  const auto seconds = std::chrono::seconds(8);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, int64_t> answers;  // "<kind> <status>" -> count
  std::vector<std::string> lost;           // answers that tell of a lost race
  auto record = [&](const std::string& kind, const Answer& a) {
    std::lock_guard lock(mu);
    ++answers[kind + " " + std::to_string(a.status)];
    if (a.status != 200) lost.push_back(kind + " " + std::to_string(a.status) + " " + a.body.substr(0, 300));
  };
  std::atomic<int64_t> nonceSeq{0};
  std::vector<std::jthread> clients;
  // Six transfers per round, two from each wallet, round and round the three.
  for (int c = 0; c < 6; ++c)
    clients.emplace_back([&, c] {
      const Signer& from = wallets_[c % 3];
      const Signer& to = wallets_[(c + 1 + c / 3) % 3];
      while (!stop)
        record("transfer",
               relay_->node->request("POST", "/wallet/transfer", text(transferBody(from, to, 10 + 10 * c))));
    });
  // Fast purchases paid by the same wallets.
  for (int c = 0; c < 6; ++c)
    clients.emplace_back([&, c] {
      const Signer& payer = wallets_[c % 3];
      while (!stop) {
        const std::string id = "contention-" + std::to_string(nonceSeq++);
        record("nonce", relay_->node->request("POST", "/wallet/nonce/read",
                                              text(Purchase{&payer, nullptr, id}.body())));
      }
    });
  std::this_thread::sleep_for(seconds);
  stop = true;
  clients.clear();

  std::ostringstream seen;
  for (const auto& [k, n] : answers) seen << k << ": " << n << "\n";
  const std::string log = relay_->node->log();
  std::cout << seen.str() << "serialization failures the node retried: " << counted(log, "40001") << "\n";
  EXPECT_GT(answers["transfer 200"], 0) << seen.str();
  EXPECT_GT(answers["nonce 200"], 0) << seen.str();
  std::string lostText;
  for (size_t i = 0; i < lost.size() && i < 8; ++i) lostText += lost[i] + "\n";
  EXPECT_TRUE(lost.empty()) << lost.size() << " answers of a lost race:\n" << lostText << seen.str();

  EXPECT_EQ(counted(log, "40P01") + counted(log, "deadlock detected"), 0) << "the node met deadlocks";
  EXPECT_EQ(relay_->q("SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()"),
            deadlocksBefore)
      << "PostgreSQL detected deadlocks";
  // Every projection row is its history once the fast settlements are materialized.
  EXPECT_TRUE(eventually(
      [&] {
        return relay_->q("SELECT count(*) FROM relay_read_settlements WHERE materialized_at IS NULL") == "0";
      },
      60s));
  EXPECT_EQ(relay_->q("SELECT count(*) FROM wallet_ledger_projection p WHERE p.balance <> "
                      "COALESCE((SELECT sum(amount) FROM minting m WHERE m.receiver = p.wallet_id), 0)"
                      " + COALESCE((SELECT sum(amount) FROM ttx t WHERE t.receiver = p.wallet_id), 0)"
                      " - COALESCE((SELECT sum(amount) FROM ttx t WHERE t.sender = p.wallet_id), 0)"),
            "0");
}

}  // namespace
}  // namespace meshd_test
