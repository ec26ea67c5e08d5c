// One libpq connection with non-blocking I/O under a Context, server-side cancellation and a
// prepared-statement cache. Internal to platform_db; callers use Conn.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/context.h"
#include "platform/db/conninfo.h"
#include "platform/db/options.h"
#include "platform/db/param.h"
#include "platform/error.h"

namespace platform::db::detail {

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

// Everything needed to open connections, ready for libpq.
struct ConnSettings {
  KeyValues params;
  std::vector<std::string> secrets;  // never to appear in error texts
  std::optional<std::chrono::milliseconds> connect_timeout;
  int cache_capacity = 0;
  QueryExecMode exec_mode = QueryExecMode::CacheStatement;
};

Result<ConnSettings> make_settings(std::string_view conn_string, const PoolOptions& options);

enum class Wait { Ready, Deadline, Stopped, Failed };

// Waits for the socket to become ready for the events, or for the context to end. The stop token
// is looked at every few tens of milliseconds.
Wait wait_socket(int fd, short events, const Context& ctx, short* revents = nullptr);

// "context deadline exceeded" / "context canceled" errors of a context that is done.
Error context_error(const Context& ctx, std::string_view what);

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const Context& ctx,
                                                  std::shared_ptr<const ConnSettings> settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  PGconn* pg() const { return pg_; }
  const ConnSettings& settings() const { return *settings_; }
  bool broken() const { return broken_ || PQstatus(pg_) != CONNECTION_OK; }
  void mark_broken() { broken_ = true; }
  int backend_pid() const { return PQbackendPID(pg_); }
  PGTransactionStatusType tx_status() const { return PQtransactionStatus(pg_); }

  // One statement through the extended protocol (or the simple one when the mode says so and
  // there are no parameters). replan_after: as for cached_statement.
  Result<PgResult> exec_params(const Context& ctx, std::string_view sql, const std::vector<Param>& params,
                               unsigned replan_after = 0);
  // Prepares the text under a chosen name and files it in the statement cache.
  Status prepare_named(const Context& ctx, std::string_view name, std::string_view sql,
                       const std::vector<Param>& params);
  // A script of any number of statements through the simple protocol; the last result.
  Result<PgResult> exec_simple(const Context& ctx, std::string_view sql);

  // Flushes what is queued and reads until a result can be taken without blocking.
  Wait await_result(const Context& ctx);
  // Reads every result of the command in flight. After an interruption it asks the server to
  // cancel and keeps reading for a short grace time; the statement's own outcome wins when it
  // finished anyway, otherwise the error says what interrupted it.
  Result<PgResult> collect(const Context& ctx);
  // Sends the server a cancel request for the command in flight.
  bool send_cancel();

  // True unless the server has closed the connection; never blocks.
  bool alive();
  // A round trip.
  Status ping(const Context& ctx);

  // Error of a failed result, with SQLSTATE and constraint.
  Error result_error(const PGresult* res) const;
  // Error of the connection itself (libpq's message, secrets removed); marks it broken when bad.
  Error connection_error(std::string_view what);

  std::chrono::steady_clock::time_point last_used;

  // Whether the transaction open on the connection was told to plan its
  // prepared statements generically (PipelineOptions::generic_plans); false
  // once the connection is seen idle again.
  bool generic_plans_in_tx(bool idle) {
    if (idle) generic_plans_in_tx_ = false;
    return generic_plans_in_tx_;
  }
  void set_generic_plans_in_tx() { generic_plans_in_tx_ = true; }

  // The statement cache for callers that prepare inside a pipeline: the name
  // filed under the key (most recently used from now on), or none.
  int cache_capacity() const { return settings_->cache_capacity; }
  static std::string statement_key(std::string_view sql, const std::vector<Oid>& types) {
    return cache_key(sql, types);
  }
  std::optional<std::string> cached_statement(const std::string& key);
  // The same, counting the use; none (and the statement dropped) once it has
  // been used `replan_after` times, so that it is prepared afresh. A text's
  // first preparations on the connection wear out sooner (8, 16, 32, ... uses,
  // up to replan_after): a plan made while its tables were still empty is
  // remade as they fill, not only after replan_after uses.
  std::optional<std::string> cached_statement(const std::string& key, unsigned replan_after);
  // The uses after which a text prepared `replans` times before for replanning wears out.
  static unsigned replan_limit(unsigned replan_after, unsigned replans);
  std::string new_statement_name();
  // Files a statement the server has prepared; the least used go beyond the capacity.
  void file_statement(std::string key, std::string name);
  // The server no longer knows the statement (gone) or its plan no longer fits.
  void forget_statement(std::string_view name, bool gone);

 private:
  Connection(PGconn* pg, std::shared_ptr<const ConnSettings> settings);
  static void on_notice(void* self, const PGresult* res);

  struct CacheEntry {
    std::string key;
    std::string name;
    unsigned uses = 0;     // counted by callers that replan
    unsigned replans = 0;  // times the text was prepared afresh on the connection because it wore out
  };
  // The entry for a text just prepared, taking over the replans of the one that wore out.
  CacheEntry new_entry(std::string key, std::string name);
  // The cached statement of the text and types, prepared (under `chosen` when
  // given, else a generated name) on a miss.
  Result<std::string> prepared_name(const Context& ctx, std::string_view sql,
                                    const std::vector<Param>& params, const std::vector<Oid>& types,
                                    std::string_view chosen = {});
  static std::string cache_key(std::string_view sql, const std::vector<Oid>& types);
  void evict(std::list<CacheEntry>::iterator it);
  void forget_all_statements();
  void flush_deallocations(const Context& ctx);

  PGconn* pg_;
  std::shared_ptr<const ConnSettings> settings_;
  bool broken_ = false;
  std::list<CacheEntry> lru_;  // most recent first
  std::unordered_map<std::string, std::list<CacheEntry>::iterator> index_;
  std::vector<std::string> pending_deallocations_;
  // Texts dropped because they wore out, with their replans so far, until they
  // are prepared again (straight after, by the caller that dropped them).
  std::unordered_map<std::string, unsigned> worn_;
  uint64_t next_statement_ = 0;
  bool generic_plans_in_tx_ = false;
};

// Trims libpq's multi-line message into one line.
std::string one_line(std::string_view message);

}  // namespace platform::db::detail
