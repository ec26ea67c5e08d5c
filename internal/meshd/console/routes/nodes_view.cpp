/*
 * Shows the state of the relay and storage nodes, and looks up wallet balances for the console.
 * For the page, adminNodesView reads the relay sync document and the storage rows, decides whether
 * an operator has to look, and hands all three to adminNodesViewFrom, which makes the cards and
 * problems and returns the same document as the raw block. The balance part tries two tables first
 * and goes to the ledger repository only when neither gives a value.
 */
#include <chrono>

#include "meshd/console/routes/status_views.h"
#include "meshd/console/status_words.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/float_text.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/timefmt.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "meshd/observability/sync/operator_summary.h"
#include "meshd/observability/sync/storage_health.h"
#include "meshd/observability/sync/sync_status_document.h"
#include "meshd/registry/directory/host_directory.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::console {

namespace {

constexpr auto kNodesViewLimit = std::chrono::milliseconds(2500);
constexpr std::size_t kNodesRelayProblemCap = 12;
constexpr std::string_view kNodesLink = "/console/api/nodes";

// An entry that is no dictionary reads as an empty one.
Json nodesMap(const Json& doc, std::string_view key) {
  const Json& v = frame::member(doc, key);
  return v.is_object() || v.is_record() ? v : Json::object();
}

// The dictionaries of a list entry; anything else gives none.
JsonList nodesRows(const Json& doc, std::string_view key) {
  JsonList out;
  const Json& v = frame::member(doc, key);
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array())
    if (e.is_object() || e.is_record()) out.push_back(e);
  return out;
}

Json nodesList(const JsonList& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r);
  return out;
}

std::string nodesRelayTitle(const Json& row) {
  for (std::string_view key : {"base_url", "peer_id"}) {
    std::string v = frame::relayString(frame::member(row, key));
    if (!v.empty()) return "Relay " + v;
  }
  return "Relay node";
}

}  // namespace

// Rolls the relay rows up into one status, an average and a count of synced rows. One row at 100
// percent with state OK and one at 50 percent give an average of 75, synced 1 and status WARNING,
// as long as the second row is not BROKEN.
relaySyncProgress adminRelaySyncProgressSummary(const JsonList& rows) {
  relaySyncProgress out{"UNKNOWN", 0, 0};
  // No rows means nothing is known, hence UNKNOWN; leaving here also keeps the average below from
  // dividing by zero.
  if (rows.empty()) return out;
  out.status = "OK";
  double sum = 0;
  for (const auto& r : rows) {
    const double pct = frame::relayFloat(frame::member(r, "sync_percent_value"));
    sum += pct;
    const std::string state = adminNormalizeStatus(frame::member(r, "sync_state"));
    // Both conditions are needed: a row at 100 percent whose state is WARNING is not counted as
    // synced and lowers the status.
    if (pct >= 100 && state == "OK") {
      ++out.synced;
      continue;
    }
    if (state == "BROKEN") {
      out.status = "BROKEN";
    } else if (out.status != "BROKEN") {
      // BROKEN sticks: a later, milder row must not turn it back into WARNING, so the order of the
      // rows has no effect on the status.
      out.status = "WARNING";
    }
  }
  out.averagePercent = frame::roundFloat(2, sum / static_cast<double>(rows.size()));
  return out;
}

std::string adminNodeVersionStatus(const Json& relayVersions, const Json& releaseStatus) {
  // The first part that is not OK decides, not the worse of the two: a WARNING for the relay
  // versions is returned without looking at the release status.
  std::string s = adminStatusFromPart(relayVersions);
  return s == "OK" ? adminStatusFromPart(releaseStatus) : s;
}

bool adminRelaySyncNeedsOperatorAttention(const Json& doc) {
  // An empty or unusable document raises no alarm, so a payload that gave nothing does not by
  // itself call for an operator.
  if (!(doc.is_object() || doc.is_record()) || doc.size() == 0) return false;
  if (adminStatusFromPart(nodesMap(doc, "peer_discovery")) != "OK") return true;
  if (adminStatusFromPart(nodesMap(doc, "relay_versions")) != "OK") return true;
  const Json& checksums = frame::member(doc, "checksums");
  return observability::relaySyncOperatorNeedsAttention(
      adminStrings(frame::member(doc, "reasons")), nodesRows(doc, "matrix"),
      checksums.is_object() || checksums.is_record() ? checksums : Json::object());
}

