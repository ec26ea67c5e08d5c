// Applying a certified batch: every item not yet applied moves its amount in
// the wallet ledger projection, or is rejected with a reason; all in one
// serializable transaction.
#include <map>
#include <set>

#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/ledger/ledger.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/settlement/flow/flow_internal.h"
#include "meshd/settlement/settlement.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/db/tx.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::settlement {

namespace db = platform::db;
using frame::BigInt;
using frame::member;

namespace {

// Takes the highest matching batch that has a certificate, recomputes its hash from the stored
// items, and settles the open items one at a time in a fixed order. An item passes the checks, the
// balance read and then the wallet ledger, and comes back as moved or rejected with a reason; an
// error stops the run instead. Item, ticket and operation marks and the apply log share one
// transaction, committed last. The ledger transfers are not given that transaction, so the item's
// key keeps a rerun from moving money twice. A dry run checks without transferring or committing.
struct projectionBalance {
  BigInt balance = 0;
  // Tells a wallet with no projection row apart from one whose balance is 0, since the two are
  // rejected for different reasons.
  bool found = false;
};

// The payer's projection as the checks see it: read through the pool, outside
// the apply's transaction, since the ledger's own transfer locks and checks it
// again before anything moves.
platform::Result<projectionBalance> settlementProjectionBalance(frame::App& app, const platform::Context& ctx,
                                                                std::string_view walletID) {
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("settlement projection balance"));
  // The balance travels as text and is parsed into a BigInt, so a numeric value wider than 64 bits
  // is not cut short.
  auto rows = conn->query(ctx, "SELECT balance::text FROM wallet_ledger_projection WHERE wallet_id = $1",
                          {std::string(walletID)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("settlement projection balance"));
  if (rows->empty()) return projectionBalance{};
  return projectionBalance{frame::financeBig((*rows)[0].text(0)), true};
}

// A rejection is a normal outcome and is recorded against the item. Failures that say nothing
// about the item, such as a lost connection, travel as the Result's error and end the whole apply.
struct itemOutcome {
  bool moved = false;
  // Empty when moved is true; otherwise the text stored as the item's rejection reason.
  std::string reason;
};

// The item's amount moves as every other movement of wallet money does: one
// transfer of the wallet ledger (certified when public money goes through
// certified apply, else the direct ledger writes), with its history row,
// projection and caches, under the item's key, so a repeated or concurrent
// apply of the batch moves it once, and a peer applies the certified transfer
// by the settlement certificate it holds itself.
platform::Result<itemOutcome> moveSettlementItem(frame::App& app, const platform::Context& ctx,
                                                 const settlementItem& item) {
  auto [request, metadata] = ledger::settlementItemTransfer(item.ItemID, item.WalletID, item.ReceiverWalletID,
                                                            item.AmountUnits, frame::unixNowMicro());
  // Starts as an error that both write modes overwrite, so a new branch that forgot to set it
  // would fail rather than report a move.
  platform::Result<ledger::SettlementResult> moved = platform::fail(platform::ErrorCode::Internal, "unset");
  const std::string_view mode = ledger::walletLedgerWriteMode(app, ctx);
  if (mode == "certified_ledger") {
    auto applied = ledger::applyCertifiedWalletTransferGrouped(app, ctx, request, metadata);
    if (applied)
      moved = applied->Result;
    else
      moved = std::unexpected(std::move(applied.error()));
  } else if (mode == "direct") {
    // The direct path passes the same request fields and metadata one by one, so the reference and
    // idempotency key are those the certified path would use.
    auto store = ledger::walletLedgerRepository(app);
    moved = ledger::transferWalletLedger(ctx, store.get(), request.FromWalletID, request.ToWalletID,
                                         request.AmountUnits, request.Reason, request.ReferenceType,
                                         request.ReferenceID, request.IdempotencyKey, metadata);
  } else {
    // Any other mode is an error and not a rejection: the items keep their status and can be
    // applied once ledger writes are possible again.
    return platform::fail(platform::ErrorCode::Unavailable, "settlement_ledger_writes_blocked");
  }
  if (moved) return itemOutcome{true, ""};
  const platform::Error& err = moved.error();
  // The balance can change between the earlier read and the ledger's own check. These two ledger
  // errors therefore map to the same reasons the earlier checks give, and the item is rejected
  // instead of failing the batch.
  if (ledger::isLedgerError(err, ledger::ledgerInsufficientBalanceError()))
    return itemOutcome{false, "insufficient_projection_balance"};
  if (ledger::isLedgerError(err, ledger::ledgerWalletNotFoundError()))
    return itemOutcome{false, "wallet_projection_missing"};
  // Ends the apply before its commit, so marks made for earlier items are lost while their
  // transfers stand. The next apply meets those items again, and their keys stop a second move.
  return std::unexpected(std::move(moved.error()).wrap("settlement item " + item.ItemID));
}

// Runs the cheap checks on the item's own fields before reading the payer's balance. The first
// failed check names the reason, so changing the order changes what gets recorded for an item with
// several problems.
platform::Result<itemOutcome> applySettlementItem(frame::App& app, const platform::Context& ctx, bool dryRun,
                                                  const settlementItem& item) {
  const BigInt amount = frame::financeBig(item.AmountUnits);
  // Zero and negative amounts must stop here: a balance of 5 is not less than -10, so the balance
  // check below would let a negative amount through.
  if (amount <= 0) return itemOutcome{false, "invalid_amount"};
  if (!wallets::isWalletID(item.WalletID)) return itemOutcome{false, "invalid_wallet_id"};
  if (!wallets::isWalletID(item.ReceiverWalletID)) return itemOutcome{false, "receiver_wallet_missing"};
  if (item.WalletID == item.ReceiverWalletID) return itemOutcome{false, "same_wallet_transfer"};
  // Read afresh for each item, because earlier items of the same run may have spent from this
  // wallet. With 100 units and two items of 60, the first transfer leaves 40 and the second item
  // is rejected.
  auto payer = settlementProjectionBalance(app, ctx, item.WalletID);
  if (!payer) return std::unexpected(std::move(payer.error()));
  if (!payer->found) return itemOutcome{false, "wallet_projection_missing"};
  if (payer->balance < amount) return itemOutcome{false, "insufficient_projection_balance"};
  // In a dry run, moved means that the item passed the checks; nothing has been transferred.
  if (dryRun) return itemOutcome{true, ""};
  return moveSettlementItem(app, ctx, item);
}

// Runs the statements in order and stops at the first failure. It neither commits nor rolls back;
// the caller returns the error without committing.
platform::Status runAll(const platform::Context& ctx, db::Tx& tx, const std::vector<db::Statement>& steps) {
  for (const auto& st : steps)
    if (auto done = tx.exec(ctx, st.sql, st.params); !done) return std::unexpected(std::move(done.error()));
  return {};
}

// Brings the item and the ticket and operation it came from to the same state within the apply's
// transaction, so readers never see one of them applied and the others not.
platform::Status markSettlementItemAppliedTx(const platform::Context& ctx, db::Tx& tx,
                                             std::string_view batchID, std::string_view settlementHash,
                                             const settlementItem& item) {
  // Clears the rejection reason because an item rejected by an earlier apply is tried again and
  // may succeed this time.
  std::vector<db::Statement> steps = {
      {"UPDATE settlement_batch_items SET status = 'applied', rejection_reason = NULL, updated_at = now()"
       " WHERE item_id = $1",
       {item.ItemID}}};
  if (!item.TicketID.empty())
    steps.push_back(
        {"UPDATE wallet_spend_tickets SET settlement_status = 'applied', settlement_batch_id = $2,"
         " settlement_hash = $3, updated_at = now() WHERE ticket_id = $1",
         {item.TicketID, std::string(batchID), std::string(settlementHash)}});
  if (!item.OperationID.empty())
    steps.push_back(
        {"UPDATE relay_operations SET lifecycle_state = 'applied', last_error = NULL,"
         " updated_at = now() WHERE operation_id = $1",
         {item.OperationID}});
  return runAll(ctx, tx, steps);
}

// Rejects the item together with its ticket and operation, and keeps a separate record of the
// refusal. The ticket's settlement_hash is left as it was.
platform::Status markSettlementItemRejectedTx(const platform::Context& ctx, db::Tx& tx,
                                              std::string_view batchID, std::string_view reason,
                                              const settlementItem& item) {
  // The conflict clause keeps one record per item, batch and reason: a repeat of the same refusal
  // adds nothing, while a new reason adds a row. An empty payload becomes {} because an empty
  // string cannot be cast to jsonb.
  std::vector<db::Statement> steps = {
      {"UPDATE settlement_batch_items SET status = 'rejected', rejection_reason = $2, updated_at = now()"
       " WHERE item_id = $1",
       {item.ItemID, std::string(reason)}},
      {"INSERT INTO settlement_rejected_items (item_id, batch_id, reason, payload)"
       " VALUES ($1, $2, $3, $4::jsonb) ON CONFLICT (item_id, batch_id, reason) DO NOTHING",
       {item.ItemID, std::string(batchID), std::string(reason), item.Payload.empty() ? "{}" : item.Payload}}};
  if (!item.TicketID.empty())
    steps.push_back(
        {"UPDATE wallet_spend_tickets SET settlement_status = 'rejected', settlement_batch_id = $2,"
         " updated_at = now() WHERE ticket_id = $1",
         {item.TicketID, std::string(batchID)}});
  if (!item.OperationID.empty())
    steps.push_back(
        {"UPDATE relay_operations SET lifecycle_state = 'rejected', last_error = $2,"
         " updated_at = now() WHERE operation_id = $1",
         {item.OperationID, std::string(reason)}});
  return runAll(ctx, tx, steps);
}

// The item ids a batch was certified over, in batch order: the batch payload's
// "items" (ids, or item dictionaries of a peer's proposal).
std::vector<std::string> batchItemIDs(std::string_view payloadText) {
  // A payload that does not parse, or has no items array, gives an empty list. For a batch with
  // stored items the hash check then fails on the differing counts.
  std::vector<std::string> ids;
  auto payload = platform::json::parse(payloadText);
  if (!payload) return ids;
  const Json& items = member(*payload, "items");
  if (!items.is_array()) return ids;
  // The order is kept and duplicates are not dropped, since the hash depends on the order and the
  // caller looks for duplicates itself.
  for (const Json& e : items.as_array())
    ids.push_back(e.is_object() ? settlementText(e, "item_id")
                                : std::string(frame::trimSpace(frame::relayString(e))));
  return ids;
}

// The batch hash recomputed from the items stored for the batch: a batch whose
// stored items differ from what its hash (and so its certificate) covers is
// not applied.
platform::Status checkStoredBatchHash(const platform::Context& ctx, db::Tx& tx, std::string_view batchID,
                                      int64_t height, std::string_view batchHash, std::string_view prev,
                                      std::string_view payloadText) {
  // Reads the batch's items whatever their status. The hash covers them all, so leaving out those
  // already applied would make a second apply of the batch fail.
  auto rows =
      tx.query(ctx, "SELECT item_id, amount_units::text FROM settlement_batch_items WHERE batch_id = $1",
               {std::string(batchID)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("settlement batch items"));
  std::map<std::string, BigInt> stored;
  for (auto r : *rows) stored[std::string(r.text(0))] = frame::financeBig(r.text(1));
  const std::vector<std::string> ids = batchItemIDs(payloadText);
  // The set exposes repeated ids: a payload listing a, a against stored items a and b has two
  // entries on both sides but one distinct id, and is refused.
  const std::set<std::string> listed(ids.begin(), ids.end());
  BigInt total = 0;
  for (const auto& [id, units] : stored) total += units;
  bool same = listed.size() == ids.size() && listed.size() == stored.size();
  // With the counts already equal and no repeats, finding each listed id among the stored ones
  // proves that the two sets are the same.
  for (const auto& id : ids) same = same && stored.contains(id);
  // Uses the payload's id order and the sum of the stored amounts, in the form
  // createSettlementBatch hashed them. A hash that cannot be computed counts as a mismatch too.
  auto recomputed = settlementBatchHash(batchID, height, ids, total.str(), prev);
  if (!same || !recomputed || *recomputed != batchHash)
    return platform::fail(platform::ErrorCode::Conflict, "settlement_batch_hash_mismatch");
  return {};
}

}  // namespace

platform::Result<Json> applySettlementBatch(frame::App& app, const platform::Context& ctx,
                                            const Json& request, bool dryRun) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Stays open from the batch lookup to the final commit. An early return leaves without
  // committing, so none of the marks written through it take effect.
  auto tx = db::Tx::begin(ctx, *conn, {.isolation = db::IsolationLevel::Serializable});
  if (!tx) return std::unexpected(std::move(tx.error()));

