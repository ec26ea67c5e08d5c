/*
 * Applies a batch of wallet transfers as one unit under one signed certificate, or answers it as a
 * replay when it was applied before. A batch is prepared outside a transaction, where replays
 * found early end the work; otherwise one step inside a transaction locks, looks up, validates,
 * builds the certificate and hands over the writes. The prepared batch carries items, quorum,
 * intent and table flags from the first phase to the second, and the step carries outcome, event
 * data and timings back to the caller. Steps can commit by themselves, leave their writes to the
 * caller or join a group run. The public entry points add signature checks, folding of repeated
 * signed messages and the JSON answer.
 */
#include "meshd/ledger/certified_batch_apply.h"

#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/certificate_signature.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/ledger/certificate_signature.h"
#include "meshd/ledger/certified_applier.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/certified_batch_dsr.h"
#include "meshd/ledger/certified_batch_plan.h"
#include "meshd/ledger/certified_batch_rows.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/certified_group_reads.h"
#include "meshd/ledger/certified_group_rows.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/certified_rows.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/state.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/ledger/wallet_write_locks.h"
#include "meshd/settlement/settlement.h"
#include "meshd/wallets/delegated_spend_usage.h"
#include "platform/db/param.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using db::Rows;
using db::Statement;
using frame::member;

// One name for three uses that must agree: the certificate's event_type, the outbox statement and
// the notice given after the commit.
constexpr std::string_view kBatchAppliedEvent = "certified_wallet_transfer_batch_applied";

// Adds the batch context to failures of the database, the quorum or the signing. Idempotency
// conflicts and validation refusals are returned without it, as the callers' own answers.
platform::Error batchError(platform::Error e) {
  return std::move(e).wrap("certified batch apply");
}

// Timings are optional: callers that measure nothing pass null, so each stage mark goes through
// this check.
void mark(frame::stageTimings* timings, std::string_view stage) {
  if (timings) timings->mark(stage);
}

// The lock is held until the transaction ends, so two attempts at one intent run one after the
// other. hashtext is a 32-bit hash, so two different intents can fall on the same lock; that costs
// a wait and nothing else. The text prefix is part of the hashed value, and changing it would let
// old and new processes miss each other's locks.
Statement batchLockStatement(std::string_view intentID) {
  return {"SELECT pg_advisory_xact_lock(hashtext($1))",
          {"wallet-ledger-certified-batch:" + std::string(intentID)}};
}

// Claims the keys of the whole batch in one upsert and returns how many it got. A row whose
// payload hash differs is neither updated nor returned: with three items of which one meets
// another payload the count is 2, which idempotencyFromRows refuses. Postgres rejects an upsert
// that touches one row twice, so the keys of a batch have to differ.
Statement idempotencyStatement(const std::vector<certifiedWalletBatchItem>& items, std::string_view intentID,
                               std::string_view batchText) {
  // The two lists are paired by position in unnest, so a key and its hash must be pushed together.
  std::vector<std::string> keys, hashes;
  for (const auto& item : items) {
    keys.push_back(item.Req.IdempotencyKey);
    hashes.push_back(certifiedWalletBatchItemPayloadHash(batchText, item));
  }
  // A key already there is taken over only by the same payload.
  return {
      "WITH ins AS (INSERT INTO ledger_idempotency_keys (idempotency_key, intent_id, payload_hash, status)"
      " SELECT k, $3, h, 'pending' FROM unnest($1::text[], $2::text[]) AS t(k, h)"
      " ON CONFLICT (idempotency_key) DO UPDATE SET intent_id = EXCLUDED.intent_id, updated_at = now()"
      " WHERE ledger_idempotency_keys.payload_hash = EXCLUDED.payload_hash RETURNING 1)"
      " SELECT count(*) FROM ins",
      {db::array_literal(keys), db::array_literal(hashes), std::string(intentID)}};
}

// Reads the count made by idempotencyStatement. Anything but one row per item means that some key
// belongs to another payload, and the whole batch is refused rather than its free part applied.
platform::Status idempotencyFromRows(const Rows& rows, size_t items) {
  if (rows.size() != 1) return std::unexpected(ledgerIdempotencyConflictError());
  auto n = rows[0].get<int64_t>(0);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n != static_cast<int64_t>(items)) return std::unexpected(ledgerIdempotencyConflictError());
  return {};
}

// The stored rows against their items: key -> item of the batch.
platform::Result<certifiedBatchExisting> existingFromRows(const Rows& rows,
                                                          const std::vector<certifiedWalletBatchItem>& items,
                                                          size_t wantedKeys) {
  // Each stored transfer must belong to an item of this batch and be the same transfer with the
  // same tx hash; one mismatch refuses the batch. The stored keys are matched against trimmed item
  // keys.
  auto stored = scanSQLTransfersByIdempotency(rows);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::map<std::string, const certifiedWalletBatchItem*> byKey;
  for (const auto& item : items) byKey.emplace(std::string(frame::trimSpace(item.Req.IdempotencyKey)), &item);
  certifiedBatchExisting out;
  std::set<std::string> found;
  std::vector<std::pair<const certifiedWalletBatchItem*, SettlementResult>> matched;
  for (auto& [key, result] : *stored) {
    auto it = byKey.find(key);
    if (it == byKey.end()) return std::unexpected(ledgerIdempotencyConflictError());
    if (auto same = certifiedWalletEnsureSame(it->second->TxHashHex, result, it->second->Req); !same)
      return std::unexpected(std::move(same.error()));
    found.insert(key);
    matched.emplace_back(it->second, std::move(result));
  }
  // The matched pairs hold pointers into items, which is what the sort uses as position, so items
  // must be the very vector that byKey was built from.
  out.Stored = certifiedBatchStoredInItemOrder(items, std::move(matched));
  // With two wanted keys and one stored row, Some is true and All is false, which callers treat as
  // a conflict: a batch is applied whole or not at all. The test for more than zero keeps a batch
  // without keys from counting as fully stored.
  out.Some = !found.empty();
  out.All = wantedKeys > 0 && found.size() == wantedKeys;
  return out;
}

