// primer build-genesis: the production genesis seed made from a key bundle's
// public wallet manifest and a template, with the legacy snapshot and the
// optional signing, validated by every production rule and written with its
// hashes, an activation example and a report. It never opens a database.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "meshd/tools/primer_seed.h"
#include "platform/error.h"

namespace meshd::tools {

struct productionKeyManifestKey {
  std::string Role;
  std::string RoleLabel;
  int64_t Index = 0;
  std::string WalletID;
  std::string PublicKey;
  std::string SignPublicKeyHex;
  std::string KEMPublicKeyHex;
  std::string KeyType;
  std::string CryptoProfile;
};

struct productionKeyManifest {
  std::string NetworkID;
  std::vector<productionKeyManifestKey> Keys;
};

struct BuildGenesisOptions {
  std::string KeyBundle;
  std::string Manifest;
  std::string Template = "ops/system-chain/production-genesis.template.json";
  std::string Out;
  std::string NetworkID;
  std::string SystemRootBlockID = "fff0000000000000";
  int64_t GenesisSignerThreshold = 3;
  std::string LegacySnapshot;
  bool SignGenesis = false;
  std::string GenesisSigner;
  std::string GenesisSignatureVerifier;
  std::string PassphraseFile;
  int64_t SignerCount = 5;
  bool AllowOutputInsideGitRepo = false;
};

platform::Result<productionKeyManifest> loadProductionKeyManifest(const std::string& path);
Json genesisSignersFromManifest(const std::string& networkID,
                                const std::vector<productionKeyManifestKey>& keys);
Json productionChainMap(const Json& templateChainMap);
void applyTreasuryFromManifest(PrimerFile& seed, const std::string& networkID,
                               const std::vector<productionKeyManifestKey>& keys);
platform::Status applyLegacySnapshot(PrimerFile& seed, const std::string& snapshotPath,
                                     const std::string& outDir);
void writeActivationEnvExample(const std::string& path, const std::string& genesisEntryHash,
                               const std::string& settingsHash);
// Two-space indented JSON with sorted keys, written atomically with the mode;
// missing directories are made with 0700.
platform::Status writeJSONFile(const std::string& path, const Json& value, unsigned mode);
// The directory holding a ".git" entry at or above dir, or nothing.
platform::Result<std::optional<std::string>> gitAncestor(const std::string& dir);
platform::Status rejectGitRepoOutput(const std::string& outDir, bool allow);

platform::Result<Json> BuildProductionGenesisFromBundle(const BuildGenesisOptions& options);

int runSystemChainBuildGenesisCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace meshd::tools
