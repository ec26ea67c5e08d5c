/*
 * Turns request bodies into checked input, verifies the owner's signature over a canonical text of
 * that input, and stores, changes or lists rules in delegated_spend_rules. A creation is parsed,
 * verified and inserted in that order; verification may narrow the grants, so the insert must get
 * the same object. A status change goes through the same stages with its own text. Both writers
 * append their replication event before the commit, in the same transaction. Failures with an
 * answer of their own are shared sentinel errors that the routes recognise with platform::wraps.
 */
#include "meshd/wallets/delegated_spend_rules.h"

#include <cmath>
#include <string>

#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/delegated_spend_events.h"
#include "meshd/wallets/signing_records.h"
#include "meshd/wallets/wallet_id.h"
#include "meshd/wallets/wallet_signature.h"
#include "platform/crypto/digest.h"
#include "platform/db/advisory.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::wallets {

using platform::json::Json;
using platform::json::Kind;
namespace db = platform::db;

namespace {

// The sentinels have static storage duration because the accessors below hand out references to
// them.
const platform::Error kDatabaseRequired(platform::ErrorCode::Unavailable,
                                        "database is required for wallet dsr mutations");
const platform::Error kWalletNotFound(platform::ErrorCode::NotFound, "wallet not found");
const platform::Error kSignatureInvalid(platform::ErrorCode::InvalidArgument, "wallet dsr signature invalid");
const platform::Error kRuleNotFound(platform::ErrorCode::NotFound, "wallet dsr rule not found");
const platform::Error kCreationReused(platform::ErrorCode::Conflict,
                                      "wallet dsr creation signature already used");
const platform::Error kRuleRevoked(platform::ErrorCode::Conflict, "wallet dsr rule is revoked");
const platform::Error kCreatedStale(platform::ErrorCode::InvalidArgument,
                                    "wallet dsr created is outside the freshness window");
const platform::Error kStatusStale(platform::ErrorCode::Conflict, "wallet dsr status change is not newer");
const platform::Error kRuleExists(platform::ErrorCode::Conflict, "wallet dsr rule with other grants exists");

constexpr std::string_view kWalletIDMessage = "wallet_id должен содержать 32 латинских букв или цифр";

// A JSON string or the literal text of a JSON number, trimmed; anything else "".
std::string dsrText(const Json* v) {
  // A null pointer means the key is absent. It gives the same empty text as a value of the wrong
  // type, so one emptiness or format check covers both.
  if (!v) return {};
  if (v->is_string()) return std::string(frame::trimSpace(v->as_string()));
  if (v->is_number_text()) return std::string(frame::trimSpace(v->as_number_text()));
  // A value held as an integer has no literal text left and is formatted instead. A value held as
  // a double falls through to the empty text.
  if (v->is_int() || v->is_uint()) return frame::relayString(*v);
  return {};
}

// Meant for fields with a fixed set of words, so " Whitelist " is read as whitelist.
std::string lowerTrimmed(const Json* v) {
  return frame::asciiLower(dsrText(v));
}

walletDSRInputError invalid(std::string_view message) {
  return walletDSRInputError{400, std::string(message)};
}

// An unset limit is bound as SQL NULL, which is why the lookup of an existing rule compares limits
// with IS NOT DISTINCT FROM and not with =.
db::Param limitParam(const std::optional<int64_t>& v) {
  return v ? db::Param(*v) : db::Param(std::nullopt);
}

// 23505 is PostgreSQL's unique_violation.
bool isDuplicateKey(const platform::Error& e) {
  return e.sqlstate() == "23505";
}

}  // namespace

const platform::Error& ErrWalletDSRDatabaseRequired() {
  return kDatabaseRequired;
}
const platform::Error& ErrWalletNotFound() {
  return kWalletNotFound;
}
const platform::Error& ErrWalletDSRSignatureInvalid() {
  return kSignatureInvalid;
}
const platform::Error& ErrWalletDSRRuleNotFound() {
  return kRuleNotFound;
}
const platform::Error& ErrWalletDSRCreationReused() {
  return kCreationReused;
}
const platform::Error& ErrWalletDSRRuleRevoked() {
  return kRuleRevoked;
}
const platform::Error& ErrWalletDSRCreatedStale() {
  return kCreatedStale;
}
const platform::Error& ErrWalletDSRStatusStale() {
  return kStatusStale;
}
const platform::Error& ErrWalletDSRRuleExists() {
  return kRuleExists;
}

