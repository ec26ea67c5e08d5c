// setup init: the node host's directories, environment files, credentials,
// updater files and the install authorization check.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::release {

// Inputs for one setup run. The database fields start with defaults, so each of the four Set flags
// tells a given value from an untouched default.
struct relaySetupOptions {
  std::string Root;
  std::string Domain;
  std::string BootstrapRelay;
  std::string InstallAuthFile;
  std::string OwnerPublicKeysFile;
  std::string ReleaseOwnerPublicKeysFile;
  std::string NodeSigningKeyFile;
  std::string OwnerSigningKeyFile;
  std::string DatabaseHost = "/var/run/postgresql";
  std::string DatabasePort = "5432";
  std::string DatabaseName = "orvek_relay";
  std::string DatabaseUser = "orvek_relay";
  std::string DatabasePasswordFile;
  bool Force = false;
  bool Activate = false;
  bool DatabaseHostSet = false;
  // While false, a port already in relay.env, say 7777, outlives the default 5432 on a later run.
  bool DatabasePortSet = false;
  bool DatabaseNameSet = false;
  bool DatabaseUserSet = false;
};

struct relaySetupReport {
  std::string Status;
  std::string Domain;
  std::string PublicURL;
  std::string BootstrapRelay;
  std::string EnvFile;
  std::string UpdaterEnvFile;
  std::string PeersFile;
  bool ServicesCanStart = false;
  // Names of absent credentials, such as node_signing_key. Status is "blocked" with all of them
  // absent and "ready" once the list is empty.
  std::vector<std::string> MissingRequirements;
  bool Activated = false;
};

// Keys sorted (printJSON of a dictionary); activated only when true.
platform::json::Json setupReportJSON(const relaySetupReport& r);

// Missing credentials still give a successful result; bad options or a refused authorization give
// an error.
platform::Result<relaySetupReport> setupRelayNode(const relaySetupOptions& opt);

platform::Result<std::string> normalizeSetupRoot(std::string_view root);
// An empty root, which is what "/" normalizes to, leaves hostPath unchanged.
std::string setupPath(const std::string& root, const std::string& hostPath);
// The last assignment of a repeated key wins.
std::map<std::string, std::string> parseSetupEnvironment(std::string_view bytes);
// Keeps foreign lines and collapses repeats of a key it sets.
std::string updateSetupEnvironment(std::string_view old, const std::map<std::string, std::string>& values);
std::string quoteSetupEnvValue(std::string_view value);
platform::Result<std::string> setupLocalRuntimeOrigin(std::string_view listen);
platform::Result<std::string> fetchBootstrapSettingsHash(const std::string& bootstrapOrigin);
bool setupReleaseTrustStoreExists(const std::string& root, const std::string& path);

}  // namespace meshd::release
