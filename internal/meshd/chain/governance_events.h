// Governance protocol events that a system-chain append writes into the
// network event log in its own transaction: "proposal-finalized" for a
// VOTE_FINALIZED entry and "config-activated" for a SETTINGS_UPDATE entry that
// is already in effect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meshd/chain/entry.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::chain {

// Writes nothing unless both relay_event_log and relay_event_heads exist.
platform::Status appendGovernanceProtocolEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                 const SystemChainEntry& entry);

// The proposal-finalized payload of a finalized tally result (the entry's
// "result", its certificate id set to the entry hash); fails when a field the
// payload reads has the wrong JSON type.
platform::Result<Json> governanceProposalFinalizedEventPayload(const Json& result,
                                                               std::string_view certificateID);

// The config-activated payload of a SETTINGS_UPDATE entry.
Json governanceConfigActivatedEventPayload(const SystemChainEntry& entry);
// Its event (whatever the entry's effective time); nothing for an entry
// without a vote id.
platform::Status appendGovernanceConfigActivatedEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                        const SystemChainEntry& entry);

// The paths ("a", "b.d") of every non-object value under the settings object,
// sorted bytewise; empty when it is no object.
std::vector<std::string> governanceChangedSettingKeys(const Json& settings);

// One event row and this node's head of its domain, in the caller's transaction.
platform::Status appendGovernanceEventLogTx(const platform::Context& ctx, platform::db::Tx& tx,
                                            std::string_view domain, std::string_view operationID,
                                            const Json& payload, std::string_view lifecycleState,
                                            std::string_view logicalHash);

}  // namespace meshd::chain
