/*
 * Picks texts and integers out of payloads and queries by turning a value into trimmed text and,
 * for integers, parsing that text. The two key-list families differ in when they stop: the first*
 * pickers pass over unusable values, while the explorer* pickers settle on the first key present.
 */
#include "meshd/frame/payload_fields.h"

#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"

namespace meshd::frame {

namespace {

std::string trimmedLegacy(const Json& v) {
  return std::string(trimSpace(valueToLegacyString(v)));
}

}  // namespace

std::string payloadString(const Json& dict, std::string_view key) {
  const Json* v = dict.find(key);
  if (v == nullptr || v->is_null()) return {};
  return relayString(*v);
}

std::string firstPayloadString(const Json& dict, KeyList keys) {
  for (std::string_view key : keys) {
    std::string text = trimmedLegacy(member(dict, key));
    if (!text.empty()) return text;
  }
  return {};
}

std::string firstPayloadString(const Json& dict, std::initializer_list<std::string_view> keys) {
  return firstPayloadString(dict, KeyList(keys.begin(), keys.size()));
}

std::optional<int64_t> firstPayloadInt64(const Json& dict, KeyList keys) {
  for (std::string_view key : keys) {
    // Text that does not parse moves on to the next key: {"a":"x","b":"7"} with keys a, b gives 7.
    if (auto n = parseDecimalInt64(trimmedLegacy(member(dict, key)))) return n;
  }
  return std::nullopt;
}

std::optional<int64_t> firstPayloadInt64(const Json& dict, std::initializer_list<std::string_view> keys) {
  return firstPayloadInt64(dict, KeyList(keys.begin(), keys.size()));
}

std::string explorerPayloadString(const Json& dict, KeyList keys) {
  for (std::string_view key : keys) {
    if (const Json* v = dict.find(key)) return trimmedLegacy(*v);
  }
  return {};
}

std::string explorerPayloadString(const Json& dict, std::initializer_list<std::string_view> keys) {
  return explorerPayloadString(dict, KeyList(keys.begin(), keys.size()));
}

int64_t explorerPayloadInt(const Json& dict, int64_t def, KeyList keys) {
  // Only the first key present is parsed: {"a":"x","b":"7"} with keys a, b and def 5 gives 5, not
  // 7.
  return parseDecimalInt64(explorerPayloadString(dict, keys)).value_or(def);
}

int64_t explorerPayloadInt(const Json& dict, int64_t def, std::initializer_list<std::string_view> keys) {
  return explorerPayloadInt(dict, def, KeyList(keys.begin(), keys.size()));
}

int64_t parseQueryInt(const QueryParams& query, std::string_view name, int64_t def) {
  for (const auto& [key, value] : query) {
    // The first occurrence decides even when it does not parse, so n=x&n=7 gives def.
    if (key == name) return parseDecimalInt64(trimSpace(value)).value_or(def);
  }
  return def;
}

}  // namespace meshd::frame
