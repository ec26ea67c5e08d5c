#include "meshd/node/relay_events_apply.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "meshd/chain/network_config.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/governance/peer_deposit_holds.h"
#include "meshd/ledger/balance_hold_events.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/certified_peer_apply.h"
#include "meshd/ledger/certified_peer_run.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/peer_batch_apply.h"
#include "meshd/replication/network_events.h"
#include "meshd/replication/replication.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync_maintenance.h"
#include "meshd/replication/sync/transfers_in_place.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/wallets/identity.h"
#include "platform/json/writer.h"

namespace meshd::node {

using frame::member;
using platform::json::Json;

namespace {

constexpr auto kApplyDeadline = std::chrono::milliseconds(2500);

std::string itemText(const Json& item, std::string_view key) {
  return std::string(frame::trimSpace(frame::relayString(member(item, key))));
}

platform::db::Param nullableText(const std::string& s) {
  return s.empty() ? platform::db::Param(std::nullopt) : platform::db::Param(s);
}

// (carried out here, succeeded) of an operation event.
std::pair<bool, bool> applyOperationEvent(frame::App& app, const platform::Context& ctx,
                                          const Json& payload) {
  if (!replication::peersCarryOutOperation(payload)) return {false, false};
  return {true, wallets::applyWalletIdentityEvent(app, ctx, payload)};
}

// Why a new item is refused before anything is tried, or empty. Only an event
// this node checks itself enters the log it serves: a settlement its owner
// carries out, or a wallet identity whose key derives its wallet id. Any other
// domain or operation type has no check here, and a peer's word for it would
// be served onward as this node's.
std::string uncheckedEventReason(const Json& item, std::string_view domain, const Json& payload) {
  if (domain == "settlement") return "";
  if (domain != "operation") return "event_domain_not_carried_out";
  if (!replication::peersCarryOutOperation(payload)) return "operation_not_carried_out";
  // The identity writer's own record: its operation id names the wallet, and
  // every operation event it writes is accepted_pending.
  if (itemText(item, "operation_id") != "wallet_identity:" + itemText(payload, "wallet_id"))
    return "operation_id_not_the_record";
  const std::string state = itemText(item, "lifecycle_state");
  if (!state.empty() && state != "accepted_pending") return "operation_lifecycle_not_the_origin";
  return "";
}

// Carries out the effect of a stored event: false when it failed.
bool carryOut(frame::App& app, const platform::Context& ctx, std::string_view domain, const Json& payload,
              const ledger::peerEventOrigin& origin) {
  // A transfer the sync log's pull applies now is left to it.
  if (domain == "settlement") return applySettlementEvent(app, ctx, payload, origin, true);
  if (domain == "operation") {
    auto [ours, ok] = applyOperationEvent(app, ctx, payload);
    return !ours || ok;
  }
  return true;
}

}  // namespace

bool applySettlementEvent(frame::App& app, const platform::Context& ctx, const Json& event,
                          const ledger::peerEventOrigin& origin, bool leaveBusy) {
  if (!app.hotPool()) return false;
  if (auto owned = settlement::applyOwnedSettlementEvent(app, ctx, event)) return *owned;
  const std::string type = itemText(event, "event_type");
  if (type == ledger::kCertifiedTransferAppliedEvent)
    return ledger::certifiedWalletMissingTables(app, ctx).empty() &&
           ledger::applyCertifiedWalletTransferEvent(app, ctx, event, leaveBusy);
  if (type == "certified_wallet_transfer_batch_applied")
    return ledger::applyCertifiedWalletTransferBatchEvent(app, ctx, event, origin);
  if (type.starts_with("wallet_balance_hold_"))
    return ledger::applyBalanceHoldEvent(app, ctx, event, origin, [&](const ledger::balanceHoldEvent& e) {
      return governance::authorizePeerDepositHoldEvent(app, ctx, e);
    });
  return false;
}

std::vector<bool> applyCertifiedTransferRun(frame::App& app, const platform::Context& ctx,
                                            const std::vector<Json>& events, bool leaveBusy,
                                            const std::vector<std::optional<std::string>>& inPlaceDigests) {
  if (!app.hotPool() || !ledger::certifiedWalletMissingTables(app, ctx).empty())
    return std::vector<bool>(events.size(), false);
  return ledger::applyCertifiedWalletTransferEvents(app, ctx, events, leaveBusy, inPlaceDigests);
}

namespace {

// How long an event whose effect is refused holds a reader's head: its effect
// may wait for a record that has not arrived yet (a vote's chain entry, an
// earlier transfer); past this it is taken for a refusal of its content. The
// grace runs only while this node's sync log is not behind a peer's: a
// replica catching up for minutes must not give up on events whose records
// are in its backlog, or its event log never equals its peers'.
constexpr int64_t kEffectRefusalGraceSeconds = 60;

// Final only once the peer that handed the event over has also handed over
// its whole sync log, in a pull asked for a grace after the first refusal:
// a peer that holds the event held its record, which that pull brought.
// The refusal's age alone tells nothing of a node that was stopped or
// restarted meanwhile, or whose pulls failed; it does not yet know that it
// is behind, and the record may be in its backlog.
bool effectRefusalFinal(frame::App& app, int64_t refusedForSeconds, std::string_view fromPeer) {
  const auto grace = std::chrono::seconds(kEffectRefusalGraceSeconds);
  if (refusedForSeconds < kEffectRefusalGraceSeconds || replication::relaySyncBehindWithin(app, grace))
    return false;
  const auto caughtUp = replication::relaySyncCaughtUpAgo(app, fromPeer);
  return caughtUp && *caughtUp <= std::chrono::seconds(refusedForSeconds) - grace;
}

// The conflict row's event id of a refused network event.
std::string refusedRelayEventID(std::string_view eventHash, std::string_view payloadHash) {
  return "network_event_" + std::string(eventHash.empty() ? payloadHash : eventHash);
}

// A refused network event is kept where an operator looks for a peer's fault,
// never in the log that peers are served from. The seconds since it was
// first refused (0 when it could not be recorded, or when the log holds that
// very event by now: another delivery stored it meanwhile). A refusal resolved
// once (the event was taken) starts afresh when it comes again.
int64_t recordRefusedRelayEvent(frame::App& app, const platform::Context& ctx, std::string_view domain,
                                std::string_view eventHash, std::string_view payloadHash,
                                std::string_view reason) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_sync_conflicts")) return 0;
  auto conn = pool->acquire(ctx);
  if (!conn) return 0;
  const std::string eventID = refusedRelayEventID(eventHash, payloadHash);
  auto rows = conn->query(
      ctx,
      "INSERT INTO relay_sync_conflicts (conflict_id, event_id, entity_type, entity_id, status, local_hash,"
      " remote_hash, reason, created_at, updated_at) SELECT $1, $2, 'relay_network_event', $3, 'open', '', $4,"
      " $5, now(), now() WHERE NOT EXISTS (SELECT 1 FROM relay_event_log WHERE event_hash = $6"
      " AND btrim(payload_hash) = $4) ON CONFLICT (conflict_id) DO UPDATE SET reason = EXCLUDED.reason,"
      " updated_at = now(), status = CASE WHEN relay_sync_conflicts.status = 'resolved' THEN 'open'"
      " ELSE relay_sync_conflicts.status END, resolution = CASE WHEN relay_sync_conflicts.status = 'resolved'"
      " THEN NULL ELSE relay_sync_conflicts.resolution END, resolved_at = CASE WHEN"
      " relay_sync_conflicts.status = 'resolved' THEN NULL ELSE relay_sync_conflicts.resolved_at END,"
      " created_at = CASE WHEN relay_sync_conflicts.status = 'resolved' THEN now()"
      " ELSE relay_sync_conflicts.created_at END"
      " RETURNING floor(extract(epoch FROM now() - relay_sync_conflicts.created_at))::bigint",
      {replication::relaySyncConflictID(eventID, "", payloadHash), eventID, std::string(domain),
       std::string(payloadHash), std::string(reason), std::string(eventHash)});
  if (!rows || rows->empty()) return 0;
  auto age = (*rows)[0].get<int64_t>(0);
  return age ? *age : 0;
}

// An item as its content identifies it, before it is looked up.
struct identifiedItem {
  std::string domain;
  Json payload;
  std::optional<replication::relayNetworkEventIdentity> identity;  // none: refused for it
  bool hashesGiven = true;  // the hashes the item names, where it names them, are its own
};

identifiedItem identify(const Json& item) {
  identifiedItem out;
  const Json& given = member(item, "payload");
  out.payload = given.is_object() ? given : Json::object();
  out.domain = itemText(item, "event_domain");
  if (out.domain.empty()) out.domain = "operation";
  auto identity = replication::relayNetworkEventIdentityOf(out.domain, itemText(item, "operation_id"),
                                                           itemText(item, "source_peer_id"), out.payload);
  if (!identity) return out;
  out.identity = std::move(*identity);
  const std::string givenEvent = itemText(item, "event_hash"), givenPayload = itemText(item, "payload_hash");
  out.hashesGiven = (givenEvent.empty() || givenEvent == out.identity->eventHash) &&
                    (givenPayload.empty() || givenPayload == out.identity->payloadHash);
  return out;
}

// The page's peer certified transfers that come one after another: the first
// of a run of two or more applies the whole run (applyCertifiedTransferRun),
// and each item takes its outcome in place of its own first apply. A transfer
// whose effect is in place already is no member: it is taken as applied.
class certifiedTransferRuns {
 public:
  certifiedTransferRuns(frame::App& app, const platform::Context& ctx,
                        const std::vector<identifiedItem>& items, const std::vector<char>& objects)
      : items_(items), member_(items.size(), 0), digests_(items.size()) {
    std::vector<std::string> hashes, payloadHashes;
    for (size_t i = 0; i < items.size(); ++i) {
      const identifiedItem& it = items[i];
      if (!objects[i] || it.domain != "settlement" || !it.identity || !it.hashesGiven) continue;
      if (itemText(it.payload, "event_type") != ledger::kCertifiedTransferAppliedEvent) continue;
      member_[i] = 1;
      hashes.push_back(it.identity->eventHash);
      payloadHashes.push_back(it.identity->payloadHash);
    }
    if (hashes.empty()) return;
    // An event stored under another payload is refused, its effect never tried.
    auto* pool = app.hotPool();
    auto conn = pool ? std::optional(pool->acquire(ctx)) : std::nullopt;
    if (!conn || !*conn) {
      std::fill(member_.begin(), member_.end(), 0);
      return;
    }
    auto rows = (*conn)->query(ctx,
                               "SELECT l.event_hash FROM relay_event_log l JOIN unnest($1::text[], $2::text[])"
                               " AS v(e, p) ON l.event_hash = v.e WHERE btrim(l.payload_hash) <> v.p",
                               {platform::db::array_literal(hashes), platform::db::array_literal(payloadHashes)});
    if (!rows) {
      std::fill(member_.begin(), member_.end(), 0);
      return;
    }
    std::set<std::string> other;
    for (auto row : *rows) other.insert(std::string(row.text(0)));
    for (size_t i = 0; i < items.size(); ++i)
      if (member_[i] && other.contains(items[i].identity->eventHash)) member_[i] = 0;
    std::vector<const Json*> payloads(items.size(), nullptr);
    for (size_t i = 0; i < items.size(); ++i) {
      if (!member_[i]) continue;
      payloads[i] = &items[i].payload;
      // Worked out once: the run compares the same payload again once it has claimed it.
      digests_[i] = replication::certifiedInPlaceDigest(items[i].payload);
    }
    inPlace_ = replication::certifiedTransfersInPlace(**conn, ctx, payloads, digests_);
    for (size_t i : inPlace_) member_[i] = 0;
    for (size_t i = 0; i < items.size();) {
      size_t end = i + 1;
      while (end < items.size() && member_[i] && member_[end]) ++end;
      if (end - i < 2) member_[i] = 0;
      i = end;
    }
  }

