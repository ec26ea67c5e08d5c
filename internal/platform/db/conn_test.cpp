/*
 * Exercises a leased connection end to end against a PostgreSQL server, from parameters and typed
 * reads to errors, cancellation, scripts and the statement cache. Cases create their own tables
 * where they need any, send statements through query or exec, and then check both the outcome and
 * whether the session still works. Errors are compared by code and SQLSTATE, with message
 * fragments where the wording tells two outcomes apart. The parameterized suite repeats one
 * workload for several execution modes and cache sizes and counts what stays prepared on the
 * server.
 */
#include "platform/db/conn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/db/connection.h"
#include "platform/db/pool.h"
#include "platform/db/test_support.h"

namespace platform::db::test {
namespace {

// Stores each value through $2 and reads it back by id. If a value were spliced into the SQL text,
// the quoted ones would break the statement, and the DROP TABLE one would take away the table that
// the following rounds need.
TEST_F(DbTest, ParametersRoundTripAsData) {
  auto c = acquire();
  must(c, "CREATE TABLE param_echo (id int PRIMARY KEY, v text)");
  // NULL and the empty string are both listed because they must stay distinct; comparing optionals
  // tells them apart.
  const std::optional<std::string> values[] = {
      std::nullopt,
      std::string(""),
      std::string("it's"),
      std::string("'; DROP TABLE param_echo; --"),
      std::string("$1 $2 \\x"),
      std::string("\"quoted\" and back\\slash"),
      std::string("mehrsprachig: привет, 世界"),
  };
  // Incremented before use, so ids run from 1 to 7 and the final value doubles as the expected row
  // count.
  int id = 0;
  for (const auto& v : values) {
    ++id;
    auto ins = c.exec(test_ctx(), "INSERT INTO param_echo (id, v) VALUES ($1, $2)", {id, v});
    ASSERT_TRUE(ins.has_value()) << ins.error().message();
    EXPECT_EQ(*ins, 1);
    auto rows = c.query(test_ctx(), "SELECT v FROM param_echo WHERE id = $1", {id});
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), 1);
    // The outer result says whether the read worked and the inner optional whether the column was
    // NULL, so NULL is a successful read here.
    auto got = (*rows)[0].get<std::optional<std::string>>("v");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, v);
  }
  auto count = c.query(test_ctx(), "SELECT count(*) FROM param_echo");
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ((*count)[0].get<int64_t>(0).value(), id);
}

// Sends a whole list as one array parameter and lets the server take it apart again. WITH
// ORDINALITY numbers the elements, and sorting by that number makes row i correspond to items[i].
TEST_F(DbTest, TextArrayElementsArriveAsThemselves) {
  auto c = acquire();
  // These are the elements that array syntax treats specially: unquoted, NULL would turn into a
  // null, outer spaces would be lost, and commas or braces would change the structure.
  const std::vector<std::string> items = {"plain", "", "a,b", "{braces}", "\"quoted\"", "back\\slash", "NULL",
                                          " padded ", "it's", "привет",
                                          // quotes and backslashes at either end, in a row, inside a document
                                          "\"", "\\", "ends\\", "\"\"\\\\", "{\"k\":\"v\\\\n\"}"};
  auto rows = c.query(test_ctx(), "SELECT e, n FROM unnest($1::text[]) WITH ORDINALITY AS t(e, n) ORDER BY n",
                      {textArray(items)});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), static_cast<int>(items.size()));
  for (int i = 0; i < rows->size(); ++i) {
    // Read as an optional so that an element wrongly turned into NULL shows up as a mismatch and
    // not as a failed read.
    auto got = (*rows)[i].get<std::optional<std::string>>(0);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, items[static_cast<std::size_t>(i)]);
  }
  // An empty array would unnest to no rows, so its length is asked for instead; a NULL array would
  // give NULL and not 0.
  auto empty = c.query(test_ctx(), "SELECT cardinality($1::text[])", {textArray({})});
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ((*empty)[0].get<int64_t>(0).value(), 0);
}

