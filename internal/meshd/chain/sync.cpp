/*
 * Carries chain entries between the local store and the relay sync events. Outgoing entries are
 * wrapped as events inside the append's transaction, and a backfill writes the events that stored
 * entries still lack. Incoming events are decoded and resealed, checked for their writer, and then
 * stored, parked until their predecessor arrives, or refused. A stored entry goes on to the
 * registry and releases the entries that waited for it. Refusals are ordinary outcomes with a
 * reason, while failed results stand for work that could not be done. Apart from the backfill,
 * everything runs in the caller's transaction.
 */
#include "meshd/chain/sync.h"

#include <fmt/format.h>

#include <deque>

#include "meshd/chain/governance_events.h"
#include "meshd/chain/pending.h"
#include "meshd/chain/state.h"
#include "meshd/chain/store.h"
#include "meshd/frame/app.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "platform/log/log.h"

namespace meshd::chain {

namespace db = platform::db;
using platform::ErrorCode;
using platform::Result;
using platform::Status;
using platform::json::Kind;

namespace {

// Compared for equality with the text of registry errors, so both sides have to keep the same
// wording.
constexpr std::string_view kNetworkNodeNotFound = "network node not found";

using frame::optionalText;
Json optionalInt(const std::optional<int64_t>& v) {
  return v ? Json(*v) : Json();
}

// Returned as a successful result, so the caller's transaction stays usable for recording the
// refusal. The part of the reason before the colon names the rule, and the part after it gives the
// hash or other detail.
ProjectionOutcome conflict(std::string reason) {
  return ProjectionOutcome{"conflict", std::move(reason)};
}

platform::Error decodeError(std::string_view key, std::string_view wanted) {
  return platform::Error(ErrorCode::Parse,
                         fmt::format("decode system chain entry: \"{}\" must be {}", key, wanted));
}

// The carried fields; null reads as the zero value, as a missing key does.
struct syncEntryFields {
  // A missing text leaves its field empty and a missing number leaves it at 0. The decoder refuses
  // both for the id, chain, hashes, revision and creation time, so absence needs no flag of its
  // own here.
  std::string entryID, chainID, entryType, payloadHash, entryHash, status;
  int64_t revision = 0, createdAt = 0;
  Json payload;
  // Optional because an entry may rightly lack these, and the reseal must be given the same
  // absence that the sender sealed.
  std::optional<std::string> prev, signer, signature;
  std::optional<int64_t> effective;
};

// Leaves the target untouched when the key is missing or null, so the field's initial value
// stands. Any other type is an error and is not converted.
Status readText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = obj.find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return platform::fail(decodeError(key, "a string"));
  out = v->as_string();
  return {};
}

// Differs from readText in that a text which is present but empty still sets the optional, keeping
// it apart from a missing one.
Status readOptText(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  const Json* v = obj.find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return platform::fail(decodeError(key, "a string"));
  out = v->as_string();
  return {};
}

// Has three answers: nothing for a missing or null key, the number, or an error for anything that
// is not a 64-bit integer.
Result<std::optional<int64_t>> readInt(const Json& obj, std::string_view key) {
  const Json* v = obj.find(key);
  if (!v || v->is_null()) return std::optional<int64_t>();
  // JSON numbers may be held as their source text. Text that does not parse as a decimal integer
  // falls through to the error below and is never rounded.
  if (v->is_number_text()) {
    if (auto n = frame::parseDecimalInt64(v->as_number_text())) return std::optional<int64_t>(*n);
  } else if (v->is_int()) {
    return std::optional<int64_t>(v->as_int());
  }
  return platform::fail(decodeError(key, "a 64-bit integer"));
}

Result<syncEntryFields> readSyncEntry(const Json& event) {
  syncEntryFields f;
  const Json* raw = event.find("entry");
  // An event without an entry yields the zero fields, which the decoder then reports as
  // incomplete.
  if (!raw || raw->is_null()) return f;
  // The fields are read from this converted copy. obj refers into it, so plain has to live until
  // the last field has been read.
  auto plain = frame::jsonRoundTrip(*raw);
  if (!plain) return platform::fail(plain.error().wrap("decode system chain entry"));
  const Json& obj = *plain;
  if (!obj.is_object()) {
    return platform::fail(ErrorCode::Parse, "decode system chain entry: the entry must be a JSON object");
  }
  // Pairs each key with the field it fills. The keys must agree with those
  // systemChainSyncEntryJSON writes, and the first value of a wrong type ends the reading.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"entry_id", &f.entryID},
                          {"chain_id", &f.chainID},
                          {"entry_type", &f.entryType},
                          {"payload_hash", &f.payloadHash},
                          {"entry_hash", &f.entryHash},
                          {"status", &f.status}}) {
    if (auto st = readText(obj, key, *out); !st) return platform::fail(std::move(st.error()));
  }
  for (auto [key, out] :
       {std::pair<std::string_view, std::optional<std::string>*>{"prev_entry_hash", &f.prev},
        {"signer_wallet_id", &f.signer},
        {"signature", &f.signature}}) {
    if (auto st = readOptText(obj, key, *out); !st) return platform::fail(std::move(st.error()));
  }
  auto rev = readInt(obj, "revision");
  if (!rev) return platform::fail(std::move(rev.error()));
  // A missing revision becomes 0, which the decoder refuses because revisions start at 1.
  f.revision = rev->value_or(0);
  auto created = readInt(obj, "created_at_unix");
  if (!created) return platform::fail(std::move(created.error()));
  f.createdAt = created->value_or(0);
  auto effective = readInt(obj, "effective_from_unix");
  if (!effective) return platform::fail(std::move(effective.error()));
  f.effective = *effective;
  // A missing payload stays null and is refused later as a broken contract, while a payload of the
  // wrong type is already an error here.
  if (const Json* p = obj.find("payload"); p && !p->is_null()) {
    if (!p->is_object()) return platform::fail(decodeError("payload", "an object"));
    f.payload = *p;
  }
  return f;
}

