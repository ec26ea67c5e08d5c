/*
 * Turns a seed file into the first two system-chain entries and either reports on them or appends
 * them to the database. The run narrows step by step: flags, loading, validation, building,
 * confirmation, config, pool, append, and the validate-only and dry-run modes leave before the
 * confirmation. Coded failures go to out as one JSON line, while plain ones go to err. In the
 * import command, status 2 mostly marks refused input or a missing condition and 1 a step that
 * failed. The legacy snapshot command instead reports an unavailable snapshot in its JSON and
 * still ends with 0.
 */
#include "meshd/tools/primer_cli.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdlib>
#include <ostream>

#include "meshd/chain/legacy_snapshot.h"
#include "meshd/frame/config.h"
#include "meshd/tools/primer_build_genesis.h"
#include "meshd/tools/primer_cli_support.h"
#include "meshd/tools/primer_validation.h"
#include "platform/db/conninfo.h"
#include "platform/db/pool.h"

namespace meshd::tools {

namespace {

// Gives refusals a fixed shape on out, so a calling script can branch on error_code. Failures that
// have no code of their own are written to err as text and never pass through here.
Json primerFailure(std::string_view code, std::string_view message) {
  Json out = Json::object();
  out["ok"] = false;
  out["error_code"] = code;
  out["message"] = message;
  return out;
}

// The pool of one tool run: at most two connections, none kept open.
platform::db::PoolOptions toolPoolOptions(const frame::DBConfig& db, std::string applicationName) {
  platform::db::PoolOptions po;
  po.max_conns = 2;
  po.min_conns = 0;
  po.application_name = std::move(applicationName);
  // With no schema configured the option stays untouched, so the search path is whatever the
  // connection has by default.
  if (!db.Schema.empty()) po.search_path = db.Schema;
  return po;
}

}  // namespace

// Order matters to the caller: BuildPrimerEntries puts the genesis first and then the snapshot
// that was built on its hash. No transaction is opened here, so a failure on the second entry does
// not undo the first, and the results gathered up to then are dropped in favour of the error.
platform::Result<Json> AppendPrimerEntries(const platform::Context& ctx,
                                           chain::SystemChainEntryAppendStore& store,
                                           const std::vector<chain::SystemChainEntry>& entries) {
  Json results = Json::array();
  for (const auto& e : entries) {
    auto inserted = store.AppendEntry(ctx, e);
    if (!inserted) return std::unexpected(inserted.error());
    Json r = Json::object();
    r["entry_id"] = e.EntryID;
    r["entry_type"] = e.EntryType;
    r["entry_hash"] = e.EntryHash;
    // The store's answer is passed on unchanged. Only an error ends the loop; an entry reported as
    // not inserted still gets its row, and the run goes on to the next one.
    r["inserted"] = *inserted;
    results.push_back(std::move(r));
  }
  return results;
}

// Serves the dry runs and the real import alike. The dry paths pass a default Json as
// writeResults, so the write_results key is present in each report, and readers should look at
// dry_run to tell the cases apart. The genesis hash is picked out by entry type and stays an empty
// text if the list holds no NETWORK_GENESIS entry.
Json primerReport(bool dryRun, const std::vector<chain::SystemChainEntry>& entries,
                  const std::string& settingsHash, const Json& writeResults) {
  Json report = Json::object();
  report["ok"] = true;
  report["dry_run"] = dryRun;
  std::string genesisHash;
  Json list = Json::array();
  for (const auto& e : entries) {
    if (e.EntryType == "NETWORK_GENESIS") genesisHash = e.EntryHash;
    Json item = Json::object();
    item["entry_id"] = e.EntryID;
    item["entry_type"] = e.EntryType;
    item["revision"] = e.Revision;
    item["entry_hash"] = e.EntryHash;
    item["payload_hash"] = e.PayloadHash;
    list.push_back(std::move(item));
  }
  report["genesis_entry_hash"] = genesisHash;
  report["settings_hash"] = settingsHash;
  report["entries"] = std::move(list);
  report["write_results"] = writeResults;
  return report;
}

int RunPrimerCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Subcommands are recognised only as the very first argument, before flag parsing, and the name
  // is cut off before the rest is handed on. In "--env x build-genesis" the word no longer
  // dispatches: it just ends the flags, and the run then stops because --file is missing.
  if (!args.empty() && args[0] == "legacy-snapshot") {
    return runSystemChainLegacySnapshotCLI({args.begin() + 1, args.end()}, out, err);
  }
  if (!args.empty() && args[0] == "build-genesis") {
    return runSystemChainBuildGenesisCLI({args.begin() + 1, args.end()}, out, err);
  }

