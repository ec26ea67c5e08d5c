// A storage server's nonce verify request: its fields, the billing fields it
// must not carry, and the refusal answers of the verify route.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"

namespace meshd::nonces {

using platform::json::Json;

struct walletNonceVerifyRequest {
  std::string NonceID;
  std::string Scope;  // "read" or "append"
  std::vector<std::string> BlockIDs;
  int64_t BlocksCount = 0;  // the number of non-blank block ids
  std::string CommitHash;   // append; empty or 64 hex digits
  int64_t TotalBytes = 0;   // append; above 0
};

// {"error": {"code", "message"}}.
Json walletNonceError(std::string_view code, std::string_view message);

// A billing field (or, outside scope "append", an append field) with a
// non-blank text.
bool hasWalletNonceVerifyUnsupportedFields(const Json& payload, std::string_view scope);

// Exactly one of the three: the request, a 400 error object, or the money-flow
// reason.
struct parsedWalletNonceVerify {
  walletNonceVerifyRequest Request;
  Json Error;  // null when none
  std::string Unsupported;
};
parsedWalletNonceVerify parseWalletNonceVerifyInput(const Json& payload);

// Exactly 64 hexadecimal digits of either case.
bool isHex64(std::string_view s);

}  // namespace meshd::nonces
