// The nodes, dashboard and money views: the pure builders over their
// neighbours' documents as tables of cases, and the money rows and the relay
// wallet over a real database.
#include "meshd/console/routes/status_views.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "meshd/console/console.h"
#include "meshd/console/routes/raw_sections.h"
#include "meshd/console/state.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/relay_values.h"
#include "meshd/wallets/finance/balance_cache_reconciler.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::console {
namespace {

using namespace std::chrono_literals;

// Text that does not parse marks the test as failed but yields a null value, so the test goes on
// and reports its other checks too.
Json parse(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// The expected texts in these tests write object keys in alphabetical order, so comparing whole
// objects relies on the writer's key order. A value that cannot be written turns into a marker
// that matches none of them.
std::string text(const Json& v) {
  return platform::json::dump(v).value_or("<unwritable>");
}
// Reads a member as text, which lets the tests compare numbers and strings alike: a tx_count of 3
// is expected as "3".
std::string str(const Json& v, std::string_view key) {
  return frame::relayString(frame::member(v, key));
}

// The array is copied out on return, so the result does not depend on the local document.
JsonList rows(std::string_view jsonArray) {
  const Json list = parse(jsonArray);
  return list.as_array();
}

// Keeps the order of the view, so comparing the result pins the order of the cards as well as
// their presence.
std::vector<std::string> cardIDs(const Json& view) {
  std::vector<std::string> out;
  for (const auto& c : frame::member(view, "cards").as_array()) out.push_back(str(c, "id"));
  return out;
}

// Returns a reference into view, so the view has to live as long as the result is used. A
// temporary view is fine within one expression, as the wallets check in MetricsAndRawDetails does
// it.
const Json& card(const Json& view, std::string_view id) {
  for (const auto& c : frame::member(view, "cards").as_array())
    if (str(c, "id") == id) return c;
  // Static, so that a missing card still gives a valid reference: the test fails with the card's
  // id and carries on.
  static const Json none;
  ADD_FAILURE() << "no card " << id;
  return none;
}

std::vector<std::string> problemTitles(const Json& view) {
  std::vector<std::string> out;
  for (const auto& p : frame::member(view, "problems").as_array()) out.push_back(str(p, "title"));
  return out;
}

// --- nodes view ---------------------------------------------------------------------

TEST(NodesView, SyncProgressSummary) {
  // The average runs over every row, whatever its state: 100 and 50 give 75, and an unreadable
  // percent enters as 0, so "n/a" with 33.34 gives 16.67. A row at 100 with a dead state is not
  // counted as synced, nor is a good state at 99.5. Once a row has made the status BROKEN, a later
  // lagging row does not soften it to WARNING.
  struct Case {
    const char* name;
    const char* rows;
    const char* status;
    int64_t synced;
    double average;
  } cases[] = {
      {"no rows", "[]", "UNKNOWN", 0, 0},
      {"one synced, one catching up", R"([{"sync_percent_value":100,"sync_state":"OK"},
        {"sync_percent_value":50,"sync_state":"CATCHING_UP"}])",
       "WARNING", 1, 75},
      {"99.5 with a percent sign is not synced", R"([{"sync_percent_value":"99.5%","sync_state":"ok"}])",
       "WARNING", 0, 99.5},
      {"99.5 without the sign", R"([{"sync_percent_value":"99.5","sync_state":"synced"}])", "WARNING", 0,
       99.5},
      {"full but dead", R"([{"sync_percent_value":100,"sync_state":"dead"}])", "BROKEN", 0, 100},
      {"broken stays broken after a lagging row", R"([{"sync_percent_value":10,"sync_state":"failed"},
        {"sync_percent_value":20,"sync_state":"lagging"}])",
       "BROKEN", 0, 15},
      {"all synced", R"([{"sync_percent_value":"100","sync_state":"healthy"},
        {"sync_percent_value":100,"sync_state":"ACTIVE"}])",
       "OK", 2, 100},
      {"unreadable percent counts 0", R"([{"sync_percent_value":"n/a","sync_state":"OK"},
        {"sync_percent_value":33.34,"sync_state":"OK"}])",
       "WARNING", 0, 16.67},
  };
  for (const auto& c : cases) {
    auto got = adminRelaySyncProgressSummary(rows(c.rows));
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.synced, c.synced) << c.name;
    // Compares within a few units in the last place, so the division need not be exact to the bit,
    // while a visibly rounded average would still fail.
    EXPECT_DOUBLE_EQ(got.averagePercent, c.average) << c.name;
  }
}

// The relay versions are judged first: a warning there stays WARNING even beside a broken release,
// and an empty versions document is UNKNOWN even beside a good one. When the versions are ok the
// release decides, read from "status" or "overall_status", and an empty release gives UNKNOWN.
TEST(NodesView, VersionStatus) {
  struct Case {
    const char* versions;
    const char* release;
    const char* want;
  } cases[] = {
      {R"({"status":"warning"})", R"({"status":"broken"})", "WARNING"},
      {R"({"status":"ok"})", "{}", "UNKNOWN"},
      {R"({"status":"ok"})", R"({"overall_status":"degraded"})", "BROKEN"},
      {R"({"status":"ok"})", R"({"status":"up-to-date"})", "OK"},
      {"{}", R"({"status":"ok"})", "UNKNOWN"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(adminNodeVersionStatus(parse(c.versions), parse(c.release)), c.want) << c.versions << c.release;
}

TEST(NodesView, OperatorAttention) {
  // A fragment without braces, so that a case can append further members before it closes the
  // object. Both parts are ok, which leaves the appended reasons as the one thing that can call
  // for the operator.
  const std::string okParts = R"("peer_discovery":{"status":"ok"},"relay_versions":{"status":"ok"})";
  // An empty document asks for nobody, but a document that has other parts and lacks peer
  // discovery does. Transient lag needs evidence that has lasted: the bare reason stays quiet,
  // while a lagging matrix row stamped in 2020 raises attention. That fixed stamp is old on
  // whatever day the test runs.
  struct Case {
    const char* name;
    std::string doc;
    bool want;
  } cases[] = {
      {"empty document", "{}", false},
      {"no peer discovery", R"({"relay_versions":{"status":"ok"}})", true},
      {"versions mismatch", R"({"peer_discovery":{"status":"ok"},"relay_versions":{"status":"mismatch"}})",
       true},
      {"healthy, no reasons", "{" + okParts + "}", false},
      {"a blocking reason", "{" + okParts + R"(,"reasons":["checksum_mismatch"]})", true},
      {"only transient lag without evidence", "{" + okParts + R"(,"reasons":["sync_lag_detected"]})", false},
      {"transient lag with old evidence",
       "{" + okParts +
           R"(,"reasons":["sync_lag_detected"],"matrix":[{"status":"lagging","updated_at":"2020-01-01T00:00:00Z"}]})",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(adminRelaySyncNeedsOperatorAttention(parse(c.doc)), c.want) << c.name;
}

// Builds n lagging peers that each carry a problem text. The view turns such rows into problems
// when attention is set, so n controls how many are on offer.
std::string relayRowsWithProblems(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"peer_id":"p)" + std::to_string(i) +
           R"(","sync_percent_value":10,"sync_state":"lagging","problem":"behind"})";
  }
  return out + "]";
}

// The first element goes without a comma: n = 3 gives ["r0","r1","r2"].
std::string reasonList(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",\"r" : "\"r") + std::to_string(i) + "\"";
  return out + "]";
}

