/*
 * Builds the dashboard document in two stages. adminDashboardView reads the sources one after
 * another under a shared deadline and collects the results in DashboardInputs;
 * adminDashboardViewFrom then turns those inputs into cards, an overall status, a headline and a
 * list of problems. Each source with a context gets a share of the time that leaves a floor for
 * those after it, so the order of the reads and the counts passed to sourceContext belong
 * together.
 */
#include <algorithm>
#include <chrono>

#include "meshd/console/routes/raw_sections.h"
#include "meshd/console/routes/status_views.h"
#include "meshd/console/status_words.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/metrics/load_status.h"
#include "meshd/metrics/metrics.h"
#include "meshd/observability/sync/operator_summary.h"
#include "meshd/wallets/finance/faucet_status.h"

namespace meshd::console {

namespace {

// With this limit and the 200 ms floor, the sources given 4, 3, 2, 1 and 0 get deadlines 1000,
// 1200, 1400, 1600 and 1800 ms after the start, as long as none begins late.
constexpr auto kDashboardViewLimit = std::chrono::milliseconds(1800);
constexpr auto kDashboardFaucetLimit = std::chrono::milliseconds(2000);
// What each source after a step keeps of the view's time. On a loaded node
// the sync document behind the nodes view can take all of it, and a read
// begun past the deadline would show as a failing ledger or faucet.
constexpr auto kDashboardSourceFloor = std::chrono::milliseconds(200);

// A source's context: it ends early enough to leave `later` sources their
// floor, yet never gives this one less than the floor from its own start. A
// step before it can overrun its share (a cancelled query waits for its
// cancel; the faucet tool is a child process), and a read begun with nothing
// left would show as a failing ledger.
platform::Context sourceContext(const platform::Context& view, int later) {
  // Suppose the supply audit starts at 1150 ms: its share ends at 1800 - 3 * 200 = 1200, but its
  // own floor reaches 1350, and the later one wins. Late starts can therefore carry the whole view
  // past its limit. The view must have a deadline, as it is dereferenced unchecked, and only that
  // deadline passes to the new context.
  const auto own = platform::Context::Clock::now() + kDashboardSourceFloor;
  return platform::Context().with_deadline(std::max(*view.deadline() - later * kDashboardSourceFloor, own));
}

// Anything that isn't an object or record becomes an empty object, so the lookups that follow work
// on a map whatever the source returned.
Json dashMap(const Json& doc, std::string_view key) {
  const Json& v = frame::member(doc, key);
  return v.is_object() || v.is_record() ? v : Json::object();
}

}  // namespace

std::string dashboardLoadStatus(const Json& cpu, const Json& ram, const Json& disk) {
  return metrics::adminLoadStatus(cpu, ram, disk, 0);
}

// Works only from the inputs already gathered and starts no source read, so a given set of inputs
// can be turned into a view without a database. The cards come first because the overall status is
// worked out from them.
Json adminDashboardViewFrom(const frame::App& app, const DashboardInputs& in) {
  const Json counts = dashMap(in.raw, "counts");
  const Json cpu = dashMap(in.stats, "cpu");
  const Json ram = dashMap(in.stats, "ram");
  const Json disk = dashMap(in.stats, "disk");
  const Json traffic = dashMap(in.stats, "traffic");
  const Json syncDoc = dashMap(in.nodes, "raw_details");
  // This count drives two results below: zero turns the storage card UNKNOWN and also adds a
  // problem.
  const int64_t hosts = frame::relayInt(frame::member(counts, "hosts"));
  const int64_t services = frame::relayInt(frame::member(counts, "service_registry_services"));
  const bool attention = adminRelaySyncNeedsOperatorAttention(syncDoc);
  const std::string faucetStatus = wallets::faucetStatusFromSnapshot(in.faucet);
  // The lambda's plain auto return type yields a copy, not a reference. Binding that copy to a
  // const reference, as done for mismatched and np, keeps it alive for the reference's scope.
  const auto& m = [](const Json& d, std::string_view k) { return frame::member(d, k); };

  std::string syncSummary = "Нет данных.";
  if (!attention && observability::relaySyncHasTransientReason(adminStrings(m(syncDoc, "reasons"))))
    syncSummary = "Relay синхронизируется, вмешательство оператора пока не требуется.";
  // A snapshot without a status shows as UNKNOWN, so the card's status is not left blank.
  std::string walletStatus = frame::relayString(m(in.wallet, "status"));
  if (walletStatus.empty()) walletStatus = "UNKNOWN";

  JsonList cards;
  // Sync trouble shows as UNKNOWN here; this card is not given BROKEN.
  cards.push_back(adminCard("relay_sync", "Синхронизация Relay", Json(attention ? "UNKNOWN" : "OK"),
                            syncSummary, Json::object()));
  cards.push_back(adminCard("relay_wallet", "Кошелёк Relay", Json(walletStatus),
                            "Локальный кошелёк этого Relay и его текущий баланс.",
                            Json::obj({{"wallet_id", m(in.wallet, "wallet_id")},
                                       {"balance", m(in.wallet, "balance")},
                                       {"source", m(in.wallet, "source")}})));
  cards.push_back(adminCard("zero_downtime", "Zero-downtime", Json(in.deployCardStatus),
                            "Blue/green слоты, активный upstream nginx и drain-состояние.",
                            in.deployCardDetails));
  // Finance follows the supply audit: books that disagree are no OK finance.
  const bool supplyRead = in.supply.is_object() && !in.supply.as_object().empty();
  const std::string supplyStatus = supplyRead ? adminSupplyConsoleStatus(in.supply) : "OK";
  const std::vector<std::string> supplyReasons =
      supplyRead ? adminSupplyMismatchReasons(in.supply) : std::vector<std::string>{};
  std::string financeSummary =
      "Протокольные certified-операции работают, ручные записи из интерфейса отключены.";
  std::string reasonTexts;
  // The separator goes in front of each text but the first, so two reasons A and B give "A; B".
  for (const auto& r : supplyReasons)
    reasonTexts += (reasonTexts.empty() ? "" : "; ") + adminSupplyReasonText(r);
  const Json& mismatched = m(in.supply, "mismatched_wallets");
  const int64_t mismatchedCount = frame::relayInt(m(mismatched, "count"));
  // Builds one sentence from optional parts: the audit status, the reasons in brackets if there
  // are some, the number of mismatched wallets if above zero, and the closing full stop. Without a
  // database the default summary stays.
  if (in.hasDatabase && supplyStatus != "OK") {
    financeSummary = "Аудит эмиссии: " + frame::relayString(m(in.supply, "status"));
    if (!reasonTexts.empty()) financeSummary += " (" + reasonTexts + ")";
    if (mismatchedCount > 0)
      financeSummary += "; кошельков с расхождением: " + std::to_string(mismatchedCount);
    financeSummary += ".";
  }
  Json financeMetrics = Json::obj({{"wallets", m(counts, "wallet_balance_cache")},
                                   {"transactions", m(counts, "ttx")},
                                   {"ui_policy", Json("read_only")}});
  // The audit fields are added only when an audit was read, so their absence can be told from a
  // count of zero.
  if (supplyRead) {
    financeMetrics["supply_audit"] = m(in.supply, "status");
    financeMetrics["is_balanced"] = m(m(in.supply, "balance_check"), "is_balanced");
    Json reasons = Json::array();
    for (const auto& r : supplyReasons) reasons.push_back(Json(r));
    financeMetrics["mismatch_reasons"] = std::move(reasons);
    financeMetrics["mismatched_wallets"] = Json(mismatchedCount);
  }
  // financeMetrics is moved into the card and must not be used after this.
  cards.push_back(adminCard("finance", "Финансы", Json(in.hasDatabase ? supplyStatus : "UNKNOWN"),
                            financeSummary, std::move(financeMetrics)));
  cards.push_back(adminCard("faucet", "Кран", Json(faucetStatus),
                            "Выдача стартового баланса через сертифицированный журнал.",
                            Json::obj({{"issuer", m(in.faucet, "local_wallet_id")},
                                       {"balance", m(in.faucet, "local_balance")},
                                       {"last_error", m(in.faucet, "last_error")}})));
  cards.push_back(adminCard("storage", "Хранилища", Json(hosts != 0 ? "OK" : "UNKNOWN"),
                            "Ноды хранения и последние отметки активности.",
                            Json::obj({{"hosts", Json(hosts)}})));
  cards.push_back(adminCard("load", "Нагрузка", Json(dashboardLoadStatus(cpu, ram, disk)),
                            "Очередь CPU, RAM, диск и сеть по этому Relay-серверу.",
                            Json::obj({{"cpu_queue_percent", m(cpu, "cpu_queue_percent")},
                                       {"ram_used_percent", m(ram, "used_percent")},
                                       {"disk_used_percent", m(disk, "used_percent")},
                                       {"traffic_rx", m(traffic, "rx")},
                                       {"traffic_tx", m(traffic, "tx")}})));
  cards.push_back(adminCard(
      "services", "Сервисы", Json(services != 0 ? "OK" : "UNKNOWN"), "Реестр и подключённые сервисы.",
      Json::obj({{"services", Json(services)}, {"agents", m(counts, "service_registry_agents")}})));

  // Needs the complete card list, so a new card has to be pushed above this line, and it must run
  // before the cards are moved into the envelope.
  const std::string status = adminDashboardOverall(cards);
  const std::string headline =
      status == "OK" ? "Ключевые зоны Relay в норме." : "Есть пункты, которые требуют внимания оператора.";

  // Problems found by the nodes view come first, and entries that are not objects or records are
  // skipped. The dashboard's own problems follow in the order of the blocks below.
  JsonList problems;
  if (const Json& np = m(in.nodes, "problems"); np.is_array()) {
    for (const auto& p : np.as_array())
      if (p.is_object() || p.is_record()) problems.push_back(p);
  }
  if (faucetStatus == "BROKEN") {
    problems.push_back(adminProblem(
        Json("BROKEN"), "Кран не готов", "SDK signup через этот Relay не выдаст стартовый баланс.",
        "Проверить faucet policy, локальный signer и баланс issuer.", "/network/relay/faucet/status"));
  }
  // Only BROKEN adds a problem; another status that isn't OK changes the finance card and its
  // summary but adds no entry here.
  if (in.hasDatabase && supplyStatus == "BROKEN") {
    problems.push_back(adminProblem(
        Json("BROKEN"), "Аудит эмиссии не сошёлся",
        "Балансы кошельков, журнал и выпуск не совпадают" + (reasonTexts.empty() ? "" : ": " + reasonTexts) +
            ".",
        "Открыть раздел «Кошельки»: аудит эмиссии и кошельки с расхождением; проверить сверку кэша балансов.",
        "/console/api/money"));
  }
  if (hosts == 0) {
    problems.push_back(adminProblem(
        Json("UNKNOWN"), "Ноды хранения не найдены", "В админке нет подтверждённых строк хранилищ.",
        "Проверить heartbeat ноды хранения и таблицу hosts.", "/console/api/nodes"));
  }

  // Cards and problems are moved out here, so status and headline have to be ready. The sections
  // set afterwards carry the source data beside the cards drawn from it.
  Json out = adminViewEnvelope(app, "dashboard", Json(status), headline, "/console/api/dashboard",
                               std::move(cards), std::move(problems), std::nullopt, in.raw);
  out.set("daily", m(in.raw, "daily"));
  out.set("relay_wallet", in.wallet);
  out.set("deploy", in.deploy);
  out.set("runtime", m(in.raw, "runtime"));
  out.set("database", m(in.raw, "database"));
  out.set("safe_flags", m(in.raw, "safe_flags"));
  return out;
}

Json adminDashboardView(frame::App& app, const platform::http::Request& req, const Json& query) {
  const auto ctx = platform::Context().with_timeout(kDashboardViewLimit);
  DashboardInputs in;
  in.hasDatabase = app.hotPool() != nullptr;
  // This read and adminStats take no context, so the time they use comes out of what is left for
  // the sources after them.
  in.raw = adminDashboard(app, req);
  // Supply audit, relay wallet, faucet and deployment read after the nodes
  // view; the wallet before the faucet, whose tool may take its whole share.
  in.nodes = adminNodesView(app, req, query, sourceContext(ctx, 4));
  in.stats = metrics::adminStats(app, req.header("Host"));
  // Without a database the audit isn't attempted, and the empty object marks it as not read.
  in.supply = in.hasDatabase ? adminMoneySupplyVerdict(app, sourceContext(ctx, 3)) : Json::object();
  in.wallet = adminRelayWalletSnapshot(app, sourceContext(ctx, 2));
  in.faucet =
      wallets::faucetStatusSnapshot(app, sourceContext(ctx, 1).with_timeout(kDashboardFaucetLimit), req);
  in.deploy = Json::object();
  // The deployment source is optional. Without it deploy stays an empty object and the card fields
  // keep their initial values. The two card callbacks are tested separately and run after the
  // snapshot, because they derive their results from it.
  if (auto* src = consoleViewSources(app); src && src->zeroDowntimeSnapshot) {
    in.deploy = src->zeroDowntimeSnapshot(app, sourceContext(ctx, 0));
    if (src->zeroDowntimeCardStatus) in.deployCardStatus = src->zeroDowntimeCardStatus(in.deploy);
    if (src->zeroDowntimeCardDetails) in.deployCardDetails = src->zeroDowntimeCardDetails(in.deploy);
  }
  return adminDashboardViewFrom(app, in);
}

}  // namespace meshd::console