// Keeps the first appearance of each key, in batch order. existingFromRows counts distinct stored
// keys, so its wanted number has to be counted the same way: keys a, b, a give 2, not 3.
std::vector<std::string> distinctKeys(const std::vector<certifiedWalletBatchItem>& items) {
  auto keys = certifiedWalletBatchKeys(items);
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& k : keys)
    if (seen.insert(k).second) out.push_back(std::move(k));
  return out;
}

// The final true marks the outcome as a duplicate, which the response shows as duplicate_noop on
// the batch and on each result.
certifiedBatchOutcome replayOutcome(std::vector<SettlementResult> stored, Json certificate) {
  return {std::move(stored), std::move(certificate), true};
}

// Stored with each use of a signed message to tell what kind of operation used it.
constexpr std::string_view kSignedTransferKind = "wallet_transfer";

// Items without a signed message are left out, so the list can be shorter than the batch and its
// positions don't match the items'.
std::vector<wallets::signedMessage> signedMessagesOf(const std::vector<certifiedWalletBatchItem>& items) {
  std::vector<wallets::signedMessage> out;
  for (const auto& item : items)
    if (!item.Metadata.SignedMessage.empty()) out.push_back(item.Metadata.SignedMessage);
  return out;
}

// A batch whose signed messages were all used before answers as the replay of
// their first uses; one that mixes used and new messages is refused whole, so
// that no message moves money twice and no new one rides on a replay.
platform::Result<std::optional<certifiedBatchOutcome>> signedMessagesReplay(
    const platform::Context& ctx, const sqlQueryer& reader,
    const std::vector<certifiedWalletBatchItem>& items,
    const std::map<std::string, wallets::signedMessageUse>& uses) {
  // No use found means that none of the messages was applied before; the batch is then not a
  // replay and goes on as new.
  if (uses.empty()) return std::optional<certifiedBatchOutcome>{};
  std::vector<SettlementResult> results;
  std::string firstTxHash;
  for (const auto& item : items) {
    const auto& m = item.Metadata.SignedMessage;
    // An item without a signed message counts as not found. Once one message of the batch was
    // used, such an item refuses the batch just as a new message does.
    auto it = m.empty() ? uses.end() : uses.find(wallets::signedMessageSeed(m));
    if (it == uses.end()) return std::unexpected(ledgerIdempotencyConflictError());
    auto first = certifiedSignedMessageReplay(ctx, reader, it->second, item.Req);
    if (!first) return std::unexpected(std::move(first.error()));
    // The hash is the one of the first use, not the item's own: the same message in another
    // encoding has another tx hash, under which no certificate was stored.
    if (firstTxHash.empty()) firstTxHash = it->second.TxHash;
    results.push_back(std::move(first->Result));
  }
  auto certificate = certifiedWalletAppliedCertificate(ctx, reader, firstTxHash);
  if (!certificate) return std::unexpected(batchError(std::move(certificate.error())));
  return std::optional<certifiedBatchOutcome>(replayOutcome(std::move(results), std::move(*certificate)));
}

// Runs on the pool, outside a transaction, so it sees what is committed at that moment. An empty
// result means no replay was found, and also that there was nothing to look up or no pool to look
// in.
platform::Result<std::optional<certifiedBatchOutcome>> signedMessagesFastReplay(
    frame::App& app, const platform::Context& ctx, const std::vector<certifiedWalletBatchItem>& items) {
  const auto messages = signedMessagesOf(items);
  if (messages.empty() || !app.hotPool()) return std::optional<certifiedBatchOutcome>{};
  auto uses = wallets::lookupSignedMessageUses(app, ctx, messages);
  if (!uses) return std::unexpected(batchError(std::move(uses.error())));
  return signedMessagesReplay(ctx, sqlQueryer(*app.hotPool()), items, *uses);
}

// Pairs each message with the idempotency key and tx hash it is applied under, so that a later
// copy of the message can be led back to this transfer by signedMessagesReplay.
std::vector<std::pair<wallets::signedMessage, wallets::signedMessageUse>> signedMessageUsesOf(
    const std::vector<certifiedWalletBatchItem>& items) {
  std::vector<std::pair<wallets::signedMessage, wallets::signedMessageUse>> out;
  for (const auto& item : items)
    if (!item.Metadata.SignedMessage.empty())
      out.push_back({item.Metadata.SignedMessage,
                     {std::string(kSignedTransferKind), item.Req.IdempotencyKey, item.TxHashHex}});
  return out;
}

Json textList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// The certificate at height and the writes of an applied batch; the step
// gets its outcome, event and round.
platform::Result<std::vector<Statement>> appliedBatchWrites(
    frame::App& app, const certifiedPreparedBatch& p, const certifiedWalletBatchBalancePlan& plan,
    const std::pair<int64_t, std::string>& height, bool cacheStateByCaller, certifiedBatchStep& step,
    std::vector<int64_t>* createdAtMicros, frame::stageTimings* timings) {
  // Nothing is sent to the database here; the statements are returned in the order they have to
  // run, with the certificate's rows ahead of the money. The caller decides whether they are
  // committed, deferred or added to a run.
  const auto& items = p.Items;
  const auto& tables = p.Tables;
  Json certificate = buildCertifiedWalletBatchCertificate(p.Epochs, items, p.IntentID, height.first,
                                                          height.second, p.Validators, p.Threshold);
  if (auto st = signLedgerCertificate(app, certificate); !st)
    return std::unexpected(batchError(std::move(st.error())));
  // The text is taken after the signing and before event_type is added, so the stored certificate
  // holds the signature and not the event's type.
  const std::string certificateJSON = certificateJSONText(certificate);
  mark(timings, "cert_payload");
  auto writes = certifiedWalletCertificateRowsStatements(certificate, certificateJSON, p.Validators,
                                                         kBatchOperation, true,
                                                         certificatePayloadMD5(certificate));
  if (!writes) return std::unexpected(std::move(writes.error()));
  mark(timings, "cert_persist");
  // A copy, because the flag is turned off for this call alone: the prepared batch is const and
  // may be used for another attempt. When the caller writes the cached state itself, writing it
  // here as well would do that work twice.
  certifiedOptionalTables writeTables = tables;
  if (cacheStateByCaller) writeTables.CacheState = false;
  auto money = certifiedWalletBatchMoneyStatements(items, certificate, certificateJSON, plan, writeTables);
  for (auto& st : money.Statements) writes->push_back(std::move(st));
  // Recorded with the money writes, so a message counts as used exactly when its transfer commits.
  // If another request recorded it first, these writes fail and
  // certifiedWalletTransferBatchWritesFailed turns that into a lost race.
  if (!signedMessagesOf(items).empty())
    writes->push_back(wallets::recordSignedMessageUsesStatement(signedMessageUsesOf(items)));
  // Must be read while the certificate is still here, since it is moved into the outcome at the
  // end. The outbox statement needs it, and so does the notice after the commit.
  step.RoundID = frame::relayString(member(certificate, "round_id"));
  // The event is the certificate with its type. The outbox statement is made
  // from the certificate itself; only without an outbox is a copy kept, for
  // the event logs after the commit.
  certificate["event_type"] = kBatchAppliedEvent;
  if (tables.Outbox) {
    auto outbox =
        settlement::settlementEventOutboxStatement(kBatchAppliedEvent, step.RoundID, "applied", certificate);
    if (!outbox) return std::unexpected(batchError(std::move(outbox.error())));
    writes->push_back(std::move(*outbox));
  } else {
    // This copy includes event_type, so it has to be made before the field is erased below.
    step.Event = certificate;
  }
  // The outcome's certificate must be the signed one again: event_type was added after the
  // signature was made and is no part of what was signed.
  certificate.as_object().erase(std::string("event_type"));
  *createdAtMicros = std::move(money.CreatedAtMicros);
  // The last use of the certificate and of the money results, which are moved out here. The false
  // marks a first application, not a replay.
  step.Outcome = certifiedBatchOutcome{std::move(money.Results), std::move(certificate), false};
  return writes;
}

}  // namespace

