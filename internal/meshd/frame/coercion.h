// The kinds of loosely typed values (payload fields, stored documents, peer
// answers, settings) and the dictionary reads and copies on them. Their
// coercion into texts and numbers is in relay_values.h, payload_fields.h,
// json_text.h and float_text.h.
//
// Kinds: NumberText is the exact number text the reader delivers; Int/Uint are
// integers and Double a float built by code; Array is the generic list and
// Object the dictionary. A typed list of texts (TextList) is kept apart from the
// generic list where a helper treats the two differently.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::frame {

using Json = platform::json::Json;

using TextList = std::vector<std::string>;
// A value that may be a typed list of texts rather than JSON.
using LooseValue = std::variant<Json, TextList>;

using QueryParams = std::vector<std::pair<std::string, std::string>>;
using KeyList = std::span<const std::string_view>;

// A dictionary's value for a key (an object's member or a record's field); a
// null value when absent or when the value is no dictionary.
const Json& member(const Json& dict, std::string_view key);
// The member when it is an object, else an empty object.
Json objectOrEmpty(const Json& dict, std::string_view key);

// The text, or null when there is none.
Json optionalText(const std::optional<std::string>& v);

// The texts as a JSON list.
Json textListJSON(const TextList& list);

// Deep copies; a value that is not an object gives a new empty object.
Json cloneMap(const Json& dict);
Json cloneValue(const Json& v);

}  // namespace meshd::frame
