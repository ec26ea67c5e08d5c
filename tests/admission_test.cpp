// The admission shield and the early reject of a running meshd.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/meshd_process.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOverloadBody =
    "{\"code\":\"RELAY_OVERLOADED\",\"error\":\"Relay перегружен, повторите позже.\",\"ok\":false,"
    "\"reason\":\"queue_timeout\",\"retry_after_ms\":250,\"status\":\"overloaded\"}\n";

std::string earlyRejectBody(std::string_view reason) {
  return "{\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":\"Неверные параметры "
         "запроса.\",\"reason\":\"" +
         std::string(reason) + "\"},\"ok\":false}\n";
}

int64_t unixMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A hot payload that passes every shape check and takes a while to decode and
// hash, so that concurrent requests overlap inside the one hot slot.
std::string heavyTransfer() {
  std::string body = "{\"memo\":\"";
  body.append(1 << 20, 'm');
  body += "\",\"list\":[";
  for (int i = 0; i < 60000; ++i) {
    if (i) body += ',';
    body += std::to_string(i);
  }
  body += "]}";
  return body;
}

// No handler blocks on this node, so a held hot slot is proven by load: with
// one hot slot and no queue wait, overlapping hot requests must be refused,
// while health paths never are. Every hot row has its handler; the nonce
// verify of a node without a database refuses the body at once (400).
TEST(AdmissionOverHTTP, OneHotSlotRefusesConcurrentHotRequestsButNotHealth) {
  MeshdProcess node(std::map<std::string, std::string>{{"RELAY_HOT_ROUTE_MAX_IN_FLIGHT", "1"},
                                                       {"RELAY_HOT_ROUTE_QUEUE_WAIT_MS", "0"},
                                                       {"MESHD_MAX_BODY_BYTES", "16777216"}});
  ASSERT_TRUE(node.start()) << node.log();
  const std::string body = heavyTransfer();

  constexpr int kThreads = 8, kPerThread = 40;
  std::atomic<bool> refused{false}, stop{false};
  std::mutex mu;
  std::optional<Answer> firstRefusal;
  std::vector<std::string> unexpected;

  std::vector<std::thread> load;
  for (int t = 0; t < kThreads; ++t) {
    load.emplace_back([&] {
      for (int i = 0; i < kPerThread && !refused.load(); ++i) {
        Answer a = node.request("POST", "/wallet/nonce/verify", body);
        std::lock_guard lock(mu);
        if (a.status == 429) {
          if (!firstRefusal) firstRefusal = a;
          refused = true;
        } else if (a.status != 400 || a.headers.get("X-Meshd-Admission") != "accepted") {
          unexpected.push_back(std::to_string(a.status) + " " + a.headers.get("X-Meshd-Admission") + " " +
                               a.body.substr(0, 200));
        }
      }
    });
  }
  std::vector<Answer> health;
  std::thread prober([&] {
    const char* paths[] = {"/healthz", "/readyz", "/version"};
    for (int i = 0; !stop.load() || i < 3; ++i) {
      Answer a = node.request("GET", paths[i % 3]);
      std::lock_guard lock(mu);
      health.push_back(std::move(a));
    }
  });
  for (auto& t : load) t.join();
  stop = true;
  prober.join();

  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  ASSERT_TRUE(firstRefusal) << "no hot request was refused in " << kThreads * kPerThread << " tries";
  const Answer& r = *firstRefusal;
  EXPECT_EQ(r.body, kOverloadBody);
  EXPECT_EQ(r.headers.get("Retry-After"), "1");
  EXPECT_EQ(r.headers.get("X-Meshd-Admission"), "rejected");
  EXPECT_EQ(r.headers.get("X-Meshd-Admission-Class"), "hot");
  EXPECT_EQ(r.headers.get("X-Meshd-Admission-Wait-Ms"), "0.00");
  EXPECT_EQ(r.headers.get("X-Meshd-Overload-Reason"), "queue_timeout");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(r.headers.get("X-Relay-Request-Id").empty());

  ASSERT_GE(health.size(), 3u);
  for (const auto& h : health) {
    EXPECT_NE(h.status, 429);
    EXPECT_NE(h.status, -1) << h.body;
    EXPECT_EQ(h.headers.get("X-Meshd-Admission-Class"), "health");
    EXPECT_EQ(h.headers.get("X-Meshd-Admission"), "accepted");
    EXPECT_EQ(h.headers.get("X-Meshd-Admission-Wait-Ms"), "0.00");
  }

  // Once the load is gone the slot is free again.
  Answer after = node.request("POST", "/wallet/nonce/verify", "{}");
  EXPECT_EQ(after.status, 400);
  EXPECT_EQ(after.headers.get("X-Meshd-Admission"), "accepted");
}

