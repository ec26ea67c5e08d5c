#include "platform/db/pipeline_in_flight.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/db/cached_pipeline.h"
#include "platform/db/connection.h"
#include "platform/db/test_support.h"

namespace platform::db::test {
namespace {

// How the pipeline's results are taken.
enum class Reading {
  Polled,    // advance on every readiness of the socket until Done, then finish
  Blocking,  // finish at once
  Mixed,     // one advance, then finish
};

const char* name_of(Reading r) {
  switch (r) {
    case Reading::Polled:
      return "polled";
    case Reading::Blocking:
      return "blocking";
    case Reading::Mixed:
      return "mixed";
  }
  return "?";
}

// Advances until Done, waiting on the socket as an event loop would; how many
// times it had to wait to write.
int poll_until_done(PipelineInFlight& p) {
  int writes = 0;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    PipelineInFlight::Progress progress = p.advance();
    if (progress == PipelineInFlight::Progress::Write) ++writes;
    if (progress == PipelineInFlight::Progress::Done) break;
    EXPECT_FALSE(p.done());
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "pipeline never done";
      return writes;
    }
    pollfd pfd{p.socket(),
               static_cast<short>(progress == PipelineInFlight::Progress::Write ? POLLOUT : POLLIN), 0};
    EXPECT_GE(::poll(&pfd, 1, 1000), 0);
  }
  EXPECT_TRUE(p.done());
  return writes;
}

// Everything a caller can see of a pipeline's answer, comparable as a whole.
struct PipelineAnswer {
  bool ok = false;
  std::vector<std::string> results;  // each: its command tag and cells
  ErrorCode code = ErrorCode::Internal;
  std::string error;
  std::string sqlstate;
  size_t failed_at = 0;
  bool broken = false;
  bool in_transaction = false;

  bool operator==(const PipelineAnswer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const PipelineAnswer& o) {
  os << (o.ok ? "ok" : "failed");
  for (const auto& r : o.results) os << " [" << r << "]";
  if (!o.ok)
    os << " " << static_cast<int>(o.code) << " " << o.error << " (" << o.sqlstate << ") at " << o.failed_at;
  return os << (o.broken ? " broken" : "") << (o.in_transaction ? " in transaction" : "");
}

PipelineAnswer outcome_of(const Result<std::vector<Rows>>& r, size_t failed_at, const Conn& c) {
  PipelineAnswer o;
  o.ok = r.has_value();
  if (r) {
    for (const Rows& rows : *r) {
      std::string s = rows.command_tag();
      for (const Row row : rows) {
        for (int col = 0; col < row.columns(); ++col) {
          s += '|';
          s += row.is_null(col) ? std::string_view("null") : row.text(col);
        }
      }
      o.results.push_back(std::move(s));
    }
  } else {
    o.code = r.error().code();
    o.error = r.error().message();
    o.sqlstate = r.error().sqlstate();
    o.failed_at = failed_at;
  }
  o.broken = c.broken();
  o.in_transaction = c.in_transaction();
  return o;
}

class PipelineInFlightTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    auto c = acquire();
    must(c, "CREATE TABLE IF NOT EXISTS pif_t (k text PRIMARY KEY, n int); DELETE FROM pif_t");
  }
  std::string table() {
    auto c = acquire();
    auto r = c.query(test_ctx(), "SELECT coalesce(string_agg(k || '=' || n, ',' ORDER BY k), '') FROM pif_t");
    return r ? std::string((*r)[0].text(0)) : "?";
  }
  PipelineAnswer with_exec_pipeline(Conn& c, const std::vector<Statement>& batch, PipelineOptions options,
                                    const Context& ctx = test_ctx()) {
    size_t failed = 0;
    options.failed_at = &failed;
    auto r = exec_pipeline(ctx, c, batch, options);
    return outcome_of(r, failed, c);
  }
  // The same through PipelineInFlight; the lease comes back in c.
  PipelineAnswer in_flight(Conn& c, const std::vector<Statement>& batch, const PipelineOptions& options,
                           Reading reading, const Context& ctx = test_ctx(), int* writes = nullptr) {
    auto p = PipelineInFlight::start(std::move(c), batch, options);
    if (!p) {
      ADD_FAILURE() << "start: " << p.error().message();
      return {};
    }
    if (reading == Reading::Polled) {
      const int w = poll_until_done(*p);
      if (writes) *writes = w;
    }
    if (reading == Reading::Mixed) p->advance();
    auto r = p->finish(ctx);
    c = std::move(p->conn());
    return outcome_of(r, p->failed_at(), c);
  }
};

