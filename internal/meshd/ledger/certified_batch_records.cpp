/*
 * Turns parallel lists of requests and metadata into checked, sorted items, and builds the batch's
 * JSON records and ids from them. Preparation comes first: it fixes the order in which the hash
 * lists, intents and certificate entries are later written, so the same transfers listed
 * differently give the same sequence. The intent yields the intent id and payload hash, and that
 * intent id goes into the certificate. Only the read of the certificate epochs needs the context;
 * the rest works on values already in memory.
 */
#include "meshd/ledger/certified_batch_records.h"

#include <algorithm>
#include <limits>
#include <set>

#include "meshd/frame/canonical.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "platform/crypto/digest.h"

namespace meshd::ledger {

namespace {

using frame::BigInt;

using platform::crypto::hexEncode;

std::string batchRecordID(std::string_view prefix, const Json& payload) {
  // Texts, integers, booleans and lists of them only: these always have their JSON form.
  return frame::stablePayloadID(prefix, payload).value_or(std::string(prefix) + "_invalid");
}

Json hashList(const std::vector<certifiedWalletBatchItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.TxHashHex);
  return out;
}

// The sum is a BigInt because two items near 2^63 - 1 already exceed an int64_t; the records
// therefore carry it as text.
BigInt totalUnits(const std::vector<certifiedWalletBatchItem>& items) {
  BigInt total = 0;
  for (const auto& item : items) total += item.Amount;
  return total;
}

}  // namespace

platform::Result<std::vector<certifiedWalletBatchItem>> certifiedWalletPrepareBatch(
    const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata) {
  // The lengths must be equal before the loop, which pairs requests[i] with metadata[i].
  if (requests.empty() || requests.size() != metadata.size())
    return std::unexpected(ledgerInvalidAmountError());
  std::vector<certifiedWalletBatchItem> items;
  items.reserve(requests.size());
  std::set<std::string> keys, hashes;
  for (size_t i = 0; i < requests.size(); ++i) {
    const walletTransferRequest& r = requests[i];
    const WalletLedgerTransferMetadata& m = metadata[i];
    if (!frame::trimSpace(m.BalanceHoldID).empty()) return std::unexpected(ledgerIdempotencyConflictError());
    auto amount = frame::positiveUnits(r.AmountUnits);
    // The upper bound lets the money rows later narrow the amount to int64_t without loss.
    if (!amount || *amount > std::numeric_limits<int64_t>::max())
      return std::unexpected(ledgerInvalidAmountError());
    certifiedWalletBatchItem item;
    // A transfer that brings no tx hash gets one derived from its idempotency key, and the
    // duplicate check below covers given and derived hashes alike.
    item.TxHash = m.TxHash.empty() ? ledgerTransferTxHash(r.IdempotencyKey) : m.TxHash;
    item.TxHashHex = hexEncode(item.TxHash);
    if (!keys.insert(r.IdempotencyKey).second || !hashes.insert(item.TxHashHex).second)
      return std::unexpected(ledgerIdempotencyConflictError());
    item.Req = r;
    item.Metadata = m;
    item.Amount = std::move(*amount);
    item.IntentPayload = certifiedWalletIntentPayload(item.TxHashHex, r, m);
    // Sorting moves the items, so this is the way back from an item to its place in the caller's
    // lists.
    item.Index = i;
    items.push_back(std::move(item));
  }
  // The tx hash is unique within the batch, so no two items compare equal and the unstable sort
  // still has exactly one result. With senders A, B, A the two items of A come first, ordered by
  // receiver and then by hash.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.Req.FromWalletID != b.Req.FromWalletID) return a.Req.FromWalletID < b.Req.FromWalletID;
    if (a.Req.ToWalletID != b.Req.ToWalletID) return a.Req.ToWalletID < b.Req.ToWalletID;
    return a.TxHashHex < b.TxHashHex;
  });
  return items;
}

