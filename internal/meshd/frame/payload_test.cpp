/*
 * Checks how a request turns into a JSON payload, from raw body or query to the batch envelope
 * check. Requests are built from a short spec that controls the framing headers, and results are
 * flattened to one text so that table rows can compare successes and failures alike. The body
 * tests cover the byte limit, syntax errors and depth; the route tests cover when a GET or HEAD
 * falls back to its query. The last tests cover the query form and the envelope answers.
 */
#include "meshd/frame/payload.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/writer.h"

namespace meshd::frame {
namespace {

using platform::json::Json;

// A request as the server hands it over; `declared` says whether Content-Length
// (or chunking) was present.
struct ReqSpec {
  std::string method = "POST";
  std::string body{};
  // Length is the default, so a spec without a body declares Content-Length 0, while None leaves
  // the request without any declared body.
  enum Framing { None, Length, Chunked } framing = Length;
  std::string query{};
};

// Fills in the fields the decoder looks at: body_declared and the framing header must agree, since
// a GET with a declared length of 0 goes to the query without its body being parsed.
platform::http::Request specRequest(const ReqSpec& s) {
  platform::http::Request r;
  r.method = s.method;
  r.body = s.body;
  r.raw_query = s.query;
  r.query = platform::http::parse_query(s.query);
  switch (s.framing) {
    case ReqSpec::None:
      break;
    case ReqSpec::Length:
      r.body_declared = true;
      r.headers.add("Content-Length", std::to_string(s.body.size()));
      break;
    case ReqSpec::Chunked:
      r.body_declared = true;
      r.headers.add("Transfer-Encoding", "chunked");
      break;
  }
  return r;
}

// HTML escaping is off so that expected texts can be written plainly. A failed dump yields a
// marker that matches no expected text, so the row fails instead of crashing.
std::string dumpOf(const Json& v) {
  platform::json::WriteOptions o;
  o.escape.html = false;
  auto text = platform::json::dump(v, o);
  return text ? *text : "<encode failure>";
}

// Outcome of a decode as one comparable text: the JSON, or "error: <text>"
// ("error(too large): ..." for the distinguished over-limit error).
std::string outcome(const platform::Result<Json>& r) {
  // The tag comes from isBodyTooLarge, not from the message, so a row fails if the text is right
  // but the error code is not.
  if (r) return dumpOf(*r);
  return std::string(isBodyTooLarge(r.error()) ? "error(too large): " : "error: ") + r.error().message();
}

TEST(DecodeJSONBody, Outcomes) {
  struct Case {
    const char* name;
    std::string body;
    int64_t maxBytes;
    std::string want;
  } cases[] = {
      {"object", R"({"b":1,"a":"x"})", 0, R"({"a":"x","b":1})"},
      {"number texts kept", R"({"amount":1.50,"big":123456789012345678901234,"e":1E3})", 0,
       R"({"amount":1.50,"big":123456789012345678901234,"e":1E3})"},
      {"nested", R"({"a":{"z":[1,{"y":null}]}})", 0, R"({"a":{"z":[1,{"y":null}]}})"},
      {"duplicate key keeps last", R"({"a":1,"a":2})", 0, R"({"a":2})"},
      {"trailing bytes ignored", R"({"a":1} not json at all)", 0, R"({"a":1})"},
      {"second value ignored", R"({"a":1}{"b":2})", 0, R"({"a":1})"},
      {"empty", "", 0, "error: EOF"},
      {"blank", " \r\n\t ", 0, "error: EOF"},
      {"null", "null", 0, "error: JSON object body is required"},
      {"null padded", "  null  ", 0, "error: JSON object body is required"},
      {"list", "[1,2]", 0, "error: JSON body must be an object, got array"},
      {"string", R"("x")", 0, "error: JSON body must be an object, got string"},
      {"bool", "true", 0, "error: JSON body must be an object, got boolean"},
      {"number", "5", 0, "error: JSON body must be an object, got number"},
      // Over the limit: 10 bytes allowed, the object needs 18.
      {"over limit", R"({"a":"0123456789"})", 10, "error(too large): request body too large"},
      {"over limit blank", std::string(20, ' ') + "{}", 10, "error(too large): request body too large"},
      {"exactly the limit", R"({"a":1})", 7, R"({"a":1})"},
      {"ends within limit, junk past it", R"({"a":1})" + std::string(5000, '#'), 7, R"({"a":1})"},
      {"negative max uses default", R"({"a":1})", -5, R"({"a":1})"},
      // A number cut at the limit may go on: the reader cannot know it ended.
      {"number at limit", "123456", 3, "error(too large): request body too large"},
      {"number just within", "123", 3, "error: JSON body must be an object, got number"},
  };
  // The limit rows turn on what the first maxBytes bytes hold. {"a":1} is exactly 7 bytes, so it
  // passes at 7 whatever follows. For 123456 at limit 3 the prefix 123 parses, but it ends at the
  // cut and more bytes exist, so it counts as too large. For 123 at limit 3 nothing was cut, so
  // the answer is about the kind instead. Twenty blanks at limit 10 read as blank, yet the cut
  // turns the end of input into too large.
  for (const auto& c : cases) {
    auto req = specRequest({.body = c.body});
    EXPECT_EQ(outcome(decodeJSONBody(req, c.maxBytes)), c.want) << c.name;
  }
}

TEST(DecodeJSONBody, SyntaxErrorsAreNotEOFOrTooLarge) {
  // A value that starts but breaks off, such as a lone brace, must not report EOF: a GET would
  // then silently use its query instead of reporting the bad body. The last entry holds a raw 0xFF
  // byte, which is not valid UTF-8.
  const std::string bodies[] = {"{", R"({"a":)", "{'a':1}", "{\"a\":1,}", "nul", "{\"a\":\"\xff\"}"};
  for (const auto& b : bodies) {
    auto r = decodeJSONBody(specRequest({.body = b}), 0);
    ASSERT_FALSE(r) << b;
    EXPECT_FALSE(isBodyTooLarge(r.error())) << b;
    EXPECT_FALSE(isEndOfInput(r.error())) << b;
    EXPECT_FALSE(r.error().message().empty()) << b;
  }
}

TEST(DecodeJSONBody, DefaultLimitIsOneMebibyte) {
  // {"a":"xxx..."} of exactly 1048576 bytes passes; one byte more does not.
  auto body = [](size_t total) { return R"({"a":")" + std::string(total - 8, 'x') + R"("})"; };
  // The 8 taken off the total is the frame around the text: 6 bytes before it and 2 after. For
  // 1048576 bytes that leaves 1048568 letters.
  ASSERT_EQ(body(kDefaultMaxBodyBytes).size(), size_t{kDefaultMaxBodyBytes});
  for (int64_t max : {int64_t{0}, int64_t{-1}}) {
    EXPECT_TRUE(decodeJSONBody(specRequest({.body = body(kDefaultMaxBodyBytes)}), max));
    // With one byte more, the prefix that is read lacks the closing brace, so the parse fails and
    // the excess length makes it a too-large error.
    auto over = decodeJSONBody(specRequest({.body = body(kDefaultMaxBodyBytes + 1)}), max);
    ASSERT_FALSE(over);
    EXPECT_TRUE(isBodyTooLarge(over.error()));
    EXPECT_EQ(over.error().message(), "request body too large");
  }
  // A larger configured limit lets the same body through.
  EXPECT_TRUE(
      decodeJSONBody(specRequest({.body = body(kDefaultMaxBodyBytes + 1)}), 2 * kDefaultMaxBodyBytes));
}

TEST(DecodeJSONBody, DeepNestingFailsCleanly) {
  // All three bodies stay under the default limit (200000, 200000 and 300001 bytes), so the size
  // check cannot be what rejects them. The last two are well formed, which leaves their depth as
  // the reason.
  const std::string bodies[] = {
      std::string(200000, '['),
      std::string(100000, '[') + std::string(100000, ']'),
      [] {
        std::string s;
        for (int i = 0; i < 50000; ++i) s += R"({"a":)";
        s += "1";
        s += std::string(50000, '}');
        return s;
      }(),
  };
  for (const auto& b : bodies) {
    auto r = decodeJSONBody(specRequest({.body = b}), 0);
    ASSERT_FALSE(r);
    EXPECT_FALSE(isBodyTooLarge(r.error()));
  }
}

TEST(DecodeJSONBody, TooLargeIsRecognisedWhenWrapped) {
  // The body has 7 bytes and the limit is 2, so the parser sees only an unfinished list.
  auto r = decodeJSONBody(specRequest({.body = "[1,2,3]"}), 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isBodyTooLarge(r.error()));
  // Callers may add context to the error, so the check has to follow the chain of causes and not
  // just look at the outermost error.
  EXPECT_TRUE(isBodyTooLarge(r.error().wrap("decode payload")));
  // Code and message must both match: here the text is right but the code is Parse, and below the
  // code is right but the text differs.
  EXPECT_FALSE(isBodyTooLarge(platform::Error(platform::ErrorCode::Parse, "request body too large")));
  EXPECT_FALSE(isBodyTooLarge(platform::Error(platform::ErrorCode::TooLarge, "other limit")));
}

TEST(DecodeRoutePayload, QueryOrBody) {
  struct Case {
    const char* name;
    ReqSpec req;
    std::string want;
  } cases[] = {
      {"GET without body",
       {.method = "GET", .framing = ReqSpec::None, .query = "x=1&x=2&y"},
       R"({"x":["1","2"],"y":""})"},
      {"GET with length 0", {.method = "GET", .framing = ReqSpec::Length, .query = "y="}, R"({"y":""})"},
      {"GET with object body",
       {.method = "GET", .body = R"({"z":true})", .query = "x=1&x=2"},
       R"({"z":true})"},
      {"GET chunked empty body",
       {.method = "GET", .framing = ReqSpec::Chunked, .query = "a=b"},
       R"({"a":"b"})"},
      {"HEAD chunked empty body",
       {.method = "HEAD", .framing = ReqSpec::Chunked, .query = "a=b"},
       R"({"a":"b"})"},
      {"GET blank body", {.method = "GET", .body = "  \n", .query = "a=1"}, R"({"a":"1"})"},
      {"GET chunked object body",
       {.method = "GET", .body = R"({"c":1})", .framing = ReqSpec::Chunked, .query = "a=1"},
       R"({"c":1})"},
      {"GET null body",
       {.method = "GET", .body = "null", .query = "a=1"},
       "error: JSON object body is required"},
      {"GET broken body", {.method = "GET", .body = "{", .query = "a=1"}, "error: "},
      {"GET list body",
       {.method = "GET", .body = "[]", .query = "a=1"},
       "error: JSON body must be an object, got array"},
      {"POST empty body", {.method = "POST", .query = "a=1"}, "error: EOF"},
      {"POST without body", {.method = "POST", .framing = ReqSpec::None, .query = "a=1"}, "error: EOF"},
      {"POST object", {.method = "POST", .body = R"({"k":"v"})", .query = "a=1"}, R"({"k":"v"})"},
      {"lower-case get is not GET",
       {.method = "get", .framing = ReqSpec::None, .query = "a=1"},
       "error: EOF"},
  };
  // Length 0 or no body sends a GET straight to its query. A chunked empty body or one of blanks
  // is parsed first and reaches the query through the EOF error. A body with any other error keeps
  // that error, and a POST does not fall back at all.
  for (const auto& c : cases) {
    std::string got = outcome(decodeRoutePayload(specRequest(c.req), 0));
    // This want stands for any syntax error, because the parser's wording is not pinned; EOF is
    // excluded since it would mean the body was taken for an empty one.
    if (c.want == "error: ") {
      EXPECT_TRUE(got.starts_with("error: ") && got != "error: EOF") << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// The object takes 18 bytes against a limit of 8. The query holds a usable value, but only end of
// input may lead to it, so the GET has to fail.
TEST(DecodeRoutePayload, GetOverLimitIsTooLarge) {
  auto r =
      decodeRoutePayload(specRequest({.method = "GET", .body = R"({"a":"0123456789"})", .query = "a=1"}), 8);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isBodyTooLarge(r.error()));
}

// The server stops reading at its limit and hands on what came before, marked:
// that counts as over the limit, unless the object already ended within it.
TEST(DecodeRoutePayload, BodyCutOffByTheServerIsTooLarge) {
  // Uses framing None so that specRequest adds no length of its own, then sets a declared length
  // far above the bytes held, together with the flag for a body that was cut off.
  auto cut = [](std::string method, std::string body) {
    auto r = specRequest({.method = std::move(method), .body = std::move(body), .framing = ReqSpec::None});
    r.headers.add("Content-Length", "209715200");
    r.body_declared = true;
    r.body_too_large = true;
    return r;
  };
  // An empty body would normally give EOF; the flag alone turns it into the too-large error.
  EXPECT_EQ(outcome(decodeRoutePayload(cut("POST", ""), 16)), "error(too large): request body too large");
  // The flag also keeps the GET from counting as one without a body, so the query is not used.
  EXPECT_EQ(outcome(decodeRoutePayload(cut("GET", ""), 16)), "error(too large): request body too large");
  // Only 10 bytes are held against a limit of 16, so the size comparison does not trigger and the
  // flag decides.
  EXPECT_EQ(outcome(decodeRoutePayload(cut("POST", R"({"a":"0123)"), 16)),
            "error(too large): request body too large");
  // The number uses all 5 bytes held and might have gone on past the cut, so it is too large, not
  // a value of the wrong kind.
  EXPECT_EQ(outcome(decodeRoutePayload(cut("POST", "12345"), 16)),
            "error(too large): request body too large");
  // The object closes before the cut, so what was lost after it does not matter.
  EXPECT_EQ(outcome(decodeRoutePayload(cut("POST", R"({"a":1} tail)"), 16)), R"({"a":1})");
}

TEST(QueryPayload, Forms) {
  struct Case {
    std::string query;
    std::string want;
  } cases[] = {
      {"", "{}"},
      {"a=1", R"({"a":"1"})"},
      {"b=2&a=1&b=3&b=", R"({"a":"1","b":["2","3",""]})"},
      {"flag&empty=", R"({"empty":"","flag":""})"},
      {"q=a%20b&q=c+d", R"({"q":["a b","c d"]})"},
      {"n=10", R"({"n":"10"})"},  // values stay texts
  };
  // A repeated name becomes a list at its second occurrence: b=2 is stored as text, b=3 turns it
  // into a list of both, and the empty b= is appended as an empty text. The list keeps the query
  // order.
  for (const auto& c : cases) {
    auto req = specRequest({.method = "GET", .framing = ReqSpec::None, .query = c.query});
    EXPECT_EQ(dumpOf(queryPayload(req)), c.want) << c.query;
  }
}

TEST(ValidateRouteEnvelope, Answers) {
  RouteRegistry reg = NewRouteRegistry();
  auto batch = reg.Find("POST", "/batch/block/init");
  // The table below dereferences this lookup, so the test has to end here if the row is not
  // registered.
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->EnvelopeKey, "items");
  // A hand-made row with a different key shows that the messages take the key name from the row
  // and not from a fixed text.
  RouteSpec ops;
  ops.Method = "POST";
  ops.Path = "/x";
  ops.State = "active";
  ops.EnvelopeKey = "ops";
  RouteSpec plain = *reg.Find("POST", "/batch");

  // Makes a list of n small objects, used on both sides of the limit: 100 items pass and 101 fail.
  // Passed as the payload itself, it has no key to find and gets the same answer as a missing one.
  auto list = [](size_t n) {
    Json a = Json::array();
    for (size_t i = 0; i < n; ++i) a.push_back(Json::obj({{"i", i}}));
    return a;
  };
  const std::string notList = R"({"error":"Поле items обязательно и должно быть массивом"})";
  struct Case {
    const char* name;
    RouteSpec row;
    Json payload;
    std::string want;  // empty: passes
  } cases[] = {
      {"no envelope key", plain, Json::obj({{"items", "x"}}), ""},
      {"missing", *batch, Json::object(), notList},
      {"object", *batch, Json::obj({{"items", Json::obj({{"a", 1}})}}), notList},
      {"text", *batch, Json::obj({{"items", "[1]"}}), notList},
      {"null", *batch, Json::obj({{"items", nullptr}}), notList},
      {"payload not an object", *batch, list(3), notList},
      {"empty", *batch, Json::obj({{"items", list(0)}}), R"({"error":"Массив items не может быть пустым"})"},
      {"other key", ops, Json::obj({{"ops", list(0)}}), R"({"error":"Массив ops не может быть пустым"})"},
      {"one", *batch, Json::obj({{"items", list(1)}}), ""},
      {"hundred", *batch, Json::obj({{"items", list(100)}}), ""},
      {"hundred and one", *batch, Json::obj({{"items", list(101)}}),
       R"j({"error":"Превышен лимит количества операций (максимум 100)","limit":100,"received":101})j"},
      {"many", ops, Json::obj({{"ops", list(250)}}),
       R"j({"error":"Превышен лимит количества операций (максимум 100)","limit":100,"received":250})j"},
  };
  for (const auto& c : cases) {
    auto got = validateRouteEnvelope(c.payload, c.row);
    if (c.want.empty()) {
      // The streamed part runs only when the check fails, that is when got holds a value, so the
      // dereference is valid.
      EXPECT_FALSE(got) << c.name << ": " << dumpOf(*got);
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
      // also skips the remaining rows.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(dumpOf(*got), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace meshd::frame
