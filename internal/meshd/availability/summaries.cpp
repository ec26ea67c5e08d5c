#include "meshd/availability/summaries.h"

#include <string>

#include "meshd/availability/reward_store.h"

namespace meshd::availability {

Json storageLeaseBillingSummary(const std::vector<StorageLeaseBillingEpoch>& epochs) {
  if (epochs.empty()) {
    return Json::obj({{"status", "no_active_leases"},
                      {"billable_block_days", "0"},
                      {"paid_block_days", "0"},
                      {"unpaid_block_days", "0"},
                      {"total_due_units", "0"},
                      {"total_charged_units", "0"},
                      {"settlement_status", "pending"},
                      {"billing_source_available", true}});
  }
  const auto& e = epochs.front();
  return Json::obj({{"epoch_day", e.EpochDay},
                    {"status", e.Status},
                    {"source", e.Source},
                    {"storage_lease_block_day_units", e.StorageLeaseBlockDayUnits},
                    {"billable_block_days", e.BillableBlockDays},
                    {"paid_block_days", e.PaidBlockDays},
                    {"unpaid_block_days", e.UnpaidBlockDays},
                    {"total_due_units", e.TotalDueUnits},
                    {"total_charged_units", e.TotalChargedUnits},
                    {"settlement_status", e.SettlementStatus},
                    {"billing_source_available", e.Status != "billing_source_unavailable"}});
}

Json rewardSummary(const std::vector<RewardEpoch>& epochs) {
  std::string total = "0", relay = "0", storage = "0";
  int64_t intents = 0;
  bool unavailable = false;
  for (const auto& e : epochs) {
    if (auto s = addDecimalStrings(total, e.TotalPoolUnits)) total = *s;
    std::string* pool = e.PoolType == "relay" ? &relay : e.PoolType == "storage" ? &storage : nullptr;
    if (pool) {
      if (auto s = addDecimalStrings(*pool, e.TotalPoolUnits)) *pool = *s;
    }
    intents += static_cast<int64_t>(e.Payouts.size());
    unavailable = unavailable || e.Status == "settlement_backend_unavailable";
  }
  return Json::obj({{"total_pool_units", total},
                    {"relay_pool_units", relay},
                    {"storage_pool_units", storage},
                    {"payout_intents", intents},
                    {"settlement_status", unavailable ? "backend_unavailable" : "pending"}});
}

Json availabilitySummary(const std::vector<AvailabilityEpoch>& rows) {
  int64_t nodes = 0, sum = 0;
  for (const auto& r : rows) {
    if (r.Status != "finalized" && r.Status != "draft") continue;
    ++nodes;
    sum += r.ScorePPM;
  }
  return Json::obj({{"nodes", nodes}, {"average_score_ppm", nodes ? sum / nodes : 0}});
}

}  // namespace meshd::availability
