// The supply audit's verdict as the dashboard and the money page show it: the
// reasons the books disagree and the wallets that differ, taken from the audit
// when it names them and otherwise read from what it and the tables show.
#include "meshd/console/routes/status_views.h"
#include "meshd/console/status_words.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"

namespace meshd::console {

namespace {

// Compared as text, not parsed: only this exact nine-decimal spelling counts as zero, so "0" or
// "0.00" would read as a difference.
constexpr std::string_view kZero9 = "0.000000000";
// Caps the wallet ids listed, not the count reported beside them.
constexpr int64_t kNamedWallets = 10;

bool supplyWordIn(std::string_view w, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (w == s) return true;
  return false;
}

// Keeps reasons in the order first found; a repeat is dropped by a linear scan, which is enough
// for so short a list.
void addReason(std::vector<std::string>& out, std::string r) {
  for (const auto& have : out)
    if (have == r) return;
  out.push_back(std::move(r));
}

}  // namespace

// Without an array of named reasons, they are derived from the other fields. For example, status
// "mismatch" with reconciliation_status "stale", unexplained_difference "0.000000000" and
// explained_difference "1.500000000" gives "stale", then "cache_mismatch".
std::vector<std::string> adminSupplyMismatchReasons(const Json& supply) {
  std::vector<std::string> out;
  const Json& own = frame::member(supply, "mismatch_reasons");
  // An array settles the matter even when empty: nothing is derived from the amounts then.
  if (own.is_array()) {
    for (const auto& r : adminStrings(own)) addReason(out, r);
    return out;
  }
  const std::string status(frame::trimSpace(frame::relayString(frame::member(supply, "status"))));
  // These statuses report no disagreement, so the amounts are not looked at, whatever they hold.
  if (status == "ok" || status == "unknown" || status == "database_not_configured" || status.empty())
    return out;
  if (status == "read_error") return {"read_error"};
  const std::string reconciliation(
      frame::trimSpace(frame::relayString(frame::member(supply, "reconciliation_status"))));
  // Other reconciliation words are left out here; they do not become reasons.
  if (supplyWordIn(reconciliation, {"rebuild_required", "stale", "catching_up", "mismatch"}))
    addReason(out, reconciliation);
  const std::string unexplained = frame::relayString(frame::member(supply, "unexplained_difference"));
  if (!unexplained.empty() && unexplained != kZero9) addReason(out, "unexplained_difference");
  const std::string explained = frame::relayString(frame::member(supply, "explained_difference"));
  if (!explained.empty() && explained != kZero9) addReason(out, "cache_mismatch");
  const Json& negative = frame::member(frame::member(supply, "balance_check"), "sum_negative");
  if (negative.is_string() && negative.as_string() != kZero9) addReason(out, "negative_balances");
  // Past the early returns the list is never empty: with no finer evidence, the status word itself
  // becomes the reason.
  if (out.empty()) addReason(out, status);
  return out;
}

std::string adminSupplyConsoleStatus(const Json& supply) {
  const std::string status(frame::trimSpace(frame::relayString(frame::member(supply, "status"))));
  const Json& own = frame::member(supply, "mismatch_reasons");
  // Named reasons outrank the status, so even "ok" shows as BROKEN when the array holds one. An
  // empty array falls through to the status.
  if (own.is_array() && !adminStrings(own).empty()) return "BROKEN";
  if (status == "ok") return "OK";
  // An audit that could not be read within the view's time is unknown, not a
  // disagreement.
  if (status == "catching_up" || status == "stale" || status == "read_error") return "WARNING";
  if (status.empty() || status == "unknown" || status == "database_not_configured") return "UNKNOWN";
  // An unrecognised status lands here, so a new audit word shows as BROKEN until it is given a
  // case above.
  return "BROKEN";
}

std::string adminSupplyReasonText(std::string_view reason) {
  if (reason == "rebuild_required") return "кэш балансов требует перестроения";
  if (reason == "negative_balances") return "есть отрицательные балансы";
  if (reason == "history_circulation_mismatch") return "история кошельков не сходится с обращением";
  if (reason == "cache_mismatch") return "кэш балансов расходится с журналом";
  if (reason == "coupon_cache_mismatch") return "кэш купонов расходится с журналом";
  if (reason == "unexplained_difference") return "выпуск не сходится с журналом";
  if (reason == "catching_up") return "кэш балансов догоняет журнал";
  if (reason == "stale") return "кэш балансов устарел";
  if (reason == "read_error") return "аудит не прочитан";
  // A code with no wording is shown as it came, so a new reason stays visible.
  return std::string(reason);
}

// A missing pool, table or connection and a failed query all return the same zero count and empty
// list as full agreement. The query scales cached tokens by 1000000000 before comparing, so a
// cached 1.5 matches 1500000000 ledger units.
Json adminSupplyMismatchedWallets(frame::App& app, const platform::Context& ctx) {
  Json out = Json::obj({{"count", Json(int64_t{0})}, {"first", Json::array()}});
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "wallet_balance_cache") ||
      !frame::explorerTableExists(app, ctx, "wallet_ledger_projection"))
    return out;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return out;
  // A wallet differs when its cached tokens are not its ledger units, a
  // wallet missing on one side counting as zero there.
  auto rows = conn->query(
      ctx,
      "WITH d AS (SELECT COALESCE(c.wallet_id, p.wallet_id)::text AS wallet_id FROM wallet_balance_cache c"
      " FULL JOIN wallet_ledger_projection p ON p.wallet_id = c.wallet_id"
      " WHERE COALESCE(c.balance, 0) * 1000000000 <> COALESCE(p.balance, 0))"
      " SELECT wallet_id, count(*) OVER ()::bigint FROM d ORDER BY wallet_id LIMIT $1",
      {std::to_string(kNamedWallets)});
  if (!rows) return out;
  Json first = Json::array();
  int64_t count = 0;
  for (auto r : *rows) {
    auto id = r.get<std::string>(0);
    auto n = r.get<int64_t>(1);
    if (!id || !n) continue;
    first.push_back(Json(*id));
    // The window count is taken before LIMIT and repeats on each row, so any row's value will do:
    // 37 differing wallets give ten ids and a count of 37.
    count = *n;
  }
  out["count"] = Json(count);
  out["first"] = std::move(first);
  return out;
}

}  // namespace meshd::console
