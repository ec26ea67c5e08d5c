/*
 * Observes this relay and its sync peers and stores what it finds as peer state, resource metrics,
 * cursors and checksum rows. A worker runs a cycle per tick; the cycle takes a lease, finds this
 * node's own entry among the peers and builds one relayObservedPeer for each relay, the remote
 * ones over HTTP. The order matters: peer states are stored first, events are then pulled if that
 * is enabled, and cursors and checksums come last so that they reflect the pulled events.
 * LastError links the steps: an observed peer that has one is passed over for event pulls and
 * checksum fetches.
 */
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/observability/sync/relay_observation.h"
#include "meshd/replication/sync_compaction.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "meshd/frame/background_wait.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/worker_leases.h"
#include "meshd/metrics/metrics.h"
#include "meshd/observability/observability.h"
#include "meshd/observability/sync/relay_checksums.h"
#include "meshd/replication/checksums.h"
#include "meshd/replication/sync_log.h"
#include "meshd/traffic/outbound/outbound.h"
#include "meshd/traffic/outbound/policy.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace meshd::observability {

using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// Only the test trims: a is returned with its spaces, and b is returned even when it is blank too.
std::string firstNonBlank(const std::string& a, const std::string& b) {
  return frame::trimSpace(a).empty() ? b : a;
}

// A missing key and a blank value both give an empty string, so callers chain firstNonBlank where
// they need a default.
std::string field(const Json& doc, std::string_view key) {
  const Json* v = doc.find(key);
  return v ? std::string(frame::trimSpace(frame::relayString(*v))) : std::string();
}

int64_t intField(const Json& doc, std::string_view key) {
  const Json* v = doc.find(key);
  return v ? frame::relayInt(*v) : 0;
}

// The pointer leads into doc, so the document must stay in a named variable while the result is
// used.
const Json* objectField(const Json& doc, std::string_view key) {
  const Json* v = doc.find(key);
  return v && v->is_object() ? v : nullptr;
}

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Decides whether an id is stored: upsertRelayObservedPeer writes null for anything that is not
// exactly 32 letters or digits.
bool walletIDShape(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0;
         });
}

// Folds a transport error, a status outside 200 to 299 and a body that is not a JSON object into
// one error, so callers have a single check to make. The elapsed time is returned in each case,
// which gives even a failed ping its duration.
relayObservabilityAnswer observabilityCall(frame::App& app, const platform::Context& ctx, std::string method,
                                           const std::string& url, std::string body, std::string group) {
  traffic::relayOutboundRequest req;
  req.Method = std::move(method);
  req.URL = url;
  req.Body = std::move(body);
  req.RequestClass = "P3";
  req.RouteGroup = std::move(group);
  traffic::relayOutboundResult res = traffic::doRelayOutbound(&app, ctx, req);
  relayObservabilityAnswer out{platform::Result<Json>(Json()), res.elapsedMS};
  if (res.error) {
    out.answer = std::unexpected(*res.error);
  } else if (res.status < 200 || res.status > 299) {
    out.answer = std::unexpected(
        platform::Error(platform::ErrorCode::Unavailable, "HTTP " + std::to_string(res.status)));
  } else if (auto doc = platform::json::parse(res.body); !doc || !doc->is_object()) {
    out.answer = std::unexpected(platform::Error(platform::ErrorCode::Parse, "answer is not a JSON object"));
  } else {
    out.answer = std::move(*doc);
  }
  return out;
}

std::string pathOf(const std::string& url) {
  return traffic::relayOutboundTarget(url).path;
}

}  // namespace

// Too small a value falls back to the default and is not raised to the limit: 500 ms gives 10 s,
// while 1 s stays 1 s.
std::chrono::nanoseconds relayObservabilityInterval() {
  const auto d = frame::envDuration("RELAY_SYNC_OBSERVABILITY_INTERVAL", 10s);
  return d < 1s ? std::chrono::nanoseconds(10s) : d;
}