// The items' intents are embedded in batch order, so a different order would give a different
// intent and different ids.
Json certifiedWalletBatchIntentPayload(const std::vector<certifiedWalletBatchItem>& items) {
  Json intents = Json::array();
  for (const auto& item : items) intents.push_back(item.IntentPayload);
  return Json::obj({{"schema", "orvek.relay.ledger.batch_intent.v1"},
                    {"operation", kBatchOperation},
                    {"item_count", static_cast<int64_t>(items.size())},
                    {"total_amount_units", totalUnits(items).str()},
                    {"items", std::move(intents)},
                    {"source_relay", frame::normalizeRelayBaseURL(frame::configuredRelayBaseURL())}});
}

// Both ids are taken over the same payload and differ in the prefix they are made with. If either
// fails, neither is returned.
platform::Result<batchIntentIDs> certifiedWalletBatchIntentIDs(const Json& batchIntent) {
  auto intentID = frame::stablePayloadID("intent", batchIntent);
  if (!intentID) return std::unexpected(std::move(intentID.error()).wrap("batch intent id"));
  auto payloadHash = frame::stablePayloadID("payload", batchIntent);
  if (!payloadHash) return std::unexpected(std::move(payloadHash.error()).wrap("batch payload hash"));
  return batchIntentIDs{std::move(*intentID), std::move(*payloadHash)};
}

// Including the batch text ties the hash to the batch: the same transfer under another batch text
// is a different payload.
std::string certifiedWalletBatchItemPayloadHash(std::string_view batchText,
                                                const certifiedWalletBatchItem& item) {
  return batchRecordID("payload", Json::obj({{"batch", batchText}, {"item", item.IntentPayload}}));
}

Json buildCertifiedWalletBatchCertificate(const certificateEpochs& epochs,
                                          const std::vector<certifiedWalletBatchItem>& items,
                                          std::string_view intentID, int64_t height,
                                          std::string_view prevHashText, const TextList& validators,
                                          int64_t threshold) {
  Json c = certifiedWalletCertificateBase(epochs, kBatchOperation, intentID, "tx_hashes", hashList(items),
                                          height, threshold, prevHashText, validators);
  Json entries = Json::array();
  for (const auto& item : items) {
    // The entry is a copy, so the signature and created time added here stay out of the item's own
    // intent, which the payload hash is computed from.
    Json entry = frame::cloneMap(item.IntentPayload);
    entry["signature_hex"] = hexEncode(item.Metadata.Signature);
    entry["created_at_micro"] = item.Metadata.CreatedAtMicro;
    entries.push_back(std::move(entry));
  }
  c["item_count"] = static_cast<int64_t>(items.size());
  c["total_amount_units"] = totalUnits(items).str();
  c["tx_hashes"] = hashList(items);
  c["items"] = std::move(entries);
  return c;
}

// The epochs are read before anything is built, so a failed read leaves no partial certificate.
platform::Result<Json> certifiedWalletBatchCertificate(frame::App& app, const platform::Context& ctx,
                                                       const std::vector<certifiedWalletBatchItem>& items,
                                                       std::string_view intentID, int64_t height,
                                                       std::string_view prevHash, const TextList& validators,
                                                       int64_t threshold) {
  auto epochs = certifiedWalletCertificateEpochs(app, ctx);
  if (!epochs) return std::unexpected(std::move(epochs.error()));
  return buildCertifiedWalletBatchCertificate(*epochs, items, intentID, height, prevHash, validators,
                                              threshold);
}

// Blank keys are dropped, so the result can be shorter than the items and its positions must not
// be used to index them.
std::vector<std::string> certifiedWalletBatchKeys(const std::vector<certifiedWalletBatchItem>& items) {
  std::vector<std::string> keys;
  for (const auto& item : items) {
    std::string key(frame::trimSpace(item.Req.IdempotencyKey));
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace meshd::ledger