// Asks the server which type it resolved for $1 and how it prints the value, which covers both the
// declared type and the encoding.
TEST_F(DbTest, ParameterTypesReachTheServer) {
  auto c = acquire();
  struct Case {
    Param p;
    const char* type;
    const char* text;
  };
  // The first value is -(2^53 + 1), which a double cannot hold, so a detour through floating point
  // would change its last digit. The last one is 2^64 - 1, beyond bigint, and is therefore
  // expected as numeric.
  const Case cases[] = {
      {Param(int64_t{-9007199254740993}), "bigint", "-9007199254740993"},
      {Param(42), "bigint", "42"},
      {Param(true), "boolean", "true"},
      {Param(0.1), "double precision", "0.1"},
      {Param(uint64_t{18446744073709551615u}), "numeric", "18446744073709551615"},
  };
  for (const auto& k : cases) {
    auto rows = c.query(test_ctx(), "SELECT pg_typeof($1)::text, $1::text", {k.p});
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ((*rows)[0].get<std::string>(0).value(), k.type);
    EXPECT_EQ((*rows)[0].get<std::string>(1).value(), k.text);
  }
  // A text leaves its type to the statement, so it can fill a column of any type.
  must(c, "CREATE TABLE typed_t (doc jsonb, n int, d date)");
  auto ins = c.exec(test_ctx(), "INSERT INTO typed_t VALUES ($1, $2, $3)", {"{\"a\": 1}", "5", "2026-01-02"});
  ASSERT_TRUE(ins.has_value()) << ins.error().message();
  // Nothing in the statement fixes the type of $1 here, so the server settles on text. The n + 1
  // column gives 6 only if "5" was stored as an integer.
  auto typed = c.query(test_ctx(), "SELECT doc->>'a', n + 1, $1 FROM typed_t", {"plain"});
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  EXPECT_EQ((*typed)[0].get<std::string>(0).value(), "1");
  EXPECT_EQ((*typed)[0].get<int32_t>(1).value(), 6);
  EXPECT_EQ((*typed)[0].column_type(2), oid::kText);

  // An empty optional and a null character pointer are both expected to arrive as SQL NULL.
  auto rows = c.query(test_ctx(), "SELECT $1::int IS NULL, $2::text IS NULL",
                      {std::optional<int>(), static_cast<const char*>(nullptr)});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_TRUE((*rows)[0].get<bool>(0).value());
  EXPECT_TRUE((*rows)[0].get<bool>(1).value());
}

// One row with a column per interesting type is read through matching, widening and refused
// conversions.
TEST_F(DbTest, TypedGetters) {
  auto c = acquire();
  auto rows =
      c.query(test_ctx(),
              "SELECT 9000000000::int8 AS big, 7::int4 AS small, true AS yes, 1.5::float8 AS real, "
              "'text'::text AS word, NULL::int8 AS nothing, 12::numeric AS whole, 1.25::numeric AS frac, "
              "'NaN'::float8 AS nan");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1);
  ASSERT_EQ(rows->columns(), 9);
  Row r = (*rows)[0];
  EXPECT_EQ(r.get<int64_t>("big").value(), 9000000000);
  EXPECT_EQ(r.get<int32_t>("small").value(), 7);
  // An int4 may be read into a wider integer, and below into a double, because no value is lost.
  EXPECT_EQ(r.get<int64_t>(1).value(), 7);
  EXPECT_TRUE(r.get<bool>("yes").value());
  EXPECT_DOUBLE_EQ(r.get<double>("real").value(), 1.5);
  EXPECT_DOUBLE_EQ(r.get<double>("small").value(), 7.0);
  EXPECT_EQ(r.get<std::string>("word").value(), "text");
  EXPECT_EQ(r.get<std::string>("big").value(), "9000000000");
  EXPECT_TRUE(r.is_null(5));
  EXPECT_EQ(r.get<std::optional<int64_t>>("nothing").value(), std::nullopt);
  EXPECT_EQ(r.get<std::optional<int64_t>>("big").value(), 9000000000);
  // A numeric is accepted as an integer when it has no fraction: 12 passes, while 1.25 is among
  // the refused reads below.
  EXPECT_EQ(r.get<int64_t>("whole").value(), 12);
  EXPECT_TRUE(std::isnan(r.get<double>("nan").value()));

  struct Bad {
    Result<int64_t> got;
    ErrorCode code;
  };
  // The row has columns 0 to 8, so 9 is the first index past the end. An unknown name is NotFound,
  // whereas a bad index is InvalidArgument.
  const Bad bad[] = {
      {r.get<int64_t>("nothing"), ErrorCode::InvalidArgument},  // NULL without optional
      {r.get<int64_t>("word"), ErrorCode::InvalidArgument},     // text is no number
      {r.get<int64_t>("frac"), ErrorCode::InvalidArgument},     // a fraction is no integer
      {r.get<int64_t>("yes"), ErrorCode::InvalidArgument},
      {r.get<int64_t>("missing"), ErrorCode::NotFound},
      {r.get<int64_t>(9), ErrorCode::InvalidArgument},
      {r.get<int64_t>(-1), ErrorCode::InvalidArgument},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.got.has_value());
    EXPECT_EQ(b.got.error().code(), b.code) << b.got.error().message();
  }
  // 9000000000 is above 2147483647, the largest int32_t.
  EXPECT_FALSE(r.get<int32_t>("big").has_value());  // out of range
  EXPECT_FALSE(r.get<bool>("small").has_value());
  EXPECT_FALSE(r.get<std::optional<bool>>("word").has_value());  // present but of another type
  EXPECT_FALSE(r.get<std::string>("nothing").has_value());

  int n = 0;
  auto series = c.query(test_ctx(), "SELECT g FROM generate_series(1, 5) g");
  ASSERT_TRUE(series.has_value());
  // Adds 1 + 2 + 3 + 4 + 5, so a skipped or repeated row would change the total of 15.
  for (Row row : *series) n += row.get<int32_t>(0).value();
  EXPECT_EQ(n, 15);
}

