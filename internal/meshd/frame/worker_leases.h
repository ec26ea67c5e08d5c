// The cluster-wide lease that keeps single-instance background work to one
// process among all nodes sharing a database.
#pragma once

#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/env.h"
#include "platform/context.h"

namespace meshd::frame {

// True when the caller runs this cycle of the named work. Without a hot pool,
// with RELAY_BACKGROUND_WORKER_LEASES_ENABLED "0", for a blank name or without
// the lease table the work runs without a lease. Otherwise one statement takes
// the lease (or renews this process's own) until now() plus the length (at
// least 1 s); false only while another holder's lease is running, true on any
// other failure of the statement.
bool tryRelayBackgroundWorkerLease(App& app, const platform::Context& ctx, std::string_view name,
                                   Duration length);

// "<n> seconds": the duration rounded to whole seconds (halves away from zero),
// at least 1.
std::string relayPostgresInterval(Duration d);

// "<RELAY_SLOT or noslot>:<pid>@<host name or unknown-host>".
std::string relayBackgroundWorkerHolder();

}  // namespace meshd::frame
