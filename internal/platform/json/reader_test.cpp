/*
 * Feeds text to parse and parse_prefix and compares the outcome with Json trees built by hand, or
 * checks that the text is refused. must_parse serves the checks that need just the value, while
 * tests of errors and of the consumed offset look at the Result themselves. The tables pin exact
 * number texts, offsets and depth limits; the last test edits seed documents at random and judges
 * the offset by a strict parse of the consumed prefix. The writer comes in for the round-trip
 * test, which needs dump to turn a tree back into bytes.
 */
#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/json/writer.h"

namespace platform::json {
namespace {

// Uses EXPECT because gtest's ASSERT macros can return only from a void function. After a failed
// read the caller gets a null Json and carries on, so a test that then calls an accessor such as
// as_array has to check the kind first.
Json must_parse(std::string_view text, const ReadOptions& opts = {}) {
  auto r = parse(text, opts);
  EXPECT_TRUE(r.has_value()) << "input: " << text << " error: " << (r ? "" : r.error().message());
  return r ? *r : Json();
}

TEST(Reader, NumbersKeepTheirText) {
  struct Case {
    std::string in, text;
  };
  // Integers that fit 64 bits reach Builder as values and are printed anew, while fractions,
  // exponents and larger integers arrive with their source text. "-0" needs its own row, since the
  // integer value 0 has lost the sign.
  const std::vector<Case> cases = {
      {"1.50", "1.50"},
      {"1e3", "1e3"},
      {"2E5", "2E5"},
      {"1E+2", "1E+2"},
      {"-1.0e-7", "-1.0e-7"},
      {"-0.0", "-0.0"},
      {"0.000", "0.000"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      // Integers that fit 64 bits too, negative zero included.
      {"0", "0"},
      {"-0", "-0"},
      {"-1", "-1"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      // One past either end keeps the source text.
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
  };
  for (const auto& c : cases) {
    Json v = must_parse(c.in);
    // Has to stop the test on failure, as as_number_text throws on any other kind.
    ASSERT_TRUE(v.is_number_text()) << c.in;
    EXPECT_EQ(v.as_number_text(), c.text) << c.in;
    // The same inside containers.
    Json a = must_parse("[" + c.in + "]");
    ASSERT_TRUE(a.is_array());
    // Compared as a whole Json, so the kind counts too: Json(1) holds an Int and does not equal
    // number_text("1").
    EXPECT_EQ(a.as_array().at(0), Json::number_text(c.text)) << c.in;
    Json o = must_parse("{\"n\":" + c.in + "}");
    // find gives nullptr for an absent key, and the pointer is dereferenced next.
    ASSERT_NE(o.find("n"), nullptr);
    EXPECT_EQ(*o.find("n"), Json::number_text(c.text)) << c.in;
  }
}

TEST(Reader, BuildsTheTree) {
  Json v = must_parse(
      R"( {"b":[1,{"x":null,"y":[]}],"a":"t\n\u0041\/\u00e9\ud83d\ude00","c":true,"d":false,"e":{}} )");
  Json want = Json::obj({
      {"a", "t\nA/\xC3\xA9\xF0\x9F\x98\x80"},
      {"b", Json::arr({Json::number_text("1"), Json::obj({{"x", nullptr}, {"y", Json::array()}})})},
      {"c", true},
      {"d", false},
      {"e", Json::object()},
  });
  EXPECT_EQ(v, want);
  EXPECT_EQ(must_parse("\"\""), Json(""));
  EXPECT_EQ(must_parse("null"), Json());
  // Valid multi-byte UTF-8 passes through unchanged, also as a key.
  EXPECT_EQ(must_parse("{\"\xC3\xA9\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\"}"),
            Json::obj({{"\xC3\xA9", "\xE2\x82\xAC\xF0\x9F\x98\x80"}}));
  // A NUL escape is a character like any other.
  EXPECT_EQ(must_parse(R"("a\u0000b")").as_string(), std::string("a\0b", 3));
}

// Builder::key finds the entry already there, sets it back to null and aims slot_ at it, so the
// next value takes its place.
TEST(Reader, DuplicateKeysLastWins) {
  EXPECT_EQ(must_parse(R"({"a":1,"a":2})"), Json::obj({{"a", Json::number_text("2")}}));
  // The later value replaces the earlier one whole; containers are not merged.
  EXPECT_EQ(must_parse(R"({"a":{"x":1},"b":0,"a":[2]})"),
            Json::obj({{"a", Json::arr({Json::number_text("2")})}, {"b", Json::number_text("0")}}));
  EXPECT_EQ(must_parse(R"({"a":[1,2,3],"a":{"y":true}})"), Json::obj({{"a", Json::obj({{"y", true}})}}));
  // The inner and the outer "k" belong to different objects, so only the two inner ones collide.
  EXPECT_EQ(must_parse(R"({"o":{"k":"first","k":"second"},"k":1})"),
            Json::obj({{"k", Json::number_text("1")}, {"o", Json::obj({{"k", "second"}})}}));
}

TEST(Reader, DepthLimit) {
  // Far deeper than any stack would survive if the reader recursed.
  for (const std::string& deep :
       {std::string(100000, '['), std::string(100000, '[') + std::string(100000, ']'), [] {
          std::string s;
          // These objects are never closed, so the expected message shows that the depth check
          // stopped the parse at the 513th opening, long before the end of the input.
          for (int i = 0; i < 100000; ++i) s += "{\"a\":";
          return s;
        }()}) {
    auto r = parse(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::Parse);
    EXPECT_NE(r.error().message().find("nesting deeper than 512"), std::string::npos) << r.error().message();
    ReadOptions trailing;
    trailing.allow_trailing = true;
    // parse_prefix has to give up before it calls value_end, which relies on text the parser has
    // accepted.
    EXPECT_FALSE(parse_prefix(deep, trailing).has_value());
  }

  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Opening level n finds n - 1 containers on the stack: the 512th finds 511, which is below the
  // limit, and the 513th finds 512 and is refused.
  EXPECT_TRUE(parse(nested(512)).has_value());
  EXPECT_FALSE(parse(nested(513)).has_value());

  ReadOptions two;
  two.max_depth = 2;
  // Closing a container pops it, so siblings do not add up: the three inner containers each open
  // with just one on the stack.
  EXPECT_TRUE(parse("[[1],[2,3],{}]", two).has_value());
  EXPECT_TRUE(parse(R"({"a":{"b":1},"c":[]})", two).has_value());
  EXPECT_FALSE(parse("[[[1]]]", two).has_value());
  EXPECT_FALSE(parse(R"({"a":{"b":[1]}})", two).has_value());
  EXPECT_FALSE(parse(R"([{"a":{}}])", two).has_value());
  // Scalars are not nesting.
  ReadOptions none;
  // Scalars go through put, which does not look at the limit. With a limit of 0 even the outermost
  // bracket is one level too many.
  none.max_depth = 0;
  EXPECT_TRUE(parse("17", none).has_value());
  EXPECT_FALSE(parse("[]", none).has_value());
}

TEST(Reader, EmptyInputIsEOF) {
  for (const char* in : {"", " ", "\n\t\r ", "     \n"}) {
    // run tests for blank input before it starts the parser, so the trailing option makes no
    // difference to this error.
    for (bool trailing : {false, true}) {
      ReadOptions o;
      o.allow_trailing = trailing;
      auto r = parse(in, o);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "EOF");
      EXPECT_EQ(r.error().code(), ErrorCode::Parse);
      auto p = parse_prefix(in, o);
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), "EOF");
    }
  }
  // Truncated input is a syntax error, not the empty-input error.
  for (const char* in : {"{", "[1,", " x"}) {
    auto r = parse(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message(), "EOF") << in;
  }
}

TEST(Reader, TrailingBytes) {
  // Strict: white space after the value is fine, anything else is not.
  EXPECT_EQ(must_parse("{\"a\":1} \n\t\r"), Json::obj({{"a", Json::number_text("1")}}));
  // In "0123", "-01" and "0x10" the number ends at the zero, which turns the rest into trailing
  // bytes.
  for (const char* in : {"{} x", "{}{}", "1 2", "[1]]", "0123", "-01", "0x10", "\"a\"\"b\"", "true false",
                         "{}\xFF", "null,"}) {
    auto r = parse(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().code(), ErrorCode::Parse);
    EXPECT_FALSE(parse_prefix(in).has_value()) << in;
  }

  // Allowed: the bytes after the first value are not examined, and consumed
  // says where that value ended.
  struct Case {
    std::string in;
    size_t consumed;
    Json value;
  };
  // Rows with brackets or quotes inside strings check that value_end skips whole strings. In the
  // second row 2 spaces and 9 bytes of array give 11; a scan that counted the quoted bracket would
  // stop at 7.
  const std::vector<Case> cases = {
      {"{\"a\":1}xyz", 7, Json::obj({{"a", Json::number_text("1")}})},
      {"  [1,\"]\",2] rest", 11, Json::arr({Json::number_text("1"), "]", Json::number_text("2")})},
      {"{\"k\":\"}{\\\"\"}}}}", 12, Json::obj({{"k", "}{\""}})},
      {"\"a\\\"b\" tail", 6, "a\"b"},
      {"\"a\\\\\"x", 5, "a\\"},
      {"true1", 4, true},
      {"false[", 5, false},
      {"null\xFF\xFE", 4, Json()},
      {"123abc", 3, Json::number_text("123")},
      {"0123", 1, Json::number_text("0")},
      {"-01", 2, Json::number_text("-0")},
      {"0x10", 1, Json::number_text("0")},
      {"-1.5e+3,", 7, Json::number_text("-1.5e+3")},
      {"1.5.", 3, Json::number_text("1.5")},
      {"[[],{}]]]", 7, Json::arr({Json::array(), Json::object()})},
      {"{} {\"not\": parsed", 2, Json::object()},
      {"7", 1, Json::number_text("7")},
      {"[1] \n", 3, Json::arr({Json::number_text("1")})},
  };
  ReadOptions o;
  o.allow_trailing = true;
  for (const auto& c : cases) {
    auto p = parse_prefix(c.in, o);
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->consumed, c.consumed) << c.in;
    EXPECT_EQ(p->value, c.value) << c.in;
    // parse must agree on the value, as both functions go through run with the same options.
    auto v = parse(c.in, o);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(*v, c.value) << c.in;
  }

