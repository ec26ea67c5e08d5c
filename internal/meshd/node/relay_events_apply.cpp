#include "meshd/node/relay_events_apply.h"

#include <chrono>

#include "meshd/chain/network_config.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/tables.h"
#include "meshd/governance/peer_deposit_holds.h"
#include "meshd/ledger/balance_hold_events.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/peer_batch_apply.h"
#include "meshd/replication/network_events.h"
#include "meshd/replication/sync_log.h"
#include "meshd/settlement/flow.h"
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
  std::string type;
  for (auto key : {"operation_type", "operation", "event_type"}) {
    type = itemText(payload, key);
    if (!type.empty()) break;
  }
  if (type != "wallet_identity_registered") return {false, false};
  return {true, wallets::applyWalletIdentityEvent(app, ctx, payload)};
}

// Carries out the effect of a stored event: false when it failed.
bool carryOut(frame::App& app, const platform::Context& ctx, std::string_view domain, const Json& payload,
              const ledger::peerEventOrigin& origin) {
  if (domain == "settlement") return applySettlementEvent(app, ctx, payload, origin);
  if (domain == "operation") {
    auto [ours, ok] = applyOperationEvent(app, ctx, payload);
    return !ours || ok;
  }
  return true;
}

}  // namespace

bool applySettlementEvent(frame::App& app, const platform::Context& ctx, const Json& event,
                          const ledger::peerEventOrigin& origin) {
  if (!app.hotPool()) return false;
  if (auto owned = settlement::applyOwnedSettlementEvent(app, ctx, event)) return *owned;
  const std::string type = itemText(event, "event_type");
  if (type == ledger::kCertifiedTransferAppliedEvent)
    return ledger::certifiedWalletMissingTables(app, ctx).empty() &&
           ledger::applyCertifiedWalletTransferEvent(app, ctx, event);
  if (type == "certified_wallet_transfer_batch_applied")
    return ledger::applyCertifiedWalletTransferBatchEvent(app, ctx, event, origin);
  if (type.starts_with("wallet_balance_hold_"))
    return ledger::applyBalanceHoldEvent(app, ctx, event, origin, [&](const ledger::balanceHoldEvent& e) {
      return governance::authorizePeerDepositHoldEvent(app, ctx, e);
    });
  return false;
}

namespace {

// How long an event whose effect is refused holds a reader's head: its effect
// may wait for a record that has not arrived yet (a vote's chain entry, an
// earlier transfer); past this it is taken for a refusal of its content.
constexpr int64_t kEffectRefusalGraceSeconds = 60;

// A refused network event is kept where an operator looks for a peer's fault,
// never in the log that peers are served from. The seconds since it was
// first refused (0 when it could not be recorded).
int64_t recordRefusedRelayEvent(frame::App& app, const platform::Context& ctx, std::string_view domain,
                                std::string_view eventHash, std::string_view payloadHash,
                                std::string_view reason) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_sync_conflicts")) return 0;
  auto conn = pool->acquire(ctx);
  if (!conn) return 0;
  const std::string eventID = "network_event_" + std::string(eventHash.empty() ? payloadHash : eventHash);
  auto rows = conn->query(
      ctx,
      "INSERT INTO relay_sync_conflicts (conflict_id, event_id, entity_type, entity_id, status, local_hash,"
      " remote_hash, reason, created_at, updated_at) VALUES ($1, $2, 'relay_network_event', $3, 'open', '', $4,"
      " $5, now(), now()) ON CONFLICT (conflict_id) DO UPDATE SET reason = EXCLUDED.reason, updated_at = now()"
      " RETURNING floor(extract(epoch FROM now() - relay_sync_conflicts.created_at))::bigint",
      {replication::relaySyncConflictID(eventID, "", payloadHash), eventID, std::string(domain),
       std::string(payloadHash), std::string(reason)});
  if (!rows || rows->empty()) return 0;
  auto age = (*rows)[0].get<int64_t>(0);
  return age ? *age : 0;
}

}  // namespace

