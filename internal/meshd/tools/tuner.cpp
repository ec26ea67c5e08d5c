/*
 * Turns fee flags into at most one settings entry on the system chain and reports the state before
 * and after. Raw flag text is normalised into a patch, the patch is compared with the fees in
 * force, and a build result is produced that holds either a ready entry or a no-op. Building only
 * reads the store; the append happens in the command-line function, after the dry-run,
 * confirmation and no-op checks. Fees stay decimal text throughout, so comparisons are text
 * comparisons and depend on the patch being normalised first.
 */
#include "meshd/tools/tuner.h"

#include <chrono>

#include <fmt/format.h>

#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/config.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/tools/cli_flags.h"
#include "meshd/tools/cli_report.h"
#include "platform/db/pool.h"

namespace meshd::tools {

using platform::json::Json;

namespace {

// Kept in alphabetical order, which decides the bad key that systemSettingsFeePatch names when
// several are wrong. Keys outside this list are ignored there and in publicStorageFeeDisplay.
constexpr std::string_view kStorageFeeKeys[] = {"storage_append_per_entry", "storage_lease_block_day",
                                                "storage_read_per_block", "storage_write_per_block"};

Json feeObject(const FeePatch& fees) {
  Json out = Json::object();
  for (const auto& [k, v] : fees) out[k] = v;
  return out;
}

// An absent key and an empty value look the same to callers. Patch values are never empty once
// normalised, so a fee missing from the active settings always counts as a change.
std::string feeOrEmpty(const FeePatch& fees, std::string_view key) {
  auto it = fees.find(key);
  return it == fees.end() ? std::string() : it->second;
}

}  // namespace

// Blank values are left out of the patch, meaning that fee is not to be changed, whereas "0" is a
// real value that sets the fee to zero. The text is never converted to a number, so its length is
// not bounded by an integer type.
platform::Result<FeePatch> systemSettingsFeePatch(const FeePatch& raw) {
  FeePatch patch;
  for (std::string_view key : kStorageFeeKeys) {
    const std::string value(frame::trimSpace(feeOrEmpty(raw, key)));
    if (value.empty()) continue;
    // Runs after trimming, so outer spaces pass but inner ones, signs and decimal points do not: "
    // 10 " is accepted, while "1 0", "+1" and "1.5" fail.
    if (value.find_first_not_of("0123456789") != std::string::npos)
      return platform::fail(platform::ErrorCode::InvalidArgument,
                            fmt::format("{} must be non-negative integer units", key));
    // Leading zeros go so that equal amounts have equal text: "007" becomes "7". A value of zeros
    // only has no other digit to start from and becomes "0".
    const size_t first = value.find_first_not_of('0');
    patch[std::string(key)] = first == std::string::npos ? "0" : value.substr(first);
  }
  return patch;
}

// Accepts fees stored as strings or as number text and trims both, without stripping leading
// zeros. If "fees" is not an object the map is empty, so every patched fee then counts as new.
FeePatch activeFeeStringMap(const Json& activeSettings) {
  FeePatch out;
  const Json& fees = frame::member(activeSettings, "fees");
  if (!fees.is_object()) return out;
  for (const auto& [k, v] : fees.as_object()) {
    if (v.is_string()) {
      out[k] = std::string(frame::trimSpace(v.as_string()));
    } else if (v.is_number_text()) {
      out[k] = std::string(frame::trimSpace(v.as_number_text()));
    } else {
      // The key is kept with empty text, which differs from any normalised patch value and is
      // skipped by the display.
      out[k] = "";
    }
  }
  return out;
}

// Reads the store but never writes to it, so a dry run and a real run share this path. The result
// has an entry exactly when NoOp is false.
platform::Result<TunerBuild> buildTunerUpdate(const platform::Context& ctx,
                                              chain::SystemChainEntryAppendStore& store,
                                              const FeePatch& patch, const std::string& reason,
                                              int64_t buildTime,
                                              const chain::systemSettingsBootstrap& bootstrap) {
  // A time below 1 means now. The same value is then used for reading the state, listing entries
  // and stamping the new entry, so they all refer to one moment.
  if (buildTime < 1) buildTime = frame::unixNow();
  auto state = chain::systemSettingsStateFromStore(ctx, store, buildTime, bootstrap);
  if (!state) return std::unexpected(std::move(state.error()));
  TunerBuild b;
  b.Before = std::move(*state);
  b.PreviousActiveFees = activeFeeStringMap(b.Before.ActiveSettings);
  b.DesiredFees = patch;
  // Starts true and is cleared by the first difference, so an empty patch would also count as a
  // no-op; the command line refuses one earlier.
  b.NoOp = true;
  for (const auto& [k, v] : patch)
    if (feeOrEmpty(b.PreviousActiveFees, k) != v) b.NoOp = false;
  if (b.NoOp) {
    // Nothing will be appended, so the values after equal those before, and the chain listing and
    // revision lookup are not needed.
    b.SettingsHashAfter = b.Before.SettingsHash;
    b.SettingsRevisionAfter = b.Before.SettingsRevision;
    return b;
  }
  std::string chainID(frame::trimSpace(b.Before.SystemRootBlockID));
  // Without a root block id in the state, the entry goes to the default chain.
  if (chainID.empty()) chainID = std::string(kTunerDefaultChainID);
  auto entries = store.ListEntries(ctx, chain::SystemChainQuery{chainID, {}, buildTime});
  if (!entries) return std::unexpected(std::move(entries.error()).wrap("list system chain entries"));
  // The new entry links to the last one listed. On an empty chain prev stays unset, which marks
  // the first entry.
  std::optional<std::string> prev;
  if (!entries->empty()) prev = entries->back().EntryHash;
  auto revision = store.NextRevision(ctx, chainID);
  if (!revision) return std::unexpected(std::move(revision.error()).wrap("next system chain revision"));
  // The whole patch goes into the payload, including fees that already have the wanted value; fees
  // not in the patch are absent and keep their active value through the merge.
  const Json fees = feeObject(patch);
  const Json payload = Json::obj(
      {{"reason", std::string(frame::trimSpace(reason))}, {"settings", Json::obj({{"fees", fees}})}});
  auto entry = chain::BuildSystemChainEntry(chainID, "SETTINGS_UPDATE", *revision, payload, prev, buildTime,
                                            buildTime, std::nullopt, std::nullopt, "active");
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Predicts the settings hash by merging the patch over the active settings, so a dry run can
  // show it before anything is appended.
  auto hash =
      frame::canonicalHash(chain::mergeSettings(b.Before.ActiveSettings, Json::obj({{"fees", fees}})));
  if (!hash) return std::unexpected(std::move(hash.error()));
  b.SettingsHashAfter = *hash;
  b.SettingsRevisionAfter = entry->Revision;
  b.Entry = std::move(*entry);
  return b;
}

// Uses the desired fee where there is one and the active fee otherwise; a fee with neither is
// omitted. With nine decimals, 1000 units show as "0.000001000" and 2500000000 as "2.500000000".
Json publicStorageFeeDisplay(const TunerBuild& build) {
  Json out = Json::object();
  for (std::string_view key : kStorageFeeKeys) {
    std::string units = feeOrEmpty(build.DesiredFees, key);
    if (units.empty()) units = feeOrEmpty(build.PreviousActiveFees, key);
    if (units.empty()) continue;
    out[key] = frame::formatUnitsToDecimal9(units);
  }
  return out;
}

Json tunerReport(bool dryRun, bool inserted, const TunerBuild& b) {
  Json out = Json::obj({{"ok", true},
                        {"dry_run", dryRun},
                        {"inserted", inserted},
                        {"no_op", b.NoOp},
                        {"source_before", b.Before.Source},
                        {"settings_revision_before", b.Before.SettingsRevision},
                        {"settings_revision_after", b.SettingsRevisionAfter},
                        {"settings_hash_before", b.Before.SettingsHash},
                        {"settings_hash_after", b.SettingsHashAfter},
                        {"desired_fee_units", feeObject(b.DesiredFees)},
                        {"previous_active_fee_units", feeObject(b.PreviousActiveFees)},
                        {"public_storage_fee_qor_display", publicStorageFeeDisplay(b)}});
  // The entry fields are absent for a no-op, so a reader of the report must not expect them
  // whenever ok is true.
  if (b.Entry) {
    out["entry_id"] = b.Entry->EntryID;
    out["entry_hash"] = b.Entry->EntryHash;
    out["payload_hash"] = b.Entry->PayloadHash;
    out["revision"] = b.Entry->Revision;
  }
  return out;
}

// Returns 0 for a write, a dry run or a no-op; 2 when the input, database config or confirmation
// is missing or wrong; and 1 when loading, connecting, building, appending or re-reading fails.
int RunTunerCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string envPath = ".env", reason = "storage_fee_baseline";
  bool dryRun = false, confirmed = false;
  FeePatch raw;
  // Each key exists before the flags take pointers to the values. Map elements do not move on
  // later insertions, so those pointers stay valid through parsing.
  for (std::string_view key : kStorageFeeKeys) raw[std::string(key)] = "";
  FlagSet flags("tuner", &err);
  flags.Text("env", &envPath, "path to relay .env file");
  flags.Switch("dry-run", &dryRun, "build settings update without writing to database");
  flags.Switch("confirm-live-settings-update", &confirmed, "explicitly confirm live settings update");
  flags.Text("reason", &reason, "operator reason stored in the System Chain payload");
  flags.Text("storage-read-per-block-units", &raw["storage_read_per_block"],
             "storage read fee in integer QOR units");
  flags.Text("storage-write-per-block-units", &raw["storage_write_per_block"],
             "storage write fee in integer QOR units");
  flags.Text("storage-append-per-entry-units", &raw["storage_append_per_entry"],
             "storage append fee in integer QOR units");
  flags.Text("storage-lease-block-day-units", &raw["storage_lease_block_day"],
             "storage lease fee per block/day in integer QOR units");
  if (auto st = flags.Parse(args); !st) return 2;

