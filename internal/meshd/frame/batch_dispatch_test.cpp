/*
 * Checks the batch route from envelope to result text, using fake block and nonce handlers in
 * place of the real ones. Each operation's params script its handler: they name the status, the
 * raw body bytes, a timing stage or a throw, and the handler logs what it was given in calls_.
 * Most fixture tests send a payload through run() or handleBatchDispatch and compare the client's
 * bytes with that log. Parsing, recording, decoding and error text are also tested directly,
 * without a fixture.
 */
#include "meshd/frame/batch_dispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "meshd/frame/coercion.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/route_registry.h"
#include "meshd/frame/stage_timings.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::frame {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Json;
using test_support::FakeWriter;

// Bad test input is reported with its text and yields a default Json, so the test goes on instead
// of dereferencing a failed parse.
Json parsed(std::string_view text) {
  auto j = platform::json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// Parsed objects print with their keys sorted, so expected texts list "a" before "b" whatever the
// input order was.
std::string compact(const Json& v) {
  auto s = platform::json::dump(v);
  EXPECT_TRUE(s);
  return s ? *s : std::string();
}

// Holds copies, because the payload and row a handler receives are only references for the length
// of its call.
struct Call {
  std::string rowPath;  // the row the handler was given
  std::string params;   // its payload, compact
  std::string traceID;  // a header of the outer request
  Instant start;
};

// A node whose block and nonce handlers answer what their params ask for:
// "status" and the raw "body" bytes; "stages" adds timing headers first.
class Batch : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so calls_ starts empty and changes to app_ do not
  // carry over.
  void SetUp() override {
    app_.routes = NewRouteRegistry();
    registerBatchDispatch(app_.handlers);
    for (std::string_view path : {"/block/init", "/block/bind", "/block/commit", "/block/validate",
                                  "/wallet/nonce/read", "/wallet/nonce/write"}) {
      // The lambda captures the fixture, which outlives app_ and its handler table. It serves all
      // six paths and tells them apart only by the row it is given.
      app_.handlers.set(path, [this](App&, ResponseWriter& w, Request& req, const Json& payload,
                                     Instant start, const RouteSpec& row) {
        // Logged before the handler can throw, so a failing call is counted too.
        calls_.push_back(Call{std::string(row.Path), compact(payload), req.header("X-Trace-Id"), start});
        // Timing headers go in before the status, on the writer the handler was given, which for a
        // batch operation is the recorder.
        if (const Json* s = payload.find("stages")) {
          stageTimings t(start);
          t.mark(relayString(*s));
          t.writeHeader(w);
        }
        if (payload.contains("throw")) throw std::runtime_error("handler broke");
        const Json* status = payload.find("status");
        w.write_header(status ? static_cast<int>(relayInt(*status)) : 200);
        // The body is a JSON string whose content is written byte for byte, so a test can make a
        // handler answer with broken JSON or a bare array. Without "body" nothing is written.
        if (const Json* body = payload.find("body")) w.write(body->as_string());
      });
    }
    req_.method = "POST";
    req_.target = req_.path = "/batch";
    req_.headers.set("X-Trace-Id", "outer-7");
  }

  // Runs POST /batch through the handler table, as the dispatcher would.
  FakeWriter run(std::string_view body) {
    FakeWriter w;
    const RouteHandler* h = app_.handlers.find("/batch");
    // A missing registration is recorded as a failure, and the check below then skips the call and
    // returns an untouched writer.
    EXPECT_NE(h, nullptr);
    const RouteSpec row{"POST", "/batch", "active", "", false, "", 0};
    if (h) (*h)(app_, w, req_, parsed(body), std::chrono::steady_clock::now(), row);
    return w;
  }

  App app_;
  Request req_;
  std::vector<Call> calls_;
};

// Builds a payload of n copies of op: n = 2 gives {"operations":[op,op]}.
std::string operations(int n, std::string_view op) {
  std::string out = R"({"operations":[)";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += op;
  }
  return out + "]}";
}