// Exercises the limit of twelve on the problem list. Fifteen reasons are kept in full and leave no
// room for relay problems, so 15 + 0 = 15. Three reasons leave room for nine of the twenty relay
// problems, so 3 + 9 = 12. The limit therefore holds back relay problems but does not cut reasons.
TEST(NodesView, CardsProblemsAndRawDetails) {
  frame::App app;
  // One healthy storage row keeps the "no storage nodes" problem out of the cases that count
  // reasons and relay problems.
  const JsonList okStorage = rows(R"([{"domain":"s1","status":"ok"}])");
  // A case that expects particular titles lists them in order. With an empty list the number alone
  // is compared, so a case without problems sets 0 there.
  struct Case {
    const char* name;
    std::string doc;
    JsonList storage;
    bool attention;
    std::string status;
    std::vector<std::string> problems;  // titles, in order
    std::size_t problemCount;           // checked when problems is empty
  } cases[] = {
      {"nothing known, no storage", "{}", {}, false, "UNKNOWN", {"Ноды хранения не найдены"}, 0},
      {"a dead storage row breaks the section without a storage problem",
       R"({"peer_discovery":{"status":"ok"}})",
       rows(R"([{"status":"ok"},{"status":"dead"}])"),
       false,
       "BROKEN",
       {},
       0},
      {"a stale storage row asks for a check",
       R"({"peer_discovery":{"status":"ok"}})",
       rows(R"([{"status":"ok"},{"status":"stale"}])"),
       false,
       "WARNING",
       {"Хранилище требует проверки"},
       0},
      {"fifteen reasons and no relay problems",
       R"({"blocking_reasons":)" + reasonList(15) + R"(,"peers":)" + relayRowsWithProblems(5) + "}",
       okStorage,
       true,
       "UNKNOWN",
       {},
       15},
      {"three reasons and twenty relay problems stop at twelve",
       R"({"blocking_reasons":)" + reasonList(3) + R"(,"peers":)" + relayRowsWithProblems(20) + "}",
       okStorage,
       true,
       "UNKNOWN",
       {},
       12},
      {"relay problems only with attention",
       R"({"peers":)" + relayRowsWithProblems(2) + "}",
       okStorage,
       false,
       "UNKNOWN",
       {},
       0},
      {"a relay row without url or id",
       R"({"peers":[{"problem":" lost ","sync_state":"dead"}]})",
       okStorage,
       true,
       "BROKEN",
       {"Relay node"},
       0},
  };
  for (const auto& c : cases) {
    Json v = adminNodesViewFrom(app, parse(c.doc), c.storage, c.attention);
    EXPECT_EQ(str(v, "section"), "nodes") << c.name;
    // The same five cards in the same order are expected for every document, the empty one
    // included: missing data changes a card's status, not its presence.
    EXPECT_EQ(cardIDs(v), (std::vector<std::string>{"relay_nodes", "storage_nodes", "sync_progress",
                                                    "relay_versions", "ledger_finality"}))
        << c.name;
    EXPECT_EQ(str(v, "status"), c.status) << c.name;
    if (!c.problems.empty()) {
      EXPECT_EQ(problemTitles(v), c.problems) << c.name;
    } else {
      EXPECT_EQ(problemTitles(v).size(), c.problemCount) << c.name;
    }
    const Json& raw = frame::member(v, "raw_details");
    EXPECT_EQ(frame::member(raw, "hosts").size(), c.storage.size()) << c.name;
    // The expected value comes from adminStorageRollup over the same rows, so the check is that
    // the view passes the rollup on, not what the rollup should be.
    EXPECT_EQ(str(raw, "storage_status"), adminStorageRollup(c.storage)) << c.name;
    EXPECT_EQ(str(v, "raw_details_url"), "/console/api/relay-sync");
  }
}

TEST(NodesView, MetricsSummariesAndActionsFollowTheDocument) {
  frame::App app;
  // The blanks in this document matter: the finality headline holds two spaces, the page headline
  // has spaces around it, and the second next action is a single space. Attention is false, yet
  // the blocking reason is still expected as the first problem.
  Json v = adminNodesViewFrom(app, parse(R"({"network":{"visible_relays":3,"healthy_relays":2},
      "sync":{"events_count":41},"peers":[{"sync_percent_value":100,"sync_state":"OK","problem":"x"},
      {"sync_percent_value":50,"sync_state":"CATCHING_UP"}],"versions":{"a":"1"},
      "update":{"manifest_http_status":200},"ledger_finality":{"status":"ok","headline":"  ","reasons":["q"]},
      "headline":" Сеть в норме ","next_actions":["act 1"," "],"blocking_reasons":["checksum_mismatch"]})"),
                              {}, false);
  EXPECT_EQ(text(frame::member(card(v, "relay_nodes"), "metrics")), R"({"healthy":2,"visible":3})");
  // Two peers at 100 and 50 average 75, and one of the two is synced. The events figure comes from
  // "sync.events_count", not from the rows.
  EXPECT_EQ(text(frame::member(card(v, "sync_progress"), "metrics")),
            R"({"average_percent":75,"events":41,"synced":1,"total":2})");
  EXPECT_EQ(str(card(v, "sync_progress"), "status"), "WARNING");
  EXPECT_EQ(text(frame::member(card(v, "relay_versions"), "metrics")),
            R"({"manifest":200,"versions":{"a":"1"}})");
  // A headline of spaces counts as absent, so the card falls back to its standing text.
  EXPECT_EQ(str(card(v, "ledger_finality"), "summary"), "Финансовый кворум отделён от синхронизации данных.");
  EXPECT_EQ(str(v, "headline"), "Сеть в норме");
  // The blank action is dropped from the list.
  EXPECT_EQ(text(frame::member(v, "next_actions")), R"(["act 1"])");
  // A reference into v, which must stay unchanged while the checks below read it. The problem
  // takes the document's first next action as its own advice.
  const Json& first = frame::member(v, "problems").as_array().front();
  EXPECT_EQ(str(first, "title"), "Контрольные суммы Relay не совпадают");
  EXPECT_EQ(str(first, "action"), "act 1");
  EXPECT_EQ(str(first, "link"), "/console/api/relay-sync");

  // With nothing known, counts made from the rows are 0, but the event count, which the document
  // would have to supply, is null. The next actions are null as well, not an empty list.
  Json bare = adminNodesViewFrom(app, Json::object(), {}, false);
  EXPECT_TRUE(frame::member(bare, "next_actions").is_null());
  EXPECT_EQ(str(bare, "headline"), "Состояние сети Relay и Storage.");
  EXPECT_EQ(text(frame::member(card(bare, "sync_progress"), "metrics")),
            R"({"average_percent":0,"events":null,"synced":0,"total":0})");
}

// --- dashboard -------------------------------------------------------------------------