// As with the interval, 2 s gives 15 s and 3 s stays 3 s.
std::chrono::nanoseconds relayObservabilityTimeout() {
  const auto d = frame::envDuration("RELAY_SYNC_OBSERVABILITY_TIMEOUT", 15s);
  return d < 3s ? std::chrono::nanoseconds(15s) : d;
}

// Off by default. Only these exact spellings turn it on; "yes" or "on" leave it off.
bool relayObservabilityPullEventsEnabled() {
  return oneOf(frame::getenvClean("RELAY_SYNC_OBSERVABILITY_PULL_EVENTS"),
               {"1", "t", "T", "true", "TRUE", "True"});
}

// The key with the highest count: {"3": 4, "2": 1} gives "3". On a tie the key met first stays,
// because the comparison is strict. The fallback is used when no count is above zero or counts is
// not an object.
std::string relayDominantVersion(const Json& counts, std::string_view fallback) {
  if (!counts.is_object()) return std::string(fallback);
  std::string best;
  int64_t top = 0;
  for (const auto& [key, value] : counts.as_object()) {
    const int64_t n = frame::relayInt(value);
    if (n > top) {
      top = n;
      best = key;
    }
  }
  return top > 0 ? best : std::string(fallback);
}

relayObservabilityAnswer relayObservabilityGET(frame::App& app, const platform::Context& ctx,
                                               const std::string& url) {
  // Matches by substring, so both the single checksum route and the checksums route fall into this
  // group, with or without a query. Other addresses are grouped by their path.
  const std::string group = url.find("/network/relay/sync/checksum") != std::string::npos
                                ? std::string("checksums")
                                : traffic::relayOutboundRouteGroup(pathOf(url));
  return observabilityCall(app, ctx, "GET", url, "", group);
}

relayObservabilityAnswer relayObservabilityPOST(frame::App& app, const platform::Context& ctx,
                                                const std::string& url, const Json& body) {
  // A body that cannot be serialised is sent as an empty object, so the request still goes out.
  return observabilityCall(app, ctx, "POST", url, platform::json::dump(body).value_or("{}"),
                           traffic::relayOutboundRouteGroup(pathOf(url)));
}

// Filled from local state without a request to itself, so the two statuses are set to "ok" rather
// than measured.
relayObservedPeer observeSelfRelay(frame::App& app, const platform::Context& ctx,
                                   const replication::relaySyncPeer& entry) {
  relayObservedPeer p;
  // This id is what the later steps compare to tell this node from its peers. A blank one is
  // replaced by the stable id of the base URL, as for remote peers.
  p.PeerID = frame::trimSpace(entry.PeerID).empty() ? frame::stableRelayPeerID(entry.BaseURL) : entry.PeerID;
  p.BaseURL = entry.BaseURL;
  p.WalletID = entry.WalletID;
  p.Status = "ok";
  p.VerifyStatus = "ok";
  p.SchemaVersion = kRelaySchemaVersion;
  p.ProtocolVersion = "3";
  p.CryptoProfile = "qor-pq-v1";
  const frame::BuildInfo build = app.buildInfo();
  p.Version = p.Commit = build.Version;
  p.PackageVersion = build.BuildVersion;
  // Only the height and hash are read: the snapshot's row counts scan every ledger table.
  const Json ledger = relayLedgerStatusHead(app, ctx);
  if (const Json* cert = objectField(ledger, "latest_certificate")) {
    p.LedgerHeight = intField(*cert, "ledger_height");
    p.LedgerHash = field(*cert, "certificate_hash");
  }
  p.UpdaterStatus = field(relayUpdateStatusSnapshot(app, ctx), "status");
  const replication::relaySyncEventCounts counts = replication::relaySyncCounts(app, ctx);
  // Compacted events stay in the total: 900 active and 100 compacted give 1000, as do 400 and 600.
  // Lag is measured on the comparable count instead.
  p.EventsCount = counts.Active + counts.Compacted;
  p.ComparableEventsCount = counts.Comparable;
  p.ResourceMetrics = registry::nodeResourceMetricsFromStats(metrics::adminStats(app));
  return p;
}