// Covers a missing field, a wrong type, null, an empty list and one item over the limit. In the
// last case "limit" precedes "received" because keys print sorted, although the code names them
// the other way round.
TEST_F(Batch, EnvelopeRefusals) {
  struct Case {
    std::string label, body, answer;
  } cases[] = {
      {"missing", R"({"ops":[]})", R"({"error":"Поле operations обязательно и должно быть массивом"})"},
      {"not a list", R"({"operations":{"method":"block/init"}})",
       R"({"error":"Поле operations обязательно и должно быть массивом"})"},
      {"null", R"({"operations":null})", R"({"error":"Поле operations обязательно и должно быть массивом"})"},
      {"empty", R"({"operations":[]})", R"({"error":"Массив operations не может быть пустым"})"},
      {"101", operations(101, R"({"method":"block/init","params":{}})"),
       R"j({"error":"Превышен лимит количества операций (максимум 100)","limit":100,"received":101})j"},
  };
  for (const auto& c : cases) {
    FakeWriter w = run(c.body);
    EXPECT_EQ(w.status(), 400) << c.label;
    // The response writer ends its JSON with a newline, which the expected texts leave out.
    EXPECT_EQ(w.body, c.answer + "\n") << c.label;
  }
  EXPECT_TRUE(calls_.empty());  // no operation ran
}

// The limit is inclusive: 100 items pass where 101 are refused. Ids count from zero, so the last
// default id is "99".
TEST_F(Batch, HundredOperationsRun) {
  FakeWriter w = run(operations(100, R"({"method":"block/init","params":{"body":"{}"}})"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(calls_.size(), 100u);
  Json answer = parsed(w.body);
  ASSERT_EQ(answer.find("results")->size(), 100u);
  // The answer was parsed again, so its keys print sorted with "data" first; the raw body starts
  // each entry with "id".
  EXPECT_EQ(compact(answer.find("results")->as_array()[99]), R"({"data":{},"id":"99","success":true})");
}

// Every item is parsed at index 3, so the default id must be the string "3", not the number. A
// given id of any JSON type, null included, is echoed unchanged. Method case is kept and the
// number 5 becomes "5", since whether a method exists is decided later, at dispatch.
TEST(BatchParse, OperationItems) {
  constexpr std::string_view kShape = "Каждая операция должна содержать поля method и params";
  struct Case {
    std::string item;
    bool ok;
    std::string id, method, error;
  } cases[] = {
      {R"({"method":"block/init","params":{"a":1}})", true, R"("3")", "block/init", ""},
      {R"({"id":7,"method":"block/init","params":{}})", true, "7", "block/init", ""},
      {R"({"id":null,"method":"block/init","params":{}})", true, "null", "block/init", ""},
      {R"({"id":{"k":[1]},"method":"block/init","params":{}})", true, R"({"k":[1]})", "block/init", ""},
      {R"({"method":" //block/init// ","params":{}})", true, R"("3")", "block/init", ""},
      {R"({"method":"BLOCK/INIT","params":{}})", true, R"("3")", "BLOCK/INIT", ""},
      {R"({"method":5,"params":{}})", true, R"("3")", "5", ""},
      {R"([{"method":"block/init","params":{}}])", false, R"("3")", "", std::string(kShape)},
      {R"("block/init")", false, R"("3")", "", std::string(kShape)},
      {R"({"id":"x","method":"block/init","params":[]})", false, R"("x")", "", std::string(kShape)},
      {R"({"id":"x","method":"block/init"})", false, R"("x")", "", std::string(kShape)},
      {R"({"method":"   ","params":{}})", false, R"("3")", "", std::string(kShape)},
      {R"({"method":null,"params":{}})", false, R"("3")", "", std::string(kShape)},
      {R"({"params":{}})", false, R"("3")", "", std::string(kShape)},
  };
  for (const auto& c : cases) {
    batchDispatchOperation op = parseBatchDispatchOperation(3, parsed(c.item));
    EXPECT_EQ(op.OK, c.ok) << c.item;
    EXPECT_EQ(op.Index, 3u);
    EXPECT_EQ(compact(op.ID), c.id) << c.item;
    // Method is filled only after the shape checks pass, so it is empty for every refused item.
    EXPECT_EQ(op.Method, c.method) << c.item;
    EXPECT_EQ(op.Error, c.error) << c.item;
  }
}

// Six items cover success, a bad shape, a handler error, an unknown method and non-object params.
// Refused items keep their place and index: the fifth item gets id "4" although only two handlers
// ran before it.
TEST_F(Batch, ResultsInOrderWithIdsAndOutcomes) {
  FakeWriter w = run(R"({"operations":[
      {"method":"block/init","params":{"body":"{\"block_id\":\"b1\"}"}},
      [1,2],
      {"id":7,"method":"/block/commit/","params":{"status":409,"body":"{\"error\":{\"code\":\"C\",\"message\":\"m\"}}"}},
      {"id":null,"method":"BLOCK/INIT","params":{}},
      {"method":"block/bind","params":[]},
      {"method":"wallet/nonce/write","params":{"status":202,"body":"{\"queued\":true}"}}
    ],"other":"ignored"})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body,
            R"({"results":[)"
            R"({"id":"0","success":true,"data":{"block_id":"b1"}},)"
            R"({"id":"1","success":false,"error":"Каждая операция должна содержать поля method и params"},)"
            R"({"id":7,"success":false,"error":"m"},)"
            R"({"id":null,"success":false,"error":"Неизвестный метод: BLOCK/INIT"},)"
            R"({"id":"4","success":false,"error":"Каждая операция должна содержать поля method и params"},)"
            R"({"id":"5","success":true,"data":{"queued":true}}]})"
            "\n");
  // Only items 0, 2 and 5 reach a handler; the others are answered without a call.
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].rowPath, "/block/init");
  EXPECT_EQ(calls_[1].rowPath, "/block/commit");
  EXPECT_EQ(calls_[2].rowPath, "/wallet/nonce/write");
  // Handlers see the outer request, their params as payload, and start in order.
  EXPECT_EQ(calls_[1].traceID, "outer-7");
  EXPECT_EQ(calls_[2].params, R"({"body":"{\"queued\":true}","status":202})");
  // Not a strict comparison, since two quick operations may read the same clock value.
  EXPECT_LE(calls_[0].start, calls_[1].start);
  EXPECT_LE(calls_[1].start, calls_[2].start);
}

