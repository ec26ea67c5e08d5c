// The updater's settings: its environment files, the release policy, the peers
// file, and the lookup of a setting (process environment, then file, then default).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/json/value.h"

namespace meshd::release {

using EnvMap = std::map<std::string, std::string>;
using Duration = std::chrono::nanoseconds;

struct updatePolicy {
  std::string Schema;
  bool AutoUpdate = true;
  bool RequireSignature = true;
  bool RequirePeerManifestAgreement = true;
  bool AllowPartialRollout = false;
  bool SecurityHotfixAllowsPartialRollout = true;
  int64_t MinReadyPeers = 0;
  std::string HealthcheckURL = "http://127.0.0.1:38982/deploy/readyz";
};

struct updatePeers {
  std::string Schema;
  std::string Self;
  std::vector<std::string> Peers;
  std::string QuorumMode;
  int64_t QuorumMinReady = 0;
};

inline constexpr std::string_view kPeersSchema = "orvek.relay.peers.v1";

platform::Result<EnvMap> readUpdateEnv(const std::string& path);
EnvMap parseUpdateEnv(std::string_view text);
platform::Result<updatePolicy> readUpdatePolicy(const std::string& path, const EnvMap& updater);
platform::Result<updatePeers> readUpdatePeers(const std::string& path);
platform::json::Json updatePeersJSON(const updatePeers& p);

std::string updateValue(const EnvMap& dict, const std::string& key, std::string_view def);
bool updateBool(const EnvMap& dict, const std::string& key, bool def);
Duration updateDuration(const EnvMap& dict, const std::string& key, Duration def);
// The dictionary's own value, trimmed (the process environment is not asked).
std::string fileValue(const EnvMap& dict, const std::string& key);

std::string normalizedBaseURL(std::string_view url);
std::string trimTrailingSlashes(std::string_view url);

// The host root that every host path of the updater lies under
// (ORVEK_RELAY_HOST_ROOT; blank or "/" for none), and a host path under it.
std::string updateHostRoot();

// The HTTP client settings of the release commands: the system's certificate
// authorities, or the one bundle ORVEK_RELAY_TEST_CA_FILE names (loopback test servers).
platform::http::ClientOptions releaseClientOptions();
std::string underRoot(const std::string& root, const std::string& hostPath);

}  // namespace meshd::release
