// The sync event log between relays: reading received events, the export page
// and its cursors, the per-peer checkpoints, the apply of a batch with its
// projection dispatch, the pull and push of one peer and the sync routes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/single_flight.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/replication/checksums.h"
#include "meshd/replication/events_state.h"
#include "meshd/replication/replication.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::replication {

inline constexpr int64_t kRelaySyncMaxEventsPerRequest = 500;

// A non-empty text of at most maxBytes of A-Z, a-z, 0-9, "_", "-", "." and ":".
bool relaySyncSafeToken(std::string_view s, size_t maxBytes);

// The event in its wire form, keys in the log's field order; occurred_at and
// applied_at only when set, payload null when absent.
platform::json::Json relaySyncEventJSON(const relaySyncEvent& e);
// Appends the text platform::json::write (HTML escapes on) gives for
// relaySyncEventJSON(e), with PayloadText copied in when it is set.
platform::Status appendRelaySyncEventText(std::string& out, const relaySyncEvent& e);
// Appends a record or object as platform::json::write (HTML escapes on) does, with the
// field `key` written as `text` (a JSON text in that writer's form).
platform::Status appendRelaySyncRecordText(std::string& out, const platform::json::Json& record,
                                           std::string_view key, std::string_view text);

// The normalized event and the first failed check as text ("" when valid).
std::pair<relaySyncEvent, std::string> normalizeRelaySyncEvent(relaySyncEvent e);

// One event of a loosely typed value; a wrongly typed key is an error.
platform::Result<relaySyncEvent> decodeRelaySyncEvent(const platform::json::Json& v);
// The same for a value read from JSON text as it stands (no records, every
// number a number text), taken apart without writing and reading it again.
platform::Result<relaySyncEvent> decodeParsedRelaySyncEvent(platform::json::Json&& v);

// Stores a received, normalized event unapplied with its own occurred time
// (an RFC 3339 or database timestamp text); an event id already stored is kept.
platform::Status storeReceivedRelaySyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                               const relaySyncEvent& e, std::string_view canonicalText,
                                               std::string_view occurredAt);
// The same as a statement, for a caller that pipelines it.
platform::db::Statement storeReceivedRelaySyncEventStatement(const relaySyncEvent& e,
                                                             std::string_view canonicalText,
                                                             std::string_view occurredAt);

// A received, normalized event of a run, for storeReceivedRelaySyncEventsStatement.
struct relaySyncReceivedRow {
  const relaySyncEvent* Event = nullptr;
  std::string Canonical;   // the payload's canonical text
  std::string OccurredAt;  // as for storeReceivedRelaySyncEventTx
  // Its projection is applied: the row is written as markRelaySyncProjectionStateTx
  // with an applied status would then leave it.
  bool Applied = false;
};
// The rows in one statement, in their order, each as
// storeReceivedRelaySyncEventStatement (and, when Applied, the mark) writes
// it; each document is a parameter of its own. Rows must not be empty.
platform::db::Statement storeReceivedRelaySyncEventsStatement(const std::vector<relaySyncReceivedRow>& rows);

// The events of an apply request ("events", else "event"), at most 500.
platform::Result<std::vector<relaySyncEvent>> relaySyncEventsFromPayload(const platform::json::Json& payload);

// The request readers of page size (1..500, else 100), page count (1..20,
// else 5) and byte budget (a request value of 1 or more, else the setting).
int64_t relaySyncNumericLimit(const platform::json::Json& v);
int64_t relaySyncLimit(const platform::json::Json& payload);
int64_t relaySyncPageLimit(const platform::json::Json& payload);
int64_t relaySyncExportMaxBytes(const platform::json::Json& payload);
// The first present of cursor_event_id, cursor, after_event_id, trimmed.
std::string relaySyncRequestCursor(const platform::json::Json& payload);

int64_t relaySyncEventWireBytes(const relaySyncEvent& e);
platform::json::Json relaySyncPayloadWithCursor(const platform::json::Json& payload, std::string_view cursor,
                                                int64_t limit);

