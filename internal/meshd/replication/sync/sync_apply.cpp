// The apply of a batch of received sync events: checks, storage, conflicts and
// the projection that each payload's source names.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "meshd/chain/entry_writer.h"
#include "meshd/chain/sync.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/canonical_decimal.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/certificate_reconciler.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/certified_peer_apply.h"
#include "meshd/markets/markets.h"
#include "meshd/replication/network_events.h"
#include "meshd/replication/replication.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync/service_registry_projection.h"
#include "meshd/replication/sync/sync_projections.h"
#include "meshd/replication/sync/transfers_in_place.h"
#include "meshd/replication/sync/zk_projections.h"
#include "meshd/services/signing.h"
#include "meshd/settlement/settlement.h"
#include "meshd/zk/billing_repository.h"
#include "meshd/zk/coupon_ledger.h"
#include "meshd/zk/storage_lease_settings.h"
#include "platform/crypto/digest.h"
#include "platform/db/cached_pipeline.h"
#include "platform/db/pipeline.h"
#include "platform/log/log.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;
namespace db = platform::db;

namespace {

// The conflict rows of an event that was refused for its content carry this
// as their local hash.
constexpr std::string_view kContentLocalHash = "content";
constexpr std::string_view kProjectionLocalHash = "projection";

std::string text(const Json& v) {
  return std::string(frame::trimSpace(frame::relayString(v)));
}

std::string nowRFC3339Nano() {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09d}Z", secs, (now - secs).count());
}

relaySyncProjection skipped(std::string reason) {
  return {std::string(kRelaySyncSkipped), std::move(reason)};
}
relaySyncProjection conflict(std::string reason) {
  return {std::string(kRelaySyncConflict), std::move(reason)};
}

relaySyncProjection settlementOutcome(const std::string& type, bool applied) {
  if (applied) return {std::string(kRelaySyncProjected), ""};
  return conflict("settlement_projection_failed:" + type);
}

// The settlement owner applies on its own connections, so what it writes
// commits on its own; it is idempotent and runs again on every delivery.
relaySyncProjection projectSettlementSyncEvent(frame::App& app, const platform::Context& ctx,
                                               const relaySyncEvent& e, const relaySyncApplyOrigin& origin) {
  Json settlementPayload = relaySyncSettlementPayload(e);
  std::string type = text(member(settlementPayload, "event_type"));
  State* state = app.replication.get();
  if (!state || !state->settlementApply) return skipped("settlement_apply_unavailable");
  // An old read-nonce settlement without its proofs needs nothing here; as a
  // conflict it would be retried for ever.
  if (state->settlementCanProject && !state->settlementCanProject(settlementPayload))
    return skipped("read_nonce_fast_settlement_legacy_payload");
  return settlementOutcome(type, state->settlementApply(app, ctx, settlementPayload, origin));
}

// Only hashes that do not recompute refuse an event here. An entry that
// cannot be read (an unknown type, a missing field) is stored and its
// projection records the conflict, so that the peer's cursor moves on.
std::string systemChainContentMismatch(const relaySyncEvent& e) {
  auto entry = chain::decodeSystemChainSyncEntry(e);
  if (!entry) {
    if (entry.error().message() == chain::kSystemChainEntryHashMismatch) return "system_chain_entry_hash_mismatch";
    return "";
  }
  if (e.EventID != "system_chain_" + entry->EntryHash) return "event_id_entry_hash_mismatch";
  // The event must be the one its writer records: keys beside the entry, or
  // an entry written otherwise, make another payload under the entry's id.
  Json written = Json::obj({{"source", "system_chain"},
                            {"event_type", std::string(chain::kSystemChainEventType)},
                            {"entry", chain::systemChainSyncEntryJSON(*entry)}});
  for (std::string_view key : {chain::kEntryWriterRelayKey, chain::kEntryWriterSignatureKey})
    if (const Json* v = e.Payload.find(key)) written[std::string(key)] = *v;
  auto hash = frame::canonicalDecimalHash(written);
  if (!hash || *hash != e.PayloadHash) return "system_chain_event_not_as_written";
  return "";
}

// A settlement without an inner payload is the payload itself; its projection
// decides what becomes of it. The batch id is the one its payload gives, so
// that a relaying peer cannot store one payload again under another entity.
std::string settlementContentMismatch(const relaySyncEvent& e) {
  Json inner = member(e.Payload, "payload");
  if (!inner.is_object()) return "";
  const std::string type = text(member(e.Payload, "event_type"));
  auto payloadHash = settlement::settlementPayloadHash(inner);
  if (!payloadHash) return "settlement_payload_unhashable";
  const std::string batch = relaySettlementEventBatchID(relaySyncSettlementPayload(e));
  auto eventHash = settlement::settlementEventHash(type, batch, *payloadHash);
  if (!eventHash || *eventHash != e.EventID) return "event_id_settlement_hash_mismatch";
  // A settlement without a batch id has its event hash as entity id.
  if (e.EntityID != (batch.empty() ? e.EventID : batch)) return "entity_id_settlement_batch_mismatch";
  return "";
}

