// What each area contributes to the node: its route handlers and its background tasks.
#pragma once

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"

namespace meshd::node {

// Every area's registerHandlers, in one place.
void registerHandlers(frame::HandlerTable& table);

// The background task starters in their fixed order, each behind its switch.
void startBackgroundWorkers(frame::App& app);

}  // namespace meshd::node
