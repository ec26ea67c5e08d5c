// The transaction list and the daily series over ttx.
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "meshd/explorer/db_read.h"
#include "meshd/explorer/reads.h"
#include "meshd/explorer/transactions_daily.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/tables.h"
#include "platform/db/cached_pipeline.h"
#include "platform/json/writer.h"

namespace meshd::explorer {

namespace {

namespace chr = std::chrono;
namespace db = platform::db;

// The selected texts carry names of their own, so that ORDER BY always reaches
// the table's columns: amounts and times sort as numbers (and by their index),
// not as texts.
constexpr std::string_view kTxSelect =
    "SELECT LOWER(encode(tx_hash, 'hex')) AS tx_hash_hex, sender, receiver, amount::text AS amount_text,"
    " created_at::text AS created_text, BTRIM(COALESCE(memo, '')) AS memo_text FROM ttx ";

// The planner's estimate of ttx, as explorerApproximateTableRows reads it.
constexpr std::string_view kTxEstimateColumn =
    ", (SELECT reltuples::bigint FROM pg_class WHERE oid = to_regclass('ttx')) AS ttx_estimate";

// Run first in the same round trip, this makes the page statement take its
// generic plan (until the pipeline's implicit transaction ends) instead of being
// planned afresh for each page size and offset.
constexpr std::string_view kGenericPlanSQL =
    "SELECT set_config('plan_cache_mode', 'force_generic_plan', true)";

// The unfiltered page ordered by time, either way, reads the created_at index
// whatever its size and offset: its generic plan is the plan each request would
// get, so it is kept. Other orders and filters depend on their values.
bool pageKeepsGenericPlan(const explorerWhere& where, std::string_view order) {
  return !where.Filtered && order.starts_with("created_at ");
}

// A deadline or stop that ended the pipeline, named as it is for one statement.
platform::Error asStatementInterruption(const platform::Error& e) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"pipeline canceled on the server", "statement canceled on the server"},
      {"pipeline interrupted; connection dropped", "statement interrupted; connection dropped"},
  };
  for (const auto& [pipeline, statement] : kNames) {
    if (e.own_message() != pipeline || !e.cause()) continue;
    platform::Error out = e.cause()->wrap(std::string(statement));
    if (!e.sqlstate().empty()) out.set_sqlstate(e.sqlstate());
    return out;
  }
  return e;
}

platform::Result<db::Rows> pageRows(db::Conn& conn, const platform::Context& ctx, const std::string& sql,
                                    const std::vector<db::Param>& args, bool generic) {
  if (!generic || ctx.done()) return conn.query(ctx, sql, args);
  size_t failedAt = 0;
  const std::vector<db::Statement> statements = {{std::string(kGenericPlanSQL), {}}, {sql, args}};
  auto rows =
      db::exec_pipeline(ctx, conn, statements, db::PipelineOptions{.cached = true, .failed_at = &failedAt});
  if (rows) return std::move((*rows)[1]);
  // The page's own failure reads as it would alone.
  if (failedAt == 1 && rows.error().cause()) return std::unexpected(*rows.error().cause());
  if (conn.broken() || ctx.done()) return std::unexpected(asStatementInterruption(rows.error()));
  return conn.query(ctx, sql, args);
}

const explorerSortMap& transactionSorts() {
  static const explorerSortMap sorts = {
      {"tx_hash", "tx_hash"},   {"hash", "tx_hash"},          {"sender", "sender"}, {"receiver", "receiver"},
      {"amount", "amount"},     {"created_at", "created_at"}, {"date", "created_at"}, {"memo", "memo"},
  };
  return sorts;
}

}  // namespace

namespace {

// One page as read: its rows (none when there is no ttx table) and its figures.
struct transactionsPage {
  explorerPageBounds Bounds;
  db::Rows Rows;
  int64_t Total = 0;
  std::string_view Mode = "exact";
  std::string Viewer;
};

platform::Result<transactionsPage> readTransactionsPage(frame::App& app, const platform::Context& ctx,
                                                        const Json& payload, int64_t defaultPerPage,
                                                        int64_t maxPerPage) {
  transactionsPage page;
  page.Bounds = explorerPaginationInputBounded(payload, defaultPerPage, maxPerPage);
  const explorerPageBounds& b = page.Bounds;
  if (!frame::explorerTableExists(app, ctx, "ttx")) return page;
  explorerWhere where = explorerTransactionWhere(payload);
  const std::string order =
      explorerOrderSQL(payload, transactionSorts(), "created_at", "DESC", "tx_hash", "DESC");
  const size_t n = where.Args.size();
  std::string sql(kTxSelect);
  // Unfiltered, the page brings the planner's estimate along: one round trip.
  if (!where.Filtered) sql.replace(sql.find(" FROM ttx "), 0, std::string(kTxEstimateColumn));
  sql += where.Text;
  sql += " ORDER BY " + order + " LIMIT $" + std::to_string(n + 1) + " OFFSET $" + std::to_string(n + 2);
  std::vector<db::Param> args = where.Args;
  args.emplace_back(b.PerPage);
  args.emplace_back(b.Offset);
  auto conn = explorerConn(app, ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("explorer transactions"));
  auto rows = pageRows(*conn, ctx, sql, args, pageKeepsGenericPlan(where, order));
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("explorer transactions"));
  page.Rows = std::move(*rows);
  page.Viewer = std::string(frame::trimSpace(frame::explorerPayloadString(payload, {"wallet_id"})));
  const int64_t returned = static_cast<int64_t>(page.Rows.size());
  if (!where.Filtered) {
    platform::Result<int64_t> est = int64_t{-1};
    if (returned > 0) {
      auto v = page.Rows[0].get<std::optional<int64_t>>(6);
      est = v ? platform::Result<int64_t>(v->value_or(-1)) : std::unexpected(std::move(v.error()));
    } else {
      est = explorerApproximateTableRowsOn(*conn, ctx, "ttx");
    }
    // An estimate that cannot hold the rows just read (a freshly filled table
    // the planner has not measured) would hide the pages after it.
    if (est && *est >= 0 && (returned == 0 || *est >= b.Offset + returned)) {
      page.Total = *est;
      page.Mode = "approximate";
      return page;
    }
  }
  auto count = conn->query(ctx, "SELECT COUNT(*) FROM ttx " + where.Text, where.Args);
  if (!count) return std::unexpected(std::move(count.error()).wrap("explorer transactions count"));
  auto total = count->empty() ? platform::Result<int64_t>(0) : (*count)[0].get<int64_t>(0);
  if (!total) return std::unexpected(std::move(total.error()).wrap("explorer transactions count"));
  page.Total = *total;
  return page;
}

}  // namespace