// A registry event is the owner's signed change: its id is the hash of the
// change, its type and its signature.
std::string registryContentMismatch(const relaySyncEvent& e, bool market) {
  auto original = relaySyncOriginalPayload(e);
  if (!original) return market ? "market_registry_payload_missing" : "service_registry_payload_missing";
  auto hash = market ? markets::marketEventHash(original->eventType, original->payload, original->signature)
                     : services::serviceRegistryEventHash(original->eventType, original->payload,
                                                          original->signature);
  if (!hash || *hash != e.EventID)
    return market ? "market_registry_event_hash_mismatch" : "service_registry_event_hash_mismatch";
  return "";
}

// Events whose projection checks their signature are stored only once it has:
// a refusal of the projection undoes the row, which is then never served.
bool checkedBeforeKept(const relaySyncEvent& e) {
  const std::string source = text(member(e.Payload, "source"));
  return source == "service_registry" || source == "market_registry";
}

// The conflicts of a checked event that leave it stored: it is the owner's
// signed change and disagrees only with rows here (another owner holds the
// name). Any other conflict, a missing record its signature is checked
// against included, refuses the event.
bool conflictKeepsEvent(std::string_view reason) {
  return reason == "service_owner_conflict" || reason == "agent_domain_conflict" ||
         reason == "market_owner_conflict";
}

bool refusedBeforeKept(const relaySyncProjection& r) {
  if (r.status == kRelaySyncConflict) return !conflictKeepsEvent(r.reason);
  // A type no projection knows has no check behind it.
  return r.status == kRelaySyncSkipped && (r.reason.starts_with("service_registry_event_not_projected:") ||
                                           r.reason.starts_with("market_registry_event_not_projected:"));
}

// A projected event's open projection conflicts are resolved.
db::Statement resolveProjectionConflictsStatement(const std::string& eventID) {
  return {"UPDATE relay_sync_conflicts SET status = 'resolved', resolution = 'projection_replayed',"
          " resolved_at = now(), updated_at = now() WHERE event_id = $1 AND local_hash = $2"
          " AND status IN ('open', 'acknowledged')",
          {eventID, kProjectionLocalHash}};
}

// The same for the projected events of a run, at once.
db::Statement resolveProjectionConflictsStatement(const std::vector<std::string>& eventIDs) {
  return {"UPDATE relay_sync_conflicts SET status = 'resolved', resolution = 'projection_replayed',"
          " resolved_at = now(), updated_at = now() WHERE event_id = ANY($1::text[]) AND local_hash = $2"
          " AND status IN ('open', 'acknowledged')",
          {db::array_literal(eventIDs), kProjectionLocalHash}};
}

// The rows of the events whose outcome a run gave, held back and sent
// set-wise before the next statement of another event: the new events in one
// insert, written as their mark would leave them; the projected events'
// conflicts resolved in one statement; and the events stored before marked
// in one. None of these reads what another writes, so grouping them leaves
// the rows the events' statements in turn leave.
struct runEventRows {
  std::vector<relaySyncReceivedRow> fresh;
  std::vector<std::string> resolved;
  std::vector<std::string> marked;

  bool empty() const { return fresh.empty() && resolved.empty() && marked.empty(); }
  void stored(const relaySyncEvent& e, std::string canonical, std::string occurredAt) {
    fresh.push_back({&e, std::move(canonical), std::move(occurredAt), false});
  }
  // A run's outcome other than a conflict (that one waits for the batch's
  // end) is projected: an applied status.
  void projected(const relaySyncEvent& e, bool isNew) {
    resolved.push_back(e.EventID);
    if (isNew) {
      fresh.back().Applied = true;
    } else {
      marked.push_back(e.EventID);
    }
  }
  std::vector<db::Statement> statements() const {
    std::vector<db::Statement> out;
    if (!fresh.empty()) out.push_back(storeReceivedRelaySyncEventsStatement(fresh));
    if (!resolved.empty()) out.push_back(resolveProjectionConflictsStatement(resolved));
    if (!marked.empty()) out.push_back(markRelaySyncEventsAppliedStatement(marked));
    return out;
  }
  void clear() {
    fresh.clear();
    resolved.clear();
    marked.clear();
  }
};

// Counts the projection's result and keeps the conflict rows in step with it.
platform::Result<relaySyncProjection> bookRelaySyncProjection(const platform::Context& ctx, db::Tx& tx,
                                                              relaySyncApplySummary& summary,
                                                              const relaySyncEvent& e,
                                                              platform::Result<relaySyncProjection> r) {
  if (!r) return r;
  if (r->status == kRelaySyncSkipped) {
    ++summary.ProjectionSkipped;
  } else if (r->status == kRelaySyncConflict) {
    ++summary.Conflicts;
    std::string reason = frame::trimSpace(r->reason).empty() ? "projection_conflict" : r->reason;
    if (auto st = insertRelaySyncConflict(ctx, tx, kProjectionLocalHash, reason, e); !st)
      return platform::fail(std::move(st.error()));
  } else if (r->status == kRelaySyncProjected) {
    ++summary.Projected;
    auto st = resolveProjectionConflictsStatement(e.EventID);
    auto done = tx.exec(ctx, st.sql, st.params);
    if (!done) return platform::fail(done.error().wrap("resolve projection conflicts"));
  }
  return r;
}