// Read without blocking, blocking or both, a pipeline answers as exec_pipeline does,
// cached or not, and leaves the same rows and the same connection.
TEST_F(PipelineInFlightTest, AnswersAsExecPipeline) {
  struct Case {
    std::string name;
    std::vector<Statement> batch;
    bool ok;
    bool fills_socket = false;  // sending it takes more than the first push
  };
  // Far more than the socket's buffers hold while the server sleeps, so that
  // the rest is sent by advance. The sleep outlasts a slow client's sending:
  // at 0.2 s a loaded sanitizer run had sent it all once the server read again.
  std::vector<Statement> large = {{"SELECT pg_sleep(1)", {}}};
  for (int i = 0; i < 256; ++i) {
    large.push_back({"INSERT INTO pif_t VALUES ($1, length($2::text))",
                     {std::to_string(i) + "l", std::string(64 << 10, 'x')}});
  }
  large.push_back({"SELECT count(*), sum(n) FROM pif_t", {}});
  const std::vector<Case> cases = {
      {"rows",
       {{"INSERT INTO pif_t VALUES ($1, $2)", {"a", 1}},
        {"INSERT INTO pif_t VALUES ($1, $2)", {"b's", 2}},
        {"UPDATE pif_t SET n = n * 10 WHERE n >= $1", {1}},
        {"SELECT k, n, NULL::int FROM pif_t ORDER BY k", {}}},
       true},
      {"failing execution",
       {{"INSERT INTO pif_t VALUES ($1, $2)", {"x", 1}},
        {"INSERT INTO pif_t VALUES ($1, $2)", {"x", 2}},
        {"INSERT INTO pif_t VALUES ($1, $2)", {"y", 3}}},
       false},
      {"failing parse",
       {{"INSERT INTO pif_t VALUES ($1, $2)", {"y", 1}},
        {"SELECT n FROM pif_missing WHERE k = $1", {"y"}},
        {"SELECT 1", {}}},
       false},
      {"large", large, true, true},
      {"copy", {{"COPY pif_t TO STDOUT", {}}}, false},
      {"empty", {}, true},
  };
  for (const auto& tc : cases) {
    for (bool cached : {false, true}) {
      for (Reading reading : {Reading::Polled, Reading::Blocking, Reading::Mixed}) {
        SCOPED_TRACE(tc.name + (cached ? " cached " : " unnamed ") + name_of(reading));
        const PipelineOptions options{.cached = cached};
        auto a = acquire();
        must(a, "DELETE FROM pif_t");
        const PipelineAnswer want = with_exec_pipeline(a, tc.batch, options);
        const std::string want_rows = table();
        EXPECT_EQ(want.ok, tc.ok) << want;

        auto b = acquire();
        must(b, "DELETE FROM pif_t");
        int writes = 0;
        const PipelineAnswer got = in_flight(b, tc.batch, options, reading, test_ctx(), &writes);
        EXPECT_EQ(got, want);
        if (tc.fills_socket && reading == Reading::Polled) {
          EXPECT_GT(writes, 0);
        }
        EXPECT_EQ(table(), want_rows);
        if (!got.broken) {
          auto r = b.query(test_ctx(), "SELECT 'after'");
          ASSERT_TRUE(r.has_value()) << r.error().message();
          EXPECT_EQ((*r)[0].text(0), "after");
        }
      }
    }
  }
}

// The connection's prepared statements and how often each ran. Through the
// simple protocol, so that asking prepares nothing.
std::map<std::string, int64_t> prepared_runs(Conn& c) {
  std::map<std::string, int64_t> out;
  auto res = c.impl().exec_simple(
      test_ctx(), "SELECT statement, generic_plans + custom_plans FROM pg_prepared_statements");
  EXPECT_TRUE(res.has_value()) << res.error().message();
  if (!res) return out;
  Rows rows(std::shared_ptr<pg_result>(res->release(), PQclear));
  for (const Row row : rows) out[std::string(row.text(0))] = row.get<int64_t>(1).value_or(-1);
  return out;
}

