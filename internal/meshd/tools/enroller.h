// enroller: registry membership written straight into the system chain by the
// operator, for one storage node (storage-node) or for the relays of the
// active network configuration (relay-config-membership). Both run on meshd's
// App, whose background tasks run for the length of the command.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/config.h"
#include "meshd/registry/nodes.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::tools {

inline constexpr std::string_view kEnrollerUsage =
    "usage: enroller {storage-node|relay-config-membership} [flags]";
inline constexpr std::string_view kStorageBootstrapConfirmEnv = "ORVEK_CONFIRM_STORAGE_BOOTSTRAP";
inline constexpr std::string_view kRelayMembershipConfirmEnv = "ORVEK_CONFIRM_RELAY_CONFIG_MEMBERSHIP";

int RunEnrollerCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// --- storage-node ---------------------------------------------------------

struct StorageNodeBootstrapOptions {
  std::string EnvPath;
  std::string DBHost;
  int64_t DBPort = 0;
  std::string DBName;
  std::string DBUser;
  std::string DBPass;
  std::string DBPassFile;  // a file holding the password (its last line break dropped)
  std::string DBSSLMode;
  std::string DBSchema;
  std::string NodeID;
  std::string OwnerWalletID;
  std::string NodeWalletID;
  std::string SignPubkey;
  std::string BaseURL;
  std::string Protocol = "3";
  std::string CryptoProfile = "qor-pq-v1";
  std::string Reason = "initial_storage_bootstrap";
  std::string JoinFeeStatus = "operator_bootstrap_waived";
  bool DryRun = false;
  bool AllowExisting = true;
};

struct StorageNodeBootstrapResult {
  std::string Status;  // "active", "dry_run" or "already_active"
  bool DryRun = false;
  registry::NetworkNodeRecord Node;
  std::string JoinEntryHash;
  std::string ApprovalHash;
  bool Idempotent = false;
  std::string ConfirmGuard;
  std::string JoinFeeStatus;
  std::string Source;
  std::string Reason;

  platform::json::Json toJSON() const;
};

StorageNodeBootstrapOptions normalizeStorageNodeBootstrapOptions(StorageNodeBootstrapOptions o);
platform::Status validateStorageNodeBootstrapOptions(const StorageNodeBootstrapOptions& o);
// Non-blank flags replace the configured database settings; then the defaults
// of port, SSL mode and schema, and whether host, name and user are all set.
// The password comes from --db-pass, else the password file (read by the
// caller into DBPass), else DB_PASS of the environment or env file.
void applyStorageBootstrapDBOverrides(frame::Config& cfg, const StorageNodeBootstrapOptions& o);

platform::Result<StorageNodeBootstrapResult> BootstrapStorageNode(const platform::Context& ctx,
                                                                  frame::App* app,
                                                                  StorageNodeBootstrapOptions o);

// --- relay-config-membership ----------------------------------------------

struct RelayConfigMembershipOptions {
  std::string EnvPath;
  std::string OwnerWalletID;
  std::string NodeWalletID;
  std::string SignPubkey;
  std::string SignPubkeyFile;
  std::string Reason = "legacy_genesis_membership";
  bool DryRun = false;
};

struct RelayConfigMembershipItem {
  registry::NetworkNodeRecord Node;
  std::string Status;  // "planned", "approval_pending", "already_materialized" or "materialized"
  std::string JoinHash;
  std::string ApproveHash;
};

struct RelayConfigMembershipResult {
  std::string Status;
  bool DryRun = false;
  bool Idempotent = true;
  int64_t ConfigEpoch = 0;
  std::string ConfigHash;
  std::vector<RelayConfigMembershipItem> Items;
  std::string ConfirmGuard;

  platform::json::Json toJSON() const;
};

// The relays' identities the records take. The lifecycle key (the option's,
// else this node's advertised one) and its wallets go to this node's own relay
// only; another relay takes the key its membership entry names, else none.
struct RelayIdentityInputs {
  std::string AdvertisedKey;  // this node's advertised signing key
  std::string OwnBaseURL;     // this node's normalised base URL ("" when it has none)
  int64_t Now = 0;
};

platform::Result<std::vector<registry::NetworkNodeRecord>> relayConfigMembershipRecords(
    const platform::json::Json& config, const RelayIdentityInputs& in, const RelayConfigMembershipOptions& o);

// The active configuration with the membership of its configuration epoch's record.
platform::json::Json relayBootstrapConfig(frame::App& app, const platform::Context& ctx,
                                          const platform::json::Json& active);

platform::Result<RelayConfigMembershipResult> MaterializeRelayConfigMembership(
    const platform::Context& ctx, frame::App* app, const RelayConfigMembershipOptions& o);

int runRelayConfigMembershipBootstrapCLI(const std::vector<std::string>& args, std::ostream& out);

}  // namespace meshd::tools