// Three requests in order: ping, verify, status. A failed ping ends the observation, a failed
// verify is recorded and the status is still fetched, and a failed status leaves the values the
// ping gave. The caller always gets a record to store, with the failure in LastError.
relayObservedPeer observeRemoteRelay(frame::App& app, const platform::Context& ctx,
                                     const replication::relaySyncPeer& entry) {
  relayObservedPeer p;
  p.PeerID = firstNonBlank(entry.PeerID, frame::stableRelayPeerID(entry.BaseURL));
  p.BaseURL = entry.BaseURL;
  p.WalletID = entry.WalletID;
  const std::string base = withoutTrailingSlash(frame::normalizeRelayBaseURL(entry.BaseURL));
  // Without a usable address no request is made; the error text keeps the peer out of the later
  // steps.
  if (base.empty()) {
    p.LastError = "base_url_missing";
    return p;
  }
  auto ping = relayObservabilityGET(app, ctx, base + "/peer/ping");
  p.LastPingRTTMS = ping.elapsedMS;
  if (!ping.answer) {
    p.Status = p.VerifyStatus = "error";
    p.LastError = "peer_ping_failed: " + ping.answer.error().message();
    return p;
  }
  p.Status = p.VerifyStatus = "ok";
  const Json& pong = *ping.answer;
  // What the relay says of itself goes before the configured wallet id.
  p.WalletID = firstNonBlank(field(pong, "wallet_id"), entry.WalletID);
  p.Version = field(pong, "version");
  p.ProtocolVersion = firstNonBlank(field(pong, "protocol_version"), "unknown");
  p.CryptoProfile = firstNonBlank(field(pong, "crypto_profile"), "unknown");
  if (const Json* b = objectField(pong, "build")) {
    p.Commit = firstNonBlank(p.Version, field(*b, "version"));
    p.PackageVersion = field(*b, "build_version");
  }

  auto verify =
      relayObservabilityPOST(app, ctx, base + "/peer/verify", Json::obj({{"version", app.cfg.Version}}));
  if (!verify.answer) {
    // Status keeps the "ok" of the ping, as the relay did answer; the failed verify alone is
    // enough to stop last_seen_at from moving on.
    p.VerifyStatus = "error";
    p.LastError = "peer_verify_endpoint_missing: " + verify.answer.error().message();
  } else {
    p.VerifyStatus = firstNonBlank(field(*verify.answer, "status"),
                                   firstNonBlank(field(*verify.answer, "verify_status"), "ok"));
  }

  auto status = relayObservabilityGET(app, ctx, base + "/network/relay/sync/status");
  if (!status.answer) {
    p.Status = "warning";
    // An earlier verify error is kept, so LastError names the first failure and not the last.
    p.LastError =
        firstNonBlank(p.LastError, "sync_status_endpoint_missing: " + status.answer.error().message());
    return p;
  }
  const Json& doc = *status.answer;
  // From here the fuller status answer replaces what the ping gave; a blank version leaves the
  // earlier one in place.
  p.Version = firstNonBlank(field(doc, "version"), p.Version);
  p.SchemaVersion = intField(doc, "schema_version");
  p.EventsCount = intField(doc, "events_count");
  // Tests for the key and not for the number, so a reported 0 is kept. A relay that does not send
  // the key is compared by its total.
  p.ComparableEventsCount =
      doc.contains("events_comparable_count") ? intField(doc, "events_comparable_count") : p.EventsCount;
  if (const Json* b = objectField(doc, "build")) {
    p.Commit = firstNonBlank(p.Version, field(*b, "version"));
    p.PackageVersion = firstNonBlank(field(*b, "build_version"), p.PackageVersion);
  }
  // These are counts per value, of which the most frequent is taken; the value from the ping
  // serves when there is nothing to count.
  if (const Json* v = objectField(doc, "versions")) {
    if (const Json* pv = v->find("protocol_version_values"))
      p.ProtocolVersion = relayDominantVersion(*pv, p.ProtocolVersion);
    if (const Json* cp = v->find("crypto_profile_values"))
      p.CryptoProfile = relayDominantVersion(*cp, p.CryptoProfile);
  }
  // A ledger section without a certificate sets height and hash back to 0 and empty, which the
  // upsert stores as null.
  if (const Json* l = objectField(doc, "ledger")) {
    const Json* cert = objectField(*l, "latest_certificate");
    p.LedgerHeight = cert ? intField(*cert, "ledger_height") : 0;
    p.LedgerHash = cert ? field(*cert, "certificate_hash") : std::string();
  }
  if (const Json* u = objectField(doc, "update"))
    p.UpdaterStatus = firstNonBlank(field(*u, "status"), p.UpdaterStatus);
  p.ResourceMetrics = registry::nodeResourceMetricsFromAny(doc.contains("resource_metrics")
                                                               ? *doc.find("resource_metrics")
                                                               : Json());
  return p;
}

