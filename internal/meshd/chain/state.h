// The system chain's part of the App: its store and the registry's projection
// of received entries.
#pragma once

#include "meshd/frame/single_flight.h"
#include <functional>
#include <memory>

#include "meshd/chain/entry.h"
#include "meshd/chain/entry_writer.h"
#include "meshd/chain/network_config.h"
#include "meshd/chain/store.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/tx.h"

namespace meshd::chain {

// Projects a stored entry into the registry's node rows in the caller's
// transaction.
using RegistryEntryProjection =
    std::function<platform::Status(const platform::Context&, platform::db::Tx&, const SystemChainEntry&)>;
// A projection error with this own text records the event as a conflict whose
// reason is the text of the error it wraps; the entry stays stored.
inline constexpr std::string_view kRegistryProjectionConflict = "network registry projection conflict";

// The registry's block of the membership document (route context, parameters).
using RegistryMembershipSnapshot =
    std::function<platform::json::Json(frame::App&, const platform::Context&, const platform::json::Json&)>;

struct State {
  // The PostgreSQL store over the hot pool when the chain source is "db".
  std::unique_ptr<SQLSystemChainEntryStore> systemChainStore;
  // Set by the registry area once it projects entries; until then received
  // entries are stored without a registry projection.
  RegistryEntryProjection registryProjection;
  // Set by the governance area: the relay whose signature a received entry
  // must carry. Until then received entries are not checked for their writer.
  SystemChainWriterAuthority writerAuthority;
  // Set at start with the node key: signs the events of the entries this relay
  // appends (the store's and the backfill's).
  EntryWriterSigner writerSigner;
  // Set by the registry area; until then the membership document says the
  // registry is unavailable.
  RegistryMembershipSnapshot registryMembershipSnapshot;
  // The cached active network configuration and its single flight.
  // Concurrent misses of the active network configuration share one build.
  frame::SingleFlight<int, std::shared_ptr<const platform::json::Json>> networkConfigGroup;
};

// The state for the App as configured: the store exists exactly when the chain
// source is "db" and the App has a hot pool.
frame::AreaState<State> newState(frame::App& app);

// A store over the hot pool for a node whose App has none (the chain source is
// not "db"); it signs what it appends as the App's store does. Null without a
// hot pool.
std::unique_ptr<SQLSystemChainEntryStore> newSignedSystemChainStore(frame::App& app);

}  // namespace meshd::chain
