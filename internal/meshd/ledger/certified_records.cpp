/*
 * Derives the ids and hashes of a certified wallet transfer and assembles its JSON documents. Each
 * id is taken over the one before it: the round covers the height, intent and transfer, the batch
 * covers the round, the batch hash adds the previous hash, the votes cover the batch hash, and the
 * certificate hash covers the votes. A change early in that chain therefore changes everything
 * after it. The epochs come from the active network configuration and are added as plain fields.
 * The last part checks a stored certificate in the database and turns its refusal into a conflict.
 */
#include "meshd/ledger/certified_records.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "meshd/chain/network_config.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/hot_config_read.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/settlement/settlement.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"

namespace meshd::ledger {

namespace {

using frame::member;

std::string idOf(std::string_view prefix, const Json& payload) {
  // Texts, integers and booleans only: these always have their JSON form.
  return frame::stablePayloadID(prefix, payload).value_or(std::string(prefix) + "_invalid");
}

using platform::crypto::hexEncode;

// Must stay equal to the start of the message raised in the database, up to and including the last
// space; ledgerCertificateConflictFrom recognises the refusal by this prefix.
constexpr std::string_view kCertificateConflict = "ledger certificate conflict at height ";

}  // namespace

const platform::Error& certifiedWalletQuorumUnavailableError() {
  static const platform::Error e(platform::ErrorCode::Unavailable, "certified wallet quorum unavailable");
  return e;
}

// Falls back to "{}" when the document cannot be written. mempoolPayloadHash treats that text as a
// sign to hash the Json value itself, so the fallback must not change on one side only.
std::string certificateJSONText(const Json& certificate) {
  return platform::json::dump(certificate, {.escape = {.html = false}}).value_or("{}");
}

Json certifiedWalletIntentPayload(std::string_view txHashText, const walletTransferRequest& r,
                                  const WalletLedgerTransferMetadata& m) {
  // Ids and hashes are taken over this document, so adding, dropping or reformatting a key gives
  // the same transfer a different identity. That is also why the optional keys below are absent,
  // not empty, when they do not apply.
  Json intent = Json::obj({{"schema", "orvek.relay.ledger.intent.v1"},
                           {"operation", "wallet_transfer"},
                           {"idempotency_key", r.IdempotencyKey},
                           {"tx_hash", txHashText},
                           {"from_wallet_id", r.FromWalletID},
                           {"to_wallet_id", r.ToWalletID},
                           {"amount_units", frame::normalizeIntegerString(r.AmountUnits)},
                           {"amount", r.AmountDecimal},
                           {"reference_type", r.ReferenceType},
                           {"reference_id", r.ReferenceID},
                           {"memo", r.Memo},
                           {"client_signature", r.Signature},
                           {"created_at_micro", m.CreatedAtMicro},
                           {"source_relay", frame::normalizeRelayBaseURL(frame::configuredRelayBaseURL())},
                           {"priority", "0"}});
  // Both parts are needed: a rule id of 7 with a blank delegate key adds neither. Trimming serves
  // only the test here, and the key is stored as given, whereas the hold id below is stored
  // trimmed.
  if (m.DSRRuleID > 0 && !frame::trimSpace(m.DelegatePubkey).empty()) {
    intent["dsr_rule_id"] = m.DSRRuleID;
    intent["delegate_pubkey"] = m.DelegatePubkey;
  }
  if (auto hold = frame::trimSpace(m.BalanceHoldID); !hold.empty()) intent["balance_hold_id"] = hold;
  return intent;
}

Json certifiedWalletVotes(std::string_view roundID, std::string_view batchHash, const TextList& validators) {
  Json votes = Json::array();
  for (const auto& v : validators) {
    Json vote = Json::obj({{"peer_id", frame::normalizeRelayBaseURL(v)},
                           {"round_id", roundID},
                           {"batch_hash", batchHash},
                           {"vote", "approve"}});
    // Taken while the vote holds just its four keys. Once the signature is in the object, the same
    // call would hash it too and give another value.
    vote["signature"] = idOf("ledger_vote", vote);
    votes.push_back(std::move(vote));
  }
  return votes;
}

namespace {

certificateEpochs epochsOf(const Json& record) {
  certificateEpochs e;
  e.Config = frame::relayInt(member(record, "config_epoch"));
  const Json& membership = member(record, "membership");
  // A record without a membership object leaves this epoch at 0 and is not an error.
  if (membership.is_object()) e.Membership = frame::relayInt(member(membership, "membership_epoch"));
  return e;
}

}  // namespace

platform::Result<certificateEpochs> certifiedWalletCertificateEpochs(frame::App& app,
                                                                     const platform::Context& ctx) {
  certificateEpochs e;
  // Read in place while cached: a copy of the whole record cost more than the
  // two figures. A miss builds it, and a read that failed is the error.
  if (!app.chain ||
      !frame::readCachedActiveNetworkConfig(app, std::chrono::system_clock::now(),
                                            [&e](const Json& record) { e = epochsOf(record); })) {
    // Also reached when the app has no chain, since the cached read is then skipped by the short
    // circuit.
    auto record = chain::activeNetworkConfigChecked(app, ctx);
    if (!record) return std::unexpected(std::move(record.error()).wrap("certificate epochs"));
    e = epochsOf(*record);
  }
  return e;
}

Json certifiedWalletCertificateBase(const certificateEpochs& epochs, std::string_view operation,
                                    std::string_view intentID, std::string_view txKey, const Json& txValue,
                                    int64_t height, int64_t threshold, std::string_view prevHashText,
                                    const TextList& validators) {
  // A blank previous hash enters the batch hash as an empty text but is written to the certificate
  // as JSON null. Trimming first makes a hash with stray spaces give the same batch hash as the
  // bare one.
  const std::string prevHash(frame::trimSpace(prevHashText));
  const std::string roundID =
      idOf("ledger_round",
           Json::obj({{"height", height}, {"intent_id", intentID}, {std::string(txKey), txValue}}));
  const std::string batchID = idOf("ledger_batch", Json::obj({{"height", height}, {"round_id", roundID}}));
  const std::string batchHash = idOf("ledger_batch_hash", Json::obj({{"batch_id", batchID},
                                                                     {"intent_id", intentID},
                                                                     {std::string(txKey), txValue},
                                                                     {"prev", prevHash}}));
  Json votes = certifiedWalletVotes(roundID, batchHash, validators);
  // Counted here because the votes are moved into the result below. It is the number of validators
  // given, and it is not compared with the threshold.
  const int64_t signers = static_cast<int64_t>(votes.as_array().size());
  // The transfer is covered through the batch hash, while the epochs and the operation are not
  // covered. Two certificates that differ only in those share this hash, so the immutability
  // statement has to compare the document as well as the hash.
  const std::string certificateHash = idOf(
      "ledger_certificate",
      Json::obj({{"height", height}, {"batch_hash", batchHash}, {"threshold", threshold}, {"votes", votes}}));
  return Json::obj({{"schema", "orvek.relay.ledger.certificate.v1"},
                    {"operation", operation},
                    {"ledger_height", height},
                    {"round_id", roundID},
                    {"batch_id", batchID},
                    {"batch_hash", batchHash},
                    {"prev_ledger_hash", prevHash.empty() ? Json() : Json(prevHash)},
                    {"ledger_hash", certificateHash},
                    {"certificate_hash", certificateHash},
                    {"quorum_required", threshold},
                    {"signer_count", signers},
                    {"votes", std::move(votes)},
                    {"config_epoch", epochs.Config},
                    {"membership_epoch", epochs.Membership},
                    {"intent_id", intentID},
                    {"certified_apply", true},
                    {"production_finality", true}});
}

Json buildCertifiedWalletCertificate(const certificateEpochs& epochs, std::string_view intentID,
                                     std::string_view txHashText, int64_t height, int64_t threshold,
                                     const walletTransferRequest& r, const WalletLedgerTransferMetadata& m,
                                     std::string_view prevHashText, const TextList& validators) {
  Json c = certifiedWalletCertificateBase(epochs, "wallet_transfer", intentID, "tx_hash", Json(txHashText),
                                          height, threshold, prevHashText, validators);
  // The keys from here on are added after the hashes are made, so they change none of them. They
  // still belong to the stored document, where a difference at the same height is a conflict.
  c["idempotency_key"] = r.IdempotencyKey;
  c["tx_hash"] = txHashText;
  c["from_wallet_id"] = r.FromWalletID;
  c["to_wallet_id"] = r.ToWalletID;
  c["amount_units"] = frame::normalizeIntegerString(r.AmountUnits);
  c["amount"] = r.AmountDecimal;
  c["reason"] = r.Reason;
  c["reference_type"] = r.ReferenceType;
  c["reference_id"] = r.ReferenceID;
  c["memo"] = r.Memo;
  c["created_at_micro"] = m.CreatedAtMicro;
  c["signature_hex"] = hexEncode(m.Signature);
  // The signature as the wallet sent it: the tx hash is taken over that text,
  // so a peer needs it to tie the hash to what was signed.
  if (!r.Signature.empty()) c["client_signature"] = r.Signature;
  if (auto hold = frame::trimSpace(m.BalanceHoldID); !hold.empty()) c["balance_hold_id"] = hold;
  // A peer verifies a delegate-signed transfer with the delegate's key, so the
  // certificate names the key and its rule.
  if (m.DSRRuleID > 0 && !frame::trimSpace(m.DelegatePubkey).empty()) {
    c["dsr_rule_id"] = m.DSRRuleID;
    c["delegate_pubkey"] = m.DelegatePubkey;
  }
  return c;
}

platform::Result<Json> certifiedWalletCertificate(frame::App& app, const platform::Context& ctx,
                                                  std::string_view intentID, std::string_view txHashText,
                                                  int64_t height, int64_t threshold,
                                                  const walletTransferRequest& request,
                                                  const WalletLedgerTransferMetadata& metadata,
                                                  std::string_view prevHash, const TextList& validators) {
  // These epochs come from a read of their own, apart from the one that gave the caller its
  // validators and threshold. Where all of them must describe the same configuration, take them
  // from certifiedWalletQuorumChecked and call buildCertifiedWalletCertificate.
  auto epochs = certifiedWalletCertificateEpochs(app, ctx);
  if (!epochs) return std::unexpected(std::move(epochs.error()));
  return buildCertifiedWalletCertificate(*epochs, intentID, txHashText, height, threshold, request, metadata,
                                         prevHash, validators);
}

platform::Result<std::pair<TextList, int64_t>> certifiedWalletValidatorsChecked(
    frame::App& app, const platform::Context& ctx) {
  return settlement::financialValidatorsChecked(app, ctx);
}

platform::Result<certifiedWalletQuorum> certifiedWalletQuorumChecked(frame::App& app,
                                                                     const platform::Context& ctx) {
  certifiedWalletQuorum q;
  // The callback takes the epochs out of the record that the validators are read from, so a
  // configuration change between two reads cannot mix old validators with new epochs.
  auto read = settlement::financialValidatorsChecked(
      app, ctx, [&q](const Json& record) { q.Epochs = epochsOf(record); });
  if (!read) return std::unexpected(std::move(read.error()));
  std::tie(q.Validators, q.Threshold) = std::move(*read);
  return q;
}

// Gives no row when the height is free or the stored certificate is the same. The documents are
// compared as jsonb, so key order and spacing do not count: {"a":1,"b":2} equals {"b":2, "a":1}.
platform::db::Statement ledgerCertificateImmutableStatement(int64_t height, std::string_view certificateHash,
                                                            std::string_view certificateJSON) {
  // The function (and its error) only for a row that differs: the lookup itself
  // stays a statement of ours, planned for the table as it is now.
  return {
      "SELECT ledger_certificate_must_match(ledger_height, $2, $3::jsonb) FROM ledger_certificates"
      " WHERE ledger_height = $1 AND (certificate_hash <> $2 OR payload <> $3::jsonb)",
      {height, std::string(certificateHash), std::string(certificateJSON)}};
}

platform::Error ledgerCertificateConflictFrom(platform::Error err) {
  const std::string& text = err.server_message();
  // P0001 is what PostgreSQL reports for any plain RAISE EXCEPTION, so the code alone does not
  // identify this refusal and the message has to match too.
  if (err.sqlstate() == "P0001" && text.starts_with(kCertificateConflict))
    return platform::Error(platform::ErrorCode::Conflict, text);
  return err;
}

platform::Status ensureLedgerCertificateImmutableTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                    int64_t height, std::string_view certificateHash,
                                                    std::string_view certificateJSON) {
  auto st = ledgerCertificateImmutableStatement(height, certificateHash, certificateJSON);
  auto rows = tx.query(ctx, st.sql, st.params);
  if (!rows) return std::unexpected(ledgerCertificateConflictFrom(std::move(rows.error())));
  // The rows are not looked at, because a differing certificate arrives as an error and not as a
  // result. After such an error PostgreSQL accepts no more work in the transaction, so the caller
  // has to roll it back.
  return {};
}

}  // namespace meshd::ledger
