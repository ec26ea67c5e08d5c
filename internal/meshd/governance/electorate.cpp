/*
 * Works out who could vote at this moment and with how much power, and serves it over HTTP. One
 * SQL prefix gathers the eligible subjects from the registries into a set called entries; the
 * summary groups that set and the page walks it in (ord, subject_id) order. The handler takes the
 * wallet minimum from the active settings, gets the summary through a one-entry cache held by the
 * App, and reads the page straight from the source, so the two may show different moments. Load
 * failures collapse into one unavailable error, which clients see as a 503.
 */
#include "meshd/governance/electorate.h"

#include <fmt/format.h>

#include <array>

#include "meshd/chain/settings.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/cacheable.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/governance/proposals.h"
#include "meshd/governance/snapshot.h"
#include "meshd/governance/state.h"
#include "meshd/governance/tally.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::governance {

namespace db = platform::db;
using platform::ErrorCode;
using platform::Result;

namespace {

// The order field is the same number the SQL writes as ord and a cursor carries as Order, so it
// decides where a page resumes.
struct groupInfo {
  std::string_view group;
  int order;
  std::string_view unit;
  std::string_view source;
};

// These order values must match the ord literals in electorateEntriesSQL: relay 1, storage 2,
// wallet 3, service 4. If one side changed alone, a cursor would resume in the wrong group and
// paging would skip or repeat voters. The table also sets the order of the groups array in the
// answer.
constexpr std::array<groupInfo, 4> kGroupInfo = {{
    {"relay", 1, "availability_ppm", "network_registry_and_availability"},
    {"storage", 2, "availability_ppm", "network_registry_and_availability"},
    {"wallet", 3, "amount_units", "certified_balance_cache"},
    {"service", 4, "service_count", "network_service_registry"},
}};

// Matches the exact, case-sensitive name. The pointer goes into the constant table and so stays
// valid; an unknown name gives null, which the cursor parser turns into a refusal.
const groupInfo* infoOf(std::string_view group) {
  for (const auto& g : kGroupInfo) {
    if (g.group == group) return &g;
  }
  return nullptr;
}

// The underlying cause is dropped here, so callers can tell only that the electorate could not be
// read.
std::unexpected<platform::Error> unavailable() {
  return platform::fail(ErrorCode::Unavailable, std::string(kErrGovernanceElectorateUnavailable));
}

// Counts bytes, not characters, and refuses control bytes. The loop variable is unsigned so that
// UTF-8 bytes of 128 and above pass; as signed chars they would be negative and fail the test
// against 32.
bool validSubject(std::string_view s) {
  if (s.empty() || s.size() > 300) return false;
  for (unsigned char c : s) {
    if (c < 32 || c == 127) return false;
  }
  return true;
}

// The union of the electorate's parts whose tables this node has; a part
// without its tables counts as empty.
Result<std::string> electorateEntriesSQL(frame::App& app, const platform::Context& ctx) {
  // True only if all the named tables exist. A statement that names a missing table fails as a
  // whole, so a part is added only after this check.
  auto has = [&](std::initializer_list<std::string_view> tables) {
    for (auto t : tables) {
      if (!frame::explorerTableExists(app, ctx, t)) return false;
    }
    return true;
  };
  // DISTINCT ON keeps the first row per node in the ORDER BY, which is its newest finalized day
  // and, within a day, the latest update. The fallback yields the same columns with no rows, so
  // the join on avail below still works.
  std::string avail = has({"network_availability_epochs"})
                          ? "SELECT DISTINCT ON (node_id) node_id, score_ppm::numeric AS power, updated_at"
                            " FROM network_availability_epochs WHERE status = 'finalized'"
                            " ORDER BY node_id, epoch_day DESC, updated_at DESC"
                          : "SELECT NULL::text AS node_id, NULL::numeric AS power, NULL::timestamptz AS "
                            "updated_at WHERE false";
  std::vector<std::string> parts;
  if (has({"network_nodes"})) {
    // Registered relays and storage nodes. The LEFT JOIN keeps a node that has no finalized score
    // and gives it 1000000 with source 'enroller'; a node scored 950000 gets 950000 and
    // 'availability_epoch'. A score of 0 stays 0, and the callers' power > 0 filter then removes
    // the node.
    parts.push_back(
        "SELECT n.node_type AS grp, CASE n.node_type WHEN 'relay' THEN 1 ELSE 2 END AS ord,"
        " n.node_id AS subject_id, COALESCE(NULLIF(btrim(n.base_url), ''), n.node_id) AS subject_label,"
        " n.node_wallet_id AS voter_id, COALESCE(a.power, 1000000::numeric) AS power,"
        " GREATEST(n.updated_at, COALESCE(a.updated_at, n.updated_at)) AS updated_at,"
        " CASE WHEN a.node_id IS NULL THEN 'enroller' ELSE 'availability_epoch' END AS source"
        " FROM network_nodes n LEFT JOIN avail a ON a.node_id = n.node_id"
        " WHERE n.status = 'active' AND n.node_type IN ('relay', 'storage')"
        " AND char_length(n.node_wallet_id) = 32 AND btrim(n.sign_pubkey) <> ''");
  }
  if (has({"peers", "relay_sync_peer_state", "wallet_keys", "network_nodes"})) {
    // Relay peers that are not in the node registry, if seen within 24 hours with a good ping and
    // verification. The length 2603 is a 1952-byte ML-DSA-65 public key in base64url without
    // padding. NOT EXISTS prevents a second vote for a registered relay, matched by id or by URL
    // without regard to case or trailing slashes; it ignores the relay's status, so an inactive
    // registration also keeps the peer out.
    parts.push_back(
        "SELECT 'relay', 1, p.peer_id, COALESCE(NULLIF(btrim(p.base_url), ''), p.peer_id), s.wallet_id::text,"
        " 1000000::numeric, COALESCE(s.last_seen_at, s.updated_at), 'enroller'"
        " FROM peers p JOIN relay_sync_peer_state s ON s.peer_id = p.peer_id"
        " JOIN wallet_keys k ON k.wallet_id = s.wallet_id::text"
        " WHERE char_length(s.wallet_id::text) = 32"
        " AND char_length(btrim(k.sign_public_key)) = 2603 AND btrim(k.sign_public_key) ~ '^[A-Za-z0-9_-]+$'"
        " AND upper(btrim(COALESCE(k.sign_public_key_algorithm, ''))) = 'ML-DSA-65'"
        " AND btrim(COALESCE(k.crypto_profile, '')) = 'qor-pq-v1'"
        " AND s.last_ping_status = 'ok' AND s.verify_status IN ('ok', 'verified')"
        " AND s.protocol_version = '3' AND s.crypto_profile = 'qor-pq-v1'"
        " AND COALESCE(s.last_seen_at, s.updated_at) >= now() - interval '24 hours'"
        " AND NOT EXISTS (SELECT 1 FROM network_nodes r WHERE r.node_type = 'relay' AND (r.node_id = "
        "p.peer_id"
        " OR rtrim(lower(COALESCE(r.base_url, '')), '/') = rtrim(lower(COALESCE(p.base_url, '')), '/')))");
  }
  if (has({"network_services"})) {
    // A service weighs 1, so the power total of this group equals its number of services.
    parts.push_back(
        "SELECT 'service', 4, s.service_id, s.service_id, s.service_wallet_id, 1::numeric, s.updated_at,"
        " 'network_service_registry'"
        " FROM network_services s WHERE s.status = 'active' AND char_length(s.service_wallet_id) = 32"
        " AND btrim(s.sign_pubkey) <> ''");
  }
  if (has({"service_registry_services", "service_registry_agents", "network_services"})) {
    // Services from the approval registry, voting through their owner's wallet. Agents are grouped
    // by service first, so three approved agents still give one row. A service already listed in
    // network_services is left out whatever its status there.
    parts.push_back(
        "SELECT 'service', 4, s.service_id, s.service_id, s.owner_wallet_id, 1::numeric,"
        " GREATEST(s.updated_at, ag.latest), 'approved_service_registry'"
        " FROM service_registry_services s JOIN (SELECT service_uid, max(updated_at) AS latest"
        " FROM service_registry_agents WHERE approval_status = 'approved'"
        " AND COALESCE(status, '') NOT IN ('revoked', 'banned') AND btrim(COALESCE(agent_pubkey, '')) <> ''"
        " GROUP BY service_uid) ag ON ag.service_uid = s.service_uid"
        " WHERE s.status = 'active' AND char_length(s.owner_wallet_id) = 32"
        " AND btrim(COALESCE(s.owner_pubkey, '')) <> ''"
        " AND NOT EXISTS (SELECT 1 FROM network_services ns WHERE ns.service_id = s.service_id)");
  }
  if (has({"wallet_balance_cache"})) {
    // The one part that applies the minimum. Balances are held in whole coins and power in
    // billionths: a balance of 1.5 becomes 1500000000 units, and a minimum of 2000000000 units
    // asks for a balance of at least 2.
    parts.push_back(
        "SELECT 'wallet', 3, w.wallet_id::text, w.wallet_id::text, w.wallet_id::text,"
        " trunc(w.balance * 1000000000), w.updated_at, 'certified_balance_cache'"
        " FROM wallet_balance_cache w WHERE w.balance >= (SELECT min_units FROM params) / 1000000000");
  }
  // With no tables at all, a typed select without rows keeps the entries clause valid, and the
  // electorate is empty rather than an error.
  if (parts.empty()) {
    parts.push_back(
        "SELECT NULL::text, 0, NULL::text, NULL::text, NULL::text, 0::numeric, NULL::timestamptz, NULL::text"
        " WHERE false");
  }
  // UNION ALL removes no duplicates; the NOT EXISTS filters above do that work between registries.
  // Columns are matched by position, so the parts must keep the same eight in the same order.
  std::string entries;
  for (const auto& p : parts) {
    if (!entries.empty()) entries += " UNION ALL ";
    entries += p;
  }
  // Callers append their own SELECT after the trailing space and number their parameters from $2.
  // $1 is the minimum, and params mentions it even when the wallet part is absent, so the bound
  // values still fit the statement.
  return fmt::format(
      "WITH params AS (SELECT $1::numeric AS min_units), avail AS ({}), entries (grp, ord, subject_id, "
      "subject_label, voter_id, power, updated_at, source)"
      " AS ({}) ",
      avail, entries);
}

}  // namespace

