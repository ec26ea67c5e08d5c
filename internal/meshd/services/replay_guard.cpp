/*
 * Three checks that let a signed registry change through once. Two compare created with the clock
 * and with the last signed value and need no database; the third looks the signature up inside the
 * caller's transaction. Each returns an empty status to pass, or a failure with its HTTP code.
 */
#include "meshd/services/replay_guard.h"

#include <chrono>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/timefmt.h"

namespace meshd::services {

namespace {
// The unit is told by size: 1700000000000 is at least 10^12, so it is divided by 1000 to
// 1700000000.
int64_t svcCreatedSeconds(int64_t created) {
  int64_t magnitude = created < 0 ? -created : created;
  if (magnitude >= 1'000'000'000'000'000LL) return created / 1'000'000;
  if (magnitude >= 1'000'000'000'000LL) return created / 1'000;
  return created;
}
}  // namespace

svcStatus serviceRegistryCheckFreshCreated(int64_t created, std::string_view field) {
  // A setting of zero or less still leaves a window of one second.
  const int64_t window =
      std::max<int64_t>(1, frame::envInt("SERVICE_REGISTRY_SIGNED_FRESHNESS_SECONDS", 300));
  const int64_t now = frame::unixNow();
  const int64_t at = svcCreatedSeconds(created);
  // Both edges pass: a change exactly window seconds old is still fresh.
  if (at < now - window || at > now + window)
    return svcFail(400, "SERVICE_SIGNATURE_EXPIRED",
                   std::string(field) + " is outside the signing freshness window");
  return {};
}

svcStatus serviceRegistryCheckLaterCreated(int64_t created, const platform::json::Json& lastSigned) {
  auto last = frame::numericInt64(lastSigned);
  // An equal created is refused too; a stored value that gives no integer sets no bound.
  if (last && created <= *last)
    return svcFail(409, "SERVICE_SIGNATURE_REPLAYED", "created must be later than the last signed change");
  return {};
}

svcStatus serviceRegistryCheckSignatureUnusedTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                std::string_view signature) {
  if (!frame::envBool("SERVICE_REGISTRY_REQUIRE_SIGNATURE", true)) return {};
  // The hash comparison narrows the search, and the full one settles equal hashes.
  auto rows = tx.query(ctx,
                       "SELECT EXISTS (SELECT 1 FROM service_registry_events WHERE md5(signature) = md5($1)"
                       " AND signature = $1)"
                       " OR EXISTS (SELECT 1 FROM relay_sync_events WHERE entity_type = 'service_registry'"
                       " AND md5(origin_signature) = md5($1) AND origin_signature = $1"
                       " AND applied_at IS NOT NULL)",
                       {std::string(signature)});
  if (!rows) return svcFailFrom(std::move(rows.error()).wrap("service registry signature lookup"));
  if (!rows->empty() && (*rows)[0].text(0) == "t")
    return svcFail(409, "SERVICE_SIGNATURE_REPLAYED", "signature was already used");
  return {};
}

}  // namespace meshd::services