// Projects the event and books the result.
platform::Result<relaySyncProjection> applyRelaySyncProjection(frame::App& app, const platform::Context& ctx,
                                                               db::Tx& tx, relaySyncApplySummary& summary,
                                                               const relaySyncEvent& e,
                                                               const relaySyncApplyOrigin& origin) {
  return bookRelaySyncProjection(ctx, tx, summary, e, projectRelaySyncEvent(app, ctx, tx, e, origin));
}

// The paid-block table after a batch that projected something, with the grace
// days in force; its failure leaves the table to the next refresh.
void refreshZKActiveBlocksAfterApply(frame::App& app, const platform::Context& ctx) {
  int64_t grace = app.cfg.ZKBilling.GraceDays;
  if (auto cfg = zk::zkBillingConfigFromSystemSettings(app, ctx)) grace = cfg->GraceDays;
  zk::SQLZKBillingRepository repo(app.hotPool(), frame::stableRelayPeerID(frame::configuredRelayBaseURL()));
  (void)repo.RefreshActiveBlockCache(ctx, grace);
}

}  // namespace

Json relaySyncSettlementPayload(const relaySyncEvent& e) {
  const Json& inner = member(e.Payload, "payload");
  Json out = inner.is_object() ? inner : e.Payload;
  if (!out.is_object()) out = Json::object();
  if (text(member(out, "event_type")).empty()) {
    std::string type = text(member(e.Payload, "event_type"));
    out["event_type"] = type.empty() ? e.EventType : type;
  }
  return out;
}

std::string relaySyncContentMismatch(const relaySyncEvent& e) {
  const std::string source = text(member(e.Payload, "source"));
  if (source == "system_chain") return systemChainContentMismatch(e);
  if (source == "settlement") return settlementContentMismatch(e);
  if (source == "service_registry") return registryContentMismatch(e, false);
  if (source == "market_registry") return registryContentMismatch(e, true);
  return "";
}

platform::Result<relaySyncProjection> projectRelaySyncEvent(frame::App& app, const platform::Context& ctx,
                                                            db::Tx& tx, const relaySyncEvent& e,
                                                            const relaySyncApplyOrigin& origin) {
  const std::string source = text(member(e.Payload, "source"));
  if (source.empty()) return skipped("source_missing");
  if (source == "settlement") return projectSettlementSyncEvent(app, ctx, e, origin);
  if (source == "system_chain") {
    auto r = chain::projectSystemChainSyncEvent(app, ctx, tx, e);
    if (!r) return platform::fail(std::move(r.error()));
    return relaySyncProjection{r->result, r->reason};
  }
  if (source == "wallet_dsr") return projectWalletDSRSyncEvent(app, ctx, tx, e);
  if (source == "block_pubkey") return projectBlockPubKeySyncEvent(ctx, tx, e);
  if (source == "zk") return projectZKSyncEvent(app, ctx, tx, e);
  if (source == "service_registry") return projectServiceRegistrySyncEvent(app, ctx, tx, e);
  if (source == "market_registry") return projectMarketRegistrySyncEvent(app, ctx, tx, e);
  // Sources whose projection this node does not have yet are kept, not dropped:
  // the event is stored and a later repair can project it.
  return skipped("source_not_projected:" + source);
}

std::string relaySyncConflictID(std::string_view eventID, std::string_view localHash,
                                std::string_view remoteHash) {
  return platform::crypto::sha256Hex(fmt::format("{}|{}|{}", eventID, localHash, remoteHash)).substr(0, 32);
}

platform::Status insertRelaySyncConflict(const platform::Context& ctx, db::Tx& tx, std::string_view localHash,
                                         std::string_view reason, const relaySyncEvent& e) {
  auto done = tx.exec(
      ctx,
      "INSERT INTO relay_sync_conflicts (conflict_id, event_id, entity_type, entity_id, status, local_hash,"
      " remote_hash, reason, created_at, updated_at) VALUES ($1, $2, $3, $4, 'open', $5, $6, $7, now(), "
      "now())"
      " ON CONFLICT (conflict_id) DO UPDATE SET reason = EXCLUDED.reason, local_hash = EXCLUDED.local_hash,"
      " remote_hash = EXCLUDED.remote_hash, updated_at = now()",
      {relaySyncConflictID(e.EventID, localHash, e.PayloadHash), e.EventID, e.EntityType, e.EntityID,
       localHash, e.PayloadHash, reason});
  if (!done) return platform::fail(done.error().wrap("record sync conflict"));
  return {};
}

