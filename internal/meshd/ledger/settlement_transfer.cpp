/*
 * Builds the wallet transfer for a settled item and checks such a transfer against stored
 * settlement batches. Both sides derive the ledger key from the item id with the same function, so
 * builder and check cannot disagree on its form. The check first tests the request alone, then
 * looks for a certified row that matches it, and last recomputes the item id from that row's
 * payload.
 */
#include "meshd/ledger/settlement_transfer.h"

#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/ledger_rows.h"
#include "platform/json/reader.h"

namespace meshd::ledger {

namespace {

// Refusals carry InvalidArgument, which keeps them apart from a missing pool, reported as
// Unavailable.
platform::Error refused(std::string why) {
  return platform::Error(platform::ErrorCode::InvalidArgument, "peer transfer refused: " + std::move(why));
}

// Trimmed, because the text feeds the recomputed item id, where stray spaces would count.
std::string payloadText(const Json& payload, std::string_view key) {
  return std::string(frame::trimSpace(frame::relayString(frame::member(payload, key))));
}

}  // namespace

// Item "abc" gives "settlement-item:abc".
std::string settlementItemLedgerKey(std::string_view itemID) {
  return "settlement-item:" + std::string(itemID);
}

std::pair<walletTransferRequest, WalletLedgerTransferMetadata> settlementItemTransfer(
    std::string_view itemID, std::string_view payer, std::string_view receiver, std::string_view units,
    int64_t createdAtMicro) {
  walletTransferRequest r;
  r.FromWalletID = std::string(payer);
  r.ToWalletID = std::string(receiver);
  r.AmountUnits = frame::normalizeIntegerString(units);
  r.AmountDecimal = frame::formatUnitsToDecimal9(r.AmountUnits);
  r.Reason = std::string(kSettlementItemReason);
  r.ReferenceType = std::string(kSettlementItemReferenceType);
  r.ReferenceID = std::string(itemID);
  r.IdempotencyKey = settlementItemLedgerKey(itemID);
  r.Memo = "settlement";
  r.Microtimestamp = createdAtMicro;
  WalletLedgerTransferMetadata m;
  // Derived from the key alone, so the same item gets the same hash wherever the transfer is
  // built.
  m.TxHash = ledgerTransferTxHash(r.IdempotencyKey);
  m.CreatedAtMicro = createdAtMicro;
  m.Memo = r.Memo;
  // Without this flag the stored memo would be derived from the reason instead.
  m.MemoSet = true;
  return {std::move(r), std::move(m)};
}

platform::Status settlementItemTransferAuthorized(frame::App& app, const platform::Context& ctx,
                                                  const walletTransferRequest& r) {
  // Needs no database, so a request with a foreign key or no item id ends here.
  if (r.ReferenceType != kSettlementItemReferenceType || r.ReferenceID.empty() ||
      r.IdempotencyKey != settlementItemLedgerKey(r.ReferenceID))
    return std::unexpected(refused("settlement transfer key is not its item's"));
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "no database pool");
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The inner joins drop items whose batch has no certificate or one over a different hash. A null
  // receiver reads as empty text.
  auto rows = conn->query(
      ctx,
      "SELECT i.wallet_id, COALESCE(i.receiver_wallet_id, ''), i.amount_units::text, i.payload::text"
      " FROM settlement_batch_items i JOIN settlement_batches b ON b.batch_id = i.batch_id"
      " JOIN settlement_certificates c ON c.batch_id = b.batch_id AND c.batch_hash = b.batch_hash"
      " WHERE i.item_id = $1",
      {r.ReferenceID});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("settlement item record"));
  const std::string units = frame::normalizeIntegerString(r.AmountUnits);
  // One matching row is enough; a row that differs or cannot be parsed is skipped, not treated as
  // an error.
  for (auto row : *rows) {
    if (row.text(0) != r.FromWalletID || row.text(1) != r.ToWalletID ||
        frame::normalizeIntegerString(row.text(2)) != units)
      continue;
    // The id binds the payer and the amount to the ticket it was charged for.
    auto payload = platform::json::parse(row.text(3));
    if (!payload) continue;
    // The receiver is not part of the id; only the row comparison above ties it to the request.
    auto id = frame::stablePayloadID("settlement_item",
                                     Json::obj({{"ticket_id", payloadText(*payload, "ticket_id")},
                                                {"operation_id", payloadText(*payload, "operation_id")},
                                                {"wallet_id", r.FromWalletID},
                                                {"amount_units", units}}));
    if (id && *id == r.ReferenceID) return {};
  }
  return std::unexpected(refused("no certified settlement batch here holds this item"));
}

}  // namespace meshd::ledger
