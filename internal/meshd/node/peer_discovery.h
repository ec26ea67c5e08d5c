// GET /peer/ and /peer/list: the relays this node replicates with, and which of
// them can take wallet writes (from this node's own readiness, the peer probe
// cache, or a fresh probe when the caller asks for one), so that a wallet can
// find a relay that accepts a transfer.
#pragma once

#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::node {

// The switches of the query: wallet-write only ("wallet_write", "write_ready",
// "capability": the first non-blank one is 1, true, wallet_transfer or
// wallet_write) and force probe ("fresh", "probe": 1, true or yes).
bool peerDiscoveryWalletWriteOnly(const platform::http::Request& req);
bool peerDiscoveryForceProbe(const platform::http::Request& req);

// One row per peer URL in order: {"base_url", "capabilities", "wallet_transfer_ready",
// "wallet_write_ready", and "wallet_write" once known}. This node's row comes
// from its snapshot; the others from the probe cache, or, with forceProbe, from
// probes run a few at a time within the context.
std::vector<platform::json::Json> peerDiscoveryCapabilityRows(frame::App& app, const platform::Context& ctx,
                                                              const std::vector<std::string>& peerURLs,
                                                              const std::string& ownURL,
                                                              const platform::json::Json& snapshot,
                                                              bool forceProbe);

// The base URLs of the rows that are ready for wallet writes.
std::vector<std::string> peerDiscoveryWriteReadyURLs(const std::vector<platform::json::Json>& rows);

void handlePeerDiscovery(frame::App& app, platform::http::ResponseWriter& w,
                         const platform::http::Request& req, frame::Instant start);

void registerPeerDiscoveryHandlers(frame::HandlerTable& table);

}  // namespace meshd::node
