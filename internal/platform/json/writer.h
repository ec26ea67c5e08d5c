// JSON writer building blocks. The named writers of the node are thin uses of these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json/value.h"

namespace platform::json {

struct EscapeOptions {
  // "<", ">" and "&" as \u003c, \u003e, \u0026.
  bool html = true;
  // Every "/" as "\/" (the former system's answer form).
  bool slash = false;
};

// Appends s as a quoted JSON string: \" \\ \b \f \n \r \t, other controls as
// \u00xx (lower-case hex), U+2028/U+2029 escaped, each byte that does not start
// a valid UTF-8 sequence as \ufffd, everything else as its UTF-8 bytes.
void append_quoted(std::string& out, std::string_view s, const EscapeOptions& opts = {});

// How Double values are written.
enum class FloatStyle {
  // Shortest round-trip digits; plain notation for 1e-6 <= |x| < 1e21, else
  // exponent form with a sign and no leading exponent zeros (1e-7, 1e+21).
  Json,
  // The default float text: plain when the decimal exponent is -4..5, else
  // exponent form with a sign and at least two digits (1e+06, 1.234567e+06, 1e-05).
  Default,
};

// Formats a finite double; NaN and infinities give an error.
Result<std::string> format_float(double x, FloatStyle style = FloatStyle::Json);
// The same, appended to out (left unchanged on error).
Status append_float(std::string& out, double x, FloatStyle style = FloatStyle::Json);

struct WriteOptions {
  EscapeOptions escape{};
  // Adds "\n" after the value.
  bool trailing_newline = false;
};

// Compact JSON: no white space, object keys in byte order, record fields in their
// order, number texts verbatim, integers in decimal, doubles in FloatStyle::Json.
// Fails (and leaves out unchanged) only for a non-finite double or a number text
// that is not a JSON number (built by code; the reader never makes one); an
// empty number text, the zero value, is written 0.
Status write(std::string& out, const Json& value, const WriteOptions& opts = {});
Result<std::string> dump(const Json& value, const WriteOptions& opts = {});

// The same JSON indented by two spaces per level, "key": value with one blank
// after the colon, empty lists and objects as [] and {}; scalars as in dump.
// Fails as dump does.
Result<std::string> dump_indented(const Json& value, const WriteOptions& opts = {});

// The default text of a value (see the coercion helpers): a text itself, a number
// text as written, integers in decimal, booleans "true"/"false", doubles in
// FloatStyle::Default; lists, objects and records in a readable debugging form:
// [a b], map[k:v k2:v2] (keys in byte order), {field:v field2:v2}, null as <nil>,
// non-finite doubles as NaN, +Inf, -Inf.
std::string default_text(const Json& value);

// Length of the valid UTF-8 sequence that starts at s[i] (its code point in
// cp), or 0 when the byte does not start one: a stray continuation, an
// overlong form, a surrogate, beyond U+10FFFF, or cut short by the text's end.
size_t utf8_length(std::string_view s, size_t i, uint32_t& cp);

}  // namespace platform::json
