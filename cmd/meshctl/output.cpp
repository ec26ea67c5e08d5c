#include "output.h"

#include <cstdio>
#include <cstdlib>

#include "platform/json/writer.h"

namespace meshctl {

namespace json = platform::json;

[[noreturn]] void fatalUsage(std::string_view message, std::string_view usage) {
  std::fprintf(stderr, "ERROR: %.*s\n%.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(usage.size()), usage.data());
  std::fflush(stdout);
  std::exit(1);
}

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "ERROR: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
  std::exit(1);
}

std::string indentedJSON(const json::Json& value) {
  return json::dump_indented(value, {.trailing_newline = true}).value_or("null\n");
}

void printJSON(const json::Json& value) {
  std::string s = indentedJSON(value);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace meshctl