// The second run of a cached pipeline prepares nothing and runs what the first prepared.
TEST_F(PipelineInFlightTest, CachedPipelineRunTwicePreparesOnce) {
  const PipelineOptions options{.cached = true};
  for (Reading reading : {Reading::Polled, Reading::Blocking}) {
    SCOPED_TRACE(name_of(reading));
    // Texts of their own: the connections may be the ones of the case before.
    const std::string mark = std::string(" /* ") + name_of(reading) + " */";
    const std::string insert = "INSERT INTO pif_t VALUES ($1, $2)" + mark;
    const std::string select = "SELECT n FROM pif_t WHERE k = $1" + mark;
    const std::vector<Statement> batch = {{insert, {"t", 7}}, {select, {"t"}}};
    auto a = acquire();
    auto b = acquire();
    const size_t a_before = prepared_runs(a).size();
    const size_t b_before = prepared_runs(b).size();
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      must(a, "DELETE FROM pif_t");
      const PipelineAnswer want = with_exec_pipeline(a, batch, options);
      must(b, "DELETE FROM pif_t");
      const PipelineAnswer got = in_flight(b, batch, options, reading);
      ASSERT_TRUE(got.ok) << got;
      EXPECT_EQ(got, want);
      EXPECT_EQ(prepared_runs(a).size(), a_before + 2);
      auto runs = prepared_runs(b);
      EXPECT_EQ(runs.size(), b_before + 2);
      EXPECT_EQ(runs[insert], run);
      EXPECT_EQ(runs[select], run);
    }
  }
}

// At finish's deadline the server is asked to cancel, as exec_pipeline does; the
// connection is then left as exec_pipeline leaves it.
TEST_F(PipelineInFlightTest, DeadlineAtFinishCancelsAsExecPipeline) {
  const std::vector<Statement> batch = {
      {"INSERT INTO pif_t VALUES ($1, $2)", {"slow", 1}}, {"SELECT pg_sleep(5)", {}}, {"SELECT 1", {}}};
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "unnamed");
    const PipelineOptions options{.cached = cached};
    auto a = acquire();
    const PipelineAnswer want = with_exec_pipeline(a, batch, options, Context().with_timeout(200ms));
    EXPECT_FALSE(want.ok);
    EXPECT_EQ(want.code, ErrorCode::Timeout);

    auto b = acquire();
    auto p = PipelineInFlight::start(std::move(b), batch, options);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(p->advance(), PipelineInFlight::Progress::Done);
      pollfd pfd{p->socket(), POLLIN, 0};
      ::poll(&pfd, 1, 50);
    }
    auto r = p->finish(Context().with_timeout(200ms));
    b = std::move(p->conn());
    const PipelineAnswer got = outcome_of(r, p->failed_at(), b);
    EXPECT_EQ(got, want);
    EXPECT_EQ(table(), "");
    if (!got.broken) {
      EXPECT_TRUE(b.query(test_ctx(), "SELECT 1").has_value());
    }
  }
}

// An abandoned pipeline's connection is closed, never handed out with its results
// still to come; one abandoned after Done goes back to the pool as any other.
TEST_F(PipelineInFlightTest, AbandonedPipelineGivesItsConnectionUp) {
  PoolOptions o;
  o.max_conns = 1;
  auto pool = Pool::create(url_, o);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  int pid = 0;
  {
    auto c = pool->acquire(test_ctx());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    pid = c->backend_pid();
    auto p = PipelineInFlight::start(std::move(*c), {{"SELECT pg_sleep(1)", {}}, {"SELECT 'late'", {}}});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_NE(p->advance(), PipelineInFlight::Progress::Done);
  }
  PoolStats st = pool->stats();
  EXPECT_EQ(st.total_conns, 0);
  EXPECT_EQ(st.idle_conns, 0);
  EXPECT_EQ(st.acquired_conns, 0);
  EXPECT_FALSE(pool->try_acquire().has_value());
  {
    auto c = pool->acquire(test_ctx());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_NE(c->backend_pid(), pid);
    pid = c->backend_pid();
    auto r = c->query(test_ctx(), "SELECT 'next'");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 1);
    EXPECT_EQ((*r)[0].text(0), "next");

    auto p = PipelineInFlight::start(std::move(*c), {{"SELECT 'done'", {}}});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    poll_until_done(*p);
  }
  st = pool->stats();
  EXPECT_EQ(st.total_conns, 1);
  EXPECT_EQ(st.idle_conns, 1);
  auto c = pool->try_acquire();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->backend_pid(), pid);
  auto r = c->query(test_ctx(), "SELECT 'again'");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)[0].text(0), "again");
}

}  // namespace
}  // namespace platform::db::test
