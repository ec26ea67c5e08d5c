/*
 * Turns one UTC day of coupon billing into a storage-lease epoch with its charges, and keeps the
 * first stored version of that day. CalculateDailyCharges looks for a stored epoch, then reads the
 * run status, then discovers from the history; with persist set it writes the result, or returns
 * the winner's epoch when another writer came first. The id and price helpers are pure and the
 * store's discovery calls them too, so ids and prices agree on both sides. The calculator holds
 * just a store pointer, which it does not own.
 */
#include "meshd/availability/billing_epochs.h"

#include "meshd/frame/amounts.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/zk/storage_lease_settings.h"
#include "platform/crypto/digest.h"

namespace meshd::availability {

namespace {

constexpr std::string_view kDefaultPriceUnits = "1000";
// A stored day comes back with at most this many charges (the list bound).
constexpr int64_t kStoredChargeLimit = 1000;

// Shared by the builder and the check below: the error is recognized by this text, not by its
// Conflict code, which a lost write race also uses.
constexpr std::string_view kNotReadyPrefix = "storage lease billing day is not ready: ";

}  // namespace

platform::Error billingDayNotReadyError(std::string_view day, std::string_view runStatus) {
  const std::string status = runStatus.empty() ? "none" : std::string(runStatus);
  return platform::Error(platform::ErrorCode::Conflict,
                         std::string(kNotReadyPrefix) + "the billing run of " + std::string(day) +
                             " has not finished successfully (run status " + status + ")");
}

bool isBillingDayNotReady(const platform::Error& e) {
  // Searches the whole message, so the error is still recognized after a caller has put its own
  // text in front.
  return e.message().find(kNotReadyPrefix) != std::string::npos;
}

std::string storageLeaseBillingEpochID(std::string_view day) {
  return "storage-lease-billing:" + std::string(day);
}

// The same day, coupon and history row give the same id on every discovery, while two rows of one
// coupon get different ids through sourceRef.
std::string storageLeaseChargeID(std::string_view day, std::string_view couponID, std::string_view sourceRef) {
  const std::string text = "storage-lease-charge|" + std::string(day) + "|" + std::string(couponID) + "|" +
                           (sourceRef.empty() ? std::string("aggregate") : std::string(sourceRef));
  const auto digest = platform::crypto::sha256(text);
  // Half of the 32-byte digest is kept: 16 bytes make 32 hex digits, 36 characters with the
  // prefix.
  return "slc-" + platform::crypto::hexEncode(platform::crypto::ByteView(digest.data(), 16));
}

std::string billingPriceUnits(const storageLeaseBillingSettings& settings) {
  std::string_view price = frame::trimSpace(settings.StorageLeaseBlockDayUnits);
  return frame::normalizeIntegerString(price.empty() ? kDefaultPriceUnits : price);
}

StorageLeaseBillingEpoch billingEpochUnavailable(std::string_view day, const storageLeaseBillingSettings& settings,
                                                 std::string_view source, int64_t now, std::string_view code,
                                                 std::string_view message) {
  StorageLeaseBillingEpoch e;
  e.BillingEpochID = storageLeaseBillingEpochID(day);
  e.EpochDay = std::string(day);
  e.SettingsRevision = settings.SettingsRevision;
  e.SettingsHash = settings.SettingsHash;
  e.StorageLeaseBlockDayUnits = billingPriceUnits(settings);
  e.Source = std::string(source);
  e.Status = "billing_source_unavailable";
  e.BillableBlockDays = e.PaidBlockDays = e.UnpaidBlockDays = e.TotalDueUnits = e.TotalChargedUnits = "0";
  e.StorageLeaseEscrowWallet = settings.StorageLeaseEscrowWallet;
  e.SettlementStatus = "backend_unavailable";
  e.ErrorCode = std::string(code);
  e.ErrorMessage = std::string(message);
  e.CreatedAt = now;
  e.FinalizedAt = now;
  return e;
}

storageLeaseBillingSettings storageLeaseBillingSettingsFromState(const chain::systemSettingsState& state) {
  // The price the daily coupon billing charges, so that an epoch's due total
  // prices its block-days as they were billed.
  return {state.SettingsRevision, state.SettingsHash, zk::storageLeaseBlockDayUnits(state.ActiveSettings),
          zk::storageLeaseEscrowWallet(state.ActiveSettings)};
}

platform::Result<std::optional<BillingDiscovery>> StorageLeaseBillingCalculator::stored(
    const platform::Context& ctx, std::string_view day) {
  auto epochs = store_->ListStorageLeaseBillingEpochs(ctx, day);
  if (!epochs) return std::unexpected(std::move(epochs.error()));
  // An empty optional means the day is not stored yet, which callers must keep apart from a failed
  // read.
  if (epochs->empty()) return std::optional<BillingDiscovery>();
  auto charges = store_->ListStorageLeaseDailyCharges(ctx, {std::string(day), "", kStoredChargeLimit});
  if (!charges) return std::unexpected(std::move(charges.error()));
  StorageLeaseBillingEpoch epoch = std::move(epochs->front());
  // The charges are handed out twice, so they are copied into the epoch here before the next line
  // moves them into the pair.
  epoch.Charges = *charges;
  return std::optional<BillingDiscovery>(BillingDiscovery{std::move(epoch), std::move(*charges)});
}

platform::Result<BillingDiscovery> StorageLeaseBillingCalculator::CalculateDailyCharges(
    const platform::Context& ctx, std::string_view day, const storageLeaseBillingSettings& settings,
    bool persist) {
  if (!store_) return platform::fail(platform::ErrorCode::Unavailable, "availability store unavailable");
  // The range itself is not used; the check rejects a blank or malformed day before it reaches a
  // query.
  if (auto range = frame::epochDayRange(day); !range) return std::unexpected(std::move(range.error()));
  auto existing = stored(ctx, day);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // A stored day returns before the settings are looked at, so a later price change does not
  // reprice it.
  if (*existing) return std::move(**existing);

  // The run's status first: a run that finishes after the history was read
  // would leave the stored epoch short of its last charges.
  std::string runStatus = "success";
  if (persist) {
    auto status = store_->BillingRunStatus(ctx, day);
    if (!status) return std::unexpected(std::move(status.error()));
    runStatus = *status;
    // A partial day whose waiting charges have all been paid or expired since
    // its run grows no more: it is ready without another run.
    if (runStatus == "partial") {
      auto pending = store_->BillingDayPendingCharges(ctx, day);
      if (!pending) return std::unexpected(std::move(pending.error()));
      // Only the local status changes; the run row stays partial.
      if (*pending == 0) runStatus = "success";
    }
  }
  storageLeaseBillingSettings priced = settings;
  // The epoch must show the price in effect, so a blank setting becomes "1000" before discovery.
  priced.StorageLeaseBlockDayUnits = billingPriceUnits(settings);
  auto discovered = store_->DiscoverStorageLeaseBilling(ctx, day, priced);
  if (!discovered) return std::unexpected(std::move(discovered.error()));
  // An unreadable source is exempt: its epoch is stored whatever the run's status. A preview keeps
  // the initial "success" and passes too.
  if (persist && runStatus != "success" && discovered->first.Status != "billing_source_unavailable")
    return std::unexpected(billingDayNotReadyError(day, runStatus));
  if (persist) {
    auto written = store_->StoreStorageLeaseBillingEpoch(ctx, discovered->first, discovered->second);
    if (!written) return std::unexpected(std::move(written.error()));
    // False means another writer holds the day, so this discovery is dropped and the stored epoch
    // is read back; if that read finds no row, the caller gets a Conflict.
    if (!*written) {
      auto winner = stored(ctx, day);
      if (!winner) return std::unexpected(std::move(winner.error()));
      if (*winner) return std::move(**winner);
      return platform::fail(platform::ErrorCode::Conflict, "storage lease billing epoch changed concurrently");
    }
  }
  discovered->first.Charges = discovered->second;
  return std::move(*discovered);
}

}  // namespace meshd::availability
