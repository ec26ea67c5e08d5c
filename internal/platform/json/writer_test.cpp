/*
 * Pins down the exact bytes the JSON writer produces, mostly with tables of inputs and expected
 * texts that a loop feeds to the functions under test. String escaping is checked first on its
 * own, then whole values through dump, write and dump_indented, then the layout of doubles, the
 * debugging text and the search for HTML characters. Two tests draw random input from fixed seeds
 * and check properties instead of fixed texts: the reader accepts the escaped string, and strtod
 * returns the same double. The tests share only one small helper and no state, so they do not
 * depend on their order.
 */
#include "platform/json/writer.h"
#include "platform/json/html_special.h"

#include <gtest/gtest.h>

#include "platform/json/reader.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace platform::json {
namespace {

// Starts from an empty string, so the result is exactly what one append_quoted call adds, with
// both quotes. The defaults repeat those of EscapeOptions; a changed default there has to be
// changed here too.
std::string escaped(std::string_view s, bool html = true, bool slash = false) {
  std::string out;
  append_quoted(out, s, EscapeOptions{.html = html, .slash = slash});
  return out;
}

TEST(Escape, Table) {
  struct Case {
    std::string in;
    std::string out;  // without the surrounding quotes
  };
  // The NUL case gives its length, because a plain literal would end at the NUL and test an empty
  // string. Literals are split before "b" and "c" because a hex escape takes in all the hex digits
  // that follow: "\xA8b" would be read as one escape.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x07\x0b\x0e\x1f", "\\u0001\\u0007\\u000b\\u000e\\u001f"},
      {"\x1b[0m", "\\u001b[0m"},
      {"\x7f", "\x7f"},
      {" ~", " ~"},
      {"/", "/"},
      {"\xC3\xA9", "\xC3\xA9"},                  // é
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // €
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xE2\x80\xA9", "\\u2029"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\\u2028b\\u2029c"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // the neighbours stay
      {"\t<&>", "\\t\\u003c\\u0026\\u003e"},
      {"x<y", "x\\u003cy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.in), "\"" + c.out + "\"") << c.in;
  }
}

TEST(Escape, HtmlAndSlashOptions) {
  struct Case {
    bool html, slash;
    std::string out;
  };
  const std::string in = "</a> & b/c";
  const std::vector<Case> cases = {
      {true, false, "\\u003c/a\\u003e \\u0026 b/c"},
      {false, false, "</a> & b/c"},
      {true, true, "\\u003c\\/a\\u003e \\u0026 b\\/c"},
      {false, true, "<\\/a> & b\\/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(in, c.html, c.slash), "\"" + c.out + "\"") << c.html << c.slash;
  }
  // The other escapes do not depend on the options.
  EXPECT_EQ(escaped("\"\\\n\xE2\x80\xA8\xFF", false, false), "\"\\\"\\\\\\n\\u2028\\ufffd\"");
}

