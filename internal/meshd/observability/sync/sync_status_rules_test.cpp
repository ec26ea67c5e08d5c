// The pure rules of the sync status: breakdown, operator summary and
// attention, progress and roles, bootstrap, the cache's settings and the
// compaction batch hash, as tables of cases.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "meshd/frame/env_test_support.h"
#include "meshd/observability/sync/operator_summary.h"
#include "meshd/observability/sync/status_breakdown.h"
#include "meshd/observability/sync/status_cache.h"
#include "meshd/observability/sync/sync_progress.h"
#include "meshd/observability/sync/sync_status_document.h"
#include "meshd/replication/sync_compaction.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::observability {
namespace {

using platform::json::Json;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Text that does not parse is reported with its content and replaced by null. The check is not
// fatal, so a caller that goes on to use the value as an object or array still has to have been
// given good text.
Json parseJSON(const std::string& text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// The parsed value is held in a local so that the array being walked outlives the loop. The text
// must be a JSON array.
JsonRows rowsOf(const std::string& text) {
  JsonRows out;
  const Json list = parseJSON(text);
  for (const Json& r : list.as_array()) out.push_back(r);
  return out;
}

// Keeps the order of the array, so comparing the result with a list checks the order of the
// reasons as well as their presence. The block must have a reasons array, since the lookup is
// dereferenced unchecked.
Strings reasonsOf(const Json& block) {
  Strings out;
  for (const Json& r : block.find("reasons")->as_array()) out.push_back(r.as_string());
  return out;
}

// Noon UTC is the reference for the ages in the cases below: 11:29 is 31 minutes old and 11:50 is
// 10. The parse result is dereferenced directly, as the text is a valid constant.
frame::UtcTime fixedNow() {
  return *frame::explorerParseDBTime("2026-09-01T12:00:00Z");
}

// These three inputs raise no reason in any area, so a case that swaps one of them shows the
// effect of that one alone.
const Json kGoodUpdate = parseJSON(R"({"status":"ok","manifest_http_status":200})");
const Json kGoodLedger = parseJSON(R"({"ledger_status":"production_ok","financial_writes":"enabled"})");
const Json kMatch = parseJSON(R"({"overall_status":"match"})");

// With no relays and no matrix the data reason comes first in overall_network and the discovery
// reason follows it, so the test fixes the order in which areas are joined. Versions of an empty
// list count as OK, because there is nothing to differ.
TEST(SyncStatusBreakdown, EmptyNetworkAndHeadlines) {
  relayStatusBreakdown b = relayBuildStatusBreakdown(true, {}, {}, kMatch, kGoodUpdate, kGoodLedger, Json::object(), 0);
  EXPECT_EQ(b.dataSyncStatus, "WARNING");
  EXPECT_EQ(b.dataSyncReasons, Strings{"matrix_status_unknown"});
  EXPECT_EQ(reasonsOf(*b.blocks.find("peer_discovery")), Strings{"fewer_than_two_relays_visible"});
  EXPECT_EQ(b.blocks.find("relay_versions")->find("status")->as_string(), "OK");
  EXPECT_EQ(reasonsOf(*b.blocks.find("relay_versions")), Strings{});
  EXPECT_EQ(b.overallStatus, "WARNING");
  EXPECT_EQ(b.blocks.find("overall_network")->find("headline")->as_string(), "Сеть Relay требует проверки.");
  EXPECT_EQ(reasonsOf(*b.blocks.find("overall_network")),
            (Strings{"matrix_status_unknown", "fewer_than_two_relays_visible"}));
}

// Each case changes one or two inputs of a healthy baseline and names the one block it inspects
// closely, while the overall and data sync verdicts are checked for all the cases.
TEST(SyncStatusBreakdown, AreasTable) {
  // Two healthy relays on one version and a synced matrix: the baseline.
  const std::string relay =
      R"({"status":"ok","peer_verify":"ok","version":"1","package_version":"p","schema_version":1,)"
      R"("protocol_version":"3","crypto_profile":"c")";
  // The relay text is left without its closing brace so that a case can append fields before
  // closing it. The case with differing versions writes version a second time, and thus needs the
  // parser to accept the repeated key and keep the later value.
  const JsonRows healthy = rowsOf("[" + relay + "}," + relay + "}]");
  const JsonRows synced = rowsOf(R"([{"status":"synced"}])");
  struct Case {
    const char* name;
    JsonRows relays;
    JsonRows matrix;
    Json checksums, update, ledger, bootstrap;
    // Passed apart from the conflicts fields of the relay rows, and each source gives its own
    // reason. Two rows with 2 conflicts each still yield relay_failures_or_conflicts a single
    // time.
    int64_t conflicts;
    // The two verdicts are separate fields because they may differ: a manifest answering 404
    // leaves data at OK while overall becomes WARNING, although the release block itself is
    // BROKEN.
    const char* overall;
    const char* data;
    Strings dataReasons;
    const char* block;  // a block and its wanted status, reasons and headline
    const char* blockStatus;
    Strings blockReasons;
    const char* overallHeadline;
  } cases[] = {
      {"all ok", healthy, synced, kMatch, kGoodUpdate, kGoodLedger, Json::object(), 0, "OK", "OK", {}, "data_sync",
       "OK", {}, "Сеть Relay работает штатно."},
      {"checksum mismatch syncs", healthy, synced, parseJSON(R"({"overall_status":"mismatch"})"), kGoodUpdate,
       kGoodLedger, Json::object(), 0, "WARNING", "WARNING", {"checksum_status_syncing"}, "data_sync", "WARNING",
       {"checksum_status_syncing"}, "Сеть Relay требует проверки."},
      {"limits are strict", rowsOf("[" + relay + R"(,"sync_lag_sec":60,"outbox_pending":100},)" + relay + "}]"),
       synced, kMatch, kGoodUpdate, kGoodLedger, Json::object(), 0, "OK", "OK", {}, "data_sync", "OK", {},
       "Сеть Relay работает штатно."},
      {"over the limits", rowsOf("[" + relay + R"(,"sync_lag_sec":61,"inbox_pending":101},)" + relay + "}]"),
       synced, kMatch, kGoodUpdate, kGoodLedger, Json::object(), 0, "WARNING", "WARNING",
       {"relay_sync_lag", "relay_queue_pending"}, "data_sync", "WARNING", {"relay_sync_lag", "relay_queue_pending"},
       "Сеть Relay требует проверки."},
      {"conflicts once", rowsOf("[" + relay + R"(,"conflicts":2},)" + relay + R"(,"conflicts":2}])"), synced, kMatch,
       kGoodUpdate, kGoodLedger, Json::object(), 2, "BROKEN", "BROKEN",
       {"open_sync_conflicts", "relay_failures_or_conflicts"}, "data_sync", "BROKEN",
       {"open_sync_conflicts", "relay_failures_or_conflicts"}, "Сеть Relay требует проверки."},
      {"manifest 404", healthy, synced, kMatch, parseJSON(R"({"status":"ok","manifest_http_status":404})"),
       kGoodLedger, Json::object(), 0, "WARNING", "OK", {}, "release_status", "BROKEN",
       {"packages_manifest_http_404"}, "Данные синхронизированы, но пакетный канал обновлений требует внимания."},
      {"writes pending-only", healthy, synced, kMatch, kGoodUpdate,
       parseJSON(R"({"ledger_status":"ok","financial_writes":"pending-only"})"), Json::object(), 0, "WARNING", "OK",
       {}, "ledger_finality", "WARNING", {"financial_writes_not_enabled"},
       "Данные синхронизированы, но ledger finality ещё не production."},
      {"foundation only", healthy, synced, kMatch, kGoodUpdate, parseJSON(R"({"ledger_status":"foundation_only"})"),
       Json::object(), 0, "WARNING", "OK", {}, "ledger_finality", "WARNING", {"ledger_status_foundation_only"},
       "Данные синхронизированы, но ledger finality ещё не production."},
      {"ledger active", healthy, synced, kMatch, kGoodUpdate, parseJSON(R"({"ledger_status":"active"})"),
       Json::object(), 0, "OK", "OK", {}, "ledger_finality", "OK", {}, "Сеть Relay работает штатно."},
      {"bootstrap yes is not true", healthy, synced, kMatch, kGoodUpdate, kGoodLedger,
       parseJSON(R"({"bootstrap_required":"yes"})"), 0, "OK", "OK", {}, "data_sync", "OK", {},
       "Сеть Relay работает штатно."},
      {"bootstrap true", healthy, synced, kMatch, kGoodUpdate, kGoodLedger,
       parseJSON(R"({"bootstrap_required":"true"})"), 0, "BROKEN", "BROKEN", {"node_not_bootstrapped"}, "data_sync",
       "BROKEN", {"node_not_bootstrapped"}, "Сеть Relay требует проверки."},
      {"versions differ", rowsOf("[" + relay + R"(,"version":"2"},)" + relay + "}]"), synced, kMatch, kGoodUpdate,
       kGoodLedger, Json::object(), 0, "BROKEN", "OK", {}, "relay_versions", "BROKEN", {"version_mismatch"},
       "Сеть Relay требует проверки."},
      {"pending and failed events", healthy, rowsOf(R"([{"status":"synced","pending_events":3,"failed_events":1}])"),
       kMatch, kGoodUpdate, kGoodLedger, Json::object(), 0, "BROKEN", "BROKEN",
       {"pending_sync_events", "failed_sync_events"}, "data_sync", "BROKEN",
       {"pending_sync_events", "failed_sync_events"}, "Сеть Relay требует проверки."},
  };
  // The limits show up in pairs of cases: a lag of 60 seconds with 100 pending passes, while 61
  // with 101 gives both warnings, one case using the outbox and the other the inbox. For the
  // bootstrap flag the text "true" counts and "yes" does not.
  for (const auto& c : cases) {
    relayStatusBreakdown b = relayBuildStatusBreakdown(true, c.relays, c.matrix, c.checksums, c.update, c.ledger,
                                                       c.bootstrap, c.conflicts);
    EXPECT_EQ(b.overallStatus, c.overall) << c.name;
    EXPECT_EQ(b.dataSyncStatus, c.data) << c.name;
    EXPECT_EQ(b.dataSyncReasons, c.dataReasons) << c.name;
    // Binds a reference into the breakdown, which lives to the end of the loop body. A misspelt
    // block name in a case would dereference a null pointer here.
    const Json& block = *b.blocks.find(c.block);
    EXPECT_EQ(block.find("status")->as_string(), c.blockStatus) << c.name;
    // Ties the flag to the status word: WARNING is not ok, just as BROKEN is not.
    EXPECT_EQ(block.find("ok")->as_bool(), std::string(c.blockStatus) == "OK") << c.name;
    EXPECT_EQ(reasonsOf(block), c.blockReasons) << c.name;
    EXPECT_EQ(b.blocks.find("overall_network")->find("headline")->as_string(), c.overallHeadline) << c.name;
  }
  // A ledger status without a headline of its own is quoted in the general sentence as it was
  // given, so SHADOW_OK keeps its capitals.
  EXPECT_EQ(relayLedgerHeadline("WARNING", parseJSON(R"({"ledger_status":"ok"})")),
            "Финансовый quorum требует проверки: ok.");
  EXPECT_EQ(relayLedgerHeadline("WARNING", parseJSON(R"({"ledger_status":"SHADOW_OK"})")),
            "Финансовый quorum требует проверки: SHADOW_OK.");
  // A manifest status of 0 with a WARNING gets the general wording, unlike the 404 case of the
  // table, whose headline speaks of the package channel needing attention.
  EXPECT_EQ(relayReleaseHeadline("WARNING", parseJSON(R"({"manifest_http_status":0})")),
            "Пакетный канал обновлений требует проверки.");
}

// Covers the word rules beneath the breakdown, where letter case and blanks in a status matter.
TEST(SyncStatusWords, VersionsAndHealthyCounts) {
  const JsonRows rows = rowsOf(R"([{"version":"1.2","status":"Healthy"},{"version":"1.3","status":"stale"},
                                   {"status":"offline"}])");
  relayStatusMarker m;
  relayEvaluatePeerVersions(rows, m);

  // Fatal, because the lines below index the vector. It asks for at least two, since the rows also
  // lack the other version fields and may add further reasons.
  ASSERT_GE(m.reasons.size(), 2u);
  // The row without a version is reported ahead of the mismatch between 1.2 and 1.3, although it
  // comes last in the input.
  EXPECT_EQ(m.reasons[0], "version_unknown");
  EXPECT_EQ(m.reasons[1], "version_mismatch");
  const Json summary = relayVersionSummary(rows);
  EXPECT_EQ(summary.find("version_values")->find("1.2")->as_int(), 1);
  EXPECT_EQ(summary.find("version_unknown")->as_int(), 1);
  EXPECT_FALSE(summary.find("version_match")->as_bool());
  // The pair is active, then healthy. "Healthy" counts in both whatever its letter case, "stale"
  // is active but not healthy, and "offline" is neither, which gives 2 and 1.
  EXPECT_EQ(relayCountHealthyPeers(rows), (std::pair<int64_t, int64_t>{2, 1}));
  relayStatusMarker named;
  // The status is trimmed and lower-cased before it becomes part of the reason, and an empty one
  // becomes unknown. The later "stale" adds no reason, so the list stays at two.
  relayEvaluateNamedStatus(" Lagging ", "ledger", named);
  relayEvaluateNamedStatus("", "ledger", named);
  relayEvaluateNamedStatus("stale", "ledger", named);
  EXPECT_EQ(named.reasons, (Strings{"ledger_status_lagging", "ledger_status_unknown"}));
  // Status words are ranked in capitals: a lower-case "warning" does not outrank OK, so callers
  // have to pass the upper-case form.
  EXPECT_EQ(relayWorseStatus("OK", "warning"), "OK");
}

// Checks when a delay is old enough to call the operator. Delays of 10 and 15 minutes are held
// back, those of 31 and 40 minutes call, and open conflicts call at once even beside a lag one
// minute old.
TEST(SyncOperatorSummary, AttentionRuleOnAFixedClock) {
  const frame::UtcTime now = fixedNow();
  auto lagging = [](const char* updated) {
    return rowsOf(std::string(R"([{"status":"lagging","updated_at":")") + updated + R"("}])");
  };
  // The empty max_updated_at forces the rule to take the age from calculated_at, 11:20 against
  // noon, which makes 40 minutes. The time is in the database form with a space and an hour-only
  // offset.
  const Json mismatchOld = parseJSON(
      R"({"overall_status":"mismatch","domains":[{"status":"mismatch","peers":[{"max_updated_at":"",)"
      R"("calculated_at":"2026-09-01 11:20:00+00"}]}]})");
  // The peers were recalculated 10 and 5 seconds before noon, so by their times the mismatch looks
  // new. Varying mismatch_since alone shows that the start of the fork outweighs them.
  auto forkSince = [](const char* since) {
    return parseJSON(
        std::string(R"({"overall_status":"mismatch","domains":[{"status":"mismatch","mismatch_since":")") +
        since +
        R"(","peers":[{"calculated_at":"2026-09-01 11:59:50+00"},{"calculated_at":"2026-09-01 11:59:55+00"}]}]})");
  };
  struct Case {
    const char* name;
    Strings reasons;
    JsonRows matrix;
    Json checksums;
    // False also covers evidence that is absent or cannot be read as a time: a lag reason with an
    // empty matrix or with "yesterday" calls nobody.
    bool want;
  } cases[] = {
      {"no reasons", {}, {}, kMatch, false},
      {"lag 10 minutes old", {"relay_sync_lag"}, lagging("2026-09-01 11:50:00+00"), kMatch, false},
      {"lag 31 minutes old", {"relay_sync_lag"}, lagging("2026-09-01T11:29:00Z"), kMatch, true},
      {"no evidence", {" relay_sync_lag "}, {}, kMatch, false},
      {"unparsable evidence", {"relay_sync_lag"}, lagging("yesterday"), kMatch, false},
      {"one fresh, one stale", {"relay_sync_lag"},
       rowsOf(R"([{"status":"lagging","updated_at":"2026-09-01T11:20:00Z"},
                  {"pending_events":2,"updated_at":"2026-09-01T11:55:00Z"}])"),
       kMatch, false},
      {"conflicts at once", {"relay_sync_lag", "open_sync_conflicts"}, lagging("2026-09-01T11:59:00Z"), kMatch, true},
      {"stale checksum domains", {"checksum_status_syncing"}, {}, mismatchOld, true},
      // A lasting fork: its rows are recomputed every cycle, its start is old.
      {"fork older than the window", {"checksum_status_syncing"}, {}, forkSince("2026-09-01T11:29:00+00:00"),
       true},
      {"fork younger than the window", {"checksum_status_syncing"}, {}, forkSince("2026-09-01T11:45:00+00:00"),
       false},
      {"fork start unreadable: the rows decide", {"checksum_status_syncing"}, {}, forkSince("soon"), false},
  };
  // In the case with rows 40 and 5 minutes old the fresh one holds the call back. With the fork
  // start "soon" the rule falls back to the recent peer rows, and the answer is false again.
  for (const auto& c : cases)
    EXPECT_EQ(relaySyncOperatorNeedsAttentionAt(c.reasons, c.matrix, c.checksums, now), c.want) << c.name;
}

