// What the three primer commands share: flag parsing in the usual forms, the
// one-line JSON output, and private files and directories.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json/value.h"

namespace CLI {
class App;
}

namespace meshd::tools {

// Parses args (without the command name) into app: "-name" and "--name", the
// value after "=" or as the next argument, a switch alone means on; what
// follows the first non-flag argument is ignored. A parse failure or a help
// request prints the parser's message and the usage to err and gives the
// status 2; nothing on success.
std::optional<int> parsePrimerFlags(CLI::App& app, const std::vector<std::string>& args, std::ostream& err);

// One line of compact JSON, "<", ">" and "&" escaped, then a newline.
void writePrimerLine(std::ostream& out, const platform::json::Json& value);

// Creates the directory and its missing parents with mode 0700; existing ones
// stay as they are.
platform::Status makePrivateDirs(const std::string& dir);
// Writes content to a temporary file beside path with the mode, flushes it to
// disk and renames it over path.
platform::Status writeFileReplacing(const std::string& path, std::string_view content, unsigned mode);

}  // namespace meshd::tools
