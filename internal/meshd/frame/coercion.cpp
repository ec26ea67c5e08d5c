/*
 * Reads, builds and copies loosely typed JSON values without reporting failure: a miss gives a
 * null or an empty object.
 */
#include "meshd/frame/coercion.h"

namespace meshd::frame {

const Json& member(const Json& dict, std::string_view key) {
  // One static null serves each miss, so the returned reference stays valid after the call.
  static const Json kNull;
  if (dict.is_record()) {
    for (const auto& [k, v] : dict.as_record().fields) {
      // With duplicate record fields, the first one wins.
      if (k == key) return v;
    }
    return kNull;
  }
  const Json* v = dict.find(key);
  return v != nullptr ? *v : kNull;
}

Json objectOrEmpty(const Json& dict, std::string_view key) {
  const Json& v = member(dict, key);
  return v.is_object() ? v : Json::object();
}

Json optionalText(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json();
}

Json textListJSON(const TextList& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

Json cloneMap(const Json& dict) {
  if (!dict.is_object()) return Json::object();
  return dict;  // values own their members, so a copy is deep
}

Json cloneValue(const Json& v) {
  return v;
}

}  // namespace meshd::frame