// Runs on the real clock, because the summary builder takes no time argument. Input ages are
// therefore written relative to now, and lie well inside or a full minute beyond what the
// attention test treats as fresh.
TEST(SyncOperatorSummary, SummaryTable) {
  // Gives whole seconds, so the resulting age may exceed the asked minutes by less than a second
  // before the call itself takes any time.
  auto ago = [](int minutes) {
    const auto t = std::chrono::system_clock::now() - std::chrono::minutes(minutes);
    return frame::unixRFC3339(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  auto lagRow = [](const std::string& at) {
    return rowsOf(R"([{"status":"lagging","updated_at":")" + at + R"("}])");
  };
  // Has no mismatch_since, so the 40 minute old calculated_at is what the age comes from.
  const Json mismatch = parseJSON(R"({"overall_status":"mismatch","domains":[{"status":"mismatch","peers":[{)"
                                  R"("calculated_at":")" + ago(40) + R"("}]}]})");
  struct Case {
    const char* name;
    const char* status;
    Strings reasons;
    JsonRows matrix;
    Json checksums;
    const char* headline;
    // Both lists are empty while a lag is held back. Once it calls, the reason code itself stands
    // beside the readable sentence, whereas failed events and conflicts are folded into one
    // sentence and one action.
    Strings blocking, actions;
  } cases[] = {
      {"confirmed", "OK", {}, rowsOf(R"([{"status":"synced"}])"), kMatch, "Синхронизация подтверждена", {}, {}},
      {"lag held back", "WARNING", {"relay_sync_lag"}, lagRow(ago(10)), kMatch, "Синхронизация идёт", {}, {}},
      {"lag calls", "WARNING", {"relay_sync_lag"}, lagRow(ago(31)), kMatch, "Синхронизация не подтверждена",
       {"relay_sync_lag", "Матрица синхронизации не подтверждена"},
       {"Дождаться sync worker и проверить /network/relay/sync/matrix"}},
      {"broken once", "BROKEN", {"failed_sync_events", "relay_failures_or_conflicts"},
       rowsOf(R"([{"status":"synced"}])"), kMatch, "Синхронизация сломана", {"Есть failed sync events или конфликты"},
       {"Проверить relay_sync_events и conflicts"}},
      {"checksum catching up", "WARNING", {"checksum_status_syncing"}, rowsOf(R"([{"status":"synced"}])"), mismatch,
       "Синхронизация идёт", {"Relay догоняет checksum"},
       {"Подождать ближайший sync tick и повторить /network/relay/sync/checksums"}},
  };
  // The same sparse relay serves all the cases, since headline, blocking reasons and actions are
  // driven here by status, reasons, matrix and checksums.
  const JsonRows relays = rowsOf(R"([{"base_url":"https://b.example/","version":" "}])");
  for (const auto& c : cases) {
    relayOperatorSummary s = relayBuildOperatorSummary(c.status, c.reasons, relays, c.checksums, c.matrix);
    EXPECT_EQ(s.headline, c.headline) << c.name;
    EXPECT_EQ(s.blockingReasons, c.blocking) << c.name;
    EXPECT_EQ(s.nextActions, c.actions) << c.name;
  }
  // Copies the node out, because the array it sits in is a temporary that ends with this
  // statement. Without a name or peer_id, the base_url serves as the name.
  const Json node = relayOperatorNodes(relays).as_array()[0];
  EXPECT_EQ(node.find("name")->as_string(), "https://b.example/");
  EXPECT_EQ(node.find("status")->as_string(), "unknown");
  // A version of blanks is treated as missing, so readers get null and not a space.
  EXPECT_TRUE(node.find("version")->is_null());
}

// Each case judges the first row among its neighbours. A backlog lowers the percentage by its size
// up to a stop: 10 pending events give 99.99%, while 10000 take no more than 5 points and give
// 95.00%.
TEST(SyncProgress, ProgressTable) {
  const frame::UtcTime now = fixedNow();
  // A healthy relay row with its id and the fields that differ.
  auto row = [](const char* id, const std::string& extra = "{}") {
    Json r = parseJSON(R"({"version":"1","package_version":"p","schema_version":1,"protocol_version":"3",)"
                       R"("crypto_profile":"c","status":"ok","peer_verify":"ok"})");
    r.set("peer_id", id);
    // Held in a named value so that the object walked by the loop stays alive.
    const Json more = parseJSON(extra);
    // Applied after the defaults, so a case can replace a healthy field: version "2" overwrites
    // the "1" set above.
    for (const auto& [k, v] : more.as_object()) r.set(k, v);
    return r;
  };
  // Full confirmation takes a match, some rows and an empty missing list. The case that names
  // wallets as missing still has a match and rows, and yet ends as CHECKSUM_MISMATCH at 99.00%.
  const Json complete = parseJSON(R"({"overall_status":"match","rows":[{"domain":"ttx"}],"missing":[]})");
  struct Case {
    const char* name;
    JsonRows rows;  // the first row is judged
    const char* matrix;
    Json checksums;
    // State and label can part ways: a relay with pending events last seen 10 minutes ago keeps
    // CATCHING_UP as its state but is labelled Stale at 80.00%.
    const char* state;
    const char* label;
    const char* percent;
    // A null pointer stands for a JSON null in the row, meaning that there is no problem to show.
    const char* problem;
  } cases[] = {
      {"catching up", {row("a"), row("b")},
       R"([{"source_peer_id":"a","target_peer_id":"x","pending_events":2500,"lag_events":500,"lag_seconds":150}])",
       complete, "CATCHING_UP", "Догоняет", "96.50%", "Есть неподтверждённые sync events или lag между Relay."},
      {"pending term stops at 5", {row("a", R"({"outbox_pending":10000})"), row("b")}, "[]", complete, "CATCHING_UP",
       "Догоняет", "95.00%", "Есть неподтверждённые sync events или lag между Relay."},
      {"all well", {row("a"), row("b")}, "[]", complete, "OK", "OK", "100%", nullptr},
      // A relay alone has nothing to compare: neither its versions nor its
      // checksums, which stay incomplete without a peer, are a mismatch.
      {"alone", {row("a", R"({"role":"self"})")}, "[]", complete, "OK", "OK", "100%", nullptr},
      {"alone without peer checksums", {row("a", R"({"role":"self"})")}, "[]",
       parseJSON(R"({"overall_status":"unknown","domains":[{"domain":"ttx","status":"unknown"}],)"
                 R"("missing":["ttx_peer_checksum"]})"),
       "OK", "OK", "100%", nullptr},
      {"alone and catching up", {row("a", R"({"role":"self","outbox_pending":10})")}, "[]", Json::object(),
       "CATCHING_UP", "Догоняет", "99.99%", "Есть неподтверждённые sync events или lag между Relay."},
      {"two with one version differing", {row("a"), row("b", R"({"version":"2"})")}, "[]", complete,
       "VERSION_MISMATCH", "Версии требуют проверки", "99.00%",
       "Версии, schema или crypto profile не подтверждены как одинаковые на всех Relay."},
      {"stale at 10 minutes", {row("a", R"({"last_seen":"2026-09-01 11:50:00+00"})"), row("b")}, "[]", complete,
       "STALE", "Stale", "80.00%", "Relay heartbeat устарел."},
      {"offline at 20 minutes", {row("a", R"({"last_seen":"2026-09-01T11:40:00Z"})"), row("b")}, "[]", complete,
       "OFFLINE", "Не в сети", "80.00%", "Relay давно не подтверждала peer ping/heartbeat."},
      {"catching up turns stale", {row("a", R"({"last_seen":"2026-09-01T11:50:00Z","inbox_pending":10})"), row("b")},
       "[]", complete, "CATCHING_UP", "Stale", "80.00%", "Есть неподтверждённые sync events или lag между Relay."},
      {"conflicts unverified", {row("a", R"({"conflicts":1,"peer_verify":"unknown"})"), row("b")}, "[]", complete,
       "CONFLICTS", "Verify требует проверки", "90.00%", "Есть открытые sync conflicts."},
      {"checksums incomplete", {row("a"), row("b")}, "[]",
       parseJSON(R"({"overall_status":"match","rows":[{"domain":"ttx"}],"missing":["wallets"]})"),
       "CHECKSUM_MISMATCH", "Checksums требуют проверки", "99.00%", "Нет полного checksum-подтверждения между Relay."},
      {"checksums differ", {row("a"), row("b")}, "[]",
       parseJSON(R"({"overall_status":"mismatch","domains":[{"domain":"ttx"}],"missing":[]})"), "CHECKSUM_MISMATCH",
       "Checksums требуют проверки", "99.00%", "Контрольные суммы данных между Relay не совпадают."},
  };
  // The reference is not const because the annotation writes into the rows of the case. A
  // heartbeat 10 minutes old gives STALE and one 20 minutes old gives OFFLINE, both at 80.00%.
  for (auto& c : cases) {
    relayAnnotateSyncProgressAt(c.rows, rowsOf(c.matrix), c.checksums, now);
    // Where versions differ, the first row carries version "1" itself, yet it is marked too: a
    // mismatch belongs to the group, not to the odd one out.
    const Json& r = c.rows[0];
    EXPECT_EQ(r.find("sync_state")->as_string(), c.state) << c.name;
    EXPECT_EQ(r.find("sync_status")->as_string(), c.label) << c.name;
    // Compared as text, which fixes the format as well: two decimals below the top and a bare
    // "100%" at it.
    EXPECT_EQ(r.find("sync_percent")->as_string(), c.percent) << c.name;
    if (c.problem) {
      EXPECT_EQ(r.find("problem")->as_string(), c.problem) << c.name;
    } else {
      EXPECT_TRUE(r.find("problem")->is_null()) << c.name;
    }
  }
}

TEST(SyncProgress, RolesAgesAndUniqueTexts) {
  // The three rows are a self relay with an active registry entry, a self relay without one, and a
  // row with no fields at all.
  JsonRows rows = rowsOf(R"([{"role":"self","registry_status":"Active"},{"role":"self"},{}])");
  relayAnnotateSemanticRoles(rows);
  // "Active" is recognised despite its capital, and it is what adds the registry and entrypoint
  // parts; the second row is self as well and gets the plain label.
  EXPECT_EQ(rows[0].find("role_label")->as_string(), "self / active registry / client entrypoint");
  EXPECT_TRUE(rows[0].find("entrypoint")->as_bool());
  EXPECT_EQ(rows[1].find("semantic_role")->as_string(), "self");
  EXPECT_EQ(rows[1].find("role_label")->as_string(), "self");
  // A row that does not say it is self is taken for a peer.
  EXPECT_EQ(rows[2].find("semantic_role")->as_string(), "peer");
  // Texts are trimmed before they are compared, so " a" and "a " collapse into one entry, and the
  // empty text is dropped.
  EXPECT_EQ(relayUniqueNonEmptyStrings({" a", "a ", "", "b"}), (Strings{"a", "b"}));
  const frame::UtcTime now = fixedNow();
  // The true age is 59.88 seconds and the fraction is cut off, not rounded.
  EXPECT_EQ(relayAgeSecondsAt("2026-09-01 11:59:00.123456+00", now), (std::pair<int64_t, bool>{59, true}));
  EXPECT_EQ(relayAgeSecondsAt("2026-09-01 11:59:00Z", now), (std::pair<int64_t, bool>{60, true}));
  // The offset is applied: 11:00 at +01:00 is 10:00 UTC, two hours before noon, hence 7200.
  EXPECT_EQ(relayAgeSecondsAt("2026-09-01T11:00:00+01:00", now), (std::pair<int64_t, bool>{7200, true}));
  // With a space as separator an offset with minutes is refused, although the same offset style is
  // accepted after a "T". The flag, not the number, tells a caller that the age is unknown.
  EXPECT_FALSE(relayAgeSecondsAt("2026-09-01 11:59:00+00:00", now).second);
  EXPECT_FALSE(relayAgeSecondsAt(" ", now).second);
}

// Covers the path from checksum counts to the annotated rows, with one relay that lacks data, one
// that has it and one that has no checksum rows.
TEST(SyncBootstrap, CriticalDomainsAndSource) {
  const JsonRows relays = rowsOf(R"([{"peer_id":"a","base_url":"https://a/","status":"warning"},
                                     {"peer_id":"b","base_url":"https://b/","status":"OK"},
                                     {"peer_id":"c","base_url":"https://c/","status":"ok"}])");
  // Relay a has an explicit 0 for wallets and no row for ttx or zk_coupons, and these add up to
  // three empty domains. The domain zk_blocks is 0 on both peers, so it counts against neither.
  const Json checksums = parseJSON(R"({"rows":[
      {"domain":"wallets","peer_id":"a","row_count":0},{"domain":"wallets","peer_id":"b","row_count":5},
      {"domain":"ttx","peer_id":"b","row_count":5},{"domain":"zk_coupons","peer_id":"b","row_count":1},
      {"domain":"zk_blocks","peer_id":"a","row_count":0},{"domain":"zk_blocks","peer_id":"b","row_count":0}]})");
  // The null last state must leave no last_state key behind, which the contains check below
  // confirms.
  const Json summary = relayBootstrapSummaryOf(relays, checksums, Json());
  EXPECT_EQ(summary.find("status")->as_string(), "bootstrap_required");
  EXPECT_FALSE(summary.contains("last_state"));
  const Json& a = summary.find("nodes")->as_array()[0];
  EXPECT_EQ(a.find("reason")->as_string(), "critical_domains_empty");
  // Dumped to text so that the order is checked too; it follows the critical domain list, not the
  // checksum rows.
  EXPECT_EQ(platform::json::dump(*a.find("zero_critical_domains")).value(), R"(["wallets","ttx","zk_coupons"])");
  // Both b and c are ok, and b wins by coming first; its capital "OK" must be folded for that.
  EXPECT_EQ(a.find("recommended_bootstrap_from")->as_string(), "https://b/");
  // Relay c does not appear in the checksums, so it stays ready and its list is null, not an empty
  // array.
  const Json& c = summary.find("nodes")->as_array()[2];
  EXPECT_EQ(c.find("status")->as_string(), "ready");
  EXPECT_TRUE(c.find("zero_critical_domains")->is_null());
  // The summary is written back by peer_id: a loses its "warning", while b, which is ready, keeps
  // "OK" with its capitals.
  const JsonRows annotated = relayApplyBootstrapToPeers(relays, summary);
  EXPECT_EQ(annotated[0].find("status")->as_string(), "bootstrap_required");
  EXPECT_EQ(annotated[1].find("status")->as_string(), "OK");
  // A node is not offered itself as a source, so a network of one yields null.
  EXPECT_TRUE(relayBootstrapSourceForPeer("a", rowsOf(R"([{"peer_id":"a","base_url":"x"}])")).is_null());
}