bool blank(std::string_view s) {
  return frame::trimSpace(s).empty();
}

// Follows the chain of causes, because the registry's error may arrive wrapped in others. Each
// level is compared by its own message, without the text that wrapping adds.
bool hasNetworkNodeNotFound(const platform::Error& err) {
  for (const platform::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->own_message() == kNetworkNodeNotFound) return true;
  }
  return false;
}

// The stored entry hash at a chain position, if any.
// The time of the entry held nearest below that revision (0 for none): the
// earliest time an entry there may be judged at.
Result<int64_t> heldBelowAt(const platform::Context& ctx, db::Tx& tx, const std::string& chainID,
                            int64_t revision) {
  // Looks for the nearest lower revision and not for exactly one below, since entries can arrive
  // ahead of their predecessors. With revisions 1 and 2 held, a question about 5 gives the time of
  // 2.
  auto rows = tx.query(ctx,
                       "SELECT floor(extract(epoch FROM created_at))::bigint FROM system_chain_entries"
                       " WHERE chain_id = $1 AND revision < $2"
                       " ORDER BY revision DESC LIMIT 1",
                       {chainID, revision});
  if (!rows) return platform::fail(std::move(rows.error()));
  if (rows->empty()) return int64_t{0};
  auto at = (*rows)[0].get<int64_t>(0);
  if (!at) return platform::fail(std::move(at.error()));
  return *at;
}

// Keeps a free position (no value) apart from a failed query (an error). Callers use it both to
// see whether a place is taken and to fetch the predecessor's hash.
Result<std::optional<std::string>> hashAt(const platform::Context& ctx, db::Tx& tx,
                                          const std::string& chainID, int64_t revision) {
  auto rows =
      tx.query(ctx, "SELECT entry_hash FROM system_chain_entries WHERE chain_id = $1 AND revision = $2",
               {chainID, revision});
  if (!rows) return platform::fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<std::string>();
  auto h = (*rows)[0].get<std::string>(0);
  if (!h) return platform::fail(std::move(h.error()));
  return std::optional<std::string>(std::move(*h));
}

}  // namespace

// Writes the form that readSyncEntry reads, so a key changed in one must change in the other.
// Absent optionals go out as null, which the reader treats as missing. A null payload goes out as
// an empty object, because the decoder refuses an entry whose payload is null.
Json systemChainSyncEntryJSON(const SystemChainEntry& e) {
  return Json::rec({
      {"entry_id", e.EntryID},
      {"chain_id", e.ChainID},
      {"entry_type", e.EntryType},
      {"revision", e.Revision},
      {"payload", e.Payload.is_null() ? Json::object() : e.Payload},
      {"payload_hash", e.PayloadHash},
      {"prev_entry_hash", optionalText(e.PrevEntryHash)},
      {"entry_hash", e.EntryHash},
      {"created_at_unix", e.CreatedAt},
      {"effective_from_unix", optionalInt(e.EffectiveFrom)},
      {"signer_wallet_id", optionalText(e.SignerWalletID)},
      {"signature", optionalText(e.Signature)},
      {"status", e.Status},
  });
}

