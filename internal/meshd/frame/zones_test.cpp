/*
 * Checks both directions of the zone table: from a block id to its zone, and from a zone name to
 * its prefix.
 */
#include "meshd/frame/zones.h"

#include <gtest/gtest.h>

namespace meshd::frame {
namespace {

// An id that is just the four-character prefix already counts, while fff1 shows that sharing three
// characters is not enough.
TEST(Zones, ReservedZoneForBlockID) {
  struct Case {
    std::string_view id;
    std::optional<std::string_view> zone, prefix;
  } cases[] = {
      {"FFFB0000000000AA", "module_governance", "fffb"},
      {" fff0abc ", "network_system", "fff0"},
      {"ffff", "transaction_archive", "ffff"},
      {"fff", std::nullopt, std::nullopt},
      {"fff1000000000000", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto z = reservedZoneForBlockID(c.id);
    ASSERT_EQ(z.has_value(), c.zone.has_value()) << c.id;
    // Rows without a zone end here; the check above has already made sure both sides agree on
    // that.
    if (z) {
      EXPECT_EQ(z->zone, *c.zone);
      EXPECT_EQ(z->prefix, *c.prefix);
    }
  }
}

TEST(Zones, AllowedReservedZonePrefix) {
  // The first star opens the result, the second the optional prefix inside it.
  EXPECT_EQ(**allowedReservedZonePrefix("System", false), "fff0");
  EXPECT_EQ(**allowedReservedZonePrefix(" ", true), "fffc");
  // An empty name succeeds without a prefix; only an unknown name fails.
  EXPECT_FALSE(allowedReservedZonePrefix("", false)->has_value());
  EXPECT_EQ(**allowedReservedZonePrefix("MODULE_CODE", false), "fffe");
  auto bad = allowedReservedZonePrefix("archive", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "zone должен быть одним из: network_system, module_governance, meta, module_registry, module_code, "
            "transaction_archive");
}

}  // namespace
}  // namespace meshd::frame