// Needs the hot pool; the worker is not started without one. Most columns take the new value even
// when it is null, so a vanished version is not left standing. wallet_id and last_seen_at are the
// exceptions: COALESCE keeps the stored value when this observation has none.
platform::Status upsertRelayObservedPeer(frame::App& app, const platform::Context& ctx,
                                         const relayObservedPeer& p) {
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("peer state"));
  // Both statuses must be good, though an empty verify status is accepted. With ping "ok" and
  // verify "error" this is false, $6 yields null and last_seen_at stays at the last good
  // observation. A status of "warning" does not count as seen either.
  const bool seen = oneOf(lower(p.Status), {"ok", "active", "healthy", "synced"}) &&
                    oneOf(lower(p.VerifyStatus), {"", "ok", "active", "healthy", "synced", "verified"});
  auto text = [](const std::string& s) {
    return s.empty() ? std::optional<std::string>() : std::optional(s);
  };
  // Zero stands for unknown and is stored as null, so a ping measured at 0 ms also leaves its
  // column null.
  auto number = [](int64_t n) { return n == 0 ? std::optional<int64_t>() : std::optional(n); };
  auto st = conn->exec(
      ctx,
      "INSERT INTO relay_sync_peer_state (peer_id, base_url, wallet_id, last_ping_at, last_ping_rtt_ms,"
      " last_ping_status, last_seen_at, version, commit, package_version, schema_version, protocol_version,"
      " crypto_profile, verify_status, ledger_height, ledger_hash, updater_status, last_error, updated_at)"
      " VALUES ($1, $2, $3, now(), $4, $5, CASE WHEN $6 THEN now() END, $7, $8, $9, $10, $11, $12, $13, $14,"
      " $15, $16, $17, now())"
      " ON CONFLICT (peer_id) DO UPDATE SET base_url = EXCLUDED.base_url,"
      " wallet_id = COALESCE(EXCLUDED.wallet_id, relay_sync_peer_state.wallet_id),"
      " last_ping_at = EXCLUDED.last_ping_at, last_ping_rtt_ms = EXCLUDED.last_ping_rtt_ms,"
      " last_ping_status = EXCLUDED.last_ping_status,"
      " last_seen_at = COALESCE(EXCLUDED.last_seen_at, relay_sync_peer_state.last_seen_at),"
      " version = EXCLUDED.version, commit = EXCLUDED.commit, package_version = EXCLUDED.package_version,"
      " schema_version = EXCLUDED.schema_version, protocol_version = EXCLUDED.protocol_version,"
      " crypto_profile = EXCLUDED.crypto_profile, verify_status = EXCLUDED.verify_status,"
      " ledger_height = EXCLUDED.ledger_height, ledger_hash = EXCLUDED.ledger_hash,"
      " updater_status = EXCLUDED.updater_status, last_error = EXCLUDED.last_error, updated_at = now()",
      {p.PeerID, p.BaseURL, walletIDShape(p.WalletID) ? std::optional(p.WalletID) : std::nullopt,
       number(p.LastPingRTTMS), p.Status, seen, text(p.Version), text(p.Commit), text(p.PackageVersion),
       number(p.SchemaVersion), text(p.ProtocolVersion), text(p.CryptoProfile), p.VerifyStatus,
       number(p.LedgerHeight), text(p.LedgerHash), text(p.UpdaterStatus), text(p.LastError)});
  if (!st) return std::unexpected(st.error().wrap("peer state"));
  return {};
}

