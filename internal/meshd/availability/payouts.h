// Reward payouts: the dry run that says which intents a run would pay and why
// the others wait, and the settlement that pays the chosen ones, each as the
// ledger's direct transfer from the escrow wallet under the intent's
// idempotency key, so that a repeat pays nothing more.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/availability/records.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "platform/context.h"

namespace meshd::availability {

struct RewardPayoutRunOptions {
  std::string Mode;  // "dry_run" or "canary"
  std::string EpochDay;
  std::string RunID;
  std::string CodeVersion;
  std::string SourceWalletID;
  std::vector<std::string> CanaryIntentAllowlist;
  std::vector<std::string> CanaryWalletAllowlist;
  std::string MaxTotalUnits;
  std::string MaxSinglePayoutUnits;
  int64_t MaxIntentCount = 0;
  bool LedgerWritesEnabled = false;
  bool CanaryEnabled = false;
};

// Trimmed, without empty entries and repeats, in first-seen order.
std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& items);
// 32 ASCII letters and digits.
bool wellFormedWalletID(std::string_view id);
// The trimmed intent id, else the payout id.
std::string payoutIntentKey(const PayoutIntent& p);
// "reward:payout:settle:" + the intent key.
std::string rewardPayoutIdempotencyKey(const PayoutIntent& p);
// Up to 12 ASCII letters and digits of the version, "dev" when none.
std::string shortSettlementCodeVersion(std::string_view version);
// "reward-settlement:<epoch>:<mode>:<short version>:<16 hex of the options' hash>".
std::string rewardPayoutSettlementRunID(const RewardPayoutRunOptions& o);
RewardPayoutRunOptions normalizeRewardPayoutRunOptions(RewardPayoutRunOptions o);

// The summary as its JSON document, with the would-settle keys for selection.
struct RewardPayoutDryRun {
  Json Summary;
  std::string Status;  // "dry_run", "canary_ready" or "canary_blocked"
  std::string RunID;
  std::vector<std::string> WouldSettle;  // intent keys, in list order
};

// Writes nothing; its only database work is the escrow balance read (when a
// store is given and the source wallet is well formed).
RewardPayoutDryRun NewRewardPayoutSettlementDryRun(const platform::Context& ctx,
                                                   ledger::WalletLedgerRepository* store,
                                                   const std::vector<PayoutIntent>& intents,
                                                   RewardPayoutRunOptions options);

struct PayoutSettlement {
  std::vector<PayoutIntent> Intents;
  std::string Status;  // "settled" or "backend_unavailable"
};

// Pays each payable intent once through the ledger's direct transfer; every
// problem is recorded on its intent and later intents are still tried.
PayoutSettlement SettlePayoutsWithRun(const platform::Context& ctx, ledger::WalletLedgerRepository* store,
                                      std::vector<PayoutIntent> intents, std::string_view escrowWallet,
                                      int64_t now, std::string_view runID);

}  // namespace meshd::availability