Status appendSystemChainSyncEventTx(const platform::Context& ctx, db::Tx& tx, const SystemChainEntry& entry,
                                    const EntryWriterSigner* signer) {
  // Comes before the table check, so that a database without relay_sync_events still gets its
  // governance event.
  if (auto st = appendGovernanceProtocolEventTx(ctx, tx, entry); !st) return st;
  if (!replication::relaySyncTableExistsTx(ctx, tx, "relay_sync_events")) return {};
  std::string hash(frame::trimSpace(entry.EntryHash));
  std::string signature;
  if (entry.Signature) signature = std::string(frame::trimSpace(*entry.Signature));
  // An entry with a missing or blank signature uses its own hash in this place, so the event's
  // signature is not left blank.
  if (signature.empty()) signature = entry.EntryHash;
  Json payload = Json::obj({
      {"source", "system_chain"},
      {"event_type", kSystemChainEventType},
      {"entry", systemChainSyncEntryJSON(entry)},
  });
  // Runs once the payload is complete and before it is written, so whatever the signer adds
  // travels with the event. A null pointer and an empty function both mean that no signer is set.
  if (signer && *signer) (*signer)(entry, payload);
  // The backfill finds entries without an event by this same "system_chain_" plus hash id.
  // Changing the form here alone would make it take entries that already have events for missing
  // ones.
  return replication::appendRelaySyncEventTx(ctx, tx, "system_chain_" + hash, kSystemChainEventType, payload,
                                             kSystemChainEntityType, entry.EntryHash, signature);
}

// Takes none of the carried hashes at their word: it checks the fields, seals the entry anew from
// them and compares the results. The caller gets the newly sealed entry and not the one that was
// sent.
Result<SystemChainEntry> decodeSystemChainSyncEntry(const replication::relaySyncEvent& event) {
  auto invalid = [](std::string_view msg) {
    return platform::fail(ErrorCode::InvalidArgument, std::string(msg));
  };
  if (event.EventType != kSystemChainEventType) return invalid("system chain event_type mismatch");
  // An event may leave the entity type out, but one that is given has to match.
  if (!event.EntityType.empty() && event.EntityType != kSystemChainEntityType) {
    return invalid("system chain entity_type mismatch");
  }
  auto f = readSyncEntry(event.Payload);
  if (!f) return platform::fail(std::move(f.error()));
  // Revision or creation time 0 is also what a missing key reads as, so this check covers absent
  // and nonsensical values alike.
  if (blank(f->entryID) || blank(f->chainID) || blank(f->entryHash) || blank(f->payloadHash) ||
      f->revision <= 0 || f->createdAt <= 0) {
    return invalid("system chain entry fields are incomplete");
  }
  if (f->payload.is_null() || !isSystemChainEntryType(f->entryType) || !isSystemChainEntryStatus(f->status)) {
    return invalid("system chain entry contract is invalid");
  }
  std::string_view entityID = frame::trimSpace(event.EntityID);
  // The entity id is a cross-check and may be blank. If present, it must name the same hash as the
  // entry inside.
  if (!entityID.empty() && entityID != f->entryHash) return invalid("system chain entity_id mismatch");
  auto sealed = BuildSystemChainEntry(f->chainID, f->entryType, f->revision, f->payload, f->prev,
                                      f->createdAt, f->effective, f->signer, f->signature, f->status);
  if (!sealed) return platform::fail(std::move(sealed.error()));
  // A change to any field that goes into a hash gives a different hash here, so the entry is
  // refused even though every field is well formed.
  if (sealed->EntryID != f->entryID || sealed->PayloadHash != f->payloadHash ||
      sealed->EntryHash != f->entryHash) {
    return invalid(kSystemChainEntryHashMismatch);
  }
  return sealed;
}

