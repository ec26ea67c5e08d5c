/*
 * Turns a public wallet manifest and a template into a production genesis file, with an optional
 * legacy snapshot and optional signatures, and reports what still stands in the way.
 * BuildProductionGenesisFromBundle drives the work: it fills one PrimerFile step by step, writes
 * it out, may sign it, then validates and hashes it. Broken inputs end the run with an error,
 * while unmet production conditions collect as blockers in the report. The order matters, since
 * the settings copy the network and root ids, and the hashes are taken after signing.
 */
#include "meshd/tools/primer_build_genesis.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <ostream>

#include "meshd/chain/settings.h"
#include "meshd/frame/private_file.h"
#include "meshd/frame/text.h"
#include "meshd/tools/primer_cli_support.h"
#include "meshd/tools/primer_genesis_signer.h"
#include "meshd/tools/primer_validation.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::tools {

using platform::ErrorCode;
using platform::Result;
namespace fs = std::filesystem;

namespace {

// Octal: the owner may read and write, group and others get nothing.
constexpr unsigned kPrivateFileMode = 0600;

// A document that parses but is a list or a bare value is refused here, so callers can look up
// members without checking the type again.
Result<Json> readJSONObjectFile(const std::string& path) {
  auto text = frame::readFileText(path);
  if (!text) return std::unexpected(text.error());
  platform::json::ReadOptions opts;
  opts.allow_trailing = true;
  auto v = platform::json::parse(*text, opts);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return platform::fail(ErrorCode::Parse, path + ": not a JSON object");
  return v;
}

// A missing member and a null both read as empty text, which leaves the choice of default to the
// caller. Any other type that is not text is an error; index serves only the message.
Result<std::string> manifestText(const Json& rec, std::string_view key, size_t index) {
  const Json* v = rec.find(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) {
    return platform::fail(ErrorCode::Parse, "public wallet manifest key " + std::to_string(index) + ": \"" +
                                                std::string(key) + "\" must be a text");
  }
  return v->as_string();
}

// Trimming is used only to judge blankness; the chosen value comes back as written, so " a " keeps
// its spaces. If all are blank the result is empty.
std::string firstNonBlank(std::initializer_list<const std::string*> values) {
  for (const std::string* v : values) {
    if (!frame::trimSpace(*v).empty()) return *v;
  }
  return {};
}

bool isNonBlank(const Json* v) {
  return v && v->is_string() && !frame::trimSpace(v->as_string()).empty();
}

// Keeps each text once, because one condition can be found by several checks, such as the signing
// step, the signature count and the validation. The array must already exist, since as_array is
// read first.
void addBlocker(Json& blockers, const std::string& text) {
  for (const auto& b : blockers.as_array()) {
    if (b.is_string() && b.as_string() == text) return;
  }
  blockers.push_back(text);
}

// A missing member becomes a null, so the proof has the same set of keys whatever the snapshot
// leaves out.
Json snapshotMember(const Json& snapshot, std::string_view key) {
  const Json* v = snapshot.find(key);
  return v ? *v : Json();
}

}  // namespace

// Reads the whole manifest or fails; a single malformed key record rejects it, so callers never
// work with a partial key list. Roles are not checked here: the functions that use the keys pick
// out the roles they know.
Result<productionKeyManifest> loadProductionKeyManifest(const std::string& path) {
  auto doc = readJSONObjectFile(path);
  if (!doc) return std::unexpected(doc.error());
  productionKeyManifest m;
  auto network = manifestText(*doc, "network_id", 0);
  if (!network) return std::unexpected(network.error());
  m.NetworkID = *network;
  const Json* keys = doc->find("keys");
  if (keys && !keys->is_null() && !keys->is_array()) {
    return platform::fail(ErrorCode::Parse, "public wallet manifest \"keys\" must be a list");
  }
  if (keys && keys->is_array()) {
    size_t i = 0;
    for (const auto& rec : keys->as_array()) {
      if (!rec.is_object()) {
        return platform::fail(ErrorCode::Parse,
                              "public wallet manifest key " + std::to_string(i) + " is not an object");
      }
      productionKeyManifestKey k;
      struct Field {
        std::string_view key;
        std::string* into;
      };
      // Pairs each JSON name with the member it fills. The pointers refer to this iteration's k,
      // so they must be used before k is moved into the list.
      for (Field f :
           {Field{"role", &k.Role}, Field{"role_label", &k.RoleLabel}, Field{"wallet_id", &k.WalletID},
            Field{"public_key", &k.PublicKey}, Field{"sign_public_key_hex", &k.SignPublicKeyHex},
            Field{"kem_public_key_hex", &k.KEMPublicKeyHex}, Field{"key_type", &k.KeyType},
            Field{"crypto_profile", &k.CryptoProfile}}) {
        auto t = manifestText(rec, f.key, i);
        if (!t) return std::unexpected(t.error());
        *f.into = std::move(*t);
      }
      // An absent or null index keeps the member's default. A number may arrive as an integer or
      // as number text, and the text form has to parse as a 64-bit whole number; otherwise n stays
      // empty and the load fails.
      if (const Json* idx = rec.find("index"); idx && !idx->is_null()) {
        std::optional<int64_t> n;
        if (idx->is_int()) n = idx->as_int();
        if (idx->is_number_text()) n = frame::parseDecimalInt64(idx->as_number_text());
        if (!n) {
          return platform::fail(ErrorCode::Parse, "public wallet manifest key " + std::to_string(i) +
                                                      ": \"index\" must be a whole number");
        }
        k.Index = *n;
      }
      m.Keys.push_back(std::move(k));
      ++i;
    }
  }
  // A missing, null or empty "keys" list all end here.
  if (m.Keys.empty())
    return platform::fail(ErrorCode::InvalidArgument, "public wallet manifest contains no keys");
  return m;
}

