// The JSON reader and writer on request bytes: what the reader takes, written
// compactly and read again, is the same value with the same number texts, and
// writing that again gives the same bytes. The reader refuses what nlohmann's
// own validator refuses, and a prefix read ends where its value ends.
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace json = platform::json;
using meshd::fuzz::shown;

namespace {

size_t depth(const json::Json& v) {
  size_t d = 0;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) d = std::max(d, depth(e));
    return d + 1;
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) d = std::max(d, depth(e));
    return d + 1;
  }
  return 0;
}

// Every number the reader hands out is a number text; nothing else carries numbers.
bool onlyNumberTexts(const json::Json& v) {
  switch (v.kind()) {
    case json::Kind::Int:
    case json::Kind::Uint:
    case json::Kind::Double:
    case json::Kind::Record:
      return false;
    case json::Kind::Array:
      for (const auto& e : v.as_array())
        if (!onlyNumberTexts(e)) return false;
      return true;
    case json::Kind::Object:
      for (const auto& [k, e] : v.as_object())
        if (!onlyNumberTexts(e)) return false;
      return true;
    default:
      return true;
  }
}

void roundTrip(const json::Json& v, std::string_view input) {
  static const json::WriteOptions kForms[] = {
      {},
      {.escape = {.html = false}},
      {.escape = {.html = true, .slash = true}, .trailing_newline = true},
  };
  for (const auto& opts : kForms) {
    auto out = json::dump(v, opts);
    FUZZ_CHECK(out.has_value(), "write failed for a value the reader made: " + shown(input));
    auto back = json::parse(*out);
    FUZZ_CHECK(back.has_value(), "written form does not read back: " + shown(*out));
    FUZZ_CHECK(*back == v, "written form reads back another value: " + shown(input) + " -> " + shown(*out));
    auto again = json::dump(*back, opts);
    FUZZ_CHECK(again.has_value() && *again == *out, "second write differs: " + shown(*out));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = meshd::fuzz::asText(data, size);

  auto v = json::parse(text);
  const bool valid = nlohmann::json::accept(text.begin(), text.end());
  if (v) {
    FUZZ_CHECK(valid, "reader took what nlohmann refuses: " + shown(text));
    FUZZ_CHECK(onlyNumberTexts(*v), "reader made a number that is no number text: " + shown(text));
    roundTrip(*v, text);
    (void)json::default_text(*v);
  } else if (valid) {
    // The reader's own refusals beyond the grammar: nesting past its limit.
    auto deep = json::parse(text, {.max_depth = 1u << 20});
    FUZZ_CHECK(deep.has_value() && depth(*deep) > json::ReadOptions{}.max_depth,
               "reader refused valid JSON: " + shown(text) + " (" + v.error().message() + ")");
  }

  auto prefix = json::parse_prefix(text, {.allow_trailing = true});
  if (v) FUZZ_CHECK(prefix.has_value() && prefix->value == *v, "prefix read differs from whole read");
  if (prefix) {
    FUZZ_CHECK(prefix->consumed <= text.size(), "prefix ends past the input: " + shown(text));
    auto alone = json::parse(text.substr(0, prefix->consumed));
    FUZZ_CHECK(alone.has_value() && *alone == prefix->value,
               "the prefix alone is not the value: " + shown(text) + " consumed " +
                   std::to_string(prefix->consumed));
  }
  return 0;
}
