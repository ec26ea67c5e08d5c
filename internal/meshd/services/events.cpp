/*
 * Records a service registry event twice within the caller's transaction: as a table row and as a
 * relay sync event. Both carry the same hash, computed first from type, payload and signature.
 * Nothing is committed here, so the two records stand or fall together with whatever else the
 * caller does in the transaction.
 */
#include "meshd/services/events.h"

#include "meshd/replication/replication.h"
#include "meshd/services/signing.h"
#include "platform/json/writer.h"

namespace meshd::services {

namespace {
platform::db::Param svcNullIfEmpty(std::string_view s) {
  // Ids and reasons that are empty become SQL NULL, so a query can tell them by IS NULL.
  if (s.empty()) return platform::db::Param(std::nullopt);
  return platform::db::Param(std::string(s));
}
}  // namespace

platform::Result<std::string> serviceRegistryAppendEvent(const platform::Context& ctx, platform::db::Tx& tx,
                                                         std::string_view eventType,
                                                         std::string_view serviceUID,
                                                         const serviceRegistryEventFields& f) {
  // The hash comes before any write, so a payload that cannot be hashed leaves the transaction
  // untouched.
  auto hash = serviceRegistryEventHash(eventType, f.Payload, f.Signature);
  if (!hash) return std::unexpected(std::move(hash.error()));
  // If the payload cannot be written as text, the insert below stores JSON null in its place.
  auto payloadText = platform::json::dump(f.Payload);
  // $9 is the status and is used twice: applied_at gets the time only for "applied" and stays NULL
  // for any other status. A hash already present inserts nothing and is no error.
  auto ins = tx.exec(
      ctx,
      "INSERT INTO service_registry_events (event_hash, event_type, service_uid, service_id, agent_id,"
      " publisher_wallet_id, payload, signature, created_at, applied_at, status, invalid_reason)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, now(), CASE WHEN $9 = 'applied' THEN now() END, $9, "
      "$10)"
      " ON CONFLICT (event_hash) DO NOTHING",
      {*hash, std::string(eventType), svcNullIfEmpty(serviceUID), svcNullIfEmpty(f.ServiceID),
       svcNullIfEmpty(f.AgentID), f.PublisherWalletID,
       payloadText ? platform::db::Param(*payloadText) : platform::db::Param("null"), f.Signature, f.Status,
       svcNullIfEmpty(f.InvalidReason)});
  if (!ins) return std::unexpected(std::move(ins.error()).wrap("insert service registry event"));
  // The entity is the service uid alone, or "uid:agent" when the event concerns an agent, so
  // events of two agents of one service carry different entities.
  std::string entity(serviceUID);
  if (!f.AgentID.empty()) entity += ":" + f.AgentID;
  // Unlike the row, the sync payload keeps empty fields as empty strings.
  platform::json::Json sync = platform::json::Json::obj({{"source", "service_registry"},
                                                         {"event_type", std::string(eventType)},
                                                         {"service_uid", std::string(serviceUID)},
                                                         {"service_id", f.ServiceID},
                                                         {"agent_id", f.AgentID},
                                                         {"publisher_wallet_id", f.PublisherWalletID},
                                                         {"payload", f.Payload},
                                                         {"signature", f.Signature},
                                                         {"status", f.Status},
                                                         {"invalid_reason", f.InvalidReason}});
  // This runs even when the insert met an existing hash, since the number of inserted rows is not
  // looked at.
  auto st = replication::appendRelaySyncEventTx(ctx, tx, *hash, eventType, sync, "service_registry", entity,
                                                f.Signature);
  if (!st) return std::unexpected(std::move(st.error()).wrap("append service registry sync event"));
  return *hash;
}

}  // namespace meshd::services
