/*
 * When RELAY_REQUIRE_FAST_NONCE_SCHEMA is on, checks that the three tables and the issue function
 * of the fast nonce path exist in the hot database. With the flag off it succeeds before looking
 * at the pool, so a null pool passes then.
 */
#include "meshd/frame/env.h"
#include "meshd/nonces/nonces.h"

namespace meshd::nonces {

platform::Status requireFastNonceSchemaReady(platform::db::Pool* hot, const platform::Context& ctx) {
  if (!frame::envBool("RELAY_REQUIRE_FAST_NONCE_SCHEMA", false)) return {};
  auto missing = [] {
    return platform::fail(platform::ErrorCode::Unavailable, "fast nonce schema is missing");
  };
  if (!hot) return missing();
  auto conn = hot->acquire(ctx);
  if (!conn) return missing();
  // to_regclass gives NULL for an unknown name instead of raising an error, so an absent table
  // yields one row holding false.
  auto rows =
      conn->query(ctx,
                  "SELECT to_regclass('relay_read_settlements') IS NOT NULL"
                  " AND to_regclass('wallet_ledger_projection') IS NOT NULL"
                  " AND to_regclass('wallet_balance_cache') IS NOT NULL"
                  " AND EXISTS (SELECT 1 FROM pg_proc WHERE proname = 'relay_issue_read_nonce_fast_v1')");
  if (!rows || rows->size() != 1) return missing();
  auto ok = (*rows)[0].get<bool>(0);
  if (!ok || !*ok) return missing();
  return {};
}

}  // namespace meshd::nonces