// The total travels as decimal text, because a sum of power may not fit in 64 bits.
Json GovernanceElectorateGroupSummary::toJSON() const {
  return Json::obj({{"group", Group},
                    {"eligible_voters", EligibleVoters},
                    {"total_power_units", TotalPowerUnits},
                    {"snapshot_updated_at_unix", SnapshotUpdatedAtUnix},
                    {"power_unit", PowerUnit},
                    {"source", Source}});
}

Json GovernanceElectorateSummary::toJSON() const {
  Json groups = Json::object();
  for (const auto& [k, g] : Groups) groups[k] = g.toJSON();
  return Json::obj({{"eligible_voters", EligibleVoters},
                    {"total_power_units", TotalPowerUnits},
                    {"snapshot_updated_at_unix", SnapshotUpdatedAtUnix},
                    {"groups", std::move(groups)}});
}

// Fills the four groups from one grouped query. An error at any point discards the whole summary,
// so a caller never gets totals for some groups only.
Result<GovernanceElectorateSummary> appGovernanceElectorateSource::GovernanceElectorateSummaryOf(
    const platform::Context& ctx, std::string_view minimum) {
  GovernanceElectorateSummary s;
  // Groups are seeded first because GROUP BY returns no row for an empty one; such a group then
  // still appears, with 0 voters and a total of "0".
  for (const auto& g : kGroupInfo) {
    auto& gs = s.Groups[std::string(g.group)];
    gs.Group = g.group;
    gs.PowerUnit = g.unit;
    gs.Source = g.source;
  }
  auto* pool = app_->hotPool();
  if (!pool) return unavailable();
  auto with = electorateEntriesSQL(*app_, ctx);
  if (!with) return unavailable();
  auto conn = pool->acquire(ctx);
  if (!conn) return unavailable();
  // Counts subjects, not distinct wallets: a wallet behind two services adds two to the service
  // group.
  auto rows = conn->query(ctx,
                          *with +
                              "SELECT grp, count(*)::bigint, sum(power)::text,"
                              " COALESCE(max(floor(extract(epoch FROM updated_at)))::bigint, 0)"
                              " FROM entries WHERE power > 0 GROUP BY grp",
                          {std::string(minimum)});
  if (!rows) return unavailable();
  for (auto row : *rows) {
    // The outer result tells whether the column could be read, the inner optional whether it was
    // NULL. A NULL name becomes empty text, matches no seeded group and is skipped.
    auto group = row.get<std::optional<std::string>>(0);
    auto count = row.get<int64_t>(1);
    auto total = row.get<std::string>(2);
    auto updated = row.get<int64_t>(3);
    if (!group || !count || !total || !updated) return unavailable();
    auto it = s.Groups.find(group->value_or(""));
    if (it == s.Groups.end()) continue;
    it->second.EligibleVoters = *count;
    it->second.TotalPowerUnits = *total;
    it->second.SnapshotUpdatedAtUnix = *updated;
  }
  // A wallet that votes in several groups is counted once in each of them. The overall time is
  // that of the most recently changed group.
  for (const auto& [_, g] : s.Groups) {
    s.EligibleVoters += g.EligibleVoters;
    s.SnapshotUpdatedAtUnix = std::max(s.SnapshotUpdatedAtUnix, g.SnapshotUpdatedAtUnix);
  }
  // Group powers are in different units (ppm, amounts, service counts) and cannot be added, so the
  // overall total is that of the wallet group alone.
  s.TotalPowerUnits = s.Groups["wallet"].TotalPowerUnits;
  return s;
}

