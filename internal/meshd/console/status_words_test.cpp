// The console's status words and text lists.
#include "meshd/console/status_words.h"

#include <gtest/gtest.h>

namespace meshd::console {
namespace {

using platform::json::Json;

// Each row pairs a raw value with its folded word. Between them the rows cover blanks, null, mixed
// case, dashes, a boolean, and words or numbers that no set lists and that come back upper-cased.
TEST(ConsoleStatusWords, NormalizeStatus) {
  struct Case {
    Json in;
    const char* want;
  } cases[] = {
      {Json(), "UNKNOWN"},
      {Json("  "), "UNKNOWN"},
      {Json(" synced "), "OK"},
      {Json("up-to-date"), "OK"},
      {Json(true), "OK"},
      {Json("Production_OK"), "OK"},
      {Json("degraded"), "BROKEN"},
      {Json("revoked"), "BROKEN"},
      {Json("pending-only"), "BLOCKED"},
      {Json("readonly"), "READ_ONLY"},
      {Json("disabled_by_policy"), "READ_ONLY"},
      {Json("shadow_ok"), "SHADOW"},
      {Json("unknown"), "UNKNOWN"},
      {Json("catching-up"), "WARNING"},
      {Json("foundation_only"), "WARNING"},
      {Json("heartbeat_only"), "WARNING"},
      {Json("offline"), "OFFLINE"},
      {Json(42), "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(adminNormalizeStatus(c.in), c.want) << c.want;
}

TEST(ConsoleStatusWords, Strings) {
  using V = std::vector<std::string>;
  // Null and "" vanish, " a " is trimmed and the number 3 turns into text, while the order of the
  // rest holds.
  EXPECT_EQ(adminStrings(Json::arr({" a ", "", Json(), 3, "b"})), (V{"a", "3", "b"}));
  EXPECT_EQ(adminStrings(Json(" x ")), V{"x"});
  EXPECT_EQ(adminStrings(Json("  ")), V{});
  EXPECT_EQ(adminStrings(Json()), V{});
  EXPECT_EQ(adminStrings(Json(7)), V{"7"});
  // An empty array takes the list branch, unlike the null above, which is read as a single blank
  // value.
  EXPECT_EQ(adminStrings(Json::array()), V{});
}

}  // namespace
}  // namespace meshd::console
