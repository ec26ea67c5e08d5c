/*
 * Checks the statuses and metrics of the host summary cards by feeding literal statistics through
 * the JSON parser and comparing the cards that come back.
 */
#include "meshd/console/routes/operations_views.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::console {
namespace {

// The rows sit on both sides of the limits: a cpu queue of 100 or 299.9 is WARNING and 300 is
// BROKEN, while ram and disk turn WARNING at 85 and BROKEN at 95. Figures may also be texts with a
// percent sign, so "94.9%" counts as 94.9, and a text that holds no figure leaves the card OK.
TEST(DiagnosticsSummaryCards, ThresholdsAndMetrics) {
  struct Case {
    const char* stats;
    const char* cpu;
    const char* ram;
    const char* disk;
    const char* cpuMetrics;  // empty: not compared
  } cases[] = {
      {R"({"cpu":{"cpu_queue_percent":350,"load_1m":7,"load_5m":6,"load_15m":5,"num_cpu":2},)"
       R"("ram":{"used_percent":85},"disk":{"used_percent":95}})",
       "BROKEN", "WARNING", "BROKEN",
       R"({"cores":2,"load_15m":5,"load_1m":7,"load_5m":6,"queue_percent":350})"},
      {R"({"cpu":{"cpu_queue_percent":100},"ram":{"used_percent":84.9},"disk":{"used_percent":"94.9%"}})",
       "WARNING", "OK", "WARNING", ""},
      {R"({"cpu":{"cpu_queue_percent":299.9},"ram":{"used_percent":"95%"},"disk":{"used_percent":85}})",
       "WARNING", "BROKEN", "WARNING", ""},
      // The first queue entry present counts, even an empty one.
      {R"({"cpu":{"load_1m_queue_percent":"","load_1m_percent":500}})", "OK", "OK", "OK",
       R"({"cores":null,"load_15m":null,"load_1m":null,"load_5m":null,"queue_percent":""})"},
      {R"({"cpu":{"load_1m_percent":300}})", "BROKEN", "OK", "OK", ""},
      // Nothing measured: every card OK with null metrics, never a made-up figure.
      {R"({})", "OK", "OK", "OK",
       R"({"cores":null,"load_15m":null,"load_1m":null,"load_5m":null,"queue_percent":null})"},
      {R"({"cpu":"busy","ram":{"used_percent":"high"}})", "OK", "OK", "OK", ""},
  };
  for (const auto& c : cases) {
    auto stats = platform::json::parse(c.stats);
    // An assertion, since the next line dereferences the result.
    ASSERT_TRUE(stats) << c.stats;
    JsonList cards = adminDiagnosticsSummaryCards(*stats);
    // The size has to hold before the cards are read by index below.
    ASSERT_EQ(cards.size(), 4u);
    const char* ids[] = {"cpu", "ram", "disk", "traffic"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cards[i].find("id")->as_string(), ids[i]) << c.stats;
    EXPECT_EQ(cards[0].find("status")->as_string(), c.cpu) << c.stats;
    EXPECT_EQ(cards[1].find("status")->as_string(), c.ram) << c.stats;
    EXPECT_EQ(cards[2].find("status")->as_string(), c.disk) << c.stats;
    EXPECT_EQ(cards[3].find("status")->as_string(), "OK") << c.stats;
    if (*c.cpuMetrics) {
      // The dumped text is compared whole, so the expected literals list their keys in
      // alphabetical order.
      EXPECT_EQ(*platform::json::dump(*cards[0].find("metrics")), c.cpuMetrics) << c.stats;
    }
  }
}

}  // namespace
}  // namespace meshd::console