  // Strict parse_prefix reports the end of the value too.
  auto p = parse_prefix(" [1]  ");
  ASSERT_TRUE(p.has_value());
  // One leading space plus the three bytes of [1]; the two spaces behind the value are left out.
  EXPECT_EQ(p->consumed, 4u);

  // A broken first value is an error even when trailing bytes are allowed.
  EXPECT_FALSE(parse_prefix("{\"a\":} ok", o).has_value());
  EXPECT_FALSE(parse_prefix("[1,", o).has_value());
}

TEST(Reader, MalformedInputIsAnError) {
  // Each row has to fail before its first value is complete, since the loop also runs with
  // trailing bytes allowed. The row with a raw NUL passes its length, because a std::string built
  // from the bare literal would end at the NUL.
  const std::vector<std::string> bad = {
      "{",
      "[",
      "[1,",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{1:1}",
      "'x'",
      "tru",
      "nul",
      "True",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "1e+",
      "NaN",
      "Infinity",
      "-Infinity",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\uZZZZ\"",
      std::string("\"a\tb\""),
      std::string("\"a\nb\""),
      std::string("\"a\0b\"", 5),
      "// comment\n1",
      "/* c */ 1",
      "}",
      "]",
      ":",
      ",",
      "[1}",
      "{\"a\":1]",
      // A lone surrogate escape names no character.
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      // Beyond the range of a double.
      "1e400",
      "-1e400",
      std::string("\xEF\xBB"),
  };
  for (const auto& in : bad) {
    for (bool trailing : {false, true}) {
      ReadOptions o;
      o.allow_trailing = trailing;
      auto r = parse(in, o);
      ASSERT_FALSE(r.has_value()) << "accepted: " << in;
      EXPECT_EQ(r.error().code(), ErrorCode::Parse) << in;
      EXPECT_FALSE(r.error().message().empty()) << in;
      EXPECT_NE(r.error().message(), "EOF") << in;
      // The library's exception tag stays inside the module.
      EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos) << r.error().message();
    }
  }
}