  auto patch = systemSettingsFeePatch(raw);
  if (!patch) {
    writeCLIError(out, "tuner_invalid_fee", patch.error());
    return 2;
  }
  if (patch->empty()) {
    writeCLIError(out, "tuner_empty_patch", "at least one fee value is required");
    return 2;
  }
  auto cfg = frame::LoadConfig(envPath);
  if (!cfg) {
    err << "failed to load config: " << cfg.error().message() << "\n";
    return 1;
  }
  if (!cfg->DB.Configured) {
    writeCLIPayload(out, Json::obj({{"ok", false},
                                    {"error_code", "DB_CONFIG_MISSING"},
                                    {"message", "database config is required for tuner"}}));
    return 2;
  }
  const platform::Context ctx = platform::Context().with_timeout(std::chrono::seconds(10));
  platform::db::PoolOptions po;
  po.max_conns = 2;
  po.min_conns = 0;
  po.application_name = "relay-tuner";
  if (!frame::trimSpace(cfg->DB.Schema).empty())
    po.search_path = std::string(frame::trimSpace(cfg->DB.Schema));
  auto pool = platform::db::Pool::create(cfg->DB.ConnString(), std::move(po));
  if (!pool) {
    err << "failed to parse database config: " << pool.error().message() << "\n";
    return 1;
  }
  // Closes the pool on every return path below. It is declared after the pool and before the
  // store, so on exit the store is destroyed first, then the pool is closed, then destroyed.
  struct PoolCloser {
    platform::db::Pool& pool;
    ~PoolCloser() { pool.close(); }
  } poolCloser{*pool};
  chain::SQLSystemChainEntryStore store(*pool);