std::optional<int64_t> strictInt64FromAny(const Json& v) {
  return frame::numericInt64(v);
}

// There are three outcomes: a missing key or null succeeds with an empty optional, a positive
// integer succeeds with its value, and anything else is an error text naming the key. Zero is
// therefore an error, not another way to leave a limit unset.
std::expected<std::optional<int64_t>, std::string> positiveNullableInt64FromAny(const Json* v,
                                                                                std::string_view key) {
  if (!v || v->is_null()) return std::optional<int64_t>();
  auto n = strictInt64FromAny(*v);
  if (!n || *n <= 0)
    return std::unexpected(std::string(key) + " должен быть положительным целым числом или null");
  return std::optional<int64_t>(*n);
}

// Whatever is not recognised counts as false, so a garbled permission grants nothing: "yes",
// "TRUE" and 1 give true, while "on", null and an array give false.
bool boolFromAny(const Json* v) {
  if (!v) return false;
  switch (v->kind()) {
    case Kind::Bool:
      return v->as_bool();
    case Kind::String: {
      std::string s = frame::asciiLower(frame::trimSpace(v->as_string()));
      return s == "1" || s == "true" || s == "yes";
    }
    case Kind::NumberText: {
      // Number text that does not parse as an integer counts as false.
      auto n = frame::parseDecimalInt64(v->as_number_text());
      return n && *n != 0;
    }
    case Kind::Int:
      return v->as_int() != 0;
    case Kind::Uint:
      return v->as_uint() != 0;
    case Kind::Double:
      // NaN compares unequal to 0, so it needs its own test to come out as false.
      return v->as_double() != 0 && !std::isnan(v->as_double());
    default:
      return false;
  }
}

// A missing or null list gives an empty optional, while [] gives a list without entries, and that
// difference is kept in the signed text, the column and the event. Order and duplicates are kept
// too, since the full signed text lists the ids as they were sent. One bad id rejects the whole
// list.
std::expected<std::optional<std::vector<std::string>>, std::string> walletDSRAllowedWalletInput(
    const Json* v) {
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return std::unexpected(std::string("allowed_wallets должен быть массивом или null"));
  std::vector<std::string> ids;
  for (const auto& item : v->as_array()) {
    std::string id = dsrText(&item);
    if (!isWalletID(id)) return std::unexpected(std::string("allowed_wallets содержит невалидный wallet_id"));
    ids.push_back(std::move(id));
  }
  return std::optional<std::vector<std::string>>(std::move(ids));
}

