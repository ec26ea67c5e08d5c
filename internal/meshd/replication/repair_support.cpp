// What every projection repair shares: its failure log, the reader of stored
// sync event rows and the read-nonce fee-leg condition.
#include <fmt/format.h>

#include "meshd/frame/text.h"
#include "meshd/replication/sync_maintenance.h"

namespace meshd::replication {

// Supplies the pieces a repair query is built from and read back with. The select list and
// scanRelaySyncEventRows form a positional pair: its eleven expressions are read as columns 0 to
// 10, so a change of order or count must be made in both. The list expects the event table under
// the alias e, and the fee-leg condition expects a JSON value p in the surrounding query.
const std::string_view kRelaySyncEventColumnsSQL =
    "e.event_id, e.event_type, e.entity_type, e.entity_id, e.occurred_at::text, "
    "e.payload_canonical_json::text,"
    " e.payload_hash, e.origin_node_id, e.origin_signature, e.schema_version, COALESCE(e.applied_at::text, "
    "'')";

void logRelaySyncProjectionRepairError(const platform::Context& ctx, std::string_view message,
                                       const platform::Error& err, std::optional<int64_t> events) {
  // Once the context has ended, the failure is logged at debug instead of warn, with the deadline
  // or the cancellation named beside the error.
  if (ctx.done()) {
    const std::string contextError = ctx.expired() ? "deadline exceeded" : "canceled";
    if (events) {
      platform::log::debug(message, {{"events", *events}, {"error", err}, {"context_error", contextError}});
    } else {
      platform::log::debug(message, {{"error", err}, {"context_error", contextError}});
    }
    return;
  }
  if (events) {
    platform::log::warn(message, {{"events", *events}, {"error", err}});
  } else {
    platform::log::warn(message, {{"error", err}});
  }
}

platform::Result<std::vector<relaySyncEvent>> scanRelaySyncEventRows(const platform::db::Rows& rows,
                                                                     size_t capacityHint) {
  std::vector<relaySyncEvent> out;
  out.reserve(capacityHint);
  for (auto r : rows) {
    // Column 10 is left out because it may be null. A null in any other column fails the whole
    // scan, and rows already read are dropped.
    for (int col = 0; col < 10; ++col) {
      if (r.is_null(col))
        return platform::fail(platform::ErrorCode::Database,
                              fmt::format("sync event row: column {} is null", col));
    }
    relaySyncEvent e;
    e.EventID = std::string(r.text(0));
    e.EventType = std::string(r.text(1));
    e.EntityType = std::string(r.text(2));
    e.EntityID = std::string(r.text(3));
    e.OccurredAt = std::string(r.text(4));
    auto payload = decodeRelaySyncPayloadObject(r.text(5));
    if (!payload)
      return platform::fail(std::move(payload.error()).wrap("sync event " + e.EventID + " payload"));
    e.Payload = std::move(*payload);
    e.PayloadHash = std::string(r.text(6));
    e.OriginNodeID = std::string(r.text(7));
    e.OriginSignature = std::string(r.text(8));
    auto version = frame::parseDecimalInt64(r.text(9));
    if (!version)
      return platform::fail(platform::ErrorCode::Database,
                            "sync event " + e.EventID + ": unreadable schema version");
    e.SchemaVersion = *version;
    // Null and '' both give an empty text, which marks an event not yet applied.
    e.AppliedAt = r.is_null(10) ? std::string() : std::string(r.text(10));
    out.push_back(std::move(e));
  }
  return out;
}

// The arguments are JSON key names, placed unescaped inside SQL quotes, so a quote in one would
// break the statement.
std::string relaySyncReadNonceMissingLegSQL(std::string_view amount, std::string_view txHash,
                                            std::string_view signHash, std::string_view sign) {
  // Doubled braces come out of fmt as single ones, so {{16,64}} asks for 16 to 64 hex pairs, or 32
  // to 128 digits. A missing or empty amount reads as '0' and fails "> 0". Rows created after the
  // cutoff also need a non-empty sign.
  return fmt::format(
      "(COALESCE(NULLIF(p->>'{0}', ''), '0') ~ '^[0-9]+$' AND COALESCE(NULLIF(p->>'{0}', ''), '0')::numeric "
      "> 0"
      " AND lower(p->>'{1}') ~ '^([0-9a-f]{{2}}){{16,64}}$' AND lower(p->>'{2}') ~ '^[0-9a-f]{{64}}$'"
      " AND ((p->>'created_micro')::numeric <= {4} OR COALESCE(p->>'{3}', '') <> '')"
      " AND NOT EXISTS (SELECT 1 FROM ttx WHERE ttx.tx_hash = decode(lower(p->>'{1}'), 'hex')))",
      amount, txHash, signHash, sign, kRelaySyncSignlessLegCutoffMicro);
}

}  // namespace meshd::replication