// Keeps the manifest's order and takes only keys whose role is exactly "genesis_signer". With
// none, the result is an empty array, not a null.
Json genesisSignersFromManifest(const std::string& /*networkID*/,
                                const std::vector<productionKeyManifestKey>& keys) {
  Json out = Json::array();
  for (const auto& k : keys) {
    if (k.Role != "genesis_signer") continue;
    Json s = Json::object();
    s["wallet_id"] = k.WalletID;
    // Each of the two key members prefers its own field and falls back to the other, so a manifest
    // that gives only one of them fills both.
    s["public_key"] = firstNonBlank({&k.PublicKey, &k.SignPublicKeyHex});
    s["sign_public_key_hex"] = firstNonBlank({&k.SignPublicKeyHex, &k.PublicKey});
    s["key_type"] = frame::trimSpace(k.KeyType).empty() ? std::string("ML-DSA-65+ML-KEM-768") : k.KeyType;
    s["crypto_profile"] =
        frame::trimSpace(k.CryptoProfile).empty() ? std::string("qor-pq-v1") : k.CryptoProfile;
    s["role_index"] = k.Index;
    out.push_back(std::move(s));
  }
  return out;
}

// The template's map is kept only if it is complete and has no placeholder; otherwise it is
// replaced as a whole, never merged, so ids the template did fill in are lost too.
Json productionChainMap(const Json& templateChainMap) {
  if (hasRequiredChainMap(templateChainMap) && !findPlaceholder(templateChainMap, ""))
    return templateChainMap;
  Json out = Json::object();
  int n = 1;
  // The position in this list decides the id: settings ends in 1 and uptime in 8. Reordering the
  // names or inserting one would give existing chains other ids, and a tenth name would make its
  // id one digit longer.
  for (std::string_view k : {"settings", "governance", "relay_registry", "storage_registry",
                             "service_registry", "token", "blocklist", "uptime"}) {
    out[k] = "fff000000000000" + std::to_string(n++);
  }
  return out;
}

// Expects seed.NetworkID and seed.SystemRootBlockID to be final, because both are copied into the
// settings. Dev fund wallets accumulate in manifest order, while for the penalty and escrow roles
// the last matching key wins. A role without a key leaves an empty text or an empty list.
void applyTreasuryFromManifest(PrimerFile& seed, const std::string& /*networkID*/,
                               const std::vector<productionKeyManifestKey>& keys) {
  Json devFund = Json::array();
  std::string penalty, escrow;
  for (const auto& k : keys) {
    if (k.Role == "devfund_primary") devFund.push_back(k.WalletID);
    if (k.Role == "penalty_primary") penalty = k.WalletID;
    if (k.Role == "storage_lease_escrow") escrow = k.WalletID;
  }
  // Defaults are built only when the template has no settings object. If building them fails, an
  // empty object takes their place and the sections below are still added.
  if (!seed.Settings.is_object()) {
    chain::systemSettingsBootstrap in;
    in.NetworkID = seed.NetworkID;
    in.SystemRootBlockID = seed.SystemRootBlockID;
    auto defaults = chain::defaultSystemSettingsMap(in);
    seed.Settings = defaults ? std::move(*defaults) : Json::object();
  }
  // Both sections get the same four values, and these replace whatever the template had there;
  // other members of the sections are kept.
  for (std::string_view section : {"treasury", "wallets"}) {
    Json& dict = seed.Settings[section];
    if (!dict.is_object()) dict = Json::object();
    dict["dev_fund_wallets"] = devFund;
    dict["penalty_wallet_id"] = penalty;
    dict["penalty_wallet"] = penalty;
    dict["storage_lease_escrow_wallet"] = escrow;
  }
  Json& network = seed.Settings["network"];
  if (!network.is_object()) network = Json::object();
  network["network_id"] = seed.NetworkID;
  network["system_root_block_id"] = seed.SystemRootBlockID;
  // The entry hash is not known yet: it comes from BuildPrimerEntries, which the build calls once
  // the seed is complete.
  network["genesis_entry_hash"] = nullptr;
}

