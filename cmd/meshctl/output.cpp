/*
 * Ends commands with an error message and status 1, or writes their JSON result. chooseJSONStyle
 * stores one style that printJSON reads later, so it must run before the first print; until then
 * output is indented.
 */
#include "output.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/json/writer.h"

namespace meshctl {

namespace json = platform::json;

[[noreturn]] void fatalUsage(std::string_view message, std::string_view usage) {
  // The explicit length is needed because a string_view need not end in a null byte.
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

namespace {

// Set once by main before any command runs; meshctl runs one command in one thread.
JSONStyle chosenStyle = JSONStyle::Indented;

}  // namespace

void chooseJSONStyle(bool compactAsked) {
  // isatty returns 1 only for a terminal, so a pipe, a file or a closed descriptor gives compact
  // output without --json.
  chosenStyle = compactAsked || ::isatty(STDOUT_FILENO) != 1 ? JSONStyle::Compact : JSONStyle::Indented;
}

JSONStyle jsonStyle() {
  return chosenStyle;
}

std::string indentedJSON(const json::Json& value) {
  return json::dump_indented(value, {.trailing_newline = true}).value_or("null\n");
}

void printJSON(const json::Json& value) {
  std::string s = chosenStyle == JSONStyle::Indented
                      ? indentedJSON(value)
                      : json::dump(value, {.trailing_newline = true}).value_or("null\n");
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace meshctl