// doc is taken by value because it is both source and result: the cards read from it, then hosts
// and storage_status are written into it and it becomes the raw block. attention gates only the
// problems made from relay rows.
Json adminNodesViewFrom(const frame::App& app, Json doc, const JsonList& storageRows, bool attention) {
  if (!(doc.is_object() || doc.is_record())) doc = Json::object();
  const JsonList relays = nodesRows(doc, "peers");
  const Json network = nodesMap(doc, "network");
  const Json sync = nodesMap(doc, "sync");
  const Json finality = nodesMap(doc, "ledger_finality");
  const std::string storageStatus = adminStorageRollup(storageRows);
  const relaySyncProgress progress = adminRelaySyncProgressSummary(relays);

  std::string finalitySummary = frame::relayString(frame::member(finality, "headline"));
  if (finalitySummary.empty()) finalitySummary = "Финансовый кворум отделён от синхронизации данных.";

  JsonList cards;
  cards.push_back(adminCard("relay_nodes", "Relay",
                            Json(adminStatusFromPart(nodesMap(doc, "peer_discovery"))),
                            "Публичные Relay-ноды и peer verify.",
                            Json::obj({{"visible", frame::member(network, "visible_relays")},
                                       {"healthy", frame::member(network, "healthy_relays")}})));
  cards.push_back(adminCard("storage_nodes", "Хранилища", Json(storageStatus),
                            "Ноды хранения, heartbeat и readyz.",
                            Json::obj({{"count", Json(static_cast<int64_t>(storageRows.size()))}})));
  cards.push_back(adminCard("sync_progress", "Синхронизация", Json(progress.status),
                            "Прогресс синхронизации Relay.",
                            Json::obj({{"average_percent", Json(progress.averagePercent)},
                                       {"synced", Json(progress.synced)},
                                       {"total", Json(static_cast<int64_t>(relays.size()))},
                                       {"events", frame::member(sync, "events_count")}})));
  cards.push_back(adminCard(
      "relay_versions", "Версии и пакеты",
      Json(adminNodeVersionStatus(nodesMap(doc, "relay_versions"), nodesMap(doc, "release_status"))),
      "Версии протокола, пакета и канал обновлений.",
      Json::obj({{"versions", frame::member(doc, "versions")},
                 {"manifest", frame::member(nodesMap(doc, "update"), "manifest_http_status")}})));
  cards.push_back(adminCard("ledger_finality", "Финальный журнал", Json(adminStatusFromPart(finality)),
                            finalitySummary, Json::obj({{"reasons", frame::member(finality, "reasons")}})));

  JsonList problems =
      adminProblemsFromReasons("nodes", adminStrings(frame::member(doc, "blocking_reasons")),
                               adminStrings(frame::member(doc, "next_actions")), "/console/api/relay-sync");
  if (attention) {
    for (const auto& r : relays) {
      // The cap covers the whole list so far, blocking reasons included: with 10 of those, 2 relay
      // rows still fit. The reasons themselves are not cut here, and the storage problems below
      // are added regardless of the cap.
      if (problems.size() >= kNodesRelayProblemCap) break;
      const std::string problem = frame::relayString(frame::member(r, "problem"));
      if (problem.empty()) continue;
      problems.push_back(adminProblem(Json(adminNormalizeStatus(frame::member(r, "sync_state"))),
                                      nodesRelayTitle(r), problem,
                                      "Проверить строку ноды и матрицу синхронизации.", kNodesLink));
    }
  }
  if (storageStatus == "WARNING") {
    problems.push_back(adminProblem(Json("WARNING"), "Хранилище требует проверки",
                                    "Есть свежие heartbeat, но readyz/WSS подтверждены не полностью.",
                                    "Проверить строку ноды хранения.", kNodesLink));
  }
  // An empty list also comes from adminNodesView when there is no pool or the host query fails, so
  // this problem does not prove that the registry is empty.
  if (storageRows.empty()) {
    problems.push_back(adminProblem(Json("UNKNOWN"), "Ноды хранения не найдены",
                                    "Relay не видит подтверждённых нод хранения.",
                                    "Проверить heartbeat и registry нод хранения.", kNodesLink));
  }

  // Stays unset when the document has no next_actions, which differs from a list that is there but
  // empty; the envelope is handed that difference.
  std::optional<std::vector<std::string>> nextActions;
  if (const Json& na = frame::member(doc, "next_actions"); !na.is_null()) nextActions = adminStrings(na);
  std::string headline = frame::relayString(frame::member(doc, "headline"));
  if (headline.empty()) headline = "Состояние сети Relay и Storage.";
  const std::string status = adminSectionStatus(cards);

  // These writes come after the last read of the document and before it is moved away. A reference
  // into doc should not be held across them.
  doc.set("hosts", nodesList(storageRows));
  doc.set("storage_status", Json(storageStatus));
  return adminViewEnvelope(app, "nodes", Json(status), headline, "/console/api/relay-sync", std::move(cards),
                           std::move(problems), std::move(nextActions), std::move(doc));
}

