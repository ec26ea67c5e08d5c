/*
 * Turns the JSON of a nonce request into a checked record with its fees in units and decimal text,
 * and builds the answers that go with it. A single request goes through the basic parse, an append
 * adds its size checks after it, and a batch runs the basic parse on each entry. A refusal travels
 * as a reason text beside an empty record, so callers must test Reason before using Input.
 * Signatures are only checked for presence here, not proven.
 */
#include "meshd/nonces/issue/issue_input.h"

#include "meshd/frame/answers.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::nonces {

namespace {

using frame::member;
using frame::trimSpace;

// Fees are counted in units of the ninth decimal: 1000 units read as "0.000001000" and 10000 as
// "0.000010000".
constexpr int64_t kReadFeePerBlock = 1000;
constexpr int64_t kWriteFee = 10000;

std::string textOf(const Json& payload, std::string_view key) {
  return std::string(trimSpace(frame::valueToLegacyString(member(payload, key))));
}

// Tells an absent key from one that is present but null or blank, which the text reading alone
// cannot do; id, memo and microtimestamputc depend on the difference.
bool hasKey(const Json& payload, std::string_view key) {
  if (payload.is_object()) return payload.find(key) != nullptr;
  if (payload.is_record()) {
    for (const auto& kv : payload.as_record().fields)
      if (kv.first == key) return true;
  }
  return false;
}

std::string fee9(const BigInt& units) {
  return frame::formatUnitsToDecimal9(units.str());
}

// Absent, blank or exactly "0" means no amount was given.
bool amountGiven(std::string_view text) {
  return !text.empty() && text != "0";
}

// The 9-decimal conversion to units: nothing when it fails.
std::optional<BigInt> amountUnits(std::string_view text) {
  auto units = frame::decimal9ToUnitsString(text);
  if (!units) return std::nullopt;
  return frame::parseBigInt(*units);
}

// Builds the type into the reason: "write" with "_amount_validation_failed" gives
// "wallet_nonce_write_amount_validation_failed".
std::string reasonFor(std::string_view type, std::string_view suffix) {
  return "wallet_nonce_" + std::string(type) + std::string(suffix);
}

struct serverFee {
  BigInt Units;
  std::string Reason;
};

// For a read, a given amount replaces the computed server fee and is not compared with it. Three
// blocks without an amount cost 3000 units, while an amount of "0.000002" gives 2000 units
// whatever the block count.
serverFee walletNonceReadServerFee(const Json& value, int64_t blocks) {
  std::string text(trimSpace(frame::valueToLegacyString(value)));
  if (!amountGiven(text)) return {BigInt(kReadFeePerBlock) * blocks, ""};
  auto units = amountUnits(text);
  // One above the largest signed 64-bit value, so an accepted fee fits an int64_t.
  static const BigInt kLimit = BigInt(1) << 63;
  if (!units || *units < 1 || *units >= kLimit) return {0, "wallet_nonce_read_amount_validation_failed"};
  return {*units, ""};
}

}  // namespace

std::string_view normalizedNonceType(std::string_view type) {
  if (type == "append" || type == "write") return type;
  return "read";
}

std::string_view noncePermission(std::string_view type) {
  return type == "read" ? "read" : "write";
}

// Zero, negative and unreadable settings fall back to 64, so the limit is at least 1 and a
// one-block request passes.
int64_t readMaxBlocks() {
  auto v = frame::parseDecimalInt64(trimSpace(frame::envString("READ_MAX_BLOCKS", "")));
  return v && *v > 0 ? *v : 64;
}

blocksCount parseWalletNonceReadBlocksCount(const Json& value) {
  std::string text(trimSpace(frame::valueToLegacyString(value)));
  if (text.empty() || text == "0") return {1, ""};
  // Going through the trimmed text gives the number 3 and the string "3" the same parse.
  auto n = frame::numericInt64(Json(text));
  if (!n || *n < 1 || *n > readMaxBlocks()) return {0, "wallet_nonce_read_blocks_count_validation_failed"};
  return {*n, ""};
}

