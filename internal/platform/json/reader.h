// JSON reader: nlohmann-json's SAX parser underneath, numbers kept as their text.
//
// Number rule: every number is delivered as NumberText holding exactly the text
// it was written with: "1.50", "1e3", "2E5", "-0", a 30-digit integer. (JSON
// forbids "+" and leading zeros, so an integer's text is also the decimal text
// of its value, "-0" aside.)
//
// UTF-8 rule: text that is not valid UTF-8 inside a string is refused with a
// parse error; it is never silently repaired on input. So is a \u escape of a
// lone surrogate, which names no character.
//
// Also refused: a number whose value lies beyond the range of a double (1e400),
// and nesting deeper than ReadOptions::max_depth. A UTF-8 byte order mark before
// the value is skipped. Duplicate object keys: the last value wins.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error.h"
#include "platform/json/value.h"

namespace platform::json {

struct ReadOptions {
  // Nesting deeper than this many arrays/objects is refused.
  size_t max_depth = 512;
  // When true, bytes after the end of the first value are ignored (not examined);
  // when false, anything but white space after the value is an error.
  bool allow_trailing = false;
};

// Reads one JSON value. An empty or all-white-space input gives the error "EOF".
// Errors have code Parse; their text is the reader's own description.
Result<Json> parse(std::string_view text, const ReadOptions& opts = {});

// Reads the first value of the text and reports how many bytes it used: the
// offset just past the end of that value (leading white space counted, trailing
// not). Trailing bytes follow ReadOptions::allow_trailing as in parse.
struct Prefix {
  Json value;
  size_t consumed = 0;
};
Result<Prefix> parse_prefix(std::string_view text, const ReadOptions& opts = {});

}  // namespace platform::json
