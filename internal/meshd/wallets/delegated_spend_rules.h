// Delegated spend rules: an owner's grant to a delegate key to spend from the
// owner's wallet (read nonces, write nonces, transfers) within a scope and
// limits. The owner creates, pauses, reactivates and revokes rules with
// signatures of the registered wallet key; each change is replicated.
//
// The signed creation text covers every grant and limit (the old text covered
// only wallet, delegate and created, and is kept only with the narrowest
// grants). One signed creation makes at most one rule, ever, and only while
// its `created` is fresh; a status change must be newer than the stored one and
// a revoked rule stays revoked. Otherwise an old signed text would re-grant or
// re-enable a delegate the owner has cut off.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/wallets/wallet_signature.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::wallets {

// How far the signed `created` of a new rule may lie from this node's clock.
inline constexpr std::chrono::minutes kWalletDSRCreatedWindow{5};

// The parsed create request.
struct delegatedSpendRuleInput {
  std::string WalletID;
  std::string DelegatePubkey;  // trimmed text as sent
  int64_t Created = 0;         // Unix microseconds, as signed
  std::string CreationSignature;
  bool CanRead = false;
  bool CanWrite = false;
  bool CanTransfer = false;
  std::string TransferScope;  // "relay_only", "whitelist" or "any"
  std::optional<std::vector<std::string>> AllowedWallets;
  std::optional<int64_t> TxPerHourLimit;
  std::optional<int64_t> AmountPerHourLimit;
  std::optional<int64_t> SingleTxLimit;
  std::optional<int64_t> DailyLimit;
};

// The parsed status change.
struct delegatedSpendStatusInput {
  std::string WalletID;
  int64_t DSRID = 0;
  std::string Status;  // lower case
  int64_t Updated = 0;
  std::string Signature;
};

// A refusal of the parsers: always HTTP 400 with the message.
struct walletDSRInputError {
  int Status = 400;
  std::string Message;
};

// Sentinel errors, recognised through wrapping with platform::wraps.
const platform::Error& ErrWalletDSRDatabaseRequired();  // "database is required for wallet dsr mutations"
const platform::Error& ErrWalletNotFound();             // "wallet not found"
const platform::Error& ErrWalletDSRSignatureInvalid();  // "wallet dsr signature invalid"
const platform::Error& ErrWalletDSRRuleNotFound();      // "wallet dsr rule not found"
// A creation whose (wallet, delegate, created) or signature already made a rule.
const platform::Error& ErrWalletDSRCreationReused();  // "wallet dsr creation signature already used"
// A creation whose `created` lies outside kWalletDSRCreatedWindow.
const platform::Error& ErrWalletDSRCreatedStale();  // "wallet dsr created is outside the freshness window"
// A status change to a revoked rule.
const platform::Error& ErrWalletDSRRuleRevoked();  // "wallet dsr rule is revoked"
// A status change whose `updated` is not later than the stored one.
const platform::Error& ErrWalletDSRStatusStale();  // "wallet dsr status change is not newer"
// A creation for a delegate key that has an active or paused rule with other grants.
const platform::Error& ErrWalletDSRRuleExists();  // "wallet dsr rule with other grants exists"

// Value readers, shared with the rule projection of relay replication.
// A string trimmed, a number text as written, integers, whole floats in range.
std::optional<int64_t> strictInt64FromAny(const platform::json::Json& v);
// Absent or null: no limit. Else a value above 0, or the message "<key> должен
// быть положительным целым числом или null".
std::expected<std::optional<int64_t>, std::string> positiveNullableInt64FromAny(const platform::json::Json* v,
                                                                                std::string_view key);
// A boolean; "1", "true", "yes" (trimmed, any case); a non-zero integer number
// text; a non-zero float. Everything else is false.
bool boolFromAny(const platform::json::Json* v);
// Absent or null: no list. Else an array of 32-character wallet ids (trimmed,
// in order, repeats kept), or the refusal message.
std::expected<std::optional<std::vector<std::string>>, std::string> walletDSRAllowedWalletInput(
    const platform::json::Json* v);
// No list: NULL; a list (an empty one too): its compact JSON array.
platform::Result<std::optional<std::string>> jsonNullableStringArray(
    const std::optional<std::vector<std::string>>& list);

std::expected<delegatedSpendRuleInput, walletDSRInputError> parseWalletDSRCreateInput(
    const platform::json::Json& body);
std::expected<delegatedSpendStatusInput, walletDSRInputError> parseWalletDSRUpdateStatusInput(
    const platform::json::Json& body);

