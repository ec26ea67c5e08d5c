// The money soak: one real meshd on the harness PostgreSQL, a few hundred
// wallets with lattix keys, and concurrent clients sending a random mix of
// signed money requests, honest and hostile. Every kind of request is a row
// of the kinds table (money_soak_kinds.cpp) with its honest request, its
// hostile variants and the invariant it keeps; a new money path joins by
// adding a row. At the end the soak checks the database against what the
// clients saw: every projection equals its history, the balances sum to the
// minted total, nothing moved twice, and no refused request left anything.
// Paths without a route (the direct ledger transfer) are called in this
// process on the node's database, beside the HTTP clients.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "meshd/governance/governance_test_support.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/value.h"
#include "support/meshd_process.h"
#include "support/relay_node.h"
#include "support/wallet_signer.h"

namespace meshd_test::soak {

using platform::json::Json;

struct SoakConfig {
  int seconds = 30;
  int clients = 8;
  int wallets = 200;
  // "kind" or "kind/variant" names left out of the run.
  std::set<std::string> skip;
  // A legacy (uncertified) one-relay network: the faucet grants are legacy
  // ones and only the kinds that a legacy node serves run.
  bool legacy = false;
  // Settings of the node beside the soak's own (pool sizes for many clients).
  std::map<std::string, std::string> nodeEnv;
  // From MONEY_SOAK_SECONDS, MONEY_SOAK_CLIENTS, MONEY_SOAK_WALLETS and
  // MONEY_SOAK_SKIP (a comma list) over the defaults.
  static SoakConfig fromEnv(SoakConfig defaults);
};

inline constexpr int64_t kMintedPerWallet = 50'000'000;
// The reward escrow's units: enough for every payout of a long run.
inline constexpr int64_t kEscrowMinted = 1'000'000'000'000;
// Enough for every grant of a long legacy run (each pays 0.128256510).
inline constexpr int64_t kFaucetMinted = 1'000'000'000'000'000;
inline constexpr int64_t kFaucetGrantUnits = 250'000'000;
// A legacy grant pays the signup's built-in amount, whatever the policy says.
inline constexpr int64_t kLegacyFaucetGrantUnits = 128'256'510;

class Soak;

// One client's view while it runs one operation.
struct Client {
  Soak& soak;
  int index;
  std::mt19937_64 rng;
  // What a kind keeps per client between its operations (a bound block, ...).
  std::map<std::string, std::string> memo;

