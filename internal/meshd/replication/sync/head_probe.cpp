// The head probe: every head interval this node asks each sync peer for its
// network event heads and pulls at once from a peer whose own head is above
// the one recorded for it here. A wakeup that was lost (a circuit open, this
// node stopped or restarted) then costs a head interval, not an idle pull
// interval.
#include <algorithm>
#include <thread>

#include "meshd/frame/background_wait.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/worker_leases.h"
#include "meshd/replication/network_events.h"
#include "meshd/replication/sync/events_channel.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync_maintenance.h"
#include "meshd/traffic/outbound/outbound.h"
#include "meshd/traffic/outbound/policy.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;
using namespace std::chrono_literals;

namespace {

std::string headProbeBase(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The probe's calls; the pulls it starts get the anti-entropy cycle's deadline.
constexpr frame::Duration kHeadProbeDeadline = 10s;
constexpr frame::Duration kHeadProbePullDeadline = 20s;
// The cluster lease of network event anti-entropy, which the probe's pulls are.
constexpr frame::Duration kHeadProbeLease = 30s;

}  // namespace

std::map<std::string, int64_t> relayPeerOwnHeads(const Json& doc, std::string_view peerURL) {
  std::vector<std::string> ids;
  if (std::string url = frame::normalizeRelayBaseURL(peerURL); !url.empty())
    ids.push_back(frame::stableRelayPeerID(url));
  if (std::string local = frame::normalizeRelayBaseURL(frame::relayString(member(doc, "local_peer")));
      !local.empty())
    ids.push_back(frame::stableRelayPeerID(local));
  std::map<std::string, int64_t> out;
  const Json& heads = member(doc, "heads");
  if (!heads.is_array()) return out;
  for (const Json& row : heads.as_array()) {
    // Rows of other peers hold ids of their logs, which no head of ours for
    // this peer can be compared with.
    const std::string id(frame::trimSpace(frame::relayString(member(row, "peer_id"))));
    if (id.empty() || std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    const std::string domain = frame::asciiLower(frame::trimSpace(frame::relayString(member(row, "event_domain"))));
    const int64_t last = frame::relayInt(member(row, "last_event_id"));
    if (domain.empty() || last <= 0) continue;
    int64_t& best = out[domain];
    best = std::max(best, last);
  }
  return out;
}

platform::Result<bool> probeRelayPeerHead(frame::App& app, const platform::Context& ctx,
                                          std::string_view peerURL) {
  const std::string url = frame::normalizeRelayBaseURL(peerURL);
  if (url.empty()) return platform::fail(platform::ErrorCode::InvalidArgument, "head probe: no peer URL");
  traffic::relayOutboundRequest req;
  req.Method = "GET";
  req.URL = headProbeBase(url) + "/network/relay/events/head";
  req.RequestClass = "P2";
  req.PeerBaseURL = url;
  traffic::relayOutboundResult res = traffic::doRelayOutbound(&app, ctx, req);
  if (res.error) return platform::fail(std::move(*res.error).wrap("head probe " + url));
  auto doc = platform::json::parse(res.body);
  if (!doc || !doc->is_object())
    return platform::fail(platform::ErrorCode::Unavailable, "head probe " + url + ": no head document");
  const std::string peerID = frame::stableRelayPeerID(url);
  for (const auto& [domain, theirs] : relayPeerOwnHeads(*doc, url)) {
    if (domain != kRelayEventDomainOperation && domain != kRelayEventDomainSettlement) continue;
    if (theirs > relayPeerEventHeadAny(app, ctx, domain, {peerID, url})) return true;
  }
  return false;
}

int64_t runRelayHeadProbeCycle(frame::App& app, const platform::Context& parent) {
  const platform::Context ctx = parent.with_timeout(kHeadProbeDeadline);
  if (!frame::tryRelayBackgroundWorkerLease(app, ctx, "relay_anti_entropy", kHeadProbeLease)) return 0;
  const std::string own = headProbeBase(frame::normalizeRelayBaseURL(frame::configuredRelayBaseURL()));
  std::vector<std::string> ahead;
  for (const auto& peer : relaySyncPeersOf(app, ctx, nullptr)) {
    if (ctx.done()) break;
    const std::string url = frame::normalizeRelayBaseURL(peer.BaseURL);
    if (url.empty() || peer.IsSelf || (!own.empty() && headProbeBase(url) == own) ||
        std::find(ahead.begin(), ahead.end(), url) != ahead.end())
      continue;
    auto behind = probeRelayPeerHead(app, ctx, url);
    // A peer that does not answer is the anti-entropy cycle's and the
    // observability's to report; the next probe asks again.
    if (behind && *behind) ahead.push_back(url);
  }
  if (ahead.empty()) return 0;
  // The sync log moves with the network events: its worker pulls too.
  requestRelaySyncEventPull(app);
  const platform::Context pulls = parent.with_timeout(kHeadProbePullDeadline);
  std::vector<std::jthread> runs;
  for (const auto& url : ahead)
    runs.emplace_back([&app, &pulls, url] { (void)runAntiEntropyPeerAlone(app, pulls, url); });
  runs.clear();  // waits for every run; one already under way pulls for this probe
  return static_cast<int64_t>(ahead.size());
}

frame::Duration relayHeadProbeInterval(frame::App& app, const platform::Context& ctx) {
  return std::max<frame::Duration>(traffic::relayTrafficPolicy(&app, ctx).HeadInterval, 1s);
}

void startRelayHeadProbeWorker(frame::App& app) {
  if (!app.hotPool()) return;
  app.startWorker("relay head probe", [&app](std::stop_token stop) {
    const platform::Context bg(stop);
    for (;;) {
      // Read anew before every wait, as the other cadences of the policy.
      if (!frame::sleepUnlessStopped(stop, relayHeadProbeInterval(app, bg.with_timeout(2s)))) return;
      (void)runRelayHeadProbeCycle(app, bg);
    }
  });
}

}  // namespace meshd::replication
