/*
 * Gathers the money figures of the admin console and shows them as a read-only page.
 * adminMoneyView collects counts, overview, wallet list and faucet state into one MoneyInputs, and
 * adminMoneyViewFrom turns that struct into cards, problems, next actions and a raw block. A
 * missing database does not stop the page: the counts are then zero and the wallet list is an
 * empty page.
 */
#include <chrono>

#include "meshd/console/routes/raw_sections.h"
#include "meshd/console/state.h"
#include "meshd/console/routes/status_views.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/tables.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/wallets/finance/faucet_status.h"

namespace meshd::console {

namespace {

constexpr auto kMoneyViewLimit = std::chrono::milliseconds(2500);
constexpr auto kMoneyFaucetLimit = std::chrono::milliseconds(2000);

// Stands in for the wallet list when there is no database or the listing fails. It reports page 1
// of 1 with a total of 0, so pages is not 0 for an empty list.
Json moneyEmptyWalletsPage() {
  return Json::obj({{"items", Json::array()},
                    {"pagination", Json::obj({{"page", Json(1)},
                                              {"per_page", Json(100)},
                                              {"total", Json(0)},
                                              {"pages", Json(1)},
                                              {"total_mode", Json("exact")}})}});
}

// A summary that is absent or of another type becomes an empty object, so the dsr and zk cards get
// a dictionary in either case.
Json moneyDictOrEmpty(const Json& v) {
  return v.is_object() || v.is_record() ? v : Json::object();
}

}  // namespace

Json adminMoneyViewFrom(const frame::App& app, const MoneyInputs& in) {
  // The lambda names no return type, so it returns Json by value even if member gives a reference.
  // shownList below binds to such a temporary, and the const reference keeps it alive until the
  // function ends.
  const auto& m = [](const Json& d, std::string_view k) { return frame::member(d, k); };
  // Tells only whether a pool exists; a failed listing does not change it.
  const Json pool(in.hasDatabase ? "OK" : "UNKNOWN");
  const std::string faucetStatus = wallets::faucetStatusFromSnapshot(in.faucet);
  const Json& shownList = m(in.overview, "wallets");
  int64_t shown = 0;
  if (shownList.is_array()) {
    // Counts the dictionaries only: a list of an object, a null and an object gives shown = 2.
    for (const auto& w : shownList.as_array())
      if (w.is_object() || w.is_record()) ++shown;
  }

  JsonList cards;
  cards.push_back(adminCard(
      "financial_safety", "Финансовая безопасность", pool,
      "Ручные записи из интерфейса отключены политикой; протокольные certified-операции работают отдельно.",
      Json::obj({{"ledger_writes", in.ledgerWrites},
                 {"direct_ledger_writes", m(in.safeFlags, "ledger_writes_enabled")},
                 {"reward_mutations", m(in.safeFlags, "rewards_mutations_enabled")},
                 {"availability_mutations", m(in.safeFlags, "availability_mutations_enabled")},
                 {"ui_policy", Json("read_only")}})));
  cards.push_back(adminCard("faucet", "Кран", Json(faucetStatus),
                            "Стартовый баланс выдаётся отдельным эмитентом через сертифицированный журнал.",
                            Json::obj({{"enabled", m(in.faucet, "enabled")},
                                       {"issuer", m(in.faucet, "local_wallet_id")},
                                       {"balance", m(in.faucet, "local_balance")},
                                       {"last_error", m(in.faucet, "last_error")}})));
  cards.push_back(adminCard("wallets", "Балансы", pool, "Топ-20 и поиск кошелька со spendable balance.",
                            Json::obj({{"count", m(in.counts, "wallets")}, {"shown", Json(shown)}})));
  cards.push_back(adminCard("transactions", "Транзакции", pool,
                            "Транзакции доступны через поиск и отдельные drill-down endpoint\u2019ы.",
                            Json::obj({{"count", m(in.counts, "transactions")}})));
  // Only debits still open keep the tile waiting; finished rows stay in the table.
  cards.push_back(adminCard("pending", "Ожидание", Json(in.openPendingDebits > 0 ? "WARNING" : "OK"),
                            "Незавершённые списания и тикеты.",
                            Json::obj({{"pending_debits", Json(in.openPendingDebits)}})));
  cards.push_back(adminCard("settlement", "Расчёты", pool, "Сертификаты расчётов и журнал применения.",
                            Json::obj({{"certificates", m(in.counts, "settlement_certificates")}})));
  cards.push_back(adminCard("payouts", "Выплаты и награды", Json("READ_ONLY"),
                            "Выплаты и награды показаны в режиме чтения.",
                            Json::obj({{"reward_epochs", m(in.counts, "reward_epochs")},
                                       {"payout_intents", m(in.counts, "payout_intents")}})));
  cards.push_back(adminCard("dsr", "DSR", Json("READ_ONLY"),
                            "Delegated Spend Rules показаны как состояние, без сырых JSON-таблиц.",
                            moneyDictOrEmpty(m(in.overview, "dsr_summary"))));
  cards.push_back(adminCard("zk", "ZK", Json("READ_ONLY"),
                            "ZK coupons/blocks/payments сведены в понятные счётчики.",
                            moneyDictOrEmpty(m(in.overview, "zk_summary"))));

  JsonList problems;
  // Other faucet words show on the faucet card alone; BROKEN also adds a problem, which then feeds
  // the next actions.
  if (faucetStatus == "BROKEN") {
    problems.push_back(adminProblem(
        Json("BROKEN"), "Кран не готов", "SDK signup через этот Relay не выдаст стартовый баланс.",
        "Проверить faucet policy, локальный signer и баланс issuer.", "/network/relay/faucet/status"));
  }
  // Actions and status are taken here because problems and cards are moved into the envelope below
  // and can't be read afterwards.
  std::vector<std::string> next = adminProblemActions(problems);
  const std::string status = adminSectionStatus(cards);
  Json raw = Json::obj(
      {{"counts", in.counts},
       {"safe_flags", in.safeFlags},
       {"mutations", consoleMutationsBlock({"transfer", "mint-payout", "ledger-write", "payout-execute"})},
       {"overview", in.overview},
       {"wallets_page", in.walletsPage},
       {"faucet", in.faucet}});
  return adminViewEnvelope(app, "money", Json(status), "Кошельки показаны сводно, без простыни строк.",
                           "/console/api/wallets", std::move(cards), std::move(problems), std::move(next),
                           std::move(raw));
}

Json adminMoneyView(frame::App& app, const platform::http::Request& req, const Json& query) {
  const auto ctx = platform::Context().with_timeout(kMoneyViewLimit);
  MoneyInputs in;
  in.hasDatabase = app.hotPool() != nullptr;
  in.safeFlags = adminSafeFlags(app);
  // Any mode other than the word blocked is shown as ledger writes being on.
  in.ledgerWrites = ledger::walletLedgerWriteMode(app, ctx) != "blocked";
  Json counts = Json::object();
  // Left is the key the cards read, right the table counted: the wallets figure comes from
  // wallet_balance_cache. The first entry has to name its pair type, since the element type can't
  // be deduced from bare braces.
  for (auto [key, table] : {std::pair<std::string_view, std::string_view>{"wallets", "wallet_balance_cache"},
                            {"transactions", "ttx"},
                            {"pending_debits", "wallet_pending_debits"},
                            {"settlement_certificates", "settlement_certificates"},
                            {"reward_epochs", "reward_epochs"},
                            {"payout_intents", "payout_intents"}})
    counts[key] = Json(in.hasDatabase ? frame::safeTableCount(app, ctx, table) : int64_t{0});
  // Tells zeros that mean no database from tables that are really empty.
  if (!in.hasDatabase) counts["database"] = Json("not_configured");
  in.counts = std::move(counts);
  in.openPendingDebits = adminMoneyOpenPendingDebits(app, ctx);
  in.overview = adminMoneyOverview(app, ctx, query);
  in.walletsPage = moneyEmptyWalletsPage();
  if (in.hasDatabase) {
    auto* p = consoleProviders(app);
    // page begins as a failure, so a missing provider and a provider that returns an error end in
    // the same branch below.
    platform::Result<Json> page =
        platform::fail(platform::ErrorCode::Unavailable, "wallet list is not available");
    if (p && p->explorer.wallets)
      page = p->explorer.wallets(app, ctx, adminExplorerListPayload(query), 100, 250);
    if (page) {
      in.walletsPage = std::move(*page);
    } else {
      // The empty page stays in place and gains an error key, so the rest of the view is still
      // built.
      in.walletsPage.set("error", Json(page.error().message()));
    }
  }
  // The faucet gets a fresh context rather than ctx: its 2000 ms start now, however much of the
  // 2500 ms the steps above have used. The two limits therefore add up, to about 4500 ms if both
  // are used in full.
  in.faucet = wallets::faucetStatusSnapshot(app, platform::Context().with_timeout(kMoneyFaucetLimit), req);
  return adminMoneyViewFrom(app, in);
}

}  // namespace meshd::console