// Writes two rows per peer, one for each direction. It is best effort: without the table or a
// connection nothing changes, and a failed statement leaves the older row in place.
void refreshRelaySyncCursorRows(frame::App& app, const platform::Context& ctx,
                                const std::vector<relayObservedPeer>& observed,
                                const relayObservedPeer& self) {
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_sync_cursors")) return;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return;
  // $3 fills both lag_events and pending_events. lag_seconds and failed_events are written as 0 on
  // each refresh.
  constexpr std::string_view upsert =
      "INSERT INTO relay_sync_cursors (source_peer_id, target_peer_id, lag_events, lag_seconds, "
      "pending_events,"
      " failed_events, last_error, updated_at) VALUES ($1, $2, $3, 0, $3, 0, $4, now())"
      " ON CONFLICT (source_peer_id, target_peer_id) DO UPDATE SET lag_events = EXCLUDED.lag_events,"
      " lag_seconds = 0, pending_events = EXCLUDED.pending_events, failed_events = 0,"
      " last_error = EXCLUDED.last_error, updated_at = now()";
  for (const auto& peer : observed) {
    if (peer.PeerID == self.PeerID) continue;
    // A difference of counts, not of contents: 1200 here and 1150 there give 50 in both
    // directions, whichever side is behind. self is passed apart from observed because its counts
    // may have been renewed after the pull.
    const int64_t lag = std::llabs(self.ComparableEventsCount - peer.ComparableEventsCount);
    const std::optional<std::string> outward =
        peer.LastError.empty() ? std::nullopt : std::optional(peer.LastError);
    // The row from the peer's side carries a fixed text, since LastError describes the failure as
    // this node met it.
    const std::optional<std::string> inward =
        peer.LastError.empty() ? std::nullopt : std::optional<std::string>("target_not_reporting_sync_state");
    (void)conn->exec(ctx, upsert, {self.PeerID, peer.PeerID, lag, outward});
    (void)conn->exec(ctx, upsert, {peer.PeerID, self.PeerID, lag, inward});
  }
}

namespace {

// Fetches a peer's checksum rows and stores those the import rule admits. Failures are dropped,
// which leaves the rows stored earlier.
void pullRemoteChecksumRows(frame::App& app, const platform::Context& ctx,
                            const std::vector<std::string>& domains, bool fresh,
                            const relayObservedPeer& peer) {
  std::vector<std::string> params;
  if (fresh ||
      oneOf(frame::getenvClean("RELAY_SYNC_REMOTE_CHECKSUM_FRESH"), {"1", "t", "T", "true", "TRUE", "True"}))
    params.emplace_back("fresh=1");
  // An empty list leaves the parameter out, so the request is not narrowed to certain domains.
  if (!domains.empty()) {
    std::string list;
    for (const auto& d : domains) list += (list.empty() ? "" : ",") + d;
    params.push_back("domains=" + list);
  }
  std::string url = withoutTrailingSlash(peer.BaseURL) + "/network/relay/sync/checksums";
  // The first parameter takes "?" and the next "&": a fresh request for domains a and b ends in
  // "?fresh=1&domains=a,b".
  for (size_t i = 0; i < params.size(); ++i) url += (i ? "&" : "?") + params[i];
  auto got = relayObservabilityGET(app, ctx, url);
  if (got.answer) (void)importRelaySyncChecksumRows(app, ctx, *got.answer, peer.PeerID);
}

}  // namespace