TEST(Reader, InvalidUtf8IsRefused) {
  const std::vector<std::string> bad = {
      "\xFF",
      "\x80",              // stray continuation byte
      "\xC0\xAF",          // overlong "/"
      "\xC1\xBF",          // overlong
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xF0\x80\x80\xAF",  // overlong, four bytes
      "\xED\xA0\x80",      // U+D800 encoded in UTF-8
      "\xED\xBF\xBF",      // U+DFFF
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xF5\x80\x80\x80",
      "\xE2\x82",  // cut short
      "\xC3",
      "a\xC3(b",
  };
  for (const auto& s : bad) {
    // The bytes are tried both as a value and as a key. A sequence that is cut short runs into the
    // closing quote, which is no continuation byte.
    auto as_value = parse("\"" + s + "\"");
    ASSERT_FALSE(as_value.has_value()) << "accepted value bytes";
    EXPECT_EQ(as_value.error().code(), ErrorCode::Parse);
    auto as_key = parse("{\"" + s + "\":1}");
    EXPECT_FALSE(as_key.has_value()) << "accepted key bytes";
  }
  // The edges of the valid ranges are accepted.
  for (std::string s : {"\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
                        "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\x7F"}) {
    // The rows sit at the ends of the valid ranges, among them both neighbours of the surrogate
    // gap: ED 9F BF is U+D7FF and EE 80 80 is U+E000. 7F may stand raw, as JSON forbids only the
    // control characters below 0x20.
    EXPECT_EQ(must_parse("\"" + s + "\""), Json(s));
  }
}

