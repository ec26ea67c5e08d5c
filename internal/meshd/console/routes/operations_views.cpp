/*
 * Builds the storage, services, governance and diagnostics pages of the admin console. The four
 * views share a pattern: query what is available, keep the answers in a raw block, turn them into
 * cards and pass everything to adminViewEnvelope. Storage, services and diagnostics reuse the
 * answers of raw section handlers, which they call only when a database pool exists. Because the
 * envelope call moves its lists, statuses and next actions have to be worked out before it.
 */
#include "meshd/console/routes/operations_views.h"

#include <chrono>

#include "meshd/chain/settings.h"
#include "meshd/console/routes/raw_deploy_sections.h"
#include "meshd/console/routes/raw_sections.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/metrics/metrics.h"
#include "meshd/observability/sync/sync_status_document.h"
#include "meshd/wallets/finance/balance_cache_reconciler.h"

namespace meshd::console {

namespace {

constexpr auto kStorageViewLimit = std::chrono::milliseconds(2500);
constexpr auto kServicesViewLimit = std::chrono::milliseconds(1800);
constexpr auto kGovernanceViewLimit = std::chrono::milliseconds(1800);

// The dictionaries of a list; anything that is no list gives none.
JsonList opsViewDicts(const Json& v) {
  JsonList out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array())
    if (e.is_object()) out.push_back(e);
  return out;
}

Json opsViewList(const JsonList& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r);
  return out;
}

Json opsViewCount(std::size_t n) {
  return Json(static_cast<int64_t>(n));
}

// The member, or null when the dictionary lacks it.
Json opsViewMetric(const Json& dict, std::string_view key) {
  // A missing reading stays null on the card and is not shown as a measured 0. The is_object test
  // comes first, so find is not called on another type.
  const Json* v = dict.is_object() ? dict.find(key) : nullptr;
  return v ? *v : Json();
}

// Agents whose approval is still pending (not every registered agent): 0
// without a database, without the table or on an error.
int64_t opsPendingAgentCount(frame::App& app, const platform::Context& ctx) {
  if (!frame::explorerTableExists(app, ctx, "service_registry_agents")) return 0;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return 0;
  auto rows = conn->query(ctx, "SELECT count(*) FROM service_registry_agents WHERE approval_status = $1",
                          {std::string("pending")});
  if (!rows || rows->empty()) return 0;
  return frame::relayInt(Json(std::string((*rows)[0].text(0))));
}

// 300 or more BROKEN, 100 or more WARNING (the CPU queue); 95 and 85 for use.
std::string opsLevelStatus(double v, double broken, double warning) {
  // Both limits are inclusive, and the higher one has to be tested first. With 95 and 85, a use of
  // 96 is BROKEN, 85 is WARNING and 84.9 is OK.
  if (v >= broken) return "BROKEN";
  if (v >= warning) return "WARNING";
  return "OK";
}

}  // namespace