// An item's position is its pointer's distance from the start of items, so the pointers must lead
// into this same vector and not into a copy. For items A, B, C and rows read as C, A the answer is
// A, C. Items without a row leave no gap, so the result can be shorter than the batch.
std::vector<SettlementResult> certifiedBatchStoredInItemOrder(
    const std::vector<certifiedWalletBatchItem>& items,
    std::vector<std::pair<const certifiedWalletBatchItem*, SettlementResult>> matched) {
  // The rows come in whatever order the plan read them; the answer lists its
  // results in the batch's order, as the first answer did.
  auto position = [&](const certifiedWalletBatchItem* item) { return item - items.data(); };
  std::stable_sort(matched.begin(), matched.end(),
                   [&](const auto& a, const auto& b) { return position(a.first) < position(b.first); });
  std::vector<SettlementResult> out;
  out.reserve(matched.size());
  for (auto& m : matched) out.push_back(std::move(m.second));
  return out;
}

// Answers from transfers that were already read, keyed by trimmed idempotency key. An empty map
// means a new batch; otherwise each item needs a stored row of the same transfer, and a partly
// stored batch is a conflict. Because the loop follows items, the results are in batch order
// without sorting. A non-empty map requires a non-empty batch, as the first item's tx hash finds
// the certificate.
platform::Result<std::optional<certifiedBatchOutcome>> certifiedWalletBatchFastReplayFromSnapshot(
    const platform::Context& ctx, const sqlQueryer& reader,
    const std::vector<certifiedWalletBatchItem>& items,
    const std::map<std::string, SettlementResult>& stored) {
  if (stored.empty()) return std::optional<certifiedBatchOutcome>{};
  std::vector<SettlementResult> results;
  for (const auto& item : items) {
    auto it = stored.find(std::string(frame::trimSpace(item.Req.IdempotencyKey)));
    if (it == stored.end()) return std::unexpected(ledgerIdempotencyConflictError());
    if (auto same = certifiedWalletEnsureSame(item.TxHashHex, it->second, item.Req); !same)
      return std::unexpected(std::move(same.error()));
    // Copied rather than moved: the map belongs to the caller and is const.
    results.push_back(it->second);
  }
  auto certificate = certifiedWalletAppliedCertificate(ctx, reader, items.front().TxHashHex);
  if (!certificate) return std::unexpected(batchError(std::move(certificate.error())));
  return std::optional<certifiedBatchOutcome>(replayOutcome(std::move(results), std::move(*certificate)));
}

// A cheap look before any lock or transaction. Finding nothing proves little, since another
// request can commit right after it, so the step in the transaction looks again.
platform::Result<std::optional<certifiedBatchOutcome>> certifiedWalletBatchFastReplay(
    frame::App& app, const platform::Context& ctx, const std::vector<certifiedWalletBatchItem>& items) {
  auto* pool = app.hotPool();
  const auto keys = distinctKeys(items);
  if (!pool || keys.empty()) return std::optional<certifiedBatchOutcome>{};
  const sqlQueryer reader(*pool);
  auto stored = sqlTransfersByIdempotencySnapshot(ctx, reader, keys);
  if (!stored) return std::unexpected(batchError(std::move(stored.error())));
  return certifiedWalletBatchFastReplayFromSnapshot(ctx, reader, items, *stored);
}

// The key locks go first in the pipeline, so batches that share a key reach the look-up one at a
// time. Both answers come back together, and the transfers are the second, hence index 1.
platform::Result<certifiedBatchExisting> certifiedWalletBatchExistingTx(
    const platform::Context& ctx, db::Tx& tx, const std::vector<certifiedWalletBatchItem>& items) {
  const auto keys = certifiedWalletBatchKeys(items);
  if (keys.empty()) return certifiedBatchExisting{};
  auto rows = db::exec_pipeline(ctx, tx.conn(),
                                {certifiedKeyLocksStatement(keys), transfersByIdempotencyStatement(keys, true)});
  if (!rows) return std::unexpected(batchError(std::move(rows.error())));
  return existingFromRows((*rows)[1], items, distinctKeys(items).size());
}