// The constraint is named explicitly so that the name reported in the error can be compared
// exactly. 23505 is the SQLSTATE of a unique violation.
TEST_F(DbTest, DuplicateKeyCarriesSqlstateAndConstraint) {
  auto c = acquire();
  must(c, "CREATE TABLE dup_t (k text CONSTRAINT dup_t_k_key UNIQUE)");
  ASSERT_TRUE(c.exec(test_ctx(), "INSERT INTO dup_t VALUES ($1)", {"a"}).has_value());
  auto again = c.exec(test_ctx(), "INSERT INTO dup_t VALUES ($1)", {"a"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), ErrorCode::Database);
  EXPECT_EQ(again.error().sqlstate(), "23505");
  EXPECT_EQ(again.error().constraint(), "dup_t_k_key");
  EXPECT_NE(again.error().message().find("(SQLSTATE 23505)"), std::string::npos) << again.error().message();
  // The connection is fine afterwards.
  EXPECT_TRUE(c.query(test_ctx(), "SELECT 1").has_value());
  EXPECT_FALSE(c.broken());
}

TEST_F(DbTest, DeadlineCancelsTheStatementOnTheServer) {
  auto c = acquire();
  // Kept for two checks: finding this session from another connection, and proving at the end that
  // it was not replaced by a new one.
  const int pid = c.backend_pid();
  auto r = c.query(Context().with_timeout(200ms), "SELECT pg_sleep(5)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(r.error().sqlstate(), "57014");
  // The two fragments together show that the cancel was confirmed by the server; a connection
  // given up during the cancel reports different wording.
  EXPECT_NE(r.error().message().find("deadline exceeded"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("canceled on the server"), std::string::npos) << r.error().message();

  // The server no longer runs it, and the same session goes on working.
  auto other = acquire();
  // Asked over the second connection, because a session running this query would count itself as
  // active.
  auto active = other.query(
      test_ctx(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int AND state = 'active'", {pid});
  ASSERT_TRUE(active.has_value()) << active.error().message();
  EXPECT_EQ((*active)[0].get<int64_t>(0).value(), 0);
  EXPECT_FALSE(c.broken());
  auto one = c.query(test_ctx(), "SELECT 1");
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(c.backend_pid(), pid);
  // Both leases end first, so the pool has connections to hand out again for the next acquire.
  c.release();
  other.release();
  auto again = pool_.acquire(test_ctx());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->query(test_ctx(), "SELECT 1").has_value());
}

TEST_F(DbTest, StopTokenCancelsTheStatement) {
  auto c = acquire();
  std::stop_source stop;
  // Declared after the stop source, so it is destroyed first, and its destructor joins the thread
  // before the source goes away.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto r = c.query(Context(stop.get_token()), "SELECT pg_sleep(10)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Canceled);
  EXPECT_NE(r.error().message().find("context canceled"), std::string::npos) << r.error().message();
  EXPECT_TRUE(c.query(test_ctx(), "SELECT 1").has_value());

  // A context that is already done sends nothing.
  auto done = c.query(Context(stop.get_token()), "SELECT 1");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code(), ErrorCode::Canceled);
}

TEST_F(DbTest, ScriptsAndAffectedRows) {
  auto c = acquire();
  must(c, "CREATE TABLE script_t (v int); INSERT INTO script_t VALUES (1), (2), (3);");
  // Of 1, 2 and 3, only 2 and 3 satisfy v >= 2, so two rows are affected.
  auto upd = c.exec(test_ctx(), "UPDATE script_t SET v = v + $1 WHERE v >= $2", {10, 2});
  ASSERT_TRUE(upd.has_value()) << upd.error().message();
  EXPECT_EQ(*upd, 2);
  // A failing statement in the middle stops the script, which ran as one implicit transaction.
  auto bad = c.exec_script(test_ctx(),
                           "INSERT INTO script_t VALUES (4); SELECT 1/0; INSERT INTO script_t VALUES (5);");
  ASSERT_FALSE(bad.has_value());
  // 22012 is division by zero. The insert of 4 is rolled back with it and the insert of 5 is never
  // reached, which leaves the three original rows.
  EXPECT_EQ(bad.error().sqlstate(), "22012");
  auto n = c.query(test_ctx(), "SELECT count(*) FROM script_t");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ((*n)[0].get<int64_t>(0).value(), 3);
  EXPECT_FALSE(c.in_transaction());
}

TEST_F(DbTest, CopyIsRefusedAndTheConnectionDropped) {
  auto c = acquire();
  auto r = c.query(test_ctx(), "COPY (SELECT 1) TO STDOUT");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(c.broken());
  c.release();
  // This was the only lease taken, so dropping its connection on release leaves the pool with
  // none.
  EXPECT_EQ(pool_.stats().total_conns, 0);
}

// Counts the statements prepared in this session; the view does not list those of other sessions.
int64_t prepared_count(Conn& c) {
  // Through the simple protocol, so the count itself is never a prepared statement.
  auto rows = c.impl().exec_simple(test_ctx(), "SELECT count(*) FROM pg_prepared_statements");
  EXPECT_TRUE(rows.has_value());
  // No expected count is negative, so -1 makes the caller's comparison fail as well.
  if (!rows) return -1;
  // Ownership moves from the first holder to a shared pointer that frees the result with PQclear,
  // so it is freed once.
  Rows result(std::shared_ptr<pg_result>(rows->release(), PQclear));
  return result[0].get<int64_t>(0).value_or(-1);
}

// The parameter pairs an execution mode with a cache size.
class CacheTest : public DbTest, public ::testing::WithParamInterface<std::pair<QueryExecMode, int>> {
 protected:
  PoolOptions pool_options() const override {
    PoolOptions o;
    o.max_conns = 2;
    o.exec_mode = GetParam().first;
    // Both capacities get the same number, so whichever one the mode reads is the one under test.
    o.statement_cache_capacity = GetParam().second;
    o.description_cache_capacity = GetParam().second;
    return o;
  }
};

// Five texts run in three rounds; the result must be right whether the statement was just
// prepared, reused or evicted and prepared again.
TEST_P(CacheTest, StatementsStayWithinTheCache) {
  // Modes that keep no cache must leave nothing prepared, whatever capacity is configured.
  const int capacity =
      GetParam().first == QueryExecMode::CacheStatement || GetParam().first == QueryExecMode::CacheDescribe
          ? GetParam().second
          : 0;
  auto c = acquire();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i) {
      auto sql = "SELECT $1::int + " + std::to_string(i);
      auto r = c.query(test_ctx(), sql, {round});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ((*r)[0].get<int64_t>(0).value(), round + i);
    }
    // With capacity 2 the count is 2 from the first round on, because each eviction is deallocated
    // while the session is idle; with 16 it is 5, one per text.
    EXPECT_EQ(prepared_count(c), std::min(capacity, 5));
  }
  // Parameters stay data in every mode.
  auto r = c.query(test_ctx(), "SELECT $1::text", {"'); SELECT pg_sleep(10); --"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)[0].get<std::string>(0).value(), "'); SELECT pg_sleep(10); --");
}