DashboardInputs okDashboard() {
  // A healthy baseline: unchanged, it gives an OK dashboard. The cases below alter one input at a
  // time, so a changed verdict can be traced to that input. The supply is left empty, which
  // together with a database still counts as an OK finance card.
  DashboardInputs in;
  in.hasDatabase = true;
  in.raw = parse(R"({"ok":true,"section":"dashboard","runtime":{"service":"relay","version":"raw-run"},
      "database":{"configured":true,"ok":true},"safe_flags":{"admin_mutations_enabled":false},
      "counts":{"hosts":2,"service_registry_services":1,"service_registry_agents":4,
                "wallet_balance_cache":7,"ttx":9},"daily":[{"day":"2026-01-01"}]})");
  // The relay_sync card is judged from raw_details, so peer discovery and relay versions both have
  // to be ok here for the baseline to hold.
  in.nodes = parse(R"({"problems":[],"raw_details":{"peer_discovery":{"status":"ok"},
      "relay_versions":{"status":"ok"}}})");
  in.stats = parse(R"({"cpu":{"cpu_queue_percent":10},"ram":{"used_percent":20},"disk":{"used_percent":30},
      "traffic":{"rx":1,"tx":2}})");
  in.faucet = parse(R"({"status":"OK","local_wallet_id":"issuer","local_balance":"1.0","last_error":null})");
  in.wallet =
      parse(R"({"status":"OK","wallet_id":"w","balance":"2.000000000","source":"wallet_balance_cache"})");
  // The deployment document, the card status and the card details are separate inputs, and a case
  // about an unknown deployment has to reset the three together.
  in.deploy = parse(R"({"zero_downtime_mode":"enabled"})");
  in.deployCardStatus = "OK";
  in.deployCardDetails = parse(R"({"active_slot":"blue"})");
  return in;
}

TEST(DashboardView, VerdictCardsAndProblems) {
  frame::App app;
  // Each case edits a fresh baseline and names the one card whose status is compared; the other
  // cards are covered through the overall status. The first case changes nothing and checks the
  // storage card.
  struct Case {
    const char* name;
    std::function<void(DashboardInputs&)> change;
    const char* status;
    std::vector<std::string> problems;
    const char* changedCard;  // and its status
    const char* changedStatus;
  } cases[] = {
      {"everything OK", [](DashboardInputs&) {}, "OK", {}, "storage", "OK"},
      {"no database",
       [](DashboardInputs& in) {
         // Without a database the counts and daily rows are gone too. The nodes view supplies one
         // proper problem and one plain string: the string is skipped, and the missing hosts then
         // add the storage problem behind the one taken over.
         in.hasDatabase = false;
         in.raw.as_object().erase("counts");
         in.raw.as_object().erase("daily");
         in.nodes = parse(R"({"problems":[{"title":"from nodes"},"not a problem"],"raw_details":{
             "peer_discovery":{"status":"ok"},"relay_versions":{"status":"ok"}}})");
       },
       "WARNING",
       {"from nodes", "Ноды хранения не найдены"},
       "finance",
       "UNKNOWN"},
      {"broken faucet",
       [](DashboardInputs& in) { in.faucet = parse(R"({"status":"BROKEN"})"); },
       "BROKEN",
       {"Кран не готов"},
       "faucet",
       "BROKEN"},
      {"read-only faucet",
       [](DashboardInputs& in) { in.faucet = parse(R"({"status":"READ_ONLY"})"); },
       "WARNING",
       {},
       "faucet",
       "READ_ONLY"},
      {"hosts as text",
       [](DashboardInputs& in) { in.raw.as_object()["counts"]["hosts"] = Json("3"); },
       "OK",
       {},
       "storage",
       "OK"},
      {"no hosts",
       [](DashboardInputs& in) { in.raw.as_object()["counts"]["hosts"] = Json(0); },
       "WARNING",
       {"Ноды хранения не найдены"},
       "storage",
       "UNKNOWN"},
      {"wallet without a status",
       [](DashboardInputs& in) { in.wallet = parse(R"({"wallet_id":"w"})"); },
       "WARNING",
       {},
       "relay_wallet",
       "UNKNOWN"},
      {"sync needs the operator",
       [](DashboardInputs& in) { in.nodes = parse(R"({"raw_details":{"relay_versions":{"status":"ok"}}})"); },
       "WARNING",
       {},
       "relay_sync",
       "UNKNOWN"},
      {"deployment unknown",
       [](DashboardInputs& in) {
         // An unknown deployment lowers the verdict to WARNING but adds no problem to the list.
         in.deploy = Json::object();
         in.deployCardStatus = "UNKNOWN";
         in.deployCardDetails = Json::object();
       },
       "WARNING",
       {},
       "zero_downtime",
       "UNKNOWN"},
      {"disk full",
       [](DashboardInputs& in) { in.stats = parse(R"({"disk":{"used_percent":"96"}})"); },
       "BROKEN",
       {},
       "load",
       "BROKEN"},
      // The finance card follows the supply audit.
      {"books agree",
       [](DashboardInputs& in) { in.supply = parse(R"({"status":"ok","mismatch_reasons":[]})"); },
       "OK",
       {},
       "finance",
       "OK"},
      {"books disagree",
       [](DashboardInputs& in) {
         // The wallet list and the failed balance check travel along in the document; the view is
         // expected to condense them into a single finance problem.
         in.supply = parse(R"({"status":"rebuild_required","mismatch_reasons":["rebuild_required"],
             "mismatched_wallets":{"count":1,"first":["w1"]},"balance_check":{"is_balanced":false}})");
       },
       "BROKEN",
       {"Аудит эмиссии не сошёлся"},
       "finance",
       "BROKEN"},
      {"audit naming reasons under an ok status",
       [](DashboardInputs& in) {
         // Reasons outweigh the status word: an audit that says ok but names negative balances is
         // BROKEN.
         in.supply = parse(R"({"status":"ok","mismatch_reasons":["negative_balances"]})");
       },
       "BROKEN",
       {"Аудит эмиссии не сошёлся"},
       "finance",
       "BROKEN"},
      {"cache catching up",
       [](DashboardInputs& in) { in.supply = parse(R"({"status":"catching_up"})"); },
       "WARNING",
       {},
       "finance",
       "WARNING"},
      {"audit unread",
       [](DashboardInputs& in) { in.supply = parse(R"({"status":"read_error","last_error":"timeout"})"); },
       "WARNING",
       {},
       "finance",
       "WARNING"},
  };
  for (const auto& c : cases) {
    // Built anew in each round, because change() edits the inputs in place and would otherwise
    // leak into the next case.
    DashboardInputs in = okDashboard();
    c.change(in);
    Json v = adminDashboardViewFrom(app, in);
    EXPECT_EQ(cardIDs(v), (std::vector<std::string>{"relay_sync", "relay_wallet", "zero_downtime", "finance",
                                                    "faucet", "storage", "load", "services"}))
        << c.name;
    EXPECT_EQ(str(v, "status"), c.status) << c.name;
    // The conversion to std::string makes this a comparison of characters; two plain char pointers
    // would be compared by address.
    EXPECT_EQ(str(v, "headline"), std::string(c.status) == "OK"
                                      ? "Ключевые зоны Relay в норме."
                                      : "Есть пункты, которые требуют внимания оператора.")
        << c.name;
    // Compares titles in order, so problems carried over from the nodes view must come before the
    // dashboard's own.
    EXPECT_EQ(problemTitles(v), c.problems) << c.name;
    EXPECT_EQ(str(card(v, c.changedCard), "status"), c.changedStatus) << c.name;
    EXPECT_TRUE(frame::member(v, "next_actions").is_null()) << c.name;
    EXPECT_EQ(text(frame::member(v, "runtime")), text(frame::member(in.raw, "runtime"))) << c.name;
  }
}