// There are three outcomes. An unreadable snapshot returns its error before the seed is touched. A
// snapshot with "ok" true fills the import proof and the initial supply. Any other snapshot,
// including one without "ok", marks the supply as unavailable and returns an error, yet the seed
// has been changed.
platform::Status applyLegacySnapshot(PrimerFile& seed, const std::string& snapshotPath,
                                     const std::string& outDir) {
  auto snapshot = readJSONObjectFile(snapshotPath);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!seed.Genesis.is_object()) seed.Genesis = Json::object();
  const Json* ok = snapshot->find("ok");
  if (ok && ok->is_bool() && ok->as_bool()) {
    Json proof = Json::object();
    for (std::string_view k : {"snapshot_version", "created_at", "source", "wallet_count",
                               "total_supply_units", "balances_hash", "ledger_tip_hash", "settings_hash"}) {
      proof[k] = snapshotMember(*snapshot, k);
    }
    const Json* total = snapshot->find("total_supply_units");
    Json supply = Json::object();
    // Only non-blank text is taken as the total; a JSON number or a missing member gives "0".
    supply["total_supply_units"] = isNonBlank(total) ? total->as_string() : std::string("0");
    supply["allocations"] = Json::array();
    seed.Genesis["legacy_import"] = proof;
    seed.Genesis["initial_supply"] = supply;
    (void)writeJSONFile((fs::path(outDir) / "legacy-import-proof.json").string(), proof, kPrivateFileMode);
    (void)writeJSONFile((fs::path(outDir) / "token-supply-checkpoint.json").string(), supply,
                        kPrivateFileMode);
    return {};
  }
  const Json* code = snapshot->find("error_code");
  Json supply = Json::object();
  supply["status"] = "source_unavailable";
  // The snapshot's own error code is kept in the seed, while the returned message is the same
  // fixed text in every such case.
  supply["blocked_reason"] =
      isNonBlank(code) ? code->as_string() : std::string("LEGACY_IMPORT_SOURCE_UNAVAILABLE");
  supply["total_supply_units"] = "0";
  supply["allocations"] = Json::array();
  seed.Genesis["legacy_import"] = nullptr;
  seed.Genesis["initial_supply"] = supply;
  (void)writeJSONFile((fs::path(outDir) / "legacy-import-proof.json").string(), *snapshot, kPrivateFileMode);
  // The build adds this message to its blockers and carries on, so the generated file and the
  // report are still written.
  return platform::fail(ErrorCode::Unavailable, "LEGACY_IMPORT_SOURCE_UNAVAILABLE");
}

// Does nothing unless the path and both hashes are present, so the example never holds an empty
// expected hash. The settings hash goes in as a commented-out line, so loading the file as it
// stands sets only the genesis hash.
void writeActivationEnvExample(const std::string& path, const std::string& genesisEntryHash,
                               const std::string& settingsHash) {
  if (path.empty() || genesisEntryHash.empty() || settingsHash.empty()) return;
  std::string text =
      "RELAY_SYSTEM_CHAIN_SOURCE=db\n"
      "RELAY_SYSTEM_CHAIN_REQUIRE_DB=1\n"
      "RELAY_SYSTEM_CHAIN_EXPECT_SOURCE=system_chain_entries\n"
      "RELAY_SYSTEM_CHAIN_EXPECT_GENESIS_HASH=" +
      genesisEntryHash +
      "\n"
      "# Статический settings hash применим только для аудита до включения settings_update.\n"
      "# RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH=" +
      settingsHash + "\n";
  (void)writeFileReplacing(path, text, kPrivateFileMode);
}