// The checks run in a fixed order and the first failure names the reason, so moving one changes
// what a request with several faults is told. The record is filled as the checks go, but a refusal
// returns an empty one, never the half-filled record.
parsedNonceInput parseWalletNonceBasicInput(int64_t index, const Json& payload, std::string_view nonceType) {
  walletNonceReadBasicInput in;
  in.Index = index;
  // A present id is kept with its JSON type, even null; only an absent one becomes the index as
  // text, so the third entry of a batch gets "2".
  in.ID = hasKey(payload, "id") ? member(payload, "id") : Json(std::to_string(index));
  in.NonceType = std::string(nonceType);
  in.WalletID = textOf(payload, "wallet_id");
  in.ServerWalletID = textOf(payload, "server_wallet_id");
  in.RelayWalletID = textOf(payload, "relay_wallet_id");
  in.NonceID = textOf(payload, "nonce_id");
  in.Sign = textOf(payload, "sign");
  in.SignRelay = textOf(payload, "sign_relay");
  in.DelegatePubkey = textOf(payload, "delegate_pubkey");
  // The memo is not trimmed, unlike the other texts, because it is part of the signed message and
  // must keep its spaces.
  in.Memo = frame::valueToLegacyString(member(payload, "memo"));

  auto refuse = [&](std::string_view suffix) { return parsedNonceInput{{}, reasonFor(nonceType, suffix)}; };
  if (in.WalletID.empty() || in.ServerWalletID.empty() || in.RelayWalletID.empty() || in.NonceID.empty() ||
      in.Sign.empty() || in.SignRelay.empty()) {
    return refuse("_required_fields_not_migrated");
  }
  if (!wallets::isWalletID(in.WalletID) || !wallets::isWalletID(in.ServerWalletID) ||
      !wallets::isWalletID(in.RelayWalletID)) {
    return refuse("_wallet_id_validation_not_migrated");
  }
  if (!hasKey(payload, "microtimestamputc")) return refuse("_legacy_signature_not_migrated");
  auto micro = frame::numericInt64(member(payload, "microtimestamputc"));
  if (!micro || *micro <= 0) return refuse("_microtimestamp_validation_not_migrated");
  in.MicrotimestampUTC = *micro;
  if (!hasKey(payload, "memo")) return refuse("_missing_memo_not_migrated");
  // The signing text separates its fields with '|', so a memo holding one could pass for further
  // fields.
  if (in.Memo.find('|') != std::string::npos) return refuse("_memo_validation_not_migrated");
  if (!textOf(payload, "delegate_sign").empty() || !textOf(payload, "delegate_sign_relay").empty()) {
    return refuse("_delegate_signature_not_migrated");
  }

  const std::string amount = textOf(payload, "amount");
  if (nonceType == "read") {
    auto blocks = parseWalletNonceReadBlocksCount(member(payload, "blocks_count"));
    if (!blocks.Reason.empty()) return {{}, blocks.Reason};
    in.BlocksCount = blocks.Count;
    auto server = walletNonceReadServerFee(member(payload, "amount"), in.BlocksCount);
    if (!server.Reason.empty()) return {{}, server.Reason};
    in.ServerFeeUnits = server.Units;
    // The relay fee follows the block count even when the request names its own server amount.
    in.RelayFeeUnits = BigInt(kReadFeePerBlock) * in.BlocksCount;
  } else {
    if (nonceType == "append") {
      auto blocks = parseWalletNonceReadBlocksCount(member(payload, "blocks_count"));
      if (!blocks.Reason.empty()) return {{}, blocks.Reason};
      in.BlocksCount = blocks.Count;
    } else {
      in.BlocksCount = 1;
    }
    // Write and append charge both legs the same fixed price per block. A given amount may only
    // confirm it: an append of two blocks accepts "0.00002" (20000 units) and refuses any other
    // nonzero amount.
    in.ServerFeeUnits = BigInt(kWriteFee) * in.BlocksCount;
    in.RelayFeeUnits = in.ServerFeeUnits;
    if (amountGiven(amount)) {
      auto units = amountUnits(amount);
      if (!units || units->str() != in.ServerFeeUnits.str()) return refuse("_amount_validation_failed");
    }
  }
  in.ServerFeeDecimal = fee9(in.ServerFeeUnits);
  in.RelayFeeDecimal = fee9(in.RelayFeeUnits);
  return {std::move(in), ""};
}