TEST_F(Batch, HandlerAnswerKeptExactly) {
  // Written by the handler with the node's writer: a number text beyond 2^64,
  // a decimal with its trailing zero, an exponent form, escapes.
  const std::string answer =
      R"({"amount":123456789012345678901234567890,"fee":"0.10","nested":{"e":1E+3,"ratio":1.50},)"
      R"("note":"\u003ca\u003e \u0026 \"q\"","list":[18446744073709551616,-0.0]})";
  // The answer is wrapped as a string in params, so its numbers pass through the request as plain
  // characters and are first parsed as JSON when the recorded body is decoded.
  const std::string body = compact(Json::obj({{"body", answer}}));
  FakeWriter w = run(R"({"operations":[{"id":"big","method":"block/validate","params":)" + body + "}]}");
  EXPECT_EQ(w.status(), 200);
  Json handlerAnswer = parsed(answer);
  platform::json::WriteOptions opts;
  opts.escape.html = true;
  const std::string data = *platform::json::dump(handlerAnswer, opts);
  EXPECT_EQ(w.body, R"({"results":[{"id":"big","success":true,"data":)" + data + "}]}\n");
  // The comparison above uses the same parser and printer on both sides, so a number both of them
  // changed would go unnoticed. These checks look for the literal digits instead.
  EXPECT_NE(w.body.find("123456789012345678901234567890"), std::string::npos);
  EXPECT_NE(w.body.find("18446744073709551616"), std::string::npos);
  EXPECT_NE(w.body.find("\"ratio\":1.50"), std::string::npos);
  EXPECT_NE(w.body.find("\"e\":1E+3"), std::string::npos);
}

