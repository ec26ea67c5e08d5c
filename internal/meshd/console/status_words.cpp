/*
 * Folds loosely typed status values into the console's few status words, and reads loosely typed
 * lists as plain texts. Both take their text from frame::relayString, so a lone value and a list
 * entry are read the same way.
 */
#include "meshd/console/status_words.h"

#include <algorithm>
#include <string_view>

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"

namespace meshd::console {

namespace {

bool consoleWordIn(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

}  // namespace

// Case and dashes are levelled before the lookups, so each set needs one spelling: "up-to-date"
// becomes "UP_TO_DATE" and gives "OK". Folding a result again changes nothing, which lets callers
// normalise twice.
std::string adminNormalizeStatus(const platform::json::Json& value) {
  std::string s = frame::relayString(value);
  for (char& c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c == '-') c = '_';
  }
  if (s.empty()) return "UNKNOWN";
  if (consoleWordIn(s, {"OK", "TRUE", "MATCH", "ACTIVE", "SYNCED", "HEALTHY", "ENABLED", "UP_TO_DATE",
                        "CLOSED_SAFE", "PRODUCTION_OK"}))
    return "OK";
  if (consoleWordIn(s, {"DEAD", "FAIL", "ERROR", "FAILED", "BROKEN", "REVOKED", "MISMATCH", "DEGRADED"}))
    return "BROKEN";
  if (consoleWordIn(s, {"BLOCKED", "PENDING_ONLY", "BLOCKED_UNTIL_PRODUCTION"})) return "BLOCKED";
  if (consoleWordIn(s, {"READ_ONLY", "READONLY", "DISABLED", "DISABLED_BY_POLICY"})) return "READ_ONLY";
  if (consoleWordIn(s, {"SHADOW", "SHADOW_OK"})) return "SHADOW";
  if (consoleWordIn(s, {"WARN", "WARNING", "STALE", "PENDING", "LAGGING", "CATCHING_UP", "HEARTBEAT_ONLY",
                        "FOUNDATION_ONLY"}))
    return "WARNING";
  return s;  // "UNKNOWN" included
}

std::vector<std::string> adminStrings(const platform::json::Json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& v : value.as_array()) {
      std::string s = frame::relayString(v);
      // Blank entries are dropped, so later ones move up: in ["a", "", "b"] the "b" ends at index
      // 1.
      if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
  }
  std::string s = frame::relayString(value);
  if (!s.empty()) out.push_back(std::move(s));
  return out;
}

}  // namespace meshd::console
