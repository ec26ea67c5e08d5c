// The projection of delegated spend rule events ("wallet_dsr") into
// delegated_spend_rules and delegated_spend_usage.
//
// A relay takes a rule only on its owner's word: a creation or a status change
// is written only when its signature verifies against the wallet's registered
// key, exactly as the relay that accepted the request checked it. A status
// change must be newer than the stored one and a revoked rule stays revoked, so
// that a replayed event can never re-grant or re-enable a delegate; a creation
// delivered again leaves the rule as it stands.
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync/sync_projections.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/delegated_spend_events.h"
#include "meshd/wallets/delegated_spend_rules.h"
#include "meshd/wallets/delegated_spend_usage.h"
#include "meshd/wallets/wallet_id.h"
#include "meshd/wallets/wallet_signature.h"
#include "platform/crypto/digest.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;
namespace db = platform::db;

namespace {

// Applies replicated wallet_dsr events to the rule tables inside the caller's transaction.
// projectWalletDSRSyncEvent unwraps the original payload and sends it by type to the creation,
// status or usage projection. Creation and status change follow one order: check the fields, lock
// and compare the stored row, verify the owner's signature, then write. What an event came to is
// returned as projected, skipped or conflict with a reason code, while a failed Result is kept for
// work that could not be carried out, such as a query or a key lookup.
std::string lowerText(const Json& payload, std::string_view key) {
  return frame::asciiLower(frame::payloadString(payload, key));
}

// A time (Unix microseconds) of the event: a whole number of at least 1, else
// nothing. A missing or unreadable time is refused rather than filled in here.
std::optional<int64_t> eventTime(const Json& payload, std::string_view key) {
  auto v = frame::numericInt64(member(payload, key));
  if (!v || *v < 1) return std::nullopt;
  return v;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

relaySyncProjection projected() {
  return {std::string(kRelaySyncProjected), ""};
}
// For events that call for no write here: a type without a projection, or a status change older
// than the stored one.
relaySyncProjection skipped(std::string reason) {
  return {std::string(kRelaySyncSkipped), std::move(reason)};
}
// A conflict is an ordinary value, not an error, so the caller receives a reason code for an event
// that cannot be applied as it stands.
relaySyncProjection conflict(std::string reason) {
  return {std::string(kRelaySyncConflict), std::move(reason)};
}

db::Param nullableParam(const std::optional<int64_t>& v) {
  // An absent limit is bound as SQL NULL, which keeps it apart from a limit of 0.
  return v ? db::Param(*v) : db::Param(std::nullopt);
}

std::string byteaParam(const platform::crypto::Bytes& bytes) {
  // PostgreSQL's hex input form for bytea: the bytes 10 and 255 become \x0aff. The statements cast
  // the parameter with ::bytea.
  return "\\x" + platform::crypto::hexEncode(bytes);
}

// The owner's signature over the message: nothing when it verifies, else the
// conflict to record. Only a failed read of the wallet's key is an error.
platform::Result<std::optional<relaySyncProjection>> ownerSignatureRefusal(wallets::walletSignatureOutcome o) {
  switch (o.Check) {
    case wallets::walletSignatureCheck::Valid:
      return std::optional<relaySyncProjection>();
    // A failed lookup says nothing about the signature, so it must not be recorded as a conflict
    // of the event.
    case wallets::walletSignatureCheck::LookupFailed:
      return platform::fail(std::move(o.Error).wrap("wallet dsr projection"));
    case wallets::walletSignatureCheck::KeyMissing:
    case wallets::walletSignatureCheck::KeyInvalid:
      // The wallet's registration has not reached this relay yet; repair tries again.
      return std::optional(conflict("wallet_dsr_wallet_key_missing"));
    case wallets::walletSignatureCheck::VerifierFailed:
      return std::optional(conflict("wallet_dsr_signature_unverified"));
    case wallets::walletSignatureCheck::SignatureUndecodable:
    case wallets::walletSignatureCheck::SignatureInvalid:
      break;
  }
  return std::optional(conflict("wallet_dsr_signature_invalid"));
}

}  // namespace

// Blank text and a lone em dash both mean no value. Surrounding space is trimmed first, so " 250 "
// gives 250.
std::optional<int64_t> relayNullableInt64(const Json& v) {
  const std::string s(frame::trimSpace(frame::relayString(v)));
  if (s.empty() || s == "\u2014") return std::nullopt;
  return frame::parseDecimalInt64(s);
}

platform::Result<relaySyncProjection> projectWalletDSRSyncEvent(frame::App& app, const platform::Context& ctx,
                                                                db::Tx& tx, const relaySyncEvent& e) {
  // The projections work on the payload as the accepting relay received it, because the owner's
  // signature covers that content.
  auto original = relaySyncOriginalPayload(e);
  if (!original) return conflict("wallet_dsr_payload_missing");
  if (original->eventType == wallets::kWalletDSRCreateEvent)
    return projectWalletDSRCreate(app, ctx, tx, original->payload);
  // Only a status change is given the envelope's signature, as a fallback for a payload without
  // one; a creation must carry its own.
  if (original->eventType == wallets::kWalletDSRUpdateStatusEvent)
    return projectWalletDSRUpdateStatus(app, ctx, tx, original->payload, original->signature);
  if (original->eventType == "WALLET_DSR_USAGE") {
    // The usage projection writes through the same transaction, and its status and reason are
    // passed on unchanged.
    auto r = wallets::projectWalletDSRUsage(ctx, tx, original->payload);
    if (!r) return platform::fail(std::move(r.error()));
    return relaySyncProjection{r->Status, r->Reason};
  }
  // An unknown type is skipped with its name in the reason, so a newer kind of event does not fail
  // the projection.
  return skipped("wallet_dsr_event_not_projected:" + original->eventType);
}

// Reads the payload into the input that the signature check takes, or returns the reason code of
// the first field that fails. It reads no table and verifies no signature: success means only that
// the fields are well formed.
std::expected<wallets::delegatedSpendRuleInput, std::string> walletDSRCreationFromEvent(const Json& payload) {
  wallets::delegatedSpendRuleInput in;
  in.WalletID = frame::payloadString(payload, "wallet_id");
  in.DelegatePubkey = frame::payloadString(payload, "delegate_pubkey");
  in.CreationSignature = frame::payloadString(payload, "creation_signature");
  const auto created = eventTime(payload, "created");
  if (!wallets::isWalletID(in.WalletID) || !frame::validateMLDSA65PublicKeyTransport("ML-DSA-65", in.DelegatePubkey) ||
      in.CreationSignature.empty() || !created)
    return std::unexpected(std::string("wallet_dsr_create_invalid"));
  in.Created = *created;
  in.TransferScope = lowerText(payload, "transfer_scope");
  // A missing scope becomes relay_only. Case is folded beforehand, so "Whitelist" passes as
  // "whitelist", while an unlisted word is refused and not replaced by the default.
  if (in.TransferScope.empty()) in.TransferScope = "relay_only";
  if (!oneOf(in.TransferScope, {"relay_only", "whitelist", "any"}))
    return std::unexpected(std::string("wallet_dsr_transfer_scope_invalid"));
  // The lookup passes on a pointer, so the reader of the list can tell an absent list from one
  // that is present.
  auto allowed = wallets::walletDSRAllowedWalletInput(payload.find("allowed_wallets"));
  if (!allowed) return std::unexpected(std::string("wallet_dsr_allowed_wallets_invalid"));
  in.AllowedWallets = std::move(*allowed);
  // A permission that the event leaves out is false; each grant has to be stated.
  auto flag = [&](std::string_view key) {
    const Json* v = payload.find(key);
    return v && frame::relayBoolFromAny(*v);
  };
  in.CanRead = flag("can_read");
  in.CanWrite = flag("can_write");
  in.CanTransfer = flag("can_transfer");
  in.TxPerHourLimit = relayNullableInt64(member(payload, "tx_per_hour_limit"));
  in.AmountPerHourLimit = relayNullableInt64(member(payload, "amount_per_hour_limit"));
  in.SingleTxLimit = relayNullableInt64(member(payload, "single_tx_limit"));
  in.DailyLimit = relayNullableInt64(member(payload, "daily_limit"));
  return in;
}

platform::Result<relaySyncProjection> projectWalletDSRCreate(frame::App& app, const platform::Context& ctx,
                                                             db::Tx& tx, const Json& payload) {
  // The ID comes from the event and is not drawn from the local sequence, so a rule keeps the same
  // ID on each relay and later status changes find it.
  const int64_t id = frame::relayInt(member(payload, "id"));
  const auto updated = eventTime(payload, "updated");
  if (id < 1 || !updated) return conflict("wallet_dsr_create_invalid");
  std::string status = lowerText(payload, "status");
  // An event without a status makes an active rule. One that says paused or revoked is inserted in
  // that state.
  if (status.empty()) status = "active";
  if (!oneOf(status, {"active", "paused", "revoked"})) return conflict("wallet_dsr_status_invalid");
  auto read = walletDSRCreationFromEvent(payload);
  if (!read) return conflict(std::move(read.error()));
  wallets::delegatedSpendRuleInput in = std::move(*read);
  // Decoded before any query, since the bytes serve three times: to compare with a stored rule, to
  // look for reuse and to insert.
  auto signature = traffic::decodeMLDSATransport(in.CreationSignature);
  if (!signature) return conflict("wallet_dsr_signature_invalid");

  // The lock holds an existing row steady until the transaction ends. A stored NULL signature is
  // read as empty text, so the comparison below needs no separate null case.
  auto stored =
      tx.query(ctx,
               "SELECT wallet_id, delegate_pubkey, created, COALESCE(encode(creation_signature, 'hex'), '')"
               " FROM delegated_spend_rules WHERE id = $1 FOR UPDATE",
               {id});
  if (!stored) return platform::fail(std::move(stored.error()).wrap("wallet dsr projection read"));
  if (!stored->empty()) {
    // The rule is here already: its creation is this one or another.
    const auto row = (*stored)[0];
    // These four values identify a creation. Status and limits are left out on purpose of the
    // comparison: a rule paused since then still matches its redelivered creation and stays
    // paused.
    const bool same = row.text(0) == in.WalletID && row.text(1) == in.DelegatePubkey &&
                      row.text(2) == std::to_string(in.Created) &&
                      row.text(3) == platform::crypto::hexEncode(*signature);
    return same ? projected() : conflict("wallet_dsr_id_conflict");
  }

  // The owner's word over the full creation text grants what the event says;
  // over the old text it grants the narrowest rule only.
  auto checked = wallets::checkWalletDSRCreationSignature(app, ctx, in);
  // Verification comes after the stored row is checked, so a redelivered creation is settled
  // without looking up the wallet's key.
  auto refused = ownerSignatureRefusal(std::move(checked.Outcome));
  if (!refused) return platform::fail(std::move(refused.error()));
  // Two layers are opened here: the Result was tested above, and a filled optional inside it is
  // the refusal to return. An empty one means the signature verified.
  if (*refused) return **refused;
  // Narrowing must follow the check, which needs the input as the event gave it, and must precede
  // the next step, which turns the allowed wallets into the text to store.
  if (checked.Legacy) wallets::narrowWalletDSRGrants(in);
  auto allowedText = wallets::jsonNullableStringArray(in.AllowedWallets);
  if (!allowedText) return platform::fail(std::move(allowedText.error()).wrap("wallet dsr allowed wallets"));

  // One signed creation makes one rule, also across relays.
  auto reused = tx.query(
      ctx,
      "SELECT 1 FROM delegated_spend_rules"
      " WHERE (wallet_id = $1 AND md5(delegate_pubkey) = md5($2) AND created = $3)"
      " OR (creation_signature IS NOT NULL AND sha256(creation_signature) = sha256($4::bytea)) LIMIT 1",
      {in.WalletID, in.DelegatePubkey, in.Created, byteaParam(*signature)});
  if (!reused) return platform::fail(std::move(reused.error()).wrap("wallet dsr projection read"));
  // A match on either test is enough: the same wallet, delegate and creation time, or the same
  // signature bytes. If rule 7 came from a signed creation, an event that presents it again as
  // rule 9 ends here.
  if (!reused->empty()) return conflict("wallet_dsr_creation_reused");

  // The permission columns take integers, 1 for granted and 0 for not.
  auto bit = [](bool v) { return int64_t{v ? 1 : 0}; };
  // The updated time is the event's, not this relay's clock, because projectWalletDSRUpdateStatus
  // measures later changes against it. A local time could make a genuine change look stale.
  auto inserted =
      tx.exec(ctx,
              "INSERT INTO delegated_spend_rules (id, wallet_id, delegate_pubkey, status, created, updated,"
              " creation_signature, can_read, can_write, can_transfer, transfer_scope, allowed_wallets,"
              " tx_per_hour_limit, amount_per_hour_limit, single_tx_limit, daily_limit)"
              " VALUES ($1, $2, $3, $4, $5, $6, $7::bytea, $8, $9, $10, $11, $12, $13, $14, $15, $16)",
              {id, in.WalletID, in.DelegatePubkey, status, in.Created, *updated, byteaParam(*signature),
               bit(in.CanRead), bit(in.CanWrite), bit(in.CanTransfer), in.TransferScope, db::Param(*allowedText),
               nullableParam(in.TxPerHourLimit), nullableParam(in.AmountPerHourLimit),
               nullableParam(in.SingleTxLimit), nullableParam(in.DailyLimit)});
  if (!inserted) return platform::fail(std::move(inserted.error()).wrap("wallet dsr projection insert"));
  // Rules created here later take ids above every copied one.
  auto moved = tx.query(ctx,
                        "SELECT setval(pg_get_serial_sequence('delegated_spend_rules', 'id'),"
                        " GREATEST(COALESCE((SELECT max(id) FROM delegated_spend_rules), 1), 1), true)");
  // An insert with an explicit ID does not advance the sequence, hence the call above. With 41 as
  // the highest ID, its last argument marks 41 as used, so the next generated ID is 42. PostgreSQL
  // does not undo setval on rollback, which can leave a gap in the IDs.
  if (!moved) return platform::fail(std::move(moved.error()).wrap("wallet dsr id sequence"));
  return projected();
}

platform::Result<relaySyncProjection> projectWalletDSRUpdateStatus(frame::App& app,
                                                                   const platform::Context& ctx, db::Tx& tx,
                                                                   const Json& payload,
                                                                   std::string_view envelopeSignature) {
  wallets::delegatedSpendStatusInput in;
  in.DSRID = frame::relayInt(member(payload, "id"));
  in.WalletID = frame::payloadString(payload, "wallet_id");
  in.Status = lowerText(payload, "status");
  in.Signature = frame::payloadString(payload, "signature");
  // The payload's own signature takes precedence; the envelope's is used only when the payload has
  // none.
  if (in.Signature.empty()) in.Signature = std::string(frame::trimSpace(envelopeSignature));
  const auto updated = eventTime(payload, "updated");
  if (in.DSRID < 1 || !wallets::isWalletID(in.WalletID) || !updated)
    return conflict("wallet_dsr_update_invalid");
  in.Updated = *updated;
  if (!oneOf(in.Status, {"active", "paused", "revoked"})) return conflict("wallet_dsr_status_invalid");

  // Matching on the wallet as well makes a rule of another wallet read as missing. The lock keeps
  // the status and time that are compared below unchanged until the update.
  auto stored = tx.query(ctx,
                         "SELECT status, updated FROM delegated_spend_rules WHERE id = $1 AND wallet_id = $2"
                         " FOR UPDATE",
                         {in.DSRID, in.WalletID});
  if (!stored) return platform::fail(std::move(stored.error()).wrap("wallet dsr projection read"));
  // The creation may simply not have been applied here yet, so this is a conflict with a reason
  // and not an error.
  if (stored->empty()) return conflict("wallet_dsr_rule_missing");
  const std::string storedStatus((*stored)[0].text(0));
  auto storedUpdated = (*stored)[0].get<int64_t>(1);
  if (!storedUpdated)
    return platform::fail(std::move(storedUpdated.error()).wrap("wallet dsr projection read"));
  // This very change, delivered again.
  if (*storedUpdated == in.Updated && storedStatus == in.Status) return projected();
  // Equal times with different statuses count as stale too, so the stored status wins a tie. With
  // 1000 stored, changes at 999 and 1000 stop here and one at 1001 goes on. The exact redelivery
  // has to be recognized before this test.
  if (in.Updated <= *storedUpdated) return skipped("wallet_dsr_status_stale");
  // Tested after staleness, so an old event against a revoked rule is merely skipped, while a
  // newer one is a conflict, even if it asks for revoked again.
  if (storedStatus == "revoked") return conflict("wallet_dsr_rule_revoked");

  if (in.Signature.empty()) return conflict("wallet_dsr_signature_invalid");
  // The signed text is rebuilt from the parsed input, so the signature must cover the very ID,
  // wallet, status and time that are about to be applied, as far as the canonical message includes
  // them.
  auto refused = ownerSignatureRefusal(wallets::verifyWalletKeySignature(
      app, ctx, in.WalletID, wallets::canonicalWalletDSRUpdateStatusMessage(in), in.Signature));
  if (!refused) return platform::fail(std::move(refused.error()));
  if (*refused) return **refused;

  // Under the row lock the new time is already known to be the greater; GREATEST keeps the column
  // from moving backwards even if the checks above change.
  auto changed = tx.exec(ctx,
                         "UPDATE delegated_spend_rules SET status = $3, updated = GREATEST(updated, $4)"
                         " WHERE id = $1 AND wallet_id = $2",
                         {in.DSRID, in.WalletID, in.Status, in.Updated});
  if (!changed) return platform::fail(std::move(changed.error()).wrap("wallet dsr projection update"));
  // An update that touched no row must not be reported as projected, or the change would count as
  // applied when it was not.
  if (*changed == 0) return conflict("wallet_dsr_rule_missing");
  return projected();
}

}  // namespace meshd::replication