// The same batchText must be given for each attempt at a batch: it goes into the payload hashes,
// and another text would make the batch's own keys look like a conflict. An empty batch claims
// nothing and succeeds.
platform::Status certifiedWalletBatchEnsureIdempotencyTx(const platform::Context& ctx, db::Tx& tx,
                                                         const std::vector<certifiedWalletBatchItem>& items,
                                                         std::string_view intentID,
                                                         std::string_view batchText) {
  if (items.empty()) return {};
  auto st = idempotencyStatement(items, intentID, batchText);
  auto rows = tx.query(ctx, st.sql, st.params);
  if (!rows) return std::unexpected(batchError(std::move(rows.error())));
  return idempotencyFromRows(*rows, items.size());
}

// Returns either a replay or a batch ready for its step. When Replay is set, the quorum, intent
// and tables were not filled in, so callers must test it before they read anything else or open a
// transaction.
platform::Result<certifiedPreparedBatch> prepareCertifiedWalletTransferBatch(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata, frame::stageTimings* timings) {
  if (!app.hotPool()) return std::unexpected(ledgerBackendUnavailableError());
  auto prepared = certifiedWalletPrepareBatch(requests, metadata);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  certifiedPreparedBatch p;
  p.Items = std::move(*prepared);
  const auto& items = p.Items;
  mark(timings, "cert_prepare");

  // Signed messages are looked up before the keys. A message signed again has a new tx hash, and
  // the key look-up would refuse it as a conflict although it is a replay.
  auto signedFast = signedMessagesFastReplay(app, ctx, items);
  if (!signedFast) return std::unexpected(std::move(signedFast.error()));
  if (*signedFast) {
    p.Replay = std::move(**signedFast);
    return p;
  }
  auto fast = certifiedWalletBatchFastReplay(app, ctx, items);
  if (!fast && platform::wraps(fast.error(), ledgerIdempotencyConflictError())) {
    // Stored under these keys with other tx hashes: other encodings or
    // signatures of these messages, committed after the look-up above.
    auto again = signedMessagesFastReplay(app, ctx, items);
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again) {
      p.Replay = std::move(**again);
      return p;
    }
  }
  // Reached with the conflict still in place when the second look at the messages found no replay
  // either; then it is a true conflict and is returned as such.
  if (!fast) return std::unexpected(std::move(fast.error()));
  mark(timings, "cert_fast_replay");
  if (*fast) {
    p.Replay = std::move(**fast);
    return p;
  }

  // The validators, threshold and epochs of one record, as for one transfer.
  auto quorum = certifiedWalletQuorumChecked(app, ctx);
  if (!quorum) return std::unexpected(batchError(std::move(quorum.error())));
  p.Validators = std::move(quorum->Validators);
  p.Threshold = quorum->Threshold;
  p.Epochs = quorum->Epochs;
  // Fewer validators than the threshold can never certify the batch, so it stops before a
  // transaction is opened. Four validators with a threshold of 3 pass, two with the same threshold
  // don't, and a threshold of 0 is refused whatever their number.
  if (p.Threshold < 1 || static_cast<int64_t>(p.Validators.size()) < p.Threshold)
    return std::unexpected(certifiedWalletQuorumUnavailableError());
  mark(timings, "cert_validators");

  // The intent comes from the prepared items, so it is the same for each attempt at the same
  // content. The batch lock and the idempotency rows depend on that.
  auto ids = certifiedWalletBatchIntentIDs(certifiedWalletBatchIntentPayload(items));
  if (!ids) return std::unexpected(batchError(std::move(ids.error())));
  p.IntentID = std::move(ids->IntentID);
  p.PayloadHash = std::move(ids->PayloadHash);
  auto tables = certifiedOptionalTablesCached(app, ctx);
  if (!tables) return std::unexpected(batchError(std::move(tables.error())));
  p.Tables = *tables;
  mark(timings, "cert_intent");
  return p;
}