struct relaySyncExportPage {
  std::vector<relaySyncEvent> events;
  std::string nextCursor;
  bool hasMore = false;
  int64_t maxBytes = 0;
};
// One page of the log after the request's cursor, in (occurred_at, event_id)
// order, on the sync pool; an unknown cursor gives an empty page.
platform::Result<relaySyncExportPage> exportRelaySyncEvents(frame::App& app, const platform::Context& ctx,
                                                            const platform::json::Json& payload,
                                                            frame::stageTimings* timings = nullptr);

// Checkpoints of the pull, one row per peer.
platform::Status updateRelaySyncCheckpoint(frame::App& app, const platform::Context& ctx,
                                           std::string_view peerID, std::string_view cursor,
                                           std::string_view lastEventID, std::string_view status,
                                           std::string_view errorCode, int64_t lagEvents, int64_t lagSeconds);
struct relaySyncStoredCheckpoint {
  std::string cursor;
  std::string lastEventID;
  bool disabled = false;
};
platform::Result<relaySyncStoredCheckpoint> relaySyncPeerCheckpoint(frame::App& app,
                                                                    const platform::Context& ctx,
                                                                    std::string_view peerID);
platform::Result<std::string> relaySyncPullCursor(frame::App& app, const platform::Context& ctx,
                                                  std::string_view cursor, std::string_view lastEventID,
                                                  int64_t lookback);
bool relaySyncShouldUsePullLookback(std::string_view candidate, std::string_view lastEventID);

// The result of one apply.
struct relaySyncApplySummary {
  int64_t Received = 0, Imported = 0, Existing = 0, Projected = 0, ProjectionSkipped = 0, Conflicts = 0,
          Invalid = 0;
  std::string LastEventID;
  std::string LastReceivedEvent;
  platform::json::Json Errors = platform::json::Json::array();

  bool clean() const { return Conflicts == 0 && Invalid == 0 && Errors.size() == 0; }
  void add(const relaySyncApplySummary& page);
};
platform::json::Json relaySyncApplySummaryJSON(const relaySyncApplySummary& s);
relaySyncApplySummary relaySyncApplySummaryFromJSON(const platform::json::Json& v);

std::string relaySyncAppliedCursor(std::string_view requested, const relaySyncApplySummary& s);

// Who handed a batch over: the relay that proved itself on the request, or the
// sync peer this node pulled from (its base URL is then set).
struct relaySyncApplyOrigin {
  std::string peerID;
  std::string peerBaseURL;
};

// What a projection made of one event; an error aborts the batch.
struct relaySyncProjection {
  std::string status;
  std::string reason;
};
// A received settlement event handed to its owner; true when applied.
using relaySyncSettlementApply = std::function<bool(
    frame::App&, const platform::Context&, const platform::json::Json&, const relaySyncApplyOrigin&)>;
// A run of received settlement events of one type that a page carries one
// after another, handed to their owner at once: one outcome per event, each
// the one the event gets alone. With them, what the caller worked out of each
// event for the owner's in-place check (one per event, or none).
using relaySyncSettlementApplyRun = std::function<std::vector<bool>(
    frame::App&, const platform::Context&, const std::vector<platform::json::Json>&,
    const std::vector<std::optional<std::string>>&, const relaySyncApplyOrigin&)>;

// "" when the event's id and hashes are the ones its content gives, else the
// reason; checked before an event is stored.
std::string relaySyncContentMismatch(const relaySyncEvent& e);

// The projection the payload's source names, inside the apply transaction.
platform::Result<relaySyncProjection> projectRelaySyncEvent(frame::App& app, const platform::Context& ctx,
                                                            platform::db::Tx& tx, const relaySyncEvent& e,
                                                            const relaySyncApplyOrigin& origin);

// An event as the apply checks it before it is stored: normalized, the reason
// it is refused (empty when it is not), whether its content does not give its
// hashes, and its canonical text. It depends on the event alone, so a pull
// works it out while it fetches, off the apply's thread.
struct relaySyncCheckedEvent {
  relaySyncEvent event;
  std::string why;
  bool tampered = false;
  platform::Result<std::string> canonical = std::string();
};
relaySyncCheckedEvent checkRelaySyncEvent(const relaySyncEvent& raw);

