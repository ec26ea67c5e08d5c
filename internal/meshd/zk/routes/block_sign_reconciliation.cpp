// While the relays' block checksums disagree, each coupon's newest block-sign
// snapshot is applied once more through the batch apply, so that
// subscriptions, coverage and blocks converge on every coupon's latest list.
#include <algorithm>
#include <string>
#include <vector>

#include "meshd/frame/peer_urls.h"
#include "meshd/observability/sync/relay_checksums.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync_maintenance.h"
#include "meshd/zk/routes/block_list.h"
#include "meshd/zk/block_sign_snapshots.h"
#include "platform/log/log.h"

namespace meshd::zk {

// Ends quietly when there is no database, no disagreement on blocks or no snapshot to replay; a
// failed scan or apply is logged and also ends the pass. Nothing is returned, so a caller cannot
// tell these cases apart.
void runZKBlockSignSnapshotReconciliation(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool()) return;
  const std::vector<std::string> mismatched = observability::relayChecksumMismatchedDomains(app, ctx);
  // Either domain is enough to start the replay, while a mismatch in another domain alone, such as
  // zk_coupons, does not.
  const bool blocksDisagree =
      std::find(mismatched.begin(), mismatched.end(), "zk_blocks") != mismatched.end() ||
      std::find(mismatched.begin(), mismatched.end(), "zk_block_coverage") != mismatched.end();
  if (!blocksDisagree) return;
  auto events = latestZKBlockSignSnapshotEvents(app, ctx);
  if (!events) {
    replication::logRelaySyncProjectionRepairError(ctx, "zk block snapshot reconciliation scan failed",
                                                   events.error());
    return;
  }
  if (events->empty()) return;
  replication::relaySyncApplySummary summary;
  const int64_t count = static_cast<int64_t>(events->size());
  if (auto st = replication::applyRelaySyncEvents(app, ctx, *events, {}, summary); !st) {
    replication::logRelaySyncProjectionRepairError(ctx, "zk block snapshot reconciliation apply failed",
                                                   st.error(), count);
    return;
  }
  // Reached only after a successful apply. The replay may have changed what this relay's own
  // checksum rows describe, so the two domains are refreshed under its own peer id; with old rows
  // the next pass could see a disagreement that is already settled.
  observability::refreshRelaySyncSelfChecksumRows(app, ctx,
                                                  frame::stableRelayPeerID(frame::configuredRelayBaseURL()),
                                                  {"zk_blocks", "zk_block_coverage"});
  platform::log::info(
      "zk block snapshot reconciliation completed",
      {{"events", count}, {"projected", summary.Projected}, {"conflicts", summary.Conflicts}});
}

}  // namespace meshd::zk
