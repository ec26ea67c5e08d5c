// update check and update run: the gates from the manifest fetch to the
// installed, ready release, and the version comparison they use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meshd/release/release_manifest.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::release {

inline constexpr std::string_view kStableManifestURL = "https://releases.orvek.network/relay/stable.json";

struct updateOptions {
  std::string EnvFile = "/etc/orvek/relay/updater.env";
  std::string RelayEnvFile = "/etc/orvek/relay/relay.env";
  std::string PolicyFile = "/etc/orvek/relay/release-policy.json";
  std::string PeersFile = "/etc/orvek/relay/peers.json";
  std::string ManifestURL;
  std::string OwnerPubkeysFile;
  std::string PQCLI;
  std::string DefaultOwnerKeysFile = "/usr/share/orvek/relay/owner-public-keys.json";
  // Host root of every host path (empty: none).
  std::string Root;
  std::string CurrentBuildVersion;
};

enum class updateMode { Check, Run };

// The printed result, keys in declaration order.
platform::Result<platform::json::Json> runUpdateFlow(const updateOptions& opt, updateMode mode);

bool updateManifestIsNewer(std::string_view current, std::string_view candidate);
// 1, 0 or -1; nullopt when not comparable.
std::optional<int> compareDottedPackageVersions(std::string_view a, std::string_view b);

}  // namespace meshd::release
