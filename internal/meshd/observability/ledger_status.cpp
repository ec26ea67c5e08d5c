/*
 * Builds the JSON status of the ledger in layers: fixed and configured defaults first, then the
 * finality data from settlement, then values taken from the money path. Later layers overwrite
 * earlier keys, so their order matters. relayLedgerLatestCertificate is handed to the finality
 * step as a callback and adds the newest certificate.
 */
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/observability/observability.h"
#include "meshd/settlement/ledger_finality.h"
#include "meshd/settlement/settlement.h"

namespace meshd::observability {
namespace {

// Blank text becomes JSON null, so a reader can tell a missing value from a real one.
Json textOrNull(std::string_view text) {
  std::string t(frame::trimSpace(text));
  return t.empty() ? Json() : Json(t);
}

}  // namespace

// On any failure, or with no certificate stored, status is left untouched and the
// latest_certificate key is not added by this call.
void relayLedgerLatestCertificate(frame::App& app, const platform::Context& ctx, Json& status) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool) return;
  auto conn = pool->acquire(ctx);
  if (!conn) return;
  auto rows = conn->query(ctx,
                          "SELECT ledger_height, COALESCE(round_id, ''), certificate_hash, "
                          "COALESCE(committed_by_peer_id, ''), created_at::text "
                          "FROM ledger_certificates ORDER BY ledger_height DESC LIMIT 1");
  if (!rows || rows->size() != 1) return;
  auto row = (*rows)[0];
  // An unreadable height drops the whole certificate, while an unreadable timestamp only turns
  // created_at into null.
  auto height = frame::parseDecimalInt64(row.text(0));
  if (!height) return;
  std::string hash(row.text(2));
  auto shortHash = frame::relayShortHash(hash);
  auto created = frame::explorerFormatDBTimestamp(row.text(4));
  status["latest_certificate"] = Json::obj({
      {"ledger_height", *height},
      {"round_id", textOrNull(row.text(1))},
      {"certificate_hash", hash},
      {"hash_short", shortHash ? Json(*shortHash) : Json()},
      {"committed_by", textOrNull(row.text(3))},
      {"created_at", created ? Json(*created) : Json()},
  });
}

namespace {

Json relayLedgerStatus(frame::App& app, const platform::Context& ctx, settlement::LedgerTableReads reads) {
  Json status = Json::obj({
      {"ok", true},
      {"status", "foundation_only"},
      {"ledger_status", "foundation_only"},
      {"mode", "quorum-finality-shadow"},
      {"authority_peer_disabled", true},
      {"quorum_required", frame::envInt("RELAY_LEDGER_QUORUM_REQUIRED", 2)},
      {"configured_relays", frame::envInt("RELAY_LEDGER_CONFIGURED_RELAYS", 2)},
      {"writes_applied_to_money", false},
      {"financial_writes", "pending-only"},
      {"financial_quorum_production_mode", "not_enabled"},
  });
  // Without a database the defaults go out with a reason added, and "ok" stays true. The relay
  // count is then the configured one, not the number of validators.
  if (!app.hotPool()) {
    status["db_configured"] = false;
    status["reason"] = "database_not_configured";
    return status;
  }
  settlement::populateRelayLedgerFinality(app, ctx, status, relayLedgerLatestCertificate, reads);
  // What the money path does, not the foundation's defaults: the relays whose
  // approval certifies money, and whether certified writes reach money.
  status["configured_relays"] = static_cast<int64_t>(settlement::financialValidators(app, ctx).first.size());
  // Read after the finality step, which gets the status to fill in. The default is false, so the
  // mode stays "quorum-finality-shadow" unless that step turned the flag on.
  if (frame::relayBoolFromAny(frame::member(status, "writes_applied_to_money")))
    status["mode"] = "quorum-finality-production";
  return status;
}

}  // namespace

// This and the next two entry points build the same status and differ only in which table reads
// they request from the finality step.
Json relayLedgerStatusSnapshot(frame::App& app, const platform::Context& ctx) {
  return relayLedgerStatus(app, ctx, settlement::LedgerTableReads::ExactCounts);
}

Json relayLedgerStatusVerdict(frame::App& app, const platform::Context& ctx) {
  return relayLedgerStatus(app, ctx, settlement::LedgerTableReads::VerdictOnly);
}

Json relayLedgerStatusHead(frame::App& app, const platform::Context& ctx) {
  return relayLedgerStatus(app, ctx, settlement::LedgerTableReads::VerdictWithHead);
}

}  // namespace meshd::observability