// Runs the batch inside the caller's transaction. Replayed and RaceLost mean that the transaction
// must be rolled back by the caller; Applied means committed when commit is true, and otherwise
// written, deferred or handed to the run. The lookups passed in are run ahead of the step's own.
platform::Result<certifiedBatchStep> certifiedWalletTransferBatchStepTx(
    frame::App& app, const platform::Context& ctx, db::Tx& tx, const certifiedPreparedBatch& p,
    std::vector<Statement> lookups, bool commit, frame::stageTimings* timings,
    certifiedStepPipelining* pipelining) {
  const auto& items = p.Items;
  const certifiedOptionalTables& tables = p.Tables;
  const auto keys = certifiedWalletBatchKeys(items);
  db::Conn& conn = tx.conn();
  // One round trip for every lock and lookup, in the lock order: (queue,)
  // batch, keys, stored transfers, key rows, wallets, circulation,
  // projection, rules, height.
  lookups.push_back(batchLockStatement(p.IntentID));
  // Each position is the list's size just before its statement is added, so it stays right
  // whatever the caller put in front. With one leading queue lock, keys and no signed messages:
  // batch lock 1, key locks 2, stored transfers 3, idempotency 4, validation from 5.
  std::optional<size_t> existingAt;
  if (!keys.empty()) {
    lookups.push_back(certifiedKeyLocksStatement(keys));
    existingAt = lookups.size();
    lookups.push_back(transfersByIdempotencyStatement(keys, true));
  }
  const auto messages = signedMessagesOf(items);
  std::optional<size_t> signedAt;
  if (!messages.empty()) {
    // Locked before they are read, as with the keys: two requests with the same message under
    // different keys share no key lock, and would otherwise not wait for each other here.
    lookups.push_back(wallets::signedMessageLocksStatement(messages));
    signedAt = lookups.size();
    lookups.push_back(wallets::signedMessageUsesStatement(messages));
  }
  const size_t idempotencyAt = lookups.size();
  // This one writes, although it travels with the reads. It runs before the answers tell whether
  // the batch is a replay, which is why a replayed step has to be rolled back.
  lookups.push_back(idempotencyStatement(items, p.IntentID, p.PayloadHash));
  // The check adds several statements and later finds their answers by the start position alone,
  // so its statements must stay together and in the order given.
  certifiedWalletBatchValidation validation(items, tables);
  const size_t validationAt = lookups.size();
  for (auto& st : validation.statements()) lookups.push_back(std::move(st));
  certifiedBatchDSRCheck dsr(items, tables.DSRUsage);
  const size_t dsrAt = lookups.size();
  for (auto& st : dsr.statements()) lookups.push_back(std::move(st));
  const size_t heightAt = lookups.size();
  lookups.push_back(certifiedWalletNextHeightStatement());

  mark(timings, "cert_tx_begin");
  const auto begun = std::chrono::steady_clock::now();
  // One answer per statement, at the same index. All of them have run by the time the first is
  // examined, so the checks below decide only what is returned, not what was executed.
  auto looked = certifiedRunLookups(ctx, conn, lookups, pipelining);
  if (!looked) return std::unexpected(batchError(std::move(looked.error())));
  const auto lookedAt = std::chrono::steady_clock::now();

  certifiedBatchStep step;
  // The messages first: copies of them in other encodings or signed again
  // meet their first rows under the same keys with other tx hashes.
  if (signedAt) {
    auto uses = wallets::signedMessageUsesFromRows((*looked)[*signedAt]);
    if (!uses) return std::unexpected(batchError(std::move(uses.error())));
    auto replay = signedMessagesReplay(ctx, sqlQueryer(tx), items, *uses);
    if (!replay) return std::unexpected(std::move(replay.error()));
    if (*replay) {
      // The idempotency rows were already claimed by the lookups of this transaction; the caller's
      // rollback removes them again.
      step.Kind = certifiedBatchStep::Replayed;
      step.Outcome = std::move(**replay);
      return step;
    }
  }
  if (existingAt) {
    auto existing = existingFromRows((*looked)[*existingAt], items, distinctKeys(items).size());
    if (!existing) return std::unexpected(std::move(existing.error()));
    mark(timings, "cert_tx_existing");
    if (existing->All) {
      // Applied by a concurrent batch that committed after the fast replay:
      // nothing written here must stay.
      auto certificate = certifiedWalletAppliedCertificateTx(ctx, tx, items.front().TxHashHex);
      if (!certificate) return std::unexpected(batchError(std::move(certificate.error())));
      step.Kind = certifiedBatchStep::Replayed;
      step.Outcome = replayOutcome(std::move(existing->Stored), std::move(*certificate));
      return step;
    }
    // Some of the keys are applied and others not, so this is neither a replay nor a new batch.
    if (existing->Some) return std::unexpected(ledgerIdempotencyConflictError());
  }
  // Judged only after the stored transfers: a batch that was applied before is answered as a
  // replay even where its key rows would not match.
  if (auto ok = idempotencyFromRows((*looked)[idempotencyAt], items.size()); !ok)
    return std::unexpected(std::move(ok.error()));
  mark(timings, "cert_idempotency");
  certifiedGroupRun* run = pipelining ? pipelining->Run : nullptr;
  // Given the run, the validation can take account of batches that joined it earlier and whose
  // writes the lookups could not see yet.
  auto plan = validation.evaluate(*looked, validationAt, run);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (auto ok = dsr.evaluate(*looked, dsrAt); !ok) return std::unexpected(std::move(ok.error()));
  mark(timings, "cert_validate");
  auto height = certifiedWalletNextHeightFromRows((*looked)[heightAt]);
  if (!height) return std::unexpected(batchError(std::move(height.error())));
  // Batches of a run are held back until its writes go out, so the height read from the database
  // doesn't count them. The run's own next height, when it has one, replaces it; two batches would
  // otherwise be certified at the same height.
  if (run && run->nextHeight()) *height = *run->nextHeight();
  mark(timings, "cert_height");

  std::vector<int64_t> createdAtMicros;
  auto writes = appliedBatchWrites(app, p, *plan, *height, pipelining && pipelining->CacheStateByCaller, step,
                                   &createdAtMicros, timings);
  if (!writes) return std::unexpected(std::move(writes.error()));
  // A lost race is a normal result of the step, so the step itself is returned then, and an error
  // in the other cases. The step is moved out, so the caller must return right after this.
  auto writeFailed = [&](platform::Error err) -> platform::Result<certifiedBatchStep> {
    if (auto st = certifiedWalletTransferBatchWritesFailed(step, std::move(err)); !st)
      return std::unexpected(std::move(st.error()));
    return std::move(step);
  };
  const auto builtAt = std::chrono::steady_clock::now();
  // Kept in the step because they are reported only after the commit, which can happen in the
  // caller.
  step.LookupNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(lookedAt - begun).count();
  step.BuildNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(builtAt - lookedAt).count();
  step.WriteStartedAt = builtAt;
  // Batches with delegated spending never join a run or defer their writes: their usage is
  // recorded right after the money writes, in the same transaction, with the creation times of
  // those writes.
  if (run && !commit && !dsr.delegated()) {
    // The run's writes go out together, one statement per table.
    run->addBatch(items, *plan, height->first,
                  frame::relayString(member(step.Outcome.Certificate, "certificate_hash")), std::move(*writes));
    step.Kind = certifiedBatchStep::Applied;
    return step;
  }
  if (!commit && !dsr.delegated() && pipelining && pipelining->DeferWrites) {
    // Applied here means built and accepted; nothing is in the database until the caller has sent
    // the deferred statements. If they fail, the error goes through
    // certifiedWalletTransferBatchWritesFailed.
    step.Kind = certifiedBatchStep::Applied;
    step.Deferred = std::move(*writes);
    return step;
  }
  // Without usage to record, nothing has to happen between the writes and the commit, so both are
  // handed over in one call.
  if (commit && !dsr.delegated()) {
    auto done = tx.commit_after(ctx, *writes);
    if (!done) return writeFailed(std::move(done.error()));
    mark(timings, "cert_apply_money");
  } else {
    auto done = db::exec_pipeline(ctx, conn, *writes, kCertifiedPipeline);
    if (!done) return writeFailed(std::move(done.error()));
    mark(timings, "cert_apply_money");
    if (dsr.delegated()) {
      // Must come after the money writes and before the commit, so that the spend and its usage
      // stand or fall together.
      if (auto st = dsr.recordUsageTx(ctx, tx, createdAtMicros); !st)
        return std::unexpected(batchError(std::move(st.error())));
    }
    if (commit) {
      if (auto st = tx.commit(ctx); !st) return std::unexpected(batchError(std::move(st.error())));
    }
  }
  step.Kind = certifiedBatchStep::Applied;
  return step;
}

