// JSON texts read into loose values and written compactly: float documents,
// prefix-decoded maps, a round trip as if from outside, raw compaction.
#pragma once

#include <string>
#include <string_view>

#include "meshd/frame/coercion.h"
#include "platform/error.h"

namespace meshd::frame {

// One JSON object with every number as a Double (a number beyond the float range
// becomes null); anything else, invalid text and null give an empty object.
Json jsonObject(std::string_view text);
// The first JSON value of the trimmed text as an object with number texts;
// whatever follows it is ignored. Blank, failure, null or a non-object give an
// empty object.
Json decodeStringMap(std::string_view text);
// Writes the value as JSON text and reads it back: records become objects and
// every number a number text, as if the value had come from outside.
platform::Result<Json> jsonRoundTrip(const Json& v);
// The trimmed text (the fallback when blank) without insignificant white space;
// the fallback's bytes unchanged when that is not valid JSON.
std::string compactRawJSON(std::string_view text, std::string_view fallback);

}  // namespace meshd::frame