// An invalid sequence costs one replacement per byte, not one for the whole sequence, because
// scanning resumes at the very next byte. For E2 "(" A1, E2 lacks its continuation and is
// replaced, "(" is kept as ordinary text, and A1 is then a stray continuation and is replaced too.
TEST(Escape, InvalidUtf8BecomesReplacement) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The six ASCII characters of the escape, not the three UTF-8 bytes of U+FFFD. This lets the
  // output tell a replaced byte from a U+FFFD that was really in the input, which the last case
  // expects to come out raw.
  const std::string R = "\\ufffd";
  const std::vector<Case> cases = {
      {"\xFF", R},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\x80", R},                          // stray continuation byte
      {"\x80\x80", R + R},                  // each invalid byte on its own
      {"\xC0\xAF", R + R},                  // overlong "/"
      {"\xC1\xBF", R + R},                  // overlong
      {"\xE0\x80\xAF", R + R + R},          // overlong, three bytes
      {"\xE0\x9F\xBF", R + R + R},          // overlong just below U+0800
      {"\xF0\x8F\xBF\xBF", R + R + R + R},  // overlong just below U+10000
      {"\xED\xA0\x80", R + R + R},          // U+D800 encoded in UTF-8
      {"\xED\xBF\xBF", R + R + R},          // U+DFFF
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", R + R + R + R},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {"\xC3", R},  // cut short at the end
      {"\xE2\x82", R + R},
      {"\xF0\x9F\x98", R + R + R},
      {"\xC3(", R + "("},  // a lead byte followed by ASCII
      {"\xE2\x82"
       "\xC3\xA9",
       R + R + "\xC3\xA9"},  // the valid character after is kept
      {"\xE2(\xA1", R + "(" + R},
      // The edges of the valid ranges stay as they are.
      {"\xC2\x80", "\xC2\x80"},
      {"\xDF\xBF", "\xDF\xBF"},
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xEE\x80\x80", "\xEE\x80\x80"},
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD is not escaped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.in), "\"" + c.out + "\"");
  }
}

// Whatever the bytes, the output is a JSON string our own reader accepts (so it
// is valid UTF-8), and valid UTF-8 reads back unchanged.
TEST(Escape, AnyBytesGiveValidJson) {
  // The fixed seed makes each run build the same strings, so a failure can be repeated.
  std::mt19937 rng(11);
  // Order matters: the first 12 entries (0 to 11) are valid UTF-8 and those from 12 on are not.
  // The loop below tells them apart by index alone, so a new valid piece must go before "\xC3" and
  // the limit 12 there must be raised with it.
  const std::string pieces[] = {"a",
                                "\"",
                                "\\",
                                "/",
                                "<",
                                "\n",
                                std::string("\0", 1),
                                "\x1f",
                                "\x7f",
                                "\xC3\xA9",
                                "\xE2\x80\xA8",
                                "\xF0\x9F\x98\x80",
                                "\xC3",
                                "\xED\xA0\x80",
                                "\xF4\x90",
                                "\xFF",
                                "\x80"};
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    bool valid = true;
    // Joins 0 to 11 pieces, so the empty string is tried as well.
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) {
      size_t pick = rng() % std::size(pieces);
      // Pieces from 12 on may still join into a valid character, such as C3 followed by 80.
      // Marking the text invalid then only skips the comparison below, so it cannot cause a false
      // failure.
      if (pick >= 12) valid = false;
      s += pieces[pick];
    }
    for (bool html : {false, true}) {
      for (bool slash : {false, true}) {
        std::string out = escaped(s, html, slash);
        auto back = parse(out);
        // Stops the test on failure because the lines below use the parsed value. The streamed
        // message is evaluated only when the check fails, so error() is not called on a successful
        // result.
        ASSERT_TRUE(back.has_value()) << out << ": " << back.error().message();
        ASSERT_TRUE(back->is_string());
        if (valid) {
          EXPECT_EQ(back->as_string(), s) << out;
        }
      }
    }
  }
}

// Plain text is skipped over several bytes at a time: a byte that needs care
// must be found at any place of a longer text, as it is found alone.
TEST(Escape, SpecialBytesAtEveryPlaceOfPlainText) {
  const std::vector<std::string> specials = {"\"",     "\\",        "<",           ">",    "&",
                                             "/",      "\n",         "\x01",       "\x1f", "\x7f",
                                             "\xc3\xa9", "\xe2\x80\xa8", "\xff",       "\xc3"};
  // 17 letters that no option escapes, giving 18 places for the special text, from before the
  // first letter to after the last. They must stay ASCII: a continuation byte after the lone
  // "\xc3" would complete a character and change the expected result.
  const std::string plain = "abcdefghijklmnopq";
  for (bool html : {false, true}) {
    for (bool slash : {false, true}) {
      for (const auto& sp : specials) {
        const std::string alone = escaped(sp, html, slash);
        const std::string inner = alone.substr(1, alone.size() - 2);
        for (size_t at = 0; at <= plain.size(); ++at) {
          const std::string text = plain.substr(0, at) + sp + plain.substr(at);
          EXPECT_EQ(escaped(text, html, slash), "\"" + plain.substr(0, at) + inner + plain.substr(at) + "\"")
              << "html=" << html << " slash=" << slash << " at=" << at;
        }
      }
    }
  }
}

