// The field rules of service-registry requests: each takes a field's raw
// JSON value and gives the normalised value or a 400 error of its row. The
// normalised value is what is signed, stored and replicated; every relay
// gives the same result.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/services/mutation_error.h"
#include "platform/json/value.h"

namespace meshd::services {

using platform::json::Json;

// The trimmed text form of a field (valueToLegacyString).
std::string serviceRegistryFieldText(const Json& value);

svcResult<std::string> serviceRegistryRequireServiceID(const Json& value);
svcResult<std::string> serviceRegistryRequireWalletID(const Json& value, std::string_view field);
svcResult<std::string> serviceRegistryRequireBase64URL(const Json& value, std::string_view field);
svcResult<std::string> serviceRegistryRequireSignature(const Json& value);
svcResult<std::string> serviceRegistryRequireVersion(const Json& value, std::string_view field);
svcResult<std::string> serviceRegistryRequireToken(const Json& value, std::string_view field, size_t limit);
svcResult<int64_t> serviceRegistryRequireTimestamp(const Json& value, std::string_view field);
svcResult<std::string> serviceRegistryRequireOneOf(const Json& value, std::string_view field,
                                                   std::initializer_list<std::string_view> words);
svcResult<std::string> serviceRegistryRequireString(const Json& value, std::string_view field, size_t limit);
std::optional<std::string> serviceRegistryOptionalString(const Json& value, size_t limit);
svcResult<std::string> serviceRegistryRequireDomain(const Json& value);
svcResult<std::string> serviceRegistryRequirePublicHTTPSURL(const Json& value, std::string_view field);
svcResult<std::vector<std::string>> serviceRegistryNormalizeStringList(const Json& value,
                                                                       std::string_view field);
bool serviceRegistryIsPrivateHost(std::string_view host);

// A string list as JSON.
Json serviceRegistryStringListJSON(const std::vector<std::string>& items);

}  // namespace meshd::services
