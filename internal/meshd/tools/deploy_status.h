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

// The slot probes and file reads are the console's (meshd/console/blue_green_status.h):
// one implementation for both reports.

}  // namespace meshd::tools