// The second call must neither clear the text nor put a separator between the strings; commas are
// left to the caller.
TEST(Escape, AppendsToExistingText) {
  std::string out = "prefix:";
  append_quoted(out, "a");
  append_quoted(out, "b<");
  EXPECT_EQ(out, "prefix:\"a\"\"b\\u003c\"");
}

// Keys are inserted as b, a, c but written as a, b, c, and the list keeps its own order.
TEST(Write, CanonicalExample) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = "x<y";
  v["c"] = Json::arr({true, nullptr});
  auto out = dump(v);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"a":"x\u003cy","b":1,"c":[true,null]})");
  EXPECT_EQ(out->size(), 38u);
  // The number text 1 writes the same bytes as the integer 1.
  v["b"] = Json::number_text("1");
  EXPECT_EQ(dump(v).value(), *out);
}

TEST(Write, KeysInByteOrder) {
  Json v = Json::object();
  // The empty key sorts first as a prefix of all others, "B" (0x42) comes before "a" (0x61), and
  // "a" before "aa". The key starting with 0xC3 comes last only if bytes compare as unsigned; as
  // signed values they would be negative and sort first.
  for (const char* k : {"\xC3\xA9", "aa", "a", "B", "z", ""}) v[k] = 0;
  EXPECT_EQ(dump(v).value(), "{\"\":0,\"B\":0,\"a\":0,\"aa\":0,\"z\":0,\"\xC3\xA9\":0}");
  // Nested objects are sorted too, whatever the order they were built in.
  Json w = Json::obj(
      {{"y", Json::obj({{"b", 2}, {"a", 1}})}, {"x", Json::arr({Json::obj({{"d", 4}, {"c", 3}})})}});
  EXPECT_EQ(dump(w).value(), R"({"x":[{"c":3,"d":4}],"y":{"a":1,"b":2}})");
}

// Sorting applies to objects only. The record keeps id, success, data, error as they were set,
// while the object inside it, built as z then a, comes out as a then z.
TEST(Write, RecordKeepsFieldOrder) {
  Json r = Json::record();
  r.set("id", nullptr);
  r.set("success", true);
  r.set("data", Json::obj({{"z", 1}, {"a", 2}}));
  r.set("error", "bad <input>");
  EXPECT_EQ(dump(r).value(),
            R"({"id":null,"success":true,"data":{"a":2,"z":1},"error":"bad \u003cinput\u003e"})");
  // Keys are escaped like any text.
  EXPECT_EQ(dump(Json::rec({{"a\"b", 1}, {"/", 2}}), WriteOptions{.escape = {.html = false, .slash = true}})
                .value(),
            R"({"a\"b":1,"\/":2})");
  EXPECT_EQ(dump(Json::record()).value(), "{}");
}

TEST(Write, Scalars) {
  struct Case {
    Json v;
    std::string out;
  };
  // Doubles and number texts differ on purpose: the double 5.0 is written as 5, while the text
  // 1.50 keeps its last zero and a 23-digit text keeps digits no 64-bit integer could hold. The
  // largest uint64_t checks that it is not printed as a negative number.
  const std::vector<Case> cases = {
      {Json(), "null"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(0), "0"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(5.0), "5"},
      {Json(0.5), "0.5"},
      {Json(1e21), "1e+21"},
      {Json(-0.0), "-0"},
      {Json::number_text("1.50"), "1.50"},
      {Json::number_text("-0"), "-0"},
      {Json::number_text("12345678901234567890123"), "12345678901234567890123"},
      {Json::number_text("2E+5"), "2E+5"},
      {Json::number_text(""), "0"},
      {Json(""), "\"\""},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::arr({1, "a", nullptr, Json::arr({}), 2.5}), "[1,\"a\",null,[],2.5]"},
  };
  for (const auto& c : cases) {
    auto out = dump(c.v);
    ASSERT_TRUE(out.has_value()) << c.out;
    EXPECT_EQ(*out, c.out);
  }
}

