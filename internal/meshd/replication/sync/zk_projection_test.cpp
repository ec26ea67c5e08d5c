// The time values of ZK payloads: the forms a peer's rows carry, and the
// values that must refuse an event rather than take this relay's clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/sync/zk_projections.h"

namespace meshd::replication {
namespace {

using platform::json::Json;

TEST(ZKSyncTime, FormsAndRefusals) {
  struct Case {
    Json in;
    std::optional<std::string> want;  // RFC 3339 in UTC
  };
  const Case cases[] = {
      {Json("2025-01-02T03:04:05Z"), "2025-01-02T03:04:05Z"},
      {Json("2025-01-02T03:04:05.123456789+02:00"), "2025-01-02T01:04:05.123456789Z"},
      {Json(" 2025-01-02 03:04:05.5+00 "), "2025-01-02T03:04:05.5Z"},
      {Json("2025-01-02 03:04:05-05"), "2025-01-02T08:04:05Z"},
      {Json("2025-01-02 03:04:05.25Z"), "2025-01-02T03:04:05.25Z"},
      {Json("2025-01-02 03:04:05"), "2025-01-02T03:04:05Z"},
      {Json(""), std::nullopt},
      {Json(), std::nullopt},
      {Json("not a time"), std::nullopt},
      {Json("2025-01-02"), std::nullopt},
      {Json("2025-13-02 03:04:05+00"), std::nullopt},
      {Json::number_text("1735787045"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = zkSyncTime(c.in);
    EXPECT_EQ(got ? std::optional<std::string>(frame::rfc3339NanoUTC(*got)) : std::nullopt, c.want)
        << frame::relayString(c.in);
  }
}

}  // namespace
}  // namespace meshd::replication