// The step for batch k of a group whose lookups were already run for all its batches together. It
// reads their answers from reads, builds the writes and gives them to the run without sending
// them. A refusal here normally leaves the shared transaction usable, so the group can go on with
// its other batches; statementFailed tells of the exception. It is only ever set to true, so the
// caller must start it at false.
platform::Result<certifiedBatchStep> certifiedWalletTransferBatchStepFromGroupReads(
    frame::App& app, const platform::Context& ctx, db::Tx& tx, const certifiedPreparedBatch& p,
    certifiedGroupBatchReads& reads, size_t k, certifiedGroupRun& run, bool cacheStateByCaller,
    bool* statementFailed) {
  const auto begun = std::chrono::steady_clock::now();
  certifiedBatchStep step;
  // As certifiedWalletTransferBatchStepTx reads its lookups' answers, in the same order.
  auto existing = reads.existing(k);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (existing->All) {
    // The one query this step makes itself, and so the one place where it can break the
    // transaction that the group shares.
    auto certificate = certifiedWalletAppliedCertificateTx(ctx, tx, p.Items.front().TxHashHex);
    if (!certificate) {
      // The transaction is aborted: no savepoint holds what the span did.
      *statementFailed = true;
      return std::unexpected(batchError(std::move(certificate.error())));
    }
    step.Kind = certifiedBatchStep::Replayed;
    step.Outcome = replayOutcome(std::move(existing->Stored), std::move(*certificate));
    return step;
  }
  if (existing->Some) return std::unexpected(ledgerIdempotencyConflictError());
  if (auto ok = reads.idempotency(k); !ok) return std::unexpected(std::move(ok.error()));
  auto plan = reads.evaluate(k, run);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The first batch of a run builds on the height the group read; each later one builds on the
  // batch before it, which isn't written yet.
  const std::pair<int64_t, std::string> height = run.nextHeight() ? *run.nextHeight() : reads.tip();
  std::vector<int64_t> createdAtMicros;
  auto writes = appliedBatchWrites(app, p, *plan, height, cacheStateByCaller, step, &createdAtMicros, nullptr);
  if (!writes) return std::unexpected(std::move(writes.error()));
  const auto builtAt = std::chrono::steady_clock::now();
  step.BuildNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(builtAt - begun).count();
  step.WriteStartedAt = builtAt;
  // The arguments read the step's outcome, which appliedBatchWrites has filled in by now, and the
  // writes are given away here.
  run.addBatch(p.Items, *plan, height.first,
               frame::relayString(member(step.Outcome.Certificate, "certificate_hash")), std::move(*writes));
  // Reported only once the batch is in the run. Replayed and refused batches return earlier and
  // must not count as applied for the batches after them.
  reads.applied(k);
  step.Kind = certifiedBatchStep::Applied;
  return step;
}

// Sorts a failure of the write statements. Success means a lost race: the step is now RaceLost,
// holds the error and must not be treated as applied. Any other failure is returned as an error,
// with certificate conflicts made recognisable first.
platform::Status certifiedWalletTransferBatchWritesFailed(certifiedBatchStep& step, platform::Error err) {
  // Another request recorded one of these messages after this one read them:
  // it has committed, and this batch answers as its replay or is refused.
  if (wallets::isSignedMessageUseConflict(err)) {
    step.Kind = certifiedBatchStep::RaceLost;
    step.RaceError = std::move(err);
    // The statements belong to the losing attempt; clearing them keeps a caller from sending them
    // later.
    step.Deferred.clear();
    return {};
  }
  return std::unexpected(batchError(ledgerCertificateConflictFrom(std::move(err))));
}

void certifiedWalletTransferBatchCommitted(frame::App& app, const platform::Context& ctx,
                                           const certifiedPreparedBatch& p, const certifiedBatchStep& step) {
  certifiedMovementCommitted(app, ctx, p.Tables.Outbox, kBatchAppliedEvent, step.RoundID, step.Event,
                             step.LookupNanos, step.BuildNanos, step.WriteStartedAt);
}

// Looks again on the pool, because the transaction that lost is aborted and can read nothing more.
// A replay is the answer if the winner used all the messages; a mixed batch or a failed look-up
// returns its own error; with no use found, the error that ended the race is returned.
platform::Result<certifiedBatchOutcome> certifiedWalletTransferBatchRaceLost(
    frame::App& app, const platform::Context& ctx, platform::Error err, const certifiedPreparedBatch& p) {
  auto replay = signedMessagesFastReplay(app, ctx, p.Items);
  if (replay && *replay) return std::move(**replay);
  if (!replay) return std::unexpected(std::move(replay.error()));
  return std::unexpected(batchError(std::move(err)));
}

// One full attempt: prepare, lock, run the step, commit and announce. It doesn't retry; a
// serialization failure goes back to the caller, which may start over with queued set.
platform::Result<certifiedBatchOutcome> applyCertifiedWalletTransferBatchTimed(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata, frame::stageTimings* timings, bool queued) {
  auto prepared = prepareCertifiedWalletTransferBatch(app, ctx, requests, metadata, timings);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Must stay ahead of everything below, which relies on fields that a replay leaves empty.
  if (prepared->Replay) return std::move(*prepared->Replay);
  std::vector<Statement> leading;
  if (prepared->Tables.Queue) leading.push_back({certifiedWalletQueueLockSQL(queued), {}});

  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(batchError(std::move(conn.error())));
  // A queued attempt takes the wallets' write locks before its snapshot.
  std::optional<walletWriteSessionLocks> locks;
  // Serializable reads from one snapshot, taken at the transaction's first statement, and waiting
  // for a lock later doesn't refresh it. Taken on the session before begin, the locks make the
  // wait end first, so the snapshot includes what the earlier holders committed. Both sides of
  // each transfer are locked, as both balances change.
  if (queued) {
    std::vector<std::string> wallets;
    for (const auto& item : prepared->Items) {
      wallets.push_back(item.Req.FromWalletID);
      wallets.push_back(item.Req.ToWalletID);
    }
    auto taken = walletWriteSessionLocks::take(ctx, *conn, std::move(wallets));
    if (!taken) return std::unexpected(batchError(std::move(taken.error())));
    locks.emplace(std::move(*taken));
  }
  auto tx = conn->begin(ctx, db::TxOptions{db::IsolationLevel::Serializable, false});
  if (!tx) return std::unexpected(batchError(std::move(tx.error())));
  // Passing true makes the step commit by itself, so Applied below means that the money has moved.
  auto step = certifiedWalletTransferBatchStepTx(app, ctx, *tx, *prepared, std::move(leading), true, timings);
  if (!step) return std::unexpected(std::move(step.error()));
  switch (step->Kind) {
    case certifiedBatchStep::Replayed:
      (void)tx->rollback(ctx);
      mark(timings, "cert_commit");
      return std::move(step->Outcome);
    case certifiedBatchStep::RaceLost:
      (void)tx->rollback(ctx);
      // The rollback comes first, so the lost attempt leaves nothing behind when the winner's
      // result is looked up.
      return certifiedWalletTransferBatchRaceLost(app, ctx, std::move(step->RaceError), *prepared);
    case certifiedBatchStep::Applied:
      break;
  }
  // The locks were taken on this connection's session, so they are released before the connection
  // goes back to the pool; otherwise the next user of it would still hold them. Both go before the
  // event work, which needs neither.
  if (locks) locks->release();
  conn->release();
  mark(timings, "cert_commit");
  certifiedWalletTransferBatchCommitted(app, ctx, *prepared, *step);
  mark(timings, "cert_event");
  return std::move(step->Outcome);
}

