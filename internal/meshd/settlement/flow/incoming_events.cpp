// Settlement events of peer relays: their batches, certificates and apply
// outcomes, and their fast read settlements, each applied idempotently.
#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/ledger/settlement_transfer.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/settlement/flow/flow_internal.h"
#include "meshd/settlement/settlement.h"
#include "platform/db/tx.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace meshd::settlement {

namespace db = platform::db;
using frame::BigInt;
using frame::member;

namespace {

// Applies settlement events that arrive as JSON to the relay's own database tables.
// applyOwnedSettlementEvent looks at event_type and hands the payload to the matching handler. A
// batch moves from proposed to certified to applied through three separate events, which meet in
// the settlement_batches row keyed by batch_id. Proposals must match their own hash and
// certificates must carry enough proven votes, unless that proof is lifted, before anything is
// written. The applied event moves no money itself; it marks items whose transfer is already in
// the ledger table. Handlers return true once their writes went through and false when the event
// was refused or the database failed.
const platform::json::Array& itemsOf(const Json& payload) {
  static const platform::json::Array kNone;
  const Json& items = member(payload, "items");
  return items.is_array() ? items.as_array() : kNone;
}

// The proposal's hash over its own items, as the proposer computed it.
bool proposalHashHolds(const Json& payload, std::string_view batchID, std::string_view batchHash) {
  // The hash input is rebuilt from the payload: batch id, height, the item ids in payload order,
  // the sum of the amounts as decimal text, and the previous settlement hash. Two items a and b
  // worth 5 and 7 give the ids [a, b] and the total "12". Sorting or dropping ids here would
  // change the result and make good proposals fail.
  std::vector<std::string> ids;
  BigInt total = 0;
  for (const Json& e : itemsOf(payload)) {
    ids.push_back(settlementText(e, "item_id"));
    total += frame::financeBig(settlementText(e, "amount_units"));
  }
  auto hash = settlementBatchHash(batchID, frame::relayInt(member(payload, "batch_height")), ids, total.str(),
                                  settlementText(payload, "prev_settlement_hash"));
  // A hash that could not be computed counts as a mismatch, so the proposal is refused.
  return hash && *hash == batchHash;
}

}  // namespace

// Stores a proposed batch and its items. The hash check runs before a connection is taken, so a
// refused proposal costs no database work. Receiving the same proposal again refreshes the batch
// row and its items instead of adding new ones.
bool applySettlementBatchEvent(frame::App& app, const platform::Context& ctx, const Json& payload) {
  const std::string batchID = settlementText(payload, "batch_id");
  if (batchID.empty()) return false;
  const std::string batchHash = settlementText(payload, "batch_hash");
  // A proposal that does not hash to its own items could carry items nobody
  // voted on.
  if (!proposalHashHolds(payload, batchID, batchHash)) {
    platform::log::warn("settlement batch event refused: batch hash does not cover its items",
                        {{"batch_id", batchID}});
    return false;
  }
  // The CASE in the upsert keeps a later status when a proposal arrives late or twice: a batch
  // already 'certified' stays 'certified', while other statuses go back to 'proposed'.
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return false;
  // A known batch with another hash is another batch under a reused id: refused.
  auto upserted = conn->query(
      ctx,
      "INSERT INTO settlement_batches (batch_id, batch_height, config_epoch, membership_epoch, batch_hash,"
      " prev_settlement_hash, proposer_peer_id, item_count, total_value_units, payload, status)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::numeric, $10::jsonb, 'proposed')"
      " ON CONFLICT (batch_id) DO UPDATE SET item_count = EXCLUDED.item_count,"
      " total_value_units = EXCLUDED.total_value_units, payload = EXCLUDED.payload, updated_at = now(),"
      " status = CASE WHEN settlement_batches.status IN ('certified', 'applied', 'applied_with_rejections')"
      " THEN settlement_batches.status ELSE 'proposed' END"
      " WHERE settlement_batches.batch_hash = EXCLUDED.batch_hash RETURNING 1",
      {batchID, frame::relayInt(member(payload, "batch_height")),
       frame::relayInt(member(payload, "config_epoch")), frame::relayInt(member(payload, "membership_epoch")),
       batchHash, textOrNullParam(settlementText(payload, "prev_settlement_hash")),
       textOrNullParam(settlementText(payload, "proposer_peer_id")),
       frame::relayInt(member(payload, "item_count")),
       frame::normalizeIntegerString(settlementText(payload, "total_value_units")), dumpJSON(payload)});
  if (!upserted) return false;
  // The WHERE on the conflict branch makes PostgreSQL skip the update when the stored hash
  // differs, and then RETURNING yields no row. An empty result is therefore the sign of a hash
  // clash, not of a database error, which was handled above.
  if (upserted->empty()) {
    platform::log::warn("settlement batch event refused: the batch id is known with another hash",
                        {{"batch_id", batchID}});
    return false;
  }
  // On a known item_id the statement replaces the batch id and payload but leaves the item's
  // status alone, so an item already marked 'applied' is not set back to 'proposed' by a repeated
  // proposal.
  for (const Json& item : itemsOf(payload)) {
    std::string op = settlementText(item, "operation_type");
    if (op.empty()) op = "unknown";
    std::string hash = settlementText(item, "payload_hash");
    // An item without its own payload_hash gets one derived from the whole item, not just from its
    // inner payload.
    if (hash.empty()) hash = frame::stablePayloadID("settlement_payload", item).value_or("");
    // An absent inner payload is stored as an empty JSON object, because the parameter is cast to
    // jsonb and has to be valid JSON text.
    const Json& inner = member(item, "payload");
    (void)conn->exec(
        ctx,
        "INSERT INTO settlement_batch_items (item_id, batch_id, wallet_id, receiver_wallet_id, "
        "operation_type,"
        " operation_id, ticket_id, billing_nonce_id, amount_units, payload_hash, payload, status)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::numeric, $10, $11::jsonb, 'proposed')"
        " ON CONFLICT (item_id) DO UPDATE SET batch_id = EXCLUDED.batch_id, payload = EXCLUDED.payload,"
        " updated_at = now()",
        {settlementText(item, "item_id"), batchID, settlementText(item, "wallet_id"),
         textOrNullParam(settlementText(item, "receiver_wallet_id")), op,
         textOrNullParam(settlementText(item, "operation_id")),
         textOrNullParam(settlementText(item, "ticket_id")),
         textOrNullParam(settlementText(item, "billing_nonce_id")),
         frame::normalizeIntegerString(settlementText(item, "amount_units")), hash,
         inner.is_null() ? std::string("{}") : dumpJSON(inner)});
  }
  return true;
}