// Produces the allowed_wallets column: SQL NULL for an unset list, the text [] for an empty one.
// An existing rule is compared by this value, so the same ids in another order count as other
// grants.
platform::Result<std::optional<std::string>> jsonNullableStringArray(
    const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::optional<std::string>();
  Json arr = Json::array();
  for (const auto& s : *list) arr.push_back(s);
  auto text = platform::json::dump(arr);
  if (!text) return platform::fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Fields are checked in a fixed order and only the first failure is reported. Whether created is
// recent is not judged here; createWalletDSRRule does that against the clock.
std::expected<delegatedSpendRuleInput, walletDSRInputError> parseWalletDSRCreateInput(const Json& body) {
  delegatedSpendRuleInput in;
  in.WalletID = dsrText(body.find("wallet_id"));
  if (!isWalletID(in.WalletID)) return std::unexpected(invalid(kWalletIDMessage));
  in.DelegatePubkey = dsrText(body.find("delegate_pubkey"));
  // The creation is signed with the wallet's key, not with this one, so no later step of a
  // creation would notice a malformed delegate key.
  if (!frame::validateMLDSA65PublicKeyTransport("ML-DSA-65", in.DelegatePubkey)) {
    return std::unexpected(invalid("delegate_pubkey должен быть ML-DSA-65 public key в base64url"));
  }
  const Json* created = body.find("created");
  // A missing key and a value that is not an integer both end as an empty optional and share one
  // error.
  auto createdValue = created ? strictInt64FromAny(*created) : std::nullopt;
  if (!createdValue || *createdValue <= 0) {
    return std::unexpected(invalid("created должен быть положительным UNIX timestamp в микросекундах"));
  }
  in.Created = *createdValue;
  in.CreationSignature = dsrText(body.find("creation_signature"));
  if (in.CreationSignature.empty()) return std::unexpected(invalid("creation_signature обязателен"));
  in.TransferScope = lowerTrimmed(body.find("transfer_scope"));
  // The default is filled in before the signed text is built, so a client that omits the scope
  // must still sign relay_only.
  if (in.TransferScope.empty()) in.TransferScope = "relay_only";
  if (in.TransferScope != "relay_only" && in.TransferScope != "whitelist" && in.TransferScope != "any") {
    return std::unexpected(invalid("transfer_scope должен быть relay_only, whitelist или any"));
  }
  // permissions or limits that are missing or not an object are no error; the fields then keep
  // their defaults.
  if (const Json* perms = body.find("permissions"); perms && perms->is_object()) {
    in.CanRead = boolFromAny(perms->find("can_read"));
    in.CanWrite = boolFromAny(perms->find("can_write"));
    in.CanTransfer = boolFromAny(perms->find("can_transfer"));
  }
  if (const Json* limits = body.find("limits"); limits && limits->is_object()) {
    // Pointers to the fields let one loop parse all four limits, and the key serves both the
    // lookup and the error text.
    struct Limit {
      std::string_view key;
      std::optional<int64_t>* field;
    } fields[] = {{"tx_per_hour_limit", &in.TxPerHourLimit},
                  {"amount_per_hour_limit", &in.AmountPerHourLimit},
                  {"single_tx_limit", &in.SingleTxLimit},
                  {"daily_limit", &in.DailyLimit}};
    for (const auto& f : fields) {
      auto v = positiveNullableInt64FromAny(limits->find(f.key), f.key);
      if (!v) return std::unexpected(invalid(v.error()));
      *f.field = *v;
    }
  }
  auto allowed = walletDSRAllowedWalletInput(body.find("allowed_wallets"));
  if (!allowed) return std::unexpected(invalid(allowed.error()));
  in.AllowedWallets = std::move(*allowed);
  return in;
}

// The wallet id is checked for its form only. That the rule belongs to this wallet is settled by
// the query in updateWalletDSRStatus.
std::expected<delegatedSpendStatusInput, walletDSRInputError> parseWalletDSRUpdateStatusInput(
    const Json& body) {
  delegatedSpendStatusInput in;
  in.WalletID = dsrText(body.find("wallet_id"));
  if (!isWalletID(in.WalletID)) return std::unexpected(invalid(kWalletIDMessage));
  const Json* id = body.find("dsr_id");
  auto idValue = id ? strictInt64FromAny(*id) : std::nullopt;
  if (!idValue || *idValue <= 0)
    return std::unexpected(invalid("dsr_id должен быть положительным целым числом"));
  in.DSRID = *idValue;
  // The lower-cased word is what gets compared, signed and stored.
  in.Status = lowerTrimmed(body.find("status"));
  if (in.Status != "active" && in.Status != "paused" && in.Status != "revoked") {
    return std::unexpected(invalid("status должен быть одним из: active, paused, revoked"));
  }
  const Json* updated = body.find("updated");
  auto updatedValue = updated ? strictInt64FromAny(*updated) : std::nullopt;
  if (!updatedValue || *updatedValue <= 0) {
    return std::unexpected(invalid("updated должен быть положительным UNIX timestamp в микросекундах"));
  }
  in.Updated = *updatedValue;
  in.Signature = dsrText(body.find("signature"));
  if (in.Signature.empty()) return std::unexpected(invalid("signature обязателен"));
  return in;
}

// The old creation text covers the wallet, the delegate key and the time, but no grants. That is
// why a match on it leads to narrowWalletDSRGrants.
std::string canonicalWalletDSRCreateMessage(const delegatedSpendRuleInput& in) {
  return in.WalletID + "|" + in.DelegatePubkey + "|" + std::to_string(in.Created);
}

// Pausing rule 7 at 1000 gives W|7|paused|1000. Since rule, status and time are all inside, a
// signature is good for exactly one change.
std::string canonicalWalletDSRUpdateStatusMessage(const delegatedSpendStatusInput& in) {
  return in.WalletID + "|" + std::to_string(in.DSRID) + "|" + in.Status + "|" + std::to_string(in.Updated);
}

// Covers each grant and limit, so altering one after signing invalidates the signature. Signers
// must match it byte for byte: flags are 1 or 0, an unset limit is null, and no spaces are added.
// Ids A and B give allowed_wallets=["A","B"], an empty list gives [] and an unset list gives null.
std::string canonicalWalletDSRCreateMessageV2(const delegatedSpendRuleInput& in) {
  auto limit = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("null"); };
  auto flag = [](bool v) { return v ? "1" : "0"; };
  std::string allowed = "null";
  if (in.AllowedWallets) {
    allowed = "[";
    for (size_t i = 0; i < in.AllowedWallets->size(); ++i) {
      if (i > 0) allowed += ",";
      // Wallet ids are letters and digits only: nothing to escape.
      allowed += "\"" + (*in.AllowedWallets)[i] + "\"";
    }
    allowed += "]";
  }
  return "QORv3|op=dsr_create|wallet=" + in.WalletID + "|delegate_pubkey=" + in.DelegatePubkey +
         "|created=" + std::to_string(in.Created) + "|can_read=" + flag(in.CanRead) +
         "|can_write=" + flag(in.CanWrite) + "|can_transfer=" + flag(in.CanTransfer) +
         "|transfer_scope=" + in.TransferScope + "|allowed_wallets=" + allowed +
         "|tx_per_hour_limit=" + limit(in.TxPerHourLimit) +
         "|amount_per_hour_limit=" + limit(in.AmountPerHourLimit) +
         "|single_tx_limit=" + limit(in.SingleTxLimit) + "|daily_limit=" + limit(in.DailyLimit);
}