// Expects a positive limit. An empty cursor leaves after at order 0 with no subject, which comes
// before the first group and so starts at the beginning.
Result<GovernanceElectoratePage> appGovernanceElectorateSource::GovernanceElectoratePageOf(
    const platform::Context& ctx, std::string_view minimum, std::string_view cursor, int64_t limit) {
  governanceElectorateCursor after;
  if (!cursor.empty()) {
    auto parsed = parseGovernanceElectorateCursor(cursor);
    // The HTTP path refuses a bad cursor earlier with a 400, so this serves other callers of the
    // source.
    if (!parsed) return unavailable();
    after = *parsed;
  }
  auto* pool = app_->hotPool();
  if (!pool) return unavailable();
  auto with = electorateEntriesSQL(*app_, ctx);
  if (!with) return unavailable();
  auto conn = pool->acquire(ctx);
  if (!conn) return unavailable();
  // Keyset order in byte order, so that every node pages alike.
  auto rows =
      conn->query(ctx,
                  *with +
                      "SELECT grp, subject_id, subject_label, voter_id, power::text, source FROM entries"
                      " WHERE power > 0 AND (ord > $2 OR (ord = $2 AND subject_id COLLATE \"C\" > $3))"
                      " ORDER BY ord, subject_id COLLATE \"C\" LIMIT $4",
                  {std::string(minimum), static_cast<int64_t>(after.Order), after.Subject, limit + 1});
  if (!rows) return unavailable();
  GovernanceElectoratePage page;
  std::vector<GovernanceVoterSnapshot> voters;
  int64_t seen = 0;
  for (auto row : *rows) {
    // Counts rows as fetched, before the checks below drop any, since HasMore depends on what the
    // query returned and not on what was kept.
    ++seen;
    std::array<std::string, 6> cols;
    for (int i = 0; i < 6; ++i) {
      auto v = row.get<std::optional<std::string>>(i);
      if (!v) return unavailable();
      cols[i] = v->value_or("");
    }
    // The SQL mostly checks only the length of a wallet id, so the full check is made here. It
    // comes after LIMIT, so a page can hold fewer voters than asked for while more follow.
    if (!wallets::isWalletID(cols[3]) || !validSubject(cols[1]) || !isGovernanceGroup(cols[0])) continue;
    voters.push_back(GovernanceVoterSnapshot{cols[3], cols[1], cols[2], cols[0], cols[4], cols[5]});
  }
  // With a limit of 50, 51 fetched rows mean there is more and 50 mean the end.
  page.HasMore = seen > limit;
  // Removes the extra row. If an earlier row was dropped, the extra one takes its place and stays.
  if (static_cast<int64_t>(voters.size()) > limit) voters.resize(limit);
  if (page.HasMore && !voters.empty()) {
    // Built from the last voter kept, so a removed extra row opens the next page.
    page.NextCursor = formatGovernanceElectorateCursor(voters.back().Group, voters.back().SubjectID);
  }
  page.Voters = std::move(voters);
  return page;
}

