// update check and update run: the gates from the manifest fetch to the
// installed, ready release, and the version comparison they use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meshd/frame/build_info.h"
#include "meshd/release/release_manifest.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::release {

// The built-in manifest URL, shared with the node's update status.
inline constexpr std::string_view kStableManifestURL = frame::kStableReleaseManifestURL;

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

// Newer only when the two versions compare as dotted numbers and the
// candidate is larger: a version that does not compare would otherwise count
// as newer than any build, so an old signed manifest replayed under such a
// version could downgrade a node. The version an operator names (the setting
// ORVEK_RELAY_UPDATE_ALLOW_VERSION) counts as newer whenever it differs from
// the current one.
bool updateManifestIsNewer(std::string_view current, std::string_view candidate, std::string_view named = {});
// 1, 0 or -1; nullopt when not comparable.
std::optional<int> compareDottedPackageVersions(std::string_view a, std::string_view b);

}  // namespace meshd::release