// Leaves a creation signed with the old text without rights: the flags are off, and a whitelist
// with an empty list names no wallet. The list must be set and empty, because an unset one would
// mean null.
void narrowWalletDSRGrants(delegatedSpendRuleInput& in) {
  in.CanRead = false;
  in.CanWrite = false;
  in.CanTransfer = false;
  in.TransferScope = "whitelist";
  in.AllowedWallets = std::vector<std::string>{};
}

// Tries the full text first and the old one only when the key was found and the signature simply
// did not match. A failed lookup, a missing key or an undecodable signature does not depend on the
// text, so those outcomes return at once. If neither text matches, the outcome for the full text
// is reported.
walletDSRCreationSignature checkWalletDSRCreationSignature(frame::App& app, const platform::Context& ctx,
                                                           const delegatedSpendRuleInput& in) {
  auto full = verifyWalletKeySignature(app, ctx, in.WalletID, canonicalWalletDSRCreateMessageV2(in),
                                       in.CreationSignature);
  if (full.Check != walletSignatureCheck::SignatureInvalid) return {std::move(full), false};
  auto old = verifyWalletKeySignature(app, ctx, in.WalletID, canonicalWalletDSRCreateMessage(in),
                                      in.CreationSignature);
  if (old.valid()) return {std::move(old), true};
  // full was moved from only on the path that returned, so it is still intact here.
  return {std::move(full), false};
}