  const std::string batchIDArg = frame::firstPayloadString(request, {"batch_id"});
  const std::string heightArg = frame::firstPayloadString(request, {"batch_height", "height"});
  // With neither argument the highest batch in status certified is taken. A batch named by id or
  // height is found whatever its status, which lets one applied with rejections be tried again; if
  // both are given, a match on either is enough and the greater height wins. The join leaves out
  // batches without a certificate. The row lock makes a second apply of the same batch wait here.
  auto found = tx->query(ctx,
                         "SELECT b.batch_id, b.batch_height, b.batch_hash, c.settlement_hash, "
                         "COALESCE(b.prev_settlement_hash, ''),"
                         " b.payload::text, c.batch_hash FROM settlement_batches b JOIN "
                         "settlement_certificates c ON c.batch_id = b.batch_id"
                         " WHERE ($1 <> '' AND b.batch_id = $1) OR ($2 <> '' AND b.batch_height::text = $2)"
                         " OR ($1 = '' AND $2 = '' AND b.status = 'certified')"
                         " ORDER BY b.batch_height DESC LIMIT 1 FOR UPDATE OF b",
                         {batchIDArg, heightArg});
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return platform::fail(platform::ErrorCode::NotFound, std::string(kNoRows));
  const auto row = (*found)[0];
  const std::string batchID(row.text(0));
  const int64_t height = row.get<int64_t>(1).value_or(0);
  const std::string batchHash(row.text(2)), settlementHash(row.text(3));
  // The certificate must be over this batch as stored, items and all.
  if (row.text(6) != batchHash)
    return platform::fail(platform::ErrorCode::Conflict, "settlement_batch_hash_mismatch");
  // The previous hash comes back as an empty string when the column is NULL, matching the empty
  // value hashed for a batch that had no certificate before it.
  if (auto st = checkStoredBatchHash(ctx, *tx, batchID, height, batchHash, row.text(4), row.text(5)); !st)
    return std::unexpected(std::move(st.error()));