// The sizes cover no cache, fewer places than the five texts, and more than enough. The last three
// modes get a capacity of 16 that they must ignore.
INSTANTIATE_TEST_SUITE_P(Modes, CacheTest,
                         ::testing::Values(std::pair{QueryExecMode::CacheStatement, 0},
                                           std::pair{QueryExecMode::CacheStatement, 2},
                                           std::pair{QueryExecMode::CacheStatement, 16},
                                           std::pair{QueryExecMode::CacheDescribe, 3},
                                           std::pair{QueryExecMode::DescribeExec, 16},
                                           std::pair{QueryExecMode::Exec, 16},
                                           std::pair{QueryExecMode::SimpleProtocol, 16}));

// SELECT * over a table that gains a column changes the statement's result shape, which PostgreSQL
// refuses for an already prepared statement with 0A000. The failed run evicts the entry, so the
// same text misses the cache next time and is prepared with both columns.
TEST_F(DbTest, CachedStatementIsPreparedAgainAfterItsTableChanges) {
  auto c = acquire();
  must(c, "CREATE TABLE shape_t (a int); INSERT INTO shape_t VALUES (1)");
  ASSERT_TRUE(c.query(test_ctx(), "SELECT * FROM shape_t").has_value());
  must(c, "ALTER TABLE shape_t ADD COLUMN b int DEFAULT 2");
  auto stale = c.query(test_ctx(), "SELECT * FROM shape_t");
  // The server refuses the old statement once; the cache then forgets it.
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().sqlstate(), "0A000") << stale.error().message();
  auto fresh = c.query(test_ctx(), "SELECT * FROM shape_t");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->columns(), 2);
  EXPECT_EQ((*fresh)[0].get<int32_t>("b").value(), 2);
}

}  // namespace
}  // namespace platform::db::test