namespace {

bool refusedForItsWriter(std::string_view reason) {
  return reason.starts_with("system_chain_writer_unverified:");
}

// Where a batch's projected events wrote certificate evidence: the lowest
// ledger height a certified transfer named, or unknown when an event that may
// write some does not say where (the whole chain is then reconciled).
struct ledgerEvidenceReach {
  std::optional<int64_t> from;
  bool unknown = false;
  void note(const relaySyncEvent& e, std::string_view status) {
    if (status != kRelaySyncProjected || text(member(e.Payload, "source")) != "settlement") return;
    // relaySyncSettlementPayload read in place: that copy is a whole certificate per event.
    const Json& inner = member(e.Payload, "payload");
    const Json& p = inner.is_object() ? inner : e.Payload;
    std::string type = text(member(p, "event_type"));
    if (type.empty()) type = text(member(e.Payload, "event_type"));
    if (type.empty()) type = e.EventType;
    // A balance hold writes no certificate.
    if (type.starts_with("wallet_balance_hold_")) return;
    const int64_t height =
        type == ledger::kCertifiedTransferAppliedEvent ? frame::relayInt(member(p, "ledger_height")) : 0;
    if (height < 1) {
      unknown = true;
      return;
    }
    from = from ? std::min(*from, height) : height;
  }
};

using checkedEvent = relaySyncCheckedEvent;

}  // namespace

relaySyncCheckedEvent checkRelaySyncEvent(const relaySyncEvent& raw) {
  checkedEvent c;
  std::tie(c.event, c.why) = normalizeRelaySyncEvent(raw);
  // An event whose content does not give its hashes is never stored; the
  // refusal is kept as a conflict row so that an operator sees the peer's fault.
  c.tampered = c.why == "payload_hash mismatch";
  if (c.why.empty()) {
    c.why = relaySyncContentMismatch(c.event);
    c.tampered = !c.why.empty();
  }
  if (c.why.empty()) c.canonical = frame::canonicalDecimalJSON(c.event.Payload);
  return c;
}

namespace {

// Deletes the stored event of the id when its own content does not give its
// id (a copy kept before such copies were refused); true when it did.
platform::Result<bool> replaceRefusedCopy(const platform::Context& ctx, db::Tx& tx, const std::string& eventID) {
  auto rows = tx.query(ctx,
                       "SELECT event_type, entity_type, entity_id, payload_canonical_json::text FROM"
                       " relay_sync_events WHERE event_id = $1",
                       {eventID});
  if (!rows) return platform::fail(rows.error().wrap("stored sync event"));
  if (rows->empty()) return false;
  relaySyncEvent old;
  old.EventID = eventID;
  old.EventType = std::string((*rows)[0].text(0));
  old.EntityType = std::string((*rows)[0].text(1));
  old.EntityID = std::string((*rows)[0].text(2));
  auto payload = decodeRelaySyncPayloadObject((*rows)[0].text(3));
  if (!payload) return false;
  old.Payload = std::move(*payload);
  if (!checkedBeforeKept(old) || relaySyncContentMismatch(old).empty()) return false;
  auto gone = tx.exec(ctx, "DELETE FROM relay_sync_events WHERE event_id = $1", {eventID});
  if (!gone) return platform::fail(gone.error().wrap("drop refused sync event " + eventID));
  return true;
}

// The stored payload hash of each event id of the batch that is stored already.
platform::Result<std::map<std::string, std::string>> storedPayloadHashes(const platform::Context& ctx, db::Tx& tx,
                                                                         const std::vector<checkedEvent>& batch) {
  std::vector<std::string> ids;
  for (const auto& c : batch)
    if (c.why.empty()) ids.push_back(c.event.EventID);
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  // Planned again now and then: a plan cached while the log was nearly empty
  // reads it whole, and a catching-up replica grows it fast.
  constexpr unsigned kReplanAfter = 256;
  auto rows = db::query_cached(ctx, tx.conn(),
                               "SELECT event_id, payload_hash FROM relay_sync_events WHERE event_id = ANY($1::text[])",
                               {db::array_literal(ids)}, kReplanAfter);
  if (!rows) return platform::fail(rows.error().wrap("stored sync events"));
  for (const auto& row : *rows) out[std::string(row.text(0))] = std::string(row.text(1));
  return out;
}

// The settlement events of a batch that its owner takes as runs: where a run
// of two or more of one type starts, the run is handed over at once, and each
// of its events then takes its outcome in turn. A peer transfer whose effect
// is in place already (the other pull path applied it) is projected without
// an apply, and belongs to no run.
class settlementRuns {
 public:
  settlementRuns(frame::App& app, const platform::Context& ctx, const std::vector<checkedEvent>& batch,
                 const std::map<std::string, std::string>& stored)
      : app_(app), batch_(batch), type_(batch.size()), digests_(batch.size()) {
    State* state = app.replication.get();
    if (!state || !state->settlementApplyRun || !state->settlementRunType) return;
    // The ids stored as the batch goes, for an id the batch carries twice.
    std::map<std::string, std::string> seen = stored;
    std::vector<Json>& payloads = payloads_;
    payloads.resize(batch.size());
    std::vector<const Json*> transfers(batch.size(), nullptr);
    for (size_t i = 0; i < batch.size(); ++i) {
      const checkedEvent& c = batch[i];
      if (!c.why.empty() || !c.canonical) continue;
      auto known = seen.find(c.event.EventID);
      if (known != seen.end() && known->second != c.event.PayloadHash) continue;
      if (known == seen.end()) seen[c.event.EventID] = c.event.PayloadHash;
      if (text(member(c.event.Payload, "source")) != "settlement") continue;
      Json payload = relaySyncSettlementPayload(c.event);
      std::string type = text(member(payload, "event_type"));
      if (!state->settlementRunType(type)) continue;
      if (state->settlementCanProject && !state->settlementCanProject(payload)) continue;
      type_[i] = std::move(type);
      payloads[i] = std::move(payload);
      transfers[i] = &payloads[i];
      // Worked out once: the run's own in-place check, once it has claimed
      // the transfer, compares this very payload again.
      digests_[i] = certifiedInPlaceDigest(payloads[i]);
    }
    // Read on a connection of its own, as the settlement owner reads: what
    // is committed, outside the batch's transaction and its conflicts.
    if (std::none_of(transfers.begin(), transfers.end(), [](const Json* p) { return p != nullptr; })) return;
    auto conn = app.hotPool() ? std::optional(app.hotPool()->acquire(ctx)) : std::nullopt;
    if (conn && *conn) inPlace_ = certifiedTransfersInPlace(**conn, ctx, transfers, digests_);
    for (size_t i : inPlace_) {
      inPlaceType_[i] = type_[i];
      type_[i].clear();
    }
    // Only runs of two or more are handed over.
    for (size_t i = 0; i < batch.size();) {
      size_t end = i + 1;
      while (end < batch.size() && !type_[i].empty() && type_[end] == type_[i]) ++end;
      if (end - i < 2) type_[i].clear();
      i = end;
    }
  }

