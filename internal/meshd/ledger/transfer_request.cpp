/*
 * Turns the JSON body of a public transfer into a walletTransferRequest, or into the first refusal
 * met, and checks the amount against the network's single-transfer limit. Parsing runs in a fixed
 * order: wallets, amount, memo, delegate key, then the signature, timestamp and text fields with
 * their defaults, and last the bounds on stored text. The order matters because the default
 * idempotency key is derived from fields read before it, and the default reference id is that key.
 * The limit check is separate and works on the canonical units the parser produced.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>

#include "meshd/chain/network_config.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/hot_config_read.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/transfer_request.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/wallets/signed_message_once.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::ledger {

using platform::json::Json;

namespace {

walletLedgerErrorPayload amountInvalid(std::string_view message) {
  return walletLedgerRefusal(400, "WALLET_TRANSFER_AMOUNT_INVALID", message);
}

// Code, message and details come from a default-built amountPrecisionError, so both amount forms
// refuse with the same text.
walletLedgerErrorPayload precisionInvalid() {
  frame::amountPrecisionError e;
  return walletLedgerRefusal(400, e.Code, e.Message, e.Details);
}

// An empty memo passes, as the field is optional. The ranges are spelled out so that the result
// does not depend on the locale, as isalnum would.
bool alnumMemo(std::string_view memo) {
  if (memo.size() > 16) return false;
  for (char c : memo) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

walletLedgerErrorPayload fieldInvalid(std::string_view field, std::string_view message) {
  // The field name opens the message and is repeated in the details, so a client can tell which
  // field failed without parsing the text.
  return walletLedgerRefusal(400, "INVALID_REQUEST", std::string(field) + " " + std::string(message),
                             Json::obj({{"field", field}}));
}

// A text field the ledger stores: printable, and of a length a row takes.
std::optional<walletLedgerErrorPayload> checkStoredText(std::string_view field, std::string_view value,
                                                        size_t maxBytes) {
  if (value.size() > maxBytes)
    return fieldInvalid(field, "must be at most " + std::to_string(maxBytes) + " bytes");
  // The bytes are read as unsigned char: where plain char is signed, UTF-8 bytes from 0x80 up
  // would be negative, compare below 0x20 and be refused as control characters.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return fieldInvalid(field, "must not contain control characters");
  return std::nullopt;
}

bool referenceTypeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

// The reference types of the node's own movements (faucet grants, nonce
// fees, billings, rewards, deposits, join fees) are read as such by the
// ledger and its peers: a public transfer may not claim one.
bool reservedReferenceType(std::string_view t) {
  // These names are compared whole, while the prefix below covers every type that begins with it,
  // such as "network_registry_join".
  for (std::string_view r : {"wallet_signup_faucet", "reward_payout_intent", "wallet_nonce",
                             "storage_nonce_billing", "governance_vote"})
    if (t == r) return true;
  return t.starts_with("network_registry_");
}

// The bounds count bytes, not characters: 128 two-byte UTF-8 letters already fill 256.
constexpr size_t kStoredTextMaxBytes = 256;
constexpr size_t kReferenceTypeMaxBytes = 64;
// An ML-DSA-65 signature in its longest transport form (hex) with room to spare.
constexpr size_t kSignatureMaxBytes = 16384;

}  // namespace

std::expected<publicTransferUnits, walletLedgerErrorPayload> publicTransferUnitsFromPayload(
    const Json& body) {
  // When amount_units is present it decides alone: a bad value is refused and does not fall back
  // to "amount".
  if (std::string units = frame::firstPayloadString(body, {"amount_units"}); !units.empty()) {
    auto v = frame::parseNonNegativeUnits(units);
    if (!v || *v <= 0)
      return std::unexpected(amountInvalid("amount_units must be a positive integer string"));
    // One token is 1000000000 units and public amounts move in steps of 10 units, so "20" passes
    // and "15" is refused.
    if (*v % frame::kPublicTransferQuantumUnits != 0) return std::unexpected(precisionInvalid());
    // Written back from the parsed number, which drops leading zeros: "0001500000000" becomes
    // "1500000000" and the decimal "1.500000000".
    std::string canonical = v->str();
    return publicTransferUnits{canonical, frame::formatUnitsToDecimal9(canonical)};
  }
  if (std::string amount = frame::firstPayloadString(body, {"amount"}); !amount.empty()) {
    auto v = frame::validatePublicTransferAmount(amount);
    // Whatever made the validation fail, the answer is the precision refusal. A zero passes
    // validation and is caught by the next check.
    if (!v) return std::unexpected(precisionInvalid());
    if (*v <= 0) return std::unexpected(amountInvalid("amount must be positive"));
    // The decimal must be the exact nine-place text the sender signed, so "1.5" becomes
    // "1.500000000".
    return publicTransferUnits{v->str(), frame::formatDecimal9(amount)};
  }
  return std::unexpected(amountInvalid("amount or amount_units is required"));
}

std::expected<walletTransferRequest, walletLedgerErrorPayload> parseWalletTransferPayload(const Json& body) {
  walletTransferRequest r;
  r.FromWalletID = frame::firstPayloadString(body, {"from_wallet_id", "sender", "wallet_id"});
  r.ToWalletID = frame::firstPayloadString(body, {"to_wallet_id", "receiver", "target_wallet_id"});
  if (!wallets::isWalletID(r.FromWalletID) || !wallets::isWalletID(r.ToWalletID)) {
    return std::unexpected(walletLedgerRefusal(
        400, "WALLET_NOT_FOUND", "from_wallet_id and to_wallet_id must be 32 ASCII alphanumeric bytes"));
  }
  // Compared after both ids are known to be well formed, so two missing ids are answered as
  // WALLET_NOT_FOUND and not as equal wallets.
  if (r.FromWalletID == r.ToWalletID)
    return std::unexpected(amountInvalid("sender and receiver must be different"));
  auto units = publicTransferUnitsFromPayload(body);
  if (!units) return std::unexpected(std::move(units.error()));
  r.AmountUnits = std::move(units->Units);
  r.AmountDecimal = std::move(units->Decimal);
  r.Memo = frame::firstPayloadString(body, {"memo"});
  if (!alnumMemo(r.Memo))
    return std::unexpected(amountInvalid("memo must contain 0..16 ASCII alphanumeric characters"));
  r.DelegatePubkey = frame::firstPayloadString(body, {"delegate_pubkey"});
  // The key is optional, so only a key that was given is validated.
  if (!r.DelegatePubkey.empty() && !frame::validateMLDSA65PublicKeyTransport("ML-DSA-65", r.DelegatePubkey)) {
    return std::unexpected(walletLedgerRefusal(400, "WALLET_SIGNATURE_INVALID",
                                               "delegate_pubkey must be ML-DSA-65 public key in base64url"));
  }
  r.Signature =
      frame::firstPayloadString(body, {"signature", "sign", "wallet_signature", "transfer_signature"});
  // A missing timestamp becomes 0 and is not refused at this point.
  r.Microtimestamp = frame::firstPayloadInt64(body, {"microtimestamputc", "microtimestamp_utc"}).value_or(0);
  r.IdempotencyKey = frame::firstPayloadString(body, {"idempotency_key", "request_id", "tx_id"});
  // This must stay below the reads of the wallets, amount, memo and timestamp, which the signed
  // message covers. Deriving the key earlier would hash empty fields and give different transfers
  // the same key.
  if (r.IdempotencyKey.empty()) {
    // Over what the sender signed, not over the signature's text: one
    // signed transfer has one key however its signature is written or made.
    r.IdempotencyKey = deterministicLedgerID(
        "wallet-transfer", wallets::signedMessageSeed(
                               wallets::signedMessageOf(r.FromWalletID, walletTransferMessageHash(r))));
  }
  r.Reason = frame::firstPayloadString(body, {"reason"});
  if (r.Reason.empty()) r.Reason = "wallet_transfer";
  r.ReferenceType = frame::firstPayloadString(body, {"reference_type"});
  if (r.ReferenceType.empty()) r.ReferenceType = "wallet_transfer";
  r.ReferenceID = frame::firstPayloadString(body, {"reference_id"});
  // Needs the idempotency key to be settled already, whether sent or derived.
  if (r.ReferenceID.empty()) r.ReferenceID = r.IdempotencyKey;
  // What the client sent wrong is answered here, not by the database.
  for (auto [field, value, max] : {std::tuple{"signature", &r.Signature, kSignatureMaxBytes},
                                   std::tuple{"idempotency_key", &r.IdempotencyKey, kStoredTextMaxBytes},
                                   std::tuple{"reason", &r.Reason, kStoredTextMaxBytes},
                                   std::tuple{"reference_type", &r.ReferenceType, kReferenceTypeMaxBytes},
                                   std::tuple{"reference_id", &r.ReferenceID, kStoredTextMaxBytes}}) {
    // Runs after the defaults are filled in, so derived values meet the same bounds as sent ones.
    // The first bad field in the listed order is the one reported.
    if (auto bad = checkStoredText(field, *value, max)) return std::unexpected(std::move(*bad));
  }
  // all_of accepts an empty string, but the default above has already replaced an empty type.
  if (!std::all_of(r.ReferenceType.begin(), r.ReferenceType.end(), referenceTypeChar))
    return std::unexpected(fieldInvalid("reference_type", "must be letters, digits and _ - . : only"));
  if (reservedReferenceType(r.ReferenceType))
    return std::unexpected(fieldInvalid("reference_type", "names a movement of the node's own"));
  return r;
}

// The first text that is not blank wins: limits_policy, then the policy itself, then the node's
// own configuration. An empty result means no limit is set.
std::string maxSingleTransferQOR(frame::App& app, const platform::Context& ctx) {
  std::string limit;
  auto read = [&limit](const Json& config) {
    // These references point into the record being read, so the chosen text is copied out to limit
    // before the callback returns.
    const Json& policy = frame::member(config, "policy");
    const Json& limits = frame::member(policy, "limits_policy");
    for (const Json* v : {&frame::member(limits, "max_single_transfer_qor"),
                          &frame::member(policy, "max_single_transfer_qor")}) {
      std::string text = frame::valueToLegacyString(*v);
      if (!frame::trimSpace(text).empty()) {
        // Trimming is only used to test for blanks; the text is kept as written, so " 2 " is
        // returned with its spaces.
        limit = std::move(text);
        return;
      }
    }
  };
  // Read in place while cached (every request reads it); a miss builds and
  // caches the record the way every reader's miss does.
  if (!app.chain || !frame::readCachedActiveNetworkConfig(app, std::chrono::system_clock::now(), read))
    read(chain::activeNetworkConfig(app, ctx));
  if (!limit.empty()) return limit;
  const std::string& configured = app.cfg.FastFinance.MaxSingleTransferQOR;
  return frame::trimSpace(configured).empty() ? std::string() : configured;
}

std::optional<walletLedgerErrorPayload> walletTransferLimitViolation(frame::App& app,
                                                                     const platform::Context& ctx,
                                                                     const walletTransferRequest& req) {
  // Both sides are compared in units: a limit of "1" token becomes 1000000000.
  std::string limit = frame::financeUnitsFromQOR(maxSingleTransferQOR(app, ctx));
  frame::BigInt max = frame::financeBig(limit);
  // An empty, zero or negative limit leaves transfers unlimited.
  if (max <= 0) return std::nullopt;
  // The limit itself is allowed: with a limit of 1000000000, that amount passes and 1000000010 is
  // refused.
  if (frame::financeBig(req.AmountUnits) <= max) return std::nullopt;
  return walletLedgerRefusal(409, "rejected_limit_exceeded", "max_single_transfer_exceeded",
                             Json::obj({{"max_single_transfer_units", max.str()}}));
}

}  // namespace meshd::ledger