TEST_F(Batch, StatusDecidesSuccess) {
  struct Case {
    int status;
    std::string body;
    std::string result;  // compact, without the id
  } cases[] = {
      {200, R"({"ok":true})", R"("success":true,"data":{"ok":true})"},
      {202, R"({"accepted":1})", R"("success":true,"data":{"accepted":1})"},
      {302, R"({"moved":true})", R"("success":true,"data":{"moved":true})"},
      {399, "", R"("success":true,"data":{})"},
      {200, "not json", R"("success":true,"data":{})"},
      {200, "[1,2]", R"("success":true,"data":{})"},
      {199, R"({"error":"early"})", R"("success":false,"error":"early")"},
      {400, R"({"error":"bad"})", R"("success":false,"error":"bad")"},
      {409, R"({"error":{"code":"X","message":"m"}})", R"("success":false,"error":"m")"},
      {409, R"({"error":{"code":"X","message":"  ","reason":"r"}})", R"("success":false,"error":"r")"},
      {500, "", R"("success":false,"error":"Операция завершилась ошибкой")"},
      {503, "null", R"("success":false,"error":"Операция завершилась ошибкой")"},
      {422, R"({"message":"msg"})", R"("success":false,"error":"msg")"},
      {418, R"({"detail":"<x>"})", R"("success":false,"error":"{\"detail\":\"\\u003cx\\u003e\"}")"},
  };
  for (const auto& c : cases) {
    Json params = Json::obj({{"status", c.status}, {"body", c.body}});
    // Called directly, without the envelope, so the result can be compared without the surrounding
    // list.
    batchResult r = executeBatchDispatchOperation(app_, req_, Json("i"), "block/init", params);
    std::string got = compact(r.toJSON());
    EXPECT_EQ(got, R"({"id":"i",)" + c.result + "}") << c.status << " " << c.body;
  }
}

// Both names must arrive with the single read's row, and each operation is one call of its own.
TEST_F(Batch, NonceReadBatchMethodUsesTheReadHandler) {
  FakeWriter w = run(R"({"operations":[{"method":"wallet/nonce/read/batch","params":{"body":"{\"n\":1}"}},
                                       {"method":"wallet/nonce/read","params":{"body":"{\"n\":2}"}}]})");
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].rowPath, "/wallet/nonce/read");
  EXPECT_EQ(calls_[1].rowPath, "/wallet/nonce/read");
  EXPECT_NE(w.body.find(R"("data":{"n":1})"), std::string::npos) << w.body;
}

// Separates two failures: a listed method without a handler reports the unbuilt route, while an
// unlisted one is unknown. "block/init/x" shows that a longer path does not match by prefix.
TEST_F(Batch, UnknownAndUnbuiltMethods) {
  HandlerTable only;  // no block or nonce handler: every known method is unbuilt
  app_.handlers = only;
  // Replacing the table also dropped /batch, so it has to be registered again before run() can
  // find it.
  registerBatchDispatch(app_.handlers);
  FakeWriter w = run(R"({"operations":[{"method":"block/init","params":{}},
                                       {"method":"batch","params":{}},
                                       {"method":"block/init/x","params":{}},
                                       {"method":"wallet/nonce/write","params":{}}]})");
  const std::string unbuilt = "meshd route is registered but the business handler is not implemented yet";
  EXPECT_EQ(w.body, R"({"results":[{"id":"0","success":false,"error":")" + unbuilt + R"("},)" +
                        R"({"id":"1","success":false,"error":"Неизвестный метод: batch"},)" +
                        R"({"id":"2","success":false,"error":"Неизвестный метод: block/init/x"},)" +
                        R"({"id":"3","success":false,"error":")" + unbuilt + R"("}]})" + "\n");
}

