// The money soak against a primary A with a replica B beside it: B follows A
// only by replication (its sync worker pulls A, and pulls and anti-entropy
// runs at the end), and once caught up B holds A's balances, holds and
// certificate chain.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "meshd/ledger/ledger_errors.h"
#include "platform/json/writer.h"
#include "soak/money_soak.h"

namespace meshd_test::soak {
namespace {

std::string balances(Relay& r) {
  return r.q("SELECT wallet_id, balance FROM wallet_ledger_projection WHERE balance <> 0 ORDER BY wallet_id");
}
std::string holds(Relay& r) {
  return r.q("SELECT hold_id, wallet_id, amount_units, status FROM wallet_balance_holds ORDER BY hold_id");
}
// The chain past the genesis certificate, which only the primary was given.
std::string certificates(Relay& r) {
  return r.q(
      "SELECT ledger_height, certificate_hash FROM ledger_certificates WHERE round_id <> 'g'"
      " ORDER BY ledger_height");
}

// The replica's last log lines that tell why it refused something.
std::string refusals(Relay& r) {
  std::istringstream in(r.node->log());
  std::string line;
  std::deque<std::string> last;
  while (std::getline(in, line))
    if ((line.find("refused") != std::string::npos || line.find("failed") != std::string::npos) &&
        line.find("SQLSTATE 40001") == std::string::npos) {
      last.push_back(line.substr(0, 400));
      if (last.size() > 12) last.pop_front();
    }
  std::string out;
  for (const auto& l : last) out += l + "\n";
  return out;
}

// A's non-zero balances that B does not hold, with whether B knows the wallet.
std::string missingOn(Relay& b, Relay& a) {
  std::set<std::string> onB;
  std::istringstream inB(balances(b)), inA(balances(a));
  for (std::string row; std::getline(inB, row, ';');) onB.insert(row);
  std::string out;
  for (std::string row; std::getline(inA, row, ';');)
    if (!onB.contains(row))
      out +=
          row + " (B has its key: " +
          b.q("SELECT count(*) FROM wallet_keys WHERE wallet_id = '" + row.substr(0, row.find('|')) + "'") +
          ")\n";
  return out;
}

void pullOnce(Relay& from, Relay& by) {
  auto body = [](const Json& v) { return platform::json::dump(v).value_or("{}"); };
  (void)by.node->request("POST", "/network/relay/sync/pull",
                         body(Json::obj({{"peer_id", from.peerID()}, {"max_pages", 20}})),
                         {{"Content-Type", "application/json"}});
  (void)by.node->request("POST", "/network/relay/anti-entropy/run",
                         body(Json::obj({{"peer_url", from.url}, {"dry_run", false}})),
                         {{"Content-Type", "application/json"}});
}

TEST(MoneySoakReplica, ReplicaEndsWithThePrimarysBalancesHoldsAndCertificates) {
  // Direct ledger transfers (reward payouts are ones) carry no certificate
  // and no event a replica takes: only the primary's own balances show them.
  SoakConfig defaults;
  defaults.skip.insert("direct_transfer");
  defaults.skip.insert("reward_payout");
  // Coupon top-ups and refinalized reward days pay by direct transfers too.
  defaults.skip.insert("zk_topup");
  defaults.skip.insert("reward_refinalize");
  // Its rules are written straight into the primary's table, so no rule
  // reaches the replica, which then cannot take the delegate's signature.
  defaults.skip.insert("delegate_transfer");
  Soak soak(SoakConfig::fromEnv(defaults));
  ASSERT_TRUE(soak.start()) << soak.error();
  ASSERT_TRUE(soak.startReplica()) << soak.error();
  std::string report;
  const bool held = soak.run(report);
  std::cout << report << std::flush;
  EXPECT_TRUE(held) << report;

  Relay& a = soak.primary();
  Relay& b = *soak.replica();
  ASSERT_NE(certificates(a), "");
  auto caughtUp = [&] {
    return balances(b) == balances(a) && holds(b) == holds(a) && certificates(b) == certificates(a);
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
       !caughtUp() && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(500)))
    pullOnce(a, b);
  // Counts first, so that a replica left behind says how far.
  const std::string counts =
      "SELECT (SELECT count(*) FROM ledger_certificates WHERE round_id <> 'g'),"
      " (SELECT count(*) FROM wallet_ledger_projection WHERE balance <> 0),"
      " (SELECT count(*) FROM wallet_balance_holds)";
  EXPECT_EQ(b.q(counts), a.q(counts))
      << refusals(b)
      << b.q("SELECT reason, count(*) FROM relay_sync_conflicts GROUP BY reason ORDER BY reason");
  EXPECT_TRUE(certificates(b) == certificates(a)) << "B's chain differs from A's";
  EXPECT_TRUE(balances(b) == balances(a)) << "B's balances differ from A's:\n" << missingOn(b, a);
  EXPECT_EQ(holds(b), holds(a));

  // The primary's key, turned against the replica: a hold no vote opened and a
  // backdated signless settlement are refused and move nothing there.
  const std::string payer = soak.wallets().front().walletID;
  const std::string lockKey = "governance:deposit:lock:vote-soak-forged";
  const Json hold = Json::obj({{"event_type", "wallet_balance_hold_locked"},
                               {"hold_event_type", "locked"},
                               {"hold_id", meshd::ledger::deterministicLedgerID("hold", lockKey)},
                               {"wallet_id", payer},
                               {"amount_units", "1000"},
                               {"reason", "governance_deposit"},
                               {"reference_type", "governance_vote"},
                               {"reference_id", "vote-soak-forged"},
                               {"idempotency_key", lockKey}});
  const Json settlement = Json::obj({{"event_type", "read_nonce_fast_settlement_materialized"},
                                     {"settlement_id", 1},
                                     {"nonce_id", "soak-backdated"},
                                     {"wallet_id", payer},
                                     {"server_wallet_id", soak.server()},
                                     {"relay_wallet_id", soak.relay()},
                                     {"scope", "read"},
                                     {"server_amount_units", 1000},
                                     {"relay_amount_units", 1000},
                                     {"created_micro", int64_t{1786320000000000 - 1}},
                                     {"server_tx_hash", std::string(32, 'a')},
                                     {"relay_tx_hash", std::string(32, 'b')},
                                     {"sign_hash", std::string(64, 'c')},
                                     {"sign_relay_hash", std::string(64, 'd')},
                                     {"blocks_count", 1}});
  const std::string before = balances(b) + "/" + holds(b);
  for (const Json& forged : {hold, settlement}) {
    const std::string path = "/network/relay/events/apply";
    const std::string body =
        platform::json::dump(Json::obj({{"items", Json::arr({Json::obj({{"event_domain", "settlement"},
                                                                        {"source_peer_id", a.peerID()},
                                                                        {"payload", forged}})})}}))
            .value_or("{}");
    Answer refused = b.node->request("POST", path, body, signedPeerHeaders(a, b, path, body));
    EXPECT_EQ(refused.status, 409) << refused.body;
  }
  EXPECT_EQ(balances(b) + "/" + holds(b), before);
}

}  // namespace
}  // namespace meshd_test::soak
