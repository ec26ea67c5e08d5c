// meshctl's shared output helpers.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace meshctl {

// "ERROR: <message>" on standard error, then exit status 1.
[[noreturn]] void fatal(std::string_view message);
// fatal's line, then the command's usage on the next line; status 1.
[[noreturn]] void fatalUsage(std::string_view message, std::string_view usage);

// The value as JSON on standard output, indented by two spaces, then a newline.
void printJSON(const platform::json::Json& value);
std::string indentedJSON(const platform::json::Json& value);

}  // namespace meshctl
