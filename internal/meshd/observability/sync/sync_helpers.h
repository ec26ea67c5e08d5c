// Loose readers of relay rows shared by the sync views.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json/value.h"

namespace meshd::observability {

// Stores the value unless it carries nothing: null is skipped, a text is
// stored trimmed and only when that is not empty; anything else replaces.
void relayPut(platform::json::Json& dict, std::string_view key, const platform::json::Json& value);
// Blank: nothing; a base-10 64-bit integer text: that integer; else the trimmed text.
std::optional<platform::json::Json> relayParseInt(std::string_view text);
// Whole seconds from the time the text names until now (negative for the
// future), read as RFC 3339 or as PostgreSQL prints a timestamp with time
// zone (a space, an hour-only offset or "Z"); nothing when neither reads.
std::optional<int64_t> relayAgeSecondsKnown(std::string_view text);

}  // namespace meshd::observability
