// The small readers and rules that answers and checks share: versions, the
// latency score, limits, the community switch, answer error texts, the DNS
// proof rule and the verifier's settings.
#include <gtest/gtest.h>

#include "meshd/frame/app_test_support.h"
#include "meshd/services/routes/agent_verify.h"
#include "meshd/services/routes/availability_check.h"
#include "meshd/services/routes/challenges.h"
#include "meshd/services/records.h"
#include "meshd/services/routes/verifier_worker.h"
#include "platform/json/reader.h"

namespace meshd::services {
namespace {

using namespace std::chrono_literals;

TEST(ServiceRegistryRecords, VersionComparisonAndLatencyScore) {
  struct row {
    const char *a, *b;
    bool less;
  };
  // Parts compare as numbers, so 1.10.0 is not below 1.9.9 although it sorts lower as text.
  // Missing parts do not lower a version: 1.2 is not less than 1.2.0.0. A leading v keeps its part
  // from counting as 1, so v1.2 ranks under 0.3.
  const row versions[] = {{"1.9.9", "2.0.0", true},  {"2.0.0", "2.0.0", false},  {"2.0.0.1", "2.0.0", false},
                          {"1.2", "1.2.0.0", false}, {"1.10.0", "1.9.9", false}, {"v1.2", "0.3", true},
                          {"+1.0", "1.0", false}};
  for (const auto& c : versions)
    EXPECT_EQ(serviceRegistryVersionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  struct scoreRow {
    int64_t ms;
    double score;
  };
  // The score is 80 plus a fifth of x, where x is 100 - ms/20 held between 0 and 100. So 400 ms
  // gives 80 + 16 = 96, 2000 ms reaches the floor of 80, and 3000 ms stays there.
  const scoreRow scores[] = {{0, 100}, {1, 99.99}, {400, 96}, {1000, 90}, {2000, 80}, {3000, 80}};
  for (const auto& c : scores) EXPECT_DOUBLE_EQ(serviceRegistryScoreFromLatency(c.ms), c.score) << c.ms;
}

TEST(ServiceRegistryRecords, ParameterReadersAndAnswerTexts) {
  auto params = [](const char* text) { return *platform::json::parse(text); };
  struct limitRow {
    const char* params;
    int64_t want;
  };
  // Read with default 50 and maximum 100: a missing, zero or unreadable limit gives the default,
  // 500 is cut to 100, and 7 stands.
  const limitRow limits[] = {{R"({})", 50},
                             {R"({"limit":"0"})", 50},
                             {R"({"limit":"abc"})", 50},
                             {R"({"limit":"500"})", 100},
                             {R"({"limit":"7"})", 7}};
  for (const auto& c : limits) EXPECT_EQ(serviceRegistryLimit(params(c.params), 50, 100), c.want) << c.params;
  // An absent or empty switch means yes, and capital letters in the word make no difference.
  for (const char* yes : {R"({})", R"({"community_allowed":""})", R"({"community_allowed":"1"})",
                          R"({"community_allowed":"TRUE"})", R"({"community_allowed":"Yes"})"})
    EXPECT_TRUE(serviceRegistryCommunityAllowed(params(yes))) << yes;
  // Unknown text such as x counts as no, so a mistyped value closes the switch rather than opening
  // it.
  for (const char* no :
       {R"({"community_allowed":"0"})", R"({"community_allowed":"false"})", R"({"community_allowed":"x"})"})
    EXPECT_FALSE(serviceRegistryCommunityAllowed(params(no))) << no;

  struct errRow {
    const char* answer;
    std::string want;
  };
  // Code and message are joined by a colon, and a message without a code stands alone. An error
  // that is not an object is turned into text: true becomes 1, and false becomes empty, the same
  // as an answer without an error.
  const errRow errors[] = {{R"({})", ""},
                           {R"({"error":{"code":"DENIED","message":"no"}})", "DENIED: no"},
                           {R"({"error":{"message":"only"}})", "only"},
                           {R"({"error":"text"})", "text"},
                           {R"({"error":true})", "1"},
                           {R"({"error":false})", ""}};
  for (const auto& c : errors)
    EXPECT_EQ(serviceRegistryHTTPErrorMessage(params(c.answer)), c.want) << c.answer;
  EXPECT_EQ(serviceRegistryDecodeJSON("not json", Json::object()), Json::object());
  // Spaces around the number are ignored, but a fraction is not rounded: 1.5 gives null.
  EXPECT_EQ(serviceRegistryNullableInt(" 12 "), Json(int64_t{12}));
  EXPECT_TRUE(serviceRegistryNullableInt("1.5").is_null());
}

// Starts from the case that skips the proof, then changes the mode, the official flag and the
// operator one at a time, so a rule that drops one of the three conditions fails here.
TEST(ServiceRegistryRecords, DNSProofIsSkippedOnlyForTheOwnersOfficialAgent) {
  const std::string owner(32, 'O'), other(32, 'X');
  auto service = [&](const char* mode) {
    return Json::obj({{"host_mode", mode}, {"owner_wallet_id", owner}});
  };
  auto agent = [&](bool official, const std::string& op) {
    return Json::obj({{"official", official}, {"operator_wallet_id", op}});
  };
  EXPECT_FALSE(serviceRegistryDNSProofRequired(agent(true, owner), service("official_only")));
  EXPECT_TRUE(serviceRegistryDNSProofRequired(agent(true, owner), service("allowlist")));
  EXPECT_TRUE(serviceRegistryDNSProofRequired(agent(false, owner), service("official_only")));
  EXPECT_TRUE(serviceRegistryDNSProofRequired(agent(true, other), service("official_only")));
}

TEST(ServiceRegistryRecords, SettingsAndTheirBounds) {
  frame::test_support::EnvGuard env;
  // Rows hold the variable, its text, the expected result and the reader. Values that are too
  // short are raised, as 1s to 5s, and junk gives the 30s default instead of an error.
  const frame::test_support::DurationSetting rows[] = {
      {"RELAY_SERVICE_REGISTRY_VERIFIER_INTERVAL", "1s", 5s, serviceRegistryVerifierInterval},
      {"RELAY_SERVICE_REGISTRY_VERIFIER_INTERVAL", "junk", 30s, serviceRegistryVerifierInterval},
      {"RELAY_SERVICE_REGISTRY_VERIFIER_TIMEOUT", "2s", 10s, serviceRegistryVerifierTimeout},
      {"RELAY_SERVICE_REGISTRY_VERIFIER_AGENT_TIMEOUT", std::nullopt, 18s,
       serviceRegistryVerifierAgentTimeout},
      {"RELAY_SERVICE_REGISTRY_VERIFIER_RECHECK_INTERVAL", "10s", 60s,
       serviceRegistryVerifierRecheckInterval},
  };
  frame::test_support::expectDurationSettings(env, rows);
  // Zero and negative limits read as 3, 100 is cut to 25, and 7 stands.
  for (const auto& [value, want] :
       std::vector<std::pair<std::string, int>>{{"100", 25}, {"0", 3}, {"-2", 3}, {"7", 7}}) {
    env.set("RELAY_SERVICE_REGISTRY_VERIFIER_LIMIT", value);
    EXPECT_EQ(serviceRegistryVerifierLimit(), want) << value;
  }
  // Zero is kept as zero here, 900 is cut to 300, and unreadable text gives 60.
  for (const auto& [value, want] :
       std::vector<std::pair<std::string, int>>{{"0", 0}, {"900", 300}, {"x", 60}, {"45", 45}}) {
    env.set("SERVICE_REGISTRY_VERIFY_PENDING_CHALLENGE_TTL_SECONDS", value);
    EXPECT_EQ(serviceRegistryVerifyPendingChallengeTTL().count(), want) << value;
  }
  // Zero turns the window off, so it must not be raised to the minimum of 60 as 30 is.
  for (const auto& [value, want] :
       std::vector<std::pair<std::string, int>>{{"0", 0}, {"30", 60}, {"99999", 3600}, {"600", 600}}) {
    env.set("SERVICE_REGISTRY_VERIFY_ASYNC_RECENT_SUCCESS_SECONDS", value);
    EXPECT_EQ(serviceRegistryAsyncVerifyRecentSuccessTTL().count(), want) << value;
  }
  env.set("SERVICE_HEALTH_TIMEOUT_SECONDS", "0");
  EXPECT_EQ(serviceRegistryHealthTimeout(), 1s);
  // A set value is capped at 5s; without one the reader gives 1200ms.
  env.set("SERVICE_REGISTRY_DNS_PROOF_TIMEOUT", "20s");
  EXPECT_EQ(serviceRegistryDNSProofTimeout(), 5s);
  env.unset("SERVICE_REGISTRY_DNS_PROOF_TIMEOUT");
  EXPECT_EQ(serviceRegistryDNSProofTimeout(), 1200ms);
}

}  // namespace
}  // namespace meshd::services
