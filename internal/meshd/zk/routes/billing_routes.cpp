/*
 * Turns operator requests into calls on the billing service or repository, and their results into
 * JSON. Each handler first refuses callers that are not local; the two that can change data then
 * look for an environment switch that is off by default, before a pool or service is asked for.
 * Without a usable pool or service the answer is 503. The preview picks its days with
 * zkBillingDaysFromRequest and feeds them to buildDay one by one, while the run leaves the choice
 * of days to the service. Nothing is kept here between requests.
 */
#include "meshd/zk/routes/billing_routes.h"

#include <chrono>
#include <memory>
#include <optional>

#include "meshd/frame/coercion.h"
#include "meshd/frame/drain.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/zk/routes/billing_service.h"

namespace meshd::zk {

namespace {

namespace chr = std::chrono;
using Json = platform::json::Json;

// One deadline covers the whole request: a preview of thirty days shares these five minutes, they
// do not start again for each day.
constexpr auto kOperatorDeadline = chr::minutes(5);
constexpr int64_t kDefaultMaxDays = 30;

// Puts the error in the shape {"error": {"code", "message"}}. The handlers return right after it,
// because the response is then complete.
void writeOperatorError(platform::http::ResponseWriter& w, int status, std::string_view code,
                        std::string_view message, frame::Instant start) {
  frame::writeJSON(
      w, status,
      Json::obj({{"error", Json::obj({{"code", std::string(code)}, {"message", std::string(message)}})}}),
      start);
}

// Anyone who reaches the node could otherwise bill live or rewrite balances.
bool operatorRequestIsLocal(platform::http::ResponseWriter& w, const platform::http::Request& req,
                            frame::Instant start) {
  // On false the 403 has already been written, so the caller must return without touching the
  // response again.
  if (frame::allowLocalRequest(req)) return true;
  writeOperatorError(w, 403, "ZK_BILLING_LOCAL_ONLY",
                     "zk billing operator routes are accepted only from this host", start);
  return false;
}

// The comparison is exact and case-sensitive: "True" and "t" count as true, while "tRUE", "yes"
// and "on" do not.
bool operatorTrueText(std::string_view t) {
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

// Numbers, null, lists and dictionaries count as false, so a body flag must be true or one of the
// accepted texts; the number 1 does not set it.
bool operatorBoolValue(const Json& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_string()) return operatorTrueText(frame::trimSpace(v.as_string()));
  return false;
}

// The query's value, else the body's when it is a text or a number; trimmed.
std::string operatorField(const platform::http::Request& req, const Json& body, std::string_view key) {
  // A blank query value counts as not given, so "?day=" still lets the body's day through.
  if (auto q = req.query_value(key); q && !frame::trimSpace(*q).empty())
    return std::string(frame::trimSpace(*q));
  const Json& v = frame::member(body, key);
  if (v.is_string() || v.is_number()) return std::string(frame::trimSpace(frame::valueToLegacyString(v)));
  return {};
}

// Either source can switch the permission on and neither can veto the other: a body of false with
// "?allow_incomplete=1" allows the current day.
bool operatorAllowIncomplete(const platform::http::Request& req, const Json& body) {
  const Json* fromBody = &frame::member(body, "allow_incomplete");
  // The dashed spelling is looked at only when the underscored one is null. A body with
  // allow_incomplete false and allow-incomplete true therefore gives false here, and the query
  // decides.
  if (fromBody->is_null()) fromBody = &frame::member(body, "allow-incomplete");
  if (operatorBoolValue(*fromBody)) return true;
  for (std::string_view key : {"allow_incomplete", "allow-incomplete"}) {
    if (auto q = req.query_value(key); q && operatorTrueText(frame::trimSpace(*q))) return true;
  }
  return false;
}

// The first ten characters of the UTC date-time text are the day, in the form parseEpochDay has to
// read back when the range loop validates it.
std::string operatorDayText(chr::sys_days d) {
  return frame::unixDateTimeUTC(chr::sys_seconds(d).time_since_epoch().count()).substr(0, 10);
}

Json summariesJSON(const std::vector<ZKBillingDaySummary>& days) {
  Json out = Json::array();
  for (const auto& d : days) out.push_back(zkBillingDaySummaryJSON(d));
  return out;
}

}  // namespace

// Compares whole UTC days. With now at 2024-03-05 10:00, the 6th fails, the 5th needs
// allowIncomplete and returns the warning, and the 4th returns an empty text, which means there is
// nothing to warn about.
platform::Result<std::string> validateZKBillingDryRunDay(std::string_view day, bool allowIncomplete,
                                                         frame::UtcTime now) {
  auto parsed = frame::parseEpochDay(day);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Flooring drops the time of day; without it today's date could not compare equal to now and the
  // incomplete-day case would be missed.
  const chr::sys_days today = chr::floor<chr::days>(now);
  if (*parsed > today)
    return platform::fail(platform::ErrorCode::InvalidArgument, "future UTC billing day is not allowed");
  if (*parsed == today) {
    if (!allowIncomplete)
      return platform::fail(platform::ErrorCode::InvalidArgument,
                            "current incomplete UTC billing day requires allow_incomplete=true");
    return std::string("incomplete_utc_day");
  }
  return std::string();
}

// An explicit day wins over from and to, which are then not read. A range fails as a whole on the
// first day that does not validate, so the caller gets either a usable list or an error, not a
// part of one.
platform::Result<ZKBillingRequestDays> zkBillingDaysFromRequest(const platform::http::Request& req,
                                                                const Json& body, int64_t maxDays,
                                                                frame::UtcTime now) {
  const std::string day = operatorField(req, body, "day");
  const bool allow = operatorAllowIncomplete(req, body);
  ZKBillingRequestDays out;
  if (!day.empty()) {
    // The range itself is not used; the call is made for its error on a malformed day.
    if (auto range = frame::epochDayRange(day); !range) return std::unexpected(std::move(range.error()));
    auto warning = validateZKBillingDryRunDay(day, allow, now);
    if (!warning) return std::unexpected(std::move(warning.error()));
    out.Days.push_back(day);
    out.Warning = *warning;
    return out;
  }
  std::string from = operatorField(req, body, "from");
  // Yesterday is the latest complete UTC day, so a request without any day needs no permission and
  // carries no warning.
  if (from.empty()) from = operatorDayText(chr::floor<chr::days>(now) - chr::days(1));
  std::string to = operatorField(req, body, "to");
  if (to.empty()) to = from;
  auto first = frame::parseEpochDay(from);
  if (!first) return std::unexpected(std::move(first.error()));
  auto last = frame::parseEpochDay(to);
  if (!last) return std::unexpected(std::move(last.error()));
  // Equal ends are allowed and give one day.
  if (*last < *first)
    return platform::fail(platform::ErrorCode::InvalidArgument, "to must be greater than or equal to from");
  const int64_t limit = maxDays > 0 ? maxDays : kDefaultMaxDays;
  // The limit cuts the list short without an error: 2024-03-01 to 2024-03-05 with a limit of 3
  // gives the 1st, 2nd and 3rd. Days beyond the cut are not validated, so a future end matters
  // only when the loop gets that far.
  for (chr::sys_days d = *first; d <= *last && static_cast<int64_t>(out.Days.size()) < limit;
       d += chr::days(1)) {
    const std::string text = operatorDayText(d);
    auto warning = validateZKBillingDryRunDay(text, allow, now);
    if (!warning) return std::unexpected(std::move(warning.error()));
    // Days before today return an empty text, which must not wipe a warning already set.
    if (!warning->empty()) out.Warning = *warning;
    out.Days.push_back(text);
  }
  return out;
}

// Calls buildDay directly, so it takes no billing lock and records no run. If one day fails, the
// reports gathered before it are dropped and the answer is the error alone.
void handleZKBillingDryRun(frame::App& app, platform::http::ResponseWriter& w,
                           const platform::http::Request& req, const Json& body, frame::Instant start) {
  if (!operatorRequestIsLocal(w, req, start)) return;
  const platform::Context ctx = platform::Context().with_timeout(kOperatorDeadline);
  auto service = zkBillingService(app, ctx);
  if (!service) {
    writeOperatorError(w, 503, "ZK_BILLING_UNAVAILABLE", "zk billing schema is unavailable", start);
    return;
  }
  auto days = zkBillingDaysFromRequest(req, body, app.cfg.ZKBilling.MaxCatchupDays,
                                       frame::UtcTime(chr::system_clock::now()));
  if (!days) {
    writeOperatorError(w, 400, "ZK_BILLING_INVALID_DAY", days.error().message(), start);
    return;
  }
  std::vector<ZKBillingDaySummary> reports;
  for (const auto& day : days->Days) {
    auto plan = service->buildDay(ctx, day);
    if (!plan) {
      writeOperatorError(w, 503, "ZK_BILLING_DRY_RUN_FAILED", plan.error().message(), start);
      return;
    }
    // buildDay does not mark its summary as a preview, so the caller does it.
    plan->Summary.DryRun = true;
    reports.push_back(std::move(plan->Summary));
  }
  const int64_t count = static_cast<int64_t>(reports.size());
  Json out =
      Json::rec({{"status", "ok"}, {"dry_run", true}, {"reports", summariesJSON(reports)}, {"count", count}});
  if (!days->Warning.empty()) out.set("warning", days->Warning);
  frame::writeLegacyCompatibleJSON(w, 200, out, start);
}

// The days come from RunDueBilling; day, from and to in the request have no effect here.
void handleZKBillingRunDue(frame::App& app, platform::http::ResponseWriter& w,
                           const platform::http::Request& req, const Json& body, frame::Instant start) {
  if (!operatorRequestIsLocal(w, req, start)) return;
  if (!frame::envBool("ZK_BILLING_MANUAL_RUN_ENABLED", false)) {
    writeOperatorError(w, 403, "ZK_BILLING_MANUAL_RUN_DISABLED", "manual zk billing run is disabled", start);
    return;
  }
  const platform::Context ctx = platform::Context().with_timeout(kOperatorDeadline);
  auto service = zkBillingService(app, ctx);
  if (!service) {
    writeOperatorError(w, 503, "ZK_BILLING_UNAVAILABLE", "zk billing schema is unavailable", start);
    return;
  }
  // The field only turns a preview on; a configured dry run stays one.
  if (operatorBoolValue(frame::member(body, "dry_run"))) service->config().DryRun = true;
  ZKBillingRunResult run = service->RunDueBilling(ctx);
  // The error is also set when just some coupons failed, so a 503 does not mean that nothing was
  // charged: other coupons and later days may have been billed.
  if (run.Error) {
    writeOperatorError(w, 503, "ZK_BILLING_RUN_FAILED", run.Error->message(), start);
    return;
  }
  const int64_t count = static_cast<int64_t>(run.Days.size());
  frame::writeLegacyCompatibleJSON(
      w, 202, Json::rec({{"status", "ok"}, {"reports", summariesJSON(run.Days)}, {"count", count}}), start);
}

// Works on the repository directly, since a rebuild needs neither the billing settings nor the
// top-up sync. The body is ignored.
void handleZKBillingRebuildBalances(frame::App& app, platform::http::ResponseWriter& w,
                                    const platform::http::Request& req, const Json&, frame::Instant start) {
  if (!operatorRequestIsLocal(w, req, start)) return;
  if (!frame::envBool("ZK_BILLING_REBUILD_BALANCES_ENABLED", false)) {
    writeOperatorError(w, 403, "ZK_BILLING_REBUILD_DISABLED", "zk billing balance rebuild is disabled",
                       start);
    return;
  }
  platform::db::Pool* pool = app.bgPoolOrHot();
  if (!pool) {
    writeOperatorError(w, 503, "ZK_BILLING_UNAVAILABLE", "zk billing schema is unavailable", start);
    return;
  }
  SQLZKBillingRepository repo(pool, zkBillingPeerID());
  auto rebuilt = repo.RebuildBalancesFromLedger(platform::Context().with_timeout(kOperatorDeadline));
  if (!rebuilt) {
    writeOperatorError(w, 503, "ZK_BILLING_REBUILD_FAILED", rebuilt.error().message(), start);
    return;
  }
  frame::writeLegacyCompatibleJSON(
      w, 202, Json::rec({{"status", "ok"}, {"result", zkBillingRebuildResultJSON(*rebuilt)}}), start);
}

}  // namespace meshd::zk
