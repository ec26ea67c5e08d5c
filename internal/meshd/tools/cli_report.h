// The reports of the one-shot tools: one JSON document indented by two
// spaces, keys of dictionaries in byte order, records in field order, <, >
// and & escaped, followed by a newline.
#pragma once

#include <ostream>
#include <string_view>

#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::tools {

// A failed write is ignored: the exit status still tells the outcome.
void writeCLIPayload(std::ostream& out, const platform::json::Json& value);
// {"error": {"code", "message"}, "ok": false}.
void writeCLIError(std::ostream& out, std::string_view code, std::string_view message);
void writeCLIError(std::ostream& out, std::string_view code, const platform::Error& err);
// The enroller's writer: the same form as writeCLIPayload.
void writeCLIJSON(std::ostream& out, const platform::json::Json& value);

}  // namespace meshd::tools