// Accepts three forms: a bare wallet id, group:walletid, and group:~ followed by the subject in
// base64url. Anything else gives nullopt.
std::optional<governanceElectorateCursor> parseGovernanceElectorateCursor(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (!wallets::isWalletID(text)) return std::nullopt;
    // A bare id means the wallet group, so the 3 must stay equal to that group's order in
    // kGroupInfo.
    return governanceElectorateCursor{3, std::string(text)};
  }
  const groupInfo* g = infoOf(text.substr(0, colon));
  if (!g) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  std::string subject;
  if (rest.starts_with('~')) {
    auto decoded = frame::decodeBase64URLRaw(rest.substr(1));
    if (!decoded) return std::nullopt;
    subject.assign(decoded->begin(), decoded->end());
  } else if (wallets::isWalletID(rest)) {
    subject = std::string(rest);
  } else {
    return std::nullopt;
  }
  // Decoded text can hold any bytes, so it must pass the same test as subjects read from the
  // database before it becomes a query parameter.
  if (!validSubject(subject)) return std::nullopt;
  return governanceElectorateCursor{g->order, std::move(subject)};
}

// The inverse of the parser. A subject that is not a wallet id is encoded, so characters such as a
// colon cannot disturb the cursor: subject api in group service becomes service:~YXBp.
std::string formatGovernanceElectorateCursor(std::string_view group, std::string_view subject) {
  if (wallets::isWalletID(subject)) return fmt::format("{}:{}", group, subject);
  return fmt::format("{}:~{}", group, frame::encodeBase64URLRaw(subject));
}