  std::optional<bool> take(frame::App& app, const platform::Context& ctx, size_t i) {
    if (inPlace_.contains(i)) return true;
    if (!member_[i]) return std::nullopt;
    if (!outcome_.contains(i)) {
      size_t end = i;
      std::vector<Json> payloads;
      std::vector<std::optional<std::string>> digests;
      for (; end < items_.size() && member_[end]; ++end) {
        payloads.push_back(items_[end].payload);
        digests.push_back(digests_[end]);
      }
      std::vector<bool> applied = applyCertifiedTransferRun(app, ctx, payloads, true, digests);
      for (size_t k = i; k < end; ++k) outcome_[k] = k - i < applied.size() && applied[k - i];
    }
    return outcome_[i];
  }

 private:
  const std::vector<identifiedItem>& items_;
  std::vector<char> member_;
  std::vector<std::optional<std::string>> digests_;  // of each member's payload
  std::set<size_t> inPlace_;
  std::map<size_t, bool> outcome_;
};

}  // namespace

Json applyRelayEvents(frame::App& app, const platform::Context& ctx, const Json& items,
                      const ledger::peerEventOrigin& origin) {
  const platform::json::Array empty;
  const platform::json::Array& list = items.is_array() ? items.as_array() : empty;
  // conflicts counts every item not applied; refused, the part of them that
  // their content decides (a reader moves past those, and waits on the rest).
  int64_t applied = 0, duplicates = 0, conflicts = 0, refused = 0;
  // The first item that may still apply later: a reader's head may move up to it.
  std::optional<size_t> firstWaiting;
  size_t index = 0;
  auto waits = [&] {
    ++conflicts;
    if (!firstWaiting) firstWaiting = index;
  };
  auto summary = [&](std::string_view status) {
    Json s = Json::obj({{"received", static_cast<int64_t>(list.size())},
                        {"applied", applied},
                        {"duplicates", duplicates},
                        {"conflicts", conflicts},
                        {"status", std::string(status)}});
    if (refused > 0) s["refused"] = refused;
    if (firstWaiting) s[std::string(replication::kRelayEventsWaitingFrom)] = static_cast<int64_t>(*firstWaiting);
    return s;
  };
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_event_log")) {
    Json s = summary("blocked");
    s["reason"] = "event_log_unavailable";
    return s;
  }
  auto refuse = [&](std::string_view domain, std::string_view eventHash, std::string_view payloadHash,
                    std::string_view reason) {
    ++conflicts;
    ++refused;
    recordRefusedRelayEvent(app, ctx, domain, eventHash, payloadHash, reason);
  };
  std::optional<Json> networkConfig;
  // The hashes are this node's own reading of the content by the domain's
  // writer rule: a peer's word for them could store a wrong pair for good
  // under the hash of a genuine event.
  std::vector<identifiedItem> identified;
  std::vector<char> objects;
  for (const Json& item : list) {
    objects.push_back(item.is_object());
    identified.push_back(item.is_object() ? identify(item) : identifiedItem{});
  }
  certifiedTransferRuns runs(app, ctx, identified, objects);
  for (; index < list.size(); ++index) {
    const Json& item = list[index];
    if (!objects[index]) {
      ++conflicts;
      ++refused;
      continue;
    }
    const Json& payload = identified[index].payload;
    const std::string& domain = identified[index].domain;
    const std::string operationID = itemText(item, "operation_id");
    const std::string sourcePeer = itemText(item, "source_peer_id");
    const auto& identity = identified[index].identity;
    auto payloadJSON = platform::json::dump(payload, {.escape = {.html = false}});
    if (!identity || !payloadJSON) {
      refuse(domain, itemText(item, "event_hash"), itemText(item, "payload_hash"), "event_identity_invalid");
      continue;
    }
    const std::string& eventHash = identity->eventHash;
    const std::string& payloadHash = identity->payloadHash;
    if (!identified[index].hashesGiven) {
      refuse(domain, eventHash, payloadHash, "event_hash_mismatch");
      continue;
    }
    // The item's first apply, as a run gave it or now.
    auto firstCarryOut = [&] {
      if (auto ahead = runs.take(app, ctx, index)) return *ahead;
      return carryOut(app, ctx, domain, payload, origin);
    };
    auto seen = pool->acquire(ctx);
    if (!seen) {
      waits();
      continue;
    }
    auto rows =
        seen->query(ctx, "SELECT payload_hash FROM relay_event_log WHERE event_hash = $1", {eventHash});
    seen->release();
    if (!rows) {
      waits();
      continue;
    }
    if (!rows->empty()) {
      if (frame::trimSpace((*rows)[0].text(0)) != payloadHash) {
        refuse(domain, eventHash, payloadHash, "event_payload_hash_mismatch");
        continue;
      }
      // The same event again: its effect is carried out again, which is how a
      // failed apply is retried; the applies are idempotent.
      ++duplicates;
      bool carried = false, ok = true;
      if (domain == "settlement") {
        carried = true;
        ok = firstCarryOut();
      } else if (domain == "operation") {
        auto [ours, good] = applyOperationEvent(app, ctx, payload);
        carried = ours;
        ok = !ours || good;
      }
      if (!ok) {
        waits();
        continue;
      }
      if (carried) ++applied;
      continue;
    }
    if (std::string why = uncheckedEventReason(item, domain, payload); !why.empty()) {
      refuse(domain, eventHash, payloadHash, why);
      continue;
    }
    // A new event: its effect first, with the checks the effect's own writer
    // makes; only an event that passed them enters the served log.
    // An apply that fails now and again for as long as the grace lasts is
    // taken for a refusal of its content.
    bool carried = firstCarryOut();
    // The sync log's pull applies this transfer now: the item is offered
    // again later, neither queued behind that apply nor taken for refused.
    // (That pull queues instead: a sync event's outcome has no later.)
    if (!carried && domain == "settlement" && ledger::certifiedPeerTransferApplying(app, payload)) {
      waits();
      continue;
    }
    if (!carried && ledger::walletLedgerBackoff(ctx, 1)) carried = carryOut(app, ctx, domain, payload, origin);
    if (!carried) {
      if (effectRefusalFinal(app,
                             recordRefusedRelayEvent(app, ctx, domain, eventHash, payloadHash,
                                                     "event_effect_refused"),
                             origin.peerID())) {
        ++conflicts;
        ++refused;
      } else {
        waits();
      }
      continue;
    }
    auto conn = pool->acquire(ctx);
    if (!conn) {
      waits();
      continue;
    }
    // A settlement's batch is the one its payload names, as its identity is.
    const std::string storedOperationID =
        domain == "settlement" ? replication::relaySettlementEventBatchID(payload) : operationID;
    // A refusal recorded while the event waited (its record not there yet, a
    // failed try) is resolved with the event's entry into the log.
    auto inserted = conn->query(
        ctx,
        "WITH stored AS (INSERT INTO relay_event_log (event_hash, event_domain, source_peer_id, source_relay_url,"
        " operation_id, lifecycle_state, config_epoch, membership_epoch, payload, payload_hash)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb, $10)"
        " ON CONFLICT (event_hash) DO NOTHING RETURNING event_id),"
        " settled AS (UPDATE relay_sync_conflicts SET status = 'resolved', resolution = 'event_applied',"
        " resolved_at = now(), updated_at = now() WHERE event_id = $11 AND entity_type = 'relay_network_event'"
        " AND status IN ('open', 'acknowledged') AND EXISTS (SELECT 1 FROM stored))"
        " SELECT event_id FROM stored",
        {eventHash, domain, nullableText(sourcePeer), nullableText(itemText(item, "source_relay_url")),
         nullableText(storedOperationID), nullableText(itemText(item, "lifecycle_state")),
         frame::relayInt(member(item, "config_epoch")), frame::relayInt(member(item, "membership_epoch")),
         *payloadJSON, payloadHash, refusedRelayEventID(eventHash, payloadHash)});
    conn->release();
    if (!inserted) {
      waits();
      continue;
    }
    if (inserted->empty()) {
      // Another delivery stored it in between; the effect is idempotent.
      ++duplicates;
      continue;
    }
    if (domain == "operation" && !operationID.empty()) {
      // Recorded when this node has no record of it yet; a peer's event never
      // rewrites a record, its origin's or any other.
      if (!networkConfig) networkConfig = chain::activeNetworkConfig(app, ctx);
      (void)replication::insertPeerRelayOperation(app, ctx, operationID,
                                                  sourcePeer.empty() ? std::string("peer") : sourcePeer,
                                                  payload, *networkConfig);
    }
    // No head moves here: the item's event_id is a position in the serving
    // relay's log (network_events.h).
    ++applied;
  }
  // A call whose every item was refused reports that, not "applied".
  return summary(!list.empty() && conflicts == static_cast<int64_t>(list.size()) ? "conflict" : "applied");
}