// Joins three rules of the cache: which queries skip it, how its key is formed, and how its times
// are bounded.
TEST(SyncStatusCache, BypassKeyAndSettings) {
  struct Case {
    const char* query;
    bool bypass;
  } cases[] = {{R"({"fresh":"1"})", true},           {R"({"fresh":"0","force":"1"})", false},
               {R"({"fresh":"yes"})", false},        {R"({"fresh":["1","1"]})", false},
               {R"({"bypass_cache":"True"})", true}, {R"({"fresh":true})", true},
               {R"({})", false}};
  // The texts "1" and "True" and a JSON true skip the cache; "yes" and a list of values do not. A
  // "fresh" of "0" is not overridden by the "force" beside it.
  for (const auto& c : cases) EXPECT_EQ(relaySyncStatusCacheBypass(parseJSON(c.query)), c.bypass) << c.query;
  frame::test_support::EnvGuard env;
  env.set("RELAY_PUBLIC_URL", "https://relay.example");
  // The public address gets a closing slash, and with neither request nor options the key ends
  // there, without a separator.
  EXPECT_EQ(relaySyncStatusCacheKey(nullptr, Json::object()), "https://relay.example/");
  // The options are written with sorted keys, so their order does not split the cache. The zero
  // byte is added as a char, because inside a C string literal it would end the text early.
  EXPECT_EQ(relaySyncStatusCacheKey(nullptr, parseJSON(R"({"b":"2","a":"1"})")),
            std::string("https://relay.example/") + '\0' + R"({"a":"1","b":"2"})");
  platform::http::Request req;
  req.raw_query = "limit=5&fresh=0";
  // With a request at hand the raw query is used as it came: the key holds fresh=0, which the
  // options do not mention.
  EXPECT_EQ(relaySyncStatusCacheKey(&req, parseJSON(R"({"limit":"5"})")),
            std::string("https://relay.example/") + '\0' + "limit=5&fresh=0");
  struct Setting {
    const char* key;
    const char* value;
    std::chrono::nanoseconds want;
    // A plain function pointer, so one loop can drive all three readers.
    std::chrono::nanoseconds (*read)();
  } settings[] = {
      {"RELAY_SYNC_STATUS_CACHE_TTL", "0s", 1s, relaySyncStatusCacheTTL},
      {"RELAY_SYNC_STATUS_CACHE_TTL", "-1s", 1s, relaySyncStatusCacheTTL},
      {"RELAY_SYNC_STATUS_CACHE_TTL", "soon", 1s, relaySyncStatusCacheTTL},
      {"RELAY_SYNC_STATUS_CACHE_TTL", "10s", 5s, relaySyncStatusCacheTTL},
      {"RELAY_SYNC_STATUS_SNAPSHOT_TTL", "100ms", 250ms, relaySyncStatusSnapshotTTL},
      {"RELAY_SYNC_STATUS_SNAPSHOT_TTL", "1m", 10s, relaySyncStatusSnapshotTTL},
      {"RELAY_SYNC_STATUS_SNAPSHOT_STALE_TTL", "5m", 60s, relaySyncStatusSnapshotStaleTTL},
      {"RELAY_SYNC_STATUS_SNAPSHOT_STALE_TTL", "", 30s, relaySyncStatusSnapshotStaleTTL},
  };
  // The variable is set right before the read, so the readers must look at the environment on
  // every call. Zero, negative and unreadable values give the default of 1s, while 10s is cut to
  // 5s and 100ms is raised to 250ms.
  for (const auto& s : settings) {
    env.set(s.key, s.value);
    EXPECT_EQ(s.read(), s.want) << s.key << "=" << s.value;
  }
}

TEST(SyncCompaction, BatchHash) {
  // The fixed digest pins the bytes that are hashed: a change of separator, order or treatment of
  // the empty entry would show up here.
  EXPECT_EQ(replication::relaySyncCompactionBatchHash({{"a", "", "b"}}),
            "3a100994c4e38751871e6e8eef9adad2b20177fdeaf650daacdcd74f4c9421e3");
  // Entries are trimmed before hashing, line breaks included, so the same batch gives the same
  // hash whatever blanks surround its entries.
  EXPECT_EQ(replication::relaySyncCompactionBatchHash({{" a ", "", " b\n"}}),
            replication::relaySyncCompactionBatchHash({{"a", "", "b"}}));
}

}  // namespace
}  // namespace meshd::observability
