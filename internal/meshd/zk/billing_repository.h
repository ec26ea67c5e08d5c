// The store of daily ZK billing: which days are due, the best-effort day lock,
// each block's paying coupon, the application of one billing event in its own
// transaction (event row, balance, ledger debit, history, sync events), the run
// rows, the paid-block table and the balance rebuild from the coupon ledger.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/zk/billing_records.h"
#include "meshd/zk/coupon_ledger.h"
#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/error.h"

namespace meshd::zk {

// Errors of the store.
const platform::Error& zkBillingSchemaUnavailableError();  // "zk billing schema is unavailable"

// One pending-charge retry: the summary as far as it got, and its error.
struct ZKPendingRetryResult {
  ZKPendingRetrySummary Summary;
  std::optional<platform::Error> Error;
};

class ZKBillingRepository {
 public:
  virtual ~ZKBillingRepository() = default;

  virtual platform::Result<ZKBillingApplyResult> ApplyBillingEvent(const platform::Context& ctx,
                                                                   const ZKBillingEvent& event) = 0;
  virtual platform::Result<std::vector<ZKBillingCandidate>> ListBillingCandidates(const platform::Context& ctx,
                                                                                  std::string_view day) = 0;
  virtual platform::Result<std::vector<std::string>> ListDueDays(const platform::Context& ctx, UtcTime now,
                                                                 int64_t maxCatchupDays,
                                                                 std::string_view backfillFrom,
                                                                 std::chrono::nanoseconds staleAfter,
                                                                 int64_t graceDays) = 0;
  virtual platform::Result<ZKBillingRebuildResult> RebuildBalancesFromLedger(const platform::Context& ctx) = 0;
  virtual platform::Status RecordRunFinish(const platform::Context& ctx, std::string_view runID,
                                           const ZKBillingDaySummary& summary,
                                           const platform::Error* runError) = 0;
  virtual platform::Result<std::string> RecordRunStart(const platform::Context& ctx, std::string_view day) = 0;
  virtual platform::Status RefreshActiveBlockCache(const platform::Context& ctx, int64_t graceDays) = 0;
  virtual ZKPendingRetryResult RetryPendingBillingForCoupon(const platform::Context& ctx, std::string_view zkID,
                                                            UtcTime now, int64_t graceDays) = 0;
  virtual void ReleaseBestEffortBillingLock(const platform::Context& ctx, ZKBillingLock& lock) = 0;
  virtual platform::Result<ZKBillingLock> TryBestEffortBillingLock(const platform::Context& ctx,
                                                                   std::string_view day) = 0;
};

// The PostgreSQL store; without a pool every operation that needs one fails
// with zkBillingSchemaUnavailableError.
class SQLZKBillingRepository : public ZKBillingRepository {
 public:
  SQLZKBillingRepository(platform::db::Pool* pool, std::string peerID);

  const std::string& peerID() const { return peerID_; }

  platform::Result<ZKBillingApplyResult> ApplyBillingEvent(const platform::Context& ctx,
                                                           const ZKBillingEvent& event) override;
  platform::Result<std::vector<ZKBillingCandidate>> ListBillingCandidates(const platform::Context& ctx,
                                                                          std::string_view day) override;
  platform::Result<std::vector<std::string>> ListDueDays(const platform::Context& ctx, UtcTime now,
                                                         int64_t maxCatchupDays, std::string_view backfillFrom,
                                                         std::chrono::nanoseconds staleAfter,
                                                         int64_t graceDays) override;
  platform::Result<ZKBillingRebuildResult> RebuildBalancesFromLedger(const platform::Context& ctx) override;
  platform::Status RecordRunFinish(const platform::Context& ctx, std::string_view runID,
                                   const ZKBillingDaySummary& summary, const platform::Error* runError) override;
  platform::Result<std::string> RecordRunStart(const platform::Context& ctx, std::string_view day) override;
  platform::Status RefreshActiveBlockCache(const platform::Context& ctx, int64_t graceDays) override;
  // The retry of coupon_ledger.h in a transaction of its own on the pool.
  ZKPendingRetryResult RetryPendingBillingForCoupon(const platform::Context& ctx, std::string_view zkID, UtcTime now,
                                                    int64_t graceDays) override;
  void ReleaseBestEffortBillingLock(const platform::Context& ctx, ZKBillingLock& lock) override;
  platform::Result<ZKBillingLock> TryBestEffortBillingLock(const platform::Context& ctx,
                                                           std::string_view day) override;

 private:
  platform::db::Pool* pool_;
  std::string peerID_;
};

// "zk-billing-run:" + the trimmed day + ":0:1".
std::string zkBillingRunID(std::string_view day);
// "zk_daily_billing:" + the trimmed day.
std::string zkBillingLockKey(std::string_view day);

}  // namespace meshd::zk
