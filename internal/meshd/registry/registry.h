// What other areas may call of the network registry. The low library
// (meshd_registry, this folder) holds the node records and listing, the relay
// membership and the ping history below. Above it, meshd_registry_lifecycle
// (lifecycle/lifecycle.h) holds the guarded, signed and paid join, the
// ownership challenge, the projection of received entries and the proof
// route; meshd_registry_directory (directory/) the public read routes and the
// legacy host directory, which node/ wires.
//
//   recordServerPingBestEffort(app, ctx, server id, "host" | "peer", online)
//   NetworkRegistryStore, SQLNetworkRegistryStore (ListNodes), NetworkNodeRecord   nodes.h
#pragma once

#include "meshd/registry/nodes.h"
#include "meshd/registry/ping_history.h"
