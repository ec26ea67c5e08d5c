/*
 * Each helper unwraps a platform::db result and passes the text of a failure to die, so callers
 * get a usable value or the process ends; freshPool feeds freshDatabaseURL into openPool.
 */
#include "bench_db.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/db/testing/testing.h"

namespace bench {

void dieAs(std::string_view who, const std::string& what) {
  // A string_view need not end in a null byte, so its length goes along as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(who.size()), who.data(), what.c_str());
  std::exit(1);
}

// The name the program was started by, as each bench named itself in its errors.
void die(const std::string& what) {
  dieAs(program_invocation_short_name, what);
}

std::string freshDatabaseURL(const std::string& name) {
  auto url = platform::db::testing::freshDatabase(name);
  if (!url) die(url.error().message());
  return std::move(*url);
}

platform::db::Pool openPool(const std::string& url, platform::db::PoolOptions options) {
  auto pool = platform::db::Pool::create(url, options);
  if (!pool) die(pool.error().message());
  return std::move(*pool);
}

platform::db::Pool freshPool(const std::string& name, platform::db::PoolOptions options) {
  return openPool(freshDatabaseURL(name), options);
}

void runScript(platform::db::Pool& pool, std::string_view sql, std::chrono::seconds timeout) {
  // One context serves both calls, so waiting for a connection uses up part of the script's time.
  const auto ctx = platform::Context().with_timeout(timeout);
  auto conn = pool.acquire(ctx);
  if (!conn) die(conn.error().message());
  if (auto st = conn->exec_script(ctx, sql); !st) die(st.error().message());
}

}  // namespace bench
