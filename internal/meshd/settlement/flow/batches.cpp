// Batch proposal, the relays' votes and certification.
#include <set>

#include "meshd/chain/network_config.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/settlement/flow/flow_internal.h"
#include "meshd/settlement/settlement.h"
#include "platform/db/tx.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::settlement {

namespace db = platform::db;
using frame::member;

namespace {

// Groups pending items into a hashed batch, then turns the relays' approvals of that hash into a
// certificate. Proposing claims items, fixes their order and total, and links to the latest
// certificate's hash; certifying gathers stored and supplied votes, counts the proven ones against
// the threshold and moves batch, items, tickets and operations to certified. The apply recomputes
// the same hash, so the ids, their order, the total and the previous hash must stay as hashed
// here. Both steps queue an event inside their transaction when the outbox table exists, and
// otherwise persist it after the commit.
Json objectOrEmpty(std::string_view text) {
  auto v = platform::json::parse(text);
  return v && v->is_object() ? *v : Json::object();
}

}  // namespace

// Reads columns by position, so the select list in kSettlementItemColumns and the indexes here
// must change together; both the proposal and the apply depend on it.
std::optional<settlementItem> readSettlementItem(const db::Row& r) {
  // The item id, payer and amount are required, and a row lacking one gives nullopt, which callers
  // skip. The other columns are not checked for NULL here: a missing receiver, for instance, is
  // left for the apply to reject.
  if (r.columns() < 10 || r.is_null(0) || r.is_null(1) || r.is_null(7)) return std::nullopt;
  settlementItem it;
  it.ItemID = std::string(r.text(0));
  it.WalletID = std::string(r.text(1));
  it.ReceiverWalletID = std::string(r.text(2));
  it.OperationType = std::string(r.text(3));
  it.OperationID = std::string(r.text(4));
  it.TicketID = std::string(r.text(5));
  it.BillingNonceID = std::string(r.text(6));
  it.AmountUnits = std::string(r.text(7));
  it.PayloadHash = std::string(r.text(8));
  it.Payload = std::string(r.text(9));
  return it;
}

// Gives the full items for the proposal event, in the order of the batch, where the stored batch
// payload holds just their ids.
Json settlementItemsForEvent(const std::vector<settlementItem>& items) {
  Json out = Json::array();
  // Blank optional ids go out as JSON null, so that a receiver can tell an absent operation,
  // ticket or nonce from a real value.
  auto nullable = [](std::string_view s) {
    std::string_view t = frame::trimSpace(s);
    return t.empty() ? Json() : Json(std::string(t));
  };
  for (const auto& it : items) {
    // The amount is normalized before it is sent, and the payload is embedded as an object rather
    // than as quoted text; a payload that is not a JSON object becomes an empty one.
    out.push_back(Json::obj({{"item_id", it.ItemID},
                             {"wallet_id", it.WalletID},
                             {"receiver_wallet_id", it.ReceiverWalletID},
                             {"operation_type", it.OperationType},
                             {"operation_id", nullable(it.OperationID)},
                             {"ticket_id", nullable(it.TicketID)},
                             {"billing_nonce_id", nullable(it.BillingNonceID)},
                             {"amount_units", frame::normalizeIntegerString(it.AmountUnits)},
                             {"payload_hash", it.PayloadHash},
                             {"payload", objectOrEmpty(it.Payload)}}));
  }
  return out;
}

// Shared by the proposal and the apply's check, which must get the same result from the same
// batch. Changing a key, a value's type or the label makes batches already stored fail that check.
platform::Result<std::string> settlementBatchHash(std::string_view batchID, int64_t height,
                                                  const std::vector<std::string>& itemIDs,
                                                  std::string_view totalUnits, std::string_view prev) {
  // The ids go into an array, so their order is part of the hash: a, b and b, a give different
  // batches.
  Json ids = Json::array();
  for (const auto& id : itemIDs) ids.push_back(id);
  return frame::stablePayloadID("settlement_batch_hash", Json::obj({{"batch_id", batchID},
                                                                    {"height", height},
                                                                    {"items", std::move(ids)},
                                                                    {"total", totalUnits},
                                                                    {"prev", prev}}));
}

