/*
 * Runs one libpq connection with its socket in non-blocking mode, so that waits for results obey
 * the caller's deadline and stop token. Statements are sent by exec_simple or exec_params and
 * their results drained by collect, which also turns an expired context into a cancel on the
 * server. Prepared statements are cached in a recency list with an index of iterators into it;
 * evicted names queue up and are deallocated only outside a transaction. The broken_ flag is
 * shared by all of this: once set, new statements are refused. Error texts built from libpq or
 * server messages are scrubbed of the connection's secrets.
 */
#include "platform/db/connection.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace platform::db::detail {
namespace {

using namespace std::chrono_literals;

// How long the server gets to confirm a cancel before the connection is given up.
constexpr auto kCancelGrace = 5s;
// How often a wait looks at the stop token.
constexpr auto kStopPollInterval = 25ms;

// Zero means that no statement is kept prepared, and exec_params then takes its uncached path. A
// negative setting counts as zero.
int capacity_for(const PoolOptions& o) {
  switch (o.exec_mode) {
    case QueryExecMode::CacheStatement:
      return std::max(0, o.statement_cache_capacity);
    case QueryExecMode::CacheDescribe:
      return std::max(0, o.description_cache_capacity);
    default:
      return 0;
  }
}

// The casts matter because isspace is undefined for negative values, which bytes of non-ASCII text
// can be where char is signed.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Joins a multi-line message: a run of line breaks and tabs becomes one space, written only when
// another character follows, so "a\n\tb" gives "a b". Ordinary spaces inside the text are kept as
// they are.
std::string one_line(std::string_view message) {
  std::string out;
  bool blank = false;
  for (char c : trim(message)) {
    if (c == '\n' || c == '\r' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Merges the connection string with the pool's options; an option that is set wins over the same
// setting in the string.
Result<ConnSettings> make_settings(std::string_view conn_string, const PoolOptions& options) {
  auto cfg = parse_conn_string(conn_string);
  if (!cfg) return std::unexpected(cfg.error());
  if (!options.application_name.empty()) cfg->set_param("application_name", options.application_name);
  if (!options.search_path.empty()) cfg->set_runtime("search_path", options.search_path);

  ConnSettings s;
  s.params = libpq_params(*cfg);
  s.secrets = conn_string_secrets(conn_string);
  // The parsed password joins whatever was found in the raw string, so that error texts can be
  // scrubbed of both forms.
  if (auto pw = cfg->param("password"); !pw.empty()) s.secrets.push_back(pw);
  if (options.connect_timeout > 0ms) {
    s.connect_timeout = options.connect_timeout;
  } else if (auto t = cfg->param("connect_timeout"); !t.empty()) {
    int secs = 0;
    // The whole value must be a number: "1" gives 2 seconds and "10" gives 10, while "0" or "5x"
    // leaves the timeout unset.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
    // libpq's own rule: a positive value below 2 seconds means 2 seconds.
    if (ec == std::errc() && p == t.data() + t.size() && secs > 0) {
      s.connect_timeout = std::chrono::seconds(std::max(secs, 2));
    }
  }
  s.cache_capacity = capacity_for(options);
  s.exec_mode = options.exec_mode;
  return s;
}

// Sleeps in poll until the socket is ready or the context ends. The stop token is looked at before
// the deadline, so Stopped wins when both apply.
Wait wait_socket(int fd, short events, const Context& ctx, short* revents) {
  if (fd < 0) return Wait::Failed;
  // Without a possible stop request there is no need to wake up every 25 ms, and poll may sleep
  // until the deadline.
  const bool stoppable = ctx.stop_token().stop_possible();
  for (;;) {
    if (ctx.stop_requested()) return Wait::Stopped;
    int timeout_ms = -1;
    // No remaining time at all means no deadline, for which poll takes -1.
    if (auto left = ctx.remaining()) {
      if (*left <= Context::Clock::duration::zero()) return Wait::Deadline;
      // Rounding up turns 0.3 ms into 1 ms; rounding down would give 0 and make the loop spin. The
      // cap keeps the value within int, and a longer wait simply goes round again.
      timeout_ms = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*left).count(), 1'000'000));
    }
    if (stoppable) {
      int slice = static_cast<int>(kStopPollInterval.count());
      // With 200 ms left the wait is cut to 25 ms; with 10 ms left it stays 10.
      timeout_ms = timeout_ms < 0 ? slice : std::min(timeout_ms, slice);
    }
    pollfd pfd{fd, events, 0};
    int rc = ::poll(&pfd, 1, timeout_ms);
    if (rc < 0) {
      // An interrupted poll starts over, which recomputes the remaining time.
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (rc > 0) {
      // poll also reports hang-ups and errors this way, so Ready does not mean that the connection
      // is healthy.
      if (revents) *revents = pfd.revents;
      return Wait::Ready;
    }
  }
}

// Whatever is not a stop request is reported as a timeout, so call this only once the context has
// ended.
Error context_error(const Context& ctx, std::string_view what) {
  Error base = ctx.stop_requested() ? Error(ErrorCode::Canceled, "context canceled")
                                    : Error(ErrorCode::Timeout, "context deadline exceeded");
  return std::move(base).wrap(std::string(what));
}

// The receiver keeps a raw pointer to this object, which must therefore stay at its address for as
// long as pg_ is in use.
Connection::Connection(PGconn* pg, std::shared_ptr<const ConnSettings> settings)
    : last_used(std::chrono::steady_clock::now()), pg_(pg), settings_(std::move(settings)) {
  // Notices (such as "already exists, skipping") would otherwise go to standard error. A FATAL one
  // outside a command is the server saying why it is about to close the connection.
  PQsetNoticeReceiver(pg_, &Connection::on_notice, this);
}

// Compares the non-localized severity, since the ordinary one depends on the server's language. If
// the field is absent, nothing is marked.
void Connection::on_notice(void* self, const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
    static_cast<Connection*>(self)->broken_ = true;
  }
}

Connection::~Connection() {
  PQfinish(pg_);
}

// Drives libpq's asynchronous connect by hand. Until the Connection is built at the end nothing
// owns pg, so each failing exit after the start has to call PQfinish itself.
Result<std::unique_ptr<Connection>> Connection::open(const Context& ctx,
                                                     std::shared_ptr<const ConnSettings> settings) {
  Context cctx = settings->connect_timeout ? ctx.with_timeout(*settings->connect_timeout) : ctx;
  if (cctx.done()) return std::unexpected(context_error(cctx, "connect to database"));

  // The arrays only point into settings->params and, as libpq requires, both end with a null
  // pointer.
  std::vector<const char*> keywords, values;
  for (const auto& [k, v] : settings->params) {
    keywords.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  // The final 0 makes libpq take a dbname value literally and not expand it as another connection
  // string.
  PGconn* pg = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (!pg) return fail(ErrorCode::Internal, "connect to database: out of memory");
  // Swallows notices until the constructor installs the real receiver, as there is no object to
  // pass to it yet.
  PQsetNoticeReceiver(
      pg, [](void*, const PGresult*) {}, nullptr);
  auto failure = [&](std::string_view detail) {
    // The text is copied before PQfinish, because PQerrorMessage points into memory that PQfinish
    // frees.
    std::string msg = scrub_secrets(one_line(detail), settings->secrets);
    PQfinish(pg);
    return fail(ErrorCode::Unavailable, "connect to database: " + msg);
  };
  if (PQstatus(pg) == CONNECTION_BAD) return failure(PQerrorMessage(pg));

  // libpq asks for the first wait to be for writing, as if PQconnectPoll had already said so.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return failure(PQerrorMessage(pg));
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    // The socket is fetched anew each round, since libpq may switch to another one while
    // connecting.
    Wait w = wait_socket(PQsocket(pg), events, cctx);
    if (w == Wait::Deadline || w == Wait::Stopped) {
      PQfinish(pg);
      return std::unexpected(context_error(cctx, "connect to database"));
    }
    if (w == Wait::Failed) return failure(PQerrorMessage(pg));
    st = PQconnectPoll(pg);
  }
  if (PQsetnonblocking(pg, 1) != 0) return failure(PQerrorMessage(pg));
  return std::unique_ptr<Connection>(new Connection(pg, std::move(settings)));
}

// Marks the connection broken only if libpq itself considers it lost, so a send refused for
// another reason leaves it usable.
Error Connection::connection_error(std::string_view what) {
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  std::string msg = scrub_secrets(one_line(PQerrorMessage(pg_)), settings_->secrets);
  if (msg.empty()) msg = "connection lost";
  return Error(ErrorCode::Unavailable, fmt::format("{}: {}", what, msg));
}

// Unlike connection_error this changes no state. Without a primary message the error did not come
// as a normal server report, so libpq's text is used and the connection status decides between
// Database and Unavailable.
Error Connection::result_error(const PGresult* res) const {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (!primary) {
    std::string msg = one_line(PQresultErrorMessage(res));
    if (msg.empty()) msg = one_line(PQerrorMessage(pg_));
    if (msg.empty()) msg = "unknown server error";
    Error e(PQstatus(pg_) == CONNECTION_OK ? ErrorCode::Database : ErrorCode::Unavailable,
            scrub_secrets(msg, settings_->secrets));
    if (state) e.set_sqlstate(state);
    return e;
  }
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  // Gives, for example, "ERROR: division by zero (SQLSTATE 22012)".
  std::string msg =
      fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, state ? state : "");
  Error e(ErrorCode::Database, scrub_secrets(std::move(msg), settings_->secrets));
  if (state) e.set_sqlstate(state);
  if (const char* c = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME)) e.set_constraint(c);
  if (const char* t = PQresultErrorField(res, PG_DIAG_TABLE_NAME)) e.set_table(t);
  // The bare message is kept as well, without severity and SQLSTATE around it.
  e.set_server_message(scrub_secrets(primary, settings_->secrets));
  return e;
}