TEST(AdmissionOverHTTP, EveryAnswerNamesItsAdmissionClass) {
  MeshdProcess node;
  ASSERT_TRUE(node.start()) << node.log();
  struct Case {
    std::string method, path, cls;
  } cases[] = {{"POST", "/wallet/nonce/read", "hot"},
               {"GET", "/network/nodes", "sync"},
               {"GET", "/network/nodes/x", "normal"},
               {"GET", "/console/api/x", "admin"},
               {"GET", "/no/such/path", "normal"}};
  for (const auto& c : cases) {
    Answer a = node.request(c.method, c.path, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(a.headers.get("X-Meshd-Admission-Class"), c.cls) << c.path;
    EXPECT_EQ(a.headers.get("X-Meshd-Admission"), "accepted") << c.path;
  }
}

class EarlyRejectOverHTTP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new MeshdProcess(std::map<std::string, std::string>{{"RELAY_NEGATIVE_CACHE_TTL_MS", "600000"}});
    ASSERT_TRUE(node_->start()) << node_->log();
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  static MeshdProcess* node_;
};
MeshdProcess* EarlyRejectOverHTTP::node_ = nullptr;

TEST_F(EarlyRejectOverHTTP, MalformedHotPayloadIsRefusedBeforeItsHandler) {
  const std::string bad = "{\"sender\":\"abcdefghijklmnopqrstuvwxyz01234\"}";  // 31 characters
  for (int i = 0; i < 2; ++i) {
    Answer a = node_->request("POST", "/wallet/transfer", bad);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, earlyRejectBody("sender_format"));
    EXPECT_EQ(a.headers.get("X-Meshd-Overload-Reason"), "early_reject:sender_format");
    EXPECT_EQ(a.headers.get("X-Meshd-Route"), "/wallet/transfer");
    EXPECT_EQ(a.headers.get("X-Meshd-Admission"), "accepted");
  }
  struct Case {
    std::string path, body, reason;
  } cases[] = {
      {"/block/validate", "{\"block_id\":\"x\"}", "block_id_format"},
      {"/wallet/nonce/read", "{\"blocks_count\":65}", "wallet_nonce_read_blocks_count_validation_failed"},
      {"/batch/wallet/nonce/write", "{\"items\":[{\"memo\":\"a|b\"}]}", "memo_format"},
      {"/wallet/transfer", "{\"signature\":\"abc=\"}", "signature_format"},
  };
  for (const auto& c : cases) {
    Answer a = node_->request("POST", c.path, c.body);
    EXPECT_EQ(a.status, 400) << c.path;
    EXPECT_EQ(a.body, earlyRejectBody(c.reason)) << c.path;
    EXPECT_EQ(a.headers.get("X-Meshd-Overload-Reason"), "early_reject:" + c.reason) << c.path;
  }
  // A well-formed payload goes on to the row's handler, which answers for itself.
  EXPECT_EQ(node_->request("POST", "/wallet/transfer", "{\"sender\":\"abcdefghijklmnopqrstuvwxyz012345\"}")
                .headers.get("X-Meshd-Overload-Reason"),
            "");
}

// The repeat of a refused payload is answered from the negative cache: a
// timestamp a little too far ahead is refused, and after it has come inside
// the window the same bytes are still refused while a fresh copy passes.
TEST_F(EarlyRejectOverHTTP, RepeatIsServedFromTheNegativeCache) {
  auto payload = [](int64_t ts, bool extra) {
    return "{\"microtimestamputc\":" + std::to_string(ts) + (extra ? ",\"note\":\"fresh\"" : "") + "}";
  };
  std::optional<int64_t> ts;
  for (int attempt = 0; attempt < 3 && !ts; ++attempt) {
    int64_t t = unixMicros() + 5'900'000;
    Answer first = node_->request("POST", "/wallet/transfer", payload(t, false));
    // Only a request that reached the check within 0.9 s is refused; a slower
    // machine simply tries again.
    if (first.status == 400) {
      EXPECT_EQ(first.body, earlyRejectBody("microtimestamputc_window"));
      ts = t;
    }
  }
  ASSERT_TRUE(ts) << "the future timestamp was never refused";
  // Wait until the timestamp lies within the 5 s window.
  while (unixMicros() < *ts - 4'000'000) std::this_thread::sleep_for(50ms);

  Answer fresh = node_->request("POST", "/wallet/transfer", payload(*ts, true));
  // Past the early check the transfer handler answers for itself.
  EXPECT_NE(fresh.body, earlyRejectBody("microtimestamputc_window"));
  EXPECT_EQ(fresh.headers.get("X-Meshd-Overload-Reason"), "") << fresh.body;
  Answer repeat = node_->request("POST", "/wallet/transfer", payload(*ts, false));
  EXPECT_EQ(repeat.status, 400);
  EXPECT_EQ(repeat.body, earlyRejectBody("microtimestamputc_window"));
  EXPECT_EQ(repeat.headers.get("X-Meshd-Overload-Reason"), "early_reject:microtimestamputc_window");
}

}  // namespace
}  // namespace meshd_test