platform::Result<certifiedBatchOutcome> applyCertifiedWalletTransferBatch(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata) {
  return applyCertifiedWalletTransferBatchTimed(app, ctx, requests, metadata, nullptr);
}

// The apply function is a parameter, so the retry rule is apart from what is retried. Only errors
// that walletLedgerApplyRetryable accepts are tried again, and the last attempt's own result is
// returned, not a separate error for running out.
platform::Result<certifiedBatchOutcome> applyCertifiedWalletTransferBatchWithRetryFunc(
    const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata, const certifiedBatchApplyFunc& apply) {
  for (int attempt = 1;; ++attempt) {
    // A retried attempt queues, so that it cannot lose again to another certified apply.
    auto out = apply(ctx, requests, metadata, attempt > 1);
    if (out) return out;
    // Attempts count from 1, so exactly kWalletLedgerApplyAttempts calls are made at most. A
    // finished context stops the loop without another wait.
    if (!walletLedgerApplyRetryable(out.error()) || ctx.done() || attempt == kWalletLedgerApplyAttempts)
      return out;
    // A false result means the wait did not run to its end, so the last error is returned instead
    // of starting another attempt.
    if (!walletLedgerBackoff(ctx, attempt)) return out;
  }
}

// Goes through the grouped path and passes proceed on; applyCertifiedWalletTransferBatchAlone is
// the path without grouping and takes no such condition.
platform::Result<certifiedBatchOutcome> applyCertifiedWalletTransferBatchWithRetry(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata, const std::function<bool()>& proceed) {
  return applyCertifiedWalletTransferBatchGrouped(app, ctx, requests, metadata, proceed);
}

platform::Result<certifiedBatchOutcome> applyCertifiedWalletTransferBatchAlone(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata) {
  return applyCertifiedWalletTransferBatchWithRetryFunc(
      ctx, requests, metadata,
      [&app](const platform::Context& c, const std::vector<walletTransferRequest>& r,
             const std::vector<WalletLedgerTransferMetadata>& m, bool queued) {
        // Counts each attempt, retries included. Relaxed order is enough, since no other data is
        // published through the counter.
        if (State* s = app.ledger.get()) s->certifiedApplyAttempts.fetch_add(1, std::memory_order_relaxed);
        return applyCertifiedWalletTransferBatchTimed(app, c, r, m, nullptr, queued);
      });
}

// Turns an outcome into the answer, for first applications and replays alike; they differ in
// duplicate_noop. One certificate covers the batch, so its height and hash are repeated in each
// result for readers who take a single one.
Json certifiedWalletTransferBatchResponse(const certifiedBatchOutcome& outcome) {
  const Json& c = outcome.Certificate;
  const Json height = member(c, "ledger_height");
  const Json certificateID = member(c, "certificate_hash");
  Json results = Json::array();
  for (const auto& r : outcome.Results) {
    results.push_back(Json::obj({{"status", "applied"},
                                 {"tx_hash", r.TxID},
                                 {"amount_units", r.AmountUnits},
                                 {"amount", frame::formatUnitsToDecimal9(r.AmountUnits)},
                                 {"from_wallet_id", r.FromWalletID},
                                 {"to_wallet_id", r.ToWalletID},
                                 {"reference_type", r.ReferenceType},
                                 {"reference_id", r.ReferenceID},
                                 {"ledger_height", height},
                                 {"certificate_id", certificateID},
                                 {"duplicate_noop", outcome.Duplicate},
                                 {"money_path", "certified_apply"},
                                 {"transfer_status", r.Status}}));
  }
  return Json::obj({{"ok", true},
                    {"status", "ok_final"},
                    {"operation_id", member(c, "intent_id")},
                    {"finality", "certified"},
                    {"money_path", "certified_apply"},
                    {"ledger_height", height},
                    {"certificate_id", certificateID},
                    {"certificate", c},
                    {"results", std::move(results)},
                    {"replay_protected", true},
                    {"duplicate_noop", outcome.Duplicate}});
}

// Checks that the ledger can work at all before any transfer is prepared, and turns each failure
// into a refusal payload. Missing tables are named in the refusal, so an operator can see what
// isn't ready.
std::expected<Json, walletLedgerErrorPayload> executeCertifiedWalletTransferBatch(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata, const std::function<bool()>& proceed) {
  if (!app.hotPool())
    return std::unexpected(
        walletLedgerRefusal(503, "LEDGER_BACKEND_UNAVAILABLE", "ledger backend is unavailable"));
  auto missing = certifiedWalletMissingTablesChecked(app, ctx);
  if (!missing) return std::unexpected(walletLedgerApplyErrorPayload(missing.error()));
  if (!missing->empty())
    return std::unexpected(walletLedgerRefusal(503, "LEDGER_BACKEND_UNAVAILABLE",
                                               "certified ledger tables are not ready",
                                               Json::obj({{"missing_tables", textList(*missing)}})));
  auto applied = applyCertifiedWalletTransferBatchWithRetry(app, ctx, requests, metadata, proceed);
  if (!applied) {
    // Delegated spend refusals have a payload of their own and must be tried first; the general
    // conversion takes any error and would hide them.
    if (auto refusal = certifiedBatchDSRRefusalPayload(applied.error())) return std::unexpected(*refusal);
    return std::unexpected(walletLedgerApplyErrorPayload(applied.error()));
  }
  return certifiedWalletTransferBatchResponse(*applied);
}