TEST(DashboardView, MetricsAndExtraKeys) {
  frame::App app;
  DashboardInputs in = okDashboard();
  Json v = adminDashboardViewFrom(app, in);
  // The transactions figure is the "ttx" count and the wallets figure the "wallet_balance_cache"
  // count of the raw dictionary, hence 9 and 7.
  EXPECT_EQ(text(frame::member(card(v, "finance"), "metrics")),
            R"({"transactions":9,"ui_policy":"read_only","wallets":7})");
  EXPECT_EQ(text(frame::member(card(v, "services"), "metrics")), R"({"agents":4,"services":1})");
  // Figures from four parts of the host statistics are flattened into one object, with a prefix to
  // tell the RAM and disk percentages and the traffic directions apart.
  EXPECT_EQ(
      text(frame::member(card(v, "load"), "metrics")),
      R"({"cpu_queue_percent":10,"disk_used_percent":30,"ram_used_percent":20,"traffic_rx":1,"traffic_tx":2})");
  EXPECT_EQ(text(frame::member(card(v, "relay_wallet"), "metrics")),
            R"({"balance":"2.000000000","source":"wallet_balance_cache","wallet_id":"w"})");
  EXPECT_EQ(text(frame::member(card(v, "zero_downtime"), "metrics")), R"({"active_slot":"blue"})");
  EXPECT_EQ(text(frame::member(v, "daily")), R"([{"day":"2026-01-01"}])");
  EXPECT_EQ(text(frame::member(v, "deploy")), R"({"zero_downtime_mode":"enabled"})");
  EXPECT_EQ(str(frame::member(v, "relay_wallet"), "wallet_id"), "w");
  EXPECT_EQ(text(frame::member(v, "safe_flags")), R"({"admin_mutations_enabled":false})");
  EXPECT_EQ(text(frame::member(v, "database")), R"({"configured":true,"ok":true})");
  EXPECT_EQ(str(v, "raw_details_url"), "/console/api/dashboard");
  EXPECT_EQ(text(frame::member(frame::member(v, "raw_details"), "counts")),
            text(frame::member(in.raw, "counts")));

  // Removes the counts so that the next view has to tell "not read" from "none": the finance
  // metrics become null instead of 0.
  in.raw.as_object().erase("counts");
  in.raw.as_object().erase("daily");
  // A lag reason without further evidence does not call for the operator, so the card stays OK,
  // but its summary says that synchronisation is still under way.
  in.nodes = parse(R"({"raw_details":{"peer_discovery":{"status":"ok"},"relay_versions":{"status":"ok"},
      "reasons":["relay_sync_lag"]}})");
  Json bare = adminDashboardViewFrom(app, in);
  EXPECT_TRUE(frame::member(bare, "daily").is_null());
  EXPECT_EQ(text(frame::member(card(bare, "finance"), "metrics")),
            R"({"transactions":null,"ui_policy":"read_only","wallets":null})");
  EXPECT_EQ(str(card(bare, "relay_sync"), "status"), "OK");
  EXPECT_EQ(str(card(bare, "relay_sync"), "summary"),
            "Relay синхронизируется, вмешательство оператора пока не требуется.");
}

// Pins both sides of the limits. The CPU queue is OK at 99.9, WARNING at 100 and BROKEN at 300;
// RAM is OK at 84.9 and WARNING at 85; disk is BROKEN at 95. The worst part decides: a queue of
// 120 alone would be WARNING, but RAM at 99 makes the result BROKEN. Missing figures count as OK,
// and a figure sent as text is read as a number.
TEST(DashboardView, LoadStatus) {
  struct Case {
    const char* cpu;
    const char* ram;
    const char* disk;
    const char* want;
  } cases[] = {
      {"{}", "{}", "{}", "OK"},
      {R"({"cpu_queue_percent":99.9})", R"({"used_percent":84.9})", "{}", "OK"},
      {R"({"cpu_queue_percent":100})", "{}", "{}", "WARNING"},
      {R"({"cpu_queue_percent":300})", "{}", "{}", "BROKEN"},
      // The first present figure decides, even when a later one is higher.
      {R"({"cpu_queue_percent":5,"load_1m_percent":500})", "{}", "{}", "OK"},
      {R"({"load_1m_queue_percent":"150"})", "{}", "{}", "WARNING"},
      {R"({"load_1m_percent":301})", "{}", "{}", "BROKEN"},
      {"{}", R"({"used_percent":85})", "{}", "WARNING"},
      {"{}", "{}", R"({"used_percent":95})", "BROKEN"},
      {R"({"cpu_queue_percent":120})", R"({"used_percent":99})", "{}", "BROKEN"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dashboardLoadStatus(parse(c.cpu), parse(c.ram), parse(c.disk)), c.want)
        << c.cpu << c.ram << c.disk;
}

// --- money view -----------------------------------------------------------------------

MoneyInputs okMoney() {
  // A healthy node whose table holds two pending-debit rows, none of them open, since
  // openPendingDebits keeps its default of 0. The "zk_summary" is a string where an object is
  // expected, and the view has to answer it with empty metrics.
  MoneyInputs in;
  in.hasDatabase = true;
  in.counts = parse(R"({"wallets":3,"transactions":4,"pending_debits":2,"settlement_certificates":5,
      "reward_epochs":6,"payout_intents":7})");
  in.safeFlags = parse(R"({"ledger_writes_enabled":false,"rewards_mutations_enabled":false,
      "availability_mutations_enabled":true})");
  in.overview = parse(R"({"wallets":[{"wallet_id":"a"},{"wallet_id":"b"}],"dsr_summary":{"rules":1},
      "zk_summary":"broken"})");
  in.walletsPage = parse(R"({"items":[]})");
  in.faucet = parse(R"({"status":"OK","enabled":true})");
  return in;
}