platform::Result<Json> explorerTransactionsWithPageLimit(frame::App& app, const platform::Context& ctx,
                                                         const Json& payload, int64_t defaultPerPage,
                                                         int64_t maxPerPage) {
  auto page = readTransactionsPage(app, ctx, payload, defaultPerPage, maxPerPage);
  if (!page) return std::unexpected(std::move(page.error()));
  Json items = Json::array();
  items.as_array().reserve(static_cast<size_t>(page->Rows.size()));
  for (auto r : page->Rows)
    items.push_back(explorerPublicTransactionRow(r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5),
                                                 page->Viewer));
  return explorerListPage(std::move(items), page->Bounds, page->Total, page->Mode);
}

platform::Result<std::string> explorerTransactionsPageJSON(frame::App& app, const platform::Context& ctx,
                                                          const Json& payload, int64_t defaultPerPage,
                                                          int64_t maxPerPage) {
  auto page = readTransactionsPage(app, ctx, payload, defaultPerPage, maxPerPage);
  if (!page) return std::unexpected(std::move(page.error()));
  // Rows are written straight from their column texts: building each as a value
  // first was most of a page's cost in the node.
  std::string out;
  out.reserve(static_cast<size_t>(page->Rows.size()) * 384 + 160);
  out += "{\"items\":[";
  bool first = true;
  for (auto r : page->Rows) {
    if (!first) out += ',';
    first = false;
    explorerAppendPublicTransactionRow(out, r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5),
                                       page->Viewer);
  }
  out += "],\"pagination\":";
  if (auto st = platform::json::write(out, explorerPagination(page->Bounds, page->Total, page->Mode)); !st)
    return std::unexpected(std::move(st.error()).wrap("explorer transactions"));
  out += "}\n";
  return out;
}

platform::Result<Json> explorerTransactionsDaily(frame::App& app, const platform::Context& ctx,
                                                 const Json& payload) {
  const int64_t days = std::clamp<int64_t>(frame::explorerPayloadInt(payload, 30, {"days"}), 1, 365);
  if (!frame::explorerTableExists(app, ctx, "ttx")) return explorerEmptyDailySeries(days);
  const auto today = chr::floor<chr::days>(chr::system_clock::now());
  const auto first = today - chr::days(days - 1);
  const int64_t startMicros = chr::duration_cast<chr::microseconds>(first.time_since_epoch()).count();
  explorerWhere where = explorerTransactionWhere(payload);
  std::string cond = where.Text.empty() ? "WHERE " : where.Text + " AND ";
  where.Args.emplace_back(startMicros);
  cond += "created_at >= $" + std::to_string(where.Args.size());
  const std::string sql =
      "SELECT to_char(to_timestamp(created_at / 1000000) AT TIME ZONE 'UTC', 'YYYY-MM-DD') AS day,"
      " COUNT(*), COALESCE(SUM(amount), 0)::text FROM ttx " +
      cond + " GROUP BY day ORDER BY day";
  auto rows = explorerQuery(app, ctx, sql, where.Args);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("explorer transactions daily"));
  std::map<std::string, std::pair<int64_t, std::string>, std::less<>> byDay;
  for (auto r : *rows) {
    auto count = r.get<int64_t>(1);
    if (!count) return std::unexpected(std::move(count.error()).wrap("explorer transactions daily"));
    byDay[std::string(r.text(0))] = {*count, frame::formatUnitsToDecimal9(r.text(2))};
  }
  Json out = Json::array();
  for (int64_t i = days - 1; i >= 0; --i) {
    const std::string date = explorerUTCDateDaysAgo(i);
    auto it = byDay.find(date);
    if (it == byDay.end())
      out.push_back(Json::obj({{"date", date}, {"count", 0}, {"amount", "0.000000000"}}));
    else
      out.push_back(Json::obj({{"date", date}, {"count", it->second.first}, {"amount", it->second.second}}));
  }
  return out;
}

}  // namespace meshd::explorer