  // Whether event i belongs to a run: its outcome is known ahead, and its
  // projection uses no statement of the batch's transaction.
  bool inRun(size_t i) const { return !type_[i].empty(); }

  // The outcome of event i when it belongs to a run or is in place; none otherwise.
  std::optional<platform::Result<relaySyncProjection>> take(size_t i, const platform::Context& ctx,
                                                            const relaySyncApplyOrigin& origin) {
    if (auto done = inPlaceType_.find(i); done != inPlaceType_.end()) return settlementOutcome(done->second, true);
    if (type_[i].empty()) return std::nullopt;
    if (!outcome_.contains(i)) {
      size_t end = i + 1;
      while (end < batch_.size() && type_[end] == type_[i]) ++end;
      // The payloads and digests the page's in-place check took, handed on.
      std::vector<Json> payloads;
      std::vector<std::optional<std::string>> digests;
      for (size_t k = i; k < end; ++k) {
        payloads.push_back(std::move(payloads_[k]));
        digests.push_back(std::move(digests_[k]));
      }
      std::vector<bool> applied = app_.replication->settlementApplyRun(app_, ctx, payloads, digests, origin);
      for (size_t k = i; k < end; ++k) outcome_[k] = k - i < applied.size() && applied[k - i];
    }
    return settlementOutcome(type_[i], outcome_[i]);
  }

