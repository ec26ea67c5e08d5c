/*
 * Renders a report to text and writes it to a stream. The other writers all end in
 * writeCLIPayload, which builds the whole text first, so a value that cannot be rendered leaves
 * nothing half written on the stream.
 */
#include "meshd/tools/cli_report.h"

#include "platform/json/writer.h"

namespace meshd::tools {

using platform::json::Json;

void writeCLIPayload(std::ostream& out, const Json& value) {
  auto text = platform::json::dump_indented(value, {.trailing_newline = true});
  if (!text) return;
  out << *text;
  out.flush();
}

void writeCLIError(std::ostream& out, std::string_view code, std::string_view message) {
  writeCLIPayload(out,
                  Json::obj({{"ok", false}, {"error", Json::obj({{"code", code}, {"message", message}})}}));
}

void writeCLIError(std::ostream& out, std::string_view code, const platform::Error& err) {
  writeCLIError(out, code, err.message());
}

void writeCLIJSON(std::ostream& out, const Json& value) {
  writeCLIPayload(out, value);
}

}  // namespace meshd::tools