// The text is complete before the file is touched, so a value that cannot be serialised leaves an
// existing file as it was.
platform::Status writeJSONFile(const std::string& path, const Json& value, unsigned mode) {
  auto text = platform::json::dump_indented(value, {.trailing_newline = true});
  if (!text) return std::unexpected(std::move(text.error()));
  return writeFileReplacing(path, *text, mode);
}

// Three results are kept apart: an error when the absolute path cannot be formed, an empty
// optional when no ancestor has a .git entry, and otherwise the nearest directory that has one.
// The directory itself need not exist yet.
Result<std::optional<std::string>> gitAncestor(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return platform::fail(ErrorCode::Io, "absolute path of " + dir + ": " + ec.message());
  abs = abs.lexically_normal();
  // For /a/b/out this tests /a/b/out, /a/b, /a and then /. The root is its own parent, which is
  // what ends the loop.
  for (fs::path cur = abs;; cur = cur.parent_path()) {
    std::error_code e2;
    // An entry of any type counts, so a worktree or submodule, where .git is a file, is recognised
    // too.
    if (fs::exists(fs::symlink_status(cur / ".git", e2))) return std::optional<std::string>(cur.string());
    if (cur == cur.parent_path()) break;
  }
  return std::optional<std::string>();
}

// A failed lookup refuses the output just as a found repository does; only the allow flag skips
// the search.
platform::Status rejectGitRepoOutput(const std::string& outDir, bool allow) {
  if (allow) return {};
  auto repo = gitAncestor(outDir);
  if (!repo) return std::unexpected(repo.error());
  if (*repo) {
    return platform::fail(
        ErrorCode::InvalidArgument,
        "KEY_BUNDLE_OUTPUT_INSIDE_GIT_REPO: refusing to write production system-chain artifacts "
        "inside git repo " +
            **repo);
  }
  return {};
}