 private:
  frame::App& app_;
  const std::vector<checkedEvent>& batch_;
  std::vector<std::string> type_;  // the run type of each event, empty for none
  // Each run event's settlement payload and its in-place digest, until its run takes them.
  std::vector<Json> payloads_;
  std::vector<std::optional<std::string>> digests_;
  std::set<size_t> inPlace_;
  std::map<size_t, std::string> inPlaceType_;  // the type of each event in place
  std::map<size_t, bool> outcome_;
};

// Attempts of one batch that loses a serialization race.
constexpr int kRelaySyncApplyAttempts = 5;

// Consecutive chain events are applied in a transaction of their own: an
// entry's projection holds the chain's lock until its transaction ends, and
// every other writer of the chain (a local append, another pull) waits for
// that lock, so it must not wait for the rest of the batch and its settlement
// runs too. A refused chain event (its content does not give its hashes)
// stays in its neighbours' piece: it only writes its conflict row.
bool chainEvent(const checkedEvent& c) {
  return text(member(c.event.Payload, "source")) == "system_chain";
}

// Entries one piece holds at most, so that a local append waits for the lock
// no longer than that many entries take.
constexpr size_t kChainEntriesPerPiece = 32;

// An entry whose projection moves the relay registry ends its piece: the
// writer check of a later entry reads the registry (its writer's keys, the
// primary) on a connection of its own, which sees only what has committed.
bool endsChainPiece(const checkedEvent& c) {
  return chainEvent(c) && text(member(member(c.event.Payload, "entry"), "entry_type")).starts_with("NODE_");
}

// What of a batch has committed. A batch commits in pieces (split at its
// chain entries); a retry after a lost serialization race goes on from the
// first event not committed, with what the committed pieces left.
struct relaySyncApplyProgress {
  size_t next = 0;
  relaySyncApplySummary summary;
  std::vector<relaySyncEvent> again;  // stored, their projection waits for a later event
  ledgerEvidenceReach reach;
  bool tipRead = false;
  std::optional<int64_t> tipBefore;  // the evidence's tip before the batch (none: the whole chain)
  // The chain events of the piece open when an attempt ended; and whether
  // chain entries go one piece each, as after a failed piece of several.
  size_t openChainEvents = 0;
  bool chainOneByOne = false;
};

platform::Status applyRelaySyncEventsOnce(frame::App& app, const platform::Context& ctx,
                                          const std::vector<relaySyncEvent>& events,
                                          const std::vector<checkedEvent>& checked,
                                          const relaySyncApplyOrigin& origin,
                                          relaySyncApplyProgress& progress, relaySyncApplySummary& summary) {
  summary = progress.summary;
  if (progress.next >= events.size() && progress.again.empty()) return {};
  db::Pool* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(conn.error().wrap("apply sync events"));
  std::optional<db::Tx> tx;
  auto begin = [&]() -> platform::Status {
    tx.reset();
    auto begun = conn->begin(ctx, {.isolation = db::IsolationLevel::Serializable});
    if (!begun) return platform::fail(begun.error().wrap("apply sync events"));
    tx.emplace(std::move(*begun));
    return {};
  };
  if (auto st = begin(); !st) return st;

  auto refuse = [&](size_t index, const relaySyncEvent& raw, const std::string& why) {
    ++summary.Invalid;
    summary.Errors.push_back(
        Json::obj({{"index", static_cast<int64_t>(index)}, {"event_id", raw.EventID}, {"error", why}}));
  };

  // The stored payload hash of every event id of the batch, read at once and
  // kept up to date below.
  auto stored = storedPayloadHashes(ctx, *tx, checked);
  if (!stored) return platform::fail(std::move(stored.error()));
  settlementRuns runs(app, ctx, checked, *stored);
  if (!progress.tipRead) {
    progress.tipRead = true;
    if (std::any_of(checked.begin(), checked.end(), [](const checkedEvent& c) {
          return text(member(c.event.Payload, "source")) == "settlement";
        })) {
      auto tip = ledger::ledgerEvidenceTipHeight(app, ctx);
      if (tip) progress.tipBefore = *tip;
    }
  }
  const std::optional<int64_t> tipBefore = progress.tipBefore;

  std::vector<relaySyncEvent> again = progress.again;
  std::map<std::string, std::string> zkBalanceRefresh;
  ledgerEvidenceReach reach = progress.reach;
  // The rows of events whose outcome a run gave, sent together before the
  // next statement of another event.
  runEventRows deferred;
  auto flush = [&]() -> platform::Status {
    if (deferred.empty()) return {};
    auto done = db::exec_pipeline(ctx, *conn, deferred.statements());
    deferred.clear();
    if (!done) return platform::fail(done.error().wrap("store sync events of a run"));
    return {};
  };
  // Commits what the open transaction holds, the coupon balances its events
  // touched included, and records what a retry goes on from: event next, with
  // the settlements still to try again.
  auto commitHeld = [&](size_t next) -> platform::Status {
    if (auto st = flush(); !st) return st;
    for (const auto& [zkID, day] : zkBalanceRefresh) {
      if (auto st = zk::rebuildZKCouponBalanceCacheTx(ctx, *tx, zkID, day); !st)
        return platform::fail(st.error().wrap("zk coupon balance after sync apply"));
    }
    zkBalanceRefresh.clear();
    if (auto st = tx->commit(ctx); !st) return platform::fail(st.error().wrap("commit sync events"));
    progress.next = next;
    progress.summary = summary;
    progress.again = again;
    progress.reach = reach;
    return {};
  };
  // Commits a piece and opens the transaction of the next one.
  progress.openChainEvents = 0;
  auto commitPiece = [&](size_t next) -> platform::Status {
    if (auto st = commitHeld(next); !st) return st;
    progress.openChainEvents = 0;
    return begin();
  };
  // Whether event i starts a piece of its own: where chain events start or
  // end, and between chain events where a piece of them ends.
  auto startsPiece = [&](size_t i) {
    if (chainEvent(checked[i]) != chainEvent(checked[i - 1])) return true;
    if (!chainEvent(checked[i])) return false;
    return progress.chainOneByOne || endsChainPiece(checked[i - 1]) ||
           progress.openChainEvents >= kChainEntriesPerPiece;
  };
  const size_t first = progress.next;
  for (size_t i = first; i < events.size(); ++i) {
    if (i > first && startsPiece(i)) {
      if (auto st = commitPiece(i); !st) return st;
    }
    if (chainEvent(checked[i])) ++progress.openChainEvents;
    const relaySyncEvent& raw = events[i];
    std::string id(frame::trimSpace(raw.EventID));
    if (relaySyncSafeToken(id, 128)) summary.LastReceivedEvent = id;
    if (!runs.inRun(i)) {
      if (auto st = flush(); !st) return st;
    }
    const relaySyncEvent& e = checked[i].event;
    std::string why = checked[i].why;
    if (!why.empty()) {
      if (checked[i].tampered && why != "payload_hash mismatch" && checkedBeforeKept(e)) {
        // A registry change that is not the owner's is refused like one whose
        // signature fails: a conflict row, and the reader moves past it.
        ++summary.Conflicts;
        if (auto st = insertRelaySyncConflict(ctx, *tx, kContentLocalHash, why, e); !st) return st;
        summary.LastEventID = e.EventID;
        continue;
      }
      refuse(i, raw, why);
      if (checked[i].tampered) {
        std::string reason = why == "payload_hash mismatch" ? "payload_hash_mismatch" : why;
        if (auto st = insertRelaySyncConflict(ctx, *tx, kContentLocalHash, reason, e); !st) return st;
      }
      continue;
    }
    if (!checked[i].canonical) {
      refuse(i, raw, checked[i].canonical.error().message());
      continue;
    }
    auto known = stored->find(e.EventID);
    if (known != stored->end() && known->second != e.PayloadHash) {
      // A copy stored before its checks refused it gives way to one that passes.
      auto replaced = replaceRefusedCopy(ctx, *tx, e.EventID);
      if (!replaced) return platform::fail(std::move(replaced.error()));
      if (*replaced) {
        stored->erase(known);
        known = stored->end();
      }
    }
    if (known != stored->end() && known->second != e.PayloadHash) {
      ++summary.Conflicts;
      if (auto st = insertRelaySyncConflict(ctx, *tx, known->second, "event_id_payload_hash_mismatch", e); !st)
        return st;
      summary.LastEventID = e.EventID;
      continue;
    }
    const bool isNew = known == stored->end();
    if (runs.inRun(i)) {
      std::string occurred = e.OccurredAt.empty() ? nowRFC3339Nano() : e.OccurredAt;
      if (isNew) deferred.stored(e, *checked[i].canonical, std::move(occurred));
      (*stored)[e.EventID] = e.PayloadHash;
      relaySyncProjection projected = **runs.take(i, ctx, origin);
      if (projected.status == kRelaySyncConflict) {
        again.push_back(e);  // tried again alone after the batch, as any settlement
      } else {
        ++summary.Projected;
        deferred.projected(e, isNew);
        reach.note(e, projected.status);
      }
      ++(isNew ? summary.Imported : summary.Existing);
      summary.LastEventID = e.EventID;
      continue;
    }
    const bool checkFirst = isNew && checkedBeforeKept(e);
    if (checkFirst) {
      if (auto st = tx->exec(ctx, "SAVEPOINT relay_sync_checked"); !st)
        return platform::fail(st.error().wrap("sync event savepoint"));
    }
    if (isNew) {
      std::string occurred = e.OccurredAt.empty() ? nowRFC3339Nano() : e.OccurredAt;
      if (auto st = storeReceivedRelaySyncEventTx(ctx, *tx, e, *checked[i].canonical, occurred); !st) return st;
      (*stored)[e.EventID] = e.PayloadHash;
    }
    auto ahead = runs.take(i, ctx, origin);
    platform::Result<relaySyncProjection> result =
        ahead ? std::move(*ahead) : projectRelaySyncEvent(app, ctx, *tx, e, origin);
    if (checkFirst) {
      if (!result) return platform::fail(result.error().wrap("project sync event " + e.EventID));
      if (refusedBeforeKept(*result)) {
        // Neither the event nor what its projection wrote stays: the refusal
        // is a conflict row, and a later delivery that passes is stored.
        if (auto st = tx->exec(ctx, "ROLLBACK TO SAVEPOINT relay_sync_checked"); !st)
          return platform::fail(st.error().wrap("undo refused sync event " + e.EventID));
        stored->erase(e.EventID);
        ++summary.Conflicts;
        std::string reason = frame::trimSpace(result->reason).empty() ? "projection_conflict" : result->reason;
        if (auto st = insertRelaySyncConflict(ctx, *tx, kContentLocalHash, reason, e); !st) return st;
        summary.LastEventID = e.EventID;
        continue;
      }
      if (auto st = tx->exec(ctx, "RELEASE SAVEPOINT relay_sync_checked"); !st)
        return platform::fail(st.error().wrap("sync event savepoint"));
    }
    if (result && result->status == kRelaySyncConflict && text(member(e.Payload, "source")) == "settlement") {
      // Settlements of one batch may arrive out of their ledger order; one
      // that waits for a later event of the batch is tried again after it.
      again.push_back(e);
    } else {
      auto projected = bookRelaySyncProjection(ctx, *tx, summary, e, std::move(result));
      if (!projected) return platform::fail(projected.error().wrap("project sync event " + e.EventID));
      reach.note(e, projected->status);
      collectZKCouponBalanceRefresh(zkBalanceRefresh, projected->status, e);
      if (isNew && projected->status == kRelaySyncConflict && refusedForItsWriter(projected->reason)) {
        // A chain entry refused for who wrote it is refused again on every
        // delivery: it stays a conflict row, never an event this node serves.
        auto gone = tx->exec(ctx, "DELETE FROM relay_sync_events WHERE event_id = $1", {e.EventID});
        if (!gone) return platform::fail(gone.error().wrap("drop refused sync event " + e.EventID));
        stored->erase(e.EventID);
        summary.LastEventID = e.EventID;
        continue;
      }
      if (auto st = markRelaySyncProjectionStateTx(ctx, *tx, e.EventID, projected->status); !st) return st;
    }
    if (isNew) {
      ++summary.Imported;
    } else {
      ++summary.Existing;
    }
    summary.LastEventID = e.EventID;
  }
  if (auto st = flush(); !st) return st;
  // The settlements tried again do not wait under a chain entry's lock.
  if (!again.empty() && events.size() > first && chainEvent(checked.back())) {
    if (auto st = commitPiece(events.size()); !st) return st;
  }
  for (const relaySyncEvent& e : again) {
    auto projected = applyRelaySyncProjection(app, ctx, *tx, summary, e, origin);
    if (!projected) return platform::fail(projected.error().wrap("project sync event " + e.EventID));
    reach.note(e, projected->status);
    if (auto st = markRelaySyncProjectionStateTx(ctx, *tx, e.EventID, projected->status); !st) return st;
  }
  again.clear();
  if (auto st = commitHeld(events.size()); !st) return st;
  if (summary.Projected > 0) {
    // The chain is walked from the tip down to where this batch wrote
    // evidence, not whole: a whole walk costs the ledger's length per batch.
    // Evidence without a height of its own (a batch, a read-nonce
    // settlement) is walked from the tip before the batch: what such an event
    // wrote below that is the periodic whole walk's.
    platform::Result<int64_t> repaired = 0;
    if (reach.unknown) {
      const int64_t above = tipBefore ? *tipBefore + 1 : 0;
      repaired = ledger::reconcileLedgerCertificateProjectionAfterApply(app, ctx,
                                                                  reach.from ? std::min(*reach.from, above) : above);
    } else if (reach.from) {
      repaired = ledger::reconcileLedgerCertificateProjectionAfterApply(app, ctx, *reach.from);
    }
    refreshZKActiveBlocksAfterApply(app, ctx);
    if (!repaired)
      return platform::fail(repaired.error().wrap("ledger certificate projection after sync apply"));
  }
  return {};
}

}  // namespace