Json adminStorageView(frame::App& app, const platform::http::Request& req, const Json& query) {
  // This limit reaches the status payload and the table counts; adminStorage below is called
  // without ctx, so it is not bound by it.
  const auto ctx = platform::Context().with_timeout(kStorageViewLimit);
  Json network = observability::relaySyncStatusPayload(app, ctx, &req, query);
  JsonList relays = opsViewDicts(frame::member(network, "peers"));
  Json rawStorage = Json::object();
  JsonList hosts;
  if (app.hotPool()) {
    // Only the first part of the answer is kept. An answer without hosts therefore leads to an
    // empty list and to the not-found problem further down.
    rawStorage = adminStorage(app, req, query).first;
    hosts = opsViewDicts(frame::member(rawStorage, "hosts"));
    JsonList rawRelays = opsViewDicts(frame::member(rawStorage, "relays"));
    // The storage section's relay rows win when there are some. Otherwise the peers from the
    // network document stay, so an empty section does not wipe a list that is already filled.
    if (!rawRelays.empty()) relays = std::move(rawRelays);
  }
  const std::string storageStatus = adminStorageRollup(hosts);

  JsonList problems;
  if (storageStatus == "WARNING")
    problems.push_back(adminProblem(Json("WARNING"), "Нода хранения без полной проверки",
                                    "Отметка активности свежая, но readyz/WSS статус не подтверждён.",
                                    "Проверить readyz и публичный WSS ноды хранения.", "/console/api/nodes"));
  // Also reached without a database, as hosts is then never filled.
  if (hosts.empty())
    problems.push_back(adminProblem(
        Json("UNKNOWN"), "Ноды хранения не найдены", "В админке нет подтверждённых строк хранилищ.",
        "Проверить heartbeat ноды хранения и таблицу hosts.", "/console/api/nodes"));

  JsonList cards;
  cards.push_back(adminCard("storage", "Хранилища", Json(storageStatus),
                            "Ноды хранения и последние отметки активности.",
                            Json::obj({{"hosts", opsViewCount(hosts.size())}})));
  cards.push_back(adminCard("storage_hosts", "Ноды хранения", Json(storageStatus),
                            "Список хранилищ занимает всю ширину интерфейса.",
                            Json::obj({{"count", opsViewCount(hosts.size())}})));
  // The status is taken from the network document as it stands, while the count is of relays,
  // which may come from the storage section; the two need not describe the same rows.
  cards.push_back(adminCard("relay_servers", "Relay-серверы", frame::member(network, "overall_status"),
                            "Relay-серверы выводятся рядом с хранилищами.",
                            Json::obj({{"count", opsViewCount(relays.size())}})));
  cards.push_back(
      adminCard("availability", "Доступность", Json(app.hotPool() ? "OK" : "UNKNOWN"),
                "Награды и доступность показаны в режиме чтения.",
                Json::obj({{"reward_epochs", Json(frame::safeTableCount(app, ctx, "reward_epochs"))}})));
  cards.push_back(adminCard(
      "storage_billing", "Биллинг хранилищ", Json("READ_ONLY"),
      "Биллинг аренды хранилищ без ручных мутаций из интерфейса.",
      Json::obj({{"epochs", Json(frame::safeTableCount(app, ctx, "storage_lease_billing_epochs"))}})));

  // Actions and status come first because problems and cards are moved later. network goes into
  // raw only after the relay card has read overall_status from it.
  auto actions = adminProblemActions(problems);
  const std::string status = adminSectionStatus(cards);
  Json raw = Json::obj({{"storage", std::move(rawStorage)},
                        {"network_status", std::move(network)},
                        {"hosts", opsViewList(hosts)},
                        {"relays", opsViewList(relays)}});
  return adminViewEnvelope(app, "storage", Json(status),
                           "Хранилища и Relay-серверы сведены на одной странице.", "/console/api/hosts",
                           std::move(cards), std::move(problems), std::move(actions), std::move(raw));
}

Json adminServicesView(frame::App& app, const platform::http::Request& req, const Json& query) {
  const auto ctx = platform::Context().with_timeout(kServicesViewLimit);
  // These starting values are what the page shows without a database: an error body, UNKNOWN and
  // zero counts.
  Json raw = Json::obj({{"ok", Json(false)}, {"error", Json("database_not_configured")}});
  std::string word = "UNKNOWN";
  int64_t services = 0, agents = 0;
  if (app.hotPool()) {
    auto [answer, status] = adminServices(app, req, Segments{"services"}, query);
    raw = std::move(answer);
    services = frame::safeTableCount(app, ctx, "service_registry_services");
    agents = frame::safeTableCount(app, ctx, "service_registry_agents");
    // Only an answer of 500 or above gives WARNING; a 404, say, still counts as OK. The word goes
    // on the services, agents and health cards alike, so it tells how the registry section
    // answered, not the state of single agents.
    word = status < 500 ? "OK" : "WARNING";
  }
  // The pool is checked here because opsPendingAgentCount acquires a connection from it.
  const int64_t pending = app.hotPool() ? opsPendingAgentCount(app, ctx) : 0;

  JsonList cards;
  cards.push_back(adminCard("services", "Сервисы", Json(word), "Реестр и подключённые сервисы.",
                            Json::obj({{"services", Json(services)}})));
  cards.push_back(adminCard("agents_online", "Агенты онлайн", Json(word), "Агенты из реестра.",
                            Json::obj({{"agents", Json(agents)}})));
  // One waiting agent is enough for WARNING, and this card then enters adminSectionStatus with the
  // others: with word OK and 3 pending, it is the only card that is not OK.
  cards.push_back(adminCard("agents_pending", "Агенты на проверке", Json(pending <= 0 ? "OK" : "WARNING"),
                            "Статусы ожидания и подтверждения доступны в деталях.",
                            Json::obj({{"pending", Json(pending)}})));
  cards.push_back(adminCard("service_health", "Здоровье", Json(word),
                            "Проверки здоровья агентов без ручных allow/deny из интерфейса.",
                            Json::obj({{"mutations", Json("read_only")}})));
  const std::string status = adminSectionStatus(cards);
  return adminViewEnvelope(app, "services", Json(status), "Сервисы показаны как registry + agents + health.",
                           "/console/api/services-raw", std::move(cards), std::nullopt, std::nullopt,
                           std::move(raw));
}

