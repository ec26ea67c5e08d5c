// The sync routes under /sync/ and /network/relay/sync/: the read routes, the
// POST action switch, and the export, apply, pull, push and peers handlers.
#include <chrono>

#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/drain.h"
#include "meshd/frame/payload.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/replication/sync/events_channel.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync/sync_operator.h"

namespace meshd::replication {

using frame::Instant;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// Covers the plain read routes and also the proof of the caller in peerOrLocal.
constexpr auto kReadDeadline = 1200ms;
constexpr auto kExportDeadline = 2s;
// One budget for a whole request: a pull or push of several peers shares these eight seconds, so a
// slow first peer leaves less for the others.
constexpr auto kMutationDeadline = 8s;
constexpr auto kActionDeadline = 2s;

// Counts from the call and is not tied to the request, so a handler that calls it twice gets two
// separate budgets.
platform::Context deadline(std::chrono::milliseconds d) {
  return platform::Context().with_timeout(d);
}

// True means that the 503 is already written, and the handler must return without writing again.
bool refuseWithoutDatabase(frame::App& app, ResponseWriter& w, Instant start) {
  if (app.hotPool()) return false;
  writeRelaySyncError(w, 503, "RELAY_SYNC_DB_NOT_CONFIGURED", "Database is not configured.", start);
  return true;
}

void refusePeerOnly(ResponseWriter& w, Instant start) {
  writeRelaySyncError(w, 403, "RELAY_SYNC_PEER_REQUIRED",
                      "Only a relay that proves it is a sync peer of this node may do this.", start);
}

// The actions that change this node's sync state on the caller's word are
// taken from a proven sync peer or from this host itself.
bool peerOrLocal(frame::App& app, const Request& req) {
  // The local check comes first, so a request from this host does not need the proof or its time.
  return frame::allowLocalRequest(req) || provenRelaySyncPeer(app, deadline(kReadDeadline), req).has_value();
}

// Reads one page of the log and builds the whole reply as text before sending any of it, so a
// failure at any step before that can still be answered as an error.
void handleExport(frame::App& app, ResponseWriter& w, const Request& req, const Json& payload,
                  Instant start) {
  const platform::Context ctx = deadline(kExportDeadline);
  if (refuseWithoutDatabase(app, w, start)) return;
  frame::stageTimings timings(start);
  timings.setPoolClass("sync");
  timings.mark("parse");
  auto page = exportRelaySyncEvents(app, ctx, payload, &timings);
  if (!page) return writeRelaySyncDBError(w, page.error(), start);
  std::string base = frame::configuredRelayBaseURL();
  // Without a configured base URL the address is taken from the request, so the origin_node_id
  // below then depends on how the caller reached this node.
  if (base.empty()) base = frame::requestRelayBaseURL(req);
  // The events are written as text into the reply, each payload as the
  // export already holds it.
  std::string events = "[";
  // Commas go in front of each event but the first: none give "[]", two give "[a,b]".
  for (size_t i = 0; i < page->events.size(); ++i) {
    if (i) events.push_back(',');
    if (auto st = appendRelaySyncEventText(events, page->events[i]); !st)
      return writeRelaySyncDBError(w, st.error().wrap("export sync event " + page->events[i].EventID), start);
  }
  events.push_back(']');
  Json out = relaySyncReply("orvek.relay.sync.export.v1");
  out.set("count", static_cast<int64_t>(page->events.size()));
  out.set("events", Json());
  out.set("next_cursor", page->nextCursor);
  out.set("has_more", page->hasMore);
  out.set("max_bytes", page->maxBytes);
  out.set("origin_node_id", frame::stableRelayPeerID(base));
  out.set("protocol", "relay-event-sync-v1");
  std::string body;
  if (auto st = appendRelaySyncRecordText(body, out, "events", events); !st)
    return writeRelaySyncDBError(w, st.error().wrap("export sync page"), start);
  body.push_back('\n');
  timings.finish("response");
  // The timings travel as headers, so they have to be finished and written before the body goes
  // out.
  timings.writeHeader(w);
  frame::writePreencodedJSON(w, 200, body, start);
}

void handleApply(frame::App& app, ResponseWriter& w, const Request& req, const Json& payload, Instant start) {
  const platform::Context ctx = deadline(kMutationDeadline);
  // The proof comes before the database check and the decoding, so an unproven caller gets a 403
  // whatever it sent.
  auto peer = provenRelaySyncPeer(app, ctx, req);
  if (!peer) return refusePeerOnly(w, start);
  if (refuseWithoutDatabase(app, w, start)) return;
  // A payload that does not decode is refused as a whole, before any of its events is applied.
  auto events = relaySyncEventsFromPayload(payload);
  if (!events)
    return writeRelaySyncError(w, 400, "RELAY_SYNC_EVENTS_INVALID", events.error().message(), start);
  relaySyncApplySummary summary;
  // The events count as coming from the proven peer, not from a sender named in the payload; the
  // base URL is left empty. What happened to single events is told in the summary, and the answer
  // is still a 200.
  if (auto st = applyRelaySyncEvents(app, ctx, *events, {*peer, ""}, summary); !st)
    return writeRelaySyncDBError(w, st.error(), start);
  Json out = relaySyncReply("orvek.relay.sync.apply.v1");
  out.set("summary", relaySyncApplySummaryJSON(summary));
  frame::writeJSON(w, 200, out, start);
}

// Pulls the peers one after the other. A peer that fails does not stop the rest: its error stands
// in its own entry of "results", and the answer is a 200 all the same, so callers have to look at
// each entry's "ok".
void handlePull(frame::App& app, ResponseWriter& w, const Request& req, const Json& payload, Instant start) {
  const platform::Context ctx = deadline(kMutationDeadline);
  if (refuseWithoutDatabase(app, w, start)) return;
  auto targets = resolveRelaySyncTargetPeers(app, ctx, &req, payload);
  if (!targets)
    return writeRelaySyncError(w, 400, "RELAY_SYNC_PEER_INVALID", targets.error().message(), start);
  const int64_t limit = relaySyncLimit(payload);
  const int64_t pages = relaySyncPageLimit(payload);
  Json results = Json::array();
  relaySyncApplySummary total;
  for (const auto& peer : *targets) {
    // No carry is passed, so the last page allowed fetches nothing ahead that this request could
    // not use.
    relaySyncRemoteResult r = pullRelaySyncPeer(app, ctx, limit, pages, peer);
    relaySyncApplySummary counts = r.Applied;
    // The error list is emptied on a copy: the total adds up the counts, while each peer's errors
    // stay under "applied" in its own result.
    counts.Errors = Json::array();
    total.add(counts);
    results.push_back(relaySyncRemoteResultJSON(r));
  }
  Json out = relaySyncReply("orvek.relay.sync.pull.v1");
  out.set("peers_count", static_cast<int64_t>(targets->size()));
  out.set("max_pages", pages);
  out.set("results", std::move(results));
  out.set("summary", relaySyncApplySummaryJSON(total));
  frame::writeJSON(w, 200, out, start);
}

// Sends the same payload to each peer, so all of them start from the same cursor, however far an
// earlier peer got. As with a pull, a peer's failure shows in its own result and the answer stays
// a 200.
void handlePush(frame::App& app, ResponseWriter& w, const Request& req, const Json& payload, Instant start) {
  const platform::Context ctx = deadline(kMutationDeadline);
  if (refuseWithoutDatabase(app, w, start)) return;
  auto targets = resolveRelaySyncTargetPeers(app, ctx, &req, payload);
  if (!targets)
    return writeRelaySyncError(w, 400, "RELAY_SYNC_PEER_INVALID", targets.error().message(), start);
  const int64_t pages = relaySyncPageLimit(payload);
  Json results = Json::array();
  int64_t pushed = 0;
  for (const auto& peer : *targets) {
    relaySyncRemoteResult r = pushRelaySyncPeer(app, ctx, payload, pages, peer);
    // Adds up over the peers, so 10 events sent to each of two peers count as 20.
    pushed += r.Pushed;
    results.push_back(relaySyncRemoteResultJSON(r));
  }
  Json out = relaySyncReply("orvek.relay.sync.push.v1");
  out.set("events_count", pushed);
  out.set("peers_count", static_cast<int64_t>(targets->size()));
  out.set("max_pages", pages);
  out.set("results", std::move(results));
  frame::writeJSON(w, 200, out, start);
}

// Needs no database check of its own, unlike the handlers around it.
void handlePeers(frame::App& app, ResponseWriter& w, const Request& req, Instant start) {
  Json list = Json::array();
  for (const auto& p : relaySyncPeersOf(app, deadline(kReadDeadline), &req))
    list.push_back(relaySyncPeerJSON(p));
  Json out = relaySyncReply("orvek.relay.sync.peers.v1");
  out.set("peers", std::move(list));
  frame::writeJSON(w, 200, out, start);
}

// Gathers peers from the payload, the KNOWN_PEERS setting and the request's own address, then
// writes them in one call. A bad payload is refused before anything is written.
void handlePeerRefresh(frame::App& app, ResponseWriter& w, const Request& req, const Json& payload,
                       Instant start) {
  const platform::Context ctx = deadline(kActionDeadline);
  if (refuseWithoutDatabase(app, w, start)) return;
  auto named = relaySyncPeersFromPayload(payload);
  if (!named) return writeRelaySyncError(w, 400, "RELAY_SYNC_PEER_INVALID", named.error().message(), start);
  std::vector<relaySyncPeer> all = std::move(*named);
  for (auto& url : peerDiscoveryList(frame::configuredRelayBaseURL(), frame::getenvClean("KNOWN_PEERS"))) {
    // Listed peers carry just a URL; their other fields keep their defaults.
    relaySyncPeer p;
    p.BaseURL = std::move(url);
    all.push_back(std::move(p));
  }
  // The request's own address, never a forwarding header: a caller must not
  // be able to have this node record a URL of its choosing as itself.
  if (std::string self = frame::requestDirectBaseURL(req); !self.empty()) {
    // The one entry marked as this node itself, and the only one given this node's version here.
    relaySyncPeer me;
    me.BaseURL = std::move(self);
    me.Version = app.cfg.Version;
    me.IsSelf = true;
    all.push_back(std::move(me));
  }
  auto written = upsertRelaySyncPeers(app, ctx, all);
  if (!written) return writeRelaySyncDBError(w, written.error(), start);
  Json out = relaySyncReply("orvek.relay.sync.peers.refresh.v1");
  out.set("upserted", *written);
  // Counts the entries gathered, with no duplicates removed here: two named, three known and this
  // node give 6. "upserted" is the number the write returned and may differ.
  out.set("peers_count", static_cast<int64_t>(all.size()));
  frame::writeJSON(w, 200, out, start);
}

// Picks the handler by the action in the path, first match first: the exchange between relays,
// then the operator table, then the peer refresh, else a 404. Each branch sets its own deadline
// and makes its own check of the caller, so a new action has to bring both.
void handleMutation(frame::App& app, ResponseWriter& w, const Request& req, const Json& payload,
                    Instant start) {
  const std::string action = relaySyncActionFromPath(req.path);
  if (action == "export" || action == "changes" || action == "events/export")
    return handleExport(app, w, req, payload, start);
  if (action == "apply" || action == "import" || action == "events/apply")
    return handleApply(app, w, req, payload, start);
  if (action == "pull") return handlePull(app, w, req, payload, start);
  if (action == "push") return handlePush(app, w, req, payload, start);

  using OperatorRun = void (*)(frame::App&, ResponseWriter&, const Json&, const platform::Context&, Instant,
                               const relaySyncCaller&);
  // Run is a plain function pointer, so the lambdas in the table cannot capture anything; each
  // passes on its arguments and adds the fixed status text for its action.
  struct operatorAction {
    std::string_view name;
    OperatorRun run;
  };
  // Names are compared whole and in lower case, the form relaySyncActionFromPath returns; an entry
  // with a capital letter or an outer slash would never match.
  static constexpr operatorAction kOperatorActions[] = {
      {"ack", handleRelaySyncAck},
      {"events/ack", handleRelaySyncAck},
      {"checkpoint/ack", handleRelaySyncAck},
      {"checkpoint/enable", [](frame::App& a, ResponseWriter& wr, const Json& p, const platform::Context& c,
                               Instant s, const relaySyncCaller& by) {
         handleRelaySyncCheckpointStatus(a, wr, p, c, s, "idle", by);
       }},
      {"checkpoint/disable", [](frame::App& a, ResponseWriter& wr, const Json& p, const platform::Context& c,
                                Instant s, const relaySyncCaller& by) {
         handleRelaySyncCheckpointStatus(a, wr, p, c, s, "disabled", by);
       }},
      {"conflicts/ignore", [](frame::App& a, ResponseWriter& wr, const Json& p, const platform::Context& c,
                              Instant s, const relaySyncCaller& by) {
         handleRelaySyncConflictStatus(a, wr, p, c, s, "ignored", by);
       }},
      {"conflicts/resolve", [](frame::App& a, ResponseWriter& wr, const Json& p, const platform::Context& c,
                               Instant s, const relaySyncCaller& by) {
         handleRelaySyncConflictStatus(a, wr, p, c, s, "resolved", by);
       }},
      {"conflicts/acknowledge", [](frame::App& a, ResponseWriter& wr, const Json& p, const platform::Context& c,
                                   Instant s, const relaySyncCaller& by) {
         handleRelaySyncConflictStatus(a, wr, p, c, s, "acknowledged", by);
       }},
  };
  const bool refresh = action == "peer/refresh" || action == "peers/refresh" || action == "refresh-peers";
  for (const auto& op : kOperatorActions) {
    if (op.name != action) continue;
    // Created before the caller is checked, so the check and the action share the two seconds.
    const platform::Context ctx = deadline(kActionDeadline);
    // The caller found here is passed to the action, so the handler knows on whose word it acts.
    auto caller = relaySyncOperatorCaller(app, ctx, req);
    if (!caller) return refusePeerOnly(w, start);
    return op.run(app, w, payload, ctx, start, *caller);
  }
  if (refresh) {
    // The check runs on its own read deadline; handlePeerRefresh then starts a new one for its
    // work.
    if (!peerOrLocal(app, req)) return refusePeerOnly(w, start);
    return handlePeerRefresh(app, w, req, payload, start);
  }
  writeRelaySyncError(w, 404, "RELAY_SYNC_ACTION_NOT_FOUND", "Unknown relay sync action.", start);
}

using SyncRoute = void (*)(frame::App&, ResponseWriter&, Request&, const Json&, Instant);

// The suffix has no leading slash: "peers" becomes "/sync/peers" and "/network/relay/sync/peers".
// The handler is a function pointer copied into each entry, so nothing has to outlive the
// registration.
void registerBoth(frame::HandlerTable& table, std::string_view suffix, SyncRoute fn) {
  for (std::string prefix : {"/sync/", "/network/relay/sync/"}) {
    table.set(prefix + std::string(suffix),
              [fn](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, Instant start,
                   const frame::RouteSpec&) { fn(app, w, req, payload, start); });
  }
}

}  // namespace