// Ready means that everything was sent and PQgetResult will not block. Any other outcome leaves
// the statement unfinished for the caller to deal with.
Wait Connection::await_result(const Context& ctx) {
  for (;;) {
    int f = PQflush(pg_);
    if (f < 0) return Wait::Failed;
    if (f == 0 && !PQisBusy(pg_)) return Wait::Ready;
    // Reading is awaited even while output is still queued: a server blocked on sending its own
    // data would not read ours, and both sides would wait forever.
    short events = POLLIN;
    if (f == 1) events |= POLLOUT;
    short revents = 0;
    Wait w = wait_socket(PQsocket(pg_), events, ctx, &revents);
    if (w != Wait::Ready) return w;
    // Hang-ups and errors also go through PQconsumeInput, so that libpq records the failure and
    // its message.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && !PQconsumeInput(pg_)) return Wait::Failed;
  }
}

// PQcancel uses a connection of its own, so it works while this one is busy. Success means that
// the request was delivered, not that the statement has stopped.
bool Connection::send_cancel() {
  PGcancel* c = PQgetCancel(pg_);
  if (!c) return false;
  char buf[256];
  int ok = PQcancel(c, buf, sizeof buf);
  PQfreeCancel(c);
  return ok == 1;
}

// Reads results until libpq returns none, which it requires before the next command can be sent.
// For a script, the last successful result and the first error are remembered, and the error wins.
Result<PgResult> Connection::collect(const Context& ctx) {
  std::optional<Error> first_error;
  PgResult last;
  std::optional<Error> interrupted;
  bool lost = false;
  Context grace;
  const Context* cur = &ctx;
  for (;;) {
    Wait w = await_result(*cur);
    if (w == Wait::Deadline || w == Wait::Stopped) {
      // The first interruption asks the server to cancel and goes on draining under a fresh grace
      // period, because the caller's context has already run out. A second one means the grace
      // period has passed too, and the connection is given up.
      if (!interrupted) {
        interrupted = context_error(ctx, "statement canceled on the server");
        if (!send_cancel()) {
          lost = true;
          break;
        }
        grace = Context().with_timeout(kCancelGrace);
        cur = &grace;
        continue;
      }
      lost = true;
      break;
    }
    if (w == Wait::Failed) {
      // An error the server sent before the connection went down says more than the read failure,
      // so it is kept.
      if (!first_error) first_error = connection_error("read result");
      broken_ = true;
      break;
    }
    PgResult res(PQgetResult(pg_));
    if (!res) break;
    switch (PQresultStatus(res.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        // Each success replaces the one before, which is freed by the assignment.
        last = std::move(res);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // The protocol would now wait for copy data this layer never sends.
        broken_ = true;
        return fail(ErrorCode::InvalidArgument, "COPY is not supported on this connection");
      default:
        if (!first_error) first_error = result_error(res.get());
        break;
    }
  }
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  if (interrupted) {
    if (lost) {
      broken_ = true;
      return std::unexpected(context_error(ctx, "statement interrupted; connection dropped"));
    }
    // 57014 is the server's confirmation of the cancel. If the statement finished before the
    // request arrived, the code falls through and its result, or its own error, is returned as
    // usual.
    if (first_error && first_error->sqlstate() == "57014") {
      Error e = std::move(*interrupted);
      e.set_sqlstate("57014");
      return std::unexpected(std::move(e));
    }
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  if (!last) return fail(ErrorCode::Internal, "statement returned no result");
  return last;
}

// A context that is already done is refused before anything is sent, so the connection stays as it
// was.
Result<PgResult> Connection::exec_simple(const Context& ctx, std::string_view sql) {
  if (ctx.done()) return std::unexpected(context_error(ctx, "query"));
  if (broken()) return fail(ErrorCode::Unavailable, "query: connection is broken");
  // libpq needs a terminating null, which a string_view does not promise.
  std::string text(sql);
  if (!PQsendQuery(pg_, text.c_str())) return std::unexpected(connection_error("send query"));
  last_used = std::chrono::steady_clock::now();
  return collect(ctx);
}

// With a cache the statement is prepared or found and then run by name; otherwise text and
// parameters go out together.
Result<PgResult> Connection::exec_params(const Context& ctx, std::string_view sql,
                                         const std::vector<Param>& params, unsigned replan_after) {
  if (ctx.done()) return std::unexpected(context_error(ctx, "query"));
  if (broken()) return fail(ErrorCode::Unavailable, "query: connection is broken");
  // The idle moment before a statement is used to drop evicted statements that had to wait for a
  // transaction to end.
  if (tx_status() == PQTRANS_IDLE) flush_deallocations(ctx);

  const int n = static_cast<int>(params.size());
  std::vector<const char*> values(params.size());
  std::vector<Oid> types(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    // A null pointer is how libpq is told that a parameter is NULL; an empty string stays an empty
    // string.
    values[i] = params[i].is_null() ? nullptr : params[i].text().c_str();
    types[i] = params[i].type();
  }
  last_used = std::chrono::steady_clock::now();

  if (settings_->cache_capacity > 0) {
    // Counts the use; once worn out the statement is dropped and prepared afresh below.
    if (replan_after > 0) (void)cached_statement(cache_key(sql, types), replan_after);
    auto name = prepared_name(ctx, sql, params, types);
    if (!name) return std::unexpected(name.error());
    // Null lengths and formats mean that parameters travel as text, and the final 0 asks for text
    // results.
    if (!PQsendQueryPrepared(pg_, name->c_str(), n, values.data(), nullptr, nullptr, 0)) {
      return std::unexpected(connection_error("send query"));
    }
    auto r = collect(ctx);
    if (!r) {
      const std::string& state = r.error().sqlstate();
      // The server's plan for the statement no longer fits (its tables changed) or the statement
      // is gone: prepare it afresh next time.
      if (state == "0A000" || state == "26000") {
        for (auto it = lru_.begin(); it != lru_.end(); ++it) {
          if (it->name == *name) {
            // With 26000 the server no longer has the statement, so there is nothing to
            // deallocate. After 0A000 it still exists, and evict queues its name.
            if (state == "26000") {
              index_.erase(it->key);
              lru_.erase(it);
            } else {
              evict(it);
            }
            break;
          }
        }
      }
    }
    return r;
  }
  // Only a statement without parameters can use the simple protocol here; with parameters even
  // this mode sends them separately below.
  if (settings_->exec_mode == QueryExecMode::SimpleProtocol && n == 0) return exec_simple(ctx, sql);

  std::string text(sql);
  if (!PQsendQueryParams(pg_, text.c_str(), n, types.data(), values.data(), nullptr, nullptr, 0)) {
    return std::unexpected(connection_error("send query"));
  }
  return collect(ctx);
}

std::string Connection::cache_key(std::string_view sql, const std::vector<Oid>& types) {
  // The same text with other parameter types is another statement on the server.
  std::string key(sql);
  // The zero byte keeps the text apart from the type list: types 20 and 25 append "20,25,".
  key.push_back('\0');
  for (Oid t : types) fmt::format_to(std::back_inserter(key), "{},", t);
  return key;
}

// If the same text and types are cached already, the existing entry stays under its old name and
// the given one is not used.
Status Connection::prepare_named(const Context& ctx, std::string_view name, std::string_view sql,
                                 const std::vector<Param>& params) {
  if (settings_->cache_capacity <= 0) return {};
  if (ctx.done()) return std::unexpected(context_error(ctx, "prepare"));
  if (broken()) return fail(ErrorCode::Unavailable, "prepare: connection is broken");
  std::vector<Oid> types(params.size());
  for (size_t i = 0; i < params.size(); ++i) types[i] = params[i].type();
  auto prepared = prepared_name(ctx, sql, params, types, name);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return {};
}

// Returns the cached name on a hit; on a miss it prepares the statement, which costs a round trip.
// Callers make sure that the capacity is above zero, as otherwise the new entry would be evicted
// at once.
Result<std::string> Connection::prepared_name(const Context& ctx, std::string_view sql,
                                              const std::vector<Param>& params, const std::vector<Oid>& types,
                                              std::string_view chosen) {
  std::string key = cache_key(sql, types);
  if (auto it = index_.find(key); it != index_.end()) {
    // Splicing moves the node without invalidating iterators, so those stored in index_ remain
    // good.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->name;
  }
  std::string name = chosen.empty() ? new_statement_name() : std::string(chosen);
  std::string text(sql);
  if (!PQsendPrepare(pg_, name.c_str(), text.c_str(), static_cast<int>(params.size()), types.data())) {
    return std::unexpected(connection_error("send prepare"));
  }
  auto r = collect(ctx);
  if (!r) return std::unexpected(r.error());
  // Filed only after the server accepted the statement, so a failed prepare leaves no entry
  // behind. The oldest entries then make room.
  lru_.push_front(new_entry(key, name));
  index_[key] = lru_.begin();
  while (static_cast<int>(lru_.size()) > settings_->cache_capacity) evict(std::prev(lru_.end()));
  // Inside a transaction the evicted names stay queued until a later call finds the session idle.
  if (tx_status() == PQTRANS_IDLE) flush_deallocations(ctx);
  return name;
}

// A plain lookup: it refreshes the entry's place in the list but neither counts a use nor prepares
// anything.
std::optional<std::string> Connection::cached_statement(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->name;
}

// Like the lookup above, but counts the use. Reaching the limit evicts the entry and reports a
// miss, so the caller prepares the text again.
std::optional<std::string> Connection::cached_statement(const std::string& key, unsigned replan_after) {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  if (replan_after > 0 && ++it->second->uses >= replan_limit(replan_after, it->second->replans)) {
    // A caller that drops a text prepares it again at once, so few ever wait here.
    if (worn_.size() >= static_cast<size_t>(std::max(settings_->cache_capacity, 1))) worn_.clear();
    // Recorded before the eviction, which destroys the entry holding the count. The cap matches
    // the bound in replan_limit.
    worn_[key] = std::min(it->second->replans + 1, 16u);
    // Deallocated once the connection is idle, like any evicted statement.
    evict(it->second);
    return std::nullopt;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->name;
}

// Statement names belong to one session, so a counter per connection is enough.
std::string Connection::new_statement_name() {
  return fmt::format("meshd_ps_{}", ++next_statement_);
}

// The limit doubles with every replan until it meets replan_after: for 100 it goes 8, 16, 32, 64,
// 100. The early return keeps the shift from overflowing.
unsigned Connection::replan_limit(unsigned replan_after, unsigned replans) {
  constexpr unsigned kFirstLimit = 8;
  if (replans >= 16) return replan_after;
  return std::min(replan_after, kFirstLimit << replans);
}

// A text dropped as worn out gets its replan count back here, so its next limit is higher than the
// last.
Connection::CacheEntry Connection::new_entry(std::string key, std::string name) {
  CacheEntry e{std::move(key), std::move(name)};
  if (auto it = worn_.find(e.key); it != worn_.end()) {
    e.replans = it->second;
    worn_.erase(it);
  }
  return e;
}

// Takes in a statement that is prepared already. Names evicted here are only queued; nothing is
// sent.
void Connection::file_statement(std::string key, std::string name) {
  if (index_.contains(key)) return;
  // The key is copied here because the next line moves it into the index.
  lru_.push_front(new_entry(key, std::move(name)));
  index_[std::move(key)] = lru_.begin();
  while (static_cast<int>(lru_.size()) > settings_->cache_capacity) evict(std::prev(lru_.end()));
}

// Pass gone when the server no longer has the statement; otherwise its name is queued for
// deallocation.
void Connection::forget_statement(std::string_view name, bool gone) {
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->name != name) continue;
    if (gone) {
      index_.erase(it->key);
      lru_.erase(it);
    } else {
      evict(it);
    }
    return;
  }
}

// The list node goes last because its name and key are still read from it. The server keeps the
// statement until flush_deallocations runs.
void Connection::evict(std::list<CacheEntry>::iterator it) {
  pending_deallocations_.push_back(it->name);
  index_.erase(it->key);
  lru_.erase(it);
}

void Connection::flush_deallocations(const Context& ctx) {
  // Only outside a transaction: a failing DEALLOCATE must never abort the caller's work.
  if (pending_deallocations_.empty() || ctx.done()) return;
  for (const auto& name : pending_deallocations_) {
    // exec_simple does not flush by itself, so this cannot recurse. An error that leaves the
    // connection working is ignored, and the remaining names are still tried.
    auto r = exec_simple(ctx, fmt::format("DEALLOCATE {}", name));
    if (!r && broken()) break;
  }
  pending_deallocations_.clear();
}

// Looks for trouble without a round trip: poll returns at once, and input on an idle connection
// may be a notice, a notification or the server closing it.
bool Connection::alive() {
  if (broken()) return false;
  for (int i = 0; i < 4; ++i) {
    pollfd pfd{PQsocket(pg_), POLLIN, 0};
    int rc = ::poll(&pfd, 1, 0);
    if (rc < 0 && errno == EINTR) continue;
    // Nothing left to read, or poll itself failed; neither is taken as a sign of a dead
    // connection.
    if (rc <= 0) break;
    if (!PQconsumeInput(pg_)) {
      broken_ = true;
      return false;
    }
    while (PGnotify* n = PQnotifies(pg_)) PQfreemem(n);
  }
  // Asked again because the input just read may have run on_notice, which sets broken_ on a FATAL
  // report.
  return !broken();
}

// An empty query makes a full round trip without running anything; collect accepts its empty-query
// result as success.
Status Connection::ping(const Context& ctx) {
  auto r = exec_simple(ctx, "");
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace platform::db::detail
