// Storage-lease billing epochs: each UTC day of coupon billing becomes one
// epoch with one charge per coupon, discovered from the coupon billing
// history and, once stored, the day's epoch for good.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meshd/availability/records.h"
#include "meshd/availability/reward_store.h"
#include "meshd/chain/settings.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::availability {

// "storage-lease-billing:" + day, the day as given.
std::string storageLeaseBillingEpochID(std::string_view day);
// "slc-" + the first 16 bytes of SHA-256("storage-lease-charge|day|coupon|ref")
// in hex; an empty ref is "aggregate".
std::string storageLeaseChargeID(std::string_view day, std::string_view couponID, std::string_view sourceRef);

// The settings price trimmed, "1000" when blank, then canonical digits ("0"
// when not a non-negative integer).
std::string billingPriceUnits(const storageLeaseBillingSettings& settings);

// The epoch of a day whose billing source cannot be read.
StorageLeaseBillingEpoch billingEpochUnavailable(std::string_view day, const storageLeaseBillingSettings& settings,
                                                 std::string_view source, int64_t now, std::string_view code,
                                                 std::string_view message);

// Revision, hash, block-day price and escrow wallet of the resolved settings.
storageLeaseBillingSettings storageLeaseBillingSettingsFromState(const chain::systemSettingsState& state);

// A day whose coupon billing run on this node has not finished successfully
// (none, running, partial or failed): its history may still grow, so no epoch
// is frozen from it. The message names the day and the run's status.
platform::Error billingDayNotReadyError(std::string_view day, std::string_view runStatus);
bool isBillingDayNotReady(const platform::Error& e);

class StorageLeaseBillingCalculator {
 public:
  explicit StorageLeaseBillingCalculator(AvailabilityRewardStore* store) : store_(store) {}

  // The stored epoch of the day with up to 500 of its charges; otherwise a
  // fresh discovery, stored (epoch and charges in one transaction) when
  // persist is set. A concurrent writer that stored the day first wins, and
  // its epoch is returned. A day is stored only once its billing run finished
  // successfully, or ended partial and has no charge left waiting for funds
  // (billingDayNotReadyError otherwise, nothing written), unless the history
  // cannot be read at all.
  platform::Result<BillingDiscovery> CalculateDailyCharges(const platform::Context& ctx, std::string_view day,
                                                           const storageLeaseBillingSettings& settings,
                                                           bool persist);
  platform::Result<BillingDiscovery> FinalizeBillingEpoch(const platform::Context& ctx, std::string_view day,
                                                          const storageLeaseBillingSettings& settings) {
    return CalculateDailyCharges(ctx, day, settings, true);
  }

 private:
  platform::Result<std::optional<BillingDiscovery>> stored(const platform::Context& ctx, std::string_view day);

  AvailabilityRewardStore* store_;
};

}  // namespace meshd::availability
