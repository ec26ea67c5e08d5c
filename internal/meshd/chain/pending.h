// Received system-chain entries that arrived before the entry they link to:
// they wait in system_chain_pending_entries, inside the transaction that
// received them, until their predecessor is stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/chain/entry.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::chain {

// A backfilled chain can arrive newest first, so the store holds a long run of
// entries; past these bounds an entry is refused or dropped and its event,
// left unapplied, is delivered again later.
inline constexpr int64_t kSystemChainPendingMaxEntries = 10000;
inline constexpr int64_t kSystemChainPendingMaxAgeSeconds = 24 * 3600;

struct pendingSystemChainEntry {
  std::string eventID;
  SystemChainEntry entry;
};

// Keeps a checked entry (revision above 1, with a previous hash) until its
// predecessor lands. Entries past the age bound are dropped first. True when
// the entry waits now (also when it already did; its arrival time stays),
// false when the store is full.
platform::Result<bool> parkSystemChainEntryTx(const platform::Context& ctx, platform::db::Tx& tx,
                                              const SystemChainEntry& entry, std::string_view eventID);

// Removes the waiting copy of a stored entry and takes out the entries that
// wait at the next revision of its chain, oldest first: those linked to it can
// be stored now, the others never can. A waiting row that no longer seals to
// its own hashes is dropped with a warning.
platform::Result<std::vector<pendingSystemChainEntry>> takePendingSuccessorsTx(
    const platform::Context& ctx, platform::db::Tx& tx, const SystemChainEntry& stored);

}  // namespace meshd::chain