namespace {

// Sorts the outcomes into three kinds of failure. Lookup and verifier failures keep their own
// error and end as 503 in the routes, a missing or unusable key counts as wallet not found, and a
// signature that is undecodable or wrong counts as invalid.
platform::Status ownerSignatureStatus(walletSignatureOutcome o) {
  switch (o.Check) {
    case walletSignatureCheck::Valid:
      return {};
    case walletSignatureCheck::LookupFailed:
    case walletSignatureCheck::VerifierFailed:
      return platform::fail(std::move(o.Error).wrap("wallet dsr"));
    case walletSignatureCheck::KeyMissing:
    case walletSignatureCheck::KeyInvalid:
      return platform::fail(kWalletNotFound);
    case walletSignatureCheck::SignatureUndecodable:
    case walletSignatureCheck::SignatureInvalid:
      break;
  }
  // A value not handled in the switch also lands here, so an unexpected outcome refuses and never
  // accepts.
  return platform::fail(kSignatureInvalid);
}

}  // namespace

// The caller chooses the message, so it has to be the canonical text of the same parsed input that
// is acted on afterwards.
platform::Status verifyWalletDSROwnerSignature(frame::App& app, const platform::Context& ctx,
                                               std::string_view walletID, std::string_view message,
                                               std::string_view signature) {
  return ownerSignatureStatus(verifyWalletKeySignature(app, ctx, walletID, message, signature));
}

// On success the value tells which text was signed: true for the old one, false for the full one.
// The input is changed only after the signature holds.
platform::Result<bool> verifyWalletDSRCreation(frame::App& app, const platform::Context& ctx,
                                               delegatedSpendRuleInput& in) {
  auto checked = checkWalletDSRCreationSignature(app, ctx, in);
  // Only Outcome is moved from; Legacy is still read below.
  if (auto st = ownerSignatureStatus(std::move(checked.Outcome)); !st) return std::unexpected(st.error());
  if (checked.Legacy) narrowWalletDSRGrants(in);
  return checked.Legacy;
}

