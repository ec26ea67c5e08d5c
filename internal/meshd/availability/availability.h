// What other areas may call of availability and storage-lease billing.
//
// The area is two libraries. The low one (meshd_availability) holds the
// records, the store (reward_store.h) and the billing epochs
// (billing_epochs.h); the high one (meshd_availability_routes) the heartbeat
// checks, the list cache and coalesced write with the area's App state, and
// the routes that node/ wires (routes/routes.h,
// startHeartbeatFlushWorker).
#pragma once

#include "meshd/availability/billing_epochs.h"
#include "meshd/availability/records.h"
#include "meshd/availability/reward_store.h"
