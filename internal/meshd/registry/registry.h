// What other areas may call of the network registry and node lifecycle.
// Built so far: the ping history.
//
//   recordServerPingBestEffort(app, ctx, server id, "host" | "peer", online)
#pragma once

#include "meshd/registry/ping_history.h"