Json adminGovernanceView(frame::App& app, const platform::http::Request& /*req*/, const Json& /*query*/) {
  const auto ctx = platform::Context().with_timeout(kGovernanceViewLimit);
  Json raw =
      Json::obj({{"safe_flags", adminSafeFlags(app)},
                 {"mutations", consoleMutationsBlock({"settings-update", "vote-finalize", "admin-write"})}});
  auto resolved = chain::networkSystemState(app, ctx);
  // Either sign is enough: an error, or no state without an error. The success branch relies on
  // this when it dereferences resolved.state.
  const bool failed = resolved.error.has_value() || !resolved.state;
  std::string verdict, headline;
  // These stay null unless the state was read, so on failure the chain cards carry a null status
  // and null metrics in place of made-up ones.
  Json chainStatus, chainSource, chainNetwork, chainRevision, chainHash;
  if (failed) {
    raw["error"] =
        Json(resolved.error ? resolved.error->message : std::string("system settings unavailable"));
    verdict = "WARNING";
    headline = "Управление требует проверки системной цепи.";
  } else {
    const auto& s = *resolved.state;
    raw["system_chain"] = s.toJSON();
    verdict = "READ_ONLY";
    headline = "Управление работает в режиме чтения для админки.";
    chainStatus = Json(s.Status);
    chainSource = Json(s.Source);
    chainNetwork = Json(s.NetworkID);
    chainRevision = Json(s.SettingsRevision);
    chainHash = Json(s.SettingsHash);
  }
  JsonList cards;
  cards.push_back(adminCard("governance", "Управление", Json(verdict), headline,
                            Json::obj({{"mode", Json("read_only")}})));
  cards.push_back(adminCard("system_chain", "Системная цепь", chainStatus,
                            "Генезис и настройки активного состояния.",
                            Json::obj({{"source", chainSource}, {"revision", chainRevision}})));
  cards.push_back(adminCard("network_config", "Настройки сети", chainStatus, "ID сети и хэш настроек.",
                            Json::obj({{"network_id", chainNetwork}, {"settings_hash", chainHash}})));
  cards.push_back(adminCard("votes", "Голосования", Json("READ_ONLY"),
                            "Голосования доступны в режиме чтения.",
                            Json::obj({{"mutations", Json("disabled")}})));
  cards.push_back(adminCard("mutations", "Мутации", Json("READ_ONLY"),
                            "Мутации из интерфейса отключены политикой, это не авария.",
                            Json::obj({{"admin_mutations", Json(false)}})));
  JsonList problems;
  if (failed)
    problems.push_back(
        adminProblem(Json("WARNING"), "Системная цепь не прочитана", "Данные управления неполные.",
                     "Проверить NETWORK_SYSTEM_* или источник базы.", "/console/api/system-chain"));
  auto actions = adminProblemActions(problems);
  // The verdict set above is the page status, not a rollup over the cards as on the storage and
  // services pages. It can only be WARNING or READ_ONLY.
  return adminViewEnvelope(app, "governance", Json(verdict), headline, "/console/api/system-chain",
                           std::move(cards), std::move(problems), std::move(actions), std::move(raw));
}

