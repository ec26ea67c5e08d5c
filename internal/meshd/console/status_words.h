// The console's view model words: every status a section shows is folded to
// one of a few console words, and loosely typed lists are read as texts.
#pragma once

#include <string>
#include <vector>

#include "platform/json/value.h"

namespace meshd::console {

// "OK", "WARNING", "BROKEN", "BLOCKED", "READ_ONLY", "SHADOW", "UNKNOWN", or the
// upper-cased word itself when it is none of the known spellings.
std::string adminNormalizeStatus(const platform::json::Json& value);

// The non-blank texts of a list in order; any other value as a one-entry list
// of its text, or none when that text is blank.
std::vector<std::string> adminStrings(const platform::json::Json& value);

}  // namespace meshd::console