// Returns true when the event was queued with the caller's changes, false when there is no outbox
// table, and an error when the lookup or the write fails. On false the caller must persist the
// event itself once it has committed.
platform::Result<bool> settlementEventOutboxInTx(const platform::Context& ctx, db::Tx& tx,
                                                 std::string_view eventType, std::string_view batchID,
                                                 std::string_view state, const Json& payload) {
  auto exists = frame::tableExistsTx(ctx, tx, "relay_outbox");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return false;
  if (auto st = persistSettlementEventOutboxTx(ctx, tx, eventType, batchID, state, payload); !st)
    return std::unexpected(std::move(st.error()));
  return true;
}

// Claims the oldest pending items, up to the batch limit, and writes them as one proposed batch.
// The id, the hash, the batch row, the item marks and the event build on one another in that
// order.
platform::Result<Json> createSettlementBatch(frame::App& app, const platform::Context& ctx,
                                             std::string_view proposerPeerID, const Json& request) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  const int64_t limit = settlementBatchLimit(app, ctx);
  // The epochs are read before the transaction opens and are stored with the batch and sent in the
  // event, but they are not part of the batch hash.
  const Json config = chain::activeNetworkConfig(app, ctx);
  const int64_t configEpoch = frame::relayInt(member(config, "config_epoch"));
  const int64_t membershipEpoch = frame::relayInt(member(member(config, "membership"), "membership_epoch"));

  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = db::Tx::begin(ctx, *conn, {.isolation = db::IsolationLevel::Serializable});
  if (!tx) return std::unexpected(std::move(tx.error()));

  // The row locks hold the items until this transaction ends, and SKIP LOCKED lets a concurrent
  // proposal take other items instead of waiting. Ordering by item_id after created_at settles
  // ties.
  auto rows = tx->query(ctx,
                        std::string("SELECT ") + std::string(kSettlementItemColumns) +
                            " FROM settlement_batch_items WHERE status = 'pending'"
                            " ORDER BY created_at, item_id LIMIT $1 FOR UPDATE SKIP LOCKED",
                        {limit});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<settlementItem> items;
  frame::BigInt total = 0;
  for (auto r : *rows) {
    auto it = readSettlementItem(r);
    // A skipped row adds nothing to the total or the id list, and since the update further down
    // goes by that list, it stays pending.
    if (!it) continue;
    total += frame::financeBig(it->AmountUnits);
    items.push_back(std::move(*it));
  }
  // Returns without a commit, as nothing has been written. An empty batch would use up a height
  // for no items.
  if (items.empty()) return Json::obj({{"ok", true}, {"status", "empty"}, {"item_count", 0}});

  // The first batch gets height 1, and after a highest height of 7 the next is 8. Serializable
  // isolation keeps two concurrent proposals that both read 7 from both committing height 8.
  auto top = tx->query(ctx, "SELECT COALESCE(max(batch_height), 0) + 1 FROM settlement_batches");
  if (!top) return std::unexpected(std::move(top.error()));
  auto height = (*top)[0].get<int64_t>(0);
  if (!height) return std::unexpected(std::move(height.error()));
  // Links to the latest certificate and not to the latest batch: if batch 6 is certified and 7 is
  // still open, batch 8 carries the hash of 6. It stays empty while no certificate exists.
  std::string prev;
  if (auto p = tx->query(
          ctx, "SELECT settlement_hash FROM settlement_certificates ORDER BY batch_height DESC LIMIT 1");
      p && !p->empty())
    prev = std::string((*p)[0].text(0));
  // A failed read above aborted the transaction: the insert below reports it.

  std::vector<std::string> ids;
  // The same ids in the same order in two forms: the vector feeds the batch hash and the SQL
  // array, the JSON list feeds the derived id and the stored payload.
  Json idList = Json::array();
  for (const auto& it : items) {
    ids.push_back(it.ItemID);
    idList.push_back(it.ItemID);
  }
  // One text form of the total serves the hash, the batch row, the event and the reply, so they
  // cannot differ in formatting.
  const std::string totalText = total.str();
  std::string batchID = frame::firstPayloadString(request, {"batch_id"});
  // A caller may name the batch. Otherwise the id follows from height, items and previous hash, so
  // the same content at the same height gives the same id.
  if (frame::trimSpace(batchID).empty()) {
    auto id = frame::stablePayloadID("settlement_batch",
                                     Json::obj({{"height", *height}, {"items", idList}, {"prev", prev}}));
    if (!id) return std::unexpected(std::move(id.error()));
    batchID = *id;
  }
  // Has to come after the id is settled, because the id is part of what is hashed.
  auto batchHash = settlementBatchHash(batchID, *height, ids, totalText, prev);
  if (!batchHash) return std::unexpected(std::move(batchHash.error()));

  // The apply reads its list of certified ids back from the items key here, so that key and its
  // order must not change after the hash is taken.
  const Json batchPayload =
      Json::obj({{"items", idList}, {"requested_by", frame::cloneMap(request)}, {"status", "proposed"}});
  // The total is passed as text and cast to numeric, which keeps sums that would not fit in 64
  // bits.
  auto inserted = tx->exec(
      ctx,
      "INSERT INTO settlement_batches (batch_id, batch_height, config_epoch, membership_epoch, batch_hash,"
      " prev_settlement_hash, proposer_peer_id, item_count, total_value_units, payload, status)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::numeric, $10::jsonb, 'proposed')",
      {batchID, *height, configEpoch, membershipEpoch, *batchHash, textOrNullParam(prev),
       std::string(proposerPeerID), static_cast<int64_t>(items.size()), totalText, dumpJSON(batchPayload)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  const db::Param idArray = db::textArray(ids);
  // Leaving pending is what keeps the next proposal from choosing these items again once the locks
  // are gone.
  if (auto up =
          tx->exec(ctx,
                   "UPDATE settlement_batch_items SET batch_id = $1, status = 'proposed', updated_at = now()"
                   " WHERE item_id = ANY($2::text[])",
                   {batchID, idArray});
      !up)
    return std::unexpected(std::move(up.error()));
  // Follows the items to the operations behind them; items without an operation are passed over.
  // Tickets are not touched until certification.
  if (auto up = tx->exec(ctx,
                         "UPDATE relay_operations SET lifecycle_state = 'proposed', updated_at = now()"
                         " WHERE operation_id IN (SELECT operation_id FROM settlement_batch_items"
                         " WHERE item_id = ANY($1::text[]) AND operation_id IS NOT NULL)",
                         {idArray});
      !up)
    return std::unexpected(std::move(up.error()));

  const Json event = Json::obj({{"event_type", "settlement_batch_proposed"},
                                {"batch_id", batchID},
                                {"batch_height", *height},
                                {"batch_hash", *batchHash},
                                {"prev_settlement_hash", prev},
                                {"proposer_peer_id", std::string(proposerPeerID)},
                                {"config_epoch", configEpoch},
                                {"membership_epoch", membershipEpoch},
                                {"item_count", static_cast<int64_t>(items.size())},
                                {"total_value_units", totalText},
                                {"items", settlementItemsForEvent(items)}});
  // Last write before the commit, so a failure to queue the event also undoes the batch and leaves
  // its items pending.
  auto inTx = settlementEventOutboxInTx(ctx, *tx, "settlement_batch_proposed", batchID, "proposed", event);
  if (!inTx) return std::unexpected(std::move(inTx.error()));
  if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()));
  // The proposal is already committed, so a failure to persist the event is ignored and does not
  // turn the reply into an error.
  if (!*inTx) (void)persistSettlementEvent(app, ctx, "settlement_batch_proposed", batchID, "proposed", event);

  return Json::obj({{"ok", true},
                    {"status", "proposed"},
                    {"batch_id", batchID},
                    {"batch_height", *height},
                    {"batch_hash", *batchHash},
                    {"item_count", static_cast<int64_t>(items.size())},
                    {"total_value_units", totalText},
                    {"total_value", frame::formatUnitsToDecimal9(totalText)}});
}

