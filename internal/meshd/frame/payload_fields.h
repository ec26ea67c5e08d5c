// Pickers of payload fields and query parameters: the first of several keys
// that holds a usable text or integer, read the way the relays read them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/coercion.h"

namespace meshd::frame {

// The key's value when present and not null, as its trimmed default text.
std::string payloadString(const Json& dict, std::string_view key);
// The first key whose trimmed legacy text is non-empty gives that text.
std::string firstPayloadString(const Json& dict, KeyList keys);
std::string firstPayloadString(const Json& dict, std::initializer_list<std::string_view> keys);
// The first key whose trimmed legacy text is a decimal integer gives it.
std::optional<int64_t> firstPayloadInt64(const Json& dict, KeyList keys);
std::optional<int64_t> firstPayloadInt64(const Json& dict, std::initializer_list<std::string_view> keys);
// The first key present at all (even null or blank) gives its trimmed legacy text.
std::string explorerPayloadString(const Json& dict, KeyList keys);
std::string explorerPayloadString(const Json& dict, std::initializer_list<std::string_view> keys);
// explorerPayloadString read as a decimal integer, else def.
int64_t explorerPayloadInt(const Json& dict, int64_t def, KeyList keys);
int64_t explorerPayloadInt(const Json& dict, int64_t def, std::initializer_list<std::string_view> keys);

// The first value of the query parameter, trimmed, as a decimal integer, else def.
int64_t parseQueryInt(const QueryParams& query, std::string_view name, int64_t def);

}  // namespace meshd::frame
