// The legacy host directory: the storage hosts of the network as a bare list
// of host rows, derived from the registry where its node table exists, else
// from the hosts that announced themselves by keep-alive merged with the
// directories of the peer relays (cached per peer, refreshed in the
// background so that a listing never waits for a peer); its counters; and
// the keep-alive that fills the hosts table.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::registry {

struct State;
using HostRows = std::vector<platform::json::Json>;

// Every host route's database and peer work shares this deadline.
inline constexpr std::chrono::milliseconds kHostRouteDeadline{1200};
// The most of a peer's answer that is read.
inline constexpr std::uint64_t kPeerHostListMaxBytes = 1048576;

// The directory for a query dictionary ("limit", "peer_merge" / "merge_peers").
platform::Result<HostRows> hostList(frame::App& app, const platform::Context& ctx,
                                    const platform::json::Json& query);
// The active storage nodes with a verified ok storage heartbeat within the
// heartbeat maximum age, newest heartbeat first; empty without the tables.
platform::Result<HostRows> hostListFromNetworkRegistry(frame::App& app, const platform::Context& ctx,
                                                       int64_t limit);
// The same with the maximum age given.
platform::Result<HostRows> hostListFromNetworkRegistryWithMaxAge(frame::App& app,
                                                                 const platform::Context& ctx, int64_t limit,
                                                                 int64_t maxAgeSeconds);
// The local rows with those of every configured peer, one row per domain (the
// newer last_active wins, the row added first on a tie), newest first.
HostRows mergePeerHostLists(frame::App& app, const platform::Context& ctx, const HostRows& local,
                            int64_t limit);
// Merges rows that are already fetched: local first, then each peer's in order.
HostRows mergeHostRows(const HostRows& local, const std::vector<HostRows>& peers, int64_t limit);

// A peer's rows from the cache: fresh ones, or stale or none while a refresh
// runs in the background. Fetched directly when the cache is off or the App
// has no registry state.
HostRows cachedPeerHostList(frame::App& app, const platform::Context& ctx, std::string_view peerBaseURL,
                            int64_t limit);
// The background refresh of one peer's entry (the entry is marked refreshing).
void refreshPeerHostList(State& st, std::stop_token stop, const std::string& peerBaseURL, int64_t limit,
                         std::chrono::nanoseconds lifetime);
// GET <peer>/host/list?limit=N&peer_merge=0; no rows on any failure.
HostRows fetchPeerHostList(const platform::Context& ctx, platform::http::Client& client,
                           std::string_view peerBaseURL, int64_t limit);
// The rows of a peer's answer body: a JSON array as it is, else the object
// elements of the first present of "hosts", "items", "rows".
HostRows peerHostRowsFromBody(std::string_view body);

// RELAY_HOST_LIST_PEER_CACHE_TTL: 0 when "0" or "off"; 5 s when unreadable.
std::chrono::nanoseconds hostListPeerCacheTTL();
// RELAY_HOST_LIST_PEER_REFRESH_TIMEOUT, 750 ms by default.
std::chrono::nanoseconds hostListPeerRefreshTimeout();

bool hostRowIsNewer(const platform::json::Json& candidate, const platform::json::Json& existing);
// The WebSocket URL to publish for a storage node.
std::string hostStorageWSS(std::string_view baseURL, std::string_view wssURL);
// The host (with its port) of a URL, or of a text without a scheme.
std::string hostDomainFromURL(std::string_view url);

struct HostStats {
  int64_t totalTx = 0;
  int64_t totalBlocks = 0;
  int64_t readCount = 0;
  int64_t writeCount = 0;
};
platform::Result<HostStats> hostStats(frame::App& app, const platform::Context& ctx);
// Rows of ttx or pre_bind; 0 when the table does not exist.
platform::Result<int64_t> hostCountTable(frame::App& app, const platform::Context& ctx,
                                         std::string_view table);
// ttx rows of the last 24 hours paid as reads and as writes.
platform::Result<std::pair<int64_t, int64_t>> hostReadWriteCounts(frame::App& app,
                                                                  const platform::Context& ctx);
// "$first, $first+1, ..." for the values.
std::string hostIntPlaceholders(const std::vector<int64_t>& values, int first);

// One announcement of a host; an empty text is stored as null and a null
// never replaces a stored value (protocol_version always does).
platform::Status upsertHostKeepAlive(frame::App& app, const platform::Context& ctx, std::string_view domain,
                                     std::string_view wss, std::string_view walletID, int64_t protocolVersion,
                                     std::string_view packageVersion, std::string_view buildCommit);

// The wallet id a keep-alive may record: the announced one when the request
// is signed by the peer-signature scheme for the announced URL with the key of
// a registered storage node of that URL whose wallet it is; else empty, so an
// unsigned announcement never sets or changes a row's wallet.
std::string provenKeepAliveWalletID(frame::App& app, const platform::Context& ctx,
                                    const platform::http::Request& req, std::string_view url,
                                    std::string_view walletID);

void handleHostList(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                    const platform::json::Json& payload, frame::Instant start);
void handleHostStats(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                     const platform::json::Json& payload, frame::Instant start);
void handleHostKeepAlive(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                         const platform::json::Json& payload, frame::Instant start);

}  // namespace meshd::registry
