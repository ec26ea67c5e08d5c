// Connection strings: the URL form and the keyword/value form, both as libpq reads them, plus
// run-time parameters (such as search_path) that libpq has no keyword for.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::db {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct ConnConfig {
  // Keywords libpq knows, in the order they were given (a later duplicate wins).
  KeyValues params;
  // Server run-time parameters sent through the libpq "options" keyword as "-c name=value".
  KeyValues runtime;

  // Value of a libpq keyword, empty when absent.
  std::string param(std::string_view key) const;
  std::string runtime_param(std::string_view key) const;
  void set_param(std::string_view key, std::string value);
  void set_runtime(std::string_view key, std::string value);
};

// Parses either form. Keys that libpq does not know become run-time parameters, as long as they
// look like parameter names. Error texts never contain the password.
Result<ConnConfig> parse_conn_string(std::string_view conn_string);

// What libpq is finally given: keywords and values, the run-time parameters folded into "options".
KeyValues libpq_params(const ConnConfig& cfg);

// Escapes one "-c name=value" word for the libpq "options" keyword, where blanks separate words and a
// backslash protects the next character.
std::string options_word(std::string_view name, std::string_view value);

// The connection string with every password replaced by "xxxxx", for showing it to a person.
std::string redact_conn_string(std::string_view conn_string);

// The text with every occurrence of each non-empty secret replaced by "xxxxx".
std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets);

// Passwords (raw and decoded spellings) present in a connection string, best effort even when the
// string does not parse, so that no error text can echo them.
std::vector<std::string> conn_string_secrets(std::string_view conn_string);

}  // namespace platform::db