// Returns the id of the rule, whether new or already there. It does not verify the signature, only
// decodes it, so verifyWalletDSRCreation must have passed first. Under the lock it looks for a
// live rule, refuses a creation used before, inserts, appends the event and commits. Each early
// failure leaves without a commit, so neither rule nor event remains.
platform::Result<int64_t> createWalletDSRRule(frame::App& app, const platform::Context& ctx,
                                              const delegatedSpendRuleInput& in, int64_t nowMicro) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(kDatabaseRequired);
  const int64_t window =
      std::chrono::duration_cast<std::chrono::microseconds>(kWalletDSRCreatedWindow).count();
  // Both ends are inclusive: with a window of 100 and a clock at 1000, created may be 900 to 1100.
  // This runs before any lookup, so repeating a creation also fails once its time has left the
  // window.
  if (in.Created < nowMicro - window || in.Created > nowMicro + window) {
    return platform::fail(kCreatedStale);
  }
  // The column holds raw bytes, so the transport text is decoded before it is stored or compared.
  auto signature = traffic::decodeMLDSATransport(in.CreationSignature);
  if (!signature) return platform::fail(kSignatureInvalid);
  auto allowed = jsonNullableStringArray(in.AllowedWallets);
  if (!allowed) return platform::fail(std::move(allowed.error()).wrap("wallet dsr allowed wallets"));

  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("wallet dsr create"));
  auto tx = db::Tx::begin(ctx, *conn);
  if (!tx) return platform::fail(std::move(tx.error()).wrap("wallet dsr create"));
  // Two creations for one delegate key wait for each other, so they end with one rule.
  if (auto st = db::advisory_xact_lock(ctx, *tx, "wallet-dsr:" + in.WalletID + ":" + in.DelegatePubkey);
      !st) {
    return platform::fail(std::move(st.error()).wrap("wallet dsr create lock"));
  }
  // The owner's own request for the rule it already has answers with its id;
  // a rule with other grants is not this request's, and stays as it is.
  auto existing = tx->query(
      ctx,
      "SELECT id, (can_read <> 0) = ($3::int <> 0) AND (can_write <> 0) = ($4::int <> 0)"
      " AND (can_transfer <> 0) = ($5::int <> 0) AND transfer_scope = $6"
      " AND allowed_wallets IS NOT DISTINCT FROM $7 AND tx_per_hour_limit IS NOT DISTINCT FROM $8::bigint"
      " AND amount_per_hour_limit IS NOT DISTINCT FROM $9::bigint"
      " AND single_tx_limit IS NOT DISTINCT FROM $10::bigint AND daily_limit IS NOT DISTINCT FROM $11::bigint"
      " FROM delegated_spend_rules WHERE wallet_id = $1 AND delegate_pubkey = $2"
      " AND status IN ('active', 'paused') ORDER BY created DESC, id DESC LIMIT 1",
      {in.WalletID, in.DelegatePubkey, int64_t{in.CanRead ? 1 : 0}, int64_t{in.CanWrite ? 1 : 0},
       int64_t{in.CanTransfer ? 1 : 0}, in.TransferScope, db::Param(*allowed), limitParam(in.TxPerHourLimit),
       limitParam(in.AmountPerHourLimit), limitParam(in.SingleTxLimit), limitParam(in.DailyLimit)});
  if (!existing) return platform::fail(std::move(existing.error()).wrap("wallet dsr create lookup"));
  // A row here is the newest active or paused rule for this wallet and delegate key; revoked ones
  // are not considered.
  if (!existing->empty()) {
    auto id = (*existing)[0].get<int64_t>(0);
    if (!id) return platform::fail(std::move(id.error()));
    // Column 1 is the combined comparison of all grants and limits, and t is PostgreSQL's text
    // form of true. Anything else counts as different grants.
    if ((*existing)[0].text(1) != "t") return platform::fail(kRuleExists);
    // Nothing was written and no event is due; the commit ends the transaction and with it the
    // advisory lock.
    if (auto st = tx->commit(ctx); !st) return platform::fail(std::move(st.error()));
    return *id;
  }

  // A creation that already made a rule (since revoked) never makes another.
  auto used = tx->query(
      ctx,
      "SELECT 1 FROM delegated_spend_rules"
      " WHERE (wallet_id = $1 AND md5(delegate_pubkey) = md5($2) AND created = $3)"
      " OR (creation_signature IS NOT NULL AND sha256(creation_signature) = sha256($4::bytea))"
      " LIMIT 1",
      {in.WalletID, in.DelegatePubkey, in.Created, "\\x" + platform::crypto::hexEncode(*signature)});
  if (!used) return platform::fail(std::move(used.error()).wrap("wallet dsr create lookup"));
  // Either half of the condition is enough: the same wallet, key and created, or the same
  // signature bytes on any rule. If a rule created at 1000 is revoked and the request is sent
  // again, the first lookup finds nothing live, but this one finds created 1000 and refuses.
  if (!used->empty()) return platform::fail(kCreationReused);

  // updated starts from the relay's clock while created is the signed client time, so the first
  // status change must carry a time later than nowMicro. The \x prefix marks PostgreSQL's hex
  // input form for bytea.
  auto inserted = tx->query(
      ctx,
      "INSERT INTO delegated_spend_rules (wallet_id, delegate_pubkey, status, created, updated,"
      " creation_signature, can_read, can_write, can_transfer, transfer_scope, allowed_wallets,"
      " tx_per_hour_limit, amount_per_hour_limit, single_tx_limit, daily_limit)"
      " VALUES ($1, $2, 'active', $3, $4, $5::bytea, $6, $7, $8, $9, $10, $11, $12, $13, $14) RETURNING id",
      {in.WalletID, in.DelegatePubkey, in.Created, nowMicro, "\\x" + platform::crypto::hexEncode(*signature),
       int64_t{in.CanRead ? 1 : 0}, int64_t{in.CanWrite ? 1 : 0}, int64_t{in.CanTransfer ? 1 : 0},
       in.TransferScope, db::Param(*allowed), limitParam(in.TxPerHourLimit),
       limitParam(in.AmountPerHourLimit), limitParam(in.SingleTxLimit), limitParam(in.DailyLimit)});
  if (!inserted) {
    // A copied rule of another relay can hold the same creation.
    if (isDuplicateKey(inserted.error())) return platform::fail(kCreationReused);
    return platform::fail(std::move(inserted.error()).wrap("wallet dsr create"));
  }
  // A single-row INSERT with RETURNING yields one row on success, so row 0 exists.
  auto id = (*inserted)[0].get<int64_t>(0);
  if (!id) return platform::fail(std::move(id.error()));
  // Appended before the commit, so a rule never becomes visible without its event, and a failed
  // append drops the insert as well.
  if (auto st = appendWalletDSRCreateSyncEventTx(ctx, *tx, *id, nowMicro, in); !st) {
    return platform::fail(std::move(st.error()));
  }
  if (auto st = tx->commit(ctx); !st) return platform::fail(std::move(st.error()).wrap("wallet dsr create"));
  return *id;
}