// Shows how the card statuses combine. The last three cards are READ_ONLY by nature, so a healthy
// node reads READ_ONLY, not OK. An open debit lifts that to WARNING, missing data without a
// database to UNKNOWN, and a broken faucet gives BROKEN even when other cards are UNKNOWN.
TEST(MoneyView, CardsAndVerdict) {
  frame::App app;
  // The statuses stand in card order: financial safety, faucet, wallets, transactions, pending,
  // settlement, payouts, DSR, ZK. A new card has to be inserted at its position in every row.
  struct Case {
    const char* name;
    std::function<void(MoneyInputs&)> change;
    const char* status;
    std::vector<std::string> cardStatuses;
    std::size_t problems;
  } cases[] = {
      {"healthy node, finished debits only",
       [](MoneyInputs&) {},
       "READ_ONLY",
       {"OK", "OK", "OK", "OK", "OK", "OK", "READ_ONLY", "READ_ONLY", "READ_ONLY"},
       0},
      {"one open debit",
       [](MoneyInputs& in) { in.openPendingDebits = 1; },
       "WARNING",
       {"OK", "OK", "OK", "OK", "WARNING", "OK", "READ_ONLY", "READ_ONLY", "READ_ONLY"},
       0},
      {"broken faucet",
       [](MoneyInputs& in) { in.faucet = parse(R"({"status":"broken"})"); },
       "BROKEN",
       {"OK", "BROKEN", "OK", "OK", "OK", "OK", "READ_ONLY", "READ_ONLY", "READ_ONLY"},
       1},
      {"faucet switched off",
       [](MoneyInputs& in) { in.faucet = parse(R"({"status":"READ_ONLY"})"); },
       "READ_ONLY",
       {"OK", "READ_ONLY", "OK", "OK", "OK", "OK", "READ_ONLY", "READ_ONLY", "READ_ONLY"},
       0},
      {"no database",
       [](MoneyInputs& in) { in.hasDatabase = false; },
       "UNKNOWN",
       {"UNKNOWN", "OK", "UNKNOWN", "UNKNOWN", "OK", "UNKNOWN", "READ_ONLY", "READ_ONLY", "READ_ONLY"},
       0},
      {"no database, broken faucet",
       [](MoneyInputs& in) {
         // The faucet status arrives as a document of its own, so it can still be BROKEN, and the
         // one listed problem, while the database cards are UNKNOWN.
         in.hasDatabase = false;
         in.faucet = parse(R"({"status":"BROKEN"})");
       },
       "BROKEN",
       {"UNKNOWN", "BROKEN", "UNKNOWN", "UNKNOWN", "OK", "UNKNOWN", "READ_ONLY", "READ_ONLY", "READ_ONLY"},
       1},
  };
  for (const auto& c : cases) {
    MoneyInputs in = okMoney();
    c.change(in);
    Json v = adminMoneyViewFrom(app, in);
    EXPECT_EQ(cardIDs(v), (std::vector<std::string>{"financial_safety", "faucet", "wallets", "transactions",
                                                    "pending", "settlement", "payouts", "dsr", "zk"}))
        << c.name;
    std::vector<std::string> statuses;
    for (const auto& cd : frame::member(v, "cards").as_array()) statuses.push_back(str(cd, "status"));
    EXPECT_EQ(statuses, c.cardStatuses) << c.name;
    EXPECT_EQ(str(v, "status"), c.status) << c.name;
    EXPECT_EQ(frame::member(v, "problems").size(), c.problems) << c.name;
    EXPECT_TRUE(frame::member(v, "problems").is_array()) << c.name;
    // Unlike the dashboard, which leaves next_actions null, this view gives an empty list when
    // there is nothing to do. With a broken faucet it holds one piece of advice.
    EXPECT_EQ(text(frame::member(v, "next_actions")),
              c.problems ? R"(["Проверить faucet policy, локальный signer и баланс issuer."])" : "[]")
        << c.name;
  }
}

TEST(MoneyView, MetricsAndRawDetails) {
  frame::App app;
  MoneyInputs in = okMoney();
  // Differs from the 2 in the counts dictionary, so the check on the pending card shows which of
  // the two figures it uses.
  in.openPendingDebits = 1;
  in.ledgerWrites = true;  // certified apply writes money while direct writes stay off
  Json v = adminMoneyViewFrom(app, in);
  // The tile counts open debits, not every row the table ever held.
  EXPECT_EQ(text(frame::member(card(v, "pending"), "metrics")), R"({"pending_debits":1})");
  // "count" is the total from the counts dictionary, and "shown" is the length of the overview's
  // wallet list.
  EXPECT_EQ(text(frame::member(card(v, "wallets"), "metrics")), R"({"count":3,"shown":2})");
  // The two write figures have different sources: "ledger_writes" follows in.ledgerWrites, and
  // "direct_ledger_writes" follows the safe flag "ledger_writes_enabled". They can differ, as they
  // do here.
  EXPECT_EQ(
      text(frame::member(card(v, "financial_safety"), "metrics")),
      R"({"availability_mutations":true,"direct_ledger_writes":false,"ledger_writes":true,"reward_mutations":false,)"
      R"("ui_policy":"read_only"})");
  EXPECT_EQ(text(frame::member(card(v, "dsr"), "metrics")), R"({"rules":1})");
  // A summary that is not an object becomes an empty one, so the metrics keep their type.
  EXPECT_EQ(text(frame::member(card(v, "zk"), "metrics")), "{}");
  EXPECT_EQ(text(frame::member(card(v, "payouts"), "metrics")), R"({"payout_intents":7,"reward_epochs":6})");
  EXPECT_EQ(str(card(v, "transactions"), "summary"),
            "Транзакции доступны через поиск и отдельные drill-down endpoint\u2019ы.");
  EXPECT_EQ(str(v, "raw_details_url"), "/console/api/wallets");
  // A reference into v; the inputs edited further down do not change it, because v was built
  // before.
  const Json& raw = frame::member(v, "raw_details");
  EXPECT_EQ(text(frame::member(raw, "mutations")),
            R"({"actions":["transfer","mint-payout","ledger-write","payout-execute"],"enabled":false,)"
            R"("mode":"read_only","reason":"operator mutations require a separate signed approval packet"})");
  for (auto key : {"counts", "safe_flags", "overview", "wallets_page", "faucet"})
    EXPECT_TRUE(frame::member(raw, key).is_object()) << key;

  // A read-error row in place of the wallet rows still counts as shown.
  in.overview = parse(R"({"wallets":[{"status":"read_error","last_error":"x"}]})");
  EXPECT_EQ(text(frame::member(card(adminMoneyViewFrom(app, in), "wallets"), "metrics")),
            R"({"count":3,"shown":1})");
}

