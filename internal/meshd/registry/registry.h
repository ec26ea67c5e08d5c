// What other areas may call of the network registry and node lifecycle.
// Built so far: the ping history and the node listing.
//
//   recordServerPingBestEffort(app, ctx, server id, "host" | "peer", online)
//   NetworkRegistryStore, SQLNetworkRegistryStore (ListNodes), NetworkNodeRecord   nodes.h
#pragma once

#include "meshd/registry/nodes.h"
#include "meshd/registry/ping_history.h"