Json applyRelayEvents(frame::App& app, const platform::Context& ctx, const Json& items,
                      const ledger::peerEventOrigin& origin) {
  const platform::json::Array empty;
  const platform::json::Array& list = items.is_array() ? items.as_array() : empty;
  // conflicts counts every item not applied; refused, the part of them that
  // their content decides (a reader moves past those, and waits on the rest).
  int64_t applied = 0, duplicates = 0, conflicts = 0, refused = 0;
  auto summary = [&](std::string_view status) {
    Json s = Json::obj({{"received", static_cast<int64_t>(list.size())},
                        {"applied", applied},
                        {"duplicates", duplicates},
                        {"conflicts", conflicts},
                        {"status", std::string(status)}});
    if (refused > 0) s["refused"] = refused;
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
  for (const Json& item : list) {
    if (!item.is_object()) {
      ++conflicts;
      ++refused;
      continue;
    }
    const Json& given = member(item, "payload");
    const Json payload = given.is_object() ? given : Json::object();
    std::string domain = itemText(item, "event_domain");
    if (domain.empty()) domain = "operation";
    const std::string operationID = itemText(item, "operation_id");
    const std::string sourcePeer = itemText(item, "source_peer_id");
    // The hashes are this node's own reading of the content by the domain's
    // writer rule: a peer's word for them could store a wrong pair for good
    // under the hash of a genuine event.
    auto identity = replication::relayNetworkEventIdentityOf(domain, operationID, sourcePeer, payload);
    auto payloadJSON = platform::json::dump(payload, {.escape = {.html = false}});
    if (!identity || !payloadJSON) {
      refuse(domain, itemText(item, "event_hash"), itemText(item, "payload_hash"), "event_identity_invalid");
      continue;
    }
    const std::string givenEvent = itemText(item, "event_hash");
    const std::string givenPayload = itemText(item, "payload_hash");
    const std::string& eventHash = identity->eventHash;
    const std::string& payloadHash = identity->payloadHash;
    if ((!givenEvent.empty() && givenEvent != eventHash) ||
        (!givenPayload.empty() && givenPayload != payloadHash)) {
      refuse(domain, eventHash, payloadHash, "event_hash_mismatch");
      continue;
    }
    auto seen = pool->acquire(ctx);
    if (!seen) {
      ++conflicts;
      continue;
    }
    auto rows =
        seen->query(ctx, "SELECT payload_hash FROM relay_event_log WHERE event_hash = $1", {eventHash});
    seen->release();
    if (!rows) {
      ++conflicts;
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
        ok = applySettlementEvent(app, ctx, payload, origin);
      } else if (domain == "operation") {
        auto [ours, good] = applyOperationEvent(app, ctx, payload);
        carried = ours;
        ok = !ours || good;
      }
      if (!ok) {
        ++conflicts;
        continue;
      }
      if (carried) ++applied;
      continue;
    }
    // A new event: its effect first, with the checks the effect's own writer
    // makes; only an event that passed them enters the served log.
    // An apply that fails now and again for as long as the grace lasts is
    // taken for a refusal of its content.
    bool carried = carryOut(app, ctx, domain, payload, origin);
    if (!carried && ledger::walletLedgerBackoff(ctx, 1)) carried = carryOut(app, ctx, domain, payload, origin);
    if (!carried) {
      ++conflicts;
      if (recordRefusedRelayEvent(app, ctx, domain, eventHash, payloadHash, "event_effect_refused") >=
          kEffectRefusalGraceSeconds)
        ++refused;
      continue;
    }
    auto conn = pool->acquire(ctx);
    if (!conn) {
      ++conflicts;
      continue;
    }
    auto inserted = conn->query(
        ctx,
        "INSERT INTO relay_event_log (event_hash, event_domain, source_peer_id, source_relay_url,"
        " operation_id, lifecycle_state, config_epoch, membership_epoch, payload, payload_hash)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb, $10)"
        " ON CONFLICT (event_hash) DO NOTHING RETURNING event_id",
        {eventHash, domain, nullableText(sourcePeer), nullableText(itemText(item, "source_relay_url")),
         nullableText(operationID), nullableText(itemText(item, "lifecycle_state")),
         frame::relayInt(member(item, "config_epoch")), frame::relayInt(member(item, "membership_epoch")),
         *payloadJSON, payloadHash});
    conn->release();
    if (!inserted) {
      ++conflicts;
      continue;
    }
    if (inserted->empty()) {
      // Another delivery stored it in between; the effect is idempotent.
      ++duplicates;
      continue;
    }
    if (domain == "operation" && !operationID.empty()) {
      if (!networkConfig) networkConfig = chain::activeNetworkConfig(app, ctx);
      std::string state = itemText(item, "lifecycle_state");
      (void)replication::upsertRelayOperationOnly(app, ctx, operationID,
                                                  sourcePeer.empty() ? std::string("peer") : sourcePeer,
                                                  payload, *networkConfig, state);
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
