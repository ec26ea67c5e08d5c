// Whether a storage node may act on a block's absence from the paid list:
// only while billing is live, yesterday's run finished, no charge waits for
// money, and every active relay reports the same, recent ZK checksums.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/json/value.h"

namespace meshd::zk {

struct zkCleanupSafety {
  bool CleanupSafe = false;
  std::string ReconciliationStatus;
  std::string SnapshotRevision;
  int64_t SettingsRevision = 0;
  std::string GeneratedAt;
  std::string BillingComplete;
  int64_t PendingPaymentCount = 0;
  int64_t GraceDays = 0;
  int64_t UnpaidDeleteAfterHours = 0;
  int64_t CleanupMinRelayConfirmations = 0;
};

// The verdict, evaluated anew; a step that cannot be read ends it with
// "billing_state_unavailable" and the fields filled so far.
zkCleanupSafety zkActiveBlockCleanupSafety(frame::App& app, const platform::Context& ctx,
                                           std::string_view source);

// The verdict in two halves around its three reads (yesterday's run, pending
// charges, the paid-block count), so that a caller can send those in one round
// trip beside its own statement.
struct zkCleanupSafetyReads {
  zkCleanupSafety Verdict;  // filled so far
  frame::ZKBillingConfig Config;
  std::string Day;            // the day examined
  bool SettingsRead = false;  // when false the verdict stands as it is, with no reads
};
zkCleanupSafetyReads zkCleanupSafetyBegin(frame::App& app, const platform::Context& ctx);
std::vector<platform::db::Statement> zkCleanupSafetyStatements(const zkCleanupSafetyReads& r);
// rows holds the results of the statements in order; a missing one counts as a failed read.
zkCleanupSafety zkCleanupSafetyFinish(frame::App& app, const platform::Context& ctx, zkCleanupSafetyReads r,
                                      std::string_view source, const std::vector<platform::db::Rows>& rows);

// "ready" when every active relay (at least max(required, 2) of them) reports
// each of the five ZK checksum domains with one row count and hash, none older
// than RELAY_ZK_CLEANUP_CHECKSUM_MAX_AGE; otherwise what is missing.
std::string zkBillingRelayReconciliationStatus(frame::App& app, const platform::Context& ctx,
                                               int64_t requiredConfirmations);

// The verdict's members of the active-ids answer, appended to out in order.
void appendZKCleanupSafetyJSON(platform::json::Json& out, const zkCleanupSafety& s);

}  // namespace meshd::zk