// Makes both route families give the same action name: "/network/relay/sync/Events/Ack/" and
// "/sync/events/ack" both become "events/ack".
std::string relaySyncActionFromPath(std::string_view path) {
  for (std::string_view prefix : {"/network/relay/sync/", "/sync/"}) {
    if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string out(path);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads get entries of their own, and what changes state goes through handleMutation, which picks
// the action from the path again.
void registerSyncHandlers(frame::HandlerTable& table) {
  registerRelayEventsHandlers(table);
  registerBoth(table, "peers",
               [](frame::App& app, ResponseWriter& w, Request& req, const Json&, Instant start) {
                 handlePeers(app, w, req, start);
               });
  registerBoth(table, "checkpoint",
               [](frame::App& app, ResponseWriter& w, Request&, const Json&, Instant start) {
                 Json out = relaySyncReply("orvek.relay.sync.checkpoint.v1");
                 // The deadline starts when the request is handled, not at registration.
                 out.set("checkpoint", relaySyncCheckpoint(app, deadline(kReadDeadline)));
                 frame::writeJSON(w, 200, out, start);
               });
  registerBoth(table, "conflicts",
               [](frame::App& app, ResponseWriter& w, Request&, const Json&, Instant start) {
                 Json out = relaySyncReply("orvek.relay.sync.conflicts.v1");
                 out.set("conflicts", relaySyncConflicts(app, deadline(kReadDeadline)));
                 frame::writeJSON(w, 200, out, start);
               });
  // These two names go straight to the export; "events/export" has no entry here and gets there
  // through handleMutation.
  for (std::string_view route : {"export", "changes"}) {
    registerBoth(table, route,
                 [](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, Instant start) {
                   handleExport(app, w, req, payload, start);
                 });
  }
  // Ends in the same operator table as the other acknowledgements, so the caller is checked there.
  registerBoth(table, "ack",
               [](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, Instant start) {
                 handleMutation(app, w, req, payload, start);
               });
  // Takes the actions without an entry of their own, such as "pull" or "conflicts/ignore"; a name
  // that handleMutation does not know gets its 404.
  registerBoth(table, "*",
               [](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, Instant start) {
                 handleMutation(app, w, req, payload, start);
               });
}

}  // namespace meshd::replication
