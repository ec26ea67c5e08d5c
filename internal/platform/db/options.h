// Settings of a connection pool.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::db {

class Conn;

// How statements reach the server.
enum class QueryExecMode {
  CacheStatement,  // named prepared statements kept per connection (statement_cache_capacity)
  CacheDescribe,   // the same, bounded by description_cache_capacity
  DescribeExec,    // unnamed statement per call
  Exec,            // unnamed statement per call
  SimpleProtocol,  // simple protocol for statements without parameters; parameters still travel apart
};

// "cache_describe", "describe_exec", "exec", "simple" / "simple_protocol" (trimmed, any case); anything
// else is CacheStatement.
QueryExecMode parse_query_exec_mode(std::string_view text);

struct PoolOptions {
  int max_conns = 4;
  int min_conns = 0;
  std::chrono::milliseconds health_check_period{std::chrono::seconds(30)};
  // Empty keeps what the connection string says.
  std::string application_name;
  std::string search_path;
  int statement_cache_capacity = 512;
  int description_cache_capacity = 128;
  QueryExecMode exec_mode = QueryExecMode::CacheStatement;
  // Runs on every new connection before first use; an error discards the connection.
  std::function<Status(Conn&)> after_connect;
  // Limit of one connection attempt; zero means the connect_timeout of the string, else only the
  // caller's deadline.
  std::chrono::milliseconds connect_timeout{0};
};

}  // namespace platform::db