  int64_t pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  const Signer& wallet();                  // a random funded wallet
  const Signer& otherThan(const Signer&);  // another one
  std::string fresh(const std::string& prefix);  // an id no one else uses
};

// A hostile variant of a kind: what it sends after the honest request and
// what the answer must be. Variants marked Signed* need "once over what was
// signed" on the route and are named "kind/variant" for the skip list.
struct Variant {
  std::string name;
  double chance;
};

struct Kind {
  std::string name;
  int weight;
  std::vector<Variant> variants;
  std::string invariant;
  // Runs one honest operation and, at their chances, its variants (checked
  // through Client::soak). Variants left out by the skip list are not run.
  std::function<void(Client&, const std::set<std::string>& variants)> run;
  // Served by a legacy node too.
  bool legacy = false;
  // Settings of the node beside the soak's own (pool sizes for many clients).
  std::map<std::string, std::string> nodeEnv;
};

std::vector<Kind> soakKinds();
// The market registry's kind (money_soak_markets.cpp).
void runMarketRegistry(Client& c, const std::set<std::string>& variants);

// What the daily kinds keep for their end checks: the top-ups the clients
// saw applied, and the coupons they paid. One soak's own, like its wallets.
struct DailyTopUps {
  struct topUp {
    std::string zkID, txHash;
    int64_t units;
  };
  std::mutex mu;
  std::vector<topUp> topUps;
  std::set<std::string> coupons;
};

// The governance deposit kind's own (money_soak_governance.cpp): its funded
// proposers, one whose units hold a deposit and a half, the deposits the
// clients saw held per wallet, and the wallets an unanswered open left open.
inline constexpr int64_t kGovernanceProposerQOR = 1'000'000;
struct GovernanceDeposits {
  GovernanceDeposits();
  // The proposers' keys, units and voting power, for every relay of the network.
  std::string rows() const;
  std::map<std::string, int64_t> minted() const;
  std::vector<meshd::governance::test_support::Signer> proposers;
  meshd::governance::test_support::Signer thin;
  std::mutex mu;
  std::map<std::string, int64_t> held;
  std::set<std::string> uncertain;
};
std::vector<Kind> governanceDepositKinds();
std::vector<std::string> governanceDepositChecks(Soak& s);

class Soak;
// The daily money paths (money_soak_daily.cpp): coupon balance rebuilds and
// top-ups beside the daily billing, reward days finalized again between
// canary and full settles; their end checks; and a node killed in the middle
// of a billing day, whose report line the run prints.
std::vector<Kind> dailyMoneyKinds();
std::vector<std::string> dailyMoneyChecks(Soak& s);
std::string crashMidBillingDay(Soak& s);
// Billing days left unfinished outside the node's window, a killed run and a
// negative coupon, then every charged day finalized (money_soak_unfinished_days.cpp).
std::string billUnfinishedDays(Soak& s);
// Waits for the node's billing of the charged days to finish, then finalizes
// each charged day; the days finalized and what did not hold.
struct ChargedDaysFinalized {
  int finalized = 0;
  std::vector<std::string> faults;
};
ChargedDaysFinalized finalizeChargedDays(Soak& s);
// Copies of one signed request sent at once (money_soak_concurrent.cpp).
std::vector<Kind> concurrentCopyKinds();
// Settled spend tickets, a delegate's budget opens at its rule's limit and
// purchases whose legs name one wallet (money_soak_settlement.cpp).
std::vector<Kind> settlementKinds();

// One request's answer as the soak reads it: a status of 0 or below is a
// transport failure (a timeout among them), whose request may still commit.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
  bool uncertain() const { return status <= 0 || status >= 500; }
};

// At most `most` bytes of the text, cut on a character's first byte (the
// node's texts are Russian too).
std::string cutOnCharacter(const std::string& text, size_t most);
// An answer as a failure message shows it: the status and the body's start.
std::string answerText(const Reply& r);

class Soak {
 public:
  explicit Soak(SoakConfig config);
  ~Soak();
  // Starts the node with its rows and wallets; false with the reason in error().
  bool start();
  // After start: a second relay that follows the first by replication only
  // (the same network rows and wallets, no genesis certificate, its own
  // billing off), registered on both; false with the reason in error().
  bool startReplica();
  Relay& primary() { return *relay_node_; }
  Relay* replica() { return replica_.get(); }
  const std::string& error() const { return error_; }
  // Runs the clients for the configured time, then the checks; true when all
  // checks hold. The report lists figures and every failed check.
  bool run(std::string& report);

