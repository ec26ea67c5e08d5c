// What the sync event log needs of areas it cannot reach itself: the owner of
// received settlement events and this node's own wallet id.
#pragma once

#include "meshd/frame/app.h"

namespace meshd::node {

// Creates the replication state with its hooks.
void installRelaySyncState(frame::App& app);

}  // namespace meshd::node