TEST(Write, IndentedForm) {
  Json v = Json::obj({{"b", Json::arr({1, Json::object(), Json::array()})},
                      {"a", Json::rec({{"z", "x<y"}, {"y", Json::number_text("1.50")}})}});
  // Each level adds two blanks, and the closing bracket returns to the level of the line that
  // opened it. Object a is printed before b by sorting, but the record inside keeps z before y.
  EXPECT_EQ(dump_indented(v, {.trailing_newline = true}).value(),
            "{\n  \"a\": {\n    \"z\": \"x\\u003cy\",\n    \"y\": 1.50\n  },\n"
            "  \"b\": [\n    1,\n    {},\n    []\n  ]\n}\n");
  EXPECT_EQ(dump_indented(Json("a"), {.trailing_newline = true}).value(), "\"a\"\n");
}

TEST(Write, OptionsApply) {
  Json v = Json::obj({{"u", "http://x/<y>"}});
  EXPECT_EQ(dump(v, WriteOptions{.trailing_newline = true}).value(),
            "{\"u\":\"http://x/\\u003cy\\u003e\"}\n");
  EXPECT_EQ(dump(v, WriteOptions{.escape = {.html = false, .slash = true}}).value(),
            "{\"u\":\"http:\\/\\/x\\/<y>\"}");
  // The lone "[" shows that write appends: it stays in front and the result is not valid JSON by
  // itself.
  std::string out = "[";
  ASSERT_TRUE(write(out, v).has_value());
  EXPECT_EQ(out, "[{\"u\":\"http://x/\\u003cy\\u003e\"}");
}

TEST(Write, FailuresLeaveOutputUnchanged) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json v;
    std::string what;
  };
  // The nested NaN is reached only after valid members such as "a":1, so the writer must drop what
  // it has already produced. The text 1,"admin":true would, if copied verbatim into an object, add
  // a second member, which is why number texts are checked before they are written.
  const std::vector<Case> cases = {
      {Json(nan), "NaN"},
      {Json(inf), "+Inf"},
      {Json(-inf), "-Inf"},
      {Json::obj({{"a", 1}, {"b", Json::arr({1, Json::obj({{"c", nan}})})}}), "NaN"},
      {Json::rec({{"ok", true}, {"x", -inf}}), "-Inf"},
      {Json::number_text("1,\"admin\":true"), "invalid number literal"},
      {Json::arr({Json::number_text("01")}), "invalid number literal"},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    // A newline is requested so that the check on out also shows that none is added after a
    // failure.
    auto st = write(out, c.v, WriteOptions{.trailing_newline = true});
    ASSERT_FALSE(st.has_value()) << c.what;
    EXPECT_NE(st.error().message().find(c.what), std::string::npos) << st.error().message();
    EXPECT_EQ(st.error().code(), ErrorCode::InvalidArgument);
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(dump(c.v).has_value());
  }
  // Number texts follow the JSON grammar exactly.
  for (const char* bad :
       {"+1", "1.", ".5", "1e", "1e+", "0x1", "-", "--1", "1 ", " 1", "NaN", "1.5e3.2", "00"}) {
    EXPECT_FALSE(dump(Json::number_text(bad)).has_value()) << bad;
  }
  // Accepted texts come back byte for byte: 1E-5 keeps its capital letter and 0.0 its zero, with
  // no conversion to double in between.
  for (const char* good :
       {"0", "-0", "0.0", "10", "1e5", "1E-5", "-1.25e+300", "123456789012345678901234567890"}) {
    EXPECT_EQ(dump(Json::number_text(good)).value(), good);
  }
}

