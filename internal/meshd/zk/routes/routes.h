// The ZK routes and the daily billing task, as node/ wires them.
#pragma once

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"

namespace meshd::zk {

// The built rows of the /zk/ family; each goes through the write switch and then
// the read switch with its row path.
void registerHandlers(frame::HandlerTable& table);

// Starts the daily billing task when ZK billing is enabled and the node has a
// database; does nothing otherwise.
void startZKDailyBillingWorker(frame::App& app);

}  // namespace meshd::zk