// The owner's signature must be checked before this call. The row is locked first, so the checks,
// the update and the event all rest on the same state of the rule.
platform::Status updateWalletDSRStatus(frame::App& app, const platform::Context& ctx,
                                       const delegatedSpendStatusInput& in) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(kDatabaseRequired);
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("wallet dsr status"));
  auto tx = db::Tx::begin(ctx, *conn);
  if (!tx) return platform::fail(std::move(tx.error()).wrap("wallet dsr status"));
  // FOR UPDATE holds the row until the transaction ends, so two changes of one rule are decided
  // one after the other and the second sees the time stored by the first. The wallet_id condition
  // makes another wallet's rule look like a missing one.
  auto rows = tx->query(ctx,
                        "SELECT status, updated FROM delegated_spend_rules WHERE id = $1 AND wallet_id = $2"
                        " FOR UPDATE",
                        {in.DSRID, in.WalletID});
  if (!rows) return platform::fail(std::move(rows.error()).wrap("wallet dsr status lookup"));
  if (rows->empty()) return platform::fail(kRuleNotFound);
  auto status = (*rows)[0].get<std::string>(0);
  auto stored = (*rows)[0].get<int64_t>(1);
  if (!status) return platform::fail(std::move(status.error()));
  if (!stored) return platform::fail(std::move(stored.error()));
  // Revocation is final: no further status is accepted, not even revoked again.
  if (*status == "revoked") return platform::fail(kRuleRevoked);
  // The time must be strictly later: with 1000 stored, 1000 is refused and 1001 passes. As the
  // time is part of the signed text, a signed request takes effect at most once.
  if (in.Updated <= *stored) return platform::fail(kStatusStale);
  // Stores the signed time and not the relay's clock, because the next change is compared with it.
  auto changed = tx->exec(
      ctx, "UPDATE delegated_spend_rules SET status = $3, updated = $4 WHERE id = $1 AND wallet_id = $2",
      {in.DSRID, in.WalletID, in.Status, in.Updated});
  if (!changed) return platform::fail(std::move(changed.error()).wrap("wallet dsr status"));
  // Keeps an event from being appended when no row was changed.
  if (*changed == 0) return platform::fail(kRuleNotFound);
  if (auto st = appendWalletDSRUpdateStatusSyncEventTx(ctx, *tx, in.WalletID, in.DSRID, in.Status, in.Updated,
                                                       in.Signature);
      !st) {
    return platform::fail(std::move(st.error()));
  }
  if (auto st = tx->commit(ctx); !st) return platform::fail(std::move(st.error()).wrap("wallet dsr status"));
  return {};
}

// Reads the stored list back for an answer. Blank text, which the query yields for NULL, gives
// null, and so do invalid JSON and anything but an array; [] stays [].
Json walletDSRAllowedWallets(std::string_view column) {
  if (frame::trimSpace(column).empty()) return Json();
  auto parsed = platform::json::parse(column);
  if (!parsed || !parsed->is_array()) return Json();
  Json out = Json::array();
  for (const auto& item : parsed->as_array()) {
    // One element that is not a string turns the whole list into null, so a partial list is never
    // shown as complete.
    if (!item.is_string()) return Json();
    out.push_back(item.as_string());
  }
  return out;
}