// Records the certificate of a batch and marks the batch certified. Both the batch id and the
// settlement hash are required. Unless peer proofs are lifted, the votes are checked first and
// counted against the threshold; the database is written after that.
bool applySettlementCertificateEvent(frame::App& app, const platform::Context& ctx, const Json& payload) {
  const std::string batchID = settlementText(payload, "batch_id");
  const std::string settlementHash = settlementText(payload, "settlement_hash");
  if (batchID.empty() || settlementHash.empty()) return false;
  const std::string batchHash = settlementText(payload, "batch_hash");
  const bool lifted = settlementPeerProofsLifted(app, ctx, "settlement certificate event");
  if (!lifted) {
    std::vector<settlementVoteCandidate> candidates;
    const Json& votes = member(payload, "votes");
    if (votes.is_array())
      for (const Json& v : votes.as_array()) candidates.push_back({v, false});
    int64_t required = settlementThreshold(app, ctx);
    // The threshold in the payload can raise the local requirement but not lower it. With a local
    // threshold of 3, a payload saying 2 still needs 3 approvals, and one saying 5 needs 5.
    if (int64_t given = frame::relayInt(member(payload, "threshold")); given > required) required = given;
    auto proven = provenSettlementApprovals(app, ctx, batchID, batchHash, candidates, false);
    // What counts is the number of approvals that were proven for this batch id and batch hash,
    // not the number of votes listed or the payload's signer_count. A payload without a votes
    // array leaves no candidates from the event.
    if (static_cast<int64_t>(proven.size()) < required) {
      platform::log::warn("settlement certificate event refused: not enough proven approvals",
                          {{"batch_id", batchID}});
      return false;
    }
  }
  std::string certificateID = settlementText(payload, "certificate_id");
  // A missing certificate id is derived from the settlement hash, so the same certificate
  // delivered twice gets the same id. If the batch already has a certificate row, the upsert keeps
  // that row's id.
  if (certificateID.empty())
    certificateID =
        frame::stablePayloadID("settlement_cert", Json::obj({{"settlement_hash", settlementHash}}))
            .value_or("");
  const Json& votes = member(payload, "votes");
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return false;
  // The certificate row and the batch status change in one transaction, so a batch is not shown as
  // certified by this event without its certificate being stored.
  auto tx = db::Tx::begin(ctx, *conn);
  if (!tx) return false;
  auto cert = tx->exec(
      ctx,
      "INSERT INTO settlement_certificates (certificate_id, batch_id, batch_height, batch_hash, "
      "settlement_hash,"
      " threshold, signer_count, votes, certificate, status)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8::jsonb, $9::jsonb, 'certified')"
      " ON CONFLICT (batch_id) DO UPDATE SET settlement_hash = EXCLUDED.settlement_hash,"
      " threshold = EXCLUDED.threshold, signer_count = EXCLUDED.signer_count, votes = EXCLUDED.votes,"
      " certificate = EXCLUDED.certificate, status = 'certified'",
      {certificateID, batchID, frame::relayInt(member(payload, "batch_height")), batchHash, settlementHash,
       frame::relayInt(member(payload, "threshold")), frame::relayInt(member(payload, "signer_count")),
       votes.is_null() ? std::string("{}") : dumpJSON(votes), dumpJSON(payload)});
  if (!cert) return false;
  auto batch = tx->exec(ctx,
                        "UPDATE settlement_batches SET status = 'certified', certificate_hash = $2,"
                        " updated_at = now() WHERE batch_id = $1",
                        {batchID, settlementHash});
  if (!batch) return false;
  return tx->commit(ctx).has_value();
}