// The order of the facts decides. An unexplained difference of even 0.000000001 gives a mismatch
// though everything else is ok. Next comes the reconciliation status, which beats a stale cache
// when it says ok; if it is empty or blank, the cache status speaks. With no status at all, the
// balanced flag chooses between ok and mismatch.
TEST(MoneyRows, SupplyStatus) {
  // The braces fill moneySupplyFacts by position: unexplained difference, reconciliation status,
  // cache status, balanced. Three of the members are strings, so reordering the struct would still
  // compile and silently change what the cases mean.
  struct Case {
    moneySupplyFacts facts;
    const char* want;
  } cases[] = {
      {{"0.000000001", "ok", "ok", true}, "mismatch"},
      {{"0.000000000", "", "stale", true}, "stale"},
      {{"0.000000000", "ok", "stale", true}, "ok"},
      {{"0.000000000", " stale ", "", true}, "ok"},
      {{"", "", "", true}, "ok"},
      {{"", "", "", false}, "mismatch"},
      {{"0.000000000", "  ", "catching_up", true}, "catching_up"},
      {{"0.000000000", "rebuild_required", "ok", true}, "rebuild_required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adminMoneySupplyStatus(c.facts), c.want)
        << c.facts.unexplainedDifference << "|" << c.facts.reconciliationStatus << "|" << c.facts.cacheStatus;
  }
}

// The keys are tried in the order "wallet_id", "wallet", "q". A null or blank value passes the
// turn to the next key, and the chosen value is trimmed: three spaces in "wallet_id" lead to "B"
// from "q".
TEST(MoneyRows, WalletFilter) {
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {R"({"wallet":"A","q":"B"})", "A"},
      {R"({"wallet_id":"   ","q":"B"})", "B"},
      {R"({"wallet_id":" C ","wallet":"A"})", "C"},
      {R"({"wallet":null,"q":" D "})", "D"},
      {"{}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(adminMoneyWalletFilter(parse(c.query)), c.want) << c.query;
}

// --- over a database ------------------------------------------------------------------

constexpr const char* kWalletA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// Sorts after kWalletA, which settles equal balances in the list below. The three ids are 32
// letters long; the snapshot test shows that one of 31 letters is treated as missing.
constexpr const char* kWalletB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
constexpr const char* kWalletC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

// Connects an App to the test database for the tests that run the real queries. GoogleTest builds
// a new fixture object for each test, so console state and view sources set on app_ do not carry
// over to the next one.
class MoneyRowsDB : public ::testing::Test {
 protected:
  void SetUp() override {
    frame::test_support::connect(app_, "console_money_rows");
    app_.console = newState();
    ctx_ = frame::test_support::dbTestContext();
  }
  void exec(const std::string& sql) { frame::test_support::execSQL(app_, sql); }
  frame::App app_;
  platform::Context ctx_;
};

TEST_F(MoneyRowsDB, WithoutADatabase) {
  // This App is never connected, unlike the fixture's own. The overview must keep its full shape
  // without a database: empty lists, zero sums and a status that says why, so that a reader finds
  // the same keys in both situations.
  frame::App bare;
  Json o = adminMoneyOverview(bare, ctx_, parse(R"({"wallet":" W "})"));
  EXPECT_EQ(str(o, "status"), "database_not_configured");
  EXPECT_EQ(str(o, "wallet_filter"), "W");
  for (auto key : {"wallets", "pending_debits", "active_tickets", "system_wallets"})
    EXPECT_EQ(text(frame::member(o, key)), "[]") << key;
  EXPECT_EQ(
      text(frame::member(o, "supply")),
      R"({"balance_check":"unknown","status":"database_not_configured","total_in_circulation":"0.000000000",)"
      R"("total_minted":"0.000000000"})");
  EXPECT_EQ(text(frame::member(o, "dsr_summary")), R"({"rules":0,"status":"read_only","usage":0})");
  EXPECT_EQ(text(frame::member(o, "zk_summary")),
            R"({"active_blocks":0,"coupon_cache_check":{"mismatched_coupons":{"count":0,"first":[]},)"
            R"("reconciled_at":null,"status":"unknown"},"coupons":0,"payments":0,"status":"read_only"})");
  EXPECT_TRUE(frame::member(adminMoneyOverview(bare, ctx_, Json::object()), "wallet_filter").is_null());
}

TEST_F(MoneyRowsDB, WalletRowsOrderFilterAndCounts) {
  // 22 cached wallets: two share the top balance, the rest fall behind.
  std::string values;
  // The number is padded to 31 digits, which makes an id of 32 characters with its W. The balances
  // run from 100.5 to 119.5 and rise with the number.
  for (int i = 0; i < 20; ++i) {
    values += (i ? "," : "") + fmt::format("('W{:031d}', {}.5)", i, 100 + i);
  }
  exec("INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES " + values + ", ('" +
       std::string(kWalletB) + "', 500), ('" + kWalletA + "', 500), ('" + kWalletC + "', 0.25)");
  // One transfer from A to itself and one from B to A. A wallet is counted once as sender and once
  // as receiver, so A reaches 2 + 1 = 3 and B 1.
  exec(std::string("INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES") +
       " ('\\x01', '" + kWalletA + "', '" + kWalletA + "', 10, '\\x00', 1)," + " ('\\x02', '" + kWalletB +
       "', '" + kWalletA + "', 10, '\\x00', 2)");
  Json list = adminMoneyWalletRows(app_, ctx_, Json::object());
  // The list stops at 20 rows. A and B lead with 500, then come W19 down to W02; W01, W00 and
  // kWalletC with 0.25 fall off the end.
  ASSERT_EQ(list.size(), 20u) << text(list);
  const auto& a = list.as_array();
  EXPECT_EQ(str(a[0], "wallet_id"), kWalletA);  // equal balances by id
  EXPECT_EQ(str(a[1], "wallet_id"), kWalletB);
  EXPECT_EQ(str(a[2], "wallet_id"), fmt::format("W{:031d}", 19));
  EXPECT_EQ(str(a[0], "tx_count"), "3");  // to itself twice, once received
  EXPECT_EQ(str(a[1], "tx_count"), "1");
  EXPECT_EQ(str(a[2], "tx_count"), "0");
  EXPECT_EQ(str(a[0], "confirmed_balance"), "500.000000000");
  EXPECT_EQ(str(a[0], "status"), "cache_only");  // no registered key: computed from the cache
  EXPECT_FALSE(a[0].contains("wallet_shard"));
  // This row writes its time with a numeric offset, whereas the relay wallet snapshot ends its own
  // with "Z".
  EXPECT_TRUE(str(a[0], "updated_at").ends_with("+00:00")) << text(a[0]);

  // kWalletC is too poor for the unfiltered list but is found by its id, so the filter has to act
  // before the limit of 20, not on the rows already cut.
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"q":"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"})", {kWalletC}},
      {R"({"wallet":"CCCCCCCC"})", {}},  // never a part of an id
      {R"({"wallet_id":"nobody"})", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    const Json list = adminMoneyWalletRows(app_, ctx_, parse(c.query));
    for (const auto& r : list.as_array()) got.push_back(str(r, "wallet_id"));
    EXPECT_EQ(got, c.ids) << c.query;
  }
}

TEST_F(MoneyRowsDB, ACacheOnlyRowSetsAsideHoldsAndTheFloor) {
  // Balances in the cache are whole coins with decimals, while holds, debits and floors are in
  // units of which 1000000000 make one coin.
  exec(std::string("INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('") + kWalletA +
       "', 1.5), ('" + kWalletB + "', 10)");
  exec(std::string(
           "INSERT INTO wallet_balance_holds (hold_id, wallet_id, amount_units, status, idempotency_key)"
           " VALUES ('h1', '") +
       kWalletA + "', 500000000, 'active', 'k1'), ('h2', '" + kWalletA +
       "', 900000000, 'released', 'k2'), ('h3', '" + kWalletB + "', 1000000000, 'active', 'k3')");
  // For kWalletA the floor of 2 coins exceeds the balance of 1.5, even before its active hold of
  // 0.5. The spendable balance must stop at zero and not turn negative.
  exec(std::string("INSERT INTO wallet_spend_fences (wallet_id, reserve_floor_units) VALUES ('") + kWalletA +
       "', 2000000000), ('" + kWalletB + "', 0)");
  // The settled debit of 5 coins must be left out; counting it would leave kWalletB with 1 instead
  // of 6.
  exec(std::string("INSERT INTO wallet_pending_debits (debit_id, wallet_id, amount_units, status) VALUES"
                   " ('d1', '") +
       kWalletB + "', 3000000000, 'pending'), ('d2', '" + kWalletB + "', 5000000000, 'settled')");
  Json a = adminMoneyWalletRow(app_, ctx_, kWalletA, "1.5", "", 0);
  // Compares the whole row, so an added or renamed key fails here. The empty updated_at passed in
  // comes out as null, and the floor is reported in full although the balance does not cover it.
  EXPECT_EQ(text(a),
            std::string(R"({"active_leases_units":"0","confirmed_balance":"1.500000000",)") +
                R"("pending_debits_units":"0","reserve_floor_units":"2000000000",)" +
                R"("spendable_balance":"0.000000000","status":"cache_only","tx_count":0,"updated_at":null,)" +
                R"("wallet_id":")" + kWalletA + R"("})");
  Json b = adminMoneyWalletRow(app_, ctx_, kWalletB, "10", "", 0);
  EXPECT_EQ(str(b, "spendable_balance"), "6.000000000");  // 10 - 1 held - 3 pending
  EXPECT_EQ(str(b, "pending_debits_units"), "3000000000");
  // The released hold of 900000000 is not part of the sum.
  EXPECT_EQ(activeBalanceHoldsUnits(app_, ctx_, kWalletA), "500000000");
}