// Rows are renewed on two grounds: in full when they reach the cadence of the traffic policy, and
// sooner, for the domains in question, when events were pulled or stored rows disagree. The second
// ground still respects a least age, so a lasting mismatch does not cause a recomputation on each
// tick.
void refreshRelaySyncChecksumRows(frame::App& app, const platform::Context& ctx, const std::string& selfID,
                                  const std::vector<relayObservedPeer>& observed, bool force) {
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_sync_checksums")) return;
  std::vector<std::string> mismatched = relayChecksumMismatchedDomains(app, ctx);
  const auto cadence = traffic::relayTrafficPolicy(&app, ctx).ChecksumsInterval;
  const auto forceAge = relayChecksumForceMinInterval();
  const bool forced = force || !mismatched.empty();
  // A peer that only lags forces no recomputation of this node's own rows;
  // its rows are still fetched again below.
  const std::vector<std::string> own =
      force ? mismatched : relayChecksumDomainsToRecompute(app, ctx, selfID, mismatched);
  // The empty list asks for all domains. The mismatches are read again afterwards because the new
  // rows may have settled some; without forced, nothing below uses them.
  if (relayShouldRefreshChecksumPeer(app, ctx, selfID, cadence)) {
    refreshRelaySyncSelfChecksumRows(app, ctx, selfID, {});
    if (forced) mismatched = relayChecksumMismatchedDomains(app, ctx);
  } else if ((force || !own.empty()) && relayShouldRefreshChecksumPeer(app, ctx, selfID, forceAge, own)) {
    // With force set and no mismatch known, own is empty, and this too recomputes all domains.
    refreshRelaySyncSelfChecksumRows(app, ctx, selfID, own);
    mismatched = relayChecksumMismatchedDomains(app, ctx);
  }
  for (const auto& peer : observed) {
    // Any error, a failed verify included, skips the peer for this cycle.
    if (peer.PeerID == selfID || !peer.LastError.empty()) continue;
    if (relayShouldRefreshChecksumPeer(app, ctx, peer.PeerID, cadence)) {
      pullRemoteChecksumRows(app, ctx, {}, false, peer);
    } else if (forced && relayShouldRefreshChecksumPeer(app, ctx, peer.PeerID, forceAge)) {
      // If the recomputation above settled the mismatches, the list is empty by now and the peer
      // is asked without a domain filter.
      pullRemoteChecksumRows(app, ctx, mismatched, false, peer);
    }
  }
}

