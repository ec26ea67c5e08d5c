// The sync event worker and the projection repair it runs: the periodic pull
// of every sync peer under the cluster lease, the maintenance phase, and the
// re-projection of stored events whose rows are missing or in conflict. Also
// the one failure log of repair steps and the one reader of stored sync event
// rows that other areas' repairs use too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/env.h"
#include "meshd/replication/replication.h"
#include "platform/context.h"
#include "platform/db/rows.h"
#include "platform/error.h"
#include "platform/log/log.h"

namespace meshd::replication {

// ---- Shared by repairs ----

// A failed repair step: at debug level with "context_error" once the step's own
// context is done, else a warning; with "events" when given.
void logRelaySyncProjectionRepairError(const platform::Context& ctx, std::string_view message,
                                       const platform::Error& err,
                                       std::optional<int64_t> events = std::nullopt);

// Rows of the eleven columns event_id, event_type, entity_type, entity_id,
// occurred_at text, payload_canonical_json text, payload_hash, origin_node_id,
// origin_signature, schema_version, applied_at text ("" when null). The first
// unreadable row or payload fails the whole scan.
platform::Result<std::vector<relaySyncEvent>> scanRelaySyncEventRows(const platform::db::Rows& rows,
                                                                     size_t capacityHint = 0);
// The select list of those columns, over relay_sync_events as e.
extern const std::string_view kRelaySyncEventColumnsSQL;

// Microseconds of 2026-08-10 00:00:00 UTC: a read-nonce fee leg created later
// is provable only with its signature.
inline constexpr int64_t kRelaySyncSignlessLegCutoffMicro = 1786320000000000;
// The SQL condition over p (a settlement payload's inner "payload") that one
// provable fee leg of a read-nonce settlement has no ttx row.
std::string relaySyncReadNonceMissingLegSQL(std::string_view amount, std::string_view txHash,
                                            std::string_view signHash, std::string_view sign);

// ---- Projection repair ----

// RELAY_SYNC_PROJECTION_REPAIR_ENABLED (off only with "0"), _LIMIT (5, at most
// 500) and _SCAN_LIMIT (500, at most 500).
bool relaySyncProjectionRepairEnabled();
int64_t relaySyncProjectionRepairLimit();
int64_t relaySyncProjectionRepairScanLimit();

struct relaySyncProjectionRepairPage {
  std::string StartAt, StartID;  // the cursor when the window was read ("" = zero)
  std::string EndAt, EndID;      // the window's last event
  int64_t Count = 0;
};

platform::Result<std::vector<relaySyncEvent>> relaySyncFinancialGapCandidates(frame::App& app,
                                                                              const platform::Context& ctx,
                                                                              int64_t limit);
platform::Result<std::vector<relaySyncEvent>> relaySyncProjectionConflictCandidates(
    frame::App& app, const platform::Context& ctx, int64_t limit);
std::pair<std::string, std::string> relaySyncProjectionRepairCursor(frame::App& app);
void advanceRelaySyncProjectionRepairPage(frame::App& app, const relaySyncProjectionRepairPage& page);
void resetRelaySyncProjectionRepairCursor(frame::App& app);
platform::Result<relaySyncProjectionRepairPage> relaySyncProjectionRepairWindow(frame::App& app,
                                                                                const platform::Context& ctx,
                                                                                int64_t size);
struct relaySyncWindowCandidates {
  std::vector<relaySyncEvent> events;
  bool overflow = false;
};
platform::Result<relaySyncWindowCandidates> relaySyncProjectionRepairCandidatesInPage(
    frame::App& app, const platform::Context& ctx, int64_t limit, const relaySyncProjectionRepairPage& page);

// One pass: financial gaps, then projection conflicts, then the next window.
// How many of the remaining candidate places a pass gives to conflicts.
int64_t relaySyncProjectionConflictRoom(frame::App& app, int64_t remaining);
void runRelaySyncProjectionRepair(frame::App& app, const platform::Context& ctx);

// ---- Sync event worker ----

frame::Duration relaySyncEventWorkerInterval();       // 30 s; under 1 s or unreadable: 1 s
frame::Duration relaySyncEventWorkerTimeout();        // 30 s; under 1 s: 30 s
frame::Duration relaySyncEventMaintenanceTimeout();   // 20 s; under 5 s: 20 s
frame::Duration relaySyncEventMaintenanceInterval();  // 30 s
int64_t relaySyncEventWorkerLimit();                  // 500, at most 500
int64_t relaySyncEventWorkerMaxPages();               // 3
int64_t relaySyncEventWorkerConcurrency();            // 4, at most 16

void runRelaySyncEventMaintenance(frame::App& app, const platform::Context& ctx);
// Each returns whether work is waiting: a peer had more pages than one pull
// takes, or a pull failed.
bool runRelaySyncEventPull(frame::App& app, const platform::Context& ctx);
bool runRelaySyncEventPhases(frame::App& app, const platform::Context& ctx,
                             frame::Duration maintenanceDeadline, frame::Duration pullDeadline);
bool runRelaySyncEventCycle(frame::App& app, const platform::Context& ctx);
// A pull that found more of a peer's log than it took notes it; whether one
// did within the last `within`: a record that an event waits for may still
// be in that backlog.
void noteRelaySyncBehind(frame::App& app);
bool relaySyncBehindWithin(frame::App& app, frame::Duration within);
// A pull that took the whole of a peer's log (its last page clean, with no
// more) notes when that page was asked for; how long ago that was for the
// peer of this stable id, none when no pull of this process did. What the
// peer held then is in this node's log.
void noteRelaySyncCaughtUp(frame::App& app, std::string_view peerID,
                           std::chrono::steady_clock::time_point askedAt);
std::optional<frame::Duration> relaySyncCaughtUpAgo(frame::App& app, std::string_view peerID);
// A peer's head is above this node's: the sync event worker's next cycle
// starts now.
void requestRelaySyncEventPull(frame::App& app);
// How soon the worker looks again when work is waiting.
inline constexpr frame::Duration kRelaySyncEventWorkerRecheck = std::chrono::milliseconds(250);
// The start-up backfills and a cycle at once, then a cycle every interval,
// soon again while work is waiting and at once when a pull is asked for,
// until the App stops.
void startRelaySyncEventWorker(frame::App& app);

}  // namespace meshd::replication
