// What other areas may call of settlements. The low library (meshd_settlement,
// this folder) holds the settlement events (the outbox write, the direct write
// of the network event, own head and sync event in one statement, the hashes
// that identify an event, the outbox row as a statement for a producer's own
// transaction), the settlement threshold and the read-settlement
// materializer's lag gauge. The settlement life cycle, the fast read
// settlements and their routes sit above the ledger and nonces in
// meshd_settlement_flow (flow/flow.h), which node/ wires.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/replication/replication.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/pool.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::settlement {

struct State;

// The area's App state.
frame::AreaState<State> newState(frame::App& app);

// The outbox write, and when that wrote nothing the direct write on the hot pool.
bool persistSettlementEvent(frame::App& app, const platform::Context& ctx, std::string_view eventType,
                            std::string_view batchID, std::string_view state,
                            const platform::json::Json& payload);

// One relay_outbox row (stream "settlement") for the event; a row of the same
// outbox hash already there counts as written. False without a hot pool, when
// relay_outbox does not exist, or when the insert failed.
bool persistSettlementEventOutbox(frame::App& app, const platform::Context& ctx, std::string_view eventType,
                                  std::string_view batchID, std::string_view state,
                                  const platform::json::Json& payload);

// The outbox row of an event as a statement, for a producer that writes it in
// the transaction of the change the event reports, so that the event commits
// or rolls back with it (the outbox worker drains it afterwards); and that write
// run in the caller's transaction. The caller checks that relay_outbox exists.
platform::Result<platform::db::Statement> settlementEventOutboxStatement(std::string_view eventType,
                                                                         std::string_view batchID,
                                                                         std::string_view state,
                                                                         const platform::json::Json& payload);
platform::Status persistSettlementEventOutboxTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                std::string_view eventType, std::string_view batchID,
                                                std::string_view state, const platform::json::Json& payload);

// The number of approving votes a ledger certificate needs, at least 1: the
// active membership's quorum_policy.financial_threshold, else the policy's
// committee_threshold, else its committee_policy.threshold (each when above 0),
// else the number of the membership's financial validators, else 1.
int64_t settlementThreshold(frame::App& app, const platform::Context& ctx);

// The relays whose approval certifies a money movement, normalized, first
// seen kept: the active configuration's membership "financial_validators",
// else its "financial_validators", else the fallback active relays; and the
// threshold (settlementThreshold, else the number of validators).
std::pair<std::vector<std::string>, int64_t> financialValidators(frame::App& app,
                                                                 const platform::Context& ctx);
// The same, with a configuration or registry read that failed returned as the
// error instead of read as a configuration without validators.
platform::Result<std::pair<std::vector<std::string>, int64_t>> financialValidatorsChecked(
    frame::App& app, const platform::Context& ctx);
// The same, handing the record they were read from to alsoRead (in place, once):
// what else a caller takes from the configuration comes from that same record.
platform::Result<std::pair<std::vector<std::string>, int64_t>> financialValidatorsChecked(
    frame::App& app, const platform::Context& ctx,
    const std::function<void(const platform::json::Json&)>& alsoRead);

// Writes one settlement event straight to the event logs on the given pool and
// schedules a wake-up of the peers. False (never an error) when nothing could be
// written: no pool, relay_event_log missing, or the statement failed. A
// duplicate event writes nothing new, refreshes the head and counts as written.
bool persistSettlementEventFullOnPool(frame::App& app, const platform::Context& ctx, platform::db::Pool* pool,
                                      std::string_view eventType, std::string_view batchID,
                                      const platform::json::Json& payload, std::string_view state);

// The direct write of an event read back from the outbox row outboxID, whose
// payload is exactly as the JSON reader gave it, with that row marked
// processed (processed_at now, no claim, no last_error) in the same statement.
// False as persistSettlementEventFullOnPool; the row is then left as it was.
bool persistOutboxSettlementEventOnPool(frame::App& app, const platform::Context& ctx,
                                        platform::db::Pool* pool, int64_t outboxID, std::string_view eventType,
                                        std::string_view batchID, const platform::json::Json& payload,
                                        std::string_view state);

// The sync event of a settlement event, without database access. ok is false,
// with an empty event, when the payload has no canonical JSON form.
struct settlementRelaySyncEvent {
  replication::relaySyncEvent event;
  std::string canonicalJSON;
  bool ok = false;
};
settlementRelaySyncEvent buildSettlementRelaySyncEvent(std::string_view eventType, std::string_view batchID,
                                                       const platform::json::Json& payload);

// The ids of an event: the payload hash ("settlement_payload_..."), the event
// hash over type, batch id and payload hash ("settlement_event_..."; the state
// is not part of it) and the outbox hash over all four values
// ("settlement_outbox_...").
platform::Result<std::string> settlementPayloadHash(const platform::json::Json& payload);
platform::Result<std::string> settlementEventHash(std::string_view eventType, std::string_view batchID,
                                                  std::string_view payloadHash);
platform::Result<std::string> settlementOutboxHash(std::string_view eventType, std::string_view batchID,
                                                   std::string_view state,
                                                   const platform::json::Json& payload);

// The read-settlement materializer's lag in milliseconds (0 while it has none).
double readSettlementMaterializerLagMS(const frame::App& app);

}  // namespace meshd::settlement
