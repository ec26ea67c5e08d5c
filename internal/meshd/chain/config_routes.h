// The network config protocol routes: the active configuration, its history
// and a comparison with another epoch, the propose / vote / activate mutations
// of the relays, the membership overview and the finality policy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/handler_table.h"
#include "meshd/frame/peer_urls.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::chain {

using Json = platform::json::Json;

// The configuration hash: "network_config_" and 24 hex digits over
// {epoch, policy, membership}.
platform::Result<std::string> networkConfigHash(int64_t epoch, const Json& policy, const Json& membership);

// The relay calling a mutation route, with the registry-backed proof: only an
// active relay of the registry counts, any other is no peer.
frame::RelayPeer callingRelay(frame::App& app, const platform::http::Request& req);

// Relay base URLs of a stored JSON list: texts, or objects by base_url, url,
// relay or public_url; invalid items dropped; sorted.
frame::TextList ledgerRelaysFromJSON(std::string_view text);

// Configuration rows, newest epoch first; an empty list when unreadable.
Json networkConfigRows(frame::App& app, const platform::Context& ctx, int64_t limit);
// {config_epoch, config_hash, status, policy, membership}, or {} when absent.
Json networkConfigRecord(frame::App& app, const platform::Context& ctx, int64_t epoch);
// Records the activated configuration's relay membership as a membership epoch,
// in the activation's transaction.
platform::Status materializeMembershipFromConfig(const platform::Context& ctx, platform::db::Tx& tx,
                                                 int64_t epoch, std::string_view hash, const Json& record);
// Membership epochs, newest effective first; an empty list when unreadable.
Json networkMembershipRows(frame::App& app, const platform::Context& ctx, int64_t limit);
// Per-relay ledger state for the given relays.
Json ledgerPeerStateSnapshot(frame::App& app, const platform::Context& ctx, const frame::TextList& relays);
// The registry's membership view merged into the membership answer.
Json networkRegistryMembershipSnapshot(frame::App& app, const platform::Context& ctx, const Json& payload);

using Request = platform::http::Request;
using ResponseWriter = platform::http::ResponseWriter;

void handleNetworkConfig(frame::App& app, ResponseWriter& w, Request& req, frame::Instant start);
void handleNetworkConfigHistory(frame::App& app, ResponseWriter& w, frame::Instant start);
void handleNetworkConfigDiff(frame::App& app, ResponseWriter& w, Request& req, frame::Instant start);
void handleNetworkConfigPropose(frame::App& app, ResponseWriter& w, Request& req, const Json& payload,
                                frame::Instant start);
void handleNetworkConfigVote(frame::App& app, ResponseWriter& w, Request& req, const Json& payload,
                             frame::Instant start);
void handleNetworkConfigActivate(frame::App& app, ResponseWriter& w, Request& req, const Json& payload,
                                 frame::Instant start);
void handleNetworkMembership(frame::App& app, ResponseWriter& w, const Json& payload, frame::Instant start);
void handleNetworkFinalityPolicy(frame::App& app, ResponseWriter& w, Request& req, frame::Instant start);

// Runs the handler of the row's registered path; false for any other row.
bool handleNetworkProtocolRoute(frame::App& app, ResponseWriter& w, Request& req, const Json& payload,
                                frame::Instant start, const frame::RouteSpec& row);

// The eight rows of the group.
void registerNetworkConfigHandlers(frame::HandlerTable& table);

}  // namespace meshd::chain
