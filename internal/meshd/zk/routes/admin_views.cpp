/*
 * Builds the JSON an administrator sees about zk billing: the plan with its settings, due days and
 * previews, the recent runs and event totals, and the summary cards. adminZKBillingPlan gathers
 * most of it, calling the run and event reads and turning each day's summary into JSON. The card
 * builder takes a finished plan and two list pages and makes no reads of its own. Failures stay
 * inside the result, as an empty array, a null or an error member, so the caller gets a document
 * to show.
 */
#include "meshd/zk/routes/admin_views.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/timefmt.h"
#include "meshd/zk/routes/billing_service.h"
#include "meshd/zk/sql_text.h"
#include "meshd/zk/storage_lease_settings.h"

namespace meshd::zk {

namespace {

namespace chr = std::chrono;
using Json = platform::json::Json;

// Formats midnight UTC of the day and keeps the first ten characters, the YYYY-MM-DD part.
std::string adminDayText(chr::sys_days d) {
  return frame::unixDateTimeUTC(chr::sys_seconds(d).time_since_epoch().count()).substr(0, 10);
}

// A text that cannot be read as a time becomes null, as for a run with no finish time.
Json adminTime(std::string_view text) {
  auto t = frame::explorerFormatDBTimestamp(text);
  return t ? Json(*t) : Json();
}

// The card metric at the path, copied as found; null when missing.
Json adminMetric(const Json& doc, std::string_view key, std::string_view inner = {}) {
  // The optional second key reaches one level down. If a preview failed, its member is absent from
  // the plan and the card shows null rather than zero.
  const Json& v = frame::member(doc, key);
  return inner.empty() ? v : frame::member(v, inner);
}

}  // namespace

// The caller says whether the day is still running, since the summary itself is not asked. Amounts
// go out both as decimal text and in units.
Json adminZKBillingSummary(bool incompleteDay, const ZKBillingDaySummary& s) {
  Json wouldCharge = Json::array();
  for (const auto& c : s.WouldCharge) {
    wouldCharge.push_back(Json::rec(
        {{"zk_id", c.ZKID}, {"blocks", c.Blocks}, {"amount", c.Amount}, {"amount_units", c.AmountUnits}}));
  }
  Json insufficient = Json::array();
  for (const auto& id : s.InsufficientCoupons) insufficient.push_back(Json(id));
  return Json::rec({{"billing_day", s.BillingDay},
                    {"coupons", s.Coupons},
                    {"covered_blocks", s.CoveredBlocks},
                    {"billable_events", s.BillableEvents},
                    {"amount_total", s.AmountTotal},
                    {"amount_total_units", s.AmountTotalUnits},
                    {"would_charge", std::move(wouldCharge)},
                    {"incomplete_utc_day", incompleteDay},
                    {"insufficient_coupons", std::move(insufficient)}});
}

// Up to ten latest runs. A missing pool, table or connection and a failed query all give an empty
// array, so an empty list does not prove that no run took place.
Json adminZKBillingRuns(frame::App& app, const platform::Context& ctx) {
  Json out = Json::array();
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "zk_billing_runs")) return out;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return out;
  // The table name in ORDER BY matters: a bare billing_day would mean the output column of that
  // name, which is the text cast, and not the stored column.
  static const std::string sql = fmt::format(
      "SELECT billing_day::text, status, processed_events, charged_events, skipped_events, {}, {}"
      " FROM zk_billing_runs ORDER BY zk_billing_runs.billing_day DESC, started_at DESC LIMIT 10",
      sqlUTCText("started_at"), sqlUTCText("finished_at"));
  auto rows = conn->query(ctx, sql);
  if (!rows) return out;
  for (auto r : *rows) {
    auto processed = r.get<int64_t>(2), charged = r.get<int64_t>(3), skipped = r.get<int64_t>(4);
    // A row whose counts cannot be read is dropped whole instead of being shown with made-up
    // zeros.
    if (!processed || !charged || !skipped) continue;
    out.push_back(Json::rec({{"billing_day", std::string(r.text(0))},
                             {"status", std::string(r.text(1))},
                             {"processed_events", *processed},
                             {"charged_events", *charged},
                             {"skipped_events", *skipped},
                             {"started_at", adminTime(r.text(5))},
                             {"finished_at", adminTime(r.text(6))}}));
  }
  return out;
}

