// The availability routes, the area's App state and its flush task, as node/
// wires them.
#pragma once

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"

namespace meshd::availability {

// The heartbeat, billing and delete-attestation rows.
void registerHandlers(frame::HandlerTable& table);

}  // namespace meshd::availability
