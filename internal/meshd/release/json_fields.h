// Typed members of the release documents: absent or null keeps the target,
// a value of another type fails as a decoding error.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::release {

platform::Status readJSONTextField(const platform::json::Json& doc, const char* key, std::string* out);
platform::Status readJSONIntField(const platform::json::Json& doc, const char* key, int64_t* out);
platform::Status readJSONBoolField(const platform::json::Json& doc, const char* key, bool* out);

}  // namespace meshd::release
