// The service registry routes as node/ wires them.
#pragma once

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"

namespace meshd::services {

void registerHandlers(frame::HandlerTable& table);

}  // namespace meshd::services