// Multiplies before dividing, in big integers, so nothing overflows and the fraction is cut off: 1
// of 3 gives 333333. Unreadable or negative power, a total that is not positive, and a share too
// large for int64 give 0.
int64_t governancePowerSharePPM(std::string_view power, std::string_view total) {
  auto p = frame::parseBigInt(power);
  auto t = frame::parseBigInt(total);
  if (!p || !t || *p < 0 || *t <= 0) return 0;
  frame::BigInt share = *p * 1000000 / *t;
  if (share > INT64_MAX) return 0;
  return static_cast<int64_t>(share);
}

std::chrono::nanoseconds governanceElectorateCacheTTL() {
  return frame::envDuration("RELAY_GOVERNANCE_ELECTORATE_CACHE_TTL", std::chrono::seconds(30));
}

// Looks in the cache, then lets one caller per minimum load while the others share its result.
// Without governance state on the App there is no cache, and the source is asked directly.
Result<GovernanceElectorateSummary> cachedGovernanceElectorateSummary(frame::App& app,
                                                                      const platform::Context& ctx,
                                                                      GovernanceElectorateSource& source,
                                                                      std::string_view minimum) {
  if (!app.governance) return source.GovernanceElectorateSummaryOf(ctx, minimum);
  auto& rt = app.governance->electorate;
  // Copies the summary out under the lock, so callers never hold a reference into an entry that
  // another load may replace. The minimum is compared as text.
  auto hit = [&]() -> std::optional<GovernanceElectorateSummary> {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(rt.mu);
    if (rt.cache && rt.cache->MinPowerUnits == minimum && rt.cache->ExpiresAt > now) return rt.cache->Summary;
    return std::nullopt;
  };
  if (auto s = hit()) return *s;
  std::string key(minimum);
  return rt.group.run(key, [&]() -> Result<GovernanceElectorateSummary> {
    // Looks again, because another load may have filled the cache between the first miss and this
    // run. The query below runs without the mutex, so it does not block readers.
    if (auto s = hit()) return *s;
    auto loaded = source.GovernanceElectorateSummaryOf(ctx.shared(), key);
    // Failures are not cached; the next request tries again.
    if (!loaded) return loaded;
    auto expires =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(governanceElectorateCacheTTL());
    std::lock_guard lock(rt.mu);
    // There is one slot, so a load for a new minimum replaces the entry of the old one. Its
    // lifetime starts when the load ends.
    rt.cache = governanceElectorateRuntime::Entry{expires, key, *loaded};
    return loaded;
  });
}

