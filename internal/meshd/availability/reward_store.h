// The one storage interface of availability and storage-lease billing, its
// PostgreSQL form over the hot pool, how callers obtain it and the source label
// answers carry, and the exact decimal sums the billing shares.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/availability/records.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/error.h"

namespace meshd::availability {

// How a heartbeat write ended: a new or refreshed row, or nothing changed
// because the row already holds this report (a replay) or a newer one.
enum class HeartbeatWrite { Written, Unchanged };

// The heartbeat id names another node's row; the write changed nothing.
inline constexpr std::string_view kErrHeartbeatIDConflict = "heartbeat_id belongs to another node";
const platform::Error& heartbeatIDConflictError();
bool isHeartbeatIDConflict(const platform::Error& err);

using BillingDiscovery = std::pair<StorageLeaseBillingEpoch, std::vector<StorageLeaseDailyCharge>>;

// What a reward day has paid, per intent key: the amount of the ledger's
// reward audit row, else of an intent row that counts as settled.
using PaidRewardPayouts = std::map<std::string, std::string>;

// One reward day held against every other finalize and paying settle of that
// day while the object lives (a transaction-scoped lock in the database, so
// a process that dies lets go). Writes made through it commit with Commit;
// dropping it rolls them back.
class RewardDayHold {
 public:
  virtual ~RewardDayHold() = default;
  virtual const std::string& Day() const = 0;
  virtual platform::Result<PaidRewardPayouts> Paid(const platform::Context& ctx) = 0;
  // Pool type to the pool units of the day's stored reward epochs.
  virtual platform::Result<std::map<std::string, std::string>> PoolUnits(const platform::Context& ctx) = 0;
  // The day's epochs and intents. An intent that is paid keeps its row; an
  // unpaid intent of the day missing from the list keeps its row at amount 0,
  // so it can no longer be paid. Gives all intents of the day as stored.
  virtual platform::Result<std::vector<PayoutIntent>> StoreRewardResult(
      const platform::Context& ctx, const std::vector<RewardEpoch>& epochs,
      const std::vector<PayoutIntent>& intents, const PaidRewardPayouts& paid) = 0;
  virtual platform::Status Commit(const platform::Context& ctx) = 0;
};

class AvailabilityRewardStore {
 public:
  virtual ~AvailabilityRewardStore() = default;
  // Reads the day's coupon billing history into an epoch and its charges.
  virtual platform::Result<BillingDiscovery> DiscoverStorageLeaseBilling(
      const platform::Context& ctx, std::string_view day, const storageLeaseBillingSettings& settings) = 0;
  virtual platform::Result<std::vector<NodeHeartbeat>> ListHeartbeats(const platform::Context& ctx,
                                                                      const AvailabilityListFilter& filter) = 0;
  // Newest day first, at most 200, each with its charges among the first 500 listed.
  virtual platform::Result<std::vector<StorageLeaseBillingEpoch>> ListStorageLeaseBillingEpochs(
      const platform::Context& ctx, std::string_view day) = 0;
  virtual platform::Result<std::vector<StorageLeaseDailyCharge>> ListStorageLeaseDailyCharges(
      const platform::Context& ctx, const StorageLeaseBillingFilter& filter) = 0;
  // The heartbeat row under its id; heartbeatIDConflictError when the id
  // names another node's row.
  virtual platform::Result<HeartbeatWrite> UpsertHeartbeat(const platform::Context& ctx,
                                                           const NodeHeartbeat& h) = 0;
  // The node whose row holds the id, nothing when no row does.
  virtual platform::Result<std::optional<std::string>> HeartbeatOwner(const platform::Context& ctx,
                                                                      std::string_view heartbeatID) = 0;
  // The epoch row and all its charges in one transaction, only when the day
  // has no epoch yet; false (nothing written) when another writer stored it first.
  virtual platform::Result<bool> StoreStorageLeaseBillingEpoch(
      const platform::Context& ctx, const StorageLeaseBillingEpoch& epoch,
      const std::vector<StorageLeaseDailyCharge>& charges) = 0;
  // The status of the day's newest coupon billing run on this node ("running",
  // "partial", "failed", "success"); empty when the day has no run.
  virtual platform::Result<std::string> BillingRunStatus(const platform::Context& ctx,
                                                         std::string_view day) = 0;
  // How many of the day's coupon charges still wait for funds
  // ("pending_insufficient_funds"); 0 when the table is missing.
  virtual platform::Result<int64_t> BillingDayPendingCharges(const platform::Context& ctx,
                                                             std::string_view day) = 0;
  // The day's rows (all days when blank): newest day first, then node type and
  // node id, at most 500.
  virtual platform::Result<std::vector<AvailabilityEpoch>> ListAvailabilityEpochs(const platform::Context& ctx,
                                                                                  std::string_view day) = 0;
  // One node's row of the day, one statement: a later write of the same day
  // and node replaces the figures, status, finalization and update time and
  // keeps the node's type, wallet and creation time of the first write.
  virtual platform::Status UpsertAvailabilityEpoch(const platform::Context& ctx, const AvailabilityEpoch& e) = 0;
  // Newest day first, then pool type, at most 200, each with its listed intents.
  virtual platform::Result<std::vector<RewardEpoch>> ListRewardEpochs(const platform::Context& ctx,
                                                                      std::string_view day) = 0;
  // Newest day first, then pool type and node id, at most 1000, normalized.
  virtual platform::Result<std::vector<PayoutIntent>> ListPayoutIntents(const platform::Context& ctx,
                                                                        std::string_view day) = 0;
  // Waits (up to the context's deadline) until no other finalize or paying
  // settle holds the day, then holds it.
  virtual platform::Result<std::unique_ptr<RewardDayHold>> HoldRewardDay(const platform::Context& ctx,
                                                                         std::string_view day) = 0;
  // One intent's settlement outcome; amount and score keep their values. An
  // outcome other than "settled" leaves a row already settled as it is.
  virtual platform::Status UpsertPayoutIntent(const platform::Context& ctx, const PayoutIntent& intent) = 0;
};

class SQLAvailabilityRewardStore final : public AvailabilityRewardStore {
 public:
  explicit SQLAvailabilityRewardStore(platform::db::Pool& pool) : pool_(&pool) {}