// Validates, stores and projects a batch in one serializable transaction on
// the hot pool. The summary holds the counts reached also on an error.
platform::Status applyRelaySyncEvents(frame::App& app, const platform::Context& ctx,
                                      const std::vector<relaySyncEvent>& events,
                                      const relaySyncApplyOrigin& origin, relaySyncApplySummary& summary);
// The same with each event's checks worked out already (checkRelaySyncEvent
// of events[i] at i); checks of another length are worked out again.
platform::Status applyRelaySyncEvents(frame::App& app, const platform::Context& ctx,
                                      const std::vector<relaySyncEvent>& events,
                                      std::vector<relaySyncCheckedEvent> checked,
                                      const relaySyncApplyOrigin& origin, relaySyncApplySummary& summary);

// The conflict id: 32 hex digits of SHA-256 over "event|local|remote".
std::string relaySyncConflictID(std::string_view eventID, std::string_view localHash,
                                std::string_view remoteHash);
platform::Status insertRelaySyncConflict(const platform::Context& ctx, platform::db::Tx& tx,
                                         std::string_view localHash, std::string_view reason,
                                         const relaySyncEvent& e);

// The settlement event inside a sync event payload, with its event type filled in.
platform::json::Json relaySyncSettlementPayload(const relaySyncEvent& e);

// One peer's pull or push.
struct relaySyncRemoteResult {
  std::string PeerID;
  std::string BaseURL;
  bool OK = false;
  std::string Error;
  int64_t Pulled = 0;
  int64_t Pushed = 0;
  relaySyncApplySummary Applied;
  std::string NextCursor;
  bool HasMore = false;
  int HTTPStatus = 0;
  int64_t ElapsedMS = 0;
  std::string Checkpoint;
  std::string RemoteSchema;
};
platform::json::Json relaySyncRemoteResultJSON(const relaySyncRemoteResult& r);

// (status, error) of one POST of a JSON body to a peer's sync route through the
// outbound scheduler; the decoded answer goes to `answer`.
std::pair<int, std::optional<platform::Error>> postRelaySyncJSON(
    frame::App& app, const platform::Context& ctx, const std::string& url, const std::string& peerBaseURL,
    const platform::json::Json& body, platform::json::Json& answer);

// The release of a started pull; empty (not started) while one of the key runs.
std::function<void()> beginRelaySyncPeerPull(frame::App& app, std::string_view key);

class relaySyncExportFetch;
// The page a pull fetched ahead when it ended with the peer still ahead, for
// the next pull of the same peer: that pull takes it when it starts at the
// cursor the page was fetched from, else drops it. Dropping it waits for its
// fetch; it must not outlive the context the pull ran under.
struct relaySyncPullAhead {
  relaySyncPullAhead();
  ~relaySyncPullAhead();
  relaySyncPullAhead(const relaySyncPullAhead&) = delete;
  relaySyncPullAhead& operator=(const relaySyncPullAhead&) = delete;
  std::unique_ptr<relaySyncExportFetch> page;
};

relaySyncRemoteResult pullRelaySyncPeer(frame::App& app, const platform::Context& ctx, int64_t limit,
                                        int64_t pages, const relaySyncPeer& peer,
                                        relaySyncPullAhead* carry = nullptr);
// Whether the sync event worker pulls the peer again in the same cycle: the
// pull ended with the peer still ahead (has more) after events that moved the
// cursor on from `from`, the cursor the pull before it ended at.
bool relaySyncPullGoesOn(const relaySyncRemoteResult& r, std::string_view from);
relaySyncRemoteResult pushRelaySyncPeer(frame::App& app, const platform::Context& ctx,
                                        const platform::json::Json& payload, int64_t pages,
                                        const relaySyncPeer& peer);

// Sync peers named by a request body, and the target peers of a pull or push.
platform::Result<std::vector<relaySyncPeer>> relaySyncPeersFromPayload(const platform::json::Json& payload);
platform::Result<int64_t> upsertRelaySyncPeers(frame::App& app, const platform::Context& ctx,
                                               const std::vector<relaySyncPeer>& peers);
