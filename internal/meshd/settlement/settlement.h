// What other areas may call of blocks and settlements. Built so far: the direct
// write of one settlement event (network event, own head and sync event in one
// statement) and the read-settlement materializer's lag gauge.
#pragma once

#include <string_view>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/json/value.h"

namespace meshd::settlement {

struct State;

// The area's App state.
frame::AreaState<State> newState(frame::App& app);

// Writes one settlement event straight to the event logs on the given pool and
// schedules a wake-up of the peers. False (never an error) when nothing could be
// written: no pool, relay_event_log missing, or the statement failed.
bool persistSettlementEventFullOnPool(frame::App& app, const platform::Context& ctx, platform::db::Pool* pool,
                                      std::string_view eventType, std::string_view batchID,
                                      const platform::json::Json& payload, std::string_view state);

// The read-settlement materializer's lag in milliseconds (0 while it has none).
double readSettlementMaterializerLagMS(const frame::App& app);

}  // namespace meshd::settlement
