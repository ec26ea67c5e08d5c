/*
 * Decides whether a seed is fit to become chain entries. ValidatePrimerFile first looks for
 * placeholders and floats, then checks the genesis body, the root block zone and the settings
 * shape, then runs the checks its switches ask for, and last tries to build the entries. The first
 * failure ends the run; a seed that passes can still carry warnings. Both value searches share one
 * recursive walk that returns the path of the first match, while the other helpers answer with a
 * message or a yes or no.
 */
#include "meshd/tools/primer_validation.h"

#include <array>

#include "meshd/frame/text.h"
#include "meshd/frame/zones.h"
#include "meshd/tools/primer_signatures.h"

namespace meshd::tools {

namespace {

using platform::json::Kind;

// An empty parent gives the bare key, so a top-level path reads "settings" and not ".settings".
std::string childPath(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

std::string elementPath(const std::string& parent, size_t i) {
  return parent + "[" + std::to_string(i) + "]";
}

// Walks dictionaries and lists; `hit` tests every other value.
template <class Hit>
std::optional<std::string> walkSeedValues(const Json& v, const std::string& path, const Hit& hit) {
  // Goes depth first and stops at the first hit. In {"a":[1,{"b":"x"}]} a hit on "x" is reported
  // as a[1].b. Keys are not tested, and an empty dictionary or list yields nothing.
  switch (v.kind()) {
    case Kind::Object:
      for (const auto& [k, child] : v.as_object()) {
        if (auto p = walkSeedValues(child, childPath(path, k), hit)) return p;
      }
      return std::nullopt;
    case Kind::Record:
      for (const auto& [k, child] : v.as_record().fields) {
        if (auto p = walkSeedValues(child, childPath(path, k), hit)) return p;
      }
      return std::nullopt;
    case Kind::Array: {
      const auto& a = v.as_array();
      for (size_t i = 0; i < a.size(); ++i) {
        if (auto p = walkSeedValues(a[i], elementPath(path, i), hit)) return p;
      }
      return std::nullopt;
    }
    default:
      if (hit(v)) return path;
      return std::nullopt;
  }
}

// Takes a null pointer as "not there", so the result of find can be passed straight in.
bool nonBlankText(const Json* v) {
  return v && v->is_string() && !frame::trimSpace(v->as_string()).empty();
}

// Refuses signs, spaces, points and the empty text. Length is not limited, so amounts wider than
// 64 bits pass.
bool asciiDigitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Adding a key here makes production seeds fail until their genesis.chain_map names it.
constexpr std::array<std::string_view, 8> kRequiredChains = {
    "settings",         "governance", "relay_registry", "storage_registry",
    "service_registry", "token",      "blocklist",      "uptime",
};

}  // namespace

std::optional<std::string> findPlaceholder(const Json& value, const std::string& prefix) {
  return walkSeedValues(value, prefix, [](const Json& v) {
    // Matches anywhere in the text and minds case, so "wallet-CHANGE_ME-1" is a hit and
    // "change_me" is not.
    return v.is_string() && v.as_string().find("CHANGE_ME") != std::string::npos;
  });
}

// Puts the fields back under the keys they have in the file, so that the reported path leads to
// the right place there.
std::optional<std::string> findPlaceholderInSeed(const PrimerFile& seed) {
  Json top = Json::object();
  top["network_id"] = seed.NetworkID;
  top["system_root_block_id"] = seed.SystemRootBlockID;
  top["genesis_signer_threshold"] = seed.GenesisSignerThreshold;
  top["genesis_signers"] = seedList(seed.GenesisSigners);
  top["genesis_signatures"] = seedList(seed.GenesisSignatures);
  top["genesis"] = seed.Genesis;
  top["settings"] = seed.Settings;
  return findPlaceholder(top, "");
}

std::optional<std::string> findFloat(const Json& value, const std::string& prefix) {
  return walkSeedValues(value, prefix, [](const Json& v) {
    if (v.is_double()) return true;
    // Parsed numbers are kept as exact texts, so their spelling decides: "1e3" is a float here
    // although its value is whole, and "1000" is not.
    return v.is_number_text() && v.as_number_text().find_first_of(".eE") != std::string::npos;
  });
}

// The two ids and the threshold are left out because their C++ types cannot hold a float.
std::optional<std::string> findFloatInSeed(const PrimerFile& seed) {
  Json top = Json::object();
  top["genesis_signers"] = seedList(seed.GenesisSigners);
  top["genesis_signatures"] = seedList(seed.GenesisSignatures);
  top["genesis"] = seed.Genesis;
  top["settings"] = seed.Settings;
  return findFloat(top, "");
}

// Any of the integer forms may match, but a double does not, not even 9.0.
bool numberEquals(const Json& v, int64_t want) {
  if (v.is_int()) return v.as_int() == want;
  // The sign is tested first because a negative `want` cast to unsigned would turn into a huge
  // value that might match.
  if (v.is_uint()) return want >= 0 && v.as_uint() == static_cast<uint64_t>(want);
  if (v.is_number_text()) {
    auto n = frame::parseDecimalInt64(v.as_number_text());
    return n && *n == want;
  }
  return false;
}

// Sections that are absent or not dictionaries pass; a "qor" dictionary, once present, must hold
// all three values.
std::optional<std::string> validateSeedSettingsShape(const Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  if (const Json* qor = settings.find("qor"); qor && qor->is_object()) {
    // Static because `at` returns a reference to it. Being null, it makes numberEquals fail for an
    // absent key.
    static const Json kMissing;
    auto at = [&](std::string_view k) -> const Json& {
      const Json* v = qor->find(k);
      return v ? *v : kMissing;
    };
    // The values fit together: one step at 8 decimals is 10 units at 9 decimals.
    if (!numberEquals(at("internal_decimals"), 9) || !numberEquals(at("public_transfer_decimals"), 8) ||
        !numberEquals(at("public_transfer_quantum_units"), 10)) {
      return "settings.qor must use decimals 9/8/10";
    }
  }
  if (const Json* fees = settings.find("fees"); fees && fees->is_object()) {
    for (const auto& [k, v] : fees->as_object()) {
      // "250" passes, while the number 250, "2.5", "-1" and "" are refused.
      if (!v.is_string() || !asciiDigitsOnly(v.as_string())) {
        return "settings.fees." + k + " must be a string integer unit value";
      }
    }
  }
  return std::nullopt;
}

// Each listed key needs a non-blank text; further keys in the map are ignored.
bool hasRequiredChainMap(const Json& chainMap) {
  if (!chainMap.is_object()) return false;
  for (auto k : kRequiredChains) {
    if (!nonBlankText(chainMap.find(k))) return false;
  }
  return true;
}

// Tests the fields as the file gave them, before defaults apply. A blank network_id, which
// seedNetworkID would fill in, is therefore refused here, and so is a threshold of 0.
std::optional<std::string> validateProductionSeedFields(const PrimerFile& seed) {
  if (frame::trimSpace(seed.NetworkID).empty()) return "network_id is required";
  if (frame::trimSpace(seed.SystemRootBlockID).empty()) return "system_root_block_id is required";
  if (seed.GenesisSignerThreshold < 1) return "genesis_signer_threshold must be positive";
  if (seedList(seed.GenesisSigners).size() == 0) return "genesis_signers are required";
  const Json* chainMap = seed.Genesis.find("chain_map");
  if (!chainMap || !hasRequiredChainMap(*chainMap)) return "genesis.chain_map is incomplete";
  const Json* treasury = seed.Settings.find("treasury");
  // The raw settings have not been mirrored by normalizeSeedSettings, so the other name has to be
  // tried here.
  if (!treasury || !treasury->is_object()) treasury = seed.Settings.find("wallets");
  if (!treasury || !treasury->is_object()) return "settings.treasury is required";
  const Json* devFund = treasury->find("dev_fund_wallets");
  if (!devFund || !devFund->is_array() || devFund->as_array().empty()) {
    return "settings.treasury.dev_fund_wallets is required";
  }
  const Json* penalty = treasury->find("penalty_wallet_id");
  // The fallback depends on the kind of value: a blank text in penalty_wallet_id is kept and then
  // refused, even if penalty_wallet is filled.
  if (!penalty || !penalty->is_string()) penalty = treasury->find("penalty_wallet");
  if (!nonBlankText(penalty)) return "settings.treasury.penalty_wallet_id is required";
  if (!nonBlankText(treasury->find("storage_lease_escrow_wallet"))) {
    return "settings.treasury.storage_lease_escrow_wallet is required";
  }
  return std::nullopt;
}

bool hasLegacyImport(const PrimerFile& seed) {
  if (!seed.Genesis.is_object()) return false;
  const Json* proof = seed.Genesis.find("legacy_import");
  if (proof && !proof->is_null()) return true;
  const Json* waiver = seed.Genesis.find("legacy_import_waiver");
  // The waiver has to be the boolean true; the text "true" does not count.
  return waiver && waiver->is_bool() && waiver->as_bool();
}

bool hasTokenSupplyCheckpoint(const PrimerFile& seed) {
  const Json* supply = seed.Genesis.find("initial_supply");
  if (!supply || !supply->is_object()) return false;
  if (const Json* status = supply->find("status"); status && status->is_string()) {
    // This status overrules any total given beside it. Another status, or none, leaves the
    // decision to the total.
    if (frame::trimSpace(status->as_string()) == "source_unavailable") return false;
  }
  const Json* total = supply->find("total_supply_units");
  // The total must be a text: " 1000 " passes after trimming, the number 1000 does not.
  return total && total->is_string() && asciiDigitsOnly(frame::trimSpace(total->as_string()));
}

// Uses the same tests as the optional checks, so a check that was switched on and passed leaves no
// warning of its kind.
std::vector<std::string> productionSeedWarnings(const PrimerFile& seed) {
  std::vector<std::string> out;
  if (seedList(seed.GenesisSignatures).size() == 0) out.emplace_back("genesis signatures are not present");
  if (!hasLegacyImport(seed)) out.emplace_back("legacy import proof is missing");
  if (!hasTokenSupplyCheckpoint(seed)) out.emplace_back("token supply checkpoint is missing");
  return out;
}

PrimerValidationResult ValidatePrimerFile(const PrimerValidationSwitches& switches,
                                          const std::string& verifierPath, const PrimerFile& seed) {
  using R = PrimerValidationResult;
  // Runs first because an unfilled template could also trip later checks, whose errors would not
  // point at the field to fill in.
  if (auto p = findPlaceholderInSeed(seed)) {
    return R::failure("SYSTEM_CHAIN_TEMPLATE_PLACEHOLDER", "seed contains CHANGE_ME placeholder", *p);
  }
  if (auto p = findFloatInSeed(seed)) {
    return R::failure("SYSTEM_CHAIN_FLOAT_VALUE_FORBIDDEN", "seed contains float value", *p);
  }
  // The entry hash is derived from the body and so cannot be given in it. The signing payload
  // skips this key silently; here it is an error.
  if (seed.Genesis.contains("genesis_entry_hash")) {
    return R::failure("SYSTEM_CHAIN_GENESIS_SELF_REFERENCE",
                      "genesis body must not contain genesis_entry_hash", "genesis.genesis_entry_hash");
  }
  // Judges the id after trimming and defaulting, so a blank one is looked up as fff0000000000000.
  auto zone = frame::reservedZoneForBlockID(seedRootBlockID(seed));
  if (!zone || zone->zone != "network_system") {
    return R::failure("SYSTEM_CHAIN_INVALID_FFF0_ROOT",
                      "system_root_block_id must be in fff0 network_system zone", "system_root_block_id");
  }
  if (auto msg = validateSeedSettingsShape(seed.Settings))
    return R::failure("PRIMER_VALIDATION_FAILED", *msg, "settings");
  if (switches.ProductionFields) {
    if (auto msg = validateProductionSeedFields(seed))
      return R::failure("SYSTEM_CHAIN_TREASURY_MISSING", *msg);
  }
  if (switches.LegacyImport && !hasLegacyImport(seed)) {
    return R::failure("SYSTEM_CHAIN_LEGACY_IMPORT_MISSING",
                      "legacy_import or legacy_import_waiver is required", "genesis.legacy_import");
  }
  if (switches.SupplyCheckpoint && !hasTokenSupplyCheckpoint(seed)) {
    return R::failure("SYSTEM_CHAIN_SUPPLY_CHECKPOINT_MISSING", "token supply checkpoint is required",
                      "genesis.initial_supply");
  }
  if (switches.GenesisSignatures) {
    auto sig = VerifyGenesisSignatures(verifierPath, seed);
    // Handed on unchanged to keep the code and the path of the failing signature.
    if (!sig.OK) return sig;
  }
  // A trial run: the entries are discarded, and only a failure to build them matters.
  if (auto built = BuildPrimerEntries(seed); !built) {
    return R::failure("PRIMER_VALIDATION_FAILED", built.error().message());
  }
  R ok;
  ok.OK = true;
  ok.Warnings = productionSeedWarnings(seed);
  return ok;
}

}  // namespace meshd::tools
