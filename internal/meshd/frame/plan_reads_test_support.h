// Which rows a keyed statement reads over tables of every size: the tables
// grown stage by stage with their statistics taken at another size, and the
// statement run under each plan cache mode (the applier's pipelines force
// generic plans, kept while a table grows). A statement that reads only the
// asked rows reads about as many as it was asked for at every stage.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/pool.h"
#include "platform/json/reader.h"

namespace meshd::frame::test_support {

struct statisticsStage {
  const char* name;
  int analyseAt;  // rows when the statistics were taken
  int rows;       // rows when read
};

// For each stage in turn: the tables filled up to analyseAt (emptied first
// when they hold more), analysed, filled up to rows, then checked.
// fill(from, to) adds the rows from .. to-1.
inline void eachStatisticsStage(const std::vector<statisticsStage>& stages,
                                const std::function<void(int, int)>& fill, const std::function<void()>& empty,
                                const std::function<void()>& analyse,
                                const std::function<void(const statisticsStage&)>& check) {
  int filled = 0;
  for (const auto& s : stages) {
    SCOPED_TRACE(s.name);
    if (s.analyseAt < filled) {
      empty();
      filled = 0;
    }
    if (filled < s.analyseAt) fill(filled, s.analyseAt);
    analyse();
    if (s.analyseAt < s.rows) fill(s.analyseAt, s.rows);
    filled = s.rows;
    check(s);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

inline double planNumber(const platform::json::Json* j) {
  if (!j) return 0;
  if (j->is_int()) return static_cast<double>(j->as_int());
  if (j->is_uint()) return static_cast<double>(j->as_uint());
  if (j->is_double()) return j->as_double();
  if (j->is_number_text()) return std::stod(j->as_number_text());
  return 0;
}

// Rows of the table the plan's nodes read: what each scan of it returned
// plus what its filters dropped, over all its loops.
inline double planRowsRead(const platform::json::Json& node, std::string_view table) {
  double out = 0;
  if (const auto* rel = node.find("Relation Name");
      rel && rel->is_string() && rel->as_string() == table && !node.find("Operation")) {
    const double loops = node.find("Actual Loops") ? planNumber(node.find("Actual Loops")) : 1;
    out += (planNumber(node.find("Actual Rows")) + planNumber(node.find("Rows Removed by Filter")) +
            planNumber(node.find("Rows Removed by Index Recheck"))) *
           loops;
  }
  if (const auto* plans = node.find("Plans"); plans && plans->is_array())
    for (const auto& child : plans->as_array()) out += planRowsRead(child, table);
  return out;
}

// The statement's parameters as literals of an EXECUTE.
inline std::string executeArguments(const platform::db::Statement& st) {
  std::string out;
  for (const auto& p : st.params) {
    if (!out.empty()) out += ", ";
    if (p.is_null()) {
      out += "NULL";
      continue;
    }
    out += '\'';
    for (char c : p.text()) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
  }
  return out;
}

struct preparedRun {
  std::set<std::string> firstColumn;  // of the rows of its first run
  double read = -1;                   // rows of the table its plan read when explained
};

// The statement prepared on the connection, run once and then explained
// (EXPLAIN ANALYZE) under the plan cache mode, in a transaction rolled back
// after: what it answered and what its plan read of the table.
inline preparedRun runPreparedUnder(platform::db::Conn& conn, const platform::Context& ctx,
                                    const platform::db::Statement& st, std::string_view table,
                                    const std::string& mode) {
  preparedRun out;
  const std::string name = "plan_reads_probe";
  auto prepared = conn.exec_script(ctx, "PREPARE " + name + " AS " + st.sql);
  EXPECT_TRUE(prepared) << prepared.error().message();
  if (!prepared) return out;
  auto begun = conn.exec_script(ctx, "BEGIN; SET LOCAL plan_cache_mode = " + mode);
  EXPECT_TRUE(begun) << begun.error().message();
  const std::string args = st.params.empty() ? "" : "(" + executeArguments(st) + ")";
  auto rows = conn.query(ctx, "EXECUTE " + name + args);
  EXPECT_TRUE(rows) << rows.error().message();
  auto plan = conn.query(ctx, "EXPLAIN (ANALYZE, FORMAT JSON) EXECUTE " + name + args);
  EXPECT_TRUE(plan) << plan.error().message();
  (void)conn.exec_script(ctx, "ROLLBACK");
  (void)conn.exec_script(ctx, "DEALLOCATE " + name);
  if (rows)
    for (auto row : *rows)
      if (row.columns() > 0) out.firstColumn.insert(std::string(row.text(0)));
  if (!plan || plan->empty()) return out;
  auto parsed = platform::json::parse((*plan)[0].text(0));
  EXPECT_TRUE(parsed && parsed->is_array()) << (*plan)[0].text(0);
  if (!parsed || !parsed->is_array() || parsed->as_array().empty()) return out;
  const auto* top = parsed->as_array()[0].find("Plan");
  EXPECT_NE(top, nullptr) << (*plan)[0].text(0);
  if (top) out.read = planRowsRead(*top, table);
  return out;
}

// The plan cache modes a statement is read under.
inline const std::vector<std::string>& planCacheModes() {
  static const std::vector<std::string> modes = {"force_generic_plan", "force_custom_plan", "auto"};
  return modes;
}

}  // namespace meshd::frame::test_support