// Blank parameters count as absent. A limit of 0 or 101 is refused, not clamped.
Result<governanceElectorateQueryResult> governanceElectorateQuery(const platform::http::Request& req) {
  governanceElectorateQueryResult q;
  std::string limit(frame::trimSpace(req.query_value("limit").value_or("")));
  if (!limit.empty()) {
    auto n = frame::parseDecimalInt64(limit);
    if (!n || *n < 1 || *n > 100) return platform::fail(ErrorCode::InvalidArgument, "invalid limit");
    q.Limit = *n;
  }
  q.After = std::string(frame::trimSpace(req.query_value("after").value_or("")));
  if (!q.After.empty() && !parseGovernanceElectorateCursor(q.After)) {
    return platform::fail(ErrorCode::InvalidArgument, "invalid cursor");
  }
  return q;
}

std::optional<std::string> governanceMinWalletCastPower(const Json& governanceSection) {
  const Json* v = governanceSection.find("min_wallet_cast_power_units");
  if (!v || !(v->is_string() || v->is_number_text())) return std::nullopt;
  std::string text = governanceText(*v);
  auto n = frame::parseNonNegativeUnits(text);
  if (!n || *n <= 0) return std::nullopt;
  // Returns the text as configured, not the parsed number; it serves as SQL parameter, cache key
  // and answer field.
  return text;
}