// The handler writes a "db_lookup" stage into the recorder's headers, which are discarded with the
// recorder. The outer answer carries its own timing headers, with a stage sum of 0.00.
TEST_F(Batch, OperationHeadersNeverReachTheClient) {
  const Instant start = std::chrono::steady_clock::now();
  FakeWriter w;
  handleBatchDispatch(
      app_, w, req_,
      parsed(R"({"operations":[{"method":"block/init","params":{"stages":"db_lookup","body":"{}"}}]})"),
      start);
  // Proves the handler really ran; otherwise the missing header below would mean nothing.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_FALSE(w.sent.has("X-Meshd-Stages"));
  EXPECT_EQ(w.sent.get("X-Meshd-Stage-Sum-Ms"), "0.00");
  EXPECT_EQ(w.sent.get("X-Meshd-Missing-Ms"), "0.00");
  EXPECT_FALSE(w.sent.get("X-Meshd-Handler-Ms").empty());
}

// The second of three operations throws. The first has already run and the third does not start,
// hence two logged calls. The exception leaves handleBatchDispatch, so the caller must answer for
// the whole request.
TEST_F(Batch, HandlerFailureEndsTheRequest) {
  FakeWriter w;
  EXPECT_THROW(handleBatchDispatch(app_, w, req_,
                                   parsed(R"({"operations":[{"method":"block/init","params":{"body":"{}"}},
                                                            {"method":"block/bind","params":{"throw":1}},
                                                            {"method":"block/commit","params":{}}]})"),
                                   std::chrono::steady_clock::now()),
               std::runtime_error);
  EXPECT_FALSE(w.wrote_header());  // no partial list
  EXPECT_TRUE(w.body.empty());
  EXPECT_EQ(calls_.size(), 2u);
}

// A second status replaces the first, 500 then 201, while body pieces are joined in order.
TEST(BatchRecorder, LastStatusWinsAndBodyCollects) {
  batchDispatchRecorder rec;
  EXPECT_EQ(rec.status(), 200);
  EXPECT_FALSE(rec.wrote_header());
  rec.write_header(500);
  rec.write_header(201);
  EXPECT_EQ(rec.write("ab"), 2u);
  rec.write("c");
  EXPECT_EQ(rec.status(), 201);
  EXPECT_EQ(rec.body(), "abc");
  EXPECT_FALSE(rec.defer().valid());

  // Status 0 counts as unset: the next write turns it into 200.
  batchDispatchRecorder zero;
  zero.write_header(0);
  zero.write("x");
  EXPECT_EQ(zero.status(), 200);
}

// Decoding yields an object for any input: null, lists, strings and truncated JSON become {}, and
// a 24-digit integer keeps its digits.
TEST(BatchDecode, PayloadAndErrorText) {
  struct Decode {
    std::string bytes, want;
  } decodes[] = {
      {"", "{}"},
      {"null", "{}"},
      {"[1]", "{}"},
      {"\"x\"", "{}"},
      {"{\"a\":1", "{}"},
      {"{\"b\":2,\"a\":100000000000000000000001}\n", R"({"a":100000000000000000000001,"b":2})"},
  };
  for (const auto& d : decodes) EXPECT_EQ(compact(decodeBatchDispatchPayload(d.bytes)), d.want) << d.bytes;

  // Shows the order of sources. An error object with only a code beats the top-level message. The
  // value true reads as "1", but false reads as empty text, so that answer falls through to the
  // whole JSON.
  struct ErrorText {
    std::string answer, want;
  } texts[] = {
      {R"({"error":{"message":" m ","reason":"r"}})", "m"},
      {R"({"error":{"reason":"r"}})", "r"},
      {R"({"error":{"code":"C"},"message":"top"})", "map[code:C]"},
      {R"({"error":" plain "})", "plain"},
      {R"({"error":"","message":"msg"})", "msg"},
      {R"({"error":true})", "1"},
      {R"({"error":false,"z":1})", R"({"error":false,"z":1})"},
      {R"({"ok":false,"note":"a&b"})", R"({"note":"a\u0026b","ok":false})"},
      {R"({})", "Операция завершилась ошибкой"},
  };
  for (const auto& t : texts) EXPECT_EQ(batchDispatchErrorText(parsed(t.answer)), t.want) << t.answer;
}

}  // namespace
}  // namespace meshd::frame