TEST(FloatFormat, JsonStyle) {
  struct Case {
    double x;
    std::string out;
  };
  // The cases sit on both sides of the two limits: 1e-6 is plain but 9.99e-7 is not, and 1e20 is
  // plain but 1e21 is not. Plain notation pads with zeros once the shortest digits run out, as in
  // 123456789012345680000.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {5.0, "5"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.0, "123456"},
      {1000000.0, "1000000"},
      {1234567.0, "1234567"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000025, "0.000025"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1e-7, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    auto out = format_float(c.x, FloatStyle::Json);
    ASSERT_TRUE(out.has_value()) << c.out;
    EXPECT_EQ(*out, c.out);
    // Writing the double as a JSON value must give the same text as formatting it directly.
    EXPECT_EQ(dump(Json(c.x)).value(), c.out);
  }
}

TEST(FloatFormat, DefaultStyle) {
  struct Case {
    double x;
    std::string out;
  };
  // The switch depends on the decimal exponent, not on the number of digits: 123456.7 has exponent
  // 5 and stays plain, while 1000000 has exponent 6 and becomes 1e+06. At the small end 0.0001
  // (-4) is plain and 0.00001 (-5) is 1e-05.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {5.0, "5"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345.678, "12345.678"},
      {123456.0, "123456"},
      {123456.7, "123456.7"},
      {999999.0, "999999"},
      {1000000.0, "1e+06"},
      {-1000000.0, "-1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1e-6, "1e-06"},
      {1e-7, "1e-07"},
      {1.5e-10, "1.5e-10"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    auto out = format_float(c.x, FloatStyle::Default);
    ASSERT_TRUE(out.has_value()) << c.out;
    EXPECT_EQ(*out, c.out);
  }
}

TEST(FloatFormat, NonFiniteIsAnError) {
  for (double x : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    for (auto style : {FloatStyle::Json, FloatStyle::Default}) {
      EXPECT_FALSE(format_float(x, style).has_value());
      std::string out = "x";
      EXPECT_FALSE(append_float(out, x, style).has_value());
      EXPECT_EQ(out, "x");
    }
  }
}

// Whatever the value, the text reads back to the same double and has the layout
// of its style.
TEST(FloatFormat, ReadsBackExactly) {
  std::mt19937_64 rng(20240601);
  // Wider than the range of double on both ends, so the product can also be zero, subnormal or
  // infinite; infinities are skipped below.
  std::uniform_int_distribution<int> exp10(-330, 310);
  std::uniform_real_distribution<double> mant(1.0, 10.0);
  for (int i = 0; i < 200000; ++i) {
    double x;
    // Even rounds use raw random bits, which reach all exponents and both signs but seldom the
    // range where plain notation applies. Odd rounds spread positive values over the decimal
    // exponents instead.
    if (i % 2 == 0) {
      uint64_t bits = rng();
      std::memcpy(&x, &bits, sizeof x);
      if (!std::isfinite(x)) continue;
    } else {
      x = mant(rng) * std::pow(10.0, exp10(rng));
      if (!std::isfinite(x)) continue;
    }
    for (auto style : {FloatStyle::Json, FloatStyle::Default}) {
      std::string s = format_float(x, style).value();
      double back = std::strtod(s.c_str(), nullptr);
      // Compares the bits because == treats 0 and -0 as equal and would miss a lost sign.
      ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << s;
      bool exp_form = s.find('e') != std::string::npos;
      double a = std::fabs(x);
      if (style == FloatStyle::Json) {
        // Zero is below 1e-6 but is written as 0, so it needs its own exception.
        ASSERT_EQ(exp_form, a != 0 && (a < 1e-6 || a >= 1e21)) << s;
        if (exp_form) {
          auto e = s.substr(s.find('e') + 1);
          ASSERT_TRUE(e[0] == '+' || e[0] == '-') << s;
          ASSERT_NE(e[1], '0') << s;
        }
      } else if (exp_form) {
        auto e = s.substr(s.find('e') + 1);
        ASSERT_TRUE(e[0] == '+' || e[0] == '-') << s;
        // A sign and at least two digits. The next check allows a leading zero only at exactly two
        // digits, so +06 and +100 pass but +006 does not.
        ASSERT_GE(e.size(), 3u) << s;
        ASSERT_TRUE(e.size() == 3 || e[1] != '0') << s;
      }
      // A plain text with a point must not end in 0: 1.50 would fail, while 100 passes because it
      // has no point. Exponent forms are left out since 1.5e+10 rightly ends in 0.
      ASSERT_EQ(s.find('.') != std::string::npos && s.back() == '0' && !exp_form, false) << s;
    }
  }
}

TEST(DefaultText, Table) {
  struct Case {
    Json v;
    std::string out;
  };
  // Nothing is quoted or escaped, so this form cannot be read back: the list of four elements with
  // "a b" in it prints like one of five. Unlike in dump, NaN and infinities are written out
  // instead of failing.
  const std::vector<Case> cases = {
      {Json("  text <kept> "), "  text <kept> "},
      {Json::number_text("1.50"), "1.50"},
      {Json(-7), "-7"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(1000000.0), "1e+06"},
      {Json(1234567.0), "1.234567e+06"},
      {Json(0.00001), "1e-05"},
      {Json(123456.0), "123456"},
      {Json(1.5), "1.5"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Json(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Json(), "<nil>"},
      {Json::arr({1, "a b", nullptr, 2.5}), "[1 a b <nil> 2.5]"},
      {Json::obj({{"b", 2}, {"a", Json::arr({})}}), "map[a:[] b:2]"},
      {Json::rec({{"z", 1}, {"a", "x"}}), "{z:1 a:x}"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_text(c.v), c.out);
}

TEST(Indented, LevelsOrderAndScalars) {
  const Json v = Json::obj(
      {{"b", Json::arr({1, Json::object(), Json::array(), Json::rec({{"z", nullptr}, {"a", 1.5}})})},
       {"a", "x/<y>"}});
  auto text = dump_indented(v, {.trailing_newline = true});
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "{\n  \"a\": \"x/\\u003cy\\u003e\",\n  \"b\": [\n    1,\n    {},\n    [],\n    {\n      \"z\": null,\n"
      "      \"a\": 1.5\n    }\n  ]\n}\n");
  // The same value as the compact writer reads back equal.
  auto back = parse(*text);
  ASSERT_TRUE(back);
  // Both sides go through the reader, so the check does not depend on how the reader represents a
  // record or orders its fields; only a difference between the two layouts can fail it.
  EXPECT_EQ(dump(*back).value(), dump(parse(dump(v).value()).value()).value());
  EXPECT_EQ(dump_indented(Json(7)).value(), "7");
  EXPECT_FALSE(dump_indented(Json::arr({std::numeric_limits<double>::quiet_NaN()})));
}

TEST(Escape, HtmlSpecialIsFoundWhereverItStands) {
  struct Case {
    std::string_view text;
    bool special;
  };
  const Case cases[] = {
      {"", false},
      {"plain {\"k\":\"v\"}", false},
      {"привет \\u003c", false},
      {"<start", true},
      {"mid>dle", true},
      {"end&", true},
      {"a<b>c&d", true},
      {std::string_view("\0&", 2), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_html_special(c.text), c.special) << c.text;
    // Exactly when the HTML escape changes the written text.
    EXPECT_EQ(escaped(c.text, true) != escaped(c.text, false), c.special) << c.text;
  }
}

}  // namespace
}  // namespace platform::json