Json adminNodesView(frame::App& app, const platform::http::Request& req, const Json& query,
                    const platform::Context& parent) {
  const auto ctx = parent.with_timeout(kNodesViewLimit);
  Json doc = observability::relaySyncStatusPayload(app, ctx, &req, query);
  const JsonList relays = nodesRows(doc, "peers");
  JsonList storage;
  if (app.hotPool()) {
    if (auto hosts = registry::hostList(app, ctx, query))
      storage = observability::relaySyncAdminStorageRowsWithContext(ctx, *hosts, relays);
  }
  // Needs the intact document, so it runs before the call that moves doc away. Written as an
  // argument of that call, it could be evaluated after the move.
  const bool attention = adminRelaySyncNeedsOperatorAttention(doc);
  return adminNodesViewFrom(app, std::move(doc), storage, attention);
}

walletFastBalance adminWalletFastBalance(frame::App& app, const platform::Context& ctx,
                                         std::string_view walletID) {
  walletFastBalance out;
  // A stored balance of zero still comes back with found = true, so callers must test found and
  // not the amount.
  if (!app.hotPool() || !wallets::isWalletID(walletID)) return out;
  // No connection, a failed query, no row and a null column all give nullopt, so the lookup simply
  // moves on to the next table. The ::text cast in the queries keeps the amount a string on its
  // way to the formatter.
  auto readOne = [&](std::string_view sql) -> std::optional<std::string> {
    auto conn = app.hotPool()->acquire(ctx);
    if (!conn) return std::nullopt;
    auto rows = conn->query(ctx, sql, {std::string(walletID)});
    if (!rows || rows->empty()) return std::nullopt;
    auto v = (*rows)[0].get<std::optional<std::string>>(0);
    if (!v || !v->has_value()) return std::nullopt;
    return **v;
  };
  if (frame::explorerTableExists(app, ctx, "wallet_ledger_projection")) {
    if (auto units = readOne("SELECT balance::text FROM wallet_ledger_projection WHERE wallet_id = $1")) {
      // The projection's balance is converted from units, while the cache value below is only
      // formatted as a decimal. Each formatter must stay with its table.
      return {frame::formatUnitsToDecimal9(*units), "wallet_ledger_projection", true};
    }
  }
  if (frame::explorerTableExists(app, ctx, "wallet_balance_cache")) {
    if (auto bal = readOne("SELECT balance::text FROM wallet_balance_cache WHERE wallet_id = $1")) {
      return {frame::formatDecimal9(*bal), "wallet_balance_cache", true};
    }
  }
  return out;
}

Json adminRelayWalletSnapshot(frame::App& app, const platform::Context& ctx) {
  RelayWalletIdentity id;
  if (auto* src = consoleViewSources(app); src && src->relayWalletIdentity)
    id = src->relayWalletIdentity(app, ctx);
  Json out = Json::object();
  out["wallet_id"] = Json(id.walletID);
  out["wallet_id_source"] = Json(id.source);
  out["status"] = Json("UNKNOWN");
  out["balance"] = Json("—");
  if (!wallets::isWalletID(id.walletID)) {
    out["balance_error"] = Json("wallet_id_missing");
    return out;
  }
  // The quick path fills only status, balance and source. balance_units, available and locked
  // appear only when the repository answers below, so readers must allow for their absence.
  if (auto fast = adminWalletFastBalance(app, ctx, id.walletID); fast.found) {
    out["status"] = Json("OK");
    out["balance"] = Json(fast.balance);
    out["source"] = Json(fast.source);
    return out;
  }
  auto bal = ledger::walletLedgerRepository(app)->GetBalance(ctx, id.walletID);
  if (!bal) {
    // The balance stays at the dash set above, so a ledger failure is not read as a balance of
    // zero.
    out["status"] = Json("WARNING");
    out["balance_error"] = Json(ledger::ledgerErrorCode(bal.error()));
    return out;
  }
  out["status"] = Json("OK");
  out["balance"] = Json(frame::formatUnitsToDecimal9(bal->TotalUnits));
  out["balance_units"] = Json(bal->TotalUnits);
  out["available"] = Json(frame::formatUnitsToDecimal9(bal->AvailableUnits));
  out["locked"] = Json(frame::formatUnitsToDecimal9(bal->LockedUnits));
  out["source"] = Json(bal->Source);
  // A time of 0 or less is left out, so no date around 1970 is shown for a balance without one.
  if (bal->UpdatedAtUnix > 0) out["updated_at"] = Json(frame::unixRFC3339(bal->UpdatedAtUnix));
  return out;
}

}  // namespace meshd::console
