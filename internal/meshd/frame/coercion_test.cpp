/*
 * Pins the exact results of the helpers that turn loose values into texts, integers, floats, lists
 * and JSON, mostly with tables of input and wanted output. Many rows exist to hold two similar
 * readers apart: legacy against relay text, first-usable against first-present payload keys,
 * floats against kept number texts. A change that merges such a pair should fail here. The tests
 * share only the small number helper and the limit constants, so they can run in any order.
 */
#include "meshd/frame/coercion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "meshd/frame/float_text.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "platform/json/writer.h"

namespace meshd::frame {
namespace {

using platform::json::Array;
using platform::json::Object;

// Builds a number that keeps its written text, so "1.50" stays distinct from the double 1.5. The
// readers treat the two forms differently, and the tables need both.
Json num(const char* text) {
  return Json::number_text(text);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The legacy form writes true as "1" and false as an empty text and keeps padding; the relay form
// writes the words and trims. Both print the double 1000000.0 as 1e+06, while the number text
// 1000000 keeps its digits.
TEST(TextForms, LegacyAndRelayString) {
  struct Case {
    Json v;
    std::string legacy, relay;
  } cases[] = {
      {Json(), "", ""},
      {Json(true), "1", "true"},
      {Json(false), "", "false"},
      {Json("  padded  "), "  padded  ", "padded"},
      {num("1000000"), "1000000", "1000000"},
      {num("1.50"), "1.50", "1.50"},
      {Json(1000000.0), "1e+06", "1e+06"},
      {Json(123456.0), "123456", "123456"},
      {Json(0.0001), "0.0001", "0.0001"},
      {Json(0.00001), "1e-05", "1e-05"},
      {Json(1.5), "1.5", "1.5"},
      {Json(1234567.0), "1.234567e+06", "1.234567e+06"},
      {Json(kNaN), "NaN", "NaN"},
      {Json(-kInf), "-Inf", "-Inf"},
      {Json(-42), "-42", "-42"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    // Names the value in a failure message, since the rows of the table have no names.
    std::string label = platform::json::default_text(c.v);
    EXPECT_EQ(valueToLegacyString(c.v), c.legacy) << label;
    EXPECT_EQ(relayString(c.v), c.relay) << label;
  }
}

// Integer text is trimmed, may carry a sign and is held at the int64 bounds when too large; other
// text gives 0. A double is cut toward zero, so 3.9 gives 3 and -3.9 gives -3, but the number text
// 4.5 gives 0 because it is read as integer text.
TEST(Numbers, RelayInt) {
  struct Case {
    Json v;
    int64_t want;
  } cases[] = {
      {Json(), 0},
      {Json(" 42 "), 42},
      {Json("12abc"), 0},
      {Json("99999999999999999999"), kMax},
      {Json("-99999999999999999999"), kMin},
      {Json("+7"), 7},
      {Json("4.5"), 0},
      {Json(-3.9), -3},
      {Json(3.9), 3},
      {Json(1e300), kMax},
      {Json(-1e300), kMin},
      {Json(kNaN), 0},
      {Json(17), 17},
      {Json(uint64_t{18446744073709551615u}), kMax},
      {num("42"), 42},
      {num("4.5"), 0},
      {num("1e3"), 0},
      {num("99999999999999999999"), kMax},
      {Json(true), 0},
      {Json::arr({1}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(relayInt(c.v), c.want) << platform::json::default_text(c.v);
}

// A percent sign is dropped only when it is the very last character, and just one of them. So "
// 12.5 %" loses the sign, then the spaces, and reads 12.5, while "12.5% " ends in a space, keeps
// its sign and gives 0. An underscore must stand singly between digits or after the 0x prefix.
// Text out of range, such as 1e400, gives 0 rather than infinity.
TEST(Numbers, RelayFloat) {
  struct Case {
    Json v;
    double want;
  } cases[] = {
      {Json(), 0},
      {Json("12.5%"), 12.5},
      {Json("12.5% "), 0},
      {Json(" 12.5 %"), 12.5},
      {Json("12.5%%"), 0},
      {Json(" -3e2 "), -300},
      {Json("+.5"), 0.5},
      {Json("5."), 5},
      {Json("1_000.5"), 1000.5},
      {Json("_1"), 0},
      {Json("1__0"), 0},
      {Json("0x1p-2"), 0.25},
      {Json("0x1.8p1"), 3},
      {Json("0x_1p4"), 16},
      {Json("0x10"), 0},  // a hexadecimal mantissa needs its exponent
      {Json("1e400"), 0},
      {Json("abc"), 0},
      {Json(""), 0},
      {Json("."), 0},
      {Json("1e"), 0},
      {Json(7), 7},
      {Json(2.25), 2.25},
      {num("1e3"), 1000},
      {num("0.125"), 0.125},
      {Json(true), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(relayFloat(c.v), c.want) << platform::json::default_text(c.v);

  EXPECT_EQ(relayFloat(Json("inf")), kInf);
  EXPECT_EQ(relayFloat(Json("-Infinity")), -kInf);
  // NaN is unequal even to itself, so a row compared with EXPECT_EQ could never pass.
  EXPECT_TRUE(std::isnan(relayFloat(Json("NaN"))));
  // A sign is accepted before an infinity but not before nan, which then counts as unreadable
  // text.
  EXPECT_EQ(relayFloat(Json("+nan")), 0);
  EXPECT_EQ(relayFloat(Json("infin")), 0);
}

// The first argument is the number of decimal places. Halves go away from zero: -0.25 at one place
// scales to -2.5, rounds to -3 and gives -0.3.
TEST(Numbers, RoundFloat) {
  EXPECT_EQ(roundFloat(2, 1.005), 1.0);  // 1.005 * 100 is 100.49999...
  EXPECT_EQ(roundFloat(0, -2.5), -3.0);
  EXPECT_EQ(roundFloat(0, 2.5), 3.0);
  // Negative places act as 0. Rounding to thousands would have given 0 here, not 3.
  EXPECT_EQ(roundFloat(-3, 2.5), 3.0);
  EXPECT_DOUBLE_EQ(roundFloat(2, 3.14159), 3.14);
  EXPECT_DOUBLE_EQ(roundFloat(1, -0.25), -0.3);
}

// Three readers with different strictness: for " 12 ", intFromAny and numericInt64 give 12 but
// int64FromAny takes no text and returns its default. Only numericInt64 accepts a double, and only
// a whole one within int64, so 3.0 gives 3 and 3.5 gives nothing. The number text "3.0" is refused
// by all three. The -1 default can't be told from a real -1, which is why no row uses that input.
TEST(Numbers, IntFromAnyInt64FromAnyNumericInt64) {
  struct Case {
    Json v;
    int64_t intAny;                  // intFromAny(v, -1)
    int64_t int64Any;                // int64FromAny(v, -1)
    std::optional<int64_t> numeric;  // numericInt64(v)
  } cases[] = {
      {Json(5), 5, 5, 5},
      {Json(uint64_t{7}), 7, 7, 7},
      {Json(uint64_t{18446744073709551615u}), -1, -1, std::nullopt},
      {Json(" 12 "), 12, -1, 12},
      {Json("12x"), -1, -1, std::nullopt},
      {Json(""), -1, -1, std::nullopt},
      {num("34"), 34, 34, 34},
      {num("3.0"), -1, -1, std::nullopt},
      {num("99999999999999999999"), -1, -1, std::nullopt},
      {Json(3.0), -1, -1, 3},
      {Json(-2.0), -1, -1, -2},
      {Json(3.5), -1, -1, std::nullopt},
      {Json(1e19), -1, -1, std::nullopt},
      {Json(-9223372036854775808.0), -1, -1, kMin},
      {Json(kNaN), -1, -1, std::nullopt},
      {Json(true), -1, -1, std::nullopt},
      {Json(), -1, -1, std::nullopt},
      {Json::obj({}), -1, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string label = platform::json::default_text(c.v);
    EXPECT_EQ(intFromAny(c.v, -1), c.intAny) << label;
    EXPECT_EQ(int64FromAny(c.v, -1), c.int64Any) << label;
    EXPECT_EQ(numericInt64(c.v), c.numeric) << label;
  }
}

TEST(Payload, StringReaders) {
  Json p = Json::obj({
      {"flag", false},
      {"on", true},
      {"blank", "   "},
      {"nil", nullptr},
      {"name", " alice "},
      {"big", 1000000.0},
      {"count", num("1000000")},
      {"text_int", " 17 "},
      {"list", Json::arr({1, 2})},
  });
  // A single-key read uses the relay text form, so false is the visible word "false" and not an
  // empty text.
  EXPECT_EQ(payloadString(p, "flag"), "false");
  EXPECT_EQ(payloadString(p, "on"), "true");
  EXPECT_EQ(payloadString(p, "name"), "alice");
  EXPECT_EQ(payloadString(p, "nil"), "");
  EXPECT_EQ(payloadString(p, "missing"), "");
  EXPECT_EQ(payloadString(p, "big"), "1e+06");
  EXPECT_EQ(payloadString(Json("not a dict"), "name"), "");

  // The multi-key read uses the legacy form, in which false is empty. Therefore "flag" is passed
  // over like the missing, null and blank keys, and the trimmed name is returned.
  EXPECT_EQ(firstPayloadString(p, {"missing", "nil", "blank", "flag", "name"}), "alice");
  // True is "1" here, although payloadString gives "true" for the same key.
  EXPECT_EQ(firstPayloadString(p, {"on", "name"}), "1");
  EXPECT_EQ(firstPayloadString(p, {"missing"}), "");
  EXPECT_EQ(firstPayloadString(p, {}), "");

  // The explorer reader stops at the first key present, whatever it holds.
  EXPECT_EQ(explorerPayloadString(p, {"blank", "name"}), "");
  // A null member still counts as present and stops the search; only an absent key lets it go on.
  EXPECT_EQ(explorerPayloadString(p, {"nil", "name"}), "");
  EXPECT_EQ(explorerPayloadString(p, {"missing", "name"}), "alice");
  EXPECT_EQ(explorerPayloadString(p, {"missing"}), "");
  EXPECT_EQ(firstPayloadString(p, {"blank", "name"}), "alice");

  // Covers the overload for a key list built at run time. KeyList is a view, so the vector must
  // outlive the call.
  std::vector<std::string_view> keys = {"missing", "name"};
  EXPECT_EQ(firstPayloadString(p, KeyList(keys)), "alice");
}

TEST(Payload, IntegerReaders) {
  Json p = Json::obj({
      {"big", 1000000.0},
      {"count", num("1000000")},
      {"text_int", " 17 "},
      {"bad", "x1"},
      {"blank", ""},
      {"on", true},
      {"nil", nullptr},
  });
  // A float of a million reads as 1e+06 and is passed over.
  EXPECT_EQ(firstPayloadInt64(p, {"big", "count"}), std::optional<int64_t>(1000000));
  EXPECT_EQ(firstPayloadInt64(p, {"big"}), std::nullopt);
  // Text that does not parse is skipped like an empty one, so the search reaches " 17 ".
  EXPECT_EQ(firstPayloadInt64(p, {"bad", "blank", "nil", "text_int"}), std::optional<int64_t>(17));
  // True passes through its legacy text "1" and so reads as the integer 1.
  EXPECT_EQ(firstPayloadInt64(p, {"on"}), std::optional<int64_t>(1));
  EXPECT_EQ(firstPayloadInt64(p, {"missing"}), std::nullopt);

  EXPECT_EQ(explorerPayloadInt(p, 9, {"text_int", "count"}), 17);
  // The explorer reader settles on the first key present: "blank" exists but holds no number, so
  // the default 9 comes back and "count" is not tried.
  EXPECT_EQ(explorerPayloadInt(p, 9, {"blank", "count"}), 9);
  EXPECT_EQ(explorerPayloadInt(p, 9, {"bad"}), 9);
  EXPECT_EQ(explorerPayloadInt(p, 9, {"missing"}), 9);
  EXPECT_EQ(explorerPayloadInt(p, 9, {"count"}), 1000000);
}

// The first of repeated parameters wins, giving 25 and not 50, and names are case-sensitive. Empty
// or unreadable text gives the default, but a negative number is returned as it is, so callers
// needing a lower bound must apply it.
TEST(Payload, QueryInt) {
  QueryParams q = {{"limit", " 25 "}, {"limit", "50"}, {"page", ""}, {"offset", "x"}, {"neg", "-3"}};
  EXPECT_EQ(parseQueryInt(q, "limit", 10), 25);
  EXPECT_EQ(parseQueryInt(q, "page", 10), 10);
  EXPECT_EQ(parseQueryInt(q, "offset", 10), 10);
  EXPECT_EQ(parseQueryInt(q, "neg", 10), -3);
  EXPECT_EQ(parseQueryInt(q, "absent", 10), 10);
  EXPECT_EQ(parseQueryInt(q, "LIMIT", 10), 10);
}

// Numbers are delivered as doubles here, unlike decodeStringMap, which keeps their texts.
TEST(JSONHelpers, JsonObjectReadsFloats) {
  Json o = jsonObject(R"(  {"a": 1, "b": [2, {"c": 3.5}], "s": "x", "t": true, "n": null}  )");
  ASSERT_TRUE(o.is_object());
  ASSERT_TRUE(o.find("a") && o.find("a")->is_double());
  EXPECT_EQ(o.find("a")->as_double(), 1.0);
  const Json& b = *o.find("b");
  EXPECT_EQ(b.as_array()[0], Json(2.0));
  EXPECT_EQ(*b.as_array()[1].find("c"), Json(3.5));
  EXPECT_EQ(*o.find("s"), Json("x"));
  EXPECT_EQ(*o.find("t"), Json(true));
  EXPECT_TRUE(o.find("n")->is_null());

  // The whole text must be exactly one object. Broken text, another kind of value or trailing
  // characters all give an empty object, so a caller can't tell them from "{}".
  for (const char* bad :
       {"", "  ", "{", "null", "[1,2]", "\"text\"", "42", "{\"a\":1} trailing", "{'a':1}"}) {
    Json e = jsonObject(bad);
    EXPECT_TRUE(e.is_object()) << bad;
    EXPECT_EQ(e.size(), 0u) << bad;
  }
}

// Only the first JSON value is read and whatever follows is ignored, where jsonObject would refuse
// the text.
TEST(JSONHelpers, DecodeStringMapKeepsNumberTexts) {
  Json m = decodeStringMap(R"( {"a":1,"b":"x","c":1.50} and more)");
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(*m.find("a"), num("1"));
  EXPECT_EQ(*m.find("b"), Json("x"));
  EXPECT_EQ(*m.find("c"), num("1.50"));
  EXPECT_EQ(decodeStringMap(R"({"a":1}{"b":2})").size(), 1u);
  for (const char* bad : {"", "   ", "null", "[1]", "{bad", "7"}) {
    Json e = decodeStringMap(bad);
    EXPECT_TRUE(e.is_object()) << bad;
    EXPECT_EQ(e.size(), 0u) << bad;
  }
}

// Writing and rereading changes the kinds: the record comes back as an object, and built integers
// and doubles come back as number texts. Comparing with Json(1) instead of num("1") would test the
// wrong form.
TEST(JSONHelpers, RoundTripTurnsValuesIntoReadForms) {
  Json built = Json::rec({{"z", 1}, {"a", 2.5}, {"list", Json::arr({uint64_t{7}, "x"})}, {"flag", true}});
  auto back = jsonRoundTrip(built);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->is_object());
  EXPECT_EQ(*back->find("z"), num("1"));
  EXPECT_EQ(*back->find("a"), num("2.5"));
  EXPECT_EQ(back->find("list")->as_array()[0], num("7"));
  EXPECT_EQ(*back->find("flag"), Json(true));
  EXPECT_FALSE(jsonRoundTrip(Json(kNaN)));  // not writable as JSON
}

// Compacting removes whitespace outside strings and keeps escapes, number spellings, key order and
// duplicate keys. Blank text is replaced by the fallback, compacted in turn: "{ \"x\" : 1 }" gives
// {"x":1}. Invalid text returns the fallback untouched, so "{ }" keeps its space.
TEST(JSONHelpers, CompactRawJSON) {
  struct Case {
    std::string text, fallback, want;
  } cases[] = {
      {" { \"b\" : 1 ,\n \"a\" : [ 1 , 2 ] } ", "{}", R"({"b":1,"a":[1,2]})"},
      {R"({"s":"a b\n\u00e9 \"q\" \/"})", "{}", R"({"s":"a b\n\u00e9 \"q\" \/"})"},
      {"[1.50, -0, 1e+3, true, false, null]", "[]", "[1.50,-0,1e+3,true,false,null]"},
      {"{\"k\":\"\xC3\xA4\xFF\"}", "{}", "{\"k\":\"\xC3\xA4\xFF\"}"},  // bytes copied as they are
      {"{\"a\":1,\"a\":2}", "{}", "{\"a\":1,\"a\":2}"},
      {"", "{ \"x\" : 1 }", R"({"x":1})"},
      {"   ", "[ ]", "[]"},
      {"{\"a\":}", "{ }", "{ }"},  // invalid: the fallback's bytes unchanged
      {"{\"a\":1}x", "null", "null"},
      {"[1,]", "[]", "[]"},
      {"01", "0", "0"},
      {"\"tab\there\"", "\"\"", "\"\""},
      {"{\"a\" 1}", "{}", "{}"},
      {"", "not json", "not json"},
      {"nul", "{}", "{}"},
      {"\"\\x\"", "{}", "{}"},
      {"\"\\u12G4\"", "{}", "{}"},
      {"{\"a\":[}", "{}", "{}"},
      {"[1}", "{}", "{}"},
      {"1.", "{}", "{}"},
      {"-", "{}", "{}"},
      {"1e", "{}", "{}"},
      {"7", "{}", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(compactRawJSON(c.text, c.fallback), c.want) << c.text;

  // Nesting of 10000 levels is the deepest accepted; one level more counts as invalid and returns
  // the fallback.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_EQ(compactRawJSON(deep, "{}"), deep);
  std::string tooDeep(10001, '[');
  tooDeep += std::string(10001, ']');
  EXPECT_EQ(compactRawJSON(tooDeep, "{}"), "{}");
}

TEST(Lists, RelayStrings) {
  // Of six entries four remain: the path and spaces go from the first, node-a:8443 gains https,
  // the number 7 is taken as a host, and the ftp address and the null are dropped. The result is
  // sorted, and the two equal node-b addresses both stay.
  Json generic =
      Json::arr({" https://node-b/peer ", "node-a:8443", "ftp://x", nullptr, 7, "https://node-b/"});
  EXPECT_EQ(relayStrings(generic),
            (TextList{"https://7/", "https://node-a:8443/", "https://node-b/", "https://node-b/"}));
  EXPECT_EQ(relayStrings(Json::arr({"https://z.example", "https://a.example"})),
            (TextList{"https://a.example/", "https://z.example/"}));
  TextList typed = {"z", "  not normalised", "a"};
  // A typed list passes through unsorted and unnormalised, unlike a generic one.
  EXPECT_EQ(relayStrings(typed), typed);
  EXPECT_EQ(relayStrings(LooseValue(typed)), typed);
  EXPECT_EQ(relayStrings(LooseValue(generic)).size(), 4u);
  // A lone text is not treated as a list of one.
  EXPECT_TRUE(relayStrings(Json("https://node-a/")).empty());
  EXPECT_TRUE(relayStrings(Json::obj({{"a", "https://node-a/"}})).empty());
  EXPECT_TRUE(relayStrings(Json()).empty());
}

TEST(Lists, FirstNonEmptyAny) {
  // std::get throws when the variant holds a TextList, so this also checks which alternative was
  // returned.
  auto json = [](const LooseValue& v) { return std::get<Json>(v); };
  // Null, blank text and empty lists count as empty; zero, false and an empty object do not.
  EXPECT_EQ(json(firstNonEmptyAny({Json(), Json("  "), Json::array(), Json(0)})), Json(0));
  EXPECT_EQ(json(firstNonEmptyAny({Json(), Json(false)})), Json(false));
  // A non-breaking space counts as blank. The chosen text comes back with its own padding, as
  // trimming only decides emptiness.
  EXPECT_EQ(json(firstNonEmptyAny({Json("\xC2\xA0"), Json(" x ")})), Json(" x "));
  EXPECT_EQ(json(firstNonEmptyAny({TextList{}, Json::object()})), Json::object());
  EXPECT_TRUE(json(firstNonEmptyAny({Json(), TextList{}, Json(""), Json::array()})).is_null());
  EXPECT_TRUE(json(firstNonEmptyAny({})).is_null());
  LooseValue typed = firstNonEmptyAny({Json(), TextList{"a"}, Json("later")});
  ASSERT_TRUE(std::holds_alternative<TextList>(typed));
  EXPECT_EQ(std::get<TextList>(typed), TextList{"a"});
  std::vector<LooseValue> values = {Json(), num("0")};
  EXPECT_EQ(json(firstNonEmptyAny(values)), num("0"));
}

TEST(Clones, DeepCopies) {
  Json original = Json::obj({{"inner", Json::obj({{"k", 1}})}, {"list", Json::arr({Json::obj({{"x", 2}})})}});
  Json copy = cloneMap(original);
  EXPECT_EQ(copy, original);
  // The changes go into nested members, because a shallow copy would still pass a check on the top
  // level alone.
  copy["inner"]["k"] = 5;
  copy["list"].as_array()[0]["x"] = 6;
  EXPECT_EQ(*original.find("inner")->find("k"), Json(1));
  EXPECT_EQ(*original.find("list")->as_array()[0].find("x"), Json(2));
  EXPECT_EQ(cloneMap(Json()), Json::object());
  EXPECT_EQ(cloneMap(Json::arr({1})), Json::object());

  Json list = Json::arr({Json::obj({{"a", 1}})});
  Json listCopy = cloneValue(list);
  listCopy.as_array()[0]["a"] = 2;
  EXPECT_EQ(*list.as_array()[0].find("a"), Json(1));
  EXPECT_EQ(cloneValue(Json("s")), Json("s"));
}

}  // namespace
}  // namespace meshd::frame