namespace {

// Items that carry one signed message (in another encoding of its signature,
// or signed again) are one transfer: the first is applied, the others answer
// as its duplicates.
struct signedOnceBatch {
  // Requests and Metadata run in parallel: the entry at one index belongs to the same kept item in
  // both, and add is what keeps them so.
  std::vector<walletTransferRequest> Requests;
  std::vector<WalletLedgerTransferMetadata> Metadata;
  std::vector<size_t> Repeats;  // for each repeated item, the kept item it repeats
  // From a message's seed to its index in Requests. Items without a signed message are not
  // entered, as nothing shows that two of them are the same.
  std::map<std::string, size_t> Kept;

  // Messages X, Y, X give Requests for the first X and for Y, Kept with X at 0 and Y at 1, and
  // Repeats with the single entry 0. The iterator is read only for a repeat, so end() is harmless
  // for unsigned items. The index given to emplace is the size before the push, which is where the
  // item then lands.
  void add(const walletTransferRequest& r, WalletLedgerTransferMetadata m) {
    auto [it, fresh] = m.SignedMessage.empty()
                           ? std::pair{Kept.end(), true}
                           : Kept.emplace(wallets::signedMessageSeed(m.SignedMessage), Requests.size());
    if (!fresh) {
      Repeats.push_back(it->second);
      return;
    }
    Requests.push_back(r);
    Metadata.push_back(std::move(m));
  }

  // The results follow the batch order; a repeated item's result is a copy of
  // the one of the item it repeats.
  Json withRepeats(Json answer) const {
    if (Repeats.empty()) return answer;
    // The results follow the order of the prepared batch, not that of Requests, so the same
    // preparation is made again to learn where each kept item went.
    auto order = certifiedWalletPrepareBatch(Requests, Metadata);
    Json& results = answer["results"];
    // Without a result for each kept item the positions can't be trusted to match, and the answer
    // is returned without the copies.
    if (!order || !results.is_array() || results.as_array().size() != order->size()) return answer;
    std::vector<size_t> positionOf(order->size());
    // Turns the order round, from kept index to result position. If Requests A, B were prepared as
    // B, A, then positionOf is 1 for A and 0 for B, and a repeat of A copies the result at 1.
    for (size_t p = 0; p < order->size(); ++p) positionOf[(*order)[p].Index] = p;
    for (size_t keptAt : Repeats) {
      // Cloned before the push, which may move the array's elements. The copies go to the end, so
      // the positions computed above stay valid.
      Json copy = frame::cloneMap(results.as_array()[positionOf[keptAt]]);
      copy["duplicate_noop"] = true;
      results.push_back(std::move(copy));
    }
    return answer;
  }
};

}  // namespace

// Checks signatures, folds repeated messages and applies what is left. Each request goes through
// the signature check, repeated ones too, before any is folded away, and the signature verdict has
// precedence over whatever the ledger answered.
std::expected<Json, walletLedgerErrorPayload> executePublicWalletTransferBatch(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    int64_t nowMicro) {
  walletTransferBatchSignatureCheck signatures(app, ctx);
  signedOnceBatch batch;
  batch.Metadata.reserve(requests.size());
  for (const auto& r : requests) {
    auto m = signatures.add(r, nowMicro);
    if (!m) {
      // An earlier item's signature was checked before this item's turn.
      if (const auto& refused = signatures.verdict()) return std::unexpected(*refused);
      return std::unexpected(std::move(m.error()));
    }
    batch.add(r, std::move(*m));
  }
  // lattix verifies while the batch is prepared; its verdict still comes
  // first: nothing is queued, applied or answered before it holds, and a
  // refusal is the answer whatever came after it.
  signatures.start();
  // Handed down as proceed, so the apply path can ask whether the signatures hold before it acts.
  auto verdictHolds = [&signatures] { return !signatures.verdict(); };
  // A placeholder to let the two branches assign; one of them always replaces it.
  std::expected<Json, walletLedgerErrorPayload> answer = std::unexpected(walletLedgerErrorPayload{});
  if (auto refusal = publicMoneyPathRefusal(app, ctx))
    answer = std::unexpected(std::move(*refusal));
  else
    answer = executeCertifiedWalletTransferBatch(app, ctx, batch.Requests, batch.Metadata, verdictHolds);
  // Asked again here because an answer can arise without proceed being consulted, for example when
  // the money path itself is refused.
  if (const auto& refused = signatures.verdict()) return std::unexpected(*refused);
  if (!answer) return answer;
  return batch.withRepeats(std::move(*answer));
}

// Tells whether signed requests were already applied, and applies nothing. No value covers several
// cases: new messages, a mixed batch, requests that can't be prepared and a failed look-up.
// Callers may therefore not take it as proof that the batch is new.
std::optional<Json> appliedSignedTransferBatchReplay(frame::App& app, const platform::Context& ctx,
                                                     const std::vector<walletTransferRequest>& requests) {
  signedOnceBatch batch;
  for (const auto& r : requests) batch.add(r, walletTransferSignedIdentity(r));
  auto items = certifiedWalletPrepareBatch(batch.Requests, batch.Metadata);
  if (!items) return std::nullopt;
  auto replay = signedMessagesFastReplay(app, ctx, *items);
  if (!replay || !*replay) return std::nullopt;
  // Folded and unfolded as in executePublicWalletTransferBatch, so a batch with repeated messages
  // gets as many results as it has requests here too.
  return batch.withRepeats(certifiedWalletTransferBatchResponse(**replay));
}

}  // namespace meshd::ledger