  // For the kinds.
  Reply post(const std::string& path, const Json& body);
  // Any method, with extra headers; a null body sends none. A request the
  // node sheds for load (429, nothing taken) is sent again after the wait
  // the answer names, while the clients run and a while after (about 10 s
  // outside that): every kind reads through here.
  Reply request(const std::string& method, const std::string& path, const Json& body,
                const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The same to another relay of the network (the replica).
  Reply postTo(Relay& relay, const std::string& path, const Json& body);
  // An honest request: sent again (the same body) while its answer is
  // uncertain, at most 3 times. `earlierUncertain` tells whether an attempt
  // before the last one had no certain answer.
  Reply postHonest(const std::string& path, const Json& body, bool& earlierUncertain);
  // The bodies posted at once, each from a client of its own; their answers in order.
  std::vector<Reply> postAtOnce(const std::string& path, const std::vector<Json>& bodies);
  // The money an operation moved, as the client saw it applied.
  void moved(const std::string& from, const std::string& to, int64_t units);
  // Wallets whose money an operation may have moved without the client knowing.
  void uncertain(const std::vector<std::string>& wallets);
  // A broken promise of a kind: the check fails with it.
  void violation(const std::string& kind, const std::string& what);
  // A query that must count 0 rows at the end (what a refused request must not
  // leave); `answers` (answerText of what the node said) goes with its failure.
  void mustBeEmpty(const std::string& kind, const std::string& sql, const std::string& answers = "");
  // Counts an operation of the kind (or of "kind/variant").
  void count(const std::string& name);
  std::string q(const std::string& sql);
  void exec(const std::string& sql);
  // A ZK coupon whose balance the soak seeded with units (outside wallet supply).
  void seededCoupon(const std::string& zkID, int64_t units);
  // The store's direct transfer, called in this process on the node's database.
  platform::Result<meshd::ledger::SettlementResult> directTransfer(
      const std::string& from, const std::string& to, const std::string& units, const std::string& referenceType,
      const std::string& referenceID, const std::string& key, const meshd::ledger::WalletLedgerTransferMetadata& m);
  // Bills one past UTC day through the billing service, as the daily task
  // does; the error's message, empty when the day was billed.
  std::string billZKDay(const std::string& day);

  const std::vector<Signer>& wallets() const { return wallets_; }
  DailyTopUps& dailyTopUps() { return dailyTopUps_; }
  GovernanceDeposits& governanceDeposits() { return governance_; }
  const Signer& poor() const { return *poor_; }
  // The storage-lease escrow wallet of the network's settings, which pays rewards.
  const Signer& escrow() const { return *escrow_; }
  // The dev fund wallet of the node's settings, which ZK coupon top-ups pay.
  const Signer& devFund() const { return *devFund_; }
  // Kills the node with SIGKILL and starts it again on the same settings;
  // the reason when it did not come back, else empty.
  std::string killAndRestart();
  const std::string& server() const { return server_; }
  const std::string& relay() const { return relay_; }
  const std::string& faucetWallet() const;
  bool legacy() const { return config_.legacy; }
  int64_t faucetGrantUnits() const { return config_.legacy ? kLegacyFaucetGrantUnits : kFaucetGrantUnits; }

 private:
  Reply requestOf(Relay& relay, const std::string& method, const std::string& path, const Json& body,
                  const std::vector<std::pair<std::string, std::string>>& headers);
  void client(int index, const std::vector<Kind>& kinds, std::atomic<bool>& stop);
  std::vector<std::string> checks();

  SoakConfig config_;
  std::string error_;
  std::unique_ptr<Relay> relay_node_;
  std::unique_ptr<Relay> replica_;
  meshd::wallets::test_support::TestWallet bank_;
  // The rows start wrote that every relay of the network holds.
  std::vector<std::string> networkRows_;
  std::vector<Signer> wallets_;
  std::unique_ptr<Signer> poor_;
  std::unique_ptr<Signer> escrow_;
  std::unique_ptr<Signer> devFund_;
  std::map<std::string, std::string> nodeEnv_;
  std::unique_ptr<meshd::wallets::test_support::StandinFaucet> faucet_;
  std::unique_ptr<meshd::ledger::SQLWalletLedgerRepository> ledger_;
  std::string server_, relay_;

  // While the clients run: the end of their load, past which a shed request
  // is sent again only a while longer (the load that made the node shed is gone).
  std::atomic<std::chrono::steady_clock::rep> loadEnds_{0};

  std::mutex mu_;
  std::map<std::string, int64_t> delta_;
  std::set<std::string> uncertain_;
  std::vector<std::string> violations_;
  struct probe {
    std::string kind, sql, answers;
  };
  std::vector<probe> probes_;
  std::map<std::string, int64_t> counts_;
  std::map<std::string, int64_t> couponSeeded_;
  DailyTopUps dailyTopUps_;
  GovernanceDeposits governance_;
};

// An honest request's last answer was a refusal (under 500, not 200), counted
// by its status and code. When an attempt before it had no certain answer,
// that attempt may have moved the money the refusal did not: the wallets are
// uncertain.
void refusedAfterUncertain(Soak& s, const std::string& kind, const Reply& last, bool earlierUncertain,
                           const std::vector<std::string>& wallets);

}  // namespace meshd_test::soak