// The registry hook is optional, and without one the entry counts as projected. Two kinds of
// registry error become conflicts and the others fail the call, which leaves the transaction to
// the caller.
Result<ProjectionOutcome> projectNetworkRegistrySystemEntryForRelaySync(frame::App& app,
                                                                        const platform::Context& ctx,
                                                                        db::Tx& tx,
                                                                        const SystemChainEntry& entry) {
  if (app.chain && app.chain->registryProjection) {
    if (auto st = app.chain->registryProjection(ctx, tx, entry); !st) {
      if (hasNetworkNodeNotFound(st.error())) {
        return conflict("network_registry_dependency_missing:" + entry.EntryType);
      }
      // This error is a marker whose cause holds the actual reason, so the cause's message is what
      // gets reported. A marker without a cause is passed on as a plain error.
      if (st.error().own_message() == kRegistryProjectionConflict && st.error().cause()) {
        return conflict(st.error().cause()->message());
      }
      return platform::fail(std::move(st.error()));
    }
  }
  return ProjectionOutcome{"projected", ""};
}

namespace {

// What became of a received entry here, and whether it is stored now.
struct receivedOutcome {
  ProjectionOutcome outcome;
  // Can be true next to a conflict: when the registry refuses an entry, its row stays in the chain
  // and later entries may still build on it.
  bool stored = false;
};

// Stores an entry whose place and link were checked: the insert runs under a
// savepoint so that a refused row leaves the caller's transaction usable for
// recording the conflict; a stored entry then goes to the registry.
Result<receivedOutcome> insertReceivedEntryTx(frame::App& app, const platform::Context& ctx, db::Tx& tx,
                                              const SystemChainEntry& entry) {
  // After a failed statement PostgreSQL refuses everything else in the transaction until it is
  // rolled back. The savepoint limits that rollback to this one insert.
  if (auto sp = tx.exec(ctx, "SAVEPOINT system_chain_project"); !sp)
    return platform::fail(std::move(sp.error()));
  auto inserted = appendSystemChainEntryTx(ctx, tx, entry);
  if (!inserted) {
    platform::Error err = std::move(inserted.error());
    if (auto rb = tx.exec(ctx, "ROLLBACK TO SAVEPOINT system_chain_project"); !rb) {
      return platform::fail(std::move(rb.error()));
    }
    // Governance refusals can come from unique indexes too, so they are looked for before the
    // general unique violation, which would give a less telling reason.
    for (auto which : {kErrGovernanceVoteAlreadyExists, kErrGovernanceVoterAlreadyCast,
                       kErrGovernanceVoteAlreadyFinalized}) {
      if (isGovernanceError(err, which)) {
        return receivedOutcome{conflict("system_chain_governance_conflict:" + std::string(which))};
      }
    }
    // Any other unique violation is named by its constraint, for instance
    // "system_chain_unique_conflict:system_chain_entries_chain_revision_key".
    if (err.sqlstate() == "23505")
      return receivedOutcome{conflict("system_chain_unique_conflict:" + err.constraint())};
    return platform::fail(std::move(err));
  }
  // Released before the registry runs, so the inserted row is kept as part of the caller's
  // transaction even when the registry answers with a conflict.
  if (auto rel = tx.exec(ctx, "RELEASE SAVEPOINT system_chain_project"); !rel) {
    return platform::fail(std::move(rel.error()));
  }
  // No error but no new row either. The entry does not count as stored by this call, so nothing
  // that waits for it is applied.
  if (!*inserted) return receivedOutcome{conflict("system_chain_entry_not_inserted")};
  auto registry = projectNetworkRegistrySystemEntryForRelaySync(app, ctx, tx, entry);
  if (!registry) return platform::fail(std::move(registry.error()));
  return receivedOutcome{std::move(*registry), true};
}

// Applies, in chain order, the entries that waited for the one just stored or
// found stored, each marked on its own event in this same transaction.
platform::Status applyPendingSuccessorsTx(frame::App& app, const platform::Context& ctx, db::Tx& tx,
                                          const SystemChainEntry& landed) {
  // A queue takes the place of recursion. If 5 and 6 are waiting and 4 lands, the first round
  // stores 5 and queues it, and the second round finds 6 waiting for 5.
  std::deque<SystemChainEntry> stored{landed};
  while (!stored.empty()) {
    SystemChainEntry below = std::move(stored.front());
    stored.pop_front();
    auto next = takePendingSuccessorsTx(ctx, tx, below);
    if (!next) return platform::fail(std::move(next.error()));
    for (auto& waiting : *next) {
      const SystemChainEntry& e = waiting.entry;
      receivedOutcome done;
      // A sibling taken out with it may have claimed the place first.
      auto taken = hashAt(ctx, tx, e.ChainID, e.Revision);
      if (!taken) return platform::fail(std::move(taken.error()));
      // If two parked entries both claim revision 5, the first one is stored and the second then
      // finds that hash here and becomes a conflict.
      if (*taken) {
        done.outcome = conflict("system_chain_revision_conflict:" + **taken);
      } else if (e.PrevEntryHash != below.EntryHash) {
        // An entry without any link also ends here, because an absent value never equals a hash.
        done.outcome = conflict("system_chain_prev_link_mismatch:" + below.EntryHash);
      } else {
        auto r = insertReceivedEntryTx(app, ctx, tx, e);
        if (!r) return platform::fail(std::move(r.error()));
        done = std::move(*r);
      }
      // The outcome is written to the event that brought the waiting entry, not to the event being
      // handled now.
      if (auto st =
              replication::markRelaySyncProjectionStateTx(ctx, tx, waiting.eventID, done.outcome.result);
          !st) {
        return st;
      }
      // The caller only learns the outcome of its own event, so a refused waiting entry would
      // otherwise show up nowhere but in its state.
      if (done.outcome.result != replication::kRelaySyncProjected) {
        platform::log::warn("pending system chain entry not projected",
                            {{"entry_hash", e.EntryHash}, {"reason", done.outcome.reason}});
      }
      // Just the stored entries can have successors applied; whatever waits for a refused one is
      // not taken up here.
      if (done.stored) stored.push_back(e);
    }
  }
  return {};
}

}  // namespace

