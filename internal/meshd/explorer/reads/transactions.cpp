// The transaction list and the daily series over ttx.
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "meshd/explorer/reads/db_read.h"
#include "meshd/explorer/reads/reads.h"
#include "meshd/explorer/reads/transactions_daily.h"
#include "meshd/explorer/reads/waited_read.h"
#include "meshd/frame/hot_caches.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "platform/db/cached_pipeline.h"
#include "platform/db/pipeline_in_flight.h"
#include "platform/db/pool.h"
#include "platform/json/writer.h"

namespace meshd::explorer {

// What a page reads, from its payload alone.
struct transactionsPagePlan {
  explorerPageBounds Bounds;
  explorerWhere Where;
  std::string Order;
  std::string SQL;
  std::vector<db::Param> Args;
  bool Generic = false;
  std::string Viewer;
};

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

std::vector<db::Statement> genericPageStatements(const std::string& sql, const std::vector<db::Param>& args) {
  return {{std::string(kGenericPlanSQL), {}}, {sql, args}};
}

constexpr db::PipelineOptions kGenericPageOptions{.cached = true};

// The page's rows from the answer of its generic-plan pipeline.
platform::Result<db::Rows> pageRowsFromPipeline(db::Conn& conn, const platform::Context& ctx,
                                                platform::Result<std::vector<db::Rows>> rows, size_t failedAt,
                                                const std::string& sql, const std::vector<db::Param>& args) {
  if (rows) return std::move((*rows)[1]);
  // The page's own failure reads as it would alone.
  if (failedAt == 1 && rows.error().cause()) return std::unexpected(*rows.error().cause());
  if (conn.broken() || ctx.done()) return std::unexpected(asStatementInterruption(rows.error()));
  return conn.query(ctx, sql, args);
}

platform::Result<db::Rows> pageRows(db::Conn& conn, const platform::Context& ctx, const std::string& sql,
                                    const std::vector<db::Param>& args, bool generic) {
  if (!generic || ctx.done()) return conn.query(ctx, sql, args);
  size_t failedAt = 0;
  db::PipelineOptions options = kGenericPageOptions;
  options.failed_at = &failedAt;
  auto rows = db::exec_pipeline(ctx, conn, genericPageStatements(sql, args), options);
  return pageRowsFromPipeline(conn, ctx, std::move(rows), failedAt, sql, args);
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


transactionsPagePlan planTransactionsPage(const Json& payload, int64_t defaultPerPage, int64_t maxPerPage) {
  transactionsPagePlan plan;
  plan.Bounds = explorerPaginationInputBounded(payload, defaultPerPage, maxPerPage);
  plan.Where = explorerTransactionWhere(payload);
  plan.Order = explorerOrderSQL(payload, transactionSorts(), "created_at", "DESC", "tx_hash", "DESC");
  const size_t n = plan.Where.Args.size();
  plan.SQL = kTxSelect;
  // Unfiltered, the page brings the planner's estimate along: one round trip.
  if (!plan.Where.Filtered) plan.SQL.replace(plan.SQL.find(" FROM ttx "), 0, std::string(kTxEstimateColumn));
  plan.SQL += plan.Where.Text;
  plan.SQL += " ORDER BY " + plan.Order + " LIMIT $" + std::to_string(n + 1) + " OFFSET $" + std::to_string(n + 2);
  plan.Args = plan.Where.Args;
  plan.Args.emplace_back(plan.Bounds.PerPage);
  plan.Args.emplace_back(plan.Bounds.Offset);
  plan.Generic = pageKeepsGenericPlan(plan.Where, plan.Order);
  plan.Viewer = std::string(frame::trimSpace(frame::explorerPayloadString(payload, {"wallet_id"})));
  return plan;
}

// The planner's estimate that an unfiltered page brought along, when it can
// stand for the total: an estimate that cannot hold the rows just read (a
// freshly filled table the planner has not measured) would hide the pages
// after it. Nothing when the total must be read otherwise.
std::optional<platform::Result<int64_t>> pageEstimate(const transactionsPagePlan& plan, const db::Rows& rows) {
  if (plan.Where.Filtered || rows.size() == 0) return std::nullopt;
  auto v = rows[0].get<std::optional<int64_t>>(6);
  if (!v) return platform::Result<int64_t>(std::unexpected(std::move(v.error())));
  const int64_t est = v->value_or(-1);
  if (est >= 0 && est >= plan.Bounds.Offset + static_cast<int64_t>(rows.size())) return est;
  return std::nullopt;
}

// The page from its rows, with its total.
platform::Result<transactionsPage> completeTransactionsPage(db::Conn& conn, const platform::Context& ctx,
                                                            transactionsPagePlan& plan, db::Rows rows) {
  transactionsPage page;
  page.Bounds = plan.Bounds;
  page.Rows = std::move(rows);
  page.Viewer = std::move(plan.Viewer);
  const explorerWhere& where = plan.Where;
  if (!where.Filtered) {
    if (auto est = pageEstimate(plan, page.Rows)) {
      if (*est) {
        page.Total = **est;
        page.Mode = "approximate";
        return page;
      }
    } else if (page.Rows.size() == 0) {
      auto table = explorerApproximateTableRowsOn(conn, ctx, "ttx");
      if (table && *table >= 0) {
        page.Total = *table;
        page.Mode = "approximate";
        return page;
      }
    }
  }
  auto count = conn.query(ctx, "SELECT COUNT(*) FROM ttx " + where.Text, where.Args);
  if (!count) return std::unexpected(std::move(count.error()).wrap("explorer transactions count"));
  auto total = count->empty() ? platform::Result<int64_t>(0) : (*count)[0].get<int64_t>(0);
  if (!total) return std::unexpected(std::move(total.error()).wrap("explorer transactions count"));
  page.Total = *total;
  return page;
}

platform::Result<transactionsPage> readTransactionsPage(frame::App& app, const platform::Context& ctx,
                                                        const Json& payload, int64_t defaultPerPage,
                                                        int64_t maxPerPage) {
  transactionsPagePlan plan = planTransactionsPage(payload, defaultPerPage, maxPerPage);
  if (!frame::explorerTableExists(app, ctx, "ttx")) {
    transactionsPage page;
    page.Bounds = plan.Bounds;
    return page;
  }
  auto conn = explorerConn(app, ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("explorer transactions"));
  auto rows = pageRows(*conn, ctx, plan.SQL, plan.Args, plan.Generic);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("explorer transactions"));
  return completeTransactionsPage(*conn, ctx, plan, std::move(*rows));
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

struct explorerTransactionsPageRead::State {
  transactionsPagePlan Plan;
  platform::Context Ctx;
  db::PipelineInFlight Flight;
  // The pipeline's answer once taken.
  std::optional<platform::Result<std::vector<db::Rows>>> Answer;
};

explorerTransactionsPageRead::explorerTransactionsPageRead() : state(std::make_unique<State>()) {}
explorerTransactionsPageRead::~explorerTransactionsPageRead() = default;

std::shared_ptr<explorerTransactionsPageRead> explorerTransactionsPageRead::begin(frame::App& app,
                                                                                const Json& payload) {
  db::Pool* pool = app.hotPool();
  if (!pool || !explorerValidateTransactionFilters(payload).first.empty()) return nullptr;
  transactionsPagePlan plan =
      planTransactionsPage(payload, kExplorerTransactionsPerPage, kExplorerTransactionsMaxPerPage);
  if (!plan.Generic || explorerPageOutOfRange(plan.Bounds)) return nullptr;
  const std::optional<bool> table = frame::tableExistsKnown(app, "ttx");
  if (!table || !*table) return nullptr;
  std::optional<db::Conn> conn = pool->try_acquire();
  if (!conn) return nullptr;
  auto read = std::make_shared<explorerTransactionsPageRead>();
  State& st = *read->state;
  st.Ctx = explorerRequestContext();
  auto flight = db::PipelineInFlight::start(std::move(*conn), genericPageStatements(plan.SQL, plan.Args),
                                            kGenericPageOptions);
  if (!flight) return nullptr;
  st.Flight = std::move(*flight);
  st.Plan = std::move(plan);
  return read;
}

explorerTransactionsPageRead::Progress explorerTransactionsPageRead::advance() { return state->Flight.advance(); }

int explorerTransactionsPageRead::socket() const { return state->Flight.socket(); }

std::chrono::steady_clock::time_point explorerTransactionsPageRead::deadline() const {
  return state->Ctx.deadline().value_or(std::chrono::steady_clock::now());
}

bool explorerTransactionsPageRead::answersWithoutWaiting() {
  State& st = *state;
  if (!st.Answer) {
    if (!st.Flight.done()) return false;
    st.Answer = st.Flight.finish(st.Ctx);
  }
  if (!*st.Answer) return false;
  auto est = pageEstimate(st.Plan, (**st.Answer)[1]);
  return est && *est;
}

namespace {

// The page of a read the I/O thread began: what is still to come is read here,
// under the deadline the read began with.
platform::Result<transactionsPage> readBegunTransactionsPage(explorerTransactionsPageRead& begun) {
  auto& st = *begun.state;
  if (!st.Answer) st.Answer = st.Flight.finish(st.Ctx);
  auto rows = pageRowsFromPipeline(st.Flight.conn(), st.Ctx, std::move(*st.Answer), st.Flight.failed_at(),
                                   st.Plan.SQL, st.Plan.Args);
  st.Answer.reset();
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("explorer transactions"));
  return completeTransactionsPage(st.Flight.conn(), st.Ctx, st.Plan, std::move(*rows));
}

}  // namespace

platform::Result<std::string> explorerTransactionsPageJSON(frame::App& app, const platform::Context& ctx,
                                                          const Json& payload, int64_t defaultPerPage,
                                                          int64_t maxPerPage, explorerTransactionsPageRead* begun) {
  auto page = begun ? readBegunTransactionsPage(*begun)
                    : readTransactionsPage(app, ctx, payload, defaultPerPage, maxPerPage);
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
