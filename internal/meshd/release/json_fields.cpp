/*
 * Reads single members of a parsed JSON object into typed variables. The readers share one path:
 * find the key, leave the target alone when there is nothing to read, then store the value or
 * return a Parse error naming the key.
 */
#include "meshd/release/json_fields.h"

#include "meshd/frame/text.h"

namespace meshd::release {

namespace json = platform::json;
using platform::ErrorCode;
using platform::fail;

platform::Status readJSONTextField(const json::Json& doc, const char* key, std::string* out) {
  const json::Json* v = doc.find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(ErrorCode::Parse, std::string("json: ") + key + " must be a string");
  *out = v->as_string();
  return {};
}

platform::Status readJSONIntField(const json::Json& doc, const char* key, int64_t* out) {
  const json::Json* v = doc.find(key);
  if (!v || v->is_null()) return {};
  if (v->is_int()) {
    *out = v->as_int();
    return {};
  }
  // A number held as text still counts if it parses as a 64-bit integer; otherwise it falls
  // through to the error.
  if (v->is_number_text()) {
    if (auto n = frame::parseDecimalInt64(v->as_number_text())) {
      *out = *n;
      return {};
    }
  }
  return fail(ErrorCode::Parse, std::string("json: ") + key + " must be an integer");
}

platform::Status readJSONBoolField(const json::Json& doc, const char* key, bool* out) {
  const json::Json* v = doc.find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return fail(ErrorCode::Parse, std::string("json: ") + key + " must be a boolean");
  *out = v->as_bool();
  return {};
}

}  // namespace meshd::release