// Works in two stages: it first reads the batch and its votes on one connection, then checks the
// approvals, and opens a transaction for the writes once the quorum is met. A missing quorum
// therefore changes nothing.
platform::Result<Json> certifySettlementBatch(frame::App& app, const platform::Context& ctx,
                                              const Json& request) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  const std::string batchIDArg = frame::firstPayloadString(request, {"batch_id"});
  const std::string heightArg = frame::firstPayloadString(request, {"batch_height", "height"});
  // When set, stored votes are not filtered by batch hash below, and the flag is handed on to the
  // approval count.
  const bool lifted = settlementPeerProofsLifted(app, ctx, "settlement certification");

  std::string batchID, batchHash;
  int64_t height = 0;
  std::vector<settlementVoteCandidate> candidates;
  {
    // The inner block limits this connection to the reads, so it is not held while the approvals
    // are checked or when another is acquired for the writes.
    auto conn = pool->acquire(ctx);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // Without an id or height the highest batch still proposed or voting is chosen. A batch named
    // by either is found in any status, so one already certified can be certified again, for
    // example with more votes.
    auto rows = conn->query(ctx,
                            "SELECT batch_id, batch_height, batch_hash FROM settlement_batches WHERE"
                            " ($1 <> '' AND batch_id = $1) OR ($2 <> '' AND batch_height::text = $2)"
                            " OR ($1 = '' AND $2 = '' AND status IN ('proposed', 'voting'))"
                            " ORDER BY batch_height DESC LIMIT 1",
                            {batchIDArg, heightArg});
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return platform::fail(platform::ErrorCode::NotFound, std::string(kNoRows));
    batchID = std::string((*rows)[0].text(0));
    height = (*rows)[0].get<int64_t>(1).value_or(0);
    batchHash = std::string((*rows)[0].text(2));

    auto votes = conn->query(ctx,
                             "SELECT peer_id, vote, COALESCE(signature, ''), payload::text"
                             " FROM settlement_batch_votes WHERE batch_id = $1 AND vote = 'approve'"
                             " ORDER BY peer_id",
                             {batchID});
    // A failed read of the stored votes is not an error in itself: the votes in the request may
    // still reach the threshold, and if they do not, the quorum check refuses.
    if (votes) {
      for (auto v : *votes) {
        Json payload = objectOrEmpty(v.text(3));
        // A vote signed for another content of the batch does not approve this one.
        if (!lifted && settlementText(payload, "batch_hash") != batchHash) continue;
        std::string sig(v.text(2));
        // The flag records where a vote came from: true for one read from the votes table, false
        // for one supplied in the request.
        candidates.push_back({Json::obj({{"peer_id", std::string(v.text(0))},
                                         {"vote", std::string(v.text(1))},
                                         {"signature", sig.empty() ? Json() : Json(sig)},
                                         {"payload", std::move(payload)}}),
                              true});
      }
    }
  }
  // An absent or empty votes array falls back to signatures. Votes supplied here are added to the
  // stored ones and do not replace them.
  const Json* given = &member(request, "votes");
  if (!given->is_array() || given->as_array().empty()) given = &member(request, "signatures");
  if (given->is_array())
    for (const Json& e : given->as_array()) candidates.push_back({e, false});

  const std::vector<Json> counted =
      provenSettlementApprovals(app, ctx, batchID, batchHash, candidates, lifted);
  int64_t threshold = settlementThreshold(app, ctx);
  // A request can raise the threshold but not lower it: with a setting of 3, asking for 5 requires
  // 5, while asking for 1 still requires 3.
  if (int64_t asked = frame::relayInt(member(request, "threshold")); asked > threshold) threshold = asked;
  // Compares the approvals that came back as proven, not the candidates: five candidates with two
  // proven miss a threshold of 3.
  if (static_cast<int64_t>(counted.size()) < threshold)
    return platform::fail(platform::ErrorCode::Conflict, "settlement_quorum_missing");

  Json voteList = Json::array();
  for (const auto& v : counted) voteList.push_back(v);
  // Covers the votes and the threshold as well as the batch, so certifying the same batch with
  // another set of votes gives another settlement hash. Later batches link to this value and the
  // apply log id is derived from it.
  auto settlementHash = frame::stablePayloadID("settlement_certificate", Json::obj({{"batch_id", batchID},
                                                                                    {"batch_height", height},
                                                                                    {"batch_hash", batchHash},
                                                                                    {"threshold", threshold},
                                                                                    {"votes", voteList}}));
  if (!settlementHash) return std::unexpected(std::move(settlementHash.error()));
  auto certificateID =
      frame::stablePayloadID("settlement_cert", Json::obj({{"settlement_hash", *settlementHash}}));
  if (!certificateID) return std::unexpected(std::move(certificateID.error()));
  const int64_t signers = static_cast<int64_t>(counted.size());
  // The stored certificate holds the same fields that were hashed, plus the hash itself, a signer
  // count and a schema name, so the settlement hash can be recomputed from it.
  const Json certificate = Json::obj({{"schema", "orvek.relay.settlement.certificate.v1"},
                                      {"batch_id", batchID},
                                      {"batch_height", height},
                                      {"batch_hash", batchHash},
                                      {"settlement_hash", *settlementHash},
                                      {"threshold", threshold},
                                      {"signer_count", signers},
                                      {"votes", voteList}});
  // The event is the certificate with its type and id added.
  Json event = certificate;
  event["event_type"] = "settlement_batch_certified";
  event["certificate_id"] = *certificateID;

  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = db::Tx::begin(ctx, *conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The batch_id conflict clause keeps one certificate per batch: certifying again replaces its
  // votes, threshold and hash. Item rows move on from proposed or pending alone, so those already
  // applied or rejected keep their status and an apply does not take up settled ones again.
  // Tickets and operations are reached through the batch's items, skipping those without one.
  const std::vector<db::Statement> steps = {
      {"INSERT INTO settlement_certificates (certificate_id, batch_id, batch_height, batch_hash, "
       "settlement_hash,"
       " threshold, signer_count, votes, certificate, status)"
       " VALUES ($1, $2, $3, $4, $5, $6, $7, $8::jsonb, $9::jsonb, 'certified')"
       " ON CONFLICT (batch_id) DO UPDATE SET settlement_hash = EXCLUDED.settlement_hash,"
       " threshold = EXCLUDED.threshold, signer_count = EXCLUDED.signer_count, votes = EXCLUDED.votes,"
       " certificate = EXCLUDED.certificate, status = 'certified'",
       {*certificateID, batchID, height, batchHash, *settlementHash, threshold, signers, dumpJSON(voteList),
        dumpJSON(certificate)}},
      {"UPDATE settlement_batches SET status = 'certified', certificate_hash = $2, updated_at = now()"
       " WHERE batch_id = $1",
       {batchID, *settlementHash}},
      {"UPDATE settlement_batch_items SET status = 'certified', updated_at = now()"
       " WHERE batch_id = $1 AND status IN ('proposed', 'pending')",
       {batchID}},
      {"UPDATE wallet_spend_tickets SET settlement_status = 'certified', settlement_batch_id = $1,"
       " settlement_hash = $2, updated_at = now() WHERE ticket_id IN (SELECT ticket_id FROM"
       " settlement_batch_items WHERE batch_id = $1 AND ticket_id IS NOT NULL)",
       {batchID, *settlementHash}},
      {"UPDATE relay_operations SET lifecycle_state = 'certified', updated_at = now() WHERE operation_id IN"
       " (SELECT operation_id FROM settlement_batch_items WHERE batch_id = $1 AND operation_id IS NOT NULL)",
       {batchID}},
  };
  // The first failure returns before the commit, so a certificate is never stored without the
  // matching batch and item states.
  for (const auto& st : steps)
    if (auto done = tx->exec(ctx, st.sql, st.params); !done) return std::unexpected(std::move(done.error()));
  // Written with the certificate, so peers are not told of a certification that did not commit.
  auto inTx = settlementEventOutboxInTx(ctx, *tx, "settlement_batch_certified", batchID, "certified", event);
  if (!inTx) return std::unexpected(std::move(inTx.error()));
  if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()));
  if (!*inTx)
    (void)persistSettlementEvent(app, ctx, "settlement_batch_certified", batchID, "certified", event);

  // The threshold returned is the one enforced, which may be higher than the configured one, and
  // signer_count may exceed it because all proven approvals are kept.
  return Json::obj({{"ok", true},
                    {"status", "certified"},
                    {"certificate_id", *certificateID},
                    {"batch_id", batchID},
                    {"batch_height", height},
                    {"settlement_hash", *settlementHash},
                    {"threshold", threshold},
                    {"signer_count", signers}});
}

}  // namespace meshd::settlement
