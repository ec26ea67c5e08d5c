// Who wrote a replicated system-chain entry. The entry's own fields (signer
// and signature of the request behind it) say nothing about the relay that
// appended it, so a relay that appends an entry also signs its entry hash with
// its node key (ML-DSA-65), in two keys of the replication event's payload
// beside the entry. A receiver stores an entry it does not hold yet only when
// that signature verifies against the registered key of the relay allowed to
// write the chain when the entry was written: the governance primary of the
// configuration in force at the entry's time, so that a relay that lags
// across a change of primary still takes the old primary's entries. An entry
// claims no time before the entry held below it: a former primary that dates
// an entry back into its own period is judged at the time of the latest entry
// it builds on, so once an entry of the new primary's period is held here,
// nothing the former one writes above it passes. Knowing no primary, it takes
// no peer's entry.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/chain/entry.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::chain {

inline constexpr std::string_view kEntryWriterRelayKey = "writer_relay";
inline constexpr std::string_view kEntryWriterSignatureKey = "writer_signature";

// Adds the writer keys to a replication event's payload; leaves it as it is
// when the relay has no node key or base URL.
using EntryWriterSigner = std::function<void(const SystemChainEntry&, platform::json::Json& payload)>;

// Sets the signer of the App's chain store and backfill (the node key lives
// with outbound traffic, which builds on this area).
void installSystemChainEntryWriterSigner(frame::App& app, EntryWriterSigner signer);

// "OrvekSystemChainWriterV1|writer=<normal base URL>|entry_hash=<h>".
std::string entryWriterSigningText(std::string_view writerURL, std::string_view entryHash);

// The base URL of the relay allowed to write the chain at that Unix second in
// this node's view ("" when none is known); installed by the governance area.
using SystemChainWriterAuthority = std::function<std::string(frame::App&, const platform::Context&, int64_t)>;

// The reason a received entry is refused ("system_chain_writer_unverified:..."),
// or "" when its writer is the one allowed at max(the entry's time, heldBelow),
// heldBelow being the time of the entry this node holds nearest below it (0
// for none). Without an installed authority every writer passes (a node
// without the governance area has no primary).
platform::Result<std::string> checkSystemChainEntryWriter(frame::App& app, const platform::Context& ctx,
                                                          const platform::json::Json& eventPayload,
                                                          const SystemChainEntry& entry, int64_t heldBelow);

// The writer signatures of received chain events, verified at once into the
// verifier's cache against the keys the claimed writers hold here now, so that
// each entry's own check finds its answer there. It decides nothing: the check
// runs whole for every entry, and a key that changes meanwhile is verified
// then. Events without writer keys are passed over; failures are dropped.
void verifySystemChainEntryWritersAhead(frame::App& app, const platform::Context& ctx,
                                        const std::vector<const platform::json::Json*>& eventPayloads);

}  // namespace meshd::chain