// Projects one fast read settlement. The payload has to pass three gates in order: its shape is
// projectable, a row can be built from it, and that row is proven. The writes then share one
// transaction, and a failed projection returns before the commit.
bool applyReadNonceFastSettlementEvent(frame::App& app, const platform::Context& ctx, const Json& payload) {
  if (!app.hotPool() || !readNonceFastSettlementEventCanProject(payload)) return false;
  auto row = readNonceFastSettlementRowFromPayload(payload);
  if (!row) return false;
  if (!readNonceFastSettlementProven(app, ctx, *row))
    return false;
  // The projection is told whether the transfer table exists, since the schema may not have it.
  const bool transfers = frame::explorerTableExists(app, ctx, "wallet_ledger_transfers");
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return false;
  auto tx = db::Tx::begin(ctx, *conn);
  if (!tx) return false;
  if (auto st = projectReadNonceFastSettlementTx(ctx, *tx, *row, transfers); !st) {
    platform::log::warn("read nonce fast settlement projection failed",
                        {{"nonce_id", row->NonceID}, {"error", st.error()}});
    return false;
  }
  return tx->commit(ctx).has_value();
}

// The result has three states: nullopt means the event type is not handled here and the caller may
// offer it elsewhere, false means it belongs here but was not applied, and true means it was
// applied.
std::optional<bool> applyOwnedSettlementEvent(frame::App& app, const platform::Context& ctx,
                                              const Json& payload) {
  const std::string type = settlementText(payload, "event_type");
  const bool batchType = type == "settlement_batch_proposed" || type == "settlement_batch_certified" ||
                         type == "settlement_batch_applied";
  if (!batchType && type != kReadNonceFastEvent) return std::nullopt;
  if (!app.hotPool()) return false;
  if (type == kReadNonceFastEvent) return applyReadNonceFastSettlementEvent(app, ctx, payload);
  // The check for settlement_batches comes after the fast read branch, because that branch does
  // not go through the batch tables.
  if (!frame::explorerTableExists(app, ctx, "settlement_batches")) return false;
  if (type == "settlement_batch_proposed") return applySettlementBatchEvent(app, ctx, payload);
  if (type == "settlement_batch_certified") return applySettlementCertificateEvent(app, ctx, payload);
  return applySettlementAppliedEvent(app, ctx, payload);
}

// Sets the batch to the reported status, or 'applied' if none is given, then marks those items
// whose transfer this ledger holds. Both updates commit together.
bool applySettlementAppliedEvent(frame::App& app, const platform::Context& ctx, const Json& payload) {
  const std::string batchID = settlementText(payload, "batch_id");
  std::string status = settlementText(payload, "status");
  if (status.empty()) status = "applied";
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return false;
  auto tx = db::Tx::begin(ctx, *conn);
  if (!tx) return false;
  if (!tx->exec(ctx, "UPDATE settlement_batches SET status = $2, updated_at = now() WHERE batch_id = $1",
                {batchID, status}))
    return false;
  // The money of an item reached this ledger by its own certified transfer
  // (checked against the settlement certificate held here), never by this
  // event: an item counts as applied here once this ledger holds that transfer.
  const std::string prefix(ledger::settlementItemLedgerKey(""));
  // The lookup key is the prefix followed by the item id, so it finds transfers only while ledger
  // keys are built in that form. The CTE returns the tickets of items changed by this run, and
  // just those tickets are updated. With items a and b and a transfer for a alone, a and its
  // ticket become applied and b stays as it was; a later delivery skips a and can pick up b.
  if (!tx->exec(ctx,
                "WITH moved AS (UPDATE settlement_batch_items i SET status = 'applied', rejection_reason = NULL,"
                " updated_at = now() WHERE i.batch_id = $1 AND i.status <> 'applied' AND EXISTS ("
                " SELECT 1 FROM wallet_ledger_transfers t WHERE t.idempotency_key = $2 || i.item_id)"
                " RETURNING i.ticket_id)"
                " UPDATE wallet_spend_tickets s SET settlement_status = 'applied', settlement_batch_id = $1,"
                " settlement_hash = $3, updated_at = now() FROM moved WHERE s.ticket_id = moved.ticket_id",
                {batchID, prefix, settlementText(payload, "settlement_hash")}))
    return false;
  return tx->commit(ctx).has_value();
}

}  // namespace meshd::settlement
