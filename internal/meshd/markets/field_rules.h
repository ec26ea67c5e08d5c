// What every market request rests on: the field rules that turn a loosely
// typed value into a checked one or a 400, the signing string and its check,
// the event hash, the reserved block ids and the version order. All pure
// except the signature check.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/markets/mutation_error.h"
#include "meshd/markets/mutation_row.h"
#include "platform/context.h"

namespace meshd::markets {

// The network of a request that names none, unless MARKET_REGISTRY_NETWORK
// says otherwise.
inline constexpr std::string_view kMarketDefaultNetwork = "orvek-mainnet";

// The trimmed text form of a value (valueToLegacyString).
std::string marketFieldText(const Json& value);

mktResult<std::string> marketRequireID(const Json& value);
bool marketIDValid(std::string_view lowered);
mktResult<std::string> marketRequireWallet(const Json& value, std::string_view field);
bool marketWalletValid(std::string_view id);
mktResult<std::string> marketRequireBase64(const Json& value, std::string_view field);
mktResult<std::string> marketRequireSignature(const Json& value);
mktResult<int64_t> marketRequireTimestamp(const Json& value, std::string_view field);
mktResult<std::string> marketRequireSemver(const Json& value, std::string_view field);
mktResult<std::string> marketRequireToken(const Json& value, std::string_view field, size_t maxBytes);
mktResult<std::string> marketRequireOneOf(const Json& value, std::string_view field,
                                          std::initializer_list<std::string_view> allowed);
mktResult<std::string> marketRequireNonEmptyString(const Json& value, std::string_view field,
                                                   size_t maxChars);
mktResult<std::string> marketRequireBlockID(const Json& value, std::string_view field, bool zoneAllowed);
mktResult<std::vector<std::string>> marketNormalizeBlockList(const Json& value, std::string_view field);
mktResult<std::vector<std::string>> marketNormalizeWalletList(const Json& value, std::string_view field);

// The four role wallets; in mode init empty ones come from the environment
// unless envFill is false (a replayed event carries the origin's values).
mktStatus marketApplyWalletFields(const Json& request, marketMutationRow& row, std::string_view action,
                                  bool envFill = true);
mktStatus marketAssertActiveComplete(const marketMutationRow& row);

using marketSigningFields = std::vector<std::pair<std::string, std::string>>;
// "QORv3|<action>|k=v|...", every field kept, empty ones too.
std::string marketCanonicalBuild(std::string_view action, const marketSigningFields& fields);
std::string marketCanonicalEscape(std::string_view text);

mktStatus marketVerifySignature(frame::App& app, const platform::Context& ctx, std::string_view signing,
                                std::string_view signature, std::string_view publicKey,
                                std::string_view walletID, std::string_view code);

// "mrev_" + unpadded base64url SHA-256 of type, "\n", sorted payload JSON,
// "\n", signature.
platform::Result<std::string> marketEventHash(std::string_view eventType, const Json& payload,
                                              std::string_view signature);

std::string marketReservedBlockID(std::string_view marketID, std::string_view kind, int64_t index,
                                  bool technicalZone);

std::array<int64_t, 3> marketSemverParts(std::string_view text);
int marketCompareSemver(std::string_view a, std::string_view b);

// The trimmed environment value (or def when empty) when it is 1 to 64
// bytes of A-Z a-z 0-9 . _ -; else the empty text.
std::string marketTokenFromEnv(const std::string& key, std::string_view def);

}  // namespace meshd::markets
