/*
 * Builds the node's settings dictionary from built-in defaults and environment inputs, then uses
 * it as it stands or overlays it with entries from the system chain. Both routes start from
 * defaultSystemSettingsMap and hash the finished dictionary, so the hash covers exactly what ends
 * up in ActiveSettings. On the chain route order matters: the snapshot is merged first and the
 * later updates follow, since each merge overwrites what came before. networkSystemState picks the
 * route by the configured source and then applies the operator's expectations to the result.
 */
#include "meshd/chain/settings.h"

#include <algorithm>
#include <chrono>

#include "meshd/chain/state.h"
#include "meshd/frame/app.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"

namespace meshd::chain {

using platform::ErrorCode;
using platform::Result;

namespace {

constexpr std::string_view kDefaultNetworkID = "orvek-mainnet";
// Doubles as the chain id for store queries when none is configured, so changing it points such
// nodes at another chain's entries.
constexpr std::string_view kDefaultRootBlockID = "fff0000000000000";

// Unset and empty both become nullopt, which turns into null in the settings JSON and so takes
// part in the settings hash.
std::optional<std::string> envOptionalString(const std::string& key) {
  std::string v = frame::envString(key, "");
  if (v.empty()) return std::nullopt;
  return v;
}

// Uses the first of the two variables that is not blank; their lists are never joined. Items are
// trimmed and blank ones dropped, while order and duplicates stay: "a, ,  b ,a" gives a, b, a. A
// primary of "," is not blank, so it is chosen and gives an empty list without a look at the
// fallback.
std::vector<std::string> envWalletList(const std::string& primary, const std::string& fallback) {
  std::string raw;
  for (const auto& key : {primary, fallback}) {
    auto v = frame::lookupEnv(key);
    if (v && !frame::trimSpace(*v).empty()) {
      raw = *v;
      break;
    }
  }
  std::vector<std::string> out;
  // rest and item are views into raw, so raw must not change during the loop; out receives its own
  // copies.
  std::string_view rest = raw;
  while (!raw.empty()) {
    size_t comma = rest.find(',');
    // Without a further comma, comma is npos and substr takes the whole remainder, so the last
    // item needs no case of its own.
    std::string_view item = frame::trimSpace(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

using frame::optionalText;

Json pairsToObject(const std::vector<std::pair<std::string, int64_t>>& items) {
  Json out = Json::object();
  for (const auto& [k, v] : items) out[k] = v;
  return out;
}
Json pairsToObject(const std::vector<std::pair<std::string, std::string>>& items) {
  Json out = Json::object();
  for (const auto& [k, v] : items) out[k] = v;
  return out;
}

// The text at dict[section][key], or nothing when it is no text.
std::optional<std::string> sectionText(const Json& dict, std::string_view section, std::string_view key) {
  const Json* s = dict.find(section);
  if (!s) return std::nullopt;
  const Json* v = s->find(key);
  // A JSON null, such as an absent genesis_entry_hash, also gives nullopt, so absence survives the
  // trip through the dictionary.
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

using frame::unixNow;

// Takes the code first although SystemStateFailure lists the message first. Both are strings, so a
// swap would still compile.
SystemStateFailure stateError(std::string code, std::string message) {
  return SystemStateFailure{std::move(message), std::move(code)};
}

}  // namespace

// The revision is not range-checked here; the two functions that build a state raise anything
// below 1 to 1.
systemSettingsBootstrap systemSettingsBootstrapFromEnv() {
  systemSettingsBootstrap in;
  in.NetworkID = frame::envString("NETWORK_ID", kDefaultNetworkID);
  in.SystemRootBlockID = frame::envString("NETWORK_SYSTEM_ROOT_BLOCK_ID", kDefaultRootBlockID);
  in.GenesisEntryHash = envOptionalString("NETWORK_SYSTEM_GENESIS_ENTRY_HASH");
  in.SettingsRevision = frame::envInt("NETWORK_SYSTEM_SETTINGS_REVISION", 1);
  in.DevFundWallets = envWalletList("DEV_FUND_WALLET_IDS", "DEV_FUND_WALLET_ID");
  in.PenaltyWallet = envOptionalString("PENALTY_WALLET_ID");
  in.StorageLeaseEscrowWallet = envOptionalString("STORAGE_LEASE_ESCROW_WALLET_ID");
  return in;
}

systemSettings defaultSystemSettings(const systemSettingsBootstrap& in) {
  systemSettings s;
  // A blank id in the struct falls back to the built-in one, so neither id can end up empty,
  // whoever filled the struct.
  std::string network(frame::trimSpace(in.NetworkID));
  std::string root(frame::trimSpace(in.SystemRootBlockID));
  s.Network.NetworkID = network.empty() ? std::string(kDefaultNetworkID) : network;
  s.Network.SystemRootBlockID = root.empty() ? std::string(kDefaultRootBlockID) : root;
  s.Network.GenesisEntryHash = in.GenesisEntryHash;
  // Amounts are decimal texts and enter the settings hash as written, so changing one changes the
  // hash of the defaults.
  s.Fees = {
      {"storage_read_per_block", "1000"},
      {"storage_write_per_block", "10000"},
      {"storage_append_per_entry", "10000"},
      {"storage_lease_block_day", "1000"},
      {"wallet_transfer_fee", "0"},
      {"relay_join_fee", "100000000000000"},
      {"storage_join_fee", "100000000000000"},
      {"service_join_fee", "10000000000000"},
      {"vote_acceleration_day_price", "200000000000"},
  };
  s.Wallets.DevFundWallets = in.DevFundWallets;
  s.Wallets.PenaltyWallet = in.PenaltyWallet;
  s.Wallets.StorageLeaseEscrowWallet = in.StorageLeaseEscrowWallet;
  auto& g = s.Governance;
  // The weights add up to one million, the whole in parts per million: 225000 + 225000 + 450000 +
  // 100000. To keep that sum, a change to one needs a matching change in another.
  g.GroupWeightsPPM = {{"relay", 225000}, {"storage", 225000}, {"wallet", 450000}, {"service", 100000}};
  // In parts per million: 500001 lies just above one half, 666667 just above two thirds and 700001
  // just above seven tenths, while 600000 is exactly six tenths.
  g.ThresholdsPPM = {
      {"default_simple_majority", 500001},
      {"settings_update", 500001},
      {"node_approve", 500001},
      {"service_approve", 500001},
      {"block_delete_or_blocklist", 500001},
      {"emergency_ratification", 500001},
      {"wallet_action_block", 600000},
      {"token_mint", 666667},
      {"dev_fund_wallet_change", 700001},
  };
  // This is one millionth for each group, the smallest step above zero in this unit, not a whole.
  g.QuorumPPM = {{"relay", 1}, {"storage", 1}, {"wallet", 1}, {"service", 1}};
  g.VoteDeposits = {
      {"settings_update", "100000000000"},
      {"node_approve", "0"},
      {"service_approve", "0"},
      {"token_mint", "1000000000000"},
      {"block_delete_or_blocklist", "10000000000"},
      {"wallet_action_block", "25000000000"},
      {"dev_fund_wallet_change", "5000000000000"},
      {"emergency_ratification", "0"},
  };
  g.MinWalletCastPowerUnits = "10000000000000";
  return s;
}

Json systemSettings::toJSON() const {
  // Stays null unless there are wallets. Null and an empty array hash differently, so writing []
  // here would change the hash of the defaults.
  Json devFund;
  if (!Wallets.DevFundWallets.empty()) {
    devFund = Json::array();
    for (const auto& w : Wallets.DevFundWallets) devFund.push_back(w);
  }
  return Json::rec({
      {"network", Json::rec({{"network_id", Network.NetworkID},
                             {"system_root_block_id", Network.SystemRootBlockID},
                             {"genesis_entry_hash", optionalText(Network.GenesisEntryHash)}})},
      {"qor", Json::rec({{"internal_decimals", QOR.InternalDecimals},
                         {"public_transfer_decimals", QOR.PublicTransferDecimals},
                         {"public_transfer_quantum_units", QOR.PublicTransferQuantumUnits}})},
      {"fees", pairsToObject(Fees)},
      {"wallets",
       Json::rec({{"dev_fund_wallets", devFund},
                  {"penalty_wallet", optionalText(Wallets.PenaltyWallet)},
                  {"storage_lease_escrow_wallet", optionalText(Wallets.StorageLeaseEscrowWallet)}})},
      {"governance",
       Json::rec({{"group_weights_ppm", pairsToObject(Governance.GroupWeightsPPM)},
                  {"thresholds_ppm", pairsToObject(Governance.ThresholdsPPM)},
                  {"quorum_ppm", pairsToObject(Governance.QuorumPPM)},
                  {"vote_deposits", pairsToObject(Governance.VoteDeposits)},
                  {"min_wallet_cast_power_units", Governance.MinWalletCastPowerUnits},
                  {"uptime_decay", Json::obj({{"half_life_days", Governance.UptimeHalfLifeDays}})}})},
  });
}

// Both routes start from this result, so with equal inputs and an empty chain they reach the same
// hash.
Result<Json> defaultSystemSettingsMap(const systemSettingsBootstrap& in) {
  return frame::jsonRoundTrip(defaultSystemSettings(in).toJSON());
}

Json systemSettingsState::toJSON() const {
  Json out = Json::record();
  out.set("status", Status);
  out.set("source", Source);
  out.set("network_id", NetworkID);
  out.set("system_root_block_id", SystemRootBlockID);
  out.set("genesis_entry_hash", optionalText(GenesisEntryHash));
  out.set("settings_revision", SettingsRevision);
  out.set("settings_hash", SettingsHash);
  if (!SourceProposalID.empty()) out.set("source_proposal_id", SourceProposalID);
  if (!EffectiveAt.empty()) out.set("effective_at", EffectiveAt);
  out.set("active_settings", ActiveSettings);
  if (Repository) out.set("repository", Repository->toJSON());
  return out;
}

// Recurses only where both sides hold dictionaries: {"b":{"c":1,"d":2}} with {"b":{"d":3}} gives
// {"b":{"c":1,"d":3}}. A null in the patch is stored as null, so a patch can blank a key but not
// remove it, and lists are replaced whole, not joined.
Json mergeSettings(const Json& base, const Json& patch) {
  Json out = frame::cloneMap(base);
  if (!patch.is_object()) return out;
  for (const auto& [key, value] : patch.as_object()) {
    // Indexing a key that base lacks creates the slot; it is no dictionary yet, so the value is
    // copied in below.
    Json& slot = out[key];
    if (slot.is_object() && value.is_object()) {
      slot = mergeSettings(slot, value);
    } else {
      slot = frame::cloneValue(value);
    }
  }
  return out;
}

Result<Json> settingsPatchFromEntry(const SystemChainEntry& entry) {
  const Json* settings = entry.Payload.find("settings");
  Json patch = settings && settings->is_object() ? *settings : entry.Payload;
  // The text itself is thrown away; the call is a check. Without it, a value that has no canonical
  // form could pass unnoticed when a later patch overwrites it before the final hash.
  if (auto text = frame::canonicalJSON(patch); !text) return platform::fail(std::move(text.error()));
  return patch;
}

systemRepositoryInfo repositoryInfoForStore(const SystemChainEntryStore& store) {
  if (auto info = store.RepositoryInfo()) return *info;
  return systemRepositoryInfo{"unknown", true, std::nullopt};
}

Result<systemSettingsState> bootstrapSystemSettingsState(const systemSettingsBootstrap& in) {
  auto settings = defaultSystemSettingsMap(in);
  if (!settings) return platform::fail(std::move(settings.error()));
  systemSettingsState st;
  st.Status = "bootstrap";
  st.Source = "bootstrap_defaults";
  // The identity fields are read back from the finished dictionary and not from the inputs, so
  // they carry the trimmed and defaulted values.
  st.NetworkID = sectionText(*settings, "network", "network_id").value_or("");
  st.SystemRootBlockID = sectionText(*settings, "network", "system_root_block_id").value_or("");
  st.GenesisEntryHash = sectionText(*settings, "network", "genesis_entry_hash");
  st.SettingsRevision = std::max<int64_t>(in.SettingsRevision, 1);
  // Has to come before the move into ActiveSettings below, which leaves the local dictionary
  // without its content.
  auto hash = frame::canonicalHash(*settings);
  if (!hash) return platform::fail(std::move(hash.error()));
  st.SettingsHash = std::move(*hash);
  st.ActiveSettings = std::move(*settings);
  st.Repository = systemRepositoryInfo{"bootstrap", true, 0};
  return st;
}

Result<systemSettingsState> systemSettingsStateFromStore(const platform::Context& ctx,
                                                         SystemChainEntryStore& store, int64_t atUnix,
                                                         const systemSettingsBootstrap& in) {
  // Fixed once so that the three queries below look at the same moment.
  int64_t cut = atUnix < 1 ? unixNow() : atUnix;
  auto defaults = defaultSystemSettingsMap(in);
  if (!defaults) return platform::fail(std::move(defaults.error()));
  Json settings = std::move(*defaults);
  // Taken before any merge: a patch that changes system_root_block_id shows in the result but does
  // not redirect the queries.
  std::string chainID = sectionText(settings, "network", "system_root_block_id").value_or("");
  std::optional<std::string> genesisHash = sectionText(settings, "network", "genesis_entry_hash");

  systemSettingsState st;
  st.Status = "bootstrap";
  st.Source = "system_chain_entries_empty_fallback";
  int64_t count = 0;
  // Runs for whichever kind of entry is found, so a genesis entry alone makes the state active.
  auto markActive = [&] {
    st.Status = "active";
    st.Source = "system_chain_entries";
  };

  auto genesis = store.ListEntries(ctx, SystemChainQuery{chainID, {"NETWORK_GENESIS"}, cut});
  if (!genesis) return platform::fail(std::move(genesis.error()));
  count = static_cast<int64_t>(genesis->size());
  if (!genesis->empty()) {
    // With several genesis entries the last in the store's order wins. The entry's own hash
    // counts, not one named in its payload, and a blank one leaves the configured value in place.
    const std::string& h = genesis->back().EntryHash;
    if (!frame::trimSpace(h).empty()) genesisHash = h;
    markActive();
  }

  int64_t baseRevision = 0;
  auto snapshot = store.GetLatestSnapshot(ctx, chainID, cut);
  if (!snapshot) return platform::fail(std::move(snapshot.error()));
  if (*snapshot) {
    auto patch = settingsPatchFromEntry(**snapshot);
    if (!patch) return platform::fail(std::move(patch.error()));
    // The snapshot is laid over the defaults, so keys it leaves out keep their default values.
    settings = mergeSettings(settings, *patch);
    baseRevision = (*snapshot)->Revision;
    ++count;
    markActive();
  }
  // The configured revision can raise the reported number but does not decide which updates apply.
  // With a snapshot at 5, an update at 6 and 9 configured, the update is still merged and 9 is
  // reported.
  int64_t revision = std::max(baseRevision, std::max<int64_t>(in.SettingsRevision, 1));

  auto updates = store.ListEntries(ctx, SystemChainQuery{chainID, {"SETTINGS_UPDATE"}, cut});
  if (!updates) return platform::fail(std::move(updates.error()));
  // In merging the last patch wins, so the updates are put in order here instead of relying on the
  // query.
  sortSystemChainEntries(*updates);
  for (const auto& u : *updates) {
    // Updates up to the snapshot's revision count as covered by it, even if the snapshot lacks
    // their keys: with a snapshot at 5, revisions 3 and 4 are skipped and 6 is merged.
    if (u.Revision <= baseRevision) continue;
    auto patch = settingsPatchFromEntry(u);
    if (!patch) return platform::fail(std::move(patch.error()));
    settings = mergeSettings(settings, *patch);
    revision = std::max(revision, u.Revision);
    // A text or a whole number is accepted in either number form, so 12 becomes "12". An update
    // without a usable id leaves the earlier one standing, so SourceProposalID may stem from an
    // update before the last one merged.
    if (const Json* vote = u.Payload.find("vote_id")) {
      std::string id;
      if (vote->is_string()) id = vote->as_string();
      if (vote->is_number_text()) id = vote->as_number_text();
      if (vote->is_int()) id = std::to_string(vote->as_int());
      id = std::string(frame::trimSpace(id));
      if (!id.empty()) st.SourceProposalID = id;
    }
    if (u.EffectiveFrom) st.EffectiveAt = frame::unixRFC3339(*u.EffectiveFrom);
    ++count;
    markActive();
  }

  auto hash = frame::canonicalHash(settings);
  if (!hash) return platform::fail(std::move(hash.error()));
  st.SettingsHash = std::move(*hash);
  st.SettingsRevision = revision;
  st.Repository = repositoryInfoForStore(store);
  // Sets the count to the genesis entries, the snapshot if there is one, and the updates actually
  // merged.
  st.Repository->EntryCount = count;
  st.NetworkID = sectionText(settings, "network", "network_id").value_or("");
  st.SystemRootBlockID = sectionText(settings, "network", "system_root_block_id").value_or("");
  // Comes from the genesis entry or the inputs, so it may differ from network.genesis_entry_hash
  // in ActiveSettings.
  st.GenesisEntryHash = genesisHash;
  st.ActiveSettings = std::move(settings);
  return st;
}

std::optional<SystemStateFailure> validateSystemChainStateExpectations(const frame::SystemChainConfig& cfg,
                                                                       const systemSettingsState& state) {
  // The empty-chain fallback source fails here too, so RequireDB demands that at least one entry
  // was found, not just a reachable database.
  if (cfg.RequireDB && state.Source != "system_chain_entries") {
    return stateError("SYSTEM_CHAIN_DB_EMPTY",
                      "system chain db source is required but active source is " + state.Source);
  }
  if (!cfg.ExpectSource.empty() && cfg.ExpectSource != state.Source) {
    return stateError("SYSTEM_CHAIN_EXPECT_SOURCE_MISMATCH",
                      "expected system source " + cfg.ExpectSource + ", got " + state.Source);
  }
  // Once a genesis hash is expected, an absent one counts as a mismatch.
  if (!cfg.ExpectGenesisHash.empty() &&
      (!state.GenesisEntryHash || *state.GenesisEntryHash != cfg.ExpectGenesisHash)) {
    return stateError(
        "SYSTEM_CHAIN_EXPECT_GENESIS_HASH_MISMATCH",
        "system chain genesis_entry_hash does not match RELAY_SYSTEM_CHAIN_EXPECT_GENESIS_HASH");
  }
  if (!cfg.ExpectSettingsHash.empty() && cfg.ExpectSettingsHash != state.SettingsHash) {
    return stateError("SYSTEM_CHAIN_EXPECT_SETTINGS_HASH_MISMATCH",
                      "system chain settings_hash does not match RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH");
  }
  return std::nullopt;
}

SystemStateResult networkSystemState(frame::App& app, const platform::Context& ctx) {
  SystemStateResult out;
  systemSettingsBootstrap in = systemSettingsBootstrapFromEnv();
  const std::string& source = app.cfg.SystemChain.Source;
  // A starting value only; both routes that reach the check below replace it.
  Result<systemSettingsState> state = platform::fail(ErrorCode::Internal, "");
  if (source.empty() || source == "bootstrap") {
    state = bootstrapSystemSettingsState(in);
  } else if (source == "db") {
    SystemChainEntryStore* store = app.chain ? app.chain->systemChainStore.get() : nullptr;
    // Declared outside the if below because store points into it until the resolution is done.
    std::optional<SQLSystemChainEntryStore> onTheSpot;
    if (!store && app.hotPool()) store = &onTheSpot.emplace(*app.hotPool());
    if (!store) {
      out.error = stateError("SYSTEM_CHAIN_DB_REQUIRED_MISSING",
                             "system chain db source requires configured database");
      return out;
    }
    state = systemSettingsStateFromStore(ctx, *store, unixNow(), in);
  } else {
    out.error = SystemStateFailure{"unsupported system chain source", ""};
    return out;
  }
  if (!state) {
    out.error = SystemStateFailure{state.error().message(), ""};
    return out;
  }
  // Has to run before the move below. The state is returned even when an expectation fails, so
  // callers must look at error as well as state.
  out.error = validateSystemChainStateExpectations(app.cfg.SystemChain, *state);
  out.state = std::move(*state);
  return out;
}

}  // namespace meshd::chain
