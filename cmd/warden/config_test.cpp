/*
 * Pins the text rules of the configuration helpers with literal inputs, without reading the
 * environment. Table cases print the failing input.
 */
#include "config.h"

#include <gtest/gtest.h>

namespace warden {
namespace {

using namespace std::chrono_literals;

TEST(WardenURLs, HTTPSURLRule) {
  struct Case {
    const char* url;
    bool valid;
  } cases[] = {
      {"https://relay.example", true},
      {"HTTPS://relay.example", true},
      {"https://relay.example:8443/base?x=1", true},
      {"https://[::1]:8443", true},
      {"http://relay.example", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user@relay.example", false},
      {"https://user:pw@relay.example/x", false},
      {"relay.example", false},
      {"https:relay.example", false},
      {"https://relay example", false},
      {"https://relay.example:port", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHTTPSURL(c.url), c.valid) << c.url;
}

// In the first list the trimmed first URL stays, the http one is dropped and the third repeats the
// first. The second list shows that input order is kept, not sorted.
TEST(WardenURLs, BootstrapListKeepsValidURLsOnceInOrder) {
  EXPECT_EQ(csvURLs(" https://a.example/ ,http://a.example,https://a.example"),
            (std::vector<std::string>{"https://a.example"}));
  EXPECT_EQ(csvURLs("https://b.example//,, https://a.example ,https://b.example"),
            (std::vector<std::string>{"https://b.example", "https://a.example"}));
  EXPECT_TRUE(csvURLs("ftp://x,https://u@x").empty());
}

// "+60" and "-5" are read as whole seconds. "1.5" has no unit and is no integer, so it gives zero,
// while "1.5m" gives 90 seconds.
TEST(WardenDurations, DurationTextThenSecondsThenZero) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"90s", 90s},  {"1m30s", 90s}, {"1.5m", 90s},    {"10m", 600s}, {"60", 60s}, {"+60", 60s}, {"-5", -5s},
      {"-1m", -60s}, {"0", 0s},      {"999ms", 999ms}, {"soon", 0s},  {"1.5", 0s}, {"10 s", 0s}, {"", 0s},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAgentDuration(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace warden
