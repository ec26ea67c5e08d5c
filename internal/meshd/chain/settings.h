// System settings: the built-in defaults completed by the environment, their
// resolution from the system chain, and the node's accessor with the
// operator's expectation checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meshd/chain/entry.h"
#include "meshd/chain/store.h"
#include "meshd/frame/config.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::frame {
class App;
}

namespace meshd::chain {

// The seven inputs read from the environment, all trimmed.
struct systemSettingsBootstrap {
  std::string NetworkID;
  std::string SystemRootBlockID;  // the chain id
  std::optional<std::string> GenesisEntryHash;
  int64_t SettingsRevision = 1;
  std::vector<std::string> DevFundWallets;
  std::optional<std::string> PenaltyWallet;
  std::optional<std::string> StorageLeaseEscrowWallet;
};

// Read anew on every call.
systemSettingsBootstrap systemSettingsBootstrapFromEnv();

// The typed defaults; toJSON is the default settings dictionary before its
// numbers become exact texts.
struct systemSettings {
  struct network {
    std::string NetworkID, SystemRootBlockID;
    std::optional<std::string> GenesisEntryHash;
  } Network;
  struct qor {
    int64_t InternalDecimals = 9, PublicTransferDecimals = 8, PublicTransferQuantumUnits = 10;
  } QOR;
  std::vector<std::pair<std::string, std::string>> Fees;  // unit texts
  struct wallets {
    std::vector<std::string> DevFundWallets;  // null in JSON when empty
    std::optional<std::string> PenaltyWallet, StorageLeaseEscrowWallet;
  } Wallets;
  struct governance {
    std::vector<std::pair<std::string, int64_t>> GroupWeightsPPM, ThresholdsPPM, QuorumPPM;
    std::vector<std::pair<std::string, std::string>> VoteDeposits;
    std::string MinWalletCastPowerUnits;
    int64_t UptimeHalfLifeDays = 90;
  } Governance;

  Json toJSON() const;
};

systemSettings defaultSystemSettings(const systemSettingsBootstrap& in);
// The defaults as a dictionary with numbers as exact texts.
platform::Result<Json> defaultSystemSettingsMap(const systemSettingsBootstrap& in);

struct systemSettingsState {
  std::string Status;  // "bootstrap" or "active"
  std::string Source;  // "bootstrap_defaults", "system_chain_entries", "system_chain_entries_empty_fallback"
  std::string NetworkID;
  std::string SystemRootBlockID;
  std::optional<std::string> GenesisEntryHash;
  int64_t SettingsRevision = 0;
  std::string SettingsHash;
  std::string SourceProposalID;  // left out of the JSON when empty
  std::string EffectiveAt;       // left out of the JSON when empty
  Json ActiveSettings = Json::object();
  std::optional<systemRepositoryInfo> Repository;

  // "status", "source", "network_id", "system_root_block_id",
  // "genesis_entry_hash" (null when absent), "settings_revision",
  // "settings_hash", "source_proposal_id", "effective_at", "active_settings",
  // "repository".
  Json toJSON() const;
};

platform::Result<systemSettingsState> bootstrapSystemSettingsState(const systemSettingsBootstrap& in);

// The defaults overlaid by the latest snapshot and every later update
// effective at atUnix (now when below 1).
platform::Result<systemSettingsState> systemSettingsStateFromStore(const platform::Context& ctx,
                                                                   SystemChainEntryStore& store,
                                                                   int64_t atUnix,
                                                                   const systemSettingsBootstrap& in);

// The payload's "settings" when it is a dictionary, else the whole payload;
// fails when it has no canonical form.
platform::Result<Json> settingsPatchFromEntry(const SystemChainEntry& entry);

// A deep copy of base with patch merged in: dictionaries merge key by key,
// every other value replaces. Neither argument changes; a non-dictionary
// base or patch counts as empty.
Json mergeSettings(const Json& base, const Json& patch);

systemRepositoryInfo repositoryInfoForStore(const SystemChainEntryStore& store);

// An error of the settings accessor: its text and, for a state error, its code.
struct SystemStateFailure {
  std::string message;
  std::string code;  // empty when the error offers none
};

// The first failing expectation, or nothing.
std::optional<SystemStateFailure> validateSystemChainStateExpectations(const frame::SystemChainConfig& cfg,
                                                                       const systemSettingsState& state);

struct SystemStateResult {
  // Present on success, and also when only an expectation failed.
  std::optional<systemSettingsState> state;
  std::optional<SystemStateFailure> error;
};

// The node's settings by its configured source, checked against the
// operator's expectations. Resolved anew on every call.
SystemStateResult networkSystemState(frame::App& app, const platform::Context& ctx);

}  // namespace meshd::chain
