// The registry's detail routes, the service list and the tombstone lists.
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/registry/directory/read_routes.h"
#include "meshd/frame/timefmt.h"

#include <algorithm>
#include <set>
#include <vector>

#include "meshd/chain/network_config.h"
#include "meshd/chain/state.h"
#include "meshd/frame/cacheable.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/governance/proposals.h"
#include "meshd/registry/directory/host_directory.h"
#include "meshd/registry/lifecycle/mutation.h"
#include "meshd/registry/lifecycle/node_join.h"
#include "meshd/registry/lifecycle/node_lifecycle.h"
#include "meshd/registry/records.h"
#include "meshd/registry/relay_membership.h"
#include "meshd/registry/lifecycle/relay_node_list.h"
#include "meshd/registry/directory/state.h"

namespace meshd::registry {

using Json = platform::json::Json;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

constexpr std::string_view kSourceSQL = "network_registry_sql";
constexpr std::string_view kNodesPrefix = "/network/nodes/";
constexpr std::string_view kServicesPrefix = "/network/services/";
constexpr std::string_view kTombstonesPrefix = "/network/tombstones/";
constexpr std::string_view kBlocklistPrefix = "/network/blocklist/";

// A handler with several reads takes one context and passes it along, so the ten seconds cover
// them together.
platform::Context readContext() {
  return platform::Context().with_timeout(std::chrono::seconds(10));
}

using frame::unixNow;

// The rest of the path after the prefix, unchanged.
std::string pathRest(const Request& req, std::string_view prefix) {
  // Works on the decoded path, so percent escapes in an id are already resolved. A path without
  // the prefix gives an empty text, which the detail handlers answer with 404.
  std::string_view path = req.decoded_path;
  return path.starts_with(prefix) ? std::string(path.substr(prefix.size())) : std::string();
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Both count and pagination.total are the number of items in this answer, not of all matches in
// the store. The limit is only reported here; the caller must already have applied it.
Json listAnswer(std::string_view listKey, Json items, int64_t limit) {
  const int64_t count = static_cast<int64_t>(items.size());
  Json out = Json::obj({{"status", "ok"},
                        {"source", kSourceSQL},
                        {"count", count},
                        {"registry", registryReadMeta()},
                        {"pagination", Json::obj({{"limit", limit}, {"total", count}})},
                        {"meshd_registry", true}});
  out[listKey] = std::move(items);
  return out;
}

void writeReadFailed(ResponseWriter& w, const platform::Error& err, frame::Instant start) {
  writeRegistryError(w, 500, "REGISTRY_READ_FAILED", err.message(), start);
}

// A detail answer: {"status", "source", key: record, "registry"}.
void writeDetail(ResponseWriter& w, std::string_view key, Json record, frame::Instant start) {
  Json out = Json::obj({{"status", "ok"}, {"source", kSourceSQL}, {"registry", registryReadMeta()}});
  out[key] = std::move(record);
  frame::writeLegacyCompatibleJSON(w, 200, out, start);
}

// Serves the tombstone and the blocklist paths alike, with the same items under both keys. Without
// a store the answer is still a 200, carrying the unavailable payload.
void tombstoneList(frame::App& app, ResponseWriter& w, const Request& req, const Json& params, bool cacheable,
                   frame::Instant start) {
  auto store = networkRegistryStore(app);
  if (!store)
    return frame::writeLegacyCompatibleJSON(w, 200, registryListUnavailablePayload("tombstones"), start);
  RegistryListFilter filter;
  filter.TargetType = registryReadLowerParam(params, "target_type");
  filter.TargetID = registryReadParam(params, "target_id");
  // The store gets the limit as asked while the answer reports the clamped one, so the store's own
  // bounds have to agree with registryEffectiveLimit for the reported number to hold.
  filter.Limit = frame::intFromAny(frame::member(params, "limit"), 100);
  auto tombstones = store->ListTombstones(readContext(), filter);
  if (!tombstones) return writeReadFailed(w, tombstones.error(), start);
  Json items = Json::array();
  for (const auto& t : *tombstones) items.push_back(tombstoneJSON(t));
  // Copied here and moved on the next line, since both keys need the array; swapping the two would
  // leave this list empty.
  Json out = listAnswer("tombstones", items, registryEffectiveLimit(params));
  out["blocklist"] = std::move(items);
  if (!cacheable) return frame::writeLegacyCompatibleJSON(w, 200, out, start);
  frame::writeCacheableJSONWithPolicy(w, &req, 200, out, networkBlocklistCacheTTL(), "private", start);
}

}  // namespace

std::string registryReadParam(const Json& params, std::string_view key) {
  return governance::governanceText(params, key);
}

// For types and statuses, which are matched as fixed lowercase words. Ids go through
// registryReadParam and keep their case.
std::string registryReadLowerParam(const Json& params, std::string_view key) {
  return frame::asciiLower(registryReadParam(params, key));
}

// A limit below 1 falls back to the default rather than to 1, and a large one is cut: 0 and -5
// give 100, 50 stays 50, 900 gives 500.
int64_t registryEffectiveLimit(const Json& params) {
  const int64_t limit = frame::intFromAny(frame::member(params, "limit"), 100);
  if (limit < 1) return 100;
  return std::min<int64_t>(limit, 500);
}

std::chrono::nanoseconds networkBlocklistCacheTTL() {
  return frame::envDuration("RELAY_NETWORK_BLOCKLIST_CACHE_TTL", std::chrono::seconds(30));
}

// The steps build on each other: read the store, merge the configured relays, cut to the limit,
// take the snapshot hash, add the operational status, then override it for unverified configured
// relays.
void handleNetworkNodes(frame::App& app, ResponseWriter& w, Request&, const Json& params,
                        frame::Instant start) {
  auto store = networkRegistryStore(app);
  if (!store) return frame::writeLegacyCompatibleJSON(w, 200, registryListUnavailablePayload("nodes"), start);
  const auto ctx = readContext();
  RegistryListFilter filter;
  filter.NodeType = registryReadLowerParam(params, "node_type");
  filter.Status = registryReadLowerParam(params, "status");
  filter.Limit = frame::intFromAny(frame::member(params, "limit"), 100);
  // Every registry relay is seen before the configured ones are merged in.
  RegistryListFilter storeFilter = filter;
  // With a limit of 10 this still reads up to 500 rows, and the 10 is applied after the merge. For
  // another node type the asked limit goes to the store unchanged.
  if (filter.NodeType.empty() || filter.NodeType == "relay") storeFilter.Limit = 500;
  auto listed = store->ListNodes(ctx, storeFilter);
  if (!listed) return writeReadFailed(w, listed.error(), start);

  const Json config = chain::activeNetworkConfig(app, ctx);
  // Takes filter with the limit as asked, not storeFilter. The listed records are moved away here
  // and must not be used afterwards.
  std::vector<NetworkNodeRecord> nodes =
      projectActiveRelayMembershipWithConfig(config, std::move(*listed), filter);
  const int64_t limit = registryEffectiveLimit(params);
  // Needed even though the store was given a limit, because that one may have been raised to 500
  // and the merge can add relays.
  if (nodes.size() > static_cast<size_t>(limit)) nodes.resize(static_cast<size_t>(limit));
  // Taken after the cut, so the hash describes the nodes of this answer, and before the status is
  // added, which depends on the current time.
  const auto [snapshotHash, revision] = networkRegistrySnapshot(nodes);
  nodes = decorateNodeOperationalStatus(app, ctx, nodes, unixNow());

  // A configured relay is only trusted once its heartbeat was verified.
  std::set<std::string> configured;
  // The lookup below normalises each node's URL, so it finds a match only if these URLs are in
  // normalised form too.
  for (auto& url : activeRelayMembershipURLs(chain::activeNetworkConfig(app, ctx))) configured.insert(url);
  Json items = Json::array();
  for (auto& n : nodes) {
    // Replaces the status set by decorateNodeOperationalStatus, so it has to run after it. Relays
    // outside the configuration and nodes of other types keep what they got there.
    if (n.NodeType == "relay" && !n.HeartbeatVerified &&
        configured.count(frame::normalizeRelayBaseURL(n.BaseURL)))
      n.OperationalStatus = "healthcheck_required";
    items.push_back(nodeRecordJSON(n));
  }
  Json out = listAnswer("nodes", std::move(items), limit);
  // Taken from the config that was used for the merge, so the answer names the configuration its
  // relays came from.
  for (std::string_view key : {"network_id", "protocol_version", "config_epoch", "config_hash"}) {
    out[key] = frame::member(config, key);
  }
  out["registry_snapshot_hash"] = snapshotHash;
  out["registry_revision"] = revision;
  frame::writeLegacyCompatibleJSON(w, 200, out, start);
}

// Gives the active nodes whose heartbeat is fresh, with a hash over their identities. It returns
// JSON even on trouble: a missing store or a failed read gives no nodes and an empty
// membership_hash, so a caller must look at source or membership_error to tell that from an empty
// registry.
Json networkRegistryMembershipSnapshot(frame::App& app, const platform::Context& ctx, const Json& params) {
  auto store = networkRegistryStore(app);
  if (!store) {
    return Json::obj({{"source", "network_registry_unavailable"},
                      {"nodes", Json::array()},
                      {"count", 0},
                      {"membership_hash", ""}});
  }
  RegistryListFilter filter;
  filter.NodeType = registryReadLowerParam(params, "node_type");
  // Fixed to active: a status in params is ignored here. The default limit is 500, not the 100 of
  // the list routes.
  filter.Status = "active";
  filter.Limit = frame::intFromAny(frame::member(params, "limit"), 500);
  auto listed = store->ListNodes(ctx, filter);
  if (!listed) {
    return Json::obj({{"source", kSourceSQL},
                      {"nodes", Json::array()},
                      {"count", 0},
                      {"membership_hash", ""},
                      {"membership_error", listed.error().message()}});
  }
  // Covers all listed active nodes, stale ones included, whereas the members below are only the
  // fresh ones.
  const auto [snapshotHash, revision] = networkRegistrySnapshot(*listed);
  Json nodes = Json::array(), members = Json::array();
  for (auto& n : decorateNodeOperationalStatus(app, ctx, *listed, unixNow())) {
    if (n.OperationalStatus != "heartbeat_fresh") continue;
    // members holds just the fields that enter the membership hash; nodes holds the full records
    // for the answer.
    members.push_back(Json::obj(
        {{"node_id", n.NodeID}, {"node_type", n.NodeType}, {"system_entry_hash", n.SystemEntryHash}}));
    nodes.push_back(nodeRecordJSON(n));
  }
  // Including the snapshot hash means the membership hash can change while the members stay the
  // same. If hashing fails, the answer carries an empty text.
  auto membershipHash =
      frame::canonicalHash(Json::obj({{"members", members}, {"registry_snapshot_hash", snapshotHash}}));
  // Must be read before the answer moves nodes away.
  const int64_t count = static_cast<int64_t>(nodes.size());
  return Json::obj({{"source", kSourceSQL},
                    {"nodes", std::move(nodes)},
                    {"count", count},
                    {"registry_snapshot_hash", snapshotHash},
                    {"registry_revision", revision},
                    {"membership_hash", membershipHash ? *membershipHash : std::string()},
                    {"heartbeat_max_age", nodeHeartbeatMaxAgeSeconds(app, ctx)},
                    {"meshd_registry", true}});
}

void handleNetworkNodeDetail(frame::App& app, ResponseWriter& w, Request& req, const Json&,
                             frame::Instant start) {
  // The id is used untrimmed, so a trailing slash becomes part of it: /network/nodes/abc/ looks
  // for "abc/".
  const std::string nodeID = pathRest(req, kNodesPrefix);
  if (nodeID.empty())
    return writeRegistryError(w, 404, "REGISTRY_NODE_NOT_FOUND", "node_id is required", start);
  auto store = networkRegistryStore(app);
  if (!store) return writeRegistryError(w, 404, "REGISTRY_NODE_NOT_FOUND", "node not found", start);
  const auto ctx = readContext();
  auto node = store->GetNode(ctx, nodeID);
  if (!node) return writeRegistryMutationError(w, node.error(), start);
  // The challenge is optional: when its lookup fails, the node is answered as it was read.
  if (auto challenge = store->GetChallenge(ctx, "node", nodeID)) node->Challenge = std::move(*challenge);
  writeDetail(w, "node", nodeRecordJSON(*node), start);
}

// The services are answered as the store returned them; unlike the node list, nothing from the
// configuration is merged in and nothing is cut afterwards.
void handleNetworkServices(frame::App& app, ResponseWriter& w, Request&, const Json& params,
                           frame::Instant start) {
  auto store = networkRegistryStore(app);
  if (!store)
    return frame::writeLegacyCompatibleJSON(w, 200, registryListUnavailablePayload("services"), start);
  RegistryListFilter filter;
  filter.ServiceType = registryReadLowerParam(params, "service_type");
  filter.Status = registryReadLowerParam(params, "status");
  filter.Limit = frame::intFromAny(frame::member(params, "limit"), 100);
  auto services = store->ListServices(readContext(), filter);
  if (!services) return writeReadFailed(w, services.error(), start);
  Json items = Json::array();
  for (const auto& s : *services) items.push_back(serviceRecordJSON(s));
  frame::writeLegacyCompatibleJSON(
      w, 200, listAnswer("services", std::move(items), registryEffectiveLimit(params)), start);
}

void handleNetworkServiceDetail(frame::App& app, ResponseWriter& w, Request& req, const Json&,
                                frame::Instant start) {
  const std::string serviceID = pathRest(req, kServicesPrefix);
  if (serviceID.empty())
    return writeRegistryError(w, 404, "REGISTRY_SERVICE_NOT_FOUND", "service_id is required", start);
  auto store = networkRegistryStore(app);
  if (!store) return writeRegistryError(w, 404, "REGISTRY_SERVICE_NOT_FOUND", "service not found", start);
  const auto ctx = readContext();
  auto service = store->GetService(ctx, serviceID);
  if (!service) return writeRegistryMutationError(w, service.error(), start);
  // Challenges are looked up by kind and id together, so this must say "service" to match the
  // record being answered. A failed lookup does not fail the request.
  if (auto challenge = store->GetChallenge(ctx, "service", serviceID))
    service->Challenge = std::move(*challenge);
  writeDetail(w, "service", serviceRecordJSON(*service), start);
}

void handleNetworkTombstoneList(frame::App& app, ResponseWriter& w, Request& req, const Json& params,
                                frame::Instant start) {
  // Two routes lead here and only the path tells them apart: the blocklist answer may be cached,
  // the tombstone list is written without a cache policy.
  const bool cacheable = std::string_view(req.decoded_path).starts_with("/network/blocklist");
  tombstoneList(app, w, req, params, cacheable, start);
}

// Shared by the tombstone detail route and by blocklist paths with a single segment. A missing
// store is answered with the same 404 code as an empty id.
void handleNetworkTombstoneByID(frame::App& app, ResponseWriter& w, std::string_view tombstoneID,
                                frame::Instant start) {
  if (tombstoneID.empty())
    return writeRegistryError(w, 404, "REGISTRY_TOMBSTONE_NOT_FOUND", "tombstone_id is required", start);
  auto store = networkRegistryStore(app);
  if (!store) return writeRegistryError(w, 404, "REGISTRY_TOMBSTONE_NOT_FOUND", "tombstone not found", start);
  auto tombstone = store->GetTombstone(readContext(), tombstoneID);
  if (!tombstone) return writeRegistryMutationError(w, tombstone.error(), start);
  writeDetail(w, "tombstone", tombstoneJSON(*tombstone), start);
}

void handleNetworkTombstoneDetail(frame::App& app, ResponseWriter& w, Request& req, const Json&,
                                  frame::Instant start) {
  // The text from pathRest lives until this call ends, which keeps the trimmed view valid; holding
  // the view in a variable of its own would leave it dangling.
  handleNetworkTombstoneByID(app, w, trimSlashes(pathRest(req, kTombstonesPrefix)), start);
}

void handleNetworkBlocklistDetail(frame::App& app, ResponseWriter& w, Request& req, const Json&,
                                  frame::Instant start) {
  // Copied into a string because the trimmed view points into a temporary that is gone after this
  // line.
  const std::string rest(trimSlashes(pathRest(req, kBlocklistPrefix)));
  // One segment is a tombstone id, two are a target: "node/abc" lists the tombstones of type node
  // and id abc. Only the first slash splits, so "node/a/b" has the id "a/b".
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return handleNetworkTombstoneByID(app, w, rest, start);
  // Only the target: the default limit applies.
  const Json params =
      Json::obj({{"target_type", rest.substr(0, slash)}, {"target_id", rest.substr(slash + 1)}});
  tombstoneList(app, w, req, params, true, start);
}

namespace {

// Adapts a five-argument handler to the table's signature by dropping the RouteSpec. The handler
// is a template argument, so the lambda captures nothing and each route gets a function of its
// own.
template <void (*Fn)(frame::App&, ResponseWriter&, Request&, const Json&, frame::Instant)>
frame::RouteHandler route() {
  return [](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, frame::Instant start,
            const frame::RouteSpec&) { Fn(app, w, req, payload, start); };
}

}  // namespace

void registerDirectoryHandlers(frame::HandlerTable& table) {
  table.set("/network/nodes", route<handleNetworkNodes>());
  table.set("/network/nodes/*", route<handleNetworkNodeDetail>());
  table.set("/network/services", route<handleNetworkServices>());
  table.set("/network/services/*", route<handleNetworkServiceDetail>());
  table.set("/network/tombstones", route<handleNetworkTombstoneList>());
  table.set("/network/tombstones/*", route<handleNetworkTombstoneDetail>());
  table.set("/network/blocklist", route<handleNetworkTombstoneList>());
  table.set("/network/blocklist/*", route<handleNetworkBlocklistDetail>());
  table.set("/host/list", route<handleHostList>());
  table.set("/host/stats", route<handleHostStats>());
  table.set("/host/keep-alive", route<handleHostKeepAlive>());
}

// Sets the state that holds the peer cache; while it is absent, cachedPeerHostList fetches
// directly. app.chain must already exist when this runs, otherwise the snapshot hook is silently
// left unset.
void installRegistryDirectory(frame::App& app) {
  app.registry = newState();
  if (app.chain) app.chain->registryMembershipSnapshot = networkRegistryMembershipSnapshot;
}

}  // namespace meshd::registry