  CLI::App app("system-chain seed import", "primer");
  // Makes the parser stop at the first argument it does not know and keep the rest, instead of
  // throwing. parsePrimerFlags depends on this to tell an unknown flag from a plain word.
  app.prefix_command();
  // As with any flag parser here: a flag given twice keeps its last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string file, envPath = ".env", verifier;
  bool dryRun = false, validateOnly = false, confirm = false;
  PrimerValidationSwitches sw;
  app.add_option("--file", file, "path to seed JSON file");
  app.add_option("--env", envPath, "path to relay .env file")->capture_default_str();
  app.add_flag("--dry-run", dryRun, "build entries without writing to database");
  app.add_flag("--validate-only", validateOnly, "validate seed JSON without writing to database");
  app.add_flag("--require-production-fields", sw.ProductionFields,
               "require production genesis/settings fields");
  app.add_flag("--require-genesis-signatures", sw.GenesisSignatures, "require and verify genesis signatures");
  app.add_flag("--require-legacy-import", sw.LegacyImport, "require legacy import proof or explicit waiver");
  app.add_flag("--require-token-supply-checkpoint", sw.SupplyCheckpoint, "require token supply checkpoint");
  app.add_option("--genesis-signature-verifier", verifier,
                 "path to lattix for ML-DSA genesis signature verification");
  app.add_flag("--confirm-production-import", confirm, "explicitly confirm DB import of production primer");
  if (auto st = parsePrimerFlags(app, args, err)) return *st;

  if (file.empty()) {
    err << "--file is required\n";
    return 2;
  }
  auto seed = LoadPrimerFile(file);
  if (!seed) {
    err << "failed to load seed file: " << seed.error().message() << "\n";
    return 1;
  }
  // Runs in every mode, before any entry is built. The --require switches add demands to this step
  // alone; building and importing below do not look at them again.
  PrimerValidationResult validation = ValidatePrimerFile(sw, verifier, *seed);
  if (!validation.OK) {
    writePrimerLine(out, validation.toJSON());
    return 2;
  }
  auto warningsJSON = [&] {
    Json list = Json::array();
    for (const auto& w : validation.Warnings) list.push_back(w);
    return list;
  };
  // Tested before dryRun, so with both flags given this branch wins. The entries are still built,
  // since hashing and the check of the genesis terms can fail on a seed that passed validation.
  // Such a failure is a coded JSON line with status 2 here, but text on err with status 1 in the
  // other modes.
  if (validateOnly) {
    auto built = BuildPrimerEntries(*seed);
    if (!built) {
      writePrimerLine(out, primerFailure("PRIMER_VALIDATION_FAILED", built.error().message()));
      return 2;
    }
    Json report = primerReport(true, built->Entries, built->SettingsHash, Json());
    report["validate_only"] = true;
    report["warnings"] = warningsJSON();
    writePrimerLine(out, report);
    return 0;
  }
  auto built = BuildPrimerEntries(*seed);
  if (!built) {
    err << "failed to build seed entries: " << built.error().message() << "\n";
    return 1;
  }
  if (dryRun) {
    Json report = primerReport(true, built->Entries, built->SettingsHash, Json());
    report["warnings"] = warningsJSON();
    writePrimerLine(out, report);
    return 0;
  }
  // Either the flag or the variable is enough, but the variable must be exactly "1"; "true" or
  // "yes" does not confirm. The test stands before LoadConfig, so an unconfirmed run ends without
  // reading the config or opening a connection.
  const char* confirmEnv = std::getenv("ORVEK_CONFIRM_PRODUCTION_SYSTEM_CHAIN_IMPORT");
  if (!confirm && !(confirmEnv && std::string_view(confirmEnv) == "1")) {
    writePrimerLine(out, primerFailure("SYSTEM_CHAIN_IMPORT_CONFIRMATION_REQUIRED",
                                       "DB import requires --confirm-production-import or "
                                       "ORVEK_CONFIRM_PRODUCTION_SYSTEM_CHAIN_IMPORT=1"));
    return 2;
  }
  auto cfg = frame::LoadConfig(envPath);
  if (!cfg) {
    err << "failed to load config: " << cfg.error().message() << "\n";
    return 1;
  }
  if (!cfg->DB.Configured) {
    writePrimerLine(out, primerFailure("DB_CONFIG_MISSING", "database config is required for primer import"));
    return 2;
  }
  const auto ctx = platform::Context::background().with_timeout(std::chrono::seconds(10));
  const std::string conn = cfg->DB.ConnString();
  // Parsed once ahead of the pool only to give a malformed connection string its own message,
  // apart from a failure to connect. The parsed value is not used further.
  if (auto parsed = platform::db::parse_conn_string(conn); !parsed) {
    err << "failed to parse database config: " << parsed.error().message() << "\n";
    return 1;
  }
  auto pool = platform::db::Pool::create(conn, toolPoolOptions(cfg->DB, "relay-primer"));
  if (!pool) {
    err << "failed to connect database: " << pool.error().message() << "\n";
    return 1;
  }
  chain::SQLSystemChainEntryStore store(*pool);
  auto results = AppendPrimerEntries(ctx, store, built->Entries);
  // Closed before the outcome is looked at, so the failing and the successful path both release
  // the connections. The results are plain JSON by now and need no connection.
  pool->close();
  if (!results) {
    writePrimerLine(out, primerFailure("SYSTEM_CHAIN_ENTRY_CONFLICT", results.error().message()));
    return 1;
  }
  writePrimerLine(out, primerReport(false, built->Entries, built->SettingsHash, *results));
  return 0;
}

