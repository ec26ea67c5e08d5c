// The blue/green deployment report of a node host: the zero-downtime state
// directory, the two nginx files and both slots' /version and drain answers.
// Read-only: the state directory and the nginx files belong to the host's
// switch tooling.
#pragma once

#include <chrono>
#include <string>

#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::tools {

struct DeployStatusOptions {
  std::string StateDir;
  std::string BlueURL;
  std::string GreenURL;
  std::string NginxUpstreamsConf;
  std::string NginxActiveConf;
  std::chrono::nanoseconds Timeout{std::chrono::seconds(2)};  // per slot request; 0 or less: 2 s
};

// The options' defaults from the environment (ORVEK_RELAY_STATE_DIR, ...).
DeployStatusOptions defaultDeployStatusOptions();

// The report; never fails (unreadable files are empty values, unreachable slots carry an error).
platform::json::Json deployStatus(const DeployStatusOptions& options);

// The slot status of one slot, its requests bounded by deadline and by limit each.
platform::json::Json deploySlotStatus(std::chrono::steady_clock::time_point deadline, const std::string& slot,
                                      const std::string& url, std::chrono::nanoseconds limit);
// GET of a JSON object: at most 1 MiB of the body, "%s returned HTTP %d" for a
// status outside 200-299, "%s returned invalid JSON: %w" for a bad body.
platform::Result<platform::json::Json> deployFetchJSON(std::chrono::steady_clock::time_point deadline,
                                                       const std::string& url,
                                                       std::chrono::nanoseconds limit);
// The version text of a /version answer: version, package_version,
// build_version, then build.{package_version, build_version, version, commit}.
std::string deployVersionString(const platform::json::Json& answer);

// The file trimmed; "" when unreadable.
std::string deployReadTrimmed(const std::string& path);
// The file as JSON: null when unreadable, {raw, parse_error} when not JSON.
platform::json::Json deployReadJSON(const std::string& path);
// A non-blank path naming something that is not a directory.
bool deployFileExists(const std::string& path);

}  // namespace meshd::tools
