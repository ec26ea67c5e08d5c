/*
 * Builds the operational answers of the admin console: storage, sync, rewards, billing, payouts
 * and markets, plus a list of service agents for a caller to place. Except in sync, a section
 * makes sure of its database or store, reads what it needs and assembles one JSON object, and a
 * failed step returns early through adminSectionError. Sync has no error answer and leaves its
 * checksum null when that can't be had. Rewards, billing and payouts follow one path:
 * opsRewardStore, the day parameter through opsSingleText and opsBadDay, then the store's reads.
 * No state is kept here between calls.
 */
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>

#include "meshd/availability/records.h"
#include "meshd/availability/reward_store.h"
#include "meshd/availability/summaries.h"
#include "meshd/console/routes/raw_sections.h"
#include "meshd/console/view_model.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/observability/sync/relay_checksums.h"
#include "meshd/observability/sync/relay_rows.h"
#include "meshd/observability/sync/storage_health.h"
#include "meshd/observability/sync/sync_status_document.h"
#include "meshd/registry/directory/host_directory.h"
#include "meshd/replication/replication.h"
#include "meshd/replication/sync_log.h"
#include "meshd/services/records.h"

namespace meshd::console {

namespace {

// Used by storage, sync and markets, each through a single context, so all reads of one request
// share the same 2.5 seconds. Rewards, billing and payouts pass a plain context without this
// limit.
constexpr auto kOperationalLimit = std::chrono::milliseconds(2500);
constexpr std::string_view kOpsNoDatabase = "database is required for this admin section";
// The market network of a deployment that names none.
constexpr std::string_view kDefaultMarketNetwork = "mainnet";

// Takes the rows by value so that each can be moved into the array; callers hand theirs over with
// std::move and must not use them afterwards. The order is kept.
Json opsList(std::vector<Json> rows) {
  Json out = Json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

// A parameter given once, trimmed; a repeated one counts as absent.
std::string opsSingleText(const Json& query, std::string_view key) {
  // Absent, blank and repeated parameters all come out as "", so callers can't tell them apart: a
  // repeated day asks for all days, and a repeated network falls back to the configured one.
  const Json& v = frame::member(query, key);
  return v.is_string() ? std::string(frame::trimSpace(v.as_string())) : std::string();
}

// A day the store could read: blank (all days) or a calendar day written
// YYYY-MM-DD. Anything else is the caller's mistake, answered before any read.
bool opsDayReadable(const std::string& day) {
  if (day.empty()) return true;
  // The shape is checked before parsing, so a day with a one-digit month, 9 characters long, is
  // refused here. Testing the length first also keeps the reads of day[4] and day[7] in bounds.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  return frame::parseEpochDay(day).has_value();
}

// Empty when the day is readable; otherwise the finished 400 answer, which the caller returns as
// it is. The section name is passed in so that the error carries the caller's own section.
std::optional<SectionAnswer> opsBadDay(std::string_view section, const std::string& day) {
  if (opsDayReadable(day)) return std::nullopt;
  return adminSectionError(section, 400, "DAY_INVALID", "day must be a UTC day written YYYY-MM-DD");
}

// Makes a new store on each call, owned by the caller. Null means there is no hot pool, and each
// caller must test for it before use; they answer 503.
std::unique_ptr<availability::AvailabilityRewardStore> opsRewardStore(frame::App& app) {
  if (auto* pool = app.hotPool()) return std::make_unique<availability::SQLAvailabilityRewardStore>(*pool);
  return nullptr;
}

// 1 to 64 letters, digits, "-", "." and "_"; anything else gives "".
std::string opsMarketToken(const std::string& key, std::string_view def) {
  // The default passes through the same checks as a configured value. A configured value that
  // fails them gives "", not the default: "main net" is refused for its space, and 65 letters for
  // their length.
  std::string v = frame::envString(key, def);
  if (v.empty() || v.size() > 64) return {};
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return {};
  }
  return v;
}

}  // namespace

platform::Result<std::vector<Json>> adminServiceAgents(frame::App& app, const platform::Context& ctx,
                                                       const Json& query) {
  std::vector<Json> out;
  // Checked before the query, so a deployment without this table gets an empty list, not an error.
  if (!frame::explorerTableExists(app, ctx, "service_registry_agents")) return out;
  const int64_t limit = services::serviceRegistryLimit(query, 50, 200);
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("service agents"));
  // Agents without a last_seen come after those that have one, and agent_id settles ties so that
  // the cut made by LIMIT is steady. The limit is bound as $1; only the constant column list is
  // formatted into the text, and it has to stay in step with what scanServiceRegistryAgentSummary
  // reads.
  auto rows =
      conn->query(ctx,
                  fmt::format("SELECT {} FROM service_registry_agents ORDER BY last_seen DESC NULLS LAST,"
                              " updated_at DESC NULLS LAST, agent_id ASC LIMIT $1",
                              services::kServiceRegistryAgentColumns),
                  {limit});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("service agents"));
  for (auto r : *rows) {
    auto a = services::scanServiceRegistryAgentSummary(r);
    // One row that can't be scanned fails the whole list; the agents gathered so far are dropped,
    // so a caller never takes a partial list for a full one.
    if (!a) return std::unexpected(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

SectionAnswer adminStorage(frame::App& app, const platform::http::Request& req, const Json& query) {
  if (!app.hotPool()) return adminSectionError("storage", 503, "DATABASE_NOT_CONFIGURED", kOpsNoDatabase);
  const auto ctx = platform::Context().with_timeout(kOperationalLimit);
  // The host list is the one read here whose failure ends the section. The relay and network calls
  // give back plain values, with no error to test.
  auto hosts = registry::hostList(app, ctx, query);
  if (!hosts) return adminSectionError("storage", 503, "HOST_LIST_FAILED", hosts.error().message());
  auto relays = observability::relaySyncAdminRelays(app, ctx, &req, query);
  Json network = observability::relaySyncStatusPayload(app, ctx, &req, query);
  // Reads both the hosts and the relays, so it has to run before the relays are moved into the
  // answer below.
  auto rows = observability::relaySyncAdminStorageRowsWithContext(ctx, *hosts, relays);
  return {Json::obj({{"ok", Json(true)},
                     {"section", Json("storage")},
                     {"network_status", std::move(network)},
                     {"hosts", opsList(std::move(rows))},
                     {"relays", opsList(std::move(relays))},
                     {"mutations", consoleMutationsBlock({"host-delete", "storage-write"})}}),
          200};
}

Json adminSync(frame::App& app, const platform::http::Request& req, const Json& query) {
  const auto ctx = platform::Context().with_timeout(kOperationalLimit);
  // Stays null when there is no pool or the checksum fails, so the rest of the section is still
  // answered. The error itself is not reported.
  Json checksum;
  if (app.hotPool()) {
    if (auto c = observability::relaySyncChecksum(app, ctx, query)) checksum = std::move(*c);
  }
  Json peers = Json::array();
  for (const auto& p : replication::relaySyncPeers(app, ctx, &req))
    peers.push_back(replication::relaySyncPeerJSON(p));
  // The mode, the enabled flags and raw_sql_public are fixed values, not read from configuration.
  // The peers, checkpoint, conflicts, checksum and stats are what varies from call to call.
  return Json::obj({{"ok", Json(true)},
                    {"section", Json("sync")},
                    {"schema", Json("orvek.relay.admin.sync.v1")},
                    {"mode", Json("event_sync")},
                    {"apply_enabled", Json(true)},
                    {"pull_enabled", Json(true)},
                    {"push_enabled", Json(true)},
                    {"raw_sql_public", Json(false)},
                    {"peers", std::move(peers)},
                    {"checkpoint", replication::relaySyncCheckpoint(app, ctx)},
                    {"conflicts", replication::relaySyncConflicts(app, ctx)},
                    {"checksum", std::move(checksum)},
                    {"legacy_sql_waves", Json::obj({{"public_apply_closed", Json(true)},
                                                    {"policy", Json("deprecated_local_audit_only")},
                                                    {"stats", replication::legacySyncStats(app, ctx)}})},
                    {"mutations", consoleMutationsBlock({"raw-sql-apply", "destructive-sync"})}});
}

SectionAnswer adminRewards(frame::App& app, const platform::http::Request& /*req*/, const Json& query) {
  // The store is tested before the day, so without a database even a malformed day gets the 503
  // and not the 400.
  auto store = opsRewardStore(app);
  if (!store)
    return adminSectionError("rewards", 503, "AVAILABILITY_STORE_UNAVAILABLE",
                             "availability store unavailable");
  const platform::Context ctx;
  const std::string day = opsSingleText(query, "day");
  if (auto bad = opsBadDay("rewards", day)) return *bad;
  // The day is handed on as given, blank included. The summary further down is computed from these
  // same epochs, so the list and its totals can't disagree.
  auto epochs = store->ListRewardEpochs(ctx, day);
  if (!epochs) return adminSectionError("rewards", 503, "REWARDS_READ_FAILED", epochs.error().message());
  Json list = Json::array();
  for (const auto& e : *epochs) list.push_back(availability::rewardEpochJSON(e));
  return {Json::obj({{"ok", Json(true)},
                     {"section", Json("rewards")},
                     {"epochs", std::move(list)},
                     {"summary", availability::rewardSummary(*epochs)},
                     {"safe_flags", adminSafeFlags(app)},
                     {"mutations", consoleMutationsBlock({"finalize", "settle", "ledger-write"})}}),
          200};
}

SectionAnswer adminBilling(frame::App& app, const platform::http::Request& /*req*/, const Json& query) {
  auto store = opsRewardStore(app);
  if (!store)
    return adminSectionError("billing", 503, "AVAILABILITY_STORE_UNAVAILABLE",
                             "availability store unavailable");
  const platform::Context ctx;
  const std::string day = opsSingleText(query, "day");
  if (auto bad = opsBadDay("billing", day)) return *bad;
  // Epochs are read before charges, and both must succeed: if the charges fail, the epochs already
  // read are discarded and the whole section answers 503. The two codes tell which read it was.
  auto epochs = store->ListStorageLeaseBillingEpochs(ctx, day);
  if (!epochs)
    return adminSectionError("billing", 503, "BILLING_EPOCHS_READ_FAILED", epochs.error().message());
  availability::StorageLeaseBillingFilter filter;
  filter.Day = day;
  // The limit goes to the charges alone. Epochs are selected by day only, and the summary is built
  // from them, so a small limit shortens the charge list without changing the summary.
  filter.Limit = frame::intFromAny(frame::member(query, "limit"), 100);
  auto charges = store->ListStorageLeaseDailyCharges(ctx, filter);
  if (!charges)
    return adminSectionError("billing", 503, "BILLING_CHARGES_READ_FAILED", charges.error().message());
  Json e = Json::array();
  for (const auto& x : *epochs) e.push_back(availability::billingEpochJSON(x));
  Json c = Json::array();
  for (const auto& x : *charges) c.push_back(availability::chargeJSON(x));
  return {Json::obj({{"ok", Json(true)},
                     {"section", Json("billing")},
                     {"epochs", std::move(e)},
                     {"charges", std::move(c)},
                     {"summary", availability::storageLeaseBillingSummary(*epochs)},
                     {"safe_flags", adminSafeFlags(app)},
                     {"mutations", consoleMutationsBlock({"finalize", "fake-lease", "fake-charge"})}}),
          200};
}

SectionAnswer adminPayouts(frame::App& app, const platform::http::Request& /*req*/, const Json& query) {
  auto store = opsRewardStore(app);
  if (!store)
    return adminSectionError("payouts", 503, "AVAILABILITY_STORE_UNAVAILABLE",
                             "availability store unavailable");
  const platform::Context ctx;
  const std::string day = opsSingleText(query, "day");
  if (auto bad = opsBadDay("payouts", day)) return *bad;
  auto intents = store->ListPayoutIntents(ctx, day);
  if (!intents) return adminSectionError("payouts", 503, "PAYOUTS_READ_FAILED", intents.error().message());
  Json list = Json::array();
  for (const auto& p : *intents) list.push_back(availability::payoutIntentJSON(p));
  // Equals the length of the payouts list, since the loop above adds one entry for each intent.
  // The cast gives Json a signed 64-bit number in place of size_t.
  const auto count = static_cast<int64_t>(intents->size());
  return {Json::obj(
              {{"ok", Json(true)},
               {"section", Json("payouts")},
               {"payouts", std::move(list)},
               {"count", Json(count)},
               {"safe_flags", adminSafeFlags(app)},
               {"mutations", consoleMutationsBlock({"approve", "settle", "canary-payout", "real-payout"})}}),
          200};
}

SectionAnswer adminMarkets(frame::App& app, const platform::http::Request& /*req*/, const Segments& seg,
                           const Json& query) {
  if (!app.hotPool()) return adminSectionError("markets", 503, "DATABASE_NOT_CONFIGURED", kOpsNoDatabase);
  const auto ctx = platform::Context().with_timeout(kOperationalLimit);
  // Built once because the single-market answer and the list both carry it.
  const Json actions = consoleMutationsBlock({"register", "update", "init"});
  // Acquired before the two paths part but tested inside each, because they report a failure
  // differently: 404 MARKET_READ_FAILED for one market, 503 MARKETS_READ_FAILED for the list.
  auto conn = app.hotPool()->acquire(ctx);
  // A second segment that is not blank selects one market. The size test must come first, as
  // seg[1] does not exist in a shorter path; a blank segment falls through to the list.
  if (seg.size() > 1 && !frame::trimSpace(seg[1]).empty()) {
    // Trimming comes before decoding, so spaces written as %20 survive into the id. An id that
    // can't be decoded is looked up as "".
    auto id = platform::http::percent_decode(frame::trimSpace(seg[1]), false);
    if (!conn) return adminSectionError("markets", 404, "MARKET_READ_FAILED", conn.error().message());
    // The whole row is turned into JSON by the database, so a column added to the table shows up
    // in the answer without a change here. The id is bound as $1, never pasted into the text.
    auto rows = conn->query(ctx,
                            "SELECT to_jsonb(m)::text FROM market_registry_markets m"
                            " WHERE m.market_id = $1 AND m.status = 'active' LIMIT 1",
                            {id ? *id : std::string()});
    if (!rows) return adminSectionError("markets", 404, "MARKET_READ_FAILED", rows.error().message());
    // A market that exists but is not active ends here too, with the same answer as an unknown id.
    if (rows->size() == 0)
      return adminSectionError("markets", 404, "MARKET_READ_FAILED", "no rows in result set");
    return {Json::obj({{"ok", Json(true)},
                       {"section", Json("markets")},
                       {"market", frame::jsonObject((*rows)[0].text(0))},
                       {"mutations", actions}}),
            200};
  }
  std::string network = opsSingleText(query, "network");
  // The query parameter wins over the environment, and the environment over the built-in default.
  // Only the environment's value goes through the token check; the parameter is used as trimmed
  // and bound as $1.
  if (network.empty()) network = opsMarketToken("MARKET_REGISTRY_NETWORK", kDefaultMarketNetwork);
  if (!conn) return adminSectionError("markets", 503, "MARKETS_READ_FAILED", conn.error().message());
  auto rows =
      conn->query(ctx,
                  "SELECT market_id FROM market_registry_markets WHERE network = $1 AND status = 'active'"
                  " ORDER BY market_id",
                  {network});
  if (!rows) return adminSectionError("markets", 503, "MARKETS_READ_FAILED", rows.error().message());
  Json ids = Json::array();
  // The list holds ids only; the full row of a market comes from the single-market path above.
  for (auto r : *rows) ids.push_back(Json(r.text(0)));
  return {Json::obj({{"ok", Json(true)},
                     {"section", Json("markets")},
                     {"network", Json(network)},
                     {"markets", std::move(ids)},
                     {"mutations", actions}}),
          200};
}

}  // namespace meshd::console