// Event counts and sums per status, with the same empty array on failure as the runs.
Json adminZKBillingEventStatus(frame::App& app, const platform::Context& ctx) {
  Json out = Json::array();
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "zk_billing_events")) return out;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return out;
  // The sum is fetched as text, so a large total is never squeezed into an int64. COALESCE covers
  // a status whose amounts are all null.
  auto rows =
      conn->query(ctx,
                  "SELECT status, count(*), COALESCE(sum(amount_min_units), 0)::text FROM zk_billing_events"
                  " GROUP BY status ORDER BY status COLLATE \"C\"");
  if (!rows) return out;
  for (auto r : *rows) {
    auto events = r.get<int64_t>(1);
    if (!events) continue;
    const std::string units(r.text(2));
    out.push_back(Json::rec({{"status", std::string(r.text(0))},
                             {"events", *events},
                             {"amount", frame::formatUnitsToDecimal9(units)},
                             {"amount_units", units}}));
  }
  return out;
}

// Starts from the settings and dates, which need no billing service, and adds the rest as far as
// it can be had. A default-constructed now stands for the current time; passing another one moves
// the due days and both previews with it.
Json adminZKBillingPlan(frame::App& app, const platform::Context& ctx, UtcTime now) {
  const auto& configured = app.cfg.ZKBilling;
  // Settings stored in the system win; if they cannot be resolved, the process configuration is
  // used after normalising.
  auto resolved = zkBillingConfigFromSystemSettings(app, ctx);
  const frame::ZKBillingConfig cfg =
      resolved ? *resolved
               : frame::normalizeZKBillingConfig(
                     configured.Enabled, configured.DryRun, configured.BackfillFrom,
                     configured.MaxCatchupDays, configured.RatePerBlockDay, configured.RatePerBlockDayRaw,
                     configured.GraceDays, configured.RunInterval, configured.RateID);
  if (now == UtcTime{}) now = UtcTime(chr::system_clock::now());
  // Rounds down to midnight UTC. At any hour of the 15th, today is the 15th and the last closed
  // day the 14th.
  const chr::sys_days today = chr::floor<chr::days>(now);
  const std::string todayText = adminDayText(today);
  const std::string lastClosed = adminDayText(today - chr::days(1));

  // Enabled is tested first, so a disabled worker is shown as such even with dry run set.
  // live_billing needs the worker enabled and dry run off.
  Json plan = Json::rec({
      {"status", !cfg.Enabled ? "worker_disabled"
                 : cfg.DryRun ? "dry_run_enabled"
                              : "live_enabled"},
      {"worker_enabled", cfg.Enabled},
      {"dry_run", cfg.DryRun},
      {"live_billing", cfg.Enabled && !cfg.DryRun},
      {"rate_id", cfg.RateID},
      {"rate_per_block_day_units", cfg.RatePerBlockDay},
      {"rate_per_block_day", frame::formatUnitsToDecimal9(cfg.RatePerBlockDay)},
      {"grace_days", cfg.GraceDays},
      {"run_interval_seconds",
       static_cast<int64_t>(chr::duration_cast<chr::seconds>(cfg.RunInterval).count())},
      {"backfill_from", cfg.BackfillFrom},
      {"max_catchup_days", cfg.MaxCatchupDays},
      {"today_utc_day", todayText},
      {"last_closed_utc_day", lastClosed},
      {"current_utc_day_complete", false},
  });

  auto service = zkBillingService(app, ctx);
  if (!service || !service->repository()) {
    // Replaces the status set above, while the settings and dates stay. Previews, runs and events
    // are absent from such a plan.
    plan.set("status", "unavailable");
    plan.set("error", "zk billing schema is unavailable");
    return plan;
  }
  auto due = service->repository()->ListDueDays(ctx, now, cfg.MaxCatchupDays, cfg.BackfillFrom,
                                                cfg.RunInterval, cfg.GraceDays);
  // The error's own message is shown here, and the plan again ends early with its settings intact.
  if (!due) {
    plan.set("status", "schema_unavailable");
    plan.set("error", due.error().message());
    return plan;
  }
  Json dueDays = Json::array();
  for (const auto& d : *due) dueDays.push_back(Json(d));
  plan.set("due_days", std::move(dueDays));
  // With nothing due, the last closed day is named instead, so the member is always a day.
  plan.set("next_due_day", due->empty() ? lastClosed : due->front());

  // Sets either the summary or the error member for a day, never both. A day that cannot be built
  // does not stop the other preview or the reads after it.
  auto preview = [&](const std::string& day, bool incomplete, const char* key, const char* errorKey) {
    auto built = service->buildDay(ctx, day);
    if (built)
      plan.set(key, adminZKBillingSummary(incomplete, built->Summary));
    else
      plan.set(errorKey, built.error().message());
  };
  preview(lastClosed, false, "next_billing_plan", "next_billing_plan_error");
  // Marked incomplete because the day is still running and its figures can change.
  preview(todayText, true, "today_preview", "today_preview_error");
  plan.set("latest_runs", adminZKBillingRuns(app, ctx));
  plan.set("event_status", adminZKBillingEventStatus(app, ctx));
  return plan;
}