// wallet_id|delegate_pubkey|created and wallet_id|dsr_id|status|updated.
std::string canonicalWalletDSRCreateMessage(const delegatedSpendRuleInput& in);
std::string canonicalWalletDSRUpdateStatusMessage(const delegatedSpendStatusInput& in);
// The creation text that covers every field that grants or limits a right:
//   QORv3|op=dsr_create|wallet=<id>|delegate_pubkey=<key>|created=<us>
//   |can_read=<0|1>|can_write=<0|1>|can_transfer=<0|1>|transfer_scope=<scope>
//   |allowed_wallets=<compact JSON array or null>|tx_per_hour_limit=<n or null>
//   |amount_per_hour_limit=<n or null>|single_tx_limit=<n or null>|daily_limit=<n or null>
std::string canonicalWalletDSRCreateMessageV2(const delegatedSpendRuleInput& in);

// The grants of a creation signed over the old text, which names none of
// them: no read, write or transfer right, scope "whitelist" with no wallets.
void narrowWalletDSRGrants(delegatedSpendRuleInput& in);

// The owner's signature over a creation: over the full text, or else over the
// old one (Legacy; the caller must narrow the grants before keeping the rule).
struct walletDSRCreationSignature {
  walletSignatureOutcome Outcome;
  bool Legacy = false;
};
walletDSRCreationSignature checkWalletDSRCreationSignature(frame::App& app, const platform::Context& ctx,
                                                           const delegatedSpendRuleInput& in);
// The route's form of the check: the errors of verifyWalletDSROwnerSignature;
// a creation signed over the old text has its grants narrowed in `in` and
// answers true.
platform::Result<bool> verifyWalletDSRCreation(frame::App& app, const platform::Context& ctx,
                                               delegatedSpendRuleInput& in);

// The owner's signature (over the SHA3-256 of the message) against the
// wallet's registered key: ErrWalletNotFound without a usable key,
// ErrWalletDSRSignatureInvalid for a bad signature; lookup and verifier errors
// as they are.
platform::Status verifyWalletDSROwnerSignature(frame::App& app, const platform::Context& ctx,
                                               std::string_view walletID, std::string_view message,
                                               std::string_view signature);

// Creates the rule and its sync event in one transaction; an active or paused
// rule of the same wallet and delegate key with the same grants answers with
// its id and nothing is written (one with other grants: ErrWalletDSRRuleExists). A `created` outside kWalletDSRCreatedWindow of nowMicro is
// ErrWalletDSRCreatedStale; a reused creation ErrWalletDSRCreationReused.
platform::Result<int64_t> createWalletDSRRule(frame::App& app, const platform::Context& ctx,
                                              const delegatedSpendRuleInput& in, int64_t nowMicro);

// Sets the status and `updated` of the wallet's rule and appends the sync event,
// in one transaction.
platform::Status updateWalletDSRStatus(frame::App& app, const platform::Context& ctx,
                                       const delegatedSpendStatusInput& in);

// The wallet's rules, newest `created` first, only those of the status when the
// trimmed filter is not blank (compared exactly); empty without the table.
platform::Result<std::vector<platform::json::Json>> walletDSRRulesByWallet(frame::App& app,
                                                                           const platform::Context& ctx,
                                                                           std::string_view walletID,
                                                                           std::string_view statusFilter);
// A stored allowed-wallets text as a list of texts, else null.
platform::json::Json walletDSRAllowedWallets(std::string_view column);
// A stored limit text: null when blank, the integer when it is one, else the text.
platform::json::Json walletDSRNullableInt(std::string_view column, bool isNull);

// POST /wallet/dsr/create and /wallet/dsr/update-status.
void handleWalletDSRCreate(frame::App& app, platform::http::ResponseWriter& w,
                           const platform::json::Json& body, frame::Instant start);
void handleWalletDSRUpdateStatus(frame::App& app, platform::http::ResponseWriter& w,
                                 const platform::json::Json& body, frame::Instant start);
// GET /wallet/dsr/list.
void handleWalletDSRList(frame::App& app, platform::http::ResponseWriter& w,
                         const platform::json::Json& payload, frame::Instant start);
// The error answer of a failed mutation.
void writeWalletDSRMutationError(platform::http::ResponseWriter& w, const platform::Error& err,
                                 frame::Instant start);

void registerWalletDSRHandlers(frame::HandlerTable& table);

}  // namespace meshd::wallets
