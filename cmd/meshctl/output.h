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

// How results are written: indented for a person at a terminal, compact for
// programs (standard output piped or redirected, or --json given).
enum class JSONStyle { Indented, Compact };
// Chosen once at start from the command line and standard output.
void chooseJSONStyle(bool compactAsked);
JSONStyle jsonStyle();

// The value as JSON on standard output in the chosen style, then a newline.
void printJSON(const platform::json::Json& value);
// The value indented by two spaces, with a newline: for files a person reads.
std::string indentedJSON(const platform::json::Json& value);

}  // namespace meshctl
