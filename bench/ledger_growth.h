// Grows a bench's ledger fast to a long-lived node's size: the newest groups
// the applier committed are copied again and again with fresh keys and the
// heights following on (bench/group_floor.sql), so every table and index
// holds the real rows of that many certified transfers. Then VACUUM ANALYZE,
// as autovacuum would have run on such a node.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/context.h"
#include "platform/db/pool.h"

namespace bench {

// BENCH_GROW_TRANSFERS (0: none).
inline int64_t growTransfersArg() {
  const char* v = std::getenv("BENCH_GROW_TRANSFERS");
  return v ? std::atoll(v) : 0;
}

// Appends copies until at least transfers certificates were added; returns
// the number added, or -1 with the error printed.
inline int64_t growLedger(platform::db::Pool& pool, int64_t transfers) {
  const char* src = std::getenv("MESHD_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/bench/group_floor.sql");
  std::stringstream sql;
  sql << in.rdbuf();
  if (sql.str().empty()) {
    std::fprintf(stderr, "ledger growth: bench/group_floor.sql not found (MESHD_SOURCE_DIR)\n");
    return -1;
  }
  const platform::Context ctx = platform::Context().with_timeout(std::chrono::hours(2));
  auto conn = pool.acquire(ctx);
  if (!conn) {
    std::fprintf(stderr, "ledger growth: %s\n", conn.error().message().c_str());
    return -1;
  }
  auto fail = [](const platform::Error& e) {
    std::fprintf(stderr, "ledger growth: %s\n", e.message().c_str());
    return int64_t{-1};
  };
  if (auto st = conn->exec_script(ctx, sql.str()); !st) return fail(st.error());
  auto captured = conn->query(ctx, "SELECT floor_capture(64)", {});
  if (!captured) return fail(captured.error());
  auto members = conn->query(ctx, "SELECT nrows FROM floor_meta WHERE relname = '#members'", {});
  if (!members) return fail(members.error());
  const int64_t perCopy = std::atoll(std::string((*members)[0].text(0)).c_str());
  if (perCopy < 1) return fail(platform::Error(platform::ErrorCode::Internal, "no group to copy"));
  const auto t0 = std::chrono::steady_clock::now();
  int64_t added = 0;
  const int64_t slice = std::max<int64_t>(1, 12800 / perCopy);
  while (added < transfers) {
    const int64_t copies = std::min(slice, (transfers - added + perCopy - 1) / perCopy);
    if (auto st = conn->query(ctx, "SELECT floor_grow($1::bigint)", {std::to_string(copies)}); !st)
      return fail(st.error());
    added += copies * perCopy;
  }
  for (const char* s : {"VACUUM ANALYZE", "CHECKPOINT"})
    if (auto st = conn->exec_script(ctx, s); !st) return fail(st.error());
  std::fprintf(stderr, "ledger grown by %lld certified transfers in %.0f s (%s)\n",
               static_cast<long long>(added),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
               std::string((*captured)[0].text(0)).c_str());
  return added;
}

}  // namespace bench
