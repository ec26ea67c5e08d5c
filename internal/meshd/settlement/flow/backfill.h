// The read-nonce projection backfill's steps and settings, and the projection
// of a list of fast settlement sync events that it and the repair share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/env.h"
#include "meshd/replication/replication.h"
#include "meshd/settlement/flow/flow_internal.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::settlement {

// RELAY_READ_NONCE_PROJECTION_BACKFILL_LIMIT: a positive integer, at most 500, else 100.
int64_t readNonceProjectionBackfillPageLimit();
// RELAY_READ_NONCE_PROJECTION_BACKFILL_RETRY_INTERVAL, default 30 s; under 1 s gives 30 s.
frame::Duration readNonceProjectionBackfillRetryInterval();
// RELAY_SYNC_EVENT_BACKFILL_TIMEOUT, default 45 s; under 5 s or unreadable gives 45 s.
frame::Duration relaySyncEventBackfillTimeout();
// The marker's payload; its event id is stablePayloadID "read_nonce_projection_backfill" of it.
Json readNonceProjectionBackfillMarkerPayload();

struct syncProjectionSummary {
  int64_t received = 0, projected = 0, skipped = 0, conflicts = 0, invalid = 0;
  std::vector<std::string> errors;
  std::optional<platform::Error> error;  // a database failure: nothing was projected
  bool complete() const {
    return !error && projected == received && skipped == 0 && conflicts == 0 && invalid == 0 &&
           errors.empty();
  }
};
// Projects fast settlement sync events (stored ones included) in one
// transaction on the sync pool and marks them projected.
syncProjectionSummary projectSettlementSyncEvents(frame::App& app, const platform::Context& ctx,
                                                  const std::vector<replication::relaySyncEvent>& events);

// This node's materialized settlements with a positive leg whose fee
// transaction is missing, ascending id, leaving out the ids already handled in
// this attempt.
platform::Result<std::vector<readSettlementMaterializerRow>> readNonceProjectionRepairRows(
    frame::App& app, const platform::Context& ctx, int64_t limit, const std::vector<int64_t>& setAside);
// One repair round: republishes and projects the rows; rows without a portable
// proof are logged and set aside. Handled ids are added to `handled`, so that
// each row is looked at once per attempt and the rounds end.
struct readNonceRepairRound {
  int64_t rows = 0;      // rows the round looked at; 0 ends the repair
  int64_t repaired = 0;  // of those, republished and projected
};
platform::Result<readNonceRepairRound> repairReadNonceProjectionFromSettlements(
    frame::App& app, const platform::Context& ctx, int64_t limit, std::vector<int64_t>& handled);

struct readNonceBackfillPage {
  std::string endAt, endID;  // the last key of the page
  int64_t keys = 0;
  bool more = false;
  std::vector<replication::relaySyncEvent> events;  // those that need projection
};
platform::Result<readNonceBackfillPage> readNonceProjectionBackfillPage(frame::App& app,
                                                                        const platform::Context& ctx,
                                                                        const std::string& cursorAt,
                                                                        const std::string& cursorID,
                                                                        int64_t limit);

}  // namespace meshd::settlement
