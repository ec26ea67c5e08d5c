// Received registry entries of the system chain brought into network_nodes,
// inside the caller's transaction: NODE_JOIN_REQUEST inserts or refreshes a
// node, NODE_APPROVED and NODE_STATUS_CHANGED move its status under guards.
// Every step is idempotent; other entry types are left alone.
#pragma once

#include "meshd/chain/entry.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::registry {

platform::Status projectNetworkRegistrySystemEntryTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                     const chain::SystemChainEntry& entry);

// A join of a node that exists here refreshes it only when its join identity
// is the stored one; another identity is a projection conflict and the row
// stays as it is.
platform::Status projectNodeJoinSystemEntryTx(const platform::Context& ctx, platform::db::Tx& tx,
                                              const chain::SystemChainEntry& entry);
platform::Status projectNodeApprovedSystemEntryTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                  const chain::SystemChainEntry& entry);
platform::Status projectNodeStatusSystemEntryTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                const chain::SystemChainEntry& entry);

}  // namespace meshd::registry