// An error return means there is no report; conditions that merely block production still give a
// report with "ok" false. For a key bundle at /k and no other paths, the manifest is
// /k/public/wallet-manifest.public.json and the output goes to /k/genesis. Without a bundle, both
// --manifest and --out are needed.
Result<Json> BuildProductionGenesisFromBundle(const BuildGenesisOptions& o) {
  std::string manifestPath = o.Manifest;
  if (manifestPath.empty()) {
    if (o.KeyBundle.empty())
      return platform::fail(ErrorCode::InvalidArgument, "--key-bundle or --manifest is required");
    manifestPath = (fs::path(o.KeyBundle) / "public" / "wallet-manifest.public.json").string();
  }
  std::string outDir = o.Out;
  if (outDir.empty()) {
    if (o.KeyBundle.empty()) {
      return platform::fail(ErrorCode::InvalidArgument, "--out is required when --key-bundle is not set");
    }
    outDir = (fs::path(o.KeyBundle) / "genesis").string();
  }
  // Anything below 1 falls back to 3, so the count check further down always demands at least one
  // signature.
  const int64_t threshold = o.GenesisSignerThreshold < 1 ? 3 : o.GenesisSignerThreshold;
  const std::string root = frame::trimSpace(o.SystemRootBlockID).empty()
                               ? std::string(kPrimerDefaultRootBlockID)
                               : o.SystemRootBlockID;

  // Comes before makePrivateDirs so that a refused run leaves no directory behind.
  if (auto st = rejectGitRepoOutput(outDir, o.AllowOutputInsideGitRepo); !st)
    return std::unexpected(st.error());
  if (auto st = makePrivateDirs(outDir); !st) return std::unexpected(st.error());

  auto manifest = loadProductionKeyManifest(manifestPath);
  if (!manifest) return std::unexpected(manifest.error());
  auto loaded = LoadPrimerFile(o.Template);
  if (!loaded) return std::unexpected(loaded.error().wrap("load template " + o.Template));
  PrimerFile seed = std::move(*loaded);

  static const std::string kDefaultNetwork(kPrimerDefaultNetworkID);
  // The first non-blank value wins: the option, then the manifest, then the template, then the
  // built-in default.
  const std::string networkID =
      firstNonBlank({&o.NetworkID, &manifest->NetworkID, &seed.NetworkID, &kDefaultNetwork});

  seed.NetworkID = networkID;
  seed.SystemRootBlockID = root;
  seed.GenesisSignerThreshold = threshold;
  seed.GenesisSigners = genesisSignersFromManifest(networkID, manifest->Keys);
  // Signatures in the template were not made over the fields set here, so the list starts empty
  // and only signGenesisFromBundle below can fill it.
  seed.GenesisSignatures = Json::array();
  if (!seed.Genesis.is_object()) seed.Genesis = Json::object();
  const Json* templateMap = seed.Genesis.find("chain_map");
  Json chainMap = productionChainMap(templateMap ? *templateMap : Json());
  seed.Genesis["chain_map"] = std::move(chainMap);
  seed.Genesis["protocol_version"] = 3;
  seed.Genesis["crypto_profile"] = "qor-pq-v1";
  Json keyManifest = Json::object();
  // Only the file name goes into the genesis, which keeps the local directory out of a document
  // meant to be shared.
  keyManifest["manifest_path"] = fs::path(manifestPath).filename().string();
  keyManifest["key_count"] = static_cast<int64_t>(manifest->Keys.size());
  seed.Genesis["bootstrap_key_manifest"] = std::move(keyManifest);
  // Must follow the assignments of the network id and root block id, which it copies into the
  // settings.
  applyTreasuryFromManifest(seed, networkID, manifest->Keys);

  Json blockers = Json::array();
  if (!o.LegacySnapshot.empty()) {
    if (auto st = applyLegacySnapshot(seed, o.LegacySnapshot, outDir); !st)
      addBlocker(blockers, st.error().message());
  } else {
    addBlocker(blockers, "LEGACY_IMPORT_SOURCE_MISSING");
  }

  const std::string generatedPath = (fs::path(outDir) / "production-genesis.generated.json").string();
  // Written before signing, so the unsigned form is there even when signing fails. Unlike a
  // blocker, a failed write here ends the run.
  if (auto st = writeJSONFile(generatedPath, seed.toJSON(), kPrivateFileMode); !st) {
    return std::unexpected(st.error());
  }

  // Stays null in the report unless a signed file has been written.
  Json signedPath;
  std::string signatureStatus = "GENESIS_SIGNER_UNAVAILABLE";
  if (o.SignGenesis) {
    GenesisSigningOptions so{o.KeyBundle, o.GenesisSigner, o.GenesisSignatureVerifier, o.PassphraseFile,
                             o.SignerCount};
    // A failed signing is a blocker and the report goes on, but a signed genesis that cannot be
    // written is an error.
    if (auto st = signGenesisFromBundle(seed, manifestPath, so); st) {
      std::string path = (fs::path(outDir) / "production-genesis.signed.json").string();
      if (auto w = writeJSONFile(path, seed.toJSON(), kPrivateFileMode); !w)
        return std::unexpected(w.error());
      signedPath = path;
      signatureStatus = "verified";
    } else {
      addBlocker(blockers, st.error().message());
    }
  }
  const int64_t signatureCount = static_cast<int64_t>(seedList(seed.GenesisSignatures).size());
  // A run without --sign-genesis has 0 signatures against a threshold of at least 1, so it is
  // blocked here. The same goes for 2 signatures against the default of 3.
  if (signatureCount < threshold) addBlocker(blockers, "GENESIS_SIGNER_UNAVAILABLE");
  const bool legacyPresent = hasLegacyImport(seed);
  const bool supplyPresent = hasTokenSupplyCheckpoint(seed);
  if (!legacyPresent) addBlocker(blockers, "SYSTEM_CHAIN_LEGACY_IMPORT_MISSING");
  if (!supplyPresent) addBlocker(blockers, "SYSTEM_CHAIN_SUPPLY_CHECKPOINT_MISSING");

  PrimerValidationSwitches sw{true, o.SignGenesis, true, true};
  PrimerValidationResult validation = ValidatePrimerFile(sw, o.GenesisSignatureVerifier, seed);
  // The validation can return a code already in the list, which addBlocker then drops.
  if (!validation.OK) addBlocker(blockers, validation.ErrorCode);

  // Taken once all blockers have been collected; a check that adds one must go above this line.
  const bool ok = blockers.as_array().empty();
  Json report = Json::object();
  report["ok"] = ok;
  report["status"] = ok ? "ready_for_signature" : "blocked";
  report["generated_genesis_path"] = generatedPath;
  report["signed_genesis_path"] = signedPath;
  report["genesis_signer_threshold"] = threshold;
  report["genesis_signer_count"] = static_cast<int64_t>(seedList(seed.GenesisSigners).size());
  report["genesis_signature_count"] = signatureCount;
  report["genesis_signature_status"] = signatureStatus;
  report["legacy_import_proof_status"] = legacyPresent ? "present" : "missing";
  report["token_supply_checkpoint_status"] = supplyPresent ? "present" : "missing";
  report["production_validation"] = validation.toJSON();
  report["blockers"] = blockers;
  // These fixed values do not depend on the outcome: even a report with "ok" true does not allow
  // the import.
  report["db_import_allowed"] = false;
  report["db_import_confirmation_required"] = true;
  report["relay_system_chain_source_changed"] = false;

  fs::path outPath = fs::path(outDir).lexically_normal();
  // A trailing slash leaves an empty last component. Dropping it makes /k/genesis/ give
  // /k/activation beside the output directory; otherwise the result would be /k/genesis/activation
  // inside it.
  if (outPath.filename().empty()) outPath = outPath.parent_path();
  const fs::path activationDir = outPath.parent_path() / "activation";
  // The seed no longer changes from here on, so these hashes describe its final content. The first
  // entry is the genesis entry.
  if (auto built = BuildPrimerEntries(seed); built) {
    const std::string& genesisHash = built->Entries[0].EntryHash;
    report["genesis_entry_hash"] = genesisHash;
    report["settings_hash"] = built->SettingsHash;
    (void)writeFileReplacing((fs::path(outDir) / "genesis-entry-hash.txt").string(), genesisHash + "\n",
                             kPrivateFileMode);
    (void)writeFileReplacing((fs::path(outDir) / "settings-hash.txt").string(), built->SettingsHash + "\n",
                             kPrivateFileMode);
    writeActivationEnvExample((activationDir / "activation.env.example").string(), genesisHash,
                              built->SettingsHash);
  } else {
    report["hash_error"] = built.error().message();
  }
  (void)writeJSONFile((activationDir / "validation-report.json").string(), report, kPrivateFileMode);
  return report;
}