void handleRelayEventsApply(frame::App& app, platform::http::ResponseWriter& w,
                            const platform::http::Request& req, const Json& payload, frame::Instant start) {
  const platform::Context ctx = platform::Context().with_timeout(kApplyDeadline);
  // A sync peer's proof, never the unsigned placeholder of a development node.
  const std::optional<std::string> peer = replication::provenRelaySyncPeer(app, ctx, req);
  if (!peer) {
    return frame::writeJSON(w, 403,
                            Json::obj({{"ok", false},
                                       {"code", "RELAY_PEER_REQUIRED"},
                                       {"error", "relay peer proof required"},
                                       {"message", "relay peer proof required"},
                                       {"reason", "relay_peer_required"}}),
                            start);
  }
  Json result =
      applyRelayEvents(app, ctx, member(payload, "items"), ledger::peerEventOrigin::fromProvenPeerID(*peer));
  // For this node's own reader; a pushing peer holds no head here.
  if (result.is_object()) result.as_object().erase(std::string(replication::kRelayEventsWaitingFrom));
  const std::string status = frame::relayString(member(result, "status"));
  if (status == "applied") {
    return frame::writeJSON(w, 202,
                            Json::obj({{"ok", true},
                                       {"schema", "orvek.relay.events.apply.v1"},
                                       {"status", "applied"},
                                       {"result", std::move(result)},
                                       {"dry_run", false}}),
                            start);
  }
  // Nothing was applied: the log is unavailable, or every item was refused.
  const bool blocked = status == "blocked";
  const std::string message =
      blocked ? "network event log is unavailable" : "every network event was refused";
  frame::writeJSON(w, blocked ? 503 : 409,
                   Json::obj({{"ok", false},
                              {"schema", "orvek.relay.events.apply.v1"},
                              {"status", status},
                              {"code", blocked ? "RELAY_EVENT_LOG_UNAVAILABLE" : "RELAY_EVENTS_CONFLICT"},
                              {"error", message},
                              {"message", message},
                              {"reason", blocked ? "event_log_unavailable" : "conflicts"},
                              {"result", std::move(result)},
                              {"dry_run", false}}),
                   start);
}

void registerRelayEventsApplyHandler(frame::HandlerTable& table) {
  table.set("/network/relay/events/apply",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
               const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleRelayEventsApply(app, w, req, payload, start); });
}

}  // namespace meshd::node