  // Picks up rejected items again as well as new ones. The order decides which items get paid when
  // a wallet cannot cover them all, so it is fixed down to item_id and does not vary between runs.
  auto itemRows = tx->query(ctx,
                            std::string("SELECT ") + std::string(kSettlementItemColumns) +
                                " FROM settlement_batch_items WHERE batch_id = $1 AND status <> 'applied'"
                                " ORDER BY wallet_id, operation_type, COALESCE(billing_nonce_id, ''),"
                                " COALESCE(ticket_id, ''), COALESCE(operation_id, ''), item_id FOR UPDATE",
                            {batchID});
  if (!itemRows) return std::unexpected(std::move(itemRows.error()));
  std::vector<settlementItem> items;
  // Rows without an item id, payer or amount are left out, and so do not appear in checked_items.
  for (auto r : *itemRows)
    if (auto it = readSettlementItem(r)) items.push_back(std::move(*it));

  int64_t applied = 0, rejected = 0;
  Json rejections = Json::array();
  for (const auto& item : items) {
    auto outcome = applySettlementItem(app, ctx, dryRun, item);
    // An error ends the run, whereas a rejection further down is recorded and the loop goes on to
    // the next item.
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (outcome->moved) {
      if (!dryRun)
        if (auto st = markSettlementItemAppliedTx(ctx, *tx, batchID, settlementHash, item); !st)
          return std::unexpected(std::move(st.error()));
      ++applied;
      continue;
    }
    rejections.push_back(Json::obj({{"item_id", item.ItemID}, {"reason", outcome->reason}}));
    if (!dryRun)
      if (auto st = markSettlementItemRejectedTx(ctx, *tx, batchID, outcome->reason, item); !st)
        return std::unexpected(std::move(st.error()));
    ++rejected;
  }
  // A run that finds no open items has no rejections and so reports applied, as when a fully
  // applied batch is applied again.
  const std::string status = dryRun ? "dry_run" : rejected == 0 ? "applied" : "applied_with_rejections";

