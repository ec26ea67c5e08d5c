/*
 * Puts one spend on the settlement queue as a pending row of settlement_batch_items and, apart
 * from that, counts the open budget leases. The enqueue path resolves the receiving wallet, lays
 * the call's own fields over a copy of the payload, derives the item id and a payload hash,
 * upserts the row and then marks the ticket. Its statements run in the caller's transaction, and
 * their failures go back as wrapped errors. The lease count takes its own pool connection and
 * turns a failure into 0.
 */
#include "meshd/settlement/settlement_items.h"

#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/json/writer.h"

namespace meshd::settlement {

using platform::json::Json;
namespace db = platform::db;

namespace {

// Optional ids that are empty are stored as NULL rather than as empty strings.
db::Param textParamOrNull(std::string_view s) {
  if (s.empty()) return db::Param(std::nullopt);
  return db::Param(std::string(s));
}

// A known item keeps its status and batch: only what it carries is refreshed.
constexpr std::string_view kInsertItemSQL =
    "INSERT INTO settlement_batch_items (item_id, wallet_id, receiver_wallet_id, operation_type, "
    "operation_id,"
    " ticket_id, billing_nonce_id, amount_units, payload_hash, payload, status)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8::numeric, $9, $10::jsonb, 'pending')"
    " ON CONFLICT (item_id) DO UPDATE SET payload = EXCLUDED.payload, payload_hash = EXCLUDED.payload_hash,"
    " updated_at = now()";

}  // namespace

platform::Result<std::string> settlementReceiverWalletTx(const platform::Context& ctx, db::Tx& tx,
                                                         const Json& payload) {
  const std::string candidate = frame::firstPayloadString(
      payload, {"receiver_wallet_id", "service_wallet_id", "relay_wallet_id", "to_wallet_id"});
  // A malformed candidate ends the search through the payload: with a bad receiver_wallet_id and a
  // good to_wallet_id, the result is still the node's own wallet, because only the first non-blank
  // value is examined.
  if (!candidate.empty() && wallets::isWalletID(candidate)) return candidate;
  auto rows = tx.query(ctx, "SELECT BTRIM(value) FROM settings WHERE key = 'wallet_id' LIMIT 1");
  if (!rows) return platform::fail(std::move(rows.error()).wrap("settlement receiver"));
  // A missing row and a NULL value both give "", which the enqueue below stores as a NULL
  // receiver.
  if (rows->empty() || (*rows)[0].is_null(0)) return std::string();
  std::string own((*rows)[0].text(0));
  return wallets::isWalletID(own) ? own : std::string();
}

platform::Result<settlementItemQueued> enqueueSettlementItemTx(
    const platform::Context& ctx, db::Tx& tx, std::string_view walletID, std::string_view leaseID,
    std::string_view ticketID, std::string_view operationID, std::string_view operationType,
    std::string_view amountUnits, const Json& payload) {
  auto ready = frame::tableExistsTx(ctx, tx, "settlement_batch_items");
  if (!ready) return platform::fail(std::move(ready.error()).wrap("settlement item"));
  // Asking first matters because an INSERT into a missing table would abort the caller's
  // transaction, and the spend with it.
  if (!*ready) return settlementItemQueued{};
  // The normalized text is used for the check, the item, the id and the column, so all four agree
  // on the amount.
  const std::string amount = frame::normalizeIntegerString(amountUnits);
  if (frame::financeBig(amount) <= 0) return settlementItemQueued{};

  auto receiver = settlementReceiverWalletTx(ctx, tx, payload);
  if (!receiver) return platform::fail(std::move(receiver.error()));

  Json item = frame::cloneMap(payload);
  // These assignments come after the clone, so the arguments win over payload keys of the same
  // name.
  item["wallet_id"] = std::string(walletID);
  item["receiver_wallet_id"] = *receiver;
  item["lease_id"] = std::string(leaseID);
  item["ticket_id"] = std::string(ticketID);
  item["operation_id"] = std::string(operationID);
  item["operation_type"] = std::string(operationType);
  item["amount_units"] = amount;
  // Only these four fields decide identity. Repeating a spend with a changed payload, lease or
  // operation type meets the same row, while another amount makes a new one.
  auto itemID =
      frame::stablePayloadID("settlement_item", Json::obj({{"ticket_id", std::string(ticketID)},
                                                           {"operation_id", std::string(operationID)},
                                                           {"wallet_id", std::string(walletID)},
                                                           {"amount_units", amount}}));
  if (!itemID) return platform::fail(std::move(itemID.error()).wrap("settlement item id"));
  item["item_id"] = *itemID;
  // The hash covers the whole item including item_id, so the id has to be set first; adding a
  // field to the item changes the hash.
  auto payloadHash = frame::stablePayloadID("settlement_payload", item);
  if (!payloadHash) return platform::fail(std::move(payloadHash.error()).wrap("settlement item payload"));
  auto itemJSON = platform::json::dump(item);
  if (!itemJSON) return platform::fail(std::move(itemJSON.error()).wrap("settlement item payload"));

  // The default goes to the operation_type column only; the JSON item holds the type as it was
  // passed.
  const std::string type =
      frame::trimSpace(operationType).empty() ? "storage_read" : std::string(operationType);
  auto inserted = tx.exec(
      ctx, kInsertItemSQL,
      {*itemID, std::string(walletID), textParamOrNull(*receiver), type, textParamOrNull(operationID),
       textParamOrNull(ticketID), textParamOrNull(frame::firstPayloadString(payload, {"billing_nonce_id"})),
       amount, *payloadHash, *itemJSON});
  if (!inserted) return platform::fail(std::move(inserted.error()).wrap("settlement item"));
  // A spend without a ticket has nothing to mark. Otherwise the ticket loses its batch id and hash
  // together with the change to pending.
  if (!ticketID.empty()) {
    auto marked =
        tx.exec(ctx,
                "UPDATE wallet_spend_tickets SET settlement_status = 'pending', settlement_batch_id = NULL,"
                " settlement_hash = NULL, updated_at = now() WHERE ticket_id = $1",
                {std::string(ticketID)});
    if (!marked) return platform::fail(std::move(marked.error()).wrap("settlement item ticket"));
  }
  return settlementItemQueued{*itemID, true};
}

// A result of 0 can mean no open leases or a failed read, so it can't serve as proof that none are
// open.
int64_t activeBudgetLeaseCount(frame::App& app, const platform::Context& ctx) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "wallet_budget_leases")) return 0;
  auto conn = pool->acquire(ctx);
  if (!conn) return 0;
  auto rows =
      conn->query(ctx,
                  "SELECT COUNT(*) FROM wallet_budget_leases WHERE status IN ('shadow', 'active', 'issued')"
                  " AND valid_until > now()");
  if (!rows || rows->empty()) return 0;
  auto n = (*rows)[0].get<int64_t>(0);
  return n ? *n : 0;
}

}  // namespace meshd::settlement
