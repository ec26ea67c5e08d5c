// The outbox worker: drains the settlement rows of relay_outbox in id order and
// hands each one to the direct write of its event. Several processes may drain
// one database at once; a claim is a row lock that skips rows locked by others,
// and a claim time during which no other worker takes the row.
#pragma once

#include <cstdint>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/env.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::settlement {

// How long a claimed row stays with its worker.
inline constexpr std::chrono::seconds kRelayOutboxClaim{10};

// RELAY_OUTBOX_WORKER_ENABLED: only "0" (trimmed) turns the worker off.
bool relayOutboxWorkerEnabled();
// RELAY_OUTBOX_WORKER_INTERVAL, default 100 ms, at least 25 ms.
frame::Duration relayOutboxWorkerInterval();
// RELAY_OUTBOX_WORKER_TIMEOUT, default 2 s, at least 250 ms and at most 8 s, so
// that a cycle always ends before its claims run out.
frame::Duration relayOutboxWorkerTimeout();
// RELAY_OUTBOX_WORKER_LIMIT, default 100, within 1 .. 1000.
int64_t relayOutboxWorkerLimit();

// A hot pool and the switch on.
bool relayOutboxWorkerWanted(frame::App& app);

// Starts the worker task unless the App has no hot pool or the switch is "0".
// Between cycles it waits the interval (read before every wait).
void startRelayOutboxWorker(frame::App& app);

struct relayOutboxCycleResult {
  int64_t claimed = 0;
  int64_t failed = 0;  // rows whose hand-over or mark returned an error
};

// One drain cycle under the cycle time limit: claims up to the limit of pending
// rows (not processed, not claimed or with a claim run out) in id order, then
// hands them over one by one on other connections. Failures are logged, not
// returned.
relayOutboxCycleResult runRelayOutboxCycle(frame::App& app, const platform::Context& ctx);

// Hands one row over to the direct write (background pool, else hot pool) and
// marks it: processed on success, in the statement that writes the event;
// released with last_error "settlement_event_persist_failed" otherwise. The
// error is that of the release (none after a success).
platform::Status processRelayOutboxRow(frame::App& app, const platform::Context& ctx, int64_t id,
                                       std::string_view payloadText);

}  // namespace meshd::settlement