platform::Status applyRelaySyncEvents(frame::App& app, const platform::Context& ctx,
                                      const std::vector<relaySyncEvent>& events,
                                      const relaySyncApplyOrigin& origin, relaySyncApplySummary& summary) {
  return applyRelaySyncEvents(app, ctx, events, {}, origin, summary);
}

platform::Status applyRelaySyncEvents(frame::App& app, const platform::Context& ctx,
                                      const std::vector<relaySyncEvent>& events,
                                      std::vector<relaySyncCheckedEvent> checked,
                                      const relaySyncApplyOrigin& origin, relaySyncApplySummary& summary) {
  // Each event as checked before it is stored, once for every attempt.
  if (checked.size() != events.size()) {
    checked.clear();
    checked.reserve(events.size());
    for (const relaySyncEvent& raw : events) checked.push_back(checkRelaySyncEvent(raw));
  }
  // A batch that loses a serialization race with a local writer or another
  // pull is run again at once, as the certified apply engine runs its own,
  // instead of waiting for the worker's next round.
  relaySyncApplyProgress progress;
  progress.summary.Received = static_cast<int64_t>(events.size());
  for (int attempt = 1;; ++attempt) {
    platform::Status st = applyRelaySyncEventsOnce(app, ctx, events, checked, origin, progress, summary);
    if (st) return st;
    // A piece of several chain entries that failed takes none of them down:
    // they are applied again one piece each, as one by one they commit
    // before the entry that fails.
    if (progress.openChainEvents > 1 && !progress.chainOneByOne) {
      progress.chainOneByOne = true;
      continue;
    }
    if (attempt >= kRelaySyncApplyAttempts || !db::is_retryable(st.error()) ||
        !ledger::walletLedgerBackoff(ctx, attempt))
      return st;
  }
}

}  // namespace meshd::replication
