// POST /batch on a running node: the envelope limit and per-operation answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/meshd_process.h"

namespace meshd_test {
namespace {

using platform::json::Json;

// A body that does not parse records a failure showing the raw text and yields a default Json, so
// the calling test goes on without dereferencing an empty result.
Json parseAnswer(const Answer& a) {
  auto j = platform::json::parse(a.body);
  EXPECT_TRUE(j) << a.body;
  return j ? *j : Json();
}

// One node process serves the whole suite through the static pointer, so the tests share its state
// and run against the same start-up.
class BatchRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Assigned before the start, so that a failed start can still print the node's log and
    // TearDownTestSuite can still delete the process.
    node_ = new MeshdProcess();
    ASSERT_TRUE(node_->start()) << node_->log();
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  static MeshdProcess* node_;
};
MeshdProcess* BatchRoute::node_ = nullptr;

TEST_F(BatchRoute, MoreThanHundredOperationsAreRefused) {
  std::string body = R"({"operations":[)";
  // 101 operations are one above the limit of 100. The comma precedes each element but the first,
  // where i is 0.
  for (int i = 0; i < 101; ++i) body += std::string(i ? "," : "") + R"({"method":"block/init","params":{}})";
  body += "]}";
  auto a = node_->request("POST", "/batch", body);
  EXPECT_EQ(a.status, 400);
  // Compared byte for byte, final newline included, so key order and spacing count too. The raw
  // string needs its own delimiter because the text holds a parenthesis followed by a quote, which
  // would end a plain one.
  EXPECT_EQ(a.body,
            R"j({"error":"Превышен лимит количества операций (максимум 100)","limit":100,"received":101})j"
            "\n");
  EXPECT_EQ(a.headers.get("X-Meshd-Route"), "/batch");
}

// The block operations answer in the batch as their single routes do: a
// refused body becomes the operation's error text (the answer's message), an
// issued id its data.
TEST_F(BatchRoute, BlockOperationsGiveTheirSingleRoutesAnswers) {
  // Each of these refuses an empty object with 400. block/init accepts its parameters, so it is
  // checked apart by the id it issues.
  const std::vector<std::string> refused = {"block/bind", "block/commit", "block/validate"};
  std::string body = R"({"operations":[{"id":"init","method":"block/init","params":{"meta":true}})";
  std::vector<std::string> messages;
  for (size_t i = 0; i < refused.size(); ++i) {
    // The single route is asked first and its message becomes the expected text, so the test
    // follows the wording of the route itself.
    auto single = node_->request("POST", "/" + refused[i], "{}");
    ASSERT_EQ(single.status, 400) << refused[i] << " " << single.body;
    messages.push_back(parseAnswer(single).find("message")->as_string());
    // For i = 0 this appends ,{"id":0,"method":"block/bind","params":{}}. The init operation
    // already stands first, so refused[i] is answered at results[i + 1].
    body += R"(,{"id":)" + std::to_string(i) + R"(,"method":")" + refused[i] + R"(","params":{}})";
  }
  body += "]}";
  auto a = node_->request("POST", "/batch", body);
  // Refused operations do not fail the envelope: the batch answers 200 and each result carries its
  // own success flag.
  ASSERT_EQ(a.status, 200) << a.body;
  Json answer = parseAnswer(a);
  const Json* results = answer.find("results");
  ASSERT_TRUE(results && results->is_array() && results->size() == refused.size() + 1) << a.body;
  const Json& init = results->as_array()[0];
  EXPECT_EQ(*init.find("success"), Json(true)) << a.body;
  EXPECT_TRUE(init.find("data")->find("block_id")->as_string().starts_with("fffc")) << a.body;
  for (size_t i = 0; i < refused.size(); ++i) {
    // The numeric id must come back as a number, not as a string. The message is pasted in
    // unescaped, so this holds for messages that need no JSON escapes.
    EXPECT_EQ(*platform::json::dump(results->as_array()[i + 1]),
              R"({"error":")" + messages[i] + R"(","id":)" + std::to_string(i) + R"(,"success":false})")
        << refused[i];
  }
}

TEST_F(BatchRoute, UnbuiltRoutesGiveTheirOwnAnswer) {
  // Each operation's single route, asked directly; the batch must report the
  // same answer for every one that is still unbuilt on this node.
  const std::vector<std::string> methods = {"block/init",        "block/bind",
                                            "block/commit",      "block/validate",
                                            "wallet/nonce/read", "wallet/nonce/read/batch",
                                            "wallet/nonce/write"};
  std::vector<std::string> unbuilt;  // error text of the single route, empty when it is built
  std::string body = R"({"operations":[)";
  for (size_t i = 0; i < methods.size(); ++i) {
    auto single = node_->request("POST", "/" + methods[i], "{}");
    std::string error;
    // Only 501 counts as unbuilt. Any other status, a 400 for the empty body included, leaves the
    // error empty and keeps the entry, so that indexes still match methods.
    if (single.status == 501) {
      Json j = parseAnswer(single);
      ASSERT_TRUE(j.find("error") && j.find("error")->is_string()) << single.body;
      error = j.find("error")->as_string();
    }
    unbuilt.push_back(error);
    // The method is sent with a slash at both ends, such as "/block/init/", unlike the bare names
    // of the test above, and must reach the same route.
    body += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"method":"/)" + methods[i] +
            R"(/","params":{}})";
  }
  body += "]}";
  size_t checked = 0;
  for (const auto& e : unbuilt) checked += e.empty() ? 0 : 1;
  if (checked == 0) GTEST_SKIP() << "every batch method has its handler on this node";

  auto a = node_->request("POST", "/batch", body);
  ASSERT_EQ(a.status, 200) << a.body;
  Json answer = parseAnswer(a);
  const Json* results = answer.find("results");
  ASSERT_TRUE(results && results->is_array()) << a.body;
  ASSERT_EQ(results->size(), methods.size()) << a.body;
  for (size_t i = 0; i < methods.size(); ++i) {
    const Json& r = results->as_array()[i];
    // Checked for built methods too: answers keep the order of the operations. The rest of a built
    // method's answer is not compared.
    EXPECT_EQ(*platform::json::dump(*r.find("id")), std::to_string(i)) << a.body;
    if (unbuilt[i].empty()) continue;
    EXPECT_EQ(*platform::json::dump(r),
              R"({"error":")" + unbuilt[i] + R"(","id":)" + std::to_string(i) + R"(,"success":false})")
        << methods[i];
  }
  // The operations' own timing headers stay inside the batch.
  EXPECT_EQ(a.headers.get("X-Meshd-Stage-Sum-Ms"), "0.00");
  EXPECT_EQ(a.headers.get("X-Meshd-Route"), "/batch");
}

}  // namespace
}  // namespace meshd_test
