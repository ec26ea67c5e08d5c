/*
 * Decides through one database row per work name whether this process runs a cycle of background
 * work. The holder text identifies the process, and the database clock alone judges expiry, so the
 * nodes' clocks need not agree. Whatever prevents asking for the lease lets the work run.
 */
#include "meshd/frame/worker_leases.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"

namespace meshd::frame {

std::string relayPostgresInterval(Duration d) {
  using namespace std::chrono;
  const int64_t ns = d.count();
  const int64_t second = duration_cast<nanoseconds>(seconds(1)).count();
  int64_t whole = ns / second;
  const int64_t rest = ns % second;
  if (rest >= second / 2) ++whole;
  // The remainder has the sign of the dividend, so negative halves need their own test. 1500 ms
  // gives 1 and a rest of half a second, hence 2; -5 s stays -5 and is raised to 1 below.
  if (rest <= -second / 2) --whole;
  return fmt::format("{} seconds", std::max<int64_t>(whole, 1));
}

// A restarted process normally has a new pid, so it counts as another holder until its old lease
// runs out.
std::string relayBackgroundWorkerHolder() {
  std::string slot = getenvClean("RELAY_SLOT");
  if (slot.empty()) slot = "noslot";
  // Zero-filled and passed one byte short, so a cut-off name still ends in a null byte.
  char host[HOST_NAME_MAX + 1] = {};
  std::string hostName;
  if (::gethostname(host, sizeof host - 1) == 0) hostName = host;
  if (hostName.empty()) hostName = "unknown-host";
  return fmt::format("{}:{}@{}", slot, static_cast<long>(::getpid()), hostName);
}

bool tryRelayBackgroundWorkerLease(App& app, const platform::Context& ctx, std::string_view name,
                                   Duration length) {
  auto* pool = app.hotPool();
  if (!pool) return true;
  if (getenvClean("RELAY_BACKGROUND_WORKER_LEASES_ENABLED") == "0") return true;
  const std::string worker(trimSpace(name));
  if (worker.empty()) return true;
  if (!explorerTableExists(app, ctx, "relay_background_worker_leases")) return true;

  const std::string interval = relayPostgresInterval(std::max<Duration>(length, std::chrono::seconds(1)));
  auto conn = pool->acquire(ctx);
  if (!conn) return true;
  // Taking a free or expired lease and renewing our own are one atomic upsert;
  // a live lease of another holder leaves the row alone and returns nothing.
  auto rows =
      conn->query(ctx,
                  "INSERT INTO relay_background_worker_leases (worker_name, holder, lease_until, updated_at)"
                  " VALUES ($1, $2, now() + $3::text::interval, now())"
                  " ON CONFLICT (worker_name) DO UPDATE SET holder = EXCLUDED.holder,"
                  " lease_until = EXCLUDED.lease_until, updated_at = EXCLUDED.updated_at"
                  " WHERE relay_background_worker_leases.lease_until <= now()"
                  " OR relay_background_worker_leases.holder = EXCLUDED.holder"
                  " RETURNING true",
                  {worker, relayBackgroundWorkerHolder(), interval});
  if (!rows) return true;
  // No row means the upsert's WHERE refused the update: another holder's lease is still running.
  if (rows->empty()) return false;
  auto won = (*rows)[0].get<bool>(0);
  return !won || *won;
}

}  // namespace meshd::frame
