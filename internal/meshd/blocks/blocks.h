// What other areas may call of the storage blocks: the area's App state and
// its routes (block id issue, key bind, nonce commit, validate with billing).
#pragma once

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"

namespace meshd::blocks {

struct State;

// The area's App state (the block key cache).
frame::AreaState<State> newState(frame::App& app);

// /block/init, /block/bind, /block/commit, /block/validate and their batch twins.
void registerHandlers(frame::HandlerTable& table);

}  // namespace meshd::blocks