JsonList adminDiagnosticsSummaryCards(const Json& stats) {
  const Json cpu = frame::objectOrEmpty(stats, "cpu");
  const Json ram = frame::objectOrEmpty(stats, "ram");
  const Json disk = frame::objectOrEmpty(stats, "disk");
  const Json traffic = frame::objectOrEmpty(stats, "traffic");
  Json queue;
  // The keys are tried in this order and the first one present is used, even if its value is null.
  // If only load_1m_queue_percent is there, with 150, queue is 150, which lies between 100 and 300
  // and makes the CPU card WARNING.
  for (std::string_view key : {"cpu_queue_percent", "load_1m_queue_percent", "load_1m_percent"}) {
    if (const Json* v = cpu.find(key)) {
      queue = *v;
      break;
    }
  }
  const Json ramUsed = opsViewMetric(ram, "used_percent");
  const Json diskUsed = opsViewMetric(disk, "used_percent");
  JsonList cards;
  // The CPU limits are higher than those for memory and disk because a load relative to the number
  // of cores can go beyond 100, while a used share cannot.
  cards.push_back(adminCard("cpu", "CPU", Json(opsLevelStatus(frame::relayFloat(queue), 300, 100)),
                            "Load average относительно количества CPU.",
                            Json::obj({{"load_1m", opsViewMetric(cpu, "load_1m")},
                                       {"load_5m", opsViewMetric(cpu, "load_5m")},
                                       {"load_15m", opsViewMetric(cpu, "load_15m")},
                                       {"queue_percent", queue},
                                       {"cores", opsViewMetric(cpu, "num_cpu")}})));
  cards.push_back(adminCard("ram", "RAM", Json(opsLevelStatus(frame::relayFloat(ramUsed), 95, 85)),
                            "Использование системной памяти.", Json::obj({{"used_percent", ramUsed}})));
  cards.push_back(adminCard("disk", "Диск", Json(opsLevelStatus(frame::relayFloat(diskUsed), 95, 85)),
                            "Использование корневого раздела.", Json::obj({{"used_percent", diskUsed}})));
  // Traffic has no threshold: the card is always OK and just reports the two figures.
  cards.push_back(
      adminCard("traffic", "Трафик", Json("OK"), "Суммарный входящий и исходящий трафик.",
                Json::obj({{"rx", opsViewMetric(traffic, "rx")}, {"tx", opsViewMetric(traffic, "tx")}})));
  return cards;
}

Json adminDiagnosticsView(frame::App& app, const platform::http::Request& req, const Json& query) {
  // These parts are gathered with or without a pool, so the load cards do not depend on the
  // database.
  Json raw =
      Json::obj({{"stats", metrics::adminStats(app, req.header("Host"))},
                 {"admin_read_cache", adminCacheStats(&app)},
                 {"wallet_balance_cache_reconciliation", wallets::walletBalanceCacheReconciliationPolicy()}});
  if (app.hotPool()) {
    auto [diag, status] = adminDiagnostics(app, req, "diagnostics", query);
    // An answer of 500 or above is dropped, and the diagnostics key is then absent from raw; the
    // cards are not affected, as they are built from stats.
    if (status < 500) raw["diagnostics"] = std::move(diag);
  }
  JsonList cards = adminDiagnosticsSummaryCards(frame::member(raw, "stats"));
  // The page status is fixed at OK: a BROKEN CPU, RAM or disk card does not change it, so the load
  // level has to be read from the cards. They are built before this call because raw is moved into
  // it.
  return adminViewEnvelope(app, "diagnostics", Json("OK"), "Сводка нагрузки сервера.", "/console/api/logs",
                           std::move(cards), std::nullopt, std::nullopt, std::move(raw));
}

}  // namespace meshd::console