// Runs the basic parse first, so its reasons come before those about sizes.
parsedNonceInput parseWalletNonceAppendInput(int64_t index, const Json& payload) {
  auto parsed = parseWalletNonceBasicInput(index, payload, "append");
  if (!parsed.Reason.empty()) return parsed;
  auto total = frame::numericInt64(member(payload, "total_bytes"));
  if (!total || *total <= 0) return {{}, "wallet_nonce_append_total_bytes_validation_failed"};
  parsed.Input.TotalBytes = *total;
  // The record count is optional: a value that does not parse as a number leaves it unset, and
  // only a parsed one outside the range is refused. With the default of 64 blocks the top is 64 *
  // 4096 = 262144.
  if (auto records = frame::numericInt64(member(payload, "records_count"))) {
    if (*records < 1 || *records > readMaxBlocks() * 4096) {
      return {{}, "wallet_nonce_append_records_count_validation_failed"};
    }
    parsed.Input.RecordsCount = *records;
  }
  return parsed;
}

bool batchItemHasAnyField(const Json& payload, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (!textOf(payload, key).empty()) return true;
  return false;
}

// The index counts entries from zero and serves as the id of an entry without one. Any refusal
// returns no items at all, so a caller cannot issue part of a batch.
classifiedNonceBatch classifyWalletNonceBatch(const Json& items, std::string_view nonceType) {
  classifiedNonceBatch out;
  if (items.is_array()) {
    int64_t j = 0;
    for (const auto& entry : items.as_array()) {
      if (!entry.is_object()) return {false, reasonFor(nonceType, "_invalid_item_not_migrated"), {}};
      // Checked ahead of the basic parse, so a delegate signature is the reason given even when
      // required fields are missing too.
      if (batchItemHasAnyField(entry, {"delegate_sign", "delegate_sign_relay"})) {
        return {false, reasonFor(nonceType, "_delegate_signature_not_migrated"), {}};
      }
      auto parsed = parseWalletNonceBasicInput(j, entry, nonceType);
      if (!parsed.Reason.empty()) return {false, parsed.Reason, {}};
      out.Items.push_back(std::move(parsed.Input));
      ++j;
    }
  }
  // Items that are not an array end here as well, with the same reason as an empty array.
  if (out.Items.empty()) return {false, reasonFor(nonceType, "_empty_batch_not_migrated"), {}};
  out.OK = true;
  return out;
}

std::string walletNonceShownReason(std::string_view reason) {
  std::string r(reason);
  constexpr std::string_view from = "_not_migrated", to = "_invalid";
  // The search resumes after the inserted text, so a replacement is not scanned again.
  for (size_t at = r.find(from); at != std::string::npos; at = r.find(from, at + to.size())) {
    r.replace(at, from.size(), to);
  }
  return r;
}

void writeWalletNonceValidationError(platform::http::ResponseWriter& w, std::string_view reason) {
  frame::writeJSON(w, 400,
                   Json::obj({{"ok", false},
                              {"error", Json::obj({{"code", "INVALID_REQUEST"},
                                                   {"message", "Неверные параметры запроса nonce."},
                                                   {"reason", walletNonceShownReason(reason)}})}}),
                   std::chrono::steady_clock::now());
}

void writeWalletNonceAppendValidationError(platform::http::ResponseWriter& w, std::string_view reason) {
  std::string shown = walletNonceShownReason(reason);
  std::string code = shown;
  // Only a to z are raised; digits and underscores stay, so
  // "wallet_nonce_read_memo_validation_invalid" becomes
  // "WALLET_NONCE_READ_MEMO_VALIDATION_INVALID".
  for (auto& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  frame::writeJSON(w, 400, Json::obj({{"ok", false}, {"code", code}, {"error", shown}}),
                   std::chrono::steady_clock::now());
}

Json walletNonceReadSuccessData(const BigInt& balanceUnits, const Json& meta,
                                const walletNonceReadBasicInput& in) {
  Json out = Json::obj({{"status", "ok"},
                        {"nonce_id", in.NonceID},
                        {"fees", Json::obj({{"server", in.ServerFeeDecimal}, {"relay", in.RelayFeeDecimal}})},
                        {"balance", fee9(balanceUnits)}});
  // Meta is laid on last and wins over the base keys, which lets an answer carry the nonce_id of
  // an earlier purchase in place of the requested one.
  if (meta.is_object()) {
    for (const auto& [k, v] : meta.as_object()) out[k] = v;
  }
  return out;
}

std::string walletNoncePreSignHash(const walletNonceReadBasicInput& in) {
  return frame::md5Hex(trimSpace(in.Sign));
}

}  // namespace meshd::nonces
