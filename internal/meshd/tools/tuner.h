// tuner: the network's four storage fees changed by one SETTINGS_UPDATE entry
// on the system chain, over a small pool of its own (no running node needed).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "meshd/chain/entry.h"
#include "meshd/chain/settings.h"
#include "meshd/chain/store.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::tools {

inline constexpr std::string_view kTunerConfirmEnv = "ORVEK_CONFIRM_LIVE_SETTINGS_UPDATE";
inline constexpr std::string_view kTunerDefaultChainID = "fff0000000000000";

// Settings key to normalised unit text, only the fees given.
using FeePatch = std::map<std::string, std::string, std::less<>>;

// The four raw flag values by settings key; fails naming the first key (in
// key order) whose value is not digits only.
platform::Result<FeePatch> systemSettingsFeePatch(const FeePatch& raw);
// Every key of the active settings' "fees" with its value as text.
FeePatch activeFeeStringMap(const platform::json::Json& activeSettings);

struct TunerBuild {
  std::optional<chain::SystemChainEntry> Entry;  // none when nothing would change
  chain::systemSettingsState Before;
  std::string SettingsHashAfter;
  int64_t SettingsRevisionAfter = 0;
  bool NoOp = false;
  FeePatch DesiredFees;
  FeePatch PreviousActiveFees;
};

platform::Result<TunerBuild> buildTunerUpdate(const platform::Context& ctx,
                                              chain::SystemChainEntryAppendStore& store,
                                              const FeePatch& patch, const std::string& reason,
                                              int64_t buildTime,
                                              const chain::systemSettingsBootstrap& bootstrap);

// The fees in force once the build is applied (desired over active), each
// as QOR with nine decimals.
platform::json::Json publicStorageFeeDisplay(const TunerBuild& build);

platform::json::Json tunerReport(bool dryRun, bool inserted, const TunerBuild& build);

int RunTunerCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace meshd::tools
