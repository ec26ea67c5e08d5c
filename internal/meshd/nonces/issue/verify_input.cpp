/*
 * Turns the JSON body of a nonce verify into a checked request, stopping at the first rule it
 * breaks. Billing fields are tested before anything else, then id and scope, the block ids and,
 * for append only, the commit hash and byte total. Request may be partly filled when a check
 * fails, so a caller must look at Unsupported and Error before using it.
 */
#include "meshd/nonces/issue/verify_input.h"

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"

namespace meshd::nonces {

namespace {

// Fields are judged by their trimmed text, so one holding only spaces counts as blank.
std::string looseText(const Json& payload, std::string_view key) {
  return std::string(frame::trimSpace(frame::valueToLegacyString(frame::member(payload, key))));
}

Json invalid(std::string_view message) {
  return walletNonceError("INVALID_REQUEST", message);
}

}  // namespace

Json walletNonceError(std::string_view code, std::string_view message) {
  return Json::obj({{"error", Json::obj({{"code", std::string(code)}, {"message", std::string(message)}})}});
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool hasWalletNonceVerifyUnsupportedFields(const Json& payload, std::string_view scope) {
  static constexpr std::string_view kBilling[] = {"delegate_pubkey",
                                                  "op",
                                                  "wallet_id",
                                                  "server_wallet_id",
                                                  "relay_wallet_id",
                                                  "amount",
                                                  "relay_amount",
                                                  "billing_nonce_id",
                                                  "sign",
                                                  "sign_relay"};
  static constexpr std::string_view kAppendOnly[] = {"commit_hash", "total_bytes", "records_count"};
  for (auto key : kBilling)
    if (!looseText(payload, key).empty()) return true;
  // Append requests may carry the fields in kAppendOnly. Under another scope, even a missing one,
  // they count as unsupported: a body with total_bytes and no scope gets the money-flow reason,
  // not the scope error.
  if (scope == "append") return false;
  for (auto key : kAppendOnly)
    if (!looseText(payload, key).empty()) return true;
  return false;
}

parsedWalletNonceVerify parseWalletNonceVerifyInput(const Json& payload) {
  parsedWalletNonceVerify out;
  const std::string scope = looseText(payload, "scope");
  if (hasWalletNonceVerifyUnsupportedFields(payload, scope)) {
    out.Unsupported = "wallet_nonce_verify_money_flow_not_migrated";
    return out;
  }
  auto& r = out.Request;
  r.NonceID = looseText(payload, "nonce_id");
  r.Scope = scope;
  if (r.NonceID.empty() || (scope != "read" && scope != "append")) {
    out.Error = invalid("nonce_id и scope обязателены (read|append)");
    return out;
  }
  const Json& ids = frame::member(payload, "block_ids");
  if (!ids.is_array()) {
    out.Error = invalid("block_ids должен быть массивом");
    return out;
  }
  // Blank ids are dropped but repeats are kept and counted: " a ", "" and "a" give two ids and a
  // BlocksCount of 2.
  for (const auto& id : ids.as_array()) {
    std::string text(frame::trimSpace(frame::valueToLegacyString(id)));
    if (!text.empty()) r.BlockIDs.push_back(std::move(text));
  }
  if (r.BlockIDs.empty()) {
    out.Error = invalid("block_ids не пустой");
    return out;
  }
  r.BlocksCount = static_cast<int64_t>(r.BlockIDs.size());
  // A read request ends here, with CommitHash empty and TotalBytes 0.
  if (scope != "append") return out;
  r.CommitHash = looseText(payload, "commit_hash");
  // The hash is optional for append; when given, it keeps the letter case it was sent in.
  if (!r.CommitHash.empty() && !isHex64(r.CommitHash)) {
    out.Error = invalid("commit_hash должен быть 64 hex (sha3-256)");
    return out;
  }
  // Unlike the hash, the total is required: a value that yields no integer, 0 or a negative number
  // is refused.
  auto bytes = frame::numericInt64(frame::member(payload, "total_bytes"));
  if (!bytes || *bytes <= 0) {
    out.Error = invalid("total_bytes обязателен для scope=append");
    return out;
  }
  r.TotalBytes = *bytes;
  return out;
}

}  // namespace meshd::nonces