TEST_F(MoneyRowsDB, PendingDebitsAndTicketsCountOnlyOpenRows) {
  // Three open debits over two wallets, beside a settled and a failed one. kWalletA has two open
  // rows with different statuses, which shows whether rows are grouped by wallet or by status.
  exec(std::string("INSERT INTO wallet_pending_debits (debit_id, wallet_id, amount_units, status, updated_at)"
                   " VALUES ('d1', '") +
       kWalletA + "', 100, 'pending', now() - interval '1 hour'), ('d2', '" + kWalletA +
       "', 200, 'accepted', now() - interval '2 hours'), ('d3', '" + kWalletB +
       "', 5, 'shadow', now()), ('d4', '" + kWalletB + "', 7, 'settled', now()), ('d5', '" + kWalletC +
       "', 9, 'failed', now())");
  EXPECT_EQ(text(adminMoneyPendingDebitRows(app_, ctx_)).find(kWalletC), std::string::npos);
  Json debits = adminMoneyPendingDebitRows(app_, ctx_);
  ASSERT_EQ(debits.size(), 2u) << text(debits);
  // The groups are ordered by their latest update: kWalletB was touched just now, the newest debit
  // of kWalletA an hour ago.
  EXPECT_EQ(str(debits.as_array()[0], "wallet_id"), kWalletB);  // latest first
  EXPECT_EQ(str(debits.as_array()[0], "amount"), "0.000000005");
  EXPECT_EQ(str(debits.as_array()[1], "count"), "2");
  // 100 + 200 = 300 units, written with nine decimals.
  EXPECT_EQ(str(debits.as_array()[1], "amount"), "0.000000300");
  // The group holds a pending and an accepted debit and is still one row, shown as pending.
  EXPECT_EQ(str(debits.as_array()[1], "status"), "pending");
  // Counts debits, not wallets: two for kWalletA and one for kWalletB.
  EXPECT_EQ(adminMoneyOpenPendingDebits(app_, ctx_), 3);

  exec(
      std::string("INSERT INTO wallet_spend_tickets (ticket_id, wallet_id, amount_units, status, valid_until)"
                  " VALUES ('t1', '") +
      kWalletA + "', 10, 'issued', now() + interval '1 hour'), ('t2', '" + kWalletA +
      "', 20, 'active', now() - interval '1 second'), ('t3', '" + kWalletB +
      "', 30, 'spent', now() + interval '1 hour')");
  Json tickets = adminMoneyActiveTicketRows(app_, ctx_);
  // Just the first ticket is left. The second has a live status but ran out a second ago, and the
  // third is spent, so both the status and the validity time have to be checked.
  ASSERT_EQ(tickets.size(), 1u) << text(tickets);
  EXPECT_EQ(str(tickets.as_array()[0], "wallet_id"), kWalletA);
  EXPECT_EQ(str(tickets.as_array()[0], "count"), "1");
  EXPECT_EQ(str(tickets.as_array()[0], "amount"), "0.000000010");
  // The stored status is "issued"; the row reports the group as active.
  EXPECT_EQ(str(tickets.as_array()[0], "status"), "active");

  // A failing query is one read-error row; a missing table no rows.
  exec("ALTER TABLE wallet_spend_tickets RENAME COLUMN valid_until TO valid_until_away");
  Json failed = adminMoneyActiveTicketRows(app_, ctx_);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(str(failed.as_array()[0], "status"), "read_error");
  EXPECT_FALSE(str(failed.as_array()[0], "last_error").empty());
}

TEST_F(MoneyRowsDB, MissingTablesGiveNoRows) {
  // A table that is not there means nothing is held or owed, so these readers answer with empty
  // lists and zeros and not with an error. The hold sum is the text "0", the open debit count a
  // number.
  exec("DROP TABLE wallet_pending_debits; DROP TABLE wallet_spend_tickets; DROP TABLE wallet_balance_holds");
  EXPECT_EQ(text(adminMoneyPendingDebitRows(app_, ctx_)), "[]");
  EXPECT_EQ(text(adminMoneyActiveTicketRows(app_, ctx_)), "[]");
  EXPECT_EQ(adminMoneyOpenPendingDebits(app_, ctx_), 0);
  EXPECT_EQ(activeBalanceHoldsUnits(app_, ctx_, kWalletA), "0");
}

TEST_F(MoneyRowsDB, WithoutATransactionTableTheWalletListIsAReadError) {
  exec(std::string("INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('") + kWalletA + "', 1)");
  // The list needs this table for its transaction counts, so its absence is a failed read, in
  // contrast to the optional tables above.
  exec("ALTER TABLE ttx RENAME TO ttx_away");
  Json list = adminMoneyWalletRows(app_, ctx_, Json::object());
  // Put back before the assertions, because a failing ASSERT leaves the test at once and would
  // skip the restore.
  exec("ALTER TABLE ttx_away RENAME TO ttx");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(str(list.as_array()[0], "status"), "read_error");
}

TEST_F(MoneyRowsDB, OverviewSupplyAndCounters) {
  exec(std::string("INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('") + kWalletA + "', 1)");
  Json o = adminMoneyOverview(app_, ctx_, Json::object());
  // The overview has a status of its own when no database is configured; with one, that key is
  // absent and the supply block has its own.
  EXPECT_FALSE(o.contains("status"));
  EXPECT_EQ(frame::member(o, "wallets").size(), 1u);
  EXPECT_EQ(str(o, "spendable_formula"),
            "confirmed - finalized_reserved - active_leases - pending_large_transfers - pending_debits - "
            "reserve_floor");
  const Json& supply = frame::member(o, "supply");
  EXPECT_EQ(str(supply, "wallets_total"), "1");
  EXPECT_TRUE(supply.contains("reconciliation_status")) << text(supply);
  EXPECT_FALSE(str(supply, "status").empty());
  // Without a minting table the audit fails and says so.
  exec("ALTER TABLE minting RENAME TO minting_away");
  // The table is away just for this one call and is renamed back before the result is examined.
  Json broken = adminMoneySupply(app_, ctx_);
  exec("ALTER TABLE minting_away RENAME TO minting");
  EXPECT_EQ(str(broken, "status"), "read_error");
  EXPECT_EQ(str(broken, "balance_check"), "unknown");
  EXPECT_FALSE(str(broken, "last_error").empty());
}

// A coupon cache the reconciler found apart from its ledger shows in the
// overview's ZK summary and in its supply audit, and clears with the next run.
TEST_F(MoneyRowsDB, CouponCacheCheckFollowsTheReconciler) {
  // The coupon claims a balance of 1 and has no ledger entries behind it, so cache and ledger
  // disagree by one coin.
  exec(
      "INSERT INTO zk_coupons (id, public_key, balance, expires_at) VALUES"
      " ('ZKCOUPON0001', 'pk-1', 1, now() + interval '1 day')");
  // Reads the overview again on each call, so the same expression shows the state before and after
  // a reconciler run.
  auto zkCheck = [&] {
    return text(frame::member(frame::member(adminMoneyOverview(app_, ctx_, Json::object()), "zk_summary"),
                              "coupon_cache_check"));
  };
  // Until the reconciler has run there is no finding to show, and the check says unknown, not ok.
  EXPECT_NE(zkCheck().find(R"("status":"unknown")"), std::string::npos) << zkCheck();
  ASSERT_TRUE(wallets::runWalletBalanceCacheReconciliation(app_, ctx_));
  const std::string check = zkCheck();
  EXPECT_NE(check.find(R"("mismatched_coupons":{"count":1,"first":["ZKCOUPON0001"]})"), std::string::npos)
      << check;
  EXPECT_NE(check.find(R"("status":"mismatch")"), std::string::npos) << check;
  const Json supply = adminMoneySupply(app_, ctx_);
  // The wallets themselves are in order here, so the coupon reason stands alone, and it is enough
  // to turn the supply status into a mismatch.
  EXPECT_EQ(text(frame::member(supply, "mismatch_reasons")), R"(["coupon_cache_mismatch"])") << text(supply);
  EXPECT_EQ(text(frame::member(supply, "mismatched_coupons")), R"({"count":1,"first":["ZKCOUPON0001"]})");
  EXPECT_EQ(str(supply, "status"), "mismatch");
  // A top-up of 1000000000 minimal units is the one coin the cache claims. The mismatch clears
  // after the next reconciler run, since the overview shows the result of the last run.
  exec(
      "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES"
      " ('l1', 'ZKCOUPON0001', 'topup', 1000000000)");
  ASSERT_TRUE(wallets::runWalletBalanceCacheReconciliation(app_, ctx_));
  EXPECT_NE(zkCheck().find(R"("status":"ok")"), std::string::npos) << zkCheck();
}

