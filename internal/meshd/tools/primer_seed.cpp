/*
 * Reads the seed JSON, fills in defaults and builds the two linked entries that start a system
 * chain. Parsing keeps the values as they were given, and defaults for the network id, root block
 * id and settings are applied only when entries are built. Building hashes the normalized
 * settings, places that hash in the genesis payload and then makes the settings snapshot on top of
 * the genesis hash. Hashes and comparisons use canonical JSON, so any change to defaults or
 * normalization changes the resulting hashes.
 */
#include "meshd/tools/primer_seed.h"

#include "meshd/chain/settings.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/private_file.h"
#include "meshd/frame/text.h"
#include "platform/json/reader.h"

namespace meshd::tools {

using platform::ErrorCode;
using platform::Result;

namespace {

// A missing key and a null both read as an empty text, which later selects the default. Any other
// type is an error rather than being converted, so a number given as network_id fails the load.
Result<std::string> seedTextField(const Json& top, std::string_view key) {
  const Json* v = top.find(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string())
    return platform::fail(ErrorCode::Parse, "seed key \"" + std::string(key) + "\" must be a text");
  return v->as_string();
}

// A missing or null container comes back as a null Json, not as an empty one. The difference
// counts later: null settings are replaced by the defaults, whereas an empty dictionary is taken
// as given.
Result<Json> seedContainerField(const Json& top, std::string_view key, bool list) {
  const Json* v = top.find(key);
  if (!v || v->is_null()) return Json();
  if (list ? !v->is_array() : !v->is_object()) {
    return platform::fail(ErrorCode::Parse, "seed key \"" + std::string(key) + "\" must be a " +
                                                (list ? "list" : "dictionary"));
  }
  return *v;
}

Result<int64_t> seedThreshold(const Json& top) {
  const Json* v = top.find("genesis_signer_threshold");
  if (!v || v->is_null()) return int64_t{0};
  if (v->is_int()) return v->as_int();
  // Handles a number that the reader kept as text instead of an integer. If it does not parse as a
  // 64-bit decimal it falls through to the error, so it is not rounded or cut.
  if (v->is_number_text()) {
    if (auto n = frame::parseDecimalInt64(v->as_number_text())) return *n;
  }
  return platform::fail(ErrorCode::Parse,
                        "seed key \"genesis_signer_threshold\" must be a whole number within 64 bits");
}

}  // namespace

// The two lists are written even when the seed has none, as empty lists, but genesis and settings
// are left out unless they are dictionaries. Reading the output back therefore still leads to
// default settings where the seed gave none.
Json PrimerFile::toJSON() const {
  Json out = Json::object();
  out["network_id"] = NetworkID;
  out["system_root_block_id"] = SystemRootBlockID;
  out["genesis_signer_threshold"] = GenesisSignerThreshold;
  out["genesis_signers"] = seedList(GenesisSigners);
  out["genesis_signatures"] = seedList(GenesisSignatures);
  if (Genesis.is_object()) out["genesis"] = Genesis;
  if (Settings.is_object()) out["settings"] = Settings;
  return out;
}

PrimerValidationResult PrimerValidationResult::failure(std::string code, std::string message,
                                                       std::string path) {
  PrimerValidationResult r;
  r.ErrorCode = std::move(code);
  r.Message = std::move(message);
  r.Path = std::move(path);
  return r;
}

// Empty fields are omitted, so a clean success is just the ok key.
Json PrimerValidationResult::toJSON() const {
  Json out = Json::record();
  out.set("ok", OK);
  if (!ErrorCode.empty()) out.set("error_code", ErrorCode);
  if (!Message.empty()) out.set("message", Message);
  if (!Path.empty()) out.set("path", Path);
  if (!Warnings.empty()) {
    Json list = Json::array();
    for (const auto& w : Warnings) list.push_back(w);
    out.set("warnings", std::move(list));
  }
  return out;
}

// Fields are checked one after another and the first bad one ends the parse. The seed is filled
// only once all of them have passed, so no partly read seed is returned.
Result<PrimerFile> parsePrimerFile(std::string_view text) {
  platform::json::ReadOptions opts;
  opts.allow_trailing = true;
  auto top = platform::json::parse(text, opts);
  if (!top) return std::unexpected(top.error());
  if (!top->is_object()) return platform::fail(ErrorCode::Parse, "seed file must hold a JSON object");
  PrimerFile seed;
  auto network = seedTextField(*top, "network_id");
  if (!network) return std::unexpected(network.error());
  auto root = seedTextField(*top, "system_root_block_id");
  if (!root) return std::unexpected(root.error());
  auto threshold = seedThreshold(*top);
  if (!threshold) return std::unexpected(threshold.error());
  auto signers = seedContainerField(*top, "genesis_signers", true);
  if (!signers) return std::unexpected(signers.error());
  auto signatures = seedContainerField(*top, "genesis_signatures", true);
  if (!signatures) return std::unexpected(signatures.error());
  auto genesis = seedContainerField(*top, "genesis", false);
  if (!genesis) return std::unexpected(genesis.error());
  auto settings = seedContainerField(*top, "settings", false);
  if (!settings) return std::unexpected(settings.error());
  seed.NetworkID = std::move(*network);
  seed.SystemRootBlockID = std::move(*root);
  seed.GenesisSignerThreshold = *threshold;
  seed.GenesisSigners = std::move(*signers);
  seed.GenesisSignatures = std::move(*signatures);
  seed.Genesis = std::move(*genesis);
  seed.Settings = std::move(*settings);
  return seed;
}

Result<PrimerFile> LoadPrimerFile(const std::string& path) {
  auto text = frame::readFileText(path);
  if (!text) return std::unexpected(text.error());
  return parsePrimerFile(*text);
}

// Blank text counts as missing: "  " gives the default, and " net " gives "net". Entry building
// goes through this function and seedRootBlockID, while the raw fields keep their spaces.
std::string seedNetworkID(const PrimerFile& seed) {
  std::string id(frame::trimSpace(seed.NetworkID));
  return id.empty() ? std::string(kPrimerDefaultNetworkID) : id;
}

std::string seedRootBlockID(const PrimerFile& seed) {
  std::string id(frame::trimSpace(seed.SystemRootBlockID));
  return id.empty() ? std::string(kPrimerDefaultRootBlockID) : id;
}

Json seedList(const Json& list) {
  return list.is_array() ? list : Json::array();
}

// Makes treasury and wallets mirror each other when only one of them is a dictionary:
// {"treasury":{"a":1}} gains a wallets key with {"a":1}. If both are dictionaries they stay as
// they are, even when they differ. The settings hash is taken after this step, so it covers the
// added key. Work is done on a clone and the seed is not changed.
Json normalizeSeedSettings(const Json& settings) {
  Json out = frame::cloneValue(settings);
  if (!out.is_object()) return out;
  const Json* treasury = out.find("treasury");
  const Json* wallets = out.find("wallets");
  bool treasuryDict = treasury && treasury->is_object();
  bool walletsDict = wallets && wallets->is_object();
  if (treasuryDict && !walletsDict) {
    // Copied before the assignment, because out["wallets"] may add a key and move the storage that
    // treasury points into.
    Json copy = *treasury;
    out["wallets"] = std::move(copy);
  } else if (walletsDict && !treasuryDict) {
    Json copy = *wallets;
    out["treasury"] = std::move(copy);
  }
  return out;
}

Result<Json> seedSettingsDictionary(const PrimerFile& seed) {
  // Any dictionary counts, even an empty one; the defaults are used as a whole or not at all, and
  // are not merged into partial settings.
  if (seed.Settings.is_object()) return normalizeSeedSettings(seed.Settings);
  chain::systemSettingsBootstrap in;
  in.NetworkID = seedNetworkID(seed);
  in.SystemRootBlockID = seedRootBlockID(seed);
  in.SettingsRevision = 1;
  return chain::defaultSystemSettingsMap(in);
}

// Compares what the seed's genesis repeats with the values held elsewhere in the seed. A term that
// the genesis leaves out passes, and so does a seed without a genesis. A null settingsHash skips
// the hash comparison for callers that have not computed it.
platform::Status checkSeedGenesisTerms(const PrimerFile& seed, const std::string* settingsHash) {
  if (!seed.Genesis.is_object()) return {};
  // The settings hash is always the one of the settings installed, and the
  // signer terms the ones the signatures were checked against: a seed naming
  // others would carry a genesis that its signers never signed.
  const std::pair<std::string_view, Json> terms[] = {
      {"settings_hash", settingsHash ? Json(*settingsHash) : Json()},
      {"genesis_signer_threshold", Json(seed.GenesisSignerThreshold)},
      {"genesis_signers", seedList(seed.GenesisSigners)},
      {"genesis_signatures", seedList(seed.GenesisSignatures)},
  };
  // Runs parallel to terms, so both must keep the same order. The settings hash must stay first,
  // since the loop recognises it by index 0.
  static constexpr std::string_view kWhat[] = {"settings", "genesis_signer_threshold", "genesis_signers",
                                               "genesis_signatures"};
  for (size_t i = 0; i < std::size(terms); ++i) {
    const Json* v = seed.Genesis.find(terms[i].first);
    if (!v || (i == 0 && !settingsHash)) continue;
    // Canonical text makes key order irrelevant in the comparison. A value that cannot be put into
    // that form counts as a mismatch.
    auto got = frame::canonicalJSON(*v);
    auto want = frame::canonicalJSON(terms[i].second);
    if (!got || !want || *got != *want)
      return platform::fail(ErrorCode::InvalidArgument, "genesis." + std::string(terms[i].first) +
                                                            " does not match the seed's " +
                                                            std::string(kWhat[i]));
  }
  return {};
}

// The order of the steps is fixed by the hashes: the genesis payload needs the settings hash, and
// the snapshot needs the finished genesis entry's hash. Changing a setting thus changes the
// settings hash inside the genesis payload as well as the snapshot.
Result<PrimerEntries> BuildPrimerEntries(const PrimerFile& seed) {
  auto settings = seedSettingsDictionary(seed);
  if (!settings) return std::unexpected(settings.error());
  auto settingsHash = frame::canonicalHash(*settings);
  if (!settingsHash) return std::unexpected(settingsHash.error());
  const std::string chainID = seedRootBlockID(seed);

  Json payload = Json::object();
  // An entry cannot contain its own hash, so this starts as null, and self_reference_policy
  // records the exclusion.
  payload["genesis_entry_hash"] = nullptr;
  payload["network_id"] = seedNetworkID(seed);
  payload["system_root_block_id"] = chainID;
  payload["settings_hash"] = *settingsHash;
  payload["genesis_signer_threshold"] = seed.GenesisSignerThreshold;
  payload["genesis_signers"] = seedList(seed.GenesisSigners);
  payload["genesis_signatures"] = seedList(seed.GenesisSignatures);
  payload["self_reference_policy"] = "genesis_entry_hash_excluded_from_hash";
  // Has to come before the merge below. There the genesis keys overwrite those set above, and
  // after that a differing threshold or signer list could no longer be told apart from the seed's
  // own.
  if (auto terms = checkSeedGenesisTerms(seed, &*settingsHash); !terms) return std::unexpected(terms.error());
  if (seed.Genesis.is_object()) {
    for (const auto& [k, v] : seed.Genesis.as_object()) payload[k] = v;
  }

  auto genesis = chain::BuildSystemChainEntry(chainID, "NETWORK_GENESIS", 1, payload, std::nullopt, 0,
                                              int64_t{0}, std::nullopt, std::nullopt, "active");
  if (!genesis) return std::unexpected(genesis.error());
  Json snapshotPayload = Json::object();
  snapshotPayload["settings"] = *settings;
  // Revision 2 takes the genesis hash in the place where the genesis itself passes nullopt; this
  // is the link between the two entries.
  auto snapshot =
      chain::BuildSystemChainEntry(chainID, "SETTINGS_SNAPSHOT", 2, snapshotPayload, genesis->EntryHash, 0,
                                   int64_t{0}, std::nullopt, std::nullopt, "active");
  if (!snapshot) return std::unexpected(snapshot.error());
  PrimerEntries out;
  // Genesis first: AppendPrimerEntries writes in this order.
  out.Entries.push_back(std::move(*genesis));
  out.Entries.push_back(std::move(*snapshot));
  out.SettingsHash = std::move(*settingsHash);
  return out;
}

}  // namespace meshd::tools