// A number beyond int64 is passed on as text and not lost: 42 gives the number 42,
// 99999999999999999999 gives a string of those digits.
Json walletDSRNullableInt(std::string_view column, bool isNull) {
  if (isNull) return Json();
  if (auto n = frame::parseDecimalInt64(column)) return Json(*n);
  return Json(std::string(column));
}

// Reads with one statement outside a transaction and returns the newest rules first.
platform::Result<std::vector<Json>> walletDSRRulesByWallet(frame::App& app, const platform::Context& ctx,
                                                           std::string_view walletID,
                                                           std::string_view statusFilter) {
  std::vector<Json> rules;
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(kDatabaseRequired);
  // A relay without the table has no rules to show, which is an empty list and not an error.
  if (!frame::explorerTableExists(app, ctx, "delegated_spend_rules")) return rules;
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("wallet dsr list"));
  // A filter that is empty after trimming switches the status condition off. An unknown word is no
  // error; it matches no row.
  const std::string status(frame::trimSpace(statusFilter));
  // The columns are read by position below, so adding one in the middle shifts the later numbers,
  // including those in the limits table. The casts settle the types that get() is asked for.
  auto rows = conn->query(ctx,
                          "SELECT id, wallet_id, delegate_pubkey, status, created::bigint, updated::bigint,"
                          " COALESCE(encode(creation_signature, 'hex'), ''), can_read::int2, can_write::int2,"
                          " can_transfer::int2, transfer_scope, COALESCE(allowed_wallets, ''),"
                          " tx_per_hour_limit::text, amount_per_hour_limit::text, single_tx_limit::text,"
                          " daily_limit::text"
                          " FROM delegated_spend_rules WHERE wallet_id = $1 AND ($2 = '' OR status = $2)"
                          " ORDER BY created DESC, id DESC",
                          {std::string(walletID), status});
  if (!rows) return platform::fail(std::move(rows.error()).wrap("wallet dsr list"));
  for (auto row : *rows) {
    auto id = row.get<int64_t>(0);
    auto created = row.get<int64_t>(4);
    auto updated = row.get<int64_t>(5);
    auto canRead = row.get<int32_t>(7);
    auto canWrite = row.get<int32_t>(8);
    auto canTransfer = row.get<int32_t>(9);
    // The results must be checked before they are dereferenced below; the flags need a loop of
    // their own because their type differs.
    for (const auto* r : {&id, &created, &updated}) {
      if (!*r) return platform::fail(r->error().wrap("wallet dsr list row"));
    }
    for (const auto* r : {&canRead, &canWrite, &canTransfer}) {
      if (!*r) return platform::fail(r->error().wrap("wallet dsr list row"));
    }
    Json rule = Json::obj({
        {"id", *id},
        {"wallet_id", std::string(row.text(1))},
        {"delegate_pubkey", std::string(row.text(2))},
        {"status", std::string(row.text(3))},
        {"created", *created},
        {"updated", *updated},
        {"creation_signature", std::string(row.text(6))},
        {"can_read", *canRead != 0},
        {"can_write", *canWrite != 0},
        {"can_transfer", *canTransfer != 0},
        {"transfer_scope", std::string(row.text(10))},
        {"allowed_wallets", walletDSRAllowedWallets(row.text(11))},
    });
    // formatted marks the limits that also get a readable decimal text under a second key.
    struct Limit {
      const char* key;
      int col;
      bool formatted;
    } limits[] = {{"tx_per_hour_limit", 12, false},
                  {"amount_per_hour_limit", 13, true},
                  {"single_tx_limit", 14, true},
                  {"daily_limit", 15, true}};
    for (const auto& l : limits) {
      // A NULL limit gives null and no _formatted key at all, so readers must allow for that key
      // being absent.
      rule[l.key] = walletDSRNullableInt(row.text(l.col), row.is_null(l.col));
      if (l.formatted && !row.is_null(l.col)) {
        rule[std::string(l.key) + "_formatted"] = frame::formatUnitsToDecimal9(row.text(l.col));
      }
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace meshd::wallets
