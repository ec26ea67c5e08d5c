// Reward epochs: a day's charged storage-lease billing halved into a relay and
// a storage pool, each split by availability score into payout intents.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/availability/records.h"
#include "meshd/availability/reward_store.h"
#include "meshd/chain/settings.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::availability {

// (floor(total / 2), the rest): an odd unit falls to the second half. Both
// "0" when the total is not a non-negative integer.
std::pair<std::string, std::string> halfSplit(std::string_view total);

// "storage-lease:" + day + ":" + pool type.
std::string rewardEpochID(std::string_view day, std::string_view poolType);

// The pool split pro rata to score_ppm over the participants ordered by node id
// byte by byte; the remainder goes one unit each from the first. Nothing when
// the pool or the weight sum is not above 0.
std::vector<PayoutIntent> splitPool(std::string_view day, std::string_view poolType,
                                    std::string_view poolUnits,
                                    const std::vector<AvailabilityEpoch>& participants, int64_t now);

// The part of the pool the day has not paid, split over the participants
// whose share is not paid yet: a paid share stands as it was paid, so the
// day's shares never add up to more than the pool.
std::vector<PayoutIntent> splitUnpaidPool(std::string_view day, std::string_view poolType,
                                          std::string_view poolUnits,
                                          const std::vector<AvailabilityEpoch>& participants,
                                          const PaidRewardPayouts& paid, int64_t now);

// Blank ids, recipients and weight filled from the other fields.
PayoutIntent normalizePayoutIntent(PayoutIntent p);

// "finalized" or "draft" rows with a positive score of exactly that node type.
std::vector<AvailabilityEpoch> rewardPoolMembers(const std::vector<AvailabilityEpoch>& rows,
                                                 std::string_view poolType);

struct RewardResult {
  std::vector<RewardEpoch> Epochs;  // relay, then storage, each with its payouts
  std::vector<PayoutIntent> Intents;
  bool Split = false;  // false when the run stopped before splitting
};

class RewardEpochService {
 public:
  explicit RewardEpochService(AvailabilityRewardStore* store) : store_(store) {}

  platform::Result<RewardResult> CalculateRewardEpochForSystemState(const platform::Context& ctx,
                                                                    std::string_view day, bool finalize,
                                                                    const chain::systemSettingsState& state);

 private:
  AvailabilityRewardStore* store_;
};

}  // namespace meshd::availability