TEST_F(MoneyRowsDB, RelayWalletSnapshot) {
  // The projection keeps units, so this is 1.5 coins, while the cache rows below hold coins.
  // kWalletA gets different balances in the two tables to show which is preferred.
  exec(std::string("INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('") + kWalletA +
       "', 1500000000)");
  exec(std::string("INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('") + kWalletA +
       "', 9), ('" + kWalletB + "', 2.5)");
  exec(std::string("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('") + kWalletC + "', 'k')");
  const std::string unregistered = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";
  // The sources are tried in turn. kWalletA is in both tables and takes 1.5 from the projection,
  // not 9 from the cache; kWalletB has a cache row alone. kWalletC has just a registered key and
  // counts as a known wallet with a zero balance, whereas an id without any record is a WARNING
  // without a balance.
  struct Case {
    std::string walletID;
    const char* status;
    const char* balance;
    const char* source;
    const char* error;
  } cases[] = {
      {"", "UNKNOWN", "—", "", "wallet_id_missing"},
      {std::string(kWalletA).substr(1), "UNKNOWN", "—", "", "wallet_id_missing"},  // 31 letters
      {kWalletA, "OK", "1.500000000", "wallet_ledger_projection", ""},
      {kWalletB, "OK", "2.500000000", "wallet_balance_cache", ""},
      {unregistered, "WARNING", "—", "", "LEDGER_WALLET_NOT_FOUND"},
      {kWalletC, "OK", "0.000000000", "legacy_ttx_minting", ""},
  };
  for (const auto& c : cases) {
    // Replaces the source in each round, so the snapshot sees this case's id. The lambda refers to
    // the table entry and may be called after the loop as long as cases exists.
    consoleViewSources(app_)->relayWalletIdentity = [&](frame::App&, const platform::Context&) {
      return RelayWalletIdentity{c.walletID, "settings.wallet_id"};
    };
    Json s = adminRelayWalletSnapshot(app_, ctx_);
    // The id is passed on as the source gave it, even when it is too short to be looked up.
    EXPECT_EQ(str(s, "wallet_id"), c.walletID);
    EXPECT_EQ(str(s, "status"), c.status) << c.walletID;
    EXPECT_EQ(str(s, "balance"), c.balance) << c.walletID;
    EXPECT_EQ(str(s, "source"), c.source) << c.walletID;
    EXPECT_EQ(str(s, "balance_error"), c.error) << c.walletID;
  }
  // The source from the last round is still in place, so this reads kWalletC again: a registered
  // wallet without money, whose zero is a real balance.
  Json registered = adminRelayWalletSnapshot(app_, ctx_);
  EXPECT_EQ(str(registered, "balance_units"), "0");
  EXPECT_TRUE(str(registered, "updated_at").ends_with("Z")) << text(registered);
  EXPECT_EQ(str(registered, "available"), "0.000000000");
  // Without a source nothing is known.
  consoleViewSources(app_)->relayWalletIdentity = nullptr;
  EXPECT_EQ(str(adminRelayWalletSnapshot(app_, ctx_), "balance_error"), "wallet_id_missing");
}

TEST_F(MoneyRowsDB, AnEstimateTheDatabaseHasNotMadeIsNoZero) {
  // Three transfers in a table the planner has not measured yet (reltuples -1).
  for (char d : {'1', '2', '3'})
    exec("INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES ('\\x" +
         std::string(64, d) + "', '" + std::string(32, 'S') + "', '" + std::string(32, 'R') +
         "', 1, '\\x00', 1)");
  // A table with no estimate yet gives null, and a table that does not exist gives 0, so the two
  // cases stay distinct.
  Json counts = adminCounts(app_, ctx_, {"ttx", "wallet_balance_cache", "no_such_table"});
  EXPECT_TRUE(frame::member(counts, "ttx").is_null()) << text(counts);
  EXPECT_EQ(text(frame::member(counts, "no_such_table")), "0");
  // Makes PostgreSQL measure the table, after which its estimate for three rows is 3.
  exec("ANALYZE ttx");
  counts = adminCounts(app_, ctx_, {"ttx"});
  EXPECT_EQ(text(frame::member(counts, "ttx")), "3");
}

}  // namespace
}  // namespace meshd::console

namespace meshd::console {
namespace {

TEST(SupplyVerdict, ReasonsAndStatusFromTheAudit) {
  // In the long case the zero unexplained difference adds no reason, while the explained
  // difference of 1 gives "cache_mismatch" and the negative sum of -2 gives "negative_balances",
  // after the reconciliation status itself. A bare mismatch has its status as the reason. An
  // unknown audit or a missing database gives no reasons and reads UNKNOWN, not OK.
  struct Case {
    const char* supply;
    std::vector<std::string> reasons;
    const char* status;
  } cases[] = {
      {R"({"status":"ok"})", {}, "OK"},
      {R"({"status":"unknown"})", {}, "UNKNOWN"},
      {R"({"status":"database_not_configured"})", {}, "UNKNOWN"},
      {R"({"status":"catching_up","reconciliation_status":"catching_up"})", {"catching_up"}, "WARNING"},
      // The audit's own reasons win over what the console would read.
      {R"({"status":"rebuild_required","mismatch_reasons":["history_circulation_mismatch"]})",
       {"history_circulation_mismatch"},
       "BROKEN"},
      {R"({"status":"rebuild_required","reconciliation_status":"rebuild_required",
           "unexplained_difference":"0.000000000","explained_difference":"1.000000000",
           "balance_check":{"is_balanced":false,"sum_negative":"-2.000000000"}})",
       {"rebuild_required", "cache_mismatch", "negative_balances"},
       "BROKEN"},
      {R"({"status":"mismatch","unexplained_difference":"0.000000001"})",
       {"unexplained_difference"},
       "BROKEN"},
      {R"({"status":"mismatch"})", {"mismatch"}, "BROKEN"},
      {R"({"status":"read_error"})", {"read_error"}, "WARNING"},
  };
  for (const auto& c : cases) {
    // Both functions read the same document, so each case ties the list of reasons to the status
    // shown beside it.
    const Json supply = parse(c.supply);
    EXPECT_EQ(adminSupplyMismatchReasons(supply), c.reasons) << c.supply;
    EXPECT_EQ(adminSupplyConsoleStatus(supply), c.status) << c.supply;
  }
}

}  // namespace
}  // namespace meshd::console
