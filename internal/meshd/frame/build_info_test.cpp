/*
 * Pins how build stamps are read and how version data is derived from them. Different spellings of
 * one instant go through the parser and must agree, then a known instant is turned into the
 * version and timestamp texts. A fixed clock makes the fallback for an unreadable stamp
 * repeatable.
 */
#include "meshd/frame/build_info.h"

#include <gtest/gtest.h>

namespace meshd::frame {
namespace {

TEST(BuildInfo, ParseTimestampForms) {
  using namespace std::chrono;
  // 2026-08-16T03:54:00+03:00 == 2026-08-16T00:54:00Z
  const SysSeconds want = sys_days(year(2026) / 8 / 16) + hours(0) + minutes(54);
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"2026-08-16T03:54:00+03:00", true}, {"2026-08-16T00:54:00Z", true},
      {"2026-08-16T03:54:00+0300", true},  {"2026-08-16 03:54:00+0300", true},
      {"2026-08-16 03:54:00 +0300", true}, {"2026-08-16T03:54:00", true},
      {"2026-08-16 03:54:00", true},       {"  2026-08-16T03:54:00.25+03:00 ", true},
      {"2026-13-16T03:54:00", false},      {"yesterday", false},
      {"", false},                         {"2026-08-16", false},
  };
  // An empty source marks a refused text, so the time is compared for accepted rows alone.
  for (const auto& c : cases) {
    auto p = parseBuildTimestamp(c.text);
    EXPECT_EQ(!p.source.empty(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(p.time, want) << c.text;
      EXPECT_EQ(p.source, "ldflags");
    }
  }
  auto unix = parseBuildTimestamp("1786841640");
  EXPECT_EQ(unix.time, want);
  // Zero is all digits, yet it counts as no stamp.
  EXPECT_TRUE(parseBuildTimestamp("0").source.empty());
}

TEST(BuildInfo, VersionAndFrom) {
  using namespace std::chrono;
  const SysSeconds t = sys_days(year(2026) / 8 / 16) + minutes(54);
  // 00:54 UTC is 03:54 at +03:00, giving month 08, then day 16, 03 and 54.
  EXPECT_EQ(qorBuildVersion(t), "0.6.08.160354");
  auto b = BuildInfoFrom("  abc123 ", "2026-08-16 03:54:00", {});
  EXPECT_EQ(b.Version, "abc123");
  EXPECT_EQ(b.BuildVersion, "0.6.08.160354");
  EXPECT_EQ(b.Timestamp, "2026-08-16T03:54:00+03:00");
  EXPECT_EQ(b.Timezone, "Europe/Minsk");
  EXPECT_EQ(b.UTCOffset, "+03:00");
  EXPECT_EQ(b.TimeSource, "ldflags");

  // 22:30 UTC plus three hours crosses midnight and the year, so month and day must come from the
  // shifted time.
  auto fixed = [] { return system_clock::time_point(sys_days(year(2026) / 12 / 31) + hours(22) + minutes(30)); };
  auto r = BuildInfoFrom("", "not a time", fixed);
  EXPECT_EQ(r.Version, "dev");
  EXPECT_EQ(r.TimeSource, "runtime");
  EXPECT_EQ(r.Timestamp, "2027-01-01T01:30:00+03:00");
  EXPECT_EQ(r.BuildVersion, "0.6.01.010130");
}

}  // namespace
}  // namespace meshd::frame
