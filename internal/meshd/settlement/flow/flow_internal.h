// Pieces shared by the files of the settlement life cycle and the fast read
// settlements; not for other areas.
#pragma once

#include "meshd/replication/sync_maintenance.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/crypto/digest.h"
#include "platform/db/param.h"
#include "platform/db/pool.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace meshd::settlement {

using platform::json::Json;
using Bytes = platform::crypto::Bytes;

// The database's word for a query that found no row.
inline constexpr std::string_view kNoRows = "no rows in result set";

// Compact JSON without HTML escaping; "{}" for a value without a JSON form.
inline std::string dumpJSON(const Json& v) {
  auto s = platform::json::dump(v, {.escape = {.html = false}});
  return s ? *s : std::string("{}");
}

inline platform::db::Param textOrNullParam(std::string_view s) {
  if (s.empty()) return platform::db::Param(std::nullopt);
  return platform::db::Param(std::string(s));
}

// A JSON value's text as trimmed, "" for null.
std::string settlementText(const Json& dict, std::string_view key);

// One vote offered for certification: a recorded vote (already proven when it
// was stored) or an entry of a request or certificate.
struct settlementVoteCandidate {
  Json entry;  // as it goes into the certificate
  bool recorded = false;
};
// The entries that prove a new relay's approval of the batch, in order: a
// recorded approval; a vote object whose "vote" is "approve" and whose
// signature verifies against its peer's registered key; a bare signature text
// that verifies against one of the network's financial validators. With proofs
// lifted every entry is taken. Each relay counts once.
std::vector<Json> provenSettlementApprovals(frame::App& app, const platform::Context& ctx,
                                            std::string_view batchID, std::string_view batchHash,
                                            const std::vector<settlementVoteCandidate>& candidates,
                                            bool proofsLifted);

// One fast read settlement on its way through the materializer, the proof and
// the projection.
struct readSettlementMaterializerRow {
  int64_t ID = 0;
  std::string NonceID, WalletID, ServerWalletID, RelayWalletID, Scope;
  int64_t ServerAmount = 0, RelayAmount = 0;
  std::string BalanceAfter = "0";  // units as decimal text
  int64_t CreatedMicro = 0;
  int64_t DSRRuleID = 0;
  std::string DelegatePubkey, DSROperation, Memo, Sign, SignRelay;
  int64_t BlocksCount = 0, TotalBytes = 0;
  int64_t RecordsCount = -1;  // -1: none
  Bytes ServerTxHash, RelayTxHash, SignHash, SignRelayHash;
  int64_t LagMicros = 0;
};

// Unix microseconds of 2026-08-10 00:00:00 UTC: a fast settlement created up to
// then needs no payer signatures in its event.
inline constexpr int64_t kReadSettlementSignlessCutoffMicro = replication::kRelaySyncSignlessLegCutoffMicro;
inline constexpr std::string_view kReadNonceFastEvent = "read_nonce_fast_settlement_materialized";

bool readSettlementEventHasPortableProof(const readSettlementMaterializerRow& row);
Json readSettlementEventPayload(const readSettlementMaterializerRow& row);
// The select list of the event stage and of the repair: the row's columns with
// the proof values from the nonce's wallet_nonce row where the row has none,
// over "relay_read_settlements s LEFT JOIN wallet_nonce n".
extern const std::string_view kReadSettlementEventColumns;
std::optional<readSettlementMaterializerRow> readSettlementEventRow(const platform::db::Row& r);

// The transfer rows of the legs inside the caller's transaction (an existing
// row is left alone).
platform::Status materializeReadSettlementTransfers(const platform::Context& ctx, platform::db::Tx& tx,
                                                    const readSettlementMaterializerRow& row);

// The payer's proof of a fast settlement: its two signatures (current form),
// or the hashes of an event from before the cutoff (legacy form).
bool validateReadNonceFastSettlementProof(frame::App& app, const platform::Context& ctx,
                                          const readSettlementMaterializerRow& row);
bool validateLegacyReadNonceFastSettlementProof(const readSettlementMaterializerRow& row);
// The legacy form carries no signature, so it holds here only for a
// settlement this relay already holds (its own fast settlement, or fee
// transactions of the very legs), or whose payer's signatures this relay
// holds in its own nonce record and they verify.
bool legacyReadNonceFastSettlementVouched(frame::App& app, const platform::Context& ctx,
                                          const readSettlementMaterializerRow& row);
// What every applier of a received settlement checks: the current form, else
// a vouched legacy form.
bool readNonceFastSettlementProven(frame::App& app, const platform::Context& ctx,
                                   const readSettlementMaterializerRow& row);
Bytes readNonceFastSettlementTxHash(std::string_view payer, std::string_view receiver,
                                    std::string_view feeText, std::string_view signature,
                                    int64_t createdMicro);

// The row of a read-nonce payload: nullopt when it is not acceptable.
std::optional<readSettlementMaterializerRow> readNonceFastSettlementRowFromPayload(const Json& payload);
// The projection of an accepted, proven row inside the caller's transaction:
// ttx rows of the missing legs, transfer rows, delegated spend usage, balance
// deltas. An error aborts the transaction.
platform::Status projectReadNonceFastSettlementTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                  const readSettlementMaterializerRow& row,
                                                  bool transfersTable);

}  // namespace meshd::settlement

namespace meshd::settlement {

// One queued spend item as batch creation and apply read it.
struct settlementItem {
  std::string ItemID, WalletID, ReceiverWalletID, OperationType, OperationID, TicketID, BillingNonceID;
  std::string AmountUnits;  // decimal text
  std::string PayloadHash;
  std::string Payload;  // JSON object text
};
// The select list that readSettlementItem reads, in its order.
inline constexpr std::string_view kSettlementItemColumns =
    "item_id, wallet_id, COALESCE(receiver_wallet_id, ''), operation_type, COALESCE(operation_id, ''),"
    " COALESCE(ticket_id, ''), COALESCE(billing_nonce_id, ''), amount_units::text, payload_hash, "
    "payload::text";
std::optional<settlementItem> readSettlementItem(const platform::db::Row& r);
// The item dictionaries of a proposal event, in the given order.
Json settlementItemsForEvent(const std::vector<settlementItem>& items);

// stablePayloadID "settlement_batch_hash" over the batch id, height, item ids
// in batch order, total units and previous settlement hash.
platform::Result<std::string> settlementBatchHash(std::string_view batchID, int64_t height,
                                                  const std::vector<std::string>& itemIDs,
                                                  std::string_view totalUnits, std::string_view prev);

// The event of a step goes into relay_outbox inside the step's own transaction
// when that table exists (true), so that it commits or rolls back with the
// change; false when the caller must write it after the commit.
platform::Result<bool> settlementEventOutboxInTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                 std::string_view eventType, std::string_view batchID,
                                                 std::string_view state, const Json& payload);

}  // namespace meshd::settlement