TEST(Reader, ByteOrderMarkIsSkipped) {
  EXPECT_EQ(must_parse("\xEF\xBB\xBF{\"a\":true}"), Json::obj({{"a", true}}));
  ReadOptions o;
  o.allow_trailing = true;
  auto p = parse_prefix("\xEF\xBB\xBF [1]xx", o);
  ASSERT_TRUE(p.has_value());
  // The byte order mark counts as consumed: 3 bytes for it, 1 space and 3 bytes for [1].
  EXPECT_EQ(p->consumed, 7u);
}

TEST(Reader, RoundTripKeepsNumberTexts) {
  const std::string in =
      R"({"b":1.50,"a":[1e3,2E5,-1.0e-7,123456789012345678901234567890,18446744073709551615,)"
      R"(-9223372036854775808,0,-0.0],"c":{"z":"<\u2028>","y":[true,null,"\u00e9"]}})";
  Json v = must_parse(in);
  WriteOptions plain;
  plain.escape.html = false;
  auto out = dump(v, plain);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(
      *out,
      "{\"a\":[1e3,2E5,-1.0e-7,123456789012345678901234567890,18446744073709551615,"
      "-9223372036854775808,0,-0.0],\"b\":1.50,\"c\":{\"y\":[true,null,\"\xC3\xA9\"],\"z\":\"<\\u2028>\"}}");
  // Reading the output again gives the same value, and writing it the same bytes.
  Json again = must_parse(*out);
  EXPECT_EQ(again, v);
  EXPECT_EQ(dump(again, plain).value(), *out);
}

// Mutated documents never crash the reader, and where a first value is found,
// consumed marks exactly that value: the prefix alone reads strictly to it.
TEST(Reader, MutatedInputIsHandled) {
  const std::vector<std::string> seeds = {
      R"({"a":[1,2.5e-3,"x\"y",{"b":null}],"c":true,"d":"\u00e9\ud83d\ude00"})",
      R"([[],[{}],"]",-0,1e21,18446744073709551616])",
      R"("string with \\ and \/ and \n")",
      "-12.5E+7",
      "{\"\xC3\xA9\":[false,null,true]}",
  };
  // Holds structure characters, pieces of numbers and literals, and lone bytes from 0x80 up, so
  // that edits also break the UTF-8.
  const std::string alphabet = "{}[]\":,.-+eE0123456789tfnul \\x\n\xC3\xA9\xFF";
  // The seed is fixed and the C++ standard defines the sequence of mt19937, so a failing document
  // turns up again on the next run.
  std::mt19937 rng(7);
  ReadOptions trailing;
  trailing.allow_trailing = true;
  for (int i = 0; i < 20000; ++i) {
    std::string doc = seeds[i % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // An erase or a cut at 0 can empty the document, after which rng() % doc.size() would divide
    // by zero. The empty document still goes to the reader.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      size_t at = rng() % doc.size();
      switch (rng() % 4) {
        case 0:
          doc[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          doc.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 2:
          doc.erase(at, 1);
          break;
        case 3:
          doc.resize(at);
          break;
      }
    }
    auto strict = parse(doc);
    auto p = parse_prefix(doc, trailing);
    // Whatever a strict read accepts must also be accepted, with the same value, when trailing
    // bytes are allowed. The reverse need not hold.
    if (strict) {
      ASSERT_TRUE(p.has_value()) << doc;
      EXPECT_EQ(p->value, *strict) << doc;
    }
    if (!p) {
      EXPECT_EQ(p.error().code(), ErrorCode::Parse);
      continue;
    }
    // value_end steps over literals and escapes by fixed amounts, so its result stays within the
    // text only because the parser accepted that value first.
    ASSERT_LE(p->consumed, doc.size()) << doc;
    // An offset that is too short cuts the value, and one that is too long takes in foreign bytes;
    // both should show up as an error or another value. Trailing white space counted by mistake
    // would pass here, so the table in TrailingBytes pins that.
    auto head = parse(std::string_view(doc).substr(0, p->consumed));
    ASSERT_TRUE(head.has_value()) << doc << " consumed " << p->consumed;
    EXPECT_EQ(*head, p->value) << doc;
  }
}

}  // namespace
}  // namespace platform::json