  auto built =
      buildTunerUpdate(ctx, store, *patch, reason, frame::unixNow(), chain::systemSettingsBootstrapFromEnv());
  if (!built) {
    writeCLIError(out, "tuner_build_failed", built.error());
    return 1;
  }
  // Comes before the confirmation check, so a rehearsal needs neither the flag nor the environment
  // variable.
  if (dryRun) {
    writeCLIPayload(out, tunerReport(true, false, *built));
    return 0;
  }
  // Either the flag or the variable set to exactly "1" is enough. The check precedes the no-op
  // test, so an unconfirmed run returns 2 even when nothing would change.
  if (!confirmed && frame::lookupEnv(std::string(kTunerConfirmEnv)).value_or("") != "1") {
    writeCLIPayload(out, Json::obj({{"ok", false},
                                    {"error_code", "TUNER_CONFIRMATION_NEEDED"},
                                    {"message",
                                     "settings update requires --confirm-live-settings-update or "
                                     "ORVEK_CONFIRM_LIVE_SETTINGS_UPDATE=1"}}));
    return 2;
  }
  if (built->NoOp) {
    writeCLIPayload(out, tunerReport(false, false, *built));
    return 0;
  }
  // The entry is present here, because a build without one is a no-op and has already returned.
  auto inserted = store.AppendEntry(ctx, *built->Entry);
  if (!inserted) {
    writeCLIError(out, "tuner_insert_failed", inserted.error());
    return 1;
  }
  // The state is read back from the chain, and its hash and revision replace the predicted ones,
  // so the final report shows what is in force after the append. A failure here is reported as a
  // verify error although the append call has already succeeded.
  auto after = chain::systemSettingsStateFromStore(ctx, store, frame::unixNow(),
                                                   chain::systemSettingsBootstrapFromEnv());
  if (!after) {
    writeCLIError(out, "tuner_verify_failed", after.error());
    return 1;
  }
  built->SettingsHashAfter = after->SettingsHash;
  built->SettingsRevisionAfter = after->SettingsRevision;
  writeCLIPayload(out, tunerReport(false, *inserted, *built));
  return 0;
}

}  // namespace meshd::tools
