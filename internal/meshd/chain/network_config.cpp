/*
 * Builds the network configuration record and answers reads of it through a short-lived cache. A
 * build starts from a local default, reads the active row from the database, fills empty stored
 * documents from the default and lets the registry replace the membership when its answer is
 * authoritative. What can't be used becomes a broken record instead of an exception, while a read
 * that failed is noted separately so that the checked functions can return it as an error.
 * Concurrent cache misses share one build through the chain state's flight group, and only records
 * whose ok flag holds and whose noted reads answered are stored.
 */
#include "meshd/chain/network_config.h"

#include "meshd/frame/hot_caches.h"

#include <algorithm>
#include <optional>
#include <set>

#include "meshd/chain/config_routes.h"
#include "meshd/chain/state.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/replication.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"

namespace meshd::chain {

namespace {

using Clock = std::chrono::steady_clock;

// Takes exact spellings only: "tRUE", " 1", "yes" and "on" all give nothing. The callers then
// choose the meaning of nothing, false in relayRecordOK and true in flagDefaultTrue.
std::optional<bool> parseFlagText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

using frame::member;

using frame::objectOrEmpty;

// The sort has to come first, since std::unique drops only neighbouring equal entries. The
// comparison is on the text, so two spellings of one URL both stay.
TextList sortedUnique(TextList list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// The stored document as an object; nothing when it is not one.
std::optional<Json> storedObject(std::string_view text) {
  // A text that doesn't parse and one that parses to an array, a string or null end the same way
  // here.
  auto v = platform::json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

}  // namespace

// --- cache -------------------------------------------------------------------

// --- small readers -------------------------------------------------------------

bool relayRecordOK(const Json& v) {
  // Anything but a clear yes counts as not ok, the number 1 and an absent key included, so a
  // malformed record is neither cached nor shared.
  if (v.is_bool()) return v.as_bool();
  if (v.is_string()) return parseFlagText(v.as_string()).value_or(false);
  return false;
}

// The type matters as well as the value: the text "0" turns a flag off, while the number 0 and the
// text "no" leave it on.
bool flagDefaultTrue(const Json& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_string()) return parseFlagText(v.as_string()).value_or(true);
  return true;
}

std::chrono::nanoseconds hotConfigCacheTTL() {
  return frame::envDuration("RELAY_HOT_CONFIG_CACHE_TTL", std::chrono::seconds(5));
}

// Starts from an array, so an empty list is written as [] and not as null.
Json textListJSON(const TextList& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(Json(s));
  return out;
}

// The grant stays off until a stored policy brings its own faucet_policy. protocolConfigRecord
// swaps in this document only as a whole, so a stored one that has a single key gets none of these
// values.
Json defaultFaucetPolicy() {
  return Json::obj({
      {"enabled", false},
      {"grant_amount", "0.128256510"},
      {"require_certified_apply", true},
      {"one_grant_per_wallet", true},
      {"issuers", Json::array()},
      {"limits", Json::obj({{"max_grants_per_wallet", 1}})},
      {"source", "protocol_config"},
      {"private_material_in_protocol", false},
  });
}

// Durations are texts with a unit, and the statuses under retry are numbers. A broken record
// carries this document too, so a reader finds limits for its outbound traffic even without a
// usable configuration.
Json defaultTrafficPolicyMap() {
  return Json::obj({
      {"schema", "orvek.relay.traffic_policy.v1"},
      {"global_max_in_flight", 32},
      {"per_peer_max_in_flight", 4},
      {"route_limits",
       Json::obj({{"events_pull", 1}, {"events_wakeup", 4}, {"checksums", 1}, {"transfer_forward", 2}})},
      {"cadence", Json::obj({{"idle_pull_interval", "30s"},
                             {"head_interval", "10s"},
                             {"checksums_interval", "60s"},
                             {"wakeup_coalesce_min", "250ms"},
                             {"wakeup_coalesce_max", "1000ms"}})},
      {"retry", Json::obj({{"terminal_statuses", Json::arr({400, 401, 402, 403, 409})},
                           {"base_delay", "500ms"},
                           {"max_delay", "60s"},
                           {"respect_retry_after", true},
                           {"circuit_open_after", 5},
                           {"circuit_open_duration", "60s"}})},
      {"classes",
       Json::obj({{"P0", "user"}, {"P1", "critical_peer"}, {"P2", "sync"}, {"P3", "observability_admin"}})},
  });
}

// Writes are refused while sync apply and anti-entropy stay on, so the record blocks new user
// writes without telling the node to stop taking in what others have. Epoch and hash are null
// because no stored configuration stands behind the record, and the empty objects and arrays keep
// the usual shape for readers.
Json protocolConfigBroken(std::string_view reason) {
  return Json::obj({
      {"config_epoch", Json()},
      {"config_hash", Json()},
      {"ok", false},
      {"schema", kNetworkConfigSchema},
      {"status", "broken"},
      {"reason", reason},
      {"financial_writes", "blocked"},
      {"accept_user_writes", false},
      {"sync_apply_enabled", true},
      {"anti_entropy_enabled", true},
      {"env_is_source_of_truth", false},
      {"policy", Json::object()},
      {"membership", Json::object()},
      {"active_relays", Json::array()},
      {"sync_relays", Json::array()},
      {"financial_validators", Json::array()},
      {"faucet_policy", Json::object()},
      {"traffic_policy", defaultTrafficPolicyMap()},
  });
}

// Fits the configured committee to the relay count. With a configured size of 7 and threshold of
// 5, four relays give 4 and 4, six give 6 and 5, and twelve give 7 and 5. A count of 0 means that
// no relay is known and keeps the configured 7 and 5.
Json defaultFastFinancePolicy(const frame::App& app, int64_t n, int64_t configEpoch) {
  const auto& ff = app.cfg.FastFinance;
  int64_t size = ff.CommitteeSize;
  // The relay count replaces the configured size when it is smaller or when the configured size is
  // below 1. The floor on the next line covers the remaining case, no relays and no usable
  // configured size.
  if (n > 0 && (ff.CommitteeSize < 1 || n < ff.CommitteeSize)) size = n;
  size = std::max<int64_t>(size, 1);
  // One or two relays must all agree, whatever threshold is configured. From three on the
  // configured threshold holds, cut to the committee size so that it can be reached.
  int64_t threshold = (n == 1 || n == 2) ? n : std::min(size, ff.CommitteeThreshold);
  threshold = std::max<int64_t>(threshold, 1);
  std::string maxInstant;
  // Trimming serves only the test for blankness; the text is passed on as configured. When both
  // settings are blank the field is an empty text.
  if (!frame::trimSpace(ff.MaxInstantBudgetQOR).empty()) {
    maxInstant = ff.MaxInstantBudgetQOR;
  } else if (!frame::trimSpace(ff.BudgetLeaseMaxQOR).empty()) {
    maxInstant = ff.BudgetLeaseMaxQOR;
  }
  return Json::obj({
      {"mode", "shadow"},
      {"config_epoch", configEpoch},
      {"shard_count", ff.ShardCount},
      {"committee_size", size},
      {"committee_threshold", threshold},
      {"sync_threshold", threshold},
      {"budget_lease_ttl_ms", ff.BudgetLeaseTTLMS},
      {"budget_lease_max_qor", ff.BudgetLeaseMaxQOR},
      {"budget_lease_max_balance_pct", ff.BudgetLeaseMaxPercent},
      {"reserve_floor_qor", ff.ReserveFloorQOR},
      {"max_single_transfer_qor", ff.MaxSingleTransferQOR},
      {"max_instant_budget_qor", maxInstant},
      {"max_pending_debit_qor", ff.MaxPendingDebitQOR},
      {"max_pending_debit_percent", ff.MaxPendingDebitPercent},
      {"ledger_batch_window_ms", ff.LedgerBatchWindowMS},
      {"ledger_batch_max_items", ff.LedgerBatchMaxItems},
      {"fast_read_timeout_ms", ff.FastReadTimeoutMS},
      {"budget_request_timeout_ms", ff.BudgetRequestTimeoutMS},
      {"majority_write_timeout_ms", ff.MajorityWriteTimeoutMS},
      {"commit_levels", Json::arr({"instant", "budgeted", "majority", "final"})},
      {"financial_finality",
       Json::obj({{"mode", "shadow"}, {"certificate_apply_required", true}, {"threshold", threshold}})},
      {"faucet_policy", defaultFaucetPolicy()},
      {"traffic_policy", defaultTrafficPolicyMap()},
      {"full_network_quorum_required", false},
      {"production_writes_enabled", false},
  });
}

// --- neighbouring reads ----------------------------------------------------------

TextList ledgerFallbackActiveRelays(frame::App& app, const platform::Context& ctx) {
  TextList out;
  // The peers are used for nothing else here, so their URLs are moved out. The order they arrive
  // in doesn't matter, because the result is sorted.
  for (auto& peer : replication::relaySyncPeers(app, ctx, nullptr)) out.push_back(std::move(peer.BaseURL));
  return sortedUnique(std::move(out));
}

// The fallback document is made first and returned at each early exit: no pool, no table, no
// connection, a failed or empty query, or an unreadable quorum. It has no sync_relays,
// financial_validators or time keys, so a reader must allow for their absence.
Json ledgerMembershipSnapshot(frame::App& app, const platform::Context& ctx) {
  TextList fallback = ledgerFallbackActiveRelays(app, ctx);
  Json out = Json::obj({
      {"epoch_id", Json()},
      {"activation_certificate", Json()},
      {"status", "fallback"},
      {"quorum_required", frame::envInt("RELAY_LEDGER_QUORUM_REQUIRED", 2)},
      {"active_relays", textListJSON(fallback)},
  });
  platform::db::Pool* pool = app.hotPool();
  if (!pool || !frame::tableExists(ctx, pool, "network_membership_epochs")) return out;
  auto conn = pool->acquire(ctx);
  if (!conn) return out;
  // The ORDER BY names the table on purpose: a bare effective_at would mean the output column,
  // which is the text cast, and would sort by spelling instead of by time. Equal times are settled
  // by the higher epoch_id. The COALESCE pairs prefer one column and fall back to another where it
  // is NULL.
  auto rows = conn->query(ctx,
                          "SELECT COALESCE(membership_epoch, epoch_id), status, quorum_required, "
                          "COALESCE(active_relays_json, active_relays, members)::text, "
                          "COALESCE(sync_relays_json, '[]'::jsonb)::text, "
                          "COALESCE(financial_validators_json, '[]'::jsonb)::text, "
                          "effective_at::text, created_at::text "
                          "FROM network_membership_epochs WHERE status = 'active' "
                          "ORDER BY network_membership_epochs.effective_at DESC, epoch_id DESC LIMIT 1");
  if (!rows || rows->empty()) return out;
  auto row = (*rows)[0];
  auto relays = [](std::string_view text) { return ledgerRelaysFromJSON(text); };
  // Unlike the quorum, an epoch that can't be parsed doesn't discard the row; it is reported as
  // null.
  auto epoch = frame::parseDecimalInt64(row.text(0));
  auto quorum = frame::parseDecimalInt64(row.text(2));
  // An unreadable row, a NULL quorum included, leaves the defaults standing.
  if (!quorum) return out;
  TextList active = relays(row.text(3));
  // A row without usable relays keeps its epoch, status and quorum but takes the relay list of
  // this node's sync peers.
  if (active.empty()) active = fallback;
  auto timeText = [](std::string_view t) {
    auto f = frame::explorerFormatDBTimestamp(t);
    return f ? Json(*f) : Json();
  };
  return Json::obj({
      {"epoch_id", epoch ? Json(*epoch) : Json()},
      {"activation_certificate", Json()},
      {"status", std::string(row.text(1))},
      {"quorum_required", *quorum},
      {"active_relays", textListJSON(active)},
      {"sync_relays", textListJSON(relays(row.text(4)))},
      {"financial_validators", textListJSON(relays(row.text(5)))},
      {"effective_at", timeText(row.text(6))},
      {"created_at", timeText(row.text(7))},
  });
}

// --- the record ------------------------------------------------------------------

Json defaultNetworkConfigFrom(const frame::App& app, const TextList& defaultRelays, int64_t membershipEpoch) {
  // The argument is sorted in a copy but not stripped of duplicates. The committee size and the
  // two-relay flag count its entries, so callers should pass each relay once.
  TextList relays = defaultRelays;
  std::sort(relays.begin(), relays.end());
  Json policy = defaultFastFinancePolicy(app, static_cast<int64_t>(relays.size()), 0);
  Json list = textListJSON(relays);
  // One list fills the active, sync and validator roles, as nothing local tells them apart. The
  // quorum figures are read from the policy just built, so the two documents agree: two relays
  // give a threshold of 2 in both.
  Json membership = Json::obj({
      {"membership_epoch", membershipEpoch},
      {"active_relays", list},
      {"sync_relays", list},
      {"financial_validators", list},
      {"storage_hosts_policy", Json::obj({{"source", "registry"}})},
      {"quorum_policy", Json::obj({{"financial_threshold", policy["committee_threshold"]},
                                   {"sync_threshold", policy["sync_threshold"]}})},
      {"two_relay_special_case", relays.size() == 2},
      {"future_relay_target_count", 50},
  });
  // Copied out before the policy is moved into the record below; afterwards there would be nothing
  // dependable left to read.
  Json faucet = policy["faucet_policy"];
  Json traffic = policy["traffic_policy"];
  return Json::obj({
      {"ok", true},
      {"schema", kNetworkConfigSchema},
      {"status", "bootstrap_fallback"},
      {"source", "local_protocol_default"},
      {"config_epoch", 0},
      {"config_hash", "local_protocol_default"},
      {"policy", std::move(policy)},
      {"membership", std::move(membership)},
      {"active_relays", list},
      {"sync_relays", list},
      {"financial_nodes", list},
      {"faucet_policy", std::move(faucet)},
      {"traffic_policy", std::move(traffic)},
  });
}

Json defaultNetworkConfig(frame::App& app, const platform::Context& ctx) {
  TextList relays = ledgerFallbackActiveRelays(app, ctx);
  // A node that knows no peers still counts itself when its own URL is configured, which makes a
  // committee of one. Without that URL the list stays empty and the policy keeps the configured
  // committee size.
  if (relays.empty()) {
    if (std::string self = frame::configuredRelayBaseURL(); !self.empty()) relays.push_back(self);
  }
  // Only the epoch is taken from the snapshot. Its relay lists are ignored, and a null epoch
  // becomes 0.
  Json snapshot = ledgerMembershipSnapshot(app, ctx);
  int64_t epoch = frame::intFromAny(member(snapshot, "epoch_id"), 0);
  return defaultNetworkConfigFrom(app, relays, epoch);
}

Json protocolConfigRecord(const activeConfigRow& row, const Json& localDefault,
                          const std::function<RegistryRelayMembership(const TextList&)>& registry) {
  // The steps below depend on their order: parse, fill empty documents, let the registry rewrite
  // the membership, and only then read the relay lists.
  auto policy = storedObject(row.PolicyText);
  auto membership = storedObject(row.MembershipText);
  if (!policy || !membership) {
    // The log entry names the document but leaves out its content. When both are unusable it names
    // the policy.
    platform::log::error("stored network configuration is not a JSON object",
                         {{"config_epoch", row.ConfigEpoch},
                          {"config_hash", row.ConfigHash},
                          {"document", !policy ? "policy" : "membership"}});
    return protocolConfigBroken(kReasonActiveInvalid);
  }
  // Only an entirely empty object takes the default, and it takes all of it. A stored
  // {"shard_count": 2} is kept as it is and gains none of the other default keys.
  if (policy->as_object().empty()) *policy = objectOrEmpty(localDefault, "policy");
  if (membership->as_object().empty()) *membership = objectOrEmpty(localDefault, "membership");

  std::string membershipSource = "network_config";
  // The registry is asked about the configured relays after the default was filled in, so an empty
  // stored membership is judged by the local relay list. An answer that isn't authoritative leaves
  // the membership untouched.
  RegistryRelayMembership reg = registry(frame::relayStrings(member(*membership, "active_relays")));
  if (reg.authoritative) {
    // An authoritative empty answer means that no relay is active. Falling back to the configured
    // list here would bring back relays the registry no longer counts, so the record is broken
    // instead.
    if (reg.relays.empty()) return protocolConfigBroken(kReasonRegistryEmpty);
    *membership = applyRegistryRelayMembership(*membership, reg.relays);
    membershipSource = "network_registry";
  }

  TextList active = frame::relayStrings(member(*membership, "active_relays"));
  // The older-shaped key sync_participants counts only when sync_relays has nothing to offer.
  TextList sync = frame::relayStrings(
      frame::firstNonEmptyAny({frame::LooseValue(member(*membership, "sync_relays")),
                               frame::LooseValue(member(*membership, "sync_participants"))}));
  TextList validators = frame::relayStrings(member(*membership, "financial_validators"));

  Json finality = objectOrEmpty(*policy, "financial_finality");
  // Without a finality document the policy's own mode is used, which is an empty text when the
  // policy has none. Neither counts as production unless it says so exactly.
  if (finality.as_object().empty()) {
    finality = Json::obj({{"mode", frame::relayString(member(*policy, "mode"))}});
  }
  // The switch changes this copy only. The policy inside the record keeps the stored mode, so the
  // two can differ: "production" at the top and "shadow" under policy.
  if (frame::envBool("RELAY_LEDGER_PRODUCTION_FINALITY", false)) {
    finality["mode"] = "production";
    finality["certified_apply_required"] = true;
  }
  Json faucet = objectOrEmpty(*policy, "faucet_policy");
  if (faucet.as_object().empty()) faucet = defaultFaucetPolicy();
  Json traffic = objectOrEmpty(*policy, "traffic_policy");
  if (traffic.as_object().empty()) traffic = defaultTrafficPolicyMap();
  Json syncPolicy = objectOrEmpty(*policy, "sync_policy");

  // Read after the switch above, so either the stored document or the environment can give the
  // production mode. Both certified switches must be on as well; with any of the three lacking,
  // financial_writes stays blocked.
  bool production = frame::relayString(member(finality, "mode")) == "production";
  bool certified = production && frame::envBool("RELAY_LEDGER_CERTIFIED_WRITES", false) &&
                   frame::envBool("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", false);
  auto activated = frame::explorerFormatDBTimestamp(row.ActivatedAt);

  // The counts are taken from the same lists as the arrays beside them, and financial_nodes
  // repeats financial_validators. The local default has only financial_nodes at this level, so
  // that is the key both forms share.
  Json out = Json::obj({
      {"ok", true},
      {"schema", kNetworkConfigSchema},
      {"status", "active"},
      {"source", "protocol_record"},
      {"config_epoch", row.ConfigEpoch},
      {"config_hash", row.ConfigHash},
      {"network_id", frame::relayString(member(*policy, "network_id"))},
      {"protocol_version", frame::relayInt(member(*policy, "protocol_version"))},
      {"crypto_profile", frame::relayString(member(*policy, "crypto_profile"))},
      {"activated_at", activated ? Json(*activated) : Json()},
      {"membership_source", membershipSource},
      {"active_relays", textListJSON(active)},
      {"active_relay_count", static_cast<int64_t>(active.size())},
      {"sync_relays", textListJSON(sync)},
      {"sync_participant_count", static_cast<int64_t>(sync.size())},
      {"financial_validators", textListJSON(validators)},
      {"financial_validator_count", static_cast<int64_t>(validators.size())},
      {"financial_nodes", textListJSON(validators)},
      {"shard_count", frame::relayInt(member(*policy, "shard_count"))},
      {"committee_policy", objectOrEmpty(*policy, "committee_policy")},
      {"budget_policy", objectOrEmpty(*policy, "budget_policy")},
      {"risk_policy", objectOrEmpty(*policy, "risk_policy")},
      {"sync_policy", syncPolicy},
      {"limits_policy", objectOrEmpty(*policy, "limits_policy")},
      {"financial_finality", std::move(finality)},
      {"faucet_policy", std::move(faucet)},
      {"traffic_policy", std::move(traffic)},
      {"financial_writes", certified ? "certified_apply_enabled" : "blocked_until_certified_apply"},
      {"accept_user_writes", flagDefaultTrue(member(syncPolicy, "accept_user_writes"))},
      {"sync_apply_enabled", flagDefaultTrue(member(syncPolicy, "sync_apply"))},
      {"anti_entropy_enabled", flagDefaultTrue(member(syncPolicy, "anti_entropy"))},
      {"env_is_source_of_truth", false},
  });
  // Moved last, because the initializer above still reads many of its values out of the policy.
  // Moving earlier would hand those lookups an emptied document.
  out["policy"] = std::move(*policy);
  out["membership"] = std::move(*membership);
  return out;
}

namespace {

// Whether the table exists, a failed lookup returned (frame::tableExists reads it as no table).
platform::Result<bool> configTableLookup(const platform::Context& ctx, platform::db::Pool& pool,
                                         std::string_view name) {
  // to_regclass gives NULL for an unknown name instead of raising an error. A missing table is
  // therefore the answer false, and an error here means that the question itself wasn't answered.
  auto conn = pool.acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(ctx, "SELECT to_regclass($1::text) IS NOT NULL", {std::string(name)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->size() == 1 && (*rows)[0].text(0) == "t";
}

// The record as buildActiveNetworkConfig gives it, with the first read that
// failed kept in failed: a record that read made broken (or whose registry
// membership it left out) says nothing of what is stored.
Json buildActiveNetworkConfigNoting(frame::App& app, const platform::Context& ctx,
                                    std::optional<platform::Error>& failed) {
  // Returns a broken record and notes the error beside it. Only the first error is kept, and a
  // broken record returned without this helper means that the database did answer.
  auto fail = [&](platform::Error e, std::string_view reason) {
    if (!failed) failed = std::move(e).wrap("network configuration");
    return protocolConfigBroken(reason);
  };
  // Needed on both paths: it is the whole result for a node without a database, and otherwise it
  // fills in empty stored documents.
  Json localDefault = defaultNetworkConfig(app, ctx);
  platform::db::Pool* pool = app.hotPool();
  if (!pool || !app.cfg.DB.Configured) return localDefault;
  // A missing table and a failed lookup give the same reason in the record; only failed tells them
  // apart.
  for (std::string_view table : {"network_config_active", "network_config_records"}) {
    auto found = configTableLookup(ctx, *pool, table);
    if (!found) return fail(std::move(found.error()), kReasonTablesMissing);
    if (!*found) return protocolConfigBroken(kReasonTablesMissing);
  }
  auto conn = pool->acquire(ctx);
  if (!conn) return fail(std::move(conn.error()), kReasonActiveMissing);
  auto rows =
      conn->query(ctx,
                  "SELECT a.config_epoch, r.config_hash, r.policy_json::text, r.membership_json::text, "
                  "a.activated_at::text "
                  "FROM network_config_active a "
                  "JOIN network_config_records r ON r.config_epoch = a.config_epoch "
                  "WHERE a.singleton = true LIMIT 1");
  // Given back before protocolConfigRecord starts the registry read, so this build doesn't sit on
  // a connection while a further read may be waiting for one. With a pool of a single connection
  // that would be a wait on itself.
  conn->release();
  if (!rows) return fail(std::move(rows.error()), kReasonActiveMissing);
  if (rows->empty()) return protocolConfigBroken(kReasonActiveMissing);
  auto r = (*rows)[0];
  // A NULL in any of the five columns, the activation time included, is treated like having no
  // active row.
  for (int col = 0; col < 5; ++col) {
    if (r.is_null(col)) return protocolConfigBroken(kReasonActiveMissing);
  }
  auto epoch = frame::parseDecimalInt64(r.text(0));
  if (!epoch) return protocolConfigBroken(kReasonActiveMissing);
  activeConfigRow row{*epoch, std::string(r.text(1)), std::string(r.text(2)), std::string(r.text(3)),
                      std::string(r.text(4))};
  // When the registry can't be read, the empty answer isn't authoritative, so the record keeps its
  // stored membership and may still say ok. The noted error is then the only sign, which is why
  // callers test failed as well as the ok flag before storing.
  return protocolConfigRecord(row, localDefault, [&](const TextList& configured) {
    auto read = registry::activeRegistryRelayMembershipChecked(app, ctx, configured);
    if (read) return std::move(*read);
    if (!failed) failed = std::move(read.error()).wrap("network configuration");
    return RegistryRelayMembership{};
  });
}

}  // namespace

// The noted error is dropped, so the caller sees a failed read only as a broken record, or as one
// with its stored membership.
Json buildActiveNetworkConfig(frame::App& app, const platform::Context& ctx) {
  std::optional<platform::Error> failed;
  return buildActiveNetworkConfigNoting(app, ctx, failed);
}

// Tries the cache, then the shared build, then a build of its own. The record comes back without
// the "cache" marker, since the marker is added to returned records and not to stored ones.
platform::Result<Json> activeNetworkConfigChecked(frame::App& app, const platform::Context& ctx) {
  if (app.chain) {
    if (auto hit = frame::cachedActiveNetworkConfig(&app, std::chrono::system_clock::now()))
      return std::move(*hit);
    // The shared build keeps only a record whose reads all answered.
    (void)activeNetworkConfig(app, ctx);
    // A hit means that a sound record is now in the cache. Another miss doesn't say whether the
    // stored state is broken or a read failed, so the build below is repeated to find out.
    if (auto hit = frame::cachedActiveNetworkConfig(&app, std::chrono::system_clock::now()))
      return std::move(*hit);
  }
  // Built by this caller, which alone learns whether its reads answered.
  std::optional<platform::Error> failed;
  Json own = buildActiveNetworkConfigNoting(app, ctx, failed);
  // Tested before the record is looked at, because a failed registry read can leave a record whose
  // ok flag is true.
  if (failed) return std::unexpected(std::move(*failed));
  // A broken record that the database did answer is returned as a value but not stored, so a
  // repaired configuration is seen at the next call.
  if (app.chain && relayRecordOK(member(own, "ok")))
    frame::storeActiveNetworkConfig(&app, own, hotConfigCacheTTL());
  return own;
}

Json activeNetworkConfig(frame::App& app, const platform::Context& ctx) {
  // Without chain state there is no flight group to share, so the record is built anew at each
  // call and carries no marker.
  if (!app.chain) return buildActiveNetworkConfig(app, ctx);
  auto ttl = hotConfigCacheTTL();
  if (auto hit = frame::cachedActiveNetworkConfig(&app, std::chrono::system_clock::now())) {
    (*hit)["cache"] = Json::obj({{"status", "hit"}});
    return std::move(*hit);
  }
  // Takes the record by value, so the marker lands in the caller's copy and not in the stored or
  // shared one.
  auto missed = [&](Json record) {
    record["cache"] = Json::obj(
        {{"status", "miss"}, {"ttl_ms", std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count()}});
    return record;
  };
  // Concurrent misses share one build, but only a sound record: a broken one
  // may come of reads cut short by the deadline of the asker that built it (a
  // connection not had in its time reads as a missing table), which says
  // nothing of the others' reads. They get an empty value and read for themselves.
  // A record whose registry read failed is whole but for its membership: not kept either.
  std::optional<Json> ownBroken;
  // The flight has three outcomes: an object is a sound record to share, a null Json tells those
  // who joined to read for themselves, and a null pointer means that the build threw. ownBroken
  // belongs to the caller whose function ran, so that caller alone returns the broken record
  // without building again.
  auto shared = app.chain->networkConfigGroup.run(0, [&]() -> std::shared_ptr<const Json> {
    try {
      std::optional<platform::Error> failed;
      Json built = buildActiveNetworkConfigNoting(app, ctx.shared(), failed);
      if (!failed && built.is_object() && relayRecordOK(member(built, "ok")))
        return std::make_shared<const Json>(std::move(built));
      ownBroken = std::move(built);
      return std::make_shared<const Json>();
    } catch (...) {
      // An exception is turned into a null pointer, which sends the callers to the uncached build
      // further down.
      return nullptr;
    }
  });
  // A broken record is never cached.
  if (ownBroken) return missed(std::move(*ownBroken));
  // Reached by a caller that joined someone else's unsuccessful build. It reads under its own
  // context and may store what it gets, so later callers profit from it.
  if (shared && shared->is_null()) {
    std::optional<platform::Error> failed;
    Json own = buildActiveNetworkConfigNoting(app, ctx, failed);
    if (!failed && relayRecordOK(member(own, "ok"))) frame::storeActiveNetworkConfig(&app, own, ttl);
    return missed(std::move(own));
  }
  if (!shared || !shared->is_object()) return buildActiveNetworkConfig(app, ctx);
  // Each caller that shared the flight stores the same record again, which does no more than renew
  // its time. The copy on the next line is needed because the shared value is const and other
  // threads may be reading it.
  frame::storeActiveNetworkConfig(&app, *shared, ttl);
  return missed(frame::cloneMap(*shared));
}

// With activations at 100, 200 and 300, the second 250 selects the one of 200: the first sort key
// keeps 100 and 200 ahead, the next takes the later. The second 50 has none before it, so both
// keys tie and the ascending time picks 100. Where no row can be had, the active record is
// returned.
Json networkConfigInForceAt(frame::App& app, const platform::Context& ctx, int64_t unixSeconds) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool || !app.cfg.DB.Configured || !frame::tableExists(ctx, pool, "network_config_active") ||
      !frame::tableExists(ctx, pool, "network_config_records")) {
    return activeNetworkConfig(app, ctx);
  }
  auto conn = pool->acquire(ctx);
  if (!conn) return activeNetworkConfig(app, ctx);
  // A configuration's period starts at its activation here; the active one's
  // record may carry no time of its own, its pointer does.
  auto rows = conn->query(
      ctx,
      "WITH known AS ("
      " SELECT r.config_epoch, r.config_hash, r.policy_json::text AS policy, r.membership_json::text AS members,"
      "  CASE WHEN r.config_epoch = a.config_epoch THEN coalesce(r.activated_at, a.activated_at)"
      "   ELSE r.activated_at END AS at, r.config_epoch = a.config_epoch AS active"
      " FROM network_config_records r LEFT JOIN network_config_active a ON a.singleton)"
      " SELECT config_epoch, config_hash, policy, members, at::text, active FROM known WHERE at IS NOT NULL"
      " ORDER BY (at <= to_timestamp($1)) DESC,"
      "  CASE WHEN at <= to_timestamp($1) THEN at END DESC NULLS LAST, at ASC LIMIT 1",
      {unixSeconds});
  conn->release();
  if (!rows || rows->empty()) return activeNetworkConfig(app, ctx);
  auto r = (*rows)[0];
  // The flag is NULL when no active pointer was joined, and "t" when the chosen row is the active
  // one. Both go to activeNetworkConfig, which knows how to report a missing pointer and can use
  // the cache.
  if (r.is_null(5) || r.text(5) == "t") return activeNetworkConfig(app, ctx);
  auto epoch = frame::parseDecimalInt64(r.text(0));
  if (!epoch) return activeNetworkConfig(app, ctx);
  activeConfigRow row{*epoch, std::string(r.text(1)), std::string(r.text(2)), std::string(r.text(3)),
                      std::string(r.text(4))};
  // An earlier configuration is built at each call, outside the cache and without a marker. Its
  // empty documents are filled from today's local default.
  return protocolConfigRecord(row, defaultNetworkConfig(app, ctx), [&](const TextList& configured) {
    return activeRegistryRelayMembership(app, ctx, configured);
  });
}

namespace {

// The three keys are written over whatever the policy holds, which matters for the default policy
// with its own config_epoch. A broken record has an empty policy and null identifiers, so the
// result is just epoch 0 with an empty hash and source.
Json policyOfRecord(const Json& record) {
  Json out = objectOrEmpty(record, "policy");
  out["config_epoch"] = frame::intFromAny(member(record, "config_epoch"), 0);
  out["config_hash"] = frame::relayString(member(record, "config_hash"));
  out["source"] = frame::relayString(member(record, "source"));
  return out;
}

}  // namespace

Json policyFromActiveConfig(frame::App& app, const platform::Context& ctx) {
  return policyOfRecord(activeNetworkConfig(app, ctx));
}

// Only a failed read is an error here. A broken record that the database did answer still comes
// back as a nearly empty policy, so callers have to cope with missing keys.
platform::Result<Json> policyFromActiveConfigChecked(frame::App& app, const platform::Context& ctx) {
  auto record = activeNetworkConfigChecked(app, ctx);
  if (!record) return std::unexpected(std::move(record.error()));
  return policyOfRecord(*record);
}

}  // namespace meshd::chain