// Status 0 means no blockers, 1 that no report could be made, and 2 that a report was printed but
// is blocked. Scripts can therefore read out for both 0 and 2.
int runSystemChainBuildGenesisCLI(const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err) {
  CLI::App app("production genesis build", "primer build-genesis");
  // CLI11 then stops at the first argument it does not recognise and leaves it and the rest
  // unparsed instead of failing itself.
  app.prefix_command();
  // As with any flag parser here: a flag given twice keeps its last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  BuildGenesisOptions o;
  // Options copy the defaults when they are added, so the policy line above must stay ahead of
  // them all.
  app.add_option("--key-bundle", o.KeyBundle, "production key bundle root");
  app.add_option("--manifest", o.Manifest, "public wallet manifest path");
  app.add_option("--template", o.Template, "production genesis template path")->capture_default_str();
  app.add_option("--out", o.Out, "output genesis directory");
  app.add_option("--network-id", o.NetworkID, "network id override");
  app.add_option("--system-root-block-id", o.SystemRootBlockID, "fff0 system root block id")
      ->capture_default_str();
  app.add_option("--genesis-signer-threshold", o.GenesisSignerThreshold, "genesis signer threshold")
      ->capture_default_str();
  app.add_option("--legacy-snapshot", o.LegacySnapshot,
                 "optional legacy-snapshot JSON from primer legacy-snapshot");
  app.add_flag("--sign-genesis", o.SignGenesis,
               "sign generated genesis using local encrypted .qor genesis signer keys");
  app.add_option("--genesis-signer", o.GenesisSigner, "path to quillkey");
  app.add_option("--genesis-signature-verifier", o.GenesisSignatureVerifier, "path to lattix verifier");
  app.add_option("--passphrase-file", o.PassphraseFile,
                 "local passphrase file for encrypted .qor signer keys");
  app.add_option("--signer-count", o.SignerCount, "number of genesis signer keys to sign with")
      ->capture_default_str();
  app.add_flag("--allow-output-inside-git-repo", o.AllowOutputInsideGitRepo,
               "allow writing generated local artifacts inside a git repository");
  // A value here is an exit status that ends the command; an empty result means the flags are
  // parsed and the build can start.
  if (auto st = parsePrimerFlags(app, args, err)) return *st;
  auto report = BuildProductionGenesisFromBundle(o);
  if (!report) {
    err << "build genesis failed: " << report.error().message() << "\n";
    return 1;
  }
  writePrimerLine(out, *report);
  const Json* ok = report->find("ok");
  return ok && ok->is_bool() && ok->as_bool() ? 0 : 2;
}

}  // namespace meshd::tools
