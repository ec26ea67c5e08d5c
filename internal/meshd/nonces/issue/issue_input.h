// The nonce issue record read from a request, its fees, and the two 400
// answers of a malformed request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/amounts.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::nonces {

using frame::BigInt;
using platform::json::Json;

struct walletNonceReadBasicInput {
  int64_t Index = 0;
  Json ID;
  std::string NonceType;  // "read", "write" or "append"
  std::string WalletID;
  std::string ServerWalletID;
  std::string RelayWalletID;
  std::string NonceID;
  std::string Sign;
  std::string SignRelay;
  int64_t MicrotimestampUTC = 0;
  std::string Memo;  // untrimmed
  std::string DelegatePubkey;
  int64_t BlocksCount = 1;
  int64_t TotalBytes = 0;
  std::optional<int64_t> RecordsCount;
  std::string ServerFeeDecimal;
  std::string RelayFeeDecimal;
  BigInt ServerFeeUnits = 0;
  BigInt RelayFeeUnits = 0;
  // Set by the signature check: the once-only keys of the texts the legs
  // were proven over (fee_leg_once.h).
  std::string ServerOnceKey;
  std::string RelayOnceKey;
};

// "append" and "write" as they are, anything else "read".
std::string_view normalizedNonceType(std::string_view type);
// "read" for a read nonce, "write" for write and append.
std::string_view noncePermission(std::string_view type);

// READ_MAX_BLOCKS when it is a positive integer, else 64; read at every call.
int64_t readMaxBlocks();
// Blank or "0" is 1; 1..readMaxBlocks() as given; else the reason.
struct blocksCount {
  int64_t Count = 0;
  std::string Reason;
};
blocksCount parseWalletNonceReadBlocksCount(const Json& value);

// The record and the reason (empty on success; the record is empty then).
struct parsedNonceInput {
  walletNonceReadBasicInput Input;
  std::string Reason;
};
parsedNonceInput parseWalletNonceBasicInput(int64_t index, const Json& payload, std::string_view nonceType);
parsedNonceInput parseWalletNonceAppendInput(int64_t index, const Json& payload);

struct classifiedNonceBatch {
  bool OK = false;
  std::string Reason;
  std::vector<walletNonceReadBasicInput> Items;
};
// The "items" of a batch request, refused whole at its first bad entry.
classifiedNonceBatch classifyWalletNonceBatch(const Json& items, std::string_view nonceType);
bool batchItemHasAnyField(const Json& payload, std::initializer_list<std::string_view> keys);

// 400 {"ok": false, "error": {"code": "INVALID_REQUEST", "message", "reason"}}
// and 400 {"ok": false, "code": REASON, "error": reason}; "_not_migrated" reads
// "_invalid" in both.
void writeWalletNonceValidationError(platform::http::ResponseWriter& w, std::string_view reason);
void writeWalletNonceAppendValidationError(platform::http::ResponseWriter& w, std::string_view reason);
std::string walletNonceShownReason(std::string_view reason);

// {"status": "ok", "nonce_id", "fees": {"server", "relay"}, "balance"} with the
// meta keys on top.
Json walletNonceReadSuccessData(const BigInt& balanceUnits, const Json& meta,
                                const walletNonceReadBasicInput& in);

// Lower-case hex MD5 of the trimmed server-leg signature text.
std::string walletNoncePreSignHash(const walletNonceReadBasicInput& in);

}  // namespace meshd::nonces
