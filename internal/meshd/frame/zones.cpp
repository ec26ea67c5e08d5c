/*
 * Maps block ids to reserved zones and zone names to prefixes, both from one table. Both lookups
 * trim and lower-case their input first, so the table's texts must stay lower case.
 */
#include "meshd/frame/zones.h"

#include <array>

#include "meshd/frame/text.h"

namespace meshd::frame {
namespace {

// The order decides which zone a block id falls into.
constexpr std::array<ReservedZone, 6> kReservedZones{{
    {"network_system", "fff0"},
    {"module_governance", "fffb"},
    {"meta", "fffc"},
    {"module_registry", "fffd"},
    {"module_code", "fffe"},
    {"transaction_archive", "ffff"},
}};

}  // namespace

std::optional<ReservedZone> reservedZoneForBlockID(std::string_view blockID) {
  std::string id = asciiLower(trimSpace(blockID));
  // Prefixes have four characters, so a shorter id cannot match.
  if (id.size() <= 3) return std::nullopt;
  for (const auto& z : kReservedZones) {
    if (id.starts_with(z.prefix)) return z;
  }
  return std::nullopt;
}

platform::Result<std::optional<std::string>> allowedReservedZonePrefix(std::string_view zoneText, bool emptyIsMeta) {
  std::string zone = asciiLower(trimSpace(zoneText));
  // Must precede the lookup, since an empty name is not in the table: it means either no prefix,
  // which is a success, or meta.
  if (zone.empty()) {
    if (!emptyIsMeta) return std::optional<std::string>();
    zone = "meta";
  }
  // Accepted as input only; the error text below does not list it.
  if (zone == "system") zone = "network_system";
  for (const auto& z : kReservedZones) {
    if (z.zone == zone) return std::optional<std::string>(std::string(z.prefix));
  }
  return platform::fail(platform::ErrorCode::InvalidArgument,
                        "zone должен быть одним из: network_system, module_governance, meta, module_registry, "
                        "module_code, transaction_archive");
}

}  // namespace meshd::frame