void handleNetworkElectorate(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                             frame::Instant start) {
  auto fail = [&](int status, std::string_view code, std::string_view message) {
    frame::writeLegacyCompatibleJSON(
        w, status, Json::obj({{"status", "error"}, {"error_code", code}, {"message", message}}), start);
  };
  auto unavailableAnswer = [&] {
    fail(503, "GOVERNANCE_ELECTORATE_UNAVAILABLE", "electorate is temporarily unavailable");
  };
  auto query = governanceElectorateQuery(req);
  if (!query) {
    fail(400, "GOVERNANCE_ELECTORATE_QUERY_INVALID", "invalid electorate pagination");
    return;
  }
  // Made once, so the settings read and the page query share one budget of five seconds.
  auto ctx = platform::Context::background().with_timeout(std::chrono::seconds(5));
  auto settings = chain::networkSystemState(app, ctx);
  if (!settings.state || settings.error) return unavailableAnswer();
  const Json* gov = settings.state->ActiveSettings.find("governance");
  if (!gov || !gov->is_object()) return unavailableAnswer();
  auto minimum = governanceMinWalletCastPower(*gov);
  // No default is put in place of a missing or zero minimum; the route answers 503 instead.
  if (!minimum) return unavailableAnswer();

  // A source installed on the App goes before the built-in one. The built-in can be made anew per
  // request because it holds just a pointer to the App; the cache lives elsewhere.
  std::shared_ptr<GovernanceElectorateSource> source;
  if (app.governance && app.governance->electorateSource) {
    source = app.governance->electorateSource;
  } else if (app.hotPool()) {
    source = std::make_shared<appGovernanceElectorateSource>(app);
  } else {
    return unavailableAnswer();
  }
  auto summary = cachedGovernanceElectorateSummary(app, ctx, *source, *minimum);
  if (!summary) return unavailableAnswer();
  auto page = source->GovernanceElectoratePageOf(ctx, *minimum, query->After, query->Limit);
  if (!page) return unavailableAnswer();
  auto weights =
      governanceIntSettings(frame::member(*gov, "group_weights_ppm"), defaultGovernanceGroupWeights());

  Json groups = Json::array();
  for (const auto& g : kGroupInfo) {
    // If an installed source leaves a group out, operator[] adds an empty one, which is then
    // listed as inactive with 0 voters.
    const auto& gs = summary->Groups[std::string(g.group)];
    Json entry = Json::obj({{"group", g.group},
                            {"active", gs.EligibleVoters > 0},
                            {"weight_ppm", weights[std::string(g.group)]},
                            {"eligible_voters", gs.EligibleVoters},
                            {"total_power_units", gs.TotalPowerUnits},
                            {"power_unit", gs.PowerUnit},
                            {"source", gs.Source},
                            {"snapshot_updated_at_unix", gs.SnapshotUpdatedAtUnix}});
    if (gs.EligibleVoters == 0) entry["inactive_reason"] = "registry_empty_or_no_positive_power";
    groups.push_back(std::move(entry));
  }
  Json voters = Json::array();
  bool bootstrap = false;
  for (const auto& v : page->Voters) {
    // Shares are measured against the voter's own group, not the whole electorate.
    const auto& gs = summary->Groups[v.Group];
    // Looks at this page's voters only, so the bootstrap limitation can appear on one page and not
    // on the next.
    if (v.Source == "enroller") bootstrap = true;
    voters.push_back(Json::obj({{"voter_id", v.VoterID},
                                {"subject_id", v.SubjectID},
                                {"subject_label", v.SubjectLabel},
                                {"group", v.Group},
                                {"power_units", v.PowerUnits},
                                {"power_unit", gs.PowerUnit},
                                {"share_ppm", governancePowerSharePPM(v.PowerUnits, gs.TotalPowerUnits)},
                                {"source", v.Source}}));
  }
  Json limitations = Json::arr({"delegation_not_available"});
  if (bootstrap) limitations.push_back("node_availability_bootstrap_weight");
  // The same duration goes into the body, cut to whole seconds, and into the cache policy of the
  // response.
  auto ttl = governanceElectorateCacheTTL();
  Json body = Json::obj({
      {"status", "ok"},
      {"source", "governance_projections"},
      {"generated_at_unix", nowUnixOrCurrent(0)},
      {"cache_ttl_seconds", std::chrono::duration_cast<std::chrono::seconds>(ttl).count()},
      {"settings_revision", settings.state->SettingsRevision},
      {"settings_hash", settings.state->SettingsHash},
      {"minimum_power_units", *minimum},
      {"summary", summary->toJSON()},
      {"groups", std::move(groups)},
      {"voters", std::move(voters)},
      {"pagination",
       Json::obj({{"limit", query->Limit}, {"next_cursor", page->NextCursor}, {"has_more", page->HasMore}})},
      {"limitations", std::move(limitations)},
  });
  frame::writeCacheableJSONWithPolicy(w, &req, 200, body, ttl, "public", start);
}

}  // namespace meshd::governance
