// The network event channel between relays: the pull and head routes over this
// node's log, the anti-entropy run that pulls a peer's log into it, the wakeup
// a writing relay sends its peers, the handing over of operations, and the
// routes of all of these.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/env.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::replication {

// ---- Pull and head ----

// Body "domains" list elements, then one comma-separated text (query domains,
// else a text body "domains", body "domains_csv", query domain, body
// "event_domain", body "domain"); trimmed, lower case, first occurrence kept;
// ["operation"] when empty.
std::vector<std::string> relayEventPullDomains(const platform::json::Json& body,
                                               std::string_view queryDomains, std::string_view queryDomain);
// 0 for every domain; then body "since_cursors" (else "cursors") entries of
// those domains; then one cursor text "domain:id" (that domain) or "id" (all).
std::map<std::string, int64_t> relayEventPullCursors(const platform::json::Json& body,
                                                     std::string_view querySinceCursor,
                                                     std::string_view querySinceEventID,
                                                     const std::vector<std::string>& domains);
// The domains' pages merged, distinct by event hash, by event id, at most limit,
// trimmed to the byte budget.
std::vector<platform::json::Json> relayEventRowsForDomains(frame::App& app, const platform::Context& ctx,
                                                           const std::vector<std::string>& domains,
                                                           const std::map<std::string, int64_t>& cursors,
                                                           int64_t limit, int64_t maxBytes);
// The prefix whose encodings (from 12, plus a comma each after the first) stay
// within maxBytes; the first item is always kept, so that an event larger than
// any budget is served alone rather than never.
std::vector<platform::json::Json> trimRelayEventItemsByMaxBytes(std::vector<platform::json::Json> items,
                                                                int64_t maxBytes);
// Each cursor raised to the highest returned event id of its domain.
std::map<std::string, int64_t> relayEventNextCursor(const std::vector<platform::json::Json>& items,
                                                    const std::map<std::string, int64_t>& cursors);
// The long-poll timing headers, when the wait was above 0.
void markRelayLongPollWait(platform::http::ResponseWriter& w, frame::Instant start, double waitedMS);

void handleRelayEventsPull(frame::App& app, platform::http::ResponseWriter& w,
                           const platform::http::Request& req, const platform::json::Json& payload,
                           frame::Instant start);
void handleRelayEventsHead(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start);

// ---- Anti-entropy ----

inline constexpr int64_t kRelayAntiEntropyPageLimit = 500;
inline constexpr int64_t kRelayAntiEntropyPageBytes = 524288;

// Pulls the "operation" and then the "settlement" domain of the peer after the
// heads recorded for it, applies them and moves its heads; a dry run only
// stores a planned row. The run result of the history.
platform::json::Json runAntiEntropyPeer(frame::App& app, const platform::Context& ctx,
                                        std::string_view peerURL, bool dryRun);
// runAntiEntropyPeer for a background task: false, with nothing run, while
// another background run of the same peer is under way; `pulled` takes the
// events the run pulled.
bool runAntiEntropyPeerAlone(frame::App& app, const platform::Context& ctx, std::string_view peerURL,
                             int64_t* pulled = nullptr);
// Every sync peer but this node, one after another, under the cluster lease:
// the events pulled.
int64_t runRelayAntiEntropyCycle(frame::App& app, const platform::Context& ctx);
// The background task: a cycle per idle pull interval of the traffic policy,
// sooner after a cycle that pulled events; and the head probe's task.
void startRelayAntiEntropyWorker(frame::App& app);

int64_t relayAntiEntropyDomainCursor(const platform::json::Json& reply,
                                     const std::vector<platform::json::Json>& items, std::string_view domain,
                                     int64_t since);
// The highest event id of the items at or below limit, with its hash (the
// later item on a tie); {0, ""} when no item is from 0 to limit.
std::pair<int64_t, std::string> highestEventAtOrBelow(const std::vector<platform::json::Json>& items,
                                                      int64_t limit);
// The hash of the items' highest event id ("" for none).
std::string relayLastEventHash(const std::vector<platform::json::Json>& items);
// The head a page may move to when its items from waitingFrom on wait: the
// highest event id below all of those, with its hash ({0, ""} when none).
std::pair<int64_t, std::string> relayHeadBeforeWaiting(const std::vector<platform::json::Json>& items,
                                                       size_t waitingFrom);