// The order matters: decode, writer check, lock, then the questions about place and link. For
// example, with revisions 1 to 3 held, an event for 5 is parked. When 4 arrives it links to 3 and
// is stored, and 5 is then applied in the same transaction.
Result<ProjectionOutcome> projectSystemChainSyncEvent(frame::App& app, const platform::Context& ctx,
                                                      db::Tx& tx, const replication::relaySyncEvent& event) {
  auto entry = decodeSystemChainSyncEntry(event);
  // A broken event is a verdict on that event and not a failure of the call.
  if (!entry) return conflict("system_chain_entry_invalid:" + entry.error().message());
  // An entry not held here yet is taken only from the relay allowed to write
  // the chain; a proven peer's word alone does not extend it.
  auto known =
      tx.query(ctx, "SELECT 1 FROM system_chain_entries WHERE entry_hash = $1", {entry->EntryHash});
  if (!known) return platform::fail(std::move(known.error()));
  if (known->empty()) {
    auto below = heldBelowAt(ctx, tx, entry->ChainID, entry->Revision);
    if (!below) return platform::fail(std::move(below.error()));
    // The event's payload is passed along with the entry because it can hold what the writer's
    // signer added, which the sealed entry does not carry.
    auto refusal = checkSystemChainEntryWriter(app, ctx, event.Payload, *entry, *below);
    if (!refusal) return platform::fail(std::move(refusal.error()));
    // An empty text means the writer is accepted; otherwise the text is the reason for the
    // conflict.
    if (!refusal->empty()) return conflict(std::move(*refusal));
  }
  // One chain's received entries and appends go one at a time, so that an
  // entry cannot start waiting for a predecessor that is being stored.
  if (auto st = lockSystemChainTx(ctx, tx, entry->ChainID); !st) return platform::fail(std::move(st.error()));

  // Asked a second time because the first answer was read before the lock was held, and another
  // transaction may have stored the entry in between.
  auto stored =
      tx.query(ctx, "SELECT entry_hash FROM system_chain_entries WHERE entry_hash = $1", {entry->EntryHash});
  if (!stored) return platform::fail(std::move(stored.error()));
  receivedOutcome done;
  if (!stored->empty()) {
    // A repeated event still goes to the registry, so the hook has to cope with seeing the same
    // entry more than once.
    auto registry = projectNetworkRegistrySystemEntryForRelaySync(app, ctx, tx, *entry);
    if (!registry) return platform::fail(std::move(registry.error()));
    done = {std::move(*registry), true};
  } else {
    auto taken = hashAt(ctx, tx, entry->ChainID, entry->Revision);
    if (!taken) return platform::fail(std::move(taken.error()));
    // The entry's own hash was not found above, so a hash at this position belongs to a different
    // entry.
    if (*taken) return conflict("system_chain_revision_conflict:" + **taken);

    // A replicated entry must extend the chain as stored here: it links to the
    // stored entry one revision below (none for the first entry). When that
    // entry has not arrived yet, this one waits for it.
    std::string prev = entry->PrevEntryHash.value_or("");
    if (entry->Revision > 1) {
      auto below = hashAt(ctx, tx, entry->ChainID, entry->Revision - 1);
      if (!below) return platform::fail(std::move(below.error()));
      if (!*below) {
        // Without a link there is no predecessor to wait for, so parking the entry would be
        // pointless.
        if (prev.empty()) return conflict("system_chain_prev_entry_missing:");
        // The event id is parked with the entry so that the event can be marked when its turn
        // comes.
        auto parked = parkSystemChainEntryTx(ctx, tx, *entry, event.EventID);
        if (!parked) return platform::fail(std::move(parked.error()));
        if (!*parked) return conflict("system_chain_pending_full:" + prev);
        // Returns before the successor step, because nothing was stored that others could follow.
        return ProjectionOutcome{std::string(replication::kRelaySyncPending),
                                 "system_chain_prev_entry_pending:" + prev};
      }
      if (prev != **below) return conflict("system_chain_prev_link_mismatch:" + **below);
    } else if (!prev.empty()) {
      // The first entry of a chain has no predecessor, so any link it carries is wrong.
      return conflict("system_chain_prev_link_mismatch:");
    }
    auto inserted = insertReceivedEntryTx(app, ctx, tx, *entry);
    if (!inserted) return platform::fail(std::move(inserted.error()));
    done = std::move(*inserted);
  }
  // Depends on the row and not on the outcome: an entry the registry refused is still in the
  // chain, and its successors can go on.
  if (done.stored) {
    if (auto st = applyPendingSuccessorsTx(app, ctx, tx, *entry); !st)
      return platform::fail(std::move(st.error()));
  }
  return done.outcome;
}

