/*
 * Builds one JSON document that sums up the state of the network from several independent stores.
 * The system settings state is the one hard requirement: without it the request ends with a 500
 * before any other section is read. The remaining sections are then read one after another under a
 * shared deadline, each starting from a full set of default fields and overwriting them with what
 * it could read. A section reports its own failure through "ok" and "error_code", and the handler
 * joins those flags into the document's overall "ok".
 */
#include "meshd/registry/lifecycle/overview.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "meshd/availability/reward_store.h"
#include "meshd/availability/summaries.h"
#include "meshd/chain/legacy_snapshot.h"
#include "meshd/chain/routes.h"
#include "meshd/chain/settings.h"
#include "meshd/frame/coercion.h"
#include "meshd/governance/repository.h"
#include "meshd/governance/routes.h"
#include "meshd/registry/lifecycle/mutation.h"
#include "meshd/registry/lifecycle/node_join.h"

namespace meshd::registry {

using platform::json::Json;

namespace {

// Requests carry no deadline of their own; this one bounds the whole document.
constexpr auto kOverviewTimeout = std::chrono::seconds(30);
// The totals further down are the sizes of lists read with these limits, not separate counts, so
// raising or lowering a limit can change the reported figures.
constexpr int64_t kNodeLimit = 500;
constexpr int64_t kServiceLimit = 500;
constexpr int64_t kTombstoneLimit = 20;
constexpr size_t kLatestTombstones = 5;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The other fields stay as they were, so a failed section still has its full shape, with defaults
// where nothing was read.
void failSection(Json& section, std::string_view code) {
  section["ok"] = false;
  section["error_code"] = code;
}

// An "ok" that is not a boolean counts as false, so a new section must set a real true to keep the
// whole document ok.
bool sectionOK(const Json& section) {
  const Json& ok = frame::member(section, "ok");
  return ok.is_bool() && ok.as_bool();
}

// A missing repository and one with an empty type both show as "missing". An absent genesis hash
// becomes a default-built Json value rather than an empty string, so the two can be told apart.
Json systemSection(const chain::systemSettingsState& state) {
  std::string repositoryType = state.Repository ? state.Repository->Type : "";
  if (repositoryType.empty()) repositoryType = "missing";
  return Json::obj({{"source", state.Source},
                    {"status", state.Status},
                    {"repository_type", repositoryType},
                    {"genesis_entry_hash", state.GenesisEntryHash ? Json(*state.GenesisEntryHash) : Json()},
                    {"settings_hash", state.SettingsHash},
                    {"settings_revision", state.SettingsRevision}});
}

// BlockFutureInteraction is left out of the summary; it shows up only through the
// blocklisted_targets count.
Json tombstoneSummary(const NetworkBlocklistTombstone& t) {
  return Json::obj({{"tombstone_id", t.TombstoneID},
                    {"target_type", t.TargetType},
                    {"target_id", t.TargetID},
                    {"action", t.Action},
                    {"reason_code", t.ReasonCode},
                    {"status", t.Status},
                    {"created_at", t.CreatedAt}});
}

}  // namespace

Json networkOverviewGovernance(frame::App& app, const platform::Context& ctx) {
  Json meta = governance::governanceReadMeta(app, ctx);
  Json section = Json::obj({{"ok", true},
                            {"votes_total", 0},
                            {"votes_open", 0},
                            {"votes_finalized", 0},
                            {"mutation_mode", frame::member(meta, "mutation_mode")},
                            {"verification_status", frame::member(meta, "verification_status")},
                            {"settlement_status", frame::member(meta, "settlement_status")},
                            {"source", "system_chain_entries_unavailable"}});
  auto repo = governance::governanceRepository(app);
  // Having no repository is not a failure: the section stays ok with zero counts, and "source"
  // tells the reader that nothing was read.
  if (!repo) return section;
  auto votes = repo->ListVotes(ctx);
  if (!votes) {
    failSection(section, "GOVERNANCE_READ_FAILED");
    return section;
  }
  int64_t open = 0;
  // A vote is open only while it has no final result and its status is "open"; every other vote
  // falls into votes_finalized by subtraction. With 10 votes, 3 of them marked open but one of
  // those already holding a final result, the section shows 2 open and 8 finalized.
  for (const auto& v : *votes) {
    if (!v.FinalResult && v.Status == "open") ++open;
  }
  const auto total = static_cast<int64_t>(votes->size());
  section["source"] = "system_chain_entries";
  section["votes_total"] = total;
  section["votes_open"] = open;
  section["votes_finalized"] = total - open;
  return section;
}

Json networkOverviewRegistry(frame::App& app, const platform::Context& ctx) {
  Json registry = Json::obj({{"ok", true},
                             {"source", "network_registry_unavailable"},
                             {"nodes_total", 0},
                             {"relay_nodes", 0},
                             {"storage_nodes", 0},
                             {"services_total", 0},
                             {"active_nodes", 0},
                             {"pending_nodes", 0},
                             {"blocked_nodes", 0},
                             {"mutation_mode", registryMutationMode()}});
  Json blocklist = Json::obj({{"ok", true},
                              {"source", "network_registry_unavailable"},
                              {"active_tombstones", 0},
                              {"blocklisted_targets", 0},
                              {"latest", Json::array()}});
  // Without a store both sections go out with their defaults and stay ok, as in the governance
  // section.
  auto store = networkRegistryStore(app);
  if (!store) return Json::obj({{"registry", std::move(registry)}, {"blocklist", std::move(blocklist)}});

  // A failed list leaves the later ones to run; a registry "ok" once false stays false.
  if (auto nodes = store->ListNodes(ctx, {.Limit = kNodeLimit}); !nodes) {
    failSection(registry, "REGISTRY_READ_FAILED");
  } else {
    int64_t relay = 0, storage = 0, active = 0, pending = 0, blocked = 0;
    // Type and status are counted independently, so one node can add to both a type count and a
    // status count. Pending gathers three statuses. A status such as "draining" raises nodes_total
    // alone, so active, pending and blocked need not add up to the total.
    for (const auto& n : *nodes) {
      if (n.NodeType == "relay") ++relay;
      if (n.NodeType == "storage") ++storage;
      if (n.Status == "active") ++active;
      if (n.Status == "blocked") ++blocked;
      if (n.Status == "pending" || n.Status == "approval_pending" || n.Status == "challenge_verified")
        ++pending;
    }
    registry["source"] = "network_registry_sql";
    registry["nodes_total"] = static_cast<int64_t>(nodes->size());
    registry["relay_nodes"] = relay;
    registry["storage_nodes"] = storage;
    registry["active_nodes"] = active;
    registry["pending_nodes"] = pending;
    registry["blocked_nodes"] = blocked;
  }
  // Success sets "source" but does not touch "ok". If the node list failed and this one succeeds,
  // the section shows the SQL source and a real services_total beside ok false and zero node
  // counts.
  if (auto services = store->ListServices(ctx, {.Limit = kServiceLimit}); !services) {
    failSection(registry, "REGISTRY_READ_FAILED");
  } else {
    registry["source"] = "network_registry_sql";
    registry["services_total"] = static_cast<int64_t>(services->size());
  }
  // A failure here marks the blocklist alone; the registry section keeps its own result.
  if (auto tombstones = store->ListTombstones(ctx, {.Limit = kTombstoneLimit}); !tombstones) {
    failSection(blocklist, "REGISTRY_READ_FAILED");
  } else {
    // The set holds each type and id pair once, so two blocking tombstones on the same target
    // count as one target but as two in active_tombstones. Tombstones that do not block future
    // interaction are left out of the set yet can still appear in "latest".
    std::set<std::pair<std::string, std::string>> targets;
    Json latest = Json::array();
    for (const auto& t : *tombstones) {
      if (t.BlockFutureInteraction) targets.emplace(t.TargetType, t.TargetID);
      // Takes the first five in the order the store returned them; nothing is sorted here, so
      // "latest" rests on that order.
      if (latest.size() < kLatestTombstones) latest.push_back(tombstoneSummary(t));
    }
    blocklist["source"] = "network_registry_sql";
    blocklist["active_tombstones"] = static_cast<int64_t>(tombstones->size());
    blocklist["blocklisted_targets"] = static_cast<int64_t>(targets.size());
    blocklist["latest"] = std::move(latest);
  }
  return Json::obj({{"registry", std::move(registry)}, {"blocklist", std::move(blocklist)}});
}

Json networkOverviewLegacy(frame::App& app, const platform::Context& ctx) {
  // Unlike the other sections, this one starts as not ok and turns ok after both reads succeed. A
  // missing pool therefore makes the whole document not ok.
  Json section = Json::obj({{"ok", false},
                            {"snapshot_status", "source_unavailable"},
                            {"wallet_count", 0},
                            {"total_supply_units", "0"},
                            {"source", "relay-db"}});
  platform::db::Pool* pool = app.hotPool();
  if (!pool) {
    section["error_code"] = "LEGACY_DB_UNAVAILABLE";
    return section;
  }
  auto wallets = chain::readLegacyWalletCount(ctx, *pool);
  if (!wallets) {
    section["error_code"] = "LEGACY_WALLET_COUNT_FAILED";
    return section;
  }
  auto supply = chain::readLegacyTotalSupply(ctx, *pool);
  if (!supply) {
    section["error_code"] = "LEGACY_SUPPLY_FAILED";
    return section;
  }
  // The figures are written together at the end, so a failed supply read does not leave a wallet
  // count standing beside a zero supply.
  section["ok"] = true;
  section["snapshot_status"] = "full";
  section["wallet_count"] = *wallets;
  section["total_supply_units"] = *supply;
  return section;
}

// Each section keeps its defaults without a store and says so when its own
// list failed; the other sections are read all the same.
Json networkOverviewAvailabilityRewards(frame::App& app, const platform::Context& ctx) {
  Json availability = Json::obj({{"ok", true},
                                 {"source", "availability_unavailable"},
                                 {"epochs_total", 0},
                                 {"nodes_tracked", 0},
                                 {"average_score_ppm", 0},
                                 {"status", "ok"}});
  Json rewards = Json::obj({{"ok", true},
                            {"source", "availability_unavailable"},
                            {"epochs_total", 0},
                            {"payout_intents", 0},
                            {"total_pool_units", "0"},
                            {"relay_pool_units", "0"},
                            {"storage_pool_units", "0"},
                            {"settlement_status", "backend_unavailable"}});
  // The two lists fail separately: a failed availability read still lets the rewards be read, and
  // the other way round.
  if (auto store = availability::availabilityStore(app)) {
    if (auto rows = store->ListAvailabilityEpochs(ctx, ""); !rows) {
      availability["ok"] = false;
      availability["error_code"] = "AVAILABILITY_READ_FAILED";
    } else {
      const Json summary = availability::availabilitySummary(*rows);
      availability["source"] = availability::availabilitySource(app);
      availability["epochs_total"] = static_cast<int64_t>(rows->size());
      availability["nodes_tracked"] = frame::member(summary, "nodes");
      availability["average_score_ppm"] = frame::member(summary, "average_score_ppm");
    }
    if (auto epochs = store->ListRewardEpochs(ctx, ""); !epochs) {
      rewards["ok"] = false;
      rewards["error_code"] = "REWARDS_READ_FAILED";
    } else {
      const Json summary = availability::rewardSummary(*epochs);
      rewards["source"] = availability::availabilitySource(app);
      rewards["epochs_total"] = static_cast<int64_t>(epochs->size());
      // These keys have the same names in the summary and in the section, so each copied value
      // replaces its default, settlement_status included.
      for (auto key : {"payout_intents", "total_pool_units", "relay_pool_units", "storage_pool_units",
                       "settlement_status"}) {
        rewards[key] = frame::member(summary, key);
      }
    }
  }
  return Json::obj({{"availability", std::move(availability)}, {"rewards", std::move(rewards)}});
}

Json networkOverviewStorageLeaseBilling(frame::App& app, const platform::Context& ctx) {
  Json billing = Json::obj({{"ok", true},
                            {"source", "availability_unavailable"},
                            {"epochs_total", 0},
                            {"epoch_day", ""},
                            {"status", "billing_source_unavailable"},
                            {"storage_lease_block_day_units", "1000"},
                            {"billable_block_days", "0"},
                            {"paid_block_days", "0"},
                            {"unpaid_block_days", "0"},
                            {"total_due_units", "0"},
                            {"total_charged_units", "0"},
                            {"settlement_status", "backend_unavailable"},
                            {"billing_source_available", false}});
  auto store = availability::availabilityStore(app);
  if (!store) return billing;
  auto epochs = store->ListStorageLeaseBillingEpochs(ctx, "");
  if (!epochs) {
    billing["ok"] = false;
    billing["error_code"] = "BILLING_READ_FAILED";
    return billing;
  }
  billing["source"] = availability::availabilitySource(app);
  billing["epochs_total"] = static_cast<int64_t>(epochs->size());
  const Json summary = availability::storageLeaseBillingSummary(*epochs);
  // Runs last, so a summary key replaces any field of the same name, including the ones set just
  // above; defaults whose keys the summary lacks remain.
  for (const auto& [key, value] : summary.as_object()) billing[key] = value;
  return billing;
}

void handleNetworkOverview(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request&,
                           frame::Instant start) {
  // One deadline covers the settings lookup and all the sections, so a slow early read leaves less
  // time for the later ones.
  const auto ctx = platform::Context().with_timeout(kOverviewTimeout);
  auto resolved = chain::networkSystemState(app, ctx);
  // A result with neither an error nor a state is also treated as a failure, with a general
  // message in place of the missing one. Past this check the state can be dereferenced.
  if (resolved.error || !resolved.state) {
    chain::SystemStateFailure failure =
        resolved.error ? *resolved.error : chain::SystemStateFailure{"system settings are unavailable", ""};
    frame::writeJSON(w, 500, chain::systemChainStateErrorPayload(failure), start);
    return;
  }
  Json governance = networkOverviewGovernance(app, ctx);
  Json registry = networkOverviewRegistry(app, ctx);
  Json legacy = networkOverviewLegacy(app, ctx);
  Json availability = networkOverviewAvailabilityRewards(app, ctx);
  Json billing = networkOverviewStorageLeaseBilling(app, ctx);

  Json doc = Json::object();
  doc["network_id"] = resolved.state->NetworkID;
  doc["system"] = systemSection(*resolved.state);
  doc["governance"] = std::move(governance);
  // The registry and availability helpers each return two sections in one object, since each pair
  // shares a store; they are unpacked here into top-level sections.
  doc["registry"] = frame::member(registry, "registry");
  doc["blocklist"] = frame::member(registry, "blocklist");
  doc["availability"] = frame::member(availability, "availability");
  doc["rewards"] = frame::member(availability, "rewards");
  doc["billing"] = std::move(billing);
  doc["legacy"] = std::move(legacy);
  bool ok = true;
  // A section missing from this list cannot affect the overall result, so a new one has to be
  // added here as well. "system" needs no entry because a failed lookup has already ended the
  // request.
  for (auto key : {"governance", "registry", "blocklist", "availability", "billing", "rewards", "legacy"})
    ok = ok && sectionOK(frame::member(doc, key));
  doc["ok"] = ok;
  doc["health"] = Json::obj({{"ok", ok}, {"checked_at", nowUnix()}});
  // The answer is 200 even when a section failed; callers have to read "ok" rather than the HTTP
  // status to notice it.
  frame::writeLegacyCompatibleJSON(w, 200, doc, start);
}

// The handler takes no input from the request, so the parsed body and the route spec are dropped
// here.
void registerOverviewHandler(frame::HandlerTable& table) {
  table.set("/network/overview",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req, const Json&,
               frame::Instant start, const frame::RouteSpec&) { handleNetworkOverview(app, w, req, start); });
}

}  // namespace meshd::registry
