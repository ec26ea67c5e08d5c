// A connection leased from a Pool: returned to it when the lease ends, dropped when broken.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/db/param.h"
#include "platform/db/rows.h"
#include "platform/error.h"

namespace platform::db {

namespace detail {
class Connection;
class PoolCore;
}  // namespace detail

class Tx;
struct TxOptions;

class Conn {
 public:
  Conn();
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // One statement with $1.. parameters; every parameter travels as a separate value. The context's
  // deadline and stop token cancel the statement on the server.
  Result<Rows> query(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {});
  // Like query, for statements whose rows do not matter: the number of rows affected.
  Result<int64_t> exec(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {});
  // Any number of statements without parameters, in one simple-protocol round trip.
  Status exec_script(const Context& ctx, std::string_view sql);
  // Prepares the statement under the given name for parameters of these types,
  // so that later queries of the same text and types run it. Without a
  // statement cache (or when the text is cached already) nothing is prepared.
  Status prepare(const Context& ctx, std::string_view name, std::string_view sql,
                 const std::vector<Param>& params);

  // Starts a transaction on this connection (see tx.h).
  Result<Tx> begin(const Context& ctx, const TxOptions& options);
  Result<Tx> begin(const Context& ctx);

  bool valid() const { return conn_ != nullptr; }
  explicit operator bool() const { return valid(); }
  // The connection failed in a way that makes it unusable; it will not go back to the pool.
  bool broken() const;
  bool in_transaction() const;
  int backend_pid() const;

  // Ends the lease now.
  void release();

  detail::Connection& impl() { return *conn_; }

 private:
  friend class detail::PoolCore;
  Conn(std::shared_ptr<detail::PoolCore> pool, std::unique_ptr<detail::Connection> conn);
  std::unique_ptr<detail::Connection> detach();

  std::shared_ptr<detail::PoolCore> pool_;
  std::unique_ptr<detail::Connection> conn_;
};

}  // namespace platform::db