  if (!dryRun) {
    // The ledger's transfers brought the balance cache state up to date with their moves.
    auto applyID = frame::stablePayloadID(
        "settlement_apply", Json::obj({{"batch_id", batchID}, {"settlement_hash", settlementHash}}));
    if (!applyID) return std::unexpected(std::move(applyID.error()));
    auto logPayload =
        platform::json::dump(Json::obj({{"batch_hash", batchHash}, {"rejections", rejections}}));
    if (!logPayload) return std::unexpected(std::move(logPayload.error()));
    const std::vector<db::Statement> steps = {
        {"INSERT INTO settlement_apply_log (apply_id, batch_id, batch_height, settlement_hash, dry_run, "
         "status,"
         " applied_items, rejected_items, payload) VALUES ($1, $2, $3, $4, false, $5, $6, $7, $8::jsonb)"
         " ON CONFLICT (apply_id) DO NOTHING",
         {*applyID, batchID, height, settlementHash, status, applied, rejected, *logPayload}},
        {"UPDATE settlement_batches SET status = $2, updated_at = now() WHERE batch_id = $1",
         {batchID, status}}};
    if (auto st = runAll(ctx, *tx, steps); !st) return std::unexpected(std::move(st.error()));
    const Json event = Json::obj(
        {{"event_type", "settlement_batch_applied"},
         {"batch_id", batchID},
         {"batch_height", height},
         {"batch_hash", batchHash},
         {"settlement_hash", settlementHash},
         {"status", status},
         {"applied_items", applied},
         {"rejected_items", rejected},
         {"rejections", rejections},
         {"money_apply_note", "money movement is applied only by certified apply endpoint on each relay"}});
    // Queued before the commit, so the event and the marks it reports are stored together or not
    // at all. False means there is no outbox table and the event is still to be persisted.
    auto inTx = settlementEventOutboxInTx(ctx, *tx, "settlement_batch_applied", batchID, status, event);
    if (!inTx) return std::unexpected(std::move(inTx.error()));
    if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()));
    // Runs after the commit so that it never announces an apply that was undone. Its result is
    // dropped because the batch is settled by then and a failure here must not report otherwise.
    if (!*inTx) (void)persistSettlementEvent(app, ctx, "settlement_batch_applied", batchID, status, event);
  }

  // In a dry run applied_items counts the items that passed the checks. In both modes applied and
  // rejected add up to checked_items.
  return Json::obj({{"ok", true},
                    {"status", status},
                    {"dry_run", dryRun},
                    {"batch_id", batchID},
                    {"batch_height", height},
                    {"settlement_hash", settlementHash},
                    {"checked_items", static_cast<int64_t>(items.size())},
                    {"applied_items", applied},
                    {"rejected_items", rejected},
                    {"rejections", rejections}});
}

}  // namespace meshd::settlement
