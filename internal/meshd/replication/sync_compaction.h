// Compaction of the sync event log: whether every relay has converged so that
// old applied events may go, the deletion of one batch with its receipt, and
// the event counts that the status views publish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/timefmt.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::replication {

struct relaySyncEventCounts {
  int64_t Active = 0;
  int64_t Compacted = 0;
  int64_t Comparable = 0;
};
relaySyncEventCounts relaySyncCounts(frame::App& app, const platform::Context& ctx);

struct relaySyncCompactionReadiness {
  bool ready = false;
  std::string reason;
};
// The first gate that fails names the reason; only a failed query is an error,
// and it comes with its reason word ("checkpoint_query_failed" and the like).
struct relaySyncCompactionReadyResult {
  relaySyncCompactionReadiness readiness;
  std::optional<platform::Error> error;
};
relaySyncCompactionReadyResult relaySyncCompactionReady(frame::App& app, const platform::Context& ctx,
                                                        frame::UtcTime freshSince);

struct relaySyncCompactionCandidate {
  std::string EventID;
  std::string OccurredAt;  // as the database prints it
  std::string PayloadHash;
};
// SHA-256 over "event_id NUL payload_hash LF" of each candidate in order, lower-case hex.
std::string relaySyncCompactionBatchHash(const std::vector<relaySyncCompactionCandidate>& candidates);

// Deletes at most limit applied events that occurred before the cut-off (never
// the marker types, the backfills' markers among them, nor events under an
// open or acknowledged conflict) and writes their receipt, in one transaction.
platform::Result<int64_t> compactRelaySyncEventsBatch(frame::App& app, const platform::Context& ctx,
                                                      frame::UtcTime before, int64_t limit);

}  // namespace meshd::replication
