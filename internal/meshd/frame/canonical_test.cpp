/*
 * Fixes the exact bytes of canonical JSON, and the hashes and ids made from them, so that a change
 * in either shows up as a failed comparison. Tables of accepted and refused values drive the
 * strict form first; the decimal form is then compared with it on the same inputs. Further tests
 * call the two passes separately, check stable ids against digests computed in the test, and end
 * with the small digest helpers. Some expected hashes are literals, which also catches a change
 * that would alter both sides of a computed comparison.
 */
#include "meshd/frame/canonical.h"
#include "meshd/frame/canonical_decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/crypto/digest.h"
#include "platform/json/reader.h"

namespace meshd::frame {
namespace {

using platform::json::Json;
using platform::json::NumberText;

// Returns a placeholder on failure instead of reading a missing value, so the remaining rows of a
// table still run.
std::string canon(const Json& v) {
  auto r = canonicalJSON(v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("<error>");
}

// The mirror of canon: success is the failure here, and the empty text it returns then matches
// none of the expected messages.
std::string canonError(const Json& v) {
  auto r = canonicalJSON(v);
  EXPECT_FALSE(r.has_value()) << *r;
  return r ? std::string() : r.error().message();
}

TEST(CanonicalJSON, DocumentedExample) {
  // b as an integer or as its number text gives the same bytes.
  for (Json b : {Json(1), Json::number_text("1"), Json(std::uint64_t{1})}) {
    Json v = Json::obj({{"b", b}, {"a", "x<y"}, {"c", Json::arr({true, nullptr})}});
    std::string got = canon(v);
    EXPECT_EQ(got, R"({"a":"x\u003cy","b":1,"c":[true,null]})");
    EXPECT_EQ(got.size(), 38u);
    auto hash = canonicalHash(v);
    ASSERT_TRUE(hash.has_value());
    // A literal digest pins the hash function as well as the text it is given.
    EXPECT_EQ(*hash, "7306b7f0f4db5336c774e40b95816995c199be0adf182d94e6a427b9e31c6433");
  }
}

TEST(CanonicalJSON, Values) {
  struct Case {
    const char* name;
    Json in;
    std::string want;
  } cases[] = {
      {"null", Json(), "null"},
      {"true", Json(true), "true"},
      {"false", Json(false), "false"},
      {"empty object", Json::object(), "{}"},
      {"empty array", Json::array(), "[]"},
      {"empty record", Json::record(), "{}"},
      {"negative zero text", Json::number_text("-0"), "-0"},
      {"23 digits", Json::number_text("12345678901234567890123"), "12345678901234567890123"},
      {"negative text", Json::number_text("-42"), "-42"},
      {"zero value of a number text", Json(NumberText{}), "0"},
      {"int min", Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"uint max", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"negative int", Json(-7), "-7"},
      {"key order", Json::obj({{"a", 1}, {"B", 2}, {"aa", 3}, {"\xC3\xA9", 4}, {"z", 5}}),
       "{\"B\":2,\"a\":1,\"aa\":3,\"z\":5,\"\xC3\xA9\":4}"},
      {"nested order", Json::obj({{"y", Json::obj({{"d", 1}, {"c", 2}})}, {"x", Json::arr({3, 2, 1})}}),
       R"({"x":[3,2,1],"y":{"c":2,"d":1}})"},
      {"tab and html", Json("\t<&>"), R"("\t\u003c\u0026\u003e")"},
      {"invalid byte", Json("a\xFFz"), R"("a\ufffdz")"},
      {"solidus stays", Json("a/b"), R"("a/b")"},
      {"short escapes", Json("\"\\\b\f\n\r"), R"("\"\\\b\f\n\r")"},
      {"other controls", Json(std::string("\x00\x1b\x1f", 3)), R"("\u0000\u001b\u001f")"},
      {"line separators", Json("\xE2\x80\xA8\xE2\x80\xA9"), R"("\u2028\u2029")"},
      {"DEL and non-ASCII kept", Json("\x7f\xC3\xA9\xF0\x9F\x98\x80"), "\"\x7f\xC3\xA9\xF0\x9F\x98\x80\""},
      {"escaped key", Json::obj({{"<k>", "v"}}), R"({"\u003ck\u003e":"v"})"},
      // Records go through the writer and back, so numbers arrive as their texts.
      {"record keeps whole double", Json::rec({{"n", 2.0}}), R"({"n":2})"},
      {"record fields sorted", Json::rec({{"z", 1}, {"a", "x"}}), R"({"a":"x","z":1})"},
      {"record nested", Json::rec({{"r", Json::rec({{"b", 3.0}, {"a", Json()}})}}),
       R"({"r":{"a":null,"b":3}})"},
      {"record in object", Json::obj({{"k", Json::rec({{"v", -4.0}})}}), R"({"k":{"v":-4}})"},
      {"record with big number text", Json::rec({{"n", Json::number_text("12345678901234567890123")}}),
       R"({"n":12345678901234567890123})"},
      {"record keeps -0", Json::rec({{"n", Json::number_text("-0")}}), R"({"n":-0})"},
      // The writer's \ufffd reads back as the character itself, which is then written as is.
      {"record strings", Json::rec({{"s", "<\xFF>"}}), "{\"s\":\"\\u003c\xEF\xBF\xBD\\u003e\"}"},
  };
  // The row's name is printed on a mismatch, since the values alone would not tell which rule
  // broke.
  for (const auto& c : cases) EXPECT_EQ(canon(c.in), c.want) << c.name;
}

// Numbers as the node reads them from a request keep their text through
// canonical JSON, so a peer hashing the same bytes gets the same hash.
TEST(CanonicalJSON, NumbersAsRead) {
  // Reading -0 into an integer would lose its sign, and the 23-digit number would not fit, so this
  // also tests that the reader keeps texts.
  auto read = platform::json::parse(R"({"a":-0,"b":[0,-0,-7],"c":12345678901234567890123})");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(canon(*read), R"({"a":-0,"b":[0,-0,-7],"c":12345678901234567890123})");
}

TEST(CanonicalJSON, Refused) {
  const std::string floatError = "canonical JSON does not accept float values";
  // The rows reach refusal by different routes. Number texts fail on a point, an exponent or bad
  // integer grammar, while direct doubles fail by kind, even when whole. Record fields fail only
  // after the round trip: 1e21 returns with an exponent. Infinity fails earlier, in the JSON
  // writer, so its message is the writer's own.
  struct Case {
    const char* name;
    Json in;
    std::string want;
  } cases[] = {
      {"number text 1.0", Json::number_text("1.0"), floatError},
      {"number text 1e3", Json::number_text("1e3"), floatError},
      {"number text 2E5", Json::number_text("2E5"), floatError},
      {"direct whole double", Json(2.0), floatError},
      {"direct float 3.0", Json(3.0), floatError},
      {"direct fraction", Json(0.5), floatError},
      {"double in array", Json::arr({1, 2.0}), floatError},
      {"double deep in object", Json::obj({{"a", Json::obj({{"b", Json::arr({1.5})}})}}), floatError},
      {"record fraction", Json::rec({{"n", 2.5}}), floatError},
      {"record exponent", Json::rec({{"n", 1e21}}), floatError},
      {"record float text", Json::rec({{"n", Json::number_text("1.0")}}), floatError},
      {"not a number", Json::number_text("abc"), "invalid number literal \"abc\""},
      {"leading zero", Json::number_text("007"), "invalid number literal \"007\""},
      {"plus sign", Json::number_text("+1"), "invalid number literal \"+1\""},
      {"lone minus", Json::number_text("-"), "invalid number literal \"-\""},
      {"record non-finite", Json::rec({{"n", std::numeric_limits<double>::infinity()}}),
       "unsupported value: +Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonError(c.in), c.want) << c.name;

  // No hash is made from a value without canonical form; the error is passed on.
  auto h = canonicalHash(Json::obj({{"amount", Json::number_text("1.5")}}));
  // Stops the test before error() is read from a result that holds a value.
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(), floatError);
}

// Values read from JSON hash with their decimal texts as read; whatever the
// strict form accepts comes out byte for byte the same.
TEST(CanonicalDecimalJSON, DecimalTextsAreKeptAndEverythingElseIsUnchanged) {
  // Inputs are JSON texts, not built values, because only reading yields number texts with their
  // digits as written. The exponent row keeps 2E+5 with its capital letter and sign, so no
  // spelling is unified.
  struct Case {
    const char* name;
    std::string in;  // JSON text, read with numbers as texts
    std::string want;
  } cases[] = {
      {"decimal with trailing zero", R"({"amount": 1.50})", R"({"amount":1.50})"},
      {"exponents", R"([1e3, 2E+5, -0.5e-7, 0.0])", "[1e3,2E+5,-0.5e-7,0.0]"},
      {"nested decimals", R"({"b": {"x": [10.25]}, "a": "<&>"})", R"({"a":"\u003c\u0026\u003e","b":{"x":[10.25]}})"},
      {"integers only", R"({"b": 1, "a": [-0, 12345678901234567890123]})", R"({"a":[-0,12345678901234567890123],"b":1})"},
  };
  for (const auto& c : cases) {
    auto v = platform::json::parse(c.in);
    // Fatal, because the next step dereferences the parsed value.
    ASSERT_TRUE(v) << c.name;
    auto got = canonicalDecimalJSON(*v);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    // The expected digest is computed from the expected text, which ties the hash to exactly those
    // bytes.
    EXPECT_EQ(canonicalDecimalHash(*v).value(), platform::crypto::sha3_256Hex(c.want)) << c.name;
    // Every value the strict form takes gives the same bytes, so no hash moves.
    if (auto strict = canonicalJSON(*v)) {
      // Among these rows only the one with integers reaches this comparison; the others hold a
      // point or an exponent, which the strict form refuses.
      EXPECT_EQ(*strict, *got) << c.name;
    }
  }
  // Each text breaks the grammar in its own way: no digit after the point, none before it, an
  // empty exponent, a leading zero, a second point. "abc" has neither point nor exponent and is
  // refused by the integer check.
  for (const char* bad : {"1.", ".5", "1e", "01.5", "1.5.2", "abc"})
    EXPECT_FALSE(canonicalDecimalJSON(Json::number_text(bad))) << bad;
  // Doubles made by code have no exact text and stay refused.
  auto d = canonicalDecimalJSON(Json::obj({{"x", 0.5}}));
  // The decimal mode relaxes the rule for texts, not for doubles, so the message is that of the
  // strict form.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "canonical JSON does not accept float values");
}

TEST(CanonicalJSON, TwoPasses) {
  // One value holds a signed integer, an unsigned one and a record, so a single comparison shows
  // what the first pass does to each.
  auto n =
      normalizeCanonicalValue(Json::obj({{"i", 5}, {"u", std::uint64_t{6}}, {"r", Json::rec({{"x", 1}})}}));
  ASSERT_TRUE(n.has_value());
  // The record is expected as an ordinary object, with its number already a text.
  EXPECT_EQ(*n, Json::obj({{"i", Json::number_text("5")},
                           {"u", Json::number_text("6")},
                           {"r", Json::obj({{"x", Json::number_text("1")}})}}));

  // Text already in the buffer must remain in front, since the second pass appends.
  std::string out = "prefix";
  ASSERT_TRUE(writeCanonicalValue(out, *n).has_value());
  EXPECT_EQ(out, R"(prefix{"i":5,"r":{"x":1},"u":6})");

  // Kinds that normalisation never yields are refused, and the buffer is left as it was.
  struct Case {
    // The first three rows fail at the top, before anything is written. In the last, {"a":[ is
    // already in the buffer when the nested record is refused, so that row tests the cutting back.
    Json in;
    std::string want;
  } cases[] = {
      {Json(5), "unsupported normalized canonical JSON value int64"},
      {Json(std::uint64_t{5}), "unsupported normalized canonical JSON value uint64"},
      {Json(1.5), "unsupported normalized canonical JSON value float64"},
      {Json::obj({{"a", Json::arr({Json::rec({})})}}), "unsupported normalized canonical JSON value record"},
  };
  for (const auto& c : cases) {
    std::string buf = "keep";
    auto st = writeCanonicalValue(buf, c.in);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // Without the rollback the last row would leave keep{"a":[ here.
    EXPECT_EQ(buf, "keep");
  }
}

// An empty list hashes as the two bytes [], not as an empty text.
TEST(CanonicalJSON, EmptyListHash) {
  auto h = canonicalHash(Json::array());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, platform::crypto::sha3_256Hex("[]"));
}

TEST(StablePayloadID, DocumentedExample) {
  // The hashed material is batch:{"a":"abc"}; the id shows the prefix, an underscore and 24 hex
  // digits.
  auto id = stablePayloadID("batch", Json::obj({{"a", "abc"}}));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "batch_25ca9ee13dc434d2c42a61de");
}

TEST(StablePayloadID, HashedBytes) {
  // Falls back to an empty text on error, which cannot equal an expected id.
  auto idOf = [](std::string_view prefix, const Json& payload) {
    auto r = stablePayloadID(prefix, payload);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or("");
  };
  // Rebuilds the id from its rule with hand-written JSON, so the test does not rely on the JSON
  // writer it is checking. The first 24 hex digits stand for 12 digest bytes.
  auto expected = [](std::string_view prefix, std::string_view json) {
    std::string material = std::string(prefix) + ":" + std::string(json);
    return std::string(prefix) + "_" + platform::crypto::sha256Hex(material).substr(0, 24);
  };
  struct Case {
    const char* name;
    Json payload;
    std::string json;
  } cases[] = {
      {"floats accepted", Json::obj({{"f", 0.5}, {"g", 1e21}, {"h", 1e-7}, {"i", 2.0}}),
       R"({"f":0.5,"g":1e+21,"h":1e-7,"i":2})"},
      {"absent payload", Json(), "null"},
      {"empty payload", Json::object(), "{}"},
      {"number texts verbatim", Json::obj({{"n", Json::number_text("1.50")}, {"m", Json::number_text("-0")}}),
       R"({"m":-0,"n":1.50})"},
      {"escaping", Json::obj({{"s", "<a/b>&\t\xFF"}}), R"({"s":"\u003ca/b\u003e\u0026\t\ufffd"})"},
      {"nested sorted", Json::obj({{"z", Json::obj({{"b", 1}, {"a", Json::arr({true, nullptr})}})}}),
       R"({"z":{"a":[true,null],"b":1}})"},
      {"record by field order", Json::obj({{"r", Json::rec({{"z", 1}, {"a", 2}})}}),
       R"({"r":{"z":1,"a":2}})"},
  };
  // One prefix serves for the table, since only the payload varies here.
  for (const auto& c : cases) EXPECT_EQ(idOf("trace", c.payload), expected("trace", c.json)) << c.name;

  // A known id, computed independently: trace:{"f":0.5,"g":1e+21}.
  EXPECT_EQ(idOf("trace", Json::obj({{"g", 1e21}, {"f", 0.5}})), "trace_dbf8fc8bf13288ce42cc58fc");
}

TEST(StablePayloadID, InsertionOrderDoesNotMatter) {
  // Both objects get the same members in a different order, at the top and inside nested, so
  // sorting is tested on two levels.
  Json a = Json::object();
  a["wallet"] = "w1";
  a["amount"] = 10;
  a["nested"]["y"] = 1;
  a["nested"]["x"] = 2;
  Json b = Json::object();
  b["nested"]["x"] = 2;
  b["nested"]["y"] = 1;
  b["amount"] = 10;
  b["wallet"] = "w1";
  auto ida = stablePayloadID("ledger_batch", a);
  auto idb = stablePayloadID("ledger_batch", b);
  // Both results are checked together before either is dereferenced.
  ASSERT_TRUE(ida.has_value() && idb.has_value());
  EXPECT_EQ(*ida, *idb);
  // 13 characters of prefix and underscore plus 24 digits make 37.
  EXPECT_EQ(ida->size(), std::string("ledger_batch_").size() + 24);

  // Changing a single number must move the id, which shows that equality above was not for lack of
  // looking at the values.
  b["amount"] = 11;
  auto idc = stablePayloadID("ledger_batch", b);
  ASSERT_TRUE(idc.has_value());
  EXPECT_NE(*ida, *idc);
  // The prefix is part of the hashed bytes, not just of the id's text.
  auto idd = stablePayloadID("ledger_batcH", a);
  ASSERT_TRUE(idd.has_value());
  // Skips the 13 characters of prefix and underscore. The whole ids would differ through the last
  // letter of the prefix anyway, so only the digits prove the point.
  EXPECT_NE(idd->substr(13), ida->substr(13));
}

TEST(StablePayloadID, NoJSONFormIsAnError) {
  // Such payloads would otherwise all share one id.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // Nesting the number in an object checks that the writer's failure comes up from inside the
    // payload.
    auto id = stablePayloadID("trace", Json::obj({{"t", bad}}));
    EXPECT_FALSE(id.has_value());
  }
  // Number texts are written verbatim, so "x1" has to be refused by the writer, not copied.
  EXPECT_FALSE(stablePayloadID("trace", Json::obj({{"n", Json::number_text("x1")}})).has_value());
}

TEST(DigestHelpers, Hex) {
  EXPECT_EQ(sha3Hex("abc"), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  // Surrounding spaces belong to the hashed bytes, hence a digest other than the one for "abc".
  EXPECT_EQ(sha3Hex(" abc "), "b5cb4aacf247426d405edf67631541306daf2ba351f79984a94d01ad957f3295");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Empty input is valid and gives the well-known MD5 of no bytes.
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(DigestHelpers, Sha3BytesTrims) {
  auto bare = sha3Bytes("abc");
  // Ties the raw digest to the hex helper, which is pinned by a literal in the test before.
  EXPECT_EQ(platform::crypto::hexEncode(platform::crypto::ByteView(bare.data(), bare.size())),
            sha3Hex("abc"));
  // The trailing bytes C2 A0 are a no-break space in UTF-8, so trimming must go beyond ASCII white
  // space.
  EXPECT_EQ(sha3Bytes(" \t abc\n\xC2\xA0"), bare);
  // The counterpart: the hex helper does not trim, so here the same kind of padding changes the
  // result.
  EXPECT_NE(sha3Hex(" \t abc\n"), sha3Hex("abc"));
}

TEST(DigestHelpers, RelayShortHash) {
  // Blank input gives no value instead of an empty text. The padded row shows that trimming comes
  // before the cut; the other way round, its two leading spaces would use up two of the 12 bytes.
  // Texts of exactly 12 bytes or fewer come back whole.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"0123456789abcdef", "0123456789ab"},
      {"  0123456789abcdef  ", "0123456789ab"},
      {"0123456789ab", "0123456789ab"},
      {" abc ", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayShortHash(c.in), c.want) << "[" << c.in << "]";
}

}  // namespace
}  // namespace meshd::frame
