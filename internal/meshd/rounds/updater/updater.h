// What the node reads of its updater: the KEY=VALUE environment file that the
// operator tool writes on the host, and the release manifest it follows
// (meshd_updater, below observability's update status and the rounds routes).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace meshd::rounds {

inline constexpr std::string_view kDefaultUpdaterEnvFile = "/etc/orvek/relay/updater.env";
inline constexpr int64_t kUpdateManifestMaxBytes = 2 * 1024 * 1024;

// RELAY_UPDATER_ENV_FILE when it is not blank (used as it is), else the default path.
std::string updateStatusEnvFile();

// The file's settings: blank lines and "#" comments skipped, an "export "
// prefix dropped, lines without "=" skipped, key and value trimmed, quotes
// stripped from both ends of the value; a later key wins. Empty when the file
// cannot be read.
std::map<std::string, std::string> readRelayUpdaterEnv(const std::string& path);
// The same over the file's content.
std::map<std::string, std::string> parseRelayUpdaterEnv(std::string_view content);

struct updateManifestFetch {
  std::string body;
  int status = 0;  // 0 when no answer came
  std::optional<platform::Error> error;
};

// One GET of the manifest through the outbound call path without a node
// (priority P3, route group "update_manifest", at most 2 MiB). A status outside
// 2xx is the error "HTTP <status>", with body and status kept.
updateManifestFetch fetchUpdateManifestBody(const platform::Context& ctx, std::string_view url);

}  // namespace meshd::rounds