// Status 0 does not mean that a snapshot was made. Config, connection and build failures all end
// in a JSON document with their code and status 0, so a caller must read the output; only flag
// errors and help requests give 2.
int runSystemChainLegacySnapshotCLI(const std::vector<std::string>& args, std::ostream& out,
                                    std::ostream& err) {
  CLI::App app("legacy ledger snapshot", "primer legacy-snapshot");
  app.prefix_command();
  // As with any flag parser here: a flag given twice keeps its last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string envPath = ".env";
  app.add_option("--env", envPath, "path to relay .env file")->capture_default_str();
  if (auto st = parsePrimerFlags(app, args, err)) return *st;

  auto unavailable = [&](std::string_view code, std::string_view message) {
    writePrimerLine(out, chain::legacySnapshotUnavailable(code, message).toJSON());
    return 0;
  };
  auto cfg = frame::LoadConfig(envPath);
  if (!cfg) return unavailable("CONFIG_LOAD_FAILED", cfg.error().message());
  if (!cfg->DB.Configured)
    return unavailable("DB_CONFIG_MISSING", "database config is required for legacy snapshot");
  const auto ctx = platform::Context::background().with_timeout(std::chrono::seconds(15));
  const std::string conn = cfg->DB.ConnString();
  if (auto parsed = platform::db::parse_conn_string(conn); !parsed) {
    return unavailable("DB_CONFIG_INVALID", parsed.error().message());
  }
  auto pool =
      platform::db::Pool::create(conn, toolPoolOptions(cfg->DB, "relay-system-chain-legacy-snapshot"));
  if (!pool) return unavailable("DB_CONNECT_FAILED", pool.error().message());
  auto snapshot = chain::BuildLegacyImportSnapshot(ctx, *pool, chain::systemSettingsBootstrapFromEnv());
  pool->close();
  if (!snapshot) return unavailable("LEGACY_SNAPSHOT_FAILED", snapshot.error().message());
  writePrimerLine(out, snapshot->toJSON());
  return 0;
}

}  // namespace meshd::tools
