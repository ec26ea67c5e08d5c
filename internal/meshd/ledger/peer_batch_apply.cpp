/*
 * Applies a batch of certified wallet transfers that a peer delivered as an event. The payload is
 * parsed into items, the certificate's signer and the authorization of the transfers are checked,
 * and then one serializable transaction writes the result. Transfers already stored just get the
 * new certificate, while the fresh ones are validated and move units, so a repeated delivery does
 * not pay twice. The apply step checks neither signer nor authorization itself, so the event
 * function must do that first.
 */
#include "meshd/ledger/peer_batch_apply.h"

#include <set>
#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/certificate_signature.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/certified_batch_apply.h"
#include "meshd/ledger/certified_batch_plan.h"
#include "meshd/ledger/certified_batch_rows.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/certified_rows.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/peer_transfer_authority.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/db/param.h"

#include "platform/log/log.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using frame::member;
using platform::json::Json;

std::string textOf(const Json& item, std::string_view key) {
  return std::string(frame::trimSpace(frame::relayString(member(item, key))));
}

// Hex pairs up to the first that is not one.
Bytes hexPrefixBytes(std::string_view text) {
  // Stops quietly instead of failing: "0a1g" gives the one byte 0a, and an odd last digit is
  // dropped. A malformed signature therefore comes out short or empty and is not refused at this
  // point, unlike a malformed tx_hash.
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

platform::Error malformed(std::string why) {
  return platform::Error(platform::ErrorCode::InvalidArgument, "peer batch item: " + std::move(why));
}

platform::Error peerError(platform::Error e) {
  return std::move(e).wrap("peer certified batch");
}

// Every transfer of the payload as it claims to have been made: none moves
// units here without an authorization of its own.
std::vector<peerTransferClaim> claimsOf(const std::vector<certifiedWalletBatchItem>& items,
                                        const Json& payload) {
  std::vector<peerTransferClaim> out;
  const Json& list = member(payload, "items");
  for (const auto& item : items) {
    // Index points into the payload's own list without a check, so items must have been parsed
    // from this same payload.
    const Json& raw = list.as_array()[item.Index];
    peerTransferClaim c;
    c.Request = item.Req;
    // Parsing fills in a decimal amount when the payload has none. The claim takes back the
    // payload's own text, even when blank, so that it is judged on what was sent and not on a
    // derived value.
    c.Request.AmountDecimal = textOf(raw, "amount");
    c.CreatedAtMicro = item.Metadata.CreatedAtMicro;
    c.DelegatePubkey = item.Metadata.DelegatePubkey;
    c.ClientSignature = textOf(raw, "client_signature");
    c.Signature = item.Metadata.Signature;
    c.TxHash = item.TxHash;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Turns the payload into prepared items or refuses it as a whole: the first bad item ends the
// parse, so a batch is never partly accepted. Requests and metadata grow together, one entry each
// per item, and are matched by position when the batch is prepared.
platform::Result<std::vector<certifiedWalletBatchItem>> certifiedWalletBatchItemsFromPayload(
    const Json& payload) {
  const Json& list = member(payload, "items");
  if (!list.is_array() || list.as_array().empty()) return std::unexpected(malformed("no items"));
  std::vector<walletTransferRequest> requests;
  std::vector<WalletLedgerTransferMetadata> metadata;
  for (const Json& value : list.as_array()) {
    // Anything that is not an object is read as an empty one, which then fails on its missing
    // tx_hash like any other incomplete item.
    const Json item = value.is_object() ? value : Json::object();
    auto hash = platform::crypto::hexDecode(textOf(item, "tx_hash"));
    if (!hash || hash->empty()) return std::unexpected(malformed("tx_hash is not hexadecimal"));
    walletTransferRequest r;
    r.FromWalletID = textOf(item, "from_wallet_id");
    r.ToWalletID = textOf(item, "to_wallet_id");
    if (!wallets::isWalletID(r.FromWalletID) || !wallets::isWalletID(r.ToWalletID))
      return std::unexpected(malformed("wallet id is malformed"));
    r.IdempotencyKey = textOf(item, "idempotency_key");
    if (r.IdempotencyKey.empty()) return std::unexpected(malformed("idempotency key is blank"));
    const std::string units = textOf(item, "amount_units");
    r.AmountUnits = frame::normalizeIntegerString(units);
    r.AmountDecimal = textOf(item, "amount");
    // A blank decimal amount is derived from the units text as it was received, before
    // normalization.
    if (r.AmountDecimal.empty()) r.AmountDecimal = frame::formatUnitsToDecimal9(units);
    r.Reason = textOf(item, "reason");
    if (r.Reason.empty()) r.Reason = "wallet_transfer";
    r.ReferenceType = textOf(item, "reference_type");
    if (r.ReferenceType.empty()) r.ReferenceType = "wallet_transfer";
    r.ReferenceID = textOf(item, "reference_id");
    r.Memo = textOf(item, "memo");
    // The metadata is built from r and must come before r is moved into requests.
    metadata.push_back(certifiedWalletTransferMetadataFromPayload(
        item, std::move(*hash), hexPrefixBytes(textOf(item, "signature_hex")), r));
    requests.push_back(std::move(r));
  }
  return certifiedWalletPrepareBatch(requests, metadata);
}

// Writes the batch in one transaction. An early error return leaves it uncommitted, so the
// idempotency rows and certificate updates made up to then are not kept. The items must be those
// parsed from the certificate's payload, with signer and authorizations already checked.
platform::Status applyCertifiedWalletBatchCertificatePayload(
    frame::App& app, const platform::Context& ctx, const std::vector<certifiedWalletBatchItem>& items,
    const Json& certificate) {
  auto* pool = app.hotPool();
  if (!pool) return std::unexpected(ledgerBackendUnavailableError());
  // Read before the connection is taken (a configuration read may take one of
  // its own); the received votes stand as they are, so the threshold is not used.
  auto validators = certifiedWalletValidatorsChecked(app, ctx);
  if (!validators) return std::unexpected(peerError(std::move(validators.error())));
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(peerError(std::move(conn.error())));
  auto tx = conn->begin(ctx, db::TxOptions{db::IsolationLevel::Serializable, false});
  if (!tx) return std::unexpected(peerError(std::move(tx.error())));

  // The same key locks as local applies, then the stored transfers.
  auto existing = certifiedWalletBatchExistingTx(ctx, *tx, items);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // Rendered once, so the stored transfers and the new rows carry the same certificate text.
  const std::string certificateJSON = certificateJSONText(certificate);
  std::vector<certifiedWalletBatchItem> fresh;
  std::vector<std::string> storedHashes;
  {
    std::set<std::string> stored;
    // Stored and incoming transfers are matched by the text of their hex hash. In a batch of three
    // with one already stored, one hash goes to storedHashes and two items to fresh.
    for (const auto& s : existing->Stored) stored.insert(s.TxID);
    for (const auto& item : items) {
      if (stored.contains(item.TxHashHex)) {
        storedHashes.push_back(item.TxHashHex);
      } else {
        fresh.push_back(item);
      }
    }
  }
  // Transfers that are already stored get the certificate as their new payload; no units move for
  // them.
  if (!storedHashes.empty()) {
    auto done =
        tx->exec(ctx, "UPDATE ledger_applied_txs SET payload = $2::jsonb WHERE tx_hash = ANY($1::text[])",
                 {db::array_literal(storedHashes), certificateJSON});
    if (!done) return std::unexpected(peerError(std::move(done.error())));
  }
  // A batch delivered again in full ends here and counts as success. The commit is still needed to
  // keep the payload update above.
  if (fresh.empty()) {
    if (auto st = tx->commit(ctx); !st) return std::unexpected(peerError(std::move(st.error())));
    return {};
  }

  const std::string intentID = frame::relayString(member(certificate, "intent_id"));
  // The hash covers the certificate as passed in, so any change to its members gives another
  // value.
  auto certificateHash = frame::stablePayloadID("payload", certificate);
  if (!certificateHash) return std::unexpected(peerError(std::move(certificateHash.error())));
  // From here on the work concerns the fresh items alone; including stored ones would apply them a
  // second time.
  if (auto st = certifiedWalletBatchEnsureIdempotencyTx(ctx, *tx, fresh, intentID, *certificateHash); !st)
    return st;
  auto tables = certifiedOptionalTablesTx(ctx, *tx);
  if (!tables) return std::unexpected(peerError(std::move(tables.error())));
  // Senders this node has never seen are created like receivers.
  certifiedWalletBatchValidation validation(fresh, *tables, true);
  // The checks run on the connection that holds the open transaction, so they see its state and
  // locks. The same validation object must then read the results, since it built the statements.
  auto rows = db::exec_pipeline(ctx, *conn, validation.statements());
  if (!rows) return std::unexpected(peerError(std::move(rows.error())));
  auto plan = validation.evaluate(*rows, 0);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Certificate rows go first and the money statements are appended after them. Nothing in this
  // list runs yet.
  auto writes = certifiedWalletCertificateRowsStatements(certificate, certificateJSON, validators->first,
                                                         kBatchOperation, false,
                                                         certificatePayloadMD5(certificate));
  if (!writes) return std::unexpected(std::move(writes.error()));
  auto money = certifiedWalletBatchMoneyStatements(fresh, certificate, certificateJSON, *plan, *tables);
  for (auto& st : money.Statements) writes->push_back(std::move(st));
  // The collected writes are sent together with the commit, so certificate and balances take
  // effect together or not at all.
  auto done = tx->commit_after(ctx, *writes);
  if (!done) return std::unexpected(peerError(std::move(done.error())));
  return {};
}

// Returns true when the batch was applied or had been stored before, and false for any refusal.
// The checks run in a fixed order: parsing first, because the claims are built from parsed items,
// then signer, then authorizations, and the database writes last.
bool applyCertifiedWalletTransferBatchEvent(frame::App& app, const platform::Context& ctx,
                                            const Json& payload, const peerEventOrigin& origin) {
  auto refuse = [&](const platform::Error& err) {
    platform::log::warn("peer certified batch refused",
                        {{"peer_id", origin.peerID()}, {"error", err.message()}});
    return false;
  };
  // These cases return without a log line. The pool is tested first, so the table check is not
  // reached without one.
  if (!app.hotPool() || !payload.is_object() || !certifiedWalletMissingTables(app, ctx).empty()) return false;
  auto items = certifiedWalletBatchItemsFromPayload(payload);
  if (!items) return refuse(items.error());
  // A configuration that could not be read refuses the event for now (a
  // later delivery applies it): no validator set stands in for the one configured.
  auto validators = certifiedWalletValidatorsChecked(app, ctx);
  if (!validators) return refuse(validators.error());
  // The signer is checked against the payload as it arrived, with event_type still in it.
  if (auto ok = verifyLedgerCertificateSigner(app, ctx, payload, validators->first); !ok)
    return refuse(ok.error());
  // A valid certificate is not enough by itself: the transfers' own claims must pass too, or the
  // whole batch is refused.
  if (auto ok = authorizePeerTransfers(app, ctx, claimsOf(*items, payload)); !ok) return refuse(ok.error());
  // The payload is const and stays whole; event_type is removed from a copy, so neither the stored
  // certificate nor its hash contains it.
  Json certificate = frame::cloneMap(payload);
  certificate.as_object().erase(std::string("event_type"));
  // Each attempt runs the whole apply again with its own connection and transaction. That works
  // because items and certificate are passed as const and stay unchanged between attempts.
  if (auto st = withWalletLedgerApplyRetry(
          ctx, [&] { return applyCertifiedWalletBatchCertificatePayload(app, ctx, *items, certificate); });
      !st)
    return refuse(st.error());
  return true;
}

}  // namespace meshd::ledger