  platform::Result<BillingDiscovery> DiscoverStorageLeaseBilling(
      const platform::Context& ctx, std::string_view day, const storageLeaseBillingSettings& settings) override;
  platform::Result<std::vector<NodeHeartbeat>> ListHeartbeats(const platform::Context& ctx,
                                                              const AvailabilityListFilter& filter) override;
  platform::Result<std::vector<StorageLeaseBillingEpoch>> ListStorageLeaseBillingEpochs(
      const platform::Context& ctx, std::string_view day) override;
  platform::Result<std::vector<StorageLeaseDailyCharge>> ListStorageLeaseDailyCharges(
      const platform::Context& ctx, const StorageLeaseBillingFilter& filter) override;
  platform::Result<HeartbeatWrite> UpsertHeartbeat(const platform::Context& ctx, const NodeHeartbeat& h) override;
  platform::Result<std::optional<std::string>> HeartbeatOwner(const platform::Context& ctx,
                                                              std::string_view heartbeatID) override;
  platform::Result<bool> StoreStorageLeaseBillingEpoch(const platform::Context& ctx,
                                                       const StorageLeaseBillingEpoch& epoch,
                                                       const std::vector<StorageLeaseDailyCharge>& charges) override;
  platform::Result<std::string> BillingRunStatus(const platform::Context& ctx, std::string_view day) override;
  platform::Result<int64_t> BillingDayPendingCharges(const platform::Context& ctx, std::string_view day) override;
  platform::Result<std::vector<AvailabilityEpoch>> ListAvailabilityEpochs(const platform::Context& ctx,
                                                                          std::string_view day) override;
  platform::Status UpsertAvailabilityEpoch(const platform::Context& ctx, const AvailabilityEpoch& e) override;
  platform::Result<std::vector<RewardEpoch>> ListRewardEpochs(const platform::Context& ctx,
                                                              std::string_view day) override;
  platform::Result<std::vector<PayoutIntent>> ListPayoutIntents(const platform::Context& ctx,
                                                                std::string_view day) override;
  platform::Result<std::unique_ptr<RewardDayHold>> HoldRewardDay(const platform::Context& ctx,
                                                                 std::string_view day) override;
  platform::Status UpsertPayoutIntent(const platform::Context& ctx, const PayoutIntent& intent) override;

 private:
  platform::db::Pool* pool_;
};

// The store of a caller at this moment: the SQL store over the hot pool, or
// nothing without a database.
std::unique_ptr<AvailabilityRewardStore> availabilityStore(frame::App& app);
// "availability_sql" with a hot pool, else "availability_unavailable".
std::string_view availabilitySource(frame::App& app);

// Exact sums and products of non-negative integer texts (blank is 0); nothing
// when an operand is not one. Results are plain digits.
// A text column's parameter: NULL for an empty value.
inline std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> addDecimalStrings(std::string_view a, std::string_view b);
std::optional<std::string> multiplyDecimalStrings(std::string_view a, std::string_view b);
// t when above 0, else the current Unix time.
int64_t nonzeroUnix(int64_t t);

}  // namespace meshd::availability