// RELAY_ANTI_ENTROPY_HISTORY_SAMPLE_INTERVAL (300 s) and _FAILURE_ (60 s), at least 1 s.
frame::Duration relayAntiEntropyHistorySampleInterval();
frame::Duration relayAntiEntropyFailureSampleInterval();
bool shouldPersistAntiEntropyRun(frame::App& app, std::string_view peerURL, bool dryRun,
                                 std::string_view status, int64_t pulled, int64_t applied, int64_t conflicts,
                                 std::chrono::steady_clock::time_point now);
std::optional<int64_t> persistAntiEntropyRun(frame::App& app, const platform::Context& ctx,
                                             std::string_view peerURL, bool dryRun, std::string_view status,
                                             int64_t pulled, int64_t applied, int64_t conflicts,
                                             const platform::json::Json& details);
platform::json::Json relayAntiEntropyRuns(frame::App& app, const platform::Context& ctx, int64_t limit);

void handleRelayAntiEntropyStatus(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start);
void handleRelayAntiEntropyRun(frame::App& app, platform::http::ResponseWriter& w,
                               const platform::http::Request& req, const platform::json::Json& payload,
                               frame::Instant start);

// ---- Head probe ----

// The peer's own heads by domain in its head document: the rows under the
// stable id of the URL it is called by or of the "local_peer" it names.
std::map<std::string, int64_t> relayPeerOwnHeads(const platform::json::Json& doc, std::string_view peerURL);
// Asks the peer's heads: true when its own head of "operation" or
// "settlement" is above the head recorded for it here.
platform::Result<bool> probeRelayPeerHead(frame::App& app, const platform::Context& ctx,
                                          std::string_view peerURL);
// Every sync peer but this node, under the anti-entropy lease; each one found
// ahead is pulled at once (and the sync event worker asked to pull): the
// number found ahead.
int64_t runRelayHeadProbeCycle(frame::App& app, const platform::Context& ctx);
// The traffic policy's head interval (RELAY_SYNC_HEAD_INTERVAL), at least 1 s.
frame::Duration relayHeadProbeInterval(frame::App& app, const platform::Context& ctx);
// The background task: a probe cycle per head interval.
void startRelayHeadProbeWorker(frame::App& app);

// ---- Wakeup ----

// RELAY_SYNC_WAKEUP_*: on unless "0"; coalescing 250 ms (50 ms .. 2 s); deadline
// 3 s (1 .. 15 s); 8 sends at once (1 .. 32); pull delay 100 ms (25 ms .. 1 s).
bool relaySyncWakeupEnabled();
frame::Duration relaySyncWakeupCoalesce();
frame::Duration relaySyncWakeupTimeout();
int64_t relaySyncWakeupConcurrency();
bool relaySyncWakeupPullEnabled();
frame::Duration relaySyncWakeupPullDelay();

// One broadcast of this node's heads after the coalescing delay; requests while
// one is pending join it.
void requestRelaySyncWakeup(frame::App& app);
platform::Status broadcastRelaySyncWakeup(frame::App& app, const platform::Context& ctx);
std::vector<std::string> relaySortedMapKeys(const std::map<std::string, int64_t>& m);
// One anti-entropy run of the peer after the pull delay; one pending per URL.
void scheduleRelaySyncPull(frame::App& app, std::string_view peerURL);
// The same after the delay given (still one pending per URL).
void scheduleRelaySyncPullAfter(frame::App& app, std::string_view peerURL, frame::Duration delay);

void handleRelayEventsWakeup(frame::App& app, platform::http::ResponseWriter& w,
                             const platform::http::Request& req, const platform::json::Json& payload,
                             frame::Instant start);

// ---- Operations handed over ----

void handleRelayOperationIngest(frame::App& app, platform::http::ResponseWriter& w,
                                const platform::http::Request& req, const platform::json::Json& payload,
                                frame::Instant start);

// The events, anti-entropy and operation ingest routes (the events apply is the wiring's).
void registerRelayEventsHandlers(frame::HandlerTable& table);

}  // namespace meshd::replication
