// The rules a seed must pass before primer builds, prints or imports its
// entries, and the warnings of a valid seed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meshd/tools/primer_seed.h"

namespace meshd::tools {

struct PrimerValidationSwitches {
  bool ProductionFields = false;
  bool GenesisSignatures = false;
  bool LegacyImport = false;
  bool SupplyCheckpoint = false;
};

PrimerValidationResult ValidatePrimerFile(const PrimerValidationSwitches& switches,
                                          const std::string& verifierPath, const PrimerFile& seed);

// The path of the first text holding "CHANGE_ME" in value (paths start at prefix).
std::optional<std::string> findPlaceholder(const Json& value, const std::string& prefix);
std::optional<std::string> findPlaceholderInSeed(const PrimerFile& seed);
// The path of the first number written with a point or an exponent.
std::optional<std::string> findFloat(const Json& value, const std::string& prefix);
std::optional<std::string> findFloatInSeed(const PrimerFile& seed);

// Whether v is an integer of that value (a number text read as 64 bits).
bool numberEquals(const Json& v, int64_t want);
// The shape rule's message, or nothing when the settings pass.
std::optional<std::string> validateSeedSettingsShape(const Json& settings);
// The first missing production field's message, or nothing.
std::optional<std::string> validateProductionSeedFields(const PrimerFile& seed);

bool hasRequiredChainMap(const Json& chainMap);
bool hasLegacyImport(const PrimerFile& seed);
bool hasTokenSupplyCheckpoint(const PrimerFile& seed);
std::vector<std::string> productionSeedWarnings(const PrimerFile& seed);

}  // namespace meshd::tools
