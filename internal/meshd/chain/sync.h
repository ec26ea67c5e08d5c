// System-chain replication: the event every append writes, the checks and
// projection of a received entry, and the backfill of events that are missing.
#pragma once

#include <string>

#include "meshd/chain/entry.h"
#include "meshd/chain/entry_writer.h"
#include "meshd/replication/replication.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::frame {
class App;
}

namespace meshd::chain {

inline constexpr std::string_view kSystemChainEventType = "SYSTEM_CHAIN_ENTRY_APPENDED";
inline constexpr std::string_view kSystemChainEntityType = "system_chain_entry";

// The entry as carried in its event: every key present, absent values null,
// times under "created_at_unix" and "effective_from_unix".
Json systemChainSyncEntryJSON(const SystemChainEntry& entry);

// Inside the caller's transaction: the entry's governance protocol event, then,
// when relay_sync_events exists, its SYSTEM_CHAIN_ENTRY_APPENDED sync event.
// The signer, when given, adds this relay's writer signature to the event.
platform::Status appendSystemChainSyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                              const SystemChainEntry& entry,
                                              const EntryWriterSigner* signer = nullptr);

// The error text of a received entry whose hashes do not recompute, which
// the sync apply refuses as invalid (other decode failures are conflicts).
inline constexpr std::string_view kSystemChainEntryHashMismatch = "system chain entry hash mismatch";

// The checks of a received event, ending in the re-sealed entry.
platform::Result<SystemChainEntry> decodeSystemChainSyncEntry(const replication::relaySyncEvent& event);

// "projected" with an empty reason, "conflict" with its reason, or "pending"
// with the hash of the entry it waits for.
struct ProjectionOutcome {
  std::string result;
  std::string reason;
  bool operator==(const ProjectionOutcome&) const = default;
};

// Projects a received event in the caller's transaction: a damaged entry, a
// second entry at a taken position, an entry that does not link to the stored
// entry before it, or a refused insert are conflicts (nothing stored); an
// entry already stored is projected again into the registry. An entry whose
// predecessor is not here yet waits ("pending") until the predecessor lands;
// the projection that stores the predecessor then stores the entries that
// waited for it, in chain order, and marks each one's event, all in its own
// transaction.
platform::Result<ProjectionOutcome> projectSystemChainSyncEvent(frame::App& app, const platform::Context& ctx,
                                                                platform::db::Tx& tx,
                                                                const replication::relaySyncEvent& event);

// The registry's projection of a stored entry (a no-op until the registry
// installs its own on the App); "network node not found" anywhere in its error
// is the dependency conflict.
platform::Result<ProjectionOutcome> projectNetworkRegistrySystemEntryForRelaySync(
    frame::App& app, const platform::Context& ctx, platform::db::Tx& tx, const SystemChainEntry& entry);

// Writes the events of up to 500 stored entries that have none, in one
// transaction on the hot pool; logs its failures as warnings.
void ensureSystemChainRelaySyncBackfill(frame::App& app, const platform::Context& ctx);

}  // namespace meshd::chain