// One full pass. A missing state table, an empty peer list or an unknown own address ends it early
// as a success; the error returned is that of a failed peer state write.
platform::Status refreshRelaySyncObservability(frame::App& app, const platform::Context& ctx) {
  if (!frame::explorerTableExists(app, ctx, "relay_sync_peer_state")) return {};
  const std::vector<replication::relaySyncPeer> peers = replication::relaySyncPeersOf(app, ctx, nullptr);
  if (peers.empty()) return {};
  // This node is only ever the entry of its own configured address; without
  // one, the first entry would be another relay recorded under this node's name.
  const std::string own = withoutTrailingSlash(frame::normalizeRelayBaseURL(frame::configuredRelayBaseURL()));
  // Points into peers, which stays unchanged below; its address is also what tells the entry apart
  // in the loop over the remote relays.
  const replication::relaySyncPeer* selfEntry = nullptr;
  for (const auto& p : peers)
    if (!own.empty() && withoutTrailingSlash(frame::normalizeRelayBaseURL(p.BaseURL)) == own) {
      selfEntry = &p;
      break;
    }
  if (!selfEntry) {
    platform::log::warn("relay sync observability skipped: no sync peer is this node's configured base URL",
                        {{"configured_base_url", own}});
    return {};
  }
  relayObservedPeer self = observeSelfRelay(app, ctx, *selfEntry);
  // Holds a copy of self, so the counts renewed after the pull change self alone.
  std::vector<relayObservedPeer> observed{self};
  for (const auto& p : peers) {
    // The address is compared as well, because this node may be listed a second time under another
    // entry and must not be observed as a remote relay.
    if (&p == selfEntry || p.IsSelf || withoutTrailingSlash(frame::normalizeRelayBaseURL(p.BaseURL)) == own)
      continue;
    observed.push_back(observeRemoteRelay(app, ctx, p));
  }
  for (const auto& o : observed) {
    // The first failed write ends the pass, before any pull, cursor or checksum work. Failures to
    // store metrics are ignored.
    if (auto st = upsertRelayObservedPeer(app, ctx, o); !st) return st;
    // Only a relay that answered and passed its identity check vouches for its sample.
    const bool verified = o.Status == "ok" && (o.VerifyStatus == "ok" || o.VerifyStatus == "verified");
    (void)registry::persistNodeResourceMetrics(app, ctx, o.PeerID, "relay", o.BaseURL, o.ResourceMetrics,
                                               verified);
  }
  bool force = false;
  if (relayObservabilityPullEventsEnabled()) {
    // The pointers lead into observed, which must not grow while the map is in use.
    std::map<std::string, const relayObservedPeer*> byID;
    for (const auto& o : observed) byID[o.PeerID] = &o;
    for (const auto& p : peers) {
      if (p.IsSelf || p.PeerID.empty() || p.PeerID == self.PeerID) continue;
      // Skips peers whose observation failed. A peer id with no observation under it is still
      // pulled.
      if (auto it = byID.find(p.PeerID); it != byID.end() && !it->second->LastError.empty()) continue;
      replication::relaySyncRemoteResult r = replication::pullRelaySyncPeer(app, ctx, 200, 5, p);
      // Only a pull that brought something in or projected something forces the checksum work; an
      // empty one leaves it to the normal cadence.
      if (r.OK && (r.Applied.Imported > 0 || r.Applied.Projected > 0)) force = true;
    }
    if (force) {
      // Without a new count the cursors would show a lag the pull has just removed: 1000 here
      // against 1050 there is 50, but 0 once the 50 missing events are in and counted.
      const replication::relaySyncEventCounts counts = replication::relaySyncCounts(app, ctx);
      self.EventsCount = counts.Active + counts.Compacted;
      self.ComparableEventsCount = counts.Comparable;
    }
  }
  refreshRelaySyncCursorRows(app, ctx, observed, self);
  refreshRelaySyncChecksumRows(app, ctx, self.PeerID, observed, force);
  return {};
}

void runRelaySyncObservabilityCycle(frame::App& app, const platform::Context& parent) {
  const auto timeout = relayObservabilityTimeout();
  // The timeout spans the lease request and the requests to all peers together, so a slow peer
  // takes time from those after it.
  const platform::Context ctx =
      parent.with_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  // Interval plus timeout, by default 10 s + 15 s = 25 s, so the lease is asked for longer than a
  // cycle may run.
  const auto lease = std::chrono::duration_cast<frame::Duration>(relayObservabilityInterval() + timeout);
  if (!frame::tryRelayBackgroundWorkerLease(app, ctx, "relay_sync_observability", lease)) return;
  if (auto st = refreshRelaySyncObservability(app, ctx); !st)
    platform::log::warn("relay sync observability refresh failed", {{"error", st.error().message()}});
}

void startRelaySyncObservabilityWorker(frame::App& app) {
  if (!app.hotPool() || frame::getenvClean("RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED") == "0") return;
  // The pace of the loop is fixed at start; a cycle reads the interval again only to size its
  // lease.
  const auto interval = relayObservabilityInterval();
  app.startWorker("relay sync observability", [&app, interval](std::stop_token stop) {
    const platform::Context bg(stop);
    // Missed ticks while a cycle overruns fold into the next one.
    auto next = std::chrono::steady_clock::now();
    // The first cycle runs at once, before any sleep.
    for (;;) {
      runRelaySyncObservabilityCycle(app, bg);
      next += interval;
      const auto now = std::chrono::steady_clock::now();
      // With a 10 s interval, a cycle of 4 s is followed by 6 s of sleep. One of 23 s has overrun
      // its tick, so next moves up to now, the following cycle starts without a pause and later
      // ticks count from there. Without this line the loop would run the missed cycles back to
      // back.
      if (next < now) next = now;
      // A stop request ends the sleep and with it the worker.
      if (!frame::sleepUnlessStopped(stop, std::chrono::duration_cast<frame::Duration>(next - now))) return;
    }
  });
}

}  // namespace meshd::observability