// Best effort: problems are logged and the function simply returns. One call handles at most 500
// entries, so 1200 missing events need three calls. The entries that got an event drop out of the
// next query, which makes repeated calls harmless.
void ensureSystemChainRelaySyncBackfill(frame::App& app, const platform::Context& ctx) {
  db::Pool* pool = app.hotPool();
  if (!pool) return;
  if (!frame::tableExists(ctx, pool, "relay_sync_events") ||
      !frame::tableExists(ctx, pool, "system_chain_entries")) {
    return;
  }
  auto conn = pool->acquire(ctx);
  if (!conn) {
    platform::log::warn("system chain relay sync backfill scan failed", {{"error", conn.error().message()}});
    return;
  }
  auto rows = conn->query(
      ctx,
      fmt::format(
          "SELECT {} FROM system_chain_entries e WHERE NOT EXISTS (SELECT 1 FROM relay_sync_events s"
          " WHERE s.event_id = 'system_chain_' || e.entry_hash) ORDER BY e.chain_id, e.revision LIMIT 500",
          kSystemChainEntryColumns));
  if (!rows) {
    platform::log::warn("system chain relay sync backfill scan failed", {{"error", rows.error().message()}});
    return;
  }
  std::vector<SystemChainEntry> entries;
  // Everything is decoded before the transaction begins, so an unreadable row ends the pass with
  // nothing written.
  for (const auto& row : *rows) {
    auto e = scanSystemChainEntry(row);
    if (!e) {
      platform::log::warn("system chain relay sync backfill decode failed", {{"error", e.error().message()}});
      return;
    }
    entries.push_back(std::move(*e));
  }
  if (entries.empty()) return;
  auto tx = conn->begin(ctx);
  if (!tx) {
    platform::log::warn("system chain relay sync backfill begin failed", {{"error", tx.error().message()}});
    return;
  }
  // Points at the function held by the app's chain part and stays null when none is set, in which
  // case the events are written without a writer's signature.
  const EntryWriterSigner* signer = app.chain && app.chain->writerSigner ? &app.chain->writerSigner : nullptr;
  for (const auto& e : entries) {
    // Uses the same function as a fresh append, so late events have the same id and form as those
    // written on time.
    if (auto st = appendSystemChainSyncEventTx(ctx, *tx, e, signer); !st) {
      // The rollback that follows drops the events written earlier in this pass as well. Those
      // entries still lack an event, so a later call finds them again.
      platform::log::warn("system chain relay sync backfill event failed",
                          {{"entry_hash", e.EntryHash}, {"error", st.error().message()}});
      (void)tx->rollback(ctx);
      return;
    }
  }
  if (auto st = tx->commit(ctx); !st) {
    platform::log::warn("system chain relay sync backfill commit failed", {{"error", st.error().message()}});
  }
}

}  // namespace meshd::chain