// Prefers the total stated in the page's pagination and falls back to the items at hand. A page of
// 20 items with a total of 134 gives 134; without pagination it gives 20.
int64_t adminPaginationTotal(const Json& page) {
  const Json& items = frame::member(page, "items");
  const int64_t itemCount = items.is_array() ? static_cast<int64_t>(items.size()) : 0;
  const Json& pagination = frame::member(page, "pagination");
  // Both JSON object kinds are accepted, since pages may be built with either obj or rec.
  if (pagination.is_object() || pagination.is_record())
    return frame::int64FromAny(frame::member(pagination, "total"), itemCount);
  return itemCount;
}

// Four cards in a fixed order. The first two count rows from the given pages; the others copy
// values from the plan, so their metrics are null where the plan ended early.
Json adminZKCards(const Json& couponPage, const Json& activeBlockPage, const Json& plan) {
  Json cards = Json::array();
  cards.push_back(Json::rec({{"id", "zk_coupons"},
                             {"title", "ZK купоны"},
                             {"status", "active"},
                             {"metrics", Json::rec({{"total", adminPaginationTotal(couponPage)}})}}));
  cards.push_back(Json::rec({{"id", "zk_active_blocks"},
                             {"title", "Активные блоки"},
                             {"status", "active"},
                             {"metrics", Json::rec({{"total", adminPaginationTotal(activeBlockPage)}})}}));
  cards.push_back(Json::rec(
      {{"id", "zk_billing"},
       {"title", "План списаний"},
       {"status", adminMetric(plan, "status")},
       {"metrics", Json::rec({{"day", adminMetric(plan, "next_due_day")},
                              {"blocks", adminMetric(plan, "next_billing_plan", "billable_events")},
                              {"amount", adminMetric(plan, "next_billing_plan", "amount_total")}})}}));
  cards.push_back(
      Json::rec({{"id", "zk_today"},
                 {"title", "Сегодня UTC"},
                 {"status", "preview"},
                 {"metrics", Json::rec({{"blocks", adminMetric(plan, "today_preview", "billable_events")},
                                        {"amount", adminMetric(plan, "today_preview", "amount_total")}})}}));
  return cards;
}

}  // namespace meshd::zk
