// The summaries that the listings and the network overview share.
#pragma once

#include <vector>

#include "meshd/availability/records.h"

namespace meshd::availability {

// The newest epoch's figures (the list is newest first); for no epoch,
// "no_active_leases" with zero totals.
Json storageLeaseBillingSummary(const std::vector<StorageLeaseBillingEpoch>& epochs);
// Sums of total_pool_units (all, relay, storage), the attached intents and
// "backend_unavailable" when an epoch says so, else "pending".
Json rewardSummary(const std::vector<RewardEpoch>& epochs);
// Over "finalized" and "draft" rows: their number and integer mean score.
Json availabilitySummary(const std::vector<AvailabilityEpoch>& rows);

}  // namespace meshd::availability
