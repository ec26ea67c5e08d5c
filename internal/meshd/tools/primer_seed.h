// The genesis seed file, the record every check of a seed reports in, and the
// first two system-chain entries a seed turns into.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/chain/entry.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::tools {

using Json = platform::json::Json;

inline constexpr std::string_view kPrimerDefaultNetworkID = "orvek-mainnet";
inline constexpr std::string_view kPrimerDefaultRootBlockID = "fff0000000000000";

// Numbers anywhere inside stay exact number texts. A list or dictionary that is
// absent or null in the file is null here.
struct PrimerFile {
  std::string NetworkID;
  std::string SystemRootBlockID;
  int64_t GenesisSignerThreshold = 0;
  Json GenesisSigners;     // array or null
  Json GenesisSignatures;  // array or null
  Json Genesis;            // object or null
  Json Settings;           // object or null

  // The seed as a file holds it: every key, absent lists as [], absent
  // dictionaries left out.
  Json toJSON() const;
};

struct PrimerValidationResult {
  bool OK = false;
  std::string ErrorCode;
  std::string Message;
  std::string Path;
  std::vector<std::string> Warnings;

  static PrimerValidationResult failure(std::string code, std::string message, std::string path = {});
  // "ok", then "error_code", "message", "path", "warnings" when not empty.
  Json toJSON() const;
};

// Reads the first JSON value of the file; what follows it is not read. A value
// of the wrong kind for a known key fails.
platform::Result<PrimerFile> LoadPrimerFile(const std::string& path);
// The same from a text already read.
platform::Result<PrimerFile> parsePrimerFile(std::string_view text);

// Trimmed, with the defaults for blanks.
std::string seedNetworkID(const PrimerFile& seed);
std::string seedRootBlockID(const PrimerFile& seed);
// The list, or an empty list when absent.
Json seedList(const Json& list);

// A deep copy in which "treasury" and "wallets" mirror each other when only
// one of them is a dictionary.
Json normalizeSeedSettings(const Json& settings);

// The normalised settings of the seed, or the defaults for its network id and
// root block id when it has none.
platform::Result<Json> seedSettingsDictionary(const PrimerFile& seed);

struct PrimerEntries {
  std::vector<chain::SystemChainEntry> Entries;  // genesis, then the settings snapshot
  std::string SettingsHash;
};

platform::Result<PrimerEntries> BuildPrimerEntries(const PrimerFile& seed);

// The genesis carries exactly the settings hash, signers, threshold and
// signatures it is signed and checked with: a seed whose "genesis" names one
// of them with another value is refused. The settings hash is checked only
// when given.
platform::Status checkSeedGenesisTerms(const PrimerFile& seed, const std::string* settingsHash);

}  // namespace meshd::tools