std::vector<relaySyncPeer> normalizeRelaySyncTargetPeers(const std::vector<relaySyncPeer>& peers,
                                                         std::string_view requestBaseURL);
platform::Result<std::vector<relaySyncPeer>> resolveRelaySyncTargetPeers(frame::App& app,
                                                                         const platform::Context& ctx,
                                                                         const platform::http::Request* req,
                                                                         const platform::json::Json& payload);

// The four texts a conflict status change returns.
struct relaySyncConflictStatusResult {
  std::string eventID, entityType, entityID, updatedAt;
};

// The replication area's part of the App: the running pulls, and the hooks
// that the wiring installs before serving (read only afterwards).
struct State {
  std::mutex syncPullMu;
  std::unordered_set<std::string> syncPeerPullActive;  // guarded by syncPullMu

  // The owner of received settlement events; without one they are skipped.
  relaySyncSettlementApply settlementApply;
  // The owner's apply of a run of settlement events of one type, and the types
  // it takes as runs; unset: each event goes to settlementApply.
  relaySyncSettlementApplyRun settlementApplyRun;
  std::function<bool(std::string_view eventType)> settlementRunType;
  // Whether the owner projects a settlement payload at all (an old read-nonce
  // payload without its proofs is not); unset: every payload goes to it.
  std::function<bool(const platform::json::Json&)> settlementCanProject;
  // This node's wallet id for its own sync peer entry.
  relaySyncSelfWalletID selfWalletID;
  // The ZK block-sign snapshot reconciliation that maintenance runs after its
  // repair (it reads the checksum rows, which live above this area).
  std::function<void(frame::App&, const platform::Context&)> zkBlockSignReconciliation;

  // The network event channel, the sync event worker and projection repair.
  relayEventsState events;
  // The kept hash state of ledger_certificates for its checksum.
  relayChecksumPrefix certificatesChecksum;
  // The kept row texts of ledger_applied_txs for its checksum.
  relayAppliedTxsKept appliedTxsChecksum;
  // The kept row texts of ttx for its checksum.
  relayTtxKept ttxChecksum;

  // Identical operator writes in flight, shared when coalescing is on.
  frame::SingleFlight<std::string, platform::Status> syncAckGroup;
  frame::SingleFlight<std::string, platform::Result<relaySyncConflictStatusResult>> syncStatusWriteGroup;
};
frame::AreaState<State> newState();

// This node's sync peers with the installed self wallet id.
std::vector<relaySyncPeer> relaySyncPeersOf(frame::App& app, const platform::Context& ctx,
                                            const platform::http::Request* req);

// The request's caller when it proves it is one of this node's sync peers:
// the peer-signature proof of an active registry relay, or, with signatures
// switched off for development, a claimed id that one of the sync peers has.
// "unsigned-peer" never counts.
std::optional<std::string> provenRelaySyncPeer(frame::App& app, const platform::Context& ctx,
                                               const platform::http::Request& req);

// The common reply flags and the error replies of the sync routes.
platform::json::Json relaySyncReply(std::string_view schema);
void writeRelaySyncError(platform::http::ResponseWriter& w, int status, std::string_view code,
                         std::string_view message, frame::Instant start);
void writeRelaySyncDBError(platform::http::ResponseWriter& w, const platform::Error& err,
                           frame::Instant start);

// Documents of a relay's place in replication.
platform::json::Json relaySyncCheckpoint(frame::App& app, const platform::Context& ctx);
platform::json::Json relaySyncConflicts(frame::App& app, const platform::Context& ctx);
platform::json::Json legacySyncStats(frame::App& app, const platform::Context& ctx);
platform::json::Json relayWellKnownDocument(frame::App& app, const platform::http::Request& req);
void handleRelayWellKnown(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req);

// The sync routes under /sync/ and /network/relay/sync/.
std::string relaySyncActionFromPath(std::string_view path);
void registerSyncHandlers(frame::HandlerTable& table);

}  // namespace meshd::replication
