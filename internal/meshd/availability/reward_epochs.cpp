/*
 * Turns the storage-lease total charged for one day into a relay and a storage reward epoch, plus
 * one payout intent per rewarded node. CalculateRewardEpochForSystemState drives it: billing
 * yields the total, halfSplit the two pools, rewardPoolMembers the eligible rows, and
 * splitUnpaidPool takes off what is already paid before splitPool shares out the rest. Amounts
 * travel as decimal strings and are computed as BigInt, so large totals neither overflow nor
 * round. A finalizing run must take the day's hold before it reads the paid shares, and keep it
 * until the commit.
 */
#include "meshd/availability/reward_epochs.h"

#include <algorithm>

#include "meshd/availability/billing_epochs.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"

namespace meshd::availability {

namespace {

using frame::BigInt;

// Both arguments are trimmed, so a value of spaces counts as blank; two blank arguments give an
// empty string.
std::string fallbackString(std::string_view value, std::string_view fallback) {
  std::string_view t = frame::trimSpace(value);
  return std::string(t.empty() ? frame::trimSpace(fallback) : t);
}

// Decides whether the day's charged total may be split. "insufficient_funds" and
// "no_active_leases" pass as well, while a status outside the list, such as "draft", stops the run
// before any intent is made.
bool billingEpochRewardReady(const StorageLeaseBillingEpoch& e) {
  for (std::string_view s :
       {"finalized", "settled", "settlement_pending", "insufficient_funds", "no_active_leases"}) {
    if (e.Status == s) return true;
  }
  return false;
}

// Text that does not parse counts as zero here, the same reading halfSplit gives it.
bool nonzeroDecimalString(std::string_view text) {
  auto v = frame::parseNonNegativeBigInt(text);
  return v && *v != 0;
}

// The id is built from day, pool type and node id alone, so a repeated run gives a node the same
// id, for example "storage-lease:2025-01-01:relay:a". splitUnpaidPool finds paid shares by exactly
// this key; change one and the other must follow.
PayoutIntent payoutIntent(std::string_view day, std::string_view poolType, std::string amount, int64_t now,
                          const AvailabilityEpoch& row) {
  PayoutIntent p;
  p.IntentID = p.PayoutID = rewardEpochID(day, poolType) + ":" + row.NodeID;
  p.RewardEpochID = rewardEpochID(day, poolType);
  p.EpochDay = std::string(day);
  p.PoolType = std::string(poolType);
  p.NodeID = p.RecipientNodeID = row.NodeID;
  p.NodeType = p.RecipientNodeType = row.NodeType;
  p.NodeWalletID = p.RecipientWalletID = row.NodeWalletID;
  p.AmountUnits = std::move(amount);
  p.ScorePPM = p.AvailabilityScorePPM = row.ScorePPM;
  p.WeightUnits = std::to_string(row.ScorePPM);
  p.Status = "settlement_pending";
  p.SettlementStatus = "pending";
  p.CreatedAt = p.UpdatedAt = now;
  return p;
}

// Figures both pool epochs of a run carry alike, gathered once so that the two records cannot
// disagree.
struct sharedFigures {
  std::string BillingSource, BillableBlockDays, Price, RelayPool, StoragePool, SettingsHash;
  int64_t SettingsRevision = 0, RelayCount = 0, StorageCount = 0, Now = 0;
  bool Finalize = false;
};

// The status set here is provisional: the caller overwrites it when billing is not ready or nobody
// can be rewarded.
RewardEpoch rewardEpoch(std::string_view day, std::string_view poolType, const sharedFigures& f) {
  RewardEpoch e;
  e.RewardEpochID = rewardEpochID(day, poolType);
  e.EpochDay = std::string(day);
  e.PoolType = std::string(poolType);
  e.Status = f.Finalize ? "finalized" : "draft";
  e.BillingSource = f.BillingSource;
  e.SettingsRevision = f.SettingsRevision;
  e.SettingsHash = f.SettingsHash;
  e.BillableBlockDays = f.BillableBlockDays;
  e.StorageLeaseBlockDayUnits = f.Price;
  // Only TotalPoolUnits depends on the pool type; anything other than "relay" takes the storage
  // pool.
  e.TotalPoolUnits = poolType == "relay" ? f.RelayPool : f.StoragePool;
  e.RelayPoolUnits = f.RelayPool;
  e.StoragePoolUnits = f.StoragePool;
  e.RelayParticipantCount = f.RelayCount;
  e.StorageParticipantCount = f.StorageCount;
  if (f.Finalize) e.FinalizedAt = f.Now;
  e.CreatedAt = e.UpdatedAt = f.Now;
  return e;
}

}  // namespace

std::pair<std::string, std::string> halfSplit(std::string_view total) {
  auto t = frame::parseNonNegativeBigInt(total);
  if (!t) return {"0", "0"};
  BigInt first = *t / 2;
  // Subtracting the first half, rather than halving twice, keeps the sum equal to the total: 7
  // gives 3 and 7 - 3 = 4.
  return {first.str(), BigInt(*t - first).str()};
}

std::string rewardEpochID(std::string_view day, std::string_view poolType) {
  return "storage-lease:" + std::string(day) + ":" + std::string(poolType);
}

std::vector<PayoutIntent> splitPool(std::string_view day, std::string_view poolType,
                                    std::string_view poolUnits,
                                    const std::vector<AvailabilityEpoch>& participants, int64_t now) {
  auto pool = frame::parseNonNegativeBigInt(poolUnits);
  if (!pool || *pool == 0) return {};
  int64_t weightSum = 0;
  for (const auto& p : participants) weightSum += p.ScorePPM;
  // Also keeps the division below from dividing by zero.
  if (weightSum <= 0) return {};
  // Pointers into the caller's vector, which stays unchanged during the call; sorting them avoids
  // copying the rows.
  std::vector<const AvailabilityEpoch*> ordered;
  for (const auto& p : participants) ordered.push_back(&p);
  // Byte order, not the database's collation: "B…" comes before "a…".
  std::stable_sort(
      ordered.begin(), ordered.end(),
      [](const AvailabilityEpoch* a, const AvailabilityEpoch* b) { return a->NodeID < b->NodeID; });
  std::vector<BigInt> amounts;
  BigInt allocated = 0;
  for (const auto* p : ordered) {
    // Multiplied before dividing, so that a share is rounded down only once. A pool of 10 over
    // three scores of 5 gives 10 * 5 / 15 = 3 each.
    amounts.push_back(BigInt(*pool * p->ScorePPM) / weightSum);
    allocated += amounts.back();
  }
  // With no negative score, each share loses less than one unit to rounding, so the remainder is
  // below the number of participants and one pass hands it all out. In the example, 10 - 9 = 1
  // goes to the first node, giving 4, 3, 3.
  BigInt remainder = *pool - allocated;
  for (auto& a : amounts) {
    if (remainder <= 0) break;
    a += 1;
    remainder -= 1;
  }
  std::vector<PayoutIntent> out;
  // Shares of 0 still become intents: a pool of 2 over five equal scores gives five intents, three
  // of them with amount 0.
  for (size_t i = 0; i < ordered.size(); ++i)
    out.push_back(payoutIntent(day, poolType, amounts[i].str(), now, *ordered[i]));
  return out;
}

std::vector<PayoutIntent> splitUnpaidPool(std::string_view day, std::string_view poolType,
                                          std::string_view poolUnits,
                                          const std::vector<AvailabilityEpoch>& participants,
                                          const PaidRewardPayouts& paid, int64_t now) {
  auto pool = frame::parseNonNegativeBigInt(poolUnits);
  if (!pool) return {};
  // The trailing colon ends the pool type, so only keys of this day and this pool match.
  const std::string prefix = rewardEpochID(day, poolType) + ":";
  BigInt spent = 0;
  for (const auto& [key, amount] : paid) {
    if (!key.starts_with(prefix)) continue;
    if (auto units = frame::parseNonNegativeBigInt(amount)) spent += *units;
  }
  std::vector<AvailabilityEpoch> unpaid;
  // A node is left out as soon as its key is in the paid map, whatever its score is now, so it
  // gets no second share.
  for (const auto& p : participants) {
    if (!paid.contains(prefix + p.NodeID)) unpaid.push_back(p);
  }
  // Payments may exceed the pool if the total has since shrunk; the rest is then 0, not negative,
  // and splitPool returns nothing. With 750 of 1500 paid, 750 is left for the others.
  const BigInt left = *pool > spent ? BigInt(*pool - spent) : BigInt(0);
  return splitPool(day, poolType, left.str(), unpaid, now);
}

// The order of the first two lines matters little: either id fills the other, and if both are
// blank both stay blank. AvailabilityScorePPM is not a fallback but is overwritten with ScorePPM
// every time.
PayoutIntent normalizePayoutIntent(PayoutIntent p) {
  p.IntentID = fallbackString(p.IntentID, p.PayoutID);
  p.PayoutID = fallbackString(p.PayoutID, p.IntentID);
  p.RewardEpochID = fallbackString(p.RewardEpochID, rewardEpochID(p.EpochDay, p.PoolType));
  p.RecipientWalletID = fallbackString(p.RecipientWalletID, p.NodeWalletID);
  p.RecipientNodeID = fallbackString(p.RecipientNodeID, p.NodeID);
  p.RecipientNodeType = fallbackString(p.RecipientNodeType, p.NodeType);
  p.AvailabilityScorePPM = p.ScorePPM;
  p.WeightUnits = fallbackString(p.WeightUnits, std::to_string(p.ScorePPM));
  return p;
}

std::vector<AvailabilityEpoch> rewardPoolMembers(const std::vector<AvailabilityEpoch>& rows,
                                                 std::string_view poolType) {
  std::vector<AvailabilityEpoch> out;
  for (const auto& r : rows) {
    if ((r.Status == "finalized" || r.Status == "draft") && r.ScorePPM > 0 && r.NodeType == poolType) {
      out.push_back(r);
    }
  }
  return out;
}

platform::Result<RewardResult> RewardEpochService::CalculateRewardEpochForSystemState(
    const platform::Context& ctx, std::string_view day, bool finalize,
    const chain::systemSettingsState& state) {
  if (!store_) return platform::fail(platform::ErrorCode::Unavailable, "availability store unavailable");
  if (auto range = frame::epochDayRange(day); !range) return std::unexpected(std::move(range.error()));
  const int64_t now = nonzeroUnix(0);
  StorageLeaseBillingCalculator billing(store_);
  auto discovered =
      billing.CalculateDailyCharges(ctx, day, storageLeaseBillingSettingsFromState(state), finalize);
  if (!discovered) return std::unexpected(std::move(discovered.error()));
  // A reference into discovered, which therefore has to live as long as be is used.
  const StorageLeaseBillingEpoch& be = discovered->first;

  sharedFigures f;
  f.BillingSource = be.Source;
  f.BillableBlockDays = frame::normalizeIntegerString(be.PaidBlockDays);
  f.Price = frame::normalizeIntegerString(be.StorageLeaseBlockDayUnits);
  const std::string total = frame::normalizeIntegerString(be.TotalChargedUnits);
  std::tie(f.RelayPool, f.StoragePool) = halfSplit(total);
  f.SettingsRevision = state.SettingsRevision;
  f.SettingsHash = state.SettingsHash;
  f.Now = now;
  f.Finalize = finalize;

  auto rows = store_->ListAvailabilityEpochs(ctx, day);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const auto relays = rewardPoolMembers(*rows, "relay");
  const auto storages = rewardPoolMembers(*rows, "storage");
  // Counts the eligible rows, including nodes whose share is already paid, so it can exceed the
  // number of new intents.
  f.RelayCount = static_cast<int64_t>(relays.size());
  f.StorageCount = static_cast<int64_t>(storages.size());

  // A finalizing run holds the day against every other finalize and paying
  // settle, and splits only what the day has not paid yet.
  std::unique_ptr<RewardDayHold> hold;
  // Stays empty on a draft run, which therefore shows the split of the whole pool.
  PaidRewardPayouts paid;
  if (finalize) {
    auto held = store_->HoldRewardDay(ctx, day);
    if (!held) return std::unexpected(std::move(held.error()));
    hold = std::move(*held);
    // Read through the hold and not before it, or a share paid in between would be missed and
    // split again.
    auto got = hold->Paid(ctx);
    if (!got) return std::unexpected(std::move(got.error()));
    paid = std::move(*got);
  }

  RewardResult result;
  result.Epochs = {rewardEpoch(day, "relay", f), rewardEpoch(day, "storage", f)};
  auto setStatus = [&](std::string_view status, std::string_view eligibility) {
    for (auto& e : result.Epochs) {
      e.Status = std::string(status);
      e.EligibilityStatus = std::string(eligibility);
    }
  };
  if (!billingEpochRewardReady(be)) {
    setStatus(
        be.Status == "billing_source_unavailable" ? "billing_source_unavailable" : "billing_not_finalized",
        "");
  } else if (rows->empty()) {
    // Means no availability row at all for the day. Rows that exist but do not qualify go on to
    // the split and end with "no_eligible_participants" instead.
    setStatus("availability_unavailable", "");
  } else {
    result.Split = true;
    result.Intents = splitUnpaidPool(day, "relay", f.RelayPool, relays, paid, now);
    auto storageShares = splitUnpaidPool(day, "storage", f.StoragePool, storages, paid, now);
    result.Intents.insert(result.Intents.end(), storageShares.begin(), storageShares.end());
    // A zero total gives no intents either, but then there was nothing to share out, so the epochs
    // keep their draft or finalized status.
    if (result.Intents.empty() && nonzeroDecimalString(total)) {
      setStatus("availability_unavailable", "no_eligible_participants");
    }
  }
  // Clears the payouts first because it can run twice: once so the epochs are stored with their
  // counts, and again once the stored intents are known.
  auto attach = [&] {
    for (auto& e : result.Epochs) {
      e.Payouts.clear();
      for (const auto& p : result.Intents) {
        if (p.PoolType == e.PoolType) e.Payouts.push_back(p);
      }
      e.PayoutIntentCount = static_cast<int64_t>(e.Payouts.size());
    }
  };
  attach();
  if (finalize) {
    // Runs even when nothing was split, so the day's epochs are stored with the status that says
    // why. An error here or in Commit returns early and drops the hold uncommitted.
    auto stored = hold->StoreRewardResult(ctx, result.Epochs, result.Intents, paid);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (auto st = hold->Commit(ctx); !st) return std::unexpected(std::move(st.error()));
    // The stored intents replace the computed ones, because they include shares paid earlier that
    // the split left out.
    if (result.Split) result.Intents = std::move(*stored);
    attach();
  }
  return result;
}

}  // namespace meshd::availability
