// Build identity of the running program, in the fixed +03:00 build zone.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/config.h"
#include "platform/json/value.h"

namespace meshd::frame {

using SysSeconds = std::chrono::sys_seconds;
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kBuildZoneName = "Europe/Minsk";
inline constexpr std::string_view kBuildZoneOffset = "+03:00";
inline constexpr std::chrono::seconds kBuildZoneSeconds{10800};

// The release owners' stable manifest, followed by meshctl's updater and by the
// node's update status when no setting names another, so that peers comparing
// manifest digests compare the same document.
inline constexpr std::string_view kStableReleaseManifestURL =
    "https://releases.orvek.network/relay/stable.json";

struct ParsedBuildTime {
  SysSeconds time{};
  std::string source;  // "ldflags" on success, empty otherwise
};

// Digits alone are Unix seconds; then the RFC 3339 and space-separated forms with an
// offset; then the same without an offset, read in the build zone.
ParsedBuildTime parseBuildTimestamp(std::string_view text);
// "0.6." then month "." day hour minute in the build zone: 0.6.08.160354.
std::string qorBuildVersion(SysSeconds t);
// RFC 3339 in the build zone: 2026-08-16T03:54:00+03:00.
std::string buildZoneRFC3339(SysSeconds t);
BuildInfo BuildInfoFrom(std::string_view revision, std::string_view buildTime, const Clock& clock = {});
// The six public keys of a build identity.
platform::json::Json buildInfoPublicMap(const BuildInfo& b);
// "version" and friends for an App's configuration: cfg.Build when stamped, else made now.
BuildInfo effectiveBuildInfo(const Config& cfg);

// RFC 3339 UTC with seconds: 2026-12-15T18:00:00Z.
std::string rfc3339UTC(SysSeconds t);

}  // namespace meshd::frame
