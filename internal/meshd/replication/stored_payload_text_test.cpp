#include "meshd/replication/stored_payload_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshd/replication/replication.h"
#include "platform/json/writer.h"

namespace meshd::replication {
namespace {

// What the page wrote before: the text read as a document and written again.
std::string readAndWritten(std::string_view text) {
  auto v = decodeRelaySyncPayloadObject(text);
  if (!v) return "<unreadable: " + v.error().message() + ">";
  auto s = platform::json::dump(*v);
  return s ? *s : "<unwritable>";
}

TEST(StoredPayloadText, CopiesWhatItCanAndGivesTheBytesOfReadingAndWriting) {
  struct textCase {
    std::string text;
    bool copied;  // whether the copy takes it (else the caller reads it)
  };
  const std::vector<textCase> cases = {
      // The database's own spacing and key order (by length first).
      {R"({"n": 1, "pad": "aaa", "nested": {"k": 1.5, "ok": true}})", true},
      {R"({})", true},
      {R"({"a": [], "b": {}, "c": [1, [2, [3]], {"z": null, "y": false}]})", true},
      {" \t\n{\"a\" :\r\n1 }\n", true},
      // Keys whose length order and byte order differ, nested.
      {R"({"b": 1, "aa": {"zz": 2, "a": [ {"yy": 1, "x": 2} ]}, "ab": 3})", true},
      {R"({"Z": 1, "a": 2, "_": 3, "é": 4, "e": 5})", true},
      // Non-ASCII text, four-byte characters, DEL.
      {"{\"name\": \"Привет, мир\", \"emoji\": \"\xF0\x9F\x98\x80\", \"del\": \"\x7f\"}", true},
      // Escapes the writer spells the same way.
      {R"({"q": "say \"hi\"", "bs": "a\\b", "ws": "\b\f\n\r\t", "ctl": "\u0000\u0001\u000b\u001f"})", true},
      // Big integers, negative zero, fractions with trailing zeros.
      {R"({"big": 123456789012345678901234567890123456789, "neg": -98765432109876543210, "z": -0})", true},
      {R"({"f": 1.50, "g": -0.000001, "h": 0.1, "i": 3.14159265358979323846264338327950288})", true},
      {"{\"long\": " + std::string(300, '9') + "}", true},
      // What the writer spells otherwise, or the reader refuses: left to them.
      {R"({"html": "<b>&amp;</b>"})", false},
      {R"({"gt": ">"})", false},
      {R"({"ls": "a\u2028b"})", false},
      {"{\"ls\": \"a\xE2\x80\xA8"
       "b\", \"ps\": \"\xE2\x80\xA9\"}",
       false},
      {R"({"u": "\u00e9"})", false},
      {R"({"u": "\u001F"})", false},
      {R"({"u": "\u000a"})", false},
      {R"({"s": "\/"})", false},
      {R"({"k\"ey": 1})", false},
      {R"({"e": 1e3})", false},
      {R"({"e": 2E-5})", false},
      {"{\"huge\": " + std::string(400, '9') + "}", false},
      {R"({"a": 1, "a": 2})", false},
      {R"({"b": 1, "a": 2, "b": 3})", false},
      {R"([1, 2])", false},
      {R"(null)", false},
      {R"("x")", false},
      {R"({"a": 1} x)", false},
      {R"({"a": 1,})", false},
      {R"({"a": 01})", false},
      {R"({"a": .5})", false},
      {R"({"a": tru})", false},
      {"{\"bad\": \"\xC3\"}", false},
      {"{\"bad\": \"\xED\xA0\x80\"}", false},
      {"{\"raw\": \"a\nb\"}", false},
      {std::string(600, '[') + std::string(600, ']'), false},
      {"{\"d\": " + std::string(520, '[') + std::string(520, ']') + "}", false},
      {"{\"d\": " + std::string(400, '[') + std::string(400, ']') + "}", true},
  };
  for (const auto& c : cases) {
    auto copied = compactStoredPayloadText(c.text);
    EXPECT_EQ(copied.has_value(), c.copied) << c.text.substr(0, 120);
    if (copied) {
      EXPECT_EQ(*copied, readAndWritten(c.text)) << c.text.substr(0, 120);
    }
  }
}

}  // namespace
}  // namespace meshd::replication
