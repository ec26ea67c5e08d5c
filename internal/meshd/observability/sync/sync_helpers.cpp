/*
 * Helpers for building status rows: they set a JSON field only when its value says something, read
 * an integer out of text, and turn a timestamp into an age in seconds.
 */
#include "meshd/observability/sync/sync_helpers.h"

#include <chrono>
#include <string>

#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"

namespace meshd::observability {

using platform::json::Json;

// Null or blank text leaves an earlier value of the key in place; 0 and false are set like any
// other value.
void relayPut(Json& dict, std::string_view key, const Json& value) {
  if (value.is_null()) return;
  if (value.is_string()) {
    const std::string_view t = frame::trimSpace(value.as_string());
    if (t.empty()) return;
    dict.set(std::string(key), std::string(t));
    return;
  }
  dict.set(std::string(key), value);
}

// Text that is not an int64 comes back trimmed, as a string; blank text gives nothing.
std::optional<Json> relayParseInt(std::string_view text) {
  const std::string_view t = frame::trimSpace(text);
  if (t.empty()) return std::nullopt;
  if (auto n = frame::parseDecimalInt64(t)) return Json(*n);
  return Json(std::string(t));
}

namespace {

// The zone forms PostgreSQL prints after a space-separated time: "Z" or an
// hour-only offset; an offset with minutes is not one of them.
bool spaceFormZoneReads(std::string_view t) {
  if (t.ends_with('Z') || t.ends_with('z')) return true;
  if (t.size() < 3) return false;
  const std::string_view zone = t.substr(t.size() - 3);
  return (zone[0] == '+' || zone[0] == '-') && zone[1] >= '0' && zone[1] <= '9' && zone[2] >= '0' &&
         zone[2] <= '9';
}

}  // namespace

std::optional<int64_t> relayAgeSecondsKnown(std::string_view text) {
  const std::string_view t = frame::trimSpace(text);
  // 19 characters is the length of "2026-01-02T03:04:05"; the check also keeps t[10] in range.
  if (t.size() < 19) return std::nullopt;
  const char sep = t[10];
  if (sep != 'T' && sep != 't' && !(sep == ' ' && spaceFormZoneReads(t))) return std::nullopt;
  auto when = frame::explorerParseDBTime(t);
  if (!when) return std::nullopt;
  // A time ahead of the clock gives a negative age.
  const auto age = std::chrono::system_clock::now() - *when;
  return std::chrono::duration_cast<std::chrono::seconds>(age).count();
}

}  // namespace meshd::observability
