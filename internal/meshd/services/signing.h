// The texts of the service registry that every relay must rebuild byte for
// byte: the signing strings of its actions, the ids it derives itself, the
// event hash over sorted-key JSON, and the jsonb encoders of lists and
// dictionaries. All pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::services {

using Json = platform::json::Json;
using SigningFields = std::vector<std::pair<std::string, std::string>>;

// "QORv3|<action>|k=v|..." with empty values left out and values escaped.
std::string serviceRegistryCanonicalBuild(std::string_view action, const SigningFields& fields);
// Backslash, then "|", then "=" each prefixed with a backslash.
std::string serviceRegistryCanonicalEscape(std::string_view value);

// Unpadded base64url SHA-256 of the text (43 characters).
std::string serviceRegistryDigestB64(std::string_view text);

std::string serviceRegistryServiceUID(std::string_view serviceID);
std::string serviceRegistryAgentID(std::string_view serviceUID, std::string_view domain,
                                   std::string_view operatorWalletID);
std::string serviceRegistryChallengeID(std::string_view agentID, std::string_view nonce,
                                       int64_t createdMicros);

// Compact JSON with keys in byte order, HTML-escaped texts, exact number
// texts; fails for a non-finite float.
platform::Status serviceRegistryWriteSortedJSON(std::string& out, const Json& value);
platform::Result<std::string> serviceRegistryMarshalSorted(const Json& value);
// "ev_" + B64 of SHA-256 over type, "\n", sorted payload JSON, "\n", signature.
platform::Result<std::string> serviceRegistryEventHash(std::string_view eventType, const Json& payload,
                                                       std::string_view signature);

// A list's JSON ("[]" for anything else, "null" when unencodable); a
// dictionary's JSON ("{}" for anything else, "null" when unencodable).
std::string serviceRegistryJSONArray(const Json& value);
std::string serviceRegistryJSONObject(const Json& value);

}  // namespace meshd::services
